// The reservation clock of the central-manager stand-in (reservation_clock.h).
#include "reservation_clock.h"

#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qvapi/base/dprintf.h"
#include "qvapi/reservation.h"
#include "qvapi/thread.h"
#include "reservation_store.h"
#include "reservation_windows.h"
#include "sched_model.h"

namespace {

// Moves reservations through their life from a thread that ticks about once a second. A tick holds
// the reservation lock and walks the map; for each record it finds the window open now, compares
// it with the occurrence last seen open, handles an end, then sets the state and applies removal
// on idle. The seen() table remembers open occurrences of recurring reservations between ticks,
// and finish() drops a record's entries from both map and table. The search for the next
// occurrence is also callable from outside.
const int kMaxOccurrences = 10000;
enum { kWaiting = 0, kActive = 2, kActiveShared = 3, kComplete = 5 };

const char* state_name(int s)
{
    switch (s) {
    case kWaiting: return "WAITING";
    case kActive: return "ACTIVE";
    case kActiveShared: return "ACTIVE_SHARED";
    case kComplete: return "COMPLETE";
    default: return "UNDEFINED";
    }
}

// The occurrence last seen open, per reservation (only the clock's thread uses it).
struct Seen {
    // -1 means no occurrence was open at the last look.
    int index = -1;
    time_t end = 0;
};

std::map<std::string, Seen>& seen()
{
    // Allocated once and never freed, so it stays usable while the process shuts down.
    static std::map<std::string, Seen>* m = new std::map<std::string, Seen>;
    return *m;
}

void set_state(Reservation* r, int state)
{
    // Returning early here keeps the log to real changes instead of one line per tick.
    if (r->state == state)
        return;
    r->state = state;
    dprintfx(D_ALWAYS, "NEGOTIATOR: reservation %s is %s.\n", r->id.data(), state_name(state));
}

// Under the reservation lock (takes sched_lock): does any step of the model name it?
bool has_bound_steps(const std::string& id)
{
    std::lock_guard<std::mutex> g(sched_lock());
    for (const auto& kv : sched_steps()) {
        const std::string& b = kv.second.reservation;
        // A binding may name a single occurrence; with that part cut off it counts for the whole
        // reservation.
        if (!b.empty() && cut_occurrence_id(string(b.c_str())).data() == id)
            return true;
    }
    return false;
}

// Under the reservation lock: r ends, erased from the map (it is the caller's iterator).
void finish(std::map<std::string, Reservation*>::iterator it, int end, const char* why)
{
    Reservation* r = it->second;
    // Copied because erasing the entry destroys the key, and the id is still needed afterwards.
    // The iterator is dead from then on, and the map's reference to r is released last.
    std::string id = it->first;
    set_state(r, kComplete);
    dprintfx(D_ALWAYS, "NEGOTIATOR: reservation %s %s: removed.\n", id.c_str(), why);
    negotiator_res_send_remove(id, negotiator_res_schedd_of(id), end, 0, Vector<int>());
    negotiator_res_map().erase(it);
    negotiator_res_removed().insert(id);
    seen().erase(id);
    negotiator_res_unbind_steps(id);
    r->rel_ref("reservations");
}

// Under the reservation lock: 124 with the record of occurrence index of r.
void send_occurrence(Reservation* r, int index, time_t start)
{
    // Writing the record out and reading it back gives a separate copy, so turning it into a
    // one-time record leaves r alone. If either step fails, nothing is sent.
    std::string body;
    if (!r->toSpoolBody(body))
        return;
    Reservation* c = Reservation::fromSpoolBody(body);
    if (c == nullptr)
        return;
    c->recurring = 0;
    c->start_time = static_cast<int>(start);
    c->occurrence = index;
    negotiator_res_send_change(c, index);
    Element::discard(c);
}

// One reservation; true when it was erased.
bool tick_one(std::map<std::string, Reservation*>::iterator it, time_t now)
{
    Reservation* r = it->second;
    std::string id = it->first;
    std::vector<ResvWindow> w = negotiator_res_windows(r, now, now + 1, 2);
    const ResvWindow* open = nullptr;
    // A window includes its start but not its end. open points into w and is valid only as long as
    // w is.
    for (const ResvWindow& x : w)
        if (x.from <= now && now < x.to && open == nullptr)
            open = &x;
    if (!r->recurring) {
        // With start 1000 and duration 600 the reservation still runs at 1599 and is finished at
        // 1600.
        time_t end = static_cast<time_t>(r->start_time) + r->duration;
        if (now >= end) {
            finish(it, static_cast<int>(end), "ended");
            return true;
        }
    } else {
        // finish() erases this entry, so s must not be touched after it; both calls below return
        // at once.
        Seen& s = seen()[id];
        // An end shows either as no open window or as a different one, so back-to-back occurrences
        // are caught: 3 was seen and 4 is open now.
        if (s.index >= 0 && (open == nullptr || open->index != s.index)) {
            int ended = s.index;
            // A late tick reports the planned end; a window that closed before its planned end
            // reports now.
            int end = static_cast<int>(std::min(now, s.end));
            s.index = -1;
            time_t start = 0;
            int next = negotiator_res_next_occurrence(r, ended, now, &start);
            if (next < 0) {
                finish(it, end, "ended");
                return true;
            }
            r->occurrence = next;
            dprintfx(D_ALWAYS, "NEGOTIATOR: reservation %s occurrence %d ended, next occurrence %d.\n", id.c_str(),
                     ended, next);
            send_occurrence(r, next, start);
        }
        if (open != nullptr) {
            s.index = open->index;
            s.end = open->to;
            r->occurrence = open->index;
        } else if (s.index < 0) {
            // Nothing is open and nothing was seen open: without this test a reservation with no
            // occurrence left would stay in the map.
            time_t start = 0;
            if (negotiator_res_next_occurrence(r, -1, now, &start) < 0) {
                finish(it, static_cast<int>(now), "ended");
                return true;
            }
        }
    }
    set_state(r, open == nullptr ? kWaiting : r->shared ? kActiveShared : kActive);
    if (open != nullptr && r->remove_on_idle && !has_bound_steps(id)) {
        if (!r->recurring) {
            finish(it, static_cast<int>(now), "idle");
            return true;
        }
        dprintfx(D_ALWAYS, "NEGOTIATOR: reservation %s occurrence %d idle: removed.\n", id.c_str(), open->index);
        Vector<int> v;
        v.insert(open->index);
        // Only this occurrence is cancelled; the reservation stays in the map for the later ones.
        r->canceled_occurrences.insert(open->index);
        negotiator_res_send_remove(id, negotiator_res_schedd_of(id), static_cast<int>(now), 1, v);
    }
    return false;
}

}  // namespace

void negotiator_reservation_tick(time_t now)
{
    std::lock_guard<std::mutex> g(negotiator_res_lock());
    std::map<std::string, Reservation*>& m = negotiator_res_map();
    for (auto it = m.begin(); it != m.end();) {
        // Fetched first because tick_one may erase it; erasing from a std::map leaves other
        // iterators valid.
        auto next = std::next(it);
        tick_one(it, now);
        it = next;
    }
}

namespace {

void clock_body(void*, void*)
{
    for (;;) {
        negotiator_reservation_tick(time(nullptr));
        // Lives to the end of the loop body, so it covers the sleep.
        Thread::ControlYield yield;
        sleep(1);
    }
}

}  // namespace

int negotiator_res_next_occurrence(Reservation* r, int after, time_t now, time_t* start)
{
    if (!r->recurring)
        return -1;
    const RecurringSchedule& rs = r->recurringSchedule();
    if (!rs.valid())
        return -1;
    time_t t;
    int index;
    // With a known predecessor the search goes by number, otherwise by time, where an occurrence
    // starting exactly at now is not counted.
    if (after >= 0) {
        index = after + 1;
        t = rs.timeAtIndex(index);
    } else {
        t = rs.nextOccurrence(std::max<time_t>(now, static_cast<time_t>(r->start_time) - 1));
        index = t == -1 ? -1 : negotiator_res_index_at(r, t);
    }
    // Number and time advance together, one occurrence per round: after 4, with 5 cancelled, the
    // answer is 6. Times only grow, so the first one past the expiration ends the search. *start
    // is written only on success.
    for (int n = 0; t != -1 && index >= 0 && n < kMaxOccurrences; n++, index++) {
        if (r->expiration != -1 && t > r->expiration)
            return -1;
        bool canceled = false;
        for (int i = 0; i < r->canceled_occurrences.size(); i++)
            canceled = canceled || r->canceled_occurrences[i] == index;
        if (!canceled) {
            *start = t;
            return index;
        }
        t = rs.nextOccurrence(t);
    }
    return -1;
}

// The thread's body never returns, and each call starts another thread, so this is to be called
// once.
void negotiator_start_reservation_clock()
{
    char name[] = "negotiator reservation clock";
    Thread::start(ThreadAttrs::defaults(), clock_body, nullptr, nullptr, 0, name);
}
