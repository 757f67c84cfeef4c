// The end of a coscheduled partner: when a startd or starter rejected, vacated or removed one
// of a job's coscheduled steps, each other coscheduled step of the job is vacated or removed
// with it, on a thread of its own (QmDaemon::terminateCoscheduleSteps starts them).
#include "job_step.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qvapi/base/dprintf.h"
#include "schedd_step.h"

namespace {

// The partner is still on its way to running, or running.
bool active(int state)
{
    switch (state) {
    case 1:
    case 2:
    case 3:
    case 20:
    case 21:
    case 22:
        return true;
    default:
        return false;
    }
}

// A partner that was removed also takes the steps that wait to be placed or to let go.
bool waiting(int state)
{
    return state == 0 || state == 5 || state == 7 || state == 17 || state == 19;
}

}  // namespace

void QmDaemon::terminateCoscheduleStepThread(void* stepArg, void* stateArg)
{
    static const char* const label = "static void QmDaemon::terminateCoscheduleStepThread(void*, void*)";
    ScheddStep* ss = static_cast<ScheddStep*>(stepArg);
    int* stateCode = static_cast<int*>(stateArg);
    int code = stateCode != nullptr ? *stateCode : 0;
    delete stateCode;
    if (ss == nullptr)
        return;
    ss->Lock(label);
    QmDaemon* d = theQmDaemon;
    Step* st = ss->step;
    if (d != nullptr && st != nullptr && (active(st->state) || (code == 13 && waiting(st->state)))) {
        if (code == 13) {
            dprintfx(D_ALWAYS,
                     "%s: Step %s is being removed because a coschedule step was removed by a Quorv_startd or "
                     "Quorv_starter process\n",
                     label, ss->id());
            d->removeStep(ss);
        } else if (code == 15) {
            dprintfx(D_ALWAYS,
                     "%s: Step %s is being vacated because a coschedule step was rejected or vacated by a "
                     "Quorv_startd or Quorv_starter process\n",
                     label, ss->id());
            d->vacateStep(ss);
        }
    }
    ss->UnLock(label);
    ss->rel_stepRef("void QmDaemon::terminateCoscheduleSteps(ScheddStep*, Status::state_code)");
}
