// DistributeJob (173) and DistributeFail (183) on the main scale-across cluster (see
// distribute_job.h).
#include "distribute_job.h"

#include <vector>

#include "inbound_transactions.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/mcluster_config.h"
#include "qvapi/mcluster_services.h"
#include "qvapi/records.h"
#include "qvapi/xdr_stream.h"
#include "remote_job_transactions.h"
#include "schedd_job.h"
#include "stream.h"

namespace {

// Prefix of the log lines below and also the label handed to each remote job transaction.
const char* const kDistribute = "DistributeJob";

// Turns the stream round to sending, routes the value and flushes the record. The result is
// nonzero when both steps worked, and do_command stores it as the transaction's status.
int reply(QvStream& s, int value)
{
    s.encode();
    int ok = s.route(value);
    if (ok) {
        ok = s.endofrecord(TRUE);
        dprintfx(D_STREAM, "%s, fd = %d.\n", "DistributeJob: reply sent", s.get_fd());
    }
    return ok;
}

}  // namespace

// ---- DistributeJob (173) ----

void DistributeJobInboundTransaction::do_command()
{
    // Reads the job id and the cluster list, looks the job up, lets distributeJob do the work
    // under the job's lock and answers with one int. A request that cannot be read sets status 0
    // and gets no answer.
    const char* fn = "virtual void DistributeJobInboundTransaction::do_command()";
    qm_record_served(this, "DistributeJobInboundTransaction");
    QmDaemon* d = QmDaemon::theQmDaemon;
    if (stream == nullptr || d == nullptr)
        return;
    QvStream& s = *stream;
    s.decode();
    if (!s.route(job_id)) {
        dprintfx(D_FULLDEBUG, "SA: %s:can't receive job id\n", fn);
        status = 0;
        return;
    }
    // The decoded element is discarded before ok is tested, so both the good and the failed path
    // release it; from here on the names live in cluster_names.
    Element* e = nullptr;
    int ok = Element::route_decode(s, e) && e != nullptr && e->to_vector(cluster_names);
    Element::discard(e);
    if (!ok) {
        dprintfx(D_FULLDEBUG, "SA: %s:can't receive cluster list\n", fn);
        status = 0;
        return;
    }
    // The rest of the request record has to be consumed before reply() turns the same stream to
    // sending.
    s.skiprecord();
    job_handle = d->findJob(job_id);
    dprintfx(D_PERF, "@@@ DISTRIBUTE_JOB for job %s\n", job_id.data());
    // Answers: 0 distributed, 1 no such job, 2 job without cluster info, 3 no multicluster
    // configuration. A single cluster that fails does not show here, since distributeJob returns 0
    // even then and reports it through DistributeFail.
    int answer = 0;
    if (job_handle == nullptr || job_handle->job == nullptr) {
        dprintfx(D_ALWAYS, "SA: %s:job %s does not exist:\n", fn, job_id.data());
        answer = 1;
    } else {
        // Held until distributeJob is done, because the job's cluster info and its steps are
        // changed on the way.
        job_handle->Lock(fn);
        job = job_handle->job;
        QvCluster* cl = QvConfig::this_cluster;
        QvMCluster* mc = cl != nullptr ? cl->getMCluster() : nullptr;
        if (job->cluster_info == nullptr) {
            dprintfx(D_ALWAYS, "SA: %s: Job %s does not have cluster info\n", fn, job_id.data());
            answer = 2;
        } else if (mc == nullptr) {
            dprintfx(D_ALWAYS, "%s: A mult-cluster environment is not configured for this cluster.\n", kDistribute);
            answer = 3;
        } else {
            job->cluster_info->scheduling_cluster = mc->id();
            answer = distributeJob(mc);
        }
        // Released outside the branches, because mc can be set even when the job had no cluster
        // info (answer 2).
        if (mc != nullptr)
            mc->rel_ref(fn);
        job_handle->UnLock(fn);
    }
    // Sent after the job is unlocked, so a slow peer does not keep the job locked.
    status = reply(s, answer);
    if (job_handle != nullptr) {
        job_handle->relRefTraced(fn);
        job_handle = nullptr;
        job = nullptr;
    }
}

// Works in three passes: build a transfer for each usable cluster, enter those clusters on the
// steps, then queue the transfers. With names A, B, C and B not configured, A and C get a transfer
// and B goes back to the central manager as a DistributeFail.
int DistributeJobInboundTransaction::distributeJob(QvMCluster* mc)
{
    const char* fn = "int DistributeJobInboundTransaction::distributeJob(QvMCluster*)";
    QmDaemon* d = QmDaemon::theQmDaemon;
    string sent;
    std::vector<QvMCluster*> kept;
    std::vector<SubmitRemoteJobOutboundTransaction*> transfers;
    UiLink<Step>* sc = nullptr;
    // A failure report names the job by its first step; for a job without steps none is queued.
    Step* first = job->firstStep(sc);
    for (int i = 0; i < cluster_names.size(); i++) {
        string name = cluster_names[i];
        QvMCluster* c = mc->getRemoteCluster(name);
        SimpleVector<QvMachine*> hosts;
        bool failed = false;
        if (c == nullptr) {
            dprintfx(D_ALWAYS, "%s: The remote cluster \"%s\" is not configured.\n", kDistribute, name.data());
            failed = true;
        } else {
            string why;
            getRemoteInboundScheddList(name, hosts, why);
            if (hosts.size() == 0) {
                dprintfx(D_ALWAYS | D_NLS, 1, 139,
                         "%1$s: 2512-259 No inbound_hosts are configured for the remote cluster \"%2$s\".\n",
                         kDistribute, name.data());
                failed = true;
            }
        }
        if (!failed) {
            sent += name + "  ";
            string label(kDistribute);
            SubmitRemoteJobOutboundTransaction* t =
                new SubmitRemoteJobOutboundTransaction(137, QV_SOCKET_STREAM, job_handle, hosts, label);
            t->distributing = 1;
            t->distribute_fail_text = name;
            // This reference keeps the transaction alive until the last loop is done with it,
            // which also covers one that finds no machine to be queued on.
            int n = t->get_ref(fn);
            dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n", fn, n);
            transfers.push_back(t);
            kept.push_back(c);
            // The cluster's reference now belongs to kept; clearing c stops the release below from
            // dropping it a second time.
            c = nullptr;
        }
        for (int h = 0; h < hosts.size(); h++)
            hosts[h]->rel_ref("getRemoteInboundScheddList");
        if (c != nullptr)
            c->rel_ref(fn);
        if (failed && first != nullptr && d != nullptr)
            d->queueNegotiator(new DistributeFailOutboundTransaction(first->id(), name, 0, 0, 5));
    }
    dprintfx(D_FULLDEBUG, "SA: %s:sending %s to: %s\n", fn, job_id.data(), sent.data());
    // The steps learn their clusters before any transfer is queued. The references in kept are
    // needed up to here and are given back right after.
    if (!kept.empty()) {
        UiLink<Step>* cur = nullptr;
        for (Step* st = job->firstStep(cur); st != nullptr; st = job->nextStep(cur)) {
            QmStep* qs = dynamic_cast<QmStep*>(st);
            if (qs == nullptr)
                continue;
            qs->contextLock(nullptr);
            qs->addStepClusters(kept);
            qs->contextUnLock(nullptr);
        }
        for (QvMCluster* c : kept)
            c->rel_ref(fn);
    }
    for (SubmitRemoteJobOutboundTransaction* t : transfers) {
        // The transfer is queued on its first candidate machine.
        QvMachine* m = t->candidates.size() > 0 ? t->candidates[0] : nullptr;
        if (m != nullptr)
            m->queueStreamSchedd(t);
        else
            dprintfx(D_ALWAYS,
                     "%s: No inbound schedd is configured for cluster %s; the remote job transaction cannot be "
                     "queued.\n",
                     kDistribute, t->distribute_fail_text.data());
        int n = t->rel_ref(fn);
        dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", fn, n);
    }
    return 0;
}

// ---- DistributeFail (183) ----

DistributeFailOutboundTransaction::DistributeFailOutboundTransaction(const string& stepId, const string& t, int hint,
                                                                     int attempts, int limit)
    : OutboundTransAction(183, QV_SOCKET_STREAM), step_id(stepId), text(t), retry_hint(hint),
      attempt_counter(attempts), attempt_limit(limit)
{
}

// Sends step id, retry hint and text in that order, which the receiver has to read in the same
// order. Any failure leaves status 0.
void DistributeFailOutboundTransaction::do_command()
{
    const char* fn = "virtual void DistributeFailOutboundTransaction::do_command()";
    if (stream == nullptr) {
        status = 0;
        return;
    }
    QvStream& s = *stream;
    dprintfx(D_FULLDEBUG, "SA:%s:Distributing Step %s failed, report main CM.\n", fn, step_id.data());
    s.encode();
    if (!s.route(step_id)) {
        dprintfx(D_FULLDEBUG, "SA:%s:can't send step id\n", fn);
        status = 0;
        return;
    }
    if (!s.route(retry_hint)) {
        dprintfx(D_FULLDEBUG, "SA:%s:can't send failed reason\n", fn);
        status = 0;
        return;
    }
    if (!s.route(text)) {
        dprintfx(D_FULLDEBUG, "SA:%s:can't send cluster name\n", fn);
        status = 0;
        return;
    }
    // The value is a placeholder: status depends on an int arriving, not on which one.
    int ack = -1;
    status = s.endofrecord(TRUE);
    if (status) {
        s.decode();
        status = s.route(ack) && s.skiprecord();
    }
    if (!status)
        dprintfx(D_FULLDEBUG, "%s:can't receive ack\n", fn);
}

// Counts in its own member and ignores the argument. With limit 5 and a start at 0, failures 1 to
// 5 give a retry and the sixth gives up.
_reinit_rc DistributeFailOutboundTransaction::reInit(int)
{
    attempt_counter++;
    if (attempt_counter <= attempt_limit)
        return REINIT_RETRY;
    dprintfx(D_ALWAYS,
             "SA:(%s): Sched tried to report failue of distribution of job %s to central manager %d times. Giving "
             "up.\n",
             "virtual _reinit_rc DistributeFailOutboundTransaction::reInit(int)", step_id.data(), attempt_counter);
    return REINIT_GIVE_UP;
}
