// Cluster state at the schedd: the remote central managers' contacts and up/down marks, the
// central manager's ClusterFailure (187) and RefetchJobsTx (116), and the answer to
// QueryMClusterCmd (141).
#include <strings.h>

#include "copy_output_files.h"
#include "inbound_transactions.h"
#include "mcluster_transactions.h"
#include "qm_daemon.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/config_reader.h"
#include "qvapi/peer_identity.h"
#include "qvapi/base/version.h"
#include "qvapi/mcluster_config.h"
#include "qvapi/records.h"
#include "qvapi/thread.h"
#include "stream.h"

namespace {

// Keeps the up or down mark of remote clusters and acts on what central managers report. A failure
// notice marks the cluster down and starts a thread to vacate the listed steps; a refetch request
// can mark named clusters up, ask for their contacts and queue resets to partners that are up; a
// query streams the local cluster's entry and then the others. Cluster records from lookups are
// counted and released after use, while qm_caller_remote_cm passes its reference on to its caller.
string peerName(Machine* m)
{
    return m != nullptr ? m->getMyName() : string("unknown");
}

// Sends the integer 1 as a complete record; the result is nonzero only when both steps succeed.
int answerOne(QvStream& s)
{
    s.encode();
    int one = 1;
    return s.route(one) && s.endofrecord(TRUE);
}

bool listedName(const Vector<string>& names, const string& name)
{
    for (int i = 0; i < names.size(); i++)
        if (strcasecmp(names[i].data(), name.data()) == 0)
            return true;
    return false;
}

}  // namespace

// True for this cluster or a configured remote one. The test for an empty name must come first:
// qm_local_cluster_name gives "" when there is no local record, and an empty name would then match
// it.
bool qm_configured_cluster(const string& name)
{
    if (name.empty())
        return false;
    if (name == qm_local_cluster_name())
        return true;
    QvCluster* cl = QvConfig::this_cluster;
    QvMCluster* c = cl != nullptr ? cl->getRemoteCluster(name) : nullptr;
    if (c == nullptr)
        return false;
    // The record was needed only to show that it exists, so its reference goes back at once.
    c->rel_ref("qm_configured_cluster");
    return true;
}

// Gives the caller's cluster record if the caller is that cluster's configured central manager,
// otherwise null. A non-null result carries a reference that the caller must release.
QvMCluster* qm_caller_remote_cm(const PeerIdentity* who)
{
    if (who == nullptr || who->transport != PEER_TRANSPORT_TLS || who->kind != PEER_KIND_CM ||
        who->cluster.empty() || !qv_multicluster_enabled())
        return nullptr;
    QvCluster* cl = QvConfig::this_cluster;
    QvMCluster* c = cl != nullptr ? cl->getRemoteCluster(who->cluster) : nullptr;
    if (c == nullptr)
        return nullptr;
    ConfigReader& r = ConfigReader::process();
    string cm;
    // Stops at the first machine stanza that belongs to the cluster and has central_manager set to
    // true, in either letter case; a second such stanza would not be considered.
    for (const string& n : r.stanzaNames("machine")) {
        const char* mc = r.stanzaValue("machine", n.data(), "cluster", "");
        string v(r.stanzaValue("machine", n.data(), "central_manager", "false"));
        v.toLower();
        if (mc != nullptr && strcasecmp(mc, c->id_.data()) == 0 && v == "true") {
            cm = n;
            break;
        }
    }
    // The caller gets null here, so the reference from getRemoteCluster has to be dropped first.
    if (cm.empty() || qv_hostname_compare(cm.data(), who->machine.data()) != 0) {
        c->rel_ref("QvMCluster* qm_caller_remote_cm(const PeerIdentity*)");
        return nullptr;
    }
    return c;
}

void qm_cluster_holds_expire(int seconds)
{
    QvMCluster* local = qv_local_mcluster();
    if (local == nullptr)
        return;
    // The list can contain the local cluster itself, which is passed over.
    for (int i = 0; i < local->clusters.size(); i++)
        if (local->clusters[i] != local)
            local->clusters[i]->releaseHoldAfter(seconds);
    local->rel_ref("void qm_cluster_holds_expire(int)");
}

// ---- contacts and marks ----

void QmDaemon::requestRemoteCMContacts()
{
    if (!qv_multicluster_enabled())
        return;
    QvMCluster* local = qv_local_mcluster();
    if (local == nullptr)
        return;
    // When the local cluster is the scale-across main, the request is made through its own record;
    // otherwise the main cluster is looked up below.
    if (local->flagIsSet(QvMCluster::SCALE_ACROSS_MAIN)) {
        local->requestRemoteCMContacts();
        local->rel_ref("void QmDaemon::requestRemoteCMContacts()");
        return;
    }
    local->rel_ref("void QmDaemon::requestRemoteCMContacts()");
    QvCluster* cl = QvConfig::this_cluster;
    QvMCluster* main = cl != nullptr ? cl->getMainCluster() : nullptr;
    if (main == nullptr)
        return;
    // Of a non-main cluster's schedds, only one that is an inbound machine for the main cluster
    // asks. The reference on main is released whether or not it does.
    if (local_machine != nullptr && local_machine->amIInboundMachine(main->id_))
        main->requestRemoteCMContacts();
    main->rel_ref("void QmDaemon::requestRemoteCMContacts()");
}

// Sets the mark directly in the calling thread and accepts a null cluster. The message appears
// only when set_cluster_up reports a nonzero result.
void QmDaemon::startClusterDownThread(QvMCluster* cluster)
{
    if (cluster != nullptr && cluster->set_cluster_up(0))
        dprintfx(D_TESSEL, "%s: the central manager of cluster %s is down.\n",
                 "virtual void QmDaemon::startClusterDownThread(QvMCluster*)", cluster->id_.data());
}

void QmDaemon::startClusterUpThread(QvMCluster* cluster)
{
    if (cluster != nullptr && cluster->set_cluster_up(1))
        dprintfx(D_TESSEL, "%s: the central manager of cluster %s is up.\n",
                 "virtual void QmDaemon::startClusterUpThread(QvMCluster*)", cluster->id_.data());
}

// ---- ClusterFailure (187) ----

void ClusterFailureInboundTransaction::do_command()
{
    const char* label = "virtual void ClusterFailureInboundTransaction::do_command()";
    qm_record_served(this, "ClusterFailureInboundTransaction");
    dprintfx(D_PERF, "@@@ ClusterFailure\n");
    QvStream& s = *stream;
    s.decode();
    string cluster;
    // Allocated on the heap because the thread started below can outlive this method. Once that
    // thread has started, the list is no longer this method's to delete.
    Vector<string>* steps = new Vector<string>();
    if (!s.route(cluster) || !s.route(static_cast<GenericVector&>(*steps))) {
        dprintfx(D_ALWAYS, "%s: Error receiving transaction from Central Manager on %s.\n", label,
                 peerName(peer).data());
        delete steps;
        status = 0;
        return;
    }
    s.skiprecord();
    dprintfx(D_SCHEDD, "%s: Received cluster name %s from Central Manager on %s.\n", label,
             cluster.data(), peerName(peer).data());
    // The acknowledgement goes out before the vacating starts, and failing to send it is only
    // logged: the cluster is still marked down.
    if (!answerOne(s))
        dprintfx(D_ALWAYS, "%s: Error sending acknowledgement for cluster %s.\n", label,
                 cluster.data());
    QvCluster* cl = QvConfig::this_cluster;
    QvMCluster* failed = cl != nullptr ? cl->getRemoteCluster(cluster) : nullptr;
    // A name that matches no remote cluster just leaves no mark to set; the steps are still handed
    // to the thread.
    if (failed != nullptr) {
        failed->set_cluster_up(0);
        failed->rel_ref(label);
    }
    char name[] = "QmDaemon::forceVacatesThread";
    int rc = Thread::start(ThreadAttrs::defaults(), &QmDaemon::forceVacatesThread, steps, nullptr, 0, name);
    if (rc < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot start new thread to vacate steps. rc = %d.\n", label, rc);
        delete steps;
    }
}

// ---- RefetchJobsTx (116) ----

void RemoteResetCMOutboundTransaction::do_command()
{
    if (stream == nullptr) {
        status = 0;
        return;
    }
    // The reset carries no data: an empty record is the whole message, and success means that the
    // record was sent.
    stream->encode();
    status = stream->endofrecord(TRUE);
}

void RefetchJobsInboundTx::do_command()
{
    const char* label = "virtual void RefetchJobsInboundTx::do_command()";
    qm_record_served(this, "RefetchJobsInboundTx");
    dprintfx(D_PERF, "@@@ RefetchJobsTx\n");
    QvStream& s = *stream;
    s.decode();
    int listFlag = 0;
    Vector<string> names;
    // Names follow on the stream only when the flag is 1. With 0 no list is read and the cluster's
    // own flags decide below; another value, such as 2, reads no names and so matches no cluster.
    if (!s.route(listFlag) || (listFlag == 1 && !s.route(static_cast<GenericVector&>(names)))) {
        dprintfx(D_ALWAYS, "%s: Error encountered receiving cluster list.\n", label);
        status = 0;
        return;
    }
    s.skiprecord();
    // Being disabled and having no local record both end up as null; the request is still answered
    // at the end.
    QvMCluster* local = qv_multicluster_enabled() ? qv_local_mcluster() : nullptr;
    if (local == nullptr) {
        dprintfx(D_FULLDEBUG, "%s: Multi-cluster environment is not configured.\n", label);
    } else {
        for (int i = 0; i < local->clusters.size(); i++) {
            QvMCluster* c = local->clusters[i];
            if (c == local)
                continue;
            // A named cluster is taken whether or not it allows scale-across; without a list, only
            // clusters with that flag go on.
            if (listFlag != 0) {
                if (!listedName(names, c->id_))
                    continue;
                // The contact is requested only when set_cluster_up gives a nonzero result, not
                // for each named cluster.
                if (c->set_cluster_up(1))
                    local->requestRemoteCMContact(c);
            } else if (!c->flagIsSet(QvMCluster::ALLOWS_SCALE_ACROSS)) {
                continue;
            }
            // Tested after the marking above, so a cluster just marked up can qualify in the same
            // pass. It must also be a partner.
            if (!c->flagIsSet(QvMCluster::CM_UP) || !c->flagIsSet(QvMCluster::SCALE_ACROSS_PARTNER))
                continue;
            dprintfx(D_TESSEL, "%s: Queuing reset to cluster %s.\n", label, c->id_.data());
            c->queueCM(new RemoteResetCMOutboundTransaction());
        }
        local->rel_ref(label);
    }
    // The reply follows the queuing of the resets, and is also sent when multicluster is not
    // configured; only a failed read leaves without it.
    answerOne(s);
}

// ---- QueryMClusterCmd (141) ----

void QueryMClusterCmdInboundTransaction::do_command()
{
    qm_record_served(this, "QueryMClusterCmdInboundTransaction");
    dprintfx(D_PERF, "@@@ QueryMClusterCmd\n");
    // The query has no fields to read, so its record is skipped before the answer is written.
    stream->skiprecord();
    QmDaemon* d = QmDaemon::theQmDaemon;
    if (d != nullptr)
        d->queryMClusterCommand(*stream, remoteVersion());
}

void QmDaemon::queryMClusterCommand(QvStream& s, int peerLevel)
{
    QvMCluster* local = qv_multicluster_enabled() ? qv_local_mcluster() : nullptr;
    int count = 0;
    if (local != nullptr) {
        count = 1;
        // Counts the local record plus the entries not flagged as local: a list of three with one
        // local entry gives 1 + 2 = 3. The sending loop below must use the same test, or the
        // reader would expect a different number of entries.
        for (int i = 0; i < local->clusters.size(); i++)
            if (!local->clusters[i]->flagIsSet(QvMCluster::LOCAL_ENTRY))
                count++;
    }
    string version = string::format("%s  %s  %s  %s  %d\n", qv_product_version(), qv_build_name(),
                                    qv_build_date(), qv_os_level(), qv_protocol_level());
    s.encode();
    // The count travels as a record of its own; the entries and the version share the next one.
    bool ok = s.route(count) && s.endofrecord(TRUE);
    if (!ok)
        dprintfx(D_ALWAYS, "RES: QmDaemon::queryMCLusterCommand: Error sending ack\n");
    // A count above 0 also proves that local is not null, so it can be used without another test.
    if (ok && count > 0) {
        ok = local->routeFastPath(s);
        for (int i = 0; ok && i < local->clusters.size(); i++) {
            QvMCluster* c = local->clusters[i];
            if (!c->flagIsSet(QvMCluster::LOCAL_ENTRY))
                ok = c->routeFastPath(s);
        }
        // Only peers above level 131 are sent the version text after the entries; for 131 and
        // below the record ends with the last entry.
        if (ok && peerLevel > 131 && !s.route(version))
            dprintfx(D_ALWAYS, "(TESSEL)%s:  Error sending Schedd version \n",
                     "void QmDaemon::queryMClusterCommand(QvStream&)");
    }
    // Reached on each path, so with a count of 0 an empty record still follows the count.
    s.endofrecord(TRUE);
    if (local != nullptr)
        local->rel_ref("void QmDaemon::queryMClusterCommand(QvStream&)");
}
