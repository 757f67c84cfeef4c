// Reservations kept by the central-manager stand-in (both modes), in memory: MakeReservationCmd
// (123) from a schedd, and the reservation triggers of CmStepCommand (215):
//   124 RID [start=+S|-S] [duration=S] [add=H] [drop=H] [users=U,..] [occurrence=K]
//   125 RID | 125 RID K,.. | 125 RID current
//   126 STEP RID [4|8]          (an empty RID unbinds)
//   131 SCHEDD                  (SendAllReservationsCmd with that schedd, administrators only)
// Each change goes to the reservation's schedd as ChangeReservationCmd (124),
// RemoveReservationCmd (125) or JobBindCmd (126), retried until the schedd took it.
#ifndef QV_NEGOTIATOR_RESERVATIONS_H
#define QV_NEGOTIATOR_RESERVATIONS_H

#include <string>
#include <vector>

class InboundTransAction;
class Reservation;
class QvNetProcess;

// Registers 123 (and, without the scheduling mode, 215 for the reservation triggers).
void negotiator_register_reservations(QvNetProcess* p, bool passive);

// A trigger of CmStepCommand with code 124, 125 or 126: true with the reply in reply (0
// queued to the schedd, -3 not permitted, -6 no such reservation, -1 bad arguments); false
// for any other code.
bool negotiator_reservation_trigger(InboundTransAction* t, int code, const std::string& id,
                                    const std::vector<std::string>& args, int& reply);

// Copies of the reservations whose id names schedd (the caller discards them).
std::vector<Reservation*> negotiator_reservations_of(const std::string& schedd);
// A schedd's reservation that this central manager neither holds nor removed is taken over
// (true: the map keeps r's reference); otherwise false and r stays the caller's.
bool negotiator_adopt_reservation(Reservation* r);

#endif
