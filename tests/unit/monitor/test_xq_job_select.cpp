// The Jobs pane's selection without X: parsing each kind of selection into the query
// parameters, step names in job ids, the pattern checks and Show Selection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qvapi/api.h"
#include "qvapi/proc_id.h"
#include "qvapi/proc_record.h"
#include "xq_job_query.h"
#include "xq_jobs.h"
#include "qvtest/xq_capture.h"
#include "xq_print.h"
#include "xquorv.h"

namespace {

using qvtest::Capture;

// A null list gives an empty vector, just as a list holding only its terminator does, so the tests
// can expect {} whether or not the parser set the list.
std::vector<std::string> strings(char** l)
{
    std::vector<std::string> out;
    for (char** p = l; p != nullptr && *p != nullptr; p++)
        out.push_back(*p);
    return out;
}

// Gives each test a hand-built list of job steps and takes it down again afterwards. The list
// lives in the globals cmd_ProcList and cmd_Nprocs, so anything left behind would reach the next
// test.
class JobSelectTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        xq_release_job_list();
        for (ProcRecord* r : records_) {
            // freeProc leaves the record itself allocated, so it is freed separately.
            freeProc(r);
            free(r);
        }
        free(cmd_ProcList);
        // listed() passes this pointer to realloc, which needs null or a live block; null makes
        // the next test's first call allocate afresh.
        cmd_ProcList = nullptr;
        cmd_Nprocs = 0;
    }
    // Steps of the current list that convert_stepname looks names up in.
    void listed(int job, int stepno, const char* name)
    {
        ProcRecord* p = newProc();
        p->job_no = job;
        p->step_no = stepno;
        p->step_name = strdup(name);
        records_.push_back(p);
        // The record is already in records_, so the extra slot is for the null terminator: the
        // third listed() call allocates four pointers. On the first call realloc gets null and
        // acts as malloc.
        cmd_ProcList = static_cast<ProcRecord**>(realloc(cmd_ProcList, (records_.size() + 1) * sizeof(ProcRecord*)));
        for (size_t i = 0; i < records_.size(); i++)
            cmd_ProcList[i] = records_[i];
        cmd_ProcList[records_.size()] = nullptr;
        cmd_Nprocs = static_cast<int>(records_.size());
    }
    // Owns the records; cmd_ProcList holds the same pointers, and TearDown frees each record
    // through this vector alone.
    std::vector<ProcRecord*> records_;
};

TEST_F(JobSelectTest, EachKindOfSelectionBecomesItsQuery)
{
    struct Case {
        int code;
        const char* pattern;
        // Expected return of cmdParseQueryParms. In rows with 0 the later columns are not
        // compared.
        int accepted;
        int flags;
        std::vector<std::string> users, hosts;
        const char* group_expr;   // JobGroupCompareString, or NULL when not set
        const char* matches;      // a group it matches
        const char* misses;       // a group it does not match
    };
    // Plain names become a list, while a parenthesised text is a regular expression: for users it
    // yields QUERY_ALL and no names. Group names turn into one anchored expression, so "staff dev"
    // matches dev but not staffs, whereas "(^st)" is kept as written and does match staffs. A
    // blank or empty pattern is refused for users and hosts; the running and all selections take
    // none.
    const Case cases[] = {
        {XQ_SEL_USER_ALL, "qvtest qvtest2", 1, QUERY_USER, {"qvtest", "qvtest2"}, {}, nullptr, nullptr, nullptr},
        {XQ_SEL_USER_RUNNING, "(^ad.*)", 1, QUERY_ALL, {}, {}, nullptr, nullptr, nullptr},
        {XQ_SEL_USER_IDLE, "  ", 0, 0, {}, {}, nullptr, nullptr, nullptr},
        {XQ_SEL_HOST_ALL, "node1 node2", 1, QUERY_HOST, {}, {"node1", "node2"}, nullptr, nullptr, nullptr},
        {XQ_SEL_HOST_RUNNING, "", 0, 0, {}, {}, nullptr, nullptr, nullptr},
        {XQ_SEL_RUNNING, nullptr, 1, QUERY_ALL, {}, {}, nullptr, nullptr, nullptr},
        {XQ_SEL_ALL, nullptr, 1, QUERY_ALL, {}, {}, nullptr, nullptr, nullptr},
        {XQ_SEL_GROUP_ALL, "staff dev", 1, QUERY_ALL, {}, {}, "(^staff$|^dev$)", "dev", "staffs"},
        {XQ_SEL_GROUP_IDLE, "(^st)", 1, QUERY_ALL, {}, {}, "(^st)", "staffs", "dev"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + (c.pattern != nullptr ? c.pattern : "NULL"));
        xq_release_job_list();
        // Cleared so that the flags compared below can only come from this row's parse.
        QuParms.flags = 0;
        JobSelectionParameters = c.code;
        EXPECT_EQ(cmdParseQueryParms(c.pattern), c.accepted);
        if (!c.accepted)
            continue;
        EXPECT_EQ(QuParms.flags, c.flags);
        EXPECT_EQ(strings(QuParms.users), c.users);
        EXPECT_EQ(strings(QuParms.hosts), c.hosts);
        if (c.group_expr != nullptr) {
            ASSERT_NE(JobGroupCompareString, nullptr);
            EXPECT_STREQ(JobGroupCompareString, c.group_expr);
            // regmatch returns 0 for a match and 1 for no match.
            EXPECT_EQ(regmatch(c.matches, JobGroupCompareString), 0);
            EXPECT_EQ(regmatch(c.misses, JobGroupCompareString), 1);
        }
    }
}

TEST_F(JobSelectTest, MachinePatternsMatchTheKnownMachines)
{
    char* known[] = {const_cast<char*>("node1"), const_cast<char*>("node2"), const_cast<char*>("node3"), nullptr};
    char** savedMachines = config_info.machines;
    int savedCount = config_info.machine_count;
    // config_info now points at a local array, so the saved values must go back before the test
    // returns. The checks in between are EXPECTs, which carry on after a failure and so cannot
    // skip the restore.
    config_info.machines = known;
    config_info.machine_count = 3;
    JobSelectionParameters = XQ_SEL_HOST_RUNNING;
    EXPECT_EQ(cmdParseQueryParms("(^node[12]$)"), 1);
    EXPECT_EQ(QuParms.flags, QUERY_HOST);
    EXPECT_EQ(strings(QuParms.hosts), (std::vector<std::string>{"node1", "node2"}));
    // No known machine matches: the query goes without the machine bit.
    EXPECT_EQ(cmdParseQueryParms("(^other$)"), 1);
    EXPECT_EQ(QuParms.flags & QUERY_HOST, 0);
    EXPECT_EQ(QuParms.hosts, nullptr);
    config_info.machines = savedMachines;
    config_info.machine_count = savedCount;
}

TEST_F(JobSelectTest, JobIdsWithStepNamesBecomeStepNumbers)
{
    // The same name stands for step 3 in job 12 and step 1 in job 14, so a lookup by name alone
    // would fail. Step 0 checks that zero counts as a found number.
    listed(12, 3, "mystep");
    listed(12, 0, "first");
    listed(14, 1, "mystep");
    struct Case {
        const char* text;
        const char* converted;
        int accepted;
        std::vector<std::string> ids;
    };
    // Each converted id is followed by a space, and an id that cannot be resolved is dropped,
    // leaving " ". "node1.12.0x" passes through conversion unchanged and is refused only by the
    // parser.
    const Case cases[] = {
        {"node1.12.mystep", "node1.12.3 ", 1, {"node1.12.3"}},
        {"node1.12.first node1.14", "node1.12.0 node1.14 ", 1, {"node1.12.0", "node1.14"}},
        {"a.b.node1.14.mystep", "a.b.node1.14.1 ", 1, {"a.b.node1.14.1"}},
        {"node1.13.mystep", " ", 0, {}},
        {"node1.12.other", " ", 0, {}},
        {"abc", " ", 0, {}},
        {"node1.12.0x", "node1.12.0x ", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char* converted = convert_stepname(c.text);
        EXPECT_STREQ(converted, c.converted);
        free(converted);
        JobSelectionParameters = XQ_SEL_JOBID;
        // The parser gets the original text, so the numbered ids expected below show that it
        // converts step names itself.
        EXPECT_EQ(cmdParseQueryParms(c.text), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(QuParms.flags, QUERY_STEPID);
            EXPECT_EQ(strings(QuParms_procstring), c.ids);
        }
    }
}

TEST_F(JobSelectTest, PatternsAreCheckedWithTheirErrors)
{
    Capture cap;
    EXPECT_EQ(regcheck("(^qvtest2$)"), 0);
    EXPECT_EQ(regmatch("qvtest2", "(^qvtest2$)"), 0);
    EXPECT_EQ(regmatch("qvtest", "(^qvtest2$)"), 1);
    // Neither a valid pattern nor a plain mismatch prints anything.
    EXPECT_EQ(cap.text(), "");
    // The code comes from the regex library, so the test keeps it for comparison instead of fixing
    // a number.
    int rc = regcheck("(");
    EXPECT_NE(rc, 0);
    EXPECT_NE(cap.text().find("2539-087 Problem with regular expression:\n\t"), std::string::npos) << cap.text();
    cap.text().clear();
    EXPECT_EQ(regmatch("x", "("), rc);
    EXPECT_NE(cap.text().find("2539-086 Problem with regular expression, regex.h error no. = " + std::to_string(rc)),
              std::string::npos)
        << cap.text();
}

TEST_F(JobSelectTest, ShowSelectionNamesTheSelection)
{
    listed(7, 2, "mystep");
    JobUserSelectionString = strdup("qvtest");
    JobGroupSelectionString = strdup("staff dev");
    struct Case {
        int code;
        const char* ids;   // parsed first for code 6
        const char* shown;
    };
    const Case cases[] = {
        {XQ_SEL_RUNNING, nullptr, "Show all running jobs.\n"},
        {XQ_SEL_USER_ALL, nullptr, "Show all jobs owned by qvtest.\n"},
        {XQ_SEL_GROUP_IDLE, nullptr, "Show all jobs not in running state in group staff dev.\n"},
        {XQ_SEL_JOBID, "node1.7.mystep node1.8", "Show the following jobs:\n   node1.7.2\n   node1.8\n"},
        {13, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // Set before parsing, because the parser reads the selection kind from this global.
        JobSelectionParameters = c.code;
        if (c.ids != nullptr) {
            ASSERT_EQ(cmdParseQueryParms(c.ids), 1);
        }
        // Capturing starts after the parse, so only the output of cmdShowQueryParms is compared.
        Capture cap;
        cmdShowQueryParms();
        std::string out = cap.text();
        // Catalog messages carry a time header; compare from the text on.
        std::string body;
        for (size_t at = 0; at < out.size();) {
            size_t nl = out.find('\n', at);
            std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at + 1);
            size_t s = line.find("Show");
            // A line with "Show" loses what precedes it; others, such as "   node1.7.2", are kept
            // whole with their indentation.
            body += s != std::string::npos ? line.substr(s) : line;
            // A last line without a newline moves the position to the end, which stops the loop.
            at = nl == std::string::npos ? out.size() : nl + 1;
        }
        EXPECT_EQ(body, c.shown);
    }
}

}  // namespace
