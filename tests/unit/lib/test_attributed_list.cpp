// Attributed lists: exact header bytes, find with its wrap-around, the decode modes with the
// registry step, the error paths and the references every association holds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qv/attributed_list.h"
#include "qv_machine.h"
#include "qvapi/base/printer.h"
#include "qvapi/base/printer_obj.h"
#include "qvapi/records.h"
#include "qvapi/thread.h"
#include "qvapi/xdr_stream.h"
#include "qvtest/capture_printer.h"
#include "qvtest/wire_bytes.h"

namespace {

// Checks the encoding and decoding of lists that pair a machine or cluster with a status. Lists
// are filled by hand, encoded into a memory stream, and then either compared byte for byte or
// decoded into a second list. The mode and the locate flag that travel in the header decide what
// happens to keys the receiver does not hold. Reference counts are read before and after, so each
// test must give back the references it took itself. The machine and cluster registries are shared
// by the tests and cleared after each one.
typedef AttributedList<QvMachine, Status> MachineStatusList;
typedef AttributedSet<QvMachine, Status> MachineStatusSet;
typedef AttributedList<QvMCluster, Status> ClusterList;

using qvtest::hex;
using qvtest::payload;
using qvtest::PeerAt;
using qvtest::Wire;

using Capture = qvtest::CapturePrinter;

// A machine whose enableRoute() answer the test chooses.
class TestMachine : public QvMachine {
public:
    explicit TestMachine(const char* n, int enable = 1) : enable_(enable) { name = n; }
    int enableRoute() override { return enable_; }
    int enable_;
};

// A machine made for the test and held by it (one reference).
QvMachine* held_machine(const char* n, int enable = 1)
{
    QvMachine* m = new TestMachine(n, enable);
    // Makes the count 1, so the machine outlives the lists it is put in; each association adds one
    // more.
    m->get_ref(nullptr);
    return m;
}

// A machine entered in the registry (the registry holds it).
QvMachine* registered(const char* n)
{
    // The key serves only to name the machine and is freed at once. The returned pointer is
    // borrowed from the registry, so callers do not release it.
    Element* key = Element::allocate_string(n);
    QvMachine* m = QvMachine::allocate(*key);
    key->deallocate();
    return m;
}

// Looks a machine up from the head of the list and returns the status paired with it, or null if
// there is none. The pointer belongs to the association and is good only while that exists.
Status* status_of(MachineStatusList& l, QvMachine* m)
{
    MachineStatusList::cursor_t cur = nullptr;
    return l.find(*m, cur) ? cur->element->attribute : nullptr;
}

class AListTest : public ::testing::Test {
protected:
    // Names left in a registry would let a later test resolve a key that it expects to be unknown.
    void TearDown() override
    {
        QvMachine::clear_registry();
        QvMCluster::clear_registry();
    }
};

std::string encoded(Context& l, QvMemoryStream& out)
{
    EXPECT_EQ(l.encode(out), 1);
    // Closes the record, so that the payload is complete before it is turned into text.
    EXPECT_TRUE(out.endofrecord(TRUE));
    return hex(payload(out));
}

// Encodes src with route (as a holder's attribute travels) and decodes it into dst.
int transfer(Context& src, Context& dst, int mode = 1)
{
    QvMemoryStream out;
    // The mode is set on the sending stream only; the receiver learns it from the encoded header.
    out.listMode = mode;
    if (!src.route(out) || !out.endofrecord(TRUE))
        return 0;
    QvMemoryStream in(out.data(), out.size());
    // Pointing at an existing list makes the decoder fill dst, so what it held before the call
    // takes part in the test.
    Element* target = &dst;
    int rc = Element::route_decode(in, target);
    EXPECT_EQ(in.listMode, 1);   // restored after the list's own route
    return rc;
}

// ---------------------------------------------------------------- bytes

TEST_F(AListTest, EmptyListHeaderPerPeerVersion)
{
    const std::string withLocate =
        Wire().i(2003).ielem(1).i(2002).ielem(1).i(2001).selem(".end of attributed list.").text();
    const std::string withoutLocate =
        Wire().i(2002).ielem(1).i(2001).selem(".end of attributed list.").text();
    // Peers from version 100 on get the 2003 field, and 99 is the last without it. -1 means that
    // no peer version is set, which gives the full header.
    struct { int version; bool locate; } cases[] = {{-1, true}, {100, true}, {99, false}};
    for (auto& c : cases) {
        MachineStatusSet l;
        QvMemoryStream out;
        if (c.version < 0) {
            EXPECT_EQ(encoded(l, out), withLocate);
        } else {
            PeerAt peer(c.version);
            EXPECT_EQ(encoded(l, out), c.locate ? withLocate : withoutLocate) << c.version;
        }
    }
    // flag 0 sends 0, other values but 2 send 1; the flag is back afterwards
    for (int flag : {0, 1, 7}) {
        // The list is new for each flag, so only the flag on the stream can change the value after
        // 2003.
        MachineStatusList l;
        QvMemoryStream out;
        out.listLocateFlag = flag;
        std::string want = Wire()
                               .i(2003).ielem(flag != 0 ? 1 : 0)
                               .i(2002).ielem(1)
                               .i(2001)
                               .selem(".end of attributed list.")
                               .text();
        EXPECT_EQ(encoded(l, out), want);
        EXPECT_EQ(out.listLocateFlag, flag);
    }
}

TEST_F(AListTest, OnlyEnableRouteOneTravels)
{
    // The three answers are 1, 2 and 0. Only a may appear in the bytes, so 2 does not count as a
    // yes.
    QvMachine* a = held_machine("a", 1);
    QvMachine* b = held_machine("b", 2);
    QvMachine* c = held_machine("c", 0);
    {
        // The block destroys the list before the counts are checked, so each machine must be back
        // at the single reference held by the test.
        MachineStatusList l;
        for (QvMachine* m : {a, b, c})
            l.associations.insert_last(new MachineStatusList::AttributedAssociation(*m));
        status_of(l, a)->state = 4;
        QvMemoryStream out;
        std::string want = Wire()
                               .i(2003).ielem(1)
                               .i(2002).ielem(1)
                               .i(2001)
                               .selem("a")
                               .i(QV_CONTEXT).i(QV_SUBTYPE_MACHINE).i(811).selem("a").i(-1)
                               .i(QV_CONTEXT).i(QV_SUBTYPE_STATUS).i(QV_STATUS_STATE_CODE).ielem(4).i(-1)
                               .selem(".end of attributed list.")
                               .text();
        EXPECT_EQ(encoded(l, out), want);

        QvMemoryStream fast;
        ASSERT_EQ(l.routeFastPath(fast), 1);
        ASSERT_TRUE(fast.endofrecord(TRUE));
        // The fast form carries the same machine and state without the field codes 2003, 2002 and
        // 2001 and without the closing text.
        EXPECT_EQ(hex(payload(fast)),
                  Wire().i(1).i(1).i(1).selem("a").i(QV_SUBTYPE_MACHINE).i(4).text());
    }
    for (QvMachine* m : {a, b, c}) {
        EXPECT_EQ(m->display_ref(), 1);
        m->rel_ref(nullptr);
    }
}

// ---------------------------------------------------------------- find

TEST_F(AListTest, FindWrapsAroundFromTheCursor)
{
    QvMachine* ms[3] = {held_machine("m0"), held_machine("m1"), held_machine("m2")};
    QvMachine* absent = held_machine("absent");
    {
        MachineStatusList l;
        MachineStatusList::cursor_t cur = nullptr;
        EXPECT_EQ(l.find(*ms[0], cur), 0);   // empty list: cursor left alone
        EXPECT_EQ(cur, nullptr);
        for (QvMachine* m : ms)
            l.associations.insert_last(new MachineStatusList::AttributedAssociation(*m));
        // The second of three entries, so a search starting here has one entry ahead of it and one
        // behind.
        MachineStatusList::cursor_t second = l.associations.head->next;

        cur = second;
        // Compares m1, then m2, then wraps to the head and finds m0; the cursor moves to the
        // match.
        EXPECT_EQ(l.find(*ms[0], cur), 1);
        EXPECT_EQ(cur, l.associations.head);
        cur = second;
        EXPECT_EQ(l.find(*absent, cur), 0);
        // After a full round without a match the cursor is back where it started, not null.
        EXPECT_EQ(cur, second);
        cur = second;
        EXPECT_EQ(l.find(*ms[1], cur), 1);   // the first comparison
        EXPECT_EQ(cur, second);
        cur = nullptr;
        // A null cursor starts the search at the head, here running to the last entry.
        EXPECT_EQ(l.find(*ms[2], cur), 1);
        EXPECT_EQ(cur, l.associations.tail);
    }
    for (QvMachine* m : ms)
        m->rel_ref(nullptr);
    absent->rel_ref(nullptr);
}

// ---------------------------------------------------------------- decode

TEST_F(AListTest, ModeOneUpdatesInPlaceAndResolvesNewKeys)
{
    QvMachine* own = held_machine("own");
    QvMachine* reg = registered("reg");
    // The order matters: the round with 0 enters "fresh" in the registry, and if it ran first, the
    // round with 1 would find the name and succeed.
    for (int locate : {1, 0}) {
        MachineStatusList dst;
        dst.associations.insert_last(new MachineStatusList::AttributedAssociation(*own));
        Status* ownStatus = status_of(dst, own);

        MachineStatusList src;
        src.locateOnDecode = locate;
        // New objects with the same names as those on the receiving side: keys match by name, not
        // by address.
        QvMachine* sOwn = held_machine("own");
        QvMachine* sReg = held_machine("reg");
        QvMachine* sNew = held_machine("fresh");
        // The unknown key goes last, so the two before it are already applied when the decode
        // fails. This is why dst holds 2 entries after the failed round and 3 after the other.
        for (QvMachine* m : {sOwn, sReg, sNew})
            src.associations.insert_last(new MachineStatusList::AttributedAssociation(*m));
        status_of(src, sOwn)->state = 11;
        status_of(src, sReg)->state = 22;
        status_of(src, sNew)->state = 33;

        // with locateOnDecode 1, "fresh" is not in the registry: locate gives none and the
        // decode fails on that key; allocate enters it instead
        EXPECT_EQ(transfer(src, dst), locate == 1 ? 0 : 1) << locate;
        if (locate == 1) {
            EXPECT_EQ(dst.associations.count, 2);
        } else {
            EXPECT_EQ(dst.associations.count, 3);
        }
        EXPECT_EQ(status_of(dst, own), ownStatus);   // updated in place
        EXPECT_EQ(ownStatus->state, 11);
        ASSERT_NE(status_of(dst, reg), nullptr);
        EXPECT_EQ(status_of(dst, reg)->state, 22);
        // the registry's reference plus the association's; the locate reference given back
        EXPECT_EQ(reg->display_ref(), 2);
        for (QvMachine* m : {sOwn, sReg, sNew})
            m->rel_ref(nullptr);
    }
    // Both receiving lists are gone by now, so only the registry's reference is left.
    EXPECT_EQ(reg->display_ref(), 1);
    EXPECT_EQ(own->display_ref(), 1);
    own->rel_ref(nullptr);
}

TEST_F(AListTest, ModeTwoConsumesUnknownKeysAndKeepsNothing)
{
    QvMachine* own = held_machine("own");
    registered("unknown");   // even a registry machine is not taken in mode 2
    MachineStatusList dst;
    dst.associations.insert_last(new MachineStatusList::AttributedAssociation(*own));

    MachineStatusList src;
    QvMachine* sUnknown = held_machine("unknown");
    QvMachine* sOwn = held_machine("own");
    // The unknown key is sent first: if its machine and status were not read completely, the entry
    // for "own" behind it would be misread.
    src.associations.insert_last(new MachineStatusList::AttributedAssociation(*sUnknown));
    src.associations.insert_last(new MachineStatusList::AttributedAssociation(*sOwn));
    status_of(src, sUnknown)->state = 5;
    status_of(src, sOwn)->state = 6;

    ASSERT_EQ(transfer(src, dst, 2), 1);
    EXPECT_EQ(dst.associations.count, 1);
    EXPECT_EQ(status_of(dst, own)->state, 6);   // the key after the dropped one was read

    // the fast form does the same
    status_of(src, sOwn)->state = 7;
    QvMemoryStream out;
    out.listMode = 2;
    ASSERT_EQ(src.routeFastPath(out), 1);
    ASSERT_TRUE(out.endofrecord(TRUE));
    QvMemoryStream in(out.data(), out.size());
    // Here dst reads straight from the stream; the mode again comes from the data written by src.
    ASSERT_EQ(dst.routeFastPath(in), 1);
    EXPECT_EQ(dst.associations.count, 1);
    EXPECT_EQ(status_of(dst, own)->state, 7);

    sUnknown->rel_ref(nullptr);
    sOwn->rel_ref(nullptr);
    own->rel_ref(nullptr);
    // LeakSanitizer checks that the dropped machine and status were freed
}

TEST_F(AListTest, ClusterKeyNotHeldFailsWithoutLocate)
{
    QvMCluster::add("east");
    QvMCluster* sent = new QvMCluster();
    // Same id as the registered cluster but a separate object, so the receiver has to resolve it
    // by name.
    sent->id_ = "east";
    sent->get_ref(nullptr);
    QvMCluster* unknown = new QvMCluster();
    unknown->id_ = "west";
    unknown->get_ref(nullptr);

    // The first row finds "east" in the registry. The second has the same key without locate and
    // fails, since a cluster is not created on demand as a machine is. The third asks for "west",
    // which is not registered.
    struct { int locate; QvMCluster* obj; int want; int count; } cases[] = {
        {1, sent, 1, 1}, {0, sent, 0, 0}, {1, unknown, 0, 0}};
    for (auto& c : cases) {
        ClusterList src;
        src.locateOnDecode = c.locate;
        src.associations.insert_last(new ClusterList::AttributedAssociation(*c.obj));
        ClusterList dst;
        EXPECT_EQ(transfer(src, dst), c.want) << c.locate;
        EXPECT_EQ(dst.associations.count, c.count);
    }
    sent->rel_ref(nullptr);
    unknown->rel_ref(nullptr);
}

TEST_F(AListTest, ModeZeroReleasesEveryAssociationOnce)
{
    QvMachine* a = held_machine("a");
    QvMachine* b = held_machine("b");
    Status* keep = new Status();
    // Keeps the status alive past its association, so that its count can still be read afterwards.
    keep->get_ref(nullptr);
    {
        MachineStatusList dst;
        dst.associations.insert_last(new MachineStatusList::AttributedAssociation(*a, keep));
        dst.associations.insert_last(new MachineStatusList::AttributedAssociation(*b));
        EXPECT_EQ(a->display_ref(), 2);
        EXPECT_EQ(keep->display_ref(), 2);

        MachineStatusList empty;
        // Mode 0 replaces the contents: an empty list sent this way must clear dst and release
        // each machine and status exactly once.
        ASSERT_EQ(transfer(empty, dst, 0), 1);
        EXPECT_EQ(dst.associations.count, 0);
        EXPECT_EQ(a->display_ref(), 1);
        EXPECT_EQ(b->display_ref(), 1);
        EXPECT_EQ(keep->display_ref(), 1);

        // An entry added after the clearing gives the destructor something to release, and shows
        // that the emptied list can be used again.
        dst.associations.insert_last(new MachineStatusList::AttributedAssociation(*a));
    }
    EXPECT_EQ(a->display_ref(), 1);   // the destructor released the last association
    a->rel_ref(nullptr);
    b->rel_ref(nullptr);
    keep->rel_ref(nullptr);
}

// ---------------------------------------------------------------- fetch and insert

TEST_F(AListTest, FetchAndInsert)
{
    Capture* cap = new Capture();
    // The capture must be in place before the fetch below, whose error message is part of the
    // test.
    Printer::setDefPrinter(new Printer(cap, D_ALL));

    MachineStatusList l;
    l.locateOnDecode = 0;
    int v = -1;
    // fetch hands out a new element holding the value, which the caller has to deallocate.
    Element* e = l.fetch(2003);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->to_int(v));
    EXPECT_EQ(v, 0);
    e->deallocate();

    // The mode can be sent but not fetched: the answer is null, and the message names the
    // specification.
    EXPECT_EQ(l.fetch(2002), nullptr);
    // The message contains the full template signature, so a change to the name, the parameters or
    // the return type of fetch changes this text.
    EXPECT_TRUE(cap->has("Element* AttributedList<Object, Attribute>::fetch(QV_Specification) "
                         "[with Object = QvMachine, Attribute = Status] does not recognize "
                         "specification QV_ALIST_MODE(2002)"));
    EXPECT_TRUE(cap->has("2539-568 Element* AttributedList<Object, Attribute>::fetch"));

    // insert returns 1 for codes it does not store as well, so the result alone does not show
    // success. Only 2003 reaches locateOnDecode, which is therefore checked before and after.
    EXPECT_EQ(l.insert(2002, Element::allocate_int(0)), 1);
    EXPECT_EQ(l.insert(9999, Element::allocate_int(0)), 1);
    EXPECT_EQ(l.locateOnDecode, 0);
    EXPECT_EQ(l.insert(2003, Element::allocate_int(1)), 1);
    EXPECT_EQ(l.locateOnDecode, 1);

    // Takes the capture out of use, so that later tests do not print into it.
    Printer::setDefPrinter(nullptr);
}

}  // namespace
