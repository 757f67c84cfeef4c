// The central-manager stand-in's reservations: made on a schedd's request (123), changed,
// removed and bound by the triggers of CmStepCommand (215), each change delivered to the
// reservation's schedd by a thread of its own, retried until the schedd answered.
//
// Log lines the tests read (NEGOTIATOR_LOG):
//   "NEGOTIATOR: reservation <id> made for <user>: machines <m,..>."
//   "NEGOTIATOR: reservation <id> refused: <reservation_rc text>."
//   "NEGOTIATOR: sent <name> (<code>) for <id> to <schedd>: reply <n>."
#include "reservations.h"
#include "reservation_query.h"
#include "reservation_requests.h"
#include "res_bind.h"
#include "reservation_store.h"
#include "reservation_sync.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "cm_helpers.h"
#include "command_driver.h"
#include "net_process.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/config_reader.h"
#include "qvapi/identity.h"
#include "qvapi/make_reservation_parms.h"
#include "qvapi/net_framework.h"
#include "qvapi/peer_identity.h"
#include "qvapi/reservation.h"
#include "qvapi/thread.h"
#include "sched_model.h"
#include "schedds.h"
#include "stream.h"
#include "transaction.h"

namespace {

// Seconds. A shorter duration is refused both when a reservation is made and when a trigger
// changes it.
const int kMinDuration = 60;
// Seconds a one-time start may already lie in the past: with now at 10000, a start of 9940 is
// accepted and 9939 is refused.
const int kStartSlack = 60;
// Recurring reservations are compared over the next 7 days (604800 seconds), so a clash further
// ahead does not refuse a request.
const int kCompareDays = 7;
// Bounds the walk through a dense schedule. Cancelled occurrences count towards it too.
const int kMaxOccurrences = 10000;

// Guards reservations() and removed_ids(). Where both locks are held, this one is taken before
// sched_lock(), as make() and negotiator_res_unbind_steps() do; taking them the other way round
// could deadlock. The mutex is allocated and not deleted, so threads still running at exit can use
// it.
std::mutex& res_lock()
{
    static std::mutex* m = new std::mutex;
    return *m;
}

// id -> the reservation (one reference held by the map).
std::map<std::string, Reservation*>& reservations()
{
    static std::map<std::string, Reservation*>* m = new std::map<std::string, Reservation*>;
    return *m;
}

// Ids of the reservations removed here: a schedd's copy of one is not taken over again.
std::set<std::string>& removed_ids()
{
    static std::set<std::string>* s = new std::set<std::string>;
    return *s;
}

std::string joined(const Vector<string>& v)
{
    std::string o;
    for (int i = 0; i < v.size(); i++)
        o += (i ? "," : "") + std::string(v[i].data());
    return o;
}

bool has(const Vector<string>& v, const std::string& x)
{
    for (int i = 0; i < v.size(); i++)
        if (x == v[i].data())
            return true;
    return false;
}

// Empty pieces are dropped, so "3,,5" gives 3 and 5, and "," gives nothing.
std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= s.size()) {
        size_t e = s.find(sep, pos);
        std::string w = s.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
        if (!w.empty())
            out.push_back(w);
        if (e == std::string::npos)
            break;
        pos = e + 1;
    }
    return out;
}

// The whole string must be a number. The limit of 12 characters keeps strtoll from overflowing. v
// may be overwritten even when the result is false.
bool parse_int(const std::string& s, long long& v)
{
    if (s.empty() || s.size() > 12)
        return false;
    char* end = nullptr;
    v = strtoll(s.c_str(), &end, 10);
    return end != nullptr && *end == '\0';
}

// ---- windows ----

struct Window {
    // The end is exclusive: a window ending at 2000 does not overlap one starting at 2000.
    time_t from, to;
};

// The windows of r that begin before horizon (one for a one-time reservation); recurring
// ones from now, at most kMaxOccurrences, without the cancelled occurrences.
std::vector<Window> windows_of(Reservation* r, time_t now)
{
    std::vector<Window> out;
    if (!r->recurring) {
        // The cast makes the sum a time_t, so a late start plus a long duration is not added up in
        // int.
        out.push_back({r->start_time, static_cast<time_t>(r->start_time) + r->duration});
        return out;
    }
    const RecurringSchedule& rs = r->recurringSchedule();
    time_t horizon = now + kCompareDays * 86400;
    // Going back by one duration catches an occurrence that is still running. With now at 10000
    // and a duration of 3600, the search begins at 6400, so one that began at 7000 still holds its
    // machines.
    time_t from = std::max<time_t>(r->start_time, now - r->duration);
    // nextOccurrence() looks strictly after its argument, as the loop's own step relies on; the -1
    // lets an occurrence exactly at from count.
    time_t t = rs.nextOccurrence(from - 1);
    // index moves in step with t from here on, cancelled occurrences included, because
    // canceled_occurrences names them by index.
    int index = t == -1 ? -1 : rs.indexAtTime(t);
    for (int n = 0; t != -1 && t < horizon && n < kMaxOccurrences; n++, index++) {
        // An expiration of -1 means none. An occurrence that starts exactly at the expiration is
        // still kept.
        if (r->expiration != -1 && t > r->expiration)
            break;
        bool canceled = false;
        for (int i = 0; i < r->canceled_occurrences.size(); i++)
            canceled = canceled || r->canceled_occurrences[i] == index;
        if (!canceled)
            out.push_back({t, t + r->duration});
        t = rs.nextOccurrence(t);
    }
    return out;
}

// Walks both lists once, dropping whichever window ends first. Both must be in ascending order, as
// windows_of() builds them. For {0-10, 20-30} against {10-20}: 0-10 only touches 10-20 and is
// passed, 20-30 only touches it as well, 10-20 is passed, and the result is false.
bool overlap(const std::vector<Window>& a, const std::vector<Window>& b)
{
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].from < b[j].to && b[j].from < a[i].to)
            return true;
        if (a[i].to <= b[j].to)
            i++;
        else
            j++;
    }
    return false;
}

// The startd machines of the administration file, in its order.
std::vector<std::string> startd_machines()
{
    std::vector<std::string> out;
    ConfigReader& c = ConfigReader::process();
    for (const string& n : c.stanzaNames("machine")) {
        const ConfigStanza* st = c.findStanza("machine", n.data());
        // A stanza without the keyword counts as not running a startd, so the machine cannot be
        // reserved.
        if (st != nullptr && st->getBool("startd_runs_here", false))
            out.push_back(n.data());
    }
    return out;
}

// A machine is down only when it reported once and then fell silent.
bool machine_up(const std::string& name)
{
    // Takes sched_lock() itself, and the mutex is not recursive, so a caller must not hold it
    // already.
    std::lock_guard<std::mutex> g(sched_lock());
    auto it = sched_machines().find(name);
    if (it == sched_machines().end() || it->second.lastUpdate == 0)
        return true;
    return it->second.up(time(nullptr), sched_update_interval());
}

// Under res_lock: is the machine free for the windows (no other reservation holds it then)?
bool machine_free(const std::string& name, const std::vector<Window>& w, time_t now, const std::string& except)
{
    for (auto& kv : reservations()) {
        // except names a reservation to leave out, so that one already in the map does not clash
        // with itself.
        if (kv.first == except || !has(kv.second->machines, name))
            continue;
        // The windows are worked out again for the same now as the caller's, so both lists cover
        // the same period.
        if (overlap(w, windows_of(kv.second, now)))
            return false;
    }
    return true;
}

// ---- the caller ----

const PeerIdentity* caller()
{
    // The identity hangs on the running thread, so this works only on the thread that serves the
    // command. Without a thread object the caller is unknown.
    if (Thread::origin_thread != nullptr)
        if (Thread* th = Thread::origin_thread->current())
            return th->identity;
    return nullptr;
}

// The login name behind the peer's uid, or an empty string when the peer is not authenticated, has
// no uid, or the uid has no passwd entry.
std::string caller_name()
{
    const PeerIdentity* who = caller();
    if (who == nullptr || !who->authenticated || who->uid == (uid_t)-1)
        return "";
    struct passwd pw;
    char buf[1024];
    if (getpwuid_qv(who->uid, &pw, buf, sizeof buf) != 0)
        return "";
    // pw_name points into buf, and the returned std::string copies it before buf goes out of
    // scope.
    return pw.pw_name;
}

// Either of two proofs will do: an authenticated uid of 0, or a stream that the process's own
// verify_sec_admin() accepts.
bool caller_is_admin(InboundTransAction* t)
{
    const PeerIdentity* who = caller();
    if (who != nullptr && who->authenticated && who->uid == 0)
        return true;
    QvNetProcess* p = QvNetProcess::theQvNetProcess;
    return p != nullptr && t->stream != nullptr && p->verify_sec_admin(*t->stream);
}

// Is user among the reservation's owner, users, or (by primary group) groups?
bool may_use(Reservation* r, const std::string& user)
{
    // The names are compared first, so the passwd and group lookups are made only for a user who
    // is not listed directly.
    if (user == r->owner.data() || has(r->users, user))
        return true;
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[1024];
    if (getpwnam_r(user.c_str(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr)
        return false;
    struct group gr;
    struct group* g = nullptr;
    char gbuf[4096];
    if (getgrgid_r(pw.pw_gid, &gr, gbuf, sizeof gbuf, &g) != 0 || g == nullptr)
        return false;
    return has(r->groups, g->gr_name);
}

// Is group one of user's groups (primary or supplementary)?
bool in_group(const std::string& user, const std::string& group)
{
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[1024];
    if (getpwnam_r(user.c_str(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr)
        return false;
    gid_t gids[256];
    int n = 256;
    // getgrouplist() fails when the user has more than 256 groups, and such a user then counts as
    // being in none. The primary gid is passed in and so is part of the list.
    if (getgrouplist(user.c_str(), pw.pw_gid, gids, &n) < 0)
        return false;
    for (int i = 0; i < n; i++) {
        struct group gr;
        struct group* g = nullptr;
        char gbuf[4096];
        // A gid without a group entry is skipped and the search goes on with the next one.
        if (getgrgid_r(gids[i], &gr, gbuf, sizeof gbuf, &g) == 0 && g != nullptr && group == g->gr_name)
            return true;
    }
    return false;
}

// ---- delivery to the schedds ----

struct Delivery {
    std::string schedd;
    // 124, 125 or 126. It chooses the name in the log line and the value negotiator_to_schedd()
    // gives for the header and the route flag.
    int code;
    std::string what;                          // the id named in the log line
    std::function<bool(QvStream&)> write;      // the record; false when it did not go out
};

// One queue and one thread serve all schedds. mu guards both q and started.
struct Outbox {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Delivery> q;
    bool started = false;
};

Outbox& outbox()
{
    static Outbox* o = new Outbox;
    return *o;
}

// The default stands for 126, the one other code that is queued here.
const char* code_name(int code)
{
    switch (code) {
    case 124: return "ChangeReservationCmd";
    case 125: return "RemoveReservationCmd";
    default: return "JobBindCmd";
    }
}

// One attempt: the reply, or -100 when the schedd was not reached or did not answer.
int deliver_once(Delivery& d)
{
    Thread::ControlYield yield;
    QvConnection conn;
    if (!negotiator_connect_schedd(string(d.schedd.c_str()), conn, 5, 30))
        return -100;
    QvStream& s = *conn.stream();
    int reply = -100;
    // The header and the stream's route flag get the same value, so the record is encoded in the
    // form the header announced.
    if (conn.writeHeader(d.code, negotiator_to_schedd(d.code))) {
        s.encode();
        s.setRouteFlag(negotiator_to_schedd(d.code));
        if (d.write(s) && s.endofrecord(TRUE)) {
            s.decode();
            int r = 0;
            // The reply counts only once its whole record has been read. A schedd that acted but
            // whose answer was lost is therefore sent the same record again, so a delivery can
            // arrive more than once.
            if (s.route(r) && s.skiprecord())
                reply = r;
        }
    }
    negotiator_close_schedd(conn);
    return reply;
}

// Takes deliveries strictly in the order they were queued, so a removal cannot overtake the change
// before it. The price is that a delivery still being retried holds up all those behind it,
// whichever schedd they are for.
void outbox_body(void*, void*)
{
    Outbox& o = outbox();
    for (;;) {
        Delivery d;
        {
            // The lock covers only the taking of the entry. Callers of queue_delivery() may hold
            // res_lock() and must not wait for the network.
            std::unique_lock<std::mutex> g(o.mu);
            o.cv.wait(g, [&o] { return !o.q.empty(); });
            d = o.q.front();
            o.q.pop_front();
        }
        // The pauses are 1, 2, 4, 8 and then 10 seconds, without a limit on the number of
        // attempts.
        int wait = 1;
        int reply;
        while ((reply = deliver_once(d)) == -100) {
            sleep(static_cast<unsigned>(wait));
            wait = std::min(wait * 2, 10);
        }
        dprintfx(D_ALWAYS, "NEGOTIATOR: sent %s (%d) for %s to %s: reply %d.\n", code_name(d.code), d.code,
                 d.what.c_str(), d.schedd.c_str(), reply);
    }
}

// Only appends and wakes the thread, so it can be called with res_lock() held. The first delivery
// starts the thread; started is tested and set under mu, so there is just one.
void queue_delivery(Delivery d)
{
    Outbox& o = outbox();
    std::lock_guard<std::mutex> g(o.mu);
    if (!o.started) {
        o.started = true;
        char name[] = "negotiator reservations";
        Thread::start(ThreadAttrs::defaults(), outbox_body, nullptr, nullptr, 0, name);
    }
    o.q.push_back(std::move(d));
    o.cv.notify_one();
}

// The schedd of a reservation id "host.N.r[.K]" or step id "host.J.S".
std::string schedd_of_id(const std::string& id, int tail)
{
    // Parts are cut from the right, so dots in the host name survive: "a.b.c.12.r" with a tail of
    // 2 gives "a.b.c". An id that ends in an occurrence number must lose it first, or
    // "host.12.r.3" would give "host.12". With too few dots, what is left is returned.
    std::string s = id;
    for (int i = 0; i < tail; i++) {
        size_t d = s.rfind('.');
        if (d == std::string::npos)
            return s;
        s = s.substr(0, d);
    }
    return s;
}

// A copy of the record to send (the map keeps its own).
Reservation* copy_of(Reservation* r)
{
    // The copy goes through the spool form, out and back in, and belongs to the caller. Null means
    // that the record could not be written out or, as the callers allow for, read back.
    std::string body;
    if (!r->toSpoolBody(body))
        return nullptr;
    return Reservation::fromSpoolBody(body);
}

// The copy is taken now, so the schedd gets the state at this moment even if the reservation
// changes before the delivery goes out. selector is -1 for the whole reservation, otherwise the
// index of one occurrence.
void send_change(Reservation* r, int selector, const std::string& schedd)
{
    Reservation* c = copy_of(r);
    if (c == nullptr)
        return;
    c->occurrence_selector = selector;
    c->get_ref("send_change");
    // A delivery is copied when it leaves the queue, and its std::function with it. The shared_ptr
    // lets those copies share one record and drops the reference with the last of them.
    std::shared_ptr<Reservation> hold(c, [](Reservation* x) { x->rel_ref("send_change"); });
    queue_delivery({schedd, 124, c->id.data(), [hold](QvStream& s) {
                        Element* e = hold.get();
                        return s.route(e) != 0;
                    }});
}

// ---- 123 ----

// A reservation made for the first step of a job submitted with it (qvmkres -f): every step of
// the job is bound to it here, as the schedd binds its own copy, and no longer waits.
void bind_submitted_job(const QvMakeReservationParms& p, const std::string& rid)
{
    // make() calls this with res_lock() held, which keeps the order of the two locks.
    std::lock_guard<std::mutex> g(sched_lock());
    // A step unknown to the scheduling model leaves everything as it was; the reservation is still
    // made.
    auto first = sched_steps().find(p.step_id.data());
    if (first == sched_steps().end())
        return;
    const std::string schedd = first->second.schedd;
    const int job = first->second.job;
    for (auto& kv : sched_steps()) {
        if (kv.second.schedd != schedd || kv.second.job != job)
            continue;
        kv.second.reservation = rid;
        // Bit 8 of the request's mode becomes bind method 8; anything else becomes 4, the same two
        // values trigger_bind() stores.
        kv.second.bindMethod = (p.mode & 8) != 0 ? 8 : 4;
        kv.second.held = false;
    }
    dprintfx(D_ALWAYS, "NEGOTIATOR: job %s.%d bound to reservation %s.\n", schedd.c_str(), job, rid.c_str());
}

// Returns 0 with the new reservation in made, or a negative code for reservation_rc(). The caller
// holds res_lock() and puts the result into the map; a refused request changes neither the map nor
// the steps.
int make(QvMakeReservationParms& p, Reservation*& made)
{
    time_t now = time(nullptr);
    if (p.duration < kMinDuration || p.reservation_number <= 0 || p.schedd_host.empty())
        return -1;
    // An owning group must be one of the caller's, unless an administrator asks.
    if (!p.owning_group.empty() && !p.administrator && !in_group(p.user_name.data(), p.owning_group.data()))
        return -2;
    Reservation* r = new Reservation();
    r->get_ref("make");
    // Drops the first reference on every way out, so each early return below frees the unfinished
    // reservation.
    std::unique_ptr<Reservation, void (*)(Reservation*)> guard(r, [](Reservation* x) { x->rel_ref("make"); });
    r->number = p.reservation_number;
    // For example, host "nodea" and number 7 give "nodea.7.r".
    r->id = string((std::string(p.schedd_host.data()) + "." + std::to_string(p.reservation_number) + ".r").c_str());
    r->owner = p.user_name;
    r->group = p.owning_group;
    r->users = p.users;
    r->groups = p.groups;
    r->duration = p.duration;
    r->mode = p.mode;
    // The mode is a set of bits: 1 for shared and 2 for remove_on_idle. A mode of 3 sets both.
    r->shared = (p.mode & 1) != 0;
    r->remove_on_idle = (p.mode & 2) != 0;
    r->create_time = r->modify_time = static_cast<int>(now);
    r->modified_by = p.user_name;
    r->expiration = p.expiration;
    r->occurrence_selector = -1;
    if (!p.schedule.empty()) {
        RecurringSchedule rs(p.schedule);
        if (!rs.valid())
            return -1;
        r->recurring = 1;
        r->schedule = p.schedule;
        // A recurring request may leave the start out; its schedule is then searched from now.
        time_t from = p.start > 0 ? p.start : now;
        time_t first = rs.nextOccurrence(from - 1);
        // An expiration at or before the first occurrence would leave nothing to reserve.
        // start_time is set to that first occurrence, not to the start asked for.
        if (first == -1 || (p.expiration != -1 && p.expiration <= first))
            return -1;
        r->start_time = static_cast<int>(first);
    } else {
        if (p.start < now - kStartSlack || (p.expiration != -1 && p.expiration <= p.start))
            return -1;
        r->start_time = p.start;
    }
    // Must come after the start, duration, expiration and schedule are set, since windows_of()
    // reads them all from r.
    std::vector<Window> w = windows_of(r, now);
    std::vector<std::string> all = startd_machines();
    std::vector<std::string> chosen;
    std::string except;
    if (p.node_method == QV_RES_BY_COUNT || p.node_method == QV_RES_BY_STEP) {
        int want = p.node_count;
        if (p.node_method == QV_RES_BY_STEP) {
            // The guard ends with this block because machine_up() below takes the same lock.
            std::lock_guard<std::mutex> g(sched_lock());
            auto it = sched_steps().find(p.step_id.data());
            // Only an idle step can have a reservation made to its size; an unknown or a started
            // one gives -7.
            if (it == sched_steps().end() || it->second.state != SchedState::Idle)
                return -7;
            if (!p.administrator && it->second.owner != p.user_name.data())
                return -2;
            // A step that names no node count is taken as needing one machine.
            want = it->second.nodes > 0 ? it->second.nodes : 1;
        }
        if (want < 1)
            return -1;
        // The first machines that fit are taken, in the order of the administration file. With 2
        // wanted out of a, b and c, and b down, the choice is a and c. Once enough are chosen, the
        // size test spares the rest the checks.
        for (const std::string& m : all)
            if (static_cast<int>(chosen.size()) < want && machine_up(m) && machine_free(m, w, now, except))
                chosen.push_back(m);
        if (static_cast<int>(chosen.size()) < want)
            return -3;
    } else if (p.node_method == QV_RES_BY_HOSTS) {
        // The single word "free" in place of a host list asks for every machine that is up and
        // free in the windows, however many there are.
        if (p.hosts.size() == 1 && std::string(p.hosts[0].data()) == "free") {
            for (const std::string& m : all)
                if (machine_up(m) && machine_free(m, w, now, except))
                    chosen.push_back(m);
            if (chosen.empty())
                return -3;
        } else {
            if (p.hosts.size() == 0)
                return -1;
            for (int i = 0; i < p.hosts.size(); i++) {
                std::string h = p.hosts[i].data();
                // The first unsuitable host decides the answer: -4 when it is not a startd machine
                // or is down, -3 when another reservation holds it.
                if (std::find(all.begin(), all.end(), h) == all.end() || !machine_up(h))
                    return -4;
                if (!machine_free(h, w, now, except))
                    return -3;
                // A host named twice is reserved once.
                if (std::find(chosen.begin(), chosen.end(), h) == chosen.end())
                    chosen.push_back(h);
            }
        }
    } else {
        return -1;
    }
    for (const std::string& m : chosen)
        r->machines.insert(string(m.c_str()));
    // Done last, when nothing can refuse the request any more, because it changes the steps in the
    // scheduling model.
    if (p.node_method == QV_RES_BY_STEP && p.bind_job)
        bind_submitted_job(p, r->id.data());
    // This second reference is the one handed over with made; the guard drops only the first on
    // return.
    r->get_ref("make");
    made = r;
    return 0;
}

class MakeReservationCommand : public InboundTransAction {
public:
    MakeReservationCommand(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~MakeReservationCommand() override {}
    void do_command() override
    {
        QvStream& s = *stream;
        s.decode();
        Element* e = nullptr;
        QvMakeReservationParms* p = nullptr;
        // An element of another type leaves p null and is handled like a broken record. That is
        // why e, not p, is discarded below.
        if (Element::route_decode(s, e))
            p = dynamic_cast<QvMakeReservationParms*>(e);
        if (p == nullptr || !s.skiprecord()) {
            dprintfx(D_ALWAYS, "NEGOTIATOR: received MakeReservationCmd (123) from %s (incomplete).\n",
                     peer_name(peer).c_str());
            Element::discard(e);
            status = 0;
            s.close_descriptor();
            return;
        }
        p->get_ref("MakeReservationCommand");
        std::string rid = std::string(p->schedd_host.data()) + "." + std::to_string(p->reservation_number) + ".r";
        dprintfx(D_ALWAYS, "NEGOTIATOR: received MakeReservationCmd (123) from %s for %s.\n", peer_name(peer).c_str(),
                 rid.c_str());
        // The request is the schedd's own: the one its id names.
        int rc;
        Reservation* r = nullptr;
        if (peer_name(peer) != p->schedd_host.data()) {
            rc = -2;
        } else {
            std::lock_guard<std::mutex> g(res_lock());
            // An id already in the map is refused with -1, so an existing reservation is not
            // replaced.
            rc = reservations().count(rid) ? -1 : make(*p, r);
            if (rc == 0)
                reservations()[rid] = r;
        }
        if (rc == 0) {
            dprintfx(D_ALWAYS, "NEGOTIATOR: reservation %s made for %s: machines %s.\n", rid.c_str(),
                     p->user_name.data(), joined(r->machines).c_str());
        } else {
            dprintfx(D_ALWAYS, "NEGOTIATOR: reservation %s refused: %s.\n", rid.c_str(), reservation_rc(rc));
        }
        // Sent after res_lock() is released, so a slow schedd does not block other commands. The
        // change record is queued only after this answer has been written.
        reply_int(s, rc);
        if (rc == 0) {
            std::lock_guard<std::mutex> g(res_lock());
            send_change(r, -1, p->schedd_host.data());
        }
        p->rel_ref("MakeReservationCommand");
    }
};

// ---- the triggers ----

int trigger_change(Reservation* r, const std::vector<std::string>& args, std::string& schedd, int& selector,
                   Reservation*& send)
{
    selector = -1;
    // -1 marks a duration or an occurrence that was not given. args[0] is the id, so the loop
    // starts at 1. Every word is checked before r is touched, so a refused change leaves it as it
    // was.
    long long shift = 0, duration = -1, occ = -1;
    Vector<string> add, drop, users;
    bool setUsers = false;
    for (size_t i = 1; i < args.size(); i++) {
        const std::string& a = args[i];
        size_t eq = a.find('=');
        if (eq == std::string::npos)
            return -1;
        std::string k = a.substr(0, eq), v = a.substr(eq + 1);
        // The value is a signed shift in seconds, not a time: "start=-300" moves the start 5
        // minutes earlier. parse_int() stores the number while the condition is tested, which is
        // why the duration and occurrence branches below have empty bodies.
        if (k == "start" && (v[0] == '+' || v[0] == '-') && parse_int(v.substr(1), shift)) {
            if (v[0] == '-')
                shift = -shift;
        } else if (k == "duration" && parse_int(v, duration) && duration >= kMinDuration && duration < 1LL << 30) {
        } else if (k == "add" && !v.empty()) {
            add.insert(string(v.c_str()));
        } else if (k == "drop" && !v.empty()) {
            drop.insert(string(v.c_str()));
        } else if (k == "users") {
            // The flag tells "users=", which empties the list, from a request that does not
            // mention users.
            setUsers = true;
            for (const std::string& u : split(v, ','))
                users.insert(string(u.c_str()));
        } else if (k == "occurrence" && parse_int(v, occ) && occ >= 0 && occ <= RecurringSchedule::kMaxIndex &&
                   r->recurring) {
        } else {
            return -1;
        }
    }
    std::vector<std::string> all = startd_machines();
    for (int i = 0; i < add.size(); i++)
        if (std::find(all.begin(), all.end(), std::string(add[i].data())) == all.end())
            return -4;
    Reservation* target = r;
    if (occ >= 0) {
        // A change to one occurrence goes into a copy turned into a one-time reservation at that
        // occurrence's time. The recurring reservation keeps its own start, machines and users.
        target = copy_of(r);
        if (target == nullptr)
            return -1;
        time_t t = r->recurringSchedule().timeAtIndex(static_cast<int>(occ));
        if (t == -1) {
            Element::discard(target);
            return -1;
        }
        target->recurring = 0;
        target->start_time = static_cast<int>(t);
        target->occurrence = static_cast<int>(occ);
        selector = static_cast<int>(occ);
    }
    target->start_time += static_cast<int>(shift);
    if (duration > 0)
        target->duration = static_cast<int>(duration);
    for (int i = 0; i < add.size(); i++)
        if (!has(target->machines, add[i].data()))
            target->machines.insert(add[i]);
    // Dropping comes after adding, so a machine named in both ends up out. A dropped name that is
    // not in the list has no effect.
    if (drop.size() > 0) {
        Vector<string> kept;
        for (int i = 0; i < target->machines.size(); i++)
            if (!has(drop, target->machines[i].data()))
                kept.insert(target->machines[i]);
        target->machines = kept;
    }
    if (setUsers)
        target->users = users;
    // The count is kept on the map's reservation even when a copy is sent, so successive changes
    // to single occurrences carry rising numbers.
    r->update_count++;
    target->update_count = r->update_count;
    target->modify_time = static_cast<int>(time(nullptr));
    schedd = schedd_of_id(r->id.data(), 2);
    // Either r itself or a copy; the caller must discard it when it is not r.
    send = target;
    return 0;
}

int trigger_reservation(InboundTransAction* t, int code, const std::vector<std::string>& args)
{
    if (args.empty())
        return -1;
    bool admin = caller_is_admin(t);
    std::string who = caller_name();
    std::lock_guard<std::mutex> g(res_lock());
    int occ = -1;
    // The map's keys have no occurrence number, so one at the end of the given id is cut off for
    // the lookup.
    std::string rid = cut_occurrence_id(string(args[0].c_str()), occ).data();
    auto it = reservations().find(rid);
    if (it == reservations().end())
        return -6;
    Reservation* r = it->second;
    if (!admin && who != r->owner.data())
        return -3;
    std::string schedd = schedd_of_id(rid, 2);
    if (code == 124) {
        int selector = -1;
        Reservation* send = nullptr;
        int rc = trigger_change(r, args, schedd, selector, send);
        if (rc != 0)
            return rc;
        send_change(send, selector, schedd);
        // send_change() made its own copy for the queue, so this one is no longer needed.
        if (send != r)
            Element::discard(send);
        return 0;
    }
    // 125: the whole reservation, some occurrences, or the current one.
    int type = 0;
    Vector<int> vec;
    if (args.size() > 2)
        return -1;
    // The second argument is "current" or a list of occurrence indexes such as "3,5", and makes
    // sense only for a recurring reservation. "current" goes out as type 1 with an empty vec.
    if (args.size() == 2) {
        type = 1;
        if (!r->recurring)
            return -1;
        if (args[1] != "current") {
            for (const std::string& w : split(args[1], ',')) {
                long long k = 0;
                if (!parse_int(w, k) || k < -1 || k > RecurringSchedule::kMaxIndex)
                    return -1;
                vec.insert(static_cast<int>(k));
            }
            if (vec.size() == 0)
                return -1;
        }
    }
    // Decides what happens to the copy held here. Without a list, or with -1 first, the whole
    // reservation goes; "3,5" only marks occurrences 3 and 5 as cancelled, after which
    // windows_of() no longer counts them.
    bool drops = type == 0 || vec.size() == 0 || vec[0] == -1;
    if (drops) {
        reservations().erase(it);
        // Without this, negotiator_adopt_reservation() would take the reservation back from a
        // schedd that has not yet handled the removal.
        removed_ids().insert(rid);
    } else {
        for (int i = 0; i < vec.size(); i++) {
            bool known = false;
            for (int j = 0; j < r->canceled_occurrences.size(); j++)
                known = known || r->canceled_occurrences[j] == vec[i];
            if (vec[i] != -1 && !known)
                r->canceled_occurrences.insert(vec[i]);
        }
    }
    // Queued before the unbinding below, so the schedd gets the removal first. It carries the id
    // as the caller gave it, with any occurrence number.
    negotiator_res_send_remove(args[0], schedd, static_cast<int>(time(nullptr)), type, vec);
    if (drops) {
        negotiator_res_unbind_steps(rid);
        // The map's reference is released last; r has been out of the map since the erase above.
        r->rel_ref("reservations");
    }
    return 0;
}

int trigger_bind(InboundTransAction* t, const std::string& step, const std::vector<std::string>& args)
{
    if (args.size() > 2)
        return -1;
    // No argument means unbind: an empty reservation id goes to the schedd and into the step.
    std::string rid = args.empty() ? std::string() : args[0];
    int method = 4;
    if (args.size() == 2) {
        long long m = 0;
        if (!parse_int(args[1], m))
            return -1;
        method = static_cast<int>(m);
    }
    bool admin = caller_is_admin(t);
    std::string who = caller_name();
    std::string owner;
    bool known = false;
    {
        // The owner is copied out and the lock released before res_lock() is taken, so the two are
        // not held in the reverse order.
        std::lock_guard<std::mutex> g(sched_lock());
        auto it = sched_steps().find(step);
        if (it != sched_steps().end()) {
            known = true;
            owner = it->second.owner;
        }
    }
    // A step that is unknown here can be bound by an administrator only, since its owner cannot be
    // checked.
    if (!admin && (!known || owner != who))
        return -3;
    if (!rid.empty()) {
        std::lock_guard<std::mutex> g(res_lock());
        auto it = reservations().find(cut_occurrence_id(string(rid.c_str())).data());
        if (it == reservations().end())
            return -6;
        // The test is on the step's owner, not on the caller, so even an administrator cannot bind
        // a known step to a reservation its owner may not use.
        if (known && !may_use(it->second, owner))
            return -2;
    }
    negotiator_res_send_bind(step, rid, method);
    // The scheduling model follows at once (the schedd takes the binding in its own time).
    {
        std::lock_guard<std::mutex> g(sched_lock());
        // Looked up afresh, because the lock was released in between and the step may be gone.
        auto it = sched_steps().find(step);
        if (it != sched_steps().end()) {
            it->second.reservation = rid;
            // The model keeps just 4 or 8, while the schedd is sent the method as given.
            it->second.bindMethod = method == 8 ? 8 : 4;
        }
    }
    sched_trigger();
    return 0;
}

// CmStepCommand (215) of the passive mode: only the reservation triggers.
class ReservationTrigger : public InboundTransAction {
public:
    ReservationTrigger(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~ReservationTrigger() override {}
    void do_command() override
    {
        QvStream& s = *stream;
        s.decode();
        int code = 0, n = 0;
        string id;
        std::vector<std::string> args;
        // The count is limited before the loop, so a bad record cannot make it read on without
        // end.
        int ok = s.route(code) && s.route(id) && s.route(n) && n >= 0 && n <= 1024;
        for (int i = 0; ok && i < n; i++) {
            string a;
            ok = s.route(a);
            args.push_back(a.data());
        }
        ok = ok && s.skiprecord();
        // -2 is also the answer for a code that negotiator_reservation_trigger() does not know.
        int reply = -2;
        if (ok && !negotiator_reservation_trigger(this, code, id.data(), args, reply))
            reply = -2;
        // ok now also covers the writing of the reply, so "(incomplete)" in the log can mean
        // either direction, and both close the connection.
        if (ok)
            ok = reply_int(s, reply);
        dprintfx(D_ALWAYS, "NEGOTIATOR: received CmStepCommand (215) from %s code %d for %s: reply %d%s.\n",
                 peer_name(peer).c_str(), code, id.data(), reply, ok ? "" : " (incomplete)");
        if (!ok) {
            status = 0;
            s.close_descriptor();
        }
    }
};

}  // namespace

// The functions from here on are the entry points for the negotiator's other code. The map and the
// set are returned by reference and must be used only while this lock is held.
std::mutex& negotiator_res_lock() { return res_lock(); }
std::map<std::string, Reservation*>& negotiator_res_map() { return reservations(); }
std::set<std::string>& negotiator_res_removed() { return removed_ids(); }
std::string negotiator_res_schedd_of(const std::string& id) { return schedd_of_id(id, 2); }
bool negotiator_res_may_use(Reservation* r, const std::string& user) { return may_use(r, user); }
std::string negotiator_res_caller_name() { return caller_name(); }
bool negotiator_res_caller_is_admin(InboundTransAction* t) { return caller_is_admin(t); }
bool negotiator_res_in_group(const std::string& user, const std::string& group) { return in_group(user, group); }
std::vector<std::string> negotiator_res_startd_machines() { return startd_machines(); }
Reservation* negotiator_res_copy(Reservation* r) { return copy_of(r); }
// The caller holds res_lock(). When r is already in the map its own id must be passed as except,
// or r would clash with itself.
bool negotiator_res_machine_free(const std::string& m, Reservation* r, const std::string& except)
{
    time_t now = time(nullptr);
    return machine_up(m) && machine_free(m, windows_of(r, now), now, except);
}

void negotiator_res_send_change(Reservation* r, int selector)
{
    // The occurrence number is cut first, so "host.7.r.3" becomes "host.7.r" and then "host".
    send_change(r, selector, schedd_of_id(cut_occurrence_id(r->id).data(), 2));
}

void negotiator_res_send_remove(const std::string& sent, const std::string& schedd, int end, int type,
                                const Vector<int>& vec)
{
    queue_delivery({schedd, 125, sent, [sent, end, type, vec](QvStream& s) {
                        // The captured values are const inside the lambda, and route() works on
                        // variables, so each attempt routes fresh copies. A retry therefore sends
                        // the same record.
                        string id(sent.c_str());
                        int e = end, ty = type;
                        Vector<int> v = vec;
                        return s.route(id) && s.route(e) && s.route(ty) && v.route(s);
                    }});
}

void negotiator_res_send_bind(const std::string& step, const std::string& rid, int method)
{
    queue_delivery({schedd_of_id(step, 2), 126, step, [step, rid, method](QvStream& s) {
                        string a(step.c_str()), b(rid.c_str());
                        int m = method;
                        return s.route(a) && s.route(b) && s.route(m);
                    }});
}

// Steps bound to a single occurrence are unbound too, as the occurrence number is cut before
// comparing. The steps are collected under sched_lock() and the messages queued after it is
// released.
void negotiator_res_unbind_steps(const std::string& rid)
{
    std::vector<std::pair<std::string, int>> bound;
    {
        std::lock_guard<std::mutex> g(sched_lock());
        for (auto& kv : sched_steps()) {
            const std::string& bound_to = kv.second.reservation;
            if (bound_to.empty() || cut_occurrence_id(string(bound_to.c_str())).data() != rid)
                continue;
            kv.second.reservation.clear();
            // The method is kept in the step and sent along with the empty reservation id.
            bound.push_back({kv.first, kv.second.bindMethod});
        }
    }
    for (const auto& b : bound)
        negotiator_res_send_bind(b.first, "", b.second);
    if (!bound.empty())
        sched_trigger();
}

bool negotiator_reservation_trigger(InboundTransAction* t, int code, const std::string& id,
                                    const std::vector<std::string>& args, int& reply)
{
    switch (code) {
    case 124:
    case 125: {
        // trigger_reservation() expects the id as args[0], so it is put in front of the other
        // words.
        std::vector<std::string> all;
        all.push_back(id);
        all.insert(all.end(), args.begin(), args.end());
        reply = trigger_reservation(t, code, all);
        return true;
    }
    case 126:
        // For 126 the id is that of a step, and the reservation is the first argument.
        reply = trigger_bind(t, id, args);
        return true;
    case 131:
        // For administrators only: 0 when the sync with the named schedd succeeded, -100 when it
        // did not.
        reply = !caller_is_admin(t) ? -3 : negotiator_sync_reservations_with(id) ? 0 : -100;
        return true;
    default:
        // The code is not a reservation trigger; reply is left untouched for the caller to fill
        // in.
        return false;
    }
}

// Returns copies that belong to the caller, so they can be read after the lock is released. A
// reservation that cannot be copied is left out.
std::vector<Reservation*> negotiator_reservations_of(const std::string& schedd)
{
    std::vector<Reservation*> out;
    std::lock_guard<std::mutex> g(res_lock());
    for (const auto& entry : reservations()) {
        if (schedd_of_id(entry.first, 2) != schedd)
            continue;
        if (Reservation* c = copy_of(entry.second))
            out.push_back(c);
    }
    return out;
}

// Takes over a reservation that a schedd reported. False means that it was null, had no id, is
// already known or was removed here. On success the map holds its own reference beside the
// caller's.
bool negotiator_adopt_reservation(Reservation* r)
{
    if (r == nullptr || r->id.empty())
        return false;
    std::lock_guard<std::mutex> g(res_lock());
    std::string id = r->id.data();
    if (reservations().count(id) != 0 || removed_ids().count(id) != 0)
        return false;
    r->get_ref("reservations");
    reservations()[id] = r;
    return true;
}

namespace {
bool scheduling_mode = false;
}

bool negotiator_res_scheduling() { return scheduling_mode; }

void negotiator_register_reservations(QvNetProcess* p, bool passive)
{
    // Set once at registration; negotiator_res_scheduling() reports it to the rest of the
    // negotiator.
    scheduling_mode = !passive;
    p->registerCommand(123, "MakeReservationCmd", CommandDriver<MakeReservationCommand>::run);
    negotiator_register_reservation_query(p);
    negotiator_register_reservation_requests(p);
    negotiator_register_res_bind(p);
    // In passive mode the trigger class here answers 215. Otherwise the command is not registered
    // by this function, and negotiator_reservation_trigger() is the way in for a handler
    // elsewhere.
    if (passive)
        p->registerCommand(215, "CmStepCommand", CommandDriver<ReservationTrigger>::run);
}
