// qvacctmrg over real sockets: two schedd machines (node1, node2) with job accounting, node3
// and node4 machines that run a startd and no schedd. The history files are collected into
// one global file, the schedds' files are emptied only when the transfer is whole and on
// disk, and every failure before the loop ends the command with status 1.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qvtest/cluster.h"
#include "qvtest/support.h"

namespace {

long long fileSize(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The names in dir.
std::vector<std::string> listDir(const std::string& dir)
{
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return out;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            out.push_back(e->d_name);
    closedir(d);
    return out;
}

// The names in dir of files holding data. A failed transfer leaves its global file empty, and the
// file names carry the minute, so a later transfer in the next minute writes a file of its own.
std::vector<std::string> filesWithData(const std::string& dir)
{
    std::vector<std::string> out;
    for (const std::string& name : listDir(dir))
        if (fileSize(dir + "/" + name) > 0)
            out.push_back(name);
    return out;
}

std::string python3()
{
    for (const char* p : {"/usr/bin/python3", "/usr/local/bin/python3", "/bin/python3"})
        if (access(p, X_OK) == 0)
            return p;
    return "";
}

class HistoryCollection : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_UNLESS_LOCAL_CLUSTER();
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvacctmrg"));
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvpeer"));
    }

    void prepare(const std::string& global = "")
    {
        qvtest::ClusterOptions o;
        o.streamPort = o.statusPort = o.cmPort = 0;
        o.localConfig = "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD\nSCHEDD_INTERVAL = 60\nACCT = A_ON\n" + global;
        o.extraDirs = {"work", "global", "node2/spool", "node2/log", "node2/execute", "node2/comm"};
        std::string why;
        ASSERT_TRUE(cluster_.prepare(o, &why)) << why;
        std::string admin = "default:   type = machine\n           schedd_host = false\n"
                            "node1:     type = machine\n           central_manager = true\n"
                            "           schedd_host = true\n           address = " + addr(1) + "\n"
                            "node2:     type = machine\n           schedd_host = true\n"
                            "           address = " + addr(2) + "\n";
        for (int i = 3; i <= 4; i++)
            admin += "node" + std::to_string(i) + ":     type = machine\n           startd_runs_here = true\n"
                     "           address = " + addr(i) + "\n";
        admin += "default:   type = class\nsmall:     type = class\n"
                 "default:   type = user\n           default_class = small\n";
        tree_.writeFile("etc/admin", admin);
        tree_.writeFile("etc/node2.local", "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD\nSCHEDD_INTERVAL = 60\nACCT = A_ON\n");
    }

    std::string addr(int i) { return cluster_.net().address(i); }
    std::string spool(int node) { return tree_.sub("node" + std::to_string(node) + "/spool"); }
    std::string history(int node) { return spool(node) + "/history"; }
    std::string log(int node) { return tree_.sub("node" + std::to_string(node) + "/log/ScheddLog"); }

    void storeJob(int node, int key)
    {
        qvtest::LaunchOptions o = cluster_.launch("qvpeer", "work/spool" + std::to_string(key) + ".out");
        o.argv.insert(o.argv.end(), {"spool-job", "--spool", spool(node), "--key", std::to_string(key), "--host",
                                     "node" + std::to_string(node), "--owner", qvtest::LocalCluster::currentUser(),
                                     "--states", "8"});
        std::string err;
        ASSERT_EQ(qvtest::runProgram(o, std::chrono::seconds(20), &err), 0) << err;
    }

    // Both schedds started; each has written the record of its ended job.
    void startBoth()
    {
        std::string why;
        ASSERT_TRUE(cluster_.startNegotiator(&why)) << why;
        ASSERT_TRUE(cluster_.startSchedd(&why, 1)) << why;
        qvtest::LaunchOptions o = cluster_.launch("Quorv_schedd", "schedd2.out");
        o.env["QUORV_HOSTNAME"] = "node2";
        ASSERT_TRUE(schedd2_.start(o)) << schedd2_.error();
        for (int node : {1, 2})
            ASSERT_TRUE(qvtest::waitForLog(log(node), "init_wakeup_timers")) << qvtest::tailFile(log(node), 40);
    }

    // qvacctmrg with args; its exit status, its output in *out. config: another configuration
    // file for the command; before: words that run the command (e.g. prlimit and its options).
    int acctmrg(std::vector<std::string> args, std::string* out, bool asTestUser = false,
                const std::string& config = "", const std::vector<std::string>& before = {})
    {
        std::string name = "work/acctmrg" + std::to_string(++runs_) + ".out";
        qvtest::LaunchOptions o = cluster_.launch("qvacctmrg", name);
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.argv.insert(o.argv.begin(), before.begin(), before.end());
        o.asTestUser = asTestUser;
        if (!config.empty())
            o.env["QUORV_CONFIG"] = config;
        std::string err;
        int rc = qvtest::runProgram(o, std::chrono::seconds(60), &err);
        *out = err + qvtest::readFile(tree_.sub(name));
        return rc;
    }

    // qvsummary with args; its exit status, its output in *out.
    int summary(std::vector<std::string> args, std::string* out)
    {
        std::string name = "work/summary" + std::to_string(++runs_) + ".out";
        qvtest::LaunchOptions o = cluster_.launch("qvsummary", name);
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        std::string err;
        int rc = qvtest::runProgram(o, std::chrono::seconds(60), &err);
        *out = err + qvtest::readFile(tree_.sub(name));
        return rc;
    }

    std::string readHistory(const std::string& path)
    {
        qvtest::LaunchOptions o;
        o.argv = {python3(), std::string(QV_TEST_SOURCE_DIR) + "/tests/tools/read_history.py", path};
        o.stdoutPath = o.stderrPath = tree_.sub("work/reader.out");
        std::string err;
        EXPECT_EQ(qvtest::runProgram(o, std::chrono::seconds(30), &err), 0) << err;
        return qvtest::readFile(tree_.sub("work/reader.out"));
    }

    void TearDown() override
    {
        if (!mounted_.empty())
            umount2(mounted_.c_str(), MNT_DETACH);
    }

    // A tmpfs of 64 KiB at dir, filled to its last byte; false when it cannot be mounted.
    bool mountFullTmpfs(const std::string& dir)
    {
        if (!qvtest::runningAsRoot() || mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
            return false;
        mounted_ = dir;
        std::ofstream fill(dir + "/fill", std::ios::binary);
        const std::string block(4096, 'f');
        while (fill.write(block.data(), block.size()) && fill.flush()) {
        }
        return true;
    }

    qvtest::LocalCluster cluster_{"acctmrg"};
    std::string mounted_;
    qvtest::TempTree& tree_ = cluster_.tree();
    qvtest::ChildProcess schedd2_;
    int runs_ = 0;
};

// Both schedds' records end up in one globalhist.YYYYMMDDHHmm, their files are emptied, the
// machine without a schedd is reported and the next run finds empty files; exit 0 each time.
TEST_F(HistoryCollection, CollectsEverySchedd)
{
    ASSERT_NO_FATAL_FAILURE(prepare());
    ASSERT_NO_FATAL_FAILURE(storeJob(1, 5));
    ASSERT_NO_FATAL_FAILURE(storeJob(2, 7));
    ASSERT_NO_FATAL_FAILURE(startBoth());
    for (int node : {1, 2})
        ASSERT_TRUE(qvtest::waitFor([&] { return fileSize(history(node)) > 0; })) << qvtest::tailFile(log(node), 40);
    sleep(1);
    const std::string h1 = qvtest::readFile(history(1)), h2 = qvtest::readFile(history(2));

    // Without a file the summary reads the local HISTORY file: node1's job only.
    std::string out;
    ASSERT_EQ(summary({"-d", "jobid"}, &out), 0) << out;
    EXPECT_NE(out.find(" node1.5      1       1 "), std::string::npos) << out;
    EXPECT_EQ(out.find("node2.7"), std::string::npos) << out;

    const std::string dir = tree_.sub("global");
    ASSERT_EQ(acctmrg({"-d", dir}, &out), 0) << out;
    EXPECT_NE(out.find("qvacctmrg: History transferred successfully from node1 (" + std::to_string(h1.size()) +
                       " bytes)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("qvacctmrg: History transferred successfully from node2 (" + std::to_string(h2.size()) +
                       " bytes)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("qvacctmrg: 2512-021 Cannot connect to Quorv_schedd on host node3.\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("qvacctmrg: 2512-021 Cannot connect to Quorv_schedd on host node4.\n"), std::string::npos)
        << out;
    std::vector<std::string> files = listDir(dir);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].rfind("globalhist.", 0), 0u) << files[0];
    EXPECT_EQ(files[0].size(), std::string("globalhist.YYYYMMDDHHmm").size()) << files[0];
    const std::string global = dir + "/" + files[0];
    EXPECT_EQ(qvtest::readFile(global), h1 + h2);
    struct stat st;
    ASSERT_EQ(stat(global.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    if (!python3().empty()) {
        std::string decoded = readHistory(global);
        EXPECT_EQ(decoded.rfind("records 2", 0), 0u) << decoded;
        EXPECT_NE(decoded.find("steps node1.5.0 "), std::string::npos) << decoded;
        EXPECT_NE(decoded.find("steps node2.7.0 "), std::string::npos) << decoded;
    }
    // Both schedds' jobs in the summary of the global file.
    ASSERT_EQ(summary({"-d", "jobid", "-d", "user", global}, &out), 0) << out;
    EXPECT_NE(out.find(" node1.5      1       1 "), std::string::npos) << out;
    EXPECT_NE(out.find(" node2.7      1       1 "), std::string::npos) << out;
    EXPECT_NE(out.find(" " + qvtest::LocalCluster::currentUser() + "      2       2 "), std::string::npos) << out;
    for (int node : {1, 2})
        EXPECT_TRUE(qvtest::waitFor([&] { return fileSize(history(node)) == 0; })) << qvtest::tailFile(log(node), 30);

    ASSERT_EQ(acctmrg({"-d", dir}, &out), 0) << out;
    EXPECT_NE(out.find("qvacctmrg: History file has a length of 0 on host node1.\n"), std::string::npos) << out;
    EXPECT_NE(out.find("qvacctmrg: History file has a length of 0 on host node2.\n"), std::string::npos) << out;
}

// A history file that is not whole records (cut inside its last one): nothing of it stays in
// the global file, the schedd is told so and keeps its file, the next machine is tried.
TEST_F(HistoryCollection, ATornTransferLeavesNothingAndTheScheddKeepsItsFile)
{
    ASSERT_NO_FATAL_FAILURE(prepare());
    ASSERT_NO_FATAL_FAILURE(storeJob(2, 7));
    {
        // A record mark announcing far more bytes than follow.
        std::ofstream f(history(1), std::ios::binary);
        f << std::string("\x80\x00\x10\x00", 4) << std::string(100, 'h');
    }
    ASSERT_NO_FATAL_FAILURE(startBoth());
    ASSERT_TRUE(qvtest::waitFor([&] { return fileSize(history(2)) > 0; })) << qvtest::tailFile(log(2), 40);
    sleep(1);
    const std::string h1 = qvtest::readFile(history(1)), h2 = qvtest::readFile(history(2));
    const std::string dir = tree_.sub("global");
    std::string out;
    ASSERT_EQ(acctmrg({"-h", "node1", "node2", "-d", dir}, &out), 0) << out;
    EXPECT_NE(out.find("qvacctmrg: Error receiving history file from node1.\n"), std::string::npos) << out;
    EXPECT_NE(out.find("qvacctmrg: History transferred successfully from node2"), std::string::npos) << out;
    EXPECT_EQ(out.find("node3"), std::string::npos) << out;
    ASSERT_TRUE(qvtest::waitForLog(log(1), "GET_HISTORY: trunc = 0 ack = 0")) << qvtest::tailFile(log(1), 30);
    EXPECT_EQ(qvtest::readFile(history(1)), h1);
    std::vector<std::string> files = listDir(dir);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(qvtest::readFile(dir + "/" + files[0]), h2);
}

// The global file's file system is full (a full tmpfs: its space is counted exactly, so the
// command sees it before a byte is written) or the file may grow no further (a file size
// limit: the write fails halfway through the transfer). Either way 2512-150, exit 0, nothing
// of the transfer stays in the global file and the schedd keeps its file; once there is room
// the same file comes over whole, once.
TEST_F(HistoryCollection, NoRoomForTheGlobalFileLosesNothing)
{
    ASSERT_NO_FATAL_FAILURE(prepare());
    ASSERT_NO_FATAL_FAILURE(storeJob(1, 5));
    ASSERT_NO_FATAL_FAILURE(startBoth());
    ASSERT_TRUE(qvtest::waitFor([&] { return fileSize(history(1)) > 0; })) << qvtest::tailFile(log(1), 40);
    sleep(1);
    const std::string h1 = qvtest::readFile(history(1));
    ASSERT_GT(h1.size(), 64u);

    struct Case {
        const char* name;
        std::string dir;
        std::vector<std::string> before;
    };
    std::vector<Case> cases;
    const std::string full = tree_.sub("full");
    mkdir(full.c_str(), 0755);
    if (mountFullTmpfs(full))
        cases.push_back({"full tmpfs", full, {}});
    else
        std::printf("no tmpfs could be mounted here (%s): the file size limit case only\n", strerror(errno));
    cases.push_back({"file size limit", tree_.sub("global"),
                     {"/usr/bin/prlimit", "--fsize=" + std::to_string(h1.size() / 2), "--"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        ASSERT_EQ(acctmrg({"-h", "node1", "-d", c.dir}, &out, false, "", c.before), 0) << out;
        std::vector<std::string> files = listDir(c.dir);
        files.erase(std::remove(files.begin(), files.end(), "fill"), files.end());
        ASSERT_EQ(files.size(), 1u) << out;
        const std::string global = c.dir + "/" + files[0];
        EXPECT_EQ(out, "qvacctmrg: 2512-150 Not enough available filesystem space for " + global +
                           ". Transfer from node1 aborted.\n");
        EXPECT_EQ(fileSize(global), 0);
        ASSERT_TRUE(qvtest::waitForLog(log(1), "GET_HISTORY: trunc = 0 ack = 0", static_cast<int>(&c - &cases[0]) + 1))
            << qvtest::tailFile(log(1), 30);
        EXPECT_EQ(qvtest::readFile(history(1)), h1);
    }
    std::string out;
    ASSERT_EQ(acctmrg({"-h", "node1", "-d", tree_.sub("global")}, &out), 0) << out;
    EXPECT_NE(out.find("qvacctmrg: History transferred successfully from node1"), std::string::npos) << out;
    std::vector<std::string> files = filesWithData(tree_.sub("global"));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(qvtest::readFile(tree_.sub("global") + "/" + files[0]), h1);
    EXPECT_TRUE(qvtest::waitFor([&] { return fileSize(history(1)) == 0; })) << qvtest::tailFile(log(1), 30);
}

// The schedd dies in the middle of sending its file: the command reports the broken transfer,
// exit 0; the global file keeps nothing of it and the schedd's file is as it was. The schedd
// started again sends the whole file, which the global file then holds once.
TEST_F(HistoryCollection, AScheddKilledMidTransferLosesNothingAndDoublesNothing)
{
    ASSERT_NO_FATAL_FAILURE(prepare());
    {
        // 48 MiB of whole records: far more than the socket buffers hold.
        std::ofstream f(history(1), std::ios::binary);
        const std::string body(16 * 1024 - 4, 'r');
        for (int i = 0; i < 3072; i++)
            f << std::string("\x80\x00\x3f\xfc", 4) << body;
    }
    ASSERT_NO_FATAL_FAILURE(startBoth());
    const std::string h1 = qvtest::readFile(history(1));
    const std::string dir = tree_.sub("global");

    qvtest::LaunchOptions o = cluster_.launch("qvacctmrg", "work/killed.out");
    o.argv.insert(o.argv.end(), {"-h", "node1", "-d", dir});
    qvtest::ChildProcess cmd;
    ASSERT_TRUE(cmd.start(o)) << cmd.error();
    std::string global;
    ASSERT_TRUE(qvtest::waitFor(
        [&] {
            std::vector<std::string> files = listDir(dir);
            if (files.size() == 1)
                global = dir + "/" + files[0];
            return !global.empty() && fileSize(global) > 0;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(1)))
        << qvtest::tailFile(log(1), 30);
    // The schedd stops where it is; what the socket buffers held is written, no more.
    ASSERT_TRUE(cluster_.schedd().sendSignal(SIGSTOP));
    long long got = -1;
    for (int same = 0; same < 20;) {
        long long now = fileSize(global);
        same = now == got ? same + 1 : 0;
        got = now;
        usleep(20000);
    }
    ASSERT_LT(got, static_cast<long long>(h1.size())) << "the transfer ended before the schedd was stopped";
    std::string why;
    ASSERT_TRUE(cluster_.killSchedd(&why)) << why;
    ASSERT_TRUE(cmd.wait(std::chrono::seconds(60))) << cmd.describe();
    EXPECT_TRUE(cmd.exited() && cmd.exitCode() == 0) << cmd.describe();
    EXPECT_EQ(qvtest::readFile(tree_.sub("work/killed.out")), "qvacctmrg: Error receiving history file from node1.\n");
    EXPECT_EQ(fileSize(global), 0);
    EXPECT_TRUE(qvtest::readFile(history(1)) == h1) << fileSize(history(1));

    ASSERT_TRUE(cluster_.restartSchedd(&why)) << why;
    ASSERT_TRUE(qvtest::waitForLog(log(1), "init_wakeup_timers", 2)) << qvtest::tailFile(log(1), 40);
    std::string out;
    ASSERT_EQ(acctmrg({"-h", "node1", "-d", dir}, &out), 0) << out;
    EXPECT_EQ(out, "qvacctmrg: History transferred successfully from node1 (" + std::to_string(h1.size()) + " bytes)\n");
    std::vector<std::string> files = filesWithData(dir);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(qvtest::readFile(dir + "/" + files[0]) == h1) << fileSize(dir + "/" + files[0]);
    EXPECT_TRUE(qvtest::waitFor([&] { return fileSize(history(1)) == 0; })) << qvtest::tailFile(log(1), 30);
}

// Failures before the loop: status 1 and no schedd asked.
TEST_F(HistoryCollection, FailuresBeforeTheLoop)
{
    ASSERT_NO_FATAL_FAILURE(prepare());
    ASSERT_NO_FATAL_FAILURE(startBoth());
    std::string out;
    ASSERT_EQ(acctmrg({}, &out), 1) << out;
    EXPECT_EQ(out,
              "qvacctmrg: 2512-152 GLOBAL_HISTORY is not specified in config file\n"
              "and user did not specify output directory.\n");
    const std::string usage = "qvacctmrg: Usage: qvacctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>] \n";
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"-h", "node3", "-R", "b"}, 1},
        {{"-d", "/x", "extra"}, 1},
        {{"-Z"}, 1},
        {{"-?"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + std::to_string(c.args.size()));
        EXPECT_EQ(acctmrg(c.args, &out), c.status) << out;
        EXPECT_EQ(out, usage);
    }
    EXPECT_FALSE(qvtest::fileContains(log(1), "GET_HISTORY"));
    EXPECT_FALSE(qvtest::fileContains(log(2), "GET_HISTORY"));

    // -h takes the words up to the next option.
    ASSERT_EQ(acctmrg({"-h", "node3", "node4", "-d", tree_.sub("global")}, &out), 0) << out;
    EXPECT_EQ(out,
              "qvacctmrg: 2512-021 Cannot connect to Quorv_schedd on host node3.\n"
              "qvacctmrg: 2512-021 Cannot connect to Quorv_schedd on host node4.\n");

    if (qvtest::runningAsRoot() && qvtest::needTestUser().empty()) {
        ASSERT_EQ(acctmrg({"-d", "/tmp"}, &out, true), 1) << out;
        EXPECT_EQ(out, "qvacctmrg: 2512-025 Only the Quorvane administrator is permitted to issue this command.\n");
    }
}

// A caller the command's own configuration takes for an administrator but the schedds do not:
// each schedd refuses, the refusal is reported per machine, the loop goes on, exit 0, and the
// schedds keep their files.
TEST_F(HistoryCollection, RefusedByTheScheddIsReportedPerMachine)
{
    QV_SKIP_UNLESS_TEST_USER();
    ASSERT_NO_FATAL_FAILURE(prepare());
    ASSERT_NO_FATAL_FAILURE(storeJob(1, 5));
    ASSERT_NO_FATAL_FAILURE(startBoth());
    ASSERT_TRUE(qvtest::waitFor([&] { return fileSize(history(1)) > 0; })) << qvtest::tailFile(log(1), 40);
    sleep(1);
    const std::string h1 = qvtest::readFile(history(1));
    std::istringstream in(qvtest::readFile(cluster_.configFile()));
    std::string line, text;
    while (std::getline(in, line))
        text += (line.rfind("QUORV_ADMIN", 0) == 0 ? std::string("QUORV_ADMIN = qvtest") : line) + "\n";
    const std::string config = tree_.writeFile("etc/Quorv_config.client", text, 0644);
    chmod(tree_.sub("global").c_str(), 0777);
    std::string out;
    ASSERT_EQ(acctmrg({"-h", "node1", "node2", "-d", tree_.sub("global")}, &out, true, config), 0) << out;
    for (const char* node : {"node1", "node2"}) {
        std::string first = std::string("qvacctmrg: Error receiving history file from ") + node + ".\n";
        size_t at = out.find(first);
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_EQ(out.find("qvacctmrg: 2512-193 ", at + first.size()), at + first.size()) << out;
    }
    EXPECT_TRUE(qvtest::waitForLog(log(1), "GET_HISTORY:  User is not authorized. "));
    EXPECT_EQ(qvtest::readFile(history(1)), h1);
}

// GLOBAL_HISTORY names the directory when -d is not given.
TEST_F(HistoryCollection, GlobalHistoryKeywordIsTheDefaultDirectory)
{
    ASSERT_NO_FATAL_FAILURE(prepare("GLOBAL_HISTORY = " + tree_.sub("global") + "\n"));
    ASSERT_NO_FATAL_FAILURE(storeJob(1, 5));
    ASSERT_NO_FATAL_FAILURE(startBoth());
    ASSERT_TRUE(qvtest::waitFor([&] { return fileSize(history(1)) > 0; })) << qvtest::tailFile(log(1), 40);
    sleep(1);
    std::string out;
    ASSERT_EQ(acctmrg({"-h", "node1"}, &out), 0) << out;
    EXPECT_NE(out.find("qvacctmrg: History transferred successfully from node1"), std::string::npos) << out;
    EXPECT_EQ(listDir(tree_.sub("global")).size(), 1u);
}

}  // namespace
