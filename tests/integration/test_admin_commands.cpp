// qvrunscheduler, qvclusterauth, qvmovejob and qvmovespool: the usage of their command lines,
// the scheduling cycle an administrator asks the central manager for, and the multicluster
// key files qvclusterauth makes once.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qvtest/command_test.h"
#include "qvtest/text_counts.h"

namespace {

// Common opening of the expected usage texts, up to and including the third bar. It ends without a
// space, so a caller adds its own where the program prints one: head("qvclusterauth") + "-k }\n"
// gives "Usage: qvclusterauth { -? | -H | -v |-k }".
std::string head(const std::string& name) { return "Usage: " + name + " { -? | -H | -v |"; }

// Fixture that extends the machine set-up of the base class with a cluster stanza for
// qvclusterauth. Only the directory pki/ is made here; the key and certificate named in the stanza
// do not exist until a test runs the program.
class AdminCommands : public qvtest::CommandTest {
protected:
    // node1's cluster stanza names the key and certificate files in pki/.
    void writeMachines() override
    {
        // The base class goes first: what etc/admin holds after it is read back below and kept,
        // with the stanza added at its end.
        CommandTest::writeMachines();
        // Has to come before the stanza is put together, because the stanza spells out the full
        // paths under pki_.
        pki_ = tree_.mkdir("pki", 0755);
        std::string admin = qvtest::readFile(tree_.sub("etc/admin"));
        admin += "alpha:     type = cluster\n           local = true\n           inbound_hosts = node1\n"
                 "           outbound_hosts = node1\n           inbound_schedd_port = 9605\n"
                 "           multicluster_security = SSL\n"
                 "           ssl_key_file = " + pki_ + "/node1.key\n"
                 "           ssl_certificate_file = " + pki_ + "/node1.pem\n";
        tree_.writeFile("etc/admin", admin);
    }
    // The output of a shell command line.
    static std::string shell(const std::string& line)
    {
        // stderr is merged into the result, so that an error message of openssl shows up in the
        // failure text of the caller's check. The exit status is dropped, and a popen() that fails
        // gives an empty string; callers must check the content.
        std::string out;
        if (FILE* f = popen((line + " 2>&1").c_str(), "r")) {
            char buf[512];
            size_t n = 0;
            // Appends by the count that was read, since buf is not terminated by a zero byte. A
            // count of 0 means end of output or a read error, and both end the loop.
            while ((n = fread(buf, 1, sizeof buf, f)) > 0)
                out.append(buf, n);
            pclose(f);
        }
        return out;
    }
    // Full path of pki/, empty until writeMachines() has run.
    std::string pki_;
};

TEST_F(AdminCommands, UsageOfTheCommandLines)
{
    const std::string spool = head("qvmovespool") + " [ -d directory ] -h hostname }\n";
    const std::string job = head("qvmovejob") + " -C cluster_name -j job_id }\n";
    const std::string auth = head("qvclusterauth") + "-k }\n";
    const std::string sched = head("qvrunscheduler") + " [-q ] }\n";
    // One command line with the exit code and the complete output it must give. The rows show that
    // -? wins with exit code 0 although required flags are missing or something is glued to it, as
    // in "-?x", while a repeated, unknown or incomplete flag gives the same text with exit code 1.
    struct Case {
        std::string program;
        std::vector<std::string> args;
        int rc;
        std::string output;
    } cases[] = {
        {"qvmovespool", {"-d", "/x"}, 1, spool},
        {"qvmovespool", {"-h", "node2", "-z"}, 1, spool},
        {"qvmovespool", {"-h", "node2", "-?"}, 0, spool},
        {"qvmovejob", {"-q", "-C", "c", "-j", "j"}, 1, job},
        {"qvmovejob", {"-C", "c"}, 1, job},
        {"qvmovejob", {"-C", "c", "-j", "j", "-?x"}, 0, job},
        {"qvclusterauth", {"-k", "-k"}, 1, auth},
        {"qvclusterauth", {}, 1, auth},
        {"qvclusterauth", {"-k", "-?"}, 0, auth},
        {"qvrunscheduler", {"-x", "1"}, 1, sched},
        {"qvrunscheduler", {"-q", "-W", "5"}, 1, sched},
        {"qvrunscheduler", {"-?x"}, 0, sched},
    };
    for (const Case& c : cases) {
        // Built for the trace only; the program gets its arguments as a vector, so nothing here
        // needs quoting for a shell.
        std::string line = c.program;
        for (const std::string& a : c.args)
            line += " " + a;
        SCOPED_TRACE(line);
        std::string out;
        EXPECT_EQ(run(c.program, c.args, &out), c.rc) << out;
        EXPECT_EQ(out, c.output);
    }
    // The long help lists -q although qvmovejob refuses it.
    std::string out;
    EXPECT_EQ(run("qvmovejob", {"-H"}, &out), 0) << out;
    // Position 0 means that the long help begins with the short usage text; the flag descriptions
    // checked below come after it.
    EXPECT_EQ(out.find(job), 0u) << out;
    EXPECT_NE(out.find(" -q  Specifies quiet mode: print no messages other than error messages."), std::string::npos)
        << out;
    EXPECT_NE(out.find(" -j job_id\n"), std::string::npos) << out;
}

// An administrator (the test's own user) starts a cycle; qvtest is refused, also when quiet.
TEST_F(AdminCommands, RunSchedulerIsForAdministrators)
{
    QV_SKIP_UNLESS_TEST_USER();
    // Stops the test on failure, because the checks below read the log of the running central
    // manager.
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    std::string out;
    EXPECT_EQ(run("qvrunscheduler", {}, &out), 0) << out;
    EXPECT_EQ(out, "qvrunscheduler: request has been sent to Quorvane.\n");
    const std::string me = qvtest::LocalCluster::currentUser();
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "received RunScheduler (209) from " + me + ": reply 1.")) << logs();
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "scheduling cycle started by RunScheduler (209).")) << logs();
    const std::string refused = "qvrunscheduler: Only a Quorvane administrator may start a scheduling cycle.\n"
                                "qvrunscheduler: request has not been sent to Quorvane.\n";
    // The empty list is the loud run and -q the quiet one. Both must print the same two lines, so
    // -q does not suppress a refusal.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"-q"}}) {
        SCOPED_TRACE(args.empty() ? "loud" : "quiet");
        // The last argument runs the command as the test user; the log lines counted below name
        // qvtest as the sender.
        EXPECT_EQ(run("qvrunscheduler", args, &out, true), 1) << out;
        EXPECT_EQ(out, refused);
    }
    // Two refusals, one for each round of the loop. The count of started cycles must stay at 1,
    // the one from the accepted request above.
    EXPECT_EQ(qvtest::countInFile(cmLog(), "received RunScheduler (209) from qvtest: reply -1."), 2) << logs();
    EXPECT_EQ(qvtest::countInFile(cmLog(), "scheduling cycle started by RunScheduler (209)."), 1) << logs();
}

// The key (0600), the certificate of this machine for that key and the directory (0700);
// a second run overwrites nothing, and a directory in the way leaves no key behind.
TEST_F(AdminCommands, ClusterAuthCreatesTheFilesOnce)
{
    // The first two paths must agree with ssl_key_file and ssl_certificate_file in the stanza that
    // writeMachines() adds.
    const std::string key = pki_ + "/node1.key", cert = pki_ + "/node1.pem", dir = pki_ + "/authorized_keys";
    std::string out;
    ASSERT_EQ(run("qvclusterauth", {"-k"}, &out), 0) << out;
    struct stat st;
    // lstat() does not follow links, so a symbolic link in place of the key would fail the S_ISREG
    // check.
    ASSERT_EQ(lstat(key.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask removes the file type and keeps the permission, setuid, setgid and sticky bits:
    // 0100600 & 07777 is 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(lstat(cert.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The certificate is this machine's, for this key.
    std::string subject = shell("openssl x509 -in " + cert + " -noout -subject");
    EXPECT_NE(subject.find("CN = node1"), std::string::npos) << subject;
    std::string certKey = shell("openssl x509 -in " + cert + " -noout -pubkey");
    std::string ownKey = shell("openssl pkey -in " + key + " -pubout");
    // Needed before the comparison: two empty outputs would be equal too. With a real public key
    // in one of them, equality shows that the certificate was made for this key.
    EXPECT_NE(certKey.find("BEGIN PUBLIC KEY"), std::string::npos) << certKey;
    EXPECT_EQ(certKey, ownKey);

    const std::string before = qvtest::readFile(key);
    EXPECT_EQ(run("qvclusterauth", {"-k"}, &out), 1) << out;
    EXPECT_NE(out.find("qvclusterauth: " + key + " exists already; it is not overwritten."), std::string::npos) << out;
    // The exit code and the message alone would not show whether the key had been replaced before
    // the refusal, so its bytes are compared.
    EXPECT_EQ(qvtest::readFile(key), before);

    // Only the directory is there: nothing is made.
    ASSERT_EQ(unlink(key.c_str()), 0);
    // With the key and the certificate gone, authorized_keys is the only thing left that can make
    // the next run refuse.
    ASSERT_EQ(unlink(cert.c_str()), 0);
    EXPECT_EQ(run("qvclusterauth", {"-k"}, &out), 1) << out;
    EXPECT_NE(out.find(dir + " exists already"), std::string::npos) << out;
    // A result other than 0 means that the path is not there: the refusal has to come before the
    // key is written, or the key has to be removed again.
    EXPECT_NE(lstat(key.c_str(), &st), 0);
    EXPECT_NE(lstat(cert.c_str(), &st), 0);
}

}  // namespace
