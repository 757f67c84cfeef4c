// The Jobs pane's lines and sorting, without X: the id column's budgets, the state table, the
// optional columns, the heading, and the two-key sort with its messages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "qvapi/proc_record.h"
#include "qvapi/trim_domain.h"
#include "qvtest/xq_capture.h"
#include "xq_callbacks.h"
#include "xq_jobs.h"
#include "xq_print.h"
#include "xquorv.h"

namespace {

using qvtest::Capture;

// A heap record with the given fields; the test owns it.
ProcRecord* step(const char* host, int job, int stepno, const char* name, const char* owner, int status)
{
    // Strings are copied with strdup because release() hands the record to freeProc(), so literals
    // must not be stored here. A null name leaves step_name null.
    ProcRecord* p = newProc();
    p->schedd_host = strdup(host);
    p->job_no = job;
    p->step_no = stepno;
    p->step_name = name != nullptr ? strdup(name) : nullptr;
    p->owner = strdup(owner);
    p->status = status;
    // With -1 the #W column prints blank; OptionalColumns relies on this before it sets 2.
    p->hosts_wanted = -1;
    return p;
}

void set_node(ProcRecord* p, const char* name)
{
    // Calloc leaves the rest of this single node zero. A record that already had a node would lose
    // it here, so call this once per record.
    p->node_list = static_cast<ProcNode*>(calloc(1, sizeof(ProcNode)));
    p->node_list->name = strdup(name);
}

void release(ProcRecord* p)
{
    // The record's contents go first, then the record itself; the other order would read freed
    // memory.
    freeProc(p);
    free(p);
}

// Holds no records of its own. It resets the global column widths and labels, which the tests
// overwrite, so that one test's layout does not reach the next.
class JobLinesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int i = 0; i < XQ_JOB_COLUMNS; i++) {
            JobLen[i] = JobColumns[i].width;
            JobLabel[i] = JobColumns[i].label;
        }
    }
    // Only the id column, and the running-on column's blank.
    void only_id(int width)
    {
        // A width of 0 drops a column, but the running-on column still adds one blank. A line is
        // therefore width + 1 characters long, e.g. 25 for an id width of 24.
        for (int i = 0; i < XQ_JOB_COLUMNS; i++)
            JobLen[i] = 0;
        JobLen[XQ_COL_ID] = width;
    }
};

TEST_F(JobLinesTest, IdColumnFitsItsBudgets)
{
    const std::string host28 = "abcdefghijklmnopqrstuvwxyz01";
    struct Case {
        int width;
        std::string host;
        int job;
        const char* name;
        std::string want;
    } cases[] = {
        // Host and name both too long: 17 of host and job, "-", ".", 4 of the name, "-".
        {24, host28, 123, "abcdefghij", "abcdefghijklmnopq-.abcd-"},
        // W = 30: budgets 21 and 8 (the column is exactly W).
        {30, host28, 123, "abcdefghij", "abcdefghijklmnopqrst-.abcdefg-"},
        // A short name leaves the cut to the host.
        {24, host28, 123, "0", "abcdefghijklmnopqrstu-.0"},
        // A long name with a short host is cut in the name.
        {24, "node1", 7, "a_very_long_step_name", "node1.7.a_very_long_ste-"},
        // Dots in the host: kept while it fits, cut at the first dot when it does not.
        {24, "node1.example.com", 5, "0", "node1.example.com.5.0   "},
        {24, "node1.example.com", 5, "step_one", "node1.5.step_one        "},
    };
    for (const Case& c : cases) {
        // The wanted text is exactly as long as the width. "node1.example.com.5.0" has 21
        // characters and gets 3 blanks; with "step_one" it would need 28, so the domain goes and
        // "node1.5.step_one" is padded from 16 to 24.
        only_id(c.width);
        ProcRecord* p = step(c.host.c_str(), c.job, 0, c.name, "qvtest", 0);
        std::string line = format_proc_gui(p);
        // Drop the running-on column's blank.
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.substr(0, line.size() - 1), c.want) << c.host << " " << c.name;
        EXPECT_EQ(line.back(), ' ');
        release(p);
    }
}

// The hold flags matter beside the status: 0 reads "I" until a flag turns it into "H", "S" or
// "HS", while 17 reads "H" even without a flag. Status 3 becomes "CK" when number is 1, and codes
// without an entry, such as 23 and 99, give "?".
TEST_F(JobLinesTest, StateAbbreviations)
{
    struct Case {
        int status;
        int flags;
        int number;
        const char* want;
    } cases[] = {
        {0, 0, 0, "I"},   {0, PROC_FLAG_USER_HOLD, 0, "H"}, {0, PROC_FLAG_SYSTEM_HOLD, 0, "S"},
        {0, PROC_FLAG_USER_HOLD | PROC_FLAG_SYSTEM_HOLD, 0, "HS"},
        {15, PROC_FLAG_USER_HOLD | PROC_FLAG_SYSTEM_HOLD, 0, "HS"},
        {17, PROC_FLAG_USER_HOLD, 0, "H"}, {17, 0, 0, "H"}, {17, PROC_FLAG_SYSTEM_HOLD, 0, "S"},
        {17, PROC_FLAG_USER_HOLD | PROC_FLAG_SYSTEM_HOLD, 0, "HS"},
        {3, 0, 0, "R"},   {3, 0, 1, "CK"}, {1, 0, 0, "P"},   {2, 0, 0, "ST"}, {4, 0, 0, "CP"},
        {8, 0, 0, "C"},   {12, 0, 0, "CA"}, {13, 0, 0, "NR"}, {14, 0, 0, "X"},  {16, 0, 0, "SX"},
        {18, 0, 0, "D"},  {19, 0, 0, "NQ"}, {22, 0, 0, "MP"}, {23, 0, 0, "?"},  {99, 0, 0, "?"},
    };
    for (const Case& c : cases) {
        // A zeroed record on the stack owns no strings, so it needs no release().
        ProcRecord r = {};
        r.status = c.status;
        r.flags = c.flags;
        r.number = c.number;
        EXPECT_STREQ(xq_proc_state(&r), c.want) << c.status << "/" << c.flags;
    }
}

TEST_F(JobLinesTest, DefaultColumnsAndHeading)
{
    // A null record asks for the heading instead of a job line.
    EXPECT_EQ(std::string(format_proc_gui(nullptr)),
              "Id | Name                Owner      Submitted   ST PRI Class        Running On ");
    ProcRecord* p = step("node1", 12, 0, "0", "qvtest", 3);
    p->user_priority = 50;
    p->step_class = strdup("short");
    set_node(p, "node1.example.com");
    // The tm fields count years from 1900 and months from 0, so 126, 2 and 4 mean 4 March 2026.
    // Mktime reads them as local time, and tm_isdst = -1 lets it work out daylight saving, so the
    // expected "3/4  09:07" does not depend on the time zone.
    struct tm tm = {};
    tm.tm_year = 126;
    tm.tm_mon = 2;
    tm.tm_mday = 4;
    tm.tm_hour = 9;
    tm.tm_min = 7;
    tm.tm_isdst = -1;
    p->submit_time = static_cast<int32_t>(mktime(&tm));
    EXPECT_EQ(std::string(format_proc_gui(p)),
              "node1.12.0               qvtest      3/4  09:07 R  50  short        node1      ");
    // Idle with a machine: "(alloc)"; no machine: empty.
    p->status = 0;
    EXPECT_NE(std::string(format_proc_gui(p)).find(" (alloc)    "), std::string::npos);
    release(p);
}

TEST_F(JobLinesTest, OptionalColumns)
{
    for (int i = 0; i < XQ_JOB_COLUMNS; i++)
        JobLen[i] = 0;
    JobLen[XQ_COL_ID] = 24;
    // Each optional column prints one blank and then its width: 3 takes 4 characters, 11 takes 12.
    JobLen[XQ_COL_NW] = 3;
    JobLen[XQ_COL_CC] = 3;
    JobLen[XQ_COL_DC] = 11;
    JobLen[XQ_COL_IS] = 12;
    JobLen[XQ_COL_FAVORED] = 5;
    ProcRecord* p = step("node1", 1, 0, "0", "qvtest", 8);
    // The code is set while completion_time is still 0, which shows that RC stays blank until the
    // step has completed.
    p->completion_code = 7;
    p->flags = PROC_FLAG_FAVORED;
    // This is more than 32 bits can hold, so a narrowed field or format would show up in the line.
    p->image_size_used = 5000000000LL;
    std::string line = format_proc_gui(p);
    // Id, running-on blank, #W blank (-1), completed blank, RC blank before completion.
    EXPECT_EQ(line, std::string("node1.1.0               ") + " " + "    " + "            " + "    " +
                        "   5000000000" + " Yes  ");
    p->completion_time = 1000;
    p->hosts_wanted = 2;
    line = format_proc_gui(p);
    // Offsets follow from the widths: id 24 plus the running-on blank puts #W at 25; adding 4 for
    // #W and 12 for the completion date puts RC at 41. The date's own text is not compared.
    EXPECT_EQ(line.substr(25, 4), "   2");
    EXPECT_EQ(line.substr(41, 4), "   7");
    // The heading right-aligns the numeric labels.
    std::string h = format_proc_gui(nullptr);
    EXPECT_EQ(h.substr(24, 4), "  #W");
    release(p);
}

TEST(TrimDomain, CutsAtTheFirstDotOnlyWhenAsked)
{
    // A numeric address stays whole even when a cut is asked for, and so does a name that begins
    // with a dot, which would otherwise become empty.
    struct Case {
        const char* in;
        int cut;
        const char* want;
    } cases[] = {{"node1.example.com", 1, "node1"}, {"node1.example.com", 0, "node1.example.com"},
                 {"node1", 1, "node1"},           {"10.1.2.3", 1, "10.1.2.3"},
                 {".hidden", 1, ".hidden"}};
    for (const Case& c : cases) {
        std::string s = c.in;
        // The cut is made in the string's own buffer and does not change its size(), so the result
        // is compared through c_str().
        trim_domain(&s[0], c.cut);
        EXPECT_STREQ(s.c_str(), c.want) << c.in;
    }
}

// Adds a loaded job list to the column setup. The records vector owns the records and keeps the
// order of add(), while cmd_ProcList only points to them and is what gets sorted. Call add() for
// every record first, then load() once, then sort.
class JobSortTest : public JobLinesTest {
protected:
    std::vector<ProcRecord*> records;
    void TearDown() override
    {
        xq_free_job_lines();
        for (ProcRecord* p : records)
            release(p);
        // Frees only the pointer array; the records were released through the vector above. The
        // globals are then cleared so that the next test does not start with dangling pointers.
        free(cmd_ProcList);
        cmd_ProcList = nullptr;
        free(cmd_ProcStrings);
        cmd_ProcStrings = nullptr;
        cmd_Nprocs = 0;
        DebugFlags = {XQ_D_ALWAYS, 0};
    }
    ProcRecord* add(const char* owner, int status, int job)
    {
        ProcRecord* p = step("node1", job, 0, "0", owner, status);
        records.push_back(p);
        return p;
    }
    void load()
    {
        // The extra zeroed slot ends the list with a null pointer that cmd_Nprocs does not count.
        cmd_ProcList = static_cast<ProcRecord**>(calloc(records.size() + 1, sizeof(ProcRecord*)));
        for (size_t i = 0; i < records.size(); i++)
            cmd_ProcList[i] = records[i];
        cmd_Nprocs = static_cast<int>(records.size());
    }
    std::vector<int> order() const
    {
        std::vector<int> jobs;
        for (int i = 0; i < cmd_Nprocs; i++)
            jobs.push_back(cmd_ProcList[i]->job_no);
        return jobs;
    }
    int lines() const
    {
        int n = 0;
        // Counts up to the terminating null; an array that was never built counts as 0 lines.
        while (cmd_ProcStrings != nullptr && cmd_ProcStrings[n] != nullptr)
            n++;
        return n;
    }
};

TEST_F(JobSortTest, StateThenOwnerSortsOwnersWithinEqualStates)
{
    add("zed", 0, 1);
    add("amy", 3, 2);
    add("bob", 0, 3);
    add("zed", 3, 4);
    add("amy", 0, 5);
    load();
    cmdResortJobList(XQ_JSORT_STATE, XQ_JSORT_OWNER);
    // Idle jobs come before running ones, and owners are alphabetical within each state: amy 5,
    // bob 3, zed 1, then amy 2, zed 4.
    EXPECT_EQ(order(), (std::vector<int>{5, 3, 1, 2, 4}));
    EXPECT_EQ(lines(), 5);
    // records[4] is still job 5, since sorting leaves the vector alone; the first line must belong
    // to the job now in front.
    EXPECT_STREQ(cmd_ProcStrings[0], format_proc_gui(records[4]));
}

TEST_F(JobSortTest, UnknownCodes)
{
    add("zed", 0, 1);
    add("amy", 0, 2);
    load();
    {
        Capture c;
        cmdResortJobList(6, 16);
        EXPECT_NE(Capture::text().find("2539-072 Unrecognized job primary sort request: 6."), std::string::npos);
        // An unknown primary key stops before any line is built. This has to be checked before the
        // next block, whose sort does build them.
        EXPECT_EQ(lines(), 0);
    }
    {
        Capture c;
        cmdResortJobList(XQ_JSORT_OWNER, 7);
        EXPECT_NE(Capture::text().find("2539-073 Unrecognized job secondary sort request: 7."), std::string::npos);
        // An unknown secondary key is reported, but the primary sort still runs: amy's job 2 moves
        // ahead of zed's job 1.
        EXPECT_EQ(order(), (std::vector<int>{2, 1}));
        EXPECT_EQ(lines(), 2);
    }
    {
        Capture c;
        DebugFlags = {XQ_D_ALWAYS | XQ_D_FULLDEBUG, 0};
        cmdResortJobList(XQ_JSORT_OWNER, XQ_JSORT_OWNER);
        EXPECT_NE(Capture::text().find("Primary = Secondary (Ignored)"), std::string::npos);
    }
}

TEST_F(JobSortTest, DispatchOrderPutsTheFavoredIdleStepFirst)
{
    ProcRecord* low = add("amy", 0, 1);
    low->sys_priority = 1;
    low->flags = PROC_FLAG_FAVORED;
    add("bob", 0, 2)->sys_priority = 100;
    add("cat", 0, 3)->sys_priority = 50;
    add("dan", 3, 4);
    add("eve", 23, 5);
    add("fay", 2, 6);
    load();
    cmdResortJobList(XQ_JSORT_DISPATCH, 16);
    // Running 4 and starting 6 lead. Favored job 1 then beats the idle jobs with priorities 100
    // and 50 despite its own 1, and status 23 comes last.
    EXPECT_EQ(order(), (std::vector<int>{4, 6, 1, 2, 3, 5}));
}

TEST_F(JobSortTest, RunningMachineAndNoSort)
{
    set_node(add("amy", 3, 1), "Node2");
    add("bob", 0, 2);
    set_node(add("cat", 3, 3), "node1");
    load();
    cmdResortJobList(XQ_JSORT_NONE, -1);
    EXPECT_EQ(order(), (std::vector<int>{1, 2, 3}));
    cmdResortJobList(XQ_JSORT_RUN_MACHINE, -1);
    // The job without a machine comes first. Then "node1" precedes "Node2", so case is ignored; a
    // plain byte comparison would put the capital N first.
    EXPECT_EQ(order(), (std::vector<int>{2, 3, 1}));
    EXPECT_EQ(JobSortParametersSecondary, XQ_JSORT_NONE);
}

}  // namespace

namespace {

TEST(JobShowSort, NamesBothKeys)
{
    struct Case {
        int primary, secondary;
        const char* first;
        const char* second;
    } cases[] = {
        {8, 0, "Job Sort - Primary:  state\n", "Job Sort - Secondary:  job owner\n"},
        {2, 16, "Job Sort - Primary:  usage\n", "Job Sort - Secondary:  no sort\n"},
        {16, -1, "Job Sort - no sort\n", "Job Sort - Secondary:  none\n"},
        {6, 7, "Job Sort - Primary:  unknown 6\n", "Job Sort - Secondary:  unknown 7\n"},
        {18, 13, "Job Sort - Primary:  dispatch order\n", "Job Sort - Secondary:  running machine\n"},
    };
    for (const Case& c : cases) {
        // The keys are set directly, without a sort, so unknown codes reach JobShowSort() too. As
        // a secondary key, 16 reads "no sort" but -1 reads "none".
        JobSortParametersPrimary = c.primary;
        JobSortParametersSecondary = c.secondary;
        Capture cap;
        JobShowSort();
        EXPECT_NE(Capture::text().find(c.first), std::string::npos) << Capture::text();
        EXPECT_NE(Capture::text().find(c.second), std::string::npos) << Capture::text();
    }
    // There is no fixture here to restore these globals, so the test sets them back itself: job
    // owner first, no second key.
    JobSortParametersPrimary = 0;
    JobSortParametersSecondary = 16;
}

}  // namespace
