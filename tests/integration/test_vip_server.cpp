// The virtual-address server qvvipd on m2 and its client (qvpeer vip, through
// QvCluster::findVipserver and TyrolixVipClient) over MUNGE-authenticated connections:
// pools, refusals, the state file and its reading back after a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "qvtest/cluster.h"
#include "qvtest/support.h"

namespace {

using qvtest::readFile;

// Each test gets its own cluster tree, port and state file, but may start the server several
// times: state_ and port_ stay the same between starts, while starts_ grows.
class VipServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_UNLESS_LOCAL_CLUSTER();
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvvipd"));
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvpeer"));
        qvtest::ClusterOptions o;
        o.streamPort = o.statusPort = o.cmPort = o.startdPort = o.masterPort = 0;
        std::string why;
        ASSERT_TRUE(cluster_.prepare(o, &why)) << why;
        // The port is looked for on m2's address because the server listens there; it has to be
        // known before the configuration that names it is written.
        port_ = qvtest::freePort(addr(2));
        ASSERT_NE(port_, 0);
        std::string keys = "FENWARP_VIPSERVER_PORT = " + std::to_string(port_) + "\n";
        ASSERT_TRUE(cluster_.writeConfig(cluster_.streamPort(), cluster_.statusPort(), cluster_.cmPort(), keys, &why))
            << why;
        // The port is also written to m2's local file, the one the restart test later overwrites
        // with 0 to keep the server from starting.
        tree_.writeFile("etc/m2.local", keys);
        tree_.writeFile("etc/admin",
                        "default:   type = machine\n           schedd_host = false\n"
                        "node1:     type = machine\n           central_manager = true\n"
                        "           schedd_host = true\n           address = " + addr(1) + "\n"
                        "m2:        type = machine\n           address = " + addr(2) + "\n"
                        "fw:        type = network\n           vipserver_host = m2\n"
                        "           vip_pool = 10.77.0.1-10.77.0.3, 10.77.1.9\n"
                        "           vip_netmask = 255.255.0.0\n"
                        "eth:       type = network\n           vipserver_host = m2\n"
                        "           vip_pool = 10.78.0.1-10.78.0.2\n           vip_netmask = 255.255.255.0\n"
                        "lonely:    type = network\n"
                        "default:   type = class\n");
        state_ = tree_.sub("vipd.state");
    }

    std::string addr(int i) { return cluster_.net().address(i); }

    void startVipd()
    {
        // A new output file for each start (vipd1.out, vipd2.out) keeps a wait from matching a
        // line of an earlier run. out() follows the counter, so it names the new file from here
        // on.
        qvtest::LaunchOptions o = cluster_.launch("qvvipd", "vipd" + std::to_string(++starts_) + ".out");
        o.env["QUORV_HOSTNAME"] = "m2";
        o.argv.insert(o.argv.end(), {"--state", state_});
        ASSERT_TRUE(vipd_.start(o)) << vipd_.error();
        // Clients may call only once this line is in the log; before that a connection could be
        // turned away. The text also checks the port, the machine name and the number of networks
        // read.
        ASSERT_TRUE(qvtest::waitForLog(out(), "QVVIPD: listening on " + addr(2) + ":" + std::to_string(port_) +
                                                  " as m2 with 2 networks."))
            << readFile(out());
    }
    // The output of the server's last start.
    std::string out() { return tree_.sub("vipd" + std::to_string(starts_) + ".out"); }

    // qvpeer vip from node1 (as machine as): its first output line and exit status.
    std::string vip(const std::vector<std::string>& args, int* rc = nullptr, const std::string& kind = "2",
                    const std::string& as = "node1")
    {
        qvtest::LaunchOptions o = cluster_.launch("qvpeer", "vip.out");
        o.env["QUORV_HOSTNAME"] = as;
        // In these tests kind 2 is let through to change holdings, while kind 1 is refused for get
        // and release.
        o.argv.insert(o.argv.end(), {"vip", "--kind", kind});
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        std::string err;
        // The status is the client's own exit status, or -1 if it did not start, did not end
        // within 30 seconds or was killed by a signal.
        int status = qvtest::runProgram(o, std::chrono::seconds(30), &err);
        if (rc != nullptr)
            *rc = status;
        std::string text = readFile(tree_.sub("vip.out"));
        // Without a newline find gives npos and substr then returns the whole text, so empty
        // output gives an empty string.
        return text.substr(0, text.find('\n'));
    }

    qvtest::LocalCluster cluster_{"vipd"};
    // Must stay below cluster_: members are initialised in order of declaration, and this
    // reference is taken from the cluster.
    qvtest::TempTree& tree_ = cluster_.tree();
    // Declared after cluster_ and so destroyed before it: a server still running is stopped while
    // its tree is still there.
    qvtest::ChildProcess vipd_;
    int port_ = 0;
    int starts_ = 0;
    std::string state_;
};

// Gets hand out the lowest free addresses of the pool and are kept in the state file; a get
// the pool cannot fill changes nothing; use refuses addresses outside the pool or held by
// another step and accepts the step's own; release frees them. Only schedds change holdings.
TEST_F(VipServer, PoolsHandOutUseAndTakeBackAddresses)
{
    // The ASSERTs inside startVipd leave only startVipd itself; this wrapper ends the test too
    // when one of them fails.
    ASSERT_NO_FATAL_FAILURE(startVipd());
    EXPECT_TRUE(qvtest::fileContains(out(), "QVVIPD: network fw: 4 addresses, netmask 255.255.0.0.")) << readFile(out());
    EXPECT_EQ(vip({"fw", "netmask"}), "ok 255.255.0.0");
    EXPECT_EQ(vip({"fw", "get", "node1.1.0", "3"}), "ok 10.77.0.1 10.77.0.2 10.77.0.3");
    EXPECT_TRUE(qvtest::waitForLog(out(), "QVVIPD: get 3 addresses for step node1.1.0 on network fw: 10.77.0.1 "
                                          "10.77.0.2 10.77.0.3"))
        << readFile(out());
    EXPECT_EQ(vip({"eth", "get", "node1.1.0", "2"}), "ok 10.78.0.1 10.78.0.2");
    // The lines are ordered by network and address, not by time: eth comes first although fw was
    // asked first.
    EXPECT_EQ(readFile(state_), "eth 10.78.0.1 node1.1.0\neth 10.78.0.2 node1.1.0\nfw 10.77.0.1 node1.1.0\n"
                                "fw 10.77.0.2 node1.1.0\nfw 10.77.0.3 node1.1.0\n");

    // An empty answer marks a network the client finds no server for: exit status 2 and a message
    // of its own, instead of status 1 and a refusal from the server.
    struct Case {
        std::vector<std::string> args;
        std::string kind;
        std::string answer;
    };
    const std::vector<Case> refused = {
        {{"fw", "get", "node1.2.0", "2"}, "2", "(-3): the pool of network fw has 1 free addresses, 2 were asked for"},
        {{"fw", "use", "node1.2.0", "10.77.0.2"}, "2", "(-4): address 10.77.0.2 is held by step node1.1.0"},
        {{"fw", "use", "node1.2.0", "10.77.9.9"}, "2", "(-4): address 10.77.9.9 is not in the pool of network fw"},
        {{"fw", "get", "node1.2.0", "1"}, "1", "(-1): only a schedd may change the addresses held"},
        {{"fw", "release", "10.77.0.1"}, "1", "(-1): only a schedd may change the addresses held"},
        {{"lan", "status"}, "2", ""},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " kind " + c.kind);
        int rc = 0;
        std::string line = vip(c.args, &rc, c.kind);
        if (c.answer.empty()) {
            EXPECT_EQ(rc, 2);
            EXPECT_EQ(line, "no vipserver for network lan");
            continue;
        }
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(line.compare(0, 7, "error: "), 0) << line;
        EXPECT_NE(line.find("refused by the vipserver on m2 " + c.answer), std::string::npos) << line;
    }
    int rc = 0;
    EXPECT_EQ(vip({"lonely", "status"}, &rc), "no vipserver for network lonely");
    EXPECT_EQ(rc, 2);
    // Still 4 - 3 = 1 free and the same three held, so none of the refused requests above left a
    // trace.
    EXPECT_EQ(vip({"fw", "status"}), "ok free=1 10.77.0.1 10.77.0.2 10.77.0.3");

    // Released and taken again by the same step, as a restart does.
    EXPECT_EQ(vip({"fw", "release", "10.77.0.1", "10.77.0.2", "10.77.0.3"}), "ok");
    EXPECT_TRUE(qvtest::waitForLog(out(), "QVVIPD: release 3 addresses for step node1.1.0 on network fw: 10.77.0.1 10.77.0.2 "
                                          "10.77.0.3"))
        << readFile(out());
    EXPECT_EQ(vip({"fw", "use", "node1.1.0", "10.77.0.2", "10.77.1.9"}), "ok");
    EXPECT_TRUE(qvtest::waitForLog(out(), "QVVIPD: use 2 addresses for step node1.1.0 on network fw: 10.77.0.2 "
                                          "10.77.1.9"))
        << readFile(out());
    EXPECT_EQ(vip({"fw", "status"}), "ok free=2 10.77.0.2 10.77.1.9");
}

// The holdings survive a restart of the server: read back from the state file, lines of
// unknown networks or outside the pool dropped; a server without its port does not start.
TEST_F(VipServer, HoldingsAreReadBackAfterARestart)
{
    ASSERT_NO_FATAL_FAILURE(startVipd());
    EXPECT_EQ(vip({"fw", "get", "node1.1.0", "2"}), "ok 10.77.0.1 10.77.0.2");
    vipd_.stop();
    // Each added line breaks one rule: the first has a known network but an address outside its
    // pool, the second an address of fw's pool under a network that does not exist.
    qvtest::writeFile(state_, readFile(state_) + "fw 10.99.0.1 node1.9.0\ngone 10.77.0.3 node1.9.0\n");
    ASSERT_NO_FATAL_FAILURE(startVipd());
    EXPECT_TRUE(qvtest::fileContains(out(), "dropped fw 10.99.0.1 node1.9.0.")) << readFile(out());
    EXPECT_TRUE(qvtest::fileContains(out(), "dropped gone 10.77.0.3 node1.9.0.")) << readFile(out());
    EXPECT_EQ(vip({"fw", "get", "node1.2.0", "2"}), "ok 10.77.0.3 10.77.1.9");
    // The new get wrote the file again from the holdings in memory, so the two dropped lines are
    // gone from it.
    EXPECT_EQ(readFile(state_), "fw 10.77.0.1 node1.1.0\nfw 10.77.0.2 node1.1.0\nfw 10.77.0.3 node1.2.0\n"
                                "fw 10.77.1.9 node1.2.0\n");
    vipd_.stop();

    tree_.writeFile("etc/m2.local", "FENWARP_VIPSERVER_PORT = 0\n");
    qvtest::LaunchOptions o = cluster_.launch("qvvipd", "vipd0.out");
    o.env["QUORV_HOSTNAME"] = "m2";
    o.argv.insert(o.argv.end(), {"--state", state_});
    std::string err;
    // A server that kept running would give -1 here, which is also not 0; the message checked next
    // shows that it ended because of the port.
    EXPECT_NE(qvtest::runProgram(o, std::chrono::seconds(30), &err), 0);
    EXPECT_TRUE(qvtest::fileContains(tree_.sub("vipd0.out"), "QVVIPD: FENWARP_VIPSERVER_PORT is not set above 0."))
        << readFile(tree_.sub("vipd0.out"));
}

}  // namespace
