// Start-up recovery of the schedd: the reservation queue and the job queue are read back
// before any listener opens.
//
// The job queue scan rebuilds every stored job (a job whose record cannot be decoded is
// reported by its key and skipped; its records and spool files stay untouched), the
// orphaned job files are removed, every job enters the trees with its steps marked as not
// yet counted for their job, the startds of each step that was under way are asked for its
// status (job command 55), the startds of a step that ended get job command 17, status
// updates that were stored but not applied are applied on worker threads, and last every
// step goes back through the step state machine in its stored state, so that a job whose
// steps have all ended is handed to termination.
//
// A queue that cannot be scanned at all ends the process with status 28 before anything of
// the spool is removed.
//
// A damaged job queue is never taken for an empty one (the job queue's open refuses or
// rebuilds it, see qvapi/job_queue.h). Besides:
//  - no job number at or below one that the spool's job files are named with is handed out
//    (the file names are read before the scan, so a job whose records were lost cannot
//    have its number given to another job);
//  - while a damaged copy of the job queue that lost records is kept in the spool
//    ("job_queue.pag.~N~"), no job file is removed (the files of the lost jobs are what an
//    administrator rebuilds them from), and when no job could be read from the queue but the
//    spool holds job files the process ends with status 28 instead of starting empty;
//  - a job queue whose files are both missing while the spool holds job files is not made
//    again empty: the queue's creation fails and the process ends with status 28.
#ifndef QV_SCHEDD_RECOVERY_H
#define QV_SCHEDD_RECOVERY_H

#include <string>

#include "qv/vector.h"
#include "qvapi/base/string.h"

class Job;
class QmDaemon;
class QmStep;
class ScheddStep;

// The job files of a spool directory: the names "job<number>" and "job<number>.<anything>"
// (job command files, executables, checkpoint files, partial uploads).
struct QmSpoolJobFiles {
    bool listed = false;       // the directory could be read
    int count = 0;
    int highest = 0;           // the highest job number among them, 0 when none
    std::string highestName;   // a file with that number
};
QmSpoolJobFiles qm_spool_job_files(const string& spool);

// The daemon members (QmDaemon::readReservationQueue, readJobQueue, ...) carry these out.
void qm_read_reservation_queue(QmDaemon* d);
void qm_read_job_queue(QmDaemon* d);
// The scan's callback: appends the job to spoolJobList of QmDaemon::theQmDaemon; nonzero.
int qm_job_from_spool(Job* job);
void qm_do_scan_queue_job(QmDaemon* d, Job* job);
void qm_requeue_all_steps(QmDaemon* d);

// ---- the step services recovery uses ----

// Asks the startds of the step for its status: verify (55) through QmDaemon::sendCommands.
void qm_verify_job_status(QmDaemon* d, ScheddStep* step);
// Worker thread body: applies the stored status of machine (a QvMachine*) to step (a
// ScheddStep* whose reference the thread owns).
void qm_start_job_status_command(void* step, void* machine);

#endif
