// What the schedd does when a startd does not know a step it was asked to verify
// (QmDaemon::noVerification): by the step's state, the machine is forced to reject the step,
// to give it up (idle) or to remove it, or nothing is done.
#ifndef QV_SCHEDD_NO_VERIFICATION_H
#define QV_SCHEDD_NO_VERIFICATION_H

enum QmNoVerificationAction {
    QM_NOVERIFY_NOTHING = 0,
    QM_NOVERIFY_REJECT = 1,   // Pending, Starting
    QM_NOVERIFY_IDLE = 2,     // Running, Complete/Reject/Vacate Pending, Preempted, Preempt/Resume Pending
    QM_NOVERIFY_REMOVE = 3    // Remove Pending
};

QmNoVerificationAction qm_no_verification_action(int stepState);

#endif
