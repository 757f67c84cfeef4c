// Forced transitions: when the schedd cannot reach a startd (an undeliverable start order, a
// vacate order given up, a remove order that failed, ...), it feeds the state machine a
// machine state of its own making for that machine: Rejected (force-reject), Vacated
// (force-idle) or Removed (force-remove). Each runs on a detached thread of its own that takes
// the step's write lock, so the callers may hold any lock they like (a machine queue's thread,
// a fan-out's failure report under the step lock).
//
// Also here: the vacate of every step of a lost cluster (forceVacatesThread) and the hooks the
// fan-out's failure reports call (qm_force_reject, qm_force_remove_by_machine).
#include <cstring>
#include <vector>

#include "hier_fanout.h"
#include "job_step.h"
#include "qm_daemon.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/status.h"
#include "qvapi/thread.h"
#include "schedd_step.h"

namespace {

const char* const kCommunicationError =
    "The Schedd daemon forced this job into reject state due to an internal communication error, attempting to "
    "communicate with startd on ";

// What a force thread is handed: the step (one reference, labelled by the starter), the
// machine and, for force-reject, a copy of the reason.
struct ForceArgs {
    ScheddStep* step;
    QvMachine* machine;
    string* reason;
};

// The machine's index in the step's machine array, or -1.
int index_of(ScheddStep* ss, QvMachine* m)
{
    if (ss == nullptr || ss->machines == nullptr || m == nullptr)
        return -1;
    for (int i = 0; i < ss->machineCount(); i++)
        if (ss->machines[i] == m)
            return i;
    return -1;
}

const char* machine_name(QvMachine* m)
{
    return m != nullptr ? m->name.data() : "";
}

// Starts body on a detached thread with args: the thread number, or a negative value.
int start_force_thread(Thread::Body body, ForceArgs* args, char* name)
{
    return Thread::start(ThreadAttrs::defaults(), body, args, nullptr, 0, name);
}

// The shared body: under the step's write lock, the message into the machine's Status and
// the state machine run for that machine with state.
void force_body(ForceArgs* a, int state, const char* label)
{
    ScheddStep* ss = a->step;
    ss->Lock(label);
    int index = index_of(ss, a->machine);
    if (index >= 0 && ss->step != nullptr) {
        string text = a->reason != nullptr
                          ? string("The Schedd daemon forced this step into reject state. ") + *a->reason
                          : string(kCommunicationError) + a->machine->name + ".\n";
        Status* st = ss->statusOf(a->machine);
        if (st != nullptr) {
            st->setMessage(text, 2);
            if (ss->machineStatus != nullptr)
                ss->machineStatus[index] = st;
        }
        dprintfx(D_SCHEDD, "%s: Step %s on %s: %s", label, ss->id(), machine_name(a->machine), text.data());
        if (QmDaemon::theQmDaemon != nullptr)
            QmDaemon::theQmDaemon->updateJobStatus(ss, state, index);
    }
    ss->UnLock(label);
    delete a->reason;
    ss->rel_stepRef(label);
    delete a;
}

}  // namespace

void QmDaemon::forceReject(ScheddStep* ss, QvMachine* m, string* reason)
{
    static char name[] = "forceRejectThread";
    if (ss == nullptr)
        return;
    ss->get_stepRef("forceReject");
    ForceArgs* a = new ForceArgs{ss, m, new string(reason != nullptr ? *reason : string())};
    int rc = start_force_thread(&QmDaemon::forceRejectThread, a, name);
    if (rc < 0) {
        dprintfx(D_ALWAYS, "forceReject: Cannot start thread to reject step %s.  rc = %d\n", ss->id(), rc);
        delete a->reason;
        delete a;
        ss->rel_stepRef("forceReject");
        return;
    }
    dprintfx(D_SCHEDD, "forceReject: Thread TI-%d successfully started to reject step.\n", rc);
}

void QmDaemon::forceIdle(ScheddStep* ss, int index)
{
    static char name[] = "forceIdleThread";
    if (ss == nullptr)
        return;
    QvMachine* m = ss->machines != nullptr && index >= 0 && index < ss->machineCount() ? ss->machines[index] : nullptr;
    ss->get_stepRef("forceIdle");
    ForceArgs* a = new ForceArgs{ss, m, nullptr};
    int rc = start_force_thread(&QmDaemon::forceIdleThread, a, name);
    if (rc < 0) {
        dprintfx(D_ALWAYS, "forceIdle: Cannot start thread to vacate step %s.  rc = %d\n", ss->id(), rc);
        delete a;
        ss->rel_stepRef("forceIdle");
        return;
    }
    dprintfx(D_SCHEDD, "forceIdle: Thread TI-%d successfully started to vacate step.\n", rc);
}

void QmDaemon::forceRemove(ScheddStep* ss, int index)
{
    if (ss == nullptr)
        return;
    QvMachine* m = ss->machines != nullptr && index >= 0 && index < ss->machineCount() ? ss->machines[index] : nullptr;
    forceRemoveByMachine(ss, m);
}

void QmDaemon::forceRemoveByMachine(ScheddStep* ss, QvMachine* m)
{
    static char name[] = "forceRemoveThread";
    if (ss == nullptr)
        return;
    Status* st = m != nullptr ? ss->statusOf(m) : nullptr;
    if (st == nullptr) {
        dprintfx(D_ALWAYS, "%s: Status requested for machine %s not allocated to step %s.\n",
                 "void QmDaemon::forceRemoveByMachine(ScheddStep*, QvMachine*)", machine_name(m), ss->id());
        return;
    }
    if (st->state == 13 || st->state == 11)
        return;   // the machine is done with the step already
    ss->get_stepRef("forceRemove");
    ForceArgs* a = new ForceArgs{ss, m, nullptr};
    int rc = start_force_thread(&QmDaemon::forceRemoveThread, a, name);
    if (rc < 0) {
        dprintfx(D_ALWAYS, "forceRemove: Cannot start thread to remove step %s.  rc = %d\n", ss->id(), rc);
        delete a;
        ss->rel_stepRef("forceRemove");
        return;
    }
    dprintfx(D_SCHEDD, "forceRemove: Thread TI-%d successfully started to remove step.\n", rc);
}

void QmDaemon::forceRejectThread(void* arg, void*)
{
    if (arg != nullptr)
        force_body(static_cast<ForceArgs*>(arg), 12, "forceRejectThread");
}

void QmDaemon::forceIdleThread(void* arg, void*)
{
    if (arg != nullptr)
        force_body(static_cast<ForceArgs*>(arg), 15, "forceIdleThread");
}

void QmDaemon::forceRemoveThread(void* arg, void*)
{
    if (arg != nullptr)
        force_body(static_cast<ForceArgs*>(arg), 13, "forceRemoveThread");
}

void QmDaemon::forceVacatesThread(void* arg, void*)
{
    static const char* const label = "static void QmDaemon::forceVacatesThread(void*)";
    Vector<string>* ids = static_cast<Vector<string>*>(arg);
    if (ids == nullptr)
        return;
    for (int i = 0; i < ids->size(); i++) {
        string id = (*ids)[i];
        ScheddStep* ss = theQmDaemon != nullptr ? theQmDaemon->findStep(id, label) : nullptr;
        if (ss == nullptr) {
            dprintfx(D_ALWAYS, "%s: Could not find corresponding ScheddStep for %s.\n", label, id.data());
            continue;
        }
        dprintfx(D_SCHEDD, "%s: Found corresponding ScheddStep for %s.\n", label, id.data());
        ss->Lock(label);
        if (ss->step != nullptr)
            theQmDaemon->vacateStep(ss);
        ss->UnLock(label);
        ss->rel_stepRef(label);
    }
    delete ids;
}

// ---- the fan-out's failure reports ----

namespace {

QvMachine* step_machine_named(ScheddStep* ss, const string& name)
{
    if (ss == nullptr || ss->machines == nullptr)
        return nullptr;
    for (int i = 0; i < ss->machineCount(); i++) {
        QvMachine* m = ss->machines[i];
        if (m != nullptr && qv_hostname_compare(m->getMyName().data(), name.data()) == 0)
            return m;
    }
    return nullptr;
}

}  // namespace

void qm_force_reject(ScheddStep* ss, const string& machine, const string& text)
{
    static const char* const label = "qm_force_reject";
    QmDaemon* d = QmDaemon::theQmDaemon;
    if (d == nullptr || ss == nullptr)
        return;
    // The start order's failure report calls without the step lock.
    ss->ShareLock(label);
    QvMachine* m = step_machine_named(ss, machine);
    ss->UnLock(label);
    if (m == nullptr) {
        dprintfx(D_ALWAYS, "forceReject: Step %s has no machine %s.\n", ss->id(), machine.data());
        return;
    }
    string reason = text;
    d->forceReject(ss, m, &reason);
}

// The job command's failure report calls under the step's write lock.
void qm_force_remove_by_machine(ScheddStep* ss, const string& machine)
{
    QmDaemon* d = QmDaemon::theQmDaemon;
    if (d == nullptr || ss == nullptr)
        return;
    QvMachine* m = step_machine_named(ss, machine);
    if (m == nullptr) {
        dprintfx(D_ALWAYS, "%s: Status requested for machine %s not allocated to step %s.\n",
                 "void QmDaemon::forceRemoveByMachine(ScheddStep*, QvMachine*)", machine.data(), ss->id());
        return;
    }
    d->forceRemoveByMachine(ss, m);
}
