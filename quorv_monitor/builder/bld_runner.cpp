// The builder's command runner without the toolkit (see bld_runner.h).
#include "bld_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Drains what the pipe holds at the moment and returns once nothing more is waiting, which relies
// on start() having made the descriptor non-blocking. At end of file it closes fd and sets it to
// -1, the mark that poll() and drain() test. An interrupted read is tried again.
void read_some(int& fd, std::string& into)
{
    if (fd < 0)
        return;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0) {
            close(fd);
            fd = -1;
        }
        return;
    }
}

}  // namespace

// Children still listed are killed and reaped without running their records. Each record and its
// path are released with free(), so both must have come from malloc or its kin.
BldShellRunner::~BldShellRunner()
{
    for (Child& c : children_) {
        kill(c.pid, SIGKILL);
        waitpid(c.pid, nullptr, 0);
        if (c.out >= 0)
            close(c.out);
        if (c.err >= 0)
            close(c.err);
        if (c.record != nullptr) {
            free(c.record->path);
            free(c.record);
        }
    }
}

bool BldShellRunner::start(const char* command, BldCompletion* record)
{
    int out[2];
    int err[2];
    // Close-on-exec keeps these pipe ends out of commands started later; a write end held by
    // another child would delay the end of file that poll() waits for. The dup2() copies made in
    // the child do not inherit the flag.
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        close(err[0]);
        close(err[1]);
        return false;
    }
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            dup2(devnull, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
        // _exit() leaves the stdio buffers copied from the parent unflushed, so pending output is
        // not written twice.
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    children_.push_back(Child{pid, out[0], err[0], command, std::string(), std::string(), record});
    return true;
}

int BldShellRunner::poll()
{
    for (size_t i = 0; i < children_.size();) {
        Child& c = children_[i];
        read_some(c.out, c.outText);
        read_some(c.err, c.errText);
        int status = 0;
        // The graphical client's SIGCHLD handler may have reaped the child already (ECHILD).
        pid_t r = c.out >= 0 || c.err >= 0 ? 0 : waitpid(c.pid, &status, WNOHANG);
        // Zero stands both for a pipe still open and for a child still running; either way the
        // entry is looked at again on the next call.
        if (r == 0 || (r < 0 && errno != ECHILD)) {
            i++;
            continue;
        }
        // Copied and erased before the hooks and the record run, because a callback that starts
        // another command would grow the vector and leave c dangling.
        Child done = c;
        children_.erase(children_.begin() + static_cast<long>(i));
        if (!done.outText.empty())
            bld_hooks()->message(done.outText.c_str());
        if (!done.errText.empty()) {
            bld_hooks()->message(done.errText.c_str());
            if (done.command.compare(0, 8, "qvsubmit") == 0)
                submitErrors.push_back(done.errText);
        }
        if (done.record != nullptr)
            done.record->done(done.record);
    }
    return static_cast<int>(children_.size());
}

int BldShellRunner::drain(int limitMs)
{
    int left = poll();
    for (int waited = 0; left > 0 && waited < limitMs; waited += 20) {
        // When both pipes are closed but the child has not ended, the list is empty and ::poll()
        // is just a 20 ms pause.
        std::vector<struct pollfd> fds;
        for (const Child& c : children_) {
            if (c.out >= 0)
                fds.push_back({c.out, POLLIN, 0});
            if (c.err >= 0)
                fds.push_back({c.err, POLLIN, 0});
        }
        ::poll(fds.data(), fds.size(), 20);
        left = poll();
    }
    return left;
}
