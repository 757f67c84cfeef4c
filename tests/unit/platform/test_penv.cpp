// Starting a program as a user (qvsetpenv), 64-bit limits of another process, and a
// child's standard error reported line by line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "process.h"
#include "qvapi/base/printer.h"
#include "qvapi/base/string.h"
#include "qvapi/penv.h"
#include "qvtest/capture_printer.h"
#include "qvtest/skip.h"

namespace {

char* c(const char* s)
{
    return const_cast<char*>(s);
}

std::vector<std::string> toVector(char** env)
{
    std::vector<std::string> v;
    for (int i = 0; env[i] != nullptr; i++)
        v.push_back(env[i]);
    return v;
}

// One entry per name, the last one given, in the place of the first; the empty user
// entries filled from the password entry; entries that are not NAME=value dropped.
TEST(Penv, EnvironmentRules)
{
    struct Case {
        std::vector<const char*> in;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {{"USER=", "HOME=", "PATH=/sys", "SHELL=", "PATH=/user"},
         {"USER=u", "HOME=/h", "PATH=/user", "SHELL=/bin/sh"}},
        {{"QUORV_STEP_ID=forged", "A=1", "QUORV_STEP_ID=n.1.0"}, {"QUORV_STEP_ID=n.1.0", "A=1"}},
        {{"HOME=/mine", "noequals", "=x", "B="}, {"HOME=/mine", "B="}},
        {{}, {}},
    };
    for (const Case& k : cases) {
        std::vector<char*> in;
        for (const char* s : k.in)
            in.push_back(c(s));
        in.push_back(nullptr);
        char** out = qv_build_penv(in.data(), "u", "/h", "/bin/sh");
        EXPECT_EQ(toVector(out), k.want);
        qv_free_penv(out);
    }
}

// Users that must never run a program: the call returns with the reason, nothing runs.
TEST(Penv, RefusedUsers)
{
    QV_SKIP_UNLESS_ROOT();
    struct Case {
        const char* user;
        int err;
    } cases[] = {{"root", EPERM}, {"qv-no-such-user", ENOENT}, {nullptr, ENOENT}};
    for (const Case& k : cases) {
        pid_t pid = fork();
        if (pid == 0) {
            char* argv[] = {c("/bin/sh"), c("-c"), c("exit 42"), nullptr};
            char* env[] = {nullptr};
            qvsetpenv(k.user, QV_PENV_CREDENTIALS | QV_PENV_ENVIRONMENT, env, argv);
            _exit(errno == k.err && getuid() == 0 ? 0 : 1);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << (k.user ? k.user : "(null)") << " " << st;
    }
}

// The limit set on another process is the one it has.
TEST(Penv, LimitsOfAnotherProcess)
{
    pid_t pid = fork();
    if (pid == 0) {
        pause();
        _exit(0);
    }
    struct rlimit64 before;
    ASSERT_EQ(qv_linux_getrlimit64(pid, RLIMIT_NOFILE, &before), 0);
    struct rlimit64 want = before;
    want.rlim_cur = before.rlim_cur > 100 ? 100 : before.rlim_cur;
    ASSERT_EQ(qv_linux_setrlimit64(pid, RLIMIT_NOFILE, &want), 0);
    struct rlimit64 got;
    ASSERT_EQ(qv_linux_getrlimit64(pid, RLIMIT_NOFILE, &got), 0);
    EXPECT_EQ(got.rlim_cur, want.rlim_cur);
    EXPECT_EQ(got.rlim_max, before.rlim_max);
    EXPECT_EQ(qv_linux_getrlimit64(pid, RLIMIT_NOFILE, nullptr), -1);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// A child's standard error: all of it in the text, each line logged under its title.
TEST(Penv, ReportStdErr)
{
    qvtest::CapturePrinter* cap = new qvtest::CapturePrinter(nullptr, true);
    Printer::setDefPrinter(new Printer(cap, D_ALWAYS));
    Process p;
    int pipes[3];
    char* argv[] = {c("/bin/sh"), c("-c"), c("echo one >&2; echo two >&2"), nullptr};
    ASSERT_GT(p.open(nullptr, pipes, "/bin/sh", argv), 0);
    close(pipes[0]);
    close(pipes[1]);
    string text("before:");
    EXPECT_EQ(Process::reportStdErr(pipes[2], "prog", 1, text), 8);
    close(pipes[2]);
    p.wait_for_child();
    EXPECT_STREQ(text.data(), "before:one\ntwo\n");
    EXPECT_EQ(cap->lines(), (std::vector<std::string>{"prog: one\n", "prog: two\n"}));
    Printer::setDefPrinter(nullptr);
}

}  // namespace
