// RecurringJobArrived (171) at the central-manager stand-in: a job bound to a recurring
// reservation whose steps all ended, sent again by its schedd. The answer is the binding
// occurrence, the next occurrence after now that is not cancelled, then the int 1; in the
// scheduling mode the model's copy of the job's steps becomes Idle and bound to that
// occurrence ("h.N.r.K"). A reservation this central manager does not hold as a recurring
// one is answered with occurrence 1. Logged:
//   "NEGOTIATOR: job <id> bound to occurrence <k> of <rid>."
#ifndef QV_NEGOTIATOR_RECURRING_ARRIVAL_H
#define QV_NEGOTIATOR_RECURRING_ARRIVAL_H

#include <string>

class QvStream;

// The record after the header (the job, the ending integer); refuse: read, then the
// connection is closed unanswered. detail names the job; false when
// the exchange failed.
bool negotiator_recurring_job_arrived(QvStream& s, const std::string& schedd, bool refuse, std::string& detail);

#endif
