// A parallel step through the real startds: qvsubmit as qvtest of a step of two nodes, the
// central manager places it on node1 and node2, the schedd places its task instances on them
// (the master task, id -1, and task 0 on node1; task 1 on node2) and each startd starts its
// starter with the instances of its machine; node2's starter sets up and reports it, node1's
// starter asks the schedd for the full job (SendJobStep), writes the machine file and reports
// it; the schedd's start order reaches node1 only, where the master task, qvtrl, asks each
// machine's qvtavo for its task: each tavo passes a socket to its starter (76), which starts
// the task, and reports its pid (122). Task 1 ends first (node2 goes on), task 0 closes its
// output and waits; the master ends, task 0 gets SIGTERM, the schedd ends node2 with
// CompleteJob, and the step is Completed and written to the history.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qvtest/real_startd_parallel.h"

namespace {

using RealStartdParallel = qvtest::RealStartdParallelTest;

TEST_F(RealStartdParallel, TheStepRunsThroughTheLauncherOnBothMachines)
{
    ASSERT_NO_FATAL_FAILURE(startAll());
    ASSERT_NO_FATAL_FAILURE(startNode2());
    ASSERT_NO_FATAL_FAILURE(startTavos());
    // A task prints its number and host; on node1 it notes the machine file, closes its
    // output and waits to be signalled; on node2 it ends.
    std::string seen = work_ + "/machinefile.txt";
    std::string task = tree_.writeFile(
        "jobs/ptask.sh",
        "#!/bin/sh\necho \"task $QUORV_TASK_ID on $QUORV_TASK_HOST\"\n"
        "if [ \"$QUORV_TASK_HOST\" = node1 ]; then\n"
        "  for f in " + execute() + "/*.machinefile; do stat -c '%a %U %n' \"$f\"; cat \"$f\"; done > " + seen + "\n"
        "  exec sleep 60 <&- >&- 2>&-\n"
        "fi\n"
        "exit 0\n",
        0755);
    int before = historyRecords();
    std::string step = submit("# @ job_type = parallel\n# @ node = 2\n# @ arguments = " + task +
                                  "\n# @ initialdir = " + work_ + "\n# @ output = out.txt\n# @ error = out.txt\n"
                                  "# @ notification = start\n"
                                  "# @ environment = QUORV_CONFIG=" + cluster_.configFile() + "; QUORV_HOSTNAME=node1\n",
                              qvtest::binPath("qvtrl"), true) + ".0";
    ASSERT_NE(step, ".0");
    for (const std::string& l : {startdLog(), startd2Log()}) {
        SCOPED_TRACE(l);
        EXPECT_TRUE(qvtest::waitForLog(l, "STARTD: received JobStartOrder (149) for step " + step +
                                              " from node1: first 1 reply 1."))
            << all() << qvtest::tailFile(startd2Log(), 20);
    }
    EXPECT_TRUE(qvtest::fileContains(startdLog(), "STARTD: step " + step + ": machine 1 of 2, task instances -1 0."))
        << all();
    EXPECT_TRUE(qvtest::fileContains(startd2Log(), "STARTD: step " + step + ": machine 2 of 2, task instances 1."))
        << qvtest::tailFile(startd2Log(), 20);
    // Both set up and report it; only node1's starter asks the schedd for the full job.
    for (const std::string& l : {startdLog(), startd2Log()})
        EXPECT_TRUE(qvtest::waitForLog(l, "STARTD: step " + step + " status SETUP (2) sent to node1: reply 1."))
            << all() << qvtest::tailFile(startd2Log(), 20);
    int pid1 = starterPid(step), pid2 = starterPid(step, startd2Log());
    ASSERT_GT(pid1, 0);
    ASSERT_GT(pid2, 0);
    std::string starter1 = starterLog(1, pid1), starter2 = starterLog(2, pid2);
    ASSERT_TRUE(change(step, "PENDING(old)->STARTING(cur)->RUNNING(new)")) << all() << qvtest::tailFile(starter1, 40);
    EXPECT_TRUE(qvtest::fileContains(log(), "SEND_JOB_STEP: Sending step " + step + " to Starter on node1."))
        << all();
    EXPECT_FALSE(qvtest::fileContains(log(), "SEND_JOB_STEP: Sending step " + step + " to Starter on node2."));
    // The start order reaches node1 only, where the master starts.
    EXPECT_TRUE(qvtest::waitForLog(startdLog(), "STARTD: received InitiateExecutable (64) for step " + step))
        << all();
    EXPECT_TRUE(qvtest::waitForLog(starter1, "Main task program started")) << qvtest::tailFile(starter1, 40);
    EXPECT_TRUE(qvtest::fileContains(log(), "JOB_START: Step " + step + " task instances: -1@node1 0@node1 1@node2"))
        << all();
    EXPECT_TRUE(qvtest::fileContains(starter1, "virtual void ParallelMgr::buildHostList() : TotalTaskCount: 2"))
        << qvtest::tailFile(starter1, 40);
    // Each machine's tavo passes a socket to its starter, which starts the task and learns
    // its pid.
    const std::string tavoOut[2] = {cluster_.sub("tavo1.out"), cluster_.sub("tavo2.out")};
    const int pids[2] = {pid1, pid2};
    const std::string starters[2] = {starter1, starter2};
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE("task " + std::to_string(i));
        std::string n = std::to_string(i);
        EXPECT_TRUE(qvtest::waitForLog(tavoOut[i], "TAVO: starter " + std::to_string(pids[i]) + " answered 0 for task " +
                                                       n + " (command 76)."))
            << tavo_[i].describe();
        EXPECT_TRUE(qvtest::waitForLog(starters[i], "Parallel task started, task id = " + n + ", command = "))
            << qvtest::tailFile(starters[i], 40);
        EXPECT_TRUE(qvtest::waitForLog(tavoOut[i], "TAVO: sent TaskInstancePidsUpdateCmd (122) with 1 pids to starter " +
                                                       std::to_string(pids[i]) + ": reply 1."))
            << tavo_[i].describe();
        EXPECT_TRUE(qvtest::waitForLog(starters[i], "Task " + n + " has process id ")) << qvtest::tailFile(starters[i], 40);
    }
    // Task 1 ends while the master runs: its instance is ready again and node2 goes on.
    EXPECT_TRUE(qvtest::waitForLog(starter2, "taskCompletes: master task not running on this node, resetting task "
                                             "state (process count = 0)."))
        << qvtest::tailFile(starter2, 40);
    EXPECT_TRUE(qvtest::waitForLog(startd2Log(), "STARTD: step " + step + " status SETUP (2) sent to node1: reply 1.", 2))
        << qvtest::tailFile(startd2Log(), 20);
    // The master ends; task 0 gets SIGTERM once.
    EXPECT_TRUE(qvtest::waitForLog(starter1, "taskCompletes: master task completed, waiting for all other tasks to "
                                             "terminate (process count = 1)."))
        << qvtest::tailFile(starter1, 40);
    EXPECT_TRUE(qvtest::waitForLog(starter1, "taskCompletes: master task and all other tasks have completed."))
        << qvtest::tailFile(starter1, 40);
    std::string l1 = qvtest::readFile(starter1);
    size_t term = l1.find("Sending signal 15 to task 0 process");
    EXPECT_NE(term, std::string::npos) << qvtest::tailFile(starter1, 40);
    EXPECT_EQ(term, l1.rfind("Sending signal 15 to task 0 process")) << "SIGTERM once";
    // The master ends; the schedd ends node2 and the step.
    ASSERT_TRUE(change(step, "RUNNING(old)->COMPLETE_PENDING(cur)->COMPLETED(new)"))
        << all() << qvtest::tailFile(starter1, 40) << qvtest::tailFile(startd2Log(), 20);
    EXPECT_TRUE(qvtest::fileContains(log(), "handleCompletion: Send CompleteJobCmd for step " + step +
                                                " to 1 machines."))
        << all();
    EXPECT_FALSE(qvtest::fileContains(startd2Log(), "STARTD: received InitiateExecutable (64) for step " + step));
    for (const std::string& l : {startdLog(), startd2Log()})
        EXPECT_TRUE(qvtest::waitForLog(l, "STARTD: step " + step + " status COMPLETED (11) sent to node1: reply 1."))
            << all() << qvtest::tailFile(startd2Log(), 20);
    EXPECT_FALSE(exists(execute() + "/" + step + ".machinefile"));
    EXPECT_TRUE(qvtest::waitFor([&] { return historyRecords() == before + 1; })) << historyRecords();
    // Node2 ended through CompleteJob, not with its task: it was Ready again in between.
    EXPECT_TRUE(qvtest::fileContains(startd2Log(), "STARTD: received HierJobCmd (150) for step " + step +
                                                       " from node1: command 89"))
        << qvtest::tailFile(startd2Log(), 20);
    // The machine file as the task on node1 saw it, and both tasks' lines.
    EXPECT_EQ(qvtest::readFile(seen), "644 qvdaemon " + execute() + "/" + step + ".machinefile\nnode1\nnode2\n");
    std::string out = qvtest::readFile(work_ + "/out.txt");
    EXPECT_NE(out.find("task 0 on node1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("task 1 on node2\n"), std::string::npos) << out;
    // The start mail of the master's starter lists both hosts.
    std::vector<std::string> mails;
    for (const std::string& name : qvtest::listDir(cluster_.mailDir()))
        mails.push_back(qvtest::readFile(cluster_.mailDir() + "/" + name));
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_NE(mails[0].find("    Job Step Type: Parallel\n"), std::string::npos) << mails[0];
    EXPECT_NE(mails[0].find("  Number of Tasks: 2\n"), std::string::npos) << mails[0];
    EXPECT_NE(mails[0].find("Host Name:" + std::string(20, ' ') + "\n------------------------------\n" +
                            "node1                         \nnode2                         \n"),
              std::string::npos)
        << mails[0];
}

}  // namespace
