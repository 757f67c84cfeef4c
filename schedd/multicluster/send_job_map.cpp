// SendJobMapCmd (108): a participating cluster's central manager sends the job map and the
// credential map it made for a scale-across step; they are kept in the step's attribute for
// that cluster and written to the job-queue spool.
//
// On the wire, after the header: the cluster name, the job id, then for the job map and the
// credential map in turn an int flag and, when it is nonzero, the map's bytes. The answer is
// one int: 1 stored, 0 not.
#include <strings.h>

#include <cstdlib>

#include "inbound_transactions.h"
#include "qvapi/job_queue.h"
#include "mcluster_transactions.h"
#include "qm_cluster_attribute.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/mcluster_config.h"
#include "qvapi/records.h"
#include "qvapi/peer_identity.h"
#include "qvapi/thread.h"
#include "qvapi/xdr_stream.h"
#include "schedd_job.h"

namespace {

const PeerIdentity* caller()
{
    return Thread::origin_thread != nullptr && Thread::origin_thread->current() != nullptr
               ? Thread::origin_thread->current()->identity
               : nullptr;
}

// Reads the flag and, when it is set, the bytes into a new holder (m stays null without).
// 1 when both reads worked.
int read_map(QvStream& s, datum*& m, bool& flagOk)
{
    int flag = 0;
    flagOk = s.route(flag) != 0;
    if (!flagOk)
        return 0;
    if (flag == 0)
        return 1;
    datum got;
    got.dptr = nullptr;
    got.dsize = 0;
    if (!s.route(&got)) {
        free(got.dptr);
        return 0;
    }
    m = new datum(got);
    return 1;
}

}  // namespace

SendJobMapInboundTransaction::~SendJobMapInboundTransaction()
{
    QmClusterAttribute::freeMap(job_map, "job");
    QmClusterAttribute::freeMap(credential_map, "cred");
}

void SendJobMapInboundTransaction::do_command()
{
    const char* fn = "virtual void SendJobMapInboundTransaction::do_command()";
    qm_record_served(this, "SendJobMapInboundTransaction");
    QmDaemon* d = QmDaemon::theQmDaemon;
    if (stream == nullptr || d == nullptr)
        return;
    QvStream& s = *stream;
    const char* from = peer != nullptr ? peer->getMyName().data() : "";
    s.decode();
    status = s.route(cluster_name);
    if (!status)
        dprintfx(D_ALWAYS, "%s: SA: Failed to route cluster_name from CM on %s.\n", fn, from);
    else {
        status = s.route(job_id);
        if (!status)
            dprintfx(D_ALWAYS, "%s: SA: Failed to route job id from CM on %s for job %s.\n", fn, from, job_id.data());
    }
    dprintfx(D_PERF, "@@@ SEND_JOB_MAP for job %s\n", job_id.data());
    if (!status)
        return;
    bool flagOk = false;
    if (!read_map(s, job_map, flagOk)) {
        dprintfx(D_ALWAYS,
                 flagOk ? "%s: SA: Failed to route job map buffer from CM on %s for job %s.\n"
                        : "%s: SA: Failed to route job map flag from CM on %s for job %s.\n",
                 fn, from, job_id.data());
        status = 0;
        return;
    }
    if (!read_map(s, credential_map, flagOk)) {
        dprintfx(D_ALWAYS,
                 flagOk ? "%s: SA: Failed to send cred map buffer from CM on %s for job %s.\n"
                        : "%s: SA: Failed to route cred map flag from CM on %s for job %s.\n",
                 fn, from, job_id.data());
        status = 0;
        return;
    }
    s.skiprecord();

    int reply = 1;
    // Only the central manager of the named cluster, over TLS, may store its maps.
    const PeerIdentity* who = caller();
    QvMCluster* remote = qm_caller_remote_cm(who);
    bool fromItsCm = remote != nullptr && strcasecmp(who->cluster.data(), cluster_name.data()) == 0;
    if (remote != nullptr)
        remote->rel_ref(fn);
    if (!fromItsCm) {
        dprintfx(D_ALWAYS, "%s: SA: The maps for cluster %s from %s are not stored: not that cluster's central manager.\n",
                 fn, cluster_name.data(), who != nullptr ? who->describe().data() : "an unknown peer");
        reply = 0;
    } else if ((job_handle = d->findJob(job_id)) == nullptr) {
        dprintfx(D_ALWAYS, "%s: SA: Job %s not found to receive data from cluster %s.\n", fn, job_id.data(),
                 cluster_name.data());
        reply = 0;
    } else {
        job_handle->Lock(fn);
        job = job_handle->job;
        UiLink<Step>* sc = nullptr;
        step = job != nullptr ? dynamic_cast<QmStep*>(job->firstStep(sc)) : nullptr;
        if (step == nullptr) {
            // A handle without its job, or a job without steps: nothing to store in.
            dprintfx(D_ALWAYS, "%s: SA: Job %s has no step to receive data from cluster %s.\n", fn, job_id.data(),
                     cluster_name.data());
            reply = 0;
        } else {
            step->contextLock(nullptr);
            QmStepClusterCursor cur = nullptr;
            QmClusterAttribute* a = nullptr;
            if (step->stepCluster(cluster_name, cur) == nullptr) {
                dprintfx(D_ALWAYS, "%s: SA: Step %s does not contain a cluster entry for %s.\n", fn,
                         step->id().data(), cluster_name.data());
                reply = 0;
            } else if ((a = step->clusterAttribute(cur)) == nullptr) {
                dprintfx(D_ALWAYS, "%s: SA: Step %s does not contain an attribute object for cluster %s.\n", fn,
                         step->id().data(), cluster_name.data());
                reply = 0;
            } else {
                // The job map is always replaced (none sent: none kept); the credential map
                // only when one came.
                a->replaceJobMap(job_map);
                job_map = nullptr;
                if (credential_map != nullptr) {
                    a->replaceCredentialMap(credential_map);
                    credential_map = nullptr;
                }
                dprintfx(D_FULLDEBUG,
                         "%s: SA: Step %s keeps for cluster %s a job map of %d bytes and a credential map of %d "
                         "bytes.\n",
                         fn, step->id().data(), cluster_name.data(), a->job_map != nullptr ? a->job_map->dsize : 0,
                         a->credential_map != nullptr ? a->credential_map->dsize : 0);
                long long data0 = d->jobQueue != nullptr ? d->jobQueue->dataSize() : 0;
                long long file0 = d->jobQueue != nullptr ? d->jobQueue->fileSize() : 0;
                if (d->jobQueue != nullptr)
                    d->jobQueue->update(step);
                if (dprintf_flag_is_set(D_SPOOL) && d->jobQueue != nullptr) {
                    long long data = d->jobQueue->dataSize();
                    long long file = d->jobQueue->fileSize();
                    dprintfx(D_SPOOL,
                             "%s: Step %s updated in Job Queue -- Data size changed by %+d(%d), File size changed "
                             "by %+d(%d)\n",
                             fn, step->id().data(), static_cast<int>(data - data0), static_cast<int>(data),
                             static_cast<int>(file - file0), static_cast<int>(file));
                }
            }
            step->contextUnLock(nullptr);
        }
        job_handle->UnLock(fn);
        job_handle->relRefTraced(fn);
        job_handle = nullptr;
        job = nullptr;
        step = nullptr;
    }
    if (!status)
        return;
    s.encode();
    status = s.route(reply);
    if (status) {
        status = s.endofrecord(TRUE);
        dprintfx(D_STREAM, "%s, fd = %d.\n", "SendJobMap: reply sent", s.get_fd());
    }
    if (!status)
        dprintfx(D_ALWAYS, "%s: SA: Failed to send ack to CM on %s for job %s.\n", fn, from, job_id.data());
}
