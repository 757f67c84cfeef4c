// The job environment: the arrays each kind of child gets, printed by real children; the
// set rule; the processor list; the epilog's PWD test; restore from the status file.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "environment.h"
#include "qvapi/base/printer.h"
#include "qvapi/status_file.h"
#include "qvtest/capture_printer.h"
#include "qvtest/temp_tree.h"

namespace {

// What a real child sees: /usr/bin/env run with the array.
std::string childEnv(char** envp)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        char* argv[] = {const_cast<char*>("/usr/bin/env"), nullptr};
        execve(argv[0], argv, envp);
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    delete[] envp;
    return out;
}

// The default printer replaced by one that keeps the messages (the printer owns it).
qvtest::CapturePrinter* capture()
{
    qvtest::CapturePrinter* c = new qvtest::CapturePrinter();
    Printer::setDefPrinter(new Printer(c, D_ALWAYS));
    return c;
}

class EnvironmentUnit : public ::testing::Test {
protected:
    void SetUp() override
    {
        env_.initTaskEnv();
        env_.prologVars.insert(string("QUORVBATCH=yes"));
        env_.prologVars.insert(string("QUORV_STEP_ACCT="));
        job_.insert(string("JOB=1"));
        env_.initEnv(&job_);
        env_.userVars.insert(string("U=1"));
        env_.setPrologExitStatus(256, nullptr);
    }
    Environment env_;
    SimpleVector<string> job_;
    qvtest::TempTree tree_{"environment-unit"};
};

TEST_F(EnvironmentUnit, ArraysByChild)
{
    const std::string base = "USER=\nHOME=\nPATH=/usr/sbin:/usr/bsd:/sbin:/usr/bin:/bin:/usr/bin/X11\nSHELL=\n";
    const std::string prolog = "QUORVBATCH=yes\nQUORV_STEP_ACCT=\n";
    EXPECT_EQ(childEnv(env_.getPrologEnv()), prolog);
    EXPECT_EQ(childEnv(env_.getEpilogEnv()), base + "U=1\n" + prolog + "QUORV_PROLOG_EXIT_CODE=256\n");
    EXPECT_EQ(childEnv(env_.getTaskEnv()), base + "JOB=1\nU=1\n" + prolog);
    EXPECT_EQ(childEnv(env_.getUeEpilogEnv()), base + "JOB=1\nU=1\n" + prolog + "QUORV_PROLOG_EXIT_CODE=256\n");
}

// The set rule overwrites the user's entry or the job's own in place, else adds one.
TEST_F(EnvironmentUnit, SetRule)
{
    env_.setVar(string("JOB"), string("2"));
    env_.setVar(string("U"), string("3"));
    env_.setVar(string("JO"), string("4"));
    EXPECT_STREQ(job_[0].data(), "JOB=2");
    ASSERT_EQ(env_.userVars.size(), 2);
    EXPECT_STREQ(env_.userVars[0].data(), "U=3");
    EXPECT_STREQ(env_.userVars[1].data(), "JO=4");
    EXPECT_EQ(env_.findUserVar(string("J")), nullptr);
}

TEST_F(EnvironmentUnit, ResourceListAndProcessors)
{
    for (int n : {128, 129}) {
        Environment e;
        SimpleVector<string> hosts;
        std::string want = "QUORV_PROCESSOR_LIST=";
        for (int i = 0; i < n; i++) {
            hosts.insert(string(("h" + std::to_string(i)).c_str()));
            want += "h" + std::to_string(i) + " ";
        }
        e.initResourceList(hosts, nullptr);
        if (n == 128) {
            ASSERT_EQ(e.prologVars.size(), 1);
            EXPECT_EQ(std::string(e.prologVars[0].data()), want);
        } else {
            EXPECT_EQ(e.prologVars.size(), 0);
        }
    }
    SimpleVector<int> ids;
    for (int i = 0; i < 4; i++)
        ids.insert(i);
    EXPECT_STREQ(Environment::processorList(3, ids).data(), "0,2,1");
    EXPECT_STREQ(Environment::processorList(2, ids).data(), "0,2");
}

// A PWD the starter cannot enter is left out of the epilog's array with two log lines, and
// the starter's directory is unchanged; the user's loader variables never reach it.
TEST_F(EnvironmentUnit, EpilogPwdAndDaemonFilter)
{
    qvtest::CapturePrinter* cap = capture();
    env_.userVars.insert(string("LD_LIBRARY_PATH=/nonexistent"));
    env_.userVars.insert(string("PATH=/tmp"));
    env_.setPwdVar(string(tree_.sub("missing").c_str()));
    char before[PATH_MAX];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    std::string out = childEnv(env_.getEpilogEnv());
    char after[PATH_MAX];
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(before, after);
    EXPECT_EQ(out.find("PWD="), std::string::npos) << out;
    EXPECT_EQ(out.find("LD_LIBRARY_PATH"), std::string::npos) << out;
    EXPECT_EQ(out.find("PATH=/tmp"), std::string::npos) << out;
    std::string text = cap->text();
    EXPECT_NE(text.find("Cannot chdir to user's working directory directory, " + tree_.sub("missing")), std::string::npos) << text;
    EXPECT_NE(text.find("The PWD environment variable is omitted from the environment when running the epilog."),
              std::string::npos)
        << text;
    // The user-environment epilog runs as the owner and still gets them.
    std::string ue = childEnv(env_.getUeEpilogEnv());
    EXPECT_NE(ue.find("PWD=" + tree_.sub("missing")), std::string::npos) << ue;
}

TEST_F(EnvironmentUnit, Restore)
{
    std::string dir = tree_.mkdir("execute");
    StatusFile f(string(dir.c_str()), string("s"), geteuid(), getegid());
    Environment e;
    string a("A=1"), b("B=2");
    e.addUserVar(&a, &f);
    e.setPrologExitStatus(256, &f);
    e.addUserVar(&b, &f);
    Environment back;
    ASSERT_EQ(back.restore(&f), 0);
    ASSERT_EQ(back.userVars.size(), 2);
    EXPECT_STREQ(back.userVars[0].data(), "A=1");
    EXPECT_STREQ(back.userVars[1].data(), "B=2");
    ASSERT_EQ(back.prologVars.size(), 1);
    EXPECT_STREQ(back.prologVars[0].data(), "QUORV_PROLOG_EXIT_CODE=256");
    // A damaged file.
    FILE* fp = fopen((dir + "/.status/s").c_str(), "ab");
    fwrite("\0\0\0\x66\0\0\0\x02\0\0\0\x50", 1, 12, fp);
    fclose(fp);
    qvtest::CapturePrinter* cap = capture();
    Environment broken;
    EXPECT_EQ(broken.restore(&f), 1);
    EXPECT_NE(cap->text().find("Environment restore failed, return = 1"), std::string::npos) << cap->text();
}

} // namespace
