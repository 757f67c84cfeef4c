// Starting real programs from tests: fork + execve with an argument vector (never a shell),
// environment additions, stdout/stderr captured to files, bounded waits, kill by pid.
#ifndef QVTEST_CHILD_PROCESS_H
#define QVTEST_CHILD_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qvtest {

struct LaunchOptions {
    std::vector<std::string> argv;              // argv[0]: absolute path, or a name looked up in PATH
    std::map<std::string, std::string> env;     // added to (or replacing in) the test's environment
    std::vector<std::string> unsetEnv;          // removed from the environment
    std::string stdoutPath;                     // "" = /dev/null
    std::string stderrPath;                     // "" = /dev/null
    std::string stdinPath;                      // "" = /dev/null
    std::string cwd;                            // "" = the test's directory
    bool asTestUser = false;                    // run as `qvtest` (only when the test runs as root)
    bool dieWithTest = true;                    // SIGTERM when the test process goes away
};

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();                            // stops a running child (TERM, then KILL)
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts the program; false with error() when fork or exec failed (exec errors are
    // reported from the child through a pipe, so a missing program fails here).
    bool start(const LaunchOptions& options);

    pid_t pid() const { return pid_; }
    bool running();                             // reaps the child when it has ended
    // Waits for the end; false when still running after limit.
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
    bool exited() const { return done_ && exited_; }
    int exitCode() const { return exitCode_; }          // valid when exited()
    int termSignal() const { return termSignal_; }      // valid when done and not exited()
    bool sendSignal(int sig);                   // kill(pid, sig) while running
    // SIGTERM, wait up to limit, then SIGKILL and reap. Returns true when it ended on TERM.
    bool stop(std::chrono::milliseconds limit = std::chrono::seconds(5));

    std::string stdoutText() const;
    std::string stderrText() const;
    const std::string& error() const { return error_; }
    const LaunchOptions& options() const { return options_; }
    // "prog (pid N) exited 0" / "... killed by signal 9" / "... running", plus output tails.
    std::string describe() const;

private:
    void record(int status);
    LaunchOptions options_;
    pid_t pid_ = -1;
    bool done_ = false;
    bool exited_ = false;
    int exitCode_ = -1;
    int termSignal_ = 0;
    std::string error_;
};

// Runs a program to its end (limit 20 s) and returns its exit code, or -1 (and kills it)
// when it did not start or did not end in time. stdout/stderr go to the given paths.
int runProgram(const LaunchOptions& options,
               std::chrono::milliseconds limit = std::chrono::seconds(20),
               std::string* error = nullptr);

// The unprivileged test user (created by scripts/test.sh).
struct TestUser {
    uid_t uid = (uid_t)-1;
    gid_t gid = (gid_t)-1;
    std::string name;
    std::string home;
};
// True and the user when `qvtest` exists.
bool testUser(TestUser& out);
// True and the user when the unprivileged daemon account `qvdaemon` exists (QUORV_USER of the
// starter tests; created by scripts/test.sh).
bool daemonUser(TestUser& out);
bool runningAsRoot();

// Runs fn in a forked child as the test user (root only); fn's return value becomes the
// exit code and what it writes to `out` travels back. Returns the child's exit code, or -1.
// The child does not return into the test: it ends with _exit.
int runAsTestUser(const std::function<int(std::string& out)>& fn, std::string& out,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));

// Programs built by this tree and fixture files of the source tree.
std::string binPath(const std::string& program);        // QV_TEST_BIN_DIR/program
std::string fixturePath(const std::string& relative);   // QV_TEST_FIXTURE_DIR/relative

}  // namespace qvtest

#endif
