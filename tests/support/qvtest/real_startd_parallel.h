// The fixture of the parallel and MPICH steps through the real startds: node1 is central
// manager, schedd and startd machine, node2 a second startd machine (one small slot each);
// each machine can run its qvtavo (TAVO_STREAM_PORT, each on its machine's address), and
// the starters' mails go to the cluster's mail directory.
#ifndef QVTEST_REAL_STARTD_PARALLEL_H
#define QVTEST_REAL_STARTD_PARALLEL_H

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "qvtest/real_startd.h"

namespace qvtest {

class RealStartdParallelTest : public RealStartdTest {
protected:
    void SetUp() override
    {
        RealStartdTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        tree_.mkdir("node2");
        std::string log2 = tree_.mkdir("node2/log");
        ASSERT_EQ(chown(log2.c_str(), daemon_.uid, daemon_.gid), 0);
        tavoPort_ = freePort(addr(1));
        ASSERT_NE(tavoPort_, 0);
        std::string tavo = "TAVO_STREAM_PORT = " + std::to_string(tavoPort_) + "\n";
        ASSERT_EQ(chmod(cluster_.mailDir().c_str(), 0777), 0);
        ASSERT_NO_FATAL_FAILURE(addConfig(tavo + "MAIL_DIRECTORY = " + cluster_.mailDir() + "\n"));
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
        LaunchOptions o = cluster_.launch("Quorv_startd", "startd2.out");
        o.env["QUORV_HOSTNAME"] = "node2";
        ASSERT_TRUE(startd2_.start(o)) << startd2_.error();
        ASSERT_TRUE(waitForLog(cmLog(), "received MachineUpdate (202) from node2")) << all();
    }
    // The qvtavo of node n (1 or 2), as root on the node's address.
    void startTavo(int n)
    {
        ChildProcess& t = tavo_[n - 1];
        LaunchOptions o = cluster_.launch("qvtavo", "tavo" + std::to_string(n) + ".out");
        o.env["QUORV_HOSTNAME"] = "node" + std::to_string(n);
        ASSERT_TRUE(t.start(o)) << t.error();
        ASSERT_TRUE(waitFor([&] { return t.stdoutText().find("listening on") != std::string::npos; }))
            << t.describe();
    }
    void startTavos()
    {
        for (int n = 1; n <= 2; n++)
            ASSERT_NO_FATAL_FAILURE(startTavo(n));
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
    ChildProcess tavo_[2];
};

}  // namespace qvtest

#endif
