// The three spool databases: creation at start-up, the error callbacks, and the start-up
// readers of the reservation and job queues.
#include <fcntl.h>
#include <sys/stat.h>

#include "qm_daemon.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/job_queue.h"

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

}  // namespace

QvError* QmDaemon::createJobQueue()
{
    mode_t old = umask(0);
    jobQueuePath = spool_dir + "/job_queue";
    QvError* err = nullptr;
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

void QmDaemon::setSpoolError(QmDaemon* d, const char* function, const char* path)
{
    dprintfx(D_ALWAYS,
             "DrainSchedd: spool access function %s failed, the spool filesytem %s is not "
             "available now.\n",
             function != nullptr ? function : "", path != nullptr ? path : "");
    if (d == nullptr)
        return;
    if (d->runState == 1 || d->runState == 2) {
        dprintfx(D_FULLDEBUG, "DrainSchedd: This Quorv_schedd has been drained already.\n");
        return;
    }
    const char* label = "static void QmDaemon::setSpoolError(QmDaemon*, const char*, const char*)";
    qv_write_lock(d->spoolErrorLock, label, "spoolErrorLock");
    bool first = !d->spoolFailure;
    if (first) {
        d->spoolFailure = true;
        d->spoolErrorFileSystem = path != nullptr ? path : "";
    }
    qv_release_lock(d->spoolErrorLock, label, "spoolErrorLock");
    if (!first) {
        dprintfx(D_FULLDEBUG, "DrainSchedd: This Quorv_schedd is being drained now.\n");
        return;
    }
    // The mail to the administrators and the self-drain belong to the run-state code.
    dprintfx(D_ALWAYS, "DrainSchedd: draining on a spool failure: not supported by this build.\n");
}

void QmDaemon::checkSpool(QmDaemon* d)
{
    if (d == nullptr || !d->spoolFailure)
        return;
    dprintfx(D_FULLDEBUG, "checkSpool: spool recovery: not supported by this build.\n");
}

void QmDaemon::readReservationQueue()
{
    const char* label = "void QmDaemon::readReservationQueue()";
    dprintfx(D_LOCKING, "RES: %s: Attempting to get globalScheddReservationTreeLock, value = %d\n",
             label, globalScheddReservationTreeLock.value());
    globalScheddReservationTreeLock.p();
    dprintfx(D_LOCKING, "RES: %s: Got globalScheddReservationTreeLock lock, value = %d\n", label,
             globalScheddReservationTreeLock.value());
    dprintfx(D_RESERVATION, "RES: Calling QmDaemon::readReservationQueue\n");
    // Reservations are not kept by this build: the scan only checks that the queue reads.
    int rc = reservationQueue != nullptr
                 ? reservationQueue->scan(
                       [](const char*, const std::string&, void*) { return 1; }, nullptr)
                 : 0;
    if (rc == -1) {
        dprintfx(D_ALWAYS, "SPOOL ERROR: failed to read reservation data from spool due to spool "
                           "eror. \nThis process will exit now.\n");
        globalScheddReservationTreeLock.v();
        exit(28);
    }
    dprintfx(D_RESERVATION, "RES: %s: Reservation Queue scanned -- Data size = %lld, File size = %lld\n",
             label, reservationQueue != nullptr ? reservationQueue->dataSize() : 0LL,
             reservationQueue != nullptr ? reservationQueue->fileSize() : 0LL);
    dprintfx(D_LOCKING, "RES: %s: Releasing globalScheddReservationTreeLock, value = %d\n", label,
             globalScheddReservationTreeLock.value());
    globalScheddReservationTreeLock.v();
}

void QmDaemon::readJobQueue()
{
    // Rebuilding the jobs from the job queue comes with the start-up recovery code; this
    // build starts with an empty job tree and leaves the stored jobs untouched.
    if (jobQueue == nullptr)
        return;
    int rc = jobQueue->scanJobs([](SpoolJobRecord&, void*) { return 0; }, nullptr);
    if (rc == -1) {
        dprintfx(D_ALWAYS, "SPOOL ERROR: failed to read job data from spool due to spool error. "
                           "This process will exit now.\n");
        exit(28);
    }
    if (rc > 0)
        dprintfx(D_ALWAYS, "readJobQueue: recovery of stored jobs: not supported by this build.\n");
}
