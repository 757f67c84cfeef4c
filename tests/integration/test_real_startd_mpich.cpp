// MPICH steps through the real startds: qvsubmit as qvtest of a step of two nodes whose
// executable is qvmpichpm, the MPICH process manager stand-in. node1's starter opens its
// master listener and reports the port (MpichReady 164); once both machines are set up the
// schedd sends the port to both (through the startds, 163); the master task, qvmpichpm,
// starts task 0 on node1's starter directly and task 1 through node2's qvtavo (command 167);
// node2's task exit reaches node1's starter on the master listener (168).
//   - Normal end: other commands and senders are refused on the master listener; both exits
//     are counted, node1's starter ends qvmpichpm with SIGCONT and SIGTERM, the epilog sees
//     exit code 0 and the step is Completed.
//   - Task 1 killed by signal 11: one MpichTerminateStep (166) with the starter's text, the
//     remove order (53) to both machines, the step Removed.
//   - Two abnormal exits in a row: one MpichTerminateStep only.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "qvtest/real_startd_parallel.h"

namespace {

class RealStartdMpich : public qvtest::RealStartdParallelTest {
protected:
    std::string local() const override
    {
        return qvtest::RealStartdParallelTest::local() +
               "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_FULLDEBUG D_HIERARCHICAL\nJOB_EPILOG = " + epilog() + "\n";
    }
    std::string epilog() const { return tree_.sub("jobs/epilog.sh"); }
    std::string epilogOut() const { return tree_.sub("epilog/seen.txt"); }

    // Starts the cluster and node2's tavo, submits the step and follows it until both
    // starters know the master's port; the task program then waits for the file go().
    void startStep(bool segv)
    {
        std::string dir = tree_.mkdir("epilog", 0777);
        ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
        tree_.writeFile("jobs/epilog.sh",
                        "#!/bin/sh\necho \"step $QUORV_STEP_ID exit [$QUORV_JOB_STEP_EXIT_CODE]\" >> " + epilogOut() +
                            "\n",
                        0755);
        ASSERT_NO_FATAL_FAILURE(startAll());
        ASSERT_NO_FATAL_FAILURE(startNode2());
        ASSERT_NO_FATAL_FAILURE(startTavo(2));
        // Old contents of the step's files must go before the step runs.
        tree_.writeFile("work/out.txt", "stale output\n", 0644);
        ASSERT_EQ(chown(tree_.sub("work/out.txt").c_str(), owner_.uid, owner_.gid), 0);
        std::string task = tree_.writeFile(
            "jobs/mtask.sh",
            "#!/bin/sh\necho \"task $QUORV_TASK_ID on $QUORV_TASK_HOST in $(pwd)\"\n"
            "while [ ! -e " + go() + " ]; do sleep 0.1; done\n" +
                (segv ? std::string("if [ \"$QUORV_TASK_HOST\" = node2 ]; then ulimit -c 0; kill -SEGV $$; fi\n"
                                    "exec sleep 60\n")
                      : std::string("exit 0\n")),
            0755);
        step_ = submit("# @ job_type = mpich\n# @ node = 2\n# @ arguments = " + task + "\n# @ initialdir = " + work_ +
                           "\n# @ output = out.txt\n# @ error = err.txt\n"
                           "# @ environment = QUORV_CONFIG=" + cluster_.configFile() + "; QUORV_HOSTNAME=node1\n",
                       qvtest::binPath("qvmpichpm"), true) +
                ".0";
        ASSERT_NE(step_, ".0");
        for (const std::string& l : {startdLog(), startd2Log()})
            ASSERT_TRUE(qvtest::waitForLog(l, "STARTD: step " + step_ + " status SETUP (2) sent to node1: reply 1."))
                << all() << qvtest::tailFile(startd2Log(), 20);
        pid1_ = starterPid(step_);
        pid2_ = starterPid(step_, startd2Log());
        ASSERT_GT(pid1_, 0);
        ASSERT_GT(pid2_, 0);
        starter1_ = starterLog(1, pid1_);
        starter2_ = starterLog(2, pid2_);
        // The master's listener port, to the schedd and from there to both starters.
        const std::string key = "virtual int MpichMgr::masterSetup(QvMachine*): Mpich Master Port is ";
        ASSERT_TRUE(qvtest::waitForLog(starter1_, key)) << qvtest::tailFile(starter1_, 40);
        std::string l1 = qvtest::readFile(starter1_);
        port_ = std::to_string(atoi(l1.c_str() + l1.find(key) + key.size()));
        EXPECT_TRUE(qvtest::fileContains(starter1_, "Launching MPICH job manager"));
        EXPECT_TRUE(qvtest::waitForLog(log(), "MPICH_READY: Received port " + port_ + " for step " + step_ + "."))
            << all();
        EXPECT_TRUE(qvtest::waitForLog(log(), "H_SENDPORT: void QmDaemon::tryToSendMasterPort(ScheddStep*): "
                                              "Instantiated Hierachical Communique for step " + step_ + "."))
            << all();
        for (const std::string& l : {starter1_, starter2_})
            EXPECT_TRUE(qvtest::waitForLog(l, "virtual void MpichMgr::setMasterHostPort(String, int): Mpich Master "
                                              "Host Name is node1 , master_port number " + port_ + "."))
                << qvtest::tailFile(l, 40);
        // The output file of an earlier run went once, before the step ran.
        std::string removed = "Remove the output file (" + work_ + "/out.txt).";
        EXPECT_EQ(qvtest::countInFile(starter1_, removed), 1) << qvtest::tailFile(starter1_, 40);
        EXPECT_TRUE(qvtest::fileContains(starter1_, "The error file (" + work_ + "/err.txt) does not exits."));
        EXPECT_TRUE(qvtest::fileContains(starter1_, "virtual void MpichMgr::buildHostList() : TotalTaskCount: 2"));
        // qvmpichpm started both tasks: master flag 1 on node1 (its pid went to the starter),
        // 0 on node2.
        ASSERT_TRUE(qvtest::waitForLog(out(), "qvmpichpm: task 1 on node2: master flag 0, reply 0."))
            << qvtest::readFile(out()) << qvtest::readFile(work_ + "/err.txt") << qvtest::tailFile(starter1_, 40);
        EXPECT_TRUE(qvtest::fileContains(out(), "qvmpichpm: task 0 on node1: master flag 1, reply 0."));
        EXPECT_TRUE(qvtest::fileContains(starter1_, "Mpich  parallel manager process Id = ")) << qvtest::tailFile(starter1_, 40);
        for (const std::string& l : {starter1_, starter2_})
            EXPECT_TRUE(qvtest::waitForLog(l, "Mpich  parallel task started, command = exec env QUORV_TASK_ID="))
                << qvtest::tailFile(l, 40);
        // Both tasks wrote to the step's file, from the initial directory.
        for (const char* t : {"task 0 on node1 in ", "task 1 on node2 in "})
            EXPECT_TRUE(qvtest::waitForLog(out(), t + work_)) << qvtest::readFile(out());
        EXPECT_FALSE(qvtest::fileContains(out(), "stale output")) << qvtest::readFile(out());
    }
    // Runs script as a daemon of kind on machine name (bound to address at) against the
    // master starter's listener.
    void toMasterPort(const std::string& script, int kind, const std::string& name, int at)
    {
        std::string file = tree_.writeFile("mp" + std::to_string(++sends_) + ".txt", script, 0644);
        qvtest::LaunchOptions o = cluster_.launch("qvpeer", "mp" + std::to_string(sends_) + ".out");
        o.argv.insert(o.argv.end(), {"--kind", std::to_string(kind), "--name", name, "--bind", addr(at), "--to",
                                     "node1", "--to-kind", "5", "--connect", addr(1) + ":" + port_, file});
        qvtest::runProgram(o, std::chrono::seconds(40));
    }
    std::string go() const { return tree_.sub("work/go"); }
    std::string out() const { return work_ + "/out.txt"; }
    void letTasksGo() { tree_.writeFile("work/go", "", 0644); }

    std::string step_, port_, starter1_, starter2_;
    int pid1_ = 0, pid2_ = 0, sends_ = 0;
};

TEST_F(RealStartdMpich, TheStepEndsWhenEveryTaskHasReportedToTheMaster)
{
    ASSERT_NO_FATAL_FAILURE(startStep(false));
    int before = historyRecords();
    // The master listener serves task exits from the step's starters only: other commands
    // and a task exit from the startd are refused before anything runs.
    struct Refused {
        int code;
        int kind;
        const char* why;
    };
    const std::string exit1 = "int 1\nint 0\nint 0\neor\n";
    const Refused refused[] = {
        {31, 5, "only SendTaskStatusCmd (168) is served there"},
        {78, 5, "only SendTaskStatusCmd (168) is served there"},
        {89, 5, "only SendTaskStatusCmd (168) is served there"},
        {168, 4, "the sender is not an authenticated starter"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.code);
        toMasterPort("code " + std::to_string(r.code) + "\n" + exit1, r.kind, "node2", 2);
        EXPECT_TRUE(qvtest::waitForLog(starter1_, "Command " + std::to_string(r.code) + " from kind " +
                                                      std::to_string(r.kind) + " machine node2 "))
            << qvtest::tailFile(starter1_, 20);
        EXPECT_TRUE(qvtest::fileContains(starter1_, "refused on the MPICH master port " + port_ + ": " + r.why + "."));
    }
    EXPECT_FALSE(qvtest::fileContains(starter1_, "Received MPICH SEND TASK STATUS command."));
    letTasksGo();
    // Task 1's exit travels from node2's starter to node1's listener; task 0's is counted
    // on node1 itself.
    EXPECT_TRUE(qvtest::waitForLog(starter1_, "Received MPICH SEND TASK STATUS command.")) << qvtest::tailFile(starter1_, 40);
    EXPECT_TRUE(qvtest::waitForLog(starter1_, "Task (1) exited on (node2), termsig = 0, coredump = 0, retcode = 0"))
        << qvtest::tailFile(starter1_, 40) << qvtest::tailFile(starter2_, 40);
    EXPECT_TRUE(qvtest::waitForLog(starter1_, "Task (0) exited on (node1), termsig = 0, coredump = 0, retcode = 0"))
        << qvtest::tailFile(starter1_, 40);
    EXPECT_TRUE(qvtest::waitForLog(starter1_, "Sending SIGCONT and SIGTERM to the MPICH process manager process group "))
        << qvtest::tailFile(starter1_, 40);
    ASSERT_TRUE(change(step_, "RUNNING(old)->COMPLETE_PENDING(cur)->COMPLETED(new)"))
        << all() << qvtest::tailFile(starter1_, 40) << qvtest::tailFile(starter2_, 40);
    // The manager died of the SIGTERM, which the master's starter sent: the step's exit code
    // is 0.
    EXPECT_TRUE(qvtest::waitForLog(epilogOut(), "step " + step_ + " exit [0]")) << qvtest::readFile(epilogOut());
    EXPECT_FALSE(qvtest::fileContains(log(), "MPICH_TERMINATE")) << all();
    EXPECT_EQ(qvtest::countInFile(starter1_, "Received MPICH SEND TASK STATUS command."), 1);
    EXPECT_TRUE(qvtest::waitFor([&] { return historyRecords() == before + 1; })) << historyRecords();
    EXPECT_FALSE(exists(execute() + "/" + step_ + ".machinefile"));
}

TEST_F(RealStartdMpich, ATaskKilledBySignalElevenRemovesTheStepOnce)
{
    ASSERT_NO_FATAL_FAILURE(startStep(true));
    letTasksGo();
    const std::string text = "Quorv_starter: The Task, 1,  on node (node2) is terminated with a signal 11.";
    EXPECT_TRUE(qvtest::waitForLog(starter1_, "Task (1) exited on (node2), termsig = 11, coredump = 0"))
        << qvtest::tailFile(starter1_, 40) << qvtest::tailFile(starter2_, 40);
    EXPECT_TRUE(qvtest::waitForLog(log(), step_ + ": Received MPICH terminate message " + text)) << all();
    for (const std::string& l : {startdLog(), startd2Log()})
        EXPECT_TRUE(qvtest::waitForLog(l, "for step " + step_ + " from node1: command 53"))
            << all() << qvtest::tailFile(startd2Log(), 20);
    EXPECT_TRUE(change(step_, "RUNNING(old)->REMOVE_PENDING(cur)->REMOVED(new)"))
        << all() << qvtest::tailFile(starter1_, 40) << qvtest::tailFile(starter2_, 40);
    // Task 0 and the manager end with the remove order; no second request goes out.
    EXPECT_EQ(qvtest::countInFile(log(), "Received MPICH terminate message"), 1) << all();
    EXPECT_EQ(qvtest::countInFile(starter1_, "Sending MpichTerminateStepCmd to schedd."), 1)
        << qvtest::tailFile(starter1_, 40);
    EXPECT_FALSE(qvtest::fileContains(starter1_, "Sending SIGCONT and SIGTERM to the MPICH process manager"));
}

// Two abnormal exits back to back on one connection to the master listener (as node2's
// starter would send them): only the first asks the schedd to remove the step.
TEST_F(RealStartdMpich, ASecondAbnormalExitSendsNothingMore)
{
    ASSERT_NO_FATAL_FAILURE(startStep(false));
    toMasterPort("code 168\nint 1\nint 11\nint 0\neor\ncode 168\nint 0\nint 6\nint 0\neor\n", 5, "node2", 2);
    EXPECT_TRUE(qvtest::waitForLog(starter1_, "Task (0) exited on (node2), termsig = 6, coredump = 0"))
        << qvtest::tailFile(starter1_, 40);
    EXPECT_TRUE(change(step_, "RUNNING(old)->REMOVE_PENDING(cur)->REMOVED(new)"))
        << all() << qvtest::tailFile(starter1_, 40);
    EXPECT_TRUE(qvtest::fileContains(log(), step_ + ": Received MPICH terminate message Quorv_starter: The Task, 1,  "
                                                    "on node (node2) is terminated with a signal 11."))
        << all();
    EXPECT_EQ(qvtest::countInFile(log(), "Received MPICH terminate message"), 1) << all();
    EXPECT_EQ(qvtest::countInFile(starter1_, "Sending MpichTerminateStepCmd to schedd."), 1)
        << qvtest::tailFile(starter1_, 40);
}

}  // namespace
