// A job forwarded inside beta (138): bs2 (played by qvpeer over MUNGE) hands a job of qvtest
// for alpha to bs1, beta's outbound schedd, which takes it in like a new job (its files under
// a number of its own) and sends it on to alpha's inbound schedd as1 (137); as1 submits it and
// bs1 keeps no copy. Forwards from anyone but a schedd of beta, and forwarded jobs that are
// not for another cluster, are refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "qvtest/multicluster.h"
#include "qvtest/support.h"

namespace {

using qvtest::McCluster;

const char* const kTwoSteps =
    "# @ job_name = fwd\n# @ class = small\n# @ executable = /bin/true\n# @ step_name = one\n# @ queue\n"
    "# @ step_name = two\n# @ queue\n";

class RemoteJobForward : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_IF_REASON(qvtest::needMultiCluster());
        QV_SKIP_UNLESS_TEST_USER();
        ASSERT_TRUE(qvtest::testUser(user_));
        std::vector<McCluster> cl = {{"alpha", "acm", {"as1"}, {"am1"}}, {"beta", "bcm", {"bs1", "bs2"}, {"bm1"}}};
        for (McCluster& c : cl)
            c.globalExtra = "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_FULLDEBUG D_TESSEL\nQUEUE_RETRY_BACKOFF = 20 50\n";
        std::string why;
        ASSERT_TRUE(mc_.prepare(cl, &why)) << why;
        ASSERT_TRUE(mc_.startNegotiator("alpha", &why, true)) << why;
        ASSERT_TRUE(mc_.startNegotiator("beta", &why, true)) << why;
        for (const char* s : {"as1", "bs1"}) {
            ASSERT_TRUE(mc_.startSchedd(s, &why)) << why;
            ASSERT_TRUE(qvtest::waitForLog(mc_.scheddLog(s), "TLS listener on port 9617")) << s;
        }
    }

    // The element file of a job of qvtest (clusterInfo "" = none) and its command file.
    std::string job(const std::string& id, const std::string& clusterInfo, std::string* jcf)
    {
        *jcf = mc_.tree().writeFile("job." + std::to_string(++runs_) + ".cmd", kTwoSteps, 0644);
        std::string name = "elem." + std::to_string(++runs_);
        qvtest::LaunchOptions o = mc_.launch("bs2", "qvpeer", name);
        // Its node names a machine of beta.
        o.argv.insert(o.argv.end(), {"mkjob", "--owner", user_.name, "--id", id, "--machines", "bm1:0"});
        if (!clusterInfo.empty())
            o.argv.insert(o.argv.end(), {"--cluster-info", clusterInfo});
        o.argv.push_back(*jcf);
        o.stderrPath = mc_.sub(name + ".err");
        EXPECT_EQ(qvtest::runProgram(o), 0) << qvtest::readFile(o.stderrPath);
        return mc_.sub(name);
    }
    // qvpeer on machine with the connection options; its exit status, its output in *out.
    int peer(const std::string& machine, std::vector<std::string> args, const std::string& script, std::string* out)
    {
        std::string name = "peer." + std::to_string(++runs_);
        qvtest::LaunchOptions o = mc_.launch(machine, "qvpeer", name);
        args.push_back(mc_.tree().writeFile(name + ".script", script));
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        int rc = qvtest::runProgram(o, std::chrono::seconds(120));
        *out = qvtest::readFile(mc_.sub(name));
        return rc;
    }
    // bs2's schedd (kind 2) or a command (kind 1) of bs2, over MUNGE to bs1.
    std::vector<std::string> munge(const std::string& kind)
    {
        return {"--kind", kind, "--name", "bs2", "--to", "bs1", "--bind", mc_.address("bs2"), "--connect",
                mc_.address("bs1") + ":9605"};
    }
    // as1's schedd over TLS to bs1.
    std::vector<std::string> tls()
    {
        std::string d = mc_.pkiDir();
        return {"--tls-cert", d + "/as1.pem", "--tls-key", d + "/as1.key", "--tls-ca", d + "/ca.pem", "--kind", "2",
                "--name", "as1", "--to", "bs1", "--connect-tls", mc_.address("bs1") + ":9617"};
    }
    // What a forwarding schedd writes, with the acknowledgements it expects.
    static std::string forward(const std::string& elem, const std::string& jcf, int firstAck)
    {
        std::string s = "code 138\nelem-file " + elem + "\neor\nskip\nexpect-int " + std::to_string(firstAck) + "\n";
        if (firstAck == 1)
            s += "netfile /bin/true\nint 1\neor\nnetfile " + jcf + "\nskip\nexpect-int 1\n";
        return s;
    }
    std::string qvq(const std::string& schedd)
    {
        std::string name = "qvq." + std::to_string(++runs_);
        qvtest::LaunchOptions o = mc_.launch(schedd, "qvq", name);
        o.argv.insert(o.argv.end(), {"-h", schedd});
        o.asTestUser = true;
        qvtest::runProgram(o);
        return qvtest::readFile(mc_.sub(name));
    }
    int bs1JobFiles()
    {
        qvtest::LaunchOptions o;
        o.argv = {"/bin/sh", "-c", "ls " + mc_.sub("beta/bs1/spool") + " | grep -c '^job0'"};
        o.stdoutPath = mc_.sub("ls.out");
        qvtest::runProgram(o);
        return std::atoi(qvtest::readFile(mc_.sub("ls.out")).c_str());
    }
    std::string logs()
    {
        return "--- bs1\n" + qvtest::tailFile(mc_.scheddLog("bs1"), 40) + "--- as1\n" +
               qvtest::tailFile(mc_.scheddLog("as1"), 30);
    }

    qvtest::MultiCluster mc_{"remote-fwd"};
    qvtest::TestUser user_;
    int runs_ = 0;
};

// bs2 forwards a two-step job for alpha: bs1 takes it (acks 1 and 1) under a number of its
// own, sends it to as1, where both steps are queued as qvtest's and reported to acm; bs1 keeps
// neither the job nor its files.
TEST_F(RemoteJobForward, AForwardedJobGoesOnToItsCluster)
{
    std::string jcf;
    std::string elem = job("bs2.5", "origin=beta,user=" + user_.name + ",target=alpha", &jcf);
    std::string out;
    EXPECT_EQ(peer("bs2", munge("2"), forward(elem, jcf, 1), &out), 0) << out << logs();
    std::string bs1 = mc_.scheddLog("bs1");
    EXPECT_TRUE(qvtest::fileContains(bs1, "(TESSEL)JOB_ARRIVED: Getting new job queue key")) << logs();
    EXPECT_TRUE(qvtest::waitForLog(mc_.cmLog("alpha"), "received JobArrived (7) from as1 job bs2.5")) << logs();
    EXPECT_TRUE(qvtest::fileContains(bs1, "Sending job bs2.5 to remote Schedd as1.")) << logs();
    std::string q = qvq("as1");
    for (const char* step : {"bs2.5.0", "bs2.5.1"})
        EXPECT_NE(q.find(step), std::string::npos) << q << logs();
    EXPECT_NE(q.find(user_.name), std::string::npos) << q;
    EXPECT_TRUE(qvtest::waitFor([&] { return bs1JobFiles() == 0; })) << logs();
    EXPECT_EQ(qvq("bs1").find("bs2.5"), std::string::npos);
}

// Refused: a command rather than a schedd, a schedd of another cluster, a job without cluster
// information, a job that names no cluster to go to. Nothing of them reaches bs1's queue or
// alpha.
TEST_F(RemoteJobForward, OnlyScheddsOfThisClusterForwardJobsForAnotherCluster)
{
    const std::string ci = "origin=beta,user=" + user_.name;
    struct Case {
        const char* what;
        std::string id, clusterInfo, from;   // "cmd" kind 1 over MUNGE, "tls" as1, "schedd" bs2
        int firstAck;                          // 0 refused on the stream, -1 connection refused
        std::string log;
    } cases[] = {
        {"a command of bs2", "bs2.11", ci + ",target=alpha", "cmd", -1,
         "ForwardRemoteJobInboundTransaction: a forwarded job from kind 1 machine"},
        {"alpha's schedd", "as1.12", ci + ",target=alpha", "tls", -1,
         "ForwardRemoteJobInboundTransaction: a forwarded job from kind 2 machine as1"},
        {"no cluster information", "bs2.13", "", "schedd", 0,
         "JOB_ARRIVED: Forwarded job bs2.13 carries no cluster information."},
        {"no target cluster", "bs2.14", ci, "schedd", 0, "JOB_ARRIVED: Forwarded job bs2.14 names no cluster to go to."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string jcf;
        std::string elem = job(c.id, c.clusterInfo, &jcf);
        std::string out;
        int rc = peer(c.from == "tls" ? "as1" : "bs2", c.from == "tls" ? tls() : munge(c.from == "cmd" ? "1" : "2"),
                      forward(elem, jcf, c.firstAck < 0 ? 1 : c.firstAck), &out);
        if (c.firstAck < 0)
            EXPECT_NE(rc, 0) << out;
        else
            EXPECT_EQ(rc, 0) << out << logs();
        EXPECT_TRUE(qvtest::waitForLog(mc_.scheddLog("bs1"), c.log)) << logs();
        EXPECT_EQ(qvq("bs1").find(c.id), std::string::npos);
    }
    EXPECT_EQ(bs1JobFiles(), 0) << logs();
    EXPECT_EQ(qvtest::countInFile(mc_.scheddLog("as1"), "Receiving remote job from"), 0) << logs();
}

}  // namespace
