// The occurrence range of a recurring reservation within a query window, as the long
// reservation listing of qvqres shows it.
#ifndef QV_COMMANDS_RESERVATION_OID_H
#define QV_COMMANDS_RESERVATION_OID_H

#include <ctime>

// reservation: a Reservation object (the library's). begin and end: the window (either may be
// NULL). Stores in *first the number of the first occurrence in the window and in *last the
// number of the last one (-2: the reservation has no end, -1: none starts before the end);
// returns *first, or -1 when no occurrence is in the window (or the arguments are not a
// window: a time below 1, an end before the begin; the outputs are then left alone). A
// one-time reservation gives 0 and 0. A schedule the library cannot read gives -1.
int CalculateOid(void* reservation, long* begin, long* end, int* first, int* last);
// The same, with now as the current time.
int CalculateOidAt(void* reservation, long* begin, long* end, int* first, int* last, time_t now);

#endif
