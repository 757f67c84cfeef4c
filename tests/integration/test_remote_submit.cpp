// A job of alpha's user for beta: qvsubmit on as1 with cluster_list = beta. as1, as alpha's
// outbound schedd, sends the job (137, TLS) to beta's inbound schedd, played here by qvpeer
// as bs1, which answers each acknowledgement from its script; the final answer the real bs1
// would send comes from a second qvpeer as bs1 (136 to as1, passed on to qvsubmit). Shown:
// the messages qvsubmit prints and its exit status, retries and the move to the next inbound
// schedd, the refusals without a retry, the peer below protocol level 180, and that as1 keeps
// no copy of the job once the transfer ended. Then the whole way with beta's real bs1, and
// a job for alpha itself submitted by as1 in the process.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "qvtest/child_process.h"
#include "qvtest/multicluster.h"
#include "qvtest/support.h"

namespace {

using qvtest::McCluster;

class RemoteSubmit : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_IF_REASON(qvtest::needMultiCluster());
        QV_SKIP_UNLESS_TEST_USER();
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvpeer"));
    }

    // alpha (acm, as1) and beta with the given inbound schedds; as1 started.
    void start(const std::vector<std::string>& betaSchedds = {"bs1"}, const std::string& betaInboundAtAlpha = "")
    {
        std::vector<McCluster> cl = {{"alpha", "acm", {"as1"}, {"am1"}}, {"beta", "bcm", betaSchedds, {"bm1"}}};
        for (McCluster& c : cl)
            c.globalExtra = "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_FULLDEBUG D_TESSEL\nQUEUE_RETRY_BACKOFF = 20 50\n";
        std::string why;
        ASSERT_TRUE(mc_.prepare(cl, &why)) << why;
        mc_.tree().writeFile("alpha/etc/as1.local", "");
        mc_.tree().writeFile("beta/etc/bs1.local", "");
        if (!betaInboundAtAlpha.empty()) {
            std::string admin = qvtest::readFile(mc_.sub("alpha/etc/admin"));
            size_t at = admin.find("beta: type = cluster");
            ASSERT_NE(at, std::string::npos);
            std::string from = "inbound_hosts = " + betaSchedds[0];
            at = admin.find(from, at);
            ASSERT_NE(at, std::string::npos);
            admin.replace(at, from.size(), "inbound_hosts = " + betaInboundAtAlpha);
            mc_.tree().writeFile("alpha/etc/admin", admin);
        }
        ASSERT_TRUE(mc_.startSchedd("as1", &why)) << why;
        ASSERT_TRUE(qvtest::waitForLog(log(), "TLS listener on port 9617")) << qvtest::tailFile(log());
    }

    std::vector<std::string> tls(const std::string& me)
    {
        std::string d = mc_.pkiDir();
        return {"--tls-cert", d + "/" + me + ".pem", "--tls-key", d + "/" + me + ".key", "--tls-ca", d + "/ca.pem",
                "--kind", "2", "--name", me};
    }
    // qvpeer as bs1 listening on bs1's TLS port with the script; its output file.
    std::string listenAsBs1(qvtest::ChildProcess& p, const std::string& script)
    {
        std::string name = "bs1peer." + std::to_string(++runs_);
        qvtest::LaunchOptions o = mc_.launch("bs1", "qvpeer", name);
        std::vector<std::string> a = tls("bs1");
        a.insert(a.end(), {"--listen-tls", mc_.address("bs1") + ":9617",
                           mc_.tree().writeFile("script." + std::to_string(runs_), script)});
        o.argv.insert(o.argv.end(), a.begin(), a.end());
        EXPECT_TRUE(p.start(o)) << p.error();
        EXPECT_TRUE(qvtest::waitForLog(mc_.sub(name), "listening on")) << qvtest::readFile(mc_.sub(name));
        return mc_.sub(name);
    }
    // The listening peer ran its script to the end of as1's transmission (it keeps listening).
    void peerDone(qvtest::ChildProcess& p, const std::string& peerOut)
    {
        EXPECT_TRUE(qvtest::waitForLog(peerOut, "qvpeer: command 0 from ")) << qvtest::readFile(peerOut) << logs();
        EXPECT_FALSE(qvtest::fileContains(peerOut, "qvpeer: line")) << qvtest::readFile(peerOut);
        EXPECT_FALSE(qvtest::fileContains(peerOut, "unexpected command")) << qvtest::readFile(peerOut);
        p.stop();
    }
    // qvpeer as bs1 connecting to as1's TLS port (at protocol level when given); exit status.
    int connectAsBs1(const std::string& script, const std::string& level = "")
    {
        std::string name = "bs1conn." + std::to_string(++runs_);
        qvtest::LaunchOptions o = mc_.launch("bs1", "qvpeer", name);
        std::vector<std::string> a = tls("bs1");
        if (!level.empty())
            a.insert(a.end(), {"--level", level});
        a.insert(a.end(), {"--to", "as1", "--connect-tls", mc_.address("as1") + ":9617",
                           mc_.tree().writeFile("script." + std::to_string(runs_), script)});
        o.argv.insert(o.argv.end(), a.begin(), a.end());
        return qvtest::runProgram(o);
    }
    // The final answer the receiving side sends for job to the waiting qvsubmit (as 136
    // through as1), at the return address the peer read from the job.
    void answerAsBs1(const std::string& peerOut, const std::string& job, int rc, const std::string& text)
    {
        ASSERT_TRUE(qvtest::waitForLog(peerOut, "cluster-info target=beta submitter=as1:")) << qvtest::readFile(peerOut);
        std::string line = qvtest::grepFile(peerOut, "cluster-info target=beta submitter=as1:").back();
        std::string port = line.substr(line.rfind(':') + 1);
        std::string name = "elem." + std::to_string(++runs_);
        qvtest::LaunchOptions o = mc_.launch("bs1", "qvpeer", name);
        o.argv.insert(o.argv.end(), {"mkelem", "return-data", "--host", "as1", "--port", port, "--type", "1", "--rc",
                                     std::to_string(rc), "--job", job, "--text", text});
        ASSERT_EQ(qvtest::runProgram(o), 0);
        EXPECT_EQ(connectAsBs1("code 136\nelem-file " + mc_.sub(name) + "\neor\nexpect-int 1\n"), 0) << logs();
    }

    // qvsubmit as qvtest on as1 of a job for cluster (QV_SUBMIT_WAIT seconds); started.
    void submit(qvtest::ChildProcess& p, const std::string& cluster = "beta", int wait = 120,
                const std::string& more = "")
    {
        std::string jcf = mc_.tree().writeFile("job." + std::to_string(++runs_) + ".cmd",
                                               "#!/bin/sh\n# @ job_name = r\n# @ class = small\n# @ cluster_list = " +
                                                   cluster + "\n" + more + "# @ queue\necho remote\n",
                                               0755);
        submitOut_ = "submit." + std::to_string(runs_);
        qvtest::LaunchOptions o = mc_.launch("as1", "qvsubmit", submitOut_);
        o.argv.push_back(jcf);
        o.stderrPath = mc_.sub(submitOut_ + ".err");
        o.env["QV_SUBMIT_WAIT"] = std::to_string(wait);
        o.asTestUser = true;
        ASSERT_TRUE(p.start(o)) << p.error();
    }
    std::string out() const { return qvtest::readFile(mc_.sub(submitOut_)); }
    std::string err() const { return qvtest::readFile(mc_.sub(submitOut_ + ".err")); }
    // The job id qvsubmit printed ("" until then).
    std::string jobOf()
    {
        std::string job;
        qvtest::waitFor([&] {
            std::string o = out();
            size_t a = o.find("The job \"");
            if (a == std::string::npos)
                return false;
            a += 9;
            job = o.substr(a, o.find('"', a) - a);
            return true;
        });
        return job;
    }
    int exitOf(qvtest::ChildProcess& p)
    {
        EXPECT_TRUE(p.wait(std::chrono::seconds(120))) << out() << err() << logs();
        return p.exited() ? p.exitCode() : -1;
    }
    // The job files in as1's spool.
    int spoolFiles()
    {
        int n = 0;
        DIR* d = opendir(mc_.sub("alpha/as1/spool").c_str());
        for (struct dirent* e = d != nullptr ? readdir(d) : nullptr; e != nullptr; e = readdir(d))
            n += std::string(e->d_name).compare(0, 4, "job0") == 0;
        if (d != nullptr)
            closedir(d);
        return n;
    }
    bool spoolEmptied()
    {
        return qvtest::waitFor([&] { return spoolFiles() == 0; });
    }

    std::string log() { return mc_.scheddLog("as1"); }
    std::string logs() { return "--- as1\n" + qvtest::tailFile(log(), 40); }

    qvtest::MultiCluster mc_{"remote-submit"};
    std::string submitOut_;
    int runs_ = 0;
};

// The receiving side takes the job: qvsubmit prints every step of its way and beta's final
// answer; a forged answer for another job is not taken; as1 keeps nothing of the job.
TEST_F(RemoteSubmit, TheOtherClusterTakesTheJob)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string exe = mc_.sub("exe.received"), jcf = mc_.sub("jcf.received");
    qvtest::ChildProcess bs1;
    std::string peerOut = listenAsBs1(bs1, "code 137\nexpect-int 0\nread-job\nint 1\neor\nrecv-file " + exe +
                                               "\nskip\nrecv-file " + jcf + "\nint 1\neor\nint 0\neor\n");
    qvtest::ChildProcess sub;
    ASSERT_NO_FATAL_FAILURE(submit(sub));
    std::string job = jobOf();
    ASSERT_FALSE(job.empty()) << out() << err();
    peerDone(bs1, peerOut);
    EXPECT_TRUE(qvtest::fileContains(peerOut, "job " + job)) << qvtest::readFile(peerOut);
    EXPECT_TRUE(spoolEmptied()) << logs();

    ASSERT_NO_FATAL_FAILURE(answerAsBs1(peerOut, "as1.999", 0, "forged\n"));
    ASSERT_NO_FATAL_FAILURE(answerAsBs1(peerOut, job, 0, "Job " + job + " has been submitted to cluster \"beta\"\n"));
    EXPECT_EQ(exitOf(sub), 0);
    EXPECT_EQ(out(), "qvsubmit: The job \"" + job + "\" has been submitted.\nJob " + job +
                         " assigned to local outbound Schedd as1.\nJob " + job +
                         " assigned to remote inbound Schedd bs1.\nJob " + job +
                         " has been submitted to cluster \"beta\"\n")
        << err() << logs();
    // (the forged answer's refusals, one per attempt of as1)
    const std::string refused = "qvsubmit: an answer that is not for job " + job + " was refused.\n";
    std::string e = err();
    EXPECT_FALSE(e.empty());
    for (size_t at = 0; at < e.size(); at += refused.size())
        ASSERT_EQ(e.compare(at, refused.size(), refused), 0) << e;
    EXPECT_EQ(qvtest::readFile(exe), qvtest::readFile(jcf));
    EXPECT_NE(qvtest::readFile(exe).find("echo remote"), std::string::npos);
    EXPECT_EQ(qvtest::countInFile(log(), "Failed to send remote job"), 0) << logs();
}

// A refusal in the first acknowledgement ends the transfer without a retry and removes as1's
// copy; the receiving side's own message is qvsubmit's final answer.
TEST_F(RemoteSubmit, RefusalsAreNotRetried)
{
    ASSERT_NO_FATAL_FAILURE(start());
    struct Row {
        int ack;
        std::string logLine;   // "" = none of the refusal lines
    } rows[] = {
        {6, "Remote Schedd bs1 is in the drained state."},
        {5, "qvsubmit: 2512-258 Remote Schedd bs1 is not configured as an inbound_hosts for this cluster."},
        {7, ""},
        {0, ""},
    };
    const std::vector<std::string> refusalLines = {"is in the drained state", "2512-258",
                                                   "received an invalid copy", "unable to insert",
                                                   "unable to find recently arrived"};
    int lines = 0;
    for (const Row& r : rows) {
        qvtest::ChildProcess bs1;
        std::string peerOut =
            listenAsBs1(bs1, "code 137\nexpect-int 0\nread-job\nint " + std::to_string(r.ack) + "\neor\n");
        qvtest::ChildProcess sub;
        ASSERT_NO_FATAL_FAILURE(submit(sub));
        std::string job = jobOf();
        ASSERT_FALSE(job.empty()) << out() << err();
        peerDone(bs1, peerOut);
        EXPECT_TRUE(spoolEmptied()) << r.ack << logs();
        const std::string refusal = "qvsubmit: refused with " + std::to_string(r.ack) + "\n";
        ASSERT_NO_FATAL_FAILURE(answerAsBs1(peerOut, job, -1, refusal));
        EXPECT_EQ(exitOf(sub), 1) << r.ack;
        EXPECT_EQ(err(), refusal) << r.ack;
        EXPECT_EQ(out().find("assigned to remote inbound"), std::string::npos) << r.ack << out();
        int now = 0;
        for (const std::string& l : refusalLines)
            now += qvtest::countInFile(log(), l);
        EXPECT_EQ(now, lines + (r.logLine.empty() ? 0 : 1)) << r.ack << logs();
        if (!r.logLine.empty())
            EXPECT_TRUE(qvtest::fileContains(log(), r.logLine)) << r.ack << logs();
        lines = now;
    }
    EXPECT_EQ(qvtest::countInFile(log(), "Failed to send remote job"), 0) << logs();
    EXPECT_EQ(qvtest::countInFile(log(), "Sending job "), 4) << logs();
}

// No inbound schedd of beta answers: six attempts on each, in list order, then 2539-837.
TEST_F(RemoteSubmit, EveryInboundScheddDown)
{
    ASSERT_NO_FATAL_FAILURE(start({"bs1", "bs2", "bs3"}));
    qvtest::ChildProcess sub;
    ASSERT_NO_FATAL_FAILURE(submit(sub));
    std::string job = jobOf();
    ASSERT_FALSE(job.empty()) << out() << err();
    EXPECT_EQ(exitOf(sub), 1);
    EXPECT_EQ(err(), "qvsubmit: 2539-837 The job " + job + " failed to connect to the remote Schedd.\n") << logs();
    std::vector<std::string> failed = qvtest::grepFile(log(), "RemoteJobOutboundTransaction: Failed to send remote job");
    ASSERT_EQ(failed.size(), 3u) << logs();
    for (int k = 0; k < 3; k++)
        EXPECT_NE(failed[k].find("(TESSEL) RemoteJobOutboundTransaction: Failed to send remote job " + job +
                                 " to Schedd on bs" + std::to_string(k + 1) + ", 6 times."),
                  std::string::npos)
            << failed[k];
    EXPECT_TRUE(spoolEmptied()) << logs();
}

// The second acknowledgement is lost (the peer closes): as1 sends again; the receiver, which
// knows the job from the first transfer, answers 3 and as1 removes its copy.
TEST_F(RemoteSubmit, LostSecondAcknowledgement)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string f = mc_.sub("received");
    qvtest::ChildProcess bs1;
    std::string peerOut = listenAsBs1(bs1, "code 137\nexpect-int 0\nread-job\nint 1\neor\nrecv-file " + f +
                                               "\nskip\nrecv-file " + f + "\nclose\n"
                                               "code 137\nexpect-int 0\nread-job\nint 3\neor\n");
    qvtest::ChildProcess sub;
    ASSERT_NO_FATAL_FAILURE(submit(sub));
    std::string job = jobOf();
    ASSERT_FALSE(job.empty()) << out() << err();
    peerDone(bs1, peerOut);
    EXPECT_EQ(qvtest::countInFile(peerOut, "job " + job), 2) << qvtest::readFile(peerOut);
    EXPECT_TRUE(qvtest::waitForLog(log(), "Remote Schedd bs1 was unable to insert Job " + job)) << logs();
    EXPECT_TRUE(spoolEmptied()) << logs();
    ASSERT_NO_FATAL_FAILURE(answerAsBs1(peerOut, job, 0, "Job " + job + " has been submitted to cluster \"beta\"\n"));
    EXPECT_EQ(exitOf(sub), 0) << out() << err();
}

// The third acknowledgement is lost after bs1 took the job: as1 has removed its copy and
// never sends the job again.
TEST_F(RemoteSubmit, LostThirdAcknowledgement)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string f = mc_.sub("received");
    qvtest::ChildProcess bs1;
    std::string peerOut = listenAsBs1(bs1, "code 137\nexpect-int 0\nread-job\nint 1\neor\nrecv-file " + f +
                                               "\nskip\nrecv-file " + f + "\nint 1\neor\nclose\n");
    qvtest::ChildProcess sub;
    ASSERT_NO_FATAL_FAILURE(submit(sub));
    std::string job = jobOf();
    ASSERT_FALSE(job.empty()) << out() << err();
    EXPECT_TRUE(qvtest::waitForLog(log(), "SA: virtual void SubmitRemoteJobOutboundTransaction::do_command(): Cannot "
                                          "receive acknowledgement for job " + job))
        << logs();
    EXPECT_TRUE(spoolEmptied()) << logs();
    ASSERT_NO_FATAL_FAILURE(answerAsBs1(peerOut, job, 0, "Job " + job + " has been submitted to cluster \"beta\"\n"));
    EXPECT_EQ(exitOf(sub), 0) << out() << err();
    EXPECT_EQ(qvtest::countInFile(peerOut, "qvpeer: command 137 from"), 1) << qvtest::readFile(peerOut);
    EXPECT_EQ(qvtest::countInFile(log(), "Sending job " + job), 1) << logs();
}

// bs1 below protocol level 180: no distributing flag, no third acknowledgement (and no
// cluster information: it cannot answer qvsubmit, which gives up waiting).
TEST_F(RemoteSubmit, PeerBelowLevel180)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(connectAsBs1("code 0\neor\n", "179"), 0);
    const std::string f = mc_.sub("received");
    qvtest::ChildProcess bs1;
    std::string peerOut = listenAsBs1(bs1, "code 137\nread-job\nint 1\neor\nrecv-file " + f + "\nskip\nrecv-file " +
                                               f + "\nint 1\neor\n");
    qvtest::ChildProcess sub;
    ASSERT_NO_FATAL_FAILURE(submit(sub, "beta", 2));
    std::string job = jobOf();
    ASSERT_FALSE(job.empty()) << out() << err();
    peerDone(bs1, peerOut);
    EXPECT_TRUE(spoolEmptied()) << logs();
    EXPECT_EQ(exitOf(sub), 2);
    EXPECT_EQ(err(), "qvsubmit: No final answer for job " + job + " within 2 seconds.\n");
    EXPECT_EQ(qvtest::countInFile(log(), "Receiving third ack"), 0) << logs();
}

// beta's inbound schedds as alpha knows them are bs1 (down) and as1 itself: after six
// attempts on bs1 the transfer goes on in the process (as1 takes the job in as bs1 would),
// and the transfer to bs1 never runs again.
TEST_F(RemoteSubmit, NextInboundScheddIsThisSchedd)
{
    ASSERT_NO_FATAL_FAILURE(start({"bs1"}, "bs1 as1"));
    qvtest::ChildProcess sub;
    ASSERT_NO_FATAL_FAILURE(submit(sub));
    std::string job = jobOf();
    ASSERT_FALSE(job.empty()) << out() << err();
    EXPECT_EQ(exitOf(sub), 0) << err() << logs();
    EXPECT_TRUE(qvtest::waitForLog(log(), "RemoteOnLocalOutboundTransaction")) << logs();
    EXPECT_EQ(qvtest::countInFile(log(), "Failed to send remote job " + job + " to Schedd on bs1, 6 times."), 1)
        << logs();
    EXPECT_EQ(qvtest::countInFile(log(), "Failed to send remote job " + job + " to Schedd on as1"), 0) << logs();
    EXPECT_EQ(out(), "qvsubmit: The job \"" + job + "\" has been submitted.\nJob " + job +
                         " assigned to local outbound Schedd as1.\nJob " + job +
                         " has been submitted to cluster \"alpha\"\n");
}

// The whole way with the real receiving side: as1 sends, bs1 takes the job in (reparse by
// qvtest's proxy child, local submission to bcm) and answers; for alpha itself as1 does
// that in the process.
class RemoteSubmitBothSides : public RemoteSubmit {
protected:
    void startBoth(const std::string& betaAdminFrom = "", const std::string& betaAdminTo = "")
    {
        ASSERT_TRUE(qvtest::testUser(user_));
        std::vector<McCluster> cl = {{"alpha", "acm", {"as1"}, {"am1"}}, {"beta", "bcm", {"bs1"}, {"bm1"}}};
        for (McCluster& c : cl)
            c.globalExtra = "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_FULLDEBUG D_TESSEL\nQUEUE_RETRY_BACKOFF = 20 50\n";
        std::string why;
        ASSERT_TRUE(mc_.prepare(cl, &why)) << why;
        mc_.tree().writeFile("alpha/etc/as1.local", "");
        mc_.tree().writeFile("beta/etc/bs1.local", "");
        if (!betaAdminFrom.empty()) {
            std::string admin = qvtest::readFile(mc_.sub("beta/etc/admin"));
            size_t at = admin.find("alpha: type = cluster");
            ASSERT_NE(at, std::string::npos);
            at = admin.find(betaAdminFrom, at);
            ASSERT_NE(at, std::string::npos);
            admin.replace(at, betaAdminFrom.size(), betaAdminTo);
            mc_.tree().writeFile("beta/etc/admin", admin);
        }
        ASSERT_TRUE(mc_.startNegotiator("alpha", &why, true)) << why;
        ASSERT_TRUE(mc_.startNegotiator("beta", &why, true)) << why;
        for (const char* s : {"bs1", "as1"}) {
            ASSERT_TRUE(mc_.startSchedd(s, &why)) << why;
            ASSERT_TRUE(qvtest::waitForLog(mc_.scheddLog(s), "TLS listener on port 9617")) << s;
        }
    }
    // A directory of qvtest's.
    std::string userDir(const std::string& name)
    {
        std::string dir = mc_.sub(name);
        EXPECT_EQ(::mkdir(dir.c_str(), 0755), 0);
        EXPECT_EQ(::chown(dir.c_str(), user_.uid, user_.gid), 0);
        return dir;
    }
    std::string bs1() { return mc_.scheddLog("bs1"); }
    std::string qvqOnBs1()
    {
        std::string name = "qvq." + std::to_string(++runs_);
        qvtest::LaunchOptions o = mc_.launch("bs1", "qvq", name);
        o.argv.insert(o.argv.end(), {"-h", "bs1"});
        o.asTestUser = true;
        qvtest::runProgram(o);
        return qvtest::readFile(mc_.sub(name));
    }

    qvtest::TestUser user_;
};

TEST_F(RemoteSubmitBothSides, BetaTakesTheJobWithItsInputFile)
{
    ASSERT_NO_FATAL_FAILURE(startBoth());
    std::string src = mc_.tree().writeFile("in.txt", "input for beta\n", 0644);
    std::string dst = userDir("w") + "/in.copy";
    qvtest::ChildProcess sub;
    ASSERT_NO_FATAL_FAILURE(submit(sub, "beta", 120, "# @ cluster_input_file = " + src + " " + dst + "\n"));
    std::string job = jobOf();
    ASSERT_FALSE(job.empty()) << out() << err();
    EXPECT_EQ(exitOf(sub), 0) << err() << logs() << qvtest::tailFile(bs1(), 40);
    EXPECT_EQ(out(), "qvsubmit: The job \"" + job + "\" has been submitted.\nJob " + job +
                         " assigned to local outbound Schedd as1.\nJob " + job +
                         " assigned to remote inbound Schedd bs1.\nJob " + job +
                         " has been submitted to cluster \"beta\"\n")
        << err();
    EXPECT_TRUE(spoolEmptied()) << logs();
    EXPECT_NE(qvqOnBs1().find(job), std::string::npos) << qvtest::tailFile(bs1(), 40);
    EXPECT_TRUE(qvtest::waitForLog(mc_.cmLog("beta"), "received JobArrived (7) from bs1 job " + job));
    struct stat st;
    ASSERT_EQ(::stat(dst.c_str(), &st), 0) << qvtest::tailFile(bs1(), 40);
    EXPECT_EQ(st.st_uid, user_.uid);
    EXPECT_EQ(qvtest::readFile(dst), "input for beta\n");
}

// beta's refusals reach qvsubmit as its final answer; as1 does not retry and keeps nothing.
TEST_F(RemoteSubmitBothSides, BetaRefuses)
{
    // beta does not take alpha's jobs from as1.
    ASSERT_NO_FATAL_FAILURE(startBoth("outbound_hosts = as1", "outbound_hosts = am1"));
    qvtest::ChildProcess sub;
    ASSERT_NO_FATAL_FAILURE(submit(sub));
    std::string job = jobOf();
    ASSERT_FALSE(job.empty()) << out() << err();
    EXPECT_EQ(exitOf(sub), 1);
    EXPECT_NE(err().find("2539-845 The selected inbound Schedd bs1 is not configured to receive remote jobs from "
                         "cluster alpha."),
              std::string::npos)
        << err() << logs();
    EXPECT_TRUE(qvtest::fileContains(
        log(), "qvsubmit: 2512-258 Remote Schedd bs1 is not configured as an inbound_hosts for this cluster."))
        << logs();
    EXPECT_TRUE(spoolEmptied()) << logs();

    // bs1 takes them again, but it is drained.
    std::string admin = qvtest::readFile(mc_.sub("beta/etc/admin"));
    admin.replace(admin.find("outbound_hosts = am1"), 20, "outbound_hosts = as1");
    mc_.tree().writeFile("beta/etc/admin", admin);
    mc_.stopSchedd("bs1");
    std::string why;
    ASSERT_TRUE(mc_.startSchedd("bs1", &why)) << why;
    std::string drain = mc_.tree().writeFile("drain.script", "code 45\neor\n");
    qvtest::LaunchOptions o = mc_.launch("bs1", "qvpeer", "drain.out");
    o.argv.insert(o.argv.end(), {"--kind", "1", "--to", "bs1", "--bind", mc_.address("bs1"), "--connect",
                                 mc_.address("bs1") + ":9605", drain});
    ASSERT_EQ(qvtest::runProgram(o), 0);
    ASSERT_TRUE(qvtest::waitForLog(bs1(), "DRAIN_COMMAND: Schedd is draining.")) << qvtest::tailFile(bs1());
    qvtest::ChildProcess sub2;
    ASSERT_NO_FATAL_FAILURE(submit(sub2));
    job = jobOf();
    EXPECT_EQ(exitOf(sub2), 1);
    EXPECT_EQ(err(), "qvsubmit: 2539-844 The selected inbound Schedd bs1 is in the drained state.\n") << logs();
    EXPECT_EQ(qvtest::countInFile(log(), "Sending job " + job), 1) << logs();
    EXPECT_TRUE(spoolEmptied()) << logs();
}

// A job for alpha through the multicluster road is submitted by as1 in the process: no
// connection to another schedd, the copy of its input file made by one child.
TEST_F(RemoteSubmitBothSides, OwnClusterInProcess)
{
    ASSERT_NO_FATAL_FAILURE(startBoth());
    std::string src = mc_.tree().writeFile("in.txt", "input for alpha\n", 0644);
    std::string dst = userDir("w") + "/in.copy";
    qvtest::ChildProcess sub;
    ASSERT_NO_FATAL_FAILURE(submit(sub, "alpha", 120, "# @ cluster_input_file = " + src + " " + dst + "\n"));
    std::string job = jobOf();
    ASSERT_FALSE(job.empty()) << out() << err();
    EXPECT_EQ(exitOf(sub), 0) << err() << logs();
    EXPECT_EQ(out(), "qvsubmit: The job \"" + job + "\" has been submitted.\nJob " + job +
                         " assigned to local outbound Schedd as1.\nJob " + job +
                         " has been submitted to cluster \"alpha\"\n")
        << err();
    EXPECT_TRUE(qvtest::waitForLog(mc_.cmLog("alpha"), "received JobArrived (7) from as1 job " + job)) << logs();
    EXPECT_EQ(qvtest::countInFile(log(), "Sending job "), 0) << logs();
    EXPECT_EQ(qvtest::countInFile(log(), "credential to qvuserproxy child process."), 1) << logs();
    struct stat st;
    ASSERT_EQ(::stat(dst.c_str(), &st), 0) << logs();
    EXPECT_EQ(st.st_uid, user_.uid);
    EXPECT_EQ(qvtest::readFile(dst), "input for alpha\n");
}

}  // namespace
