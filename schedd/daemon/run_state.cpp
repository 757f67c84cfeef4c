// The run state: drain, flush and resume, the idle test, the configuration-lock exchange of
// the run-state transactions and CM_Notify (67).
#include "run_state.h"

#include "inbound_transactions.h"
#include "net_process.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/net_framework.h"
#include "qvapi/peer_identity.h"
#include "qvapi/records.h"
#include "qvapi/sem_internal.h"
#include "qvapi/thread.h"
#include "schedd_step.h"
#include "spool.h"

namespace {

// Administrator, master of this machine or current central manager: 0; otherwise the
// refusal line and 1.
int run_state_filter(InboundTransAction* t, const char* command)
{
    // May be null for an unidentified caller; both identity tests below accept null and answer
    // false, and the refusal line then prints "an unknown peer" and uid -1.
    const PeerIdentity* who = qm_caller_identity();
    QvNetProcess* p = QvNetProcess::theQvNetProcess;
    if (qm_caller_is_local_master(who) || qm_caller_is_current_cm(who))
        return 0;
    // The administrator test needs the process object and the transaction's stream; when either is
    // missing it is passed over and the command is refused.
    if (p != nullptr && t->stream != nullptr && p->verify_sec_admin(*t->stream))
        return 0;
    dprintfx(D_ALWAYS,
             "RUN_STATE: %s from %s (uid %d) refused: only an administrator, the master of this machine or "
             "the central manager may change the run state.\n",
             command, who != nullptr ? who->machine.data() : "an unknown peer",
             who != nullptr ? static_cast<int>(who->uid) : -1);
    return 1;
}

// Withdrawal of scale-across steps from their clusters. Scale-across steps exist only with
// multicluster, which this build does not carry: no step is marked, and the cluster calls
// are the multicluster code's.
bool step_is_scale_across(ScheddStep*) { return false; }
void tell_cluster_cms_removed(ScheddStep*) {}
void remove_all_step_clusters(ScheddStep*) {}

// Visits every step in ScheddStepTree under a shared hold on the tree, taking each step's own lock
// just while that step is looked at. Lock order is tree first, then step.
void withdraw_scale_across_steps(QmDaemon* d)
{
    static const char* const label = "void QmDaemon::drainCommand(bool)";
    dprintfx(D_LOCKING, "%s: Attempting to get share of globalScheddTreeLock, value = %d\n", label,
             d->globalScheddTreeLock.value());
    d->globalScheddTreeLock.pr();
    dprintfx(D_LOCKING, "%s: Got share of globalScheddTreeLock lock, value = %d\n", label,
             d->globalScheddTreeLock.value());
    // The path walks the live tree, so the shared hold has to last until the loop has ended.
    BT_Path p(&d->ScheddStepTree);
    for (ScheddStep* ss = static_cast<ScheddStep*>(p.locate_first()); ss != nullptr;
         ss = static_cast<ScheddStep*>(p.locate_next())) {
        ss->Lock(label);
        // An entry without a step record counts as state 0, which is not among the states that
        // keep a step in place.
        int st = ss->step != nullptr ? ss->step->state : 0;
        // States 1 to 8, 10, 12 and 19 keep the step where it is; states 0, 9 and 11, for example,
        // do not.
        bool keeps = (st >= 1 && st <= 8) || st == 10 || st == 12 || st == 19;
        if (step_is_scale_across(ss) && !keeps) {
            dprintfx(D_SCHEDD, "Remove scale-across step %s from all local clusters.\n",
                     ss->step != nullptr ? ss->step->step_id.data() : "");
            tell_cluster_cms_removed(ss);
            remove_all_step_clusters(ss);
        }
        ss->UnLock(label);
    }
    dprintfx(D_LOCKING, "%s: Releasing globalScheddTreeLock, value = %d\n", label,
             d->globalScheddTreeLock.value());
    d->globalScheddTreeLock.v();
}

// The drain, flush and resume commands call this after storing runState, so a timer woken here
// finds the new value. An interval of zero or less leaves the timer alone.
void wake_interval_timer(QmDaemon* d)
{
    if (d->contextTimer.interval() > 0)
        d->contextTimer.wakeup();
}

}  // namespace

// Gives the identity attached to the running thread. The result is null before threads are set up,
// when there is no current thread, or when the thread carries no identity, so callers must test
// it.
const PeerIdentity* qm_caller_identity()
{
    if (Thread::origin_thread == nullptr)
        return nullptr;
    Thread* t = Thread::origin_thread->current();
    return t != nullptr ? t->identity : nullptr;
}

// ---- who may send ----

bool qm_caller_is_local_master(const PeerIdentity* who)
{
    // All the conditions must hold together: an authenticated master daemon of another machine
    // fails on the host name, and an unauthenticated peer fails whatever it says its kind is.
    return who != nullptr && who->authenticated && who->kind == PEER_KIND_MASTER && who->isDaemon() &&
           qv_hostname_compare(who->machine.data(), qv_local_hostname()) == 0;
}

// Compares the caller with the central manager active at this moment, so the answer can change
// after a CM_Notify.
bool qm_caller_is_current_cm(const PeerIdentity* who)
{
    if (who == nullptr || !who->authenticated || who->kind != PEER_KIND_CM || who->transient)
        return false;
    // While no central manager is active the name is empty and no caller passes.
    const string& cm = qv_active_central_manager();
    return !cm.empty() && qv_hostname_compare(who->machine.data(), cm.data()) == 0;
}

// ---- the configuration-lock exchange ----

void qm_config_to_write(const char* label, int* hadControl)
{
    // Without a process object there is no lock to exchange, and hadControl is left unwritten;
    // qm_config_to_read makes the same test and returns before using it.
    if (QvNetProcess::theQvNetProcess == nullptr)
        return;
    // Precondition: the thread has the shared hold. It is given up first because the write lock
    // cannot be had while a shared hold remains. Between this release and the write lock another
    // thread may change the configuration, so values read earlier must be read again.
    SemaphoreConfig::v();
    dprintfx(D_LOCKING, "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n",
             label, SemaphoreConfig::state(), SemaphoreConfig::reader_count());
    dprintfx(D_LOCKING, "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n", label,
             SemaphoreConfig::state());
    *hadControl = Thread::loseControl();
    // Thread control has been given up before this wait; it comes back in qm_config_to_read, after
    // the shared hold is regained.
    SemaphoreConfig::p();
    dprintfx(D_LOCKING, "%s: Got Configuration write lock, (Current state is %s)\n", label,
             SemaphoreConfig::state());
}

// The counterpart of qm_config_to_write: gives up the write lock, waits for a shared hold, and
// takes thread control back last. It must be given the hadControl value which the earlier call
// stored.
void qm_config_to_read(const char* label, int hadControl)
{
    if (QvNetProcess::theQvNetProcess == nullptr)
        return;
    SemaphoreConfig::v();
    dprintfx(D_LOCKING, "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n",
             label, SemaphoreConfig::state(), SemaphoreConfig::reader_count());
    dprintfx(D_LOCKING, "LOCK: %s: Attempting to lock Configuration for read, (Current state is %s)\n", label,
             SemaphoreConfig::state());
    SemaphoreConfig::pr();
    dprintfx(D_LOCKING, "%s: Got Configuration read lock, (Current state is %s, shared locks = %d)\n", label,
             SemaphoreConfig::state(), SemaphoreConfig::reader_count());
    // Control is regained only if the thread had it before the exchange; otherwise the thread goes
    // on without it, as it came.
    if (hadControl)
        Thread::gainControl();
}

// Defines the pair of hooks for one class. The order is mirrored: the base part runs first at the
// start, so there is a shared hold to exchange, and last at the end, when the shared hold is back
// for it to give up. The class needs an int member hadControl, which carries the value from one
// hook to the other, and #Class puts its name into the trace labels.
#define QM_RUN_STATE_LOCKS(Class)                                                         \
    void Class::log_trans_start()                                                         \
    {                                                                                     \
        TransAction::log_trans_start();                                                   \
        qm_config_to_write("virtual void " #Class "::log_trans_start()", &hadControl);  \
    }                                                                                     \
    void Class::log_trans_end()                                                           \
    {                                                                                     \
        qm_config_to_read("virtual void " #Class "::log_trans_end()", hadControl);      \
        TransAction::log_trans_end();                                                     \
    }

QM_RUN_STATE_LOCKS(DrainInboundTransaction)
QM_RUN_STATE_LOCKS(ResumeInboundTransaction)
QM_RUN_STATE_LOCKS(FlushInboundTransaction)
QM_RUN_STATE_LOCKS(DrainLocalScheddCommand)
QM_RUN_STATE_LOCKS(ResumeLocalScheddCommand)

// CM_Notify takes the write lock before the framework's part of the hook. That part takes
// the shared hold, which cannot be had while this thread holds the write lock, so CM_Notify
// goes straight to the write lock and leaves the shared hold out; log_trans_end comes back
// to the shared hold, which the framework's part then gives up, as for the other five.
void CMnotifyInboundTransaction::log_trans_start()
{
    static const char* const label = "virtual void CMnotifyInboundTransaction::log_trans_start()";
    // With no process object just the base part runs; log_trans_end matches this, as
    // qm_config_to_read then returns at once.
    if (QvNetProcess::theQvNetProcess == nullptr) {
        TransAction::log_trans_start();
        return;
    }
    dprintfx(D_LOCKING, "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n", label,
             SemaphoreConfig::state());
    // Stored in the transaction because log_trans_end needs it to decide whether to take control
    // back.
    hadControl = Thread::loseControl();
    SemaphoreConfig::p();
    dprintfx(D_LOCKING, "%s: Got Configuration write lock, (Current state is %s)\n", label,
             SemaphoreConfig::state());
}

void CMnotifyInboundTransaction::log_trans_end()
{
    qm_config_to_read("virtual void CMnotifyInboundTransaction::log_trans_end()", hadControl);
    TransAction::log_trans_end();
}

// ---- filters ----

int DrainInboundTransaction::commandFilter() { return run_state_filter(this, "DrainSchedd"); }
int ResumeInboundTransaction::commandFilter() { return run_state_filter(this, "ResumeSchedd"); }
int FlushInboundTransaction::commandFilter() { return run_state_filter(this, "FlushSchedd"); }

// Narrower than run_state_filter: neither an administrator nor the present central manager is
// accepted here. 0 lets the command through, 1 refuses it.
int CMnotifyInboundTransaction::commandFilter()
{
    const PeerIdentity* who = qm_caller_identity();
    if (qm_caller_is_local_master(who))
        return 0;
    dprintfx(D_ALWAYS,
             "CM_NOTIFY: CM_Notify from %s refused: only the master daemon of this machine may name the central "
             "manager.\n",
             who != nullptr ? who->describe().data() : "an unknown peer");
    return 1;
}

// ---- the commands ----

void DrainInboundTransaction::do_command()
{
    qm_record_served(this, "DrainInboundTransaction");
    // The false argument marks a drain that was asked for by command and not caused by a spool
    // failure.
    if (QmDaemon::theQmDaemon != nullptr)
        QmDaemon::theQmDaemon->drainCommand(false);
}

void ResumeInboundTransaction::do_command()
{
    qm_record_served(this, "ResumeInboundTransaction");
    if (QmDaemon::theQmDaemon != nullptr)
        QmDaemon::theQmDaemon->resumeCommand();
}

void FlushInboundTransaction::do_command()
{
    qm_record_served(this, "FlushInboundTransaction");
    if (QmDaemon::theQmDaemon != nullptr)
        QmDaemon::theQmDaemon->flushCommand();
}

// The local form reads nothing from a stream: it reports success through status at once and drains
// with the spool failure argument set.
void DrainLocalScheddCommand::do_command()
{
    status = 1;
    if (QmDaemon::theQmDaemon != nullptr)
        QmDaemon::theQmDaemon->drainCommand(true);
}

// Resumes through the same resumeCommand as the inbound transaction, so both leave the same run
// state.
void ResumeLocalScheddCommand::do_command()
{
    status = 1;
    if (QmDaemon::theQmDaemon != nullptr)
        QmDaemon::theQmDaemon->resumeCommand();
}

// Reads a host name and makes it the central manager only if it is one of the configured ones. A
// failed read or an unknown name leaves the present central manager in place.
void CMnotifyInboundTransaction::do_command()
{
    qm_record_served(this, "CMnotifyInboundTransaction");
    stream->decode();
    status = stream->route(cm_name);
    if (!status) {
        dprintfx(D_ALWAYS, "CM_NOTIFY: Cannot receive CM name from master.\n");
        return;
    }
    stream->skiprecord();
    QmDaemon* d = QmDaemon::theQmDaemon;
    // Names are matched by host name comparison, and once one matches the rest are not compared.
    // An empty configured list refuses every name.
    bool configured = false;
    for (const string& n : qv_net_configured_central_managers())
        configured = configured || qv_hostname_compare(n.data(), cm_name.data()) == 0;
    if (!configured) {
        const string& now = qv_active_central_manager();
        dprintfx(D_ALWAYS, "CM_NOTIFY: %s is not a central manager of this cluster; the central manager stays %s.\n",
                 cm_name.data(), now.empty() ? "(none)" : now.data());
        return;
    }
    dprintfx(D_PERF, "@@@ CM_Notify\n");
    dprintfx(D_SCHEDD, "CM_NOTIFY: Received new central manager %s.\n", cm_name.data());
    if (d == nullptr)
        return;
    string name = cm_name;
    d->cmChange(name);
    d->updateCentralManager();
}

// ---- QmDaemon ----

bool QmDaemon::scheddIsIdle()
{
    static const char* const label = "QmDaemon::scheddIsIdle";
    dprintfx(D_LOCKING, "%s: Attempting to get share of count_lock, value = %d\n", label, count_lock.value());
    // The four counters are read under one shared hold, so they belong to the same moment. The
    // answer can be out of date as soon as the hold is released.
    count_lock.pr();
    dprintfx(D_LOCKING, "%s: Got share of count_lock, value = %d\n", label, count_lock.value());
    // One step in any of the four counts is enough: with 0 running, 1 pending, 0 starting and 0
    // awaiting removal the schedd is not idle.
    bool idle = running_steps == 0 && pending_steps == 0 && starting_steps == 0 && remove_pending_steps == 0;
    dprintfx(D_LOCKING, "%s: Releasing count_lock, value = %d\n", label, count_lock.value());
    count_lock.v();
    return idle;
}

int QmDaemon::drainCommand(bool fromSpoolFailure)
{
    dprintfx(D_PERF, "@@@ DrainSchedd\n");
    dprintfx(D_ALWAYS, "DRAIN_COMMAND: Schedd is draining.\n");
    // The withdrawal comes before runState changes, and takes and releases the tree lock itself,
    // so the caller should not hold that lock for writing.
    if (cluster_record != nullptr && cluster_record->isScaleAcrossMain())
        withdraw_scale_across_steps(this);
    // 1 when no steps are counted, 2 when some still are; with one running step a drain therefore
    // gives 2.
    runState = scheddIsIdle() ? 1 : 2;
    dprintfx(D_ALWAYS, "DRAIN_COMMAND: scheddDrainedBeforeSpoolError : %s\n", fromSpoolFailure ? "false" : "true");
    scheddDrainedBeforeSpoolError = !fromSpoolFailure;
    wake_interval_timer(this);
    return 0;
}

int QmDaemon::flushCommand()
{
    dprintfx(D_PERF, "@@@ FlushSchedd\n");
    dprintfx(D_SCHEDD, "FLUSH_COMMAND: Schedd is flushing.\n");
    // The same idle test as for a drain, with its own pair of values: 3 when idle, 4 while steps
    // are still counted.
    runState = scheddIsIdle() ? 3 : 4;
    wake_interval_timer(this);
    return 0;
}

// Goes back to run state 0 from any drain or flush value without an idle test, and clears the mark
// that drainCommand sets, so nothing of an earlier drain is carried over.
int QmDaemon::resumeCommand()
{
    dprintfx(D_ALWAYS, "RESUME_COMMAND: Schedd is resuming..\n");
    dprintfx(D_PERF, "@@@ ResumeSchedd\n");
    scheddDrainedBeforeSpoolError = false;
    runState = 0;
    wake_interval_timer(this);
    return 0;
}
