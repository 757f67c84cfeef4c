// OutboundStepTransAction: the base of every outbound transaction about one schedd step.
//
// It holds one reference on its step for its whole life. While a machine queue holds it, it
// is also listed in the step's activeTransactions (ScheddStep::enqueued / dequeued), so that
// the step can purge what is still queued for it (ScheddStep::purgeTransActions) when it is
// removed or goes back to Idle. A transaction purged that way is no longer listed when the
// queue later lets it go, so the step's reference on it is released exactly once.
#ifndef QV_SCHEDD_STEP_TRANSACTIONS_H
#define QV_SCHEDD_STEP_TRANSACTIONS_H

#include "transaction.h"

class ScheddStep;
class MachineQueue;

typedef int Requeue;

class OutboundStepTransAction : public OutboundTransAction {
public:
    OutboundStepTransAction(int code, SocketType type, ScheddStep* s, Requeue r);
    ~OutboundStepTransAction() override;

    void do_command() override = 0;
    // The base's bookkeeping, then the step's list (enqueued) / the step's list, then the
    // base's (dequeued).
    void enqueued(MachineQueue* q) override;
    void dequeued() override;
    // A transaction the queue drops unsent: what that means for the step is the subclass's.
    void cancel() override { cancel_requeue(); }
    virtual void cancel_requeue() {}

    ScheddStep* step;   // one step reference, or null
    int attempts;       // failed sends counted by the subclasses' reInit
    int attemptLimit;   // set by the builders of the subclasses that count
    Requeue requeue_;
};

#endif
