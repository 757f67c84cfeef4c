// A job of qvtest sent by alpha's outbound schedd as1 (played by qvpeer over TLS) to beta's
// inbound schedd bs1 (137): bs1 numbers it, takes its executables and command file, has a
// qvuserproxy child reparse the file as qvtest (and receive its cluster input files), stores
// it and submits it to bcm; the answers go back to as1 (136), where a second qvpeer listens.
// The refusals before and after the first acknowledgement, two receptions of one job at
// once, a peer of an older level and a moved job.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qvtest/child_process.h"
#include "qvtest/multicluster.h"
#include "qvtest/support.h"

namespace {

using qvtest::McCluster;

const char* const kTwoSteps =
    "# @ job_name = far\n# @ class = small\n# @ executable = /bin/true\n# @ step_name = one\n# @ queue\n"
    "# @ step_name = two\n# @ queue\n";

struct Sent {
    std::string script;   // what as1 sends and expects on the 137 connection
    int rc = -1;          // qvpeer's exit status
    std::string out;
};

class RemoteJobReceive : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_IF_REASON(qvtest::needMultiCluster());
        QV_SKIP_UNLESS_TEST_USER();
        ASSERT_TRUE(qvtest::testUser(user_));
    }

    // alpha (acm, as1) and beta (bcm, bs1 and bs2); betaExtra goes to beta's cluster stanza;
    // bs2 is an outbound host of beta only.
    void start(const std::string& betaExtra = "")
    {
        std::vector<McCluster> cl = {{"alpha", "acm", {"as1"}, {"am1"}}, {"beta", "bcm", {"bs1", "bs2"}, {"bm1"}}};
        for (McCluster& c : cl)
            c.globalExtra = "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_FULLDEBUG D_TESSEL\nQUEUE_RETRY_BACKOFF = 50 200\n";
        cl[1].clusterExtra = betaExtra;
        cl[0].mainScaleAcross = scaleAcross_;
        cl[1].allowScaleAcross = scaleAcross_;
        std::string why;
        ASSERT_TRUE(mc_.prepare(cl, &why)) << why;
        editAdmin("beta", "inbound_hosts = bs1 bs2", "inbound_hosts = bs1");
        if (!betaClasses_.empty())
            editAdmin("beta", "small: type = class\n", betaClasses_);
        if (!bs1Local_.empty())
            mc_.tree().writeFile("beta/etc/bs1.local", bs1Local_, 0644);
        ASSERT_TRUE(mc_.startNegotiator("beta", &why, true)) << why;
        for (const char* s : {"bs1", "bs2"}) {
            ASSERT_TRUE(mc_.startSchedd(s, &why)) << why;
            ASSERT_TRUE(qvtest::waitForLog(mc_.scheddLog(s), "TLS listener on port 9617")) << s;
        }
        listenAsAs1();
    }
    void editAdmin(const std::string& cluster, const std::string& from, const std::string& to)
    {
        std::string file = cluster + "/etc/admin";
        std::string text = qvtest::readFile(mc_.sub(file));
        size_t at = text.rfind(from);
        ASSERT_NE(at, std::string::npos) << from << "\n" << text;
        text.replace(at, from.size(), to);
        mc_.tree().writeFile(file, text);
    }

    int run(const std::string& machine, const std::string& program, const std::vector<std::string>& args,
            std::string* out, bool asRoot = true)
    {
        std::string name = "out." + std::to_string(++runs_);
        qvtest::LaunchOptions o = mc_.launch(machine, program, name);
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.asTestUser = !asRoot;
        int rc = qvtest::runProgram(o, std::chrono::seconds(120));
        *out = qvtest::readFile(mc_.sub(name));
        return rc;
    }
    // The job fixture of qvtest with the command file text; its element file.
    std::string job(const std::string& id, const std::string& jcfText, const std::string& clusterInfo,
                    std::string* jcfPath = nullptr)
    {
        std::string jcf = mc_.tree().writeFile("job." + std::to_string(++runs_) + ".cmd", jcfText, 0644);
        if (jcfPath != nullptr)
            *jcfPath = jcf;
        std::vector<std::string> args = {"mkjob", "--owner", user_.name, "--id", id};
        if (!clusterInfo.empty())
            args.insert(args.end(), {"--cluster-info", clusterInfo});
        args.push_back(jcf);
        std::string name = "elem." + std::to_string(++runs_);
        qvtest::LaunchOptions o = mc_.launch("as1", "qvpeer", name);
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.stderrPath = mc_.sub(name + ".err");
        EXPECT_EQ(qvtest::runProgram(o), 0) << qvtest::readFile(mc_.sub(name + ".err"));
        return mc_.sub(name);
    }
    std::vector<std::string> tls(const std::string& from, const std::string& to, const std::string& level = "")
    {
        std::string d = mc_.pkiDir();
        std::vector<std::string> a = {"--tls-cert", d + "/" + from + ".pem", "--tls-key", d + "/" + from + ".key",
                                      "--tls-ca", d + "/ca.pem", "--kind", "2", "--name", from, "--to", to,
                                      "--connect-tls", mc_.address(to) + ":9617"};
        if (!level.empty())
            a.insert(a.begin(), {"--level", level});
        return a;
    }
    // as1's side of a 137 to schedd: prepared (files named here), then run (any thread).
    struct Prepared {
        qvtest::LaunchOptions o;
        Sent* sent;
    };
    Prepared prepare(Sent& s, const std::string& schedd = "bs1", const std::string& level = "")
    {
        std::vector<std::string> args = tls("as1", schedd, level);
        args.push_back(mc_.tree().writeFile("script." + std::to_string(++runs_), s.script));
        Prepared p{mc_.launch("as1", "qvpeer", "out." + std::to_string(++runs_)), &s};
        p.o.argv.insert(p.o.argv.end(), args.begin(), args.end());
        return p;
    }
    static void runPrepared(Prepared& p)
    {
        p.sent->rc = qvtest::runProgram(p.o, std::chrono::seconds(120));
        p.sent->out = qvtest::readFile(p.o.stdoutPath);
    }
    void send(Sent& s, const std::string& schedd = "bs1", const std::string& level = "")
    {
        Prepared p = prepare(s, schedd, level);
        runPrepared(p);
    }
    // The answers to as1: a qvpeer listening as as1 that takes every 136 (started by start()).
    void listenAsAs1()
    {
        std::string d = mc_.pkiDir();
        qvtest::LaunchOptions o = mc_.launch("as1", "qvpeer", "as1.listen");
        o.argv.insert(o.argv.end(), {"--tls-cert", d + "/as1.pem", "--tls-key", d + "/as1.key", "--tls-ca",
                                     d + "/ca.pem", "--kind", "2", "--name", "as1", "--listen-tls",
                                     mc_.address("as1") + ":9617",
                                     mc_.tree().writeFile("listen.script", "loop-code 136\nread-elem\nint 1\neor\n"
                                                                           "code 999\n")});
        ASSERT_TRUE(listener_.start(o)) << listener_.error();
        ASSERT_TRUE(qvtest::waitForLog(o.stdoutPath, "listening on"));
    }
    // schedd sent text as a final answer and as1 took it (its count-th answer taken).
    bool answered(const std::string& schedd, const std::string& text, int count)
    {
        std::string log = mc_.scheddLog(schedd);
        return qvtest::waitForLog(log, "messages = " + text) &&
               qvtest::waitForLog(log, "RemoteReturnOutbound: as1 answered 1.", count) &&
               qvtest::waitForLog(mc_.sub("as1.listen"), "command 136", count);
    }
    std::string qvq(const std::string& schedd = "bs1")
    {
        std::string out;
        run(schedd, "qvq", {"-h", schedd}, &out, false);
        return out;
    }
    int spoolFiles()
    {
        std::string out;
        qvtest::LaunchOptions o;
        o.argv = {"/bin/sh", "-c", "ls " + mc_.sub("beta/bs1/spool") + " | grep -c '^job0'"};
        o.stdoutPath = mc_.sub("ls.out");
        qvtest::runProgram(o);
        return std::atoi(qvtest::readFile(mc_.sub("ls.out")).c_str());
    }
    std::string bs1() { return mc_.scheddLog("bs1"); }
    std::string logs()
    {
        std::string t;
        for (const char* s : {"bs1", "bs2"})
            t += std::string("--- ") + s + "\n" + qvtest::tailFile(mc_.scheddLog(s), 40);
        return t + "--- bcm\n" + qvtest::tailFile(mc_.cmLog("beta"), 10);
    }

    // The whole exchange of a job with its files: acks 1, second ack, third ack.
    static std::string fullScript(const std::string& jobFile, const std::string& jcf, int second, int third,
                                  const std::string& afterSecond = "")
    {
        std::string s = "code 137\nint 0\nelem-file " + jobFile + "\neor\nskip\nexpect-int 1\nnetfile /bin/true\n"
                        "netfile " + jcf + "\nskip\nexpect-int " + std::to_string(second) + "\n";
        if (second != 0)
            s += afterSecond + "skip\nexpect-int " + std::to_string(third) + "\n";
        return s;
    }

    qvtest::MultiCluster mc_{"remote-job"};
    qvtest::ChildProcess listener_;
    qvtest::TestUser user_;
    std::string bs1Local_;   // bs1's local configuration file, when a test needs one
    bool scaleAcross_ = false;   // alpha the main scale-across cluster, beta allowing its jobs
    std::string betaClasses_;    // beta's class stanzas in place of the plain "small"
    int runs_ = 0;
};

// A two-step job is taken, numbered, reparsed as qvtest, stored and submitted to bcm; the
// final answer reaches as1.
TEST_F(RemoteJobReceive, ATwoStepJobIsReparsedAsItsOwnerAndSubmitted)
{
    start();
    std::string jcf;
    std::string f = job("as1.7", kTwoSteps, "origin=alpha,user=" + user_.name + ",target=beta", &jcf);
    Sent s{fullScript(f, jcf, 1, 0)};
    send(s);
    EXPECT_EQ(s.rc, 0) << s.out << logs();
    EXPECT_TRUE(answered("bs1", "Job as1.7 has been submitted to cluster \"beta\"", 1)) << logs();
    EXPECT_TRUE(qvtest::waitForLog(mc_.cmLog("beta"), "received JobArrived (7) from bs1 job as1.7")) << logs();
    std::string q = qvq();
    for (const char* step : {"as1.7.0", "as1.7.1"})
        EXPECT_NE(q.find(step), std::string::npos) << q;
    EXPECT_NE(q.find(user_.name), std::string::npos) << q;
    // The spool holds the executable and the command file under beta's own number.
    EXPECT_TRUE(qvtest::fileContains(bs1(), "Setting the jobqueue_key for job, as1.7, to ")) << logs();
    EXPECT_EQ(spoolFiles(), 2) << logs();
}

// Refused before the first acknowledgement, each answered on the stream and, with cluster
// information, to as1: no cluster information, an identifier already held, an outbound-only
// schedd, a scale-across job where beta is no main cluster, a drained schedd.
TEST_F(RemoteJobReceive, RefusalsBeforeTheFirstAcknowledgement)
{
    start();
    const std::string ci = "origin=alpha,user=" + user_.name + ",target=beta";
    std::string jcf;
    std::string held = job("as1.20", kTwoSteps, ci, &jcf);
    Sent s{fullScript(held, jcf, 1, 0)};
    send(s);
    ASSERT_EQ(s.rc, 0) << s.out << logs();
    int taken = 1;
    struct Case {
        const char* what;
        std::string id, clusterInfo, jcf, schedd;
        int ack;
        std::string answer;   // "" = none (logged only)
        std::string log;
    } cases[] = {
        {"no cluster information", "as1.21", "", kTwoSteps, "bs1", 2, "",
         "2539-840 A remote job, as1.21, received by inbound Schedd bs1 is not valid."},
        {"held identifier", "as1.20", ci, kTwoSteps, "bs1", 3,
         "qvsubmit: 2539-841 The Schedd cannot insert job as1.20 into the Schedd BTrees.", ""},
        {"outbound-only schedd", "as1.22", ci, kTwoSteps, "bs2", 5,
         "qvsubmit: 2539-845 The selected inbound Schedd bs2 is not configured to receive remote jobs from "
         "cluster alpha.",
         ""},
        {"scale-across job", "as1.23", ci, "# @ cluster_option = scale_across\n# @ executable = /bin/true\n# @ queue\n",
         "bs1", 2, "2539-895 Cluster alpha and cluster beta do not have the same main scale-across cluster", ""},
    };
    for (const Case& c : cases) {
        std::string f = job(c.id, c.jcf, c.clusterInfo);
        Sent r{"code 137\nint 0\nelem-file " + f + "\neor\nskip\nexpect-int " + std::to_string(c.ack) + "\n"};
        send(r, c.schedd);
        EXPECT_EQ(r.rc, 0) << c.what << "\n" << r.out << logs();
        if (!c.answer.empty())
            EXPECT_TRUE(answered(c.schedd, c.answer, c.schedd == "bs1" ? ++taken : 1)) << c.what << logs();
        if (!c.log.empty())
            EXPECT_TRUE(qvtest::waitForLog(mc_.scheddLog(c.schedd), c.log)) << c.what << logs();
    }
    EXPECT_EQ(qvq().find("as1.21"), std::string::npos);

    // Drained: refused with 6.
    std::string out;
    std::string drain = mc_.tree().writeFile("drain.script", "code 45\neor\n");
    ASSERT_EQ(run("bs1", "qvpeer",
                  {"--kind", "1", "--to", "bs1", "--bind", mc_.address("bs1"), "--connect",
                   mc_.address("bs1") + ":9605", drain},
                  &out),
              0)
        << out;
    ASSERT_TRUE(qvtest::waitForLog(bs1(), "DRAIN_COMMAND: Schedd is draining.")) << logs();
    std::string f = job("as1.24", kTwoSteps, ci);
    Sent d{"code 137\nint 0\nelem-file " + f + "\neor\nskip\nexpect-int 6\n"};
    send(d);
    EXPECT_EQ(d.rc, 0) << d.out << logs();
    EXPECT_TRUE(answered("bs1", "qvsubmit: 2539-844 The selected inbound Schedd bs1 is in the drained state.", ++taken))
        << logs();
    EXPECT_EQ(qvq().find("as1.24"), std::string::npos);
}

// A scale-across job that alpha distributes to beta (distributing flag 1) meets beta's class
// rules: a class that does not allow scale-across jobs and a step beyond the class's wall
// clock limits (both texts, hard first) are refused after the first acknowledgement; a step
// within them reaches bcm.
TEST_F(RemoteJobReceive, DistributedScaleAcrossJobMeetsTheClassRules)
{
    scaleAcross_ = true;
    betaClasses_ = "small: type = class\n  allow_scale_across = true\n  wall_clock_limit = 100,50\n"
                   "  default_resources = ConsumableCpus(2)\n  default_node_resources = ConsumableMemory(64)\n\n"
                   "nosa: type = class\n";
    start();
    const std::string ci = "origin=alpha,user=" + user_.name + ",target=beta";
    auto jcfOf = [](const char* cls, const char* limit) {
        return std::string("# @ class = ") + cls + "\n# @ cluster_option = scale_across\n" + limit +
               "# @ executable = /bin/true\n# @ queue\n";
    };
    struct Case {
        const char* what;
        std::string id, jcf;
        int second;
        std::string log;
    } cases[] = {
        {"class without scale-across", "as1.50", jcfOf("nosa", ""), 0,
         "Class nosa does not allow jobs that require scale-across scheduling."},
        {"beyond both limits", "as1.51", jcfOf("small", "# @ wall_clock_limit = 200\n"), 0,
         "The hard wall clock limit, 00:03:20, for step as1.51.0, exceeds the hard wall clock limit, 00:01:40, for "
         "class small. The soft wall clock limit, 00:03:20, for step as1.51.0, exceeds the soft wall clock limit, "
         "00:00:50, for class small. "},
        {"accepted", "as1.52", jcfOf("small", "# @ wall_clock_limit = 40\n"), 1,
         "received JobArrived (7) from bs1 job as1.52"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string jcf;
        std::string f = job(c.id, c.jcf, ci, &jcf);
        // A distributed job comes without its executables; a taken one ends with the third
        // acknowledgement 0.
        std::string script = "code 137\nint 1\nelem-file " + f + "\neor\nskip\nexpect-int 1\nnetfile " + jcf +
                             "\nskip\nexpect-int " + std::to_string(c.second) + "\n";
        if (c.second != 0)
            script += "skip\nexpect-int 0\n";
        Sent s{script};
        send(s);
        EXPECT_EQ(s.rc, 0) << s.out << logs();
        EXPECT_TRUE(qvtest::waitForLog(c.second == 0 ? bs1() : mc_.cmLog("beta"), c.log)) << logs();
    }
    EXPECT_TRUE(qvtest::waitForLog(bs1(), "Job as1.50 is not accepted on this cluster.")) << logs();
    std::string cm = qvtest::readFile(mc_.cmLog("beta"));
    for (const char* refused : {"job as1.50", "job as1.51"})
        EXPECT_EQ(cm.find(refused), std::string::npos) << cm;
}

// Refused after the first acknowledgement (second acknowledgement 0): a command file the
// owner's parse rejects, one with another step count, a user unknown here. Nothing is left:
// no job, no spooled file.
TEST_F(RemoteJobReceive, RefusalsAfterTheFirstAcknowledgementLeaveNothing)
{
    start();
    const std::string ci = "origin=alpha,user=" + user_.name + ",target=beta";
    std::string bad = mc_.tree().writeFile("bad.cmd", "# @ job_type = bogus\n# @ queue\n# @ queue\n", 0644);
    std::string one = mc_.tree().writeFile("one.cmd", "# @ executable = /bin/true\n# @ queue\n", 0644);
    struct Case {
        const char* what;
        std::string id, sentJcf, credName, answer;
    } cases[] = {
        {"unparseable", "as1.30", bad, "", "qvuserproxy: job command file, line 1:"},
        {"step count", "as1.31", one, "",
         "2539-878 The Schedd on bs1 encountered an error during remote job submission parsing."},
        {"unknown user", "as1.32", "", "nosuchqvuser",
         "2539-829 The mapped user name nosuchqvuser for job as1.32 is not a valid user on cluster beta."},
    };
    int taken = 0;
    for (const Case& c : cases) {
        std::string jcf = mc_.tree().writeFile("two." + std::string(c.id) + ".cmd", kTwoSteps, 0644);
        std::string name = "elem." + c.id;
        qvtest::LaunchOptions o = mc_.launch("as1", "qvpeer", name);
        o.argv.insert(o.argv.end(), {"mkjob", "--owner", user_.name, "--id", c.id, "--cluster-info", ci});
        if (!c.credName.empty())
            o.argv.insert(o.argv.end(), {"--cred-name", c.credName});
        o.argv.push_back(jcf);
        o.stderrPath = mc_.sub(name + ".err");
        ASSERT_EQ(qvtest::runProgram(o), 0) << qvtest::readFile(o.stderrPath);
        Sent s{fullScript(mc_.sub(name), c.sentJcf.empty() ? jcf : c.sentJcf, 0, 0)};
        send(s);
        EXPECT_EQ(s.rc, 0) << c.what << "\n" << s.out << logs();
        EXPECT_TRUE(answered("bs1", c.answer, ++taken)) << c.what << logs();
        EXPECT_EQ(qvq().find(c.id), std::string::npos) << c.what;
        EXPECT_EQ(spoolFiles(), 0) << c.what << logs();
    }
}

// A child that declines the command file (ready flag 0) or answers a job flag the schedd does
// not know: the reparse fails with the schedd's text and the job is not kept. bs1 takes its
// child from a directory of its own, pointed at each test build in turn.
TEST_F(RemoteJobReceive, AMisbehavingReparseChildFailsTheJob)
{
    QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvuserproxy_flag7"));
    QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvuserproxy_declines"));
    const std::string bin = mc_.tree().mkdir("bin-bs1");
    const std::string child = bin + "/qvuserproxy";
    bs1Local_ = "BIN = " + bin + "\n";
    start();
    const std::string ci = "origin=alpha,user=" + user_.name + ",target=beta";
    struct Case {
        const char *program, *id, *answer;
    } cases[] = {
        {"qvuserproxy_declines", "as1.40", "2539-876 The Schedd on bs1 cannot start the qvuserproxy process."},
        {"qvuserproxy_flag7", "as1.41",
         "2539-878 The Schedd on bs1 encountered an error during remote job submission parsing."},
    };
    int taken = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        ::unlink(child.c_str());
        ASSERT_EQ(::symlink(qvtest::binPath(c.program).c_str(), child.c_str()), 0);
        std::string jcf;
        std::string elem = job(c.id, kTwoSteps, ci, &jcf);
        Sent s{fullScript(elem, jcf, 0, 0)};
        send(s);
        EXPECT_EQ(s.rc, 0) << s.out << logs();
        EXPECT_TRUE(answered("bs1", c.answer, ++taken)) << logs();
        EXPECT_EQ(qvq().find(c.id), std::string::npos);
        EXPECT_EQ(spoolFiles(), 0) << logs();
    }
}

// exclude_users of beta's stanza: the second acknowledgement is 0 and as1 hears why.
TEST_F(RemoteJobReceive, AnExcludedUserIsRefused)
{
    start("  exclude_users = " + user_.name + "\n");
    std::string jcf;
    std::string f = job("as1.40", kTwoSteps, "origin=alpha,user=" + user_.name + ",target=beta", &jcf);
    Sent s{fullScript(f, jcf, 0, 0)};
    send(s);
    EXPECT_EQ(s.rc, 0) << s.out << logs();
    EXPECT_TRUE(answered("bs1", "The user " + user_.name + " is not allowed to run jobs on cluster beta.", 1))
        << logs();
    EXPECT_EQ(spoolFiles(), 0) << logs();
}

// Two receptions of one identifier at once: the second waits for the first and then meets
// its job (3). A peer at level 179 sends no distributing flag and reads no third
// acknowledgement. A moved job's answers are for command 143 and say "qvmovejob".
TEST_F(RemoteJobReceive, OneIdentifierAtATimeOlderPeersAndMovedJobs)
{
    start();
    const std::string ci = "origin=alpha,user=" + user_.name + ",target=beta";
    std::string jcf;
    std::string f = job("as1.50", kTwoSteps, ci, &jcf);
    // The first holds the identifier while it waits before its files.
    Sent first{"code 137\nint 0\nelem-file " + f + "\neor\nskip\nexpect-int 1\nsleep 3000\nnetfile /bin/true\n"
               "netfile " + jcf + "\nskip\nexpect-int 1\nskip\nexpect-int 0\n"};
    Sent second{"code 137\nint 0\nelem-file " + f + "\neor\nskip\nexpect-int 3\n"};
    Prepared p = prepare(first);
    std::thread t([&] { runPrepared(p); });
    ASSERT_TRUE(qvtest::waitForLog(bs1(), "Setting the jobqueue_key for job, as1.50")) << logs();
    send(second);
    t.join();
    EXPECT_EQ(first.rc, 0) << first.out << logs();
    EXPECT_EQ(second.rc, 0) << second.out << logs();
    EXPECT_TRUE(qvtest::fileContains(bs1(), "RemoteJobCmd: job as1.50 is being received by another transaction"))
        << logs();
    EXPECT_TRUE(answered("bs1", "Job as1.50 has been submitted to cluster \"beta\"", 1)) << logs();
    EXPECT_TRUE(answered("bs1", "qvsubmit: 2539-841 The Schedd cannot insert job as1.50", 2)) << logs();

    // Level 179: no distributing flag before the job, no third acknowledgement after the second.
    f = job("as1.51", kTwoSteps, ci, &jcf);
    Sent old{"code 137\nelem-file " + f + "\neor\nskip\nexpect-int 1\nnetfile /bin/true\nnetfile " + jcf +
             "\nskip\nexpect-int 1\n"};
    send(old, "bs1", "179");
    EXPECT_EQ(old.rc, 0) << old.out << logs();
    EXPECT_TRUE(answered("bs1", "Job as1.51 has been submitted to cluster \"beta\"", 3)) << logs();

    // A moved job: a refusal of it names qvmovejob and answers command 143.
    f = job("as1.50", kTwoSteps, ci + ",moved=1");
    Sent moved{"code 137\nint 0\nelem-file " + f + "\neor\nskip\nexpect-int 3\n"};
    send(moved);
    EXPECT_EQ(moved.rc, 0) << moved.out << logs();
    EXPECT_TRUE(answered("bs1", "qvmovejob: 2539-841 The Schedd cannot insert job as1.50", 4)) << logs();
    EXPECT_TRUE(qvtest::fileContains(bs1(), "type = 1, cmd = 143")) << logs();
}

// A job with a cluster input file: after the second acknowledgement the file follows and is
// written at its executing-side path as qvtest, by the child that reparsed the job (one
// credential handed over).
TEST_F(RemoteJobReceive, ClusterInputFilesFollowThroughTheSameChild)
{
    start();
    std::string dir = mc_.sub("w");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(::chown(dir.c_str(), user_.uid, user_.gid), 0);
    std::string src = mc_.tree().writeFile("in.txt", "input for beta\n", 0644);
    std::string jcf;
    std::string f = job("as1.60",
                        "# @ executable = /bin/true\n# @ cluster_input_file = /alpha/in.txt " + dir + "/in.copy\n"
                        "# @ queue\n",
                        "origin=alpha,user=" + user_.name + ",target=beta", &jcf);
    Sent s{fullScript(f, jcf, 1, 0, "int 1\neor\nskip\nexpect-int 1\nnetfile " + src + "\n")};
    send(s);
    EXPECT_EQ(s.rc, 0) << s.out << logs();
    EXPECT_TRUE(answered("bs1", "Job as1.60 has been submitted to cluster \"beta\"", 1)) << logs();
    struct stat st;
    ASSERT_EQ(::stat((dir + "/in.copy").c_str(), &st), 0) << logs();
    EXPECT_EQ(st.st_uid, user_.uid);
    EXPECT_EQ(qvtest::readFile(dir + "/in.copy"), "input for beta\n");
    EXPECT_EQ(qvtest::countInFile(bs1(), "credential to qvuserproxy child process."), 1) << logs();
}

}  // namespace
