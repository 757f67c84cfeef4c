// Timers of the library. One deadline heap per process; its callbacks run on the timer
// thread (started on first use) in a threaded daemon, on the dispatcher thread in a
// single-threaded program (SingleThread::enable()). Callbacks must be short: they post.
#ifndef QVAPI_TIMER_H
#define QVAPI_TIMER_H

#include <sys/time.h>

class SynchronizationEvent;

class Timer {
public:
    typedef void (*Callback)(void* data);

    static struct timeval tod;             // time of day, refreshed by TimerMgr::refetchTod
    static struct timeval window_time;     // time until the next timer runs out
    static struct timeval* select_timer;   // the dispatcher's time-out: &window_time or null

    Timer();
    ~Timer();

    // Arm the timer: after ms milliseconds the event is posted (post_ready) or the callback
    // runs. Re-arming replaces an earlier deadline. Returns 1 when armed, 0 for ms < 0.
    int enable(int ms, SynchronizationEvent* event);
    int enable(int ms, Callback cb, void* data);
    // Disarm; when an event was armed it is posted, so its waiter wakes and finds
    // expired() == 0. Returns 1 when a pending deadline was cancelled.
    int cancel();
    int expired() const;   // 1 when the last arming ran out
    int armed() const;

    // Sleep for ms milliseconds, giving up the control token meanwhile.
    static void delay(int ms);

    // The deadline heap. Deadlines are monotonic milliseconds (now_ms()).
    static long long now_ms();
    static long schedule(long long deadline, Callback cb, void* data);   // id > 0
    static int unschedule(long id);         // 1 when it was still pending
    static int next_timeout_ms();           // -1: nothing scheduled
    static int run_expired();               // run what is due (dispatcher); count run
    static int pending();                   // entries in the heap

    struct Impl;
    Impl* lib_;

    // used by the event form of enable (platform/proc)
    int enable_waking(int ms, Callback cb, void* data);

private:
    Timer(const Timer&);
    Timer& operator=(const Timer&);
};

#endif
