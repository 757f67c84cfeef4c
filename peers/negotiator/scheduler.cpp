// The scheduling mode of the central-manager stand-in: its commands, the pass and the
// scheduler thread, the start orders and the trigger CmStepCommand (215) with its client.
//
// Log lines the tests read (NEGOTIATOR_LOG):
//   "NEGOTIATOR: received <name> (<code>) from <machine> for step <id>."   step reports
//     (Running 9 and CMCompletion 10 add " dispatched <time>", 10 also " wait status <n>")
//   "NEGOTIATOR: received MachineUpdate (202) from <machine> level <n>."
//   "NEGOTIATOR: sent <name> (<code>) for step <id> to <machine>: reply <n>."
//   "NEGOTIATOR: sent SendAllJobs (25) to <schedd>: <n> job(s)."
//   "NEGOTIATOR: sent EnableNegotiatorQueue (118) to <schedd>: reply <n>."
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "cm_helpers.h"
#include "favor_order.h"
#include "command_driver.h"
#include "job_step.h"
#include "machine.h"
#include "job_remove.h"
#include "machine_failure.h"
#include "machine_status.h"
#include "net_process.h"
#include "qv_machine.h"
#include "qvapi/api.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/config_reader.h"
#include "qvapi/hold_parms.h"
#include "qvapi/net_framework.h"
#include "qvapi/peer_identity.h"
#include "qvapi/status.h"
#include "qvapi/thread.h"
#include "remote_relay.h"
#include "sched_model.h"
#include "schedds.h"
#include "reservation_clock.h"
#include "reservation_sync.h"
#include "reservation_windows.h"
#include "reservations.h"
#include "scheduler.h"
#include "scale_across.h"
#include "move_spool.h"
#include "job_move.h"
#include "send_all_jobs.h"
#include "ckpt_trigger.h"
#include "step_orders.h"
#include "step_clusters_log.h"
#include "stream.h"
#include "transaction.h"

namespace {

// Keeps the model of machines and steps up to date from incoming commands and starts idle steps on
// free machines. Command handlers change the model under sched_lock, answer, and wake a single
// scheduler thread through Wake. That thread refetches the jobs of listed schedds, checks failed
// machines and runs a pass, which reserves machines under the lock and sends the start order with
// the lock released. The same code holds the command-line client that sends CmStepCommand. The
// startd machines must be read before the thread starts, and no caller may hold sched_lock while
// sending a start.
const int kCmStepCommand = 215;
const int kMachineUpdate = 202;

// The upper byte holds the route and the low bits the code, so code 3 gives 0x32000003. Masking
// with 0xFF000000 keeps the route alone.
unsigned int to_schedd(int code) { return (3u << 28) | (2u << 24) | static_cast<unsigned int>(code); }

// ---- the scheduler thread's wake-up and its refetch list ----

struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    // The condition the scheduler thread waits on. It stays set while the thread is busy, so a
    // trigger during a pass is not lost, and several triggers lead to one more pass.
    bool pending = false;
    std::vector<std::string> refetch;
};

Wake& wake()
{
    // Allocated once and not deleted, so the mutex and condition stay valid for threads that still
    // run while the process exits.
    static Wake* w = new Wake;
    return *w;
}

// The schedd that holds a step the central manager does not know: the id less its job and
// step numbers.
std::string schedd_of(const std::string& id)
{
    // Removes the last two parts: "h1.12.0" gives "h1", and a host name with dots keeps them. An
    // id with one dot loses only its last part, and one without dots is returned whole.
    size_t last = id.rfind('.');
    if (last == std::string::npos || last == 0)
        return id;
    size_t prev = id.rfind('.', last - 1);
    return prev == std::string::npos ? id.substr(0, last) : id.substr(0, prev);
}

// The first of comma-separated step ids.
std::string first_of(const std::string& ids) { return ids.substr(0, ids.find(',')); }

// One connection to a schedd, as the central manager.
class ScheddConnection {
public:
    // Connects in the constructor. The caller must check ok() before using the stream, and the
    // destructor ends the conversation, so the object's scope is the length of the conversation.
    explicit ScheddConnection(const std::string& schedd) : name_(schedd)
    {
        string official, address;
        qv_names_resolve(schedd.c_str(), official, address);
        if (official.empty())
            official = schedd.c_str();
        QvSenderIdentity id = qv_sender_identity();
        id.kind = 3;
        int port = ConfigReader::process().getInt("SCHEDD_STREAM_PORT", 9605);
        std::string dest = address.empty() ? std::string(official.data()) : std::string(address.data());
        ok_ = conn_.connectTcp(dest.c_str(), port, QvReceiver{official, PEER_KIND_SCHEDD}, 5, id) != 0;
        if (!ok_)
            dprintfx(D_ALWAYS, "NEGOTIATOR: cannot reach schedd %s: %s\n", schedd.c_str(), conn_.error().data());
        else
            conn_.stream()->timeout_interval(60);
    }
    ~ScheddConnection()
    {
        // The ending header is written only on a connection that was made. Its code bits are 0.
        if (ok_ && conn_.writeHeader(0, to_schedd(0) & 0xFF000000u))
            conn_.stream()->endofrecord(TRUE);
        conn_.close();
    }
    bool ok() const { return ok_; }
    QvConnection& conn() { return conn_; }
    QvStream& s() { return *conn_.stream(); }

private:
    std::string name_;
    QvConnection conn_;
    bool ok_ = false;
};

// SendAllJobs (25) to the schedd, its steps replacing what the model held of it, then
// EnableNegotiatorQueue (118) so that its held-back reports flow.
void refetch_schedd(const std::string& schedd)
{
    Thread::ControlYield yield;
    ScheddConnection c(schedd);
    if (!c.ok())
        return;
    QvStream& s = c.s();
    if (!c.conn().writeHeader(25, to_schedd(25)) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "NEGOTIATOR: cannot send SendAllJobs (25) to %s.\n", schedd.c_str());
        return;
    }
    s.decode();
    // The jobs are gathered first and put in the model later, so sched_lock is not held while
    // waiting for the schedd.
    std::vector<Job*> jobs;
    bool ended = false;
    for (;;) {
        Element* e = nullptr;
        // A failed read or a null element leaves ended false, which marks the answer as broken
        // off.
        if (!Element::route_decode(s, e) || e == nullptr)
            break;
        if (Job* j = dynamic_cast<Job*>(e)) {
            negotiator_log_step_clusters(schedd, j);
            // Held under this function's label until the model has taken the steps; the matching
            // releases come after the log line.
            j->get_ref("refetch_schedd");
            jobs.push_back(j);
            continue;
        }
        // The first element that is not a job closes the list. Only then is the rest of the record
        // skipped.
        Element::discard(e);
        ended = true;
        break;
    }
    if (ended)
        s.skiprecord();
    {
        // Forgetting and retaking happen under one hold of the lock, so a pass never sees the
        // schedd with its steps half replaced.
        std::lock_guard<std::mutex> g(sched_lock());
        sched_forget_schedd(schedd);
        for (Job* j : jobs)
            sched_take_job(j, schedd);
    }
    dprintfx(D_ALWAYS, "NEGOTIATOR: sent SendAllJobs (25) to %s: %d job(s)%s.\n", schedd.c_str(),
             static_cast<int>(jobs.size()), ended ? "" : " (answer broke off)");
    for (Job* j : jobs)
        j->rel_ref("refetch_schedd");
    // After a broken answer the stream's position is unknown, so neither the reservations nor 118
    // are sent on this connection.
    if (!ended)
        return;
    negotiator_sync_reservations(c.conn(), schedd);
    int reply = -100;
    if (c.conn().writeHeader(118, to_schedd(118)) && s.endofrecord(TRUE)) {
        s.decode();
        if (s.route(reply))
            s.skiprecord();
    }
    dprintfx(D_ALWAYS, "NEGOTIATOR: sent EnableNegotiatorQueue (118) to %s: reply %d.\n", schedd.c_str(), reply);
}

// ---- the pass ----

// Machines for the step, or none: one up machine with a free slot of its class for a serial
// step, nodes of them for a parallel one.
std::vector<std::string> place(const SchedStep& st, time_t now, int interval, const MachineFilter& allowed)
{
    std::vector<std::string> out;
    // A serial step takes one machine whatever its node count says, and a parallel step with a
    // count of 0 or less is treated as needing one.
    int need = st.type == 0 ? 1 : std::max(1, st.nodes);
    // The caller must hold sched_lock. The map is walked in name order, so among suitable machines
    // those with the lowest names are taken, each at most once.
    for (auto& kv : sched_machines()) {
        const SchedMachine& m = kv.second;
        if (!m.up(now, interval) || m.waitUpdate || !m.freeSlot(st.cls) || !allowed(m.name))
            continue;
        out.push_back(m.name);
        if (static_cast<int>(out.size()) == need)
            return out;
    }
    // Too few machines means none at all. A step that needs 3 and finds 2 gets an empty list and
    // reserves nothing.
    return {};
}

// Each round starts at most one step and then builds the order afresh, because the model can
// change while the start order is on the network. Rounds end when no step can be placed.
void run_pass()
{
    for (;;) {
        std::string id, schedd;
        std::vector<std::string> machines;
        time_t passTime = time(nullptr);
        negotiator_reservation_tick(passTime);
        std::shared_ptr<const ResvView> reserved = negotiator_reservation_view(passTime);
        {
            std::lock_guard<std::mutex> g(sched_lock());
            // The pass uses the time of the reservation view, so start dates, machine ages and
            // reservations are judged at the same moment.
            time_t now = reserved->now;
            double mono = sched_now();
            int interval = sched_update_interval();
            std::vector<SchedStep*> order;
            // These pointers lead into the step map and hold only while the lock is held, which is
            // why the chosen step's fields are copied out before the block ends.
            for (auto& kv : sched_steps())
                order.push_back(&kv.second);
            // Favored steps come first, then the older queue date, the lower job number and the
            // lower step number. Between two steps not favored, job 9 queued at 90 goes before job
            // 7 queued at 100.
            std::sort(order.begin(), order.end(), [](const SchedStep* a, const SchedStep* b) {
                bool fa = sched_favored(*a), fb = sched_favored(*b);
                if (fa != fb)
                    return fa;
                if (a->queueDate != b->queueDate)
                    return a->queueDate < b->queueDate;
                if (a->job != b->job)
                    return a->job < b->job;
                return a->number < b->number;
            });
            for (SchedStep* st : order) {
                // A refused step is left out for one second. Without that pause the next round
                // would pick the same step again at once and the loop might not end. A refusedAt
                // of 0 means it was not refused.
                if (st->state != SchedState::Idle || st->held || st->moveHeld || st->startDate > now || negotiator_schedd_fenced(st->schedd) ||
                    (st->refusedAt > 0 && mono - st->refusedAt < 1.0))
                    continue;
                std::vector<std::string> on;
                // The filters are tried in the order given, and the first one that yields enough
                // machines decides; later ones are passed by.
                for (const MachineFilter& f : negotiator_reservation_filters(*st, reserved))
                    if (on.empty())
                        on = place(*st, now, interval, f);
                if (on.empty())
                    continue;   // passed over: no reservation, no backfill
                // The slots are taken before the order is sent, so no other placement can use them
                // while the lock is released for the network.
                sched_take_machines(*st, on);
                id = st->id;
                schedd = st->schedd;
                machines = on;
                break;
            }
        }
        if (id.empty())
            return;
        int reply = sched_send_start(schedd, id, machines);
        std::lock_guard<std::mutex> g(sched_lock());
        // Looked up again because the step may have been reported ended or removed during the
        // send. A reply other than 1, including -100 for an unreachable schedd, frees the machines
        // and starts the one-second pause.
        auto it = sched_steps().find(id);
        if (it != sched_steps().end() && reply != 1) {
            sched_release(id, false);
            it->second.refusedAt = sched_now();
        }
    }
}

void scheduler_body(void*, void*)
{
    Wake& w = wake();
    for (;;) {
        std::vector<std::string> refetch;
        {
            std::unique_lock<std::mutex> g(w.mu);
            // Wakes on a trigger or after half a second. The timeout keeps passes going without
            // events, which is what brings back refused steps after their pause and steps whose
            // start date has come.
            w.cv.wait_for(g, std::chrono::milliseconds(500), [&] { return w.pending; });
            w.pending = false;
            // The list is swapped out under the mutex and worked through after it is released, so
            // sched_refetch can add schedds while a fetch is running.
            refetch.swap(w.refetch);
        }
        for (const std::string& s : refetch)
            refetch_schedd(s);
        negotiator_check_failed_machines();
        run_pass();
    }
}

// ---- the commands ----

// Step reports (114, 9, 99, 10, 11, 8, 12, 98): step id, dispatch time and the third field
// of the report's kind; the machines are freed at 10 and 8 (step forgotten) and at 11 and 12
// (idle again).
void take_report(InboundTransAction* t, int code, std::string& detail, int& ok)
{
    QvStream& s = *t->stream;
    s.decode();
    string id;
    int dispatched = 0;
    ok = s.route(id) && s.route(dispatched);
    string machine;
    // Holds the wait status for 10 and the hold mark for 12. It stays 0 for other reports, and for
    // a 12 from a sender below level 192, which doesn't send the field.
    int third = 0;
    if (ok && (code == 10))
        ok = s.route(third);
    if (ok && code == 11)
        ok = s.route(machine);
    if (ok && code == 12 && t->remoteVersion() >= 192)
        ok = s.route(third);
    if (ok)
        ok = s.skiprecord();
    // An unreadable report changes nothing in the model and gets no answer; do_command then closes
    // the connection.
    if (!ok)
        return;
    if (code == 10) {
        // The moment of completion, for measurements (NEGOTIATOR_DEBUG D_PERF).
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        // Dividing nanoseconds by 1000 gives microseconds, padded to six digits: 5000000 ns prints
        // as .005000.
        dprintfx(D_PERF, "NEGOTIATOR: @@@ CMCompletion (10) for step %s at %lld.%06ld\n", id.data(),
                 static_cast<long long>(ts.tv_sec), ts.tv_nsec / 1000);
    }
    detail = std::string(" for step ") + id.data();
    if (code == 9 || code == 10)
        detail += " dispatched " + std::to_string(dispatched);
    if (code == 10)
        detail += " wait status " + std::to_string(third);
    if (code == 11)
        detail += std::string(" machine \"") + machine.data() + "\"";
    if (code == 12)
        detail += " hold mark " + std::to_string(third);
    {
        std::lock_guard<std::mutex> g(sched_lock());
        std::string sid(id.data());
        // Reports other than 8, 10, 11 and 12 are read, logged and answered but leave the model as
        // it is.
        if (code == 10 || code == 8) {
            sched_release(sid, true);
        } else if (code == 11 || code == 12) {
            sched_release(sid, false);
            auto it = sched_steps().find(sid);
            if (it != sched_steps().end()) {
                // Uses the same pause as a refusal, so a rejected or vacated step is not started
                // again within the next second.
                it->second.refusedAt = sched_now();
                // Vacated with the vacate-and-hold mark: the step stays held here.
                if (code == 12 && third == 1)
                    it->second.held = true;
            }
            // The name is read only from report 11. The machine takes no new steps until its next
            // MachineUpdate clears the mark.
            auto m = sched_machines().find(machine.data());
            if (m != sched_machines().end())
                m->second.waitUpdate = true;
        }
    }
    ok = reply_int(s, 1);
    sched_trigger();
}

// True for a caller whose thread identity is authenticated with uid 0, otherwise the answer of the
// administrator check on the stream. Without a process object or a stream it is false.
bool caller_may_trigger(InboundTransAction* t)
{
    const PeerIdentity* who = nullptr;
    if (Thread::origin_thread != nullptr)
        if (Thread* th = Thread::origin_thread->current())
            who = th->identity;
    if (who != nullptr && who->authenticated && who->uid == 0)
        return true;
    QvNetProcess* p = QvNetProcess::theQvNetProcess;
    return p != nullptr && t->stream != nullptr && p->verify_sec_admin(*t->stream);
}

// One class serves all the codes registered for scheduling and branches on the arrival code. Each
// case sets ok and the log details; the shared end of do_command writes the log line and closes
// the stream on failure.
class SchedCommand : public InboundTransAction {
public:
    SchedCommand(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~SchedCommand() override {}

    void do_command() override
    {
        int code = arrivalCode();
        QvStream& s = *stream;
        std::string detail;
        const char* name = transaction_name(code);
        int ok = 1;
        switch (code) {
        case 22:   // ResetCM: the schedd's steps are fetched again
            negotiator_send_all_jobs_after_reset(peer_name(peer).c_str());
            name = "ResetCM";
            break;
        case 7: {  // JobArrived: the job, then the ending integer element
            name = "JobArrived";
            s.decode();
            Element* e = nullptr;
            if (Element::route_decode(s, e)) {
                if (Job* j = dynamic_cast<Job*>(e)) {
                    // Keeps the job alive for the model update and the scale-across check. The
                    // latter runs after the lock is released.
                    j->get_ref("SchedCommand");
                    detail = std::string(" job ") + j->id.data();
                    {
                        std::lock_guard<std::mutex> g(sched_lock());
                        sched_take_job(j, peer_name(peer));
                    }
                    // The main scale-across cluster distributes such a job to its partners.
                    negotiator_scale_across_arrived(j, peer_name(peer));
                    j->rel_ref("SchedCommand");
                } else {
                    Element::discard(e);
                }
            }
            ok = s.skiprecord() && reply_int(s, 1);
            sched_trigger();
            break;
        }
        case 183:  // DistributeFail: a cluster the main cluster's schedd could not serve
            name = "DistributeFail";
            ok = negotiator_distribute_fail(s, detail) && reply_int(s, 1);
            break;
        case kMachineUpdate: {
            name = "MachineUpdate";
            s.decode();
            string who;
            ok = s.route(who);
            // Tells an update that carries drain information from one that doesn't. Without it,
            // the machine's earlier drained state is kept and not cleared.
            bool drained = false, haveDrain = false;
            std::set<std::string> drainedClasses;
            if (ok)
                haveDrain = negotiator_status_startd(s, who.data(), detail, &drained, &drainedClasses);
            ok = ok && s.skiprecord();
            std::string m = peer_name(peer);
            int level = remoteVersion();
            if (ok) {
                std::lock_guard<std::mutex> g(sched_lock());
                // The machine is found by the peer's name, not by the name inside the update. A
                // peer that is not in the model is only noted in the log and still gets its
                // answer.
                auto it = sched_machines().find(m);
                if (it != sched_machines().end()) {
                    it->second.lastUpdate = time(nullptr);
                    it->second.level = level;
                    it->second.waitUpdate = false;
                    if (haveDrain) {
                        it->second.drained = drained;
                        it->second.drainedClasses = drainedClasses;
                    }
                } else {
                    detail = " (not a startd machine)";
                }
            }
            detail = " level " + std::to_string(level) + detail;
            ok = ok && reply_int(s, 1);
            sched_trigger();
            break;
        }
        case 40: { // ScheddHold: held (user, system) or released steps and jobs
            name = "ScheddHold";
            s.decode();
            Element* e = nullptr;
            QvHoldParms* hp = nullptr;
            if (Element::route_decode(s, e))
                hp = dynamic_cast<QvHoldParms*>(e);
            if (hp == nullptr) {
                if (e != nullptr)
                    Element::discard(e);
                ok = 0;
                break;
            }
            if (hp->remote_parms != nullptr) {   // a user's hold relayed for another cluster
                name = "relayed Hold";
                // On success the parameters are handed to negotiator_hold_request and not
                // discarded here. They are discarded only when the record could not be finished.
                ok = s.skiprecord();
                if (ok)
                    negotiator_hold_request(this, hp);
                else
                    Element::discard(e);
                break;
            }
            if (hp->hold_type == 3) {   // the move of these jobs ended: no longer held for it
                name = "ScheddHold";
                for (int i = 0; i < hp->jobs.size(); i++)
                    negotiator_end_move_hold(hp->jobs[i].data());
                detail = std::string(" move release") +
                         (hp->jobs.size() > 0 ? std::string(" for job ") + hp->jobs[0].data() : std::string());
                Element::discard(e);
                ok = s.skiprecord() && reply_int(s, 1);
                sched_trigger();
                break;
            }
            hp->get_ref("SchedCommand");
            std::vector<std::string> affected;
            // Copied because the parameters are released before the value is used.
            int holdType = hp->hold_type;
            {
                std::lock_guard<std::mutex> g(sched_lock());
                // Type 2 releases; the other types that reach this point hold.
                bool hold = hp->hold_type != 2;
                std::set<std::string> ids, jobs;
                for (int i = 0; i < hp->steps.size(); i++)
                    ids.insert(hp->steps[i].data());
                for (int i = 0; i < hp->jobs.size(); i++)
                    jobs.insert(hp->jobs[i].data());
                for (auto& kv : sched_steps()) {
                    // The job id is the step id without its last part, so "h1.12.0" also matches a
                    // request for job "h1.12".
                    std::string job = kv.first.substr(0, kv.first.rfind('.'));
                    if (ids.count(kv.first) || jobs.count(job)) {
                        kv.second.held = hold;
                        affected.push_back(kv.first);
                    }
                }
                detail = std::string(hold ? " hold" : " release") +
                         (hp->steps.size() > 0 ? std::string(" for step ") + hp->steps[0].data() : std::string());
            }
            hp->rel_ref("SchedCommand");
            ok = s.skiprecord() && reply_int(s, 1);
            // The follow-up with hold flags is prepared only when the schedd got its answer. The
            // two members carry it to the end of do_command and stay empty for other commands.
            if (ok) {
                heldOrReleased_ = affected;
                holdType_ = holdType;
            }
            sched_trigger();
            break;
        }
        case kCmStepCommand:
            trigger(detail, ok);
            name = "CmStepCommand";
            break;
        default:
            take_report(this, code, detail, ok);
            break;
        }
        dprintfx(D_ALWAYS, "NEGOTIATOR: received %s (%d) from %s%s%s.\n", name != nullptr ? name : "StepReport", code,
                 peer_name(peer).c_str(), detail.c_str(), ok ? "" : " (incomplete)");
        if (!ok) {
            status = 0;
            s.close_descriptor();
        }
        // After a hold request: the new hold bits and times go back to the schedd, once it
        // has its answer and the request is logged.
        if (!heldOrReleased_.empty())
            negotiator_hold_flags(heldOrReleased_, holdType_);
    }

private:
    std::vector<std::string> heldOrReleased_;
    int holdType_ = 0;

    // CmStepCommand: code, step id, argument count and arguments; one int back (-3 not
    // allowed, -2 unknown code, -4 schedd not reached, else the schedd's reply).
    void trigger(std::string& detail, int& ok)
    {
        QvStream& s = *stream;
        s.decode();
        int code = 0, n = 0;
        string id;
        std::vector<std::string> args;
        // The count is checked before the loop, so a negative or very large number ends the
        // command without reading arguments.
        ok = s.route(code) && s.route(id) && s.route(n) && n >= 0 && n <= 1024;
        for (int i = 0; ok && i < n; i++) {
            string a;
            ok = s.route(a);
            args.push_back(a.data());
        }
        if (!ok || !s.skiprecord()) {
            ok = 0;
            return;
        }
        detail = " code " + std::to_string(code) + " for step " + id.data();
        int reply = -2;
        // The handlers are asked in turn, and each returns false for a code that isn't its own.
        // They come before the general permission test because they apply rules of their own.
        if (negotiator_reservation_trigger(this, code, id.data(), args, reply)) {
            // reservations.cpp: its own permission rules
        } else if (code == 6 || code == 133) {   // job_remove.cpp: the owner or an administrator
            reply = negotiator_remove_trigger(code, id.data(), args, caller_may_trigger(this), schedd_of(id.data()));
        } else if (negotiator_step_order_trigger(code, id.data(), args, caller_may_trigger(this),
                                                 schedd_of(first_of(id.data())), &reply)) {
            // step_orders.cpp: flags, priority, modify, not-run, preempt and resume
        } else if (negotiator_ckpt_trigger(code, id.data(), args, caller_may_trigger(this), schedd_of(id.data()),
                                           &reply)) {
            // ckpt_trigger.cpp: the checkpoint order of origin 3
        } else if (!caller_may_trigger(this)) {
            reply = -3;
        } else if (code == 3) {
            std::string schedd;
            {
                std::lock_guard<std::mutex> g(sched_lock());
                auto it = sched_steps().find(id.data());
                // The model knows which schedd holds the step. For a step it doesn't know, the
                // schedd is taken from the id.
                schedd = it != sched_steps().end() ? it->second.schedd : schedd_of(id.data());
            }
            int r = sched_send_start(schedd, id.data(), args);
            reply = r == -100 ? -4 : r;
            std::lock_guard<std::mutex> g(sched_lock());
            auto it = sched_steps().find(id.data());
            // The machines are recorded only if the step is still idle. A pass may have started it
            // while this order was on its way, and its machines must not be taken twice.
            if (it != sched_steps().end() && r == 1 && it->second.state == SchedState::Idle)
                sched_take_machines(it->second, args);
        } else if (code == 2) {   // MachineFailure for the step on the named machines
            std::string schedd;
            {
                std::lock_guard<std::mutex> g(sched_lock());
                auto it = sched_steps().find(id.data());
                schedd = it != sched_steps().end() ? it->second.schedd : schedd_of(id.data());
            }
            int r = negotiator_send_machine_failure(schedd, id.data(), args);
            reply = r == -100 ? -4 : r;
        }
        ok = reply_int(s, reply);
    }
};

}  // namespace

void sched_trigger()
{
    Wake& w = wake();
    {
        std::lock_guard<std::mutex> g(w.mu);
        // Set under the mutex so the waiting thread can't miss it between testing the condition
        // and going to sleep.
        w.pending = true;
    }
    w.cv.notify_one();
}

void sched_refetch(const std::string& schedd)
{
    Wake& w = wake();
    {
        std::lock_guard<std::mutex> g(w.mu);
        // Duplicates are kept, so a schedd asked for twice before the thread wakes is fetched
        // twice.
        w.refetch.push_back(schedd);
        w.pending = true;
    }
    w.cv.notify_one();
}

int sched_send_start(const std::string& schedd, const std::string& id, const std::vector<std::string>& machines)
{
    static const char* const label = "sched_send_start";
    Thread::ControlYield yield;
    // The step element: one status per machine, the dispatch time, the machines' lowest level.
    Step* st = new Step();
    st->get_ref(label);
    st->step_id = id.c_str();
    st->dispatch_time = static_cast<int>(time(nullptr));
    int lowest = 0;
    {
        // This function takes sched_lock itself, and the mutex is not recursive, so a caller that
        // holds it would block for good.
        std::lock_guard<std::mutex> g(sched_lock());
        for (const std::string& n : machines) {
            auto it = sched_machines().find(n);
            int level = it != sched_machines().end() && it->second.level > 0 ? it->second.level
                                                                             : QV_THIS_PROTOCOL_LEVEL;
            // Keeps the lowest level, with 0 meaning none seen yet. Levels 210 and 192 give 192. A
            // machine without a reported level counts as this program's own level.
            lowest = lowest == 0 ? level : std::min(lowest, level);
        }
    }
    st->machine_level = lowest;
    for (const std::string& n : machines) {
        Element* key = Element::allocate_string(string(n.c_str()));
        QvMachine* m = QvMachine::allocate(*key);
        Element::discard(key);
        if (m != nullptr)
            st->addMachine(m, 0);
    }
    int reply = -100;
    {
        // The block ends the conversation before the step is released and the result is logged.
        ScheddConnection c(schedd);
        if (c.ok()) {
            QvStream& s = c.s();
            string sid(id.c_str());
            Element* e = st;
            // The comma operator sets the route flag after the header has been written and before
            // the first field, inside the same chain of tests.
            if (c.conn().writeHeader(3, to_schedd(3)) && (s.setRouteFlag(0x32000003u), s.route(sid)) && s.route(e) &&
                s.endofrecord(TRUE)) {
                s.decode();
                int r = 0;
                if (s.route(r) && s.skiprecord())
                    reply = r;
            }
        }
    }
    st->rel_ref(label);
    std::string on = machines.empty() ? std::string("(no machine)") : machines[0];
    for (size_t i = 1; i < machines.size(); i++)
        on += "," + machines[i];
    dprintfx(D_ALWAYS, "NEGOTIATOR: sent JobStart (3) for step %s to %s: reply %d.\n", id.c_str(), on.c_str(), reply);
    return reply;
}

void negotiator_register_scheduling(QvNetProcess* p)
{
    static const int codes[] = {22, 7, 40, kMachineUpdate, kCmStepCommand, 114, 9, 99, 10, 11, 8, 12, 98, 183};
    for (int code : codes) {
        const char* n = transaction_name(code);
        p->registerCommand(code, n != nullptr ? n : "StepCommand", CommandDriver<SchedCommand>::run);
    }
}

void negotiator_start_scheduling()
{
    {
        // The machines are read before the thread starts, so its first pass already finds them.
        std::lock_guard<std::mutex> g(sched_lock());
        sched_read_machines();
    }
    char name[] = "negotiator scheduler";
    Thread::start(ThreadAttrs::defaults(), scheduler_body, nullptr, nullptr, 0, name);
    // The steps the schedds already hold; later on a schedd's ResetCM and first report.
    negotiator_send_all_jobs_through(&sched_refetch);
    negotiator_send_all_jobs_at_start();
}

// ---- the client ----

int negotiator_client_connect(QvConnection& conn, string* name)
{
    // Returns 0 with conn ready for use, or 2 after printing the reason. On success name holds the
    // central manager's name.
    dprintf_set_command("Quorv_negotiator");
    try {
        ApiProcess::create(1);
    } catch (QvError* e) {
        qv_error(&e, 1);
        return 2;
    }
    string address;
    int port = 0;
    if (!ApiProcess::theApiProcess->cmContact(*name, address, port)) {
        fprintf(stderr, "Quorv_negotiator: no central manager is configured.\n");
        return 2;
    }
    QvSenderIdentity id = qv_sender_identity();
    // The client presents itself with kind 1, whereas connections to schedds use kind 3.
    id.kind = 1;
    std::string dest = address.empty() ? std::string(name->data()) : std::string(address.data());
    if (!conn.connectTcp(dest.c_str(), port, QvReceiver{*name, PEER_KIND_CM}, 5, id)) {
        fprintf(stderr, "Quorv_negotiator: cannot connect to %s: %s\n", name->data(), conn.error().data());
        return 2;
    }
    conn.stream()->timeout_interval(60);
    return 0;
}

int negotiator_command_client(int argc, char** argv, int first)
{
    if (argc - first < 2) {
        fprintf(stderr, "Usage: Quorv_negotiator --command CODE STEP [ARG...]\n");
        return 1;
    }
    string name;
    QvConnection conn;
    if (int rc = negotiator_client_connect(conn, &name))
        return rc;
    QvStream& s = *conn.stream();
    int code = atoi(argv[first]);
    string step(argv[first + 1]);
    // Counts what follows the code and the step. For "--command 3 h1.12.0 m1 m2" first is 2 and
    // argc is 6, so n is 2.
    int n = argc - first - 2;
    unsigned int flag = (1u << 28) | (3u << 24) | static_cast<unsigned int>(kCmStepCommand);
    bool sent = conn.writeHeader(kCmStepCommand, flag) && s.route(code) && s.route(step) && s.route(n);
    for (int i = 0; sent && i < n; i++) {
        string a(argv[first + 2 + i]);
        sent = s.route(a);
    }
    sent = sent && s.endofrecord(TRUE);
    int reply = 0;
    if (sent) {
        s.decode();
        sent = s.route(reply) && s.skiprecord();
    }
    if (!sent) {
        fprintf(stderr, "Quorv_negotiator: no answer from %s.\n", name.data());
        return 2;
    }
    // Ends the conversation with the same route bits and code 0, here 0x13000000.
    if (conn.writeHeader(0, flag & 0xFF000000u))
        s.endofrecord(TRUE);
    printf("reply %d\n", reply);
    fflush(stdout);
    // Only -3 and -2 give exit code 1. Any other reply, negative ones included, exits with 0, so a
    // script has to read the printed number.
    return reply == -3 || reply == -2 ? 1 : 0;
}
