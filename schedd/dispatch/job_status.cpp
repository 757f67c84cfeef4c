// The step reports that feed the state machine: JobStatus (63) from one startd,
// HierarchicalStatusCmd (158) with the states of many machines, and the central manager's
// MachineFailure (2).
//
// Who may report: JobStatus and HierarchicalStatusCmd only an authenticated startd (kind 4),
// and only for a machine of the step: a JobStatus from anyone else finds no status object for
// its machine and gets -1, a HierarchicalStatusCmd from a machine that is not the step's gets
// -1 and nothing is sent. Job command 161 goes only to machines of the administration file.
//
// A report that ends a machine's part (completed, rejected, removed, vacated, ended) is stored
// with its pending-update mark before the state machine acts on it: a schedd that dies in
// between applies it at its next start (QmDaemon::startJobStatusCommand).
#include <ctime>

#include "inbound_transactions.h"
#include "job_step.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/helpers.h"
#include "qvapi/job_queue.h"
#include "qvapi/peer_identity.h"
#include "qvapi/status.h"
#include "qvapi/step_parts.h"
#include "recovery.h"
#include "reply.h"
#include "run_state.h"
#include "schedd_step.h"
#include "step_fsm.h"

namespace {

// A zero time on the wire stands for no dispatch time, so it is shown as a word instead of being
// formatted as the epoch. Both status commands also skip their dispatch-time comparison for zero.
string dispatch_text(int t)
{
    if (t == 0)
        return string("UNKNOWN");
    char buf[64];
    NLS_Time_r(buf, sizeof buf, static_cast<time_t>(t));
    return string(buf);
}

// Gives a name for log messages only: the identity used here need not be authenticated, so
// decisions go by startd_name() instead. The pointer is borrowed from the caller's identity or
// from peer and must not outlive them.
const char* peer_text(Machine* peer)
{
    const PeerIdentity* who = qm_caller_identity();
    if (who != nullptr && !who->machine.empty())
        return who->machine.data();
    return peer != nullptr ? peer->name.data() : "unknown";
}

// The authenticated startd's machine name, or empty for any other caller.
string startd_name()
{
    const PeerIdentity* who = qm_caller_identity();
    // All three conditions must hold. The empty result makes step_machine() return null, which is
    // how a JobStatus from another kind of caller ends up with the -1 reply.
    if (who == nullptr || !who->authenticated || who->kind != PEER_KIND_STARTD)
        return string();
    return who->machine;
}

// The step's machine of that name, or null.
QvMachine* step_machine(ScheddStep* ss, const string& name)
{
    if (ss == nullptr || name.empty())
        return nullptr;
    // Linear search over the step's own machine slots; a slot may be null and is skipped. The
    // pointer returned belongs to the step, and no reference is taken for the caller.
    for (int i = 0; i < ss->machineCount(); i++)
        if (ss->machines[i] != nullptr && ss->machines[i]->nameCompare(name) == 0)
            return ss->machines[i];
    return nullptr;
}

bool mpich_step(Step* st)
{
    // The cast gives null both for a null step and for a step that is not a QmStep, so either case
    // answers false.
    QmStep* qs = dynamic_cast<QmStep*>(st);
    return qs != nullptr && qs->step_vars != nullptr && (qs->step_vars->checkpoint_flags & QV_STEPVARS_MPICH) != 0;
}

// Does a task instance of the step's master task run on machine?
bool master_runs_on(Step* st, const string& machine)
{
    Task* t = st != nullptr ? st->masterTask() : nullptr;
    if (t == nullptr)
        return false;
    // The cursor must start as null: next() then yields the first instance and moves the cursor on
    // until it returns null. The answer here only decides whether a performance line is logged.
    UiLink<TaskInstance>* cur = nullptr;
    for (TaskInstance* ti = t->instances.list.next(cur); ti != nullptr; ti = t->instances.list.next(cur))
        if (ti->machine_name == machine)
            return true;
    return false;
}

// A final report is stored, marked pending, before the state machine acts on it.
void store_pending(QmDaemon* d, ScheddStep* ss, Status* st, const char* signature)
{
    // Intermediate states are not written here; their report goes straight on to
    // jobStatusCommand().
    if (!st->isTerminated())
        return;
    // The mark is raised only around the store, so the stored copy carries 1 while the object in
    // memory is back at 0. The callers run jobStatusCommand() right afterwards, which is the
    // update the mark stands for.
    st->pending_update = 1;
    d->storeStep(ss, signature);
    st->pending_update = 0;
}

}  // namespace

// ---- JobStatus (63) ----

StatusUpdateInboundTransaction::~StatusUpdateInboundTransaction()
{
    // Gives back the reference taken in do_command(). The pointer is still null when the command
    // ended before it came to decode the status.
    if (received != nullptr)
        received->rel_ref("StatusUpdateInboundTx");
    received = nullptr;
}

// Works in two passes. The first checks the report under a shared lock and settles the reply; the
// second runs after the acknowledgement, takes the exclusive lock, checks again and applies the
// report. No step lock is held while the reply is sent.
void StatusUpdateInboundTransaction::do_command()
{
    static const char* const label = "StatusUpdateInboundTx";
    qm_record_served(this, "StatusUpdateInboundTransaction");
    QmDaemon* d = QmDaemon::theQmDaemon;
    if (stream == nullptr || d == nullptr) {
        status = 0;
        return;
    }
    QvStream& s = *stream;
    const char* from = peer_text(peer);
    s.decode();
    // The record holds step id, dispatch time, status and end of record, and must be read in that
    // order. A failure at any of these sets status to 0 and returns without a reply and without
    // touching the step.
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, "STATUS_UPDATE: Error receiving step id from Startd on %s.\n", from);
        status = 0;
        return;
    }
    const char* id = stepId.data();
    int dispatched = 0;
    if (!s.route(dispatched)) {
        dprintfx(D_ALWAYS, "STATUS_UPDATE: Error receiving dispatch_time from Startd on %s, for step %s.\n", from, id);
        status = 0;
        return;
    }
    string when = dispatch_text(dispatched);
    dprintfx(D_SCHEDD, "STATUS_UPDATE: Received step id %s (dispatched at %s) from Startd on %s.\n", id, when.data(),
             from);
    received = new Status();
    received->get_ref(label);
    // The decoder gets a second pointer to the prepared object. If it comes back pointing
    // elsewhere, the sender sent another kind of element; that one is discarded, while received
    // keeps its own reference for the destructor to release.
    Element* target = received;
    int ok = Element::route_decode(s, target);
    if (target != received) {
        // Anything but a status is not taken.
        if (target != nullptr)
            Element::discard(target);
        ok = 0;
    }
    if (!ok) {
        dprintfx(D_ALWAYS, "STATUS_UPDATE: Error receiving step %s (dispatched at %s) status from Startd on %s.\n", id,
                 when.data(), from);
        status = 0;
        return;
    }
    if (!s.skiprecord()) {
        dprintfx(D_ALWAYS,
                 "STATUS_UPDATE: Error receiving endofrecord for step %s (dispatched at %s) status from Startd on "
                 "%s.\n",
                 id, when.data(), from);
        status = 0;
        return;
    }

    string machineName = startd_name();
    const char* shownMachine = machineName.empty() ? from : machineName.data();
    // A step that is found comes with a reference, so each way out below has to call rel_stepRef()
    // when ss is not null.
    ScheddStep* ss = d->findStep(stepId, label);
    int reply = -1;
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, "STATUS_UPDATE: Could not find corresponding ScheddStep for %s (dispatched at %s).\n", id,
                 when.data());
    } else if (ss->step == nullptr) {
        dprintfx(D_ALWAYS, "STATUS_UPDATE: Could not find corresponding Step for %s (dispatched at %s).\n", id,
                 when.data());
    } else {
        // Shared access is enough here because this pass only reads the step and its statuses.
        ss->ShareLock(label);
        QvMachine* m = step_machine(ss, machineName);
        Status* st = m != nullptr ? ss->statusOf(m) : nullptr;
        if (st == nullptr) {
            dprintfx(D_ALWAYS, "STATUS_UPDATE: %s Cannot find status object for machine %s.\n", id, shownMachine);
        } else if (st->isTerminated()) {
            dprintfx(D_ALWAYS, "STATUS_UPDATE: %s Status for machine %s is already terminated.\n", id, shownMachine);
        } else if (dispatched != 0 && dispatched != ss->step->dispatch_time) {
            // This catches a report belonging to another dispatch of the same step. With a step
            // dispatch time of 2000, a report carrying 1000 gets -1, while one carrying 2000 or 0
            // passes.
            dprintfx(D_ALWAYS,
                     "STATUS_UPDATE: The transaction dispatch time (%s) does not match the step dispatch time (%s), "
                     "for step %s.\n",
                     when.data(), dispatch_text(ss->step->dispatch_time).data(), id);
        } else {
            // A reply of 1 says that the report matches the step, not that its state was taken:
            // fsmCheck() runs after the acknowledgement and may still ignore the report.
            reply = 1;
            dprintfx(D_FULLDEBUG, "STATUS_UPDATE: Found corresponding ScheddStep for %s (dispatched at %s).\n", id,
                     when.data());
        }
        ss->UnLock(label);
    }
    s.encode();
    // A failed send is logged and kept in status, but it does not stop the update. Only a reply
    // other than 1 does that.
    status = qm_reply_int_traced(s, reply);
    if (!status)
        dprintfx(D_ALWAYS, "STATUS_UPDATE: Error sending acknowledgement for step %s.\n", id);
    dprintfx(D_SCHEDD, "STATUS_UPDATE: Step %s receiving status %s from Startd on machine %s.\n", id,
             received->stateName(), shownMachine);
    dprintfx(D_PERF, "@@@ JobStatus %s stepid %s from %s\n", received->stateName(), id, shownMachine);
    if (reply != 1) {
        if (ss != nullptr)
            ss->rel_stepRef(label);
        return;
    }

    ss->Lock(label);
    // The lookups are repeated because the step was unlocked while the reply went out. The machine
    // or its status may be gone, or another report may have ended it, so pointers from the first
    // pass must not be reused.
    QvMachine* m = step_machine(ss, machineName);
    Status* st = m != nullptr ? ss->statusOf(m) : nullptr;
    if (st == nullptr) {
        dprintfx(D_ALWAYS, "STATUS_UPDATE: %s Cannot find status object for machine %s.\n", id, shownMachine);
    } else if (st->isTerminated()) {
        dprintfx(D_ALWAYS, "STATUS_UPDATE: %s Status for machine %s is already terminated.\n", id, shownMachine);
    } else if (!fsmCheck(ss->step->state, st->state, received->state)) {
        // A scratch status that carries just the state number, so that stateName() can turn it
        // into text for the message.
        Status current;
        current.state = st->state;
        dprintfx(D_ALWAYS,
                 "STATUS_UPDATE: Cannot update step status. Current step status is %s, the step machine status is "
                 "%s, received step machine status is %s.\n",
                 ss->step->stateName(), current.stateName(), received->stateName());
        dprintfx(D_ALWAYS, "STATUS_UPDATE: The received step status will be ignored.\n");
    } else {
        st->update(*received);
        // The test uses the state just reported, and st has already been updated by then. The step
        // is still exclusively locked during the call.
        if (received->state == 2 && mpich_step(ss->step))
            d->tryToSendMasterPort(ss);
        ss->step->updateSmtStatus(m->name, st->smt_state);
        if (st->isTerminated()) {
            // Completion sums the machines' energy again.
            ss->step->energy_used = 0.0;
            ss->step->energy_saved = 0.0;
        }
        // The order matters: update the status, store it with its mark, then let the state machine
        // act. Storing after jobStatusCommand() would leave a gap in which a crash loses the final
        // report.
        store_pending(d, ss, st, "virtual void StatusUpdateInboundTransaction::do_command()");
        d->jobStatusCommand(m, ss);
    }
    // Unlock before releasing: the reference is what keeps the step in existence until the lock
    // has been given up.
    ss->UnLock(label);
    ss->rel_stepRef(label);
}

// ---- HierarchicalStatusCmd (158) ----

HierarchicalStatusUpdateInboundTransaction::~HierarchicalStatusUpdateInboundTransaction()
{
    delete list;
    list = nullptr;
}

// Answers a report that fits no current dispatch of its step by sending job command 161 to the
// machines the report names. Names that QvMachine::locate() does not find are logged and left out.
void HierarchicalStatusUpdateInboundTransaction::stepNotFound()
{
    const char* label = "void HierarchicalStatusUpdateInboundTransaction::stepNotFound()";
    if (list == nullptr)
        return;
    dprintfx(D_HIERARCHICAL, "%s: Instantiated Hierachical Communique for step %s.\n", label, stepId.data());
    Vector<string> nodes;
    AttributedList<QvMachine, Status>::cursor_t cur = nullptr;
    while (auto* a = list->associations.next(cur)) {
        if (a->object == nullptr)
            continue;
        QvMachine* known = QvMachine::locate(a->object->name.data());
        if (known == nullptr) {
            dprintfx(D_ALWAYS, "H_STATUS_UPDATE: %s is not a machine of this cluster; no job command for step %s.\n",
                     a->object->name.data(), stepId.data());
            continue;
        }
        nodes.insert(known->name);
        dprintfx(D_HIERARCHICAL, " %s: Added destination machine %s for step %s. Total destinations %d\n", label,
                 known->name.data(), stepId.data(), nodes.size());
        // locate() hands out a reference. It is released after the last use of known, since the
        // name logged just above belongs to that object.
        known->rel_ref(label);
    }
    // The dispatch time is the one from the report, not that of a step held here, so the command
    // refers to the dispatch the senders are working on.
    qm_fsm_send_job_cmd(stepId, 161, nodes, dispatchTime);
}

// One startd reports for many machines. The sender must be a machine of the step, and the single
// reply covers the report as a whole; its entries are judged one by one after the reply has been
// sent, so a refused entry is logged but not told to the sender.
void HierarchicalStatusUpdateInboundTransaction::do_command()
{
    static const char* const label = "StatusUpdateInboundTx";
    static const char* const signature = "virtual void HierarchicalStatusUpdateInboundTransaction::do_command()";
    qm_record_served(this, "HierarchicalStatusUpdateInboundTransaction");
    QmDaemon* d = QmDaemon::theQmDaemon;
    if (stream == nullptr || d == nullptr) {
        status = 0;
        return;
    }
    QvStream& s = *stream;
    const char* from = peer_text(peer);
    s.decode();
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, "H_STATUS_UPDATE: Error receiving step id from Startd on %s.\n", from);
        status = 0;
        return;
    }
    const char* id = stepId.data();
    dprintfx(D_PERF, "@@@ HierarchicalStatusCmd stepid %s\n", id);
    if (!s.route(dispatchTime)) {
        dprintfx(D_ALWAYS, "H_STATUS_UPDATE: Error receiving dispatch_time from Startd on %s, for step %s.\n", from,
                 id);
        status = 0;
        return;
    }
    string when = dispatch_text(dispatchTime);
    dprintfx(D_SCHEDD, "H_STATUS_UPDATE: Received step id %s (dispatched at %s) from Startd on %s.\n", id, when.data(),
             from);
    list = new AttributedList<QvMachine, Status>();
    Element* target = list;
    int ok;
    {
        // Machine names in the report never become machines of this schedd; a name it does
        // not hold is kept (161 then goes only to the machines it holds).
        QvMachine::ClosedRegistry closed;
        // Both guards last until the end of this block, so they cover the decoding and nothing
        // after it; the later locate() calls run without them.
        QvMachine::ClientDecode own;
        ok = Element::route_decode(s, target);
    }
    // As with the single status, a changed pointer means that something other than the expected
    // list arrived. The prepared list stays with this object and is deleted by the destructor.
    if (target != list) {
        if (target != nullptr)
            Element::discard(target);
        ok = 0;
    }
    if (!ok) {
        dprintfx(D_ALWAYS, "H_STATUS_UPDATE: Error receiving step %s (dispatched at %s) status from Startd on %s.\n",
                 id, when.data(), from);
        status = 0;
        return;
    }
    if (!s.skiprecord()) {
        dprintfx(D_ALWAYS,
                 "H_STATUS_UPDATE: Error receiving endofrecord for step %s (dispatched at %s) status from Startd on "
                 "%s.\n",
                 id, when.data(), from);
        status = 0;
        return;
    }

    string sender = startd_name();
    ScheddStep* ss = d->findStep(stepId, label);
    int reply = -1;
    // Separates the two kinds of -1. It stays true when the step is missing, has no Step or has
    // another dispatch time, and stepNotFound() then follows; it is cleared for a refused sender,
    // who must not be able to cause job commands.
    bool unknown = true;
    // Tested before the step lookup result, so a caller that is not a startd is refused whether or
    // not the step exists. In this branch ss may still be non-null, and its reference is released
    // further down.
    if (sender.empty()) {
        dprintfx(D_ALWAYS, "H_STATUS_UPDATE: Status of step %s from %s refused: the sender is not a startd.\n", id,
                 from);
        unknown = false;
    } else if (ss == nullptr) {
        dprintfx(D_ALWAYS, "H_STATUS_UPDATE: Could not find corresponding ScheddStep for %s (dispatched at %s).\n", id,
                 when.data());
    } else if (ss->step == nullptr) {
        dprintfx(D_ALWAYS, "H_STATUS_UPDATE: Could not find corresponding Step for %s (dispatched at %s).\n", id,
                 when.data());
    } else {
        ss->ShareLock(label);
        bool mine = step_machine(ss, sender) != nullptr;
        // Copied while the lock is held, because the comparison and the message below come after
        // the unlock.
        int stepTime = ss->step->dispatch_time;
        ss->UnLock(label);
        if (!mine) {
            dprintfx(D_ALWAYS,
                     "H_STATUS_UPDATE: Status of step %s from %s refused: the sender is not a machine of the step.\n",
                     id, sender.data());
            unknown = false;
        } else if (dispatchTime != 0 && dispatchTime != stepTime) {
            // The flag unknown is left true here on purpose of the flow below: a report carrying
            // 1000 for a step dispatched at 2000 gets -1, and the machines it names are sent
            // command 161 with time 1000.
            dprintfx(D_ALWAYS,
                     "H_STATUS_UPDATE: The transaction dispatch time (%s) does not match the step dispatch time (%s), "
                     "for step %s.\n",
                     when.data(), dispatch_text(stepTime).data(), id);
        } else {
            reply = 1;
            unknown = false;
            dprintfx(D_FULLDEBUG, "H_STATUS_UPDATE: Found corresponding ScheddStep for %s (dispatched at %s).\n", id,
                     when.data());
        }
    }
    if (reply != 1 && unknown)
        stepNotFound();
    s.encode();
    status = qm_reply_int_traced(s, reply);
    if (!status)
        dprintfx(D_ALWAYS, "H_STATUS_UPDATE: Error sending acknowledgement for step %s.\n", id);
    if (reply != 1) {
        if (ss != nullptr)
            ss->rel_stepRef(label);
        return;
    }

    // The exclusive lock is held over the whole list. The step's state may change as
    // jobStatusCommand() handles one entry, and fsmCheck() for the next entry sees the new state.
    ss->Lock(label);
    Vector<string> strangers;
    bool masterPort = false;
    AttributedList<QvMachine, Status>::cursor_t cur = nullptr;
    while (auto* a = list->associations.next(cur)) {
        if (a->object == nullptr)
            continue;
        const string& name = a->object->name;
        QvMachine* m = step_machine(ss, name);
        Status* st = m != nullptr ? ss->statusOf(m) : nullptr;
        Status* rec = a->attribute;
        // The step has no status for this machine. If the schedd knows the machine, it is noted
        // for command 161; the remaining entries are handled as usual.
        if (st == nullptr) {
            dprintfx(D_ALWAYS, "H_STATUS_UPDATE: %s Cannot find status object for machine %s.\n", id, name.data());
            QvMachine* known = QvMachine::locate(name.data());
            if (known != nullptr) {
                strangers.insert(known->name);
                dprintfx(D_HIERARCHICAL, " %s: Added destination machine %s for step %s. Total destinations %d\n",
                         signature, known->name.data(), id, strangers.size());
                known->rel_ref(label);
            }
            continue;
        }
        if (st->isTerminated()) {
            dprintfx(D_ALWAYS, "H_STATUS_UPDATE: %s Status for machine %s is already terminated.\n", id, name.data());
            continue;
        }
        if (rec == nullptr) {
            dprintfx(D_ALWAYS, "H_STATUS_UPDATE:%s Null Status is received for machine %s .\n", id, name.data());
            continue;
        }
        // Both the test and the message use the sender, not the machine of this entry, so the line
        // can appear once for each entry in one of these two states.
        if ((rec->state == 2 || rec->state == 11) && master_runs_on(ss->step, sender))
            dprintfx(D_PERF, "(%s)%s from machine %s.\n", id, rec->stateName(), sender.data());
        dprintfx(D_SCHEDD, "H_STATUS_UPDATE: Step %s receiving status %s from Startd on machine %s.\n", id,
                 rec->stateName(), name.data());
        if (!fsmCheck(ss->step->state, st->state, rec->state)) {
            Status current;
            current.state = st->state;
            dprintfx(D_ALWAYS,
                     "H_STATUS_UPDATE: Cannot update step status. Current step status is %s, the step machine status "
                     "is %s, received step machine status is %s.\n",
                     ss->step->stateName(), current.stateName(), rec->stateName());
            dprintfx(D_ALWAYS, "H_STATUS_UPDATE: The received step status will be ignored.\n");
            continue;
        }
        // Keeps the reported state for the test after jobStatusCommand(), which then does not
        // depend on what that call did to the machine's status.
        int state = rec->state;
        st->update(*rec);
        store_pending(d, ss, st, signature);
        d->jobStatusCommand(m, ss);
        if (state == 2) {
            ss->step->updateSmtStatus(m->name, st->smt_state);
            // Only noted here, so that the master port is tried once after the loop. Three
            // machines of an MPICH step reported in state 2 lead to one call, not three.
            masterPort = masterPort || mpich_step(ss->step);
        }
    }
    if (masterPort)
        d->tryToSendMasterPort(ss);
    ss->UnLock(label);
    // Sent after the step is unlocked, and only when there is a destination. The report's own
    // dispatch time goes along, as in stepNotFound().
    if (strangers.size() > 0)
        qm_fsm_send_job_cmd(stepId, 161, strangers, dispatchTime);
    ss->rel_stepRef(label);
}

// ---- MachineFailure (2) ----

void MachineFailureInboundTransaction::undo()
{
    // Puts back what updateStatusObjects() changed. It relies on prev_state having been filled for
    // each collected status, so it must not run before that step. The failure text is cleared too,
    // since the machine that carries it is among the collected ones.
    for (int i = 0; i < collected.size(); i++) {
        Status* st = collected[i];
        st->state = st->prev_state;
        st->setMessage(string(), 0);
        st->new_message = 0;
    }
}

// Returns 1 when the failure is recorded and stored, 0 when storing failed and the change was
// undone, -1 when a name is not a machine of the step, and -2 when no machine was left to fail.
// The caller must hold the step's lock and have checked that its step is not null.
int MachineFailureInboundTransaction::updateStatusObjects()
{
    ScheddStep* ss = scheddStep;
    collected.clear();
    lastFailed = nullptr;
    for (int i = 0; i < names.size(); i++) {
        QvMachine* known = QvMachine::locate(names[i].data());
        QvMachine* m = known != nullptr ? step_machine(ss, known->name) : nullptr;
        if (known != nullptr)
            known->rel_ref("MachineFailureInboundTx");
        Status* st = m != nullptr ? ss->statusOf(m) : nullptr;
        if (st == nullptr) {
            dprintfx(D_ALWAYS, "MACH_FAILURE: Machine %s, is not allocated to job step %s.\n", names[i].data(),
                     stepId.data());
            // One wrong name refuses the whole list. Nothing has to be undone, because states are
            // changed only after all names have been checked.
            collected.clear();
            lastFailed = nullptr;
            return -1;
        }
        // Machines that have already ended, or are in state 0 or 17, are passed over without
        // making the request an error.
        if (!st->isTerminated() && st->state != 0 && st->state != 17) {
            bool seen = false;
            // A name given twice must be collected once. Otherwise a machine in state 2 would
            // first save 2 and become 14, then save 14 as its previous state, and undo() would
            // leave it at 14.
            for (int k = 0; k < collected.size(); k++)
                seen = seen || collected[k] == st;
            if (!seen)
                collected.insert(st);
            lastFailed = m;
        }
    }
    // Reached with an empty list, or when each machine named was passed over; nothing is changed
    // or stored.
    if (collected.size() == 0)
        return -2;
    for (int i = 0; i < collected.size(); i++) {
        // The old state must be saved before it is overwritten, since undo() has no other source
        // for it.
        collected[i]->prev_state = collected[i]->state;
        collected[i]->state = 14;
    }
    // The message goes to one machine, the last one collected or met again, and lists the names as
    // received, including those that were passed over.
    Status* last = ss->statusOf(lastFailed);
    if (last != nullptr) {
        string text("The following machines failed while attempting to run the job step:\n");
        for (int i = 0; i < names.size(); i++)
            text += string("\t") + names[i] + string("\n");
        last->new_message = 1;
        last->setMessage(text, 2);
    }
    QmDaemon* d = QmDaemon::theQmDaemon;
    // A missing daemon counts as a failed store, so the change is taken back in that case as well.
    int rc = d != nullptr ? d->storeStep(ss, "int MachineFailureInboundTransaction::updateStatusObjects()") : -1;
    int result = 1;
    if (rc < 0) {
        undo();
        result = 0;
    }
    // new_message is raised for the store and lowered again here, whether or not the store
    // succeeded.
    for (int i = 0; i < collected.size(); i++)
        collected[i]->new_message = 0;
    return result;
}

// Unlike the two status commands, this one keeps the step locked from the check through the reply
// to the end. The change is stored before the acknowledgement and taken back if that cannot be
// sent, so nobody else may work on the step in between.
void MachineFailureInboundTransaction::do_command()
{
    static const char* const label = "MachineFailureInboundTx";
    qm_record_served(this, "MachineFailureInboundTransaction");
    QmDaemon* d = QmDaemon::theQmDaemon;
    if (stream == nullptr || d == nullptr) {
        status = 0;
        return;
    }
    QvStream& s = *stream;
    const char* from = peer_text(peer);
    s.decode();
    Element* e = nullptr;
    // The step id arrives as a typed element, not as a plain string. Whatever was decoded belongs
    // to this method and is discarded on failure as well as after its text has been copied out.
    if (!Element::route_decode(s, e) || e == nullptr || e->type() != QV_STRING) {
        if (e != nullptr)
            Element::discard(e);
        dprintfx(D_ALWAYS, "MACH_FAILURE: Error receiving step id from Central Manager on %s.\n", from);
        status = 0;
        return;
    }
    e->to_string(stepId);
    Element::discard(e);
    const char* id = stepId.data();
    dprintfx(D_PERF, "@@@ MACHINE_FAILURE received from CM stepid %s\n", id);
    dprintfx(D_SCHEDD, "MACH_FAILURE: Received step id %s from Central Manager on %s.\n", id, from);
    // The element was just discarded, so the pointer must be cleared before the decoder is handed
    // it again.
    e = nullptr;
    if (!Element::route_decode(s, e) || e == nullptr || !e->to_vector(names)) {
        if (e != nullptr)
            Element::discard(e);
        dprintfx(D_ALWAYS, "MACH_FAILURE: Error receiving machine list from Central Manager on %s.\n", from);
        status = 0;
        return;
    }
    Element::discard(e);
    dprintfx(D_SCHEDD, "MACH_FAILURE: Received %d failed machines:", names.size());
    for (int i = 0; i < names.size(); i++)
        dprintfx(D_SCHEDD | D_NOHEADER, " %s", names[i].data());
    dprintfx(D_SCHEDD | D_NOHEADER, "\n");

    int reply = -1;
    scheddStep = d->findStep(stepId, label);
    if (scheddStep == nullptr) {
        dprintfx(D_ALWAYS, "MACH_FAILURE: Could not find corresponding ScheddStep for %s.\n", id);
    } else {
        dprintfx(D_FULLDEBUG, "MACH_FAILURE: Found corresponding ScheddStep for %s.\n", id);
        scheddStep->Lock(label);
        if (scheddStep->step == nullptr) {
            dprintfx(D_ALWAYS, "MACH_FAILURE: Could not find corresponding step for %s.\n", id);
        } else {
            dprintfx(D_FULLDEBUG, "MACH_FAILURE: Found corresponding step for %s.\n", id);
            reply = updateStatusObjects();
        }
    }
    s.encode();
    int sent = qm_reply_int_traced(s, reply);
    if (!sent)
        dprintfx(D_ALWAYS, "MACH_FAILURE: Error sending acknowledgement for step %s.\n", id);
    status = sent;
    // For 0, -1 and -2 no change is left in place, so there is nothing to pass on or take back.
    if (reply > 0) {
        if (sent) {
            // The state machine is run once, for the last failed machine, although several
            // statuses may have been set to 14.
            d->jobStatusCommand(lastFailed, scheddStep);
        } else {
            undo();
            // The failed states were already written, so after undo() the step is stored again to
            // bring the stored copy back in line with memory.
            d->storeStep(scheddStep, "virtual void MachineFailureInboundTransaction::do_command()");
        }
    }
    if (scheddStep != nullptr) {
        scheddStep->UnLock(label);
        scheddStep->rel_stepRef(label);
        scheddStep = nullptr;
    }
}
