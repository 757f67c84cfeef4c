// Routable context lists: exact wire bytes of both forms, the decode modes, the registry step,
// the flags, the error paths and the reference counts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qv/context_list.h"
#include "qv_machine.h"
#include "qvapi/base/printer.h"
#include "qvapi/base/printer_obj.h"
#include "qvapi/records.h"
#include "qvapi/thread.h"
#include "qvapi/xdr_stream.h"
#include "qvtest/capture_printer.h"
#include "qvtest/wire_bytes.h"

namespace {

// ---------------------------------------------------------------- helpers

const int kItemSubType = 9301;
// The two codes tag the item's fields in the tagged form. encode writes them and insert recognises
// them, so both must use the same pair.
const int kItemValueCode = 9302;
const int kItemIdCode = 9303;

// A list element with an integer key, one routed value and a count of live objects.
class Item : public Context {
public:
    // Constructors count up and the destructor counts down, so a leaked or doubly deleted item
    // shows in live.
    Item() { live++; }
    explicit Item(int k, int v = 0) : id(k), value(v) { live++; }
    ~Item() override { live--; }

    int sub_type() const override { return kItemSubType; }
    // Each call allocates a new element, which has to be deallocated after use.
    Element* key() { return Element::allocate_int(id); }
    int matches(Element* k)
    {
        // The null test must come first, and the type test keeps a key of another type from
        // matching through conversion.
        int v = 0;
        return k != nullptr && k->type() == QV_INTEGER && k->to_int(v) && v == id;
    }
    int enableRoute() { return route_enabled; }

    // Writes code and element pairs, first the id and then the value. The -1 that closes an item
    // in the expected bytes is not written here.
    int encode(QvStream& s) override
    {
        int c = kItemIdCode;
        Element* e = Element::allocate_int(id);
        int ok = s.route(c) && e->route(s);
        e->deallocate();
        c = kItemValueCode;
        e = Element::allocate_int(value);
        // A failure is carried in ok instead of returning early: the && stops further writing, and
        // both elements are still deallocated.
        ok = ok && s.route(c) && e->route(s);
        e->deallocate();
        return ok;
    }
    // The decoding counterpart of encode, called with one code and element at a time. It takes
    // over the element and frees it whether or not the code is known; an unknown code is ignored
    // and still gives 1.
    int insert(QV_Specification code, Element* e) override
    {
        int v = 0;
        if (code == kItemIdCode && e != nullptr && e->to_int(v))
            id = v;
        if (code == kItemValueCode && e != nullptr && e->to_int(v))
            value = v;
        if (e != nullptr)
            e->deallocate();
        return 1;
    }
    // The fast form sends two bare integers without codes. The same line reads them on a decoding
    // stream, so the order of the calls is the wire format.
    int routeFastPath(QvStream& s) override { return s.route(id) && s.route(value); }

    // Only counts. A balance of 0 after an encode shows that each lock was paired with an unlock.
    void contextReadLock(QvStream*) override { locks++; }
    void contextUnLock(QvStream*) override { locks--; }

    int id = 0;
    int value = 0;
    int route_enabled = 1;
    int locks = 0;
    static int live;
};
int Item::live = 0;

Context* new_item() { return new Item(); }

struct RegisterItem {
    // Runs during static initialization, before the tests start. Without it the factory could not
    // build an Item from the subtype read off the wire.
    RegisterItem() { context_factory()->add_context_allocator(kItemSubType, new_item); }
} registerItem;

typedef ContextList<Item> ItemList;

using qvtest::hex;
using qvtest::payload;
using qvtest::PeerAt;
using qvtest::Wire;

// Calls encode directly, so the text starts with the list's first code and not with the type and
// subtype that route puts in front. The checks are EXPECT because gtest's ASSERT cannot be used in
// a function that returns a value.
std::string encoded(ItemList& l, QvMemoryStream& out)
{
    EXPECT_EQ(l.encode(out), 1);
    EXPECT_TRUE(out.endofrecord(TRUE));
    return hex(payload(out));
}

using Capture = qvtest::CapturePrinter;

class ListTest : public ::testing::Test {
protected:
    void SetUp() override { Item::live = 0; }
    // The registries are emptied first so that their machines and clusters do not carry over into
    // the next test. Lists and holds local to the test body are already destroyed, so an Item
    // still counted here has leaked.
    void TearDown() override
    {
        QvMachine::clear_registry();
        QvMCluster::clear_registry();
        EXPECT_EQ(Item::live, 0);
    }
};

// Holds an item for the test (one reference) and gives it back at the end.
struct Held {
    // The extra reference lets a test look at an item after a list has released it.
    explicit Held(Item* i) : item(i) { item->get_ref(nullptr); }
    ~Held() { item->rel_ref(nullptr); }
    Item* item;
};

// ---------------------------------------------------------------- tagged encode bytes

TEST_F(ListTest, EmptyListHeaderPerPeerVersion)
{
    // i() adds a bare integer and ielem() an integer wrapped as an Element, matching how a code
    // and its value are written.
    const std::string withLocate = Wire()
                                       .i(5004).ielem(1)
                                       .i(5003).ielem(1)
                                       .i(5002).ielem(1)
                                       .i(5001)
                                       .selem(".end of context list.")
                                       .text();
    const std::string withoutLocate = Wire()
                                          .i(5003).ielem(1)
                                          .i(5002).ielem(1)
                                          .i(5001)
                                          .selem(".end of context list.")
                                          .text();
    // The boundary lies between 99 and 100: older peers do not get the 5004 pair. Version -1
    // stands for no peer being set, which is treated like a current one.
    struct { int version; bool locate; } cases[] = {{-1, true}, {100, true}, {194, true}, {99, false}, {0, false}};
    for (auto& c : cases) {
        ItemList l;
        QvMemoryStream out;
        if (c.version < 0) {
            EXPECT_EQ(encoded(l, out), withLocate) << "no peer";
        } else {
            // The peer version applies while this object lives, so it has to stay in scope across
            // the encode.
            PeerAt peer(c.version);
            EXPECT_EQ(encoded(l, out), c.locate ? withLocate : withoutLocate) << c.version;
        }
    }
}

TEST_F(ListTest, HeaderFlagsFollowTheStreamWords)
{
    // A stream flag of 0 or 1 overrides the list's field, and 2 sends the field as it stands: with
    // flags 2, 2 and fields 5, 3 the wire carries 5 and 3. Another nonzero flag such as 7 is sent
    // as 1. The mode comes from the stream alone.
    struct {
        int locateFlag, ownsFlag, mode;
        int listLocate, listOwns;
        int wantLocate, wantOwns;
    } cases[] = {
        {0, 0, 1, 1, 1, 0, 0},   {1, 1, 2, 0, 0, 1, 1},   {7, 7, 1, 0, 0, 1, 1},
        {2, 2, 1, 0, 0, 0, 0},   {2, 2, 0, 5, 3, 5, 3},   {2, 0, 1, 1, 1, 1, 0},
    };
    for (auto& c : cases) {
        ItemList l;
        l.locateOnDecode = c.listLocate;
        l.ownsElements = c.listOwns;
        QvMemoryStream out;
        out.listLocateFlag = c.locateFlag;
        out.listOwnsFlag = c.ownsFlag;
        out.listMode = c.mode;
        std::string want = Wire()
                               .i(5004).ielem(c.wantLocate)
                               .i(5003).ielem(c.wantOwns)
                               .i(5002).ielem(c.mode)
                               .i(5001)
                               .selem(".end of context list.")
                               .text();
        EXPECT_EQ(encoded(l, out), want) << c.locateFlag << "/" << c.ownsFlag;
        EXPECT_EQ(out.listLocateFlag, c.locateFlag);   // restored
    }
}

TEST_F(ListTest, ItemsOnTheWireAndRouteDisabledSkipped)
{
    ItemList l;
    // There is no matching delete: the list gives the items up when it is destroyed, which the
    // live count in TearDown confirms.
    Item* a = new Item(7, 70);
    Item* b = new Item(8, 80);
    Item* c = new Item(9, 90);
    b->route_enabled = 0;
    c->route_enabled = 2;   // any nonzero value travels in a context list
    ItemList::cursor_t cur = nullptr;
    l.insert_last(a, cur);
    l.insert_last(b, cur);
    l.insert_last(c, cur);
    QvMemoryStream out;
    // Each item is its key, QV_CONTEXT, the subtype, the code and value pairs and a closing -1.
    // Item 8 is missing altogether, and the end string stands where the next key would be.
    std::string want = Wire()
                           .i(5004).ielem(1)
                           .i(5003).ielem(1)
                           .i(5002).ielem(1)
                           .i(5001)
                           .ielem(7).i(QV_CONTEXT).i(kItemSubType).i(kItemIdCode).ielem(7).i(kItemValueCode).ielem(70).i(-1)
                           .ielem(9).i(QV_CONTEXT).i(kItemSubType).i(kItemIdCode).ielem(9).i(kItemValueCode).ielem(90).i(-1)
                           .selem(".end of context list.")
                           .text();
    EXPECT_EQ(encoded(l, out), want);
    EXPECT_EQ(a->locks, 0);   // the read lock was taken and given back
}

TEST_F(ListTest, LocateFlagIsTwoWhileItemsEncode)
{
    // A nested list sends its own locateOnDecode (flag 2) although the outer stream said 0.
    class Probe : public Item {
    public:
        Probe() : Item(1) {}
        int encode(QvStream& s) override
        {
            // Sampled during the encode, because the list puts the old flag back before it returns
            // and nothing could be seen from outside.
            seen = s.listLocateFlag;
            return Item::encode(s);
        }
        // A starting value the flag does not take here, so a probe that was never encoded cannot
        // pass by accident.
        int seen = -5;
    };
    ItemList l;
    Probe* p = new Probe();
    ItemList::cursor_t cur = nullptr;
    l.insert_last(p, cur);
    QvMemoryStream out;
    out.listLocateFlag = 0;
    // Only the effect on the probe matters, so the returned bytes are dropped.
    encoded(l, out);
    EXPECT_EQ(p->seen, 2);
    EXPECT_EQ(out.listLocateFlag, 0);
}

// ---------------------------------------------------------------- fast form bytes

TEST_F(ListTest, FastFormBytes)
{
    ItemList l;
    l.ownsElements = 0;
    Item* a = new Item(4, 44);
    Item* skipped = new Item(5, 55);
    skipped->route_enabled = 0;
    ItemList::cursor_t cur = nullptr;
    // With ownsElements at 0, the references taken by insert_last are what frees the items when
    // the list goes away. The setting therefore has to be in place before the inserts.
    l.refcountElements = true;
    l.insert_last(a, cur);
    l.insert_last(skipped, cur);
    {
        QvMemoryStream out;
        ASSERT_EQ(l.routeFastPath(out), 1);
        ASSERT_TRUE(out.endofrecord(TRUE));
        // The words are locate flag, owns flag, mode and count, then per item the key, the subtype
        // and the two bare integers. The count is 1 because the disabled item is left out of it as
        // well as out of the data.
        EXPECT_EQ(hex(payload(out)), Wire().i(1).i(0).i(1).i(1).ielem(4).i(kItemSubType).i(4).i(44).text());
    }
    {
        PeerAt peer(99);
        QvMemoryStream out;
        ASSERT_EQ(l.routeFastPath(out), 1);
        ASSERT_TRUE(out.endofrecord(TRUE));
        // A peer below 100 gets no locate word, so the list starts directly with the owns flag.
        EXPECT_EQ(hex(payload(out)), Wire().i(0).i(1).i(1).ielem(4).i(kItemSubType).i(4).i(44).text());
    }
}

TEST_F(ListTest, FastRoundTripAndCountZero)
{
    ItemList src;
    ItemList::cursor_t cur = nullptr;
    src.insert_last(new Item(1, 10), cur);
    src.insert_last(new Item(2, 20), cur);
    QvMemoryStream out;
    ASSERT_EQ(src.routeFastPath(out), 1);
    ASSERT_TRUE(out.endofrecord(TRUE));
    QvMemoryStream in(out.data(), out.size());
    ItemList dst;
    ASSERT_EQ(dst.routeFastPath(in), 1);
    ASSERT_EQ(dst.list.count, 2);
    EXPECT_EQ(dst.list.last()->value, 20);

    // count 0: nothing is read after it
    QvMemoryStream out0;
    // Four header words ending in a count of 0, then 12345 as a marker that does not belong to the
    // list.
    for (int w : {1, 1, 1, 0, 12345}) {
        int x = w;
        out0.route(x);
    }
    ASSERT_TRUE(out0.endofrecord(TRUE));
    QvMemoryStream in0(out0.data(), out0.size());
    ItemList empty;
    EXPECT_EQ(empty.routeFastPath(in0), 1);
    int next = 0;
    // The marker must still be the next integer; a decoder that looked for a key after count 0
    // would have swallowed it.
    EXPECT_TRUE(in0.route(next));
    EXPECT_EQ(next, 12345);
}

// ---------------------------------------------------------------- decode modes

struct ModeCase {
    const char* name;
    // 0 empties the receiver first, 1 updates matching items and appends the rest, 2 updates
    // matches and drops the rest, and 5 appends everything without matching.
    int mode;
    std::vector<int> wantIds;     // ids in the receiver afterwards
    int wantValueOf1;             // value of item 1 afterwards (-1: not present)
    bool sameObjectFor1;          // item 1 is still the receiver's own object
};

// The fixture already derives from ::testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would bring in a second Test base.
class ModeTable : public ListTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeTable, TaggedDecode)
{
    const ModeCase& c = GetParam();
    // receiver holds 1 (value 10) and 3 (value 30); sender has 1 (value 11) and 2 (value 22)
    ItemList dst;
    Item* own1 = new Item(1, 10);
    // Keeps own1 alive through mode 0. Without it, a decoded item could be allocated at the same
    // address and spoil the pointer comparison below.
    Held hold(own1);
    ItemList::cursor_t cur = nullptr;
    dst.insert_last(own1, cur);
    dst.insert_last(new Item(3, 30), cur);

    ItemList src;
    // The cursor still stands on a link of dst, so it is reset before it is used with src.
    cur = nullptr;
    src.insert_last(new Item(1, 11), cur);
    src.insert_last(new Item(2, 22), cur);

    QvMemoryStream out;
    // The sender's stream picks the mode, which travels inside the list as 5002 and governs the
    // decode.
    out.listMode = c.mode;
    ASSERT_EQ(src.route(out), 1);
    ASSERT_TRUE(out.endofrecord(TRUE));
    QvMemoryStream in(out.data(), out.size());
    // A value that differs from each tested mode, so a mode left behind by the list would be
    // noticed.
    in.listMode = 7;
    Element* target = &dst;
    ASSERT_EQ(Element::route_decode(in, target), 1);
    EXPECT_EQ(in.listMode, 7);   // the list's 5002 did not outlive its route

    std::vector<int> ids;
    Item* first1 = nullptr;
    ItemList::cursor_t k = nullptr;
    while (Item* i = dst.list.next(k)) {
        ids.push_back(i->id);
        // append_all ends with two items of id 1. The first is the receiver's own, with its old
        // value 10.
        if (i->id == 1 && first1 == nullptr)
            first1 = i;
    }
    EXPECT_EQ(ids, c.wantIds) << c.name;
    if (c.wantValueOf1 >= 0) {
        ASSERT_NE(first1, nullptr);
        EXPECT_EQ(first1->value, c.wantValueOf1);
        EXPECT_EQ(first1 == own1, c.sameObjectFor1);
    }
    // mode 0 deleted (released) the receiver's items: only our hold keeps own1 alive
    if (c.mode == 0) {
        EXPECT_EQ(own1->display_ref(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    ContextList, ModeTable,
    ::testing::Values(ModeCase{"replace", 0, {1, 2}, 11, false},
                      ModeCase{"update_append", 1, {1, 3, 2}, 11, true},
                      ModeCase{"update_only", 2, {1, 3}, 11, true},
                      ModeCase{"append_all", 5, {1, 3, 1, 2}, 10, true}),
    [](const ::testing::TestParamInfo<ModeCase>& i) { return std::string(i.param.name); });

TEST_F(ListTest, ModeTwoFreesWhatItDoesNotKeep)
{
    // Every item of a mode-2 stream is unknown to the receiver: none may survive.
    ItemList src;
    ItemList::cursor_t cur = nullptr;
    // Ids 100 to 149 meet an empty receiver, so none of them can match.
    for (int i = 0; i < 50; i++)
        src.insert_last(new Item(100 + i, i), cur);
    QvMemoryStream out;
    out.listMode = 2;
    ASSERT_EQ(src.route(out), 1);
    ASSERT_TRUE(out.endofrecord(TRUE));
    // Taken once src is filled, so the baseline is its 50 items and a decoded item that stays
    // alive pushes the count above it.
    int before = Item::live;
    {
        QvMemoryStream in(out.data(), out.size());
        ItemList dst;
        Element* target = &dst;
        ASSERT_EQ(Element::route_decode(in, target), 1);
        EXPECT_EQ(dst.list.count, 0);
        // Checked while dst still exists, so the items must have been freed during the decode and
        // not by the list's destructor.
        EXPECT_EQ(Item::live, before);
    }
    // the fast form drops them too
    {
        QvMemoryStream fout;
        fout.listMode = 2;
        ASSERT_EQ(src.routeFastPath(fout), 1);
        ASSERT_TRUE(fout.endofrecord(TRUE));
        QvMemoryStream in(fout.data(), fout.size());
        ItemList dst;
        ASSERT_EQ(dst.routeFastPath(in), 1);
        EXPECT_EQ(dst.list.count, 0);
        EXPECT_EQ(Item::live, before);
    }
}

TEST_F(ListTest, MalformedStreamsFail)
{
    // a 5001 followed by a key and a truncated item
    Wire w;
    // The first two words are the list's own type and subtype. The item breaks off after its
    // subtype, with no fields and no closing -1.
    w.i(QV_CONTEXT).i(QV_CONTEXT).i(5002).ielem(1).i(5001).ielem(1).i(QV_CONTEXT).i(kItemSubType);
    QvMemoryStream out;
    // The stream takes integers while Wire holds bytes, so each group of four is joined again,
    // most significant first: 00 00 00 05 gives 5. The byte count has to be a multiple of four.
    for (size_t p = 0; p < w.b.size(); p += 4) {
        int x = static_cast<int>((unsigned(w.b[p]) << 24) | (unsigned(w.b[p + 1]) << 16) |
                                 (unsigned(w.b[p + 2]) << 8) | unsigned(w.b[p + 3]));
        out.route(x);
    }
    ASSERT_TRUE(out.endofrecord(TRUE));
    QvMemoryStream in(out.data(), out.size());
    ItemList dst;
    Element* target = &dst;
    EXPECT_EQ(Element::route_decode(in, target), 0);
    // The half-read item must not stay in the list, and TearDown checks that it was freed too.
    EXPECT_EQ(dst.list.count, 0);
}

// ---------------------------------------------------------------- registry step

TEST_F(ListTest, MachineListLocatesRegistryMachine)
{
    Element* name = Element::allocate_string("node1.example");
    QvMachine* known = QvMachine::allocate(*name);   // the table holds it
    name->deallocate();
    ASSERT_NE(known, nullptr);
    EXPECT_EQ(known->display_ref(), 1);

    ContextList<QvMachine> src;
    src.ownsElements = 0;
    ContextList<QvMachine>::cursor_t cur = nullptr;
    // A separate object with a name the table already holds. Finding known in dst, and not a new
    // object, shows that the registry was consulted.
    QvMachine* sent = new QvMachine();
    sent->name = "node1.example";
    src.insert_last(sent, cur);
    QvMachine* other = new QvMachine();
    other->name = "node2.example";
    src.insert_last(other, cur);

    // The order matters because the registry persists between the cases. With locate 1 the unknown
    // node2 is not added, so the size stays 1; with locate 0 it is added, giving 2. The machine
    // already known is used in both.
    struct { int locate; int wantRegistry; bool firstIsKnown; } cases[] = {{1, 1, true}, {0, 2, true}};
    for (auto& c : cases) {
        ContextList<QvMachine> dst;
        dst.ownsElements = 0;
        src.locateOnDecode = c.locate;   // travels as 5004 and sets the receiver's flag
        QvMemoryStream out;
        ASSERT_EQ(src.route(out), 1);
        ASSERT_TRUE(out.endofrecord(TRUE));
        QvMemoryStream in(out.data(), out.size());
        Element* target = &dst;
        ASSERT_EQ(Element::route_decode(in, target), 1);
        ASSERT_EQ(dst.list.count, 2);
        EXPECT_EQ(dst.list.first() == known, c.firstIsKnown);
        // the table's reference plus the list's; the locate reference was given back
        EXPECT_EQ(known->display_ref(), 2);
        EXPECT_EQ(QvMachine::registry_size(), c.wantRegistry);
    }
    // Each dst gave its reference back at the end of its loop pass, which leaves the table's.
    EXPECT_EQ(known->display_ref(), 1);
}

TEST_F(ListTest, ClusterListLocatesOnlyWithLocateOnDecode)
{
    QvMCluster* known = QvMCluster::add("east");
    ContextList<QvMCluster> src;
    ContextList<QvMCluster>::cursor_t cur = nullptr;
    QvMCluster* c = new QvMCluster();
    c->id_ = "east";
    src.insert_last(c, cur);

    // Unlike machines, clusters are looked up only when locate is 1. With 0 the list keeps the
    // newly decoded object, even though "east" is registered.
    for (int locate : {1, 0}) {
        ContextList<QvMCluster> dst;
        src.locateOnDecode = locate;
        QvMemoryStream out;
        ASSERT_EQ(src.route(out), 1);
        ASSERT_TRUE(out.endofrecord(TRUE));
        QvMemoryStream in(out.data(), out.size());
        Element* target = &dst;
        ASSERT_EQ(Element::route_decode(in, target), 1);
        ASSERT_EQ(dst.list.count, 1);
        EXPECT_EQ(dst.list.first() == known, locate == 1) << locate;
    }
    // delete_elem unlinks and releases, never deletes
    ContextList<QvMCluster> holder;
    holder.insert_last(known, cur);
    // One reference from the registry and one from holder; those taken by the loop's lists are
    // already returned.
    EXPECT_EQ(known->display_ref(), 2);
    holder.delete_elem(known, cur);
    EXPECT_EQ(holder.list.count, 0);
    EXPECT_EQ(known->display_ref(), 1);
    holder.delete_elem(known, cur);   // not held: nothing released
    EXPECT_EQ(known->display_ref(), 1);
}

// ---------------------------------------------------------------- fetch, insert, errors

TEST_F(ListTest, FetchAndInsertErrors)
{
    Capture* cap = new Capture();
    Printer* pr = new Printer(cap, D_ALL);
    // Installed as the default printer so that the messages from fetch and insert end up in cap.
    Printer::setDefPrinter(pr);

    ContextList<Job> l;
    l.ownsElements = 0;
    l.locateOnDecode = 3;
    int v = 0;
    // fetch returns an allocated element that the caller must deallocate. 5003 reads ownsElements
    // and 5004 reads locateOnDecode, whose 3 comes back unchanged.
    Element* e = l.fetch(5003);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->to_int(v));
    EXPECT_EQ(v, 0);
    e->deallocate();
    e = l.fetch(5004);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->to_int(v));
    EXPECT_EQ(v, 3);
    e->deallocate();

    // The mode belongs to the stream and not to the list, so there is no field to return. fetch
    // gives null, while insert below still returns 1; both report a message.
    EXPECT_EQ(l.fetch(5002), nullptr);
    EXPECT_TRUE(cap->has("2539-591 QV_LIST_MODE (5002) not recognized by fetch()"));

    EXPECT_EQ(l.insert(5003, Element::allocate_int(1)), 1);
    EXPECT_EQ(l.ownsElements, 1);
    EXPECT_EQ(l.insert(5004, Element::allocate_int(0)), 1);
    EXPECT_EQ(l.locateOnDecode, 0);

    // insert reports to stderr as well as to the printer, so the capture has to be running before
    // the call.
    testing::internal::CaptureStderr();
    EXPECT_EQ(l.insert(5002, Element::allocate_int(9)), 1);   // element freed (LeakSanitizer)
    std::string err = testing::internal::GetCapturedStderr();
    // The whole line is compared, signature text included, so renaming insert or changing its
    // parameters means updating this string if the message follows.
    EXPECT_EQ(err,
              "QV_LIST_MODE(5002) not recognized by int ContextList<Object>::insert(QV_Specification, "
              "Element*) [with Object = Job]\n");
    EXPECT_TRUE(cap->has("2539-592 QV_LIST_MODE (5002) not recognized by insert()"));

    // Detaches the test's printer so that later tests do not write into it.
    Printer::setDefPrinter(nullptr);
}

TEST_F(ListTest, ClearListDeletesOrReleases)
{
    // owning list without reference counting: the elements are deleted
    {
        ItemList l;
        // Switched off before the inserts so that the list takes no references, which leaves
        // clearList to delete the items itself.
        l.refcountElements = false;
        ItemList::cursor_t cur = nullptr;
        l.insert_last(new Item(1), cur);
        l.insert_last(new Item(2), cur);
        EXPECT_EQ(Item::live, 2);
        l.clearList();
        EXPECT_EQ(Item::live, 0);
    }
    // reference-counting list that does not own: one reference each, given back
    {
        Item* a = new Item(1);
        Held hold(a);
        {
            ItemList l;
            l.ownsElements = 0;
            ItemList::cursor_t cur = nullptr;
            l.insert_last(a, cur);
            // One reference from hold and one from the list. The list's destructor gives back only
            // its own.
            EXPECT_EQ(a->display_ref(), 2);
        }
        EXPECT_EQ(a->display_ref(), 1);
    }
    // owning, reference-counting list whose element someone else holds too: released only
    {
        Item* a = new Item(1);
        Held hold(a);
        {
            ItemList l;
            ItemList::cursor_t cur = nullptr;
            l.insert_last(a, cur);
        }
        EXPECT_EQ(a->display_ref(), 1);
        // The previous block's item went away with its hold, so the 1 counts just this item.
        EXPECT_EQ(Item::live, 1);
    }
}

TEST_F(ListTest, JobListLabelsName)
{
    // The bare type name, in the form that the insert message above shows for Job.
    EXPECT_EQ(qv_list_type_name<Job>(), "Job");
    EXPECT_EQ(qv_list_type_name<QvMachine>(), "QvMachine");
}

}  // namespace
