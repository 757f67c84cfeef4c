// A one-shot event: posted once with a code that every waiter receives.
#ifndef QV_THREAD_EVENT_H
#define QV_THREAD_EVENT_H

#include "semaphore.h"
#include "sync_event.h"

class Event : public SynchronizationEvent {
public:
    Event() : lock(1, 0, 0), posted(0), lib_(make_impl()) {}

    // An event that was never posted releases its waiters with -1 on its way out.
    virtual ~Event() {
        lock.p();
        if (!posted) do_post(-1);
        lock.v();
        free_impl();   // waits until the released waiters have left
    }

    virtual void post_ready() {
        lock.p();
        if (!posted) do_post(0);
        lock.v();
    }

    // Deliver code to every waiter (now and later) and set the posted flag. Callers hold
    // the event's lock.
    void do_post(int code);   // platform
    // Wait until posted; returns the code. The control token is given up meanwhile.
    int wait();               // platform
    // As wait(), at most timeout_ms milliseconds: 1 and the code in *code when posted, else 0.
    int wait(int timeout_ms, int* code);   // platform
    int deliveries() const;   // platform: how often a code was delivered (0 or 1)
    int waiters() const;      // platform: threads waiting now

    Semaphore lock;
    int posted;

    struct Impl;
    Impl* lib_;

private:
    static Impl* make_impl();  // platform
    void free_impl();          // platform
    Event(const Event&);
    Event& operator=(const Event&);
};

#endif
