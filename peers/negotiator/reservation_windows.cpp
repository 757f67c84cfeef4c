// Reservation windows and the placement rules of the scheduling mode (reservation_windows.h).
#include "reservation_windows.h"

#include <algorithm>
#include <mutex>

#include "qvapi/base/dprintf.h"
#include "qvapi/reservation.h"
#include "reservation_store.h"
#include "sched_model.h"

namespace {

const int kScanSeconds = 7 * 86400;
const int kMaxOccurrences = 10000;
const size_t kMaxLogged = 10000;

bool canceled(Reservation* r, int index)
{
    for (int i = 0; i < r->canceled_occurrences.size(); i++)
        if (r->canceled_occurrences[i] == index)
            return true;
    return false;
}

// Falls back to the plain number of seconds when the time cannot be converted or formatted.
std::string when(time_t t)
{
    struct tm tmv;
    char buf[64];
    if (localtime_r(&t, &tmv) == nullptr || strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &tmv) == 0)
        return std::to_string(static_cast<long long>(t));
    return buf;
}

// Under sched_lock: the "not placed" lines already written (step, machine, reservation).
std::set<std::string>& logged()
{
    static std::set<std::string>* s = new std::set<std::string>;
    return *s;
}

// Is machine closed to a step that is not bound to its reservation? Which one, until when.
bool reserved(const ResvView& v, const std::string& machine, long long limit, std::string& rid, time_t& until)
{
    // The first match in id order wins, so the reservation logged need not be the one that ends
    // last. With now 1000 and limit 600, a window from 1599 closes the machine and one from 1600
    // does not; with limit 0 only an open window does.
    for (const auto& kv : v.byId) {
        const ResvView::Entry& e = kv.second;
        if (e.machines.count(machine) == 0)
            continue;
        for (const ResvWindow& w : e.windows) {
            bool open = w.from <= v.now && v.now < w.to;
            if (open || (limit > 0 && w.from < v.now + limit)) {
                rid = kv.first;
                until = w.to;
                return true;
            }
        }
    }
    return false;
}

// The filter outlives this call, so it copies id and limit and shares ownership of the view
// instead of referring to st. It writes to logged(), so it too must run under sched_lock.
MachineFilter unbound(const SchedStep& st, const std::shared_ptr<const ResvView>& view)
{
    std::string id = st.id;
    long long limit = st.wallClock;
    return [view, id, limit](const std::string& machine) {
        std::string rid;
        time_t until = 0;
        if (!reserved(*view, machine, limit, rid, until))
            return true;
        std::string key = id + "|" + machine + "|" + rid;
        // Emptying the set bounds its memory; the price is that lines already written may appear
        // once more.
        if (logged().size() > kMaxLogged)
            logged().clear();
        if (logged().insert(key).second)
            dprintfx(D_ALWAYS, "NEGOTIATOR: step %s not placed on %s: reserved by %s until %s.\n", id.c_str(),
                     machine.c_str(), rid.c_str(), when(until).c_str());
        return false;
    };
}

// Under the reservation lock: occurrences numbered per reservation (start -> number), so that
// later numbers are counted on from the nearest one instead of from the first occurrence.
struct Numbered {
    std::string schedule;
    int start = 0;
    std::map<time_t, int> known;
};
const size_t kKeptNumbers = 16;

std::map<std::string, Numbered>& numbered()
{
    static std::map<std::string, Numbered>* m = new std::map<std::string, Numbered>;
    return *m;
}

}  // namespace

// t must be an occurrence's start: the walk stops at the first start not before t without checking
// that they are equal, and the number is then kept under t.
int negotiator_res_index_at(Reservation* r, time_t t)
{
    const RecurringSchedule& rs = r->recurringSchedule();
    Numbered& k = numbered()[r->id.data()];
    // Numbers count from the first occurrence, so a new start or schedule under the same id makes
    // the known ones worthless.
    if (k.start != r->start_time || k.schedule != r->schedule.data()) {
        k.schedule = r->schedule.data();
        k.start = r->start_time;
        k.known.clear();
    }
    // The entry before upper_bound is the latest known start not after t. If number 3 is known and
    // t is two occurrences later, two steps give 5; if t itself is known, no step is taken.
    auto hit = k.known.upper_bound(t);
    int i;
    if (hit == k.known.begin()) {
        i = rs.indexAtTime(t);
    } else {
        --hit;
        time_t x = hit->first;
        i = hit->second;
        while (x != -1 && x < t && i <= RecurringSchedule::kMaxIndex) {
            x = rs.nextOccurrence(x);
            i++;
        }
        if (x == -1 || i > RecurringSchedule::kMaxIndex)
            i = -1;
    }
    if (i >= 0) {
        k.known[t] = i;
        // The earliest start goes first, which suits questions that move forward in time. It may
        // be the one just added; i is still returned.
        if (k.known.size() > kKeptNumbers)
            k.known.erase(k.known.begin());
    }
    return i;
}

std::vector<ResvWindow> negotiator_res_windows(Reservation* r, time_t from, time_t to, size_t most)
{
    std::vector<ResvWindow> out;
    if (!r->recurring) {
        // Windows are half-open: one from 100 to 200 does not overlap a range that begins at 200.
        time_t a = r->start_time, b = a + r->duration;
        if (a < to && from < b)
            out.push_back({a, b, -1});
        return out;
    }
    const RecurringSchedule& rs = r->recurringSchedule();
    if (!rs.valid())
        return out;
    time_t horizon = std::min<time_t>(to, from + kScanSeconds);
    // The search begins one duration before from, to catch an occurrence already running, and one
    // second earlier still, so that a start exactly on the bound is found. With from 1000 and
    // duration 300 it finds a start at 700, which the loop drops because it ends at 1000; a start
    // at 701 is kept.
    time_t t = rs.nextOccurrence(std::max<time_t>(r->start_time, from - r->duration) - 1);
    int index = t == -1 || t >= horizon ? -1 : negotiator_res_index_at(r, t);
    // Only the first number is looked up; later ones are counted along with t. Cancelled
    // occurrences are counted too, since they keep their numbers.
    for (int n = 0; index >= 0 && t != -1 && t < horizon && n < kMaxOccurrences && out.size() < most;
         n++, index++) {
        // An occurrence starting exactly at the expiration still counts.
        if (r->expiration != -1 && t > r->expiration)
            break;
        if (t + r->duration > from && !canceled(r, index))
            out.push_back({t, t + r->duration, index});
        t = rs.nextOccurrence(t);
    }
    return out;
}

// Copies what the filters need, so they can run later without the reservation lock. A reservation
// without windows still gets an entry, which keeps steps bound to it from being taken for unbound
// ones.
std::shared_ptr<const ResvView> negotiator_reservation_view(time_t now)
{
    auto v = std::make_shared<ResvView>();
    v->now = now;
    std::lock_guard<std::mutex> g(negotiator_res_lock());
    for (const auto& kv : negotiator_res_map()) {
        Reservation* r = kv.second;
        ResvView::Entry& e = v->byId[kv.first];
        for (int i = 0; i < r->machines.size(); i++)
            e.machines.insert(r->machines[i].data());
        // The open windows and the next one are all the rules look at.
        e.windows = negotiator_res_windows(r, now, now + kScanSeconds, 4);
    }
    return v;
}

std::vector<MachineFilter> negotiator_reservation_filters(const SchedStep& st,
                                                          const std::shared_ptr<const ResvView>& view)
{
    std::vector<MachineFilter> out;
    // Stays -1 when the step's id names no occurrence.
    int occurrence = -1;
    std::string rid = st.reservation.empty() ? std::string()
                                             : cut_occurrence_id(string(st.reservation.c_str()), occurrence).data();
    auto it = rid.empty() ? view->byId.end() : view->byId.find(rid);
    if (it == view->byId.end()) {
        out.push_back(unbound(st, view));
        return out;
    }
    // For a step bound to occurrence 3, an open window numbered 4 will do and one numbered 2 will
    // not.
    bool open = false;
    for (const ResvWindow& w : it->second.windows)
        open = open || (w.from <= view->now && view->now < w.to && (occurrence < 0 || w.index >= occurrence));
    if (open) {
        std::set<std::string> machines = it->second.machines;
        out.push_back([machines](const std::string& m) { return machines.count(m) != 0; });
    } else if (st.bindMethod == 8) {
        // This filter spares no reservation, not even the step's own: its machines are closed too
        // if the wall-clock limit reaches into its next window.
        out.push_back(unbound(st, view));
    }
    // Still empty for a bound step of another method with no fitting window open, which means it
    // is not placed now.
    return out;
}
