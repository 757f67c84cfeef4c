// Reader/writer lock handle and the trace lines of every named lock operation.
#ifndef QV_THREAD_SEMAPHORE_H
#define QV_THREAD_SEMAPHORE_H

#include <atomic>

#include "qvapi/base/dprintf.h"
#include "qvapi/sem_internal.h"
#include "sync_event.h"

class Thread;

class Semaphore : public SynchronizationEvent {
public:
    typedef int sem_type;

    // Describes the implementation: initial value, maximum value (0: the larger of the value
    // and 1), kind (only 0 is used). (1, 0, 0) is a lock; (0, 0, 0) a signal for another
    // thread. The implementation is made on first use: records decoded by the thousands
    // carry locks that most of them never take.
    Semaphore(int value, int maxValue, sem_type type)
        : implementation(this), initial_value_(value), max_value_(maxValue), impl_(nullptr)
    {
    }
    virtual ~Semaphore() { delete impl_.load(std::memory_order_acquire); }

    virtual void post_ready() { v(); }
    virtual int p() { return impl()->p(); }
    virtual int pr() { return impl()->pr(); }
    virtual int v() { return impl()->v(); }
    virtual int v(Thread* t) { return impl()->v(t); }
    virtual int pr_promote() { return impl()->pr_promote(); }
    virtual int promote() { return impl()->promote(); }
    virtual int demote() { return impl()->demote(); }

    const char* state() const { return impl()->state(); }
    int reader_count() const { return impl()->reader_count(); }
    int value() const { return impl()->value(); }

    // The implementation, made by the first caller (threads racing here agree on one).
    SemInternal* impl() const
    {
        SemInternal* s = impl_.load(std::memory_order_acquire);
        return s != nullptr ? s : make_impl();
    }
    // `sem.implementation` reads as the implementation pointer.
    class ImplRef {
    public:
        explicit ImplRef(const Semaphore* s) : s_(s) {}
        operator SemInternal*() const { return s_->impl(); }
        SemInternal* operator->() const { return s_->impl(); }
    private:
        const Semaphore* s_;
    };
    const ImplRef implementation;
    // 1 once the implementation exists (tests of the lazy creation).
    bool has_impl() const { return impl_.load(std::memory_order_acquire) != nullptr; }

private:
    SemInternal* make_impl() const;   // platform
    int initial_value_;
    int max_value_;
    mutable std::atomic<SemInternal*> impl_;

    Semaphore(const Semaphore&);
    Semaphore& operator=(const Semaphore&);
};

// Lock trace lines (D_LOCKING): the holder's function signature, the lock's name, the
// implementation's state text and its count of shared holders.
#define QV_LOCK_READ_ATTEMPT \
    "LOCK: (%s) Attempting to lock %s for read.  Current state is %s, %d shared locks\n"
#define QV_LOCK_WRITE_ATTEMPT \
    "LOCK: (%s) Attempting to lock %s for write.  Current state is %s, %d shared locks\n"
#define QV_LOCK_READ_GOT "%s : Got %s read lock.  state = %s, %d shared locks\n"
#define QV_LOCK_WRITE_GOT "%s : Got %s write lock.  state = %s, %d shared locks\n"
#define QV_LOCK_RELEASE "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n"

inline void qv_lock_trace(const char* fmt, const char* fn, const char* name, const SemInternal* s) {
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, fmt, fn, name, s->state(), s->reader_count());
}

// Take or release a named lock with its trace lines; the lock is taken and released whether
// the lines go out or not.
inline void qv_write_lock(Semaphore& s, const char* fn, const char* name) {
    qv_lock_trace(QV_LOCK_WRITE_ATTEMPT, fn, name, s.impl());
    s.p();
    qv_lock_trace(QV_LOCK_WRITE_GOT, fn, name, s.impl());
}
inline void qv_read_lock(Semaphore& s, const char* fn, const char* name) {
    qv_lock_trace(QV_LOCK_READ_ATTEMPT, fn, name, s.impl());
    s.pr();
    qv_lock_trace(QV_LOCK_READ_GOT, fn, name, s.impl());
}
inline void qv_release_lock(Semaphore& s, const char* fn, const char* name) {
    qv_lock_trace(QV_LOCK_RELEASE, fn, name, s.impl());
    s.v();
}
// The same for the configuration lock and other bare implementations.
inline void qv_write_lock(SemInternal* s, const char* fn, const char* name) {
    qv_lock_trace(QV_LOCK_WRITE_ATTEMPT, fn, name, s);
    s->p();
    qv_lock_trace(QV_LOCK_WRITE_GOT, fn, name, s);
}
inline void qv_read_lock(SemInternal* s, const char* fn, const char* name) {
    qv_lock_trace(QV_LOCK_READ_ATTEMPT, fn, name, s);
    s->pr();
    qv_lock_trace(QV_LOCK_READ_GOT, fn, name, s);
}
inline void qv_release_lock(SemInternal* s, const char* fn, const char* name) {
    qv_lock_trace(QV_LOCK_RELEASE, fn, name, s);
    s->v();
}

// The caller's signature as the traces show it ("virtual void IntervalTimer::post_ready()").
#define QV_WRITE_LOCK(sem, name) qv_write_lock((sem), __PRETTY_FUNCTION__, (name))
#define QV_READ_LOCK(sem, name) qv_read_lock((sem), __PRETTY_FUNCTION__, (name))
#define QV_RELEASE_LOCK(sem, name) qv_release_lock((sem), __PRETTY_FUNCTION__, (name))

#endif
