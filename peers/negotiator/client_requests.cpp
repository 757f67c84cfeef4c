// The job control requests of clients: Cancel (39, a QvCancelParms record) from qvcancel and
// Hold (40, a QvHoldParms record) from qvhold; each answered with one int, 1 or -1.
//
// A request's lists select steps: its step and job ids, or else its users (the steps' owners)
// and hosts (the steps' schedd machines). Each selected step is checked against the caller's
// MUNGE identity: a cancel, and a user hold or release, are the step's owner's or an
// administrator's (QUORV_ADMIN); a system hold and its release, and the -f form of a cancel,
// only an administrator's. Steps the caller may not touch are skipped and logged; a request
// whose selected steps are all refused answers -1, one that selects nothing 1.
//
// A cancel sends JobRemove (6, the canceller text the caller's user name) to each step's
// schedd (job_remove.cpp). The -f form (force set, hosts the crashed machines) sends
// MachineFailure (2) for every step running on those machines and shows the machines "Down"
// (not scheduled) until their startds report again.
//
// A hold or release changes each selected step's hold bits, which go to its schedd as JobFlags
// (4, step_orders.cpp; the central manager's copy follows): a user hold sets 0x10, a system hold
// 0x8; an administrator's release clears the system hold first and then the user hold (a step
// in both needs two releases); the owner's release clears the user hold and is refused for a
// step in system hold alone. Held steps are not offered to machines. Hold (40) from a schedd
// (ScheddHold) keeps its own handler.
//
// Log lines: "NEGOTIATOR: received Cancel (39) from <user>: users <names|-> hosts <..> steps <..>
// jobs <..>: <n> selected, <k> refused: reply <r>."
// (the same for "Hold (40) ... type <t>: ..."), and "NEGOTIATOR: <request> (<code>) from
// <user>: step <id> refused.".
#include "client_requests.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client_select.h"
#include "cm_helpers.h"
#include "command_driver.h"
#include "element.h"
#include "job_remove.h"
#include "machine_failure.h"
#include "machine_status.h"
#include "net_process.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/cancel_parms.h"
#include "qvapi/commands.h"
#include "qvapi/hold_parms.h"
#include "qvapi/peer_identity.h"
#include "qvapi/thread.h"
#include "remote_relay.h"
#include "sched_model.h"
#include "step_orders.h"
#include "stream.h"
#include "transaction.h"

namespace {

// qvcancel -f: MachineFailure for every step running on the machines, which show "Down".
int clear_machines(const Vector<string>& hosts, std::string& detail)
{
    struct Notice {
        std::string schedd, step, machine;
    };
    std::vector<Notice> due;
    std::vector<std::string> down;
    {
        std::lock_guard<std::mutex> g(sched_lock());
        for (auto& kv : sched_machines()) {
            if (!any_host(hosts, kv.first))
                continue;
            down.push_back(kv.first);
            kv.second.lastUpdate = 0;
            for (auto& st : sched_steps()) {
                if (st.second.state != SchedState::Busy)
                    continue;
                for (const std::string& m : st.second.machines)
                    if (m == kv.first)
                        due.push_back({st.second.schedd, st.first, m});
            }
        }
    }
    for (const std::string& m : down) {
        negotiator_status_startd_down(m);
        detail += " " + m;
    }
    for (const Notice& n : due)
        negotiator_send_machine_failure(n.schedd, n.step, {n.machine});
    return 1;
}

class CancelRequest : public InboundTransAction {
public:
    CancelRequest(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~CancelRequest() override {}

    void do_command() override
    {
        QvStream& s = *stream;
        s.decode();
        Element* e = nullptr;
        QvCancelParms* p = nullptr;
        if (Element::route_decode(s, e))
            p = dynamic_cast<QvCancelParms*>(e);
        if (p == nullptr || !s.skiprecord()) {
            if (e != nullptr)
                Element::discard(e);
            dprintfx(D_ALWAYS, "NEGOTIATOR: received Cancel (39) from %s: the request did not decode.\n",
                     peer_name(peer).c_str());
            status = 0;
            s.close_descriptor();
            return;
        }
        p->get_ref("CancelRequest");
        Caller who;
        if (!negotiator_relayed_caller(p, "Cancel", QV_CANCEL_CODE, &who))
            who = caller_of(this);
        std::string user = who.name.empty() ? std::string("(unknown)") : who.name;
        int reply = 1;
        if (p->force) {
            std::string detail;
            reply = who.admin ? clear_machines(p->hosts, detail) : -1;
            dprintfx(D_ALWAYS, "NEGOTIATOR: received Cancel (39) from %s: force for machines%s: reply %d.\n",
                     user.c_str(), detail.empty() ? " (none)" : detail.c_str(), reply);
        } else {
            std::vector<Selected> sel = select_steps(p->users, p->hosts, p->steps, p->jobs);
            int refused = 0;
            for (const Selected& st : sel) {
                if (who.name.empty() || (!who.admin && st.owner != who.name)) {
                    refused++;
                    dprintfx(D_ALWAYS, "NEGOTIATOR: Cancel (39) from %s: step %s refused.\n", user.c_str(),
                             st.id.c_str());
                    continue;
                }
                negotiator_remove_trigger(6, st.id, {who.name}, who.admin, schedd_of(st.id));
            }
            reply = !sel.empty() && refused == static_cast<int>(sel.size()) ? -1 : 1;
            dprintfx(D_ALWAYS, "NEGOTIATOR: received Cancel (39) from %s: %s: %d selected, %d refused: reply %d.\n",
                     user.c_str(), lists_text(p->users, p->hosts, p->steps, p->jobs).c_str(),
                     static_cast<int>(sel.size()), refused, reply);
        }
        p->rel_ref("CancelRequest");
        negotiator_relay_end();
        if (!reply_int(s, reply)) {
            status = 0;
            s.close_descriptor();
        }
    }
};

const int kHoldUser = 0x10;
const int kHoldSystem = 0x8;

// The new flags word of a hold request of type for a step whose word is flags; false when the
// caller may not change it.
bool held_flags(int type, int flags, bool admin, int* out)
{
    switch (type) {
    case QV_HOLD_USER:
        *out = flags | kHoldUser;
        return true;
    case QV_HOLD_SYSTEM:
        *out = flags | kHoldSystem;
        return admin;
    case QV_HOLD_RELEASE:
        if (admin && (flags & kHoldSystem) != 0) {
            *out = flags & ~kHoldSystem;
            return true;
        }
        if ((flags & kHoldUser) != 0) {
            *out = flags & ~kHoldUser;
            return true;
        }
        *out = flags;
        return admin || (flags & kHoldSystem) == 0;
    default:
        return false;
    }
}

class HoldRequest : public InboundTransAction {
public:
    HoldRequest(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~HoldRequest() override {}

    void do_command() override
    {
        QvStream& s = *stream;
        s.decode();
        Element* e = nullptr;
        QvHoldParms* p = nullptr;
        if (Element::route_decode(s, e))
            p = dynamic_cast<QvHoldParms*>(e);
        if (p == nullptr || !s.skiprecord()) {
            if (e != nullptr)
                Element::discard(e);
            dprintfx(D_ALWAYS, "NEGOTIATOR: received Hold (40) from %s: the request did not decode.\n",
                     peer_name(peer).c_str());
            status = 0;
            s.close_descriptor();
            return;
        }
        negotiator_hold_request(this, p);
    }
};

// The handler of 40 before this one: the schedd's ScheddHold.
CommandRunFn g_scheddHold = nullptr;

// 40 from a client is a hold request; from a daemon the schedd's ScheddHold.
int hold_entry(QvStream& s, Machine* m, void* data)
{
    const PeerIdentity* who = nullptr;
    if (Thread::origin_thread != nullptr)
        if (Thread* th = Thread::origin_thread->current())
            who = th->identity;
    if (who != nullptr && PeerIdentity::isClientKind(who->kind))
        return CommandDriver<HoldRequest>::run(s, m, data);
    return g_scheddHold != nullptr ? g_scheddHold(s, m, data) : 0;
}

}  // namespace

void negotiator_hold_request(InboundTransAction* t, QvHoldParms* p)
{
    QvStream& s = *t->stream;
    p->get_ref("HoldRequest");
    Caller who;
    if (!negotiator_relayed_caller(p, "Hold", QV_HOLD_CODE, &who))
        who = caller_of(t);
    std::string user = who.name.empty() ? std::string("(unknown)") : who.name;
    std::vector<Selected> sel = select_steps(p->users, p->hosts, p->steps, p->jobs);
    int refused = 0;
    int now = static_cast<int>(time(nullptr));
    for (const Selected& st : sel) {
        int flags = 0, userTime = 0, lastTime = 0, systemTime = 0, word = 0;
        {
            std::lock_guard<std::mutex> g(sched_lock());
            auto it = sched_steps().find(st.id);
            if (it != sched_steps().end()) {
                flags = it->second.flags;
                userTime = it->second.userHoldTime;
                lastTime = it->second.lastHoldTime;
                systemTime = it->second.lastSystemHoldTime;
            }
        }
        bool mayTouch = !who.name.empty() && (who.admin || st.owner == who.name);
        if (!mayTouch || !held_flags(p->hold_type, flags, who.admin, &word)) {
            refused++;
            dprintfx(D_ALWAYS, "NEGOTIATOR: Hold (40) from %s: step %s refused.\n", user.c_str(), st.id.c_str());
            continue;
        }
        if (word == flags)
            continue;
        if ((word & kHoldUser) != 0 && (flags & kHoldUser) == 0)
            userTime = lastTime = now;
        if ((word & kHoldSystem) != 0 && (flags & kHoldSystem) == 0)
            systemTime = now;
        int reply = 0;
        negotiator_step_order_trigger(4, st.id,
                                      {std::to_string(word), std::to_string(userTime), std::to_string(lastTime),
                                       std::to_string(systemTime)},
                                      who.admin, schedd_of(st.id), &reply);
    }
    int reply = !sel.empty() && refused == static_cast<int>(sel.size()) ? -1 : 1;
    dprintfx(D_ALWAYS, "NEGOTIATOR: received Hold (40) from %s: type %d %s: %d selected, %d refused: reply %d.\n",
             user.c_str(), p->hold_type, lists_text(p->users, p->hosts, p->steps, p->jobs).c_str(),
             static_cast<int>(sel.size()), refused, reply);
    p->rel_ref("HoldRequest");
    negotiator_relay_end();
    if (!reply_int(s, reply)) {
        t->status = 0;
        s.close_descriptor();
    }
}

void negotiator_register_client_requests(QvNetProcess* p)
{
    p->registerCommand(QV_CANCEL_CODE, "Cancel", CommandDriver<CancelRequest>::run);
    if (p->command_table != nullptr)
        g_scheddHold = p->command_table[QV_HOLD_CODE].run;
    p->registerCommand(QV_HOLD_CODE, "Hold", hold_entry);
    negotiator_register_step_requests(p);
}
