// Checkpoints of a parallel step on its master node (node1 alone, qvpeer as startd and
// schedd): the zobr helpers around the master task and its checkpoint, the batch path with
// qvckptstarter, and the signal path of a flush that finds no running task.
#include <sys/stat.h>

#include "qvtest/parallel_step.h"

namespace {

using namespace qvtest::parallel_step;

// The master: records its environment, writes started.txt, waits for "go"; records the
// signals that end it.
const char kMaster[] =
    "#!/bin/sh\n"
    "trap 'echo TERM >> sigs.txt; exit 1' TERM\n"
    "trap 'echo USR1 >> sigs.txt; exit 1' USR1\n"
    "env > env.txt\n"
    "echo $$ > started.txt\n"
    "while [ ! -f go ]; do sleep 0.1; done\n"
    "exit 0\n";

const char kRequestYes[] = "code 93\nread-elem\nint 1\neor\n";
const char kEvent[] = "code 93\nread-elem\n";

class ParallelCkpt : public ParallelStep {
protected:
    void SetUp() override
    {
        ParallelStep::SetUp();
        if (IsSkipped())
            return;
        for (const char* p : {"qvckptstarter", "qv_zobr-execute", "qv_zobr-checkpoint"})
            QV_SKIP_UNLESS_PROGRAM(qvtest::binPath(p));
        master_ = tree_.writeFile("master.sh", kMaster, 0755);
        masterArgs_ = "";
        config_ = "STARTER_DEBUG = D_STARTER D_FULLDEBUG D_JOB D_PERF D_CKPT\n";
        jobArgs_ = {"--ckpt-mode", "0"};
    }

    // The step's environment keyword with more entries.
    void environment(const std::string& more)
    {
        jcfExtra_ = "# @ environment = QUORV_CONFIG=" + tree_.sub("node1/Quorv_config") + ";" + more + "\n" +
                    "# @ ckpt_file = " + work_ + "/ck\n";
    }
    void runMaster()
    {
        start({0}, false);
        ASSERT_NO_FATAL_FAILURE(waitReady(0));
        ASSERT_EQ(sendCommand(0, "start", "code 64\neor\n"), 0);
        ASSERT_TRUE(qvtest::waitFor([&] {
            struct stat st;
            return lstat((work_ + "/started.txt").c_str(), &st) == 0;
        })) << log(0);
    }
    void order(int type)
    {
        std::string name = "order" + std::to_string(type);
        qvtest::LaunchOptions o = launch(
            nodes_[0], {qvtest::binPath("qvpeer"), "mkckpt", "order", "--type", std::to_string(type)}, name + ".elem");
        ASSERT_EQ(qvtest::runProgram(o), 0);
        EXPECT_EQ(sendCommand(0, name, "code 94\nelem-file " + tree_.sub(name + ".elem") + "\neor\n"), 0);
    }
    std::vector<std::string> events() const
    {
        std::vector<std::string> out;
        std::istringstream in(startdOut(0));
        std::string line;
        while (std::getline(in, line))
            if (line.compare(0, 11, "ckpt-event ") == 0)
                out.push_back(line);
        return out;
    }
    std::string file(const std::string& name) const { return qvtest::readFile(work_ + "/" + name); }
    static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
};

// A zobr step (checkpoint flag 0x100): the execute helper's first output line prefixes the
// master's command and is its ZOBR_INSERT; a type-3 order runs qv_zobr-checkpoint as the
// owner with the job id, the new file and "-k", reports its end, and vacates the step: the
// master is halted through qv_zobr-halt.
TEST_F(ParallelCkpt, ZobrHelpersAroundTheMaster)
{
    jobArgs_.insert(jobArgs_.end(), {"--step-flags", "256"});
    environment("QV_TEST_ZOBR_OUTPUT=nice|rest|;QV_TEST_ZOBR_RECORD=" + work_);
    // The halt helper runs as the daemon account with the starter's environment.
    std::string haltDir = tree_.mkdir("halt", 0777);
    starterEnv_["QV_TEST_ZOBR_RECORD"] = haltDir;
    ASSERT_EQ(mkdir((work_ + "/ck").c_str(), 0755), 0);
    ASSERT_EQ(chown((work_ + "/ck").c_str(), owner_.uid, owner_.gid), 0);
    startdMiddle_ = std::string(kRequestYes) + kEvent;
    ASSERT_NO_FATAL_FAILURE(runMaster());
    order(3);
    ASSERT_NO_FATAL_FAILURE(waitEnd(0));
    std::string l = log(0);
    EXPECT_TRUE(has(l, "-c exec nice " + master_ + " ")) << l;
    EXPECT_TRUE(has(file("env.txt"), "\nZOBR_INSERT=nice\n")) << file("env.txt");
    // The job information file, written as the owner into the shared -C directory.
    std::string info = core_ + "/qvjob." + kStep;
    EXPECT_TRUE(has(file("env.txt"), "\nQUORV_JOBINFO_FILE=" + info + "\n")) << file("env.txt");
    struct stat st;
    ASSERT_EQ(lstat(info.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner_.uid);
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_size > 0);
    std::string rec = file("zobr.txt");
    EXPECT_TRUE(has(rec, "execute argc=1 [" + qvtest::binPath("qv_zobr-execute") + "]\n")) << rec;
    EXPECT_TRUE(has(rec, "execute uid=" + std::to_string(owner_.uid) + " ")) << rec;
    EXPECT_TRUE(has(rec, "checkpoint argc=4 [" + qvtest::binPath("qv_zobr-checkpoint") + "] [] [" + work_ +
                             "/ck/ckpt_0] [-k]\n"))
        << rec;
    EXPECT_TRUE(has(rec, "checkpoint uid=" + std::to_string(owner_.uid) + " ")) << rec;
    EXPECT_EQ(file("ck/ckpt_0"), "jobid= -k\n");
    std::vector<std::string> ev = events();
    ASSERT_EQ(ev.size(), 2u) << startdOut(0);
    EXPECT_TRUE(has(ev[0], "kind 0 ")) << ev[0];
    EXPECT_TRUE(has(ev[1], "kind 3 rc 0 ")) << ev[1];
    // The vacate halts the master through qv_zobr-halt (with the starter's environment)
    // instead of signalling it; the exit timer then kills what is left.
    EXPECT_TRUE(has(l, "Sending qv_zobr-halt command to fenwarp jobid .")) << l;
    std::string halt = qvtest::readFile(haltDir + "/zobr.txt");
    EXPECT_TRUE(has(halt, "halt argc=2 [qv_zobr-halt] []\n")) << halt;
    EXPECT_TRUE(has(l, "Sending signal 9 to the master task process")) << l;
    EXPECT_FALSE(has(l, "Sending signal 10 to the master task process")) << l;
    EXPECT_EQ(file("sigs.txt"), "") << l;
    EXPECT_EQ(reported(0).back(), 15) << startdOut(0);
    EXPECT_TRUE(has(l, "Fenwarp checkpoint process exited, termsig = 0, coredump = 0, retcode = 0")) << l;
}

// A zobr execute helper that fails: its standard error is collected for the step's status
// message; the master still runs (with no prefix) and the step completes. A type-0 order starts the
// checkpoint helper without "-k"; its failure is reported with its output.
TEST_F(ParallelCkpt, ZobrHelperFailures)
{
    jobArgs_.insert(jobArgs_.end(), {"--step-flags", "256"});
    environment("QV_TEST_ZOBR_FAIL=bad;QV_TEST_ZOBR_RECORD=" + work_);
    startdMiddle_ = std::string(kRequestYes) + kEvent;
    ASSERT_NO_FATAL_FAILURE(runMaster());
    order(0);
    ASSERT_NO_FATAL_FAILURE(waitLogged(0, "Fenwarp checkpoint process exited"));
    ASSERT_TRUE(qvtest::writeFile(work_ + "/go", ""));
    ASSERT_NO_FATAL_FAILURE(waitEnd(0));
    std::string l = log(0);
    EXPECT_TRUE(has(l, "-c exec  " + master_ + " ")) << l;
    // Its standard error was collected (and set as the status message, which the master's
    // end replaces before the next report).
    EXPECT_TRUE(has(l, "qv_zobr-execute: bad\n")) << l;
    std::string rec = file("zobr.txt");
    EXPECT_TRUE(has(rec, "checkpoint argc=3 [" + qvtest::binPath("qv_zobr-checkpoint") + "] [] [" + work_ +
                             "/ck/ckpt_0]\n"))
        << rec;
    std::vector<std::string> ev = events();
    ASSERT_EQ(ev.size(), 2u) << startdOut(0);
    EXPECT_TRUE(has(ev[1], "kind 3 rc 1 ")) << ev[1];
    EXPECT_TRUE(has(ev[1], "bad")) << ev[1];
    EXPECT_EQ(file("sigs.txt"), "") << l;
    EXPECT_EQ(reported(0).back(), 11) << startdOut(0);
}

// Not zobr: a type-1 order takes the batch path (asked for, qvckptstarter on the master
// node, the step runs on); a flush takes the signal path, finds no running task, reports
// the step as not running ("READY") and still vacates it with signal 10.
TEST_F(ParallelCkpt, BatchPathAndFlushWithoutTasks)
{
    environment("QV_TEST_NONE=1");
    startdMiddle_ = std::string(kRequestYes) + kEvent + kEvent;
    ASSERT_NO_FATAL_FAILURE(runMaster());
    order(1);
    ASSERT_NO_FATAL_FAILURE(waitLogged(0, "Checkpoint start process ("));
    ASSERT_EQ(kill(nodes_[0].starter->pid(), SIGUSR2), 0);
    ASSERT_NO_FATAL_FAILURE(waitEnd(0));
    std::string l = log(0);
    EXPECT_TRUE(has(l, "Received checkpoint order (CKPT_AND_CONTINUE) for parallel batch job.")) << l;
    EXPECT_TRUE(has(l, "Checkpoint signal (28) for interactive job cannot be sent because no parallel tasks are "
                       "runing."))
        << l;
    EXPECT_TRUE(has(file("ck.0"), "argv[4]=continue\n")) << file("ck.0");
    std::vector<std::string> ev = events();
    ASSERT_EQ(ev.size(), 3u) << startdOut(0);
    EXPECT_TRUE(has(ev[1], "kind 3 rc 0 ")) << ev[1];
    EXPECT_TRUE(has(ev[2], "kind 4 ")) << ev[2];
    EXPECT_TRUE(has(ev[2], "Quorv_starter: Request to checkpoint job step node1.7.0 is ignored because the job step "
                           "is not running, current state = READY."))
        << ev[2];
    EXPECT_EQ(file("sigs.txt"), "USR1\n") << l;
    EXPECT_EQ(reported(0).back(), 15) << startdOut(0);
}

// A zobr restart (flags 0x100 and 0x2): the restart helper runs instead of the execute
// helper and the master task is the zobr restarter of the helper directory.
TEST_F(ParallelCkpt, ZobrRestartRunsTheRestarter)
{
    jobArgs_.insert(jobArgs_.end(), {"--step-flags", "258"});
    environment("QV_TEST_ZOBR_OUTPUT=nice|;QV_TEST_ZOBR_RECORD=" + work_);
    start({0}, false);
    ASSERT_NO_FATAL_FAILURE(waitReady(0));
    ASSERT_EQ(sendCommand(0, "start", "code 64\neor\n"), 0);
    ASSERT_NO_FATAL_FAILURE(waitLogged(0, "Main task program started"));
    ASSERT_EQ(kill(nodes_[0].starter->pid(), SIGINT), 0);
    ASSERT_NO_FATAL_FAILURE(waitEnd(0));
    std::string l = log(0);
    std::string dir = qvtest::binPath("qv_zobr-restart");
    dir = dir.substr(0, dir.rfind('/'));
    EXPECT_TRUE(has(l, "-c exec " + dir + "/qv_zobr-restarter\"")) << l;
    std::string rec = file("zobr.txt");
    EXPECT_TRUE(has(rec, "restart argc=1 [" + dir + "/qv_zobr-restart]\n")) << rec;
    EXPECT_FALSE(has(rec, "execute ")) << rec;
    EXPECT_FALSE(has(l, "qvcheckpriv program process")) << l;
}

// The zobr checkpoint helper interrupted: an abort order (type 6) sends it SIGINT and its
// output is the event's text; the soft checkpoint time limit (JobLimit type 5) does the
// same and the event names the soft limit instead.
TEST_F(ParallelCkpt, ZobrAbortAndSoftLimit)
{
    jobArgs_.insert(jobArgs_.end(), {"--step-flags", "256"});
    environment("QV_TEST_ZOBR_CKPT=wait");
    startdMiddle_ = std::string(kRequestYes) + kEvent + kRequestYes + kEvent;
    ASSERT_NO_FATAL_FAILURE(runMaster());
    order(1);
    ASSERT_NO_FATAL_FAILURE(waitLogged(0, "Checkpoint program, "));
    order(6);
    ASSERT_NO_FATAL_FAILURE(waitLogged(0, "Fenwarp checkpoint process exited"));
    order(1);
    ASSERT_TRUE(qvtest::waitFor([&] {
        std::string t = log(0);
        return t.find("Checkpoint program, ") != t.rfind("Checkpoint program, ");
    })) << log(0);
    ASSERT_EQ(sendCommand(0, "limit", "code 78\nint 5\nint 19\nint 0\nint 200\nint 0\nint 100\neor\n"), 0);
    ASSERT_TRUE(qvtest::waitFor([&] { return events().size() == 4; })) << startdOut(0);
    ASSERT_TRUE(qvtest::writeFile(work_ + "/go", ""));
    ASSERT_NO_FATAL_FAILURE(waitEnd(0));
    std::string l = log(0);
    EXPECT_TRUE(has(l, "Sending SIGINT to qv_zobr-checkpoint (")) << l;
    EXPECT_TRUE(has(l, "Soft checkpoint time limit has been exceeded, sending SIGINT to qv_zobr-checkpoint (")) << l;
    std::vector<std::string> ev = events();
    ASSERT_EQ(ev.size(), 4u) << startdOut(0);
    EXPECT_TRUE(has(ev[1], "kind 3 rc 1 ")) << ev[1];
    EXPECT_TRUE(has(ev[1], "qv_zobr-checkpoint: interrupted")) << ev[1];
    EXPECT_TRUE(has(ev[3], "kind 3 rc 1 ")) << ev[3];
    EXPECT_TRUE(has(ev[3], "Quorv_starter: Soft ckpt_time_limit limit exceeded.")) << ev[3];
    EXPECT_FALSE(has(ev[3], "interrupted")) << ev[3];
    EXPECT_EQ(reported(0).back(), 11) << startdOut(0);
}

// The job information file is written as the owner into the shared -C directory: an
// entry of another user there is left alone and the step is rejected.
TEST_F(ParallelCkpt, ForeignJobInfoFileRejects)
{
    jobArgs_.insert(jobArgs_.end(), {"--step-flags", "256"});
    environment("QV_TEST_NONE=1");
    std::string info = core_ + "/qvjob." + kStep;
    ASSERT_TRUE(qvtest::writeFile(info, "planted\n", 0644));
    start({0}, false);
    ASSERT_NO_FATAL_FAILURE(waitEnd(0));
    EXPECT_EQ(reported(0).back(), 12) << startdOut(0);
    EXPECT_TRUE(has(startdOut(0), "status message Quorv_starter: 2512-016 Unable to write file " + info + ".")) << log(0);
    EXPECT_EQ(qvtest::readFile(info), "planted\n");
}

// The signal path with running tasks (two machines, qvtrl as the master): a flush on node1
// sends the checkpoint signal (SIGWINCH) to its running task and asks nobody; the task
// checkpoints itself (here: records the signal and ends) and the step completes.
TEST_F(ParallelCkpt, FlushSignalsTheRunningTasks)
{
    task_ = tree_.writeFile("wtask.sh",
                            "#!/bin/sh\n"
                            "echo \"task $QUORV_TASK_ID on $QUORV_TASK_HOST\"\n"
                            "[ \"$QUORV_TASK_HOST\" = node1 ] || exit 0\n"
                            "cd " + work_ + "\n"
                            "trap 'echo WINCH >> winch.txt; exit 0' WINCH\n"
                            "echo $$ > task.txt\n"
                            "while [ ! -f go ]; do sleep 0.1; done\n",
                            0755);
    master_ = qvtest::binPath("qvtrl");
    masterArgs_ = task_;
    environment("QV_TEST_NONE=1");
    start({0, 1});
    ASSERT_NO_FATAL_FAILURE(waitReady(0));
    ASSERT_NO_FATAL_FAILURE(waitReady(1));
    ASSERT_EQ(sendCommand(0, "start", "code 64\neor\n"), 0);
    ASSERT_TRUE(qvtest::waitFor([&] {
        struct stat st;
        return lstat((work_ + "/task.txt").c_str(), &st) == 0;
    })) << log(0);
    ASSERT_NO_FATAL_FAILURE(waitLogged(0, "Task 0 has process id "));
    ASSERT_EQ(kill(nodes_[0].starter->pid(), SIGUSR2), 0);
    ASSERT_NO_FATAL_FAILURE(waitEnd(0));
    std::string l = log(0);
    EXPECT_TRUE(has(l, "Received checkpoint order (CKPT_AND_FLUSH) for parallel interactive job.")) << l;
    EXPECT_TRUE(has(l, "Sending checkpoint signal 28 to task 0 process (")) << l;
    EXPECT_EQ(file("winch.txt"), "WINCH\n") << l;
    EXPECT_TRUE(events().empty()) << startdOut(0);
    EXPECT_EQ(reported(0).back(), 11) << startdOut(0);
    ASSERT_EQ(sendCommand(1, "complete", "code 89\neor\n"), 0);
    ASSERT_NO_FATAL_FAILURE(waitEnd(1));
}

}  // namespace
