// Queries aimed at another cluster: a user of alpha asks for beta's machines, clusters,
// multicluster configuration and jobs with -X beta. The request goes as RemoteCmd (135) to
// as1, on to beta's inbound schedd bs1 (142, TLS), which asks bcm or the named schedd (or
// runs "qvq -s") and sends the objects back through as1 (136) to the waiting command.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "qvtest/child_process.h"
#include "qvtest/multicluster.h"
#include "qvtest/support.h"
#include "qvtest/text_counts.h"

namespace {

using qvtest::McCluster;

const char* const kBeta = "=================== Cluster beta ====================================";
const char* const kAlpha = "=================== Cluster alpha ====================================";

class RemoteQueries : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_IF_REASON(qvtest::needMultiCluster());
        QV_SKIP_UNLESS_TEST_USER();
        std::vector<McCluster> cl = {{"alpha", "acm", {"as1"}, {"am1"}}, {"beta", "bcm", {"bs1"}, {"bm1"}}};
        for (McCluster& c : cl)
            c.globalExtra = "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_FULLDEBUG D_TESSEL\nQUEUE_RETRY_BACKOFF = 50 200\n";
        std::string why;
        ASSERT_TRUE(mc_.prepare(cl, &why)) << why;
        // bs1 runs qvq from a directory of the test's own.
        bin_ = mc_.tree().sub("bin");
        mkdir(bin_.c_str(), 0755);
        ASSERT_EQ(symlink((std::string(QV_TEST_BIN_DIR) + "/qvq").c_str(), (bin_ + "/qvq").c_str()), 0);
        mc_.tree().writeFile("alpha/etc/as1.local", "");
        mc_.tree().writeFile("beta/etc/bs1.local", "BIN = " + bin_ + "\n");
    }
    void start(bool betaCm = true)
    {
        std::string why;
        ASSERT_TRUE(mc_.startNegotiator("alpha", &why)) << why;
        if (betaCm)
            ASSERT_TRUE(mc_.startNegotiator("beta", &why, true)) << why;
        for (const char* s : {"bs1", "as1"}) {
            ASSERT_TRUE(mc_.startSchedd(s, &why)) << why;
            ASSERT_TRUE(qvtest::waitForLog(mc_.scheddLog(s), "TLS listener on port 9617")) << s;
        }
    }

    // program on machine as qvtest; its exit status, standard output in *out, standard
    // error in *err.
    int run(const std::string& machine, const std::string& program, const std::vector<std::string>& args,
            std::string* out, std::string* err = nullptr)
    {
        std::string name = "out." + std::to_string(++runs_);
        qvtest::LaunchOptions o = mc_.launch(machine, program, name);
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.stderrPath = mc_.sub(name + ".err");
        o.asTestUser = true;
        int rc = qvtest::runProgram(o, std::chrono::seconds(120));
        *out = qvtest::readFile(mc_.sub(name));
        if (err != nullptr)
            *err = qvtest::readFile(o.stderrPath);
        return rc;
    }
    // A job of qvtest on bs1 (one idle step); its step id.
    std::string submitOnBs1()
    {
        std::string jcf = mc_.tree().writeFile("job.cmd",
                                               "# @ job_name = r\n# @ class = small\n# @ executable = /bin/true\n"
                                               "# @ queue\n",
                                               0644);
        std::string out;
        EXPECT_EQ(run("bs1", "qvsubmit", {jcf}, &out), 0) << out;
        size_t a = out.find("The job \"");
        if (a == std::string::npos)
            return "";
        a += 9;
        std::string job = out.substr(a, out.find('"', a) - a);
        EXPECT_TRUE(qvtest::waitForLog(mc_.cmLog("beta"), "received JobArrived (7) from bs1 job " + job)) << logs();
        return job + ".0";
    }
    // bs1's qvq replaced by a script (mode 0755 unless given).
    void fakeQvq(const std::string& script, mode_t mode = 0755)
    {
        unlink((bin_ + "/qvq").c_str());
        mc_.tree().writeFile("bin/qvq", script, mode);
    }
    // A script of qvpeer on as1 speaking as as1's schedd to bs1 (142, TLS); its exit status.
    int peer(const std::string& script, std::string* out)
    {
        std::string d = mc_.pkiDir();
        std::string name = "peer." + std::to_string(++runs_);
        qvtest::LaunchOptions o = mc_.launch("as1", "qvpeer", name);
        o.argv.insert(o.argv.end(), {"--tls-cert", d + "/as1.pem", "--tls-key", d + "/as1.key", "--tls-ca",
                                     d + "/ca.pem", "--kind", "2", "--name", "as1", "--to", "bs1", "--connect-tls",
                                     mc_.address("bs1") + ":9617",
                                     mc_.tree().writeFile("script." + std::to_string(runs_), script)});
        int rc = qvtest::runProgram(o, std::chrono::seconds(120));
        *out = qvtest::readFile(mc_.sub(name));
        return rc;
    }
    // The query of that command code from as1's schedd for a command waiting on as1's port.
    int query(int code, int port, std::string* out)
    {
        qvtest::TestUser user;
        EXPECT_TRUE(qvtest::testUser(user));
        std::string name = "elem." + std::to_string(++runs_);
        qvtest::LaunchOptions o = mc_.launch("as1", "qvpeer", name);
        o.argv.insert(o.argv.end(), {"mkelem", "remote-query", "--query", std::to_string(code), "--user", user.name,
                                     "--uid", std::to_string(user.uid), "--host", "as1",
                                     "--port", std::to_string(port), "--outbound", "as1"});
        EXPECT_EQ(qvtest::runProgram(o), 0);
        return peer("code 142\nelem-file " + mc_.sub(name) + "\neor\nexpect-int 0\n", out);
    }
    // qvpeer playing the daemon of kind on machine at port, answering from script; waits
    // until it listens. Its output file in *out.
    bool listenAs(qvtest::ChildProcess& p, const std::string& machine, int kind, int port, const std::string& script,
                  std::string* out)
    {
        *out = mc_.sub("listen." + std::to_string(++runs_));
        qvtest::LaunchOptions o = mc_.launch(machine, "qvpeer", "listen." + std::to_string(runs_));
        o.argv.insert(o.argv.end(), {"--kind", std::to_string(kind), "--name", machine, "--listen",
                                     mc_.address(machine) + ":" + std::to_string(port),
                                     mc_.tree().writeFile("script." + std::to_string(runs_), script)});
        return p.start(o) && qvtest::waitForLog(*out, "listening on");
    }
    // bs1's log from the messages of its answer for that port on.
    std::string answerFor(int port)
    {
        std::string log = qvtest::readFile(mc_.scheddLog("bs1"));
        size_t at = log.find("socketport = " + std::to_string(port) + " ");
        size_t m = at == std::string::npos ? at : log.find("\nmessages = ", at);
        return m == std::string::npos ? "" : log.substr(m + 12);
    }
    std::string logs()
    {
        std::string t;
        for (const char* s : {"as1", "bs1"})
            t += std::string("--- ") + s + "\n" + qvtest::tailFile(mc_.scheddLog(s), 30);
        return t + "--- bcm\n" + qvtest::tailFile(mc_.cmLog("beta"), 20);
    }

    qvtest::MultiCluster mc_{"remote-query"};
    std::string bin_;
    int runs_ = 0;
};

// beta's machines and clusters as qvstatus shows them from alpha, alone and beside alpha's;
// beta's multicluster configuration with bs1's version line; a schedd beta does not know.
TEST_F(RemoteQueries, MachinesClustersAndMulticlusterOfTheOtherCluster)
{
    ASSERT_NO_FATAL_FAILURE(start());
    std::string why;
    ASSERT_TRUE(mc_.startStartd("bm1", "* : silent\n", &why)) << why;

    std::string out, err;
    EXPECT_EQ(run("as1", "qvstatus", {"-X", "beta"}, &out, &err), 0) << out << err << logs();
    EXPECT_NE(out.find(kBeta), std::string::npos) << out;
    EXPECT_NE(out.find("\nbm1"), std::string::npos) << out << err;
    EXPECT_TRUE(qvtest::fileContains(mc_.cmLog("beta"), "received QueryMachines (32) from bs1")) << logs();

    EXPECT_EQ(run("as1", "qvstatus", {"-X", "all"}, &out, &err), 0) << out << err << logs();
    EXPECT_NE(out.find(kAlpha), std::string::npos) << out;
    EXPECT_NE(out.find(kBeta), std::string::npos) << out << err << logs();

    run("as1", "qvstatus", {"-X", "beta", "-C"}, &out, &err);
    EXPECT_NE(out.find("beta schedd gateway Version:\nbs1:   "), std::string::npos) << out << err << logs();
    EXPECT_NE(out.find("alpha"), std::string::npos) << out;

    run("as1", "qvstatus", {"-X", "beta", "-C", "nosuch"}, &out, &err);
    EXPECT_NE(err.find("QueryMClusterCmd: Host nosuch could not be found in cluster beta."), std::string::npos)
        << out << err << logs();
    EXPECT_NE(out.find("2512-302"), std::string::npos) << out;
    EXPECT_EQ(qvtest::countInFile(mc_.scheddLog("bs1"), "Sending query mcluster request to Schedd."), 1) << logs();
}

// beta's jobs through bcm and through bs1, the summary form run by bs1's qvq, and the
// child's outcomes: long output, both streams and a failing exit, no qvq to run, a step list
// entry that is no id.
TEST_F(RemoteQueries, JobsOfTheOtherClusterAndTheSummaryChild)
{
    ASSERT_NO_FATAL_FAILURE(start());
    std::string step = submitOnBs1();
    ASSERT_FALSE(step.empty());

    std::string out, err;
    EXPECT_EQ(run("as1", "qvq", {"-X", "beta"}, &out, &err), 0) << out << err << logs();
    EXPECT_NE(out.find(step), std::string::npos) << out;
    EXPECT_NE(out.find("1 job step(s) in query."), std::string::npos) << out;
    EXPECT_EQ(run("as1", "qvq", {"-X", "beta", "-h", "bs1"}, &out, &err), 0) << out << err << logs();
    EXPECT_NE(out.find(step), std::string::npos) << out;
    EXPECT_TRUE(qvtest::fileContains(mc_.scheddLog("bs1"), "QueryRemoteJobOutboundTransaction to Schedd on bs1"));
    EXPECT_EQ(run("as1", "qvq", {"-X", "beta", "-h", "nosuch"}, &out, &err), 1) << out;
    EXPECT_NE(err.find("QueryJobsCmd: Host nosuch could not be found in cluster beta."), std::string::npos) << err;

    EXPECT_EQ(run("as1", "qvq", {"-X", "beta", "-s", step}, &out, &err), 0) << out << err << logs();
    EXPECT_NE(out.find("=============== Step " + step + " ==============="), std::string::npos) << out;
    EXPECT_NE(out.find("        Class: small\n"), std::string::npos) << out;

    // 20,000 bytes on standard output, then a line on standard error, exit 1.
    fakeQvq("#!/bin/sh\nhead -c 20000 /dev/zero | tr '\\0' x\necho \"args $*\" >&2\nexit 1\n");
    EXPECT_EQ(run("as1", "qvq", {"-X", "beta", "-s", step}, &out, &err), 0) << err << logs();
    EXPECT_EQ(out, std::string(20000, 'x') + "args -s " + step + "\n");

    fakeQvq("#!/bin/sh\necho never\n", 0644);
    EXPECT_EQ(run("as1", "qvq", {"-X", "beta", "-s", step}, &out, &err), 1) << out;
    EXPECT_EQ(err, "2539-834 The Schedd cannot access the Quorvane qvq binary " + bin_ +
                       "/qvq. The qvq -s command failed for the remote node in cluster beta, errno=13 [Permission "
                       "denied].\n")
        << logs();

    fakeQvq("#!/bin/sh\necho ran > " + mc_.sub("ran") + "\n");
    EXPECT_EQ(run("as1", "qvq", {"-X", "beta", "-s", step, "a;touch"}, &out, &err), 1) << out;
    EXPECT_NE(err.find("qvq: 2539-833 "), std::string::npos) << err;
    EXPECT_NE(err.find(": a;touch. The qvq -s command failed"), std::string::npos) << err;
    EXPECT_NE(access(mc_.sub("ran").c_str(), F_OK), 0);
}

// bcm down: the machine query gives up after six attempts, the job query after four, each
// with one answer that says so.
TEST_F(RemoteQueries, GiveUpWhenTheCentralManagerIsDown)
{
    ASSERT_NO_FATAL_FAILURE(start(false));
    std::string out, err;
    EXPECT_EQ(run("as1", "qvstatus", {"-X", "beta"}, &out, &err), 1) << out << err;
    EXPECT_NE(err.find("2539-858 The remote Schedd tried to send the remote request to the central manager 6 times. "
                       "Giving up."),
              std::string::npos)
        << err << logs();
    EXPECT_EQ(run("as1", "qvq", {"-X", "beta"}, &out, &err), 1) << out;
    EXPECT_NE(err.find("2539-858 The remote Schedd tried to send the remote request to the Schedd or CM 4 times. "
                       "Giving up."),
              std::string::npos)
        << err << logs();
    EXPECT_EQ(qvtest::countInFile(mc_.scheddLog("bs1"), "::reInit(int): [as1]->[alpha:as1]->[beta:bs1]: 2539-858"), 2);
}

}  // namespace

// beta's classes asked for by alpha's schedd: bcm's lists and bs1's own class names come
// back once; a query code no query has is dropped after the acknowledgement.
TEST_F(RemoteQueries, ClassesOfTheOtherCluster)
{
    QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvpeer"));
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string bs1 = mc_.scheddLog("bs1");
    std::string out;
    EXPECT_EQ(query(119, 40001, &out), 0) << out << logs();
    EXPECT_TRUE(qvtest::waitForLog(bs1, "ReturnData data members: rc = 0, desthostname = as1 socketport = 40001"))
        << logs();
    EXPECT_TRUE(qvtest::fileContains(bs1, "(TESSEL)QueryClassesCmdOutboundTransaction: class small maximum 2 free 2 "
                                          "constraints -1.")) << logs();
    EXPECT_TRUE(qvtest::fileContains(mc_.cmLog("beta"), "received QueryClasses (119) from bs1: 1 class(es).")) << logs();

    EXPECT_EQ(query(77, 40002, &out), 0) << out << logs();
    EXPECT_TRUE(qvtest::waitForLog(bs1, "ScheddRemoteCmdInbound::do_command: Error receiving the query orig cmd."))
        << logs();
    EXPECT_EQ(qvtest::countInFile(bs1, "socketport = 40002"), 0) << logs();
}

// Without a class of its own, bs1 answers the class query with its failure text alone.
TEST_F(RemoteQueries, ClassQueryWithoutClassStanzasAnswersOnce)
{
    QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvpeer"));
    std::string admin = qvtest::readFile(mc_.sub("beta/etc/admin"));
    size_t at = admin.find("small: type = class\n");
    ASSERT_NE(at, std::string::npos);
    admin.erase(at, std::string("small: type = class\n").size());
    admin.replace(admin.find("default_class = small"), 21, "default_class = none");
    mc_.tree().writeFile("beta/etc/admin", admin);
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string bs1 = mc_.scheddLog("bs1");
    std::string out;
    EXPECT_EQ(query(119, 40003, &out), 0) << out << logs();
    EXPECT_TRUE(qvtest::waitForLog(bs1, "2539-857 The remote Schedd failed to find the configuration in cluster beta."))
        << logs();
    EXPECT_TRUE(qvtest::waitForLog(bs1, "ReturnData data members: rc = -9, desthostname = as1 socketport = 40003"))
        << logs();
    EXPECT_EQ(qvtest::countInFile(bs1, "ReturnData data members: rc"), 1) << logs();
}

// beta's Meshvale machine (bcm's test machine) as qvstatus -b and -B show it from alpha.
TEST_F(RemoteQueries, MeshvaleMachineOfTheOtherCluster)
{
    std::string fixture = mc_.tree().writeFile("meshvale.txt",
                                               "machine MVB 2 1 1 8 8 8 3 1\n"
                                               "bp R0000 UP 0 0 0 512 4 0 0 P1 READY\n"
                                               "bp R0010 UP 1 0 0 512 4 0 0\n"
                                               "partition P1 HPC READY alice TORUS 512 8 8 8 4 COPROCESSOR 0\n"
                                               "bps P1 R0000\n",
                                               0644);
    std::string why;
    ASSERT_TRUE(mc_.startNegotiator("beta", &why, true, {"--meshvale-fixture", fixture})) << why;
    ASSERT_NO_FATAL_FAILURE(start(false));
    std::string out, err;
    EXPECT_EQ(run("as1", "qvstatus", {"-X", "beta", "-b"}, &out, &err), 0) << out << err << logs();
    EXPECT_NE(out.find(std::string(kBeta) + "\n\nName         Base Partitions c-nodes    InQ Run\n"
                                             "------------ --------------- ---------- --- ---\n"
                                             "MVB          2x1x1           16x8x8       3   1\n"),
              std::string::npos)
        << out << err << logs();
    EXPECT_TRUE(qvtest::fileContains(mc_.cmLog("beta"), "received QueryMeshvale (150) from bs1: 0.")) << logs();

    // The base partition list travels with the query.
    EXPECT_EQ(run("as1", "qvstatus", {"-X", "beta", "-B", "R0010"}, &out, &err), 0) << out << err << logs();
    EXPECT_NE(out.find("Base Partition Id: R0010\n"), std::string::npos) << out << err;
    EXPECT_EQ(out.find("R0000"), std::string::npos) << out;
}

// A central manager that takes each request and closes: every attempt's failure in order,
// then the give-up; one that fails twice and then answers: the answer with both failures;
// an answer without machines: no machines, no failure text.
TEST_F(RemoteQueries, CentralManagerThatClosesOrFailsFirst)
{
    QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvpeer"));
    // bs1's own reports to its central manager are taken wherever they come.
    std::string script = "any-code 22\nany-code 19\nskip\nint 0\neor\n";
    for (int i = 0; i < 6; i++)
        script += "code 18\nclose\n";
    script += "code 32\nclose\ncode 32\nclose\ncode 32\nskip\nint 0\nint 0\nint 0\neor\n"
              "code 32\nskip\nint 0\nint 0\nint 0\neor\n";
    qvtest::ChildProcess cm;
    std::string cmOut;
    ASSERT_TRUE(listenAs(cm, "bcm", 3, 9614, script, &cmOut)) << cm.describe();
    ASSERT_NO_FATAL_FAILURE(start(false));

    std::string out, err;
    EXPECT_EQ(run("as1", "qvstatus", {"-X", "beta"}, &out, &err), 1) << out << err;
    const std::string failed =
        "[as1]->[alpha:as1]->[beta:bs1]: 2539-859 The Cluster route from the central manager failed. Will retry.\n";
    std::string want;
    for (int i = 0; i < 6; i++)
        want += failed;
    want += "[as1]->[alpha:as1]->[beta:bs1]: 2539-858 The remote Schedd tried to send the remote request to the "
            "central manager 6 times. Giving up.\n";
    EXPECT_NE(err.find(want), std::string::npos) << err << logs() << qvtest::readFile(cmOut);

    std::string peerOut;
    EXPECT_EQ(query(32, 40004, &peerOut), 0) << peerOut;
    EXPECT_TRUE(qvtest::waitForLog(mc_.scheddLog("bs1"), "rc = 0, desthostname = as1 socketport = 40004")) << logs();
    const std::string machineFailed =
        "[as1]->[alpha:as1]->[beta:bs1]: 2539-859 The Machine route from the central manager failed. Will retry.\n";
    EXPECT_EQ(answerFor(40004).substr(0, 2 * machineFailed.size() + 1), machineFailed + machineFailed + "\n") << logs();

    EXPECT_EQ(query(32, 40005, &peerOut), 0) << peerOut;
    EXPECT_TRUE(qvtest::waitForLog(mc_.scheddLog("bs1"), "rc = 0, desthostname = as1 socketport = 40005")) << logs();
    EXPECT_EQ(answerFor(40005).substr(0, 1), "\n") << logs();
    EXPECT_TRUE(cm.wait(std::chrono::seconds(60))) << qvtest::readFile(cmOut);
    EXPECT_EQ(cm.exitCode(), 0) << qvtest::readFile(cmOut);
}

// The schedd a multicluster query names: a negative acknowledgement is answered at once
// (no second attempt); a schedd of level 131 sends no version line and none is read.
TEST_F(RemoteQueries, MulticlusterAnswersOfANamedSchedd)
{
    QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvpeer"));
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string bs1 = mc_.scheddLog("bs1");
    qvtest::ChildProcess schedd;
    std::string peerOut;
    ASSERT_TRUE(listenAs(schedd, "bm1", 2, 9605, "code 141\nskip\nint -1\neor\neor\n", &peerOut));
    std::string out, err;
    EXPECT_EQ(run("as1", "qvstatus", {"-X", "beta", "-C", "bm1"}, &out, &err), 1) << out << err;
    EXPECT_NE(err.find("[as1]->[alpha:as1]->[beta:bs1]->[bm1]: 2539-856 A bad ack (<0) was received while reading "
                       "the MCluster objects from the Schedd.\n"),
              std::string::npos)
        << out << err << logs();
    EXPECT_NE(out.find("2512-302"), std::string::npos) << out;
    EXPECT_TRUE(qvtest::fileContains(bs1, "Sending the answer to as1 port")) << logs();
    EXPECT_TRUE(qvtest::fileContains(bs1, ", rc = -5.")) << logs();
    EXPECT_EQ(qvtest::countInFile(bs1, "Sending query mcluster request to Schedd."), 1) << logs();
    EXPECT_TRUE(schedd.wait(std::chrono::seconds(30))) << qvtest::readFile(peerOut);

    // bm1 makes itself known at level 131 (bs1 closes after the header), then answers with one local record of its own.
    {
        qvtest::LaunchOptions o = mc_.launch("bm1", "qvpeer", "hello.out");
        o.argv.insert(o.argv.end(), {"--kind", "2", "--name", "bm1", "--level", "131", "--to", "bs1", "--bind",
                                     mc_.address("bm1"), "--connect", mc_.address("bs1") + ":9605",
                                     mc_.tree().writeFile("hello.txt", "code 0\neor\nexpect-eof\n")});
        ASSERT_EQ(qvtest::runProgram(o), 0) << qvtest::readFile(mc_.sub("hello.out"));
    }
    std::string record = "string gamma\nint 1\nint 9605\nint 9617\nint 9618\nint 9619\nstring SSL\nstring DEFAULT\n";
    for (int i = 0; i < 8; i++)
        record += "int 0\nint 5\n";   // an empty list: its count and growth step
    record += "int 0\nint 0\nint 0\n";
    ASSERT_TRUE(listenAs(schedd, "bm1", 2, 9605, "code 141\nskip\nint 1\neor\n" + record + "eor\n", &peerOut));
    EXPECT_EQ(run("as1", "qvstatus", {"-X", "beta", "-C", "bm1"}, &out, &err), 0) << out << err;
    EXPECT_NE(out.find("qvstatus: The requested schedd \"bm1\" is in cluster \"gamma\" not in cluster \"beta\".\n"),
              std::string::npos)
        << out << err << logs();
    EXPECT_EQ(out.find("gateway Version"), std::string::npos) << out;
    EXPECT_TRUE(schedd.wait(std::chrono::seconds(30))) << qvtest::readFile(peerOut);
    EXPECT_EQ(schedd.exitCode(), 0) << qvtest::readFile(peerOut);
    EXPECT_EQ(qvtest::countInFile(bs1, "Error receiving version"), 0) << logs();
    EXPECT_EQ(qvtest::countInFile(bs1, ", rc = 0."), 1) << logs();
}
