// The whole road of a job of alpha's user that runs on beta: qvsubmit on as1 with
// cluster_list = beta, the transfer to bs1 with the input file, bcm places the step on bm1
// (a simulated startd), the step completes, and its output file goes back to alpha (58),
// written as the owner, with the owner's mail on alpha saying so.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "qvtest/api_listener.h"
#include "qvtest/child_process.h"
#include "qvtest/multicluster.h"
#include "qvtest/support.h"

namespace {

using qvtest::McCluster;

class RemoteJobRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_IF_REASON(qvtest::needMultiCluster());
        QV_SKIP_UNLESS_TEST_USER();
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("Quorv_startd"));
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvsubmit"));
        ASSERT_TRUE(qvtest::testUser(user_));
        std::vector<McCluster> cl = {{"alpha", "acm", {"as1"}, {"am1"}}, {"beta", "bcm", {"bs1"}, {"bm1"}}};
        for (McCluster& c : cl)
            c.globalExtra = "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_FULLDEBUG D_TESSEL\nQUEUE_RETRY_BACKOFF = 20 50\n";
        std::string why;
        ASSERT_TRUE(mc_.prepare(cl, &why)) << why;
        for (const char* d : {"u", "u/alpha", "u/beta"}) {
            mc_.tree().mkdir(d);
            ASSERT_EQ(::chown(mc_.sub(d).c_str(), user_.uid, user_.gid), 0) << d;
        }
    }
    // Both central managers and schedds; with relayPort, alpha reaches beta's schedds on
    // that port (where a relay listens) instead of their own.
    void start(int relayPort = 0)
    {
        if (relayPort != 0) {
            std::string admin = qvtest::readFile(mc_.sub("alpha/etc/admin"));
            size_t at = admin.find("beta: type = cluster\n");
            ASSERT_NE(at, std::string::npos);
            admin.insert(at + 21, "  secure_schedd_port = " + std::to_string(relayPort) + "\n");
            mc_.tree().writeFile("alpha/etc/admin", admin);
        }
        std::string why;
        ASSERT_TRUE(mc_.startNegotiator("alpha", &why, true)) << why;
        ASSERT_TRUE(mc_.startNegotiator("beta", &why, true)) << why;
        for (const char* s : {"bs1", "as1"}) {
            ASSERT_TRUE(mc_.startSchedd(s, &why)) << why;
            ASSERT_TRUE(qvtest::waitForLog(mc_.scheddLog(s), "TLS listener on port 9617")) << s;
        }
    }

    // qvsubmit of cmd as qvtest on as1; its exit status, the job id in *job.
    int submit(const std::string& cmd, std::string* job)
    {
        std::string jcf = mc_.tree().writeFile("remote." + std::to_string(++runs_) + ".cmd", cmd, 0755);
        submitOut_ = "submit." + std::to_string(runs_);
        qvtest::LaunchOptions o = mc_.launch("as1", "qvsubmit", submitOut_);
        o.argv.push_back(jcf);
        o.stderrPath = mc_.sub(submitOut_ + ".err");
        o.asTestUser = true;
        int rc = qvtest::runProgram(o, std::chrono::seconds(180));
        std::string out = this->out();
        size_t a = out.find("The job \"");
        *job = a == std::string::npos ? std::string() : out.substr(a + 9, out.find('"', a + 9) - a - 9);
        return rc;
    }
    std::string out() const { return qvtest::readFile(mc_.sub(submitOut_)); }
    std::string err() const { return qvtest::readFile(mc_.sub(submitOut_ + ".err")); }
    std::string qvq(const std::string& schedd)
    {
        std::string name = "qvq." + std::to_string(++runs_);
        qvtest::LaunchOptions o = mc_.launch(schedd, "qvq", name);
        o.argv.insert(o.argv.end(), {"-h", schedd});
        o.asTestUser = true;
        qvtest::runProgram(o);
        return qvtest::readFile(mc_.sub(name));
    }
    std::string u(const std::string& rel) { return mc_.sub("u/" + rel); }
    // A file of qvtest's.
    void userFile(const std::string& rel, const std::string& text)
    {
        mc_.tree().writeFile("u/" + rel, text, 0644);
        ASSERT_EQ(::chown(u(rel).c_str(), user_.uid, user_.gid), 0);
    }
    uid_t ownerOf(const std::string& path)
    {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
    }
    std::string logs()
    {
        return "--- as1\n" + qvtest::tailFile(mc_.scheddLog("as1"), 40) + "--- bs1\n" +
               qvtest::tailFile(mc_.scheddLog("bs1"), 60) + "--- bm1\n" + qvtest::tailFile(mc_.startdLog("bm1"), 10);
    }

    qvtest::MultiCluster mc_{"remote-run"};
    qvtest::TestUser user_;
    std::string submitOut_;
    int runs_ = 0;
};

TEST_F(RemoteJobRun, TheStepRunsOnBetaAndItsOutputComesBackToAlpha)
{
    ASSERT_NO_FATAL_FAILURE(start());
    std::string why;
    ASSERT_TRUE(mc_.startStartd("bm1", "* : setup 0.1; running 0; confirmed 0; complete 0.3 0\n", &why)) << why;
    ASSERT_NO_FATAL_FAILURE(userFile("alpha/in.txt", "input for beta\n"));
    // What the step leaves on beta (the simulated startd runs nothing).
    ASSERT_NO_FATAL_FAILURE(userFile("beta/out.txt", "result from beta\n"));
    std::string job;
    ASSERT_EQ(submit("#!/bin/sh\n# @ job_name = r\n# @ class = small\n# @ cluster_list = beta\n"
                     "# @ cluster_input_file = " + u("alpha/in.txt") + " " + u("beta/in.txt") +
                         "\n# @ cluster_output_file = " + u("alpha/out.txt") + " " + u("beta/out.txt") +
                         "\n# @ queue\necho remote\n",
                     &job),
              0)
        << err() << logs();
    ASSERT_FALSE(job.empty()) << out();
    EXPECT_NE(out().find("Job " + job + " has been submitted to cluster \"beta\""), std::string::npos) << out();
    EXPECT_EQ(qvtest::readFile(u("beta/in.txt")), "input for beta\n") << logs();

    // bm1 runs the step to its end; bs1 sends the output file home.
    const std::string bs1 = mc_.scheddLog("bs1");
    EXPECT_TRUE(qvtest::waitForLog(bs1, "QV: Step " + job + ".0: state change PENDING(old)->STARTING(cur)->RUNNING(new)",
                                   1, std::chrono::seconds(90)))
        << logs();
    EXPECT_TRUE(qvtest::waitForLog(bs1, "TERMINATE_JOB: Job " + job + " is terminating.", 1, std::chrono::seconds(90)))
        << logs();
    const std::string copied = "The output files for job " + job +
                               " have been successfully copied from cluster beta to cluster alpha Schedd as1.";
    std::vector<std::string> mails;
    EXPECT_TRUE(qvtest::waitFor(
        [&] {
            mails.clear();
            for (const std::string& m : qvtest::mailsWithSubject(mc_.mailDir("alpha"), job))
                if (m.find(copied) != std::string::npos)
                    mails.push_back(m);
            return !mails.empty();
        },
        std::chrono::seconds(60)))
        << logs();
    ASSERT_EQ(mails.size(), 1u) << logs();
    EXPECT_NE(mails[0].find("To: " + user_.name), std::string::npos) << mails[0];
    EXPECT_EQ(qvtest::readFile(u("alpha/out.txt")), "result from beta\n") << logs();
    EXPECT_EQ(ownerOf(u("alpha/out.txt")), user_.uid);
}

}  // namespace

namespace {

// A relay between as1 and bs1 drops bs1's second acknowledgement and closes both ends: as1
// sends the job again, bs1 already holds it and answers 3, as1 removes its copy and the job
// stays with beta.
TEST_F(RemoteJobRun, ALostSecondAcknowledgementLeavesTheJobWithBeta)
{
    const int relayPort = 9619;
    ASSERT_NO_FATAL_FAILURE(start(relayPort));
    std::string d = mc_.pkiDir();
    qvtest::ChildProcess relay;
    qvtest::LaunchOptions r = mc_.launch("bs1", "qvpeer", "relay.out");
    r.argv.insert(r.argv.end(), {"relay-tls", "--listen", mc_.address("bs1") + ":" + std::to_string(relayPort),
                                 "--connect", mc_.address("bs1") + ":9617", "--ca", d + "/ca.pem", "--server-cert",
                                 d + "/bs1.pem", "--server-key", d + "/bs1.key", "--client-cert", d + "/as1.pem",
                                 "--client-key", d + "/as1.key", "--drop-reply", "2"});
    ASSERT_TRUE(relay.start(r)) << relay.error();
    ASSERT_TRUE(qvtest::waitForLog(mc_.sub("relay.out"), "relay: listening on")) << qvtest::readFile(mc_.sub("relay.out"));

    std::string job;
    int rc = submit("#!/bin/sh\n# @ job_name = r\n# @ class = small\n# @ cluster_list = beta\n# @ queue\necho x\n",
                    &job);
    ASSERT_FALSE(job.empty()) << out() << err();
    const std::string relayOut = mc_.sub("relay.out");
    EXPECT_TRUE(qvtest::fileContains(relayOut, "relay: dropped reply 2, closed")) << qvtest::readFile(relayOut);
    EXPECT_TRUE(qvtest::waitForLog(relayOut, "relay: connection 2")) << qvtest::readFile(relayOut);
    const std::string as1 = mc_.scheddLog("as1");
    EXPECT_TRUE(qvtest::waitForLog(as1, "Remote Schedd bs1 was unable to insert Job " + job +
                                            " into its Schedd BTrees."))
        << logs();
    EXPECT_TRUE(qvtest::waitForLog(mc_.scheddLog("bs1"), "2539-841 The Schedd cannot insert job " + job)) << logs();
    // beta's answer to the first transfer reached qvsubmit first.
    EXPECT_EQ(rc, 0) << out() << err();
    EXPECT_NE(out().find("Job " + job + " has been submitted to cluster \"beta\""), std::string::npos) << out();
    EXPECT_TRUE(qvtest::waitForLog(mc_.cmLog("beta"), "received JobArrived (7) from bs1 job " + job)) << logs();
    EXPECT_NE(qvq("bs1").find(job), std::string::npos) << logs();
    EXPECT_TRUE(qvtest::waitFor([&] { return qvq("as1").find(job) == std::string::npos; })) << logs();
    relay.stop();
}

}  // namespace
