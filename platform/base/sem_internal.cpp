// Reader/writer semaphore: one mutex, one condition variable, per-thread shared holds.
#include "qvapi/sem_internal.h"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "qvapi/thread.h"

struct SemInternal::Impl {
    mutable std::mutex mu;
    std::condition_variable cv;
    int value = 0;
    int max = 1;
    int shared = 0;
    int waiting = 0;
    Thread* upgrader = nullptr;       // holder of the pr_promote share
    int promoting = 0;                // a promote() is waiting for the readers to leave
    // Shares held per thread. Few threads share one semaphore at a time: a short list that
    // keeps its storage costs no allocation per share, where a hash map made a node each time.
    std::vector<std::pair<Thread*, int>> holds;

    std::pair<Thread*, int>* find_hold(const Thread* t) {
        for (auto& h : holds)
            if (h.first == t) return &h;
        return nullptr;
    }
    void add_share(Thread* t) {
        ++shared;
        if (auto* h = find_hold(t)) ++h->second;
        else holds.emplace_back(t, 1);
    }
    bool drop_share(Thread* t) {
        auto* h = find_hold(t);
        if (h == nullptr) return false;
        bool gone = --h->second == 0;
        if (gone) {
            *h = holds.back();
            holds.pop_back();
        }
        --shared;
        if (upgrader == t && gone) upgrader = nullptr;
        return true;
    }
    // Must be called with mu held.
    int release(Thread* t) {
        if (t && drop_share(t)) { cv.notify_all(); return 0; }
        if (value < max) { ++value; cv.notify_all(); return 0; }
        return 0;   // a release of nothing held: nothing changes
    }
    // A thread that has to wait gives up the control token meanwhile (the holder it waits for
    // may need the token to get on), and takes it again once it holds the semaphore and has
    // let go of the mutex: Regain is declared before the lock so it runs after its release.
    struct Regain {
        bool had = false;
        ~Regain() { if (had) Thread::gainControl(); }
    };
    template <class Pred> void wait(std::unique_lock<std::mutex>& lk, Pred pred, Regain& r) {
        if (pred()) return;
        if (Thread::holdsControl()) r.had = Thread::loseControl() != 0;
        ++waiting;
        cv.wait(lk, pred);
        --waiting;
    }
};

SemInternal::SemInternal(int value, int maxValue) : lib_(new Impl) {
    lib_->value = value < 0 ? 0 : value;
    lib_->max = maxValue > 0 ? maxValue : (lib_->value > 1 ? lib_->value : 1);
    if (lib_->value > lib_->max) lib_->value = lib_->max;
}

SemInternal::~SemInternal() { delete lib_; }

int SemInternal::p() {
    Impl::Regain regain;
    std::unique_lock<std::mutex> lk(lib_->mu);
    Impl* m = lib_;
    m->wait(lk, [m] { return m->value > 0 && m->shared == 0; }, regain);
    --m->value;
    return 0;
}

int SemInternal::pr() {
    Thread* self = Thread::self();
    Impl::Regain regain;
    std::unique_lock<std::mutex> lk(lib_->mu);
    Impl* m = lib_;
    m->wait(lk, [m] { return m->value > 0 && !m->promoting; }, regain);
    m->add_share(self);
    return 0;
}

int SemInternal::v() { return v(Thread::self()); }

int SemInternal::v(Thread* holder) {
    std::lock_guard<std::mutex> lk(lib_->mu);
    return lib_->release(holder ? holder : Thread::self());
}

int SemInternal::pr_promote() {
    Thread* self = Thread::self();
    Impl::Regain regain;
    std::unique_lock<std::mutex> lk(lib_->mu);
    Impl* m = lib_;
    m->wait(lk, [m] { return m->value > 0 && !m->promoting && m->upgrader == nullptr; }, regain);
    m->add_share(self);
    m->upgrader = self;
    return 0;
}

int SemInternal::promote() {
    Thread* self = Thread::self();
    Impl::Regain regain;
    std::unique_lock<std::mutex> lk(lib_->mu);
    Impl* m = lib_;
    if (m->upgrader == self) {
        // Atomic: new readers wait while the promotion is pending; no writer can enter,
        // because this thread's share keeps the shared count above 0.
        m->promoting = 1;
        m->wait(lk, [m] { return m->shared == 1 && m->value > 0; }, regain);
        m->promoting = 0;
        m->drop_share(self);
        m->upgrader = nullptr;
        --m->value;
        m->cv.notify_all();
        return 0;
    }
    m->drop_share(self);
    m->cv.notify_all();
    m->wait(lk, [m] { return m->value > 0 && m->shared == 0; }, regain);
    --m->value;
    return 0;
}

int SemInternal::demote() {
    Thread* self = Thread::self();
    std::lock_guard<std::mutex> lk(lib_->mu);
    if (lib_->value < lib_->max) ++lib_->value;
    lib_->add_share(self);
    lib_->cv.notify_all();
    return 0;
}

int SemInternal::try_p() {
    std::lock_guard<std::mutex> lk(lib_->mu);
    if (lib_->value > 0 && lib_->shared == 0) { --lib_->value; return 1; }
    return 0;
}

int SemInternal::try_pr() {
    Thread* self = Thread::self();
    std::lock_guard<std::mutex> lk(lib_->mu);
    if (lib_->value > 0 && !lib_->promoting) { lib_->add_share(self); return 1; }
    return 0;
}

const char* SemInternal::state() const {
    std::lock_guard<std::mutex> lk(lib_->mu);
    if (lib_->promoting) return "Promotion Pending";
    if (lib_->shared > 0) return "Shared Lock";
    if (lib_->value <= 0) return "Locked Exclusive";
    return "Unlocked";
}

int SemInternal::reader_count() const {
    std::lock_guard<std::mutex> lk(lib_->mu);
    return lib_->shared;
}

int SemInternal::value() const {
    std::lock_guard<std::mutex> lk(lib_->mu);
    return lib_->value;
}

int SemInternal::max_value() const { return lib_->max; }

int SemInternal::waiters() const {
    std::lock_guard<std::mutex> lk(lib_->mu);
    return lib_->waiting;
}

int SemInternal::held_shared_by(const Thread* t) const {
    std::lock_guard<std::mutex> lk(lib_->mu);
    const auto* h = lib_->find_hold(t);
    return h == nullptr ? 0 : h->second;
}

SemInternal* SemaphoreConfig::implementation() {
    static SemInternal* config = new SemInternal(1, 0);   // lives as long as the process
    return config;
}
