// BindSteps (219): qv_bind's request to bind job steps to a reservation or to unbind them.
//
// Every step named (a whole job "host.job" names each of its steps the model holds) must be
// in the model; the caller must own it, unless an administrator asks; for a bind the
// reservation must be held here and the step's owner must be its owner, one of its users or
// of its groups. Any failure refuses the whole request and changes nothing. Then each step's
// binding is recorded in the model and sent to its schedd as JobBindCmd (126: step id,
// reservation id, method; an empty id unbinds).
//
// Logged: "NEGOTIATOR: received BindSteps (219) from <machine>: bind <n> step(s) to <rid> for
// <user>: reply <code>." ("unbind <n> step(s)" for an unbind), and the refusal's reason.
#include "res_bind.h"

#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cm_helpers.h"
#include "command_driver.h"
#include "net_process.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/bind_api.h"
#include "qvapi/reservation.h"
#include "reservation_store.h"
#include "reservation_windows.h"
#include "sched_model.h"
#include "stream.h"
#include "transaction.h"

namespace {

const int kMostSteps = 10000;
const time_t kWeek = 7 * 86400;

// Under sched_lock: the occurrence a step was bound to while it was current (the binding
// named none).
std::map<std::string, int>& bound_occurrence()
{
    static std::map<std::string, int>* m = new std::map<std::string, int>;
    return *m;
}

// Under the reservation lock: the occurrence of r open now or opening next (0 for a one-time
// reservation or when none is within the week).
int current_occurrence(Reservation* r, time_t now)
{
    if (!r->recurring)
        return 0;
    std::vector<ResvWindow> w = negotiator_res_windows(r, now, now + kWeek, 1);
    return w.empty() || w[0].index < 0 ? 0 : w[0].index;
}

// Under sched_lock: the model's steps a word names (the step, or every step of the job).
std::vector<SchedStep*> steps_named(const std::string& word)
{
    std::vector<SchedStep*> out;
    auto& steps = sched_steps();
    auto exact = steps.find(word);
    if (exact != steps.end()) {
        out.push_back(&exact->second);
        return out;
    }
    const std::string prefix = word + ".";
    for (auto it = steps.lower_bound(prefix); it != steps.end() && it->first.compare(0, prefix.size(), prefix) == 0;
         ++it)
        if (it->first.find('.', prefix.size()) == std::string::npos)
            out.push_back(&it->second);
    return out;
}

struct Request {
    int unbind = 0;
    std::string rid;
    int method = 0;
    std::vector<std::string> words;
};

struct Binding {
    std::string step;
    int method;
};

// The checks and, when they pass, the model's bindings; the bindings to send in out.
int apply(InboundTransAction* t, const Request& q, std::vector<Binding>& out, std::string& why)
{
    const bool admin = negotiator_res_caller_is_admin(t);
    const std::string who = negotiator_res_caller_name();
    if (who.empty() && !admin) {
        why = "the caller's user is not known";
        return -2;
    }
    // The reservation lock before sched_lock.
    std::lock_guard<std::mutex> rg(negotiator_res_lock());
    Reservation* r = nullptr;
    int occurrence = -1;
    std::string whole;
    if (!q.unbind) {
        whole = cut_occurrence_id(string(q.rid.c_str()), occurrence).data();
        auto it = negotiator_res_map().find(whole);
        if (it == negotiator_res_map().end()) {
            why = "reservation " + q.rid + " does not exist";
            return -6;
        }
        r = it->second;
        if (occurrence != -1 && !r->recurring) {
            why = "reservation " + whole + " has no occurrences";
            return -1;
        }
    }
    std::lock_guard<std::mutex> sg(sched_lock());
    std::vector<SchedStep*> chosen;
    for (const std::string& w : q.words) {
        std::vector<SchedStep*> named = steps_named(w);
        if (named.empty()) {
            why = "job step " + w + " is not in the queue";
            return -7;
        }
        for (SchedStep* st : named) {
            if (!admin && st->owner != who) {
                why = "job step " + st->id + " belongs to " + st->owner + ", not to " + who;
                return -2;
            }
            if (r != nullptr && !negotiator_res_may_use(r, st->owner)) {
                why = "the owner " + st->owner + " of job step " + st->id + " is not a user of reservation " + whole;
                return -2;
            }
            chosen.push_back(st);
        }
    }
    if (static_cast<int>(chosen.size()) > kMostSteps) {
        why = "too many job steps";
        return -1;
    }
    int method = q.method == 4 || q.method == 8 ? q.method : (r != nullptr && (r->mode & 8) != 0 ? 8 : 4);
    int current = r != nullptr && occurrence == -1 ? current_occurrence(r, time(nullptr)) : -1;
    for (SchedStep* st : chosen) {
        if (q.unbind) {
            st->reservation.clear();
            bound_occurrence().erase(st->id);
            out.push_back({st->id, st->bindMethod});
            continue;
        }
        st->reservation = q.rid;
        st->bindMethod = method;
        if (current >= 0 && r->recurring)
            bound_occurrence()[st->id] = current;
        else
            bound_occurrence().erase(st->id);
        out.push_back({st->id, method});
    }
    return 0;
}

class BindSteps : public InboundTransAction {
public:
    BindSteps(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~BindSteps() override {}

    void do_command() override
    {
        QvStream& s = *stream;
        s.decode();
        Request q;
        string rid;
        int n = 0;
        bool ok = s.route(q.unbind) && s.route(rid) && s.route(q.method) && s.route(n) && n > 0 && n <= kMostSteps;
        for (int i = 0; ok && i < n; i++) {
            string w;
            ok = s.route(w) != 0;
            q.words.push_back(w.data());
        }
        ok = ok && s.skiprecord();
        if (!ok) {
            dprintfx(D_ALWAYS, "NEGOTIATOR: received BindSteps (219) from %s (incomplete).\n", peer_name(peer).c_str());
            status = 0;
            s.close_descriptor();
            return;
        }
        q.rid = rid.data();
        std::string why;
        std::vector<Binding> out;
        int code = !q.unbind && q.rid.empty() ? -1 : apply(this, q, out, why);
        if (code != 0 && why.empty())
            why = "no reservation id";
        s.encode();
        int c = code;
        string text(why.c_str());
        status = s.route(c) && s.route(text) && s.endofrecord(TRUE);
        if (q.unbind)
            dprintfx(D_ALWAYS, "NEGOTIATOR: received BindSteps (219) from %s: unbind %d step(s) for %s: reply %d%s%s.\n",
                     peer_name(peer).c_str(), static_cast<int>(out.size()), negotiator_res_caller_name().c_str(), code,
                     why.empty() ? "" : ": ", why.c_str());
        else
            dprintfx(D_ALWAYS,
                     "NEGOTIATOR: received BindSteps (219) from %s: bind %d step(s) to %s for %s: reply %d%s%s.\n",
                     peer_name(peer).c_str(), static_cast<int>(out.size()), q.rid.c_str(),
                     negotiator_res_caller_name().c_str(), code, why.empty() ? "" : ": ", why.c_str());
        for (const Binding& b : out)
            negotiator_res_send_bind(b.step, q.unbind ? std::string() : q.rid, b.method);
        if (!out.empty())
            sched_trigger();
    }
};

}  // namespace

void negotiator_register_res_bind(QvNetProcess* p)
{
    p->registerCommand(QV_CODE_BIND_STEPS, "BindSteps", CommandDriver<BindSteps>::run);
}

void negotiator_res_fill_bound(Reservation* r, Reservation* copy)
{
    const std::string id = r->id.data();
    Reservation* occ = copy->firstOccurrence();
    const int current = !copy->recurring ? 0 : occ != nullptr && occ != copy ? occ->occurrence : 0;
    Vector<string> jobs;
    Vector<int> occurrences;
    std::lock_guard<std::mutex> g(sched_lock());
    // Steps the record names that the model does not hold (the model's own bindings follow).
    for (int i = 0; i < r->jobs.size(); i++) {
        if (sched_steps().count(r->jobs[i].data()) != 0)
            continue;
        jobs.insert(r->jobs[i]);
        occurrences.insert(copy->recurring && i < r->job_occurrences.size() ? r->job_occurrences[i] : current);
    }
    for (const auto& kv : sched_steps()) {
        const std::string& bound = kv.second.reservation;
        if (bound.empty())
            continue;
        int named = -1;
        if (cut_occurrence_id(string(bound.c_str()), named).data() != id)
            continue;
        int o = current;
        if (!copy->recurring)
            o = 0;
        else if (named != -1)
            o = named;
        else if (bound_occurrence().count(kv.first) != 0)
            o = bound_occurrence()[kv.first];
        jobs.insert(string(kv.first.c_str()));
        occurrences.insert(o);
    }
    copy->jobs = jobs;
    copy->job_occurrences = occurrences;
}
