// ForwardRemoteJobCmd (138) at a local outbound schedd: another schedd of this cluster hands
// over a job that is to go to another cluster (a cluster chosen for it, or a job being
// moved). The job arrival routine reads it as it reads a new job (first ack 1 taken, second
// ack nonzero when the executables and the command file are here) and then routes it on
// with sendRemoteJob, as for a job submitted here.
#include "inbound_transactions.h"
#include "job_step.h"
#include "qm_daemon.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/mcluster_config.h"
#include "qvapi/peer_identity.h"
#include "qvapi/records.h"
#include "qvapi/thread.h"
#include "remote_job_forward.h"
#include "stream.h"

int ForwardRemoteJobInboundTransaction::commandFilter()
{
    // Only a schedd of this cluster, known by its MUNGE credential and its configured address.
    Thread* t = Thread::origin_thread != nullptr ? Thread::origin_thread->current() : nullptr;
    const PeerIdentity* who = t != nullptr ? t->identity : nullptr;
    if (who != nullptr && who->authenticated && who->transport == PEER_TRANSPORT_TCP &&
        who->kind == PEER_KIND_SCHEDD && !who->transient)
        return 0;
    dprintfx(D_ALWAYS, "ForwardRemoteJobInboundTransaction: a forwarded job from %s refused: only a schedd of this "
                       "cluster may forward jobs.\n",
             who != nullptr ? who->describe().data() : "an unknown peer");
    // The job that follows on the connection cannot be told apart from a next request.
    if (stream != nullptr)
        stream->close_descriptor();
    return 1;
}

void ForwardRemoteJobInboundTransaction::do_command()
{
    qm_record_served(this, "ForwardRemoteJobInboundTransaction");
    QmDaemon* d = QmDaemon::theQmDaemon;
    if (d == nullptr || stream == nullptr)
        return;
    d->jobArrivedFromSubmit(*stream);
}

bool qm_take_forwarded_job(Job* j)
{
    ClusterInfo* info = j != nullptr ? j->cluster_info : nullptr;
    if (info == nullptr)
        return false;
    QvMCluster* local = qv_local_mcluster();
    string here = local != nullptr ? local->id() : string();
    if (local != nullptr)
        local->rel_ref("qm_take_forwarded_job");
    if (here.empty() || info->target_clusters.size() == 0 || info->target_clusters[0].empty()) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Forwarded job %s.%d names no cluster to go to%s.\n", j->schedd_host.data(),
                 j->number, here.empty() ? " or this cluster has no local cluster stanza" : "");
        return false;
    }
    // From here the job is sent by this cluster, whatever the forwarder wrote.
    info->sending_cluster = here;
    j->sending_cluster = here;
    return true;
}
