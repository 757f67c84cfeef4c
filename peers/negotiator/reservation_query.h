// QueryReservations (211) of the central-manager stand-in (reservation_query.cpp).
#ifndef QV_NEGOTIATOR_RESERVATION_QUERY_H
#define QV_NEGOTIATOR_RESERVATION_QUERY_H

class QvNetProcess;

void negotiator_register_reservation_query(QvNetProcess* p);

#endif
