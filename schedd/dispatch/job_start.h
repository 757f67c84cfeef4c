// Start orders from the central manager (JobStart 3, ScaleAcrossDispatch 110) and the
// schedd's own refusal of a step: what the daemon object does is declared in qm_daemon.h;
// this header holds the helpers the rest of the schedd and the tests use.
#ifndef QV_SCHEDD_JOB_START_H
#define QV_SCHEDD_JOB_START_H

#include "transaction.h"

class QmDaemon;
class ScheddStep;

// Reads MAX_JOB_REJECT, ACTION_ON_MAX_REJECT, MAX_REJECT_HOLD_TYPE and QUEUE_RETRY_BACKOFF.
void qm_read_dispatch_params(QmDaemon* d);

// "<what>: not supported yet." once per name in the process (calls into work to come).
void qm_not_yet(const char* what);

#endif
