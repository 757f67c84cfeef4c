// The job-step requests of clients to the scheduling central manager:
//   Priority (38, QvPrioParms)       the owner's or an administrator's; the new user priority
//                                    (the value, or the current one plus the adjustment),
//                                    clamped to 0..100, goes to the schedd as JobPrio (5)
//   Favor (207, QvFavorjobParms or   administrators only; favored steps, jobs and users are
//          QvFavoruserParms)         considered first by the scheduler, unfavoring gives them
//                                    back their arrival order
//   modify (35, QvModifyParms)       the owner's or an administrator's (wclimit_add and sysprio
//                                    an administrator's only); relayed as JobModify (35) and
//                                    applied to the central manager's copy of the step
//   Preempt (208, QvPreemptParms)    administrators only; JobPreempt (95), JobResume (96) or
//                                    JobTerminate (133: vacate 1, remove 0, user hold 2, system
//                                    hold 3) per selected step
// Priority and Favor are answered with one int (1 sent, -1 refused); modify and Preempt with an
// int and a text (qvapi/step_request_api.h: 0 done, -29 sent but not idle, -2, -3, -4).
// A request whose user is not the caller's MUNGE user is refused like a caller without rights.
//
// Log lines: "NEGOTIATOR: received <name> (<code>) from <user>: <what>: reply <n>." and
// "NEGOTIATOR: <name> (<code>) from <user>: step <id> refused.".
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client_requests.h"
#include "client_select.h"
#include "cm_helpers.h"
#include "command_driver.h"
#include "element.h"
#include "favor_order.h"
#include "job_remove.h"
#include "net_process.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/commands.h"
#include "qvapi/modify_parms.h"
#include "qvapi/stand_in_codes.h"
#include "qvapi/step_request_api.h"
#include "qvapi/step_request_parms.h"
#include "remote_relay.h"
#include "sched_model.h"
#include "step_modify.h"
#include "step_orders.h"
#include "stream.h"
#include "transaction.h"

namespace {

// Under the scheduling lock.
struct Favored {
    // steps holds full step ids, jobs holds ids without the step part, and users holds owner
    // names. FavorRequest fills them and sched_favored matches each step against all three.
    std::set<std::string> steps, jobs, users;
};
Favored& favored()
{
    // Allocated on first use and never deleted, so the sets stay valid for whatever thread still
    // uses them while the process exits.
    static Favored* f = new Favored;
    return *f;
}

// Cuts at the last dot: "a.12.0" gives "a.12". An id without a dot comes back whole.
std::string job_of(const std::string& step) { return step.substr(0, step.rfind('.')); }

std::string user_text(const Caller& who) { return who.name.empty() ? std::string("(unknown)") : who.name; }

// The stream was left decoding by take_record, so it is turned round before the int and the text
// go out as one record. The result is 0 as soon as one part fails, which is what fail_reply
// expects.
int reply_text(QvStream& s, int value, const std::string& text)
{
    s.encode();
    string t(text.c_str());
    return s.route(value) && s.route(t) && s.endofrecord(TRUE);
}

// Decodes the one record of a request; NULL (the connection closed) when it did not decode.
template <class P>
P* take_record(InboundTransAction* t, const char* name, int code)
{
    QvStream& s = *t->stream;
    s.decode();
    Element* e = nullptr;
    P* p = nullptr;
    if (Element::route_decode(s, e))
        p = dynamic_cast<P*>(e);
    // A record of another type decodes but fails the cast, which leaves e set and p null. Both
    // that case and a record whose end is missing discard the element here, before any reference
    // is taken.
    if (p == nullptr || !s.skiprecord()) {
        if (e != nullptr)
            Element::discard(e);
        dprintfx(D_ALWAYS, "NEGOTIATOR: received %s (%d) from %s: the request did not decode.\n", name, code,
                 peer_name(t->peer).c_str());
        t->status = 0;
        s.close_descriptor();
        return nullptr;
    }
    // The reference is taken under the request's name, so do_command must give it back with
    // rel_ref and the same text once it no longer reads the record.
    p->get_ref(name);
    return p;
}

// ok is the result of writing the reply. When that failed the conversation cannot go on, so it is
// ended in the same way as for a request that did not decode.
void fail_reply(InboundTransAction* t, int ok)
{
    if (!ok) {
        t->status = 0;
        t->stream->close_descriptor();
    }
}

// ---- Priority (38) ----

class PrioRequest : public InboundTransAction {
public:
    PrioRequest(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~PrioRequest() override {}

    // The orders to the schedds go out before the client is answered, so the client waits for as
    // long as those connections take. Rights are judged step by step, so one request may be partly
    // refused.
    void do_command() override
    {
        QvPrioParms* p = take_record<QvPrioParms>(this, "Priority", QV_PRIO_CODE);
        if (p == nullptr)
            return;
        Caller who;
        // caller_matches is only asked when the request was not accepted as a relayed one.
        bool matches = negotiator_relayed_caller(p, "Priority", QV_PRIO_CODE, &who) || caller_matches(p);
        // Without remote_parms the caller is taken from this connection, whatever the relay check
        // left in who.
        if (p->remote_parms == nullptr)
            who = caller_of(this);
        Vector<string> none;
        std::vector<Selected> sel = select_steps(none, none, p->steps, p->jobs);
        int refused = 0;
        for (const Selected& st : sel) {
            if (!matches || who.name.empty() || (!who.admin && st.owner != who.name)) {
                refused++;
                dprintfx(D_ALWAYS, "NEGOTIATOR: Priority (38) from %s: step %s refused.\n", user_text(who).c_str(),
                         st.id.c_str());
                continue;
            }
            // The base for an adjustment when the central manager does not hold the step. An
            // absolute priority does not use it.
            long long current = 50;
            {
                // The lock is confined to this block because negotiator_step_order_trigger takes
                // the same lock to update its copy and must be called without it.
                std::lock_guard<std::mutex> g(sched_lock());
                auto it = sched_steps().find(st.id);
                if (it != sched_steps().end())
                    current = it->second.priority;
            }
            // The sum is made in long long so that a large adjustment cannot overflow an int
            // before it is clamped. From a current 90, an adjustment of 20 wants 110 and sends
            // 100; from 30, an adjustment of -50 wants -20 and sends 0.
            long long want = p->prio_type == QV_PRIO_ABSOLUTE ? p->value : current + p->value;
            long long prio = want < 0 ? 0 : want > 100 ? 100 : want;
            if (prio != want)
                dprintfx(D_ALWAYS, "NEGOTIATOR: Priority (38) from %s: step %s priority %lld clamped to %lld.\n",
                         user_text(who).c_str(), st.id.c_str(), want, prio);
            int r = 0;
            negotiator_step_order_trigger(5, st.id, {std::to_string(prio)}, who.admin, schedd_of(st.id), &r);
        }
        // -1 needs an unproven caller or a selection refused in full. One accepted step out of
        // three still gives 1, and so does an empty selection from a proven caller.
        int reply = !matches || (!sel.empty() && refused == static_cast<int>(sel.size())) ? -1 : 1;
        Vector<string> users, hosts;
        dprintfx(D_ALWAYS,
                 "NEGOTIATOR: received Priority (38) from %s: type %d value %d %s: %d selected, %d refused: reply %d.\n",
                 user_text(who).c_str(), p->prio_type, p->value, lists_text(users, hosts, p->steps, p->jobs).c_str(),
                 static_cast<int>(sel.size()), refused, reply);
        p->rel_ref("Priority");
        negotiator_relay_end();
        fail_reply(this, reply_int(*stream, reply));
    }
};

// ---- Favor (207) ----

std::string words(const Vector<string>& v)
{
    // Each word brings its own leading space, and so does the "-" for an empty list, so the text
    // is appended without a separator.
    std::string t;
    for (int i = 0; i < v.size(); i++)
        t += std::string(" ") + v[i].data();
    return t.empty() ? " -" : t;
}

// The caller holds the scheduling lock. Favoring a name twice or unfavoring one that was not
// favored changes nothing.
void mark(std::set<std::string>& set, const Vector<string>& v, bool favor)
{
    for (int i = 0; i < v.size(); i++) {
        if (favor)
            set.insert(v[i].data());
        else
            set.erase(v[i].data());
    }
}

class FavorRequest : public InboundTransAction {
public:
    FavorRequest(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~FavorRequest() override {}

    void do_command() override
    {
        // Two record types share this code, so the record is taken as their common base and the
        // casts below tell which one came.
        CmdParms* p = take_record<CmdParms>(this, "Favor", QV_CODE_FAVOR);
        if (p == nullptr)
            return;
        QvFavorjobParms* job = dynamic_cast<QvFavorjobParms*>(p);
        QvFavoruserParms* user = dynamic_cast<QvFavoruserParms*>(p);
        Caller who = caller_of(this);
        int reply = who.admin && caller_matches(p) && (job != nullptr || user != nullptr) ? 1 : -1;
        std::string what;
        // The description is built for refused requests too, so the log shows what was asked and
        // not only what was done.
        if (job != nullptr)
            what = std::string(job->favor_type == QV_UNFAVOR_JOB ? "unfavor" : "favor") + " steps" + words(job->steps) +
                   " jobs" + words(job->jobs);
        else if (user != nullptr)
            what = std::string(user->favor_type == QV_UNFAVOR_USER ? "unfavor" : "favor") + " users" +
                   words(user->users);
        else
            what = "not a favor request";
        if (reply == 1) {
            std::lock_guard<std::mutex> g(sched_lock());
            Favored& f = favored();
            if (job != nullptr) {
                mark(f.steps, job->steps, job->favor_type == QV_FAVOR_JOB);
                mark(f.jobs, job->jobs, job->favor_type == QV_FAVOR_JOB);
            } else {
                // user cannot be null here: a reply of 1 requires one of the two casts to have
                // succeeded, and job was null.
                mark(f.users, user->users, user->favor_type == QV_FAVOR_USER);
            }
        }
        dprintfx(D_ALWAYS, "NEGOTIATOR: received Favor (207) from %s: %s: reply %d.\n", user_text(who).c_str(),
                 what.c_str(), reply);
        p->rel_ref("Favor");
        fail_reply(this, reply_int(*stream, reply));
        // Runs after the lock's block has closed, so that the scheduler looks at the steps again
        // with the new favored sets.
        sched_trigger();
    }
};

// ---- modify (35) ----

const char* kind_name(int kind)
{
    switch (kind) {
    case QV_MODIFY_WCLIMIT_ADD: return "wclimit_add";
    case QV_MODIFY_SYSPRIO: return "sysprio";
    default: return "";
    }
}

// Seconds since the epoch of a start date "MM/DD/YYYY HH:MM[:SS]" (local time); -1 for none.
long long parse_start_date(const std::string& text)
{
    // The whole text must be used up by a format. "01/02/2030 10:30" fails the first for want of
    // seconds and passes the second, while a text with seconds would leave ":SS" over in the
    // second.
    for (const char* fmt : {"%m/%d/%Y %H:%M:%S", "%m/%d/%Y %H:%M"}) {
        struct tm tm = {};
        const char* end = strptime(text.c_str(), fmt, &tm);
        if (end != nullptr && *end == '\0') {
            // -1 lets mktime work out whether daylight saving time applies on that date. A fixed 0
            // would shift summer dates by an hour where it does.
            tm.tm_isdst = -1;
            time_t t = mktime(&tm);
            // Dates past the largest 32-bit int are rejected because the step's startDate is an
            // int.
            if (t != static_cast<time_t>(-1) && t <= 2147483647)
                return t;
        }
    }
    return -1;
}

// The modification as the trigger's "CODE=VALUE" for the schedd; false (why set) when the
// value cannot be used. The copy's fields that follow it are set in *st.
bool schedd_argument(int kind, Element* v, std::string& arg, std::string& why, SchedStep* st)
{
    int type = v != nullptr ? v->type() : 0;
    long long n = 0;
    string text;
    // Only one of text and n is filled, according to the element's type; the other stays empty or
    // 0. The cases below read the one that suits their kind.
    if (type == QV_STRING)
        v->to_string(text);
    else if (type == QV_INTEGER || type == QV_INT64)
        v->to_int64(n);
    else {
        why = "The modification " + std::to_string(kind) + " has no value.";
        return false;
    }
    std::string t = text.data();
    switch (kind) {
    case QV_MODIFY_WCLIMIT_ADD:
        // The flag bits are set afresh here, because kind arrives with the client's bits already
        // masked off. The schedd's argument keeps n as it came, while the copy counts seconds: an
        // n of 30 adds 1800 to wallClock. A copy without a positive limit is left alone.
        arg = std::to_string(kind | QV_MODIFY_HARD_LIMIT | QV_MODIFY_SOFT_LIMIT) + "=" + std::to_string(n);
        if (st->wallClock > 0)
            st->wallClock += n * 60;
        return true;
    case QV_MODIFY_WALL_CLOCK_LIMIT: {
        long long secs = sched_parse_limit(t);
        if (secs <= 0) {
            why = "\"" + t + "\" is not a wall clock limit.";
            return false;
        }
        // The limit goes out as plain seconds, because negotiator_modify_trigger reads a number
        // kind as a decimal number and would reject a text such as "1:00:00".
        arg = std::to_string(kind | QV_MODIFY_HARD_LIMIT) + "=" + std::to_string(secs);
        st->wallClock = secs;
        return true;
    }
    case QV_MODIFY_STARTDATE: {
        long long when = parse_start_date(t);
        if (when < 0) {
            why = "\"" + t + "\" is not a start date of the form MM/DD/YYYY HH:MM[:SS].";
            return false;
        }
        arg = std::to_string(kind) + "=" + std::to_string(when);
        st->startDate = static_cast<int>(when);
        return true;
    }
    case QV_MODIFY_MV_CONNECTION:
        // The command's prefer_torus (3) is the schedd's MV_PREFER_TORUS.
        arg = std::to_string(kind) + "=" + std::to_string(n == 3 ? 2 : n);
        return true;
    case QV_MODIFY_CLASS:
        st->cls = t;
        arg = std::to_string(kind) + "=" + t;
        return true;
    default:
        // The remaining kinds are passed on without touching the copy, so the central manager's
        // own view of the step does not follow them.
        arg = std::to_string(kind) + "=" + (type == QV_STRING ? t : std::to_string(n));
        return true;
    }
}

class ModifyRequest : public InboundTransAction {
public:
    ModifyRequest(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~ModifyRequest() override {}

    void do_command() override
    {
        QvModifyParms* p = take_record<QvModifyParms>(this, "Modify", 35);
        if (p == nullptr)
            return;
        Caller who;
        // Being relayed decides two things: whose rights count, and the form of the reply further
        // down.
        bool relayed = negotiator_relayed_caller(p, "Modify", 35, &who);
        if (!relayed)
            who = caller_of(this);
        std::string text, sent;
        int reply = modify(p, who, relayed, text, sent);
        dprintfx(D_ALWAYS, "NEGOTIATOR: received Modify (35) from %s: step %s code %d: sent%s: reply %d.\n",
                 user_text(who).c_str(), p->step_ids.size() > 0 ? p->step_ids[0].data() : "-",
                 p->codes.size() > 0 ? p->codes[0] : 0, sent.empty() ? " nothing" : sent.c_str(), reply);
        if (relayed) {
            negotiator_relay_end();
            // The relayed reply is built from the record as well, so the reference may only be
            // dropped after it is written. The direct reply below needs just the int and the text,
            // so there the record can go first.
            fail_reply(this, negotiator_relayed_modify_reply(*stream, reply, p, text));
            p->rel_ref("Modify");
            return;
        }
        p->rel_ref("Modify");
        fail_reply(this, reply_text(*stream, reply, text));
    }

private:
    int modify(QvModifyParms* p, const Caller& who, bool relayed, std::string& text, std::string& sent)
    {
        // A relayed request had its caller determined by negotiator_relayed_caller, so only a
        // direct one is compared with its connection. An empty name is refused either way, since
        // it could not be held against an owner.
        if ((!relayed && !caller_matches(p)) || who.name.empty()) {
            text = "The request does not name the user who sent it.";
            return -3;
        }
        // codes and values are parallel lists, codes[k] going with values[k]. Equal sizes are
        // required here because the loop below indexes both by the position in codes.
        if (p->codes.size() == 0 || static_cast<size_t>(p->codes.size()) != p->values.size() ||
            p->step_ids.size() == 0) {
            text = "The request names no modification or no job step.";
            return -2;
        }
        bool notIdle = false;
        std::string busy;
        // Steps are checked and sent one after the other, so a return from inside the loop does
        // not take back what earlier steps already got. With three steps and an unknown third, the
        // first two stay modified and the reply is -2.
        for (int i = 0; i < p->step_ids.size(); i++) {
            std::string id = p->step_ids[i].data();
            SchedStep copy;
            {
                // The step is copied so that the lock is free during the network call.
                // schedd_argument changes only this copy, and the table gets the new values after
                // the order was sent; a failed one leaves the table as it was.
                std::lock_guard<std::mutex> g(sched_lock());
                auto it = sched_steps().find(id);
                if (it == sched_steps().end()) {
                    text = "The job step " + id + " is not known to the central manager.";
                    return -2;
                }
                copy = it->second;
            }
            if (!who.admin && copy.owner != who.name) {
                text = "You are not authorized to modify the job step " + id +
                       ". Only its owner or a Quorvane administrator may.";
                return -3;
            }
            std::vector<std::string> args;
            for (int k = 0; k < p->codes.size(); k++) {
                // The flag bits must go before the comparison, or a code that carries them would
                // slip past the administrator check below.
                int kind = p->codes[k] & ~QV_MODIFY_FLAG_BITS;
                if (!who.admin && (kind == QV_MODIFY_WCLIMIT_ADD || kind == QV_MODIFY_SYSPRIO)) {
                    text = std::string("Only a Quorvane administrator may change ") + kind_name(kind) + ".";
                    return -3;
                }
                std::string arg, why;
                if (!schedd_argument(kind, p->values[static_cast<size_t>(k)], arg, why, &copy)) {
                    text = why;
                    return -2;
                }
                args.push_back(arg);
            }
            // Noted before the sending, so the log line names the arguments even when the schedd
            // then cannot be reached.
            for (const std::string& a : args)
                sent += " " + a;
            int r = 0;
            negotiator_modify_trigger(copy.schedd, {id}, args, &r);
            if (r != 1) {
                text = r == -4 ? "The schedd " + copy.schedd + " of the job step " + id + " could not be reached."
                               : "The modification could not be passed on to the schedd.";
                return r == -4 ? -4 : -2;
            }
            {
                std::lock_guard<std::mutex> g(sched_lock());
                // Looked up again because the step may have been removed or changed while the lock
                // was free. Only the three fields a modification can alter are written back, so
                // other changes made in the meantime survive.
                auto it = sched_steps().find(id);
                if (it != sched_steps().end()) {
                    it->second.cls = copy.cls;
                    it->second.startDate = copy.startDate;
                    it->second.wallClock = copy.wallClock;
                    if (it->second.state != SchedState::Idle) {
                        notIdle = true;
                        busy = id;
                    }
                }
            }
        }
        sched_trigger();
        // The change was sent for all the steps by now, so this is a notice and not a failure.
        // With several steps that are not idle, the text names the last one.
        if (notIdle) {
            text = "The job step " + busy + " is not idle: the change takes effect when it is started again.";
            return QV_MODIFY_NOT_IDLE;
        }
        return 0;
    }
};

// ---- Preempt (208) ----

const char* method_name(int request, int method)
{
    if (request == 1)
        return "resume";
    switch (method) {
    case QV_PREEMPT_VC: return "vacate";
    case QV_PREEMPT_RM: return "remove";
    case QV_PREEMPT_SH: return "system hold";
    case QV_PREEMPT_UH: return "user hold";
    default: return "suspend";
    }
}

// The steps a preempt request selects: by ids, or the users' steps running on the hosts (any
// machine when none) whose schedd is one of schedds (any when none).
std::vector<std::string> preempt_selection(const QvPreemptParms& p)
{
    // Step or job ids take precedence: once either is given, the users, hosts and schedds of the
    // request are not looked at.
    std::vector<std::string> out;
    if (p.steps.size() > 0 || p.jobs.size() > 0) {
        Vector<string> none;
        for (const Selected& s : select_steps(none, none, p.steps, p.jobs))
            out.push_back(s.id);
        return out;
    }
    // The conditions given must all hold, and an empty list sets none. A request with users and
    // hosts takes those users' steps on those hosts, from whatever schedd; one with no lists at
    // all takes every step held.
    std::lock_guard<std::mutex> g(sched_lock());
    for (auto& kv : sched_steps()) {
        const SchedStep& st = kv.second;
        if (p.users.size() > 0 && !holds(p.users, st.owner))
            continue;
        if (p.schedds.size() > 0 && !any_host(p.schedds, st.schedd))
            continue;
        if (p.hosts.size() > 0) {
            // One matching machine is enough to select a step that runs on several.
            bool on = false;
            for (const std::string& m : st.machines)
                on = on || any_host(p.hosts, m);
            if (!on)
                continue;
        }
        out.push_back(kv.first);
    }
    // Ids are handed back instead of references into the table, since the orders that follow run
    // without the lock and the table may change under them.
    return out;
}

class PreemptRequest : public InboundTransAction {
public:
    PreemptRequest(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~PreemptRequest() override {}

    void do_command() override
    {
        QvPreemptParms* p = take_record<QvPreemptParms>(this, "Preempt", QV_CODE_PREEMPT);
        if (p == nullptr)
            return;
        Caller who = caller_of(this);
        std::string text;
        int selected = 0;
        int reply = preempt(*p, who, text, &selected);
        dprintfx(D_ALWAYS, "NEGOTIATOR: received Preempt (208) from %s: %s %s: %d selected: reply %d.\n",
                 user_text(who).c_str(), method_name(p->request, p->method),
                 lists_text(p->users, p->hosts, p->steps, p->jobs).c_str(), selected, reply);
        p->rel_ref("Preempt");
        fail_reply(this, reply_text(*stream, reply, text));
    }

private:
    int preempt(const QvPreemptParms& p, const Caller& who, std::string& text, int* selected)
    {
        // Checked once for the whole request, before anything is selected. This is why the orders
        // below pass true for admin.
        if (!who.admin || !caller_matches(&p)) {
            text = "Only a Quorvane administrator may preempt or resume job steps.";
            return -3;
        }
        std::vector<std::string> ids = preempt_selection(p);
        *selected = static_cast<int>(ids.size());
        for (const std::string& id : ids) {
            int r = 0;
            if (p.request == 1) {
                negotiator_step_order_trigger(96, id, {}, true, schedd_of(id), &r);
            } else if (p.method == -1 || p.method == QV_PREEMPT_SU) {
                // JobPreempt is turned down with -2 unless it has exactly one argument, so the
                // list needs its one element here, whereas JobResume above must have none.
                negotiator_step_order_trigger(95, id, {""}, true, schedd_of(id), &r);
            } else {
                static const int types[] = {0, 1, 0, 3, 2};   // by method: vc 1, rm 0, sh 3, uh 2
                r = negotiator_remove_trigger(133, id, {who.name, std::to_string(types[p.method])}, true,
                                              schedd_of(id));
                // A vacate with hold leaves the step held: the copy follows the schedd's flags.
                if (r == 1 && (p.method == QV_PREEMPT_SH || p.method == QV_PREEMPT_UH)) {
                    // The lock is taken only after the order has returned, because the orders go
                    // out without it. The bits are those step_orders.cpp calls kHoldUser and
                    // kHoldSystem and must stay the same; or-ing keeps other holds already set.
                    std::lock_guard<std::mutex> g(sched_lock());
                    auto it = sched_steps().find(id);
                    if (it != sched_steps().end()) {
                        it->second.flags |= p.method == QV_PREEMPT_UH ? 0x10 : 0x8;
                        it->second.held = true;
                    }
                }
            }
            // An unreachable schedd ends the request at once: orders already given stand, and the
            // steps after this one are not tried.
            if (r == -4) {
                text = "The schedd of the job step " + id + " could not be reached.";
                return -4;
            }
        }
        return 0;
    }
};

}  // namespace

// Reads the shared sets without locking, so the caller must already hold the scheduling lock. The
// early return spares the common case of nothing favored from cutting a job id out of every step
// id.
bool sched_favored(const SchedStep& st)
{
    const Favored& f = favored();
    if (f.steps.empty() && f.jobs.empty() && f.users.empty())
        return false;
    // One match is enough, so a step favored by its own id stays favored after its owner is
    // unfavored.
    return f.steps.count(st.id) != 0 || f.jobs.count(job_of(st.id)) != 0 || f.users.count(st.owner) != 0;
}

// Ties each request code to the class whose do_command serves it. The 35 here is the request
// coming in from clients; the same number goes out again to the schedds as JobModify.
void negotiator_register_step_requests(QvNetProcess* p)
{
    p->registerCommand(QV_PRIO_CODE, "Priority", CommandDriver<PrioRequest>::run);
    p->registerCommand(QV_CODE_FAVOR, "Favor", CommandDriver<FavorRequest>::run);
    p->registerCommand(35, "Modify", CommandDriver<ModifyRequest>::run);
    p->registerCommand(QV_CODE_PREEMPT, "Preempt", CommandDriver<PreemptRequest>::run);
}
