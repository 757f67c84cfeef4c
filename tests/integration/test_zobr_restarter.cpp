// qv_zobr-restarter on its own: the job information file as the starter writes it (qvpeer
// mkjob --jobinfo), the master task restarted from ZOBR_INSERT and its output relayed, the
// failures before the relay, the log of QV_ZOBR_LOG; the remote tasks started through the
// launcher's daemons of two machines on loopback addresses (qvtavo in record mode).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "qvtest/child_process.h"
#include "qvtest/loopback.h"
#include "qvtest/munge_fixture.h"
#include "qvtest/skip.h"
#include "qvtest/temp_tree.h"
#include "qvtest/wait.h"

namespace {

class ZobrRestarter : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qv_zobr-restarter"));
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvpeer"));
        jobInfo_ = tree_.sub("qvjob.node1.7.0");
        qvtest::LaunchOptions m;
        m.argv = {qvtest::binPath("qvpeer"), "mkjob", "--owner", "qvtest", "--id", "node1.7", "--jobinfo", jobInfo_,
                  tree_.writeFile("job.cmd", "# @ executable = /bin/true\n# @ queue\n")};
        m.stdoutPath = tree_.sub("job.elem");
        std::string err;
        ASSERT_EQ(qvtest::runProgram(m, std::chrono::seconds(20), &err), 0) << err;
    }

    struct Result {
        int rc;
        std::string out, err;
    };
    Result run(const std::map<std::string, std::string>& env)
    {
        qvtest::LaunchOptions o;
        o.argv = {qvtest::binPath("qv_zobr-restarter")};
        o.unsetEnv = {"QUORV_JOBINFO_FILE", "ZOBR_INSERT", "QV_ZOBR_LOG", "QV_ZOBR_SLEEP"};
        for (const auto& e : env)
            o.env[e.first] = e.second == "<jobinfo>" ? jobInfo_ : e.second;
        o.stdoutPath = tree_.sub("out.txt");
        o.stderrPath = tree_.sub("err.txt");
        Result r;
        r.rc = qvtest::runProgram(o, std::chrono::seconds(30));
        r.out = qvtest::readFile(o.stdoutPath);
        r.err = qvtest::readFile(o.stderrPath);
        return r;
    }

    qvtest::TempTree tree_{"zobr-restarter"};
    std::string jobInfo_;
};

TEST_F(ZobrRestarter, RestartsTheMasterTaskAndRelaysItsOutput)
{
    const std::string whole = tree_.writeFile("whole.sh", "#!/bin/sh\necho \"whole $#\"\n", 0755);
    const std::string big = tree_.writeFile(
        "big.sh", "#!/usr/bin/python3\nimport os\nos.write(1, b'x' * 8192)\n", 0755);
    struct Case {
        const char* label;
        std::map<std::string, std::string> env;
        int rc;
        std::string out;   // a regular expression for all of standard output
        std::string err;   // in standard error ("" = empty)
    };
    const std::vector<Case> cases = {
        {"a master task alone", {{"QUORV_JOBINFO_FILE", "<jobinfo>"}, {"ZOBR_INSERT", "/bin/echo hello"}}, 0,
         "qv_zobr-restarter: <fd [0-9]+>: hello\n", ""},
        {"an insert without a blank is the program", {{"QUORV_JOBINFO_FILE", "<jobinfo>"}, {"ZOBR_INSERT", whole}}, 0,
         "qv_zobr-restarter: <fd [0-9]+>: whole 0\n", ""},
        {"8192 bytes read at once", {{"QUORV_JOBINFO_FILE", "<jobinfo>"}, {"ZOBR_INSERT", big}}, 0,
         "qv_zobr-restarter: <fd [0-9]+>: x{8192}", ""},
        {"no job information file", {{"ZOBR_INSERT", "/bin/echo hello"}}, 1, "",
         "No jobinfo file has been provided.\n"},
        {"no insert", {{"QUORV_JOBINFO_FILE", "<jobinfo>"}}, 1, "",
         "Unable to obtain ZOBR_INSERT executable string.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Result r = run(c.env);
        EXPECT_EQ(r.rc, c.rc) << r.err;
        EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << r.out.substr(0, 200);
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "");
        }
        else {
            EXPECT_EQ(r.err.compare(0, 19, "qv_zobr-restarter: "), 0) << r.err;
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
    }
}

// With QV_ZOBR_LOG the progress goes to that file; standard output still holds only the
// relayed lines.
TEST_F(ZobrRestarter, LogsItsProgress)
{
    const std::string log = tree_.sub("restarter.log");
    Result r = run({{"QUORV_JOBINFO_FILE", "<jobinfo>"}, {"ZOBR_INSERT", "/bin/echo hello"}, {"QV_ZOBR_LOG", log}});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex("qv_zobr-restarter: <fd [0-9]+>: hello\n"))) << r.out;
    std::string text = qvtest::readFile(log);
    for (const char* t : {"jobid is node1.7\n", "ZOBR_INSERT string is /bin/echo hello.\n",
                          "Path from ZOBR_INSERT is /bin/echo.\n", "Entering select loop with max_fd=",
                          "Master task has terminated. Exiting.\n"})
        EXPECT_NE(text.find(t), std::string::npos) << t << "\n" << text;
}

// The remote tasks: the instances of a step on machines nodeA, nodeA, nodeB, nodeA (the master
// task on the first nodeA) start three remote tasks, on nodeA, nodeB and nodeA, each through
// its machine's qvtavo as the step's owner; their output is relayed with the master's.
class ZobrRemoteTasks : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* p : {"qv_zobr-restarter", "qvpeer", "qvtavo"})
            QV_SKIP_UNLESS_PROGRAM(qvtest::binPath(p));
        QV_SKIP_UNLESS_TEST_USER();
        std::string why = qvtest::needMunged();
        if (!why.empty())
            GTEST_SKIP() << why;
        munge_ = qvtest::MungeFixture::shared(&why);
        if (munge_ == nullptr)
            GTEST_SKIP() << why;
        ASSERT_TRUE(qvtest::testUser(owner_));
        ASSERT_NE(range_.fixture(), 0);
        port_ = qvtest::freePort(range_.address(1));
        ASSERT_NE(port_, 0);
        std::string admin = tree_.writeFile("admin", "nodeA: type = machine\n       address = " + range_.address(1) +
                                                         "\nnodeB: type = machine\n       address = " +
                                                         range_.address(2) + "\n");
        for (const char* m : {"nodeA", "nodeB"})
            config_[m] = tree_.writeFile(std::string(m) + ".config",
                                         "ADMIN_FILE = " + admin + "\nCOMM = " + tree_.mkdir(std::string(m) + "-comm") +
                                             "\nTAVO_STREAM_PORT = " + std::to_string(port_) +
                                             "\nMUNGE_SOCKET = " + munge_->socket() + "\n");
        record_ = tree_.sub("spawns.txt");
        jobInfo_ = tree_.sub("qvjob.node1.7.0");
        qvtest::LaunchOptions m = on("nodeA", {qvtest::binPath("qvpeer"), "mkjob", "--owner", "qvtest", "--id",
                                               "node1.7", "--machines", "nodeA:1,nodeA:1,nodeB:1,nodeA:1", "--jobinfo",
                                               jobInfo_,
                                               tree_.writeFile("job.cmd", "# @ job_type = parallel\n"
                                                                          "# @ executable = /bin/true\n# @ queue\n")});
        m.stdoutPath = tree_.sub("job.elem");
        std::string err;
        ASSERT_EQ(qvtest::runProgram(m, std::chrono::seconds(20), &err), 0) << err;
        ASSERT_EQ(chown(jobInfo_.c_str(), owner_.uid, owner_.gid), 0);
    }

    qvtest::LaunchOptions on(const std::string& machine, const std::vector<std::string>& argv)
    {
        qvtest::LaunchOptions o;
        o.argv = argv;
        o.env["QUORV_CONFIG"] = config_[machine];
        o.env["QUORV_HOSTNAME"] = machine;
        o.unsetEnv = {"QUORV_USER", "MUNGE_SOCKET", "QUORV_JOBINFO_FILE", "ZOBR_INSERT", "QV_ZOBR_LOG"};
        return o;
    }

    // The daemon of machine; in record mode unless told otherwise.
    void startTavo(const std::string& machine, bool record = true)
    {
        std::unique_ptr<qvtest::ChildProcess>& t = tavo_[machine];
        t.reset(new qvtest::ChildProcess());
        qvtest::LaunchOptions o = on(machine, {qvtest::binPath("qvtavo")});
        if (record)
            o.env["QV_TAVO_RECORD"] = record_;
        o.stdoutPath = tree_.sub(machine + "-tavo.out");
        ASSERT_TRUE(t->start(o));
        ASSERT_TRUE(qvtest::waitFor([&] { return t->stdoutText().find("listening on") != std::string::npos; }))
            << t->describe();
    }

    struct Result {
        int rc;
        std::string out, err;
    };
    // prefix: programs the restarter runs under (they exec it with the rest of argv).
    Result restart(const std::vector<std::string>& prefix = {})
    {
        std::vector<std::string> argv = prefix;
        argv.push_back(qvtest::binPath("qv_zobr-restarter"));
        qvtest::LaunchOptions o = on("nodeA", argv);
        o.env["QUORV_JOBINFO_FILE"] = jobInfo_;
        o.env["ZOBR_INSERT"] = "/bin/echo hello";
        o.asTestUser = true;
        o.stdoutPath = tree_.sub("out.txt");
        o.stderrPath = tree_.sub("err.txt");
        Result r;
        r.rc = qvtest::runProgram(o, std::chrono::seconds(60));
        r.out = qvtest::readFile(o.stdoutPath);
        r.err = qvtest::readFile(o.stderrPath);
        return r;
    }

    // The machines of the recorded spawns, in order; every one as the owner, for the step,
    // in the spawn form, with the insert as its command.
    std::vector<std::string> spawnedOn()
    {
        std::vector<std::string> out;
        std::istringstream in(qvtest::readFile(record_));
        std::string line;
        std::regex form("spawn (\\w+) step node1\\.7\\.0 task -1 form 1 uid " + std::to_string(owner_.uid) +
                        " command /bin/echo hello");
        while (std::getline(in, line)) {
            std::smatch m;
            EXPECT_TRUE(std::regex_match(line, m, form)) << line;
            out.push_back(m.size() > 1 ? m[1].str() : line);
        }
        return out;
    }

    qvtest::TempTree tree_{"zobr-remote"};
    qvtest::LoopbackRange range_;
    qvtest::MungeFixture* munge_ = nullptr;
    qvtest::TestUser owner_;
    int port_ = 0;
    std::map<std::string, std::string> config_;
    std::map<std::string, std::unique_ptr<qvtest::ChildProcess>> tavo_;
    std::string record_, jobInfo_;
};

TEST_F(ZobrRemoteTasks, OneSpawnPerRunOfInstancesOnAMachine)
{
    ASSERT_NO_FATAL_FAILURE(startTavo("nodeA"));
    ASSERT_NO_FATAL_FAILURE(startTavo("nodeB"));
    Result r = restart();
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(spawnedOn(), (std::vector<std::string>{"nodeA", "nodeB", "nodeA"}));
    // Every line is a relayed piece: the master's and one per remote task.
    std::map<std::string, int> lines;
    std::istringstream in(r.out);
    std::string line;
    std::regex relayed("qv_zobr-restarter: <fd [0-9]+>: (.*)");
    while (std::getline(in, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, relayed)) << r.out;
        lines[m[1].str()]++;
    }
    EXPECT_EQ(lines, (std::map<std::string, int>{{"hello", 1}, {"spawned on nodeA", 2}, {"spawned on nodeB", 1}}))
        << r.out;
}

// A daemon that finds no starter of the step on its machine refuses the task: the restarter
// explains the refusal and ends with 1 before the relay.
TEST_F(ZobrRemoteTasks, ARefusedTaskEndsTheRestarter)
{
    ASSERT_NO_FATAL_FAILURE(startTavo("nodeA"));
    ASSERT_NO_FATAL_FAILURE(startTavo("nodeB", false));
    Result r = restart();
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(spawnedOn(), (std::vector<std::string>{"nodeA"}));
    EXPECT_EQ(r.err.compare(0, 19, "qv_zobr-restarter: "), 0) << r.err;
    EXPECT_NE(r.err.find("qv_spawn_read: the launcher's daemon of nodeB did not start the task of step node1.7.0: "
                         "no starter there runs the step (-21).\n"),
              std::string::npos)
        << r.err;
}

// Every descriptor below the read set's size taken: the connection to the daemon cannot be
// relayed, so that remote task fails instead of the read set being written past its end.
TEST_F(ZobrRemoteTasks, AConnectionAboveTheReadSetFailsTheTask)
{
    ASSERT_NO_FATAL_FAILURE(startTavo("nodeA"));
    const std::string fill = tree_.writeFile("fill.py",
                                             "import os, resource, sys\n"
                                             "soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)\n"
                                             "resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))\n"
                                             "while True:\n"
                                             "    fd = os.open('/dev/null', os.O_RDONLY)\n"
                                             "    os.set_inheritable(fd, True)\n"
                                             "    if fd >= 1023:\n"
                                             "        break\n"
                                             "os.execv(sys.argv[1], sys.argv[1:])\n",
                                             0755);
    Result r = restart({"/usr/bin/python3", fill});
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("startRemoteTask\\(nodeA\\): Unable to start remote task\\. "
                                                    "qv_spawn_connect returns 10[2-9][0-9]\\.\n")))
        << r.err;
}

}  // namespace
