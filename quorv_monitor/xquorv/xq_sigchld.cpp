// SIGCHLD: the handler only reaps, in a loop (one signal may stand for several children),
// and records what it reaped; the event loop prints the records, woken through a pipe, so
// that no handler ever touches the toolkit.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "xq_print.h"
#include "xquorv.h"

namespace {

enum { RING = 256 };
struct Reaped {
    pid_t pid;
    int status;
};
Reaped g_ring[RING];
volatile sig_atomic_t g_head = 0;   // written by the handler only
int g_tail = 0;                      // read side (event loop)
int g_pipe[2] = {-1, -1};

}  // namespace

void sigChldHandler(int)
{
    int saved = errno;
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0)
            break;
        int h = g_head;
        g_ring[h % RING].pid = pid;
        g_ring[h % RING].status = status;
        g_head = (h + 1) % (RING * 64);
    }
    if (g_pipe[1] >= 0) {
        char b = 1;
        ssize_t ignored = write(g_pipe[1], &b, 1);
        (void)ignored;
    }
    errno = saved;
}

void xq_install_sigchld()
{
    if (g_pipe[0] < 0 && pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        g_pipe[0] = g_pipe[1] = -1;
    struct sigaction old;
    if (sigaction(SIGCHLD, nullptr, &old) != 0)
        xquorv_dprintf(XQ_D_FULLDEBUG, 0, "%s: sigaction() failed when getting current status for SIGCHLD\n",
                       "startup");
    struct sigaction sa = {};
    sa.sa_handler = sigChldHandler;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGCHLD);
    sa.sa_flags = SA_RESTART;
    if (sigaction(SIGCHLD, &sa, nullptr) != 0)
        xquorv_dprintf(XQ_D_FULLDEBUG, 0, "%s: sigaction() failed when setting handler for SIGCHLD\n", "startup");
}

int xq_sigchld_fd()
{
    return g_pipe[0];
}

void xq_report_children()
{
    char buf[64];
    while (g_pipe[0] >= 0 && read(g_pipe[0], buf, sizeof buf) > 0) {
    }
    // The handler may run between the reads; block it while the records are taken.
    sigset_t s, old;
    sigemptyset(&s);
    sigaddset(&s, SIGCHLD);
    sigprocmask(SIG_BLOCK, &s, &old);
    int head = g_head;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    while (g_tail != head) {
        const Reaped& r = g_ring[g_tail % RING];
        xquorv_dprintf(XQ_D_FULLDEBUG, 0, "%s: Child with pid %d exited with status %d\n", "sigChldHandler",
                       static_cast<int>(r.pid), r.status);
        g_tail = (g_tail + 1) % (RING * 64);
    }
}
