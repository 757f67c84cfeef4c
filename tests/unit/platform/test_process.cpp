// Child processes: pipes, exit delivery, identity switch, SIGCHLD registration.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "event.h"
#include "process.h"
#include "process_mgr.h"
#include "qvapi/arg_list.h"
#include "qvapi/identity.h"
#include "qvapi/thread.h"

namespace {

// Starts real programs and checks that their output, exit status and identity reach the owner,
// then covers user look-ups, argument lists and SIGCHLD registration. Most process tests go
// through run_child, which opens the program with pipes, reads both outputs to their end and only
// then waits for the status. The hooks of Child write fixed texts to standard error inside the new
// process, so a failure before the program starts can be read back like normal output. Tests that
// switch to another user need root and the user qvtest and skip otherwise.
std::string read_all(int fd) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    // The descriptor is handed over: callers must not close it again.
    close(fd);
    return out;
}

class Child : public Process {
public:
    // Atomic because the exit may be delivered outside the thread that reads the count.
    std::atomic<int> ended{0};
    int init_rc = 0;
    // A value of -1 stops the child before its program runs, as FailuresInTheChild shows.
    int initialize() override { return init_rc; }
    void init_failure() override {
        const char m[] = "init failed\n";
        // Written straight to descriptor 2, as stdio buffers may be lost when a forked child
        // exits. The size leaves out the terminating null byte.
        ssize_t rc = write(2, m, sizeof(m) - 1);
        (void)rc;
    }
    void exec_failure() override {
        const char m[] = "exec failed\n";
        ssize_t rc = write(2, m, sizeof(m) - 1);
        (void)rc;
    }
    void terminated() override { ++ended; }
};

struct ChildRun {
    int status;
    std::string out;
    std::string err;
};

// The caller gives the words without a closing null, which is added here, and the first word is
// also the path. If the start fails, the status stays -1.
ChildRun run_child(Child& c, std::vector<const char*> argv, Event* ev = nullptr) {
    std::vector<char*> v;
    for (const char* a : argv) v.push_back(const_cast<char*>(a));
    v.push_back(nullptr);
    int pipes[3] = {-1, -1, -1};
    ChildRun r{-1, "", ""};
    int pid = c.open(ev, pipes, v[0], v.data());
    EXPECT_GT(pid, 0);
    if (pid <= 0) return r;
    // With the writing end closed, a program that reads its standard input gets end of file
    // instead of waiting forever.
    close(pipes[0]);
    std::string err;
    // Both pipes are drained at the same time. Reading them one after the other could block for
    // good: the child stalls on a full error pipe while this side waits for its output to end.
    std::thread errReader([&] { err = read_all(pipes[2]); });
    r.out = read_all(pipes[1]);
    errReader.join();
    r.err = err;
    r.status = c.wait_for_child();
    return r;
}

TEST(Process, OutputAndExitStatusArriveAtTheOwner) {
    struct Case {
        std::vector<const char*> argv;
        int exit_code;
        const char* out;
    } cases[] = {
        {{"/bin/echo", "hello", "two words"}, 0, "hello two words\n"},
        {{"/bin/sh", "-c", "echo out; exit 3"}, 3, "out\n"},
        {{"/bin/false"}, 1, ""},
    };
    for (auto& c : cases) {
        Child child;
        Event ev;
        ChildRun r = run_child(child, c.argv, &ev);
        ASSERT_TRUE(WIFEXITED(r.status)) << c.argv[0];
        EXPECT_EQ(c.exit_code, WEXITSTATUS(r.status)) << c.argv[0];
        EXPECT_EQ(c.out, r.out) << c.argv[0];
        // The event carries the raw wait status, not the exit code: for "exit 3" that is 3 * 256 =
        // 768 on Linux.
        EXPECT_EQ(r.status, ev.wait());
        EXPECT_EQ(1, child.ended.load());
        EXPECT_EQ(0, child.running());
    }
}

TEST(Process, ExitIsDeliveredWithoutAnyoneWaiting) {
    Child child;
    Event ev;
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    int fds[3] = {-1, -1, -1};
    ASSERT_GT(child.spawnve(&ev, 3, fds, "/bin/true", argv, nullptr), 0);
    EXPECT_EQ(0, ev.wait());   // posted by the SIGCHLD handling with the wait status
    // Nothing else synchronizes with the delivery, so terminated must have run before the event is
    // posted.
    EXPECT_EQ(1, child.ended.load());
}

TEST(Process, SpawnvFromArgListAndEnvironment) {
    ArgList args;
    ASSERT_EQ(0, args.make("/bin/sh -c true"));
    Child a;
    ASSERT_EQ(0, a.set_args(args));
    EXPECT_STREQ("/bin/sh", a.args->path);
    ASSERT_GT(a.spawnv(), 0);
    EXPECT_EQ(0, a.wait_for_child());

    Child b;
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                    const_cast<char*>("test \"$QV_X\" = yes"), nullptr};
    char* envp[] = {const_cast<char*>("QV_X=yes"), nullptr};
    int fds[3] = {-1, -1, -1};
    // The shell's test exits with 0 only if QV_X reached the child through envp.
    ASSERT_GT(b.spawnve(nullptr, 3, fds, "/bin/sh", argv, envp), 0);
    EXPECT_EQ(0, WEXITSTATUS(b.wait_for_child()));
}

TEST(Process, FailuresInTheChild) {
    Child missing;
    ChildRun r = run_child(missing, {"/nonexistent/program"});
    // In these cases the process itself starts, so run_child sees a valid pid and the failure
    // shows only in the exit status. 127 is the shell's code for a command not found, and 255 is
    // -1 cut to eight bits.
    EXPECT_EQ(127, WEXITSTATUS(r.status));
    EXPECT_EQ("exec failed\n", r.err);

    Child refused;
    refused.init_rc = -1;
    r = run_child(refused, {"/bin/echo", "must not run"});
    EXPECT_EQ(255, WEXITSTATUS(r.status));
    EXPECT_EQ("", r.out);
    EXPECT_EQ("init failed\n", r.err);

    Child unresolved;
    unresolved.set_identity(-1, -1);
    r = run_child(unresolved, {"/bin/echo", "must not run"});
    EXPECT_EQ(255, WEXITSTATUS(r.status));
    EXPECT_EQ("", r.out);
}

TEST(Process, KillEndsTheChild) {
    Child c;
    // Sleeps far longer than the test takes, so only the signal can end it.
    char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("600"), nullptr};
    int fds[3] = {-1, -1, -1};
    ASSERT_GT(c.spawnve(nullptr, 3, fds, "/bin/sleep", argv, nullptr), 0);
    EXPECT_EQ(0, c.kill(SIGTERM));
    int st = c.wait_for_child();
    ASSERT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(SIGTERM, WTERMSIG(st));
    // Once the child has been collected its pid may be given to another process, so no signal may
    // be sent any more.
    EXPECT_EQ(-1, c.kill(SIGTERM));
}

TEST(Process, ChildRunsAsTheRequestedUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (identity switch)";
    int uid = -1, gid = -1;
    if (qv_getUserID("qvtest", &uid, &gid) != 0) GTEST_SKIP() << "needs the user qvtest";
    gid_t groups[256];
    int n = qv_user_groups(uid, gid, groups, 256);
    ASSERT_GT(n, 0);
    std::vector<int> want(groups, groups + n);
    // The order in which id prints the groups is not fixed, so both lists are sorted before they
    // are compared.
    std::sort(want.begin(), want.end());

    Child c;
    c.set_identity(uid, gid);
    ChildRun r = run_child(c, {"/bin/sh", "-c", "id -u; id -g; id -G"});
    ASSERT_EQ(0, WEXITSTATUS(r.status)) << r.err;
    std::string expect = std::to_string(uid) + "\n" + std::to_string(gid) + "\n";
    ASSERT_EQ(0u, r.out.find(expect)) << r.out;
    std::vector<int> got;
    std::string rest = r.out.substr(expect.size());
    size_t pos = 0;
    // Splits at blanks and newlines: "100 200\n" gives 100 from positions 0 to 3, then 200 from 4
    // to 7, and pos 8 ends the loop. Empty pieces are passed over, since stoi would throw on them.
    while (pos < rest.size()) {
        size_t end = rest.find_first_of(" \n", pos);
        if (end == std::string::npos) end = rest.size();
        if (end > pos) got.push_back(std::stoi(rest.substr(pos, end - pos)));
        pos = end + 1;
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(want, got);
}

TEST(Identity, SetpcredRefusesAnUnresolvedUser) {
    // One unresolved half is enough for a refusal, even when the other half is 0.
    const int cases[][2] = {{-1, -1}, {-1, 0}, {0, -1}};
    for (auto& c : cases) {
        int error = 0;
        EXPECT_EQ(-1, qv_linux_setpcred(c[0], c[1], &error, 0));
        EXPECT_EQ(EINVAL, error);
    }
    EXPECT_EQ(0u, getuid() == 0 ? geteuid() : 0u);   // nothing changed
}

TEST(Identity, SetpcredInAChild) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (identity switch)";
    int uid = -1, gid = -1;
    if (qv_getUserID("qvtest", &uid, &gid) != 0) GTEST_SKIP() << "needs the user qvtest";
    // Giving up root cannot be undone, so it happens in a child. The exit codes 10 to 13 tell
    // which step failed.
    pid_t pid = fork();
    if (pid == 0) {
        int error = 0;
        if (qv_linux_setpcred(uid, gid, &error, 0) != 0) _exit(10);
        if (getuid() != static_cast<uid_t>(uid) || getegid() != static_cast<gid_t>(gid)) _exit(11);
        if (setuid(0) == 0) _exit(12);      // root cannot be regained
        int e2 = 0;
        if (qv_linux_setpcred(0, 0, &e2, 0) == 0 || e2 != EPERM) _exit(13);
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    EXPECT_EQ(0, WEXITSTATUS(st));
}

TEST(Identity, LookUps) {
    // Root's ids are 0, so the start value 5 shows that both were really written. A failed look-up
    // writes -1, the value that qv_linux_setpcred refuses.
    int uid = 5, gid = 5;
    EXPECT_EQ(0, qv_getUserID("root", &uid, &gid));
    EXPECT_EQ(0, uid);
    EXPECT_EQ(0, gid);
    EXPECT_EQ(-1, qv_getUserID("no-such-user-qv", &uid, &gid));
    EXPECT_EQ(-1, uid);
    EXPECT_EQ(-1, gid);
    EXPECT_EQ(-1, qv_getUserID(nullptr, &uid, &gid));

    struct passwd pw;
    struct group gr;
    char buf[1024];
    // Too small even for "root", which needs five bytes with its terminator.
    char tiny[4];
    EXPECT_EQ(0, getpwuid_qv(0, &pw, buf, sizeof(buf)));
    // The strings of pw lie in buf, so they have to be checked before the next look-up reuses it.
    EXPECT_STREQ("root", pw.pw_name);
    EXPECT_EQ(0, getpwnam_qv("root", &pw, buf, sizeof(buf)));
    EXPECT_EQ(-1, getpwnam_qv("root", &pw, tiny, sizeof(tiny)));
    EXPECT_EQ(0, getgrgid_qv(0, &gr, buf, sizeof(buf)));
    EXPECT_STREQ("root", gr.gr_name);
    EXPECT_EQ(0, getgrnam_qv("root", &gr, buf, sizeof(buf)));
    EXPECT_EQ(-1, getgrnam_qv("no-such-group-qv", &gr, buf, sizeof(buf)));
}

TEST(ArgList, MakeAndAdd) {
    struct Case {
        const char* text;
        int rc;
        std::vector<std::string> words;
    } cases[] = {
        {"/bin/prog -i mode", 0, {"/bin/prog", "-i", "mode"}},
        {"  lead\tand  trail  ", 0, {"lead", "and", "trail"}},
        {"", EINVAL, {}},
        {"   ", EINVAL, {}},
        {nullptr, EINVAL, {}},
    };
    for (auto& c : cases) {
        ArgList a;
        EXPECT_EQ(c.rc, a.make(c.text));
        ASSERT_EQ(static_cast<int>(c.words.size()), a.count());
        for (int i = 0; i < a.count(); ++i) EXPECT_EQ(c.words[i], a[i]);
        // The array ends with a null pointer even when make has failed and there are no words.
        EXPECT_EQ(nullptr, a.argv()[a.count()]);
    }
    ArgList b;
    b.add("/bin/qvuserproxy");
    b.add("-i", -1);
    // Unlike make, add keeps blanks and stores one word. The length 15 cuts it after "mode with
    // blank", while -1 takes the whole text.
    b.add("mode with blanks and more", 15);
    ASSERT_EQ(3, b.count());
    EXPECT_STREQ("mode with blank", b[2]);
    ArgList copy(b);
    EXPECT_STREQ("-i", copy[1]);
}

TEST(ProcessMgr, RegistersOneSigchldHandlerPerManager) {
    ProcessMgr m;
    // Counted first, because other managers in the process may have registered already. Only the
    // first lock below adds to it, and the second lock and init must not.
    int before = Thread::signal_registrations(SIGCHLD);
    m.lock();
    EXPECT_EQ(before + 1, Thread::signal_registrations(SIGCHLD));
    EXPECT_EQ(Process::handle, Thread::signal_handler(SIGCHLD));
    m.lock();
    m.init();
    EXPECT_EQ(before + 1, Thread::signal_registrations(SIGCHLD));
    EXPECT_EQ(0, m.initial_code());
    ASSERT_NE(nullptr, ProcessMgr::theProcessMgr);
}

}  // namespace
