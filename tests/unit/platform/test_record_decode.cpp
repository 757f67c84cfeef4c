// The record decode: bound scalar attributes go straight into the record's members through
// decode_field(), which subclasses extend; values of another type are stored as insert()
// would store them; codes without a binding still reach the subclass's insert(); the wire
// bounds hold; and records decoded as client objects make none of their locks.
#include <gtest/gtest.h>

#include <vector>

#include "job_step.h"
#include "qvapi/credential.h"
#include "qvapi/spec_codes.h"
#include "qvapi/step_parts.h"
#include "qvapi/xdr_stream.h"

namespace {

// A job class with members of its own, as the schedd's job class keeps its spool-only
// members: code 22022 through insert() (the element path), code 22030 through its own
// decode_field(); every code decode_field() sees is recorded.
class OwnMembersJob : public Job {
public:
    int decode_field(QV_Specification code, QvStream& s) override
    {
        seen_field.push_back(code);
        if (code == 22030) {
            int type = 0;
            return s.route(type) && type == QV_INTEGER && s.route(own) ? 1 : 0;
        }
        return Job::decode_field(code, s);
    }
    int insert(QV_Specification code, Element* e) override
    {
        seen_insert.push_back(code);
        if (code == 22022) {
            e->to_int64(flags);
            Element::discard(e);
            return 1;
        }
        return Job::insert(code, e);
    }
    std::vector<int> seen_field;
    std::vector<int> seen_insert;
    long long flags = 0;
    int own = 0;
};

bool has(const std::vector<int>& v, int x)
{
    for (int c : v)
        if (c == x)
            return true;
    return false;
}

// One (code, value) pair of a context body as the wire carries it.
struct Pair {
    int code;
    int type;
    long long i;
    const char* s;
};

// A job's wire form (context tag, sub type 30, the pairs, the end code).
std::vector<char> job_bytes(const std::vector<Pair>& pairs, bool end = true)
{
    QvMemoryStream out;
    int t = QV_CONTEXT, sub = 30;
    out.route(t);
    out.route(sub);
    for (const Pair& p : pairs) {
        int code = p.code, type = p.type;
        out.route(code);
        out.route(type);
        if (p.type == QV_INTEGER) {
            int v = static_cast<int>(p.i);
            out.route(v);
        } else if (p.type == QV_INT64) {
            long long v = p.i;
            out.route(v);
        } else if (p.type == QV_STRING) {
            string v(p.s);
            out.route(v);
        } else if (p.type == -2) {
            // a string length over the wire limit, with nothing after it
            int len = QV_WIRE_MAX_STRING + 1;
            out.route(len);
        }
    }
    if (end) {
        int e = QV_SPEC_END;
        out.route(e);
    }
    out.endofrecord(TRUE);
    return std::vector<char>(out.data(), out.data() + out.size());
}

int decode_into(const std::vector<char>& bytes, Job* j)
{
    QvMemoryStream in(bytes.data(), static_cast<unsigned>(bytes.size()));
    Element* target = j;
    return Element::route_decode(in, target);
}

TEST(RecordDecode, MembersTakeTheirValuesAndSubclassesSeeTheirCodes)
{
    OwnMembersJob* jp = new OwnMembersJob();
    OwnMembersJob& j = *jp;
    j.get_ref("test");
    j.api_port = 5;
    std::vector<char> bytes = job_bytes({
        {204, QV_STRING, 0, "node1.7"},      // a bound string
        {205, QV_INT64, 7, nullptr},         // a bound int sent as an int64: converted
        {210, QV_STRING, 0, "x"},            // a bound int sent as a string: not stored
        {207, QV_INTEGER, 1234, nullptr},    // a bound int
        {22022, QV_INT64, 6, nullptr},       // the subclass's member through insert()
        {22030, QV_INTEGER, 11, nullptr},    // the subclass's member through decode_field()
        {99999, QV_STRING, 0, "unknown"},    // no binding anywhere: dropped
    });
    ASSERT_EQ(decode_into(bytes, &j), 1);
    EXPECT_STREQ(j.id.data(), "node1.7");
    EXPECT_EQ(j.number, 7);
    EXPECT_EQ(j.api_port, 5);
    EXPECT_EQ(j.submit_time, 1234);
    EXPECT_EQ(j.flags, 6);
    EXPECT_EQ(j.own, 11);
    for (int code : {204, 205, 210, 207, 22022, 22030, 99999})
        EXPECT_TRUE(has(j.seen_field, code)) << code;
    // Only the codes the job's table does not bind come to insert().
    EXPECT_EQ(j.seen_insert, (std::vector<int>{22022, 99999}));
    j.rel_ref("test");
}

TEST(RecordDecode, TheWireBoundsHold)
{
    struct Case {
        const char* what;
        std::vector<Pair> pairs;
        bool end;
    };
    const Case cases[] = {
        {"string over the limit in a bound member", {{204, QV_STRING, 0, nullptr}, {204, -2, 0, nullptr}}, true},
        {"string over the limit in an unbound code", {{99999, -2, 0, nullptr}}, true},
        {"body cut short after a bound value", {{204, QV_STRING, 0, "node1.7"}}, false},
        {"unknown type tag for a bound member", {{205, 12345, 0, nullptr}}, true},
    };
    for (const Case& c : cases) {
        std::vector<Pair> pairs = c.pairs;
        for (Pair& p : pairs)
            if (p.type == QV_STRING && p.s == nullptr)
                p.s = "a";
        Job* j = new Job();
        j->get_ref("test");
        EXPECT_EQ(decode_into(job_bytes(pairs, c.end), j), 0) << c.what;
        j->rel_ref("test");
    }
}

// A job with one step, node, task and instance, encoded for a querying client.
std::vector<char> client_job_bytes()
{
    Job* j = new Job();
    j->get_ref("test");
    j->id = "node1.7";
    Step* s = new Step();
    s->step_id = "node1.7.0";
    Node* n = new Node();
    n->name = "n0";
    Task* t = new Task();
    t->name = "t0";
    TaskInstance* ti = new TaskInstance();
    ti->machine_name = "node2";
    UiLink<TaskInstance>* ic = nullptr;
    t->instances.insert_last(ti, ic);
    UiLink<Task>* tc = nullptr;
    n->tasks.insert_last(t, tc);
    UiLink<Node>* nc = nullptr;
    s->nodes.insert_last(n, nc);
    j->addStep(s);
    QvMemoryStream out;
    out.route_flag = 0x01000000u;
    Element* e = j;
    EXPECT_EQ(out.route(e), 1);
    out.endofrecord(TRUE);
    std::vector<char> bytes(out.data(), out.data() + out.size());
    j->rel_ref("test");
    return bytes;
}

bool any_lock_made(Context& c) { return c.context_lock.has_impl() || c.ref_lock.has_impl(); }

TEST(RecordDecode, ClientObjectsMakeNoLocks)
{
    std::vector<char> bytes = client_job_bytes();
    QvMemoryStream in(bytes.data(), static_cast<unsigned>(bytes.size()));
    in.route_flag = 0x01000000u;
    Element* e = nullptr;
    ASSERT_EQ(Element::route_decode(in, e), 1);
    Job* j = dynamic_cast<Job*>(e);
    ASSERT_NE(j, nullptr);
    j->get_ref("test");
    EXPECT_FALSE(any_lock_made(*j));
    UiLink<Step>* sc = nullptr;
    Step* s = j->steps.list.next(sc);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->step_id.data(), "node1.7.0");
    EXPECT_FALSE(any_lock_made(*s));
    EXPECT_FALSE(s->step_lock.has_impl());
    EXPECT_FALSE(s->messages_lock.has_impl());
    UiLink<Node>* nc = nullptr;
    Node* n = s->nodes.list.next(nc);
    ASSERT_NE(n, nullptr);
    EXPECT_FALSE(any_lock_made(*n));
    UiLink<Task>* tc = nullptr;
    Task* t = n->tasks.list.next(tc);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->name.data(), "t0");
    EXPECT_FALSE(any_lock_made(*t));
    // A lock made on first use works as before.
    s->step_lock.p();
    EXPECT_TRUE(s->step_lock.has_impl());
    s->step_lock.v();
    j->rel_ref("test");
}

}  // namespace
