// ScheddStep: construction from a step, references, the step lock and the per-machine queue
// moves.
#include "schedd_step.h"

#include "qm_job.h"
#include "qvapi/status.h"
#include "schedd_job.h"
#include "schedd_machine.h"
#include "transaction.h"

// Ties the schedd's record of one step to the step's lock, to counted references and to the
// machines the step is placed on. Construction copies the machine list into arrays by index, then
// replays each stored state through enqueueStep; a null step or one without machines skips both.
// The moves by index find machine and Status, then hand over to the overloads that take pointers,
// which change the state and the machine's queue. None of the moves takes the step lock itself.
ScheddStep::ScheddStep(QmStep* s)
    : Context(), step(s), stepId(s != nullptr ? s->id() : string()), job(nullptr), flags(0), machines(nullptr),
      activeTransactions(), activeTransactionsLock(1, 0, 0), machineStatus(nullptr), reject_count(0),
      rejectingMachine(-1), machineFlags(nullptr), proxy_(nullptr), mpichMasterPort(-1),
      machineRejectStatus(nullptr), savedTaskVars(nullptr), machineArraySize(0)
{
    if (step == nullptr || step->machineCount() == 0)
        return;
    createMachineList();
    // A step read back from the spool goes back on the queues of its machines in the
    // per-machine states it had.
    for (int i = 0; i < machineArraySize; i++) {
        Status* st = statusOf(machines[i]);
        if (st != nullptr)
            enqueueStep(i, st->state);
    }
}

// Runs from the last release in rel_stepRef. The job reference dropped here is the one doGetStep
// took through doFindJob, so a job record outlives the step records that point to it.
ScheddStep::~ScheddStep()
{
    static const char* const label = "virtual ScheddStep::~ScheddStep()";
    if (job != nullptr) {
        job->relRefTraced(label);
        job = nullptr;
    }
    freeMachineArrays();
    // The proxy process ends with the step.
    if (proxy_ != nullptr)
        endProxy(label);
    activeTransactions.destroy();
}

int ScheddStep::get_stepRef(const char* label)
{
    int n = Context::get_ref(label);
    dprintfx(D_LOCKING, "%s: Step %s stepRef count incremented to %d.\n", label, stepId.data(), n);
    return n;
}

// A return of 0 means the record is gone, so the caller must not touch it afterwards.
int ScheddStep::rel_stepRef(const char* label)
{
    // The traces report the count this release produced (two releases at once must not both
    // see the same count), so the id is copied before the last release deletes the record.
    string id = stepId;
    int next = Context::rel_ref(label);
    dprintfx(D_LOCKING, "%s: Step %s stepRef count decremented to %d.\n", label, id.data(), next);
    if (next == 0)
        dprintfx(D_ALWAYS, "%s: Step %s stepRef count decremented to 0. ScheddStep deleted.\n", label,
                 id.data());
    return next;
}

void ScheddStep::Lock(const char* label)
{
    if (step == nullptr) {
        dprintfx(D_ALWAYS, "%s: Attempt to lock null Step exclusive at line %d\n", label, __LINE__);
        return;
    }
    dprintfx(D_LOCKING, "%s-%d: Attempting to lock Step %s for write, value = %d\n", label, __LINE__,
             stepId.data(), step->step_lock.value());
    step->step_lock.p();
    dprintfx(D_LOCKING, "%s: Got Step write lock, value = %d\n", label, step->step_lock.value());
}

void ScheddStep::ShareLock(const char* label)
{
    if (step == nullptr) {
        dprintfx(D_ALWAYS, "%s: Attempt to lock null Step shared at line %d\n", label, __LINE__);
        return;
    }
    dprintfx(D_LOCKING, "%s-%d: Attempting to lock Step %s for read, value = %d\n", label, __LINE__,
             stepId.data(), step->step_lock.value());
    step->step_lock.pr();
    dprintfx(D_LOCKING, "%s: Got Step read lock, value = %d\n", label, step->step_lock.value());
}

// Ends a hold from either Lock or ShareLock, as both are given back by the same v().
void ScheddStep::UnLock(const char* label)
{
    if (step == nullptr) {
        dprintfx(D_ALWAYS, "%s: Attempt to release lock on null Step at line %d\n", label, __LINE__);
        return;
    }
    dprintfx(D_LOCKING, "%s-%d: Releasing lock on Step %s , value = %d\n", label, __LINE__, stepId.data(),
             step->step_lock.value());
    step->step_lock.v();
}

// Frees the arrays alone; the machines and Status objects belong to the step's list. Nulling the
// pointers and the size lets createMachineList and the destructor call this repeatedly.
void ScheddStep::freeMachineArrays()
{
    delete[] machineStatus;
    delete[] machineFlags;
    delete[] machineRejectStatus;
    delete[] machines;
    machineStatus = nullptr;
    machineFlags = nullptr;
    machineRejectStatus = nullptr;
    machines = nullptr;
    machineArraySize = 0;
}

// Rebuilding discards the old per-machine flags and reject statuses and forgets the rejecting
// machine. On an early return the arrays stay null with size 0, so loops over machineArraySize do
// nothing.
void ScheddStep::createMachineList()
{
    rejectingMachine = -1;
    freeMachineArrays();
    if (step == nullptr)
        return;
    int n = step->machineCount();
    if (n <= 0)
        return;
    machines = new QvMachine*[n]();
    machineStatus = new Status*[n]();
    machineFlags = new int[n]();
    machineRejectStatus = new int[n]();
    machineArraySize = n;
    int i = 0;
    AttributedList<QvMachine, Status>::cursor_t cur = nullptr;
    while (auto* assoc = step->machines.associations.next(cur)) {
        // The arrays have n entries, so a list that yields more associations than machineCount()
        // reported must not write past them.
        if (i >= n)
            break;
        machines[i] = assoc->object;
        dprintfx(D_JOB | D_MACHINE, "createMachineList: Step %s on %s.\n", stepId.data(),
                 assoc->object != nullptr ? assoc->object->name.data() : "");
        i++;
    }
}

// Matches by address, not by machine name, in a linear walk with a cursor of its own.
Status* ScheddStep::statusOf(QvMachine* m)
{
    if (step == nullptr || m == nullptr)
        return nullptr;
    AttributedList<QvMachine, Status>::cursor_t cur = nullptr;
    while (auto* assoc = step->machines.associations.next(cur))
        if (assoc->object == m)
            return assoc->attribute;
    return nullptr;
}

// Returns the state the Status ends up with, or 17 when there is no Status. An ignored s leaves
// the old state: with state 4 and s = 9 the result is 4, so a caller can tell a refused move by
// comparing the result with s.
int ScheddStep::enqueueStep(ScheddMachine* m, Status* st, int s)
{
    if (st == nullptr)
        return 17;
    switch (s) {
    case 0:
    case 11:
    case 13:
        st->state = s;
        break;
    case 1:
    case 2:
    case 4:
    case 6:
    case 7:
    case 8:
    case 10:
    case 14:
    case 18:
    case 19:
    case 20:
        st->state = s;
        if (m != nullptr)
            m->enqueueStep(this);
        break;
    default:   // 3, 5, 9, 12, 15, 16, 17 and above 20
        break;
    }
    return st->state;
}

// A null machine returns before the Status is touched; otherwise the state falls back to 0.
void ScheddStep::dequeueStep(ScheddMachine* m, Status* st)
{
    if (m == nullptr)
        return;
    m->dequeueStep(this);
    if (st != nullptr)
        st->state = 0;
}

// The dequeue has already reset the state when enqueueStep sees s. With a machine, state 4 and s =
// 9, the step leaves the queue, the state becomes 0, and 0 is returned rather than 4.
int ScheddStep::requeueStep(ScheddMachine* m, Status* st, int s)
{
    dequeueStep(m, st);
    return enqueueStep(m, st, s);
}

int ScheddStep::enqueueStep(int i, int s)
{
    QvMachine* qm = (machines != nullptr && i >= 0 && i < machineArraySize) ? machines[i] : nullptr;
    if (qm == nullptr) {
        dprintfx(D_ALWAYS, "enqueueStep: Unable to find machine object, index(%d) for non-idle step %s.\n", i,
                 stepId.data());
        return 17;
    }
    Status* st = statusOf(qm);
    if (st == nullptr) {
        dprintfx(D_ALWAYS, "enqueueStep: Status requested for machine %s (index(%d) not allocated to step %s.\n",
                 qm->name.data(), i, stepId.data());
        return 17;
    }
    // A machine the schedd's factory did not make has no step queue: only its status moves.
    return enqueueStep(dynamic_cast<ScheddMachine*>(qm), st, s);
}

void ScheddStep::dequeueStep(int i)
{
    QvMachine* qm = (machines != nullptr && i >= 0 && i < machineArraySize) ? machines[i] : nullptr;
    if (qm == nullptr) {
        dprintfx(D_ALWAYS, "dequeueStep: Unable to find machine object, index(%d) for step %s.\n", i,
                 stepId.data());
        return;
    }
    Status* st = statusOf(qm);
    if (st == nullptr) {
        dprintfx(D_ALWAYS, "dequeueStep: Status requested for machine %s (index(%d) not allocated to step %s.\n",
                 qm->name.data(), i, stepId.data());
        return;
    }
    dequeueStep(dynamic_cast<ScheddMachine*>(qm), st);
}

// Each half checks the index again, so a bad one is logged twice and gives 17.
int ScheddStep::requeueStep(int i, int s)
{
    dequeueStep(i);
    return enqueueStep(i, s);
}

// Calls the machine's own dequeueStep, because the one in this class would reset the state to 0.
// The inner loop repeats until isQueued is false, which also covers a step queued more than once
// on a machine.
void ScheddStep::unqueueFromMachines()
{
    for (int i = 0; i < machineArraySize; i++)
        if (ScheddMachine* m = dynamic_cast<ScheddMachine*>(machines[i]))
            while (m->isQueued(this))
                m->dequeueStep(this);
}
