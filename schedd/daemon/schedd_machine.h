// ScheddMachine: the schedd's machine record. Besides the machine's configured attributes and
// queues it lists the steps queued on the machine (a step is listed while one of its per-
// machine states asks for it, see ScheddStep::enqueueStep); each listed step carries one step
// reference held by the machine.
#ifndef QV_SCHEDD_SCHEDD_MACHINE_H
#define QV_SCHEDD_SCHEDD_MACHINE_H

#include "qv/ui_list.h"
#include "qv_machine.h"
#include "semaphore.h"

class ScheddStep;

class ScheddMachine : public QvMachine {
public:
    ScheddMachine();
    // Drops the references of steps still listed.
    ~ScheddMachine() override;

    // Takes a step reference and appends the step to the queued steps.
    virtual void enqueueStep(ScheddStep* step);
    // Removes the step from the queued steps and, when it was there, drops the reference
    // enqueueStep took; a step that is not queued is left alone.
    virtual void dequeueStep(ScheddStep* step);
    // Calls fn once for every queued step, in queue order, with the queue lock held
    // exclusively (fn must not queue or unqueue steps on this machine).
    void scanQueuedSteps(void (*fn)(ScheddStep*));
    // Number of queued steps, and whether step is one of them.
    int queuedStepCount();
    bool isQueued(ScheddStep* step);

    // The library's machine factory of the schedd makes these.
    static ScheddMachine* allocate() { return new ScheddMachine(); }

    Semaphore stepQueueLock;          // "queuedSteps": guards queuedSteps
    UiList<ScheddStep> queuedSteps;   // steps queued on the machine (one reference each)
};

#endif
