// Removal and termination of a step ordered by the central manager: JobRemove (6: step id,
// canceller text; one int back) and JobTerminate (133: step id, user name, terminate type;
// one int back), and the common removal, QmDaemon::doJobRemoveCommand and removeStep.
//
// Both commands pass only the central-manager filter of their base class; the user who may
// cancel or terminate the step is checked where the request enters the system (the central
// manager's trigger), not here. The acknowledgement is written after the removal started.
#include <cstdio>
#include <ctime>
#include <vector>

#include "cm_reports.h"
#include "inbound_transactions.h"
#include "job_start.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/status.h"
#include "qvapi/step_parts.h"
#include "schedd_job.h"
#include "schedd_step.h"
#include "step_fsm.h"
#include "stream.h"

namespace {

const int kNoAllocate = 0x20000;   // a step that gets no machines
const int kHoldUser = 0x10;        // terminate type 2
const int kHoldSystem = 0x8;       // terminate type 3

// Tests the job's own job_type, where 1 stands for interactive; the step has a separate field of
// the same name. A step without a job counts as not interactive.
bool interactive_job(ScheddStep* ss)
{
    Step* st = ss != nullptr ? ss->step : nullptr;
    Job* j = st != nullptr ? st->job() : nullptr;
    return j != nullptr && j->job_type == 1;
}

// Switches to encoding and writes one int; the record ends only when the int went out.
void acknowledge(QvStream& s, int value)
{
    s.encode();
    if (s.route(value))
        s.endofrecord(TRUE);
}

// The central manager hears that a step this schedd does not hold is gone.
void report_gone(QmDaemon* d, const string& id)
{
    dprintfx(D_SCHEDD, "JobStatusOutboundTransAction instantiated with STRING step id = %s.\n", id.data());
    d->queueJobUpdateToNegotiator(new JobStatusOutboundTransaction(8, id));
}

// The canceller's (or terminating user's) text into the step's messages; emptyLine is the
// log line for an empty text.
void record_canceller(ScheddStep* ss, const string& who, const char* emptyLine)
{
    // An interactive step gets a full sentence with name and time, even when who is empty; other
    // steps get who as received, or just the log line.
    if (interactive_job(ss)) {
        char when[64] = "";
        time_t now = time(nullptr);
        ctime_r(&now, when);
        const char* fmt = dprintf_catgets(20, 47, "The job step was cancelled by %s at: %s\n");
        // The format comes from the message catalog, so its length is not known in advance. The
        // first snprintf only measures: it returns the length without the final zero, so a text of
        // 60 characters needs a buffer of 61. A negative result leaves a one-byte buffer holding
        // an empty text.
        int n = snprintf(nullptr, 0, fmt, who.data(), when);
        std::vector<char> text(n > 0 ? n + 1 : 1, '\0');
        if (n > 0)
            snprintf(text.data(), text.size(), fmt, who.data(), when);
        ss->step->messages(string(text.data()));
    } else if (who.length() > 0) {
        ss->step->messages(who);
    } else {
        // emptyLine serves as the format itself, so it must hold exactly one %s, for the step id.
        dprintfx(D_SCHEDD, emptyLine, ss->id());
    }
}

}  // namespace

const char* qm_terminate_type_name(int type)
{
    switch (type) {
    case 0: return "REMOVE";
    case 1: return "VACATE";
    case 2: return "VACATE_AND_USER_HOLD";
    case 3: return "VACATE_AND_SYSTEM_HOLD";
    default: return "UNKNOWN_TERMINATE_TYPE";
    }
}

void JobRemoveInboundTransaction::do_command()
{
    if (stream == nullptr)
        return;
    qm_record_served(this, "JobRemoveInboundTransaction");
    if (QmDaemon::theQmDaemon != nullptr)
        QmDaemon::theQmDaemon->jobRemoveCommand(*stream);
}

// Answers 1 when the step was handed to the removal or is not held here, and -1 when the request
// could not be read or has an empty step id. The 1 does not mean that the removal has finished.
void QmDaemon::jobRemoveCommand(QvStream& s)
{
    static const char* const label = "void QmDaemon::jobRemoveCommand(QvStream&)";
    string id, who;
    s.decode();
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "REMOVE_STEP: Error receiving step id from CM.\n");
        acknowledge(s, -1);
        return;
    }
    dprintfx(D_PERF, "@@@ JobRemove stepid %s\n", id.data());
    if (!s.route(who)) {
        dprintfx(D_ALWAYS, "REMOVE_STEP: Error receiving user name from CM.\n");
        acknowledge(s, -1);
        return;
    }
    s.skiprecord();
    if (id.length() == 0) {
        dprintfx(D_FULLDEBUG, "REMOVE_STEP: Step id sent by CM was NULL. Sending CM -1 ack.\n");
        acknowledge(s, -1);
        return;
    }
    dprintfx(D_SCHEDD, "REMOVE_STEP: Step %s queueing remove.\n", id.data());
    ScheddStep* ss = findStep(id, "jobRemoveCommand->findStep");
    if (ss == nullptr || ss->step == nullptr) {
        if (ss != nullptr)
            ss->rel_stepRef(label);
        dprintfx(D_SCHEDD, "REMOVE_STEP: No ScheddStep found for step %s.\n", id.data());
        dprintfx(D_SCHEDD, "REMOVE_STEP: Assuming step %s already removed.\n", id.data());
        acknowledge(s, 1);
        report_gone(this, id);
        return;
    }
    ss->Lock(label);
    record_canceller(ss, who, "REMOVE_STEP: No user name stored for cancelled step %s.\n");
    doJobRemoveCommand(ss);
    // Lock and reference are given up before the answer is written, so a slow connection does not
    // keep the step locked.
    ss->UnLock(label);
    ss->rel_stepRef(label);
    acknowledge(s, 1);
}

// Reads step id, user name and type in that fixed order; if one cannot be read the answer is -1
// and no step is looked up.
void JobTerminateInboundTransaction::do_command()
{
    static const char* const label = "virtual void JobTerminateInboundTransaction::do_command()";
    if (stream == nullptr || QmDaemon::theQmDaemon == nullptr)
        return;
    qm_record_served(this, "JobTerminateInboundTransaction");
    QmDaemon* d = QmDaemon::theQmDaemon;
    QvStream& s = *stream;
    string id, who;
    int type = 0;
    s.decode();
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "TERMINATE_STEP: Error receiving step id from CM.\n");
        acknowledge(s, -1);
        return;
    }
    dprintfx(D_PERF, "@@@ TERMINATE_JOB from CM stepid %s\n", id.data());
    if (!s.route(who)) {
        dprintfx(D_ALWAYS, "TERMINATE_STEP: Error receiving user name from CM.\n");
        acknowledge(s, -1);
        return;
    }
    if (!s.route(type)) {
        dprintfx(D_ALWAYS, "TERMINATE_STEP: Error receiving terminate type from CM.\n");
        acknowledge(s, -1);
        return;
    }
    s.skiprecord();
    if (id.length() == 0) {
        dprintfx(D_FULLDEBUG, "TERMINATE_STEP: Step id sent by CM was NULL. Sending CM -1 ack.\n");
        acknowledge(s, -1);
        return;
    }
    dprintfx(D_SCHEDD, "TERMINATE_STEP: Step %s will be terminated by %s.\n", id.data(), qm_terminate_type_name(type));
    ScheddStep* ss = d->findStep(id, label);
    if (ss == nullptr || ss->step == nullptr) {
        if (ss != nullptr)
            ss->rel_stepRef(label);
        dprintfx(D_SCHEDD, "TERMINATE_STEP: No ScheddStep found for step %s.\n", id.data());
        dprintfx(D_SCHEDD, "TERMINATE_STEP: Assuming step %s already removed.\n", id.data());
        acknowledge(s, 1);
        report_gone(d, id);
        return;
    }
    ss->Lock(label);
    record_canceller(ss, who, "TERMINATE_STEP: No user name stored for terminated step %s.\n");
    bool I = interactive_job(ss);
    // A nonzero type is turned into 0 before the switch, so an interactive step never reaches the
    // vacate and hold cases.
    if (I && type != 0) {
        dprintfx(D_ALWAYS, "Interactive step %s can not be vacated, the step will be removed.\n", id.data());
        type = 0;
    }
    Step* st = ss->step;
    switch (type) {
    case 0:
        if (I && (st->stepVars().checkpoint_flags & 0x100) != 0 && st->checkpointing == 1) {
            // The checkpoint in progress is aborted first; its end removes the step.
            qm_queue_ckpt_abort(ss);
            break;
        }
        d->doJobRemoveCommand(ss);
        break;
    case 1:
        d->vacateStep(ss);
        break;
    case 2:
        // The hold bit and its time are set before vacateStep, so the step is already marked as
        // held when the vacate begins. Type 3 differs only in the bit and uses the same time
        // field.
        st->flags |= kHoldUser;
        st->user_hold_time = static_cast<int>(time(nullptr));
        d->vacateStep(ss);
        break;
    case 3:
        st->flags |= kHoldSystem;
        st->user_hold_time = static_cast<int>(time(nullptr));
        d->vacateStep(ss);
        break;
    default:
        break;
    }
    ss->UnLock(label);
    ss->rel_stepRef(label);
    acknowledge(s, 1);
}

// Filters out removals that must not start and sets the mail flag; the work itself is in
// removeStep. A step in state 6, 8, 10 or 13 is left as it is, so a repeated cancel does not start
// a second removal.
void QmDaemon::doJobRemoveCommand(ScheddStep* ss)
{
    if (ss == nullptr || ss->step == nullptr)
        return;
    dprintfx(D_SCHEDD, "REMOVE_STEP: Step %s starting remove.\n", ss->id());
    int state = ss->step->state;
    if (state == 6 || state == 8 || state == 10 || state == 13) {
        dprintfx(D_SCHEDD, "REMOVE_STEP: Cannot remove step %s, remove already in progress.\n", ss->id());
        return;
    }
    if (interactive_job(ss) && (ss->step->flags & kNoAllocate) != 0)
        tellISS(ss);
    if (state != 3)
        ss->flags |= SS_FLAG_NO_END_MAIL;
    removeStep(ss);
}

// Takes the step towards its end according to its state. States 5 and 7, and those without a case
// of their own, are requeued with 6 and go on to the commands at the end, unless a purge is
// already running. State 6 goes there directly, 13 is only requeued with 10, and 10 returns at
// once.
void QmDaemon::removeStep(ScheddStep* ss)
{
    if (ss == nullptr || ss->step == nullptr)
        return;
    Step* st = ss->step;
    // If the first machine already shows state 13, its exit status becomes the step's completion
    // code. This comes before the switch because several of its cases leave the method.
    if (ss->machineCount() > 0 && ss->machines != nullptr) {
        Status* first = ss->statusOf(ss->machines[0]);
        if (first != nullptr && first->state == 13) {
            st->completion_code = first->exit_status;
            st->setExitCodeForDstgSteps();
        }
    }
    switch (st->state) {
    case 5:
    case 7:
        requeueStep(ss, 6);
        break;
    case 6:
        break;
    case 10:
        return;
    case 13:
        requeueStep(ss, 10);
        return;
    default: {
        requeueStep(ss, 6);
        // Purging drops the step's transactions, and a dropped one can act on the same step, as
        // the start transaction's cancel_requeue does through purgeReject. The flag marks the
        // outer call: a nested call returns here, and the outer one goes on to the commands after
        // the purge.
        if ((ss->flags & SS_FLAG_PURGING) != 0)
            return;
        int n = ss->activeTransactionCount();
        if (n > 0) {
            dprintfx(D_SCHEDD, "REMOVE_STEP: Step %s purging %d transactions before terminating.\n", ss->id(), n);
            ss->flags |= SS_FLAG_PURGING;
            ss->purgeTransActions();
            ss->flags &= ~SS_FLAG_PURGING;
        } else {
            dprintfx(D_SCHEDD, "REMOVE_STEP: Step %s no transactions to be purged.\n", ss->id());
        }
        break;
    }
    }
    // The step is completed right here only when qm_fsm_send_commands returns nonzero; otherwise
    // this method leaves it uncompleted.
    if (qm_fsm_send_commands(this, ss, 53))
        completeStep(ss, 10);
}
