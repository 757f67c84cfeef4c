// The schedd's spool: the per-job files in the spool directory, the failure of the spool
// file system (the administrators' mails, the self-drain and the resume when the spool can
// be used again), the orphaned-file clean-up after a restart and the compaction of the spool
// databases.
//
// Per-job files, named from the spool directory and the job's job queue key (spool_names.h):
//     job%06d.jcf          the user's job command file
//     job%06d.ickpt.%d     executable i (i: the step's position in the job)
//     job%06d.ckpt.%d      checkpoint file i
// The queue files job_queue.dir and job_queue.pag match "job*" too and are never removed
// by the clean-up.
//
// The daemon's spool members (QmDaemon::setSpoolError, checkSpool, clearSpoolDirectory,
// removeJobFilesFromSpool, JobQueueTimer::IntervalAction) are carried out by the functions
// below.
#ifndef QV_SCHEDD_SPOOL_H
#define QV_SCHEDD_SPOOL_H

#include <functional>
#include <string>
#include <vector>

#include "qvapi/base/string.h"
#include "spool_names.h"
#include "transaction.h"

class Job;
class Step;
class JobQueue;
class JobQueueTimer;
class QmDaemon;
class ScheddJob;

// The names the schedd's mails and messages give: this host (the daemon's host name, else
// the system's) and this program.
string qm_host_name();
const char* qm_program_name();

// ---- spool failure ----

// Failures and recoveries closer together than this (seconds) are one failure episode: the
// administrators get one failure mail and one recovery mail for it, however often the
// spool fails and recovers within it.
enum { kSpoolEpisodeQuiet = 3600 };

// A queue access failed: logs, and on the first failure while the schedd runs records it,
// mails the administrators (once per episode) and queues the self-drain. Later failures
// only log.
void qm_set_spool_error(QmDaemon* d, const char* function, const char* path);
// Every SCHEDD_INTERVAL: when a failure is recorded and all three queues are usable again,
// mails the administrators, clears the failure and resumes the schedd unless an
// administrator had drained it before the failure.
void qm_check_spool(QmDaemon* d);
// The two mails ("Quorvane Problem", "Quorvane Recovery") to every administrator.
void qm_send_spool_failure_mail(const char* path, const char* function);
void qm_send_spool_recovery_mail(const char* path);

// The self-drain (command 45) and the resume (command 46), run by the schedd's local queue
// (in the process, no connection): QmDaemon::drainCommand(true) and resumeCommand(), with
// the run-state transactions' configuration-lock exchange (run_state.cpp).
class DrainLocalScheddCommand : public OutboundTransAction {
public:
    DrainLocalScheddCommand() : OutboundTransAction(45, QV_SOCKET_STREAM) {}
    ~DrainLocalScheddCommand() override {}
    void do_command() override;
    void log_trans_start() override;
    void log_trans_end() override;

private:
    int hadControl = 0;
};

class ResumeLocalScheddCommand : public OutboundTransAction {
public:
    ResumeLocalScheddCommand() : OutboundTransAction(46, QV_SOCKET_STREAM) {}
    ~ResumeLocalScheddCommand() override {}
    void do_command() override;
    void log_trans_start() override;
    void log_trans_end() override;

private:
    int hadControl = 0;
};

// Queues t on the local queue of this schedd (made on first use; it owns t). 1 or 0.
int qm_queue_local_command(OutboundTransAction* t);
// Waits until the local queue has run everything queued so far (tests); 1 when idle.
int qm_local_queue_wait_idle(int timeout_ms);

// The exit status for a queue the daemon could not open: 28 when its database files are
// there but cannot be read as a queue, or its records are gone (a damaged spool, reported as
// the start-up scan reports an unreadable queue; the queue's error code EUCLEAN), 1 when it
// cannot be created at all.
int qm_queue_open_failure_status(const string& path);

// ---- per-job files ----

// The recurring-reservation marker of a step (1: the step belongs to a recurring
// reservation); set by the reservation code, null (no marker) until then.
extern int (*qm_step_recurring_marker)(Step* step);

// Removes the spool files of job. A job whose first step belongs to a recurring reservation
// keeps its executables and job command file unless force is nonzero.
void qm_clear_spool_directory(QmDaemon* d, Job* job, int force);
// Removes every "job*" file of the spool directory whose job queue key belongs to no job of
// spoolJobList (and to no job the scan had to skip). 0, or -1 when the directory cannot be
// searched (nothing is removed then).
int qm_remove_job_files_from_spool(QmDaemon* d);
// Also kept by the clean-up: the job queue keys of records the scan skipped.
void qm_set_kept_job_keys(const std::vector<int>& keys);


// ---- compaction ----

// The figures of one watched queue and the compression of it (returns the new file size).
struct QmQueueFigures {
    std::string path;
    int efficiency;
    long long fileSize;
    long long dataSize;
    std::function<long long()> compress;
};
// One run of the compaction timer over queues with the current interval I (ms) and the
// threshold T; returns the new interval (D_SPOOL lines as the timer logs them).
int qm_compaction_run(int interval, int threshold, std::vector<QmQueueFigures>& queues);
// The stored threshold of a new timer: 10 below 10, 90 above 90.
int qm_compaction_threshold(int t);
// JobQueueTimer::IntervalAction: the run above on the timer's queues, then update_interval.
void qm_job_queue_timer_action(JobQueueTimer* timer);

#endif
