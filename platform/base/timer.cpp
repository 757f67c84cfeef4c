// The deadline heap, its timer thread, and Timer objects.
#include "qvapi/timer.h"

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "qvapi/thread.h"
#include "thread_internal.h"

// Runs callbacks at millisecond deadlines taken from one process-wide, deadline-ordered map. The
// first schedule starts a detached timer thread that sleeps until the earliest deadline; in
// single-threaded mode the program's own loop uses next_timeout_ms and run_expired instead. Timer
// objects sit on top: arm schedules Impl::fire with the Impl as its data, and fire passes on to
// the user's callback. A Timer's mutex may be held while taking the heap's, but is released before
// unschedule, which can wait for a callback.
struct timeval Timer::tod = {0, 0};
struct timeval Timer::window_time = {0, 0};
struct timeval* Timer::select_timer = nullptr;

namespace {

struct Entry {
    long id;
    Timer::Callback cb;
    void* data;
};

struct Heap {
    std::mutex mu;
    std::condition_variable cv;        // wakes the timer thread
    std::condition_variable done_cv;   // a callback finished
    std::multimap<long long, Entry> byDeadline;
    // Leads from an id to its entry in byDeadline; multimap iterators stay valid while other
    // entries come and go. Both maps must change together under mu.
    std::unordered_map<long, std::multimap<long long, Entry>::iterator> byId;
    // Ids start at 1, so 0 can mean not armed or nothing running.
    long next_id = 1;
    long running_id = 0;
    std::thread::id runner;
    bool thread_started = false;
};

Heap& heap() {
    static Heap* h = new Heap;   // lives as long as the process (its thread never ends)
    return *h;
}

// Run every due entry; called without the heap lock.
int run_due(Heap& h) {
    int ran = 0;
    std::unique_lock<std::mutex> lk(h.mu);
    for (;;) {
        if (h.byDeadline.empty()) break;
        auto it = h.byDeadline.begin();
        if (it->first > Timer::now_ms()) break;
        Entry e = it->second;
        // Removed before the callback runs, so from here unschedule can no longer prevent the
        // call.
        h.byId.erase(e.id);
        h.byDeadline.erase(it);
        h.running_id = e.id;
        h.runner = std::this_thread::get_id();
        // The callback runs unlocked so it may schedule or unschedule; the loop then looks up the
        // earliest entry afresh.
        lk.unlock();
        e.cb(e.data);
        ++ran;
        lk.lock();
        h.running_id = 0;
        h.done_cv.notify_all();
    }
    return ran;
}

void timer_thread() {
    Thread::block_signals();
    Heap& h = heap();
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(h.mu);
            if (h.byDeadline.empty()) {
                // No condition is needed: after a spurious wake-up run_due finds nothing due and
                // the loop waits again.
                h.cv.wait(lk);
            } else {
                long long wait = h.byDeadline.begin()->first - Timer::now_ms();
                if (wait > 0) h.cv.wait_for(lk, std::chrono::milliseconds(wait));
            }
        }
        run_due(h);
    }
}

}  // namespace

long long Timer::now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 12 s and 345678901 ns give 12345. The monotonic clock does not jump when the wall clock is
    // set.
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The deadline is an absolute now_ms value, not a delay; one already past is due at once.
long Timer::schedule(long long deadline, Callback cb, void* data) {
    Heap& h = heap();
    std::lock_guard<std::mutex> lk(h.mu);
    long id = h.next_id++;
    auto it = h.byDeadline.emplace(deadline, Entry{id, cb, data});
    h.byId[id] = it;
    if (!qv_thread_internal::single_threaded() && !h.thread_started) {
        h.thread_started = true;
        std::thread(timer_thread).detach();
    }
    // The new entry may be earlier than the one the timer thread is sleeping for.
    h.cv.notify_all();
    return id;
}

// Returns 1 if the entry was removed before it ran, 0 if it is unknown, running or finished.
int Timer::unschedule(long id) {
    Heap& h = heap();
    std::unique_lock<std::mutex> lk(h.mu);
    auto it = h.byId.find(id);
    if (it != h.byId.end()) {
        h.byDeadline.erase(it->second);
        h.byId.erase(it);
        return 1;
    }
    // Running now on another thread: wait until it is over, so its data may be freed.
    while (h.running_id == id && h.runner != std::this_thread::get_id()) h.done_cv.wait(lk);
    return 0;
}

int Timer::next_timeout_ms() {
    Heap& h = heap();
    std::lock_guard<std::mutex> lk(h.mu);
    // -1 means nothing is scheduled, which poll takes as no timeout.
    if (h.byDeadline.empty()) return -1;
    long long wait = h.byDeadline.begin()->first - now_ms();
    if (wait < 0) wait = 0;
    if (wait > 0x7fffffff) wait = 0x7fffffff;
    return static_cast<int>(wait);
}

int Timer::run_expired() { return run_due(heap()); }

int Timer::pending() {
    Heap& h = heap();
    std::lock_guard<std::mutex> lk(h.mu);
    return static_cast<int>(h.byDeadline.size());
}

struct Timer::Impl {
    std::mutex mu;
    long id = 0;
    int expired = 0;
    Callback cb = nullptr;
    void* data = nullptr;
    int wake_on_cancel = 0;
    static void fire(void* p) {
        Timer::Impl* t = static_cast<Timer::Impl*>(p);
        Callback cb;
        void* data;
        {
            std::lock_guard<std::mutex> lk(t->mu);
            t->id = 0;
            t->expired = 1;
            // Copied so the callback runs without the mutex and can re-arm its own timer.
            cb = t->cb;
            data = t->data;
        }
        if (cb) cb(data);
    }
};

Timer::Timer() : lib_(new Impl) {}

Timer::~Timer() {
    long id;
    {
        std::lock_guard<std::mutex> lk(lib_->mu);
        id = lib_->id;
        lib_->id = 0;
    }
    if (id) unschedule(id);
    delete lib_;
}

static int arm(Timer::Impl* t, int ms, Timer::Callback cb, void* data, int wake) {
    // A negative delay is refused and leaves an existing timer running.
    if (ms < 0) return 0;
    long old;
    {
        std::lock_guard<std::mutex> lk(t->mu);
        old = t->id;
        t->id = 0;
    }
    if (old) Timer::unschedule(old);
    std::lock_guard<std::mutex> lk(t->mu);
    t->cb = cb;
    t->data = data;
    t->wake_on_cancel = wake;
    t->expired = 0;
    // Scheduled with the mutex held, so with a delay of 0 fire waits until the id is stored.
    // Otherwise it could clear the id first and leave a finished one behind.
    t->id = Timer::schedule(Timer::now_ms() + ms, Timer::Impl::fire, t);
    return 1;
}

int Timer::enable(int ms, Callback cb, void* data) { return arm(lib_, ms, cb, data, 0); }

int Timer::enable_waking(int ms, Callback cb, void* data) { return arm(lib_, ms, cb, data, 1); }

int Timer::cancel() {
    long id;
    Callback cb;
    void* data;
    int wake;
    {
        std::lock_guard<std::mutex> lk(lib_->mu);
        id = lib_->id;
        lib_->id = 0;
        lib_->expired = 0;
        cb = lib_->cb;
        data = lib_->data;
        wake = lib_->wake_on_cancel;
    }
    if (!id) return 0;
    int cancelled = unschedule(id);
    // A waking timer calls its callback here, on the cancelling thread, but only if the entry was
    // removed before it fired.
    if (cancelled && wake && cb) cb(data);
    return cancelled;
}

int Timer::expired() const {
    std::lock_guard<std::mutex> lk(lib_->mu);
    return lib_->expired;
}

int Timer::armed() const {
    std::lock_guard<std::mutex> lk(lib_->mu);
    return lib_->id != 0;
}

void Timer::delay(int ms) {
    if (ms <= 0) return;
    Thread::ControlYield yield;
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // nanosleep stores the remaining time in ts, so after a signal only the rest is slept.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}
