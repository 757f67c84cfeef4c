// Signals, reconfiguration, exit and the one shutdown path of the schedd.
#include <time.h>
#include <unistd.h>

#include <cstdio>

#if defined(QV_SANITIZE_BUILD)
#include <sanitizer/lsan_interface.h>
#endif

#include "fair_share_data.h"
#include "cm_contact.h"
#include "fair_share_hashtable.h"
#include "job_step.h"
#include "qm_daemon.h"
#include "history_file.h"
#include "qvapi/reservation.h"
#include "qm_job.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/printer.h"
#include "qvapi/fair_share.h"
#include "qvapi/job_queue.h"
#include "qvapi/paths.h"
#include "qvapi/sem_internal.h"
#include "qvapi/thread.h"
#include "schedd_job.h"
#include "schedd_step.h"

namespace {

// How long shutdown waits, at most, for what other threads hold: the ScheddShutdown message,
// the configuration lock (a transaction stuck on a silent peer holds a share of it) and the
// tree lock.
const int kShutdownMessageWaitMs = 10000;
const int kConfigLockWaitMs = 3000;
const int kTreeLockWaitMs = 2000;

long long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Takes s exclusively within limit_ms: true when taken.
bool timed_p(SemInternal* s, int limit_ms)
{
    Thread::ControlYield yield;
    long long end = now_ms() + limit_ms;
    for (;;) {
        if (s->try_p())
            return true;
        if (now_ms() >= end)
            return false;
        usleep(10000);
    }
}

void config_write_lock_traces_attempt(const char* label)
{
    dprintfx(D_LOCKING, "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n", label,
             SemaphoreConfig::state());
}

void config_write_lock_traces_got(const char* label)
{
    dprintfx(D_LOCKING, "%s: Got Configuration write lock, (Current state is %s)\n", label,
             SemaphoreConfig::state());
}

void config_unlock_trace(const char* label)
{
    dprintfx(D_LOCKING, "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n",
             label, SemaphoreConfig::state(), SemaphoreConfig::reader_count());
}

}  // namespace

void QmDaemon::handleSigterm()
{
    dprintfx(D_SCHEDD, "SIGTERM occurred, exiting.\n");
    shutdown();
}

void QmDaemon::handleSigquit()
{
    dprintfx(D_SCHEDD, "SIGQUIT occurred, exiting.\n");
    shutdown();
}

void QmDaemon::handleSigint()
{
    dprintfx(D_SCHEDD, "SIGINT occurred, exiting.\n");
    shutdown();
}

void QmDaemon::handleSighup()
{
    const char* label = "virtual void QmDaemon::handleSighup()";
    dprintfx(D_SCHEDD, "SIGHUP occurred. Rereading configuration files.\n");
    // Transactions run holding a share of the configuration lock: none runs while the
    // configuration changes under it.
    bool locked = QvNetProcess::theQvNetProcess != nullptr;
    if (locked) {
        config_write_lock_traces_attempt(label);
        Thread::ControlYield yield;
        SemaphoreConfig::p();
        config_write_lock_traces_got(label);
    }
    if (rereadConfiguration() != 0) {
        // The reader has logged the file and line; nothing of the new files is used.
        dprintfx(D_ALWAYS, "SIGHUP: the configuration files could not be read; the previous "
                           "configuration stays in force.\n");
    } else {
        if (FairShare::isOn && fairShareTable != nullptr)
            fairShareTable->update_all(label, 0);
        init_params();
        if (FairShare::isOn)
            FairShare::printData("Schedd::reconfig");
        // The tree dumps (written only when print_btree_info_schedd is true).
        char reservationDump[] = QV_PATH_SCHEDD_RESERVATION_DUMP;
        char stepDump[] = QV_PATH_SCHEDD_STEP_DUMP;
        print_Reservation(reservationDump);
        print_Step(stepDump);
        init_wakeup_timers();
    }
    if (locked) {
        SemaphoreConfig::v();
        config_unlock_trace(label);
    }
}

void QmDaemon::exit(int status)
{
    exitStatus = status;
    shutdown();
}

void QmDaemon::shutdown()
{
    const char* label = "void QmDaemon::shutdown()";
    int status = exitStatus;
    // A second caller (a signal during a shutdown) ends the process at once, with the status
    // stored by then.
    if (__atomic_exchange_n(&shuttingDown, 1, __ATOMIC_SEQ_CST) != 0) {
        fflush(nullptr);
        _exit(exitStatus);
    }
    dprintfx(D_ALWAYS, "%s shutting down now.\n", myName());

    // Tell the central manager and wait until the message went out or was given up, but not
    // for ever: a central manager that accepts and never reads must not hold the schedd. The
    // semaphore outlives a wait cut short (the transaction may still release it).
    {
        // A held queue would keep ScheddShutdown back for ever.
        qm_cm_hold_lift(this, "the schedd shuts down");
        Semaphore* sent = new Semaphore(0, 0, 0);
        bool done = true;
        if (queueCollector(new ScheddShutdownOutboundTransaction(sent)) != 0)
            done = timed_p(sent->implementation, kShutdownMessageWaitMs);
        if (done)
            delete sent;
        else
            dprintfx(D_ALWAYS, "shutdown: ScheddShutdown not delivered within %d seconds; going on.\n",
                     kShutdownMessageWaitMs / 1000);
    }

    // The configuration lock: this thread's share (when it has one) goes, then the lock is
    // taken for writing and kept until the process ends, so no transaction runs meanwhile.
    bool configHeld = true;
    if (QvNetProcess::theQvNetProcess != nullptr) {
        SemaphoreConfig::v();
        config_unlock_trace(label);
        config_write_lock_traces_attempt(label);
        configHeld = timed_p(SemaphoreConfig::implementation(), kConfigLockWaitMs);
        if (configHeld)
            config_write_lock_traces_got(label);
        else
            dprintfx(D_ALWAYS, "shutdown: the Configuration lock was not obtained within %d seconds "
                               "(a transaction is still running); going on.\n",
                     kConfigLockWaitMs / 1000);
    }

    // The framework stops its listeners from accepting and lets its main return; the end of
    // the process stays with this path.
    NetProcess::shutdown(status);

    int expected = 0;
    __atomic_compare_exchange_n(&statusListener.state, &expected, 2, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    // The listener thread notices the state at its next accept time-out; closing the socket
    // ends a pending accept at once.
    if (statusListener.socket != nullptr)
        statusListener.socket->close();

    // Steps and jobs out of both trees. Threads still running check shuttingDown.
    dprintfx(D_LOCKING, "%s: Attempting to get globalScheddTreeLock, value = %d\n", label,
             globalScheddTreeLock.value());
    bool treeHeld = timed_p(globalScheddTreeLock.implementation, kTreeLockWaitMs);
    if (treeHeld) {
        dprintfx(D_LOCKING, "%s: Got globalScheddTreeLock lock, value = %d\n", label,
                 globalScheddTreeLock.value());
        dprintfx(D_ALWAYS, "%s: schedd shutting down with %d jobs on the queue.\n", label,
                 ScheddJobTree.size());
        DprintfLinesHeld held;   // lines per job and step, written out in blocks
        while (ScheddJobTree.size() > 0) {
            ScheddJob* sj = ScheddJobTree.last();
            QmJob* job = sj->job;
            if (job != nullptr) {
                UiLink<Step>* cur = nullptr;
                for (Step* st = job->firstStep(cur); st != nullptr; st = job->nextStep(cur)) {
                    ScheddStep* ss = ScheddStepTree.remove(st->id().data());
                    if (ss != nullptr)
                        ss->rel_stepRef(label);
                }
            }
            ScheddJobTree.removeRecord(sj->jobId(), sj);
            sj->relRefTraced(label);
        }
        dprintfx(D_LOCKING, "%s: Releasing globalScheddTreeLock, value = %d\n", label,
                 globalScheddTreeLock.value());
        globalScheddTreeLock.v();
    } else {
        dprintfx(D_ALWAYS, "%s: schedd shutting down with %d jobs on the queue (the trees are in use; "
                           "they are left as they are).\n",
                 label, ScheddJobTree.size());
    }

    // The spool queues are closed only when no transaction can be inside them; otherwise they
    // stay open and the next start rebuilds them.
    if (jobQueue != nullptr) {
        if (configHeld) {
            dprintfx(D_LOCKING, "%s: Attempting to lock Job Queue Database for write, value = %d\n", label, 1);
            dprintfx(D_LOCKING, "%s: Got Job Queue Database write lock, value = %d\n", label, 0);
            JobQueue* q = jobQueue;
            jobQueue = nullptr;
            delete q;
        } else {
            dprintfx(D_ALWAYS, "%s: the job queue is left open; the next start checks it.\n", label);
        }
    }

    dprintfx(D_LOCKING, "RES: %s: Attempting to get globalScheddReservationTreeLock, value = %d\n",
             label, globalScheddReservationTreeLock.value());
    globalScheddReservationTreeLock.p();
    dprintfx(D_LOCKING, "RES: %s: Got globalScheddReservationTreeLock lock, value = %d\n", label,
             globalScheddReservationTreeLock.value());
    dprintfx(D_ALWAYS, "RES: %s: schedd shutting down with %d reservations on the queue.\n", label,
             ScheddReservationTree.size());
    while (ScheddReservationTree.size() > 0) {
        Reservation* r = ScheddReservationTree.remove(ScheddReservationTree.lastId());
        if (r != nullptr)
            r->rel_ref(label);
    }
    dprintfx(D_LOCKING, "RES: %s: Releasing globalScheddReservationTreeLock, value = %d\n", label,
             globalScheddReservationTreeLock.value());
    globalScheddReservationTreeLock.v();

    if (reservationQueue != nullptr && configHeld) {
        dprintfx(D_LOCKING, "%s: Attempting to lock Job Queue Database for write, value = %d\n",
                 label, 1);
        dprintfx(D_LOCKING, "%s: Got Job Queue Database write lock, value = %d\n", label, 0);
        ReservationQueue* q = reservationQueue;
        reservationQueue = nullptr;
        delete q;
    }

    if (fairShareQueue != nullptr && configHeld) {
        if (fairShareTable != nullptr)
            fairShareTable->update_all(label, 0);
        dprintfx(D_LOCKING, "%s: Attempting to lock Job Queue Database for write, value = %d\n",
                 label, 1);
        dprintfx(D_LOCKING, "%s: Got Job Queue Database write lock, value = %d\n", label, 0);
        // The table follows the field: clear it before the queue goes.
        FairShareQueue* q = fairShareQueue;
        fairShareQueue = nullptr;
        delete q;
    }

    // The history files are closed under their locks.
    qm_delete_history_files(this);

    dprintfx(D_ALWAYS, "Shutdown completed. Exiting now.\n");

    Printer* p = Printer::defPrinter();
    if (p != nullptr) {
        if (status != 0)
            p->dumpLogsToFile();
        p->disablePrint();
    }
    fflush(nullptr);
#if defined(QV_SANITIZE_BUILD)
    // _exit skips the leak checker that a normal exit runs: run it here, so that a sanitizer
    // build reports what the daemon leaked (and ends with a failure when it did).
    __lsan_do_leak_check();
#endif
    // Threads of the framework, the queues and the timers are still running: end the process
    // without running static destructors under them.
    _exit(status);
}
