// AcctUpdate (60) and HierarchicalAcctCmd (160): the startds of a running step report its
// resource usage, one machine or a fan-out subtree at a time. Only an authenticated startd on
// one of the step's machines may report; under 160 only the entries for the step's own
// machines are stored.
#include "accounting_commands.h"
#include "inbound_transactions.h"
#include "job_step.h"
#include "machine.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/dispatch_usage.h"
#include "qvapi/peer_identity.h"
#include "reply.h"
#include "run_state.h"
#include "schedd_step.h"
#include "serve_starter.h"
#include "stream.h"

namespace {

// An authenticated startd on one of the step's machines.
bool sender_is_step_startd(ScheddStep* ss)
{
    // Judged by the caller's identity, not by names inside the received record. A caller without
    // an identity, of another kind or not serving the step is turned down.
    const PeerIdentity* who = qm_caller_identity();
    return who != nullptr && who->kind == PEER_KIND_STARTD && qm_requester_serves_step(ss, who);
}

const char* sender_name(Machine* peer)
{
    // For log lines only: the machine of the caller's identity is preferred to the name of the
    // peer object, which is the fallback when there is no identity or it names no machine.
    const PeerIdentity* who = qm_caller_identity();
    if (who != nullptr && !who->machine.empty())
        return who->machine.data();
    return peer != nullptr ? peer->name.data() : "an unknown peer";
}

// The step's status for the machine named name, or null.
Status* stored_status(Step* step, const string& name)
{
    // The first association with a matching name decides. If it carries no status the result is
    // null as well, so callers treat an unknown machine and a missing status alike.
    AttributedList<QvMachine, Status>::cursor_t cur = nullptr;
    while (auto* a = step->machines.associations.next(cur))
        if (a->object != nullptr && a->object->nameCompare(name) == 0)
            return a->attribute;
    return nullptr;
}

}  // namespace

// Both commands come through here, and both hold the step's lock during the call, since the usage
// record and the usageUpdates counter belong to the step. A new caller has to take that lock too.
void qm_store_machine_usage(ScheddStep* ss, Status* stored, DispatchUsage* received)
{
    if (ss == nullptr || stored == nullptr || received == nullptr)
        return;
    // A step dispatched before this daemon started keeps no usage record yet: one is made.
    if (stored->dispatchUsage() == nullptr)
        stored->dispatchUsage(new DispatchUsage());
    received->assign(stored->dispatchUsage());
    ss->usageUpdates++;
    // The totals are recalculated once per batch of reports rather than for each one. With a
    // recalc_threshold of 10, nine calls only count and the tenth recalculates and starts again at
    // 0; a threshold of 1 or less recalculates each time.
    if (ss->step != nullptr && ss->usageUpdates >= ss->step->recalc_threshold) {
        ss->step->recalcUsageTotal();
        ss->usageUpdates = 0;
    }
}

// ---- AcctUpdate (60) ----

void AcctUpdateInboundTransaction::do_command()
{
    static const char* const label = "virtual void AcctUpdateInboundTransaction::do_command()";
    qm_record_served(this, "AcctUpdateInboundTransaction");
    QmDaemon* d = QmDaemon::theQmDaemon;
    if (stream == nullptr || d == nullptr) {
        status = 0;
        return;
    }
    QvStream& s = *stream;
    // Held by one reference under this label, so each return from here on has to release it.
    Status* received = new Status();
    received->get_ref(label);
    received->dispatchUsage(new DispatchUsage());

    s.decode();
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, "ACCT_UPDATE: Cannot receive step id from Startd.\n");
        status = 0;
        received->rel_ref(label);
        return;
    }
    dprintfx(D_PERF, "@@@ AcctUpdate stepid %s\n", stepId.data());
    // route_decode takes the pointer by reference and may leave another element in it. Comparing
    // it with the object passed in is how an unexpected type is noticed.
    Element* target = received;
    status = Element::route_decode(s, target);
    if (target != received) {
        // Something else than a status arrived: it is not taken.
        if (target != nullptr)
            Element::discard(target);
        status = 0;
    }
    ScheddStep* ss = d->findStep(stepId, label);
    // An unknown step is never passed to the sender check; it simply counts as not allowed.
    bool allowed = ss != nullptr && sender_is_step_startd(ss);
    // A decoded report is answered even when it will not be stored: 1 when accepted, 0 when the
    // step is unknown or the sender refused. After a failed decode nothing is sent. From here
    // status also covers whether the reply went out.
    if (status) {
        s.skiprecord();
        status = qm_reply_int_traced(s, allowed ? 1 : 0);
    }
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, "ACCT_UPDATE: Cannot find step %s in the tree.\n", stepId.data());
        received->rel_ref(label);
        return;
    }
    const char* from = sender_name(peer);
    if (!allowed) {
        dprintfx(D_ALWAYS, "ACCT_UPDATE: Usage for step %s from %s refused: the sender is not a startd of the step.\n",
                 stepId.data(), from);
    } else {
        // The lookup and the store happen under one lock, so the status found is still the step's
        // own when the usage goes into it.
        ss->Lock(label);
        Status* stored = ss->step != nullptr ? stored_status(ss->step, peer->name) : nullptr;
        if (stored == nullptr)
            dprintfx(D_ALWAYS, "ACCT_UPDATE: Step %s cannot find status object for %s.\n", stepId.data(),
                     peer->name.data());
        else if (status) {
            // Reached only if both the decode and the reply succeeded; usage whose reply failed is
            // not stored and is logged by the branch below.
            qm_store_machine_usage(ss, stored, received->dispatchUsage());
            dprintfx(D_SCHEDD, "ACCT_UPDATE: Step %s received usage from Startd for %s.\n", stepId.data(),
                     peer->name.data());
        } else {
            dprintfx(D_ALWAYS, "ACCT_UPDATE: %s cannot receive usage from Startd for %s.\n", stepId.data(),
                     peer->name.data());
        }
        ss->UnLock(label);
    }
    // Gives back the step reference that came with findStep, on the accepted and the refused path
    // alike. The earlier return for an unknown step has none to give back.
    ss->rel_stepRef(label);
    received->rel_ref(label);
}

// ---- HierarchicalAcctCmd (160) ----

void HierarchicalAcctUpdateInboundTransaction::do_command()
{
    static const char* const label = "HierarchicalAcctUpdateInboundTx";
    qm_record_served(this, "HierarchicalAcctUpdateInboundTransaction");
    QmDaemon* d = QmDaemon::theQmDaemon;
    if (stream == nullptr || d == nullptr) {
        status = 0;
        return;
    }
    QvStream& s = *stream;
    const char* peerName = peer != nullptr ? peer->name.data() : "unknown";
    s.decode();
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Error receiving step id from Startd on %s.\n", peerName);
        status = 0;
        return;
    }
    dprintfx(D_PERF, "@@@ HierarchicalAcctCmd stepid %s from %s\n", stepId.data(), peerName);
    // The subtree's report is decoded straight into the transaction's own list of machines and
    // their statuses, which the loop further down walks. A different element in target means
    // something else arrived.
    Element* target = &statuses;
    status = Element::route_decode(s, target);
    if (target != &statuses) {
        if (target != nullptr)
            Element::discard(target);
        status = 0;
    }
    // Leaves before the step is looked up, so there is no reference to release, and the sender
    // gets no reply.
    if (!status) {
        dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Error receiving step %s accounting from Startd on %s.\n", stepId.data(),
                 peerName);
        return;
    }
    scheddStep = d->findStep(stepId, label);
    if (scheddStep == nullptr) {
        dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Could not find corresponding ScheddStep for %s .\n", stepId.data());
    } else if ((step = scheddStep->step) == nullptr) {
        dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Could not find corresponding Step for %s .\n", stepId.data());
    } else {
        dprintfx(D_FULLDEBUG, "H_ACCT_UPDATE: Found corresponding ScheddStep for %s .\n", stepId.data());
    }
    // The schedd step may exist without its job step. Usage is stored only when both are there,
    // yet the reference to the schedd step is released in either case.
    bool found = scheddStep != nullptr && step != nullptr;
    bool allowed = found && sender_is_step_startd(scheddStep);
    if (found && !allowed)
        dprintfx(D_ALWAYS,
                 "H_ACCT_UPDATE: Usage for step %s from %s refused: the sender is not a startd of the step.\n",
                 stepId.data(), sender_name(peer));
    s.skiprecord();
    // A refusal or an unknown step is answered with -1 here, where AcctUpdate answers 0.
    status = qm_reply_int_traced(s, allowed ? 1 : -1);
    if (!status)
        dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Error sending acknowledgement for step %s.\n", stepId.data());
    // The result of the reply is not consulted: once the sender is allowed, the usage is stored
    // even if the acknowledgement could not be sent. AcctUpdate differs in this.
    if (allowed) {
        scheddStep->Lock(label);
        AttributedList<QvMachine, Status>::cursor_t cur = nullptr;
        while (auto* a = statuses.associations.next(cur)) {
            if (a->object == nullptr)
                break;
            const string& name = a->object->name;
            Status* stored = stored_status(step, name);
            // One bad entry does not stop the rest. If the second of three machines is not part of
            // the step, it gets a log line, the first and third are stored, and usageUpdates rises
            // by 2 unless the threshold resets it.
            if (stored == nullptr) {
                dprintfx(D_ALWAYS, "H_ACCT_UPDATE: %s Cannot find status object for machine %s.\n",
                         step->id().data(), name.data());
            } else if (a->attribute == nullptr || a->attribute->dispatchUsage() == nullptr) {
                dprintfx(D_ALWAYS, "H_ACCT_UPDATE:%s Null Status is received for machine %s .\n", step->id().data(),
                         name.data());
            } else {
                qm_store_machine_usage(scheddStep, stored, a->attribute->dispatchUsage());
                dprintfx(D_SCHEDD, "H_ACCT_UPDATE: Step %s received usage from Startd for %s.\n", stepId.data(),
                         name.data());
            }
        }
        scheddStep->UnLock(label);
    }
    if (scheddStep != nullptr)
        scheddStep->rel_stepRef(label);
    // With the reference gone the pointers no longer keep anything alive, so they are cleared
    // rather than left in the transaction.
    scheddStep = nullptr;
    step = nullptr;
}
