// CompleteJob (89) from an interactive job's launcher, the completion of a whole job that
// it orders (also run by the heartbeat when the launcher stops answering), and the check of
// a step's state with its startds.
//
// Only the job's owner (the MUNGE uid of the caller), root and the QUORV_ADMIN users may
// complete a job; anybody else is told the job is not there, which says nothing about it.
#include <pwd.h>

#include <ctime>

#include "inbound_transactions.h"
#include "job_start.h"
#include "job_step.h"
#include "net_process.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/helpers.h"
#include "qvapi/credential.h"
#include "qvapi/identity.h"
#include "qvapi/peer_identity.h"
#include "reply.h"
#include "run_state.h"
#include "heartbeat_timer.h"
#include "schedd_job.h"
#include "schedd_step.h"
#include "startd_orders.h"
#include "stream.h"

namespace {

// The step lookup, the step lock and the releases in completeJobCommand carry this one text, so
// the trace lines of a call can be paired up.
const char* const kCompleteLabel = "int QmDaemon::completeJobCommand(string&, time_t)";

// Drops the job reference completeJobCommand took, with its trace.
void drop_job(ScheddJob* sj)
{
    // The id is copied first because rel_ref may delete the job, and the log lines below still
    // print it.
    string id = sj->jobId();
    int n = sj->rel_ref(kCompleteLabel);
    if (n == 0)
        dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", kCompleteLabel, id.data(), n);
    else
        dprintfx(D_LOCKING, "%s: Job %s, jobRef count decremented to %d.\n", kCompleteLabel, id.data(), n);
}

// May the caller complete the job with this id? The owner's uid, root, or an administrator.
bool caller_may_complete(InboundTransAction* t, string& jobId)
{
    // Root and administrators are accepted before the job is looked up, so true does not mean that
    // the job exists; completeJobCommand finds that out and returns -1. A caller without an
    // identity, or with uid -1, is refused at once.
    QmDaemon* d = QmDaemon::theQmDaemon;
    const PeerIdentity* who = qm_caller_identity();
    if (d == nullptr || who == nullptr || who->uid == (uid_t)-1)
        return false;
    if (who->uid == 0)
        return true;
    QvNetProcess* p = QvNetProcess::theQvNetProcess;
    if (p != nullptr && t->stream != nullptr && p->verify_sec_admin(*t->stream) != 0)
        return true;
    ScheddJob* sj = d->findJob(jobId);
    if (sj == nullptr)
        return false;
    bool owner = false;
    // The credential's uid decides; a negative one is looked up again from the user name. If that
    // fails too, uid is -1, and the uid >= 0 test keeps it from being cast to a huge unsigned id
    // and compared.
    if (sj->job != nullptr) {
        Credential* c = sj->job->credential();
        int uid = c != nullptr ? c->uid : -1;
        int gid = -1;
        if (uid < 0 && c != nullptr && !c->user_name.empty() && qv_getUserID(c->user_name.data(), &uid, &gid) != 0)
            uid = -1;
        owner = uid >= 0 && who->userMatches(static_cast<uid_t>(uid));
    }
    // The reference from findJob is given back after the credential has been read, since the job
    // may go with it.
    sj->relRefTraced("bool caller_may_complete(InboundTransAction*, string&)");
    return owner;
}

// The complete order (89) to the startd of the machine at index of the step.
void queue_complete_order(QmDaemon* d, ScheddStep* ss, int index, QvMachine* m)
{
    // A failure is logged but not returned, so the caller's loop goes on to the next machine and
    // the job's result does not change.
    if (!qm_queue_complete_job(d, ss, index))
        dprintfx(D_ALWAYS, "CompleteJobCmd: Unable to queue CompleteJobCmd to %s.\n", m != nullptr ? m->name.data() : "");
}

}  // namespace

// Each path through here sends exactly one int back: -1 when a field cannot be read, when the
// caller is refused or when the job is unknown, otherwise the value from completeJobCommand.
void CompleteJobInboundTransaction::do_command()
{
    qm_record_served(this, "CompleteJobInboundTransaction");
    QmDaemon* d = QmDaemon::theQmDaemon;
    string id;
    stream->decode();
    status = stream->route(id);
    if (!status) {
        dprintfx(D_ALWAYS, "CompleteJobCmd: Error receiving job id from API.\n");
        qm_reply_int_traced(*stream, -1);
        return;
    }
    dprintfx(D_PERF, "@@@ COMPLETE_JOB order from API stepid %s\n", id.data());
    time_t submitted = 0;
    // A peer below 80 is not asked for a submission time; submitted then stays 0, which switches
    // off the time check in completeJobCommand.
    if (remoteVersion() < 80) {
        dprintfx(D_ALWAYS, "CompleteJobCmd: Received job id %s from API.\n", id.data());
    } else {
        int t = 0;
        status = stream->route(t);
        if (!status) {
            dprintfx(D_ALWAYS, "CompleteJobCmd: Error receiving job submission time from API.\n");
            qm_reply_int_traced(*stream, -1);
            return;
        }
        submitted = static_cast<time_t>(t);
        char tbuf[64];
        dprintfx(D_ALWAYS, "CompleteJobCmd: Received job id %s submission time %s from API.\n", id.data(),
                 NLS_Time_r(tbuf, sizeof tbuf, submitted));
    }
    // The rest of the inbound record is consumed before the reply goes out on the same stream.
    stream->skiprecord();
    int result = -1;
    // The permission check comes first, and a refusal shares its log text and its -1 with an
    // unknown job.
    if (d != nullptr && caller_may_complete(this, id))
        result = d->completeJobCommand(id, submitted);
    else
        dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot find ScheddJob for job %s.\n", id.data());
    qm_reply_int_traced(*stream, result);
}

// Checks that this is the right job and not already being completed, then walks its steps and acts
// on each one's state. The reference from findJob is held for the whole walk and dropped once on
// every return. The result is 0 even if some machines could not be sent their order.
int QmDaemon::completeJobCommand(string& jobId, time_t submitTime)
{
    ScheddJob* sj = findJob(jobId);
    if (sj == nullptr) {
        dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot find ScheddJob for job %s.\n", jobId.data());
        return -1;
    }
    // The launcher's command and the heartbeat can both ask for the same job; the later one ends
    // here with -1 and touches no step.
    if (sj->completeJobReceived != 0) {
        dprintfx(D_SCHEDD, "CompleteJobCmd: Job %s is in the process of being completed.\n", jobId.data());
        drop_job(sj);
        return -1;
    }
    QmJob* job = sj->job;
    if (job == nullptr) {
        dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot locate job with id=%s.\n", jobId.data());
        drop_job(sj);
        return -1;
    }
    char tbuf[64];
    // The time guards against an id that now names a different job. With a stored time of 1000, a
    // request with 1000 or 0 goes on and one with 900 gets -1.
    if (submitTime != 0 && submitTime != static_cast<time_t>(job->submit_time)) {
        dprintfx(D_ALWAYS, "CompleteJobCmd: found wrong job with id=%s submission time %s.\n", jobId.data(),
                 NLS_Time_r(tbuf, sizeof tbuf, static_cast<time_t>(job->submit_time)));
        drop_job(sj);
        return -1;
    }
    if (submitTime != 0)
        dprintfx(D_FULLDEBUG, "CompleteJobCmd: found job with id=%s submission time %s.\n", jobId.data(),
                 NLS_Time_r(tbuf, sizeof tbuf, submitTime));
    // Set after the checks above, so a refused request does not block a later correct one.
    sj->completeJobReceived = 1;
    if (sj->heartbeatTimer != nullptr) {
        sj->heartbeatTimer->update_interval(0);
        sj->heartbeatTimer->wait_till_inactive();
    }
    bool interactive = job->job_type == 1;
    int result = 0;
    UiLink<Step>* cur = nullptr;
    for (Step* st = job->firstStep(cur); st != nullptr; st = job->nextStep(cur)) {
        ScheddStep* ss = findStep(st->id(), kCompleteLabel);
        // The walk ends here with -1: earlier steps keep what was done to them and later ones are
        // not visited.
        if (ss == nullptr) {
            dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot find ScheddStep for step %s.\n", st->id().data());
            result = -1;
            break;
        }
        // The state test and what follows from it under the step's lock, whatever the state.
        ss->Lock(kCompleteLabel);
        // A ScheddStep without a step gets -1, which matches no branch below, so it is just
        // unlocked and released.
        int state = ss->step != nullptr ? ss->step->state : -1;
        bool count = false;
        if (state == 6 || state == 8 || state == 13) {
            if (interactive && state == 13)
                tellAPI(ss);
            removeStep(ss);
        } else if (state == 10) {
            if (interactive)
                tellAPI(ss);
            // The count is only noted here; the counter and the job's teardown wait until the
            // step's lock has been released.
            count = true;
        } else if (ss->step != nullptr) {
            // The step is requeued with 4 before any order is queued. With no machines there is no
            // startd to answer, so the step is completed right here.
            requeueStep(ss, 4);
            int n = ss->machineCount();
            dprintfx(D_ALWAYS, "CompleteJobCmd: Sending step %s to %d machines.\n", ss->id(), n);
            if (n == 0) {
                completeStep(ss, 10);
            } else {
                for (int i = 0; i < n; i++) {
                    QvMachine* named = ss->machines != nullptr ? ss->machines[i] : nullptr;
                    // The machine is looked up by name for the check and the log, while the order
                    // itself goes by index i. The lookup's reference is released at the end of
                    // each pass.
                    QvMachine* m = named != nullptr ? QvMachine::locate(named->name.data()) : nullptr;
                    if (m == nullptr) {
                        dprintfx(D_ALWAYS, "CompleteJobCmd: Unable to queue CompleteJobCmd to %s.\n",
                                 named != nullptr ? named->name.data() : "");
                        continue;
                    }
                    queue_complete_order(this, ss, i, m);
                    dprintfx(D_SCHEDD, "CompleteJobCmd: Sending CompleteJobCmd to %s.\n", m->name.data());
                    m->rel_ref(kCompleteLabel);
                }
            }
        }
        ss->UnLock(kCompleteLabel);
        if (count) {
            sj->incrementCompletedCount();
            // With stepCount 2, a completed count starting at 0 and both steps in state 10, the
            // first pass counts 1 and goes on; the second counts 2, clears the spool directory and
            // terminates the job. The loop must then break, because the job it iterates over has
            // been terminated.
            if (sj->getCompletedCount() == sj->stepCount) {
                clearSpoolDirectory(job, 1);
                terminateJob(job, 1);
                ss->rel_stepRef(kCompleteLabel);
                break;
            }
        }
        ss->rel_stepRef(kCompleteLabel);
    }
    drop_job(sj);
    return result;
}

// States 0, 8, 10 and 13 are reported to the central manager without asking a startd; in any other
// state the machines are sent a verify command.
void QmDaemon::verifyJobStatus(ScheddStep* ss)
{
    if (ss == nullptr || ss->step == nullptr)
        return;
    dprintfx(D_ALWAYS, "verifyJobStatus: Verifying status of step %s with startd.\n", ss->id());
    Step* st = ss->step;
    switch (st->state) {
    // State 0 is passed on as 11, while the other three cases pass their own number. The typed
    // null names the cluster overload of tellCM.
    case 0: tellCM(ss, 11, static_cast<QvMCluster*>(nullptr)); break;
    case 8: tellCM(ss, 8, st->completion_code, static_cast<QvMCluster*>(nullptr)); break;
    case 10: tellCM(ss, 10, static_cast<QvMCluster*>(nullptr)); break;
    case 13: tellCM(ss, 13, static_cast<QvMCluster*>(nullptr)); break;
    default:
        // Code 55 is sorted per machine in getDestinationNodes, which skips machines that still
        // have a verify or restart queued.
        if (QmStep* qs = dynamic_cast<QmStep*>(st))
            sendCommands(ss, qs, 55);
        break;
    }
}
