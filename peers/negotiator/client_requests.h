// The job control requests of clients to the scheduling central manager: Cancel (39) from
// qvcancel and Hold (40) from qvhold (client_requests.cpp).
#ifndef QV_NEGOTIATOR_CLIENT_REQUESTS_H
#define QV_NEGOTIATOR_CLIENT_REQUESTS_H

class QvNetProcess;

// Registers 39, and 40 for clients (a schedd's ScheddHold keeps the handler registered
// before). Call after negotiator_register_scheduling.
void negotiator_register_client_requests(QvNetProcess* p);
// Priority (38), Favor (207), modify (35) and Preempt (208) of clients (step_requests.cpp);
// called by negotiator_register_client_requests.
void negotiator_register_step_requests(QvNetProcess* p);

#endif
