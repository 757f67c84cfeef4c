// A zobr-checkpointed parallel step restarted on two machines: real starters on node1 and
// node2, each with its qvpeer startd and its real qvtavo. node1's starter runs the restart
// helper and then the restarter as the step's owner; the restarter restarts the master
// command from ZOBR_INSERT and has both machines' starters start their tasks through their
// daemons; every task's output reaches the step's output file through the restarter.
#include <sys/stat.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "qvtest/parallel_step.h"

namespace {

using namespace qvtest::parallel_step;

// The restarted program: names the machine of its starter (by its communication directory)
// and its user.
const char kRestarted[] =
    "#!/bin/sh\n"
    "d=${QUORV_COMM_DIR%/comm}\n"
    "echo \"restarted on ${d##*/} as $(id -u)\"\n";

class ZobrRestartTwoMachines : public ParallelStep {
protected:
    void SetUp() override
    {
        ParallelStep::SetUp();
        if (IsSkipped())
            return;
        for (const char* p : {"qv_zobr-restart", "qv_zobr-restarter"})
            QV_SKIP_UNLESS_PROGRAM(qvtest::binPath(p));
        restarted_ = tree_.writeFile("restarted.sh", kRestarted, 0755);
        config_ = "STARTER_DEBUG = D_STARTER D_FULLDEBUG D_JOB D_PERF D_CKPT\n";
        // Checkpointed (mode 0), zobr (0x100), restarting (0x2).
        jobArgs_ = {"--ckpt-mode", "0", "--step-flags", "258"};
        jcfExtra_ = "# @ environment = QUORV_CONFIG=" + tree_.sub("node1/Quorv_config") +
                    ";QV_TEST_ZOBR_OUTPUT=" + restarted_ + "|;QV_TEST_ZOBR_RECORD=" + work_ +
                    ";QV_ZOBR_LOG=" + work_ + "/restarter.log\n";
    }
    std::string restarted_;
};

TEST_F(ZobrRestartTwoMachines, TheRestarterRunsEveryTask)
{
    start({0, 1});
    ASSERT_NO_FATAL_FAILURE(waitReady(0));
    ASSERT_NO_FATAL_FAILURE(waitReady(1));
    ASSERT_EQ(sendCommand(0, "start", "code 64\neor\n"), 0);
    ASSERT_NO_FATAL_FAILURE(waitLogged(0, "Main task program started"));
    // The restarter asks node1's and node2's starters for their tasks (the whole node form).
    ASSERT_NO_FATAL_FAILURE(waitLogged(1, "All parallel task started, command = echo \"PID $$\"; exec " + restarted_));
    ASSERT_NO_FATAL_FAILURE(waitLogged(0, "All parallel task started, command = echo \"PID $$\"; exec " + restarted_));
    ASSERT_NO_FATAL_FAILURE(waitLogged(0, "taskCompletes: master task and all other tasks have completed."));
    ASSERT_NO_FATAL_FAILURE(waitEnd(0));
    ASSERT_NO_FATAL_FAILURE(waitLogged(1, "taskCompletes: master task not running on this node"));
    ASSERT_EQ(sendCommand(1, "complete", "code 89\neor\n"), 0);
    ASSERT_NO_FATAL_FAILURE(waitEnd(1));

    std::string l = log(0);
    std::string dir = qvtest::binPath("qv_zobr-restarter");
    dir = dir.substr(0, dir.rfind('/'));
    EXPECT_NE(l.find("-c exec " + dir + "/qv_zobr-restarter\""), std::string::npos) << l;
    std::string rec = qvtest::readFile(work_ + "/zobr.txt");
    EXPECT_NE(rec.find("restart argc=1 [" + dir + "/qv_zobr-restart]\n"), std::string::npos) << rec;
    // The restarter had the insert and the job information file of the -C directory.
    std::string rlog = qvtest::readFile(work_ + "/restarter.log");
    EXPECT_NE(rlog.find("ZOBR_INSERT string is " + restarted_ + ".\n"), std::string::npos) << rlog;
    EXPECT_NE(rlog.find("startRemoteTask(node2): IO is complete.\n"), std::string::npos) << rlog;

    // The step's output: only relayed lines; the master's and each machine's task, all run
    // as the owner.
    std::string out = qvtest::readFile(work_ + "/out.txt");
    std::map<std::string, int> lines;
    std::istringstream in(out);
    std::string line;
    std::regex relayed("qv_zobr-restarter: <fd [0-9]+>: (.*)");
    while (std::getline(in, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, relayed)) << out;
        lines[m[1].str()]++;
    }
    std::string as = " as " + std::to_string(owner_.uid);
    EXPECT_EQ(lines, (std::map<std::string, int>{{"restarted on node1" + as, 2}, {"restarted on node2" + as, 1}}))
        << out;
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(nodes_[i].starter->exitCode(), 0) << log(i);
        EXPECT_EQ(reported(i).back(), 11) << startdOut(i);
    }
}

}  // namespace
