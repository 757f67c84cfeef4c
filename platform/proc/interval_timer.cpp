// The thread of an interval timer: it waits on "interval timer synch", runs IntervalAction()
// and arms the next deadline.
#include "interval_timer.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "qvapi/thread.h"
#include "qvapi/timer.h"

struct IntervalTimer::Impl {
    std::mutex mu;
    std::condition_variable cv;
    Timer deadline;
    std::thread worker;
    std::thread::id worker_id;
    int active = 0;
    int stopping = 0;
    int wake = 0;
    int firings = 0;
    int orphaned = 0;   // the timer was destroyed by its own action
};

namespace {

std::mutex g_make_mu;

void post_timer(void* data) { static_cast<IntervalTimer*>(data)->post_ready(); }

void run_timer(IntervalTimer* t, IntervalTimer::Impl* m) {
    Thread::block_signals();
    for (;;) {
        t->synch.p();
        {
            std::lock_guard<std::mutex> lk(m->mu);
            if (m->stopping) break;
            if (t->interval_ms <= 0 && !m->wake) continue;
            m->wake = 0;
            m->active = 1;
        }
        int needs = t->lock_needed();
        if (needs) Thread::gainControl();
        t->IntervalAction();
        if (needs) Thread::loseControl();
        {
            std::unique_lock<std::mutex> lk(m->mu);
            if (m->orphaned) {
                lk.unlock();
                delete m;
                return;
            }
            m->active = 0;
            ++m->firings;
            if (t->interval_ms > 0 && !m->stopping && !m->wake)
                m->deadline.enable(t->interval_ms, post_timer, t);
            m->cv.notify_all();
        }
    }
}

// Make the timer's state and thread on first use.
IntervalTimer::Impl* ensure(IntervalTimer* t) {
    std::lock_guard<std::mutex> lk(g_make_mu);
    if (!t->lib_) {
        t->lib_ = new IntervalTimer::Impl;
        t->lib_->worker = std::thread(run_timer, t, t->lib_);
        t->lib_->worker_id = t->lib_->worker.get_id();
    }
    return t->lib_;
}

}  // namespace

IntervalTimer::~IntervalTimer() {
    Impl* m = lib_;
    if (!m) return;
    {
        std::lock_guard<std::mutex> lk(m->mu);
        m->stopping = 1;
    }
    m->deadline.cancel();
    synch.v();
    if (m->worker_id == std::this_thread::get_id()) {
        // Destroyed by its own action: the thread frees the state when the action returns.
        std::lock_guard<std::mutex> lk(m->mu);
        m->orphaned = 1;
        m->worker.detach();
        lib_ = nullptr;
        return;
    }
    m->worker.join();
    delete m;
    lib_ = nullptr;
}

void IntervalTimer::update_interval(int ms) {
    if (ms < 0) ms = 0;
    Impl* m = ensure(this);
    std::lock_guard<std::mutex> lk(m->mu);
    interval_ms = ms;
    if (ms == 0) {
        m->deadline.cancel();
        return;
    }
    // While the action runs, its end arms the next deadline with the new interval.
    if (!m->active) m->deadline.enable(ms, post_timer, this);
}

void IntervalTimer::wakeup() {
    Impl* m = ensure(this);
    {
        std::lock_guard<std::mutex> lk(m->mu);
        m->wake = 1;
    }
    m->deadline.cancel();
    post_ready();
}

void IntervalTimer::wait_till_inactive() {
    Impl* m = lib_;
    if (!m) return;
    if (m->worker_id == std::this_thread::get_id()) return;
    Thread::ControlYield yield;
    std::unique_lock<std::mutex> lk(m->mu);
    m->cv.wait(lk, [m] { return m->active == 0; });
}

int IntervalTimer::interval() const {
    if (!lib_) return interval_ms;
    std::lock_guard<std::mutex> lk(lib_->mu);
    return interval_ms;
}

int IntervalTimer::firings() const {
    if (!lib_) return 0;
    std::lock_guard<std::mutex> lk(lib_->mu);
    return lib_->firings;
}
