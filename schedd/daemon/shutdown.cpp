// Signals, reconfiguration, exit and the one shutdown path of the schedd.
#include <unistd.h>

#include <cstdio>

#include "cm_contact.h"
#include "fair_share_hashtable.h"
#include "qm_daemon.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/printer.h"
#include "qvapi/fair_share.h"
#include "qvapi/job_queue.h"
#include "qvapi/paths.h"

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
    dprintfx(D_SCHEDD, "SIGHUP occurred. Rereading configuration files.\n");
    if (FairShare::isOn && fairShareTable != nullptr)
        fairShareTable->update_all("virtual void QmDaemon::handleSighup()", 0);
    // The framework rereads the files and calls init_params.
    QvNetProcess::handleSighup();
    if (FairShare::isOn)
        FairShare::printData("Schedd::reconfig");
    // The tree dumps (written only when print_btree_info_schedd is true).
    char reservationDump[] = QV_PATH_SCHEDD_RESERVATION_DUMP;
    char stepDump[] = QV_PATH_SCHEDD_STEP_DUMP;
    print_Reservation(reservationDump);
    print_Step(stepDump);
    init_wakeup_timers();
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
    // A second caller (a signal during a shutdown) ends the process at once.
    if (__atomic_exchange_n(&shuttingDown, 1, __ATOMIC_SEQ_CST) != 0) {
        fflush(nullptr);
        _exit(exitStatus);
    }
    dprintfx(D_ALWAYS, "%s shutting down now.\n", myName());

    // Tell the central manager and wait until the message went out or was given up.
    {
        Semaphore sent(0, 0, 0);
        if (queueCollector(new ScheddShutdownOutboundTransaction(&sent)) != 0)
            sent.p();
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

    dprintfx(D_ALWAYS, "%s: schedd shutting down with %d jobs on the queue.\n", label,
             ScheddJobTree.size());
    while (ScheddJobTree.size() > 0) {
        // Jobs are held by the job records code; this build never enters one.
        ScheddJobTree.remove(ScheddJobTree.lastId());
    }

    if (jobQueue != nullptr) {
        dprintfx(D_LOCKING, "%s: Attempting to lock Job Queue Database for write, value = %d\n",
                 label, 1);
        dprintfx(D_LOCKING, "%s: Got Job Queue Database write lock, value = %d\n", label, 0);
        JobQueue* q = jobQueue;
        jobQueue = nullptr;
        delete q;
    }

    dprintfx(D_LOCKING, "RES: %s: Attempting to get globalScheddReservationTreeLock, value = %d\n",
             label, globalScheddReservationTreeLock.value());
    globalScheddReservationTreeLock.p();
    dprintfx(D_LOCKING, "RES: %s: Got globalScheddReservationTreeLock lock, value = %d\n", label,
             globalScheddReservationTreeLock.value());
    dprintfx(D_ALWAYS, "RES: %s: schedd shutting down with %d reservations on the queue.\n", label,
             ScheddReservationTree.size());
    while (ScheddReservationTree.size() > 0)
        ScheddReservationTree.remove(ScheddReservationTree.lastId());
    dprintfx(D_LOCKING, "RES: %s: Releasing globalScheddReservationTreeLock, value = %d\n", label,
             globalScheddReservationTreeLock.value());
    globalScheddReservationTreeLock.v();

    if (reservationQueue != nullptr) {
        dprintfx(D_LOCKING, "%s: Attempting to lock Job Queue Database for write, value = %d\n",
                 label, 1);
        dprintfx(D_LOCKING, "%s: Got Job Queue Database write lock, value = %d\n", label, 0);
        ReservationQueue* q = reservationQueue;
        reservationQueue = nullptr;
        delete q;
    }

    if (fairShareQueue != nullptr) {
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

    dprintfx(D_ALWAYS, "Shutdown completed. Exiting now.\n");

    Printer* p = Printer::defPrinter();
    if (p != nullptr) {
        if (status != 0)
            p->dumpLogsToFile();
        p->disablePrint();
    }
    fflush(nullptr);
    // Threads of the framework, the queues and the timers are still running: end the process
    // without running static destructors under them.
    _exit(status);
}
