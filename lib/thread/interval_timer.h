// The base of the periodic timers: IntervalAction() runs on the timer's own thread every
// interval milliseconds, at once after wakeup(), and not at all while the interval is 0.
#ifndef QV_THREAD_INTERVAL_TIMER_H
#define QV_THREAD_INTERVAL_TIMER_H

#include "qvapi/base/dprintf.h"
#include "semaphore.h"
#include "sync_event.h"

class IntervalTimer : public SynchronizationEvent {
public:
    IntervalTimer() : interval_ms(0), synch(0, 0, 0), lib_(0) {}
    // Stops the timer's thread. Owners stop the timer (update_interval(0)) and wait for it
    // (wait_till_inactive()) before a derived timer is destroyed.
    virtual ~IntervalTimer();   // platform

    // The deadline ran out or the timer was woken: release the thread's semaphore.
    virtual void post_ready() {
        if (dprintf_flag_is_set(D_LOCKING))
            dprintfx(D_LOCKING, QV_LOCK_RELEASE, "virtual void IntervalTimer::post_ready()",
                     "interval timer synch", synch.implementation->state(),
                     synch.implementation->reader_count());
        synch.v();
    }
    // New interval in milliseconds, counted from now; 0 stops the timer.
    virtual void update_interval(int ms);   // platform
    // Nonzero: IntervalAction() runs holding the control token.
    virtual int lock_needed() { return 0; }
    virtual void IntervalAction() = 0;

    void wakeup();               // platform: run IntervalAction() at once
    void wait_till_inactive();   // platform: wait until IntervalAction() is not running
    int interval() const;        // platform
    int firings() const;         // platform: how often IntervalAction() has run

    int interval_ms;
    Semaphore synch;             // "interval timer synch"

    struct Impl;
    Impl* lib_;

private:
    IntervalTimer(const IntervalTimer&);
    IntervalTimer& operator=(const IntervalTimer&);
};

#endif
