// The single-threaded dispatcher: poll over registered descriptors, the signal pipe and
// the deadline heap.
#include "qvapi/dispatcher.h"

#include <atomic>
#include <cerrno>
#include <map>
#include <vector>

#include <poll.h>

#include "qvapi/sem_internal.h"
#include "qvapi/thread.h"
#include "qvapi/timer.h"
#include "thread_internal.h"

namespace {

struct Registration {
    SingleThread::FdCallback cb;
    void* data;
    // Set from ++g_generation at each registration, so the dispatcher can tell a descriptor's
    // present entry from the one it polled. If fd 7 was polled with generation 3 and an earlier
    // callback in the same round unregisters and re-registers it, the entry now holds 4 and the
    // old poll result is ignored.
    unsigned long generation;
};

std::map<int, Registration> g_fds;
unsigned long g_generation = 0;
std::atomic<int> g_stop{0};
std::atomic<int> g_running{0};

// Mirrors the poll timeout into the timeval that select() takes: negative means wait without limit
// and gives a null pointer, while 1500 ms becomes 1 s and 500000 us.
void set_window(int timeout) {
    if (timeout < 0) {
        Timer::select_timer = nullptr;
        return;
    }
    Timer::window_time.tv_sec = timeout / 1000;
    Timer::window_time.tv_usec = (timeout % 1000) * 1000;
    Timer::select_timer = &Timer::window_time;
}

}  // namespace

void SingleThread::enable() { qv_thread_internal::set_single_threaded(); }

int SingleThread::enabled() { return qv_thread_internal::single_threaded(); }

int SingleThread::register_fd(int fd, FdCallback cb, void* data) {
    if (fd < 0 || !cb) return -1;
    g_fds[fd] = Registration{cb, data, ++g_generation};
    return 0;
}

int SingleThread::unregister_fd(int fd) { return g_fds.erase(fd) ? 0 : -1; }

int SingleThread::registered_fds() { return static_cast<int>(g_fds.size()); }

void SingleThread::stop() { g_stop.store(1); }

int SingleThread::running() { return g_running.load(); }

int SingleThread::dispatcher() {
    enable();
    g_running.store(1);
    // Clears any earlier stop request, so stop() takes effect only once the loop has been entered.
    g_stop.store(0);
    int sigfd = Thread::signal_fd();
    SemInternal* config = SemaphoreConfig::implementation();
    while (!g_stop.load()) {
        std::vector<struct pollfd> pfds;
        std::vector<unsigned long> gens;
        // Slot 0 belongs to the signal descriptor, with a dummy generation to keep pfds and gens
        // in step; the callback loop therefore starts at 1.
        pfds.push_back(pollfd{sigfd, POLLIN, 0});
        gens.push_back(0);
        for (const auto& r : g_fds) {
            pfds.push_back(pollfd{r.first, POLLIN, 0});
            gens.push_back(r.second.generation);
        }
        int timeout = Timer::next_timeout_ms();
        set_window(timeout);
        int rc = poll(pfds.data(), pfds.size(), timeout);
        // An interrupted poll goes on, so that the signal which broke it is dispatched below.
        // Other errors end the loop.
        if (rc < 0 && errno != EINTR) break;

        // Signal handlers and child exits run without the configuration lock.
        Thread::dispatch_signals();
        if (g_stop.load()) break;

        // Asked again because time has passed in poll and in the signal handlers.
        if (Timer::next_timeout_ms() == 0) {
            config->pr();
            Timer::run_expired();
            config->v();
        }
        if (rc <= 0) continue;
        for (size_t i = 1; i < pfds.size() && !g_stop.load(); ++i) {
            if (!(pfds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
            auto it = g_fds.find(pfds[i].fd);
            if (it == g_fds.end() || it->second.generation != gens[i]) continue;
            // A registration fires once. It is copied and erased before the call, so the callback
            // can register the same descriptor again without losing the new entry; it must do so
            // to hear of further input.
            Registration r = it->second;
            g_fds.erase(it);
            config->pr();
            r.cb(r.data);
            config->v();
        }
    }
    g_running.store(0);
    return 0;
}
