// The launcher's notifications: TrlEvent (29) and the API notification of a no-allocate
// step, both on the "API" queue of the submitting machine to the job's API port.
#ifndef QV_SCHEDD_API_NOTIFY_H
#define QV_SCHEDD_API_NOTIFY_H

#include "step_transactions.h"

class QmDaemon;
class ScheddJob;

class TrlEventOutboundTransaction : public OutboundStepTransAction {
public:
    // Holds a reference to the step (the base's) and one to its schedd job.
    TrlEventOutboundTransaction(ScheddStep* s, QmDaemon* d);
    ~TrlEventOutboundTransaction() override;
    // Job id, step id, the step, end of record; one int back (not examined).
    void do_command() override;
    // Three tries in all, then the give-up line.
    _reinit_rc reInit(int) override;

    QmDaemon* daemon;
    ScheddJob* scheddJob;   // one job reference, or null
    string jobId;
    string machineName;     // the submitting machine
    int apiPort = -1;
};

class APINotifyOutboundTransaction : public TrlEventOutboundTransaction {
public:
    APINotifyOutboundTransaction(ScheddStep* s, QmDaemon* d);
    // Delivered or given up: a step with the launcher's machine among its machines is
    // forced off it, and the job's heartbeat ends.
    ~APINotifyOutboundTransaction() override;
};

// The forced removal of the step from its machine at index (replaceable by tests).
extern void (*qm_api_force_remove)(ScheddStep* step, int index);

#endif
