// The central manager asks a schedd for all its jobs: SendAllJobs (25), then
// EnableNegotiatorQueue (118), which releases the schedd's hold on its queues to this
// central manager. Asked after the schedd's ResetCM, at the central manager's start of every
// schedd of the configuration, and on the first report (SendQvMachine) of a schedd whose jobs
// it has not asked for. The requests are made one at a time by a thread of their own, so the
// transaction that triggers one is answered at once.
#ifndef QV_NEGOTIATOR_SEND_ALL_JOBS_H
#define QV_NEGOTIATOR_SEND_ALL_JOBS_H

#include <string>

#include "qvapi/base/string.h"

// The scheduling mode fetches a schedd's jobs itself (its steps replace what it held of that
// schedd): with a fetcher set, the asks below go to it instead of the asking thread, with the
// same rules of when to ask. Set before the listener starts.
void negotiator_send_all_jobs_through(void (*fetch)(const std::string& schedd));

// Starts the asking thread (without a fetcher) and asks every schedd_host machine.
void negotiator_send_all_jobs_at_start();
// ResetCM from schedd: its jobs are asked for again.
void negotiator_send_all_jobs_after_reset(const string& schedd);
// A machine report from schedd: its jobs are asked for unless that was done (or is under way).
void negotiator_send_all_jobs_on_report(const string& schedd);

#endif
