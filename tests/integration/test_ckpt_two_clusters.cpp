// A checkpoint order of a user of cluster alpha for a step of cluster beta, as beta's inbound
// schedd (bs2) hands it to the job's schedd (bs1) with the command's remote part: bs1 answers
// the order's outcome as RemoteCkptUpdate (146) to the remote part's update-return host, the
// real schedd of bs2, which acknowledges it and turns it into the answer for the command's
// cluster, sent as RemoteReturnCmd (136) to alpha's outbound schedd as1 (not running here). A
// 146 from alpha's schedd itself (TLS) is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvtest/cluster.h"
#include "qvtest/multicluster.h"
#include "qvtest/support.h"

namespace {

using qvtest::McCluster;

class CkptTwoClusters : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_IF_REASON(qvtest::needMultiCluster());
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvpeer"));
        std::vector<McCluster> cl = {{"alpha", "acm", {"as1"}, {"am1"}}, {"beta", "bcm", {"bs1", "bs2"}, {"bm1"}}};
        std::string why;
        ASSERT_TRUE(mc_.prepare(cl, &why)) << why;
        for (const char* s : {"bs1", "bs2"})
            ASSERT_TRUE(mc_.startSchedd(s, &why)) << why;
    }

    // qvpeer as machine with args and the script; its exit status, output in *out.
    int peer(const std::string& machine, std::vector<std::string> args, const std::string& script, std::string* out)
    {
        std::string n = std::to_string(++runs_);
        args.push_back(mc_.tree().writeFile("script." + n, script));
        qvtest::LaunchOptions o = mc_.launch(machine, "qvpeer", "out." + n);
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        std::string err;
        int rc = qvtest::runProgram(o, std::chrono::seconds(30), &err);
        *out = err + qvtest::readFile(mc_.sub("out." + n));
        return rc;
    }
    // A record made by qvpeer mkckpt (its arguments); the file's path.
    std::string mkckpt(const std::vector<std::string>& args)
    {
        std::string name = "elem." + std::to_string(++runs_);
        qvtest::LaunchOptions o = mc_.launch("bs2", "qvpeer", name);
        o.argv.push_back("mkckpt");
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        EXPECT_EQ(qvtest::runProgram(o), 0);
        return mc_.sub(name);
    }
    std::string logs() { return qvtest::tailFile(mc_.scheddLog("bs1"), 20) + qvtest::tailFile(mc_.scheddLog("bs2"), 30); }

    const std::vector<std::string> remote_ = {"--remote-cluster", "alpha", "--remote-host", "as1", "--remote-port",
                                              "7001", "--remote-outbound", "as1", "--remote-return", "bs2"};
    qvtest::MultiCluster mc_{"ckpt-mc"};
    int runs_ = 0;
};

TEST_F(CkptTwoClusters, TheUpdateReturnHostAnswersTowardsTheCommandsCluster)
{
    std::vector<std::string> args = {"order", "--type", "1", "--step", "bs1.77.0", "--user",
                                      qvtest::LocalCluster::currentUser(), "--port", "7001"};
    args.insert(args.end(), remote_.begin(), remote_.end());
    std::string order = mkckpt(args);
    std::string out;
    ASSERT_EQ(peer("bs2",
                   {"--kind", "2", "--name", "bs2", "--bind", mc_.address("bs2"), "--to", "bs1", "--connect",
                    mc_.address("bs1") + ":9605"},
                   "code 94\nelem-file " + order + "\neor\nexpect-int 1\n", &out),
              0)
        << out << logs();
    EXPECT_TRUE(qvtest::waitForLog(mc_.scheddLog("bs1"),
                                   "(TESSEL) ScheddCkptParms::sendStartError: for remote ckpt command. sname = bs2."))
        << logs();
    std::string bs2 = mc_.scheddLog("bs2");
    for (const std::string& line :
         {std::string("(TESSEL) ScheddRemoteCkptUpdateInbound::do_command: bs1.77.0 Received CkptUpdate, event = "
                      "CKPT_START_FAILURE."),
          std::string("(TESSEL) ScheddRemoteCkptUpdateInbound::do_command: Call skiprecord."),
          std::string("OrigClusterName = alpha, LocalOutboundSchedd = as1"),
          std::string("socketport = 7001 type = 0"),
          std::string("The remote Schedd as1 is returning a CkptUpdate to the local outbound Schedd."),
          std::string("Sending RemoteReturnCmd for as1 port 7001 to the outbound Schedd as1 of cluster alpha.")})
        EXPECT_TRUE(qvtest::waitForLog(bs2, line)) << line << "\n" << logs();
    // The refusal's text went with the update.
    EXPECT_TRUE(qvtest::waitForLog(bs2, "Request to checkpoint job step bs1.77.0 is ignored, job step not found."))
        << logs();
    // bs1 had the acknowledgement: nothing to send again.
    EXPECT_EQ(qvtest::countInFile(mc_.scheddLog("bs1"), "RemoteCkptUpdate (CKPT_START_FAILURE) to bs2 given up"), 0);

    // alpha's schedd is no schedd of beta: its 146 over TLS is refused unread.
    std::vector<std::string> update = {"event", "--kind", "3", "--step", "bs1.77.0"};
    update.insert(update.end(), remote_.begin(), remote_.end());
    std::string file = mkckpt(update);
    std::string d = mc_.pkiDir();
    peer("as1",
         {"--tls-cert", d + "/as1.pem", "--tls-key", d + "/as1.key", "--tls-ca", d + "/ca.pem", "--kind", "2", "--name",
          "as1", "--to", "bs2", "--connect-tls", mc_.address("bs2") + ":9617"},
         "code 146\nelem-file " + file + "\neor\n", &out);
    EXPECT_TRUE(qvtest::waitForLog(bs2, "RemoteCkptUpdate (146) from as1 refused: not a schedd of a schedd host."))
        << out << logs();
    EXPECT_EQ(qvtest::countInFile(bs2, "Received CkptUpdate, event = "), 1) << logs();
}

}  // namespace
