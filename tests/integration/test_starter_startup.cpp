// Quorv_starter run as the startd starts it, with no startd behind it: its options and their
// exit statuses, the communication-directory check with its administrator mail, its own log
// file, and the two start-up requests that fail without a startd (exits 7 and 8).
//
// The option table runs as the invoking user (the daemon account is the user running the
// test). The other cases run as root with the unprivileged daemon account qvdaemon as
// QUORV_USER, the way a startd runs its starters; they are skipped without root or without
// that account.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qvapi/base/version.h"
#include "qvtest/child_process.h"
#include "qvtest/cluster.h"
#include "qvtest/skip.h"
#include "qvtest/temp_tree.h"
#include "qvtest/wait.h"

namespace {

const char kBanner[] = "<Uninitialized Job> ********** STARTER starting up ***********";
const char kExiting[] = "<Uninitialized Job> ********** STARTER exiting ***************";
const char kUsage[] = "Usage: Quorv_starter [-p int] [-v] [-c <directory>]";

struct StarterRun {
    int status = -1;
    pid_t pid = -1;
    std::string out;
    std::string err;
};

class StarterStartup : public ::testing::Test {
protected:
    void SetUp() override { QV_SKIP_UNLESS_PROGRAM(program()); }

    static std::string program() { return qvtest::binPath("Quorv_starter"); }

    // The configuration of machine node1: its communication, log and mail directories in
    // the tree, owned by the daemon account when one is given.
    void configure(const std::string& user, const qvtest::TestUser* owner,
                   const std::string& starterLog = "")
    {
        comm_ = tree_.mkdir("comm");
        logDir_ = tree_.mkdir("log");
        mail_ = tree_.mkdir("mail");
        if (owner != nullptr)
            for (const std::string& d : {comm_, logDir_, mail_})
                ASSERT_EQ(chown(d.c_str(), owner->uid, owner->gid), 0) << d;
        log_ = starterLog.empty() ? logDir_ + "/StarterLog" : starterLog;
        std::string text = "COMM = " + comm_ + "\n" +
                           "STARTER_LOG = " + (starterLog == "none" ? "" : log_) + "\n" +
                           "STARTER_DEBUG = D_STARTER\n"
                           "QUORV_ADMIN = alice bob\n"
                           "QUORV_USER = " + user + "\n"
                           "MAIL_DIRECTORY = " + mail_ + "\n"
                           "POLLING_FEQUENCY = 1\n";
        config_ = tree_.writeFile("etc/Quorv_config", text);
    }

    StarterRun run(const std::vector<std::string>& args)
    {
        qvtest::LaunchOptions o;
        o.argv.push_back(program());
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.env["QUORV_CONFIG"] = config_;
        o.env["QUORV_HOSTNAME"] = "node1";
        o.unsetEnv = {"MAIL_DIRECTORY", "QUORV_USER"};
        o.stdoutPath = tree_.sub("out." + std::to_string(++runs_));
        o.stderrPath = tree_.sub("err." + std::to_string(runs_));
        qvtest::ChildProcess child;
        StarterRun r;
        if (!child.start(o) || !child.wait())
            return r;
        r.pid = child.pid();
        r.status = child.exited() ? child.exitCode() : 128 + child.termSignal();
        r.out = child.stdoutText();
        r.err = child.stderrText();
        return r;
    }

    std::string logOf(const StarterRun& r) const { return log_ + "." + std::to_string(r.pid); }
    std::string logText(const StarterRun& r) const { return qvtest::readFile(logOf(r)); }

    bool daemonAccount(qvtest::TestUser& u)
    {
        if (!qvtest::needDaemonUser().empty())
            return false;
        return qvtest::daemonUser(u);
    }

    qvtest::TempTree tree_{"starter-startup"};
    std::string comm_, logDir_, mail_, log_, config_;
    int runs_ = 0;
};

std::string versionLine()
{
    char buf[256];
    snprintf(buf, sizeof buf, "%-16s %s  %s  %s  %s  %d\n", "Quorv_starter", qv_product_version(),
             qv_build_name(), qv_build_date(), qv_os_level(), 194);
    return buf;
}

// Command lines that end before the starter has a step, and what each must say.
TEST_F(StarterStartup, OptionTable)
{
    configure(qvtest::LocalCluster::currentUser(), nullptr);
    enum Where { Stdout, Stderr, Log };
    struct Case {
        std::vector<std::string> args;
        int status;
        Where where;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{"-v"}, 1, Stdout, versionLine()},
        {{"-p", "195", "-s", "node1.7.0", "-v"}, 1, Stdout, versionLine()},
        {{}, 2, Log, "Startd protocol version was not passed. Exiting\n"},
        {{"-p", "abc"}, 3, Log, "Non-numeric startd protocol version\"abc\" was passed. Exiting\n"},
        {{"-p", "194"}, 4, Log,
         "Startd protocol version \"194\" does not match starter protocol version \"195\". "
         "Exiting\n"},
        {{"-p", "195x"}, 3, Log, "Non-numeric startd protocol version\"195x\" was passed."},
        {{"-xyz"}, 5, Stderr, std::string(kUsage) + "\n"},
        {{"-q"}, 5, Stderr, std::string(kUsage) + "\n"},
        {{"-p", "195", "-"}, 5, Stderr, std::string(kUsage) + "\n"},
        // A word without a dash is skipped; the options after it still count.
        {{"stray", "-p", "194"}, 4, Log, "does not match starter protocol version"},
        // -c in the last position takes nothing and passes the directory check.
        {{"-p", "195", "-c"}, 8, Log, "Cannot send starter available to Startd. Exiting\n"},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& a : c.args)
            label += a + " ";
        StarterRun r = run(c.args);
        ASSERT_EQ(r.status, c.status) << label << "\nstderr: " << r.err;
        std::string log = logText(r);
        if (c.where == Stdout) {
            EXPECT_EQ(r.out, c.text) << label;
            // Before any configuration is read: no log file.
            EXPECT_TRUE(log.empty()) << label;
        } else if (c.where == Stderr) {
            EXPECT_EQ(r.err, c.text) << label;
            EXPECT_TRUE(log.empty()) << label;
        } else {
            EXPECT_NE(log.find(c.text), std::string::npos) << label << "\nlog:\n" << log;
        }
        if (c.status >= 1 && c.status <= 5) {
            EXPECT_EQ(log.find("STARTER exiting"), std::string::npos) << label;
            EXPECT_EQ(log.find("STARTER starting up"), std::string::npos) << label;
        }
        EXPECT_TRUE(qvtest::listDir(mail_).empty()) << label;
    }
}

// -c naming another directory than COMM: one mail to every administrator, exit 9.
TEST_F(StarterStartup, CommMismatchMailsAdministrators)
{
    qvtest::TestUser daemon;
    if (!daemonAccount(daemon))
        GTEST_SKIP() << qvtest::needDaemonUser();
    configure("qvdaemon", &daemon);

    StarterRun same = run({"-p", "195", "-c", comm_});
    ASSERT_EQ(same.status, 8) << logText(same);
    EXPECT_TRUE(qvtest::listDir(mail_).empty());

    StarterRun r = run({"-p", "195", "-c", "/other"});
    ASSERT_EQ(r.status, 9) << r.err;
    const std::string lines[3] = {
        "The communication directory, \"/other\",  in use by startd on \"node1\", is "
        "inconsistent with the communication directory, \"" + comm_ +
            "\", specified by the \"COMM\" keyword in the configuration file.\n",
        "Starter processes cannot run on node1 with this inconsistency.\n",
        "Either the \"COMM\" keyword in the configuration file must be changed, or Quorvane "
        "must be recycled on node1"};
    std::string log = logText(r);
    size_t report = log.find("Reporting communication directory inconsistency to administrators.\n");
    size_t exiting = log.find("Starter exiting\n");
    ASSERT_NE(report, std::string::npos) << log;
    ASSERT_NE(exiting, std::string::npos) << log;
    EXPECT_LT(report, exiting);
    for (const std::string& l : lines)
        EXPECT_NE(log.find(l), std::string::npos) << l << "\nlog:\n" << log;
    EXPECT_EQ(log.find("STARTER exiting"), std::string::npos) << log;
    EXPECT_EQ(log.find("STARTER starting up"), std::string::npos) << log;

    std::vector<std::string> mails = qvtest::listDir(mail_);
    ASSERT_EQ(mails.size(), 1u);
    std::string mail = qvtest::readFile(mail_ + "/" + mails[0]);
    size_t to = mail.find("To: ");
    ASSERT_NE(to, std::string::npos) << mail;
    std::string toLine = mail.substr(to, mail.find('\n', to) - to);
    EXPECT_NE(toLine.find("alice"), std::string::npos) << mail;
    EXPECT_NE(toLine.find("bob"), std::string::npos) << mail;
    EXPECT_NE(mail.find("Subject: Quorvane Problem\n"), std::string::npos) << mail;
    size_t body = mail.find("\n\n");
    ASSERT_NE(body, std::string::npos) << mail;
    EXPECT_EQ(mail.substr(body + 2, lines[0].size() + lines[1].size()), lines[0] + lines[1]) << mail;
    EXPECT_NE(mail.find(lines[2], body), std::string::npos) << mail;
}

// The log is STARTER_LOG.<pid>, the daemon account's, mode 0640; the two start-up requests
// fail without a startd and the starter leaves through its exit with the banner.
TEST_F(StarterStartup, OwnLogAndNoStartd)
{
    qvtest::TestUser daemon;
    if (!daemonAccount(daemon))
        GTEST_SKIP() << qvtest::needDaemonUser();
    configure("qvdaemon", &daemon);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* line;
    };
    const Case cases[] = {
        {{"-p", "195", "-s", "node1.7.0"}, 7, "Cannot receive job data from Startd. Exiting\n"},
        {{"-p", "195"}, 8, "Cannot send starter available to Startd. Exiting\n"},
    };
    for (const Case& c : cases) {
        StarterRun r = run(c.args);
        ASSERT_EQ(r.status, c.status) << r.err;
        struct stat st;
        ASSERT_EQ(lstat(logOf(r).c_str(), &st), 0) << logOf(r);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, daemon.uid);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        std::string log = logText(r);
        size_t banner = log.find(kBanner);
        size_t line = log.find(c.line);
        size_t exiting = log.find(kExiting);
        ASSERT_NE(banner, std::string::npos) << log;
        ASSERT_NE(line, std::string::npos) << log;
        ASSERT_NE(exiting, std::string::npos) << log;
        EXPECT_LT(banner, line);
        EXPECT_LT(line, exiting);
        // Standard error is /dev/null and the startd socket file is gone.
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(qvtest::listDir(comm_).empty());
    }
}

// An empty STARTER_LOG: no log file, and nothing reaches the standard error the startd gave.
TEST_F(StarterStartup, EmptyLogPathWritesNoLog)
{
    qvtest::TestUser daemon;
    if (!daemonAccount(daemon))
        GTEST_SKIP() << qvtest::needDaemonUser();
    configure("qvdaemon", &daemon, "none");
    StarterRun r = run({"-p", "195", "-s", "node1.7.0"});
    ASSERT_EQ(r.status, 7);
    EXPECT_TRUE(qvtest::listDir(logDir_).empty());
    EXPECT_EQ(r.err, "");
}

}  // namespace
