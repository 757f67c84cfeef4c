// Child processes for integration tests.
#include "qvtest/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "qvtest/temp_tree.h"
#include "qvtest/wait.h"

extern char** environ;

namespace qvtest {

namespace {

// Everything the child needs, prepared before fork so the child only makes system calls.
struct Prepared {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> envs;
    // argv and envp point into the strings of args and envs, which must not change or move once
    // these are filled.
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::vector<gid_t> groups;
    uid_t uid = (uid_t)-1;
    gid_t gid = (gid_t)-1;
    bool switchUser = false;
};

// Done by hand before the fork because execve does not search PATH. It is the test's own PATH that
// counts, not one set in the launch options. A name not found is returned as it is, so that exec
// fails and reports it.
std::string findProgram(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return name;
    const char* path = getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    std::stringstream s(p);
    std::string dir;
    while (std::getline(s, dir, ':')) {
        std::string full = (dir.empty() ? "." : dir) + "/" + name;
        if (access(full.c_str(), X_OK) == 0)
            return full;
    }
    return name;
}

// When the buffer is too small, getgrouplist fails and leaves the number needed in got: a user in
// 40 groups fails with 32 and succeeds with 40 on the next try. After four failures the callers
// fall back to the primary group alone.
bool userGroups(const TestUser& u, std::vector<gid_t>& out)
{
    int n = 32;
    for (int tries = 0; tries < 4; ++tries) {
        out.resize((size_t)n);
        int got = n;
        if (getgrouplist(u.name.c_str(), u.gid, out.data(), &got) >= 0) {
            out.resize((size_t)got);
            return true;
        }
        n = got > n ? got : n * 2;
    }
    return false;
}

// In the child: write errno to the report pipe and end.
[[noreturn]] void childFail(int report, int what)
{
    // Saved first, since the write below may change errno.
    int e = errno;
    int msg[2] = {what, e};
    ssize_t w = write(report, msg, sizeof msg);
    (void)w;
    // _exit and not exit: the child is a copy of the test and must not run its exit handlers or
    // flush its buffered output a second time.
    _exit(127);
}

int openOr(const std::string& path, int flags)
{
    // The close-on-exec flag keeps this descriptor out of the program, which gets the dup2 copies
    // instead; those do not carry the flag. An empty path means /dev/null.
    return open(path.empty() ? "/dev/null" : path.c_str(), flags | O_CLOEXEC, 0644);
}

// The numbers are those start passes to childFail; a new step there needs its name here.
const char* stepName(int what)
{
    switch (what) {
    case 1: return "open stdin";
    case 2: return "open stdout";
    case 3: return "open stderr";
    case 4: return "chdir";
    case 5: return "setgroups";
    case 6: return "setgid";
    case 7: return "setuid";
    case 8: return "exec";
    default: return "start";
    }
}

}  // namespace

ChildProcess::~ChildProcess()
{
    if (pid_ > 0 && !done_)
        stop();
}

// Returns true only once the program has been executed. The report pipe closes itself on a
// successful exec, so the parent reads end of file; a step that fails before that sends two ints,
// its number and errno. The child is then reaped here and the object counts as ended.
bool ChildProcess::start(const LaunchOptions& o)
{
    options_ = o;
    error_.clear();
    done_ = exited_ = false;
    exitCode_ = -1;
    termSignal_ = 0;
    if (o.argv.empty()) {
        error_ = "no program";
        return false;
    }
    Prepared p;
    p.program = findProgram(o.argv[0]);
    p.args = o.argv;
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const char* eq = strchr(*e, '=');
        if (eq)
            env[std::string(*e, (size_t)(eq - *e))] = eq + 1;
    }
    // Removed first and set afterwards, so a name found in both unsetEnv and env ends up set.
    for (const std::string& k : o.unsetEnv)
        env.erase(k);
    for (const auto& kv : o.env)
        env[kv.first] = kv.second;
    for (const auto& kv : env)
        p.envs.push_back(kv.first + "=" + kv.second);
    for (std::string& a : p.args)
        p.argv.push_back(&a[0]);
    p.argv.push_back(nullptr);
    // Pointers are taken only when envs is complete: a push_back could move the strings and leave
    // earlier pointers dangling.
    for (std::string& e : p.envs)
        p.envp.push_back(&e[0]);
    p.envp.push_back(nullptr);
    if (o.asTestUser) {
        TestUser u;
        if (!runningAsRoot() || !testUser(u)) {
            error_ = "running as the test user needs root and the user qvtest";
            return false;
        }
        p.uid = u.uid;
        p.gid = u.gid;
        p.switchUser = true;
        if (!userGroups(u, p.groups))
            p.groups.assign(1, u.gid);
    }
    // The child opens its input and output files before it switches to the test user, so a
    // test-user program writes output files in directories only the test can write.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + strerror(errno);
        return false;
    }
    // Read before the fork, so that the child can later tell whether its parent is still the test.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        error_ = std::string("fork: ") + strerror(errno);
        close(report[0]);
        close(report[1]);
        return false;
    }
    if (pid == 0) {
        close(report[0]);
        setpgid(0, 0);   // signals aimed at the test's terminal do not reach the program
        int in = openOr(o.stdinPath, O_RDONLY);
        if (in < 0)
            childFail(report[1], 1);
        int out = openOr(o.stdoutPath, O_WRONLY | O_CREAT | O_TRUNC);
        if (out < 0)
            childFail(report[1], 2);
        // Two opens of the same file would have separate offsets and overwrite each other's text;
        // sharing one descriptor keeps both streams in order.
        int err = (o.stderrPath == o.stdoutPath && !o.stdoutPath.empty())
                      ? out
                      : openOr(o.stderrPath, O_WRONLY | O_CREAT | O_TRUNC);
        if (err < 0)
            childFail(report[1], 3);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0)
            childFail(report[1], 4);
        if (p.switchUser) {
            // Groups, then gid, then uid: after setuid the child is no longer root and could not
            // change the other two.
            if (setgroups(p.groups.size(), p.groups.data()) != 0)
                childFail(report[1], 5);
            if (setgid(p.gid) != 0)
                childFail(report[1], 6);
            if (setuid(p.uid) != 0)
                childFail(report[1], 7);
        }
        // After the identity switch: the switch clears the parent-death signal.
        if (o.dieWithTest) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            // A test that died before prctl took effect would never trigger the signal; the
            // changed parent id shows that case.
            if (getppid() != parent)
                _exit(127);
        }
        // The signal mask survives exec. A SIGTERM blocked in the test would stay blocked in the
        // program, and stop would have to wait for SIGKILL.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(p.program.c_str(), p.argv.data(), p.envp.data());
        childFail(report[1], 8);
    }
    // The parent's copy of the write end has to be closed, or the read below would never see end
    // of file.
    close(report[1]);
    int msg[2] = {0, 0};
    ssize_t n;
    do {
        n = read(report[0], msg, sizeof msg);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    pid_ = pid;
    if (n == (ssize_t)sizeof msg) {
        error_ = std::string(stepName(msg[0])) + " " + p.program + ": " + strerror(msg[1]);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        record(status);
        return false;
    }
    return true;
}

// Called once for each child, with the status from the waitpid that reaped it; done_ keeps later
// calls from waiting for it again.
void ChildProcess::record(int status)
{
    done_ = true;
    if (WIFEXITED(status)) {
        exited_ = true;
        exitCode_ = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        termSignal_ = WTERMSIG(status);
    }
    // A program of a sanitizer build that leaked says so when it ends (the daemons run the
    // leak checker on their normal stop too): every test that ends one sees the report.
    std::string err = stderrText();
    size_t at = err.find("ERROR: LeakSanitizer");
    if (at != std::string::npos)
        ADD_FAILURE() << (options_.argv.empty() ? "?" : options_.argv[0]) << " (pid " << pid_
                      << ") leaked memory:\n" << err.substr(at, 6000);
}

// Asking also reaps: the first call after the end collects the status and records it. If the child
// was already reaped elsewhere (ECHILD), it counts as ended, but without an exit code or signal.
bool ChildProcess::running()
{
    if (pid_ <= 0 || done_)
        return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        record(status);
        return false;
    }
    if (r < 0 && errno == ECHILD) {
        done_ = true;
        return false;
    }
    return true;
}

bool ChildProcess::wait(std::chrono::milliseconds limit)
{
    // A child that was never started counts as ended.
    if (pid_ <= 0)
        return true;
    // Processes end quickly; poll faster than the usual step.
    return waitFor([this] { return !running(); }, limit, std::chrono::milliseconds(10));
}

bool ChildProcess::sendSignal(int sig)
{
    // The check comes first because a reaped pid may already belong to another process; an
    // unreaped one cannot be reused.
    if (!running())
        return false;
    return kill(pid_, sig) == 0;
}

// True if the program had already ended or ended on SIGTERM within limit, false if SIGKILL was
// needed. Only the program itself gets the signals, not the processes it started.
bool ChildProcess::stop(std::chrono::milliseconds limit)
{
    if (!running())
        return true;
    kill(pid_, SIGTERM);
    if (wait(limit))
        return true;
    kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
    return false;
}

std::string ChildProcess::stdoutText() const
{
    return options_.stdoutPath.empty() ? std::string() : readFile(options_.stdoutPath);
}

std::string ChildProcess::stderrText() const
{
    return options_.stderrPath.empty() ? std::string() : readFile(options_.stderrPath);
}

std::string ChildProcess::describe() const
{
    std::ostringstream s;
    s << (options_.argv.empty() ? "?" : options_.argv[0]) << " (pid " << pid_ << ") ";
    if (!done_)
        s << "running";
    else if (exited_)
        s << "exited " << exitCode_;
    else
        s << "killed by signal " << termSignal_;
    if (!error_.empty())
        s << "; " << error_;
    if (!options_.stdoutPath.empty())
        s << "\n--- stdout tail:\n" << tailFile(options_.stdoutPath);
    if (!options_.stderrPath.empty() && options_.stderrPath != options_.stdoutPath)
        s << "\n--- stderr tail:\n" << tailFile(options_.stderrPath);
    return s.str();
}

// Runs the program to its end and returns its exit code. -1 stands for no start, no end within
// limit or death by a signal, and error then says which.
int runProgram(const LaunchOptions& options, std::chrono::milliseconds limit, std::string* error)
{
    ChildProcess c;
    if (!c.start(options)) {
        if (error)
            *error = c.error();
        return -1;
    }
    if (!c.wait(limit)) {
        c.stop();
        if (error)
            *error = "did not end in time: " + c.describe();
        return -1;
    }
    if (!c.exited()) {
        if (error)
            *error = c.describe();
        return -1;
    }
    return c.exitCode();
}

bool runningAsRoot()
{
    return geteuid() == 0;
}

static bool namedUser(const char* name, TestUser& out)
{
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? (size_t)hint : 4096);
    struct passwd pw;
    struct passwd* found = nullptr;
    // ERANGE means the buffer was too small. An unknown user is not an error of the call: it
    // returns 0 and leaves found null.
    while (getpwnam_r(name, &pw, buf.data(), buf.size(), &found) == ERANGE)
        buf.resize(buf.size() * 2);
    if (found == nullptr)
        return false;
    out.uid = found->pw_uid;
    out.gid = found->pw_gid;
    // The strings of found lie in buf, so they are copied before it goes away.
    out.name = found->pw_name;
    out.home = found->pw_dir ? found->pw_dir : "";
    return true;
}

bool testUser(TestUser& out)
{
    return namedUser("qvtest", out);
}

bool daemonUser(TestUser& out)
{
    return namedUser("qvdaemon", out);
}

// Runs fn in a forked copy of the test under the test user's identity. What fn changes in memory
// is lost; only its text and the low 8 bits of its result come back. -1 means that it could not be
// run, did not end in time or was killed.
int runAsTestUser(const std::function<int(std::string& out)>& fn, std::string& out,
                  std::chrono::milliseconds limit)
{
    out.clear();
    TestUser u;
    if (!runningAsRoot() || !testUser(u))
        return -1;
    std::vector<gid_t> groups;
    if (!userGroups(u, groups))
        groups.assign(1, u.gid);
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0)
        return -1;
    // Text still in stdio buffers would otherwise exist in both processes and could be printed
    // twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(pipefd[0]);
        close(pipefd[1]);
        return -1;
    }
    if (pid == 0) {
        close(pipefd[0]);
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(u.gid) != 0 ||
            setuid(u.uid) != 0)
            _exit(126);
        int rc;
        {
            std::string text;
            rc = fn(text);
            size_t done = 0;
            // A pipe may take only part of a long text at a time, so the rest is written in
            // further rounds while the parent reads.
            while (done < text.size()) {
                ssize_t n = write(pipefd[1], text.data() + done, text.size() - done);
                if (n <= 0)
                    break;
                done += (size_t)n;
            }
        }
        // An exit status has 8 bits: a result of -1 arrives as 255, and 256 as 0.
        _exit(rc & 0xff);
    }
    close(pipefd[1]);
    // Read until the child closes its end (it ends), bounded by limit.
    fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
    bool eof = false;
    // Takes what is in the pipe now. An empty pipe that is still open makes read fail, and waitFor
    // then tries again; only a read of 0 bytes, after the child has closed its end, finishes the
    // wait.
    auto readSome = [&] {
        char buf[4096];
        for (;;) {
            ssize_t n = read(pipefd[0], buf, sizeof buf);
            if (n > 0) {
                out.append(buf, (size_t)n);
                continue;
            }
            if (n == 0)
                eof = true;
            return eof;
        }
    };
    bool ended = waitFor(readSome, limit, std::chrono::milliseconds(10));
    close(pipefd[0]);
    if (!ended)
        kill(pid, SIGKILL);
    int status = 0;
    // The child is reaped in every case, also after SIGKILL, so that no zombie stays behind.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ended || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::string binPath(const std::string& program)
{
    return std::string(QV_TEST_BIN_DIR) + "/" + program;
}

std::string fixturePath(const std::string& relative)
{
    return std::string(QV_TEST_FIXTURE_DIR) + "/" + relative;
}

}  // namespace qvtest
