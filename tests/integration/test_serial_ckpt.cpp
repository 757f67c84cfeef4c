// Checkpoint orders to a running serial step through the real Quorv_starter: the request to
// the startd (qvpeer), the checkpoint program (qvckptstarter) run as the owner, the events
// the startd is sent, and what happens to the step afterwards.
#include <signal.h>

#include "qvapi/status_file.h"
#include "qvtest/serial_step.h"

namespace {

using namespace qvtest::serial_step;

// The task records each signal it gets into sigs.txt and ends on it; else it runs until
// the file "go" exists.
const char kCkptTask[] =
    "#!/bin/sh\n"
    "for s in INT TERM USR1; do\n"
    "  trap \"echo $s >> sigs.txt; exit 1\" $s\n"
    "done\n"
    "echo $$ > started.txt\n"
    "while [ ! -f go ]; do sleep 0.1; done\n"
    "exit 0\n";

const char kRequestYes[] = "code 93\nread-elem\nint 1\neor\n";
const char kRequestNo[] = "code 93\nread-elem\nint 0\neor\n";
const char kEvent[] = "code 93\nread-elem\n";

class SerialCkpt : public SerialStep {
protected:
    void SetUp() override
    {
        SerialStep::SetUp();
        if (IsSkipped())
            return;
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvckptstarter"));
        task_ = tree_.writeFile("task.sh", kCkptTask, 0755);
        starterEnv_["QV_TEST_EXIT_TIMER_SCALE"] = "60";
        base_ = work_ + "/ck";
    }

    // The startd's part: the step, Set Up and Running Confirmed, the checkpoint sections,
    // then UserTasksTerminated and the final status.
    std::string startd(const std::string& job, const std::string& ckpt)
    {
        return std::string("code 88\nexpect-string ") + kStep + "\nskip\nint 1\neor\nelem-file " + job +
               "\neor\nexpect-int 1\n" + "code 63\nread-status\nint 1\neor\ncode 63\nread-status\nint 1\neor\n" + ckpt +
               "code 117\nexpect-string " + kStep + "\nskip\nint 1\neor\ncode 63\nread-status\nint 1\neor\n";
    }

    // Runs the step; once it is running (confirmed to the startd), during() runs.
    void runCkpt(const std::string& ckptSections, int ckptMode, std::function<void()> during,
                 const std::string& programMode = "")
    {
        Options opt;
        opt.arguments = "";
        opt.jobArgs = {"--ckpt-mode", std::to_string(ckptMode)};
        opt.jcfExtra = "# @ ckpt_file = " + base_ + "\n";
        if (!programMode.empty())
            opt.jcfExtra += "# @ environment = QV_TEST_CKPT_FAIL=" + programMode + "\n";
        opt.config = "STARTER_DEBUG = D_STARTER D_FULLDEBUG D_JOB D_PERF D_CKPT\n";
        // The job file is made by run(); the startd script names it, so it is made first.
        std::string job = tree_.sub("job.elem");
        opt.startdScript = startd(job, ckptSections);
        whileRunning_ = [this, during] {
            ASSERT_TRUE(qvtest::waitFor([&] { return startdOut().find("status state 4") != std::string::npos; }))
                << log();
            ASSERT_TRUE(qvtest::waitFor([&] {
                struct stat st;
                return lstat((work_ + "/started.txt").c_str(), &st) == 0;
            })) << log();
            during();
        };
        run(opt);
    }

    void order(int type)
    {
        std::string file = tree_.sub("order" + std::to_string(type) + ".elem");
        qvtest::LaunchOptions o =
            launch({qvtest::binPath("qvpeer"), "mkckpt", "order", "--type", std::to_string(type)},
                   "order" + std::to_string(type) + ".elem");
        ASSERT_EQ(qvtest::runProgram(o), 0);
        EXPECT_EQ(sendCommand("ckpt", "code 94\nelem-file " + file + "\neor\n"), 0);
    }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
    void waitLogged(const std::string& text, size_t count = 1)
    {
        ASSERT_TRUE(qvtest::waitFor([&] {
            std::string t = log();
            size_t n = 0;
            for (size_t p = t.find(text); p != std::string::npos; p = t.find(text, p + 1))
                n++;
            return n >= count;
        })) << text << "\n" << log();
    }
    void finishTask() { qvtest::writeFile(work_ + "/go", ""); }
    std::string signals() const { return qvtest::readFile(work_ + "/sigs.txt"); }
    // The checkpoint events the startd got, one line each.
    std::vector<std::string> events() const
    {
        std::vector<std::string> out;
        std::istringstream in(startdOut());
        std::string line;
        while (std::getline(in, line))
            if (line.compare(0, 11, "ckpt-event ") == 0)
                out.push_back(line);
        return out;
    }
    static bool has(const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; }

    std::string base_;
};

// Two type-1 orders: each is asked for, run as the owner in its own group, reported with
// rc 0; the step keeps running. The first writes base.0 (no checkpoint yet), the second
// base.1 with base.0 as its old file.
TEST_F(SerialCkpt, CheckpointAndContinueAlternatesFiles)
{
    runCkpt(std::string(kRequestYes) + kEvent + kRequestYes + kEvent, 0, [&] {
        order(1);
        waitLogged("Checkpoint start process (");
        order(1);
        waitLogged("Checkpoint start process (", 2);
        finishTask();
    });
    std::string text = log();
    EXPECT_EQ(starter_->exitCode(), 0) << text;
    std::vector<std::string> ev = events();
    ASSERT_EQ(ev.size(), 4u) << startdOut();
    EXPECT_TRUE(has(ev[0], "kind 0 ")) << ev[0];
    EXPECT_TRUE(has(ev[1], "kind 3 rc 0 ")) << ev[1];
    EXPECT_TRUE(has(ev[1], "checkpoint written to " + base_ + ".0")) << ev[1];
    EXPECT_TRUE(has(ev[3], "kind 3 rc 0 ")) << ev[3];
    EXPECT_EQ(reported().back(), 11) << startdOut();
    EXPECT_EQ(signals(), "") << text;

    std::string first = qvtest::readFile(base_ + ".0");
    EXPECT_NE(first.find("argv[1]=" + base_ + ".0\nargv[2]=" + base_ + ".err\nargv[3]=" + base_ +
                         ".1\nargv[4]=continue\n"),
              std::string::npos)
        << first;
    EXPECT_NE(first.find("uid=" + std::to_string(owner_.uid) + " "), std::string::npos) << first;
    EXPECT_NE(first.find("old_exists=0\n"), std::string::npos) << first;
    // Its own process group.
    size_t pid = first.find(" pid="), pgid = first.find(" pgid=");
    ASSERT_NE(pid, std::string::npos);
    EXPECT_EQ(atoi(first.c_str() + pid + 5), atoi(first.c_str() + pgid + 6)) << first;
    std::string second = qvtest::readFile(base_ + ".1");
    EXPECT_NE(second.find("argv[1]=" + base_ + ".1\nargv[2]=" + base_ + ".err\nargv[3]=" + base_ + ".0\n"),
              std::string::npos)
        << second;
    EXPECT_NE(second.find("old_exists=1\n"), std::string::npos) << second;
    EXPECT_NE(text.find("Request to checkpoint was accepted by Startd."), std::string::npos) << text;
}

// After a successful checkpoint: type 2 removes the step with SIGTERM, 3 and 4 vacate it
// with signal 10.
TEST_F(SerialCkpt, ActionAfterCheckpoint)
{
    struct Case {
        int type;
        int state;
        const char* sig;
        const char* flag;
    };
    const Case cases[] = {{2, 13, "TERM\n", "terminate"}, {3, 15, "USR1\n", "terminate"}, {4, 15, "USR1\n", "terminate"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        ::unlink((work_ + "/sigs.txt").c_str());
        ::unlink((work_ + "/started.txt").c_str());
        ::unlink((base_ + ".0").c_str());
        qvtest::removeTree(exec_ + "/" + kStep);
        runCkpt(std::string(kRequestYes) + kEvent, 0, [&] { order(c.type); });
        std::string text = log();
        EXPECT_EQ(starter_->exitCode(), 0) << text;
        EXPECT_EQ(reported(), (std::vector<int>{2, 4, c.state})) << startdOut();
        EXPECT_EQ(signals(), c.sig) << text;
        EXPECT_NE(qvtest::readFile(base_ + ".0").find(std::string("argv[4]=") + c.flag + "\n"), std::string::npos);
    }
}

// Refusals: denied by the startd, and checkpointing not enabled (nothing is asked then);
// each a kind-4 event with its text, and the step runs on.
TEST_F(SerialCkpt, RefusalsAreReported)
{
    struct Case {
        int mode;
        std::string sections;
        const char* text;
        const char* logText;
    };
    const Case cases[] = {
        {0, std::string(kRequestNo) + kEvent,
         "Request to checkpoint job step node1.7.0 is ignored, a checkpoint is pending or already in progress.",
         "Request to checkpoint was denied by Startd."},
        {2, kEvent, "Request to checkpoint job step node1.7.0 is ignored because checkpointing is not enabled for the "
                    "job step.",
         "Checkpoint request failed for the following reason:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ::unlink((work_ + "/started.txt").c_str());
        ::unlink((work_ + "/go").c_str());
        qvtest::removeTree(exec_ + "/" + kStep);
        runCkpt(c.sections, c.mode, [&] {
            order(1);
            waitLogged("Checkpoint request failed for the following reason:");
            finishTask();
        });
        std::string text = log();
        EXPECT_EQ(starter_->exitCode(), 0) << text;
        std::vector<std::string> ev = events();
        ASSERT_FALSE(ev.empty()) << startdOut();
        EXPECT_TRUE(has(ev.back(), "kind 4 ")) << ev.back();
        EXPECT_TRUE(has(ev.back(), std::string("Quorv_starter: ") + c.text)) << ev.back();
        EXPECT_NE(text.find(c.logText), std::string::npos) << text;
        EXPECT_EQ(reported().back(), 11) << startdOut();
        struct stat st;
        EXPECT_NE(lstat((base_ + ".0").c_str(), &st), 0);
    }
}

// A startd that takes the request and closes without an answer on every attempt, on its
// Unix path and then on its TCP port (nothing listens there): the request fails with the
// "cannot be sent" text and the step runs on.
TEST_F(SerialCkpt, RequestThatCannotReachTheStartd)
{
    std::string dropped;
    for (int i = 0; i < 4; i++)
        dropped += "code 93\nread-elem\nclose\n";
    bool wasRunning = false;
    runCkpt(dropped, 0, [&] {
        order(1);
        waitLogged("Checkpoint request failed for the following reason:");
        struct stat st;
        wasRunning = lstat((work_ + "/sigs.txt").c_str(), &st) != 0;
        // Every later report goes to the TCP port too: the scripted startd has nothing more.
        startd_->stop();
        finishTask();
    });
    std::string text = log();
    EXPECT_TRUE(wasRunning) << signals();
    EXPECT_NE(text.find("Request to checkpoint job step node1.7.0 failed because the checkpoint order cannot be "
                        "sent to the Startd on node node1."),
              std::string::npos)
        << text;
    struct stat st;
    EXPECT_NE(lstat((base_ + ".0").c_str(), &st), 0);
}

// What the checkpoint program reports: a header cut short after 6 bytes gives its first
// word as the return code and no error words, whether its output or its exit ends first; a
// return code from the header; a program killed by signal 9 fails with -1. The step runs on.
TEST_F(SerialCkpt, ProgramResults)
{
    struct Case {
        const char* mode;
        const char* event;
    };
    const Case cases[] = {
        {"short", "kind 3 rc 5 primary 0 "},
        {"short-eof", "kind 3 rc 5 primary 0 "},
        {"short-exit", "kind 3 rc 5 primary 0 "},
        {"rc=7", "kind 3 rc 7 primary 1 "},
        {"killed", "kind 3 rc -1 primary 0 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ::unlink((work_ + "/started.txt").c_str());
        ::unlink((work_ + "/go").c_str());
        qvtest::removeTree(exec_ + "/" + kStep);
        runCkpt(std::string(kRequestYes) + kEvent, 0,
                [&] {
                    order(1);
                    waitLogged("Checkpoint start process (");
                    finishTask();
                },
                c.mode);
        std::string text = log();
        EXPECT_EQ(starter_->exitCode(), 0) << text;
        std::vector<std::string> ev = events();
        ASSERT_EQ(ev.size(), 2u) << startdOut();
        EXPECT_TRUE(has(ev[1], c.event)) << ev[1];
        if (std::string(c.mode) == "killed")
            EXPECT_TRUE(has(ev[1], "Checkpoint operation failed because the process initiating the checkpoint "
                                   "terminated abnormally (exit code = 0 signal = 9)."))
                << ev[1];
        // Delivered once.
        size_t n = 0;
        for (size_t p = text.find("Checkpoint start process ("); p != std::string::npos;
             p = text.find("Checkpoint start process (", p + 1))
            n++;
        EXPECT_EQ(n, 1u) << text;
        EXPECT_EQ(reported().back(), 11) << startdOut();
    }
}

// Abort (type 6): without a checkpoint program only a log line; with one, SIGINT to it.
// A second order while the program runs is refused without asking the startd.
TEST_F(SerialCkpt, AbortInterruptsTheProgram)
{
    runCkpt(std::string(kRequestYes) + kEvent + kEvent, 0,
            [&] {
                order(6);
                waitLogged("Request to abort checkpoint operation is ignored, job step is not currently "
                           "checkpointing.");
                order(1);
                waitLogged("Checkpoint program, ");
                order(1);
                waitLogged("Checkpoint can not be started for the following reason");
                order(6);
                waitLogged("Checkpoint start process (");
                finishTask();
            },
            "wait");
    std::string text = log();
    EXPECT_EQ(starter_->exitCode(), 0) << text;
    EXPECT_NE(text.find("to checkpoint starter process ("), std::string::npos) << text;
    EXPECT_NE(text.find("Sending 2 to checkpoint starter process"), std::string::npos) << text;
    std::vector<std::string> ev = events();
    ASSERT_EQ(ev.size(), 3u) << startdOut();
    EXPECT_TRUE(has(ev[1], "kind 4 ")) << ev[1];
    EXPECT_TRUE(has(ev[1], "Quorv_starter: Request to checkpoint job step node1.7.0 is ignored, a checkpoint is "
                           "pending or already in progress."))
        << ev[1];
    EXPECT_TRUE(has(ev[2], "kind 3 rc 2 primary 4 ")) << ev[2];
    EXPECT_NE(qvtest::readFile(base_ + ".0").find("signal=2\n"), std::string::npos);
}

// Events that come in on the command socket: a request on the node of the master task is
// answered 1 without asking the startd; an end event while the starter's own checkpoint
// program runs is dropped (the program reports the end).
TEST_F(SerialCkpt, IncomingEvents)
{
    runCkpt(std::string(kRequestYes) + kEvent, 0,
            [&] {
                std::string req = tree_.sub("req.elem"), end = tree_.sub("end.elem");
                ASSERT_EQ(qvtest::runProgram(launch({qvtest::binPath("qvpeer"), "mkckpt", "event", "--kind", "0",
                                                     "--step", kStep, "--start", "100"},
                                                    "req.elem")),
                          0);
                ASSERT_EQ(qvtest::runProgram(launch({qvtest::binPath("qvpeer"), "mkckpt", "event", "--kind", "2",
                                                     "--step", kStep, "--rc", "0"},
                                                    "end.elem")),
                          0);
                EXPECT_EQ(sendCommand("req", "code 93\nelem-file " + req + "\neor\nexpect-int 1\n"), 0);
                order(1);
                waitLogged("Checkpoint program, ");
                EXPECT_EQ(sendCommand("end", "code 93\nelem-file " + end + "\neor\n"), 0);
                waitLogged("Checkpoint end event dropped");
                order(6);
                waitLogged("Checkpoint start process (");
                finishTask();
            },
            "wait");
    std::string text = log();
    EXPECT_EQ(starter_->exitCode(), 0) << text;
    std::vector<std::string> ev = events();
    // Only the order's own request and end reached the startd.
    ASSERT_EQ(ev.size(), 2u) << startdOut();
    EXPECT_TRUE(has(ev[0], "kind 0 ")) << ev[0];
    EXPECT_TRUE(has(ev[1], "kind 3 rc 2 ")) << ev[1];
}

// The checkpoint records of the status file: right after the start the pending flag, the
// request time and an end time and return code of 0; at the end the program's result.
TEST_F(SerialCkpt, StatusFileRecords)
{
    // A record's last value, -1 while it is missing.
    auto rec = [&](int code) {
        StatusFile f(string(exec_.c_str()), string(kStep), daemon_.uid, daemon_.gid);
        int v = -1;
        return f.restore(code, v) == 0 ? v : -1;
    };
    int pending = -1, start = -1, end = -1, rc = -1;
    runCkpt(std::string(kRequestYes) + kEvent, 0,
            [&] {
                order(1);
                ASSERT_TRUE(qvtest::waitFor([&] { return rec(22) != -1; })) << log();
                pending = rec(19);
                start = rec(20);
                end = rec(21);
                rc = rec(22);
                order(6);
                ASSERT_TRUE(qvtest::waitFor([&] { return rec(22) == 2; })) << log();
                EXPECT_EQ(rec(19), 0);
                EXPECT_GE(rec(21), start);
                finishTask();
            },
            "wait");
    EXPECT_EQ(starter_->exitCode(), 0) << log();
    EXPECT_EQ(pending, 1);
    EXPECT_GT(start, 0);
    EXPECT_EQ(end, 0);
    EXPECT_EQ(rc, 0);
}

// A suspended step is not running: the refusal names its state. The step runs on.
TEST_F(SerialCkpt, NotRunningWhenSuspended)
{
    const std::string refusal = "Quorv_starter: Request to checkpoint job step node1.7.0 is ignored because the job "
                                "step is not running, current state = Suspended.";
    runCkpt(kEvent, 0, [&] {
        ASSERT_EQ(kill(starter_->pid(), SIGUSR1), 0);
        waitLogged("Suspending step with active process count = 1.");
        order(1);
        waitLogged("Checkpoint request failed for the following reason:");
        ASSERT_EQ(kill(starter_->pid(), SIGCONT), 0);
        waitLogged("Resuming step with active process count = 1.");
        finishTask();
    });
    std::string text = log();
    EXPECT_EQ(starter_->exitCode(), 0) << text;
    EXPECT_TRUE(logged("Checkpoint request failed for the following reason:\n " + refusal)) << text;
    std::vector<std::string> ev = events();
    ASSERT_EQ(ev.size(), 1u) << startdOut();
    EXPECT_TRUE(has(ev[0], "kind 4 ")) << ev[0];
    EXPECT_TRUE(has(ev[0], refusal)) << ev[0];
    EXPECT_EQ(reported().back(), 11) << startdOut();
    EXPECT_FALSE(logged("Checkpoint program, ")) << text;
}

// A failed checkpoint of type 2 (return code 7) leaves the step running: it ends Completed
// with no signal. A flush (SIGUSR2) of a running checkpointable step checkpoints with
// "terminate" and then vacates it with signal 10.
TEST_F(SerialCkpt, FailedRemoveAndFlush)
{
    struct Case {
        const char* name;
        const char* mode;
        bool flush;
        int state;
        const char* sig;
        const char* event;
    };
    const Case cases[] = {
        {"failed type 2", "rc=7", false, 11, "", "kind 3 rc 7 "},
        {"flush", "", true, 15, "USR1\n", "kind 3 rc 0 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink((work_ + "/sigs.txt").c_str());
        ::unlink((work_ + "/started.txt").c_str());
        ::unlink((work_ + "/go").c_str());
        ::unlink((base_ + ".0").c_str());
        qvtest::removeTree(exec_ + "/" + kStep);
        runCkpt(std::string(kRequestYes) + kEvent, 0,
                [&] {
                    if (c.flush)
                        ASSERT_EQ(kill(starter_->pid(), SIGUSR2), 0);
                    else
                        order(2);
                    waitLogged("Checkpoint start process (");
                    if (!c.flush)
                        finishTask();
                },
                c.mode);
        std::string text = log();
        EXPECT_EQ(starter_->exitCode(), 0) << text;
        EXPECT_EQ(reported(), (std::vector<int>{2, 4, c.state})) << startdOut();
        EXPECT_EQ(signals(), c.sig) << text;
        std::vector<std::string> ev = events();
        ASSERT_EQ(ev.size(), 2u) << startdOut();
        EXPECT_TRUE(has(ev[1], c.event)) << ev[1];
        EXPECT_NE(qvtest::readFile(base_ + ".0").find("argv[4]=terminate\n"), std::string::npos);
        if (c.flush)
            EXPECT_TRUE(logged("Flush order received, step will be checkpointed and then terminated.")) << text;
    }
}

// The checkpoint time limit while the program runs: the soft limit (JobLimit type 5) sends
// it SIGINT and the result names the soft limit; the hard limit (type 4) ends the step and
// the result names the hard limit.
TEST_F(SerialCkpt, CheckpointTimeLimits)
{
    struct Case {
        int type;
        int state;
        const char* text;
    };
    const Case cases[] = {
        {5, 11, "Quorv_starter: Soft ckpt_time_limit limit exceeded."},
        {4, 13, "Quorv_starter: Hard ckpt_time_limit limit exceeded."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        ::unlink((work_ + "/sigs.txt").c_str());
        ::unlink((work_ + "/started.txt").c_str());
        ::unlink((work_ + "/go").c_str());
        ::unlink((base_ + ".0").c_str());
        qvtest::removeTree(exec_ + "/" + kStep);
        runCkpt(std::string(kRequestYes) + kEvent, 0,
                [&] {
                    order(1);
                    waitLogged("Checkpoint program, ");
                    EXPECT_EQ(sendCommand("limit", "code 78\nint " + std::to_string(c.type) +
                                                       "\nint 19\nint 0\nint 200\nint 0\nint 100\neor\n"),
                              0);
                    waitLogged("Checkpoint start process (");
                    if (c.type == 5)
                        finishTask();
                },
                "wait");
        std::string text = log();
        EXPECT_EQ(starter_->exitCode(), 0) << text;
        EXPECT_EQ(reported().back(), c.state) << startdOut();
        std::vector<std::string> ev = events();
        ASSERT_EQ(ev.size(), 2u) << startdOut();
        EXPECT_TRUE(has(ev[1], "kind 3 rc 2 primary 4 ")) << ev[1];
        EXPECT_TRUE(has(ev[1], c.text)) << ev[1];
        EXPECT_NE(qvtest::readFile(base_ + ".0").find("signal=2\n"), std::string::npos);
        if (c.type == 5)
            EXPECT_TRUE(logged("Soft checkpoint time limit has been exceeded, sending SIGINT to checkpoint starter "
                               "process (")) << text;
    }
}

// A standard restart (restart flag, not zobr) needs the kernel's checkpoint/restart: the
// step ends Removed with the restart failure and no master process is started.
TEST_F(SerialCkpt, StandardRestartIsNotSupported)
{
    Options opt;
    opt.arguments = "";
    opt.jobArgs = {"--ckpt-mode", "0", "--step-flags", "2"};
    opt.jcfExtra = "# @ ckpt_file = " + base_ + "\n";
    opt.config = "STARTER_DEBUG = D_STARTER D_FULLDEBUG D_JOB D_PERF D_CKPT\n";
    run(opt, 2);
    std::string text = log();
    EXPECT_EQ(starter_->exitCode(), 0) << text;
    EXPECT_EQ(reported().back(), 13) << startdOut();
    EXPECT_NE(startdOut().find("status message Quorv_starter: Restart from checkpoint file, " + base_ +
                               ".0, failed with the following error: primary error code = 1, secondary error code = "
                               "00000000/00000000, error msg len = 61, error msg = restart from a checkpoint file is "
                               "not supported by this build."),
              std::string::npos)
        << startdOut();
    EXPECT_EQ(text.find("Main task program started"), std::string::npos) << text;
    EXPECT_NE(text.find("Restarting from checkpoint, ckpt_file=" + base_ + ".0, error_file=" + base_ +
                        ".err, rst_buffer_len="),
              std::string::npos)
        << text;
}

}  // namespace
