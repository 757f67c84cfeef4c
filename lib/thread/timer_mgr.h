// The timer manager's inline members; the deadline heap itself is the library's Timer.
#ifndef QV_THREAD_TIMER_MGR_H
#define QV_THREAD_TIMER_MGR_H

#include <sys/time.h>

#include "qvapi/timer.h"
#include "sync_event.h"

class TimerMgr {
public:
    virtual void init() {}
    virtual void lock() {}
    virtual void unlock() {}
    virtual void ready() { Timer::select_timer = &Timer::window_time; }
    virtual void refetchTod() { gettimeofday(&Timer::tod, 0); }
    virtual void cancelPost(SynchronizationEvent*) {}
};

#endif
