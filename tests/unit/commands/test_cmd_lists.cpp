// The list functions of the command lines: words, hosts, ids, step and job names, clusters
// and the central manager record file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmd_lists.h"
#include "qvapi/base/names.h"
#include "qvapi/base/printer.h"
#include "qvapi/records.h"
#include "qvtest/capture_printer.h"
#include "qvtest/support.h"

namespace {

// A NULL-terminated word array over strings the test keeps.
struct Words {
    // The pointers refer to the strings held in text, so they are taken after the move into the
    // member. A copied Words would still point into the original's strings, and changing text
    // afterwards could leave pointers dangling.
    explicit Words(std::vector<std::string> w) : text(std::move(w))
    {
        for (std::string& s : text)
            ptrs.push_back(&s[0]);
        ptrs.push_back(nullptr);
    }
    char** begin() { return ptrs.data(); }
    std::vector<std::string> text;
    std::vector<char*> ptrs;
};

// A null list gives an empty vector, the same as a list with no words; tests that care about the
// difference look at the pointer itself.
std::vector<std::string> strings(char** list)
{
    std::vector<std::string> out;
    for (char** p = list; p != nullptr && *p != nullptr; p++)
        out.push_back(*p);
    return out;
}

// Sets a capturing default printer for each test, so that messages can be checked, including that
// there were none.
class CmdLists : public ::testing::Test {
protected:
    void SetUp() override
    {
        cap_ = new qvtest::CapturePrinter;
        Printer::setDefPrinter(new Printer(cap_, D_ALWAYS));
    }
    void TearDown() override { Printer::setDefPrinter(nullptr); }
    qvtest::CapturePrinter* cap_ = nullptr;
};

// The cursor is passed by address and moved past the words taken. Here it ends on "-l", at index
// 3, where option parsing can go on.
TEST_F(CmdLists, WordRunsStopAtAnOption)
{
    Words w({"h1", "h2", "h3", "-l", "x"});
    char** cursor = w.begin();
    int n = 0;
    char** hosts = GetStrings2(&cursor, &n);
    EXPECT_EQ(strings(hosts), (std::vector<std::string>{"h1", "h2", "h3"}));
    EXPECT_EQ(n, 3);
    ASSERT_NE(*cursor, nullptr);
    EXPECT_STREQ(*cursor, "-l");
    FreeStrings(hosts);

    // On the option word: an empty array; at the end: NULL.
    char** empty = GetHosts(&cursor, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], nullptr);
    FreeStrings(empty);
    // Index 5 is the terminating null after the five words. An empty array therefore means an
    // option was met, and NULL means the line had ended.
    cursor = w.begin() + 5;
    EXPECT_EQ(GetStrings(&cursor), nullptr);
}

// Two hundred entries are meant to outgrow a first allocation. Checking the content and the entry
// at index 200 shows that growing lost no word and kept the terminator.
TEST_F(CmdLists, LongListsGrowAndStayTerminated)
{
    std::vector<std::string> text;
    for (int i = 0; i < 200; i++)
        text.push_back("user" + std::to_string(i));
    Words w(text);
    char** cursor = w.begin();
    int n = 0;
    char** list = GetStrings2(&cursor, &n);
    ASSERT_EQ(n, 200);
    EXPECT_EQ(strings(list), text);
    EXPECT_EQ(list[200], nullptr);
    EXPECT_EQ(*cursor, nullptr);
    FreeStrings(list);

    std::vector<std::string> ids;
    // Numbering starts at 1 because a job number of 0 is not a valid id. Each id has a step, so
    // all 200 go to the step list and the job list stays empty.
    for (int i = 1; i <= 200; i++)
        ids.push_back("h." + std::to_string(i) + ".0");
    Words iw(ids);
    cursor = iw.begin();
    PROC_ID* procs = nullptr;
    ASSERT_EQ(GetProcs(&cursor, &procs), 1);
    char** steps = nullptr;
    char** jobs = nullptr;
    int ns = 0, nj = 0;
    ASSERT_EQ(CreateSteplistJoblist2(&steps, &jobs, procs, &ns, &nj), 1);
    EXPECT_EQ(ns, 200);
    EXPECT_EQ(nj, 0);
    EXPECT_EQ(strings(steps), ids);
    EXPECT_EQ(steps[200], nullptr);
    FreeStrings(steps);
    FreeStrings(jobs);
    FreeProcIds(procs);
}

// An id without a step number names a whole job, and one with a step names that step: "h.5" goes
// to the jobs, "h.5.0" to the steps. The order within each list is that of the command line.
TEST_F(CmdLists, IdsIntoStepAndJobNames)
{
    Words w({"h.5", "h.5.0", "node1.example.com.7", "-x"});
    char** cursor = w.begin();
    PROC_ID* ids = nullptr;
    int count = 0;
    ASSERT_EQ(GetProcs2(&cursor, &ids, &count), 1);
    EXPECT_EQ(count, 3);
    EXPECT_STREQ(*cursor, "-x");
    char** steps = nullptr;
    char** jobs = nullptr;
    ASSERT_EQ(CreateSteplistJoblist(&steps, &jobs, ids), 1);
    EXPECT_EQ(strings(jobs), (std::vector<std::string>{"h.5", "node1.example.com.7"}));
    EXPECT_EQ(strings(steps), (std::vector<std::string>{"h.5.0"}));
    FreeStrings(steps);
    FreeStrings(jobs);
    FreeProcIds(ids);
}

// Entries that cannot name a job are left out without a word.
TEST_F(CmdLists, UnusableIdsAreSkipped)
{
    std::string longHost(256, 'h');
    char h[] = "h";
    // In turn: a host of 256 characters, a step below -1, a negative job, a null host, one good
    // entry, and the end mark. The fourth entry shows that a null host alone does not end the
    // list, because h.9.1 after it is still found.
    PROC_ID ids[] = {{5, -1, longHost.data()}, {6, -2, h}, {-7, 0, h}, {8, 0, nullptr}, {9, 1, h}, {0, 0, nullptr}};
    char** steps = nullptr;
    char** jobs = nullptr;
    ASSERT_EQ(CreateSteplistJoblist(&steps, &jobs, ids), 1);
    EXPECT_EQ(strings(steps), (std::vector<std::string>{"h.9.1"}));
    EXPECT_EQ(strings(jobs), std::vector<std::string>{});
    FreeStrings(steps);
    FreeStrings(jobs);
    EXPECT_EQ(cap_->text(), "");
    // A list with nothing before its end mark returns 0 and sets both results to null, replacing
    // the pointers just freed above.
    PROC_ID none[] = {{0, 0, nullptr}};
    EXPECT_EQ(CreateSteplistJoblist(&steps, &jobs, none), 0);
    EXPECT_EQ(steps, nullptr);
    EXPECT_EQ(jobs, nullptr);
}

// Numbers are taken from the right and the rest is the host: "a.b.c.12.3" is job 12, step 3 on
// "a.b.c", and "5.2" is job 5, step 2 on this machine, not job 2 on a host "5". Without a step the
// step is -1. Job numbers run from 1 to 2147483647; one more is refused instead of wrapping round.
// Empty parts, as in "h..5" or "h.5.", make the id invalid.
TEST_F(CmdLists, ConvertToProcId)
{
    struct Case {
        const char* text;
        bool ok;
        int job;
        int step;
        const char* host;   // null: this machine
    } cases[] = {
        {"h.5", true, 5, -1, "h"},
        {"h.5.0", true, 5, 0, "h"},
        {"a.b.c.12.3", true, 12, 3, "a.b.c"},
        {"5", true, 5, -1, nullptr},
        {"5.2", true, 5, 2, nullptr},
        {"h.2147483647", true, 2147483647, -1, "h"},
        {"h.x5", false, 0, 0, nullptr},
        {"h.0", false, 0, 0, nullptr},
        {"h.-1", false, 0, 0, nullptr},
        {"h.2147483648", false, 0, 0, nullptr},
        {"h.5.99999999999", false, 0, 0, nullptr},
        {".5", false, 0, 0, nullptr},
        {"h..5", false, 0, 0, nullptr},
        {"h.5.", false, 0, 0, nullptr},
        {"", false, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        PROC_ID* id = ConvertToProcId(c.text);
        ASSERT_EQ(id != nullptr, c.ok);
        if (id == nullptr)
            continue;
        EXPECT_EQ(id->job, c.job);
        EXPECT_EQ(id->step, c.step);
        EXPECT_STREQ(id->host, c.host != nullptr ? c.host : qv_local_hostname());
        // The host is a separate heap string that the caller frees.
        free(id->host);
    }
}

TEST_F(CmdLists, MalformedIdIsQuoted)
{
    Words w({"h.5", "h.x5"});
    char** cursor = w.begin();
    // Starts as a non-null value that is never followed, so the null seen afterwards must have
    // been stored by GetProcs. One bad word discards the whole list, including the good "h.5"
    // before it.
    PROC_ID* ids = reinterpret_cast<PROC_ID*>(1);
    EXPECT_EQ(GetProcs(&cursor, &ids), 0);
    EXPECT_EQ(ids, nullptr);
    EXPECT_TRUE(cap_->has("2512-232 The format of character string specified \"h.x5\" is not valid for a Quorvane "
                          "job or job step."))
        << cap_->text();
}

// Blanks around a name are removed, so " c1 " and "c1" are the same cluster and the second is
// dropped. With no multicluster, "all" adds no name. That leaves c1 and c2, in the order given.
TEST_F(CmdLists, ClustersWithoutMulticluster)
{
    QvCluster local;
    local.name = "c0";
    Words w({" c1 ", "all", "c1", "c2", "-x"});
    char** cursor = w.begin();
    SimpleVector<string> clusters(0, 5);
    GetClusters(&cursor, &local, clusters);
    ASSERT_EQ(clusters.size(), 2);
    EXPECT_STREQ(clusters[0].data(), "c1");
    EXPECT_STREQ(clusters[1].data(), "c2");
    EXPECT_STREQ(*cursor, "-x");
}

// The call ends the program, so it is run in a child process whose exit status and standard error
// are compared. The capturing fixture is not used, since it would keep the message away from
// standard error.
TEST(CmdListsDeath, AnyIsReserved)
{
    Words w({"c1", "any"});
    char** cursor = w.begin();
    SimpleVector<string> clusters(0, 5);
    EXPECT_EXIT(GetClusters(&cursor, nullptr, clusters), ::testing::ExitedWithCode(1),
                "The reserved word \"any\" is not a valid value for -X for this command.");
}

TEST_F(CmdLists, CentralManagerRecordFile)
{
    qvtest::TempTree tree("cmrec");
    std::string dir = tree.sub("");
    EXPECT_EQ(ReadCmRec(dir.c_str()), nullptr);
    // The record is read up to 256 characters, so the 300 written here come back cut to 256.
    std::string big(300, 'c');
    tree.writeFile("Quorv_CM", big);
    mode_t before = umask(077);
    char* rec = ReadCmRec(dir.c_str());
    // umask returns the mask it replaces, so this one call both checks that 077 was still set and
    // puts the test's own mask back.
    EXPECT_EQ(umask(before), 077u);   // put back after the open
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(std::string(rec), std::string(256, 'c'));
    free(rec);
    // The length 8 keeps the null byte and the "rest" after it in the file; the record then reads
    // as a C string that ends at "cm1".
    tree.writeFile("Quorv_CM", std::string("cm1\0rest", 8));
    rec = ReadCmRec(dir.c_str());
    EXPECT_STREQ(rec, "cm1");
    free(rec);

    // A directory too long for a path, like a null one, gives a null file rather than a cut-off
    // name.
    std::string tooLong = "/" + std::string(5000, 'd');
    EXPECT_EQ(OpenCmFile(tooLong.c_str(), "r"), nullptr);
    EXPECT_EQ(OpenCmFile(nullptr, "r"), nullptr);
}

}  // namespace
