// The startd's orders to a running serial step: its signals to the real Quorv_starter and
// the orders on its command socket, what reaches the task's process group, the final
// state and text; a task that ignores the order is killed when the exit timer runs out.
#include <signal.h>

#include "qvtest/serial_step.h"

namespace {

using namespace qvtest::serial_step;

// The task records each signal it gets into sigs.txt; it ends on the first one unless the
// file "stay" exists in its directory (SIGXCPU it dies of).
const char kSignalTask[] =
    "#!/bin/sh\n"
    "for s in HUP INT QUIT TERM USR1 USR2; do\n"
    "  trap \"echo $s >> sigs.txt; [ -f stay ] || exit 1\" $s\n"
    "done\n"
    "trap 'echo XCPU >> sigs.txt; trap - XCPU; kill -XCPU $$' XCPU\n"
    "echo $$ > started.txt\n"
    "while [ ! -f go ]; do sleep 0.1; done\n"
    "exit 0\n";

class StarterOrders : public SerialStep {
protected:
    void SetUp() override
    {
        SerialStep::SetUp();
        if (IsSkipped())
            return;
        task_ = tree_.writeFile("task.sh", kSignalTask, 0755);
        starterEnv_["QV_TEST_EXIT_TIMER_SCALE"] = "60";   // two seconds
    }

    // Once the task runs: the order, then what else is to be done meanwhile.
    void whileTaskRuns(std::function<void()> order)
    {
        whileRunning_ = [this, order] {
            ASSERT_TRUE(qvtest::waitFor([&] {
                struct stat st;
                return lstat((work_ + "/started.txt").c_str(), &st) == 0;
            })) << log();
            order();
        };
    }

    void signalStarter(int sig) { ASSERT_EQ(kill(starter_->pid(), sig), 0); }
    int taskPid() const { return atoi(qvtest::readFile(work_ + "/started.txt").c_str()); }
    std::string signals() const { return qvtest::readFile(work_ + "/sigs.txt"); }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
    void waitLogged(const std::string& text)
    {
        ASSERT_TRUE(qvtest::waitFor([&] { return logged(text); })) << text << "\n" << log();
    }
};

// Each signal of the startd: the order it is, what the task's group gets, the final state.
TEST_F(StarterOrders, SignalsEndTheStep)
{
    struct Case {
        int sig;
        const char* got;     // the signal the task recorded
        int state;
        const char* text;    // the final status message
    };
    const std::vector<Case> cases = {
        {SIGINT, "TERM", 13, "Quorv_starter: Received remove order, step will be terminated."},
        {SIGQUIT, "QUIT", 13, "Quorv_starter: Received kill order, step will be terminated."},
        {SIGTERM, "TERM", 15, "Quorv_starter: Received vacate order, step will be terminated."},
        {SIGTSTP, "TERM", 15, "Quorv_starter: Received vacate order, step will be terminated."},
        {SIGUSR2, "TERM", 15, "Quorv_starter: Received flush order, step will be terminated."},
        {SIGHUP, "TERM", 12,
         "Quorv_starter: Received reject order, step will be terminated. Starter::handleSighup: Job is assigned "
         "to starter."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(strsignal(c.sig));
        ::unlink((work_ + "/sigs.txt").c_str());
        ::unlink((work_ + "/started.txt").c_str());
        qvtest::removeTree(exec_ + "/" + kStep);
        whileTaskRuns([&] { signalStarter(c.sig); });
        Options opt;
        opt.arguments = "";
        run(opt);
        std::string text = log();
        EXPECT_EQ(starter_->exitCode(), 0) << text;
        EXPECT_EQ(reported(), (std::vector<int>{2, 4, c.state})) << startdOut();
        EXPECT_NE(startdOut().find(std::string("status message ") + c.text), std::string::npos) << startdOut();
        EXPECT_EQ(signals(), std::string(c.got) + "\n") << text;
        EXPECT_NE(text.find("Terminating step with active process count = 1."), std::string::npos) << text;
    }
}

// A task that ignores the remove order: a second remove order and a hard limit are only
// logged; when the exit timer runs out the task is killed, and the step still ends
// through its epilog with its final status.
TEST_F(StarterOrders, ExitTimerKillsWhatIgnoresTheOrder)
{
    qvtest::writeFile(work_ + "/stay", "");
    std::string epilog = recorder("epilog", 0);
    whileTaskRuns([&] {
        signalStarter(SIGINT);
        waitLogged("Sending signal 15 to the serial process");
        ASSERT_TRUE(qvtest::waitFor([&] { return signals() == "TERM\n"; })) << log();
        signalStarter(SIGINT);
        waitLogged("node1.7.0 Remove order is being ignored, step is already in a terminated state (Removed).");
        // A limit on the step that is already over is only logged.
        EXPECT_EQ(sendCommand("limit", "code 78\nint 0\nint 17\nint 0\nint 200\nint 0\nint 100\neor\n"), 0);
        waitLogged("node1.7.0 hard cpu limit has been exceeded but is being ignored because step is already in a "
                   "terminated state (Removed).");
    });
    Options opt;
    opt.arguments = "";
    opt.config = "JOB_EPILOG = " + epilog + "\n";
    run(opt);
    std::string text = log();
    EXPECT_EQ(starter_->exitCode(), 0) << text;
    EXPECT_EQ(reported(), (std::vector<int>{2, 4, 13})) << startdOut();
    EXPECT_NE(text.find("node1.7.0 Timer waiting for all processes to terminated has expired."), std::string::npos)
        << text;
    EXPECT_NE(text.find("Sending signal 9 to the serial process"), std::string::npos) << text;
    EXPECT_EQ(signals(), "TERM\n") << text;
    EXPECT_TRUE(ran("epilog")) << text;
    EXPECT_NE(record("epilog").find("env: QUORV_JOB_STEP_EXIT_CODE=9\n"), std::string::npos) << record("epilog");
}

// CompleteJob on the command socket: the step ends Completed with no message of its own.
TEST_F(StarterOrders, CompleteJobOrder)
{
    whileTaskRuns([&] { EXPECT_EQ(sendCommand("complete", "code 89\neor\n"), 0); });
    Options opt;
    opt.arguments = "";
    run(opt);
    std::string text = log();
    EXPECT_EQ(starter_->exitCode(), 0) << text;
    EXPECT_EQ(reported(), (std::vector<int>{2, 4, 11})) << startdOut();
    EXPECT_NE(text.find("node1.7.0 Received complete job order."), std::string::npos) << text;
    EXPECT_EQ(signals(), "TERM\n") << text;
}

// Suspend and resume: the task's group is stopped and continued; the state goes to
// Suspended and back; the startd is sent nothing meanwhile.
TEST_F(StarterOrders, SuspendAndResume)
{
    whileTaskRuns([&] {
        signalStarter(SIGUSR1);
        waitLogged("node1.7.0 Suspending step with active process count = 1.");
        // The task stopped: its state in /proc is T.
        ASSERT_TRUE(qvtest::waitFor([&] {
            std::string st = qvtest::readFile("/proc/" + std::to_string(taskPid()) + "/stat");
            size_t p = st.rfind(')');
            return p != std::string::npos && st.compare(p + 2, 1, "T") == 0;
        })) << log();
        signalStarter(SIGCONT);
        waitLogged("node1.7.0 Resuming step with active process count = 1.");
        waitLogged("Step status changed from Suspended to Running Confirmed");
        qvtest::writeFile(work_ + "/go", "");
    });
    Options opt;
    opt.arguments = "";
    run(opt);
    std::string text = log();
    EXPECT_EQ(starter_->exitCode(), 0) << text;
    EXPECT_EQ(reported(), (std::vector<int>{2, 4, 11})) << startdOut();
    EXPECT_EQ(signals(), "") << text;
}

// JobLimit (78) from the startd: a hard limit ends the step Removed with SIGKILL; a soft one
// sends SIGXCPU to the master, which dies of it, and the step ends Removed; another type
// only records the limit.
TEST_F(StarterOrders, JobLimits)
{
    struct Case {
        int type;
        int state;
        const char* logged;    // in the starter's log
        const char* got;       // what the task recorded
    };
    const std::vector<Case> cases = {
        {0, 13, "Quorv_starter: Hard cpu limit exceeded. Soft limit 100, Hard limit 200", ""},
        {1, 13, "Quorv_starter: Soft cpu limit exceeded. Soft limit 100, Hard limit 200", "XCPU\n"},
        {7, 11, "Received JOB LIMIT command", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        ::unlink((work_ + "/sigs.txt").c_str());
        ::unlink((work_ + "/started.txt").c_str());
        ::unlink((work_ + "/go").c_str());
        qvtest::removeTree(exec_ + "/" + kStep);
        whileTaskRuns([&] {
            // Type, then the limit record: resource 17, hard 200, soft 100 (64-bit each).
            EXPECT_EQ(sendCommand("limit", "code 78\nint " + std::to_string(c.type) +
                                               "\nint 17\nint 0\nint 200\nint 0\nint 100\neor\n"),
                      0);
            waitLogged("Received JOB LIMIT command");
            if (c.type == 7)
                qvtest::writeFile(work_ + "/go", "");
        });
        Options opt;
        opt.arguments = "";
        run(opt);
        std::string text = log();
        EXPECT_EQ(starter_->exitCode(), 0) << text;
        EXPECT_EQ(reported(), (std::vector<int>{2, 4, c.state})) << startdOut();
        EXPECT_NE(text.find(c.logged), std::string::npos) << text;
        EXPECT_EQ(signals(), c.got) << text;
        EXPECT_EQ(text.find("Sending signal 9 to the serial process") != std::string::npos, c.type == 0) << text;
        if (c.type == 7) {
            EXPECT_EQ(text.find("limit exceeded"), std::string::npos) << text;
        }
    }
}

// A remove order while the administrator prolog runs: the prolog's group gets SIGTERM, its
// end leads to the epilog, and the step ends Removed.
TEST_F(StarterOrders, RemoveWhilePrologRuns)
{
    std::string epilog = recorder("epilog", 0);
    std::string sig = rec_ + "/prolog.sig";
    std::string prolog = tree_.writeFile("prolog.sh",
                                         "#!/bin/sh\ntrap 'echo TERM > " + sig + "; exit 1' TERM\necho > " + sig +
                                             ".ready\nwhile :; do sleep 0.1; done\n",
                                         0755);
    whileRunning_ = [&] {
        ASSERT_TRUE(qvtest::waitFor([&] {
            struct stat st;
            return lstat((sig + ".ready").c_str(), &st) == 0;
        })) << log();
        signalStarter(SIGINT);
    };
    Options opt;
    opt.schedd = false;
    opt.config = "JOB_PROLOG = " + prolog + "\nJOB_EPILOG = " + epilog + "\n";
    run(opt, 1, 0, false);
    std::string text = log();
    EXPECT_EQ(starter_->exitCode(), 0) << text;
    EXPECT_EQ(reported(), (std::vector<int>{13})) << startdOut();
    EXPECT_NE(text.find("Sending signal 15 to the prolog process"), std::string::npos) << text;
    EXPECT_EQ(qvtest::readFile(sig), "TERM\n");
    EXPECT_TRUE(ran("epilog")) << text;
    EXPECT_EQ(text.find("Using setpenv to start task"), std::string::npos) << text;
}

}  // namespace
