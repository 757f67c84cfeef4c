// ScheddStep: the schedd's run-time record of one step. It never routes anything (its codec
// slots write and take nothing), so encoding a job for the wire, the spool or the history
// never touches it. It carries the step's reference count ("stepRef", the Context's), the
// job record of the step, the per-machine arrays of a dispatched step, the outbound
// transactions queued for it and its credential proxy.
//
// Per-machine queue moves: a machine's place in the step is its index in `machines`; its
// Status is the one the step's machine list associates with the machine. By the new
// per-machine state s, enqueueStep
//   0, 11, 13                                  sets the status to s
//   1, 2, 4, 6, 7, 8, 10, 14, 18, 19, 20       sets the status to s, the machine queues the step
//   3, 5, 9, 12, 15, 16, 17, above 20          does nothing
#ifndef QV_SCHEDD_SCHEDD_STEP_H
#define QV_SCHEDD_SCHEDD_STEP_H

#include "context.h"
#include "qv/ui_list.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/string.h"
#include "semaphore.h"

class QmStep;
class ScheddJob;
class ScheddMachine;
class QvMachine;
class Status;
class OutboundTransAction;
class GetDceProcess;
class TaskVars;

// Flag bits of ScheddStep::flags.
enum {
    SS_FLAG_NO_CM_REPORT = 0x1,     // no report to the central manager (also set by not-run)
    SS_FLAG_PURGING = 0x2,          // a purge is in progress
    SS_FLAG_NO_END_MAIL = 0x8,      // no end-of-step mail
    SS_FLAG_FROM_SPOOL = 0x20       // inserted from the spool; the step's end not yet counted
};

// Per-machine flag bits of ScheddStep::machineFlags.
enum { SS_MACHINE_VERIFY_QUEUED = 0x4, SS_MACHINE_RESTART_QUEUED = 0x10 };

class ScheddStep : public Context {
public:
    // Copies the step id, builds the per-machine arrays for a step with machines and puts
    // the step back on the queues of its machines in their per-machine states.
    explicit ScheddStep(QmStep* step);
    ~ScheddStep() override;

    // Nothing is routed.
    int encode(QvStream&) override { return 1; }
    int decode(QV_Specification, QvStream&) override { return 1; }
    Element* fetch(QV_Specification) override { return nullptr; }
    Element* fetch(const char* name) override { return Context::fetch(name); }
    // Nothing is kept: whatever is given is freed.
    int insert(QV_Specification, Element* e) override
    {
        Element::discard(e);
        return 1;
    }

    // Context::get_ref / rel_ref with the "stepRef" traces; the last release deletes.
    int get_stepRef(const char* label);
    int rel_stepRef(const char* label);

    // The step's own lock (the QmStep's step lock).
    void Lock(const char* label);
    void ShareLock(const char* label);
    void UnLock(const char* label);

    // Builds the per-machine arrays, one zeroed entry per machine of the step, with the
    // machines in the order of the step's machine list.
    void createMachineList();

    int enqueueStep(ScheddMachine* m, Status* st, int s);
    void dequeueStep(ScheddMachine* m, Status* st);
    int requeueStep(ScheddMachine* m, Status* st, int s);
    // The same by machine index (17 and no change for an index without machine or status).
    int enqueueStep(int i, int s);
    void dequeueStep(int i);
    int requeueStep(int i, int s);
    // Takes the step off every machine queue it is on, leaving the statuses as they are.
    void unqueueFromMachines();

    // The step's list of queued transactions (step_transactions.cpp): a machine queue took t
    // (one transaction reference kept) / let it go; purgeTransActions purges every listed one.
    void enqueued(OutboundTransAction* t);
    void dequeued(OutboundTransAction* t);
    void purgeTransActions();
    int activeTransactionCount();

    // The status the step's machine list associates with m, or null.
    Status* statusOf(QvMachine* m);
    int machineCount() const { return machineArraySize; }

    // The step's credential proxy process (step_proxy.cpp), a counted reference. proxy()
    // hands out the process with a reference taken for the caller (or null); proxy(p) takes
    // a reference on p and drops the one on the process it replaces; proxy(nullptr) drops it.
    GetDceProcess* proxy();
    void proxy(GetDceProcess* p);
    // Under the step lock: 1 when the step has a credential proxy process afterwards
    // (running already, or started now by the job's credential), -1 when none could be
    // started. One process per step, however many starters ask.
    int startProxy();

    const char* id() const { return stepId.data(); }

    QmStep* step;                                     // the step (no reference)
    string stepId;                                    // key of the step tree
    ScheddJob* job;                                   // the step's job (one job reference)
    int flags;                                        // SS_FLAG_*
    QvMachine** machines;                             // by machine index
    UiList<OutboundTransAction> activeTransactions;   // queued for the step (not owned)
    Semaphore activeTransactionsLock;                 // "activeTransactions"
    Status** machineStatus;                           // by machine index
    int reject_count;
    int rejectingMachine;                             // first rejecting machine, -1 none
    int* machineFlags;                                // per-machine words (SS_MACHINE_*)
    GetDceProcess* proxy_;                            // counted; see proxy()
    int mpichMasterPort;                              // MpichReady (164) port, -1 none
    int* machineRejectStatus;                         // per-machine reject status
    TaskVars* savedTaskVars;                          // master task's variables during a reparse
    int machineArraySize;                             // entries of the per-machine arrays
    int usageUpdates = 0;                             // usage reports since the last recalculation
    int vacateHold = 0;                               // 1 when vacated with a hold

private:
    void freeMachineArrays();
    // SIGTERM to the proxy process, then the step's reference on it dropped.
    void endProxy(const char* label);
};

#endif
