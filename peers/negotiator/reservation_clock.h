// The reservation clock of the central-manager stand-in (both modes): every second, and at
// each pass of the scheduling mode, each reservation's state is set (WAITING, ACTIVE,
// ACTIVE_SHARED with the SHARED mode, COMPLETE) and its ends are handled:
//   - a one-time reservation past its end, or a recurring one whose last occurrence before
//     its expiration ended: COMPLETE, RemoveReservationCmd (125) type 0 to its schedd with the
//     end as the actual end time, dropped here and remembered as removed, its steps unbound
//     (126 with an empty id);
//   - the end of an occurrence with another to come: ChangeReservationCmd (124) with that
//     next occurrence's record and its number as the selector;
//   - REMOVE_ON_IDLE while a window is open and no step bound to the reservation is idle or
//     running: 125 type 0 for a one-time reservation, type 1 with the current occurrence for
//     a recurring one.
// Logged:
//   "NEGOTIATOR: reservation <id> is <state>."
//   "NEGOTIATOR: reservation <id> occurrence <k> ended, next occurrence <n>."
//   "NEGOTIATOR: reservation <id> ended: removed."   (" idle: removed." for REMOVE_ON_IDLE)
#ifndef QV_NEGOTIATOR_RESERVATION_CLOCK_H
#define QV_NEGOTIATOR_RESERVATION_CLOCK_H

#include <ctime>

class Reservation;

// Starts the clock's thread.
void negotiator_start_reservation_clock();
// One tick of the clock at now (takes the reservation lock, then sched_lock).
void negotiator_reservation_tick(time_t now);

// Under the reservation lock: the first occurrence of r after occurrence `after` (-1: after
// now) that is not cancelled and starts before the expiration; its number, -1 for none
// (at most 10,000 occurrences are looked at). *start: its start.
int negotiator_res_next_occurrence(Reservation* r, int after, time_t now, time_t* start);

#endif
