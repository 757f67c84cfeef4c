// The reservation query of the client API (inside the library: api.cpp hands query type 7 to
// these functions). QueryReservations (211) goes to the central manager; the answer is a list
// of Reservation objects, each with its current occurrence (code 3842).
#ifndef QV_CLIENT_RESERVATION_QUERY_CLIENT_H
#define QV_CLIENT_RESERVATION_QUERY_CLIENT_H

#include <string>
#include <vector>

class ApiProcess;
class QueryParms;
class Reservation;

// Asks the central manager (host: another one than the configured) and appends the answer's
// reservations (one reference each) to out. 0, or a negative QV_API_* code with failure set.
int qv_reservation_fetch(ApiProcess* p, QueryParms* parms, const char* host, std::vector<Reservation*>& out,
                         std::string& failure);
// Drops the references of the list and empties it.
void qv_reservation_free(std::vector<Reservation*>& list);

#endif
