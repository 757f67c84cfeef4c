// Contact with the central manager and the schedd's timers: SendQvMachine (19), ResetCM
// (22), ScheddShutdown (24), CMtimeout (66), the central-manager queue hooks and the
// interval timers.
#include "cm_contact.h"

#include <cstdlib>

#include "fair_share_data.h"
#include "fair_share_hashtable.h"
#include "mcluster_transactions.h"
#include "qm_daemon.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/fair_share.h"
#include "qvapi/job_queue.h"
#include "qvapi/xdr_stream.h"
#include "qv_machine.h"
#include "spool.h"

// ---- SendQvMachine (19) ----

SendQvMachineOutboundTransaction::SendQvMachineOutboundTransaction(QvMachine* m)
    : OutboundTransAction(19, 1), machine(m), buffer(), buffer_stream(new QvMemoryStream())
{
    buffer.dptr = nullptr;
    buffer.dsize = 0;
    sender_kind = 2;
    receiver_kind = 3;
    buffer_stream->setRouteFlag(0x23000000u | 19u);
    // The record is encoded here and not when it is sent, so later changes to the machine do not
    // reach this transaction. A null machine only logs the failure; the object is still built.
    Element* e = machine;
    if (machine != nullptr && buffer_stream->route(e)) {
        buffer_stream->endofrecord(TRUE);
        buffer_stream->setRouteFlag(0);
    } else {
        dprintfx(D_ALWAYS, "SendQvMachine: Failed to buffer machine context.\n");
    }
    buffer = buffer_stream->take_buffer();
}

SendQvMachineOutboundTransaction::~SendQvMachineOutboundTransaction()
{
    // Routing the datum in free mode lets the stream release what it holds. The pointer is tested
    // again afterwards, so free() runs only if it is still set. The stream goes last because this
    // pass needs it.
    buffer_stream->set_free();
    buffer_stream->route(&buffer);
    if (buffer.dptr != nullptr)
        free(buffer.dptr);
    delete buffer_stream;
}

// Sends the bytes encoded by the constructor, then reads the central manager's fair share interval
// and brings this schedd's fair share settings in line with it.
void SendQvMachineOutboundTransaction::do_command()
{
    const char* label = "virtual void SendQvMachineOutboundTransaction::do_command()";
    if (stream == nullptr) {
        status = 0;
        return;
    }
    stream->encode();
    status = stream->route(&buffer);
    if (status) {
        status = stream->endofrecord(TRUE);
        if (!status)
            dprintfx(D_ALWAYS, "SendQvMachine: Failed to send endofrecord to central manager.\n");
    } else {
        dprintfx(D_ALWAYS, "SendQvMachine: Failed to send machine context to central manager.\n");
    }

    int interval = -1;
    stream->decode();
    int rc = stream->route(interval);
    if (rc)
        rc = stream->skiprecord();
    // From here status tells how reading the reply went; it replaces the result of the send.
    status = rc;
    if (status == 0) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to receive FAIR_SHARE_INTERVAL value from the CM.\n",
                 label);
        return;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: FAIR_SHARE_INTERVAL = %d in the CM.\n", label, interval);
    // A positive interval is adopted and also turns fair share on: with 3600 here, fair share off
    // and 7200 received, the interval becomes 7200 and isOn true. Zero turns it off but keeps the
    // old interval value. A negative one changes neither.
    if (interval > 0) {
        if (interval != FairShare::fair_share_interval) {
            dprintfx(D_ALWAYS,
                     "FAIRSHARE_WARNING: %s: FAIR_SHARE_INTERVAL has been changed from %d to %d to "
                     "be consistent with the CM.\n",
                     label, FairShare::fair_share_interval, interval);
            FairShare::fair_share_interval = interval;
        }
        if (!FairShare::isOn) {
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Turn on Fair Share Scheduling on this Schedd.\n",
                     label);
            FairShare::isOn = true;
        }
    } else if (interval == 0) {
        // Already off, so there is nothing to change and no fair share data to send.
        if (!FairShare::isOn)
            return;
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Turn off Fair Share Scheduling on this Schedd.\n",
                 label);
        FairShare::isOn = false;
    } else {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to receive FAIR_SHARE_INTERVAL value from the CM.\n",
                 label);
    }
    // Data that was waiting is queued only after the settings were matched above, so a switch to
    // off in this same reply holds it back.
    QmDaemon* d = QmDaemon::theQmDaemon;
    if (FairShare::isOn && d != nullptr && d->fairShareTable != nullptr &&
        d->fairShareTable->wait_to_be_sent)
        qm_queue_fair_share_data(d, d->fairShareTable);
}

// ---- ResetCM (22) ----

void ResetCMOutboundTransaction::do_command()
{
    if (stream == nullptr) {
        status = 0;
        return;
    }
    // The record holds only the header the framework wrote.
    stream->encode();
    status = stream->endofrecord(TRUE);
}

// ---- ScheddShutdown (24) ----

void ScheddShutdownOutboundTransaction::do_command()
{
    if (stream != nullptr) {
        stream->encode();
        status = stream->endofrecord(TRUE);
    }
    // The semaphore is released here only when status shows success. After a failed send the
    // release is left to reInit().
    if (status != 0 && done != nullptr)
        done->v();
}

_reinit_rc ScheddShutdownOutboundTransaction::reInit(int)
{
    // Gives up instead of sending again, so the thread waiting on done is let go even if the
    // central manager cannot be reached.
    if (done != nullptr)
        done->v();
    return REINIT_GIVE_UP;
}

// ---- CMtimeout (66) ----

void CMtimeoutOutboundTransaction::do_command()
{
    if (stream == nullptr) {
        status = 0;
        return;
    }
    stream->encode();
    status = stream->route(cm_name);
    // The record is closed only if the name went out; otherwise status keeps the failure from
    // route().
    if (status > 0)
        status = stream->endofrecord(TRUE);
}

// ---- the daemon's central-manager operations ----

int QmDaemon::resetCM()
{
    return queueNegotiator(new ResetCMOutboundTransaction());
}

// Copies the daemon's step counters into the local machine record, which SendQvMachine later
// encodes. Without a local machine the counters are not copied, but the step tree is still
// displayed when it is not empty.
void QmDaemon::updateQvMachine()
{
    int total = ScheddStepTree.size();
    const char* label = "QmDaemon::updateQvMachine";
    dprintfx(D_LOCKING, "%s: Attempting to get count_lock, value = %d\n", label, count_lock.value());
    // The counters are copied under one hold of count_lock, so that a step moving from one state
    // to another is not caught halfway between two of them.
    count_lock.p();
    dprintfx(D_LOCKING, "%s: Got count_lock, value = %d\n", label, count_lock.value());
    QvMachine* m = local_machine;
    if (m != nullptr) {
        m->schedd_completed_steps = completed_steps;
        m->held_jobs = held_steps;
        m->idle_jobs = idle_steps;
        m->schedd_notrun_steps = notrun_steps;
        m->schedd_pending_steps = pending_steps;
        m->schedd_remove_pending_steps = remove_pending_steps;
        m->schedd_removed_steps = removed_steps;
        m->running_jobs = running_steps;
        m->schedd_starting_steps = starting_steps;
        m->schedd_unexpanded_steps = state15_steps;
    }
    dprintfx(D_LOCKING, "%s: Releasing count_lock, value = %d\n", label, count_lock.value());
    count_lock.v();
    if (m != nullptr) {
        // These two are not step counters, so they are set outside count_lock; total was read
        // before the lock was taken.
        m->schedd_run_state = runState;
        m->total_jobs = total;
    }
    if (total != 0) {
        dprintfx(D_SCHEDD, "updateQvMachine: Total job steps in ScheddTree: %d\n", total);
        displayScheddStepTree("updateQvMachine");
    }
}

int QmDaemon::updateCentralManager()
{
    // Must come before the transaction is made: its constructor encodes the record, and the other
    // order would send the figures of the previous update.
    updateQvMachine();
    return queueCollector(new SendQvMachineOutboundTransaction(local_machine));
}

// Takes over t whether or not it can be queued, so a caller must not use t after the call. Returns
// 0 for a null t or when there is no central manager or queue, otherwise what enQueue() gives.
int QmDaemon::queueJobUpdateToNegotiator(OutboundTransAction* t)
{
    if (t == nullptr)
        return 0;
    if (current_cm != nullptr && cmQueue != nullptr)
        return cmQueue->enQueue(t, current_cm);
    dprintfx(D_ALWAYS | D_NLS, 28, 62,
             "%1$s: 2539-436 Cannot find central manager.\n\tUnable to queue command (%2$d) to "
             "central manager.\n",
             dprintf_command(), t->getCommandCode());
    dprintfx(D_ALWAYS | D_NLS, 28, 20, "%1$s: Verify configuration files and reconfigure this daemon.\n",
             dprintf_command());
    // The caller handed the transaction over; nobody else holds it.
    t->get_ref(nullptr);
    // Giving back the reference just taken lets reference counting dispose of the transaction,
    // which no queue will do. The messages above need its command code, so this comes after them.
    t->rel_ref(nullptr);
    return 0;
}

void QmDaemon::init_queues()
{
    QvNetProcess::init_queues();
    int port = qm_cluster_int("CM_PORT", 9614);
    // The queue is tested and set up only after the base class has run its own init_queues().
    // CM_PORT replaces the default port 9614.
    if (cmQueue != nullptr)
        cmQueue->setQueueParameters(NegotiatorService, port, 1);
}

void QmDaemon::reset_cm_queues(QvMachine* machine)
{
    // A hold of the queues belongs to the central manager that asked for it.
    qm_cm_hold_lift_unless(this, machine != nullptr ? machine->getMyName().data() : nullptr);
    QvNetProcess::reset_cm_queues(machine);
    // Uses current_cm as it stands after the base class call, not the machine argument.
    if (cmQueue != nullptr)
        cmQueue->reset(current_cm);
}

void QmDaemon::drainNegotiator()
{
    // The two queues are tested separately, so one that does not exist does not keep the other
    // from being drained.
    if (negotiator_queue != nullptr)
        negotiator_queue->drain();
    if (cmQueue != nullptr)
        cmQueue->drain();
}

void QmDaemon::cmRecovery(string name, int seconds)
{
    // The limit itself is still tolerated: with a cm_timeout of 300, 300 seconds return here and
    // 301 go on.
    if (seconds <= cm_timeout)
        return;
    dprintfx(D_ALWAYS, "cmRecovery: CM \"%s\" timed out after %d seconds.\n", name.data(), seconds);
    if (local_machine == nullptr) {
        dprintfx(D_ALWAYS, "cmRecovery: Unable to queue CMtimeout to %s.\n", host_name.data());
        return;
    }
    // To the master daemon of this host, which switches to another central manager.
    local_machine->queueStreamMaster(new CMtimeoutOutboundTransaction(name));
}

// ---- timers ----

void QmDaemon::init_wakeup_timers()
{
    // The configured values are in seconds and the timers take milliseconds, so a SCHEDD_INTERVAL
    // of 30 becomes 30000. Zero, which is also the value when it is not configured, selects 120
    // seconds.
    int interval = qm_cluster_int("SCHEDD_INTERVAL", 0);
    if (interval == 0) {
        dprintfx(D_ALWAYS, "init_wakeup_timers: Using default SCHEDD_INTERVAL %d.\n", 120);
        contextTimer.update_interval(120000);
    } else {
        dprintfx(D_ALWAYS, "init_wakeup_timers: Set SCHEDD_INTERVAL to %d.\n", interval);
        contextTimer.update_interval(interval * 1000);
    }
    jobQueueTimer.threshold = 50;
    // 43200000 milliseconds are 12 hours.
    jobQueueTimer.update_interval(43200000);
    int ckpt = qm_cluster_int("CKPT_CLEANUP_INTERVAL", 0);
    if (ckpt > 0) {
        dprintfx(D_ALWAYS, "init_wakeup_timers: Set CKPT_CLEANUP_INTERVAL to %d.\n", ckpt);
        ckptCleanupTimer.update_interval(ckpt * 1000);
        // Only a positive interval wakes the timer, and only after the interval is set. Zero or a
        // negative value sets the interval to 0 without a wakeup.
        ckptCleanupTimer.wakeup();
    } else {
        ckptCleanupTimer.update_interval(0);
    }
}

void ContextTimer::IntervalAction()
{
    QmDaemon* d = QmDaemon::theQmDaemon;
    // Nothing below runs once shutdown has begun, so the timer queues no new machine record then.
    if (d == nullptr || d->shuttingDown)
        return;
    d->check_orphan();
    // Expired holds are lifted before the machine record is queued below. Both kinds of hold use
    // cm_timeout as their limit.
    qm_cm_hold_expire(d, d->cm_timeout);
    qm_cluster_holds_expire(d->cm_timeout);
    d->updateCentralManager();
    QmDaemon::checkSpool(d);
}

void JobQueueTimer::IntervalAction()
{
    QmDaemon* d = QmDaemon::theQmDaemon;
    if (d == nullptr || d->shuttingDown)
        return;
    // Compaction of the spool databases (spool.cpp).
    qm_job_queue_timer_action(this);
}

// The multicluster hooks are in schedd/multicluster/.

