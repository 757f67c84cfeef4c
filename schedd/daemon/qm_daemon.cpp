// QmDaemon: construction, start-up hooks, the small overrides and the destructor.
#include "qm_daemon.h"

#include "history_file.h"

#include <signal.h>

#include <cstdint>
#include <cstring>

#include "fair_share_hashtable.h"
#include "job_start.h"
#include "job_step.h"
#include "qm_job.h"
#include "schedd_machine.h"
#include "schedd_payloads.h"
#include "spool.h"
#include "inbound_transactions.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/config_reader.h"
#include "qvapi/fair_share.h"
#include "qvapi/job_queue.h"
#include "qvapi/thread.h"

QmDaemon* QmDaemon::theQmDaemon = nullptr;

// ---- cluster settings ----

bool qm_have_cluster_config()
{
    return ConfigReader::process().isLoaded();
}

int qm_cluster_int(const char* keyword, int dflt)
{
    if (!qm_have_cluster_config())
        return dflt;
    return ConfigReader::process().getInt(keyword, dflt);
}

// ---- construction ----

QmDaemon::QmDaemon(int type)
    : QvNetProcess(type),
      globalScheddTreeLock(1, 0, 0),
      globalScheddReservationTreeLock(1, 0, 0),
      count_lock(1, 0, 0),
      ckpt_cleanup_lock(1, 0, 0),
      ScheddReservationTree(),
      fairShareTable(nullptr),
      ScheddStepTree(),
      ScheddJobTree(),
      statusListener(),
      sslListener(),
      contextTimer(1),
      jobQueueTimer(75),
      ckptCleanupTimer(0),
      exitStatus(0),
      spoolJobList(),
      jobQueuePath(),
      reservationQueuePath(),
      fairShareQueuePath(),
      runState(0),
      jobHistoryFile(nullptr),
      reservationHistoryFile(nullptr),
      jobQueue(nullptr),
      reservationQueue(nullptr),
      fairShareQueue(nullptr),
      sendResetCM(false),
      scheddDrainedBeforeSpoolError(false),
      spoolFailure(false),
      spoolErrorFileSystem(),
      spoolErrorLock(1, 0, 0),
      running_steps(0),
      starting_steps(0),
      pending_steps(0),
      idle_steps(0),
      state15_steps(0),
      held_steps(0),
      removed_steps(0),
      remove_pending_steps(0),
      completed_steps(0),
      notrun_steps(0),
      steps_received(0),
      steps_completed_reported(0),
      steps_removed_reported(0),
      steps_vacated_reported(0),
      steps_rejected_reported(0),
      shuttingDown(0),
      switchTableIndexCounter(0),
      switchTableIndexLock(1, 0, 0),
      sendResetCMLock(1, 0, 0),
      cmQueue(nullptr)
{
    theQmDaemon = this;
    Machine::_allocFcn = &QmDaemon::allocateMachine;
    Job::_allocFcn = &QmJob::createQmJob;
    Step::_allocFcn = &QmStep::createQmStep;

    fairShareTable = new FairShareHashtable("globalScheddFairShareHashtable");

    // The schedd's payloads of the hierarchical fan-out and the per-cluster attributes.
    JobStartOrder::_allocFcn = &ScheddJobStartOrder::allocDefault;
    HierJobCmd::_allocFcn = &ScheddJobCmd::allocScheddJobCmd;
    HierMasterPort::_allocFcn = &ScheddMasterPort::allocScheddMasterPort;
    context_factory()->add_context_allocator(76, &QmClusterAttribute::createNew);
    HierarchicalFailureIn::served = &qm_record_served;

    cmQueue = new CMStreamQueue(nullptr, 0);

    RemoteJobInboundTransaction::InboundRemoteJobList::init();
}

QmDaemon::~QmDaemon()
{
    if (cmQueue != nullptr) {
        // rel_ref traces "Machine Queue %s reference count decremented to %d"; a negative
        // count aborts and 0 deletes the queue.
        cmQueue->rel_ref("virtual QmDaemon::~QmDaemon()");
        cmQueue = nullptr;
    }
    contextTimer.update_interval(0);
    contextTimer.wait_till_inactive();
    jobQueueTimer.update_interval(0);
    jobQueueTimer.wait_till_inactive();
    ckptCleanupTimer.update_interval(0);
    ckptCleanupTimer.wait_till_inactive();
    // The fair-share table, the queues and the history files live until the process ends.
    if (theQmDaemon == this)
        theQmDaemon = nullptr;
}

// ---- start-up hooks ----

namespace {

// The texts of an error and its causes, one line each.
string error_lines(const QvError* e)
{
    string out;
    for (; e != nullptr; e = e->cause()) {
        out += e->text();
        if (out.length() == 0 || out.data()[out.length() - 1] != '\n')
            out += "\n";
    }
    return out;
}

}  // namespace

void QmDaemon::config()
{
    init_params();
    init_spool();

    if (FairShare::isOn)
        FairShare::printData("Schedd::config");

    QvError* err = createReservationQueue();
    if (err != nullptr) {
        string text = error_lines(err);
        dprintfx(D_ALWAYS, "RES: %s", text.data());
        delete err;
        if (qm_queue_open_failure_status(reservationQueuePath) == 28) {
            dprintfx(D_ALWAYS, "SPOOL ERROR: failed to read reservation data from spool due to spool "
                               "eror. \nThis process will exit now.\n");
            exit(28);
        }
        exit(1);
    }
    err = createJobQueue();
    if (err != nullptr) {
        string text = error_lines(err);
        dprintfx(D_ALWAYS, "%s", text.data());
        delete err;
        if (qm_queue_open_failure_status(jobQueuePath) == 28) {
            dprintfx(D_ALWAYS, "SPOOL ERROR: failed to read job data from spool due to spool error. "
                               "This process will exit now.\n");
            exit(28);
        }
        exit(1);
    }
    err = createFairShareQueue();
    if (err != nullptr) {
        string text = error_lines(err);
        dprintfx(D_ALWAYS, "%s", text.data());
        delete err;
        exit(1);
    }

    dprintfx(D_ALWAYS, "************************************************\n");
    dprintfx(D_ALWAYS, "**          QUORV_SCHEDD STARTING UP          **\n");
    dprintfx(D_ALWAYS, "************************************************\n");
    dprintfx(D_ALWAYS, "\n");
}

void QmDaemon::init_params()
{
    QvNetProcess::init_params();

    // A new configuration: the partner clusters are asked again (at start-up startThreads
    // asks, once the SSL environment is there).
    if (ConfigReader::globalConfigCount() > 1 && ssl_security != nullptr)
        requestRemoteCMContacts();

    // Job and reservation history files: made anew for the accounting bits now on.
    qm_renew_history_files(this);
    // Reject limits and machine-queue back-off of step dispatch (dispatch/job_start.cpp).
    qm_read_dispatch_params(this);

    // Multicluster TLS: the environment from the local cluster stanza, once (the listener
    // then serves it until the schedd ends).
    if (ssl_security == nullptr)
        initSslSecurity();
}

void QmDaemon::startThreads()
{
    readReservationQueue();
    readJobQueue();

    fairShareTable->setFairShareQueue(&fairShareQueue);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: fairShareQueue = %x, &fairShareQueue = %x\n",
             static_cast<unsigned int>(reinterpret_cast<uintptr_t>(fairShareQueue)),
             static_cast<unsigned int>(reinterpret_cast<uintptr_t>(&fairShareQueue)));
    if (!fairShareTable->readFairShareQueue()) {
        dprintfx(D_ALWAYS, "SPOOL ERROR: failed to read fairshare data from spool due to spool "
                           "error. This process will exit now.\n");
        exit(28);
    }

    NetProcess::startStreamConnectionThread();
    startStatusConnectionThread();
    if (ssl_security != nullptr)
        startSslConnectionThread();

    requestRemoteCMContacts();
    init_wakeup_timers();
    Thread::synchronize();
    resetCM();
}

int QmDaemon::statusPort()
{
    return qm_cluster_int("SCHEDD_STATUS_PORT", 9606);
}

void QmDaemon::startStatusConnectionThread()
{
    statusListener.port = statusPort();
    if (statusListener.service_name == nullptr)
        statusListener.service_name = strdup(ScheddStatusService);
    statusListener.socket_type = QV_SOCKET_STREAM;
    NetProcess::startStreamConnectionThread(&statusListener);
}

// QmDaemon::startSslConnectionThread is in schedd/multicluster/ssl_setup.cpp.

void QmDaemon::set_sigs()
{
    registerSignal(SIGQUIT);
    registerSignal(SIGINT);
    registerSignal(SIGTERM);
    registerSignal(SIGHUP);
    if (Thread::origin_thread != nullptr)
        Thread::origin_thread->ignore_signal(SIGPIPE);
}

// ---- small overrides ----

const char* QmDaemon::myName()
{
    return scheddName;
}

const char* QmDaemon::myDCEName()
{
    return scheddName_DCE;
}

const char* QmDaemon::netprocessService()
{
    return ScheddService;
}

int QmDaemon::netprocessStreamPort()
{
    return qm_cluster_int("SCHEDD_STREAM_PORT", 9605);
}

// The local machine record carries this daemon's log settings; they come from the
// configuration keywords SCHEDD_LOG, SCHEDD_DEBUG, MAX_SCHEDD_LOG, SCHEDD_LOG_BUFFER and
// TRUNC_SCHEDD_LOG_ON_OPEN, which the framework's getters read.
void QmDaemon::form_logfilename(string& name)
{
    QvNetProcess::form_logfilename(name);
}

string QmDaemon::get_debugflags()
{
    return QvNetProcess::get_debugflags();
}

int QmDaemon::get_max_log_size()
{
    return QvNetProcess::get_max_log_size();
}

int QmDaemon::get_max_logbuffer_size()
{
    return QvNetProcess::get_max_logbuffer_size();
}

int QmDaemon::get_trunc_on_open()
{
    return QvNetProcess::get_trunc_on_open();
}

QvConfig* QmDaemon::allocateConfig()
{
    // The schedd's configuration class comes with the configuration records; the framework
    // keeps the configuration it read.
    return QvNetProcess::allocateConfig();
}

void QmDaemon::do_sec_setup()
{
    QvNetProcess::do_sec_setup();
    // SECURITY_MECHANISM DCE (value 1) would ask for DCE delegation, which this build does
    // not have.
    string mech = ConfigReader::process().get("SECURITY_MECHANISM", "NONE");
    mech.toUpper();
    if (mech == "DCE")
        dprintfx(D_ALWAYS, "%s: initDceDelegMech: not supported by this build.\n", myName());
}

int QmDaemon::switchTableIndex()
{
    QV_WRITE_LOCK(switchTableIndexLock, "virtual int QmDaemon::switchTableIndex()");
    int index = switchTableIndexCounter++;
    QV_RELEASE_LOCK(switchTableIndexLock, "virtual int QmDaemon::switchTableIndex()");
    return index;
}

Machine* QmDaemon::allocateMachine()
{
    return ScheddMachine::allocate();
}

// ---- spool-move flag ----

void QmDaemon::pleaseSendResetCM()
{
    sendResetCMLock.p();
    sendResetCM = true;
    sendResetCMLock.v();
}

bool QmDaemon::doISendResetCM()
{
    sendResetCMLock.p();
    bool b = sendResetCM;
    sendResetCMLock.v();
    return b;
}

void QmDaemon::resetSendResetCM()
{
    sendResetCMLock.p();
    sendResetCM = false;
    sendResetCMLock.v();
}

// The record lookups (doFindStep, doGetStep, doFindJob, doDeleteJob, doGetJob) are in
// schedd_trees.cpp with the trees.
