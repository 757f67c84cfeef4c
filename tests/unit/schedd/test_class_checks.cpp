// The class rules a scale-across step meets on a cluster it is distributed to: the class's
// allowance, its wall clock limits (the class's stanza, else "default") and the class's
// default node and task resources.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "class_checks.h"
#include "qm_job.h"
#include "qv_config.h"
#include "qvapi/resource_req.h"
#include "qvapi/step_parts.h"

namespace {

// A class stanza as keyword and value pairs. Only pointers are kept, so the strings must outlive
// the table; the tests use literals or literals held in their own rows.
struct Stanza {
    const char* name;
    std::vector<std::pair<const char*, const char*> > values;
};

class ClassChecks : public ::testing::Test {
protected:
    // Stanzas are kept statically by QvConfig, not by the fixture, so they would otherwise still
    // be there for the next test.
    void TearDown() override { QvConfig::clear_stanzas(); }

    void classes(const std::vector<Stanza>& list)
    {
        // Old stanzas go first, so each table row sees exactly its own list and a class from an
        // earlier row cannot satisfy a lookup.
        QvConfig::clear_stanzas();
        for (const Stanza& s : list) {
            QvConfig* c = QvConfig::add_stanza(string(s.name), QV_STANZA_CLASS);
            for (const auto& kv : s.values)
                c->set_value(kv.first, kv.second);
            // Only the caller's reference is dropped here; the checks still find the stanza by
            // name afterwards.
            c->rel_ref("test");
        }
    }
};

// Flattens the list to texts such as "RDMA(1)" in list order, so comparisons also check that
// defaults are appended behind a node's own requests. The null cursor starts at the first element.
std::vector<std::string> reqs(ResourceReqList& l)
{
    std::vector<std::string> out;
    UiLink<QvResourceReq>* c = nullptr;
    while (QvResourceReq* r = l.list.next(c))
        out.push_back(std::string(r->name.data()) + "(" + std::to_string(r->amount) + ")");
    return out;
}

TEST_F(ClassChecks, AllowanceAndWallClockLimits)
{
    // 3725 seconds are 1 hour, 2 minutes and 5 seconds. Hours are not folded into days, so 360000
    // seconds give a three-digit hour field.
    EXPECT_STREQ(FormatTimeLimit(3725).data(), "01:02:05");
    EXPECT_STREQ(FormatTimeLimit(360000).data(), "100:00:00");

    // A step limit of -1 means none was set, and a limit equal to the class's passes. "100,50" is
    // hard then soft; "100" alone leaves soft unbounded, so a soft limit of 1000 passes. The
    // "default" stanza serves class small only because small has none, and a stanza named large
    // does not help. Without allow_scale_across the class refuses.
    struct Case {
        const char* what;
        std::vector<Stanza> stanzas;
        long long hard, soft;
        int allowed;
        int withinLimits;
        const char* text;   // validWallClockLimit's message when it fails
    } cases[] = {
        {"allowed, no step limits", {{"small", {{"allow_scale_across", "true"}, {"wall_clock_limit", "100,50"}}}}, -1,
         -1, 1, 1, ""},
        {"equal limits pass", {{"small", {{"allow_scale_across", "true"}, {"wall_clock_limit", "100,50"}}}}, 100, 50, 1,
         1, ""},
        {"both exceeded, hard first", {{"small", {{"allow_scale_across", "false"}, {"wall_clock_limit", "100,50"}}}},
         200, 60, 0, 0,
         "The hard wall clock limit, 00:03:20, for step as1.3.0, exceeds the hard wall clock limit, 00:01:40, for "
         "class small. The soft wall clock limit, 00:01:00, for step as1.3.0, exceeds the soft wall clock limit, "
         "00:00:50, for class small. "},
        {"soft only", {{"small", {{"wall_clock_limit", "100,50"}}}}, 90, 60, 0, 0,
         "The soft wall clock limit, 00:01:00, for step as1.3.0, exceeds the soft wall clock limit, 00:00:50, for "
         "class small. "},
        {"class without limits", {{"small", {{"allow_scale_across", "true"}}}}, 1LL << 40, 1LL << 40, 1, 1, ""},
        {"hard only in the class", {{"small", {{"wall_clock_limit", "100"}}}}, 99, 1000, 0, 1, ""},
        {"the default stanza", {{"default", {{"allow_scale_across", "true"}, {"wall_clock_limit", "10,10"}}}}, 11, -1,
         1, 0,
         "The hard wall clock limit, 00:00:11, for step as1.3.0, exceeds the hard wall clock limit, 00:00:10, for "
         "class small. "},
        {"no stanza at all", {{"large", {{"allow_scale_across", "true"}}}}, 1, 1, 0, 0,
         "Unable to find class stanza for class small.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        classes(c.stanzas);
        QmStep s;
        s.step_id = "as1.3.0";
        s.step_class = "small";
        s.stepVars().wall_clock_limit.hard = c.hard;
        s.stepVars().wall_clock_limit.soft = c.soft;
        // The preset text tells the outcomes apart: success must leave the message untouched, and
        // failure must replace it rather than append to it.
        string msg("old text");
        EXPECT_EQ(s.validClass(msg), c.allowed);
        EXPECT_STREQ(msg.data(), c.allowed ? "old text"
                                           : "Class small does not allow jobs that require scale-across scheduling.\n");
        // validClass may have overwritten the message, so it is preset again for the second check.
        msg = "old text";
        EXPECT_EQ(s.validWallClockLimit(msg), c.withinLimits);
        EXPECT_STREQ(msg.data(), c.withinLimits ? "old text" : c.text);
    }
}

TEST_F(ClassChecks, DefaultResources)
{
    // Node and task defaults are decided separately. A resource named on the node blocks only the
    // node defaults, and RDMA does not count as one. A task's request blocks the defaults for both
    // tasks: the second task keeps its ConsumableCpus(1) and the master gets nothing. In a
    // parallel step the master gets no task defaults either.
    struct Case {
        const char* what;
        const char* defaults;       // the class's default_resources ("" none)
        const char* nodeDefaults;   // its default_node_resources
        int jobType;                // 1 parallel
        const char* nodeReq;        // the node's own resource, amount 1 ("" none)
        const char* taskReq;        // the second task's own request ("" none)
        std::vector<std::string> node, master, other;
    } cases[] = {
        {"serial step, nothing named", "ConsumableCpus(2)", "ConsumableMemory(512)", 0, "", "",
         {"ConsumableMemory(512)"}, {"ConsumableCpus(2)"}, {"ConsumableCpus(2)"}},
        {"parallel step: not the master task", "ConsumableCpus(2)", "", 1, "", "", {}, {}, {"ConsumableCpus(2)"}},
        {"RDMA alone still takes the node defaults", "", "ConsumableMemory(512)", 0, "RDMA", "",
         {"RDMA(1)", "ConsumableMemory(512)"}, {}, {}},
        {"a node resource named: no node defaults", "ConsumableCpus(2)", "ConsumableMemory(512)", 0,
         "ConsumableVirtualMemory", "", {"ConsumableVirtualMemory(1)"}, {"ConsumableCpus(2)"},
         {"ConsumableCpus(2)"}},
        {"a task resource named: no task defaults", "ConsumableCpus(2)", "ConsumableMemory(512)", 0, "",
         "ConsumableCpus", {"ConsumableMemory(512)"}, {}, {"ConsumableCpus(1)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<const char*, const char*> > values;
        // An empty entry leaves the keyword out of the stanza altogether instead of setting it to
        // an empty value.
        if (*c.defaults != '\0')
            values.push_back({"default_resources", c.defaults});
        if (*c.nodeDefaults != '\0')
            values.push_back({"default_node_resources", c.nodeDefaults});
        classes({{"small", values}});
        QmStep s;
        s.step_id = "as1.3.0";
        s.step_class = "small";
        s.job_type = c.jobType;
        Node* n = new Node();
        if (*c.nodeReq != '\0')
            n->resource_reqs.add(string(c.nodeReq), 1);
        Task* master = new Task();
        // Type 1 marks the master task, the one that the parallel row expects to stay without
        // defaults.
        master->type = 1;
        Task* other = new Task();
        other->type = 2;
        if (*c.taskReq != '\0')
            other->addResourceReq(string(c.taskReq), 1);
        UiLink<Task>* tc = nullptr;
        n->tasks.insert_last(master, tc);
        n->tasks.insert_last(other, tc);
        UiLink<Node>* nc = nullptr;
        s.nodes.insert_last(n, nc);
        // The node and its tasks must be linked to the step by now, since the step reaches them
        // through its node list. The raw pointers stay usable below while s is in scope.
        s.applyClassDefaultResources();
        EXPECT_EQ(reqs(n->resource_reqs), c.node);
        EXPECT_EQ(reqs(master->resource_reqs), c.master);
        EXPECT_EQ(reqs(other->resource_reqs), c.other);
    }
}

}  // namespace
