// Output files of a job that ran on beta and came from alpha go back to alpha in
// CopyOutputFilesCmd (58): the job, spooled on bs1 with every step ended, ends at bs1's
// start; as1 writes the submitting-side file as the owner; the mails tell the owner how it
// went; bs1 clears the job whatever the outcome.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qvtest/api_listener.h"
#include "qvtest/multicluster.h"
#include "qvtest/support.h"

namespace {

using qvtest::McCluster;

const char* const kJob = "bs1.1";
const char* const kMailTrace = "sendRemoteMail(string&, string&, string&, string&, string*): Input - user = qvtest";

class OutputFilesBetweenClusters : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_IF_REASON(qvtest::needMultiCluster());
        QV_SKIP_UNLESS_TEST_USER();
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvpeer"));
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvuserproxy"));
        // as2 is alpha's second schedd, never started: the one 58 tries after as1.
        std::vector<McCluster> cl = {{"alpha", "acm", {"as1", "as2"}, {}}, {"beta", "bcm", {"bs1"}, {}}};
        for (McCluster& c : cl)
            c.globalExtra = "QUEUE_RETRY_BACKOFF = 100 400\n";
        std::string why;
        ASSERT_TRUE(mc_.prepare(cl, &why)) << why;
        struct passwd* pw = getpwnam("qvtest");
        ASSERT_NE(pw, nullptr);
        uid_ = pw->pw_uid;
        for (const char* d : {"u", "u/res", "u/w"}) {
            mc_.tree().mkdir(d);
            ASSERT_EQ(::chown(mc_.sub(d).c_str(), pw->pw_uid, pw->pw_gid), 0) << d;
        }
        mc_.tree().mkdir("locked", 0755);   // root's: qvtest cannot write here
    }

    std::string u(const std::string& rel) { return mc_.sub("u/" + rel); }

    // The executing-side file on beta, written by qvtest.
    void writeResult()
    {
        mc_.tree().writeFile("u/w/out.dat", "result bytes\n", 0644);
        struct passwd* pw = getpwnam("qvtest");
        ASSERT_EQ(::chown(u("w/out.dat").c_str(), pw->pw_uid, pw->pw_gid), 0);
    }

    // bs1.1 of qvtest from alpha, every step ended, with the one output file.
    void spoolJob(const std::string& submitting)
    {
        qvtest::LaunchOptions o = mc_.launch("bs1", "qvpeer", "spool-job.out");
        o.argv.insert(o.argv.end(), {"spool-job", "--spool", mc_.sub("beta/bs1/spool"), "--key", "1", "--owner",
                                     "qvtest", "--host", "bs1", "--states", "8,8", "--cluster-info",
                                     "origin=alpha,user=qvtest", "--output-file", submitting + ":" + u("w/out.dat")});
        ASSERT_EQ(qvtest::runProgram(o), 0) << qvtest::readFile(mc_.sub("spool-job.out"));
    }

    void start(const std::vector<std::string>& what)
    {
        for (const std::string& m : what) {
            std::string why;
            bool cm = m == "acm" || m == "bcm";
            ASSERT_TRUE(cm ? mc_.startNegotiator(m == "acm" ? "alpha" : "beta", &why) : mc_.startSchedd(m, &why))
                << m << ": " << why;
            if (!cm) {
                ASSERT_TRUE(qvtest::waitForLog(mc_.scheddLog(m), "TLS listener on port 9617")) << m;
            }
        }
    }

    bool jobEndedOnBeta()
    {
        return qvtest::waitForLog(bs1(), std::string("TERMINATE_JOB: Job ") + kJob + " is terminating.", 1,
                                  std::chrono::seconds(120));
    }

    // Mails to qvtest about the job in alpha's mail directory that contain text.
    int alphaMails(const std::string& text)
    {
        int n = 0;
        for (const std::string& m : qvtest::mailsWithSubject(mc_.mailDir("alpha"), kJob))
            n += m.find(text) != std::string::npos && m.find("To: qvtest") != std::string::npos;
        return n;
    }
    bool waitAlphaMail(const std::string& text)
    {
        return qvtest::waitFor([&] { return alphaMails(text) > 0; }, std::chrono::seconds(60));
    }

    uid_t ownerOf(const std::string& path)
    {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
    }

    // Both clusters run; the job ends on beta and exactly one mail about it reaches the
    // owner, sent by mailer and holding text.
    void oneMailFrom(const std::string& mailer, const std::string& text)
    {
        ASSERT_NO_FATAL_FAILURE(start({"acm", "as1", "bcm", "bs1"}));
        ASSERT_TRUE(jobEndedOnBeta()) << logs();
        ASSERT_TRUE(waitAlphaMail(text)) << logs();
        // bs1's own mail leaves before the job ends there; as1's would have been written
        // before bs1's could arrive.
        EXPECT_EQ(qvtest::countInFile(bs1(), kMailTrace), mailer == "bs1" ? 1 : 0) << logs();
        EXPECT_EQ(qvtest::mailsWithSubject(mc_.mailDir("alpha"), kJob).size(), 1u) << logs();
        EXPECT_EQ(alphaMails("have been successfully copied"), 0);
        EXPECT_EQ(::access(u("res/out.dat").c_str(), F_OK), -1);
    }

    std::string as1() { return mc_.scheddLog("as1"); }
    std::string bs1() { return mc_.scheddLog("bs1"); }
    std::string logs()
    {
        return "--- as1\n" + qvtest::tailFile(as1(), 40) + "--- bs1\n" + qvtest::tailFile(bs1(), 60);
    }

    qvtest::MultiCluster mc_{"mc-output"};
    uid_t uid_ = 0;
};

TEST_F(OutputFilesBetweenClusters, TheFilesComeBackAsTheOwnersAndTheJobEndsOnBeta)
{
    ASSERT_NO_FATAL_FAILURE(writeResult());
    ASSERT_NO_FATAL_FAILURE(spoolJob(u("res/out.dat")));
    ASSERT_NO_FATAL_FAILURE(start({"acm", "as1", "bcm", "bs1"}));
    ASSERT_TRUE(jobEndedOnBeta()) << logs();
    ASSERT_TRUE(waitAlphaMail("The output files for job bs1.1 have been successfully copied from cluster beta to "
                              "cluster alpha Schedd as1."))
        << logs();
    EXPECT_EQ(qvtest::readFile(u("res/out.dat")), "result bytes\n");
    EXPECT_EQ(ownerOf(u("res/out.dat")), uid_);
    EXPECT_TRUE(qvtest::fileContains(as1(), "Receiving remote job from bs1.")) << logs();
    EXPECT_EQ(alphaMails("have been successfully copied"), 1);
    // The spool copy on beta is gone with the job.
    EXPECT_TRUE(qvtest::waitFor([&] { return ::access(u("w/out.dat").c_str(), F_OK) != 0; })) << logs();
}

// What as1 takes 58 for: a job of another submitting cluster, or a job whose schedd is not
// the sending peer, gets int 2 and nothing is written.
TEST_F(OutputFilesBetweenClusters, OnlyTheJobsOwnScheddReturnsAJobOfThisCluster)
{
    ASSERT_NO_FATAL_FAILURE(start({"acm", "as1"}));
    std::string jcf = mc_.tree().writeFile("job.cmd", "# @ executable = /bin/true\n# @ queue\n");
    struct Row {
        const char* id;
        const char* info;
    } rows[] = {
        {"bs1.7", "origin=beta,user=qvtest"},    // submitted on beta
        {"bs2.7", "origin=alpha,user=qvtest"},   // another schedd's job
    };
    std::string d = mc_.pkiDir();
    int n = 0;
    for (const Row& r : rows) {
        std::string elem = "elem." + std::to_string(++n);
        qvtest::LaunchOptions o = mc_.launch("bs1", "qvpeer", elem);
        o.argv.insert(o.argv.end(), {"mkjob", "--owner", "qvtest", "--id", r.id, "--route", "0x2000003a", "--machines", "",
                                     "--cluster-info", r.info, jcf});
        ASSERT_EQ(qvtest::runProgram(o), 0) << qvtest::readFile(mc_.sub(elem));
        std::string script = mc_.tree().writeFile("script." + std::to_string(n),
                                                  "code 58\nelem-file " + mc_.sub(elem) + "\neor\nexpect-int 2\n");
        std::string out = "peer." + std::to_string(n);
        o = mc_.launch("bs1", "qvpeer", out);
        o.argv.insert(o.argv.end(), {"--bind", mc_.address("bs1"), "--tls-cert", d + "/bs1.pem", "--tls-key",
                                     d + "/bs1.key", "--tls-ca", d + "/ca.pem", "--kind", "2", "--name", "bs1",
                                     "--to", "as1", "--to-kind", "2", "--connect-tls", mc_.address("as1") + ":9617", script});
        EXPECT_EQ(qvtest::runProgram(o), 0) << r.id << ": " << qvtest::readFile(mc_.sub(out)) << logs();
        EXPECT_TRUE(qvtest::waitForLog(as1(), std::string("An invalid remote job, ") + r.id +
                                                  ", was received by inbound Schedd as1."))
            << logs();
    }
}

// Six attempts on each of alpha's schedds, then one mail, which cannot reach alpha either.
TEST_F(OutputFilesBetweenClusters, WithAlphaDownEachAttemptFailsAndBetasAdministratorsGetTheMail)
{
    ASSERT_NO_FATAL_FAILURE(writeResult());
    ASSERT_NO_FATAL_FAILURE(spoolJob(u("res/out.dat")));
    ASSERT_NO_FATAL_FAILURE(start({"bcm", "bs1"}));
    ASSERT_TRUE(jobEndedOnBeta()) << logs();
    for (const char* s : {"as1", "as2"})
        EXPECT_EQ(qvtest::countInFile(bs1(), std::string("Failed to send transction for job bs1.1 to Schedd on ") + s +
                                                 ", 6 times."),
                  1)
            << logs();
    EXPECT_TRUE(qvtest::fileContains(bs1(), "The transaction to copy output files for job bs1.1 failed to connect "
                                            "to a remote Schedd for cluster alpha."))
        << logs();
    const std::string subject = "An error occurred while trying to contact cluster alpha.";
    std::vector<std::string> mails;
    ASSERT_TRUE(qvtest::waitFor([&] { return !(mails = qvtest::mailsWithSubject(mc_.mailDir("beta"), subject)).empty(); },
                                std::chrono::seconds(60)))
        << logs();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_NE(mails[0].find("The transaction to copy output files for job bs1.1 failed to connect"),
              std::string::npos)
        << mails[0];
    EXPECT_EQ(::access(u("res/out.dat").c_str(), F_OK), -1);
}

// A file that fails on one side: the side where it failed mails the owner, the other side,
// told it was declined, mails nothing; beta ends the job either way.
TEST_F(OutputFilesBetweenClusters, ATargetAlphaCannotWriteIsMailedByAlphaOnly)
{
    ASSERT_NO_FATAL_FAILURE(writeResult());
    ASSERT_NO_FATAL_FAILURE(spoolJob(mc_.sub("locked/out.dat")));
    ASSERT_NO_FATAL_FAILURE(oneMailFrom("as1", mc_.sub("locked/out.dat")));
}

TEST_F(OutputFilesBetweenClusters, ASourceMissingOnBetaIsMailedByBetaOnly)
{
    ASSERT_NO_FATAL_FAILURE(spoolJob(u("res/out.dat")));
    ASSERT_NO_FATAL_FAILURE(oneMailFrom(
        "bs1", "All output files for job bs1.1 have not been copied from cluster beta to cluster alpha Schedd as1."));
    EXPECT_NE(alphaMails(u("w/out.dat")), 0) << "the child's explanation follows";
}

}  // namespace
