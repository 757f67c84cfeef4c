// The startd stand-in's signals in its first moments: a SIGHUP (reread the configuration)
// followed at once by a SIGTERM ends it with status 0, whenever during its start-up they come
// once its own code runs (before that, in the loader, nothing can hold them).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "qvtest/cluster.h"
#include "qvtest/support.h"

namespace {

// Does the "Sig<what>" mask of the process in /proc hold sig?
bool procMaskHas(pid_t pid, const char* what, int sig)
{
    std::string text = qvtest::readFile("/proc/" + std::to_string(pid) + "/status");
    std::string key = std::string("\nSig") + what + ":";
    size_t at = text.find(key);
    if (at == std::string::npos)
        return false;
    unsigned long long mask = std::strtoull(text.c_str() + at + key.size(), nullptr, 16);
    return (mask >> (sig - 1) & 1) != 0;
}

TEST(StartdSignals, HangUpThenTerminateRightAfterStartUp)
{
    QV_SKIP_UNLESS_LOCAL_CLUSTER();
    QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("Quorv_startd"));
    qvtest::LocalCluster cluster("startdsig");
    qvtest::ClusterOptions o;
    o.streamPort = o.statusPort = o.cmPort = o.startdPort = 0;
    o.localConfig = "STARTD_UPDATE_INTERVAL = 1\n";
    std::string why;
    ASSERT_TRUE(cluster.prepare(o, &why)) << why;
    const std::string log = cluster.sub("node1/log/StartdLog");
    // The pair as soon as the startd holds or handles SIGHUP, then a little later each round,
    // further into the start-up.
    for (int round = 0; round < 12; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        qvtest::LaunchOptions l = cluster.launch("Quorv_startd", "startd" + std::to_string(round) + ".out");
        l.argv.push_back("--machine-only");
        qvtest::ChildProcess startd;
        ASSERT_TRUE(startd.start(l)) << startd.error();
        pid_t pid = startd.pid();
        ASSERT_TRUE(qvtest::waitFor(
            [&] { return procMaskHas(pid, "Blk", SIGHUP) || procMaskHas(pid, "Cgt", SIGHUP) || !startd.running(); },
            std::chrono::seconds(20), std::chrono::milliseconds(1)));
        usleep(static_cast<useconds_t>(round * 40000));
        ASSERT_TRUE(startd.sendSignal(SIGHUP));
        ASSERT_TRUE(startd.sendSignal(SIGTERM));
        bool ended = startd.wait(std::chrono::seconds(20));
        if (!ended)
            startd.sendSignal(SIGKILL);
        ASSERT_TRUE(ended) << startd.describe() << qvtest::tailFile(log, 20);
        EXPECT_TRUE(startd.exited() && startd.exitCode() == 0) << startd.describe() << qvtest::tailFile(log, 20);
    }
}

}  // namespace
