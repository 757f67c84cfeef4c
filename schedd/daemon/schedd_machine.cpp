// ScheddMachine: the steps queued on a machine.
#include "schedd_machine.h"

#include "schedd_step.h"

// Keeps a machine's list of queued steps, where each entry carries a step reference. enqueueStep
// takes the reference, and dequeueStep or the destructor gives it back. stepQueueLock guards the
// list: changes and scans hold it exclusively, counting and lookup share it.
ScheddMachine::ScheddMachine() : QvMachine(), stepQueueLock(1, 0, 0), queuedSteps() {}

// Empties the list without the lock, so no other thread may still be using the machine.
ScheddMachine::~ScheddMachine()
{
    while (ScheddStep* s = queuedSteps.delete_first())
        s->rel_stepRef("virtual ScheddMachine::~ScheddMachine()");
}

void ScheddMachine::enqueueStep(ScheddStep* step)
{
    if (step == nullptr)
        return;
    // Taken before the insertion, so another thread never finds a listed step without its
    // reference.
    step->get_stepRef("virtual void ScheddMachine::enqueueStep(ScheddStep*)");
    QV_WRITE_LOCK(stepQueueLock, "queuedSteps");
    queuedSteps.insert_last(step);
    QV_RELEASE_LOCK(stepQueueLock, "queuedSteps");
}

void ScheddMachine::dequeueStep(ScheddStep* step)
{
    if (step == nullptr)
        return;
    QV_WRITE_LOCK(stepQueueLock, "queuedSteps");
    UiList<ScheddStep>::cursor_t cur = nullptr;
    // A null result means the step was not listed, and then no reference is dropped.
    ScheddStep* found = queuedSteps.delete_elem(step, cur);
    QV_RELEASE_LOCK(stepQueueLock, "queuedSteps");
    // The reference goes after the lock: the last one deletes the step.
    if (found != nullptr)
        found->rel_stepRef("virtual void ScheddMachine::dequeueStep(ScheddStep*)");
}

void ScheddMachine::scanQueuedSteps(void (*fn)(ScheddStep*))
{
    QV_WRITE_LOCK(stepQueueLock, "queuedSteps");
    UiList<ScheddStep>::cursor_t cur = nullptr;
    // A null fn is tolerated: the walk runs and calls nothing.
    while (ScheddStep* s = queuedSteps.next(cur))
        if (fn != nullptr)
            fn(s);
    QV_RELEASE_LOCK(stepQueueLock, "queuedSteps");
}

int ScheddMachine::queuedStepCount()
{
    QV_READ_LOCK(stepQueueLock, "queuedSteps");
    int n = queuedSteps.count;
    QV_RELEASE_LOCK(stepQueueLock, "queuedSteps");
    return n;
}

bool ScheddMachine::isQueued(ScheddStep* step)
{
    QV_READ_LOCK(stepQueueLock, "queuedSteps");
    bool found = false;
    UiList<ScheddStep>::cursor_t cur = nullptr;
    while (ScheddStep* s = queuedSteps.next(cur))
        if (s == step) {
            found = true;
            break;
        }
    QV_RELEASE_LOCK(stepQueueLock, "queuedSteps");
    return found;
}
