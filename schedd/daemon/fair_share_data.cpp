// Fair-share data: SendFairShareData (153) to the central manager, FairShareOrderCmd (155)
// and ClearJobQueueKeyCmd (152) from it.
#include "fair_share_data.h"

#include "fair_share_hashtable.h"
#include "inbound_transactions.h"
#include "qm_daemon.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/fair_share.h"
#include "qvapi/job_queue.h"
#include "qvapi/peer_identity.h"
#include "qvapi/thread.h"
#include "qvapi/xdr_stream.h"
#include "run_state.h"

namespace {

// Exchanges fair-share data with the central manager and carries out the orders it sends. On the
// way out, qm_queue_fair_share_data queues a transaction whose do_command sends a table and reads
// one int; the destructor then acts on that int and settles whether the table is freed. On the way
// in, commandFilter admits only a daemon of the current central manager, and an order changes the
// daemon's table under its write lock before the answer is sent. The interval and the on/off
// switch in FairShare are process-wide, and the central manager's answer can change both.
const long kTableNameSpec = 108001;   // "table_name" in the traces

// The table name on s (either direction), with its trace lines.
int route_table_name(QvStream& s, string& name, const char* label)
{
    int rc = s.route(name);
    if (rc)
        dprintfx(D_XDR, "%s: Routed %s (%ld) in %s\n", dprintf_command(), "table_name", kTableNameSpec, label);
    else
        dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
                 dprintf_command(), "table_name", kTableNameSpec, label);
    return rc;
}

// An order the fair-share spool did not take: the table holds what the spool holds, and the
// central manager is answered -1.
int spool_refused(const char* label)
{
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: The fair-share spool did not take the order; the fair-share data "
                       "are what the spool holds.\n",
             label);
    return -1;
}

int reply_and_end(QvStream& s, int value)
{
    // The stream turns to encoding here, so a caller must be done reading the request. The result
    // is 0 when either the int or the end of record cannot be written.
    s.encode();
    if (!xdr_int(s.xdr(), &value))
        return 0;
    return s.endofrecord(TRUE);
}

}  // namespace

// A missing origin thread, current thread or identity gives false, so a caller that cannot be
// identified is refused. The daemon test and the test for the current central manager must both
// pass.
bool qm_caller_is_cm_daemon()
{
    if (Thread::origin_thread == nullptr)
        return false;
    Thread* t = Thread::origin_thread->current();
    const PeerIdentity* who = t != nullptr ? t->identity : nullptr;
    return who != nullptr && who->isDaemon() && qm_caller_is_current_cm(who);
}

// ---- SendFairShareData (153) ----

int SendFairShareDataOutboundTransaction::cur_total_transactions = 0;

// return_code starts at -1 so that a transaction destroyed without having run is reported as a
// failed send. From here on the table is the transaction's to free, unless it is the daemon's own.
SendFairShareDataOutboundTransaction::SendFairShareDataOutboundTransaction(FairShareHashtable* table)
    : OutboundTransAction(153, static_cast<SocketType>(1)), waitToBeSentFairShareHashtable(table), return_code(-1)
{
    // The counter is shared by all instances, hence the atomic step; the trace prints the value
    // this very step produced, not a later one.
    int n = __atomic_add_fetch(&cur_total_transactions, 1, __ATOMIC_SEQ_CST);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: SendFairShareDataOutboundTransaction::cur_total_transactions = %d\n", n);
}

SendFairShareDataOutboundTransaction::~SendFairShareDataOutboundTransaction()
{
    int n = __atomic_sub_fetch(&cur_total_transactions, 1, __ATOMIC_SEQ_CST);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: SendFairShareDataOutboundTransaction::cur_total_transactions = %d\n", n);
    FairShareHashtable* t = waitToBeSentFairShareHashtable;
    // name points into the table's own string, so each use of it has to come before the table is
    // deleted below.
    const char* name = t != nullptr ? t->name.data() : "(no table)";
    if (return_code > 0) {
        dprintfx(D_FAIRSHARE, "FAIRSHARE: Data in %s has been sent successfully to the CM.\n", name);
        // A positive answer is the central manager's interval and wins over the local one: with
        // 100 here and an answer of 200, 200 is stored for the whole process.
        if (return_code != FairShare::fair_share_interval) {
            dprintfx(D_ALWAYS,
                     "FAIRSHARE_WARNING: FAIR_SHARE_INTERVAL has been changed from %d to %d to be consistent "
                     "with the CM.\n",
                     FairShare::fair_share_interval, return_code);
            FairShare::fair_share_interval = return_code;
        }
    } else if (return_code == 0) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: Data in %s hasn't been accepted by the CM because Fair Share Scheduling is "
                 "turned off in the CM. Turn off Fair Share Scheduling on this Schedd.\n",
                 name);
        FairShare::isOn = false;
    } else {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: Failed to send data in %s to the CM.\n", name);
    }
    QmDaemon* d = QmDaemon::theQmDaemon;
    // The table is recognised by its address. The daemon's own table outlives the transaction, and
    // its wait_to_be_sent flag is cleared only after an accepted send, so a failed one leaves the
    // data marked as unsent.
    if (t != nullptr && d != nullptr && t == d->fairShareTable) {
        if (return_code > 0 && t->wait_to_be_sent) {
            dprintfx(D_FAIRSHARE, "FAIRSHARE: wait_to_be_sent is set to %s in %s\n", "false", name);
            t->wait_to_be_sent = false;
        }
    } else {
        // A private table ends with its transaction, whatever the outcome; a null table also comes
        // here, where delete does nothing.
        delete t;
    }
    waitToBeSentFairShareHashtable = nullptr;
}

void SendFairShareDataOutboundTransaction::do_command()
{
    const char* label = "virtual void SendFairShareDataOutboundTransaction::do_command()";
    // Each early return below leaves -1 in place, which the destructor reports as a failed send.
    return_code = -1;
    FairShareHashtable* t = waitToBeSentFairShareHashtable;
    if (t == nullptr) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: waitToBeSentFairShareHashtable==NULL. No data to send.\n", label);
        return;
    }
    if (stream == nullptr) {
        status = 0;
        return;
    }
    QvStream& s = *stream;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Sending FairShareData objects in %s to CM.\n", label, t->name.data());
    s.encode();
    // A copy is routed because route_table_name takes a reference it can also decode into; the
    // table's own name stays out of its reach.
    string name = t->name;
    int ok = route_table_name(s, name, label);
    if (ok)
        ok = t->route(s);
    if (!ok) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send FairShareData objects in %s to CM.\n", label,
                 t->name.data());
        return;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Send endofrecord\n", label);
    status = s.endofrecord(TRUE);
    if (!status) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send endofrecord to CM.\n", label);
        return;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: receive acknowledgement from CM\n", label);
    s.decode();
    // The answer goes through a local, so a failed read cannot disturb the -1 in return_code.
    int rc = -1;
    status = xdr_int(s.xdr(), &rc);
    if (status) {
        return_code = rc;
        status = s.skiprecord();
    }
    if (status)
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: return_code from CM = %d\n", label, return_code);
    else
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to receive acknowledgement from CM.\n", label);
}

int qm_queue_fair_share_data(QmDaemon* d, FairShareHashtable* table)
{
    // Without a daemon no transaction is built, so the table is neither queued nor freed here.
    if (d == nullptr)
        return 0;
    return d->queueNegotiator(new SendFairShareDataOutboundTransaction(table));
}

// ---- FairShareOrderCmd (155) ----

int FairShareOrderInboundTransaction::commandFilter()
{
    // 0 lets the command through to do_command, 1 refuses it.
    return qm_caller_is_cm_daemon() ? 0 : 1;
}

void FairShareOrderInboundTransaction::do_command()
{
    const char* label = "virtual void FairShareOrderInboundTransaction::do_command()";
    qm_record_served(this, "FairShareOrderInboundTransaction");
    QvStream& s = *stream;
    s.decode();
    if (!xdr_int(s.xdr(), &order)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Cannot receive fair_share_order from the CM.\n", label);
        status = reply_and_end(s, -1);
        return;
    }
    char unknown[32];
    const char* orderName = unknown;
    // The range test guards the array index. Any other number is only spelled out for the log, for
    // example 7 as "unknown (7)".
    if (order == 0 || order == 1) {
        orderName = FairShare::fair_share_orders[order];
    } else {
        snprintf(unknown, sizeof unknown, "unknown (%d)", order);
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Received order %s from the CM.\n", label, orderName);
    dprintfx(D_ALWAYS, "@@@ FairShareOrderCmd fairshare %s\n", orderName);
    QmDaemon* d = QmDaemon::theQmDaemon;
    FairShareHashtable* table = d != nullptr ? d->fairShareTable : nullptr;
    int answer = 0;
    if (order == 1) {
        // The whole table is read first; only a complete one replaces the data.
        string name;
        int rc = route_table_name(s, name, label);
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Received restore_table name %s from the CM. rc = %d.\n", label,
                 name.data(), rc ? 1 : 0);
        // The entries are read into a private table that no other thread knows, so the live table
        // need not be locked while the network is waited for.
        FairShareHashtable* restore = new FairShareHashtable(name.data());
        if (rc)
            rc = restore->route(s, label);
        if (rc)
            rc = s.skiprecord();
        // rc is still nonzero only if the name, the entries and the end of the record all came
        // through; a failure at one step skips the later ones.
        if (rc && table != nullptr) {
            table->lock_for_write(label);
            // Clearing and adding happen under one write lock, so no reader meets the empty table
            // in between. If the clearing fails, the adding is not tried.
            if (table->do_clear_db(label) < 0 || table->do_add(restore, label) < 0)
                answer = spool_refused(label);
            table->release_lock(label);
        } else {
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: The restore table did not arrive whole or holds an entry "
                               "that cannot be kept; the fair-share data stays as it was.\n",
                     label);
            answer = -1;
        }
        delete restore;
    } else {
        s.skiprecord();
        if (order == 0 && table != nullptr) {
            table->lock_for_write(label);
            if (table->do_clear_db(label) < 0)
                answer = spool_refused(label);
            table->release_lock(label);
        }
    }
    // The lock has been released by now, so a slow central manager does not keep others from the
    // table.
    status = reply_and_end(s, answer);
    if (!status)
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Error sending ack(%d) to central manager.\n", label, answer);
}

// ---- ClearJobQueueKeyCmd (152) ----

int ClearJobQueueKeyInboundTransaction::commandFilter()
{
    return qm_caller_is_cm_daemon() ? 0 : 1;
}

void ClearJobQueueKeyInboundTransaction::do_command()
{
    const char* label = "virtual void ClearJobQueueKeyInboundTransaction::do_command()";
    qm_record_served(this, "ClearJobQueueKeyInboundTransaction");
    QvStream& s = *stream;
    s.decode();
    int key = 0;
    // status reflects the reading of the key alone; the result of the clearing is not passed back.
    status = xdr_int(s.xdr(), &key);
    if (!status) {
        dprintfx(D_ALWAYS, "%s: Error receiving jobqueue_key.\n", label);
        return;
    }
    s.skiprecord();
    dprintfx(D_ALWAYS, "@@@ ClearJobQueueKeyCmd key %d\n", key);
    dprintfx(D_TESSEL, "%s: Clearing jobqueue_key %d.\n", label, key);
    if (QmDaemon::theQmDaemon != nullptr)
        QmDaemon::theQmDaemon->clearJobQueueKey(key);
}

int QmDaemon::clearJobQueueKey(int key)
{
    // Without a queue, or with a key of 0 or less, the database is not touched and the key comes
    // back as it was: -3 returns -3.
    if (jobQueue == nullptr || key <= 0)
        return key;
    return jobQueue->clearJobQueueKey(key);
}
