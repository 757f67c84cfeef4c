// SendAllJobs (25) and RemoteSendAllJobs (181): every job of the schedd to the central
// manager that asks, then its fair-share data; and the hold of the central-manager queues
// from the request until that central manager's EnableNegotiatorQueue (118).
#include <strings.h>

#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "fair_share_data.h"
#include "fair_share_hashtable.h"
#include "inbound_transactions.h"
#include "machine_queue.h"
#include "mcluster_transactions.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qv_machine.h"
#include "qvapi/records.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/fair_share.h"
#include "qvapi/peer_identity.h"
#include "qvapi/thread.h"
#include "qvapi/xdr_stream.h"
#include "run_state.h"
#include "send_all_jobs.h"
#include "schedd_job.h"
#include "schedd_trees.h"

// ---- the hold of the central-manager queues ----

namespace {

// Answers a central manager's request for the schedd's jobs and records the hold that code 25 puts
// on the central-manager queues. The transaction checks the caller in commandFilter, begins the
// hold in log_trans_start, and in do_command lets QmDaemon write the jobs before it adds a trailer
// and a count. Both senders take job references under the tree lock, then route job by job under
// each job's own lock. For code 181 a job goes out if it has a view for the asking cluster, and
// enableRoute leaves out machines outside that view. One mutex-guarded record holds the state that
// the qm_cm_hold functions share.
struct CmHold {
    std::mutex mu;
    // Guards the meaning of the two fields below: ending or lifting a hold clears this flag alone,
    // so cm and since keep their old values and count only while it is true.
    bool held = false;
    std::string cm;      // the central manager that asked
    time_t since = 0;
};

// The record is a function-local static, built on the first call, so callers need no set-up order.
// Take mu before touching its fields.
CmHold& cm_hold()
{
    static CmHold h;
    return h;
}

// Reopens both queues for the central manager that d names at the time of the call; the name
// stored in the hold is not used here. A null daemon or a null queue is skipped.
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

// Stores the hold before draining, so the other hold functions already see it while the drain
// runs. A second request during a hold replaces the name and restarts the clock.
void qm_cm_hold_begin(QmDaemon* d, const char* cm)
{
    {
        CmHold& h = cm_hold();
        std::lock_guard<std::mutex> lock(h.mu);
        h.held = true;
        h.cm = cm != nullptr ? cm : "";
        h.since = time(nullptr);
    }
    // Called after mu is released: the mutex is not recursive, so a path from here back into a
    // hold function would otherwise deadlock.
    if (d != nullptr)
        d->drainNegotiator();
}

// Clears the flag and nothing more: it neither unblocks the queues nor logs, unlike
// qm_cm_hold_lift.
void qm_cm_hold_end()
{
    CmHold& h = cm_hold();
    std::lock_guard<std::mutex> lock(h.mu);
    h.held = false;
}

// Ends a hold early and unblocks the queues; true only when there was a hold to end. The flag is
// tested and cleared under one lock, so of two threads lifting the same hold just one goes on to
// unblock.
bool qm_cm_hold_lift(QmDaemon* d, const char* why)
{
    std::string cm;
    {
        CmHold& h = cm_hold();
        std::lock_guard<std::mutex> lock(h.mu);
        if (!h.held)
            return false;
        h.held = false;
        // Copied under the lock because the message below is written after the lock is gone, when
        // a new request could be changing the stored name.
        cm = h.cm;
    }
    dprintfx(D_ALWAYS, "SendAllJobs: the hold of the central-manager queues asked for by %s is lifted: %s.\n",
             cm.c_str(), why);
    unblock_cm_queues(d);
    return true;
}

// Keeps the hold when name is the central manager that asked for it, compared as host names. Any
// other name lifts it, and so does null.
void qm_cm_hold_lift_unless(QmDaemon* d, const char* name)
{
    {
        CmHold& h = cm_hold();
        std::lock_guard<std::mutex> lock(h.mu);
        if (!h.held || (name != nullptr && qv_hostname_compare(h.cm.c_str(), name) == 0))
            return;
    }
    // Reached with mu released, since qm_cm_hold_lift locks it again and tests the flag once more.
    qm_cm_hold_lift(d, "the queues now go to another central manager");
}

void qm_cm_hold_expire(QmDaemon* d, int seconds)
{
    {
        CmHold& h = cm_hold();
        std::lock_guard<std::mutex> lock(h.mu);
        // The limit itself still counts as in time: with since at 1000 and seconds at 60, the hold
        // stays at 1060 and is lifted at 1061. Nothing here runs by itself, so a hold expires only
        // when this is called.
        if (!h.held || time(nullptr) - h.since <= seconds)
            return;
    }
    qm_cm_hold_lift(d, "no EnableNegotiatorQueue within CENTRAL_MANAGER_TIMEOUT");
}

// ---- the transaction ----

int SendAllJobsInboundTransaction::commandFilter()
{
    // Zero lets the command run and nonzero refuses it. Code 181 is decided wholly in this branch
    // and does not go through the base class's filter, which serves the other code after the
    // daemon check.
    if (arrivalCode() == 181) {
        const PeerIdentity* who = Thread::origin_thread != nullptr && Thread::origin_thread->current() != nullptr
                                      ? Thread::origin_thread->current()->identity
                                      : nullptr;
        // Only the central manager of a configured remote cluster (TLS) may ask; the cluster
        // it names is checked against its own when it has been read.
        QvMCluster* remote = qm_caller_remote_cm(who);
        if (remote != nullptr) {
            // The cluster is needed only as proof of a match, so its reference is given back at
            // once; do_command looks the cluster up again by name.
            remote->rel_ref("SendAllJobsInboundTransaction::commandFilter");
            return 0;
        }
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

// Decides for one element whether it is routed: 1 sends it, 0 leaves it out. Only a Machine in a
// code 181 answer can be left out; everything else passes.
int SendAllJobsInboundTransaction::enableRoute(Element* e)
{
    if (e == nullptr || arrivalCode() != 181 || e->sub_type() != 6)
        return 1;
    Machine* m = dynamic_cast<Machine*>(e);
    if (m == nullptr)
        return 1;
    string name = m->getMyName();
    // Names must match exactly, including case. With a filter of nodeA and nodeB, a machine nodeC
    // falls through to the 0 below, and an empty filter leaves out every machine tested here.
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
        // Code 181 carries a cluster name that has to be read before the stream turns to writing;
        // code 25 has no such field read here.
        s.decode();
        status = s.route(cluster);
        if (!status) {
            dprintfx(D_ALWAYS, "%s: Failed to receive cluster name.\n", label);
            return;
        }
        const PeerIdentity* who = Thread::origin_thread != nullptr && Thread::origin_thread->current() != nullptr
                                      ? Thread::origin_thread->current()->identity
                                      : nullptr;
        // The name in the request is not taken on its word: it must equal, ignoring case, the
        // cluster in the peer's identity. Otherwise the connection is closed without an answer.
        if (who == nullptr || strcasecmp(who->cluster.data(), cluster.data()) != 0) {
            dprintfx(D_ALWAYS, "%s: RemoteSendAllJobs names cluster %s, the sender is of cluster %s.\n", label,
                     cluster.data(), who != nullptr ? who->cluster.data() : "(none)");
            status = 0;
            s.close_descriptor();
            return;
        }
        // The cluster's queue waits until its central manager has the jobs (182).
        QvCluster* cl = QvConfig::this_cluster;
        QvMCluster* mc = cl != nullptr ? cl->getRemoteCluster(cluster) : nullptr;
        if (mc != nullptr) {
            // The drain comes before the jobs are collected, so the order of these two calls
            // matters. The reference from getRemoteCluster is released straight after.
            mc->drainCM();
            mc->rel_ref(label);
        }
        count = d != nullptr ? d->remoteSendAllJobs(s, cluster) : 0;
    } else {
        count = d != nullptr ? d->sendAllJobs(s) : 0;
    }
    // Needed even after the senders, which set encoding themselves: with no daemon neither has
    // run, and the stream could still be decoding.
    s.encode();
    // The answer ends with 29 and then the job count, in that order, and endofrecord pushes the
    // record out. Each step runs only if the one before it succeeded, so status holds the first
    // failure.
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
    // The references are taken while the tree lock is held, so the jobs outlive its release and
    // the slow network writes can run without it. The caller must release one reference per entry.
    // Empty slots are skipped, so the list can be shorter than n.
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
        // Gives 0x23000019, as 25 is 0x19.
        s.setRouteFlag(0x23000000u | 25u);
        Element* e = sj->job;
        // A job that fails to route is logged and the loop goes on, so its lock and reference are
        // still released below.
        if (e != nullptr && !s.route(e))
            dprintfx(D_ALWAYS, "%s: Error routing job %s to the central manager.\n", label, sj->jobId());
        sj->UnLock(label);
        sj->relRefTraced(label);
    }
    if (FairShare::isOn) {
        qm_queue_fair_share_data(this, fairShareTable);
    } else if (fairShareTable != nullptr && !fairShareTable->wait_to_be_sent) {
        // With fair share off the table is only marked, and the test above keeps the message from
        // repeating once the mark is set.
        dprintfx(D_FAIRSHARE, "FAIRSHARE: wait_to_be_sent is set to %s in %s\n", "true",
                 fairShareTable->name.data());
        fairShareTable->wait_to_be_sent = true;
    }
    return count;
}

// Appends to view without clearing it, so pass a fresh one for each job. A job without a QmStep as
// its first step gives false.
bool qm_remote_cluster_view(ScheddJob* sj, const string& cluster, QmRemoteClusterView& view)
{
    Job* job = sj != nullptr ? sj->job : nullptr;
    UiLink<Step>* sc = nullptr;
    QmStep* step = job != nullptr ? dynamic_cast<QmStep*>(job->firstStep(sc)) : nullptr;
    if (step == nullptr)
        return false;
    // The step's maps are read under its read lock; the view keeps copies.
    step->contextReadLock(nullptr);
    bool found = false;
    QmStepClusterCursor cur = nullptr;
    QmClusterAttribute* a = nullptr;
    if (step->isScaleAcross() && step->stepCluster(cluster, cur) != nullptr)
        a = step->clusterAttribute(cur);
    if (a != nullptr) {
        found = true;
        AttributedList<QvMachine, Status>::cursor_t mc = nullptr;
        while (auto* m = a->machines.associations.next(mc))
            if (m->object != nullptr)
                view.machines.push_back(m->object->getMyName());
        // Presence is kept apart from the bytes: a map of size 0 gives true with an empty string,
        // and is later written as a tag with an empty map, not as 0.
        view.has_job_map = a->job_map != nullptr;
        if (a->job_map != nullptr && a->job_map->dsize > 0)
            view.job_map.assign(a->job_map->dptr, static_cast<size_t>(a->job_map->dsize));
        view.has_credential_map = a->credential_map != nullptr;
        if (a->credential_map != nullptr && a->credential_map->dsize > 0)
            view.credential_map.assign(a->credential_map->dptr, static_cast<size_t>(a->credential_map->dsize));
    }
    step->contextUnLock(nullptr);
    return found;
}

int qm_route_remote_job(QvStream& s, SendAllJobsInboundTransaction* t, Job* job, const QmRemoteClusterView& view,
                        const string& cluster)
{
    const char* label = "int QmDaemon::remoteSendAllJobs(QvStream&, string&)";
    if (t != nullptr) {
        // Cleared for each job so that the machines of the job before do not pass the filter of
        // this one.
        t->machine_filter.clear();
        for (const string& m : view.machines)
            t->machine_filter.insert(m);
    }
    dprintfx(D_TESSEL, "%s: Routing job %s to cluster %s.\n", label, job != nullptr ? job->id.data() : "",
             cluster.data());
    s.encode();
    s.setRouteFlag(0x23000000u | 181u);
    Element* e = job;
    int ok = e != nullptr && s.route(e);
    struct Map {
        int tag;
        bool present;
        const std::string& bytes;
    } maps[] = {{QM_JOB_MAP_TAG, view.has_job_map, view.job_map},
                {QM_CREDENTIAL_MAP_TAG, view.has_credential_map, view.credential_map}};
    // Writes the job map, then the credential map. With a 12-byte job map and no credential map
    // the stream gets 41503, the 12 bytes as a datum, then 0. The first failure stops the rest.
    for (const Map& m : maps) {
        if (!ok)
            break;
        int tag = m.present ? m.tag : 0;
        ok = xdr_int(s.xdr(), &tag);
        if (ok && m.present) {
            datum d;
            d.dptr = const_cast<char*>(m.bytes.data());
            d.dsize = static_cast<int>(m.bytes.size());
            ok = s.route(&d);
        }
    }
    return ok;
}

int QmDaemon::remoteSendAllJobs(QvStream& s, string& cluster)
{
    const char* label = "int QmDaemon::remoteSendAllJobs(QvStream&, string&)";
    s.encode();
    std::vector<ScheddJob*> list = collect_jobs(this, label);
    s.setRouteFlag(0x23000000u | 181u);
    SendAllJobsInboundTransaction* running = nullptr;
    // Finds the transaction whose filter must be filled through the current thread. If it is of
    // another type the cast gives null and no filter is set.
    if (Thread::origin_thread != nullptr && Thread::origin_thread->current() != nullptr)
        running = dynamic_cast<SendAllJobsInboundTransaction*>(Thread::origin_thread->current()->transaction);
    int count = 0;
    bool ok = true;
    size_t i = 0;
    for (; i < list.size() && ok; i++) {
        ScheddJob* sj = list[i];
        sj->ShareLock(label);
        QmRemoteClusterView view;
        // A job without a view for this cluster is passed over: not sent, not counted, but still
        // unlocked and released below.
        if (sj->job != nullptr && qm_remote_cluster_view(sj, cluster, view)) {
            ok = qm_route_remote_job(s, running, sj->job, view, cluster) != 0;
            if (ok)
                count++;
            else
                dprintfx(D_ALWAYS, "%s: Error encountered routing job %s to cluster %s.\n", label, sj->jobId(),
                         cluster.data());
        }
        sj->UnLock(label);
        sj->relRefTraced(label);
    }
    // Stopped on a failure: the rest are not sent.
    for (; i < list.size(); i++)
        list[i]->relRefTraced(label);
    return count;
}
