// Placing steps by their state: the step counters, enqueueStep and requeueStep.
#include <ctime>

#include "job_step.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qvapi/base/dprintf.h"
#include "schedd_job.h"
#include "schedd_step.h"

namespace {

int step_state(ScheddStep* s)
{
    return (s != nullptr && s->step != nullptr) ? s->step->state : -1;
}

}  // namespace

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
    default: return nullptr;
    }
}

void QmDaemon::countStep(ScheddStep* step, int delta)
{
    int state = step_state(step);
    int* counter = stepCounter(state);
    count_lock.p();
    if (counter != nullptr)
        *counter += delta;
    count_lock.v();
}

void QmDaemon::setStepCounts(ScheddStep* step)
{
    countStep(step, 1);
}

void QmDaemon::dequeueStep(ScheddStep* step)
{
    countStep(step, -1);
}

void QmDaemon::enqueueStep(ScheddStep* step)
{
    if (step == nullptr || step->step == nullptr)
        return;
    setStepCounts(step);
    int state = step->step->state;
    if (state == 0 || state == 15) {
        step->activeTransactionsLock.p();
        int n = step->activeTransactions.size();
        dprintfx(D_ALWAYS, "enqueueStep: Step %s being moved to IDLE state, purging %d transactions.\n",
                 step->id(), n);
        while (OutboundTransAction* t = step->activeTransactions.delete_first())
            t->purge();
        step->activeTransactionsLock.v();
    } else if (state == 5) {
        step->reject_count++;
    } else if (state == 8 || state == 10 || state == 13) {
        // The job history append comes with the history files (jobHistoryFile stays null in
        // this build, so there is nothing to append to).
        ScheddJob* job = step->job;
        if (job != nullptr) {
            bool interactive = job->job != nullptr && job->job->job_type == 1;
            bool skip = (interactive && job->completeJobReceived == 0) ||
                        (step->flags & SS_FLAG_FROM_SPOOL) != 0;
            if (!skip)
                job->incrementCompletedCount();
            if (job->getCompletedCount() == job->stepCount)
                startStepsTerminatedThread(job);
        }
    }
    // The Globus log writer is not part of this build.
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
        s->prev_state = s->state;
        s->state = newState;
        s->state_change_time = static_cast<int>(time(nullptr));
        s->recorded_state = newState;
    }
    enqueueStep(step);
    // Scale-across jobs (per-cluster states) are not part of this build.
}

void QmDaemon::startStepsTerminatedThread(ScheddJob* job)
{
    dprintfx(D_ALWAYS, "startStepsTerminatedThread: job %s: not supported by this build.\n",
             job != nullptr ? job->jobId() : "");
}
