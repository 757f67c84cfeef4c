// The startds and the launcher of a moved job learn their new schedd; each job's move ends
// with one success record once every startd of its steps under way has answered.
#include <mutex>
#include <set>
#include <string>

#include "job_step.h"
#include "move_spool.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "schedd_job.h"
#include "schedd_step.h"
#include "stream.h"

namespace {

// These strings label log lines and the lock and reference calls below. The four increment and
// decrement names do not belong to methods called here: the counters are changed in place, and the
// label is logged after each change.
const char* const kUpdatesOp = "void QmDaemon::sendMoveSpoolStartdUpdates(QmJob*, int)";
const char* const kStartdOp = "virtual void MoveSpoolJobsStartdOutboundTransaction::do_command()";
const char* const kStartdReinit = "virtual _reinit_rc MoveSpoolJobsStartdOutboundTransaction::reInit(int)";
const char* const kRecoveryOp = "void QmDaemon::moveSpoolStartdRecovery(const string&, QvMachine*)";
const char* const kCheckOp = "void QmDaemon::checkMoveSpoolStartdCompletion(QmJob*, int)";
const char* const kApiOp = "virtual void MoveSpoolJobsAPIOutboundTransaction::do_command()";
const char* const kIncStep = "void QmJobStructure::incrementMoveSpoolStepCount()";
const char* const kDecStep = "void QmJobStructure::decrementMoveSpoolStepCount()";
const char* const kIncMachine = "void QmStep::incrementMoveSpoolMachineCount()";
const char* const kDecMachine = "void QmStep::decrementMoveSpoolMachineCount()";

// A step whose startds are told of the move.
bool under_way(int state)
{
    // Every state accepted here has an action in moveSpoolStartdRecovery: 1 and 2 reject, 6
    // removes, the rest go idle. A state added here needs a branch there too, otherwise a failed
    // update of such a step is counted as answered without anything being done to the step.
    return (state >= 1 && state <= 7) || state == 20 || state == 21 || state == 22;
}

// Jobs whose success record went out during the current move of that id.
std::mutex& done_lock()
{
    // Allocated once and never deleted, so threads still running while the process exits do not
    // meet a destroyed mutex. The set below is kept the same way.
    static std::mutex* m = new std::mutex;
    return *m;
}
// Must be used with done_lock() held. An id stays in the set after its job is finished and leaves
// only through qm_move_spool_started.
std::set<std::string>& done_jobs()
{
    static std::set<std::string>* s = new std::set<std::string>;
    return *s;
}

QmStep* qm_step(ScheddStep* ss) { return ss != nullptr ? ss->step : nullptr; }

// The job counts one more step that has answered; the step's lock is not held.
void count_step_answered(QmDaemon*, ScheddJob* sj)
{
    if (sj == nullptr || sj->job == nullptr)
        return;
    // This takes the job's lock, and the startd transaction takes the job's lock before the
    // step's. Calling this with the step locked would reverse that order and could deadlock.
    sj->Lock(kDecStep);
    sj->job->movespool_step_count--;
    dprintfx(D_FULLDEBUG, "%s: movespool_step_count = %d\n", kDecStep, sj->job->movespool_step_count);
    sj->UnLock(kDecStep);
}

}  // namespace

void qm_move_spool_started(const string& jobId)
{
    // Has to run before the new move reaches its completion check. With the id still in the set,
    // that check would return early and the waiting process would get no success record.
    std::lock_guard<std::mutex> g(done_lock());
    done_jobs().erase(jobId.data());
}

// ---- the startds ----

void QmDaemon::sendMoveSpoolStartdUpdates(QmJob* job, int lastJob)
{
    if (job == nullptr)
        return;
    // The reference from findJob covers only this method and is given back at its end. Each
    // transaction queued below takes its own.
    ScheddJob* sj = findJob(job->id);
    if (sj == nullptr)
        return;
    UiLink<Step>* cur = nullptr;
    for (Step* st = job->firstStep(cur); st != nullptr; st = job->nextStep(cur)) {
        string sid = st->id();
        dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Processing step %s.\n", kUpdatesOp, sid.data());
        ScheddStep* ss = findStep(sid, kUpdatesOp);
        if (ss == nullptr)
            continue;
        // The step stays locked until all its machines are queued and the step itself is counted.
        // A startd that answers at once must wait for this lock before it lowers the machine
        // count, so the count cannot reach zero halfway through the loop.
        ss->Lock(kUpdatesOp);
        QmStep* qs = qm_step(ss);
        if (qs != nullptr && under_way(qs->state)) {
            dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Need to contact %d machines for step %s\n", kUpdatesOp,
                     ss->machineCount(), sid.data());
            int queued = 0;
            for (int i = 0; i < ss->machineCount(); i++) {
                QvMachine* slot = ss->machines != nullptr ? ss->machines[i] : nullptr;
                string name = slot != nullptr ? slot->getMyName() : string();
                // get_machine returns a counted reference. If the object is not a QvMachine the
                // cast gives null, so the reference has to be released through m instead of q.
                Machine* m = name.length() > 0 ? Machine::get_machine(name.data()) : nullptr;
                QvMachine* q = dynamic_cast<QvMachine*>(m);
                if (q == nullptr) {
                    if (m != nullptr)
                        m->rel_ref(kUpdatesOp);
                    dprintfx(D_ALWAYS, "%s: Unable to queue MoveSpoolJobsStartdOutbound to %s.\n", kUpdatesOp,
                             name.data());
                    continue;
                }
                // Counts only machines that really get a transaction. With three machines of which
                // one is unknown, the count rises by 2, and two answers are enough to finish the
                // step.
                qs->movespool_machine_count++;
                dprintfx(D_FULLDEBUG, "%s: movespool_machine_count = %d\n", kIncMachine, qs->movespool_machine_count);
                dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Sending MoveSpoolJobsStartdOutbound to %s.\n",
                         kUpdatesOp, name.data());
                // The dispatch time is copied now, under the step's lock, so a retry sends the
                // same value even if the step has changed since.
                q->queueStartd(new MoveSpoolJobsStartdOutboundTransaction(sj, sid, qs->dispatch_time, lastJob));
                q->rel_ref(kUpdatesOp);
                queued++;
            }
            // A step none of whose machines can be told is not waited for.
            if (queued > 0) {
                // Rises once per step, however many machines were queued. A job with no step
                // counted leaves the number as it was, and this method does not run the completion
                // check itself.
                job->movespool_step_count++;
                dprintfx(D_FULLDEBUG, "%s: movespool_step_count = %d\n", kIncStep, job->movespool_step_count);
            }
        } else {
            dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: No need to contact machines for step %s.\n", kUpdatesOp,
                     sid.data());
        }
        ss->UnLock(kUpdatesOp);
        ss->rel_stepRef(kUpdatesOp);
    }
    sj->relRefTraced("QmDaemon::findJob");
}

MoveSpoolJobsStartdOutboundTransaction::MoveSpoolJobsStartdOutboundTransaction(ScheddJob* sj, const string& stepId,
                                                                               int dispatchTime, int lastJob)
    : OutboundTransAction(QM_MOVE_SPOOL_CODE, 1), scheddJob(sj), step_id(stepId), dispatch_time(dispatchTime)
{
    sender_kind = 2;
    receiver_kind = 4;
    // Taken before the job's fields are read. The copies in move let a result be sent even after
    // the job has left the tree.
    qm_move_spool_get_ref(scheddJob, "MoveSpoolJobsStartdOutboundTransaction");
    QmJob* job = sj != nullptr ? sj->job : nullptr;
    if (job != nullptr) {
        move.jobId = job->id;
        move.apiPort = job->movespool_api_port;
        move.apiHost = job->movespool_api_host;
    }
    move.lastJob = lastJob;
}

MoveSpoolJobsStartdOutboundTransaction::~MoveSpoolJobsStartdOutboundTransaction()
{
    // do_command or reInit may have given the reference back already, which leaves the pointer
    // null; that is why it is passed by reference.
    qm_move_spool_release(scheddJob,
                          "virtual MoveSpoolJobsStartdOutboundTransaction::~MoveSpoolJobsStartdOutboundTransaction()");
}

namespace {

// Is sj still the tree's record of its job? Else the 2539-843 result (text into message).
bool still_in_tree(QmDaemon* d, ScheddJob* sj, const QmMoveSpoolTarget& t, string& message, const char* op)
{
    string id = t.jobId;
    ScheddJob* found = d->findJob(id);
    // Compares the record itself and not just the id. A job that was removed and entered again
    // under the same id is another ScheddJob, and its counters must not be changed by answers
    // meant for the old one.
    bool same = found != nullptr && found == sj && sj->job != nullptr;
    if (found != nullptr)
        found->relRefTraced("QmDaemon::findJob");
    if (same)
        return true;
    message = qm_move_spool_lost_text(string(), t.jobId);
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s", op, message.data());
    // Each startd transaction that finds the job gone sends its own record, with -33 and a final
    // flag of 0; the success record carries 0 and 1.
    qm_move_spool_result(t, -33, message, 0);
    return false;
}

// The machine whose queue holds t, with a reference for the caller, or null.
QvMachine* queue_machine(OutboundTransAction* t)
{
    string name = t->getQueueMachineName();
    Machine* m = name.length() > 0 ? Machine::get_machine(name.data()) : nullptr;
    QvMachine* q = dynamic_cast<QvMachine*>(m);
    if (q == nullptr && m != nullptr)
        m->rel_ref("MoveSpoolJobsStartdOutboundTransaction");
    return q;
}

}  // namespace

void MoveSpoolJobsStartdOutboundTransaction::do_command()
{
    // Stays 0 on every return before the reply has been read completely. Those returns also keep
    // the job reference, which a retry still needs.
    status = 0;
    QmDaemon* d = QmDaemon::theQmDaemon;
    if (stream == nullptr || d == nullptr || scheddJob == nullptr)
        return;
    QvStream& s = *stream;
    dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Step id: %s target schedd: %s.\n", kStartdOp, step_id.data(),
             d->host_name.data());
    s.encode();
    string sid = step_id, me = d->host_name;
    if (!s.route(sid) || !s.route(me))
        return;
    // The level this schedd last heard from the startd; one it has not heard yet gets this
    // build's record, whose last field an older startd skips.
    int level = target != nullptr ? target->getLastKnownVersion() : 0;
    if (level <= 0)
        level = remoteVersion();
    // A startd at level 159 gets two fields, one at 160 gets the dispatch time as a third.
    if (level > 159) {
        int t = dispatch_time;
        if (!xdr_int(s.xdr(), &t))
            return;
    }
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Error sending endofrecord.\n", kStartdOp);
        return;
    }
    s.decode();
    int reply = -1;
    if (!xdr_int(s.xdr(), &reply) || !s.skiprecord())
        return;
    // Set before the job is looked at: the exchange with the startd is complete, whatever has
    // become of the job meanwhile.
    status = 1;

    // The job may have left the tree while the transaction was queued or waiting for its reply. In
    // that case no counter is changed and no completion check runs.
    if (!still_in_tree(d, scheddJob, move, message, kStartdOp)) {
        qm_move_spool_release(scheddJob, kStartdOp);
        return;
    }
    QvMachine* m = queue_machine(this);
    string host = m != nullptr ? m->getMyName() : getQueueMachineName();
    if (reply == 2) {
        dprintfx(D_ALWAYS,
                 "(MOVE_SPOOL_JOBS) %s: The Startd on host %s did not find the step %s. Calling recovery function.\n",
                 kStartdOp, host.data(), step_id.data());
        // Recovery lowers the counters itself and takes the job's lock when the step is finished,
        // so it is called before the lock here and nothing is counted again in this branch.
        d->moveSpoolStartdRecovery(step_id, m);
        scheddJob->Lock(kStartdOp);
        d->checkMoveSpoolStartdCompletion(scheddJob->job, move.lastJob);
        scheddJob->UnLock(kStartdOp);
    } else {
        // Any reply other than 2 counts as an answer; 3 only adds a log line.
        if (reply == 3)
            dprintfx(D_ALWAYS,
                     "(MOVE_SPOOL_JOBS) %s: The Startd on host %s reports that the step %s is already terminated.\n",
                     kStartdOp, host.data(), step_id.data());
        // Job first, then step: other code that needs both locks must keep this order.
        scheddJob->Lock(kStartdOp);
        ScheddStep* ss = d->findStep(step_id, kStartdOp);
        if (ss != nullptr) {
            ss->Lock(kStartdOp);
            QmStep* qs = qm_step(ss);
            if (qs != nullptr) {
                qs->movespool_machine_count--;
                dprintfx(D_FULLDEBUG, "%s: movespool_machine_count = %d\n", kDecMachine, qs->movespool_machine_count);
                // Only the answer that brings the count to exactly zero finishes the step. With
                // two machines the first answer gives 1 and does nothing more; the second gives 0
                // and lowers the job's step count by one.
                if (qs->movespool_machine_count == 0) {
                    dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: step machine count is 0.\n", kStartdOp);
                    scheddJob->job->movespool_step_count--;
                    dprintfx(D_FULLDEBUG, "%s: movespool_step_count = %d\n", kDecStep,
                             scheddJob->job->movespool_step_count);
                    // Runs with both the job and the step locked, while the recovery paths call it
                    // with only the job locked. Code added to the check has to work in both
                    // situations.
                    d->checkMoveSpoolStartdCompletion(scheddJob->job, move.lastJob);
                }
            }
            ss->UnLock(kStartdOp);
            ss->rel_stepRef(kStartdOp);
        }
        scheddJob->UnLock(kStartdOp);
    }
    if (m != nullptr)
        m->rel_ref("MoveSpoolJobsStartdOutboundTransaction");
    qm_move_spool_release(scheddJob, kStartdOp);
}

_reinit_rc MoveSpoolJobsStartdOutboundTransaction::reInit(int)
{
    attempts++;
    // With maxAttempts at 3, the first three calls ask for a retry and the fourth gives up.
    if (attempts <= maxAttempts)
        return REINIT_RETRY;
    QmDaemon* d = QmDaemon::theQmDaemon;
    QvMachine* m = queue_machine(this);
    string host = m != nullptr ? m->getMyName() : getQueueMachineName();
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Quorv_Schedd failed to contact the Startd on host %s.\n", kStartdOp,
             host.data());
    // A startd that cannot be reached is handled like one that replied 2. Without this its machine
    // would stay counted and the job would never get its success record.
    if (d != nullptr && scheddJob != nullptr && still_in_tree(d, scheddJob, move, message, kStartdReinit)) {
        d->moveSpoolStartdRecovery(step_id, m);
        scheddJob->Lock(kStartdReinit);
        d->checkMoveSpoolStartdCompletion(scheddJob->job, move.lastJob);
        scheddJob->UnLock(kStartdReinit);
    }
    if (m != nullptr)
        m->rel_ref("MoveSpoolJobsStartdOutboundTransaction");
    qm_move_spool_release(scheddJob, kStartdReinit);
    return REINIT_GIVE_UP;
}

void QmDaemon::moveSpoolStartdRecovery(const string& stepId, QvMachine* machine)
{
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Performing recovery on step %s.\n", kRecoveryOp, stepId.data());
    ScheddStep* ss = findStep(stepId, kRecoveryOp);
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, "%s: Could not obtain step in order to change it's state.\n", kRecoveryOp);
        return;
    }
    int position = -1;
    // Matches by name, since the step's slot and the machine from the queue may be different
    // objects. A null machine skips the search and leaves position at -1.
    for (int i = 0; machine != nullptr && ss->machines != nullptr && i < ss->machineCount(); i++)
        if (ss->machines[i] != nullptr && ss->machines[i]->nameCompare(machine->getMyName()) == 0) {
            position = i;
            break;
        }
    QmStep* qs = qm_step(ss);
    int state = qs != nullptr ? qs->state : 0;
    // A machine that is no longer the step's gets no action of its own; it counts as answered.
    if (position >= 0) {
        // The state was read once, before any of these calls, so exactly one action is chosen. For
        // state 5 on the step's second machine, position is 1 and forceIdle(ss, 1) is called.
        if (state == 1 || state == 2) {
            string text = string::format("The update of schedd_host for step %s on %s failed.", stepId.data(),
                                         machine->getMyName().data());
            forceReject(ss, machine, &text);
        } else if (state == 3 || state == 4 || state == 5 || state == 7 || state == 20 || state == 21 ||
                   state == 22) {
            forceIdle(ss, position);
        } else if (state == 6) {
            forceRemove(ss, position);
        }
    }
    bool zero = false;
    // Locked only now, after the action, and just for the count.
    ss->Lock(kRecoveryOp);
    if (qs != nullptr) {
        qs->movespool_machine_count--;
        dprintfx(D_FULLDEBUG, "%s: movespool_machine_count = %d\n", kDecMachine, qs->movespool_machine_count);
        zero = qs->movespool_machine_count == 0;
    }
    ScheddJob* sj = ss->job;
    // Keeps the job alive between unlocking the step and lowering the job's step count.
    if (sj != nullptr)
        sj->getRefTraced(kRecoveryOp);
    ss->UnLock(kRecoveryOp);
    // Decided under the step's lock but carried out after it is released, because
    // count_step_answered locks the job.
    if (zero)
        count_step_answered(this, sj);
    if (sj != nullptr)
        sj->relRefTraced(kRecoveryOp);
    ss->rel_stepRef(kRecoveryOp);
}

// ---- completion ----

void QmDaemon::checkMoveSpoolStartdCompletion(QmJob* job, int lastJob)
{
    if (job == nullptr || job->movespool_step_count > 0)
        return;
    {
        // The insert is both test and mark, so of several callers that find the step count at zero
        // only the first goes on. The braces end the lock here; the reset, the queueing and the
        // result run without it.
        std::lock_guard<std::mutex> g(done_lock());
        if (!done_jobs().insert(job->id.data()).second)
            return;
    }
    dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Step Count is zero.\n", kCheckOp);
    if (lastJob == 1 && doISendResetCM()) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Processed last job now calling resetCM.\n", kCheckOp);
        resetCM();
        resetSendResetCM();
    }
    // Failure to find the submit host's machine is only logged, and the success record still goes
    // out.
    if (job->job_type == 1) {
        Machine* m = Machine::get_machine(job->submit_host.data());
        QvMachine* q = dynamic_cast<QvMachine*>(m);
        ScheddJob* sj = q != nullptr ? findJob(job->id) : nullptr;
        if (q != nullptr && sj != nullptr) {
            dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS)%s: Sending transaction to TRL on port %d on machine %s \n",
                     kCheckOp, job->api_port, job->submit_host.data());
            // The transaction takes its own job reference, so the one from findJob can be released
            // right after queueing.
            q->queueTransaction("API", job->api_port, new MoveSpoolJobsAPIOutboundTransaction(sj), 1, 0);
        } else {
            dprintfx(D_ALWAYS,
                     "(MOVE_SPOOL_JOBS)%s: Could not find machine object for job's submitHost in order to contact TRL "
                     "process.\n",
                     kCheckOp);
        }
        if (sj != nullptr)
            sj->relRefTraced("QmDaemon::findJob");
        if (m != nullptr)
            m->rel_ref(kCheckOp);
    }
    QmMoveSpoolTarget t;
    t.jobId = job->id;
    t.apiPort = job->movespool_api_port;
    t.apiHost = job->movespool_api_host;
    string text;
    dprintfToBuf(text, D_ALWAYS | D_NLS, 58, 2, "The records for job %1$s were successfully transferred.\n",
                 job->id.data());
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s", kCheckOp, text.data());
    qm_move_spool_result(t, 0, text, 1);
}

// ---- the launcher ----

MoveSpoolJobsAPIOutboundTransaction::MoveSpoolJobsAPIOutboundTransaction(ScheddJob* sj)
    : OutboundTransAction(QM_MOVE_SPOOL_CODE, 1), scheddJob(sj)
{
    sender_kind = 2;
    receiver_kind = 8;
    qm_move_spool_get_ref(scheddJob, "MoveSpoolJobsAPIOutboundTransaction");
    // Copies only what do_command and reInit need. There is no result target, as this transaction
    // sends no result record.
    if (sj != nullptr && sj->job != nullptr) {
        jobId = sj->job->id;
        submitTime = sj->job->submit_time;
    }
}

MoveSpoolJobsAPIOutboundTransaction::~MoveSpoolJobsAPIOutboundTransaction()
{
    // The only place where this transaction gives its reference back; do_command and reInit leave
    // it alone.
    qm_move_spool_release(scheddJob, "virtual MoveSpoolJobsAPIOutboundTransaction::~MoveSpoolJobsAPIOutboundTransaction()");
}

void MoveSpoolJobsAPIOutboundTransaction::do_command()
{
    status = 0;
    QmDaemon* d = QmDaemon::theQmDaemon;
    if (stream == nullptr || d == nullptr)
        return;
    QvStream& s = *stream;
    dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Job: %s target schedd: %s.\n", kApiOp, jobId.data(),
             d->host_name.data());
    s.encode();
    string id = jobId, me = d->host_name;
    if (!s.route(id) || !s.route(me) || !s.endofrecord(TRUE))
        return;
    s.decode();
    int answer = 0;
    if (!xdr_int(s.xdr(), &answer) || !s.skiprecord())
        return;
    // Set for any answer that was read, even an error. The launcher has received the message, so
    // an answer other than 1 is logged and nothing else follows.
    status = 1;
    if (answer != 1)
        dprintfx(D_ALWAYS,
                 "(MOVE_SPOOL_JOBS) %s: The API process reported an error processing the inbound transaction. status = "
                 "%d\n",
                 kApiOp, answer);
}

_reinit_rc MoveSpoolJobsAPIOutboundTransaction::reInit(int)
{
    attempts++;
    // Counts as in the startd transaction, so the message below reports 4 attempts when
    // maxAttempts is 3.
    if (attempts <= maxAttempts)
        return REINIT_RETRY;
    dprintfx(D_ALWAYS,
             "(MOVE_SPOOL_JOBS): Job %s tried to send schedd host update to TRL process %d times. Forcing interactive "
             "job to complete.\n",
             jobId.data(), attempts);
    QmDaemon* d = QmDaemon::theQmDaemon;
    if (d != nullptr) {
        string id = jobId;
        // The launcher could not be told of its new schedd, so the job is completed from the id
        // and submit time copied at construction, without reading the job record.
        d->completeJobCommand(id, static_cast<time_t>(submitTime));
    }
    return REINIT_GIVE_UP;
}
