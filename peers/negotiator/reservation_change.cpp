// ChangeReservation (232): a client's change items applied, in order, to a working copy of the
// stored reservation (or of one occurrence of a recurring one: item 26, or an occurrence's
// id); only when every item applies and the result still fits (its machines known, up and
// free in its windows) does the copy replace the stored record and go to the schedd as
// ChangeReservationCmd (124). Replies: 0; -1 a malformed request; -2 not permitted; -3 not
// enough free machines; -4 a machine that cannot be reserved; -6 no such reservation; -7 no
// such idle job step; -18 items that cannot be applied together.
#include "reservation_requests.h"

#include <pwd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cm_helpers.h"
#include "command_driver.h"
#include "net_process.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/identity.h"
#include "qvapi/reservation.h"
#include "qvapi/reservation_api.h"
#include "qvapi/reservation_change_wire.h"
#include "reservation_store.h"
#include "reservation_windows.h"
#include "sched_model.h"
#include "stream.h"
#include "transaction.h"

namespace {

// Carries out a client's request to change a reservation. The command object decodes the id and
// the items, change() settles who is asking and finds the record, and apply() works the items into
// a copy, so that a refusal at any point leaves the stored record as it was. On success, still
// under the reservation lock, the copy takes the record's place in the map or is attached to it as
// one occurrence, and is sent on. Binding a job's steps and waking the scheduler wait until that
// lock is released.
const int kMinDuration = 60;
// Seconds a new start may lie in the past: at now = 1000 a start of 940 is accepted and 939
// refused.
const int kStartSlack = 60;
// Bounds the walk over cancelled occurrences, which runs under the reservation lock.
const int kMostSkipped = 1000;

// A default Outcome means success; a refusal's text goes both to the log and into the reply.
struct Outcome {
    int rc = 0;
    std::string why;
};

Outcome refuse(int rc, const std::string& why)
{
    return Outcome{rc, why};
}

bool has(const Vector<string>& v, const std::string& x)
{
    for (int i = 0; i < v.size(); i++)
        if (x == v[i].data())
            return true;
    return false;
}

// Looks in the growing list each time, so a name repeated within names is added once; the order of
// first appearance is kept.
void add_names(Vector<string>& to, const Vector<string>& names)
{
    for (int i = 0; i < names.size(); i++)
        if (!has(to, names[i].data()))
            to.insert(names[i]);
}

// Names that are not in the list are ignored. The result may be empty, which apply() refuses later
// for machines.
void drop_names(Vector<string>& from, const Vector<string>& names)
{
    Vector<string> kept;
    for (int i = 0; i < from.size(); i++)
        if (!has(names, from[i].data()))
            kept.insert(from[i]);
    from = kept;
}

Vector<string> unique(const Vector<string>& names)
{
    Vector<string> out;
    add_names(out, names);
    return out;
}

// Compares occurrence numbers, not start times.
bool canceled(Reservation* r, int index)
{
    for (int i = 0; i < r->canceled_occurrences.size(); i++)
        if (r->canceled_occurrences[i] == index)
            return true;
    return false;
}

// Under the lock: the occurrence of recurring r open now, else the next one not cancelled;
// -1 when there is none.
int current_occurrence(Reservation* r, time_t now, time_t& at)
{
    const RecurringSchedule& rs = r->recurringSchedule();
    // nextOccurrence gives a time strictly after its argument. Starting from now - duration finds
    // an occurrence still open: with duration 3600 and now 10000, one begun at 6401 is found,
    // while one begun at 6400 has just ended. The start_time - 1 bound keeps out schedule times
    // before the first start but lets start_time itself through.
    time_t t = rs.nextOccurrence(std::max<time_t>(now - r->duration, static_cast<time_t>(r->start_time) - 1));
    int index = t == -1 ? -1 : negotiator_res_index_at(r, t);
    for (int n = 0; t != -1 && index >= 0 && canceled(r, index) && n < kMostSkipped; n++) {
        t = rs.nextOccurrence(t);
        index = t == -1 ? -1 : negotiator_res_index_at(r, t);
    }
    // The cancelled test is repeated because the loop may have stopped at its limit on a cancelled
    // occurrence. An expiration of -1 means none, and an occurrence starting exactly at the
    // expiration still counts.
    if (t == -1 || index < 0 || canceled(r, index) || (r->expiration != -1 && t > r->expiration))
        return -1;
    at = t;
    return index;
}

// The schedule moved by shift minutes: its minute and hour must be single numbers and the
// occurrences stay on their days.
bool shift_schedule(const std::string& text, long long shift, std::string& out)
{
    std::istringstream in(text);
    std::vector<std::string> w;
    for (std::string x; in >> x;)
        w.push_back(x);
    // One or two digits only, so a field such as "*" or "0,30" is refused and the conversions
    // below always get a small number.
    auto digits = [](const std::string& s) {
        return !s.empty() && s.size() <= 2 && std::all_of(s.begin(), s.end(), [](char c) { return isdigit(c) != 0; });
    };
    if (w.size() != 5 || !digits(w[0]) || !digits(w[1]))
        return false;
    // Minutes since midnight, the first field being the minute. "30 22 * * 1" moved by 60 gives
    // 1410, written back as "30 23 * * 1"; moved by 90 it gives 1440 and is refused, because
    // crossing midnight would need the day fields changed too.
    long long at = std::stoll(w[1]) * 60 + std::stoll(w[0]) + shift;
    if (at < 0 || at >= 24 * 60)
        return false;
    out = std::to_string(at % 60) + " " + std::to_string(at / 60);
    for (size_t i = 2; i < w.size(); i++)
        out += " " + w[i];
    return true;
}

// The items that choose machines. A request may hold one of them at most, so adding and removing
// hosts takes two requests.
bool node_item(int code)
{
    switch (code) {
    case RSV_NODE_COUNT:
    case RSV_NODE_COUNT_SHIFT:
    case RSV_HOSTS:
    case RSV_HOSTS_ADD:
    case RSV_HOSTS_REMOVE:
    case RSV_JOBSTEP:
    case RSV_JOB_FILE:
    case RSV_MV_CNODES:
    case RSV_HOST_FILE:
        return true;
    default:
        return false;
    }
}

// The items that concern the whole reservation, not one occurrence.
bool whole_only(int code)
{
    switch (code) {
    case RSV_USERS:
    case RSV_USERS_ADD:
    case RSV_USERS_REMOVE:
    case RSV_GROUPS:
    case RSV_GROUPS_ADD:
    case RSV_GROUPS_REMOVE:
    case RSV_OWNER:
    case RSV_OWNER_GROUP:
    case RSV_BINDING:
    case RSV_EXPIRATION:
    case RSV_RECURRENCE:
        return true;
    default:
        return false;
    }
}

bool user_exists(const std::string& name)
{
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[1024];
    // getpwnam_r also returns 0 when no entry matches and then leaves found null, so both are
    // tested.
    return getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr;
}

// What apply() hands back beside its Outcome. work stays null when the refusal comes before the
// copy is made.
struct Change {
    Reservation* work = nullptr;   // the changed copy (the caller discards it on a refusal)
    int selector = -1;             // -1 the whole reservation, else the occurrence changed
    std::string bindJob;           // a submitted job whose steps are bound on success ("host.N")
    // 4 is firm and 8 is soft, as in the binding item.
    int bindMethod = 4;
};

// Under the lock: the items applied to a copy of r.
Outcome apply(Reservation* r, int occurrence, const std::vector<QvResvChangeItem>& items, bool admin,
              const std::string& who, Change& ch)
{
    const time_t now = time(nullptr);
    const std::string rid = r->id.data();
    // Settled from the id and the whole item list before any item is applied, so the place of the
    // one-occurrence item in the list does not matter.
    bool one = occurrence >= 0;
    for (const QvResvChangeItem& it : items)
        one = one || it.code == RSV_ONE_OCCURRENCE;
    int nodeItems = 0;
    for (const QvResvChangeItem& it : items) {
        nodeItems += node_item(it.code) ? 1 : 0;
        if (one && whole_only(it.code))
            return refuse(-18, "change item " + std::to_string(it.code) + " cannot be made for one occurrence");
    }
    if (nodeItems > 1)
        return refuse(-18, "more than one choice of machines");
    if (one && !r->recurring)
        return refuse(-18, rid + " is not a recurring reservation");
    Reservation* w = negotiator_res_copy(r);
    if (w == nullptr)
        return refuse(-1, "the reservation cannot be copied");
    // Handed over at once, so that each refusal from here on leaves the copy where the caller can
    // discard it.
    ch.work = w;
    if (one) {
        time_t at = -1;
        int k = occurrence;
        // An occurrence named in the id must exist in the schedule and not be cancelled; with only
        // the item given, the open or next occurrence is taken.
        if (k >= 0) {
            at = r->recurringSchedule().timeAtIndex(k);
            if (at == -1 || canceled(r, k))
                return refuse(-6, "no occurrence " + std::to_string(k) + " of " + rid);
        } else if ((k = current_occurrence(r, now, at)) < 0) {
            return refuse(-6, rid + " has no occurrence left");
        }
        // The copy becomes a one-time record of that occurrence. The tests of w->recurring below
        // then take the one-time path, so its start may move to a time that is not in the
        // schedule.
        w->recurring = 0;
        w->schedule = string();
        w->expiration = -1;
        w->start_time = static_cast<int>(at);
        w->occurrence = k;
        ch.selector = k;
    }
    // A positive value asks for exactly that many machines, and -2 for as many as are free.
    int wantCount = -1;          // machines to hold at the end (-1: the list as it is)
    bool groupChanged = false;
    for (const QvResvChangeItem& it : items) {
        const long long n = it.number;
        switch (it.code) {
        case RSV_START: {
            if (n < now - kStartSlack)
                return refuse(-18, "the new start has passed");
            if (w->recurring) {
                RecurringSchedule rs(w->schedule.data());
                // Asking from one second earlier returns n itself only when n is a time of the
                // schedule.
                if (rs.nextOccurrence(static_cast<time_t>(n) - 1) != n)
                    return refuse(-18, "the new start is not a time of the schedule");
            }
            w->start_time = static_cast<int>(n);
            break;
        }
        case RSV_START_SHIFT: {
            if (n < -(1LL << 24) || n > (1LL << 24))
                return refuse(-18, "the shift is too large");
            // The schedule text and start_time move by the same number of minutes, so the first
            // start stays in step with the schedule.
            if (w->recurring) {
                std::string moved;
                if (!shift_schedule(w->schedule.data(), n, moved))
                    return refuse(-18, "the schedule's occurrences cannot be moved by " + std::to_string(n) + " minutes");
                w->schedule = string(moved.c_str());
            }
            w->start_time += static_cast<int>(n * 60);
            break;
        }
        case RSV_DURATION:
        case RSV_DURATION_SHIFT: {
            // The item is in minutes, the record in seconds. From a duration of 3600 a shift of
            // -59 leaves 60, the least accepted; -60 leaves 0 and is refused.
            long long d = (it.code == RSV_DURATION ? 0 : w->duration) + n * 60;
            if (n < -(1LL << 24) || n > (1LL << 24) || d < kMinDuration || d >= (1LL << 30))
                return refuse(-18, "the duration would be less than a minute or too long");
            w->duration = static_cast<int>(d);
            break;
        }
        case RSV_NODE_COUNT:
        case RSV_NODE_COUNT_SHIFT: {
            // A shift counts from the machines now held: four machines and a shift of -2 give a
            // wantCount of 2, and a shift of -4 is refused.
            long long c = (it.code == RSV_NODE_COUNT ? 0 : w->machines.size()) + n;
            if (n < -(1LL << 20) || n > (1LL << 20) || c < 1)
                return refuse(-18, "the reservation would hold no machine");
            wantCount = static_cast<int>(c);
            break;
        }
        case RSV_HOSTS:
        case RSV_HOST_FILE:
            // The single word "free" makes every known machine a candidate. This holds for the
            // host list only; in a host file the word is taken as a machine name.
            if (it.names.size() == 1 && std::string(it.names[0].data()) == "free" && it.code == RSV_HOSTS) {
                Vector<string> all;
                for (const std::string& m : negotiator_res_startd_machines())
                    all.insert(string(m.c_str()));
                w->machines = all;
                wantCount = -2;   // whichever of them are free, at least one
            } else {
                // wantCount stays -1, so these exact machines are held or the request is refused;
                // none is replaced by another.
                w->machines = unique(it.names);
            }
            break;
        case RSV_HOSTS_ADD:
            add_names(w->machines, it.names);
            break;
        case RSV_HOSTS_REMOVE:
            drop_names(w->machines, it.names);
            break;
        case RSV_JOBSTEP:
        case RSV_JOB_FILE: {
            // Taken while the reservation lock is held. The reservation clock nests the two locks
            // in the same order; taking them the other way round could deadlock.
            std::lock_guard<std::mutex> g(sched_lock());
            auto st = sched_steps().find(it.text.data());
            if (st == sched_steps().end() || st->second.state != SchedState::Idle)
                return refuse(-7, std::string("no idle job step ") + it.text.data());
            if (!admin && st->second.owner != who)
                return refuse(-2, std::string("the job step ") + it.text.data() + " is not " + who + "'s");
            // A step without a node count is sized as one machine.
            wantCount = st->second.nodes > 0 ? st->second.nodes : 1;
            // With the present list emptied, the choice below starts afresh from all known
            // machines.
            w->machines.clear();
            // Only the job file item leads to a binding; the job step item just sizes the
            // reservation.
            if (it.code == RSV_JOB_FILE) {
                ch.bindJob = st->second.schedd + "." + std::to_string(st->second.job);
                ch.bindMethod = (w->mode & RESERVATION_SOFT_BINDING) != 0 ? 8 : 4;
            }
            break;
        }
        case RSV_USERS:
            w->users = unique(it.names);
            break;
        case RSV_USERS_ADD:
            add_names(w->users, it.names);
            break;
        case RSV_USERS_REMOVE:
            drop_names(w->users, it.names);
            break;
        case RSV_GROUPS:
            w->groups = unique(it.names);
            break;
        case RSV_GROUPS_ADD:
            add_names(w->groups, it.names);
            break;
        case RSV_GROUPS_REMOVE:
            drop_names(w->groups, it.names);
            break;
        case RSV_SHARED:
        case RSV_REMOVE_ON_IDLE: {
            if (n != 0 && n != 1)
                return refuse(-18, "a mode is switched on by 1 and off by 0");
            // The mode bit and the separate field hold the same fact, and the reservation clock
            // reads the fields, so both must change together.
            int bit = it.code == RSV_SHARED ? RESERVATION_SHARED : RESERVATION_REMOVE_ON_IDLE;
            w->mode = n ? (w->mode | bit) : (w->mode & ~bit);
            (it.code == RSV_SHARED ? w->shared : w->remove_on_idle) = static_cast<int>(n);
            break;
        }
        case RSV_OWNER:
            if (!admin)
                return refuse(-2, "only an administrator may give a reservation a new owner");
            if (!user_exists(it.text.data()))
                return refuse(-1, std::string("no user ") + it.text.data());
            w->owner = it.text;
            // The group is checked after the loop, so owner and group items may come in either
            // order.
            groupChanged = true;   // the owning group must be one of the new owner's
            break;
        case RSV_OWNER_GROUP:
            w->group = it.text;
            groupChanged = true;
            break;
        case RSV_MV_CNODES:
            return refuse(-18, "Meshvale compute nodes are not supported by this build");
        case RSV_BINDING:
            if (n != RESERVATION_FIRM_BINDING && n != RESERVATION_SOFT_BINDING)
                return refuse(-18, "the binding method must be 4 (firm) or 8 (soft)");
            // Both bits are cleared first, so exactly one binding method is set afterwards.
            w->mode = (w->mode & ~(RESERVATION_FIRM_BINDING | RESERVATION_SOFT_BINDING)) | static_cast<int>(n);
            break;
        case RSV_EXPIRATION:
            if (!w->recurring)
                return refuse(-18, "a one-time reservation has no expiration");
            w->expiration = static_cast<int>(n);
            break;
        case RSV_RECURRENCE: {
            if (!w->recurring)
                return refuse(-18, "a one-time reservation cannot become a recurring one");
            RecurringSchedule rs(it.text.data());
            // The first time at or after now becomes the new start; a schedule that is invalid or
            // has no time left is refused.
            time_t first = rs.valid() ? rs.nextOccurrence(now - 1) : -1;
            if (first == -1)
                return refuse(-18, std::string("the schedule \"") + it.text.data() + "\" never occurs");
            w->schedule = it.text;
            w->start_time = static_cast<int>(first);
            break;
        }
        // Already acted on before the loop; the case only keeps it from being refused as unknown.
        case RSV_ONE_OCCURRENCE:
            break;
        default:
            return refuse(-1, "unknown change item " + std::to_string(it.code));
        }
    }
    // An empty group passes, and an administrator may set a group the owner is not in.
    if (groupChanged && !w->group.empty() && !admin && !negotiator_res_in_group(w->owner.data(), w->group.data()))
        return refuse(-2, std::string("the group ") + w->group.data() + " is not one of " + w->owner.data() + "'s");
    // Tested after the loop because the start, the schedule and the expiration may each have been
    // changed by separate items.
    if (w->recurring && w->expiration != -1 && w->expiration <= w->start_time)
        return refuse(-18, "the expiration is not after the first occurrence");
    // The machines, known and free in the new windows (this reservation's own do not count).
    std::vector<std::string> all = negotiator_res_startd_machines();
    auto known = [&all](const std::string& m) { return std::find(all.begin(), all.end(), m) != all.end(); };
    if (wantCount != -1) {
        Vector<string> chosen;
        // Takes a machine while more are wanted; a negative wantCount sets no limit. The listed
        // machines are offered first, so a reservation keeps what it has: holding a, b, c, d and
        // wanting 2 it keeps a and b if they are free, and wanting 6 it keeps all four and adds
        // two.
        auto take = [&](const std::string& m) {
            if ((wantCount < 0 || chosen.size() < wantCount) && known(m) && !has(chosen, m) &&
                negotiator_res_machine_free(m, w, rid))
                chosen.insert(string(m.c_str()));
        };
        for (int i = 0; i < w->machines.size(); i++)
            take(w->machines[i].data());
        for (const std::string& m : all)
            take(m);
        // For "free" a single machine is enough; a positive count must be met in full.
        if (chosen.size() == 0 || (wantCount > 0 && chosen.size() < wantCount))
            return refuse(-3, "not enough free machines");
        w->machines = chosen;
    }
    if (w->machines.size() == 0)
        return refuse(-18, "the reservation would hold no machine");
    // Also covers a list no item touched: a longer duration or a new start can be refused because
    // a machine already held is taken by another reservation in the new window.
    for (int i = 0; i < w->machines.size(); i++) {
        std::string m = w->machines[i].data();
        if (!known(m))
            return refuse(-4, m + " cannot be reserved");
        if (!negotiator_res_machine_free(m, w, rid))
            return refuse(-3, m + " is not free then");
    }
    w->modified_by = string(who.c_str());
    w->modify_time = static_cast<int>(now);
    return Outcome{};
}

// Every step of the job bound to rid, in the model and at the schedd.
void bind_job(const std::string& job, const std::string& rid, int method)
{
    // The names are gathered under sched_lock and the messages sent after its release, so sending
    // does not hold up the scheduler's model.
    std::vector<std::string> steps;
    {
        std::lock_guard<std::mutex> g(sched_lock());
        for (auto& kv : sched_steps()) {
            // Matched by job, so all its steps are bound although the item named just one of them.
            if (kv.second.schedd + "." + std::to_string(kv.second.job) != job)
                continue;
            kv.second.reservation = rid;
            kv.second.bindMethod = method;
            kv.second.held = false;
            steps.push_back(kv.first);
        }
    }
    for (const std::string& s : steps)
        negotiator_res_send_bind(s, rid, method);
    dprintfx(D_ALWAYS, "NEGOTIATOR: job %s bound to reservation %s.\n", job.c_str(), rid.c_str());
    sched_trigger();
}

// Lookup, permission check, changes and replacement happen under one hold of the reservation lock,
// so the record cannot change between the check and the store. A caller without a name gets
// through only as an administrator.
Outcome change(InboundTransAction* t, const string& sent, const std::vector<QvResvChangeItem>& items)
{
    const bool admin = negotiator_res_caller_is_admin(t);
    const std::string who = negotiator_res_caller_name();
    if (who.empty() && !admin)
        return refuse(-2, "the caller is not known");
    int occurrence = -1;
    // Splits the occurrence number off the id, since the map is keyed by the bare reservation id.
    std::string rid = cut_occurrence_id(sent, occurrence).data();
    Change ch;
    Outcome out;
    {
        std::lock_guard<std::mutex> g(negotiator_res_lock());
        auto& map = negotiator_res_map();
        auto it = map.find(rid);
        if (it == map.end())
            return refuse(-6, "no reservation " + rid);
        Reservation* r = it->second;
        if (!admin && who != r->owner.data())
            return refuse(-2, who + " may not change " + rid + " of " + r->owner.data());
        out = apply(r, occurrence, items, admin, who, ch);
        if (out.rc == 0) {
            // Counted on the stored record first, so that it and the copy carry the same number
            // even when only one occurrence changes.
            r->update_count++;
            ch.work->update_count = r->update_count;
            if (ch.selector < 0) {
                // The map's reference moves from the old record to the copy. r may be gone after
                // the release and must not be used again.
                ch.work->get_ref("reservations");
                it->second = ch.work;
                r->rel_ref("reservations");
            } else {
                r->setFirstOccurrence(ch.work);
            }
            // Still under the lock, so no other change can come between storing this one and
            // handing it on.
            negotiator_res_send_change(ch.work, ch.selector);
        }
    }
    // Outside the reservation lock; bind_job takes sched_lock itself.
    if (out.rc == 0 && !ch.bindJob.empty())
        bind_job(ch.bindJob, rid, ch.bindMethod);
    // On a refusal the copy never reached the map, so it is discarded here.
    if (out.rc == 0)
        sched_trigger();
    else
        Element::discard(ch.work);
    return out;
}

// Runs one request: decode, change, reply. An empty item list is refused with -18 before any
// lookup.
class ChangeReservationRequest : public InboundTransAction {
public:
    ChangeReservationRequest(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~ChangeReservationRequest() override {}
    void do_command() override
    {
        QvStream& s = *stream;
        s.decode();
        string id;
        std::vector<QvResvChangeItem> items;
        bool ok = qv_route_change_request(s, id, items) && s.skiprecord();
        std::string list;
        for (const QvResvChangeItem& it : items)
            list += (list.empty() ? "" : " ") + qv_resv_item_text(it);
        dprintfx(D_ALWAYS, "NEGOTIATOR: received ChangeReservation (232) from %s for %s: %s%s.\n",
                 negotiator_res_caller_name().c_str(), id.data(), list.c_str(), ok ? "" : " (incomplete)");
        // A request that could not be read in full gets no reply; the connection is closed
        // instead.
        if (!ok) {
            status = 0;
            s.close_descriptor();
            return;
        }
        Outcome out = items.empty() ? refuse(-18, "no change was asked for") : change(this, id, items);
        dprintfx(D_ALWAYS, "NEGOTIATOR: ChangeReservation for %s: reply %d %s.\n", id.data(), out.rc, out.why.c_str());
        s.encode();
        string why(out.why.c_str());
        int rc = out.rc;
        if (!qv_route_resv_reply(s, rc, why) || !s.endofrecord(TRUE))
            status = 0;
    }
};

}  // namespace

void negotiator_register_reservation_change(QvNetProcess* p)
{
    p->registerCommand(QV_RESV_CHANGE_CODE, "ChangeReservation", CommandDriver<ChangeReservationRequest>::run);
}

// Registers the change and the removal commands together, so start-up code needs only this call.
void negotiator_register_reservation_requests(QvNetProcess* p)
{
    negotiator_register_reservation_change(p);
    negotiator_register_reservation_remove(p);
}
