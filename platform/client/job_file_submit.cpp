// qvsubmit -r run for a reservation request, as the calling user.
#include "job_file_submit.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

// Runs qvsubmit -r in a child process under the caller's real user and group, gathers its output
// and error text through one pipe until a deadline, and then reads the exit status. A successful
// run must name the new job in its text; after a failed one the text becomes the reason.
const size_t kMaxOutput = 64 * 1024;
const int kSubmitSeconds = 120;

// Swaps the last path component of the running program: /usr/bin/tool gives /usr/bin/qvsubmit. If
// that is not executable, the bare name is left for execvp to find in PATH.
std::string submit_program()
{
    char buf[PATH_MAX];
    // readlink adds no terminator, so one byte is held back for it.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) {
        buf[n] = '\0';
        std::string p = buf;
        p = p.substr(0, p.rfind('/') + 1) + "qvsubmit";
        if (access(p.c_str(), X_OK) == 0)
            return p;
    }
    return "qvsubmit";
}

std::string trimmed(const std::string& s)
{
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos)
        return "";
    return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

}  // namespace

bool qv_submit_job_file_for_reservation(const char* path, std::string& jobId, std::string& why)
{
    jobId.clear();
    if (path == nullptr || *path == '\0') {
        why = "no job command file";
        return false;
    }
    std::string prog = submit_program();
    std::vector<char*> argv = {const_cast<char*>(prog.c_str()), const_cast<char*>("-r"), const_cast<char*>(path),
                               nullptr};
    uid_t uid = getuid();
    gid_t gid = getgid();
    bool drop = uid != geteuid() || gid != getegid();
    int fds[2];
    // The pipe ends close at exec, while the dup2 copies on 1 and 2 stay open in qvsubmit.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        why = std::string("cannot run qvsubmit: ") + strerror(errno);
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        why = std::string("cannot run qvsubmit: ") + strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        // Only the caller's own identity opens the file: a set-id caller gives up the other one.
        if (drop) {
            // The order matters: groups first, then gid, then uid, since after setuid the right to
            // change the others is gone.
            if (geteuid() == 0)
                setgroups(0, nullptr);
            if (setgid(gid) != 0 || setuid(uid) != 0)
                _exit(126);
        }
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0)
            dup2(null, 0);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // While the parent held this end open, read would never report the end of the output.
    close(fds[1]);
    std::string out;
    char buf[4096];
    time_t until = time(nullptr) + kSubmitSeconds;
    bool late = false;
    for (;;) {
        struct pollfd pf = {fds[0], POLLIN, 0};
        // Measured against the fixed deadline, so steady output does not prolong the wait.
        int left = static_cast<int>(until - time(nullptr));
        int r = left > 0 ? poll(&pf, 1, left * 1000) : 0;
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            late = true;
            break;
        }
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Output beyond the limit is read and dropped, so that the child does not block on a full
        // pipe.
        if (out.size() < kMaxOutput)
            out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    if (late)
        kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (late) {
        why = "qvsubmit did not finish within " + std::to_string(kSubmitSeconds) + " seconds";
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        why = trimmed(out);
        if (why.empty())
            why = WIFEXITED(status) && WEXITSTATUS(status) == 127 ? "cannot run " + prog
                                                                  : "the job command file was not submitted";
        return false;
    }
    // From The job "host.12" the text between the quotes, host.12, is taken.
    const std::string mark = "The job \"";
    size_t a = out.find(mark);
    size_t b = a == std::string::npos ? a : out.find('"', a + mark.size());
    if (b == std::string::npos) {
        why = "qvsubmit named no job: " + trimmed(out);
        return false;
    }
    jobId = out.substr(a + mark.size(), b - a - mark.size());
    return true;
}
