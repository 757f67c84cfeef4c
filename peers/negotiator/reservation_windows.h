// The windows of the central-manager stand-in's reservations and what they mean for the
// placement of steps in the scheduling mode:
//   - a machine of a reservation whose window is open takes only the steps bound to it
//     (the SHARED mode changes only the state's name, ACTIVE_SHARED);
//   - an unbound step is not placed on a machine whose window is open or opens before now
//     plus the step's wall-clock limit (without one only open windows count), logged once
//     per step, machine and reservation with
//       "NEGOTIATOR: step <id> not placed on <machine>: reserved by <rid> until <time>.";
//   - a bound step runs only on its reservation's machines (a parallel step takes all its
//     machines there) while its occurrence is open: the one its id names, or a later one
//     when that was cancelled; an id without one takes any open window; a soft-bound step
//     (8) also runs outside the windows as an unbound step, a firm-bound one (4) waits;
//   - a step bound to a reservation this central manager does not hold is unbound here.
// Running steps are never stopped by a window.
#ifndef QV_NEGOTIATOR_RESERVATION_WINDOWS_H
#define QV_NEGOTIATOR_RESERVATION_WINDOWS_H

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class Reservation;
struct SchedStep;

struct ResvWindow {
    time_t from, to;
    int index;   // occurrence number; -1 for a one-time reservation
};

// Under the reservation lock: r's windows that overlap [from, to), without the cancelled
// occurrences and those after the expiration; at most 10,000 occurrences over at most one
// week after from; the first `most` of them.
std::vector<ResvWindow> negotiator_res_windows(Reservation* r, time_t from, time_t to, size_t most = 10000);

// Under the reservation lock: the number of r's occurrence that starts at t (an occurrence
// time), counted on from the last one numbered; -1 past RecurringSchedule::kMaxIndex.
int negotiator_res_index_at(Reservation* r, time_t t);

// What the pass needs of the reservations, taken before it takes sched_lock.
struct ResvView {
    struct Entry {
        std::set<std::string> machines;
        std::vector<ResvWindow> windows;   // the first ones open now or opening within the week
    };
    time_t now = 0;
    std::map<std::string, Entry> byId;
};
std::shared_ptr<const ResvView> negotiator_reservation_view(time_t now);

// Under sched_lock: the machine tests to try for the step, in order (none: not now).
using MachineFilter = std::function<bool(const std::string& machine)>;
std::vector<MachineFilter> negotiator_reservation_filters(const SchedStep& st,
                                                          const std::shared_ptr<const ResvView>& view);

#endif
