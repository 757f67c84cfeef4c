// A parallel step through the real startds: qvsubmit as qvtest of a step of two nodes, the
// central manager places it on node1 and node2, each startd starts its starter with the task
// instances of its machine (the master task, id -1, and task 0 on node1; task 1 on node2);
// node2's starter sets up and reports it, node1's starter asks the schedd for the full job
// (SendJobStep), writes the machine file and reports it; the schedd's start order reaches
// node1 only, where the master task, qvtrl, asks each machine's qvtavo for its task; both
// the master ends, the schedd ends node2 with CompleteJob, and the step is Completed and
// written to the history.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "qvtest/real_startd.h"

namespace {

class RealStartdParallel : public qvtest::RealStartdTest {
protected:
    void SetUp() override
    {
        qvtest::RealStartdTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        tree_.mkdir("node2");
        std::string log2 = tree_.mkdir("node2/log");
        ASSERT_EQ(chown(log2.c_str(), daemon_.uid, daemon_.gid), 0);
        tavoPort_ = qvtest::freePort(addr(1));
        ASSERT_NE(tavoPort_, 0);
        std::string tavo = "TAVO_STREAM_PORT = " + std::to_string(tavoPort_) + "\n";
        ASSERT_NO_FATAL_FAILURE(addConfig(tavo));
        writeMachines();   // the configuration's rewrite put back the one-machine file
        tree_.writeFile("etc/node2.local", local() + tavo);
    }
    // node1: central manager, schedd and startd; node2: startd; one small slot each.
    void writeMachines() override
    {
        tree_.writeFile("etc/admin",
                        "default:   type = machine\n           schedd_host = false\n"
                        "node1:     type = machine\n           central_manager = true\n"
                        "           schedd_host = true\n           startd_runs_here = true\n"
                        "           class = small(1)\n           max_starters = 1\n           address = " +
                            addr(1) + "\n"
                            "node2:     type = machine\n           startd_runs_here = true\n"
                            "           class = small(1)\n           max_starters = 1\n           address = " +
                            addr(2) + "\n"
                                      "default:   type = class\n"
                                      "small:     type = class\n"
                                      "default:   type = user\n           default_class = small\n");
    }
    void startNode2()
    {
        qvtest::LaunchOptions o = cluster_.launch("Quorv_startd", "startd2.out");
        o.env["QUORV_HOSTNAME"] = "node2";
        ASSERT_TRUE(startd2_.start(o)) << startd2_.error();
        ASSERT_TRUE(qvtest::waitForLog(cmLog(), "received MachineUpdate (202) from node2")) << all();
    }
    // Each machine's qvtavo (root, on its own address).
    void startTavos()
    {
        for (int i = 0; i < 2; i++) {
            qvtest::LaunchOptions o = cluster_.launch("qvtavo", "tavo" + std::to_string(i + 1) + ".out");
            o.env["QUORV_HOSTNAME"] = "node" + std::to_string(i + 1);
            ASSERT_TRUE(tavo_[i].start(o)) << tavo_[i].error();
            ASSERT_TRUE(qvtest::waitFor([&] { return tavo_[i].stdoutText().find("listening on") != std::string::npos; }))
                << tavo_[i].describe();
        }
    }
    static bool exists(const std::string& path)
    {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }
    std::string startd2Log() const { return cluster_.sub("node2/log/StartdLog"); }
    std::string starterLog(int node, int pid) const
    {
        return cluster_.sub("node" + std::to_string(node) + "/log/StarterLog." + std::to_string(pid));
    }
    int tavoPort_ = 0;
    qvtest::ChildProcess tavo_[2];
};

TEST_F(RealStartdParallel, TheStepRunsThroughTheLauncherOnBothMachines)
{
    ASSERT_NO_FATAL_FAILURE(startAll());
    ASSERT_NO_FATAL_FAILURE(startNode2());
    ASSERT_NO_FATAL_FAILURE(startTavos());
    std::string task = tree_.writeFile("jobs/ptask.sh", "#!/bin/sh\necho \"task $QUORV_TASK_ID on $QUORV_TASK_HOST\"\n", 0755);
    int before = historyRecords();
    std::string step = submit("# @ job_type = parallel\n# @ node = 2\n# @ arguments = " + task +
                                  "\n# @ initialdir = " + work_ + "\n# @ output = out.txt\n# @ error = out.txt\n"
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
}

}  // namespace
