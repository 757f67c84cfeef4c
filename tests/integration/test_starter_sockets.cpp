// Quorv_starter run as root the way a startd runs it (-p 195 -c COMM [-s STEP] -C DIR, the
// daemon account qvdaemon as QUORV_USER), with qvpeer playing the startd: on the startd's
// Unix path $(COMM)/.startd_sun, on its TCP port, and as the sender of the startd's commands
// to the starter's own socket $(COMM)/.<pid>_startd_sun. Job fixtures come from a job
// command file through qvpeer mkjob; the job owner is the test user qvtest.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "qvtest/child_process.h"
#include "qvtest/loopback.h"
#include "qvtest/munge_fixture.h"
#include "qvtest/skip.h"
#include "qvtest/temp_tree.h"
#include "qvtest/wait.h"

namespace {

const char kStep[] = "node1.7.0";

// The startd's answer to SendJobStep: the step id read, 1, the job, the starter's 1.
std::string serveStep(const std::string& jobFile)
{
    return std::string("code 88\nexpect-string ") + kStep + "\nskip\nint 1\neor\nelem-file " +
           jobFile + "\neor\nexpect-int 1\n";
}

class StarterSockets : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("Quorv_starter"));
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvpeer"));
        QV_SKIP_UNLESS_DAEMON_USER();
        QV_SKIP_UNLESS_TEST_USER();
        ASSERT_TRUE(qvtest::daemonUser(daemon_));
        ASSERT_NE(range_.fixture(), 0);
        addr_ = range_.address(1);
        port_ = qvtest::freePort(addr_);
        ASSERT_NE(port_, 0);
        comm_ = tree_.mkdir("comm");
        logDir_ = tree_.mkdir("log");
        for (const std::string& d : {comm_, logDir_})
            ASSERT_EQ(chown(d.c_str(), daemon_.uid, daemon_.gid), 0) << d;
        jcf_ = tree_.writeFile("job.cmd", "# @ executable = /bin/true\n# @ queue\n");
        writeConfig("");
    }

    void writeConfig(const std::string& munge)
    {
        tree_.writeFile("etc/admin", "node1: type = machine\n       address = " + addr_ + "\n");
        config_ = tree_.writeFile("etc/Quorv_config",
                                  "ADMIN_FILE = " + tree_.sub("etc/admin") + "\n" +
                                      "COMM = " + comm_ + "\n" +
                                      "STARTER_LOG = " + logDir_ + "/StarterLog\n"
                                      "STARTER_DEBUG = D_STARTER D_PERF D_FULLDEBUG\n"
                                      "QUORV_USER = qvdaemon\n"
                                      "POLLING_FEQUENCY = 1\n"
                                      "STARTD_STREAM_PORT = " + std::to_string(port_) + "\n" +
                                      (munge.empty() ? "" : "MUNGE_SOCKET = " + munge + "\n"));
    }

    // A munged for the TCP cases (the starter and qvpeer both reach it through the
    // configuration).
    bool withMunge(std::string& why)
    {
        why = qvtest::needMunged();
        if (!why.empty())
            return false;
        qvtest::MungeFixture* m = qvtest::MungeFixture::shared(&why);
        if (m == nullptr)
            return false;
        writeConfig(m->socket());
        return true;
    }

    qvtest::LaunchOptions launch(const std::vector<std::string>& args, const std::string& out)
    {
        qvtest::LaunchOptions o;
        o.argv = args;
        o.env["QUORV_CONFIG"] = config_;
        o.env["QUORV_HOSTNAME"] = "node1";
        o.unsetEnv = {"QUORV_USER", "MUNGE_SOCKET"};
        o.stdoutPath = tree_.sub(out);
        return o;
    }

    // A job element for a JobStepCmd (route 0x45000080) or a SendJobStep reply (0x45000058).
    std::string mkjob(const std::string& id, const std::vector<std::string>& extra,
                      unsigned route = 0x45000080)
    {
        std::string file = tree_.sub("job." + std::to_string(++jobs_) + ".elem");
        qvtest::LaunchOptions o = launch({qvtest::binPath("qvpeer"), "mkjob", "--owner", "qvtest",
                                          "--id", id, "--route", std::to_string(route)},
                                         "job." + std::to_string(jobs_) + ".elem");
        o.argv.insert(o.argv.end(), extra.begin(), extra.end());
        o.argv.push_back(jcf_);
        std::string err;
        EXPECT_EQ(qvtest::runProgram(o, std::chrono::seconds(20), &err), 0) << err;
        return file;
    }

    // qvpeer as the startd on its Unix path; true once it listens.
    bool startdOnPath(qvtest::ChildProcess& p, const std::string& script)
    {
        std::string s = tree_.writeFile("startd." + std::to_string(++peers_) + ".txt", script);
        peerOut_ = "startd." + std::to_string(peers_) + ".out";
        if (!p.start(launch({qvtest::binPath("qvpeer"), "--kind", "4", "--name", "node1",
                             "--listen-unix", comm_ + "/.startd_sun", s},
                            peerOut_)))
            return false;
        return qvtest::waitFor([&] { return p.stdoutText().find("ready") != std::string::npos; });
    }

    // qvpeer as the startd on its TCP port.
    bool startdOnPort(qvtest::ChildProcess& p, const std::string& script)
    {
        std::string s = tree_.writeFile("startd." + std::to_string(++peers_) + ".txt", script);
        peerOut_ = "startd." + std::to_string(peers_) + ".out";
        if (!p.start(launch({qvtest::binPath("qvpeer"), "--kind", "4", "--name", "node1",
                             "--listen", addr_ + ":" + std::to_string(port_), s},
                            peerOut_)))
            return false;
        return qvtest::waitFor(
            [&] { return p.stdoutText().find("listening on") != std::string::npos; });
    }

    bool startStarter(qvtest::ChildProcess& s, const std::vector<std::string>& extra)
    {
        std::vector<std::string> args = {qvtest::binPath("Quorv_starter"), "-p", "195", "-c",
                                         comm_};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"-C", tree_.path()});
        return s.start(launch(args, "starter." + std::to_string(++starters_) + ".out"));
    }

    std::string logOf(const qvtest::ChildProcess& s) const
    {
        return logDir_ + "/StarterLog." + std::to_string(s.pid());
    }
    std::string commandSocket(const qvtest::ChildProcess& s) const
    {
        return comm_ + "/." + std::to_string(s.pid()) + "_startd_sun";
    }

    // Sends a script to the starter's command socket as the startd would; qvpeer's status.
    int send(const qvtest::ChildProcess& starter, const std::string& script, std::string* out = nullptr)
    {
        std::string s = tree_.writeFile("send." + std::to_string(++sends_) + ".txt", script);
        std::string o = "send." + std::to_string(sends_) + ".out";
        int rc = qvtest::runProgram(launch({qvtest::binPath("qvpeer"), "--kind", "4", "--name",
                                            "node1", "--unix", commandSocket(starter), s},
                                           o),
                                    std::chrono::seconds(30));
        if (out != nullptr)
            *out = qvtest::readFile(tree_.sub(o));
        return rc;
    }

    // A starter with step kStep of job type 2 (no job manager): waiting in its dispatcher.
    void waitingStarter(qvtest::ChildProcess& startd, qvtest::ChildProcess& starter)
    {
        std::string job = mkjob("node1.7", {"--job-type", "2"}, 0x45000058);
        ASSERT_TRUE(startdOnPath(startd, serveStep(job)));
        ASSERT_TRUE(startStarter(starter, {"-s", kStep}));
        ASSERT_TRUE(startd.wait()) << startd.describe();
        ASSERT_EQ(startd.exitCode(), 0) << startd.stdoutText();
        ASSERT_TRUE(qvtest::waitFor([&] {
            struct stat st;
            return lstat(commandSocket(starter).c_str(), &st) == 0;
        })) << qvtest::tailFile(logOf(starter));
    }

    std::string peerText() const { return qvtest::readFile(tree_.sub(peerOut_)); }

    qvtest::TempTree tree_{"starter-sockets"};
    qvtest::LoopbackRange range_;
    qvtest::TestUser daemon_;
    std::string addr_, comm_, logDir_, config_, jcf_, peerOut_;
    int port_ = 0, jobs_ = 0, peers_ = 0, starters_ = 0, sends_ = 0;
};

// -s STEP: SendJobStep on the startd's Unix path, and what the starter does with the answer.
TEST_F(StarterSockets, StepRequestTable)
{
    struct Case {
        const char* label;
        std::vector<std::string> jobArgs;   // empty: the startd refuses the step id
        int status;                         // -1: keeps running until SIGINT, then 0
        const char* line;
    };
    const std::vector<Case> cases = {
        {"type 2, no manager", {"--job-type", "2"}, -1,
         "STARTER received SIGINT before Job Manager is created.Exiting\n"},
        {"no task instance", {"--job-type", "2", "--no-tasks"}, 7,
         "Incomplete job data received from Startd. Exiting\n"},
        {"refused", {}, 7, "<Uninitialized Job> Request for job step from Startd failed.\n"},
    };
    for (const Case& c : cases) {
        std::string script = c.jobArgs.empty()
                                 ? std::string("code 88\nexpect-string ") + kStep + "\nskip\nint 0\neor\n"
                                 : serveStep(mkjob("node1.7", c.jobArgs, 0x45000058));
        qvtest::ChildProcess startd, starter;
        ASSERT_TRUE(startdOnPath(startd, script)) << c.label;
        ASSERT_TRUE(startStarter(starter, {"-s", kStep})) << c.label;
        ASSERT_TRUE(startd.wait()) << c.label;
        EXPECT_EQ(startd.exitCode(), 0) << c.label << "\n" << peerText();
        if (c.status < 0) {
            ASSERT_TRUE(qvtest::waitForLog(logOf(starter), "STARTER starting up")) << c.label;
            // Nothing ends it but the startd's signal.
            EXPECT_FALSE(starter.wait(std::chrono::milliseconds(1500))) << c.label;
            ASSERT_TRUE(starter.sendSignal(SIGINT));
        }
        ASSERT_TRUE(starter.wait()) << c.label;
        ASSERT_TRUE(starter.exited()) << c.label << starter.describe();
        EXPECT_EQ(starter.exitCode(), c.status < 0 ? 0 : c.status) << c.label;
        std::string log = qvtest::readFile(logOf(starter));
        EXPECT_NE(log.find(std::string("<Uninitialized Job> Sending request for job step, ") +
                           kStep + ".\n"),
                  std::string::npos)
            << c.label << "\n" << log;
        EXPECT_NE(log.find(c.line), std::string::npos) << c.label << "\n" << log;
        // One request: a refusal is not retried, a reply is not asked for twice.
        EXPECT_EQ(qvtest::countInFile(logOf(starter), "Sending request for job step"), 1) << c.label;
        EXPECT_EQ(log.find("retry_count"), std::string::npos) << c.label;
    }
}

// Without -s: AvailableStarter carries the pid; JobStepCmd pushes the step.
TEST_F(StarterSockets, PushedSteps)
{
    qvtest::ChildProcess startd, starter;
    ASSERT_TRUE(startdOnPath(startd, "code 129\nread-int\n"));
    ASSERT_TRUE(startStarter(starter, {}));
    ASSERT_TRUE(startd.wait());
    EXPECT_EQ(startd.exitCode(), 0) << peerText();
    EXPECT_NE(peerText().find("int " + std::to_string(starter.pid()) + "\n"), std::string::npos)
        << peerText();
    ASSERT_TRUE(qvtest::waitForLog(logOf(starter), "Sending starter pid"));

    // SIGHUP while waiting: the configuration is read again.
    ASSERT_TRUE(starter.sendSignal(SIGHUP));
    EXPECT_TRUE(qvtest::waitForLog(logOf(starter), "<Uninitialized Job> ********** STARTER reconfig ***********"))
        << qvtest::tailFile(logOf(starter));

    std::string job7 = mkjob("node1.7", {"--job-type", "2"});
    std::string job8 = mkjob("node1.8", {"--job-type", "2"});
    std::string out;
    EXPECT_EQ(send(starter, "code 128\nelem-file " + job7 + "\neor\nexpect-int 1\n", &out), 0) << out;
    ASSERT_TRUE(qvtest::waitForLog(logOf(starter), "@@@ JobStepCmd jobid node1.7"));
    // The same job again: acknowledged only.
    EXPECT_EQ(send(starter, "code 128\nelem-file " + job7 + "\neor\nexpect-int 1", &out), 0) << out;
    // Another job: no acknowledgement, both named.
    EXPECT_EQ(send(starter, "code 128\nelem-file " + job8 + "\neor\nexpect-eof\n", &out), 0) << out;
    EXPECT_TRUE(qvtest::waitForLog(logOf(starter),
                                   "node1.7.0 Received job step node1.8.0 from Startd while "
                                   "processing another job step node1.7.0."))
        << qvtest::tailFile(logOf(starter));
    EXPECT_EQ(qvtest::countInFile(logOf(starter), "Received JOB STEP command."), 3);
    EXPECT_FALSE(starter.wait(std::chrono::milliseconds(500)));
    ASSERT_TRUE(starter.sendSignal(SIGINT));
    ASSERT_TRUE(starter.wait());
    EXPECT_EQ(starter.exitCode(), 0);

    // A pushed step with an empty id ends the starter with 6.
    qvtest::ChildProcess startd2, starter2;
    ASSERT_TRUE(startdOnPath(startd2, "code 129\nread-int\n"));
    ASSERT_TRUE(startStarter(starter2, {}));
    ASSERT_TRUE(startd2.wait());
    std::string empty = mkjob("node1.9", {"--job-type", "2", "--step-id", ""});
    send(starter2, "code 128\nelem-file " + empty + "\neor\nexpect-int 1\n", &out);
    ASSERT_TRUE(starter2.wait()) << starter2.describe();
    EXPECT_EQ(starter2.exitCode(), 6) << qvtest::readFile(logOf(starter2));
    EXPECT_TRUE(qvtest::fileContains(logOf(starter2), "Step id of received Job is not valid. Exiting"));
}

// The startd's commands on the starter's own socket, while no job manager exists.
TEST_F(StarterSockets, InboundCommands)
{
    qvtest::ChildProcess startd, starter;
    waitingStarter(startd, starter);
    if (HasFatalFailure())
        return;
    std::string out;
    // Ping answers 1 and nothing else.
    EXPECT_EQ(send(starter, "code 75\neor\nexpect-int 1\ncode 0\neor\nexpect-eof\n", &out), 0) << out;
    // QueryJob without a full job: only the integer element 9.
    EXPECT_EQ(send(starter, "code 31\nelem-int 0\neor\nexpect-elem-int 9\ncode 0\neor\nexpect-eof\n", &out), 0)
        << out;
    // MoveSpoolJobsCmd without a job manager: both lines, acknowledged.
    EXPECT_EQ(send(starter, "code 156\nstring node2\neor\nexpect-int 1\n", &out), 0) << out;
    EXPECT_TRUE(qvtest::waitForLog(logOf(starter), "(MOVE_SPOOL_JOBS) node1.7.0 Could not obtain job object for step node1.7.0."));
    EXPECT_TRUE(qvtest::waitForLog(logOf(starter), "(MOVE_SPOOL_JOBS) node1.7.0 Could not obtain status manager for step node1.7.0."));

    // Each code reaches its class: its "@@@ " line; a reply owed without a manager is 0.
    struct Case {
        const char* script;
        const char* perf;
    };
    const Case cases[] = {
        {"code 64\neor", "@@@ InitiateExecutable stepid node1.7.0"},
        {"code 89\neor", "@@@ CompleteJob node1.7.0"},
        {"code 95\neor", "@@@ JobPreempt stepid node1.7.0"},
        {"code 96\neor", "@@@ JobResume stepid node1.7.0"},
        {"code 78\nint 3\nint 18\nint -1\nint -1\nint 0\nint 60\neor", "@@@ JobLimit stepid node1.7.0"},
        {"code 87\nint 4242\nstring no exec\neor\nexpect-int 0", "@@@ StarterFailure node1.7.0"},
        {"code 122\nint 0\neor\nexpect-int 0", "@@@ TaskInstancePidsUpdateCmd stepid node1.7.0"},
        {"code 163\nint 4000\nstring node2\neor", "@@@ SendMasterPortCmd stepid node1.7.0"},
        {"code 168\nint 1\nint 0\nint 0\neor", "@@@ SendTaskStatusCmd stepid node1.7.0"},
        {"code 88\neor\nexpect-eof", "@@@ SendJob stepid node1.7.0"},
        {"code 75\neor\nexpect-int 1", "@@@ Ping"},
    };
    for (const Case& c : cases) {
        std::string script = c.script;
        // The end of transmission, unless the starter has closed the connection.
        script += script.find("expect-eof") == std::string::npos ? "\ncode 0\neor\n" : "\n";
        EXPECT_EQ(send(starter, script, &out), 0) << c.script << out;
        EXPECT_TRUE(qvtest::waitForLog(logOf(starter), c.perf)) << c.perf << qvtest::tailFile(logOf(starter));
    }
    // A negative task count is refused before anything else is read.
    EXPECT_EQ(send(starter, "code 122\nint -1\neor\nexpect-eof\n", &out), 0) << out;
    EXPECT_TRUE(qvtest::waitForLog(logOf(starter), "Task instance count -1 from tavo is not valid"));
    // Still serving.
    EXPECT_EQ(send(starter, "code 75\neor\nexpect-int 1", &out), 0) << out;
    ASSERT_TRUE(starter.sendSignal(SIGINT));
    ASSERT_TRUE(starter.wait());
    EXPECT_EQ(starter.exitCode(), 0);
}

// The command socket: 0600, the daemon account's; a user's connection is refused.
TEST_F(StarterSockets, CommandSocketRefusesUsers)
{
    qvtest::ChildProcess startd, starter;
    waitingStarter(startd, starter);
    if (HasFatalFailure())
        return;
    struct stat st;
    ASSERT_EQ(lstat(commandSocket(starter).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, daemon_.uid);
    // Even with the file opened to it, the test user is refused by its kernel identity.
    ASSERT_EQ(chmod(commandSocket(starter).c_str(), 0666), 0);
    std::string s = tree_.writeFile("user.txt", "code 75\neor\nexpect-int 1\n");
    qvtest::LaunchOptions o = launch({qvtest::binPath("qvpeer"), "--kind", "1", "--unix",
                                      commandSocket(starter), s},
                                     "user.out");
    o.asTestUser = true;
    EXPECT_NE(qvtest::runProgram(o, std::chrono::seconds(30)), 0);
    EXPECT_TRUE(qvtest::waitForLog(logOf(starter), "connection from Unix-domain socket refused"))
        << qvtest::tailFile(logOf(starter));
    ASSERT_TRUE(starter.sendSignal(SIGINT));
    ASSERT_TRUE(starter.wait());
}

// A communication directory others may write: no socket in it, nothing sent, exit 7.
TEST_F(StarterSockets, UnsafeCommDirectory)
{
    ASSERT_EQ(chmod(comm_.c_str(), 0777), 0);
    qvtest::ChildProcess starter;
    ASSERT_TRUE(startStarter(starter, {"-s", kStep}));
    ASSERT_TRUE(starter.wait());
    EXPECT_EQ(starter.exitCode(), 7);
    EXPECT_TRUE(qvtest::fileContains(logOf(starter), "it must not be writable by others"));
    EXPECT_TRUE(qvtest::listDir(comm_).empty());
}

// Nobody on the Unix path: four attempts there, then the startd's TCP port (MUNGE, the
// daemon account); nobody on either: four more, exit 7.
TEST_F(StarterSockets, UnixPathFallsBackToPort)
{
    std::string why;
    if (!withMunge(why))
        GTEST_SKIP() << why;
    std::string job = mkjob("node1.7", {"--job-type", "2"}, 0x45000058);
    const std::string path = comm_ + "/.startd_sun";
    for (bool peer : {true, false}) {
        qvtest::ChildProcess startd, starter;
        if (peer) {
            ASSERT_TRUE(startdOnPort(startd, serveStep(job)));
        }
        ASSERT_TRUE(startStarter(starter, {"-s", kStep}));
        if (peer) {
            ASSERT_TRUE(startd.wait()) << peerText();
            EXPECT_EQ(startd.exitCode(), 0) << peerText();
            EXPECT_NE(peerText().find("kind 5 machine node1 uid " + std::to_string(daemon_.uid)),
                      std::string::npos)
                << peerText();
            ASSERT_TRUE(qvtest::waitForLog(logOf(starter), "STARTER starting up"));
            ASSERT_TRUE(starter.sendSignal(SIGINT));
        }
        ASSERT_TRUE(starter.wait());
        EXPECT_EQ(starter.exitCode(), peer ? 0 : 7);
        std::string log = qvtest::readFile(logOf(starter));
        for (int i = 1; i <= 4; i++)
            EXPECT_EQ(qvtest::countInFile(logOf(starter),
                                          "<Uninitialized Job> SendJobStep outbound transaction "
                                          "failed, retry_count=" + std::to_string(i) + "."),
                      peer ? 1 : 2)
                << i << "\n" << log;
        EXPECT_EQ(qvtest::countInFile(logOf(starter), "retry_count=5."), 0);
        EXPECT_TRUE(qvtest::fileContains(logOf(starter),
                                         "<Uninitialized Job> Failed to transmit SendJobStep "
                                         "outbound transaction to path " + path + "."))
            << log;
        EXPECT_EQ(qvtest::fileContains(logOf(starter),
                                       "<Uninitialized Job> Failed to transmit SendJobStep "
                                       "outbound transaction to port " + std::to_string(port_) + "."),
                  !peer)
            << log;
        if (!peer) {
            EXPECT_TRUE(qvtest::fileContains(logOf(starter), "Cannot receive job data from Startd. Exiting"));
        }
    }
}

// No step pushed and the startd gone (the starter's parent is init): the orphan timer
// (POLLING_FEQUENCY 1) ends it, and its log file goes with it.
TEST_F(StarterSockets, OrphanedStarterEnds)
{
    qvtest::ChildProcess startd, shell;
    ASSERT_TRUE(startdOnPath(startd, "code 129\nread-int\n"));
    // The starter's parent shell ends at once: init inherits the starter.
    std::string cmd = "'" + qvtest::binPath("Quorv_starter") + "' -p 195 -c '" + comm_ + "' -C '" +
                      tree_.path() + "' </dev/null >/dev/null 2>&1 &";
    ASSERT_TRUE(shell.start(launch({"/bin/sh", "-c", cmd}, "shell.out")));
    ASSERT_TRUE(shell.wait());
    ASSERT_TRUE(startd.wait()) << peerText();
    std::string text = peerText();
    size_t at = text.find("int ");
    ASSERT_NE(at, std::string::npos) << text;
    pid_t pid = static_cast<pid_t>(std::stoi(text.substr(at + 4)));
    std::string stat = qvtest::readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    int ppid = 0;
    char state = 0;
    if (close == std::string::npos || sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 ||
        ppid != 1) {
        kill(pid, SIGTERM);
        GTEST_SKIP() << "an orphan's parent here is " << ppid << ", not init";
    }
    std::string log = logDir_ + "/StarterLog." + std::to_string(pid);
    EXPECT_TRUE(qvtest::waitFor([&] { return kill(pid, 0) != 0; })) << qvtest::tailFile(log);
    struct stat st;
    EXPECT_NE(lstat(log.c_str(), &st), 0) << "the orphan's log stays";
    EXPECT_FALSE(qvtest::waitFor([&] { return !qvtest::listDir(comm_).empty(); }, std::chrono::milliseconds(100)));
}

}  // namespace
