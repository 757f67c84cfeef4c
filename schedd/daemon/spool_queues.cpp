// The three spool databases: creation at start-up, the error callbacks, and the start-up
// readers of the reservation and job queues.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "qm_daemon.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/job_queue.h"
#include "recovery.h"
#include "spool.h"

namespace {

// The constructor of Q on path with the schedd's flags and mode; null and *error set when
// the queue cannot be made. The file-creation mask is 0 while the files are created, so they
// get exactly mode 0660.
template <class Q>
Q* open_queue(QmDaemon* d, const string& path, void (*callback)(QmDaemon*, const char*),
              const char* text, const char* label, QvError** error)
{
    Q* q = nullptr;
    *error = nullptr;
    try {
        q = new Q(path.data(), O_RDWR | O_CREAT, 0660, callback, d);
    } catch (QvError* e) {
        *error = new QvError(1, 1, e, text, label);
    } catch (...) {
        *error = new QvError(1, 1, static_cast<QvError*>(JobQueue::err), text, label);
    }
    return q;
}

// A job queue of which both files are missing while the spool holds job files has lost its
// records: it is not made again empty (the files would be taken for orphans and removed,
// and their numbers handed out again). A new QvError, or null when the queue may be made.
QvError* refuse_missing_job_queue(const string& path, const string& spool, const char* text,
                                  const char* label)
{
    struct stat st;
    std::string pag = std::string(path.data()) + ".pag", dir = std::string(path.data()) + ".dir";
    if (lstat(pag.c_str(), &st) == 0 || errno != ENOENT || lstat(dir.c_str(), &st) == 0 || errno != ENOENT)
        return nullptr;
    QmSpoolJobFiles files = qm_spool_job_files(spool);
    if (files.count == 0)
        return nullptr;
    string why = string::format("%s is missing, but the spool %s holds %d job files (%s has the highest job "
                                "number, %d): the job queue is not made again empty. Remove the job files "
                                "to start with an empty queue.",
                                pag.c_str(), spool.data(), files.count, files.highestName.c_str(),
                                files.highest);
    JobQueue::err.set(EUCLEAN, why.data());
    return new QvError(1, 1, static_cast<QvError*>(JobQueue::err), text, label);
}

}  // namespace

QvError* QmDaemon::createJobQueue()
{
    mode_t old = umask(0);
    jobQueuePath = spool_dir + "/job_queue";
    QvError* err = refuse_missing_job_queue(jobQueuePath, spool_dir, "%s: Cannot create job queue.",
                                            "QvError* QmDaemon::createJobQueue()");
    if (err != nullptr) {
        umask(old);
        return err;
    }
    JobQueue* q = open_queue<JobQueue>(this, jobQueuePath, &QmDaemon::setJobQueueSpoolError,
                                       "%s: Cannot create job queue.",
                                       "QvError* QmDaemon::createJobQueue()", &err);
    if (q != nullptr) {
        jobQueue = q;
        jobQueueTimer.queues.insert(q);
    }
    umask(old);
    return err;
}

QvError* QmDaemon::createReservationQueue()
{
    mode_t old = umask(0);
    reservationQueuePath = spool_dir + "/reservation_queue";
    QvError* err = nullptr;
    ReservationQueue* q = open_queue<ReservationQueue>(
        this, reservationQueuePath, &QmDaemon::setReservatiohQueueSpoolError,
        "%s: Cannot create reservation queue.", "QvError* QmDaemon::createReservationQueue()",
        &err);
    if (q != nullptr) {
        reservationQueue = q;
        jobQueueTimer.queues.insert(q);
    }
    umask(old);
    return err;
}

QvError* QmDaemon::createFairShareQueue()
{
    mode_t old = umask(0);
    fairShareQueuePath = spool_dir + "/fair_share_queue";
    QvError* err = nullptr;
    FairShareQueue* q = open_queue<FairShareQueue>(
        this, fairShareQueuePath, &QmDaemon::setFairshareQueueSpoolError,
        "%s: Cannot create Fair Share queue.", "QvError* QmDaemon::createFairShareQueue()", &err);
    if (q != nullptr) {
        fairShareQueue = q;
        jobQueueTimer.queues.insert(q);
    }
    umask(old);
    return err;
}

void QmDaemon::setJobQueueSpoolError(QmDaemon* d, const char* function)
{
    if (d != nullptr)
        setSpoolError(d, function, d->jobQueuePath.data());
}

void QmDaemon::setReservatiohQueueSpoolError(QmDaemon* d, const char* function)
{
    if (d != nullptr)
        setSpoolError(d, function, d->reservationQueuePath.data());
}

void QmDaemon::setFairshareQueueSpoolError(QmDaemon* d, const char* function)
{
    if (d != nullptr)
        setSpoolError(d, function, d->fairShareQueuePath.data());
}

// The spool failure, the recovery check and the start-up readers live with the spool
// (spool.cpp) and the recovery (recovery.cpp).
void QmDaemon::setSpoolError(QmDaemon* d, const char* function, const char* path)
{
    qm_set_spool_error(d, function, path);
}

void QmDaemon::checkSpool(QmDaemon* d)
{
    qm_check_spool(d);
}

void QmDaemon::sendSpoolFailureMail(const char* path, const char* function)
{
    qm_send_spool_failure_mail(path, function);
}

void QmDaemon::sendSpoolRecoveryMail(const char* path)
{
    qm_send_spool_recovery_mail(path);
}

void QmDaemon::clearSpoolDirectory(Job* job, int force)
{
    qm_clear_spool_directory(this, job, force);
}

int QmDaemon::removeJobFilesFromSpool()
{
    return qm_remove_job_files_from_spool(this);
}

void QmDaemon::readReservationQueue()
{
    qm_read_reservation_queue(this);
}

void QmDaemon::readJobQueue()
{
    qm_read_job_queue(this);
}

int QmDaemon::jobFromSpool(Job* job)
{
    return qm_job_from_spool(job);
}

void QmDaemon::doScanQueueJob(Job* job)
{
    qm_do_scan_queue_job(this, job);
}

void QmDaemon::requeueAllSteps()
{
    qm_requeue_all_steps(this);
}
