// Job arrival: GetJobid (30), JobArrived (34) and the report of a new job to the central
// manager (JobArrived, 7).
//
// GetJobid hands out the next job number (the job queue's cluster number, kept across
// restarts). JobArrived receives the job, checks its owner against the authenticated caller
// (deCryption) and its job number against the numbers this schedd handed out, puts it into
// the trees and the job queue, receives its executables and job command file into the spool
// and reports it to the central manager. Each refusal is a reply of 0 on the stream and one
// log line.
//
// The job queue key of a local job is its job number, which must be a number this schedd
// handed out through GetJobid and which no other job uses: a submitter never chooses the
// names of the spool files it writes.
#ifndef QV_SCHEDD_JOB_ARRIVAL_H
#define QV_SCHEDD_JOB_ARRIVAL_H

#include "arrival_guard.h"
#include "qvapi/base/string.h"
#include "transaction.h"

class Credential;
class Job;
class QmDaemon;
class ScheddJob;
class ScheddStep;
class QvStream;

// JobArrived (7) to the central manager: the job, the ending integer element 9, and one int
// back. Retried on the central-manager queue up to maxAttempts times; then a ResetCM is
// queued and the report given up.
class JobArrivedOutboundTransaction : public OutboundTransAction {
public:
    // Takes a job reference on sj ("jobRef").
    JobArrivedOutboundTransaction(Job* j, ScheddJob* sj, int attempts = 0, int maxAttempts = 5);
    ~JobArrivedOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int) override;

    Job* job;               // the QmJob inside the ScheddJob (not counted: sj keeps it)
    ScheddJob* scheddJob;   // counted
    int attempts;
    int maxAttempts;
};

// The services of the trees and of the spool that job arrival and the starter exchanges
// use. The defaults are the daemon's own operations (insertJob, findStep, findJob,
// doDeleteJob, clearSpoolDirectory; terminateJob removes the job from the job queue and the
// trees); the job termination code may set its own terminateJob in their place.
struct QmArrivalServices {
    // Puts the job and its steps into the trees: 0, or non-zero when it cannot (a job of
    // that id is there already, the job is not a schedd job).
    int (*insertJob)(QmDaemon* d, Job* job, int flag);
    // The schedd step of that id with a reference taken for the caller (label), or null.
    ScheddStep* (*findStep)(QmDaemon* d, const string& id, const char* label);
    // The schedd job of that id with a job reference taken for the caller, or null.
    ScheddJob* (*findJob)(QmDaemon* d, const string& id);
    // Takes the job and its steps out of the trees (the job queue keeps it).
    int (*deleteJob)(QmDaemon* d, Job* job);
    // Removes the job from the job queue and from the trees.
    void (*terminateJob)(QmDaemon* d, Job* job, int h);
    // Removes the job's spooled files (executables, job command file).
    void (*clearSpoolDirectory)(QmDaemon* d, Job* job, int flag);
};
QmArrivalServices& qm_arrival_services();

// The bodies of the inbound transactions (their do_command). Status stays 1.
void qm_get_jobid_command(InboundTransAction* t);
void qm_job_arrived_command(InboundTransAction* t);

// Job numbers handed out through GetJobid and not yet used by an arrived job, the checks of
// what a submitter may set: arrival_guard.h.

// One XDR int in a record of its own, sent at once. The result of the end of record.
int qm_reply_int(QvStream& s, int value);

// The size trace around a job-queue write (D_SPOOL only): "(what)Writing to job Q" before,
// the data and file size changes since data0 and file0 after.
void qm_size_trace_before(const char* what);
void qm_size_trace_after(QmDaemon* d, const char* op, const char* what, long long data0, long long file0);

// Job arrival's take-over of the identity in the stream's DCE or NMSEC security context into
// the job's credential (nothing when the mechanism is not configured or the stream carries
// no token; credential_failure.cpp).
void qm_take_over_identities(QvStream& s, Credential* cred);

#endif
