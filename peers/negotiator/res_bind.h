// Binding job steps to reservations at the central-manager stand-in: BindSteps (qv_bind's
// request, qvapi/bind_api.h) and the bound steps of the reservation query's answers.
#ifndef QV_NEGOTIATOR_RES_BIND_H
#define QV_NEGOTIATOR_RES_BIND_H

class QvNetProcess;
class Reservation;

void negotiator_register_res_bind(QvNetProcess* p);

// Under the reservation lock (takes sched_lock): copy (the answer's copy of r) gets the steps
// of the model bound to r (3804) and the occurrence each belongs to (3830): the one its
// binding names, else the one current when it was bound here, else the copy's current
// occurrence (0 for a one-time reservation).
void negotiator_res_fill_bound(Reservation* r, Reservation* copy);

#endif
