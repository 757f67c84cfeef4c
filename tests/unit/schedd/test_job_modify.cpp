// Job modify on step records in the process: each kind of modification with its refusals,
// the flag bits that stay set for the rest of a request, the request record's codec and the
// parsers it relies on.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "inbound_transactions.h"
#include "job_modify.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qv_config.h"
#include "qvapi/base/printer.h"
#include "qvapi/modify_parms.h"
#include "qvapi/resource_req.h"
#include "qvapi/step_parts.h"
#include "qvapi/xdr_stream.h"
#include "qvtest/capture_printer.h"
#include "qvtest/schedd_daemon_test.h"
#include "schedd_step.h"

namespace {

// The suite's daemon makes the schedd's job and step records.
class JobModify : public qvtest::ScheddDaemonTest {
protected:
    // The tests check log lines as well as fields, so the debug classes those lines are printed
    // under have to be captured from the start.
    void SetUp() override { capture(D_ALWAYS | D_SCHEDD | D_FULLDEBUG); }
    // Releasing from the two vectors also covers a test that stops at a failed ASSERT. Class
    // stanzas and the default printer are static state that would outlive the fixture, so both are
    // reset here.
    void TearDown() override
    {
        for (ScheddStep* ss : steps_)
            ss->rel_stepRef("test");
        for (QmJob* j : jobs_)
            j->rel_ref("test");
        QvConfig::clear_stanzas();
        Printer::setDefPrinter(nullptr);
    }
    // A step of job type (1 parallel) with one node of tasks of the given types; limits of
    // 3600 s hard and 1800 s soft.
    ScheddStep* makeStep(int type, const std::vector<int>& tasks)
    {
        QmJob* j = static_cast<QmJob*>(Job::allocate());
        j->get_ref("test");
        // The counter gives every job of a test its own id: the first is node1.1 with step
        // node1.1.0, the second node1.2 with step node1.2.0.
        j->id = ("node1." + std::to_string(++made_)).c_str();
        QmStep* st = static_cast<QmStep*>(Step::allocate());
        st->step_id = (std::string(j->id.data()) + ".0").c_str();
        st->job_type = type;
        st->step_class = "small";
        // Only the current limits are set; the original ones keep their initial value, which the
        // wall clock test relies on.
        st->stepVars().wall_clock_limit.hard = 3600;
        st->stepVars().wall_clock_limit.soft = 1800;
        Node* n = new Node();
        ContextList<Node>::cursor_t nc = nullptr;
        st->nodes.insert_last(n, nc);
        for (size_t i = 0; i < tasks.size(); i++) {
            Task* t = new Task();
            t->index = static_cast<int>(i);
            // In a parallel step, type 1 marks the master task and type 2 the others, so {1, 2, 2}
            // is a master with two more tasks.
            t->type = tasks[i];
            ContextList<Task>::cursor_t tc = nullptr;
            n->tasks.insert_last(t, tc);
        }
        j->addStep(st);
        ScheddStep* ss = new ScheddStep(st);
        ss->get_stepRef("test");
        jobs_.push_back(j);
        steps_.push_back(ss);
        return ss;
    }
    // A null cursor starts at the head of the list, so this returns the first node, which is the
    // only one makeStep inserts.
    static Node* node(ScheddStep* ss)
    {
        ContextList<Node>::cursor_t c = nullptr;
        return ss->step->nodes.list.next(c);
    }
    // The order is that of insertion, so element i matches entry i of the types given to makeStep.
    // The pointers are borrowed from the step and must not be released.
    static std::vector<Task*> tasks(ScheddStep* ss)
    {
        std::vector<Task*> out;
        ContextList<Task>::cursor_t c = nullptr;
        while (Task* t = node(ss)->tasks.list.next(c))
            out.push_back(t);
        return out;
    }
    // "name=amount ..." of a requirement list.
    static std::string reqs(ResourceReqList& l)
    {
        // The list order is kept, so a comparison with this text checks positions as well as
        // amounts, as in "ConsumableCpus=8 ConsumableMemory=512".
        std::string out;
        ResourceReqList::cursor_t c = nullptr;
        while (QvResourceReq* r = l.list.next(c))
            out += (out.empty() ? "" : " ") + std::string(r->name.data()) + "=" + std::to_string(r->amount);
        return out;
    }
    // The value is discarded after the call, so each Element can be passed only once. flags_ is
    // handed on from call to call, which makes successive calls behave like the modifications of
    // one request.
    void apply(ScheddStep* ss, int code, Element* value)
    {
        qm_apply_modification(nullptr, ss, code, value, flags_);
        Element::discard(value);
    }
    static Element* i64(long long v) { return Element::allocate_int64(v); }
    static Element* i32(int v) { return Element::allocate_int(v); }
    static Element* str(const char* v) { return Element::allocate_string(v); }

    // gtest builds a new fixture for each test, so the bits start clear; a test that wants to
    // begin a second request has to assign a new object.
    QmModifyFlags flags_;
    std::vector<QmJob*> jobs_;
    std::vector<ScheddStep*> steps_;
    int made_ = 0;
};


// Consumables: a parallel step's master task gets no new requirement; an existing one is
// updated in place, its multi-level id reset.
TEST_F(JobModify, ConsumablesSkipTheMasterTaskOfAParallelStep)
{
    ScheddStep* par = makeStep(1, {1, 2, 2});
    apply(par, QV_MODIFY_CONSUMABLE_CPUS, i64(4));
    std::vector<Task*> t = tasks(par);
    EXPECT_EQ(reqs(t[0]->resource_reqs), "");
    EXPECT_EQ(reqs(t[1]->resource_reqs), "ConsumableCpus=4");
    EXPECT_EQ(reqs(t[2]->resource_reqs), "ConsumableCpus=4");
    // The lower-case lookup finds the entry added as ConsumableCpus, so names match without regard
    // to case. The id is set to 3 to make the later reset to 0 visible.
    t[1]->resource_reqs.find(string("consumablecpus"))->set_mpl_id(3);
    apply(par, QV_MODIFY_CONSUMABLE_CPUS, i64(8));
    apply(par, QV_MODIFY_CONSUMABLE_MEMORY, i64(512));
    EXPECT_EQ(reqs(t[1]->resource_reqs), "ConsumableCpus=8 ConsumableMemory=512");
    EXPECT_EQ(t[1]->resource_reqs.find(string("ConsumableCpus"))->mpl_id, 0);
    EXPECT_EQ(reqs(t[0]->resource_reqs), "");

    // The only task here has type 1 as well, yet it gets the requirement: the exception for the
    // master depends on the step being parallel, not on the task type alone.
    ScheddStep* serial = makeStep(0, {1});
    apply(serial, QV_MODIFY_CONSUMABLE_CPUS, i64(2));
    EXPECT_EQ(reqs(tasks(serial)[0]->resource_reqs), "ConsumableCpus=2");
}

// resources replaces every task's requirements (not a parallel master's), "" clears them and
// a text that does not parse changes nothing; node_resources does the same for the nodes.
TEST_F(JobModify, ResourcesReplaceClearOrStay)
{
    ScheddStep* par = makeStep(1, {1, 2});
    std::vector<Task*> t = tasks(par);
    // Both tasks start with a Licenses requirement, so a replacement on the second can be told
    // from an addition, and the master can be seen to keep its own.
    t[0]->addResourceReq(string("Licenses"), 1);
    t[1]->addResourceReq(string("Licenses"), 1);
    // ConsumableCpus is given twice and the last count wins, taking the later position, so 3
    // follows the memory entry; Tape has count 0 and leaves no requirement.
    apply(par, QV_MODIFY_RESOURCES, str("ConsumableCpus(2) ConsumableMemory(100) ConsumableCpus(3) Tape(0)"));
    EXPECT_EQ(reqs(t[0]->resource_reqs), "Licenses=1");
    EXPECT_EQ(reqs(t[1]->resource_reqs), "ConsumableMemory=100 ConsumableCpus=3");
    // The closing parenthesis is missing, so the text is refused before the old requirements are
    // touched.
    apply(par, QV_MODIFY_RESOURCES, str("ConsumableCpus(2"));
    EXPECT_EQ(reqs(t[1]->resource_reqs), "ConsumableMemory=100 ConsumableCpus=3");
    EXPECT_NE(out().find("MODIFY: Cannot parse resources \"ConsumableCpus(2\""), std::string::npos) << out();
    apply(par, QV_MODIFY_RESOURCES, str(""));
    EXPECT_EQ(reqs(t[1]->resource_reqs), "");
    EXPECT_EQ(reqs(t[0]->resource_reqs), "Licenses=1");

    ScheddStep* serial = makeStep(0, {1});
    apply(serial, QV_MODIFY_RESOURCES, str("ConsumableCpus(1)"));
    EXPECT_EQ(reqs(tasks(serial)[0]->resource_reqs), "ConsumableCpus=1");
    apply(serial, QV_MODIFY_NODE_RESOURCES, str("ConsumableMemory(64)"));
    EXPECT_EQ(reqs(node(serial)->resource_reqs), "ConsumableMemory=64");
    apply(serial, QV_MODIFY_NODE_RESOURCES, str(""));
    EXPECT_EQ(reqs(node(serial)->resource_reqs), "");
}

// The wall clock limits: wclimit_add in minutes with both bits raises current and original
// hard and soft limits; the bits stay for the rest of the request; wall_clock_limit with only
// the hard bit leaves the soft limits.
TEST_F(JobModify, WallClockLimitsFollowTheFlagBits)
{
    ScheddStep* ss = makeStep(0, {1});
    StepVars& v = ss->step->stepVars();
    // Ten minutes are 600 seconds, so 3600 becomes 4200 and 1800 becomes 2400. The original limits
    // end at the same values although makeStep sets only the current ones.
    apply(ss, QV_MODIFY_WCLIMIT_ADD | QV_MODIFY_HARD_LIMIT | QV_MODIFY_SOFT_LIMIT, i64(10));
    EXPECT_EQ(v.wall_clock_limit.hard, 4200);
    EXPECT_EQ(v.wall_clock_limit_orig.hard, 4200);
    EXPECT_EQ(v.wall_clock_limit.soft, 2400);
    EXPECT_EQ(v.wall_clock_limit_orig.soft, 2400);
    for (const char* line : {"Current Hard Wall Clock Limit: old:  3600 sec. new: 4200 sec.",
                             "Original Hard Wall Clock Limit: old:  3600 sec. new: 4200 sec.",
                             "Current Soft Wall Clock Limit: old:  1800 sec. new: 2400 sec.",
                             "Original Soft Wall Clock Limit: old:  1800 sec. new: 2400 sec."})
        EXPECT_NE(out().find(line), std::string::npos) << line << "\n" << out();
    // The bits of the first modification still hold.
    apply(ss, QV_MODIFY_WCLIMIT_ADD, i64(1));
    // One more minute adds 60 seconds to both limits, although this code carried neither the hard
    // nor the soft bit.
    EXPECT_EQ(v.wall_clock_limit.hard, 4260);
    EXPECT_EQ(v.wall_clock_limit.soft, 2460);

    // This begins a new request; with the soft bit left over from above, the next step's soft
    // limit would change as well.
    flags_ = QmModifyFlags();
    ScheddStep* hard = makeStep(0, {1});
    StepVars& h = hard->step->stepVars();
    // Unlike wclimit_add, this kind takes the new limit itself, in seconds: 7200 is stored as
    // 7200.
    apply(hard, QV_MODIFY_WALL_CLOCK_LIMIT | QV_MODIFY_HARD_LIMIT, i64(7200));
    EXPECT_EQ(h.wall_clock_limit.hard, 7200);
    EXPECT_EQ(h.wall_clock_limit_orig.hard, 7200);
    EXPECT_EQ(h.wall_clock_limit.soft, 1800);
    // The original soft limit still has its unset value of -1, which shows that the soft side was
    // not touched at all.
    EXPECT_EQ(h.wall_clock_limit_orig.soft, -1);
    // Narrowed to 32 bits.
    apply(hard, QV_MODIFY_WALL_CLOCK_LIMIT, i64(1LL << 40));
    // The value 2^40 is held at the largest int; simply keeping its low 32 bits would have given
    // 0. The hard bit still comes from the call before.
    EXPECT_EQ(h.wall_clock_limit.hard, INT_MAX);
    // Under a gang or API scheduler a step without machines has no startd to tell.
    apply(hard, QV_MODIFY_WCLIMIT_ADD | QV_MODIFY_GANG_API, i64(1));
    EXPECT_NE(out().find("No primary machine is found for step " + std::string(hard->id())), std::string::npos);
    // A value of the wrong type: one line, nothing changed.
    apply(hard, QV_MODIFY_WALL_CLOCK_LIMIT, str("3600"));
    // This also covers the one-minute addition made while the limit already stood at INT_MAX: it
    // did not wrap round to a negative number.
    EXPECT_EQ(h.wall_clock_limit.hard, INT_MAX);
    EXPECT_NE(out().find("MODIFY: The value of modification 21 for step"), std::string::npos);
}

// Class, account, preemptable, system priority, cluster option, start date and the Meshvale
// fields; the refusals of data-staging and scale-across steps; the ignored kinds.
TEST_F(JobModify, TheOtherKindsAndTheirRefusals)
{
    // The default stanza supplies the priority of a class without a stanza of its own, so nostanza
    // gets 7 while big gets its own 3.
    QvConfig* def = QvConfig::add_stanza(string("default"), QV_STANZA_CLASS);
    def->set_value("priority", "7");
    // The reference returned by add_stanza is given back at once; the configuration keeps the
    // stanza, and the class cases below still find it.
    def->rel_ref("test");
    QvConfig* big = QvConfig::add_stanza(string("big"), QV_STANZA_CLASS);
    big->set_value("priority", "3");
    big->rel_ref("test");

    ScheddStep* ss = makeStep(0, {1});
    Step* st = ss->step;
    StepVars& v = st->stepVars();
    // holds reads the step through captured references, so it sees the fields as they are when it
    // is called, after the modification, not when the table is built.
    struct Case {
        int code;
        Element* value;
        std::function<bool()> holds;
    };
    // The cases share one step and their order matters. The second SYSPRIO of 40 shows that
    // repeating a value does not move it into prev_sys_priority. Scale_Across has to come before
    // the refused PREEMPTABLE, and the flag stays at the 0 left by the case with value 5. The
    // malformed shape 2x2 is checked against the 4 stored by 2x2x4, and a shape clears the size
    // just as a partition clears the shape.
    const std::vector<Case> cases = {
        {QV_MODIFY_CLASS, str("big"), [&] { return st->step_class == "big" && st->class_sysprio == 3; }},
        {QV_MODIFY_CLASS, str("nostanza"), [&] { return st->step_class == "nostanza" && st->class_sysprio == 7; }},
        {QV_MODIFY_ACCOUNT_NO, str("acct9"), [&] { return v.account == "acct9"; }},
        {QV_MODIFY_PREEMPTABLE, i32(0), [&] { return st->not_preemptable == 1; }},
        {QV_MODIFY_PREEMPTABLE, i32(5), [&] { return st->not_preemptable == 0; }},
        {QV_MODIFY_SYSPRIO, i32(40),
         [&] { return st->sys_priority == 40 && st->prev_sys_priority == 0 && (st->flags & 0x200000) != 0; }},
        {QV_MODIFY_SYSPRIO, i32(40), [&] { return st->sys_priority == 40 && st->prev_sys_priority == 0; }},
        {QV_MODIFY_CLUSTER_OPTION, str("Scale_Across"),
         [&] { return v.cluster_option == "Scale_Across" && (v.sv_flags & QV_SV_SCALE_ACROSS) != 0; }},
        {QV_MODIFY_PREEMPTABLE, i32(0), [&] { return st->not_preemptable == 0; }},   // scale-across: refused
        {QV_MODIFY_CLUSTER_OPTION, str("none"), [&] { return (v.sv_flags & QV_SV_SCALE_ACROSS) == 0; }},
        {QV_MODIFY_STARTDATE, i32(1800000000), [&] { return v.start_date == 1800000000; }},
        {QV_MODIFY_MV_SIZE, i32(64), [&] { return v.mv_req.size == 64; }},
        {QV_MODIFY_MV_SHAPE, str("2x2x4"),
         [&] { return v.mv_req.size == 0 && v.mv_req.shape[0] == 2 && v.mv_req.shape[2] == 4; }},
        {QV_MODIFY_MV_SHAPE, str("2x2"), [&] { return v.mv_req.shape[2] == 4; }},
        {QV_MODIFY_MV_PARTITION, str("P1"), [&] { return v.mv_req.partition == "P1" && v.mv_req.shape[0] == 0; }},
        {QV_MODIFY_MV_CONNECTION, i32(1), [&] { return v.mv_req.connection == MV_TORUS; }},
        {QV_MODIFY_MV_ROTATE, i32(1), [&] { return (v.sv_flags & QV_SV_MV_ROTATE) != 0; }},
        {QV_MODIFY_MV_ROTATE, i32(0), [&] { return (v.sv_flags & QV_SV_MV_ROTATE) == 0; }},
        {QV_MODIFY_MV_REQUIREMENTS, str("x"), [&] { return v.mv_req.partition == "P1"; }},
        {QV_MODIFY_DSTG_RESOURCES, str("x"), [&] { return v.mv_req.partition == "P1"; }},
        {QV_MODIFY_MV_PARTITION_TYPE, i32(1), [&] { return v.mv_req.partition_type == MV_HPC; }},
        {QV_MODIFY_MV_USER_LIST, str("x"), [&] { return st->step_class == "nostanza"; }},
        {0, i32(1), [&] { return st->step_class == "nostanza"; }},
        {99, str("x"), [&] { return st->step_class == "nostanza"; }},
    };
    // One pass is all the table allows, because apply discards each value after use.
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE("case " + std::to_string(i) + " code " + std::to_string(cases[i].code));
        apply(ss, cases[i].code, cases[i].value);
        EXPECT_TRUE(cases[i].holds()) << out();
    }
    EXPECT_NE(out().find("MODIFY: Cannot update PREEMPTABLE to 0 for scale across step"), std::string::npos);

    // A data-staging step keeps its class and its preemptable flag.
    ScheddStep* dstg = makeStep(0, {1});
    // The data-staging bit is set directly on the record, since the refusals depend on this flag
    // alone.
    dstg->step->stepVars().sv_flags |= QV_SV_DSTG_IN;
    apply(dstg, QV_MODIFY_CLASS, str("big"));
    apply(dstg, QV_MODIFY_PREEMPTABLE, i32(0));
    EXPECT_EQ(dstg->step->step_class, "small");
    // An accepted value of 0 would have turned this field into 1, as in the table above, so 0
    // means the change was refused.
    EXPECT_EQ(dstg->step->not_preemptable, 0);
    EXPECT_NE(out().find("MODIFY: Cannot update JOB_CLASS from small to big for step " + std::string(dstg->id())),
              std::string::npos);
    EXPECT_NE(out().find("MODIFY: Cannot update PREEMPTABLE to 0 for data staging step " + std::string(dstg->id())),
              std::string::npos);
}

// The request as the schedd reads it: codes and values of unequal number are refused whole;
// an id the schedd does not hold is skipped.
TEST_F(JobModify, TheRequestIsReadWholeOrRefused)
{
    struct Case {
        int values;   // values for the two codes
        bool read;
    };
    // There are two codes, so one value is too few, three are too many, and only two make a
    // readable request.
    for (const Case& c : {Case{1, false}, Case{3, false}, Case{2, true}}) {
        SCOPED_TRACE(c.values);
        // Without this, a message logged by an earlier case would still be found and upset the
        // checks of the next one.
        sink_->clear();
        QvModifyParms* p = new QvModifyParms();
        p->get_ref(nullptr);
        // Codes and values are filled in separately here, because add() takes a code together with
        // its value and could not produce unequal numbers.
        p->codes.insert(QV_MODIFY_SYSPRIO);
        p->codes.insert(QV_MODIFY_CLASS);
        for (int i = 0; i < c.values; i++)
            p->values.push_back(Element::allocate_int(1));
        p->step_ids.insert(string("node1.99.0"));
        QvMemoryStream wire;
        Element* e = p;
        ASSERT_EQ(wire.route(e), 1);
        ASSERT_TRUE(wire.endofrecord(TRUE));
        p->rel_ref(nullptr);
        QvMemoryStream in(wire.data(), wire.size());
        JobModifyInboundTransaction t(&in, nullptr);
        t.do_command();
        // The readable request reports 1 even though its step is unknown: a skipped id is not a
        // failure of the transaction.
        EXPECT_EQ(t.getStatus(), c.read ? 1 : 0);
        // The two messages exclude each other: a refused request never gets as far as looking up a
        // step, and a readable one logs only the missing step.
        EXPECT_EQ(out().find("MODIFY: Cannot receive command parameters.") != std::string::npos, !c.read) << out();
        EXPECT_EQ(out().find("MODIFY: Cannot find step node1.99.0. No modification will be done.") != std::string::npos,
                  c.read)
            << out();
    }
}

// Encodes a request with three kinds of value and decodes it without naming its class, then checks
// that codes, value types and step ids come back in order.
TEST(ModifyParms, TravelsWithEachValueInItsOwnType)
{
    QvModifyParms* p = new QvModifyParms();
    p->get_ref(nullptr);
    // The code word holds the kind and the limit bit together, and it must arrive as one unsplit
    // number.
    p->add(QV_MODIFY_WCLIMIT_ADD | QV_MODIFY_HARD_LIMIT, Element::allocate_int64(10));
    p->add(QV_MODIFY_CLASS, Element::allocate_string("big"));
    p->add(QV_MODIFY_SYSPRIO, Element::allocate_int(4));
    p->step_ids.insert(string("node1.3.0"));
    p->step_ids.insert(string("node1.4.0"));
    QvMemoryStream out;
    out.setRouteFlag(0x32000023u);
    Element* e = p;
    ASSERT_EQ(out.route(e), 1);
    ASSERT_TRUE(out.endofrecord(TRUE));
    QvMemoryStream in(out.data(), out.size());
    Element* back = nullptr;
    // The decoder creates the object from what the record says and returns it as an Element, so
    // the cast below is what proves that the right class was made.
    ASSERT_EQ(Element::route_decode(in, back), 1);
    QvModifyParms* q = dynamic_cast<QvModifyParms*>(back);
    ASSERT_NE(q, nullptr);
    // The test takes its own reference on the decoded object, and the matching rel_ref at the end
    // lets it go.
    q->get_ref(nullptr);
    ASSERT_EQ(q->codes.size(), 3);
    ASSERT_EQ(q->values.size(), 3u);
    EXPECT_EQ(q->codes[0], QV_MODIFY_WCLIMIT_ADD | QV_MODIFY_HARD_LIMIT);
    EXPECT_EQ(q->values[0]->type(), QV_INT64);
    EXPECT_EQ(q->values[1]->type(), QV_STRING);
    EXPECT_EQ(q->values[2]->type(), QV_INTEGER);
    ASSERT_EQ(q->step_ids.size(), 2);
    EXPECT_EQ(q->step_ids[1], "node1.4.0");
    q->rel_ref(nullptr);
    p->rel_ref(nullptr);
    EXPECT_EQ(qv_modify_kind("WCLIMIT_ADD"), QV_MODIFY_WCLIMIT_ADD);
    EXPECT_EQ(qv_modify_value_type(QV_MODIFY_STARTDATE), QV_INTEGER);
    // A value type of 0 means that this kind has none, in line with the table above, where it
    // changes nothing.
    EXPECT_EQ(qv_modify_value_type(QV_MODIFY_MV_USER_LIST), 0);
}

TEST(ModifyParsers, ResourceCountsDimensionsAndNarrowing)
{
    // parsed is the expected result as text: d marks an entry whose name comes again later, and z
    // an entry with count 0.
    struct Case {
        const char* text;
        int ok;
        const char* parsed;   // name=count[d][z] ...
    };
    // In "a(1) A(2) b(0)" the first entry gets the d because A repeats it in another case, the
    // last one of a name stays unmarked, and b gets the z. Refused texts expect an empty string,
    // so a failed parse must hand back no names, not even when the fault comes after a readable
    // part.
    const Case cases[] = {
        {"", 1, ""},
        {"  ConsumableCpus(4)  ConsumableMemory( 512 )", 1, "ConsumableCpus=4 ConsumableMemory=512"},
        {"a(1) A(2) b(0)", 1, "a=1d A=2 b=0z"},
        {"a(1", 0, ""},
        {"(1)", 0, ""},
        {"a()", 0, ""},
        {"a(-1)", 0, ""},
        {"a(1mb)", 0, ""},
        {"a b(1)", 0, ""},
    };
    for (const Case& c : cases) {
        std::vector<string> names;
        std::vector<long long> counts;
        std::vector<int> dup, none;
        EXPECT_EQ(ParseConsumableResourceNameCount(string(c.text), 1, names, counts, dup, none), c.ok) << c.text;
        std::string got;
        // The four vectors run in parallel, with one count and two marks for each name, so a
        // single index serves them all.
        for (size_t i = 0; i < names.size(); i++)
            got += (i ? " " : "") + std::string(names[i].data()) + "=" + std::to_string(counts[i]) +
                   (dup[i] ? "d" : "") + (none[i] ? "z" : "");
        EXPECT_EQ(got, c.parsed) << c.text;
    }
    int dims[3] = {9, 9, 9};
    EXPECT_EQ(parseDimension("1x2X3", dims), 1);
    // The three sizes are folded into one number, 1, 2 and 3 giving 123, so a single check covers
    // their values and order; the capital X is accepted as a separator.
    EXPECT_EQ(dims[0] * 100 + dims[1] * 10 + dims[2], 123);
    for (const char* bad : {"1x2", "1x2x3x4", "0x1x1", "ax1x1", "1x2x3 ", ""})
        EXPECT_EQ(parseDimension(bad, dims), 0) << bad;
    // The refused texts left the last size at the 3 from the good parse, although several of them
    // had a readable third number.
    EXPECT_EQ(dims[2], 3);
    EXPECT_EQ(i64toi32(5), 5);
    // 2^33 does not fit in an int and is held at the limit on its own side; keeping the low 32
    // bits would give 0 for both signs.
    EXPECT_EQ(i64toi32(1LL << 33), INT_MAX);
    EXPECT_EQ(i64toi32(-(1LL << 33)), INT_MIN);
}

}  // namespace
