// Quorv_master and the schedd's central-manager recovery on loopback: the master starts,
// restarts (at most 5 times within an hour) and stops its daemons; a central manager that
// falls silent is reported by the schedd (CMtimeout 66) and the master switches to the
// alternate (Quorv_CM, CM_Notify 67); without a master the schedd runs on and reports once
// per time-out period.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "qvtest/cluster.h"
#include "qvtest/support.h"

namespace {

using Clock = std::chrono::steady_clock;

// The numbers that follow `text` in the lines of path that hold it, in file order.
std::vector<int> numbersAfter(const std::string& path, const std::string& text)
{
    std::vector<int> out;
    for (const std::string& l : qvtest::grepFile(path, text))
        out.push_back(atoi(l.c_str() + l.find(text) + text.size()));
    return out;
}

class Master : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_UNLESS_LOCAL_CLUSTER();
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("Quorv_master"));
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvsubmit"));
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvq"));
        qvtest::ClusterOptions o;
        o.streamPort = o.statusPort = o.cmPort = o.masterPort = 0;
        o.extraDirs = {"jobs", "cm1/log", "cm2/log"};
        o.localConfig = local_;
        std::string why;
        ASSERT_TRUE(cluster_.prepare(o, &why)) << why;
    }

    void setLocal(const std::string& text)
    {
        qvtest::ClusterOptions o = cluster_.options();
        std::string why;
        ASSERT_TRUE(cluster_.writeConfig(o.streamPort, o.statusPort, o.cmPort, text, &why)) << why;
    }

    // node1 runs the schedd only; cm1 is the central manager, cm2 its alternate.
    void writeTwoCentralManagers()
    {
        std::string a2 = cluster_.net().address(2), a3 = cluster_.net().address(3);
        tree_.writeFile("etc/admin",
                        "default:   type = machine\n           schedd_host = false\n"
                        "node1:     type = machine\n           central_manager = false\n"
                        "           schedd_host = true\n           address = " + cluster_.address() + "\n"
                        "cm1:       type = machine\n           central_manager = true\n           address = " + a2 + "\n"
                        "cm2:       type = machine\n           central_manager = alt\n           address = " + a3 + "\n"
                        "default:   type = class\n"
                        "small:     type = class\n"
                        "default:   type = user\n           default_class = small\n");
    }

    bool startCm(qvtest::ChildProcess& p, const std::string& name)
    {
        qvtest::LaunchOptions o = cluster_.launch("Quorv_negotiator", name + ".out");
        o.env["QUORV_HOSTNAME"] = name;
        o.argv.push_back("--passive");
        return p.start(o) && qvtest::waitForLog(cmLogOf(name), "passive central manager listening");
    }

    bool startMaster()
    {
        qvtest::LaunchOptions o = cluster_.launch("Quorv_master", "master.out");
        o.argv.push_back("-f");
        return master_.start(o);
    }

    void submit(int n)
    {
        for (int i = 0; i < n; i++) {
            std::string name = "jobs/j" + std::to_string(++submitted_) + ".cmd";
            tree_.writeFile(name, "# @ job_name = m\n# @ class = small\n# @ executable = /bin/true\n# @ queue\n");
            qvtest::LaunchOptions o = cluster_.launch("qvsubmit", "submit.out");
            o.argv.push_back(tree_.sub(name));
            std::string err;
            ASSERT_EQ(qvtest::runProgram(o, std::chrono::seconds(30), &err), 0)
                << err << qvtest::readFile(tree_.sub("submit.out"));
        }
    }

    int listed()
    {
        qvtest::LaunchOptions o = cluster_.launch("qvq", "qvq.out");
        o.argv.insert(o.argv.end(), {"-h", "node1"});
        std::string err;
        if (qvtest::runProgram(o, std::chrono::seconds(30), &err) != 0)
            return -1;
        return qvtest::countInFile(tree_.sub("qvq.out"), "node1.");
    }

    std::string cmLogOf(const std::string& name) const { return tree_.sub(name + "/log/NegotiatorLog"); }
    std::string masterLog() const { return tree_.sub("node1/log/MasterLog"); }
    std::string scheddLog() const { return cluster_.scheddLog(); }

    std::string local_ = "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD\nMASTER_DEBUG = D_ALWAYS\nNEGOTIATOR_ARGS = --passive\n";
    qvtest::LocalCluster cluster_{"master"};
    qvtest::TempTree& tree_ = cluster_.tree();
    qvtest::ChildProcess master_;
    int submitted_ = 0;
};

TEST_F(Master, VersionLine)
{
    qvtest::LaunchOptions o = cluster_.launch("Quorv_master", "version.out");
    o.argv.push_back("-V");
    std::string err;
    EXPECT_EQ(qvtest::runProgram(o, std::chrono::seconds(20), &err), 0) << err;
    std::string text = qvtest::readFile(tree_.sub("version.out"));
    EXPECT_EQ(text.rfind("Quorv_master ", 0), 0u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

// A schedd killed with SIGKILL comes back with a new pid and its jobs, five times within
// the hour; the sixth time it stays down. SIGTERM to the master stops every daemon.
TEST_F(Master, RestartsTheScheddAndStopsEverything)
{
    ASSERT_TRUE(startMaster()) << master_.error();
    const std::string started = "MASTER: started Quorv_schedd, pid ";
    ASSERT_TRUE(qvtest::waitForLog(masterLog(), started)) << master_.describe() << qvtest::tailFile(masterLog());
    ASSERT_TRUE(qvtest::waitForLog(scheddLog(), "QUORV_SCHEDD STARTING UP")) << qvtest::tailFile(scheddLog());
    EXPECT_TRUE(qvtest::waitForLog(masterLog(), "MASTER: started Quorv_negotiator, pid "));
    EXPECT_TRUE(qvtest::waitForLog(masterLog(), "MASTER: started Quorv_startd, pid ")) << qvtest::tailFile(masterLog());
    submit(2);
    // SIGHUP goes on to the daemons.
    ASSERT_TRUE(master_.sendSignal(SIGHUP));
    EXPECT_TRUE(qvtest::waitForLog(scheddLog(), "SIGHUP occurred. Rereading configuration files."))
        << qvtest::tailFile(scheddLog());
    std::vector<int> cmPids = numbersAfter(masterLog(), "MASTER: started Quorv_negotiator, pid ");
    for (int crash = 1; crash <= 6; crash++) {
        SCOPED_TRACE(crash);
        std::vector<int> pids = numbersAfter(masterLog(), started);
        ASSERT_EQ(static_cast<int>(pids.size()), crash);
        ASSERT_EQ(kill(pids.back(), SIGKILL), 0);
        ASSERT_TRUE(qvtest::waitForLog(masterLog(), "MASTER: Quorv_schedd (pid " + std::to_string(pids.back()) +
                                                         ") exited with status 137."))
            << qvtest::tailFile(masterLog());
        if (crash <= 5) {
            ASSERT_TRUE(qvtest::waitForLog(masterLog(), started, crash + 1)) << qvtest::tailFile(masterLog());
            EXPECT_NE(numbersAfter(masterLog(), started).back(), pids.back());
            ASSERT_TRUE(qvtest::waitForLog(scheddLog(), "QUORV_SCHEDD STARTING UP", crash + 1))
                << qvtest::tailFile(scheddLog());
            if (crash == 1)
                EXPECT_EQ(listed(), 2);
        } else {
            ASSERT_TRUE(qvtest::waitForLog(masterLog(), "restarted 5 times within an hour; not restarted again."))
                << qvtest::tailFile(masterLog());
            std::this_thread::sleep_for(std::chrono::seconds(1));
            EXPECT_EQ(qvtest::countInFile(masterLog(), started), 6);
        }
    }
    ASSERT_TRUE(master_.sendSignal(SIGTERM));
    ASSERT_TRUE(master_.wait(std::chrono::seconds(40))) << master_.describe();
    ASSERT_TRUE(master_.exited());
    EXPECT_EQ(master_.exitCode(), 0) << qvtest::tailFile(masterLog());
    for (int pid : cmPids)
        EXPECT_NE(kill(pid, 0), 0) << "pid " << pid << " still there";
    EXPECT_TRUE(qvtest::fileContains(masterLog(), "MASTER: stopped."));
}

// cm1 goes away: the schedd reports it after more than CENTRAL_MANAGER_TIMEOUT seconds, the
// master switches to cm2 (record file, CM_Notify) and the schedd follows it at once.
TEST_F(Master, SilentCentralManagerIsReplacedByTheAlternate)
{
    setLocal(local_ + "SCHEDD_INTERVAL = 2\nCENTRAL_MANAGER_TIMEOUT = 3\n");
    writeTwoCentralManagers();
    qvtest::ChildProcess cm1, cm2;
    ASSERT_TRUE(startCm(cm1, "cm1")) << cm1.describe();
    ASSERT_TRUE(startCm(cm2, "cm2")) << cm2.describe();
    ASSERT_TRUE(startMaster()) << master_.error();
    ASSERT_TRUE(qvtest::waitForLog(scheddLog(), "QUORV_SCHEDD STARTING UP")) << qvtest::tailFile(masterLog());
    ASSERT_TRUE(qvtest::waitForLog(cmLogOf("cm1"), "received SendQvMachine (19) from node1"))
        << qvtest::tailFile(scheddLog());
    EXPECT_EQ(qvtest::countInFile(masterLog(), "MASTER: started Quorv_negotiator"), 0);

    ASSERT_TRUE(cm1.sendSignal(SIGKILL));
    const std::string timedOut = "cmRecovery: CM \"cm1\" timed out after ";
    ASSERT_TRUE(qvtest::waitForLog(scheddLog(), timedOut, 1, std::chrono::seconds(40))) << qvtest::tailFile(scheddLog());
    EXPECT_GT(numbersAfter(scheddLog(), timedOut).front(), 3);
    ASSERT_TRUE(qvtest::waitForLog(masterLog(), "MASTER: central manager cm1 timed out; switching to cm2."))
        << qvtest::tailFile(masterLog());
    EXPECT_EQ(qvtest::readFile(tree_.sub("cm/Quorv_CM")), "cm2\n");
    struct stat st;
    ASSERT_EQ(stat(tree_.sub("cm/Quorv_CM").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The schedd follows CM_Notify at once: its machine record goes to cm2.
    EXPECT_TRUE(qvtest::waitForLog(scheddLog(), "CM_NOTIFY: Received new central manager cm2."))
        << qvtest::tailFile(scheddLog());
    EXPECT_TRUE(qvtest::waitForLog(cmLogOf("cm2"), "received SendQvMachine (19) from node1"))
        << qvtest::tailFile(cmLogOf("cm2"));
    // MasterCmChange for cm2 takes the same path: cm1 does not answer, cm2 stays. Only an
    // administrator may ask.
    if (qvtest::needProgram(qvtest::binPath("qvpeer")).empty()) {
        struct Case {
            const char* name;
            bool asTestUser;
            int answer;
        } cases[] = {{"administrator", false, 1}, {"other user", true, -3}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            if (c.asTestUser && !(qvtest::runningAsRoot() && qvtest::needTestUser().empty()))
                continue;
            std::string script = tree_.writeFile("change.txt", "code 204\nstring cm2\neor\nexpect-int " +
                                                                   std::to_string(c.answer) + "\n", 0644);
            qvtest::LaunchOptions o = cluster_.launch("qvpeer", "change.out");
            o.argv.insert(o.argv.end(), {"--kind", "1", "--bind", cluster_.address(), "--to", "node1", "--to-kind", "9", "--connect",
                                         cluster_.address() + ":" + std::to_string(cluster_.options().masterPort),
                                         script});
            o.asTestUser = c.asTestUser;
            std::string err;
            EXPECT_EQ(qvtest::runProgram(o, std::chrono::seconds(20), &err), 0)
                << err << qvtest::readFile(tree_.sub("change.out")) << qvtest::tailFile(masterLog());
        }
        EXPECT_TRUE(qvtest::waitForLog(masterLog(), "MASTER: no other central manager answers; keeping cm2."));
    }
    EXPECT_EQ(qvtest::readFile(tree_.sub("cm/Quorv_CM")), "cm2\n");

    ASSERT_TRUE(master_.sendSignal(SIGTERM));
    ASSERT_TRUE(master_.wait(std::chrono::seconds(40))) << master_.describe();
    EXPECT_EQ(master_.exitCode(), 0);

    // The next start follows the record: the schedd talks to cm2 from the start.
    std::string why;
    ASSERT_TRUE(cluster_.startSchedd(&why, qvtest::countInFile(scheddLog(), "QUORV_SCHEDD STARTING UP") + 1)) << why;
    EXPECT_TRUE(qvtest::waitForLog(cmLogOf("cm2"), "received ResetCM (22) from node1")) << qvtest::tailFile(cmLogOf("cm2"));
}

// Without a master the schedd runs on: CMtimeout is retried by its queue, and a new one goes
// out at most once per time-out period, not once per failed delivery.
TEST_F(Master, WithoutAMasterTheScheddRunsOn)
{
    setLocal(local_ + "SCHEDD_INTERVAL = 2\nCENTRAL_MANAGER_TIMEOUT = 3\n");
    writeTwoCentralManagers();
    qvtest::ChildProcess cm1;
    ASSERT_TRUE(startCm(cm1, "cm1")) << cm1.describe();
    std::string why;
    ASSERT_TRUE(cluster_.startSchedd(&why, 1)) << why;
    ASSERT_TRUE(qvtest::waitForLog(cmLogOf("cm1"), "received SendQvMachine (19) from node1"));
    ASSERT_TRUE(cm1.sendSignal(SIGKILL));
    auto t0 = Clock::now();
    const std::string timedOut = "cmRecovery: CM \"cm1\" timed out after ";
    ASSERT_TRUE(qvtest::waitForLog(scheddLog(), timedOut, 2, std::chrono::seconds(60))) << qvtest::tailFile(scheddLog());
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    int reports = qvtest::countInFile(scheddLog(), timedOut);
    EXPECT_LE(reports, static_cast<int>(seconds / 3) + 1);
    std::vector<int> silent = numbersAfter(scheddLog(), timedOut);
    EXPECT_GE(silent.back() - silent.front(), 3);
    // Every failed delivery of a CMtimeout is one line of the master's queue.
    std::string masterQueue = "Machine Queue port " + std::to_string(cluster_.options().masterPort) + ": ";
    EXPECT_GT(qvtest::countInFile(scheddLog(), masterQueue), reports) << qvtest::tailFile(scheddLog());
    EXPECT_TRUE(cluster_.schedd().running());
}

}  // namespace
