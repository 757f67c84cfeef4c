// OutboundStepTransAction and the step's list of queued transactions.
#include "step_transactions.h"

#include "machine_queue.h"
#include "qvapi/base/dprintf.h"
#include "schedd_step.h"

// Ties queued transactions to their step with two kinds of reference. The constructor takes a step
// reference that the destructor gives back, so the step outlives its transactions; in the other
// direction, the step's list holds a reference on each transaction in it. Queueing adds to that
// list, and leaving the queue or a purge takes the entry off. Whoever removes the entry releases
// its reference, with one semaphore guarding the list.
OutboundStepTransAction::OutboundStepTransAction(int code, SocketType type, ScheddStep* s, Requeue r)
    : OutboundTransAction(code, type), step(s), attempts(0), attemptLimit(0), requeue_(r)
{
    if (step != nullptr)
        step->get_stepRef("OutboundStepTransAction::OutboundStepTransAction(int, SocketType, ScheddStep*, Requeue)");
}

OutboundStepTransAction::~OutboundStepTransAction()
{
    if (step != nullptr)
        step->rel_stepRef("virtual OutboundStepTransAction::~OutboundStepTransAction()");
    step = nullptr;
}

void OutboundStepTransAction::enqueued(MachineQueue* q)
{
    OutboundTransAction::enqueued(q);
    if (step != nullptr)
        step->enqueued(this);
}

void OutboundStepTransAction::dequeued()
{
    if (step != nullptr)
        step->dequeued(this);
    OutboundTransAction::dequeued();
}

// ---- the step's side ----

namespace {

// The value is for tracing only: it is also read before the semaphore is taken, so it may be out
// of date when printed.
void trace_lock(const char* label, const char* what, Semaphore& lock)
{
    dprintfx(D_LOCKING, "%s: %s activeTransactions lock, value = %d\n", label, what, lock.value());
}

}  // namespace

void ScheddStep::enqueued(OutboundTransAction* t)
{
    static const char* const label = "void ScheddStep::enqueued(OutboundTransAction*)";
    if (t == nullptr)
        return;
    trace_lock(label, "Attempting to get", activeTransactionsLock);
    activeTransactionsLock.p();
    trace_lock(label, "Got", activeTransactionsLock);
    activeTransactions.insert_last(t);
    // Taken before the semaphore is released; otherwise a purge could remove the entry and release
    // a reference not yet counted.
    int n = t->get_ref(label);
    trace_lock(label, "Releasing", activeTransactionsLock);
    activeTransactionsLock.v();
    dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n", label, n);
}

void ScheddStep::dequeued(OutboundTransAction* t)
{
    static const char* const label = "void ScheddStep::dequeued(OutboundTransAction*)";
    if (t == nullptr)
        return;
    trace_lock(label, "Attempting to get", activeTransactionsLock);
    activeTransactionsLock.p();
    trace_lock(label, "Got", activeTransactionsLock);
    UiList<OutboundTransAction>::cursor_t cur = nullptr;
    OutboundTransAction* found = activeTransactions.delete_elem(t, cur);
    trace_lock(label, "Releasing", activeTransactionsLock);
    activeTransactionsLock.v();
    if (found == nullptr)
        return;   // purged before the queue let it go
    // Logged as the count less one before the release, because the transaction may be gone
    // afterwards.
    dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", label, found->display_ref() - 1);
    found->rel_ref(label);
}

// Moves the entries to a local list under the semaphore and purges them from there. The list's
// references move along and keep each transaction alive through its purge; a dequeued call for one
// of them then finds nothing and releases nothing.
void ScheddStep::purgeTransActions()
{
    static const char* const label = "void ScheddStep::purgeTransActions()";
    UiList<OutboundTransAction> taken;
    trace_lock(label, "Attempting to get", activeTransactionsLock);
    activeTransactionsLock.p();
    trace_lock(label, "Got", activeTransactionsLock);
    while (OutboundTransAction* t = activeTransactions.delete_first())
        taken.insert_last(t);
    trace_lock(label, "Releasing", activeTransactionsLock);
    activeTransactionsLock.v();
    // Without the lock: a cancel path may come back into the step.
    while (OutboundTransAction* t = taken.delete_first()) {
        t->purge();
        dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", label, t->display_ref() - 1);
        t->rel_ref(label);
    }
}

// The count is a snapshot and may change once the semaphore is released.
int ScheddStep::activeTransactionCount()
{
    activeTransactionsLock.p();
    int n = activeTransactions.count;
    activeTransactionsLock.v();
    return n;
}
