// A parallel step through the real startds: qvsubmit as qvtest of a step of two nodes, the
// central manager places it on node1 and node2, each startd starts its starter with the task
// instances of its machine (the master task, id -1, and task 0 on node1; task 1 on node2);
// node2's starter sets up and reports it, node1's starter asks the schedd for the full job.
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
    std::string startd2Log() const { return cluster_.sub("node2/log/StartdLog"); }
};

TEST_F(RealStartdParallel, BothMachinesStartTheirStartersWithTheirTasks)
{
    ASSERT_NO_FATAL_FAILURE(startAll());
    ASSERT_NO_FATAL_FAILURE(startNode2());
    std::string step = submitScript("echo master\n", "# @ job_type = parallel\n# @ node = 2\n") + ".0";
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
    // node2 runs no master task: it sets up without the full job and reports it.
    EXPECT_TRUE(qvtest::waitForLog(startd2Log(), "STARTD: step " + step + " status SETUP (2) sent to node1: reply 1."))
        << qvtest::tailFile(startd2Log(), 20);
    // node1's starter took its job from its startd and asks the schedd for the full job.
    EXPECT_TRUE(qvtest::waitForLog(startdLog(), "STARTD: step " + step + ": the starter took its job.")) << all();
    std::string starter1 = cluster_.logDir() + "/StarterLog." + std::to_string(starterPid(step));
    EXPECT_TRUE(qvtest::waitForLog(starter1, "Sending request for job step, " + step + ".", 2))
        << qvtest::tailFile(starter1, 30);
    // node2's starter waits for its tasks: it is ended here, the startds leave their starters.
    int pid2 = starterPid(step, startd2Log());
    ASSERT_GT(pid2, 0);
    kill(pid2, SIGTERM);
    EXPECT_TRUE(qvtest::waitForLog(startd2Log(), "STARTD: step " + step + ": starter pid " + std::to_string(pid2) +
                                                     " exited"))
        << qvtest::tailFile(startd2Log(), 20);
}

}  // namespace
