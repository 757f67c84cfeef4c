// A credential is good for the one daemon it was made for. While the central manager of
// node1 is down, the unprivileged user qvtest listens on its port, collects the credential
// the schedd (root) sends there, and replays it at the schedd as the schedd of node1 from
// node1's own address: the schedd refuses it before reading any command.
#include <gtest/gtest.h>

#include <string>

#include "qvtest/cluster.h"
#include "qvtest/support.h"

namespace {

class DaemonCredentials : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_UNLESS_LOCAL_CLUSTER();
        QV_SKIP_UNLESS_TEST_USER();
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvpeer"));
        qvtest::ClusterOptions co;
        co.streamPort = co.statusPort = co.cmPort = 0;
        co.localConfig = "SCHEDD_DEBUG = D_ALWAYS D_DAEMON\n";
        std::string err;
        ASSERT_TRUE(cluster_.prepare(co, &err)) << err;
    }

    // qvpeer as qvtest with args; output to out (.err for standard error).
    qvtest::LaunchOptions peer(const std::vector<std::string>& args, const std::string& out)
    {
        qvtest::LaunchOptions o = cluster_.launch("qvpeer", out);
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.stdoutPath = cluster_.sub(out);
        o.stderrPath = cluster_.sub(out + ".err");
        o.asTestUser = true;
        return o;
    }

    qvtest::LocalCluster cluster_{"credentials"};
};

TEST_F(DaemonCredentials, CredentialCollectedOnTheCentralManagersPortIsRefusedByTheSchedd)
{
    const std::string addr = cluster_.address();
    const std::string cmAt = addr + ":" + std::to_string(cluster_.cmPort());
    const std::string scheddAt = addr + ":" + std::to_string(cluster_.streamPort());

    // The central manager is not running: qvtest takes its port.
    qvtest::ChildProcess collector;
    ASSERT_TRUE(collector.start(peer({"--capture", cmAt, "-"}, "capture.out")))
        << collector.error();
    ASSERT_TRUE(qvtest::waitForLog(cluster_.sub("capture.out.err"), "listening on"))
        << collector.describe();

    std::string err;
    ASSERT_TRUE(cluster_.startSchedd(&err, 1)) << err;
    // The schedd's ResetCM to its central manager carries a root credential.
    ASSERT_TRUE(collector.wait(std::chrono::seconds(30))) << collector.describe();
    ASSERT_TRUE(collector.exited() && collector.exitCode() == 0)
        << collector.describe() << qvtest::readFile(cluster_.sub("capture.out.err"));
    std::string captured = qvtest::readFile(cluster_.sub("capture.out"));
    ASSERT_EQ(captured.rfind("2\n194\nnode1\n1\nMUNGE:", 0), 0u) << captured;
    std::string replay = cluster_.tree().writeFile("replay.cred", captured);

    // Replayed at the schedd, as the schedd of node1, from node1's address.
    qvtest::LaunchOptions o = peer({"--bind", addr, "--replay", replay, "--connect", scheddAt,
                                    cluster_.tree().writeFile("replay.script",
                                                              "code 31\nint 1\neor\nexpect-eof\n")},
                                   "replay.out");
    int rc = qvtest::runProgram(o, std::chrono::seconds(30), &err);
    EXPECT_EQ(rc, 0) << err << qvtest::readFile(cluster_.sub("replay.out"));

    const std::string refused = "connection from " + addr + " refused: ";
    ASSERT_TRUE(qvtest::waitForLog(cluster_.scheddLog(),
                                   refused + "credential was made for daemon kind 3, this is kind 2"))
        << qvtest::tailFile(cluster_.scheddLog(), 40);
    // Nothing of the replayed connection got past its first header.
    std::string log = qvtest::readFile(cluster_.scheddLog());
    EXPECT_EQ(log.find("connection from " + addr + ": kind 2 machine node1"), std::string::npos)
        << qvtest::tailFile(cluster_.scheddLog(), 40);
}

}  // namespace
