// Two clusters on one host, alpha (acm, as1, am1) and beta (bcm, bs1, bm1), each with its own
// munged, configuration and loopback range: qvstatus -C through the schedd's
// QueryMClusterCmd (and its answer to an older peer), the TLS listener's refusals of every
// peer that is not a daemon of another cluster with a certificate of the clusters' CA, and
// the other cluster's machines kept out of this cluster's central manager and listings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvtest/cluster.h"
#include "qvtest/multicluster.h"
#include "qvtest/support.h"

namespace {

using qvtest::McCluster;

class TwoClusters : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_IF_REASON(qvtest::needMultiCluster());
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvstatus"));
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvpeer"));
    }

    bool prepare(bool multicluster = true)
    {
        std::vector<McCluster> cl = {{"alpha", "acm", {"as1"}, {"am1"}}, {"beta", "bcm", {"bs1"}, {"bm1"}}};
        if (!multicluster)
            cl[0].security = "NONE";
        cl[0].globalExtra = "STARTD_UPDATE_INTERVAL = 1\n";
        std::string why;
        bool ok = mc_.prepare(cl, &why);
        EXPECT_TRUE(ok) << why;
        return ok;
    }

    bool startAs1()
    {
        std::string why;
        bool ok = mc_.startSchedd("as1", &why);
        EXPECT_TRUE(ok) << why;
        return ok;
    }

    // Runs a program as machine; its output.
    std::string run(const std::string& machine, const std::string& program, const std::vector<std::string>& args,
                    int* rc = nullptr, const std::map<std::string, std::string>& env = {})
    {
        std::string out = "out." + std::to_string(++runs_);
        qvtest::LaunchOptions o = mc_.launch(machine, program, out);
        for (const std::string& a : args)
            o.argv.push_back(a);
        for (const auto& kv : env)
            o.env[kv.first] = kv.second;
        int r = qvtest::runProgram(o, std::chrono::seconds(30));
        if (rc != nullptr)
            *rc = r;
        return qvtest::readFile(mc_.sub(out));
    }

    // qvpeer as machine with the script text.
    std::string peer(const std::string& machine, const std::vector<std::string>& args, const std::string& script,
                     int* rc = nullptr, const std::map<std::string, std::string>& env = {})
    {
        std::string file = mc_.tree().writeFile("script." + std::to_string(++runs_), script);
        std::vector<std::string> a = args;
        a.push_back(file);
        return run(machine, "qvpeer", a, rc, env);
    }

    std::vector<std::string> tlsArgs(const std::string& certName)
    {
        std::string d = mc_.pkiDir();
        return {"--tls-cert", d + "/" + certName + ".pem", "--tls-key", d + "/" + certName + ".key", "--tls-ca",
                d + "/ca.pem"};
    }

    std::string log() { return mc_.scheddLog("as1"); }

    // The fields of one cluster record of the QueryMClusterCmd answer, as qvpeer expects them
    // (its schedd is its only inbound and outbound host).
    static std::string clusterRecord(const std::string& name, const std::string& schedd, bool local)
    {
        std::string s = "expect-string " + name + "\nexpect-int " + (local ? "1" : "0") + "\n";
        for (const char* port : {"9605", "9617", "9618", "9619"})
            s += std::string("expect-int ") + port + "\n";
        s += "expect-string SSL\nexpect-string DEFAULT\n";
        // Lists: count, increment, the names.
        s += "expect-int 1\nread-int\nexpect-string " + schedd + "\nexpect-int 1\nread-int\nexpect-string " + schedd +
             "\n";
        for (int i = 0; i < 6; i++)
            s += "expect-int 0\nread-int\n";   // the include and exclude lists
        return s + "expect-int 0\nexpect-int 0\nread-int\n";   // scale-across keys, flags
    }

    qvtest::MultiCluster mc_{"mc-status"};
    int runs_ = 0;
};

TEST_F(TwoClusters, QvstatusShowsBothClustersAndTheGatewayVersion)
{
    ASSERT_TRUE(prepare());
    ASSERT_TRUE(startAs1());
    std::string a = mc_.address("as1");
    ASSERT_TRUE(qvtest::waitForLog(log(), "TLS listener on port 9617")) << qvtest::tailFile(log(), 40);
    for (int port : {9605, 9606, 9617})
        EXPECT_TRUE(qvtest::canConnect(a, port)) << port;

    int rc = -1;
    std::string out = run("as1", "qvstatus", {"-C"}, &rc);
    EXPECT_EQ(rc, 0) << out;
    size_t alpha = out.find("alpha: type = cluster\n\tLocal = True\n");
    size_t beta = out.find("beta: type = cluster\n\tLocal = False\n");
    ASSERT_NE(alpha, std::string::npos) << out;
    ASSERT_NE(beta, std::string::npos) << out;
    EXPECT_LT(alpha, beta) << out;
    for (const char* line : {"\tinbound_schedd_port = 9605\n", "\tsecure_schedd_port = 9617\n",
                             "\tmulticluster_security = SSL\n", "\tssl_cipher_list = DEFAULT\n",
                             "\tinbound_hosts = bs1\n", "\toutbound_hosts = as1\n",
                             "\tmain_scale_across_cluster  = False\n", "\tallow_scale_across_jobs = False\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
    size_t gw = out.find("alpha schedd gateway Version:\nas1:   ");
    ASSERT_NE(gw, std::string::npos) << out;
    EXPECT_NE(out.find(" 194\n", gw), std::string::npos) << out;

    // Two hosts: am1 runs no schedd, the loop goes on to as1.
    out = run("as1", "qvstatus", {"-C", "am1", "as1"}, &rc);
    size_t refused = out.find("2512-302 Unable to retrieve multicluster information from Schedd \"am1\"");
    EXPECT_NE(refused, std::string::npos) << out;
    EXPECT_NE(out.find("alpha: type = cluster", refused), std::string::npos) << out;
}

// A peer of level 131 gets the two cluster records and no schedd version after them.
TEST_F(TwoClusters, QueryFromLevel131HasNoVersionLine)
{
    ASSERT_TRUE(prepare());
    ASSERT_TRUE(startAs1());
    ASSERT_TRUE(qvtest::waitForLog(log(), "TLS listener on port 9617")) << qvtest::tailFile(log(), 40);
    std::string records = clusterRecord("alpha", "as1", true) + clusterRecord("beta", "bs1", false);
    int rc = -1;
    std::string out = peer("am1",
                           {"--kind", "1", "--level", "131", "--to", "as1", "--connect", mc_.address("as1") + ":9605"},
                           "code 141\neor\nexpect-int 2\nexpect-eor\n" + records + "expect-eor\n", &rc);
    EXPECT_EQ(rc, 0) << out << qvtest::tailFile(log(), 20);
    // This build's level gets the version after the same records.
    out = peer("am1", {"--kind", "1", "--to", "as1", "--connect", mc_.address("as1") + ":9605"},
               "code 141\neor\nexpect-int 2\nexpect-eor\n" + records + "expect-eor\n", &rc);
    EXPECT_NE(rc, 0) << out;
    EXPECT_NE(out.find("the record goes on"), std::string::npos) << out;
}

// alpha's scheduling central manager neither takes beta's startd machine into its machine
// list nor lists beta's machines; qvstatus on as1 lists alpha's machines only.
TEST_F(TwoClusters, OtherClustersMachinesAreNeitherScheduledNorListed)
{
    QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("Quorv_startd"));
    QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvcancel"));
    ASSERT_TRUE(prepare());
    std::string why;
    ASSERT_TRUE(mc_.startNegotiator("alpha", &why, true)) << why;
    ASSERT_TRUE(startAs1());
    ASSERT_TRUE(mc_.startStartd("am1", "* : setup 0.1; running 0; confirmed 0; complete 300 0\n", &why)) << why;

    int rc = -1;
    std::string out = run("as1", "qvstatus", {}, &rc);
    EXPECT_NE(out.find("am1"), std::string::npos) << out;
    EXPECT_NE(out.find("acm"), std::string::npos) << "this cluster's machines absent" << out;
    for (const char* other : {"bcm", "bs1", "bm1"})
        EXPECT_EQ(out.find(other), std::string::npos) << other << " listed:\n" << out;

    // The central manager clears the machines of its list that -f names: am1 only.
    out = run("as1", "qvcancel", {"-f", "am1", "bm1"}, &rc);
    std::string cm = mc_.cmLog("alpha");
    ASSERT_TRUE(qvtest::waitForLog(cm, "force for machines")) << out << qvtest::tailFile(cm, 20);
    std::vector<std::string> lines = qvtest::grepFile(cm, "force for machines");
    EXPECT_NE(lines.back().find("force for machines am1: reply 1."), std::string::npos) << lines.back();
}

TEST_F(TwoClusters, TlsListenerRefusesEveryPeerThatIsNotADaemonOfAnotherCluster)
{
    ASSERT_TRUE(prepare());
    ASSERT_TRUE(startAs1());
    ASSERT_TRUE(qvtest::waitForLog(log(), "TLS listener on port 9617")) << qvtest::tailFile(log(), 40);
    std::string tls = mc_.address("as1") + ":9617";
    std::string plain = mc_.address("as1") + ":9605";
    const std::string query = "code 141\neor\nexpect-int 2\n";
    std::string betaMunge = mc_.env("bs1").at("MUNGE_SOCKET");
    struct Case {
        const char* name;
        std::string machine;   // whose environment (munged) the peer runs in
        std::vector<std::string> args;
        std::string reason;    // part of the refusal line
        std::map<std::string, std::string> env;
    } cases[] = {
        {"a certificate of the second CA", "bs1",
         [&] {
             std::string d = mc_.pkiDir();
             return std::vector<std::string>{"--tls-cert", d + "/bs1.ca2.pem", "--tls-key", d + "/bs1.ca2.key",
                                             "--tls-ca", d + "/ca.pem", "--kind", "2", "--name", "bs1",
                                             "--bind", mc_.address("bs1"), "--to", "as1", "--connect-tls", tls};
         }(),
         "TLS handshake failed", {}},
        {"plain TCP on the TLS port", "as1", {"--kind", "2", "--name", "as1", "--to", "as1", "--connect", tls},
         "TLS handshake failed", {}},
        {"an alpha machine's certificate", "am1",
         [&] {
             auto a = tlsArgs("am1");
             for (const char* w : {"--kind", "2", "--name", "am1", "--to", "as1", "--connect-tls"})
                 a.push_back(w);
             a.push_back(tls);
             return a;
         }(),
         "a machine of this cluster", {}},
        {"a header naming another machine", "bs1",
         [&] {
             auto a = tlsArgs("bs1");
             for (const char* w : {"--kind", "2", "--name", "bm1", "--to", "as1", "--connect-tls"})
                 a.push_back(w);
             a.push_back(tls);
             return a;
         }(),
         "header names machine bm1, the certificate names bs1", {}},
        {"beta's MUNGE credential on the plain port", "bs1",
         {"--kind", "2", "--name", "bs1", "--bind", mc_.address("bs1"), "--to", "as1", "--connect", plain},
         "credential refused", {}},
        {"a MUNGE daemon header claiming bs1", "as1",
         {"--kind", "2", "--name", "bs1", "--bind", mc_.address("bs1"), "--to", "as1", "--connect", plain},
         "belongs to cluster beta", {{"MUNGE_SOCKET", mc_.env("as1").at("MUNGE_SOCKET")}}},
    };
    for (const Case& c : cases) {
        int before = qvtest::countInFile(log(), "refused: ");
        int served = qvtest::countInFile(log(), "@@@ QueryMClusterCmd");
        int rc = 0;
        std::string out = peer(c.machine, c.args, query, &rc, c.env);
        EXPECT_NE(rc, 0) << c.name << ": " << out;
        EXPECT_TRUE(qvtest::waitForLog(log(), "refused: ", before + 1)) << c.name << qvtest::tailFile(log(), 20);
        std::vector<std::string> lines = qvtest::grepFile(log(), "refused: ");
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find("connection from "), std::string::npos) << c.name << ": " << lines.back();
        EXPECT_NE(lines.back().find(c.reason), std::string::npos) << c.name << ": " << lines.back();
        EXPECT_EQ(qvtest::countInFile(log(), "@@@ QueryMClusterCmd"), served) << c.name << ": a command was read";
    }
    // A peer with beta's own certificate and its own name is served.
    auto ok = tlsArgs("bs1");
    for (const char* w : {"--kind", "2", "--name", "bs1", "--to", "as1", "--connect-tls"})
        ok.push_back(w);
    ok.push_back(tls);
    int rc = -1;
    std::string out = peer("bs1", ok, query, &rc);
    EXPECT_EQ(rc, 0) << out << qvtest::tailFile(log(), 20);
}

TEST_F(TwoClusters, QueryWithoutMulticlusterAnswersCountZeroAndAnEmptyRecord)
{
    ASSERT_TRUE(prepare(false));
    ASSERT_TRUE(startAs1());
    EXPECT_TRUE(qvtest::waitForLog(log(), "Multicluster processing is disabled")) << qvtest::tailFile(log(), 20);
    EXPECT_FALSE(qvtest::canConnect(mc_.address("as1"), 9617));
    int rc = -1;
    std::string out = peer("am1", {"--kind", "1", "--to", "as1", "--connect", mc_.address("as1") + ":9605"},
                           "code 141\neor\nexpect-int 0\nexpect-eor\nexpect-eor\n", &rc);
    EXPECT_EQ(rc, 0) << out << qvtest::tailFile(log(), 20);
}

}  // namespace
