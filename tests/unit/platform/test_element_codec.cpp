// Elements and contexts on the wire: round trips of every element type, nested contexts and
// routable arrays over a socket pair and a memory buffer, decode failures, and the context
// defaults.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "context.h"
#include "element.h"
#include "perf_data.h"
#include "qv/vector.h"
#include "qvapi/socket.h"
#include "qvapi/spec_codes.h"
#include "qvapi/xdr_stream.h"
#include "stream.h"

namespace {

const int kRecordSubType = 231;   // a sub type no record class of the system uses

// A record class of its own: two members routed through their specification codes, plus
// whatever the generic store holds.
class TestRecord : public Context {
public:
    int sub_type() const override { return kRecordSubType; }
    int encode(QvStream& s) override
    {
        // The two members go out first, then Context::encode adds the entries of the generic
        // store. The && stops at the first step that fails and passes the failure on.
        return route_variable(s, 1) && route_variable(s, 2) && Context::encode(s);
    }
    Element* fetch(QV_Specification code) override
    {
        // Each call makes an element from the member's present value. It is not a stored object,
        // so changing it does not change the record.
        if (code == 1)
            return Element::allocate_int(number);
        if (code == 2)
            return Element::allocate_string(text);
        return Context::fetch(code);
    }
    int insert(QV_Specification code, Element* e) override
    {
        // Insert consumes the element: the value is copied into the member, e is released and 1 is
        // returned. The caller must not touch e afterwards.
        if (code == 1) {
            e->to_int(number);
            e->deallocate();
            return 1;
        }
        if (code == 2) {
            e->to_string(text);
            e->deallocate();
            return 1;
        }
        return Context::insert(code, e);
    }
    int number = 0;
    string text;
};

// Allocator for the context factory, which lets the decoder build this class when it knows only
// the sub type from the wire.
Context* make_test_record() { return new TestRecord(); }

struct Registered {
    // Runs during static initialization, before any test, so sub type 231 is already known at the
    // first decode.
    Registered() { context_factory()->add_context_allocator(kRecordSubType, make_test_record); }
} registered;

// One direction of a transfer, returning false as soon as something can't be routed. Since it sees
// only a QvStream, the same pair runs over memory and over sockets.
typedef std::function<bool(QvStream&)> Side;

// Runs writer then reader over a memory buffer; the writer's record is ended here.
bool over_memory(const Side& writer, const Side& reader)
{
    QvMemoryStream out;
    // The record is ended only if the writer succeeded. data() and size() are read after that,
    // when the record is complete.
    if (!writer(out) || !out.endofrecord(TRUE))
        return false;
    QvMemoryStream in(out.data(), out.size());
    return reader(in);
}

// The same over a connected socket pair, the writer in a thread of its own.
bool over_socket(const Side& writer, const Side& reader)
{
    FileDesc* fa = nullptr;
    FileDesc* fb = nullptr;
    if (Socket::socket_pair(fa, fb) != 0)
        return false;
    // A plain bool is enough: the thread writes it and it is read only after join().
    bool wrote = false;
    std::thread t([&] {
        QvStream a(fa, QV_SOCKET_UNIX);
        a.timeout_interval(20);
        // The direction must be set before routing, because the same route() call writes on an
        // encoding stream and reads on a decoding one.
        a.encode();
        wrote = writer(a) && a.endofrecord(TRUE);
    });
    QvStream b(fb, QV_SOCKET_UNIX);
    b.timeout_interval(20);
    b.decode();
    // Reads while the writer is still running. With both sides on one thread, a record larger than
    // the socket buffer would block the writer with nobody reading.
    bool read = reader(b);
    t.join();
    return wrote && read;
}

bool both(const Side& writer, const Side& reader)
{
    // Both transports run even if the first fails, so one test run shows whether a fault lies in
    // the codec or in one of the transports.
    bool m = over_memory(writer, reader);
    bool s = over_socket(writer, reader);
    EXPECT_TRUE(m) << "memory buffer";
    EXPECT_TRUE(s) << "socket pair";
    return m && s;
}

// Encodes e, decodes it into a new element, checks it with check.
void element_round_trip(Element* e, const std::function<void(Element*)>& check)
{
    // The writer runs twice, once for each transport, so e must survive both and is discarded only
    // after both() returns.
    both([&](QvStream& s) { return s.route(e) != 0; },
         [&](QvStream& s) {
             // Starting from null asks route_decode to create the element from the type on the
             // wire. The new element belongs to this reader, which discards it after the check.
             Element* got = nullptr;
             if (!Element::route_decode(s, got))
                 return false;
             EXPECT_EQ(got->type(), e->type());
             check(got);
             Element::discard(got);
             return true;
         });
    Element::discard(e);
}

TEST(ElementCodec, Integer)
{
    element_round_trip(Element::allocate_int(-42), [](Element* g) {
        int v = 0;
        EXPECT_EQ(g->to_int(v), 1);
        EXPECT_EQ(v, -42);
        EXPECT_EQ(g->type(), 29);
    });
}

TEST(ElementCodec, Int64)
{
    // The value needs 45 bits, so a path that cut it to 32 would lose the upper digits.
    element_round_trip(Element::allocate_int64(0x123456789abcLL), [](Element* g) {
        long long v = 0;
        EXPECT_EQ(g->to_int64(v), 1);
        EXPECT_EQ(v, 0x123456789abcLL);
    });
}

TEST(ElementCodec, Float)
{
    element_round_trip(Element::allocate_float(2.5e-3), [](Element* g) {
        double v = 0;
        EXPECT_EQ(g->to_float(v), 1);
        EXPECT_DOUBLE_EQ(v, 2.5e-3);
    });
}

TEST(ElementCodec, StringsOfEveryPadding)
{
    // XDR fills strings up to a multiple of four bytes. Lengths 0 to 4 need 0, 3, 2, 1 and 0 bytes
    // of fill, which covers each case.
    const char* texts[] = {"", "a", "ab", "abc", "abcd", "a text longer than the inline buffer"};
    for (const char* t : texts) {
        element_round_trip(Element::allocate_string(t), [&](Element* g) {
            string v;
            g->to_string(v);
            EXPECT_STREQ(v.data(), t);
            EXPECT_EQ(g->type(), 55);
        });
    }
}

TEST(ElementCodec, StringWithEmbeddedNul)
{
    // The length is given explicitly because building the string from the literal alone would stop
    // at the embedded zero and keep only "a".
    string with_nul("a\0b", 3);
    element_round_trip(Element::allocate_string(with_nul), [](Element* g) {
        string v;
        g->to_string(v);
        ASSERT_EQ(v.length(), 3);
        EXPECT_EQ(v.data()[1], '\0');
        EXPECT_EQ(v.data()[2], 'b');
    });
}

TEST(ElementCodec, IntAndStringVectorElements)
{
    SimpleVector<int> ints(0, 5);
    // The vector starts empty and grows when an index past its end is used, so writing 0 and 1
    // gives the size of 2 expected after decoding.
    ints[0] = 3;
    ints[1] = -7;
    element_round_trip(Element::allocate_int_vector(ints), [](Element* g) {
        SimpleVector<int> out(0, 5);
        ASSERT_EQ(g->to_vector(out), 1);
        ASSERT_EQ(out.size(), 2);
        EXPECT_EQ(out[1], -7);
    });
    SimpleVector<string> strs(0, 5);
    strs[0] = string("x");
    // Index 1 is skipped on purpose: the size becomes 3, and the gap must arrive as an empty
    // string and not shift "zz" down.
    strs[2] = string("zz");
    element_round_trip(Element::allocate_string_vector(strs), [](Element* g) {
        SimpleVector<string> out(0, 5);
        ASSERT_EQ(g->to_vector(out), 1);
        ASSERT_EQ(out.size(), 3);
        EXPECT_STREQ(out[2].data(), "zz");
        EXPECT_STREQ(out[1].data(), "");
    });
}

TEST(ElementCodec, VectorsOfIntAndString)
{
    Vector<int> ints(0, 7);
    for (int i = 0; i < 20; i++)
        ints[i] = i * i;
    Vector<string> strs(0, 5);
    strs[0] = string("one");
    strs[1] = string("");
    strs[2] = string("three and more than twenty-three characters");
    // Nothing on the wire is looked up by name here, so the reader has to route the two vectors in
    // the order in which they were written.
    both([&](QvStream& s) { return s.route(ints) && s.route(strs); },
         [&](QvStream& s) {
             Vector<int> gi(0, 5);
             Vector<string> gs(0, 5);
             if (!s.route(gi) || !s.route(gs))
                 return false;
             EXPECT_EQ(gi.size(), 20);
             // The increment travels with the data: the reader's vector was made with 5 and ends
             // up with the writer's 7.
             EXPECT_EQ(gi.increment(), 7);
             EXPECT_EQ(gi[19], 361);
             EXPECT_EQ(gs.size(), 3);
             // After decoding, the capacity is the number of entries received, not a multiple of
             // the increment 5.
             EXPECT_EQ(gs.capacity(), 3);
             EXPECT_STREQ(gs[2].data(), "three and more than twenty-three characters");
             return true;
         });
}

TEST(ContextCodec, NestedContextsBuiltFromTheWire)
{
    TestRecord* outer = new TestRecord();
    // A new context starts with a count of zero. This reference lets the rel_ref at the end of the
    // test free the record.
    outer->get_ref("test");
    outer->number = 17;
    outer->text = "outer";
    TestRecord* inner = new TestRecord();
    inner->number = 5;
    inner->text = "inner";
    Context* plain = new Context();
    // A plain Context has no members for codes 9 and 10, so both values go to the generic store.
    // 1LL << 40 again needs more than 32 bits.
    plain->insert(9, Element::allocate_int64(1LL << 40));
    plain->insert(10, Element::allocate_string("deep"));
    // Builds three levels: plain sits in inner under code 100, and inner sits in outer under 101.
    // Only outer is released later, so the nested contexts go with it.
    inner->insert(100, plain);
    outer->insert(101, inner);
    outer->insert(102, Element::allocate_float(1.5));

    both([&](QvStream& s) { return s.route(static_cast<Element*>(outer)) != 0; },
         [&](QvStream& s) {
             // The target type is TestRecord, so the decoder has to build the registered class
             // from sub type 231 and not a plain Context.
             TestRecord* got = nullptr;
             if (!Element::route_decode(s, got))
                 return false;
             // Takes the count of the decoded record from 0 to 1, so that the rel_ref below frees
             // it together with its nested contexts.
             got->get_ref("test");
             EXPECT_EQ(got->sub_type(), kRecordSubType);
             EXPECT_EQ(got->number, 17);
             EXPECT_STREQ(got->text.data(), "outer");
             // A fetched context is the stored one and is not released here, unlike the string and
             // float elements fetched below, which are deallocated after use.
             Element* e = got->Context::fetch(101);
             TestRecord* gi = dynamic_cast<TestRecord*>(e);
             EXPECT_NE(gi, nullptr);
             if (gi != nullptr) {
                 EXPECT_EQ(gi->number, 5);
                 Element* p = gi->Context::fetch(100);
                 if (p == nullptr)
                     return false;
                 EXPECT_EQ(p->sub_type(), 17);
                 Element* s10 = static_cast<Context*>(p)->fetch(10);
                 string t;
                 s10->to_string(t);
                 EXPECT_STREQ(t.data(), "deep");
                 s10->deallocate();
             }
             Element* f = got->Context::fetch(102);
             double d = 0;
             EXPECT_EQ(f->to_float(d), 1);
             EXPECT_EQ(d, 1.5);
             f->deallocate();
             got->rel_ref("test");
             return true;
         });
    outer->rel_ref("test");
}

TEST(ContextCodec, DecodeInPlaceAndSubTypeMismatch)
{
    TestRecord src;
    src.number = 3;
    src.text = "three";
    QvMemoryStream out;
    ASSERT_TRUE(out.route(static_cast<Element*>(&src)));
    ASSERT_TRUE(out.endofrecord(TRUE));

    {   // in place
        // Each block opens its own stream over the same bytes, so every decode starts at the
        // beginning of the record.
        QvMemoryStream in(out.data(), out.size());
        TestRecord target;
        // A pointer that is not null means decoding into that object. The pointer must come back
        // unchanged, with the members filled in.
        TestRecord* p = &target;
        ASSERT_TRUE(Element::route_decode(in, p));
        EXPECT_EQ(p, &target);
        EXPECT_EQ(target.number, 3);
        EXPECT_STREQ(target.text.data(), "three");
    }
    {   // a plain context is not a record of sub type 231
        QvMemoryStream in(out.data(), out.size());
        Context plain;
        Element* p = &plain;
        // The wire says sub type 231 and the target is 17. The decode must fail and not replace
        // the target with a new object.
        EXPECT_FALSE(Element::route_decode(in, p));
    }
    {   // neither is an integer
        QvMemoryStream in(out.data(), out.size());
        Element* i = Element::allocate_int(0);
        Element* p = i;
        EXPECT_FALSE(Element::route_decode(in, p));
        // The failed decode did not take the integer over, so the test still has to release it.
        i->deallocate();
    }
    {   // the stream's route of an element decodes in place as well
        QvMemoryStream in(out.data(), out.size());
        TestRecord target;
        // The pointer itself is const, so route() can't swap in another object; filling the target
        // in place is the only way to succeed.
        Element* const p = &target;
        EXPECT_TRUE(in.route(p));
        EXPECT_EQ(target.number, 3);
    }
}

// Raw XDR bytes as a memory record.
QvMemoryStream* raw_record(const std::vector<int>& words)
{
    QvMemoryStream out;
    for (int w : words) {
        // xdr_int takes a pointer to a modifiable int, so the const word is copied first. Each
        // word becomes four bytes on the wire.
        int v = w;
        xdr_int(out.xdrs, &v);
    }
    out.endofrecord(TRUE);
    return new QvMemoryStream(out.data(), out.size());
}

TEST(ContextCodec, MalformedInputFailsCleanly)
{
    // The first word of a case is the element type; after a context's 17 comes its sub type. So
    // {55, 100, 0x41414141} announces a string of 100 bytes and supplies only four, and {17, 17,
    // 5, 29, 1} stores the integer 1 under code 5 and then ends without closing the context.
    struct Case {
        const char* name;
        std::vector<int> words;
    } cases[] = {
        {"unknown type", {4242, 1}},
        {"unregistered sub type", {17, 9999, -1}},
        {"context without end code", {17, 17, 5, 29, 1}},
        {"string longer than the record", {55, 100, 0x41414141}},
        {"string beyond the bound", {55, 0x7fffffff}},
        {"vector count beyond the bound", {37, 0x7fffffff, 5}},
        {"negative vector count", {57, -1, 5}},
        {"integer without value", {29}},
        {"empty record", {}},
    };
    for (const Case& c : cases) {
        QvMemoryStream* in = raw_record(c.words);
        Element* e = nullptr;
        EXPECT_FALSE(Element::route_decode(*in, e)) << c.name;
        // Besides returning false, a failed decode must leave no partly built element behind in e.
        EXPECT_EQ(e, nullptr) << c.name;
        delete in;
    }
}

TEST(ContextCodec, NestingDepthIsBounded)
{
    std::vector<int> words;
    // Each round opens one more context inside the last and closes none, so 200 rounds give 600
    // words.
    for (int i = 0; i < 200; i++) {
        words.push_back(17);
        words.push_back(17);
        words.push_back(1);   // code 1, then the nested context
    }
    QvMemoryStream* in = raw_record(words);
    Element* e = nullptr;
    EXPECT_FALSE(Element::route_decode(*in, e));
    delete in;
}

TEST(ContextCodec, TruncatedRecordAndPeerClosingMidRecord)
{
    TestRecord src;
    src.number = 1;
    src.text = "a text that makes the record long enough to cut";
    QvMemoryStream out;
    ASSERT_TRUE(out.route(static_cast<Element*>(&src)));
    ASSERT_TRUE(out.endofrecord(TRUE));
    // Tries every third prefix, from the empty one up to at most two bytes short of the whole;
    // each must fail. Writing cut + 1 < size avoids the unsigned wrap that size - 1 would give for
    // an empty record.
    for (unsigned cut = 0; cut + 1 < out.size(); cut += 3) {
        QvMemoryStream in(out.data(), cut);
        Element* e = nullptr;
        EXPECT_FALSE(Element::route_decode(in, e)) << "cut at " << cut;
    }

    // A peer that writes half a record (flushed without its end) and closes.
    FileDesc* fa = nullptr;
    FileDesc* fb = nullptr;
    ASSERT_EQ(Socket::socket_pair(fa, fb), 0);
    unsigned half = out.size() / 2;
    // The record stream's own framing: send the first bytes raw.
    ASSERT_EQ(fa->write(out.data(), half, -1), static_cast<int>(half));
    // Removes the writing end, so the reader meets the end of the data and not just a pause in it.
    delete fa;
    QvStream b(fb, QV_SOCKET_UNIX);
    b.timeout_interval(20);
    b.decode();
    Element* e = nullptr;
    EXPECT_FALSE(Element::route_decode(b, e));
}

TEST(ContextDefaults, ReferenceCountsAndDefaults)
{
    // Follows one count through its life: 0 when new, 1 after get_ref, still 1 after deallocate,
    // and 0 after rel_ref, which deletes the object. Nothing may use c after that.
    Context* c = new Context();
    EXPECT_EQ(c->display_ref(), 0);
    EXPECT_EQ(c->get_ref(nullptr), 1);
    c->deallocate();                  // contexts are not freed by deallocate
    EXPECT_EQ(c->display_ref(), 1);
    EXPECT_EQ(c->type(), 17);
    EXPECT_EQ(c->sub_type(), 17);
    EXPECT_STREQ(static_cast<const Context*>(c)->type_name(), "Context");
    EXPECT_EQ(c->verify_content(), 1);
    // copy() gives back the same object and not a duplicate, so the result needs no release of its
    // own.
    EXPECT_EQ(c->copy(), c);
    EXPECT_EQ(c->rel_ref(nullptr), 0);   // deletes (ASan checks it is gone only once)

    // Element defaults: not convertible, argument untouched.
    Context other;
    int v = 77;
    EXPECT_EQ(other.to_int(v), 0);
    EXPECT_EQ(v, 77);
    string t("untouched");
    // The two conversions differ on failure: to_int returns 0 and leaves v at 77, while to_string
    // empties the string it is given.
    other.to_string(t);
    EXPECT_STREQ(t.data(), "");
    EXPECT_STREQ(other.type_name(), "Context");
}

TEST(ContextDefaults, ReleaseBelowZeroAborts)
{
    // A new context has a count of 0, so a release without a get_ref would take it to -1. The
    // abort happens in a child process, and the test program goes on.
    EXPECT_DEATH({
        Context* c = new Context();
        c->rel_ref("test");
    }, "");
}

TEST(ContextDefaults, PerfData)
{
    PerfData p;
    QvMemoryStream out;
    // Encoding reports success but writes nothing, which is why the size of the stream is still 0.
    EXPECT_EQ(p.encode(out), 1);
    EXPECT_EQ(out.size(), 0u);
    Element* e = Element::allocate_int(1);
    // Returning 0 means the element was not taken, so the caller still owns e and releases it.
    // TestRecord::insert returns 1 and releases it itself.
    EXPECT_EQ(p.insert(5, e), 0);
    e->deallocate();
    EXPECT_EQ(p.fetch(5), nullptr);
    EXPECT_EQ(p.sub_type(), 17);
}

TEST(Names, SpecificationTypeAndTransactionNames)
{
    EXPECT_STREQ(specification_name(5004), "QV_LIST_LOCATE_ON_DECODE");
    EXPECT_STREQ(specification_name(2001), "QV_ALIST_ITEMS");
    EXPECT_STREQ(specification_name(22022), "QV_JOB_CLUSTER_FILE_FLAGS");
    // An unknown code gives the text "Unknown" and not a null pointer, so the result can be
    // printed directly.
    EXPECT_STREQ(specification_name(-77), "Unknown");
    EXPECT_EQ(specification_code("QV_STEP_ID"), 419);
    // Attribute codes are read within a class: 2001 is QV_ALIST_ITEMS in the general table above
    // but QV_CRED_USER_NAME for "Credential". The ASSERT must come first because the next line
    // dereferences the result.
    ASSERT_NE(qv_attr_find("Credential", 2001), nullptr);
    EXPECT_STREQ(qv_attr_find("Credential", 2001)->name, "QV_CRED_USER_NAME");
    EXPECT_STREQ(type_to_string(29), "Integer");
    EXPECT_STREQ(type_to_string(55), "String");
    EXPECT_STREQ(type_to_string(50), "Step");
    EXPECT_STREQ(transaction_name(34), "JobArrived");
    EXPECT_STREQ(transaction_name(0), "EndOfTransmission");
    EXPECT_STREQ(transaction_name(100000), "Unknown");
}

}  // namespace
