// The master port of an MPICH step: MpichReady (164) from the starter of the master task
// brings the port its listener took; once every machine of the step is set up the schedd
// sends the port and the master machine's name to all the step's machines through the
// fan-out (ScheddMasterPort, sub type 151). MpichTerminateStep (166) from a starter of the
// step removes the step with the starter's text in the step's messages.
//
// Who may send them: 164 only an authenticated starter on the step's first machine (any
// other peer could point the tasks at a port of its own), 166 only an authenticated daemon on
// one of the step's machines (else anyone could remove any step by its id). Others are
// logged and ignored; neither command is answered.
#include <cerrno>

#include "hier_fanout.h"
#include "inbound_transactions.h"
#include "job_step.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/hier_communique.h"
#include "qvapi/peer_identity.h"
#include "qvapi/status.h"
#include "qvapi/step_parts.h"
#include "qvapi/thread.h"
#include "schedd_payloads.h"
#include "schedd_step.h"
#include "serve_starter.h"

namespace {

// Finds who sent the command being served through the thread that serves it. Null comes back when
// no origin thread exists yet, when there is no current thread, or when the thread carries no
// identity; master_starter and caller_text both treat null as an unauthenticated peer.
const PeerIdentity* caller_identity()
{
    Thread* self = Thread::origin_thread != nullptr ? Thread::self() : nullptr;
    return self != nullptr ? self->identity : nullptr;
}

// The returned pointer points into buf, so the caller's string must outlive the use of the text
// and must not be changed before the log call has finished.
const char* caller_text(const PeerIdentity* who, string& buf)
{
    buf = who != nullptr ? who->describe() : string("an unauthenticated peer");
    return buf.data();
}

// An authenticated starter on the step's first machine.
bool master_starter(ScheddStep* ss, const PeerIdentity* who)
{
    // Authentication and peer kind are checked before the machine name is looked at, so a peer
    // without an identity never reaches the comparison.
    if (ss == nullptr || who == nullptr || !who->authenticated || who->kind != PEER_KIND_STARTER)
        return false;
    // Only index 0 counts as the master machine. tryToSendMasterPort takes the master host name
    // from the same entry, so the accepted port and the announced host belong together; a change
    // to one must be made to the other.
    QvMachine* first = ss->machineCount() > 0 && ss->machines != nullptr ? ss->machines[0] : nullptr;
    return first != nullptr && first->nameCompare(who->machine) == 0;
}

// Sums the instances over each task of each node: two nodes that each hold tasks with 1 and 3
// instances give 8. The result only feeds a debug line in tryToSendMasterPort.
int task_instance_count(Step* st)
{
    int n = 0;
    ContextList<Node>::cursor_t nc = nullptr;
    for (Node* node = st->nodes.list.next(nc); node != nullptr; node = st->nodes.list.next(nc)) {
        // The task cursor starts again at null for each node, so that next() begins at the head of
        // that node's own list.
        ContextList<Task>::cursor_t tc = nullptr;
        for (Task* t = node->tasks.list.next(tc); t != nullptr; t = node->tasks.list.next(tc))
            n += t->instances.list.count;
    }
    return n;
}

}  // namespace

// ---- MpichReady (164) ----

void MpichReadyInboundTransaction::do_command()
{
    static const char* const label = "MpichReadyTx::do_command->findStep";
    qm_record_served(this, "MpichReadyInboundTransaction");
    if (stream == nullptr) {
        status = 0;
        return;
    }
    QvStream& s = *stream;
    s.decode();
    // The assignment inside the condition leaves status at 0 when a read fails. An unknown step or
    // a refused sender further down leaves it nonzero, because the request itself was read whole.
    if (!(status = s.route(stepId))) {
        dprintfx(D_ALWAYS, "MPICH_READY: Cannot receive step id.\n");
        return;
    }
    if (!(status = s.route(masterPort))) {
        dprintfx(D_ALWAYS, "MPICH_READY: Cannot receive master port.\n");
        return;
    }
    dprintfx(D_FULLDEBUG | D_SCHEDD, "MPICH_READY: Received port %d for step %s.\n", masterPort, stepId.data());
    QmDaemon* d = QmDaemon::theQmDaemon;
    // A step that is found comes with a reference held under this label, which is why the path
    // below ends in rel_stepRef while the not-found path returns without one.
    ScheddStep* ss = d != nullptr ? d->findStep(stepId, label) : nullptr;
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, "MPICH_READY: Invalid step %s.\n", stepId.data());
        return;
    }
    ss->Lock(label);
    const PeerIdentity* who = caller_identity();
    if (!master_starter(ss, who)) {
        string buf;
        dprintfx(D_ALWAYS, "MPICH_READY: Port %d for step %s from %s ignored: not the starter of the step's first "
                           "machine.\n",
                 masterPort, stepId.data(), caller_text(who, buf));
    } else {
        // The port is stored before the send is tried, because tryToSendMasterPort reads it from
        // the step. If some machine is not set up yet, that call returns without sending and the
        // stored port stays for a later call.
        ss->mpichMasterPort = masterPort;
        d->tryToSendMasterPort(ss);
    }
    // The lock is given up before the reference, since the reference is what keeps the step alive
    // while it is unlocked.
    ss->UnLock(label);
    ss->rel_stepRef(label);
}

// ---- MpichTerminateStep (166) ----

void MpichTerminateStepInboundTransaction::do_command()
{
    static const char* const label = "MpichTerm::do_command->findStep";
    qm_record_served(this, "MpichTerminateStepInboundTransaction");
    if (stream == nullptr) {
        status = 0;
        return;
    }
    QvStream& s = *stream;
    s.decode();
    if (!(status = s.route(stepId))) {
        dprintfx(D_ALWAYS, "MPICH_TERMINATE: Cannot receive step id.\n");
        return;
    }
    // Both fields are read before the step is looked up, in the order step id, then message; a
    // failure on either ends the command with no step touched.
    if (!(status = s.route(errorMsg))) {
        dprintfx(D_ALWAYS, "MPICH_TERMINATE: Cannot receive Error Msg.\n");
        return;
    }
    dprintfx(D_FULLDEBUG | D_SCHEDD, "%s: Received MPICH terminate message %s\n", stepId.data(), errorMsg.data());
    QmDaemon* d = QmDaemon::theQmDaemon;
    ScheddStep* ss = d != nullptr ? d->findStep(stepId, label) : nullptr;
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, "MPICH_TERMINATE: Invalid step %s.\n", stepId.data());
        return;
    }
    ss->Lock(label);
    const PeerIdentity* who = caller_identity();
    // Wider than the check for MpichReady: the sender does not have to be on the first machine,
    // since a task can fail on any machine of the step.
    if (!qm_requester_serves_step(ss, who)) {
        string buf;
        dprintfx(D_ALWAYS, "MPICH_TERMINATE: Terminate message for step %s from %s ignored: not a machine of the "
                           "step.\n",
                 stepId.data(), caller_text(who, buf));
    } else if (ss->step != nullptr) {
        // The message is added before removeStep, so the step already carries the reason when its
        // removal is processed.
        ss->step->messages(errorMsg);
        d->removeStep(ss);
    }
    ss->UnLock(label);
    ss->rel_stepRef(label);
}

// ---- sending the port ----

void QmDaemon::tryToSendMasterPort(ScheddStep* ss)
{
    static const char* const fn = "void QmDaemon::tryToSendMasterPort(ScheddStep*)";
    if (ss == nullptr || ss->step == nullptr)
        return;
    const char* id = ss->id();
    dprintfx(D_FULLDEBUG | D_SCHEDD, "%s: Trying to send Master Port for step %s.\n", fn, id);
    if (ss->machineCount() == 0)
        return;
    // One machine that is missing, has no status or is not in state 2 holds back the whole send.
    // With states 2, 2, 1 the third machine ends the call, and nothing here arranges another try,
    // so the caller has to call again after a state changes.
    for (int i = 0; i < ss->machineCount(); i++) {
        Status* st = ss->machines[i] != nullptr ? ss->statusOf(ss->machines[i]) : nullptr;
        if (st == nullptr || st->state != 2)
            return;
    }
    // Steps of another job type leave here, before anything is allocated.
    if (ss->step->job_type != 1)
        return;
    HierarchicalCommunique* hc = new HierarchicalCommunique(PEER_KIND_SCHEDD, PEER_KIND_STARTD, 1);
    dprintfx(D_HIERARCHICAL, "H_SENDPORT: %s: Instantiated Hierachical Communique for step %s.\n", fn, id);
    Vector<string> destinations;
    for (int i = 0; i < ss->machineCount(); i++) {
        if (ss->machines[i] == nullptr)
            continue;
        destinations.insert(ss->machines[i]->name);
        dprintfx(D_HIERARCHICAL, "H_SENDPORT: %s: Added destination machine %s for step %s.\n", fn,
                 ss->machines[i]->name.data(), id);
    }
    hc->destination(destinations);
    dprintfx(D_HIERARCHICAL, "H_SENDPORT: %s: Instantiating Job Start Order for step %s.\n", fn, id);
    HierMasterPort* port = ScheddMasterPort::allocScheddMasterPort();
    if (port == nullptr) {
        dprintfx(D_ALWAYS, "H_SENDPORT: Step %s unable to create ScheddMasterPort object.\n", id);
        // The communique has not been handed to the fan-out yet, so it still belongs to this
        // function and must be freed here.
        delete hc;
        return;
    }
    // This reference covers the filling and the hand-over of the payload and is paired with
    // rel_ref at the end; without it, the log lines and assignments would rely on someone else's
    // hold on the object.
    port->get_ref(fn);
    port->step_id = ss->stepId;
    port->port = ss->mpichMasterPort;
    port->master_host = ss->machines[0] != nullptr ? ss->machines[0]->name : string();
    dprintfx(D_HIERARCHICAL, "H_SENDPORT: %s: The step task instance count is %d.\n", fn, task_instance_count(ss->step));
    dprintfx(D_HIERARCHICAL, "H_SENDPORT:%s:Set ScheddMasterPort as data for HierarchicalCommunique for step %s.\n",
             fn, id);
    hc->data(port);
    dprintfx(D_HIERARCHICAL, "H_SENDPORT: %s: HC originator is %s for step %s.\n", fn, qv_local_hostname(), id);
    // The destinations and the payload have to be in place before this call; hc is not touched
    // after it.
    qm_hier_send_from_schedd(hc);
    port->rel_ref(fn);
}

// Turns a failed fan-out into a rejection of the step. It walks the machines with errors, passes
// over those it cannot use, and rejects for the first that remains; if none remains, the step is
// left as it is.
void ScheddMasterPort::reportFailure()
{
    static const char* const label = "MasterPortFailed";
    QmDaemon* d = QmDaemon::theQmDaemon;
    ScheddStep* ss = d != nullptr ? d->findStep(step_id, label) : nullptr;
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, "The schedd Step is not found for the step (%s).\n", step_id.data());
        return;
    }
    for (int i = 0; i < errorCount(); i++) {
        string name;
        int error = 0;
        getErrorMachine(i, name, error);
        if (Machine::find_machine(name.data()) == nullptr) {
            dprintfx(D_ALWAYS, "The Machine object for machine(%s) is NOT found.\n", name.data());
            continue;
        }
        // Any error value with this bit set is passed over, whatever other bits it has: 0x21 is
        // skipped, 0x01 goes on to the rejection.
        if ((error & 0x20) != 0)
            continue;
        string text;
        hicErrorString(error, text);
        dprintfx(D_SCHEDD, "The Step (%s) is being rejected due to error(%s) on node (%s).\n", step_id.data(),
                 text.data(), name.data());
        string reason = string::format("Sending Master Port Hierarchically for Job (%s) is failed due to error (%s) "
                                       "on (%s).\n",
                                       step_id.data(), text.data(), name.data());
        qm_force_reject(ss, name, reason);
        // One rejection is enough for the step, so later failed machines are neither logged nor
        // used as a reason.
        break;
    }
    ss->rel_stepRef(label);
}
