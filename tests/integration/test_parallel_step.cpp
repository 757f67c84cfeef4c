// A two-machine parallel step through two real Quorv_starter processes, the real qvtavo of
// each machine and qvtrl as the master task: the full job from the schedd on node1 only, the
// machine file, READY on both, the start order on node1, each task started through a passed
// socket, the pids, the end of the master and of the step on both machines.
#include <sys/stat.h>

#include "qvtest/parallel_step.h"

namespace {

using namespace qvtest::parallel_step;

TEST_F(ParallelStep, TwoMachinesRunThroughTheLauncher)
{
    notification_ = 2;   // start mail
    start({0, 1});
    ASSERT_NO_FATAL_FAILURE(waitReady(0));
    ASSERT_NO_FATAL_FAILURE(waitReady(1));
    // The full job came from the schedd, asked for by node1 only (its script has one 88).
    EXPECT_NE(schedd_->stdoutText().find("command 88"), std::string::npos);
    struct stat st;
    ASSERT_EQ(lstat(machineFile(0).c_str(), &st), 0) << log(0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, daemon_.uid);
    EXPECT_EQ(qvtest::readFile(machineFile(0)), "node1\nnode2\n");
    EXPECT_NE(lstat(machineFile(1).c_str(), &st), 0);
    EXPECT_TRUE(logged(0, "virtual void ParallelMgr::buildHostList() : TotalTaskCount: 2"));

    ASSERT_EQ(sendCommand(0, "start", "code 64\neor\n"), 0);
    ASSERT_NO_FATAL_FAILURE(waitLogged(0, "Main task program started"));
    waitLogged(0, "Parallel task started, task id = 0, command = echo \"PID $$\"; exec env QUORV_TASK_ID=0 "
                  "QUORV_TASK_HOST=node1 " + task_);
    ASSERT_NO_FATAL_FAILURE(waitLogged(1, "Parallel task started, task id = 1, command = "));
    // The task on node2 ends while the master runs: its instance is ready again and node2
    // goes on.
    ASSERT_NO_FATAL_FAILURE(waitLogged(1, "taskCompletes: master task not running on this node, resetting task state (process count = 0)."));
    ASSERT_NO_FATAL_FAILURE(waitLogged(0, "taskCompletes: master task completed, waiting for all other tasks to terminate (process count = 1)."));
    ASSERT_NO_FATAL_FAILURE(waitLogged(0, "Sending signal 15 to task 0 process"));
    ASSERT_NO_FATAL_FAILURE(waitEnd(0));
    EXPECT_TRUE(logged(0, "taskCompletes: master task and all other tasks have completed."));
    std::string l0 = log(0);
    EXPECT_EQ(l0.find("Sending signal 15 to task 0 process"), l0.rfind("Sending signal 15 to task 0 process"))
        << "SIGTERM once";
    EXPECT_TRUE(nodes_[1].starter->running());
    std::vector<int> r1 = reported(1);
    ASSERT_GE(r1.size(), 3u) << startdOut(1);
    EXPECT_EQ(r1.back(), 2) << startdOut(1);   // Ready again

    // The pids: each task's came from its tavo.
    for (int i = 0; i < 2; i++) {
        std::string t = qvtest::readFile(tree_.sub(nodes_[i].name + "/tavo.out"));
        EXPECT_NE(t.find("of step node1.7.0 has pid"), std::string::npos) << t;
        EXPECT_NE(t.find("sent TaskInstancePidsUpdateCmd (122) with 1 pids to starter " +
                         std::to_string(nodes_[i].starter->pid()) + ": reply 1."),
                  std::string::npos)
            << t;
        EXPECT_TRUE(logged(i, "Task " + std::to_string(i) + " has process id ")) << log(i);
    }

    // The schedd's complete order reaches node2 (through its startd).
    ASSERT_EQ(sendCommand(1, "complete", "code 89\neor\n"), 0);
    ASSERT_NO_FATAL_FAILURE(waitEnd(1));
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(nodes_[i].starter->exitCode(), 0) << log(i);
        EXPECT_EQ(reported(i).back(), 11) << startdOut(i);
        EXPECT_EQ(nodes_[i].startd->exitCode(), 0) << startdOut(i);
    }
    EXPECT_NE(lstat(machineFile(0).c_str(), &st), 0);
    EXPECT_TRUE(logged(0, "virtual void ParallelMgr::cleanupJob(): Removing machine file file: " + machineFile(0)));
    std::string out = qvtest::readFile(work_ + "/out.txt");
    EXPECT_NE(out.find("task 0 on node1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("task 1 on node2\n"), std::string::npos) << out;

    // The start mail lists the hosts.
    std::vector<std::string> mails = qvtest::listDir(mail_);
    ASSERT_EQ(mails.size(), 1u);
    std::string m = qvtest::readFile(mail_ + "/" + mails[0]);
    EXPECT_NE(m.find("    Job Step Type: Parallel\n"), std::string::npos) << m;
    EXPECT_NE(m.find("  Number of Tasks: 2\n"), std::string::npos) << m;
    EXPECT_NE(m.find("Host Name:" + std::string(20, ' ') + "\n------------------------------\n" +
                     "node1                         \nnode2                         \n"),
              std::string::npos)
        << m;
}

}  // namespace
