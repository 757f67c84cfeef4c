// The end of steps and jobs: final step status in the job queue, status messages, steps that
// are inserted while they end, coscheduled partners, and the end of a job whose steps have
// all ended (cluster output files, recurring reservations, spool, history, job queue, trees).
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "copy_output_files.h"
#include "heartbeat_timer.h"
#include "job_arrival.h"
#include "history_file.h"
#include "job_step.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/helpers.h"
#include "qvapi/job_queue.h"
#include "qvapi/mcluster_services.h"
#include "qvapi/records.h"
#include "qvapi/reservation.h"
#include "qvapi/thread.h"
#include "recurring_job.h"
#include "schedd_job.h"
#include "schedd_step.h"
#include "spool.h"
#include "step_proxy.h"

namespace {

// Carries a job from the end of its last step to its removal, or back to idle for another run.
// enqueueStep starts the thread that runs stepsHaveTerminated, which deals with the cluster output
// files and then checks the reservation of the first step. Either the steps are made idle again
// and the negotiator is told, or terminateJob writes history, takes the job off the queue and
// calls deleteJob. Objects handed to a thread carry a reference taken beforehand, which the
// starter gives back itself if the thread cannot be started. Other methods here store step status,
// pass on messages and end coscheduled partners.
const char* const kThreadStart =
    "static int Thread::start(ThreadAttrs&, void (*)(void*, void*), void*, void*, int, char*)";

// The library's thread start lines.
int start_thread(Thread::Body body, void* a, void* b, int flags, const char* name)
{
    // Thread::start takes a non-const name, so the names live in static writable arrays that
    // outlast this call. A name other than the first selects the second.
    static char names[2][40] = {"stepsTerminatedThread", "terminateCoscheduleStepThread"};
    char* n = strcmp(name, names[0]) == 0 ? names[0] : names[1];
    int rc = Thread::start(ThreadAttrs::defaults(), body, a, b, flags, n);
    if (rc < 0) {
        // A negative result is a negated errno value. The result -99 is not logged here but is
        // still returned, so the callers report it.
        if (rc != -99)
            dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n", kThreadStart,
                     Thread::active_thread_count(), strerror(-rc));
    } else if (dprintf_flag_is_set(D_THREAD)) {
        dprintfx(D_ALWAYS, "%s: Allocated new thread, running thread count = %d\n", kThreadStart,
                 Thread::active_thread_count());
    }
    return rc;
}

void job_ref_up(ScheddJob* sj, const char* label)
{
    // The reference is taken in every case; only the trace line depends on the job and its schedd
    // host.
    int n = sj->get_ref(label);
    if (sj->job != nullptr && !sj->job->schedd_host.empty())
        dprintfx(D_LOCKING, "%s: Job %s, jobRef count incremented to %d.\n", label, sj->jobId(), n);
}

void job_ref_down(ScheddJob* sj, const char* label)
{
    // The id is copied first because rel_ref may delete the object, and the log line below still
    // needs it.
    string id = sj->jobId();
    int n = sj->rel_ref(label);
    if (n == 0)
        dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", label, id.data(), n);
    else
        dprintfx(D_LOCKING, "%s: Job %s, jobRef count decremented to %d.\n", label, id.data(), n);
}

void state_change(Step* s, int to)
{
    // Logged before the fields move, as the line shows the old values. With previous state 2,
    // current state 3 and a change to 8, the step ends with previous state 3 and current state 8.
    dprintfx(D_ALWAYS, "QV: Step %s: state change %s(old)->%s(cur)->%s(new)\n", s->id().data(),
             Step::stateName(s->prev_state), Step::stateName(s->state), Step::stateName(to));
    s->prev_state = s->state;
    s->state = to;
    s->state_change_time = static_cast<int>(time(nullptr));
    s->recorded_state = to;
}

// The per-machine status of the step at machine index i, or null.
Status* status_at(ScheddStep* ss, int i)
{
    if (ss == nullptr || i < 0 || i >= ss->machineArraySize)
        return nullptr;
    // The status stored for the index is preferred; without one, it is looked up by the machine at
    // that index. An index outside the array gives null.
    if (ss->machineStatus != nullptr && ss->machineStatus[i] != nullptr)
        return ss->machineStatus[i];
    return ss->machines != nullptr ? ss->statusOf(ss->machines[i]) : nullptr;
}

// The owner the job's mails go to.
string owner_of(Job* job)
{
    // The submitting credential goes before the job's own one, and the job's owner name is used
    // when the chosen credential has no user name.
    Credential* c = job->submittingCredential() != nullptr ? job->submittingCredential() : job->credential();
    if (c != nullptr && !c->user_name.empty())
        return c->user_name;
    return job->owner;
}

void mail_owner(QmDaemon* d, Job* job, string message)
{
    string user = owner_of(job);
    string host = job->submit_host;
    string subject = job->id;
    d->sendRemoteMail(user, host, subject, message, nullptr);
}

}  // namespace

// ---- copying cluster output files ----

void QmDaemon::storeCompleteStepStatus(Step* step, int s)
{
    if (step == nullptr)
        return;
    const char* op = "void QmDaemon::storeCompleteStepStatus(Step*, Step::state_code)";
    int c = step->state;
    // The step takes the state s just long enough to be written to the queue, and its former state
    // is put back at the end. A caller that passes the present state, as enqueueStep does, causes
    // no change and no log line.
    if (s != c)
        state_change(step, s);
    qm_size_trace_before(step->id().data());
    long long data0 = jobQueue != nullptr ? jobQueue->dataSize() : 0;
    long long file0 = jobQueue != nullptr ? jobQueue->fileSize() : 0;
    // Cleared so that a failure which sets no errno does not report one left over from an earlier
    // call.
    errno = 0;
    int rc = jobQueue != nullptr ? jobQueue->update(*step) : -1;
    qm_size_trace_after(this, op, step->id().data(), data0, file0);
    // A missing job queue counts as a failed update. The failure is only logged, and the method
    // goes on to restore the state.
    if (rc < 0) {
        int e = errno;
        char buf[128];
        dprintfx(D_ALWAYS, "storeCompleteStepStatus: Cannot store updated step %s, errno = %d (%s)\n",
                 step->id().data(), e, qv_linux_strerror_r(e, buf, sizeof buf));
    }
    if (step->state != c)
        state_change(step, c);
}

void QmDaemon::setStepMessages(ScheddStep* step, int index)
{
    Status* st = status_at(step, index);
    if (st == nullptr || st->message.empty() || step->step == nullptr) {
        dprintfx(D_SCHEDD, "setStepMessages: No messages found within the status object.\n");
        return;
    }
    // The status's message text is its list of messages, one per line.
    std::string all = st->message.data();
    size_t pos = 0;
    while (pos < all.size()) {
        size_t nl = all.find('\n', pos);
        // Each piece keeps its newline. For "a\nb" the first pass takes positions 0 to 1 and the
        // second takes "b"; a text ending in a newline yields no empty last piece.
        size_t end = nl == std::string::npos ? all.size() : nl + 1;
        step->step->messages(string(all.substr(pos, end - pos).c_str()));
        pos = end;
    }
}

// syncNewStep, called by insertStep, is with the step placement (step_queue.cpp).

void QmDaemon::terminateCoscheduleSteps(ScheddStep* step, int s)
{
    const char* label = "void QmDaemon::terminateCoscheduleSteps(ScheddStep*, Status::state_code)";
    if (step == nullptr || step->job == nullptr || step->job->job == nullptr)
        return;
    ScheddJob* sj = step->job;
    // Keeps the job alive while its partner steps are walked and threads are started.
    job_ref_up(sj, label);
    Job* job = sj->job;
    UiLink<JobStep>* cur = nullptr;
    for (Step* partner = job->getFirstCoscheduleStep(cur); partner != nullptr;
         partner = job->getNextCoscheduleStep(cur)) {
        ScheddStep* ps = findStep(partner->id(), label);
        if (ps == nullptr)
            continue;
        if (ps == step) {
            // findStep returned the step with a reference. The step that caused this call needs no
            // thread, so its reference goes back at once.
            ps->rel_stepRef(label);
            continue;
        }
        // Each thread gets its own heap copy of the state, since the parameter may be gone when it
        // runs. A started thread takes over the copy and the step reference; both are given up
        // here only when the start fails.
        int* state = new int(s);
        int rc = start_thread(&QmDaemon::terminateCoscheduleStepThread, ps, state, 1, "terminateCoscheduleStepThread");
        if (rc < 0) {
            dprintfx(D_ALWAYS, "%s: Cannot start thread to terminate step %s.  rc = %d\n", label, ps->id(), rc);
            ps->rel_stepRef(label);
            delete state;
        }
    }
    job_ref_down(sj, label);
}

// terminateCoscheduleStepThread, the partner's own end, is with step dispatch (coschedule.cpp).

int QmDaemon::startStepsTerminatedThread(ScheddJob* job)
{
    const char* label = "int QmDaemon::startStepsTerminatedThread(ScheddJob*)";
    if (job == nullptr)
        return -1;
    // Taken before the start, because the new thread may run to its end and release it before
    // start_thread returns.
    job_ref_up(job, label);
    int rc = start_thread(&QmDaemon::stepsTerminatedThread, job, nullptr, 0, "stepsTerminatedThread");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot start thread to complete job termination for job %s, rc = %d\n", label,
                 job->jobId(), rc);
        // No thread exists to release the reference, so it is released here.
        job_ref_down(job, label);
    } else {
        dprintfx(D_SCHEDD, "%s: Thread TI-%d successfully started to complete job termination for job %s.\n", label,
                 rc, job->jobId());
    }
    return rc;
}

void QmDaemon::stepsTerminatedThread(void* arg, void*)
{
    ScheddJob* job = static_cast<ScheddJob*>(arg);
    if (job == nullptr)
        return;
    if (theQmDaemon != nullptr)
        theQmDaemon->stepsHaveTerminated(job);
    // Gives back the reference taken by startStepsTerminatedThread. It can be the last one, so the
    // job must not be used after this.
    job_ref_down(job, "static void QmDaemon::stepsTerminatedThread(void*)");
}

void QmDaemon::stepsHaveTerminated(ScheddJob* sj)
{
    const char* label = "void QmDaemon::stepsHaveTerminated(ScheddJob*)";
    // The job's lock is held for the whole method, and every return path has to release it.
    sj->Lock(label);
    QmJob* job = sj->job;
    if (job == nullptr) {
        sj->UnLock(label);
        return;
    }

    // Cluster output files.
    if (job->cluster_output_files.size() > 0) {
        string origin;
        // The submitting cluster is preferred and the sending cluster is the fallback. A job
        // without cluster information is handled as a local one.
        if (job->cluster_info != nullptr)
            origin = !job->cluster_info->submitting_cluster.empty() ? job->cluster_info->submitting_cluster
                                                                    : job->cluster_info->sending_cluster;
        if (job->cluster_info != nullptr && !isThisMyLocalCluster(origin)) {
            // The files go back to a schedd of the submitting cluster, which ends the job here.
            if (qm_queue_copy_output_files(sj, origin) == 0) {
                sj->UnLock(label);
                return;
            }
            string local = qm_local_cluster_name();
            string text;
            dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 54, 15,
                         "Quorvane cannot copy output files from cluster %s to cluster %s for job %s because a "
                         "machine could not be found to send the CopyOutput transaction to in cluster "
                         "%s.\nOutput files for job %s have not been removed from cluster %s.\n",
                         local.data(), origin.data(), job->id.data(), origin.data(), job->id.data(), local.data());
            dprintfx(D_ALWAYS, "(TESSEL) %s: %s", label, text.data());
            mail_owner(this, job, text);
            // The job ends here although its files were not delivered, and the reservation check
            // below is not reached. The spool is cleared first because terminateJob may delete the
            // job.
            clearSpoolDirectory(job, 1);
            terminateJob(job, 1);
            sj->UnLock(label);
            return;
        }
        string error;
        int rc = job->copyLocalClusterOutputFiles(error);
        if (rc != 0) {
            // A failed copy is always mailed to the owner, a successful one only if the job asks
            // for notification. Neither outcome stops the steps below.
            dprintfx(D_ALWAYS, "%s: %s", label, error.data());
            mail_owner(this, job, error);
        } else {
            string text;
            dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 54, 16,
                         "All output files specified in the cluster_output_file statements have been copied.\n");
            dprintfx(D_ALWAYS, "%s: %s", label, text.data());
            if (job->jobNotification() != 0)
                mail_owner(this, job, text);
        }
    }

    // Reservation check.
    std::vector<Reservation*> reservations;
    // The reservations collected here are given up at the end of the method, so match must not be
    // used beyond that point.
    if (reservationQueue != nullptr)
        reservationQueue->scan_all(reservations);
    bool again = false;
    UiLink<Step>* cur = nullptr;
    Step* first = job->firstStep(cur);
    // Only the first step decides for the whole job.
    if (first != nullptr && first->reservation_binding == 1) {
        Reservation* match = nullptr;
        // Both ids are cut before they are compared, so a step bound to one occurrence matches its
        // reservation whichever occurrence either id names.
        string want = cut_occurrence_id(first->reservation_id);
        for (Reservation* r : reservations)
            if (cut_occurrence_id(r->id) == want) {
                match = r;
                break;
            }
        if (match == nullptr) {
            dprintfx(D_ALWAYS, "in function stepsHaveTerminated, reservation which step is bound to is not found. "
                               "Terminate the job.\n");
        } else {
            dprintfx(D_ALWAYS, "in stepsHaveTerminated, reservation->reservation_id = %s, step->reservation_id = %s.\n",
                     match->id.data(), first->reservation_id.data());
            if (match->recurring != 1) {
                dprintfx(D_ALWAYS, "in function stepsHaveTerminated, reservation is a one-time reservation. remove "
                                   "the job step.\n");
            } else if (match->expiration == -1) {
                // An expiration of -1 sets no end, so the job runs again without looking for the
                // next occurrence.
                again = true;
            } else {
                time_t next = match->recurringSchedule().nextOccurrence(time(nullptr));
                // The limit is inclusive: with expiration 1000, a next occurrence at 1000 runs
                // again and one at 1001 does not. A result of -1 means there is no further
                // occurrence.
                again = next != -1 && next <= static_cast<time_t>(match->expiration);
            }
        }
    }

    clearSpoolDirectory(job, again ? 0 : 1);
    if (!again) {
        // The ScheddJob remains usable for the unlock below because the calling thread still holds
        // its reference.
        terminateJob(job, 1);
    } else {
        for (Step* s = job->firstStep(cur); s != nullptr; s = job->nextStep(cur)) {
            static const char* const lockFn = label;
            ScheddStep* ss = findStep(s->id(), lockFn);
            // The step is locked through its ScheddStep if it has one and directly if not; the
            // branch at the end of the loop unlocks it the same way.
            if (ss != nullptr)
                ss->Lock(lockFn);
            else
                s->step_lock.p();
            // History is written only while this is 0, so without the reset the next run would
            // leave no record.
            s->history_written = 0;
            s->restoreStepToIdle(true);
            if (ss != nullptr) {
                requeueStep(ss, 0);
                // Stored after the step has been made idle, so that the job queue holds the idle
                // state too.
                if (jobQueue != nullptr)
                    jobQueue->update(*s);
                ss->UnLock(lockFn);
                ss->rel_stepRef(lockFn);
            } else {
                if (jobQueue != nullptr)
                    jobQueue->update(*s);
                s->step_lock.v();
            }
        }
        sj->restoreJobToIdle();
        job->submit_time = static_cast<int>(time(nullptr));
        // Queued last, once all steps and the job itself have been put back to idle.
        queueJobUpdateToNegotiator(new RecurringJobArrivedOutboundTransaction(job, sj, 0, 5));
    }

    for (Reservation* r : reservations)
        Element::discard(r);
    sj->UnLock("void ScheddJob::UnLock(const char*)");
}

int QmDaemon::terminateJob(Job* job, int h)
{
    const char* label = "int QmDaemon::terminateJob(Job*, int)";
    if (job == nullptr)
        return -1;
    dprintfx(D_SCHEDD, "TERMINATE_JOB: Job %s is terminating.\n", job->id.data());
    // Must come before deleteJob, as the proxies are reached through the job's credential.
    qm_purge_job_proxies(job);
    if (h == 1 && (accounting_flags & 1) != 0 && jobHistoryFile != nullptr) {
        UiLink<Step>* cur = nullptr;
        for (Step* s = job->firstStep(cur); s != nullptr; s = job->nextStep(cur)) {
            qv_write_lock(s->step_lock, label, "Step");
            // Steps whose record was written when they ended are passed over, so each run gives
            // one record per step.
            if (s->history_written == 0 && (accounting_flags & 1) != 0)
                jobHistoryFile->append(s);
            qv_release_lock(s->step_lock, label, "Step");
        }
    }
    qm_size_trace_before(job->id.data());
    long long data0 = jobQueue != nullptr ? jobQueue->dataSize() : 0;
    long long file0 = jobQueue != nullptr ? jobQueue->fileSize() : 0;
    int rc = jobQueue != nullptr ? jobQueue->terminate(job) : -1;
    qm_size_trace_after(this, label, job->id.data(), data0, file0);
    // The job leaves the daemon even if its removal from the queue failed; the caller learns of
    // that from the return value. The job may be gone after this call.
    deleteJob(job);
    return rc;
}

void QmDaemon::deleteJob(Job* job)
{
    const char* label = "void QmDaemon::deleteJob(Job*)";
    if (job == nullptr)
        return;
    string id = job->id;
    ScheddJob* sj = findJob(id);
    if (sj != nullptr) {
        if (sj->heartbeatTimer != nullptr) {
            // The timer is stopped and its activity waited for before the reference goes, so that
            // it does not run on a deleted job.
            sj->heartbeatTimer->update_interval(0);
            sj->heartbeatTimer->wait_till_inactive();
        }
        job_ref_down(sj, label);
    }
    // The job stays alive through the removal from the trees.
    job->get_ref(label);
    // When called from stepsHaveTerminated, the job's lock is already held, so the order is job
    // lock first and tree lock second.
    qv_write_lock(globalScheddTreeLock, "QmDaemon::deleteJob", "globalScheddTreeLock");
    doDeleteJob(job);
    qv_release_lock(globalScheddTreeLock, "QmDaemon::deleteJob", "globalScheddTreeLock");
    // This may be the last reference, so callers must not touch the job afterwards.
    job->rel_ref(label);
}

namespace {

// Job arrival ends and deletes its refused jobs with the operations above.
void arrival_terminate(QmDaemon* d, Job* job, int h)
{
    if (d != nullptr)
        d->terminateJob(job, h);
}

int arrival_delete(QmDaemon* d, Job* job)
{
    // The result is 0 whether or not there was a daemon to do the work.
    if (d != nullptr)
        d->deleteJob(job);
    return 0;
}

// A job whose first step is bound to a reservation keeps its files when it runs again.
int bound_to_reservation(Step* step)
{
    // The same test by which stepsHaveTerminated decides whether to look for a reservation; a null
    // step counts as not bound.
    return step != nullptr && step->reservation_binding == 1 ? 1 : 0;
}

// Has no data: its single static object exists for the constructor, which installs the three
// functions during static initialization, so no explicit setup call is needed.
struct UseTerminationForArrival {
    UseTerminationForArrival()
    {
        qm_step_recurring_marker = &bound_to_reservation;
        qm_arrival_services().terminateJob = &arrival_terminate;
        qm_arrival_services().deleteJob = &arrival_delete;
    }
} useTerminationForArrival;

}  // namespace
