// The reader/writer semaphore behind every Semaphore handle, and the process's
// configuration lock.
//
// A semaphore has a value and a count of shared holders:
//   p()           waits until value > 0 and nobody holds it shared, then value -= 1
//                 (an exclusive hold, or the consumption of one post);
//   pr()          waits until value > 0, then adds one shared hold of the calling thread;
//   v()           gives up one shared hold of the calling thread when it has one; otherwise
//                 value += 1 (the release of an exclusive hold or a post), never above the
//                 semaphore's maximum value. Any thread may release an exclusive hold or
//                 post, so a semaphore made with value 0 works as a signal between threads.
//                 A release by a thread that holds nothing while the semaphore is at its
//                 maximum value changes nothing.
//   v(Thread* t)  as v(), for t's shared hold (a share taken on one thread and given up
//                 on another).
//   pr_promote()  a shared hold that may later be promoted atomically: only one such holder
//                 at a time, and no writer gets in between its promote().
//   promote()     turns the caller's shared hold into an exclusive hold. From a pr_promote()
//                 hold this is atomic; from a plain pr() hold the share is given up first and
//                 the exclusive hold taken after, so another writer may come in between.
//   demote()      turns the caller's exclusive hold into a shared hold without letting a
//                 writer in.
// Readers are not held back by waiting writers (a thread may take a shared hold it already
// has again), except while a promotion is waiting.
#ifndef QVAPI_SEM_INTERNAL_H
#define QVAPI_SEM_INTERNAL_H

class Thread;

class SemInternal {
public:
    // maxValue <= 0: the maximum is the larger of value and 1.
    SemInternal(int value, int maxValue);
    virtual ~SemInternal();

    virtual int p();
    virtual int pr();
    virtual int v();
    virtual int v(Thread* holder);
    virtual int pr_promote();
    virtual int promote();
    virtual int demote();

    // Text for the lock traces: "Unlocked", "Locked Exclusive", "Shared Lock" or
    // "Promotion Pending" (a promotion waiting for the other readers to leave).
    const char* state() const;
    int reader_count() const;          // shared holders now
    int value() const;                 // current value
    int max_value() const;
    int waiters() const;               // threads blocked in p, pr, pr_promote or promote
    int held_shared_by(const Thread* t) const;   // t's shared holds

    // Non-blocking forms: 1 when taken, 0 when it would have to wait.
    int try_p();
    int try_pr();

    struct Impl;
    Impl* lib_;

private:
    SemInternal(const SemInternal&);
    SemInternal& operator=(const SemInternal&);
};

// The process's configuration lock: one semaphore made with (1, 0), shown as
// "Configuration" in the traces. Transactions and the single-threaded dispatcher's
// callbacks hold it shared; reconfiguration and shutdown take it exclusively.
class SemaphoreConfig {
public:
    static SemInternal* implementation();
    static const char* name() { return "Configuration"; }
    static int p() { return implementation()->p(); }
    static int pr() { return implementation()->pr(); }
    static int v() { return implementation()->v(); }
    static int v(Thread* t) { return implementation()->v(t); }
    static int pr_promote() { return implementation()->pr_promote(); }
    static int promote() { return implementation()->promote(); }
    static int demote() { return implementation()->demote(); }
    static const char* state() { return implementation()->state(); }
    static int reader_count() { return implementation()->reader_count(); }
    static int value() { return implementation()->value(); }
};

#endif
