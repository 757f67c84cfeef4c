// The virtual interfaces of a Fenwarp step on node2 (no master task there): its starter runs
// in a network namespace of the test's own, mounts the addresses the step carries for its
// machine (the tavo address on the step's network, the task adapter's address on the
// adapter's physical network) with the zobr-ifcfg stand-in before READY, and takes them
// down at clean-up; a helper that answers nothing rejects the step with the explanation. A
// restarted step's starter mounts its task's address again but not the tavo address.
#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "qvapi/paths.h"
#include "qvtest/parallel_step.h"

namespace {

using namespace qvtest::parallel_step;

class FenwarpInterfaces : public ParallelStep {
protected:
    void SetUp() override
    {
        ParallelStep::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (geteuid() != 0 || access(QV_PATH_ZOBR_IFCFG, X_OK) != 0)
            GTEST_SKIP() << "interfaces need root and " << QV_PATH_ZOBR_IFCFG;
        ns_ = "qvt-fw-" + std::to_string(getpid());
        ASSERT_EQ(run("ip netns add " + ns_), 0);
        made_ = true;
        adminExtra_ = "eth1: type = adapter\n       physnet = physA\n";
        config_ = "STARTER_DEBUG = D_STARTER D_FULLDEBUG D_CKPT\n";
        jobArgs_ = {"--step-flags", "0x100", "--fenwarp", "fwnet,255.255.0.0,10.77.0.9",
                    "--vip", "node2=10.77.0.2,eth1=10.78.0.2"};
        starterPrefix_ = {"/bin/ip", "netns", "exec", ns_};
    }
    void TearDown() override
    {
        if (made_)
            run("ip netns del " + ns_);
    }
    static int run(const std::string& cmd)
    {
        return qvtest::runProgram({{"/bin/sh", "-c", cmd}}, std::chrono::seconds(20));
    }
    std::string inNs(const std::string& cmd)
    {
        qvtest::LaunchOptions o;
        o.argv = {"/bin/sh", "-c", "ip netns exec " + ns_ + " " + cmd};
        o.stdoutPath = tree_.sub("ns.txt");
        EXPECT_EQ(qvtest::runProgram(o, std::chrono::seconds(20)), 0);
        return qvtest::readFile(o.stdoutPath);
    }
    std::string ns_;
    bool made_ = false;
};

TEST_F(FenwarpInterfaces, TheMachinesAddressesAreUpWhileTheStepRuns)
{
    starterEnv_["QV_ZOBR_IFCFG_EXIT"] = "3";
    start({1}, false);
    ASSERT_NO_FATAL_FAILURE(waitReady(1));
    std::string l = log(1);
    const std::string ifcfg = QV_PATH_ZOBR_IFCFG;
    EXPECT_NE(l.find("CKPT: Invoking \"" + ifcfg + " fwnet 10.77.0.2 255.255.0.0 " + QV_PATH_KEL_IVP_LOCK + "\"."),
              std::string::npos)
        << l;
    EXPECT_NE(l.find("CKPT: Invoking \"" + ifcfg + " physA 10.78.0.2 255.255.0.0 "), std::string::npos) << l;
    EXPECT_NE(l.find("CKPT: zobr-ifcfg exited with rc=3."), std::string::npos);
    EXPECT_NE(l.find("CKPT: createVirtualInterface successfully mounted qvvip0."), std::string::npos);
    EXPECT_NE(l.find("CKPT: createVirtualInterface successfully mounted qvvip1 for application task."),
              std::string::npos);
    // Off the master node the master address is not mounted.
    EXPECT_EQ(l.find("10.77.0.9"), std::string::npos);
    std::string addrs = inNs("ip -o addr show");
    EXPECT_NE(addrs.find("qvvip0    inet 10.77.0.2/16"), std::string::npos) << addrs;
    EXPECT_NE(addrs.find("qvvip1    inet 10.78.0.2/16"), std::string::npos) << addrs;

    // Removed: the clean-up takes both down.
    ASSERT_EQ(kill(nodes_[1].starter->pid(), SIGINT), 0);
    ASSERT_NO_FATAL_FAILURE(waitEnd(1));
    l = log(1);
    EXPECT_NE(l.find("CKPT: removeVirtualInterface successfully unmounted qvvip0."), std::string::npos) << l;
    EXPECT_NE(l.find("CKPT: removeVirtualInterface successfully unmounted qvvip1."), std::string::npos) << l;
    std::string links = inNs("ip -o link show");
    for (const char* dev : {"qvvip0:", "qvvip1:"}) {
        size_t at = links.find(dev);
        ASSERT_NE(at, std::string::npos) << links;
        std::string line = links.substr(at, links.find('\n', at) - at);
        EXPECT_NE(line.find("state DOWN"), std::string::npos) << line;
    }
}

TEST_F(FenwarpInterfaces, AHelperThatAnswersNothingRejectsTheStep)
{
    starterEnv_["QV_ZOBR_IFCFG_MODE"] = "silent";
    start({1}, false);
    ASSERT_TRUE(nodes_[1].starter->wait(std::chrono::seconds(90))) << log(1);
    std::string l = log(1);
    EXPECT_NE(l.find("2512-946 Unable to create interface for virtual address 10.77.0.2 on node2."),
              std::string::npos)
        << l;
    EXPECT_EQ(l.find("successfully mounted"), std::string::npos);
    std::vector<int> r = reported(1);
    EXPECT_NE(std::find(r.begin(), r.end(), 12), r.end()) << startdOut(1);   // Rejected
    EXPECT_EQ(inNs("ip -o addr show").find("10.77.0.2"), std::string::npos);
}

TEST_F(FenwarpInterfaces, ARestartMountsOnlyTheTaskAddress)
{
    jobArgs_[1] = "0x102";   // restarting from its checkpoint
    starterEnv_["QV_ZOBR_IFCFG_EXIT"] = "3";
    start({1}, false);
    ASSERT_NO_FATAL_FAILURE(waitReady(1));
    std::string l = log(1);
    EXPECT_NE(l.find("CKPT: createVirtualInterface successfully mounted qvvip0 for application task."),
              std::string::npos)
        << l;
    EXPECT_EQ(l.find("10.77.0.2 255.255.0.0"), std::string::npos) << l;
    std::string addrs = inNs("ip -o addr show");
    EXPECT_NE(addrs.find("qvvip0    inet 10.78.0.2/16"), std::string::npos) << addrs;
    EXPECT_EQ(addrs.find("10.77.0.2"), std::string::npos) << addrs;
    ASSERT_EQ(kill(nodes_[1].starter->pid(), SIGINT), 0);
    ASSERT_NO_FATAL_FAILURE(waitEnd(1));
    EXPECT_NE(log(1).find("CKPT: removeVirtualInterface successfully unmounted qvvip0."), std::string::npos);
}

}  // namespace
