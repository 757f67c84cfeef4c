// Placing steps by their state: the step counters, enqueueStep and requeueStep.
#include <ctime>

#include "job_step.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/status.h"
#include "schedd_job.h"
#include "schedd_step.h"
#include "history_file.h"
#include "spool.h"

// The counter of a state, or null for a state that is not counted.
int* QmDaemon::stepCounter(int state)
{
    switch (state) {
    case 3: return &running_steps;
    case 2: return &starting_steps;
    case 1: return &pending_steps;
    case 0: return &idle_steps;
    case 15: return &state15_steps;
    case 10: return &removed_steps;
    case 6: return &remove_pending_steps;
    case 8: return &completed_steps;
    case 13: return &notrun_steps;
    case 20: return &preempted_steps;
    case 21: return &preempt_pending_steps;
    case 22: return &resume_pending_steps;
    default: return nullptr;
    }
}

namespace {

// The states in which a step on hold (hold type 1 or 2) is counted as held. Counting and
// uncounting use the same test, so the held count cannot drift when a held step changes
// state.
bool counted_as_held(Step* s)
{
    switch (s->state) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 6:
    case 15:
        return s->hold_type == 1 || s->hold_type == 2;
    default:
        return false;
    }
}

}  // namespace

void QmDaemon::countStep(Step* step, int delta)
{
    if (step == nullptr)
        return;
    const char* label = delta > 0 ? "QmDaemon::setStepCounts" : "QmDaemon::dequeueStep";
    int* counter = stepCounter(step->state);
    dprintfx(D_LOCKING, "%s: Attempting to get count_lock, value = %d\n", label, count_lock.value());
    count_lock.p();
    dprintfx(D_LOCKING, "%s: Got count_lock, value = %d\n", label, count_lock.value());
    if (counter != nullptr)
        *counter += delta;
    if (counted_as_held(step))
        held_steps += delta;
    dprintfx(D_LOCKING, "%s: Releasing count_lock, value = %d\n", label, count_lock.value());
    count_lock.v();
}

void QmDaemon::setStepCounts(Step* step)
{
    countStep(step, 1);
}

void QmDaemon::setStepCounts(ScheddStep* step)
{
    countStep(step != nullptr ? step->step : nullptr, 1);
}

void QmDaemon::dequeueStep(ScheddStep* step)
{
    countStep(step != nullptr ? step->step : nullptr, -1);
}

void QmDaemon::enqueueStep(ScheddStep* step)
{
    if (step == nullptr || step->step == nullptr)
        return;
    setStepCounts(step);
    Step* st = step->step;
    int state = st->state;
    if (state == 0 || state == 15) {
        // Whatever is still queued for the step goes (its dispatch data went when it came
        // back to Idle, see requeueStep).
        int queued = step->activeTransactionCount();
        if (queued > 0) {
            dprintfx(D_SCHEDD, "enqueueStep: Step %s being moved to IDLE state, purging %d transactions.\n",
                     step->id(), queued);
            step->flags |= SS_FLAG_PURGING;
            step->purgeTransActions();
            step->flags &= ~SS_FLAG_PURGING;
        }
    } else if (state == 5) {
        step->reject_count++;
    } else if (state == 8 || state == 10 || state == 13) {
        // The ended step's history record, once; the stored step then carries the flag.
        if ((accounting_flags & 1) != 0 && jobHistoryFile != nullptr && st->history_written == 0) {
            jobHistoryFile->append(st);
            storeCompleteStepStatus(st, state);
        }
        ScheddJob* job = step->job;
        if (job != nullptr) {
            bool interactive = job->job != nullptr && job->job->job_type == 1;
            bool skip = (interactive && job->completeJobReceived == 0) ||
                        (step->flags & SS_FLAG_FROM_SPOOL) != 0;
            if (!skip) {
                job->incrementCompletedCount();
                if (job->getCompletedCount() == job->stepCount)
                    startStepsTerminatedThread(job);
            }
        }
    }
    writeGlobusLogFile(step, state);
}

void QmDaemon::syncNewStep(ScheddStep* step)
{
    if (step == nullptr || step->step == nullptr)
        return;
    int state = step->step->state;
    if (state != 5 && state != 6 && state != 7)
        return;
    for (int i = 0; i < step->machineCount(); i++) {
        Status* st = step->statusOf(step->machines[i]);
        if (st != nullptr && (st->state == 6 || st->state == 7))
            step->requeueStep(i, 4);
    }
}

void QmDaemon::requeueStep(ScheddStep* step, int newState)
{
    if (step == nullptr || step->step == nullptr)
        return;
    dequeueStep(step);
    Step* s = step->step;
    if (newState != s->state) {
        dprintfx(D_ALWAYS, "QV: Step %s: state change %s(old)->%s(cur)->%s(new)\n", step->id(),
                 Step::stateName(s->prev_state), Step::stateName(s->state),
                 Step::stateName(newState));
        bool wasIdle = s->state == 0 || s->state == 15;
        s->prev_state = s->state;
        s->state = newState;
        s->state_change_time = static_cast<int>(time(nullptr));
        s->recorded_state = newState;
        if ((newState == 0 || newState == 15) && !wasIdle) {
            // A step back in Idle starts its next dispatch clean: its start time, machines and
            // their queues go. (A step read back Idle from the spool keeps what was stored.)
            // A waiting scale-across start order and its resource wait timer go too.
            s->start_time = 0;
            step->unqueueFromMachines();
            s->removeDispatchData();
            step->createMachineList();
            s->flags &= ~0x40000;
            if (QmStep* qs = dynamic_cast<QmStep*>(s))
                qs->cancelSATimer();
        }
    }
    enqueueStep(step);
    // Scale-across jobs (per-cluster states) are not part of this build.
}
