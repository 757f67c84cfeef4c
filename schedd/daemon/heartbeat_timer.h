// HeartbeatTimer: the heartbeat of an interactive job towards the process that submitted it
// (the launcher listening on the job's API port on the submitting machine). Every expiry
// tries to connect to that port (connect and close, nothing sent), up to three times with
// 1 s and 2 s between; when the launcher does not answer, the job is completed on a thread
// of its own. The interval grows with the beats: 60 s for 14 beats, 2 minutes for 15,
// 5 minutes for 12, then 10 minutes; a timer without a job id beats once an hour and does
// nothing. Test builds divide the intervals by QV_TEST_HEARTBEAT_SCALE.
#ifndef QV_SCHEDD_HEARTBEAT_TIMER_H
#define QV_SCHEDD_HEARTBEAT_TIMER_H

#include <ctime>

#include "interval_timer.h"
#include "qvapi/base/string.h"

class ScheddJob;
class QvMachine;

class HeartbeatTimer : public IntervalTimer {
public:
    // A null job or a job without its QmJob leaves the timer without job id; an unknown or
    // unadministered submitting machine leaves it without machine (logged either way).
    explicit HeartbeatTimer(ScheddJob* job);
    // The owner stops the timer and waits for it before deleting it.
    ~HeartbeatTimer() override;

    void IntervalAction() override;
    // One beat: up to three connection attempts, then the forced completion.
    void connectToAPI();
    // Thread body: completes the job (arg1 a string* job id, owned; arg2 the submission time).
    static void forceCompleteThread(void* jobId, void* submitTime);

    // An interval in milliseconds as this build runs it (test builds: scaled down).
    static int scaled(int ms);

    // Replaces the beat's work when set (tests).
    static void (*heartbeatAction)(HeartbeatTimer* timer);

    ScheddJob* job;          // the job (not counted: the job owns the timer)
    QvMachine* machine;      // the submitting machine (one machine reference), or null
    int heartbeat;           // 1 when the timer is bound to a machine and may connect
    int beat = 1;            // beats so far, plus one
    string jobId;            // empty when the job was not found
    time_t submitTime = 0;
    int apiPort = -1;
};

#endif
