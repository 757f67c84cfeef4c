// HeartbeatTimer: the heartbeat of an interactive job towards the process that submitted it.
// The timer is bound to the job and to the submitting machine; it only starts when its
// interval is set (the job record sets 60,000 ms). What a heartbeat sends belongs to step
// dispatch, which installs it as HeartbeatTimer::heartbeatAction.
#ifndef QV_SCHEDD_HEARTBEAT_TIMER_H
#define QV_SCHEDD_HEARTBEAT_TIMER_H

#include "interval_timer.h"

class ScheddJob;
class QvMachine;

class HeartbeatTimer : public IntervalTimer {
public:
    // A null job, a job without its QmJob or an unknown submitting machine leaves the timer
    // without heartbeat (logged).
    explicit HeartbeatTimer(ScheddJob* job);
    // The owner stops the timer and waits for it before deleting it.
    ~HeartbeatTimer() override;

    void IntervalAction() override;

    // One heartbeat of a bound timer; null until step dispatch installs it.
    static void (*heartbeatAction)(HeartbeatTimer* timer);

    ScheddJob* job;          // the job (not counted: the job owns the timer)
    QvMachine* machine;      // the submitting machine (one machine reference), or null
    int heartbeat;           // 1 when the timer is bound and heartbeats may go out
};

#endif
