// The waiting side of Event.
#include "event.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "qvapi/thread.h"

struct Event::Impl {
    std::mutex mu;
    std::condition_variable cv;
    int posted = 0;
    int code = 0;
    int deliveries = 0;
    int waiting = 0;
};

Event::Impl* Event::make_impl() { return new Impl; }

// Blocks until the last waiter has left, since waiters still use the mutex and the counters after
// waking. The lock is released first because a locked mutex must not be destroyed.
void Event::free_impl() {
    std::unique_lock<std::mutex> lk(lib_->mu);
    lib_->cv.wait(lk, [this] { return lib_->waiting == 0; });
    lk.unlock();
    delete lib_;
    lib_ = nullptr;
}

void Event::do_post(int code) {
    std::lock_guard<std::mutex> lk(lib_->mu);
    lib_->code = code;
    lib_->posted = 1;
    ++lib_->deliveries;
    posted = 1;
    lib_->cv.notify_all();
}

// The wait leaves posted set, so later waits return at once with the latest code. yield is
// declared before lk and so ends after the mutex is released.
int Event::wait() {
    int code = 0;
    Thread::ControlYield yield;
    std::unique_lock<std::mutex> lk(lib_->mu);
    ++lib_->waiting;
    lib_->cv.wait(lk, [this] { return lib_->posted != 0; });
    code = lib_->code;
    --lib_->waiting;
    lib_->cv.notify_all();
    return code;
}

// Returns 1 if posted, 0 on timeout, when *code is left alone. A negative timeout counts as 0 and
// just tests the state.
int Event::wait(int timeout_ms, int* code) {
    Thread::ControlYield yield;
    std::unique_lock<std::mutex> lk(lib_->mu);
    ++lib_->waiting;
    bool got = lib_->cv.wait_for(lk, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms),
                                 [this] { return lib_->posted != 0; });
    if (got && code) *code = lib_->code;
    --lib_->waiting;
    lib_->cv.notify_all();
    return got ? 1 : 0;
}

int Event::deliveries() const {
    std::lock_guard<std::mutex> lk(lib_->mu);
    return lib_->deliveries;
}

int Event::waiters() const {
    std::lock_guard<std::mutex> lk(lib_->mu);
    return lib_->waiting;
}
