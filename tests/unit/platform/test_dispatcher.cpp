// The single-threaded dispatcher: descriptor callbacks, timers, signals and child exits all
// on the dispatcher thread, callbacks under the configuration lock, handlers without it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process.h"
#include "qvapi/dispatcher.h"
#include "qvapi/sem_internal.h"
#include "qvapi/thread.h"
#include "qvapi/timer.h"

namespace {

// This program runs on the dispatcher from the start: no timer or signal thread.
const bool g_single = (SingleThread::enable(), true);

// Each test sets this to its own thread before entering dispatcher(), so note() can tell whether a
// callback ran on the dispatching thread.
std::thread::id g_main_id;
struct Seen {
    int calls = 0;
    // Stays -1 until note() samples the reader count, so "never called" differs from 0 (no reader)
    // and 1 (lock held shared).
    int shared_during = -1;
    bool on_main = false;
};

void note(Seen* s) {
    ++s->calls;
    s->shared_during = SemaphoreConfig::reader_count();
    s->on_main = std::this_thread::get_id() == g_main_id;
}

struct PipeCase {
    int fds[2];
    Seen seen;
    int rearm = 0;
};

void on_readable(void* d) {
    PipeCase* pc = static_cast<PipeCase*>(d);
    note(&pc->seen);
    char c;
    ssize_t rc = read(pc->fds[0], &c, 1);
    (void)rc;
    // The post-decrement sets the number of calls: with rearm at 2, the first two calls see 2 and
    // 1 and register again, and the third sees 0 and stops the dispatcher. Without that stop,
    // dispatcher() would have no reason to return.
    if (pc->rearm-- > 0) SingleThread::register_fd(pc->fds[0], on_readable, pc);
    else SingleThread::stop();
}

TEST(Dispatcher, DescriptorCallbackOncePerRegistrationUnderConfigurationLock) {
    ASSERT_TRUE(g_single);
    g_main_id = std::this_thread::get_id();
    PipeCase pc;
    ASSERT_EQ(0, pipe(pc.fds));
    pc.rearm = 2;   // three calls in all: one per registration
    ASSERT_EQ(0, SingleThread::register_fd(pc.fds[0], on_readable, &pc));
    EXPECT_EQ(-1, SingleThread::register_fd(-1, on_readable, &pc));
    // All five bytes are in the pipe before dispatching and each callback reads one, so two are
    // left at the end. The count of three therefore comes from the registrations, not from running
    // out of data.
    ASSERT_EQ(5, write(pc.fds[1], "abcde", 5));
    SingleThread::dispatcher();
    EXPECT_EQ(3, pc.seen.calls);
    EXPECT_EQ(1, pc.seen.shared_during);
    EXPECT_TRUE(pc.seen.on_main);
    EXPECT_EQ(0, SingleThread::registered_fds());
    EXPECT_EQ(0, SemaphoreConfig::reader_count());
    close(pc.fds[0]);
    close(pc.fds[1]);
}

Seen g_timer_seen;
void on_timer(void*) {
    note(&g_timer_seen);
    SingleThread::stop();
}

TEST(Dispatcher, TimerRunsOnTheDispatcherThread) {
    g_main_id = std::this_thread::get_id();
    // The record has file scope, so a repeated run of the test would otherwise start with the old
    // call count.
    g_timer_seen = Seen();
    Timer t;
    t.enable(5, on_timer, nullptr);
    SingleThread::dispatcher();
    EXPECT_EQ(1, g_timer_seen.calls);
    EXPECT_TRUE(g_timer_seen.on_main);
    EXPECT_EQ(1, g_timer_seen.shared_during);
    EXPECT_EQ(1, t.expired());
}

Seen g_hup_seen;
void on_hup(int) {
    note(&g_hup_seen);
    SemaphoreConfig::p();   // a reconfiguration takes the lock exclusively: must not block
    SemaphoreConfig::v();
    SingleThread::stop();
}

TEST(Dispatcher, SignalHandlerRunsOnTheDispatcherWithoutTheLock) {
    g_main_id = std::this_thread::get_id();
    g_hup_seen = Seen();
    ASSERT_EQ(0, Thread::register_signal_handler(SIGHUP, on_hup));
    kill(getpid(), SIGHUP);
    SingleThread::dispatcher();
    EXPECT_EQ(1, g_hup_seen.calls);
    EXPECT_TRUE(g_hup_seen.on_main);
    // The descriptor and timer tests expect 1 here; a handler must find no reader, or the
    // exclusive p() in on_hup would wait for its own thread.
    EXPECT_EQ(0, g_hup_seen.shared_during);
}

class Child : public Process {
public:
    Seen seen;
    void terminated() override {
        note(&seen);
        SingleThread::stop();
    }
};

TEST(Dispatcher, ChildExitReachesItsOwnerOnTheDispatcherThread) {
    g_main_id = std::this_thread::get_id();
    Child c;
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                    const_cast<char*>("exit 4"), nullptr};
    int fds[3] = {-1, -1, -1};
    ASSERT_GT(c.spawnve(nullptr, 3, fds, "/bin/sh", argv, nullptr), 0);
    SingleThread::dispatcher();
    EXPECT_EQ(1, c.seen.calls);
    EXPECT_TRUE(c.seen.on_main);
    // wait_status() holds the raw wait status, so the 4 from "exit 4" has to be taken out with
    // WEXITSTATUS.
    EXPECT_EQ(4, WEXITSTATUS(c.wait_status()));
}

}  // namespace
