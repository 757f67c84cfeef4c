// SendAllReservationsCmd (131) from the central-manager stand-in to a schedd: an empty first
// record; the schedd's reservations up to an integer element, each one this central manager
// neither holds nor removed taken over (a restarted central manager gets them back); then
// every reservation whose id names that schedd, the integer element -1 and the end of the
// record. The schedd holds its central-manager queues during 131, so EnableNegotiatorQueue
// (118) follows it. Logged:
//   "NEGOTIATOR: SendAllReservations with <schedd>: received <n>, adopted <n>, sent <n>."
// Made after the SendAllJobs exchange with a schedd (at the start, after its ResetCM) and on
// the trigger "131 SCHEDD".
#ifndef QV_NEGOTIATOR_RESERVATION_SYNC_H
#define QV_NEGOTIATOR_RESERVATION_SYNC_H

#include <string>

class QvConnection;

// 131 on conn, an open conversation with schedd (118 is the caller's); true when complete.
bool negotiator_sync_reservations(QvConnection& conn, const std::string& schedd);
// 131 and 118 on a connection of their own.
bool negotiator_sync_reservations_with(const std::string& schedd);

#endif
