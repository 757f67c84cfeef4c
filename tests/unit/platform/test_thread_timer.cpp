// Threads, the control token, origin records, signals, timers, events and interval timers.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include "event.h"
#include "interval_timer.h"
#include "qvapi/thread.h"
#include "qvapi/timer.h"
#include "timer_mgr.h"

namespace {

// Tests the condition about every 2 ms on a clock that system time changes do not affect. After
// the deadline it asks once more, so a condition that came true during the last sleep still
// counts.
bool poll_until(const std::function<bool()>& pred, int limit_ms = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::atomic<int> g_body_runs{0};
// Holds every blocking_body thread until it is set, so a test that uses it must clear it before
// starting one.
std::atomic<int> g_release{0};

void counting_body(void* a, void* b) {
    *static_cast<std::atomic<int>*>(a) += *static_cast<int*>(b);
    // Raised after the sum is updated, so a test that sees the new count can rely on the sum.
    ++g_body_runs;
}

void blocking_body(void*, void*) {
    while (!g_release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(Thread, StartRunsBodyWithBothArgumentsAndCountsRunningThreads) {
    std::atomic<int> sum{0};
    int add = 5;
    char name[] = "adder";
    // The counter is shared by the whole process, so the test compares against its value at the
    // start.
    int before = g_body_runs.load();
    int n = Thread::start(ThreadAttrs::defaults(), counting_body, &sum, &add, 0, name);
    ASSERT_GE(n, 0);
    ASSERT_TRUE(poll_until([&] { return g_body_runs.load() == before + 1; }));
    EXPECT_EQ(5, sum.load());
    // The running count may drop only some time after the body has finished, so it is polled
    // rather than read once.
    EXPECT_TRUE(poll_until([] { return Thread::active_thread_count() == 0; }));
}

TEST(Thread, StartRefusesBeyondThreadLimit) {
    EXPECT_EQ(512, Thread::thread_limit());
    Thread::set_thread_limit(1);
    g_release = 0;
    char name[] = "blocker";
    int first = Thread::start(ThreadAttrs::defaults(), blocking_body, nullptr, nullptr, 0, name);
    ASSERT_GE(first, 0);
    Thread::synchronize();
    EXPECT_EQ(1, Thread::active_thread_count());
    int second = Thread::start(ThreadAttrs::defaults(), blocking_body, nullptr, nullptr, 0, name);
    // A start over the limit fails at once with a negative errno value; it does not wait for a
    // free place.
    EXPECT_EQ(-EAGAIN, second);
    // The blocked thread has to end and the limit go back to 512, or later tests in this process
    // would inherit both.
    g_release = 1;
    EXPECT_TRUE(poll_until([] { return Thread::active_thread_count() == 0; }));
    Thread::set_thread_limit(512);
}

// Six threads make 2000 rounds each. The inside counter must read 1 right after its increment; a
// higher value means that two threads held the token together. The token is not counted: the
// second gainControl returns 0, and a single loseControl still releases it.
TEST(Thread, ControlTokenSerialisesHolders) {
    std::atomic<int> inside{0};
    std::atomic<int> overlap{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 6; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                Thread::gainControl();
                EXPECT_EQ(0, Thread::gainControl());   // already held: kept
                if (++inside != 1) ++overlap;
                --inside;
                EXPECT_EQ(1, Thread::loseControl());
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(0, overlap.load());
}

TEST(Thread, LoseControlWithoutHoldingIsANoOp) {
    EXPECT_EQ(0, Thread::holdsControl());
    EXPECT_EQ(0, Thread::loseControl());
    EXPECT_EQ(1, Thread::gainControl());
    // Another thread can still not take it: the no-op released nothing.
    std::atomic<int> got{0};
    std::thread other([&] {
        // This thread does not hold the token, so the call must not release the main thread's
        // hold. The gainControl after it then blocks until the main thread lets go.
        Thread::loseControl();
        Thread::gainControl();
        got = 1;
        Thread::loseControl();
    });
    // Gives the other thread time to take the token wrongly. A slow start can only hide such an
    // error, not make correct code fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(0, got.load());
    EXPECT_EQ(1, Thread::loseControl());
    other.join();
    EXPECT_EQ(1, got.load());
}

TEST(Thread, ControlYieldGivesTheTokenUpWhileWaiting) {
    Thread::gainControl();
    std::atomic<int> got{0};
    std::thread other([&] {
        Thread::gainControl();
        got = 1;
        Thread::loseControl();
    });
    {
        // The token is given up for the length of this block and taken back at its end. Without
        // that, the other thread could not set got and the poll would run out.
        Thread::ControlYield yield;
        EXPECT_EQ(0, Thread::holdsControl());
        EXPECT_TRUE(poll_until([&] { return got.load() == 1; }));
    }
    EXPECT_EQ(1, Thread::holdsControl());
    Thread::loseControl();
    other.join();
}

TEST(Thread, OriginRecordIsPerThread) {
    ASSERT_NE(nullptr, Thread::origin_thread);
    EXPECT_EQ(Thread::origin_thread, Thread::self());
    int fake_machine = 0;
    // Only the address of fake_machine is stored and compared, so an int can stand in for a
    // Machine.
    Thread::self()->set_origin(nullptr, reinterpret_cast<Machine*>(&fake_machine), nullptr);
    Thread* other_record = nullptr;
    // Starts as a non-null value, so finding nullptr later proves that the thread read its own,
    // empty record.
    Machine* other_peer = reinterpret_cast<Machine*>(1);
    std::thread t([&] {
        other_record = Thread::self();
        other_peer = other_record->peer;
    });
    t.join();
    EXPECT_NE(Thread::origin_thread, other_record);
    EXPECT_EQ(nullptr, other_peer);
    EXPECT_EQ(reinterpret_cast<Machine*>(&fake_machine), Thread::self()->peer);
    // Removes the pointer to the local fake_machine from the record before that variable goes
    // away.
    Thread::self()->clear_origin();
}

std::atomic<int> g_usr1{0};
std::atomic<bool> g_usr1_on_main{false};
pid_t g_main_tid = 0;

// Notes whether it ran on the origin thread, which the test uses to show that handlers run
// elsewhere. It touches only atomics, as the test thread reads them at the same time.
void on_usr1(int sig) {
    if (sig == SIGUSR1) ++g_usr1;
    if (Thread::self() == Thread::origin_thread) g_usr1_on_main = true;
}

TEST(Thread, RegisteredHandlerRunsOnTheSignalThread) {
    int before = Thread::signal_registrations(SIGUSR1);
    ASSERT_EQ(0, Thread::register_signal_handler(SIGUSR1, on_usr1));
    EXPECT_EQ(before + 1, Thread::signal_registrations(SIGUSR1));
    EXPECT_EQ(on_usr1, Thread::signal_handler(SIGUSR1));
    // SIGKILL cannot be caught, so its registration is refused.
    EXPECT_EQ(-EINVAL, Thread::register_signal_handler(SIGKILL, on_usr1));
    kill(getpid(), SIGUSR1);
    ASSERT_TRUE(poll_until([] { return g_usr1.load() == 1; }));
    EXPECT_FALSE(g_usr1_on_main.load());
    // Sent from a thread that blocks it (started by the library): still handled.
    char name[] = "sender";
    Thread::start(ThreadAttrs::defaults(),
                  [](void*, void*) { kill(getpid(), SIGUSR1); }, nullptr, nullptr, 0, name);
    EXPECT_TRUE(poll_until([] { return g_usr1.load() == 2; }));
}

TEST(Timer, CallbackRunsOnceAndCancelStopsIt) {
    std::atomic<int> fired{0};
    Timer t;
    ASSERT_EQ(1, t.enable(5, [](void* d) { ++*static_cast<std::atomic<int>*>(d); }, &fired));
    ASSERT_TRUE(poll_until([&] { return fired.load() == 1; }));
    EXPECT_EQ(1, t.expired());
    EXPECT_EQ(0, t.armed());

    Timer c;
    // The delay is far longer than the test, so only cancel() can end this timer and fired has to
    // stay at 1.
    c.enable(60 * 60 * 1000, [](void* d) { ++*static_cast<std::atomic<int>*>(d); }, &fired);
    EXPECT_EQ(1, c.armed());
    EXPECT_EQ(1, c.cancel());
    EXPECT_EQ(0, c.armed());
    EXPECT_EQ(0, c.expired());
    // A negative delay is refused with 0, where a successful enable returns 1.
    EXPECT_EQ(0, t.enable(-1, nullptr, nullptr));
}

// wait() returns 0 both when the timer runs out and when it is cancelled, so the caller has to ask
// expired() to tell the two apart.
TEST(Timer, EventFormTellsRunOutFromCancelled) {
    Event ran_out;
    Timer t;
    t.enable(5, &ran_out);
    EXPECT_EQ(0, ran_out.wait());
    EXPECT_EQ(1, t.expired());

    Event cancelled;
    Timer c;
    c.enable(60 * 60 * 1000, &cancelled);
    std::thread waker([&] {
        // Cancels only once the main thread is waiting, so the cancel has to wake a blocked
        // waiter.
        poll_until([&] { return cancelled.waiters() == 1; });
        c.cancel();
    });
    EXPECT_EQ(0, cancelled.wait());   // woken by the cancel
    EXPECT_EQ(0, c.expired());
    waker.join();
}

TEST(TimerMgr, ReadyAndRefetchTod) {
    TimerMgr mgr;
    Timer::select_timer = nullptr;
    mgr.ready();
    EXPECT_EQ(&Timer::window_time, Timer::select_timer);
    // Zeroed first so that an old value cannot pass; the bound below is in seconds since 1970 and
    // lies behind any correctly set clock.
    Timer::tod.tv_sec = 0;
    mgr.refetchTod();
    EXPECT_GT(Timer::tod.tv_sec, 1600000000);
}

// The second post is absorbed by the first: one delivery is counted, and a wait that begins
// afterwards returns at once with code 0.
TEST(Event, PostingTwiceDeliversZeroOnce) {
    Event e;
    e.post_ready();
    e.post_ready();
    EXPECT_EQ(1, e.posted);
    EXPECT_EQ(1, e.deliveries());
    EXPECT_EQ(0, e.wait());
}

TEST(Event, DestroyedUnpostedEventWakesItsWaitersWithMinusOne) {
    Event* e = new Event;
    // 100 is neither a posted code nor the -1 of destruction, so a result that was never written
    // shows up.
    std::atomic<int> results[2] = {{100}, {100}};
    std::thread w1([&] { results[0] = e->wait(); });
    std::thread w2([&] { results[1] = e->wait(); });
    // Both threads must be inside wait() before the delete, or one could call it on a freed event.
    ASSERT_TRUE(poll_until([&] { return e->waiters() == 2; }));
    delete e;
    w1.join();
    w2.join();
    EXPECT_EQ(-1, results[0].load());
    EXPECT_EQ(-1, results[1].load());
}

TEST(Event, DestroyingAPostedEventDeliversNothingMore) {
    Event* e = new Event;
    e->do_post(7);
    EXPECT_EQ(7, e->wait());
    EXPECT_EQ(1, e->deliveries());
    delete e;   // no -1 delivery (would show as a second delivery before the free)
}

// A timed wait returns 0 on timeout and leaves the code alone, so 99 survives. Once 3 is posted it
// returns 1 and stores 3.
TEST(Event, TimedWait) {
    Event e;
    int code = 99;
    EXPECT_EQ(0, e.wait(1, &code));
    EXPECT_EQ(99, code);
    e.do_post(3);
    EXPECT_EQ(1, e.wait(1, &code));
    EXPECT_EQ(3, code);
}

class CountingTimer : public IntervalTimer {
public:
    std::atomic<int> runs{0};
    void IntervalAction() override { ++runs; }
};

TEST(IntervalTimer, FiresAtItsIntervalAndStopsAtZero) {
    CountingTimer t;
    EXPECT_EQ(0, t.lock_needed());
    t.update_interval(10);
    ASSERT_TRUE(poll_until([&] { return t.runs.load() >= 3; }));
    t.update_interval(0);
    // Setting the interval to 0 does not end an action already under way. This wait has to come
    // before the count is read, and before the timer is destroyed.
    t.wait_till_inactive();
    int stopped_at = t.runs.load();
    // A second timer as the clock: while it fires five times at a longer interval, a
    // stopped first timer must not run again.
    CountingTimer clock;
    clock.update_interval(15);
    ASSERT_TRUE(poll_until([&] { return clock.runs.load() >= 5; }));
    EXPECT_EQ(stopped_at, t.runs.load());
    clock.update_interval(0);
    clock.wait_till_inactive();
}

TEST(IntervalTimer, WakeupRunsAtOnce) {
    CountingTimer t;
    // An interval this long cannot elapse during the test, so each run counted below comes from
    // wakeup().
    t.update_interval(60 * 60 * 1000);
    EXPECT_EQ(0, t.runs.load());
    t.wakeup();
    ASSERT_TRUE(poll_until([&] { return t.runs.load() == 1; }));
    t.wakeup();
    ASSERT_TRUE(poll_until([&] { return t.runs.load() == 2; }));
    // Waking the timer early leaves its interval as it was.
    EXPECT_EQ(60 * 60 * 1000, t.interval());
    t.update_interval(0);
    t.wait_till_inactive();
}

// An action that the test can hold open: entered tells that it has begun, release lets it go on,
// and left is set as its last step.
class SlowTimer : public IntervalTimer {
public:
    std::atomic<int> entered{0};
    std::atomic<int> release{0};
    std::atomic<int> left{0};
    void IntervalAction() override {
        entered = 1;
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        left = 1;
    }
};

TEST(IntervalTimer, WaitTillInactiveWaitsForARunningAction) {
    SlowTimer t;
    // Runs the action although no interval has been set.
    t.wakeup();
    ASSERT_TRUE(poll_until([&] { return t.entered.load() == 1; }));
    t.update_interval(0);
    // The release has to come from another thread, because this one is blocked in
    // wait_till_inactive(). Finding left at 1 afterwards shows that the wait lasted until the
    // action's last step.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        t.release = 1;
    });
    t.wait_till_inactive();
    EXPECT_EQ(1, t.left.load());
    releaser.join();
}

}  // namespace
