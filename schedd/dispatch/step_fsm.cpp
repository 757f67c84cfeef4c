// The step state machine: what a per-machine state reported for one machine of a step does to
// the step, one handler per step state. The handlers' actions are in step_completion.cpp
// (run, completion, preemption) and job_start.cpp (tryToEnqueue); the reports arrive through
// job_status.cpp, the purges of cancelled transactions and start-up recovery.
//
// Shared columns of the handlers (I: the step's job is interactive; m:=X moves the reporting
// machine to X through ScheddStep::requeueStep; msgs: the machine's messages become the
// step's):
//   12 Rejected  I: msgs, m:=13, remove     not I: m:=0, Reject Pending, reject
//   13 Removed   I: msgs; m:=13, remove
//   14 Failed    I: msgs, remove            not I: vacate
//   15 Vacated   I: msgs, m:=13, remove     not I: m:=0, vacate
//   16 Ended     m:=13, remove
#include "step_fsm.h"

#include "job_step.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/status.h"
#include "schedd_job.h"
#include "schedd_step.h"

namespace {

// Feeds each machine report into the handler for the step's present state. Reports come in through
// jobStatusCommand, startJobStatusCommand or the purge methods and meet in updateJobStatus, which
// picks the handler and afterwards looks at coscheduled steps and draining. A handler normally
// records the machine's new state first and then calls a step action, since actions such as
// handleCompletion judge the step by the recorded states. Machine codes and step codes are
// separate: 4 is a running machine, but a step that is waiting to complete.
bool interactive(ScheddStep* ss)
{
    Step* st = ss != nullptr ? ss->step : nullptr;
    Job* j = st != nullptr ? st->job() : nullptr;
    return j != nullptr && j->job_type == 1;
}

Status* status_at(ScheddStep* ss, int index)
{
    if (ss == nullptr || ss->machines == nullptr || index < 0 || index >= ss->machineCount())
        return nullptr;
    return ss->statusOf(ss->machines[index]);
}

const char* machine_state_name(int code)
{
    Status probe;
    probe.state = code;
    return probe.stateName();
}

}  // namespace

int fsmCheck(int stepState, int current, int received)
{
    // A machine that went Preempted while the step waits for its preemption must not be
    // taken back to running by a late report.
    if (stepState == 21 && current == 18 && (received == 4 || received == 3))
        return 0;
    return 1;
}

// The result says whether the code was one of these columns; the handlers call this from their
// default branch and ignore it, so an unknown code leaves the step alone. For 14 the machine's own
// state is not moved in either branch.
bool qm_fsm_shared_column(QmDaemon* d, ScheddStep* ss, int received, int index)
{
    bool I = interactive(ss);
    switch (received) {
    case 12:
        if (I) {
            d->setStepMessages(ss, index);
            ss->requeueStep(index, 13);
            d->removeStep(ss);
        } else {
            ss->requeueStep(index, 0);
            // The step goes to 5 before rejectStep, so that further machine reports are routed to
            // handleRejectPending.
            d->requeueStep(ss, 5);
            d->rejectStep(ss, index);
        }
        return true;
    case 13:
        if (I)
            d->setStepMessages(ss, index);
        ss->requeueStep(index, 13);
        d->removeStep(ss);
        return true;
    case 14:
        if (I) {
            d->setStepMessages(ss, index);
            d->removeStep(ss);
        } else {
            d->vacateStep(ss);
        }
        return true;
    case 15:
        if (I) {
            d->setStepMessages(ss, index);
            ss->requeueStep(index, 13);
            d->removeStep(ss);
        } else {
            ss->requeueStep(index, 0);
            d->vacateStep(ss);
        }
        return true;
    case 16:
        ss->requeueStep(index, 13);
        d->removeStep(ss);
        return true;
    default:
        return false;
    }
}

void QmDaemon::jobStatusCommand(QvMachine* m, ScheddStep* ss)
{
    if (ss == nullptr || ss->step == nullptr || m == nullptr)
        return;
    Status* st = ss->statusOf(m);
    if (st != nullptr) {
        st->new_message = 0;
        // The first positive start time wins: if one machine reports 1000 and another later 1005,
        // the step keeps 1000.
        if (ss->step->start_time == 0 && st->start_time > 0)
            ss->step->start_time = st->start_time;
    }
    for (int i = 0; i < ss->machineCount(); i++) {
        // Machines are matched by address, not by name, so the caller must pass the same object
        // the step's list holds.
        if (ss->machines[i] != m)
            continue;
        ss->machineStatus[i] = st;
        // Without a status the code is 17, which no handler acts on: the step keeps its state, and
        // just the checks after the handler still run.
        updateJobStatus(ss, st != nullptr ? st->state : 17, i);
        return;
    }
    dprintfx(D_ALWAYS, "JOB_STATUS: Step %s unable to update status for machine %s.\n", ss->id(), m->name.data());
}

int QmDaemon::updateJobStatus(ScheddStep* ss, int received, int index)
{
    if (ss == nullptr || ss->step == nullptr)
        return 1;
    Step* step = ss->step;
    if (dprintf_flag_is_set(D_SCHEDD)) {
        QvMachine* m = ss->machines != nullptr && index >= 0 && index < ss->machineCount() ? ss->machines[index]
                                                                                          : nullptr;
        Status* st = status_at(ss, index);
        string state = st != nullptr ? string(machine_state_name(received)) : string::format("%d", received);
        dprintfx(D_SCHEDD,
                 "JOB_STATUS: Step %s has current state (%s).  Server (%s) is being updated to new state (%s).\n",
                 ss->id(), step->stateName(), m != nullptr ? m->name.data() : "unknown", state.data());
    }
    // Kept because the handler may move the step, while the coschedule test below needs the state
    // in which the report arrived. A non-interactive step at 1 that receives 12 is sent to 5, yet
    // before still says 1.
    int before = step->state;
    switch (before) {
    case 0:
    case 15: handleIdle(ss, received); break;
    case 1: handlePending(ss, received, index); break;
    case 2: handleStarting(ss, received, index); break;
    case 3: handleRunning(ss, received, index); break;
    case 4: handleCompletePending(ss, received, index); break;
    case 5: handleRejectPending(ss, received, index); break;
    case 6: handleRemovePending(ss, received, index); break;
    case 7: handleVacatePending(ss, received, index); break;
    case 20: handlePreempted(ss, received, index); break;
    case 21: handlePreemptPending(ss, received, index); break;
    case 22: handleResumePending(ss, received, index); break;
    default: break;   // ended and unused states: only the machine's record changed
    }

    // States 4 to 7 are left out, so a step already on its way out does not end its coscheduled
    // steps over again. Both 12 and 15 are passed on as 15, and 13 stays 13.
    bool active = (before >= 0 && before <= 3) || (before >= 20 && before <= 22);
    if ((step->flags & QV_STEP_FLAG_COSCHEDULE) != 0 && active) {
        if (received == 12 || received == 15)
            terminateCoscheduleSteps(ss, 15);
        else if (received == 13)
            terminateCoscheduleSteps(ss, 13);
    }

    // Tested after the handler, which may just have ended the last active step. Setting runState
    // to 1 makes this happen once per drain, and the timer is woken only if it has an interval to
    // cut short.
    if (runState == 2 && scheddIsIdle()) {
        dprintfx(D_ALWAYS, "JOB_STATUS: The last active step ended while draining: the schedd is drained.\n");
        runState = 1;
        if (contextTimer.interval() > 0)
            contextTimer.wakeup();
    }
    return 1;
}

// No machine record is changed here. A non-interactive step that is rejected or vacated is already
// where it would be sent, so nothing happens; an interactive one is removed, not kept for another
// start.
void QmDaemon::handleIdle(ScheddStep* ss, int received)
{
    if (received == 12 || received == 15) {
        if (interactive(ss))
            removeStep(ss);
    } else if (received == 13) {
        removeStep(ss);
    }
}

void QmDaemon::handlePending(ScheddStep* ss, int received, int index)
{
    switch (received) {
    // The machine is recorded first because markStepRunning needs each machine of an interactive
    // step at 2. With two machines, the first report of 2 leaves the step pending and the second
    // one starts it.
    case 2:
        ss->requeueStep(index, 2);
        if (interactive(ss))
            markStepRunning(ss);
        else
            tryToEnqueue(ss);
        break;
    case 3:
    case 4: switchToStarting(ss, received, index); break;
    case 11:
        ss->requeueStep(index, 11);
        handleCompletion(ss);
        break;
    default: qm_fsm_shared_column(this, ss, received, index); break;
    }
}

void QmDaemon::handleStarting(ScheddStep* ss, int received, int index)
{
    switch (received) {
    case 3:
    case 4:
        // A 3 is recorded as 4 as well, since markStepRunning looks for 4 on the master of a
        // non-interactive step.
        ss->requeueStep(index, 4);
        markStepRunning(ss);
        break;
    case 11:
        ss->requeueStep(index, 11);
        handleCompletion(ss);
        break;
    default: qm_fsm_shared_column(this, ss, received, index); break;
    }
}

void QmDaemon::handleRunning(ScheddStep* ss, int received, int index)
{
    switch (received) {
    case 11:
        ss->requeueStep(index, 11);
        handleCompletion(ss);
        break;
    // Differs from the shared column for 16 only in the message put on the step before its
    // removal.
    case 16:
        ss->step->messages(string("Quorvane"));
        ss->requeueStep(index, 13);
        removeStep(ss);
        break;
    default: qm_fsm_shared_column(this, ss, received, index); break;
    }
}

void QmDaemon::handleCompletePending(ScheddStep* ss, int received, int index)
{
    switch (received) {
    case 11:
        ss->requeueStep(index, 11);
        handleCompletion(ss);
        break;
    case 1:
    case 2:
    case 3:
    case 4:
    // These late reports are not recorded. They only have the step judged again, and as it is
    // already at 4, handleCompletion does not repeat the complete order.
    case 18: handleCompletion(ss); break;
    default: qm_fsm_shared_column(this, ss, received, index); break;
    }
}

// Has its own full table and never uses the shared columns. A machine that completes goes back to
// 0, not to 11, because the step is being rejected and must not finish as complete; 13 and 16 turn
// the rejection into a removal.
void QmDaemon::handleRejectPending(ScheddStep* ss, int received, int index)
{
    bool I = interactive(ss);
    switch (received) {
    case 11:
        ss->requeueStep(index, 0);
        rejectStep(ss, index);
        break;
    case 1:
    case 2:
    case 3:
    case 4:
    case 18: rejectStep(ss, index); break;
    case 12:
    case 15:
        if (I) {
            setStepMessages(ss, index);
            ss->requeueStep(index, 13);
            removeStep(ss);
        } else {
            ss->requeueStep(index, 0);
            rejectStep(ss, index);
        }
        break;
    case 13:
    case 16:
        ss->requeueStep(index, 13);
        removeStep(ss);
        break;
    case 14:
        if (I) {
            setStepMessages(ss, index);
            removeStep(ss);
        } else {
            rejectStep(ss, index);
        }
        break;
    default: break;
    }
}

// Reports that end the machine's part set it to 13; the others leave its record alone. Both call
// removeStep again, so the removal is taken up anew with each report until the step leaves this
// state.
void QmDaemon::handleRemovePending(ScheddStep* ss, int received, int index)
{
    switch (received) {
    case 11:
    case 12:
    case 13:
    case 15:
    case 16:
        ss->requeueStep(index, 13);
        removeStep(ss);
        break;
    case 1:
    case 2:
    case 3:
    case 4:
    case 14:
    case 18: removeStep(ss); break;
    default: break;
    }
}

// Follows the same pattern as handleRejectPending with vacateStep in place of rejectStep: an ended
// machine returns to 0 for a non-interactive step, while an interactive step is removed.
void QmDaemon::handleVacatePending(ScheddStep* ss, int received, int index)
{
    bool I = interactive(ss);
    switch (received) {
    case 11:
    case 12:
    case 15:
        if (I) {
            setStepMessages(ss, index);
            ss->requeueStep(index, 13);
            removeStep(ss);
        } else {
            ss->requeueStep(index, 0);
            vacateStep(ss);
        }
        break;
    case 13:
    case 16:
        ss->requeueStep(index, 13);
        removeStep(ss);
        break;
    case 14:
        if (I) {
            setStepMessages(ss, index);
            removeStep(ss);
        } else {
            vacateStep(ss);
        }
        break;
    case 1:
    case 2:
    case 3:
    case 4:
    case 18: vacateStep(ss); break;
    default: break;
    }
}

void QmDaemon::handlePreempted(ScheddStep* ss, int received, int index)
{
    switch (received) {
    case 1:
    case 2:
        ss->requeueStep(index, received);
        // Reports of 1 or 2 stop here and wait for the next report, while 3 or 4 also call
        // resumeStep. The step is at 22 first in both cases, so what follows goes to
        // handleResumePending.
        requeueStep(ss, 22);
        break;
    case 3:
    case 4:
        ss->requeueStep(index, 4);
        requeueStep(ss, 22);
        resumeStep(ss);
        break;
    case 11:
        ss->requeueStep(index, 11);
        handleCompletion(ss);
        break;
    default: qm_fsm_shared_column(this, ss, received, index); break;
    }
}

void QmDaemon::handlePreemptPending(ScheddStep* ss, int received, int index)
{
    switch (received) {
    case 2:
        if (!interactive(ss)) {
            ss->requeueStep(index, 2);
            tryToEnqueue(ss);
        }
        break;
    case 11:
        ss->requeueStep(index, 11);
        handleCompletion(ss);
        break;
    case 18:
        // Must be recorded before switchToPreempted counts the machines at 18, or the last one
        // would be missed and the step would stay at 21. Reports of 3 or 4 fall to the default
        // branch and do nothing.
        ss->requeueStep(index, 18);
        switchToPreempted(ss);
        break;
    default: qm_fsm_shared_column(this, ss, received, index); break;
    }
}

void QmDaemon::handleResumePending(ScheddStep* ss, int received, int index)
{
    switch (received) {
    case 1:
    case 2:
        ss->requeueStep(index, received);
        resumeStep(ss);
        break;
    case 3:
    case 4:
        ss->requeueStep(index, 4);
        resumeStep(ss);
        break;
    case 11:
        ss->requeueStep(index, 11);
        handleCompletion(ss);
        break;
    default: qm_fsm_shared_column(this, ss, received, index); break;
    }
}

// A report of 3 or 4 can arrive while machines are still at 1, so those are first raised to 2.
// With both machines at 1 and a 4 from the master, the states become 2 and 2, then 4 and 2, and
// markStepRunning takes a non-interactive step to 3.
void QmDaemon::switchToStarting(ScheddStep* ss, int received, int index)
{
    for (int i = 0; i < ss->machineCount(); i++) {
        Status* st = status_at(ss, i);
        if (st != nullptr && st->state == 1)
            ss->requeueStep(i, 2);
    }
    handleStarting(ss, received, index);
}

// The purges pose as machine reports, so the step's present state decides what a cancelled
// transaction means. An idle purge sends 15, which in the shared column puts a non-interactive
// step's machine back to 0.
void QmDaemon::purgeComplete(ScheddStep* ss, int index) { updateJobStatus(ss, 11, index); }
void QmDaemon::purgeIdle(ScheddStep* ss, int index) { updateJobStatus(ss, 15, index); }
void QmDaemon::purgeRemove(ScheddStep* ss, int index) { updateJobStatus(ss, 13, index); }
void QmDaemon::purgeReject(ScheddStep* ss, int index) { updateJobStatus(ss, 12, index); }

// The caller must have taken a step reference for this call, which is given back at the end on
// each path with a step. The status is looked up under the lock, so a report applied meanwhile is
// seen.
void QmDaemon::startJobStatusCommand(void* stepArg, void* machineArg)
{
    static const char* const label = "startJobStatusCommand";
    ScheddStep* ss = static_cast<ScheddStep*>(stepArg);
    QvMachine* m = static_cast<QvMachine*>(machineArg);
    if (ss == nullptr)
        return;
    ss->Lock(label);
    Status* st = ss->step != nullptr && m != nullptr ? ss->statusOf(m) : nullptr;
    if (st != nullptr && st->pending_update != 0) {
        // Applied now: the spool keeps the record until the step is stored again.
        st->pending_update = 0;
        if (theQmDaemon != nullptr)
            theQmDaemon->jobStatusCommand(m, ss);
    }
    // Unlocked before the reference is released, since that may be the last one and the lock
    // belongs to the step.
    ss->UnLock(label);
    ss->rel_stepRef(label);
}
