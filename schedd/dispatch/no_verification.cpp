// QmDaemon::noVerification: a verification (job command 55) that a startd could not answer
// for its step.
#include "no_verification.h"

#include "qm_daemon.h"
#include "qm_job.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "schedd_step.h"

// The choice depends on the state number alone: 2 gives reject, 3 gives idle, 6 gives remove, and
// 8 falls to the default and gives nothing. A state added elsewhere is ignored here until it gets
// a case.
QmNoVerificationAction qm_no_verification_action(int state)
{
    switch (state) {
    case 1:    // Pending
    case 2:    // Starting
        return QM_NOVERIFY_REJECT;
    case 3:    // Running
    case 4:    // Complete Pending
    case 5:    // Reject Pending
    case 7:    // Vacate Pending
    case 20:   // Preempted
    case 21:   // Preempt Pending
    case 22:   // Resume Pending
        return QM_NOVERIFY_IDLE;
    case 6:    // Remove Pending
        return QM_NOVERIFY_REMOVE;
    default:
        return QM_NOVERIFY_NOTHING;
    }
}

void QmDaemon::noVerification(ScheddStep* ss, int index)
{
    if (ss == nullptr || ss->step == nullptr)
        return;
    // The machine stays null for a missing table, a negative index, an index past the end (3 in a
    // step of three machines) or an empty slot, so one test below covers them all.
    QvMachine* m = nullptr;
    if (ss->machines != nullptr && index >= 0 && index < ss->machineCount())
        m = ss->machines[index];
    // Chosen before the machine is tested, so that a missing machine is logged only when the state
    // called for an action.
    QmNoVerificationAction action = qm_no_verification_action(ss->step->state);
    if (m == nullptr) {
        if (action != QM_NOVERIFY_NOTHING)
            dprintfx(D_ALWAYS, "noVerification: Step %s has no machine at index %d.\n", ss->id(), index);
        return;
    }
    string name = m->getMyName();
    switch (action) {
    case QM_NOVERIFY_REJECT: {
        string text = string::format("Verification of step %s on %s failed.", ss->id(), name.data());
        // The reject takes the machine itself and a reason text, while the idle and remove calls
        // take the index.
        forceReject(ss, m, &text);
        break;
    }
    case QM_NOVERIFY_IDLE:
        forceIdle(ss, index);
        break;
    case QM_NOVERIFY_REMOVE:
        forceRemove(ss, index);
        break;
    case QM_NOVERIFY_NOTHING:
        break;
    }
}
