// ScheddJob: reference count, locks and ended-step count of a job's run-time record.
#include "schedd_job.h"

#include <cstdlib>

#include "heartbeat_timer.h"
#include "qm_job.h"
#include "qv_machine.h"

// Keeps a job's run-time record alive by counting references, and holds the QmJob for as long as
// the record exists. The count starts at 0, so whoever creates a record must take a reference
// before anything releases one. Two separate locks are in play: Lock, ShareLock and UnLock work on
// the QmJob's context_lock, while the completed-step methods use the record's own semaphore. The
// release that brings the count to 0 runs the destructor, which stops the heartbeat timer before
// it gives the QmJob back.
ScheddJob::ScheddJob(QmJob* j)
    : job(j), stepCount(j != nullptr ? j->stepCount() : 0), completedStepCount(0), completeJobReceived(0),
      heartbeatTimer(nullptr), refCount(0), completedStepCount_lock(1, 0, 0)
{
    if (job != nullptr) {
        job->get_ref("ScheddJob::ScheddJob(QmJob*)");
        if (job->job_type == 1) {
            heartbeatTimer = new HeartbeatTimer(this);
            heartbeatTimer->update_interval(HeartbeatTimer::scaled(60000));
        }
    }
}

ScheddJob::~ScheddJob()
{
    if (heartbeatTimer != nullptr) {
        // The timer was given a pointer to this record, so it is stopped and waited for before
        // anything it could use is torn down.
        heartbeatTimer->update_interval(0);
        heartbeatTimer->wait_till_inactive();
        delete heartbeatTimer;
        heartbeatTimer = nullptr;
    }
    // No further notification goes to the submitting process of an interactive job.
    if (job != nullptr && job->job_type == 1) {
        if (Machine* m = Machine::get_machine(job->submit_host.data())) {
            if (QvMachine* qm = dynamic_cast<QvMachine*>(m))
                qm->deleteQueue("API", job->api_port, 1);
            // Gives back the machine reference from get_machine, also when the cast found no
            // QvMachine.
            m->rel_ref("ScheddJob::~ScheddJob()");
        }
    }
    if (job != nullptr) {
        // Comes last because the block above still reads job_type, submit_host and api_port from
        // the job.
        job->rel_ref("ScheddJob::~ScheddJob()");
        job = nullptr;
    }
}

int ScheddJob::get_ref(const char*)
{
    // fetch_add returns the old count, hence the +1: the first reference turns 0 into 1 and
    // returns 1.
    return refCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

int ScheddJob::rel_ref(const char*)
{
    // The acquire-release order makes what other holders wrote before their release visible to the
    // thread that deletes. A release at count 0 gives -1 and aborts.
    int n = refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n < 0)
        abort();
    if (n == 0)
        delete this;
    // n is a local copy, so returning it after the delete touches no member.
    return n;
}

int ScheddJob::display_ref()
{
    return refCount.load(std::memory_order_relaxed);
}

int ScheddJob::getRefTraced(const char* label)
{
    int n = get_ref(label);
    if (dprintf_flag_is_set(D_LOCKING) && job != nullptr && job->schedd_host.length() > 0)
        dprintfx(D_LOCKING, "%s: Job %s, jobRef count incremented to %d.\n", label, jobId(), n);
    return n;
}

int ScheddJob::relRefTraced(const char* label)
{
    // Another holder may delete the record as soon as this reference is gone: a traced
    // release copies the id before, an untraced one only when its release was the last.
    const bool traced = dprintf_flag_is_set(D_LOCKING) != 0;
    string id;
    if (traced)
        id = jobId();
    // Counts down here instead of calling rel_ref, which would delete the record before the id
    // could be copied for the message below.
    int n = refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n < 0)
        abort();
    if (n == 0) {
        // At 0 no other holder is left, so the job can still be read until the delete.
        if (!traced)
            id = jobId();
        delete this;
        dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", label, id.data(), n);
    } else if (traced) {
        dprintfx(D_LOCKING, "%s: Job %s, jobRef count decremented to %d.\n", label, id.data(), n);
    }
    return n;
}

int ScheddJob::resolvePathNames()
{
    if (job != nullptr)
        job->resolveRemoteClusterFiles();
    return 0;
}

const char* ScheddJob::jobId() const
{
    // The pointer comes from the job's own id, so it must not be used once the record has let the
    // job go; relRefTraced copies it for that reason.
    return job != nullptr ? job->id.data() : "";
}

void ScheddJob::Lock(const char* label)
{
    // Without a job nothing is locked and the caller is not told. UnLock returns early in the same
    // case, so the pair still matches.
    if (job == nullptr) {
        dprintfx(D_ALWAYS, "%s: Attempt to lock null Job exclusive at line %d\n", label, __LINE__);
        return;
    }
    // The flag is read once, so a change of the debug flags while waiting cannot split the pair of
    // trace lines.
    const bool traced = dprintf_flag_is_set(D_LOCKING) != 0;
    if (traced)
        dprintfx(D_LOCKING, "%s: Attempting to lock Job %s for write, value = %d\n", label, jobId(),
                 job->context_lock.value());
    job->context_lock.p();
    if (traced)
        dprintfx(D_LOCKING, "%s: Got Job write lock, value = %d\n", label, job->context_lock.value());
}

void ScheddJob::ShareLock(const char* label)
{
    if (job == nullptr) {
        dprintfx(D_ALWAYS, "%s: Attempt to lock null Job shared at line %d\n", label, __LINE__);
        return;
    }
    const bool traced = dprintf_flag_is_set(D_LOCKING) != 0;
    if (traced)
        dprintfx(D_LOCKING, "%s: Attempting to lock Job %s for read, value = %d\n", label, jobId(),
                 job->context_lock.value());
    job->context_lock.pr();
    if (traced)
        dprintfx(D_LOCKING, "%s: Got Job read lock, value = %d\n", label, job->context_lock.value());
}

void ScheddJob::UnLock(const char* label)
{
    if (job == nullptr) {
        dprintfx(D_ALWAYS, "%s: Attempt to release lock on null Job at line %d\n", label, __LINE__);
        return;
    }
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s: Releasing lock on Job %s , value = %d\n", label, jobId(),
                 job->context_lock.value());
    // The same call ends an exclusive hold from Lock and a shared one from ShareLock.
    job->context_lock.v();
}

void ScheddJob::lockCompleted(const char* label)
{
    dprintfx(D_LOCKING, "%s: Attempting to lock completedStepCount_lock for writing, value = %d\n", label,
             completedStepCount_lock.value());
    completedStepCount_lock.p();
    dprintfx(D_LOCKING, "%s: Got completedStepCount_lock, value = %d\n", label, completedStepCount_lock.value());
}

void ScheddJob::unlockCompleted(const char* label)
{
    dprintfx(D_LOCKING, "%s: Releasing lock on completedStepCount_lock, value = %d\n", label,
             completedStepCount_lock.value());
    completedStepCount_lock.v();
}

void ScheddJob::incrementCompletedCount()
{
    static const char* const label = "void ScheddJob::incrementCompletedCount()";
    lockCompleted(label);
    completedStepCount++;
    unlockCompleted(label);
}

void ScheddJob::restoreJobToIdle()
{
    static const char* const label = "void ScheddJob::restoreJobToIdle()";
    lockCompleted(label);
    completedStepCount = 0;
    unlockCompleted(label);
}

int ScheddJob::getCompletedCount()
{
    static const char* const label = "int ScheddJob::getCompletedCount()";
    lockCompleted(label);
    // Copied under the lock; the count may have moved on by the time the caller looks at it.
    int n = completedStepCount;
    unlockCompleted(label);
    return n;
}
