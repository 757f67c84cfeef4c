// The clients' change and remove requests of the central-manager stand-in (both modes):
// ChangeReservation (232, reservation_change.cpp) and RemoveReservation (233,
// reservation_remove.cpp), records of qvapi/reservation_change_wire.h. The caller is the
// MUNGE user of the connection: the reservation's owner or an administrator may change or
// remove it; a new owner is an administrator's change only; a new owning group must be one of
// the owner's groups unless an administrator asks; "all" from another user means that
// user's own reservations. A refusal answers a negative code and changes nothing. Each
// change goes to the reservation's schedd as ChangeReservationCmd (124), each removal as
// RemoveReservationCmd (125: type 0 the whole reservation, type 1 cancelled occurrences).
//
// Logged:
//   "NEGOTIATOR: received ChangeReservation (232) from <user> for <id>: <items>."
//      (<items>: "{code, value}" in the order received, blank-separated)
//   "NEGOTIATOR: ChangeReservation for <id>: reply <rc> <why>."
//   "NEGOTIATOR: received RemoveReservation (233) from <user>: reply <rc>, removed [<ids>],
//      canceled [<id> <k,..>; ..] <why>."
#ifndef QV_NEGOTIATOR_RESERVATION_REQUESTS_H
#define QV_NEGOTIATOR_RESERVATION_REQUESTS_H

class QvNetProcess;

void negotiator_register_reservation_requests(QvNetProcess* p);
// The two handlers' registrations (called by the one above).
void negotiator_register_reservation_change(QvNetProcess* p);
void negotiator_register_reservation_remove(QvNetProcess* p);

#endif
