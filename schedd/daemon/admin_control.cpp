// Purge (71), JobCheck (72) and EnableNegotiatorQueue (118, 182).
#include "admin_control.h"

#include <pwd.h>
#include <strings.h>

#include <cstdlib>
#include <vector>

#include "inbound_transactions.h"
#include "machine.h"
#include "machine_queue.h"
#include "mcluster_transactions.h"
#include "net_process.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/helpers.h"
#include "qvapi/cmd_parms.h"
#include "qvapi/config_reader.h"
#include "qvapi/identity.h"
#include "qvapi/peer_identity.h"
#include "qvapi/records.h"
#include "qvapi/thread.h"
#include "reply.h"
#include "run_state.h"
#include "schedd_job.h"
#include "schedd_machine.h"
#include "schedd_step.h"

namespace {

// The account name of uid, "" when the password file lacks it.
string account_name(uid_t uid)
{
    struct passwd pw;
    char buf[1024];
    // The uid -1 stands for no user and is not looked up. A failed lookup, whatever its reason,
    // also gives the empty name.
    if (uid == (uid_t)-1 || getpwuid_qv(uid, &pw, buf, sizeof buf) != 0)
        return string();
    // Copied into the result because the name lies in the local buffer.
    return string(pw.pw_name);
}

}  // namespace

// ---- Purge (71) ----

ControlInboundTransaction::~ControlInboundTransaction()
{
    // Frees the request for every way out of do_command, none of which discards it.
    if (parms != nullptr)
        Element::discard(parms);
}

// Receives the request, acknowledges it and then checks it step by step before any machine is
// purged. The order matters: the uid must exist here, its name must match the request, the
// connection must belong to that uid, and only then is the name compared with the administrator
// list.
void ControlInboundTransaction::do_command()
{
    qm_record_served(this, "ControlInboundTransaction");
    dprintfx(D_PERF, "@@@ Purge\n");
    stream->decode();
    status = Element::route_decode(*stream, parms);
    if (!status) {
        dprintfx(D_ALWAYS, "PURGE: Cannot receive cmd parameters from qvctl.\n");
        return;
    }
    stream->skiprecord();
    // Sent before the checks, so the 1 confirms receipt only. A later refusal appears in the log
    // and not in the reply.
    qm_reply_int_traced(*stream, 1);

    const int uid = parms->uid;
    struct passwd pw;
    char* buf = static_cast<char*>(malloc(128));
    // A negative uid is caught before the cast to the unsigned type could turn it into a large
    // valid-looking number. The buffer may be null on the failure path, which free accepts.
    if (buf == nullptr || uid < 0 || getpwuid_qv(static_cast<uid_t>(uid), &pw, buf, 128) != 0) {
        dprintfx(D_ALWAYS, "PURGE: Invalid userid %d specified by qvctl.\n", uid);
        free(buf);
        return;
    }
    // Copied before the buffer holding the name is freed.
    string entryName(pw.pw_name);
    free(buf);
    // Both values come from the request, so this shows only that they agree with the password
    // file; the caller's identity is compared next.
    if (!(entryName == parms->user_name)) {
        dprintfx(D_ALWAYS, "PURGE: Sender's %s name does not match userid name %s for id %d on this system.\n",
                 parms->user_name.data(), entryName.data(), uid);
        return;
    }
    // The parameters must name the user the connection authenticated.
    const PeerIdentity* who = qm_caller_identity();
    if (who == nullptr || !who->userMatches(static_cast<uid_t>(uid))) {
        string callerName = who != nullptr ? account_name(who->uid) : string();
        dprintfx(D_ALWAYS, "PURGE: Sender's %s name does not match userid name %s for id %d on this system.\n",
                 callerName.empty() ? "unknown" : callerName.data(), entryName.data(), uid);
        return;
    }
    string mech = ConfigReader::process().get("SECURITY_MECHANISM", "NONE");
    if (strcasecmp(mech.data(), "DCE") == 0 || strcasecmp(mech.data(), "NMSEC") == 0) {
        // The administrator groups of DCE and NMSEC: refused without the PURGE message.
        dprintfx(D_ALWAYS, "PURGE: the %s administrator group check is not supported by this build.\n", mech.data());
        return;
    }
    // The name may stand for the caller here because the checks above tied it to the authenticated
    // uid. An empty administrator list leaves this false and refuses everybody.
    bool admin = false;
    for (const string& a : ConfigReader::process().getList("QUORV_ADMIN"))
        admin = admin || a == parms->user_name;
    if (!admin) {
        dprintfx(D_ALWAYS, "PURGE: Only QV admin is permitted to issue control commands.\n");
        return;
    }
    if (parms->words.size() == 0) {
        dprintfx(D_ALWAYS, "PURGE: No host specified.\n");
        return;
    }
    QmDaemon* d = QmDaemon::theQmDaemon;
    // Hosts are handled independently: an unknown one is logged by purgeCommand and the rest still
    // follow.
    for (int i = 0; i < parms->words.size(); i++) {
        string host = parms->words[i];
        dprintfx(D_ALWAYS, "PURGE: Purging machine %s.\n", host.data());
        if (d != nullptr)
            d->purgeCommand(const_cast<char*>(host.data()));
    }
}

namespace {

// The scan takes a plain function without a context argument, so the target list is passed through
// this pointer. Being thread-local, it keeps scans in different threads apart; it is set only
// while purge_collect scans.
thread_local std::vector<ScheddStep*>* t_purge_steps = nullptr;

void purge_collect_one(ScheddStep* s)
{
    if (t_purge_steps != nullptr && s != nullptr) {
        // Taken during the scan, so the step stays valid after the scan has ended and until
        // purgeCommand releases it.
        s->get_stepRef("int QmDaemon::purgeCommand(char*)");
        t_purge_steps->push_back(s);
    }
}

// The steps queued on the machine, each with one reference for the caller.
std::vector<ScheddStep*> purge_collect(ScheddMachine* m)
{
    std::vector<ScheddStep*> steps;
    t_purge_steps = &steps;
    m->scanQueuedSteps(purge_collect_one);
    // Reset because the list is a local of this function and the pointer must not outlast it.
    t_purge_steps = nullptr;
    return steps;
}

}  // namespace

// First cancels the machine's transactions, then queues a vacate order for each step collected
// from it. In this order the cancellation cannot catch the new vacate orders. An unknown machine
// counts as done, and the result is 0 either way.
int QmDaemon::purgeCommand(char* host)
{
    Machine* m = Machine::find_machine(host);
    if (m == nullptr) {
        dprintfx(D_ALWAYS, "PURGE: Machine %s not known. Purge complete.\n", host);
        return 0;
    }
    QvMachine* qm = dynamic_cast<QvMachine*>(m);
    if (qm != nullptr)
        qm->cancelTransactions();
    ScheddMachine* sm = dynamic_cast<ScheddMachine*>(m);
    if (sm != nullptr) {
        // The vacate orders take each step's lock: they are queued after the scan, outside the
        // machine's lock (the order is step lock, then machine lock).
        std::vector<ScheddStep*> steps = purge_collect(sm);
        for (ScheddStep* s : steps) {
            queueVacateOrder(s);
            // Matches the reference from purge_collect_one and is dropped only after the order is
            // queued.
            s->rel_stepRef("int QmDaemon::purgeCommand(char*)");
        }
    }
    dprintfx(D_ALWAYS, "PURGE: All transactions to machine %s are purged.\n", host);
    return 0;
}

// ---- JobCheck (72) ----

void JobCheckInboundTransaction::do_command()
{
    qm_record_served(this, "JobCheckInboundTransaction");
    string id;
    stream->decode();
    status = stream->route(id);
    // The request is the job id, then the submission time, then the end of the record. A failure
    // at either field answers -1 at once, and status stays 0.
    if (!status) {
        dprintfx(D_ALWAYS, "JobCheckCmd: Error receiving job id from API.\n");
        qm_reply_int_traced(*stream, -1);
        return;
    }
    dprintfx(D_PERF, "@@@ JobCheck stepid %s\n", id.data());
    int t = 0;
    status = stream->route(t);
    if (!status) {
        dprintfx(D_ALWAYS, "JobCheckCmd: Error receiving job submission time from API.\n");
        qm_reply_int_traced(*stream, -1);
        return;
    }
    stream->skiprecord();
    // The time travels as an int and is widened here for the comparison with the job's own time.
    time_t submitted = static_cast<time_t>(t);
    char tbuf[64];
    dprintfx(D_ALWAYS, "JobCheckCmd: Received job id %s submission time %s from API.\n", id.data(),
             NLS_Time_r(tbuf, sizeof tbuf, submitted));
    // The caller receives 0 only when the job exists with exactly this submission time, and -1 in
    // all other cases, including a missing daemon.
    int result = QmDaemon::theQmDaemon != nullptr ? QmDaemon::theQmDaemon->jobCheckCommand(id, submitted) : -1;
    status = qm_reply_int_traced(*stream, result);
}

// Compares the submission time as well as the id, so another job found under the same id is not
// taken for the one asked about. With a stored time of 1000, a request for 1000 gives 0 and one
// for 1005 gives -1.
int QmDaemon::jobCheckCommand(string& id, time_t submitted)
{
    static const char* const label = "int QmDaemon::jobCheckCommand(string&, time_t)";
    ScheddJob* sj = findJob(id);
    if (sj == nullptr) {
        dprintfx(D_ALWAYS, "JobCheckCmd: Cannot find ScheddJob for job %s.\n", id.data());
        return -1;
    }
    int result = -1;
    char tbuf[64];
    if (sj->job == nullptr) {
        dprintfx(D_ALWAYS, "JobCheckCmd: Cannot locate job with id=%s.\n", id.data());
    } else if (static_cast<time_t>(sj->job->submit_time) == submitted) {
        dprintfx(D_FULLDEBUG, "JobCheckCmd: found job with id=%s submission time %s.\n", id.data(),
                 NLS_Time_r(tbuf, sizeof tbuf, submitted));
        result = 0;
    } else {
        dprintfx(D_ALWAYS, "JobCheckCmd: found wrong job with id=%s submission time %s.\n", id.data(),
                 NLS_Time_r(tbuf, sizeof tbuf, static_cast<time_t>(sj->job->submit_time)));
    }
    // Releases the job found by findJob; the three cases above meet here instead of returning, so
    // that none misses it.
    sj->relRefTraced(label);
    return result;
}

// ---- EnableNegotiatorQueue (118, 182) ----

int EnableNegotiatorQueueInboundTransaction::commandFilter()
{
    // A return of 0 admits the command and 1 refuses it. Code 118 depends on the current central
    // manager, code 182 on a remote cluster.
    const PeerIdentity* who = qm_caller_identity();
    if (arrivalCode() == 118 && qm_caller_is_current_cm(who))
        return 0;
    if (arrivalCode() == 182) {
        QvMCluster* remote = qm_caller_remote_cm(who);
        if (remote != nullptr) {
            // Only the existence of the cluster matters here, so its reference is dropped at once;
            // do_command looks it up again for its own use.
            remote->rel_ref("EnableNegotiatorQueueInboundTransaction::commandFilter");
            return 0;
        }
    }
    // 182 comes from a machine of a remote cluster; no remote cluster can be configured.
    dprintfx(D_ALWAYS, "EnableNegotiatorQueue: code %d from %s refused: %s.\n", arrivalCode(),
             who != nullptr ? who->describe().data() : "an unknown peer",
             arrivalCode() == 118 ? "only the current central manager may release its queues"
                                  : "the sender is not a machine of a configured remote cluster");
    return 1;
}

void EnableNegotiatorQueueInboundTransaction::do_command()
{
    qm_record_served(this, "EnableNegotiatorQueueInboundTransaction");
    dprintfx(D_PERF, "@@@ EnableNegotiatorQueue\n");
    // The acknowledgement goes out before any queue is released. If it fails, this is logged and
    // the queues are released all the same.
    status = qm_reply_int_traced(*stream, 1);
    if (!status)
        dprintfx(D_ALWAYS, "%s: Failed to send acknowledgement to %s.\n",
                 "virtual void EnableNegotiatorQueueInboundTransaction::do_command()",
                 peer != nullptr ? peer->name.data() : "unknown");
    QmDaemon* d = QmDaemon::theQmDaemon;
    if (d == nullptr)
        return;
    // This branch returns in both cases, so a remote cluster's message leaves the local hold and
    // the local queues alone.
    if (arrivalCode() == 182) {
        // The queue of the sender's cluster goes on.
        QvMCluster* remote = qm_caller_remote_cm(qm_caller_identity());
        if (remote != nullptr) {
            // Called while the reference from the lookup is still held.
            remote->unblockCM();
            remote->rel_ref("virtual void EnableNegotiatorQueueInboundTransaction::do_command()");
            return;
        }
        dprintfx(D_ALWAYS,
                 "%s: An attempt was made to use the NULL cluster_cm_queue data member, for cluster %s, to unblock "
                 "negotiator transactions. There is likely to be an error in the QV configuration. The function "
                 "call is bypassed.\n",
                 "void QvMCluster::unBlockNegotiator()", "(none)");
        return;
    }
    // Ends the hold that SendAllReservationsInboundTransaction::log_trans_start began, before the
    // queues are unblocked.
    qm_cm_hold_end();
    // The two queues are tested separately, since either may be absent, and both are released for
    // the current central manager.
    if (d->negotiator_queue != nullptr)
        d->negotiator_queue->unBlockQueue(d->current_cm);
    if (d->cmQueue != nullptr)
        d->cmQueue->unBlockQueue(d->current_cm);
}
