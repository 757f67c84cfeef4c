// The startd of a member cluster: alpha (as1) is the main scale-across cluster, beta (bcm,
// bm1) and gamma (gs1) allow scale-across jobs. bm1's simulated startd listens for TLS on
// 9619; a qvpeer with as1's certificate sends it start orders (200) carrying beta's maps and
// a qvpeer listening as as1 on 9617 takes the step's reports, which come over TLS. Schedds of
// other clusters and plain clients are refused. Then a real as1: the reports on a
// distributed step go to the members' central managers too.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "qvtest/child_process.h"
#include "qvtest/multicluster.h"
#include "qvtest/scale_across_fixture.h"
#include "qvtest/support.h"

namespace {

using qvtest::McCluster;

class MemberStartd : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_IF_REASON(qvtest::needMultiCluster());
        std::vector<McCluster> cl = {{"alpha", "acm", {"as1"}, {"am1"}},
                                     {"beta", "bcm", {"bs1"}, {"bm1"}},
                                     {"gamma", "gcm", {"gs1"}, {"gm1"}}};
        for (McCluster& c : cl)
            c.allowScaleAcross = c.name != "alpha";
        cl[0].mainScaleAcross = true;
        std::string why;
        ASSERT_TRUE(mc_.prepare(cl, &why)) << why;
        ASSERT_TRUE(mc_.startNegotiator("beta", &why, true)) << why;
        ASSERT_TRUE(mc_.startStartd("bm1", "as1.5.0 : setup 0\nas1.6.0 : setup 0; hier\n", &why)) << why;
        ASSERT_TRUE(qvtest::waitForLog(mc_.startdLog("bm1"), "STARTD: TLS listener on port 9619.")) << log();
    }

    std::string log() { return qvtest::tailFile(mc_.startdLog("bm1"), 30); }

    // qvpeer run as machine with args and script; its exit status, its output in *out.
    int peer(const std::string& machine, std::vector<std::string> args, const std::string& script, std::string* out)
    {
        std::string n = std::to_string(++runs_);
        args.push_back(mc_.tree().writeFile("script." + n, script));
        qvtest::LaunchOptions o = mc_.launch(machine, "qvpeer", "out." + n);
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        std::string err;
        int rc = qvtest::runProgram(o, std::chrono::seconds(60), &err);
        *out = err + qvtest::readFile(mc_.sub("out." + n));
        return rc;
    }
    // TLS options of qvpeer with machine's certificate, as a schedd.
    std::vector<std::string> tls(const std::string& machine)
    {
        std::string d = mc_.pkiDir();
        return {"--tls-cert", d + "/" + machine + ".pem", "--tls-key", d + "/" + machine + ".key", "--tls-ca",
                d + "/ca.pem", "--kind", "2", "--name", machine, "--bind", mc_.address(machine), "--to", "bm1",
                "--connect-tls", mc_.address("bm1") + ":9619"};
    }
    // A start order of step <job>.0 on bm1 with the given map options; the file's path.
    std::string order(const std::string& job, const std::vector<std::string>& maps)
    {
        std::string jcf = mc_.tree().writeFile("job." + std::to_string(++runs_) + ".cmd",
                                               "# @ executable = /bin/true\n# @ queue\n", 0644);
        std::string jobFile = "jobelem." + std::to_string(runs_);
        qvtest::LaunchOptions j = mc_.launch("as1", "qvpeer", jobFile);
        j.argv.insert(j.argv.end(), {"mkjob", "--owner", "root", "--id", job, "--machines", "bm1:1", "--route",
                                     "0x240000c8", jcf});
        EXPECT_EQ(qvtest::runProgram(j), 0) << qvtest::readFile(mc_.sub(jobFile));
        std::string name = "order." + std::to_string(runs_);
        qvtest::LaunchOptions o = mc_.launch("as1", "qvpeer", name);
        o.argv.insert(o.argv.end(), {"mkelem", "hier-start", "--id", job + ".0", "--job", mc_.sub(jobFile)});
        o.argv.insert(o.argv.end(), maps.begin(), maps.end());
        EXPECT_EQ(qvtest::runProgram(o), 0);
        return mc_.sub(name);
    }

    qvtest::MultiCluster mc_{"mc-member-startd"};
    int runs_ = 0;
};

// Start orders from as1 over TLS are taken with their maps; the reports go back to as1 over TLS.
TEST_F(MemberStartd, MainClusterScheddStartsStepsAndHearsTheirReports)
{
    std::string d = mc_.pkiDir();
    qvtest::ChildProcess as1;
    qvtest::LaunchOptions l = mc_.launch("as1", "qvpeer", "as1.listen");
    l.argv.insert(l.argv.end(), {"--tls-cert", d + "/as1.pem", "--tls-key", d + "/as1.key", "--tls-ca", d + "/ca.pem",
                                 "--kind", "2", "--name", "as1", "--listen-tls", mc_.address("as1") + ":9617",
                                 mc_.tree().writeFile("listen.script",
                                                      "code 63\nexpect-string as1.5.0\nread-int\nread-elem\nint 1\neor\n"
                                                      "code 158\nexpect-string as1.6.0\nread-int\n"
                                                      "read-machine-statuses\nint 1\neor\n")});
    ASSERT_TRUE(as1.start(l)) << as1.error();
    ASSERT_TRUE(qvtest::waitForLog(l.stdoutPath, "listening on"));

    struct Case {
        const char* job;
        std::vector<std::string> maps;
        const char* sizes;   // the sizes line, "" for none
    } cases[] = {
        {"as1.5", {"--job-map", "0123456789", "--cred-map", "abc"}, "job map of 10 bytes, credential map of 3 bytes."},
        {"as1.6", {}, ""},
    };
    for (const Case& c : cases) {
        std::string out;
        std::string step = std::string(c.job) + ".0";
        EXPECT_EQ(peer("as1", tls("as1"), "code 200\nstring as1\nelem-file " + order(c.job, c.maps) + "\neor\nexpect-int 1\n",
                       &out),
                  0)
            << step << out << log();
        EXPECT_TRUE(qvtest::waitForLog(mc_.startdLog("bm1"),
                                       "STARTD: received JobStartOrder (149) for step " + step + " from as1: first 1 reply 1."))
            << log();
        if (*c.sizes != '\0')
            EXPECT_TRUE(qvtest::waitForLog(mc_.startdLog("bm1"), "STARTD: step " + step + ": " + c.sizes)) << log();
        else
            EXPECT_EQ(qvtest::countInFile(mc_.startdLog("bm1"), "STARTD: step " + step + ": job map"), 0) << log();
    }
    // Both reports reached the TLS listener as as1, which answered them: JobStatus for
    // as1.5.0, the hierarchical status for as1.6.0.
    for (const char* step : {"as1.5.0", "as1.6.0"})
        EXPECT_TRUE(qvtest::waitForLog(mc_.startdLog("bm1"),
                                       std::string("STARTD: step ") + step + " status SETUP (2) sent to as1: reply 1."))
            << qvtest::readFile(l.stdoutPath) << log();
    std::string heard = qvtest::readFile(l.stdoutPath);
    EXPECT_NE(heard.find("connection from " + mc_.address("bm1") + ": kind 4 machine bm1 uid -1 gid -1 TLS"),
              std::string::npos)
        << heard;
    EXPECT_NE(heard.find("command 63"), std::string::npos) << heard;
    EXPECT_NE(heard.find("command 158"), std::string::npos) << heard;
    as1.stop();
}

// A schedd of a member cluster is refused after reading; a schedd of beta itself and a
// plain client never get a transaction through.
TEST_F(MemberStartd, OtherSendersAreRefused)
{
    std::string file = order("as1.7", {"--job-map", "xyz"});
    std::string script = "code 200\nstring gs1\nelem-file " + file + "\neor\nexpect-int 0\n";
    std::string out;
    EXPECT_EQ(peer("gs1", tls("gs1"), script, &out), 0) << out << log();
    EXPECT_TRUE(qvtest::waitForLog(mc_.startdLog("bm1"),
                                   "STARTD: HierarchicalCmd (200) from gs1 of cluster gamma refused: not a schedd of "
                                   "the main scale-across cluster."))
        << log();

    struct Case {
        const char* machine;
        std::vector<std::string> args;
        std::string refusal;   // the startd's line
    } cases[] = {
        {"bs1", tls("bs1"), "refused: the certificate names bs1, a machine of this cluster"},
        {"as1", {"--kind", "2", "--name", "as1", "--to", "bm1", "--connect", mc_.address("bm1") + ":9619"},
         "refused: TLS handshake failed"},
    };
    for (const Case& c : cases) {
        EXPECT_NE(peer(c.machine, c.args, "code 200\nstring as1\nelem-file " + file + "\neor\nexpect-int 1\n", &out), 0)
            << c.machine << out << log();
        EXPECT_TRUE(qvtest::waitForLog(mc_.startdLog("bm1"), c.refusal)) << c.machine << log();
    }
    EXPECT_EQ(qvtest::countInFile(mc_.startdLog("bm1"), "received JobStartOrder (149) for step as1.7.0"), 0) << log();
}

// A scale-across job distributed from as1 to beta and gamma, as in the distribution tests.
class MemberReports : public qvtest::ScaleAcrossFixture {
protected:
    explicit MemberReports(bool scheduling = true) : ScaleAcrossFixture("mc-member-reports"), scheduling_(scheduling)
    {
    }
    void SetUp() override
    {
        ScaleAcrossFixture::SetUp();
        if (IsSkipped())
            return;
        // acm schedules: it keeps the steps, so it can remove one.
        startClusters(clusters("", "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_TESSEL\nQUEUE_RETRY_BACKOFF = 1 2\n"), smallAllows,
                      scheduling_);
    }
    std::string logs() override
    {
        return "--- as1\n" + qvtest::tailFile(mc_.scheddLog("as1"), 40) + "--- bcm\n" +
               qvtest::tailFile(mc_.cmLog("beta"), 20);
    }

    // The scale-across job distributed to beta and gamma: its step ("" on failure).
    std::string distributedStep()
    {
        std::string job = distributed();
        return job.empty() ? job : job + ".0";
    }

    bool scheduling_;
    std::vector<std::unique_ptr<qvtest::ChildProcess>> startds_;   // stopped before the clusters
};

// The central managers only pass what they are told to (109 and 110 by hand).
class MemberRoad : public MemberReports {
protected:
    MemberRoad() : MemberReports(false) {}
};

// Removing the distributed step tells beta's central manager (here a qvpeer with bcm's
// certificate on its secure port) with the per-cluster code 176, over TLS.
TEST_F(MemberReports, RemovedStepIsReportedToTheMembersCentralManagers)
{
    std::string job = distributed();
    ASSERT_FALSE(job.empty());
    std::string out;

    mc_.stopNegotiator("beta");
    std::string d = mc_.pkiDir();
    qvtest::ChildProcess bcm;
    qvtest::LaunchOptions l = mc_.launch("bcm", "qvpeer", "bcm.listen");
    l.argv.insert(l.argv.end(), {"--tls-cert", d + "/bcm.pem", "--tls-key", d + "/bcm.key", "--tls-ca", d + "/ca.pem",
                                 "--kind", "3", "--name", "bcm", "--listen-tls", mc_.address("bcm") + ":9618",
                                 mc_.tree().writeFile("bcm.script", "code 176\nexpect-string " + job +
                                                                        ".0\nread-int\nint 1\neor\n")});
    ASSERT_TRUE(bcm.start(l)) << bcm.error();
    ASSERT_TRUE(qvtest::waitForLog(l.stdoutPath, "listening on"));

    // acm removes the step (JobRemove, 6, to as1).
    EXPECT_EQ(run("acm", "Quorv_negotiator", {"--command", "6", job + ".0", "qvtest"}, &out), 0) << out << logs();
    // The report came over TLS from as1, named the step (else qvpeer reports the script line)
    // and was answered.
    EXPECT_TRUE(qvtest::waitForLog(l.stdoutPath, "command 176")) << qvtest::readFile(l.stdoutPath) << logs();
    EXPECT_TRUE(qvtest::waitForLog(l.stdoutPath, "NetStream::endofrecord")) << qvtest::readFile(l.stdoutPath);
    std::string heard = qvtest::readFile(l.stdoutPath);
    EXPECT_NE(heard.find("connection from " + mc_.address("as1") + ": kind 2 machine as1 uid -1 gid -1 TLS"),
              std::string::npos)
        << heard;
    EXPECT_EQ(heard.find("qvpeer: line"), std::string::npos) << heard;
    bcm.stop();
}

// The whole road to the members' startds: bcm and gcm send their machines, acm the start
// order; as1 sends each member startd its cluster's start order over TLS with that cluster's
// maps, and the startds' reports come back to as1 over TLS.
TEST_F(MemberRoad, EachMemberStartdGetsItsClustersOrderAndReportsBack)
{
    for (const char* m : {"bm1", "gm1"}) {
        qvtest::LaunchOptions o = mc_.launch(m, "Quorv_startd", std::string(m) + ".startd.out");
        o.argv.push_back("--simulate");
        startds_.emplace_back(new qvtest::ChildProcess());
        ASSERT_TRUE(startds_.back()->start(o)) << startds_.back()->error();
        ASSERT_TRUE(qvtest::waitForLog(mc_.startdLog(m), "STARTD: TLS listener on port 9619.")) << m;
    }
    std::string step = distributedStep();
    ASSERT_FALSE(step.empty());
    std::string out;
    for (const char* r : {"bcm bm1", "gcm gm1"}) {
        std::string cm(r, 3), machine(r + 4);
        EXPECT_EQ(run(cm, "Quorv_negotiator", {"--command", "109", step, "1800000000", machine}, &out), 0) << out;
    }
    EXPECT_EQ(run("acm", "Quorv_negotiator", {"--command", "110", step, "1800000000", "beta", "gamma"}, &out), 0)
        << out << logs();
    EXPECT_TRUE(qvtest::waitForLog(mc_.scheddLog("as1"), "All clusters are ready to start step " + step + "."))
        << logs();
    struct Case {
        const char* machine;
        const char* first;
    } cases[] = {{"bm1", "1"}, {"gm1", "0"}};
    for (const Case& c : cases) {
        std::string log = mc_.startdLog(c.machine);
        EXPECT_TRUE(qvtest::waitForLog(log, "STARTD: received JobStartOrder (149) for step " + step +
                                                " from as1: first " + c.first + " reply 1."))
            << c.machine << qvtest::tailFile(log, 20) << logs();
        EXPECT_TRUE(qvtest::waitForLog(log, "STARTD: step " + step + ": job map of ")) << c.machine
                                                                                       << qvtest::tailFile(log, 20);
        // The step ran and completed on both; then each cluster got its own job command.
        EXPECT_TRUE(qvtest::waitForLog(log, "STARTD: step " + step + " status COMPLETED (11) sent to as1: reply 1."))
            << c.machine << qvtest::tailFile(log, 20) << logs();
        EXPECT_TRUE(qvtest::waitForLog(log, "STARTD: received HierJobCmd (150) for step " + step +
                                                " from as1: command 17 "))
            << c.machine << qvtest::tailFile(log, 20);
    }
    // Both members' central managers heard the step pending, running and completed.
    for (const char* cluster : {"beta", "gamma"})
        for (const char* code : {"(179)", "(175)", "(178)"})
            EXPECT_TRUE(qvtest::waitForLog(mc_.cmLog(cluster), std::string(code) + " from as1 (cluster alpha) for step " +
                                                                   step))
                << cluster << " " << code << logs();
}

}  // namespace
