// RecurringJobArrived (171) to the central manager: a job bound to a recurring reservation
// starts over. The job, the ending integer element 9 and the end of the record go out; the
// central manager answers with the occurrence number the job is now bound to and an
// acknowledgement. Every step's reservation id is rewritten to name that occurrence. Up to
// five further attempts, then a ResetCM and the report is given up.
#ifndef QV_SCHEDD_RECURRING_JOB_H
#define QV_SCHEDD_RECURRING_JOB_H

#include "qvapi/base/string.h"
#include "transaction.h"

class Job;
class ScheddJob;

class RecurringJobArrivedOutboundTransaction : public OutboundTransAction {
public:
    // Takes a job reference on sj ("jobRef"), released by the destructor.
    RecurringJobArrivedOutboundTransaction(Job* j, ScheddJob* sj, int attempts = 0, int maxAttempts = 5);
    ~RecurringJobArrivedOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int) override;

    Job* job;               // the QmJob inside the ScheddJob (not counted: sj keeps it)
    ScheddJob* scheddJob;   // counted
    int attempts;
    int maxAttempts;
};

// The reservation id of the occurrence: everything before the last 'r' of id, then "r." and
// the number ("h.7.r" and "h.7.r.2" give "h.7.r.5" for 5); position of that 'r' in loc (-1 none).
string qm_occurrence_reservation_id(const string& id, int occurrence, int& loc);

#endif
