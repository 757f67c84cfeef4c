// qvfs over real programs: the command frame, the option refusals, the display of the central
// manager's fair-share table fed by the real schedd, the answers of a central manager that
// refuses, and the save and reset requests down to the schedd's fair_share_queue.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "qvapi/base/version.h"
#include "qvapi/fair_share.h"
#include "qvapi/job_queue.h"
#include "qvtest/cluster.h"
#include "qvtest/support.h"

namespace {

struct Outcome {
    int rc = -1;
    std::string out;
};

std::vector<std::string> filesIn(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(d);
    return names;
}

const char* kFairShareOn = "FAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 24\nSCHEDULER_TYPE = BACKFILL\n";
const char* kLongName = "abcdefghijklmnopqrstuvwxy";   // 25 characters

class Qvfs : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvfs"));
    }

    void prepare(const std::string& local)
    {
        QV_SKIP_UNLESS_LOCAL_CLUSTER();
        qvtest::ClusterOptions o;
        o.streamPort = o.statusPort = o.cmPort = o.startdPort = o.masterPort = 0;
        o.localConfig = "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_FAIRSHARE\n" + local;
        o.extraDirs = {"save", "jobs"};
        std::string why;
        ASSERT_TRUE(cluster_.prepare(o, &why)) << why;
    }

    Outcome qvfs(const std::vector<std::string>& args, bool asTestUser = false)
    {
        std::string name = "qvfs" + std::to_string(++runs_) + ".out";
        qvtest::LaunchOptions o = cluster_.launch("qvfs", name);
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.asTestUser = asTestUser;
        Outcome r;
        std::string err;
        r.rc = qvtest::runProgram(o, std::chrono::seconds(30), &err);
        r.out = err + qvtest::readFile(tree_.sub(name));
        return r;
    }

    void giveSharesToG1()
    {
        std::string admin = qvtest::readFile(tree_.sub("etc/admin"));
        const std::string g1 = "g1:        type = group\n";
        size_t at = admin.find(g1);
        ASSERT_NE(at, std::string::npos) << admin;
        admin.insert(at + g1.size(), "           fair_shares = 5\n");
        tree_.writeFile("etc/admin", admin);
    }

    // The fair-share data a run job of alice (user and group) left in the schedd's spool.
    void seedSpool()
    {
        FairShareQueue q((cluster_.spool() + "/fair_share_queue").c_str(), O_RDWR | O_CREAT, 0660,
                         static_cast<JobQueue::ErrorCallback>(nullptr), nullptr);
        long long now = static_cast<long long>(time(nullptr));
        struct Entry {
            const char* name;
            double cpu;
        };
        for (const Entry& e : {Entry{"alice", 3000.0}, Entry{kLongName, 1000.0}, Entry{"group:g1", 4000.0}}) {
            FairShareData d(e.name, 0, e.cpu, now);
            ASSERT_EQ(q.store(e.name, d.encode_body()), 0);
        }
    }

    // The schedd sends its table (SendFairShareData) after SendAllJobs from its central
    // manager, once fair share is on.
    void startAndFeed()
    {
        std::string why;
        ASSERT_TRUE(cluster_.startNegotiator(&why)) << why;
        ASSERT_TRUE(cluster_.startSchedd(&why, 1)) << why;
        ASSERT_TRUE(qvtest::waitForLog(cluster_.scheddLog(), "Turn on Fair Share Scheduling on this Schedd."))
            << qvtest::tailFile(cluster_.scheddLog(), 20);
        std::string script = tree_.writeFile("sendall.txt",
                                             "code 25\neor\nexpect-int 29\nexpect-int 0\nskip\n"
                                             "code 118\neor\nexpect-int 1\n",
                                             0644);
        qvtest::LaunchOptions o = cluster_.launch("qvpeer", "sendall.out");
        o.argv.insert(o.argv.end(), {"--kind", "3", "--name", "node1", "--bind", cluster_.address(), "--to", "node1",
                                     "--connect", cluster_.address() + ":" + std::to_string(cluster_.streamPort()),
                                     script});
        ASSERT_EQ(qvtest::runProgram(o, std::chrono::seconds(30)), 0) << qvtest::readFile(tree_.sub("sendall.out"));
        ASSERT_TRUE(qvtest::waitForLog(cluster_.cmLog(), "table globalScheddFairShareHashtable entries 3"))
            << qvtest::tailFile(cluster_.cmLog(), 20);
    }

    std::string row(const std::string& name, const char* type, int alloc, int used)
    {
        char buf[256];
        snprintf(buf, sizeof buf, "%-20s %-5s %16d %11d\n", name.c_str(), type, alloc, used);
        return buf;
    }

    void expectUsed(const Outcome& r, int alice, int longName, int group)
    {
        EXPECT_EQ(r.rc, 0) << r.out;
        EXPECT_NE(r.out.find(row("alice", "user", 0, alice)), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(row(kLongName, "user", 0, longName)), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(row("g1", "group", 5, group)), std::string::npos) << r.out;
    }

    qvtest::LocalCluster cluster_{"qvfs"};
    qvtest::TempTree& tree_ = cluster_.tree();
    int runs_ = 0;
};

const char* kUsage = "Usage: qvfs [ -? | -H | -v | -s savedir | -r [savedfile] | [ -u userlist ] [ -g grouplist ] ]\n";
const char* kNonAscii =
    "qvfs: 2512-297 The arguments of this command contain characters not in the ASCII character set. Exiting.\n";

// Help and version need neither a configuration nor a daemon; the ASCII check comes first.
TEST_F(Qvfs, FrameBeforeAnythingElse)
{
    std::string version = std::string(qv_version_string("qvfs").data());
    std::string dir = tree_.sub("");
    std::string link = tree_.sub("qvfs\xE9");
    ASSERT_EQ(symlink(qvtest::binPath("qvfs").c_str(), link.c_str()), 0);
    struct Case {
        const char* label;
        std::string program;
        std::vector<std::string> args;
        int rc;
        std::string out;
    } cases[] = {
        {"-v after options and words", qvtest::binPath("qvfs"), {"-u", "alice", "bob", "-s", "d", "-v"}, 0, version},
        {"-v first", qvtest::binPath("qvfs"), {"-v", "-?"}, 0, version},
        {"-? before -v", qvtest::binPath("qvfs"), {"-?", "-v"}, 0, kUsage},
        {"0xE9 in a word", qvtest::binPath("qvfs"), {"-u", "al\xE9", "-?"}, 1, kNonAscii},
        {"0xE9 in the program path", link, {"-v"}, 1, kNonAscii},
        {"no configuration", qvtest::binPath("qvfs"), {"-u", "alice"}, 1,
         "qvfs: 2512-023 Could not obtain configuration data.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        qvtest::LaunchOptions o;
        o.argv = {c.program};
        o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
        o.unsetEnv = {"QUORV_CONFIG"};
        o.env["QUORV_USER"] = "nobody";
        o.stdoutPath = o.stderrPath = tree_.sub("frame.out");
        EXPECT_EQ(qvtest::runProgram(o), c.rc);
        EXPECT_EQ(qvtest::readFile(tree_.sub("frame.out")), c.out);
    }
}

// Option errors end with the usage before any daemon is asked; a central manager that is
// not there gives 2512-041.
TEST_F(Qvfs, RefusedCommandLines)
{
    prepare(kFairShareOn);
    struct Case {
        std::vector<std::string> args;
        std::string first;   // "" = the usage alone
    } cases[] = {
        {{"-s"}, ""},
        {{"-s", "d", "-u", "a"}, ""},
        {{"-u", "a", "-s", "d"}, ""},
        {{"-r", "-g", "g1"}, ""},
        {{"-g", "g1", "-r"}, ""},
        {{"-x"}, ""},
        {{"stray"}, ""},
        {{"-u"}, "qvfs: 2512-251 No userlist was specified. A userlist is required with the -u option.\n"},
        {{"-u", "-g", "g1"}, "qvfs: 2512-251 No userlist was specified. A userlist is required with the -u option.\n"},
        {{"-g"}, "qvfs: 2512-848 No grouplist was specified. grouplist is required with the -g option.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        Outcome r = qvfs(c.args);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.out, c.first + kUsage);
    }
    Outcome down = qvfs({});
    EXPECT_EQ(down.rc, 1);
    EXPECT_EQ(down.out, "qvfs: 2512-041 Failed to connect to Quorvane.\n");
}

// The table of the central manager: the schedd's data, allocated shares from the stanzas,
// names longer than the column printed whole, and -u/-g asking for both lists.
TEST_F(Qvfs, ShowsTheCentralManagersTable)
{
    prepare(kFairShareOn);
    giveSharesToG1();
    seedSpool();
    startAndFeed();
    Outcome r = qvfs({});
    EXPECT_EQ(r.out.rfind("Current Time: ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\nFAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 24 hours\n\n"
                         "Name                 Type  Allocated Shares Used Shares\n"
                         "-------------------- ----- ---------------- -----------\n"),
              std::string::npos)
        << r.out;
    expectUsed(r, 75, 25, 100);

    Outcome some = qvfs({"-u", "alice", "-g", "g1"});
    EXPECT_EQ(some.rc, 0);
    EXPECT_NE(some.out.find(row("alice", "user", 0, 75) + row("g1", "group", 5, 100)), std::string::npos) << some.out;
    EXPECT_EQ(some.out.find(kLongName), std::string::npos) << some.out;
    EXPECT_TRUE(qvtest::fileContains(cluster_.cmLog(), "received QueryFairShare (212) from " +
                                                           qvtest::LocalCluster::currentUser() + ": flags 24, 0, 2 entries."))
        << qvtest::tailFile(cluster_.cmLog());
}

// The central manager's refusals, each one message and status 1.
TEST_F(Qvfs, CentralManagerRefusals)
{
    struct Case {
        const char* label;
        std::string local;
        std::string out;
    } cases[] = {
        {"no total shares", "FAIR_SHARE_INTERVAL = 24\nSCHEDULER_TYPE = BACKFILL\n",
         "qvfs: 2512-710 Support for fair share scheduling is not enabled.\n"},
        {"another scheduler", "FAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 24\nSCHEDULER_TYPE = GANG\n",
         "qvfs: The scheduler in use does not support this function. This function is only available under the "
         "\"BACKFILL\" scheduler.\n"},
    };
    prepare(cases[0].local);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        qvtest::ClusterOptions o = cluster_.options();
        std::string why;
        ASSERT_TRUE(cluster_.writeConfig(o.streamPort, o.statusPort, o.cmPort,
                                         "SCHEDD_DEBUG = D_ALWAYS\n" + c.local, &why))
            << why;
        ASSERT_TRUE(cluster_.startNegotiator(&why)) << why;
        Outcome r = qvfs({"-u", "alice"});
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.out, c.out);
        cluster_.stopNegotiator();
        unlink(cluster_.cmLog().c_str());
    }
}

// A central manager (qvpeer) that answers the query with -41, and one that answers with no
// object.
TEST_F(Qvfs, AnswersOfAnotherCentralManager)
{
    prepare(kFairShareOn);
    struct Case {
        const char* label;
        const char* script;
        int rc;
        std::string out;
    } cases[] = {
        {"not an administrator", "code 212\nskip\nint -41\neor\n", 1,
         "qvfs: 2512-025 Only the Quorvane administrator is permitted to issue this command.\n"},
        {"no object", "code 212\nskip\nint 0\nint 0\neor\n", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string script = tree_.writeFile("cm.txt", c.script, 0644);
        qvtest::LaunchOptions o = cluster_.launch("qvpeer", "cm.out");
        o.argv.insert(o.argv.end(), {"--kind", "3", "--name", "node1", "--listen",
                                     cluster_.address() + ":" + std::to_string(cluster_.cmPort()), script});
        qvtest::ChildProcess cm;
        ASSERT_TRUE(cm.start(o)) << cm.error();
        ASSERT_TRUE(qvtest::waitForLog(tree_.sub("cm.out"), "listening on")) << cm.describe();
        Outcome r = qvfs({});
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(cm.wait(std::chrono::seconds(10))) << cm.describe();
        EXPECT_EQ(cm.exitCode(), 0) << qvtest::readFile(tree_.sub("cm.out"));
    }
}

// Save, reset and restore by an administrator, down to the schedd's fair_share_queue; a
// malformed snapshot and a non-administrator change nothing.
TEST_F(Qvfs, SaveResetAndRestore)
{
    prepare(kFairShareOn);
    giveSharesToG1();
    seedSpool();
    startAndFeed();
    std::string save = tree_.sub("save");

    Outcome saved = qvfs({"-s", save});
    EXPECT_EQ(saved.rc, 0) << saved.out;
    std::vector<std::string> files = filesIn(save);
    ASSERT_EQ(files.size(), 1u);
    std::string snapshot = save + "/" + files[0];
    EXPECT_EQ(saved.out, "The fair share data has been saved in the file " + snapshot + ".\n");
    struct stat st;
    ASSERT_EQ(lstat(snapshot.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A malformed snapshot: the library's text and the hint, nothing changed.
    std::string bad = tree_.writeFile("bad.snapshot", "QUORVANE FAIR SHARE SNAPSHOT 1\n2\n1 0 5 alice\nEND\n", 0644);
    Outcome refused = qvfs({"-r", bad});
    EXPECT_EQ(refused.rc, 1);
    EXPECT_NE(refused.out.find("The fair share data cannot be restored from " + bad), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find("qvfs: Check the central manager log for more information.\n"), std::string::npos)
        << refused.out;
    expectUsed(qvfs({}), 75, 25, 100);

    if (qvtest::runningAsRoot() && qvtest::needTestUser().empty()) {
        chmod(save.c_str(), 0777);
        for (const std::vector<std::string>& args : {std::vector<std::string>{"-r"}, {"-s", save}}) {
            SCOPED_TRACE(args[0] + " as a non-administrator");
            Outcome r = qvfs(args, true);
            EXPECT_EQ(r.rc, 1) << r.out;
            EXPECT_NE(r.out.find("is not a Quorvane administrator."), std::string::npos) << r.out;
        }
        EXPECT_EQ(filesIn(save).size(), 1u);
        expectUsed(qvfs({}), 75, 25, 100);
    }

    // Reset: the central manager's table and the schedd's are cleared.
    Outcome reset = qvfs({"-r"});
    EXPECT_EQ(reset.rc, 0);
    EXPECT_EQ(reset.out, "qvfs: request has been sent to Quorvane.\n");
    EXPECT_TRUE(qvtest::waitForLog(cluster_.scheddLog(), "@@@ FairShareOrderCmd fairshare "))
        << qvtest::tailFile(cluster_.scheddLog());
    EXPECT_TRUE(qvtest::waitForLog(cluster_.cmLog(), "sent FairShareOrderCmd (155) order 0 to schedd node1: answer 0."));
    Outcome cleared = qvfs({});
    EXPECT_EQ(cleared.out.find("alice"), std::string::npos) << cleared.out;
    EXPECT_NE(cleared.out.find(row("g1", "group", 5, 0)), std::string::npos) << cleared.out;
    std::string why;
    cluster_.stopSchedd();
    ASSERT_TRUE(cluster_.restartSchedd(&why)) << why;
    EXPECT_TRUE(qvtest::waitForLog(cluster_.scheddLog(), "0 FairShareData objects read into globalScheddFairShareHashtable"))
        << qvtest::tailFile(cluster_.scheddLog());

    // Restore from the snapshot: the used shares come back at both ends.
    Outcome restored = qvfs({"-r", snapshot});
    EXPECT_EQ(restored.rc, 0) << restored.out;
    EXPECT_TRUE(qvtest::waitForLog(cluster_.cmLog(), "sent FairShareOrderCmd (155) order 1 to schedd node1: answer 0."));
    expectUsed(qvfs({}), 75, 25, 100);
    cluster_.stopSchedd();
    ASSERT_TRUE(cluster_.restartSchedd(&why)) << why;
    EXPECT_TRUE(qvtest::waitForLog(cluster_.scheddLog(), "3 FairShareData objects read into globalScheddFairShareHashtable"))
        << qvtest::tailFile(cluster_.scheddLog());
}

}  // namespace
