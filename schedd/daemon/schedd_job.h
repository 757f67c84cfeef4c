// ScheddJob: the schedd's run-time record of one job. It never leaves the process: it holds
// one job reference on the QmJob, the job reference count of the record itself ("jobRef"),
// the number of steps the job had and how many of them have ended, and the heartbeat timer
// of an interactive job.
//
// The job tree holds the first reference, every ScheddStep of the job one more, and every
// finder one that it gives back; the last release deletes the record.
#ifndef QV_SCHEDD_SCHEDD_JOB_H
#define QV_SCHEDD_SCHEDD_JOB_H

#include <atomic>

#include "qvapi/base/dprintf.h"
#include "qvapi/base/string.h"
#include "semaphore.h"

class QmJob;
class HeartbeatTimer;

// Deleted only through rel_ref; nothing derives from it.
class ScheddJob final {
public:
    explicit ScheddJob(QmJob* job);
    ~ScheddJob();

    // One more reference; the new count. The label is not used (the callers trace, see
    // getRefTraced).
    virtual int get_ref(const char* label);
    // One reference less; a negative count aborts, 0 deletes the record.
    virtual int rel_ref(const char* label);
    virtual int display_ref();

    // get_ref / rel_ref with the callers' "jobRef" trace lines.
    int getRefTraced(const char* label);
    int relRefTraced(const char* label);

    int resolvePathNames();

    // The job id ("" without a job).
    const char* jobId() const;

    // The job's own lock (the QmJob's context lock).
    void Lock(const char* label);
    void ShareLock(const char* label);
    void UnLock(const char* label);

    // completedStepCount under completedStepCount_lock: +1, and back to 0.
    void incrementCompletedCount();
    void restoreJobToIdle();
    int getCompletedCount();

    QmJob* job;                         // one job reference held
    int stepCount;                      // steps of the job when the record was made
    int completedStepCount;             // steps that have ended
    int completeJobReceived;            // CompleteJob (89) received for the job
    HeartbeatTimer* heartbeatTimer;     // interactive jobs only
    std::atomic<int> refCount;          // "jobRef"
    Semaphore completedStepCount_lock;  // guards completedStepCount

private:
    ScheddJob(const ScheddJob&) = delete;
    ScheddJob& operator=(const ScheddJob&) = delete;
    void lockCompleted(const char* label);
    void unlockCompleted(const char* label);
};

#endif
