// Accounting summaries over job history files.
//
// qvsummary() reads one history file (a sequence of XDR records, each a job with the step
// that ended), keeps the jobs the selection lets through and adds them to the report tables
// of the sections asked for; display_lists() prints those tables. With the long form the
// record callback prints each job as it is read instead.
//
// Tables: one per section, a row per name sorted by name (date sections by date) and a TOTAL
// row. The resource report shows Jobs, Steps, Job Cpu and Wall Clock; the throughput reports
// the average, maximum or minimum queue time (start - queue) and run time (completion - start).
// Report bit 1 ("numeric") prints seconds instead of HH:MM:SS.
#ifndef QVAPI_SUMMARY_H
#define QVAPI_SUMMARY_H

class Job;

// Report bits.
enum {
    QV_SUM_NUMERIC = 1,
    QV_SUM_RESOURCE = 2,
    QV_SUM_AVG = 4,
    QV_SUM_MAX = 8,
    QV_SUM_MIN = 16
};
// Section bits.
enum {
    QV_SEC_USER = 1,
    QV_SEC_GROUP = 2,
    QV_SEC_CLASS = 4,
    QV_SEC_ACCOUNT = 8,
    QV_SEC_UNIXGROUP = 16,
    QV_SEC_DAY = 32,
    QV_SEC_WEEK = 64,
    QV_SEC_MONTH = 128,
    QV_SEC_JOBID = 256,
    QV_SEC_JOBNAME = 512,
    QV_SEC_ALLOCATED = 1024
};

// Prints one job as read: detail 2 the job and its step, 3 also each machine's usage.
typedef void (*QvSummaryFormat)(Job* job, int detail);
void format(Job* job, int detail);

// Reads file (empty or null: the local HISTORY file of the configuration). Filters (null: any):
// group (Quorvane group), unixGroup (the owner's Unix group in the local databases), user,
// cls, allocated / allocatedDomain (a machine of the step by either name), job ("host.jobid"
// or a step id). Dates (0: open): the queue time within [sFrom, sTo], the completion time
// within [eFrom, eTo]. maxName: names are shown with at most this many characters. longForm:
// fmt is called for every selected job and nothing is accumulated. Messages go through the
// default printer. 0 on success (a record that cannot be decoded, or a file cut inside its
// last record, is reported and skipped); -1 when the file cannot be read or is not a history
// file at all.
int qvsummary(const char* file, QvSummaryFormat fmt, int detail, const char* group, const char* unixGroup,
              const char* user, const char* cls, const char* allocated, const char* allocatedDomain,
              const char* job, int reportFlags, int sectionFlags, int sFrom, int sTo, int eFrom, int eTo,
              int maxName, int longForm);
// Prints the tables accumulated so far, then forgets them.
void display_lists();

// The local machine's domain (the text after the first dot of its full name; empty when it
// has none) into buf of len bytes. 0, or -1 when it does not fit.
int getDomain(char* buf, int len);

#endif
