// SendAllJobs (25) and RemoteSendAllJobs (181): every job of the schedd to the central
// manager that asks, then its fair-share data; and the hold of the central-manager queues
// from the request until that central manager's EnableNegotiatorQueue (118).
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "fair_share_data.h"
#include "fair_share_hashtable.h"
#include "inbound_transactions.h"
#include "machine_queue.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/fair_share.h"
#include "qvapi/peer_identity.h"
#include "qvapi/thread.h"
#include "qvapi/xdr_stream.h"
#include "run_state.h"
#include "schedd_job.h"
#include "schedd_trees.h"

// ---- the hold of the central-manager queues ----

namespace {

struct CmHold {
    std::mutex mu;
    bool held = false;
    std::string cm;      // the central manager that asked
    time_t since = 0;
};

CmHold& cm_hold()
{
    static CmHold h;
    return h;
}

void unblock_cm_queues(QmDaemon* d)
{
    if (d == nullptr)
        return;
    if (d->negotiator_queue != nullptr)
        d->negotiator_queue->unBlockQueue(d->current_cm);
    if (d->cmQueue != nullptr)
        d->cmQueue->unBlockQueue(d->current_cm);
}

}  // namespace

void qm_cm_hold_begin(QmDaemon* d, const char* cm)
{
    {
        CmHold& h = cm_hold();
        std::lock_guard<std::mutex> lock(h.mu);
        h.held = true;
        h.cm = cm != nullptr ? cm : "";
        h.since = time(nullptr);
    }
    if (d != nullptr)
        d->drainNegotiator();
}

void qm_cm_hold_end()
{
    CmHold& h = cm_hold();
    std::lock_guard<std::mutex> lock(h.mu);
    h.held = false;
}

bool qm_cm_hold_lift(QmDaemon* d, const char* why)
{
    std::string cm;
    {
        CmHold& h = cm_hold();
        std::lock_guard<std::mutex> lock(h.mu);
        if (!h.held)
            return false;
        h.held = false;
        cm = h.cm;
    }
    dprintfx(D_ALWAYS, "SendAllJobs: the hold of the central-manager queues asked for by %s is lifted: %s.\n",
             cm.c_str(), why);
    unblock_cm_queues(d);
    return true;
}

void qm_cm_hold_lift_unless(QmDaemon* d, const char* name)
{
    {
        CmHold& h = cm_hold();
        std::lock_guard<std::mutex> lock(h.mu);
        if (!h.held || (name != nullptr && qv_hostname_compare(h.cm.c_str(), name) == 0))
            return;
    }
    qm_cm_hold_lift(d, "the queues now go to another central manager");
}

void qm_cm_hold_expire(QmDaemon* d, int seconds)
{
    {
        CmHold& h = cm_hold();
        std::lock_guard<std::mutex> lock(h.mu);
        if (!h.held || time(nullptr) - h.since <= seconds)
            return;
    }
    qm_cm_hold_lift(d, "no EnableNegotiatorQueue within CENTRAL_MANAGER_TIMEOUT");
}

// ---- the transaction ----

int SendAllJobsInboundTransaction::commandFilter()
{
    if (arrivalCode() == 181) {
        const PeerIdentity* who = Thread::origin_thread != nullptr && Thread::origin_thread->current() != nullptr
                                      ? Thread::origin_thread->current()->identity
                                      : nullptr;
        // Only a machine of a configured remote cluster naming its own cluster may ask, and
        // this build configures no remote cluster.
        dprintfx(D_ALWAYS,
                 "SendAllJobs: RemoteSendAllJobs from %s refused: not a machine of a configured remote cluster.\n",
                 who != nullptr ? who->describe().data() : "an unknown peer");
        return 1;
    }
    if (!qm_caller_is_cm_daemon())
        return 1;
    return InboundCmTransAction::commandFilter();
}

void SendAllJobsInboundTransaction::log_trans_start()
{
    // 181 never gets here (refused by the filter): its remote cluster's queue would be held.
    if (arrivalCode() == 25)
        qm_cm_hold_begin(QmDaemon::theQmDaemon, peer != nullptr ? peer->getMyName().data() : "");
    InboundCmTransAction::log_trans_start();
}

int SendAllJobsInboundTransaction::enableRoute(Element* e)
{
    if (e == nullptr || arrivalCode() != 181 || e->sub_type() != 6)
        return 1;
    Machine* m = dynamic_cast<Machine*>(e);
    if (m == nullptr)
        return 1;
    string name = m->getMyName();
    for (int i = 0; i < machine_filter.size(); i++)
        if (strcmp(machine_filter[i].data(), name.data()) == 0)
            return 1;
    return 0;
}

void SendAllJobsInboundTransaction::do_command()
{
    const char* label = "virtual void SendAllJobsInboundTransaction::do_command()";
    qm_record_served(this, "SendAllJobsInboundTransaction");
    int code = arrivalCode();
    const char* name = transaction_name(code);
    if (name == nullptr)
        name = "SendAllJobs";
    dprintfx(D_PERF, "@@@ SEND_ALL_JOBS from CM\n");
    QmDaemon* d = QmDaemon::theQmDaemon;
    QvStream& s = *stream;
    int count = 0;
    if (code == 181) {
        string cluster;
        s.decode();
        status = s.route(cluster);
        if (!status) {
            dprintfx(D_ALWAYS, "%s: Failed to receive cluster name.\n", label);
            return;
        }
        count = d != nullptr ? d->remoteSendAllJobs(s, cluster) : 0;
    } else {
        count = d != nullptr ? d->sendAllJobs(s) : 0;
    }
    s.encode();
    int trailer = 29;
    status = xdr_int(s.xdr(), &trailer);
    if (status)
        status = xdr_int(s.xdr(), &count);
    if (status)
        status = s.endofrecord(TRUE);
    if (status)
        dprintfx(D_SCHEDD, "%s: %s completed, sent %d jobs.\n", label, name, count);
    else
        dprintfx(D_ALWAYS, "%s: Error encountered routing job list to %s, for transaction %s.\n", label,
                 peer != nullptr ? peer->getMyName().data() : "unknown", name);
}

// ---- the daemon's side ----

namespace {

// Every job of the tree with a job reference taken, in tree order.
std::vector<ScheddJob*> collect_jobs(QmDaemon* d, const char* label)
{
    std::vector<ScheddJob*> list;
    qm_tree_lock_exclusive(d->globalScheddTreeLock, label);
    int n = d->ScheddJobTree.size();
    list.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        ScheddJob* sj = d->ScheddJobTree.at(i);
        if (sj == nullptr)
            continue;
        sj->getRefTraced(label);
        list.push_back(sj);
    }
    qm_tree_unlock(d->globalScheddTreeLock, label);
    return list;
}

}  // namespace

int QmDaemon::sendAllJobs(QvStream& s)
{
    const char* label = "int QmDaemon::sendAllJobs(QvStream&)";
    s.encode();
    std::vector<ScheddJob*> list = collect_jobs(this, label);
    int count = static_cast<int>(list.size());
    for (ScheddJob* sj : list) {
        sj->ShareLock(label);
        s.setRouteFlag(0x23000000u | 25u);
        Element* e = sj->job;
        if (e != nullptr && !s.route(e))
            dprintfx(D_ALWAYS, "%s: Error routing job %s to the central manager.\n", label, sj->jobId());
        sj->UnLock(label);
        sj->relRefTraced(label);
    }
    if (FairShare::isOn) {
        qm_queue_fair_share_data(this, fairShareTable);
    } else if (fairShareTable != nullptr && !fairShareTable->wait_to_be_sent) {
        dprintfx(D_FAIRSHARE, "FAIRSHARE: wait_to_be_sent is set to %s in %s\n", "true",
                 fairShareTable->name.data());
        fairShareTable->wait_to_be_sent = true;
    }
    return count;
}

int QmDaemon::remoteSendAllJobs(QvStream& s, string& cluster)
{
    const char* label = "int QmDaemon::remoteSendAllJobs(QvStream&, string&)";
    s.encode();
    // No job of this build has scale-across steps (no remote cluster can be configured), so
    // nothing is selected; the references are released unsent.
    std::vector<ScheddJob*> list = collect_jobs(this, label);
    for (ScheddJob* sj : list)
        sj->relRefTraced(label);
    dprintfx(D_TESSEL, "%s: no scale-across job for cluster %s.\n", label, cluster.data());
    return 0;
}
