// LocalResourcesTx (109): the central manager of a participating cluster sends the machines
// it assigned to a scale-across step of this schedd.
//
// On the wire, after the header: the step id, the cluster name, the dispatch time, then one
// step element whose machine list names that cluster's machines. The answer is one int: 1
// taken (or the start's result when these were the last resources the start order waited
// for), -1 refused.
//
// Only the central manager of the named cluster, over TLS, may send it, and every machine
// it names must be a machine the configuration ties to that cluster: otherwise nothing is
// stored, nobody is told and the answer is -1. The start orders that carry a cluster's maps
// therefore go only to that cluster's machines.
#include <strings.h>

#include <ctime>

#include "cm_reports.h"
#include "inbound_transactions.h"
#include "mcluster_transactions.h"
#include "hier_fanout.h"
#include "qm_cluster_attribute.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qv_config.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/helpers.h"
#include "qvapi/mcluster_config.h"
#include "qvapi/peer_identity.h"
#include "qvapi/records.h"
#include "qvapi/status.h"
#include "run_state.h"
#include "schedd_step.h"

namespace {

const unsigned int kLocalResourcesFlag = 0x3200006du;

// The step element of the transaction: read with the machine table closed, so that names
// the sender writes never become machines of this schedd. Null when it could not be read.
Step* read_step(QvStream& s)
{
    Element* e = nullptr;
    int ok = 0;
    {
        QvMachine::ClosedRegistry closed;
        ok = Element::route_decode(s, e);
    }
    Step* st = ok ? dynamic_cast<Step*>(e) : nullptr;
    if (st == nullptr && e != nullptr)
        Element::discard(e);
    if (st != nullptr)
        st->get_ref("read_step");
    return st;
}

// Is the machine named a machine of that cluster in the configuration?
bool machine_of_cluster(QvMCluster* local, const string& machine, const string& cluster)
{
    QvMCluster* c = local != nullptr ? local->getRemoteClusterOfMachine(machine) : nullptr;
    bool ok = c != nullptr && c != local && strcasecmp(c->id_.data(), cluster.data()) == 0;
    if (c != nullptr)
        c->rel_ref("machine_of_cluster");
    return ok;
}

}  // namespace

int LocalResourcesInboundTransaction::enableRoute(Element* e)
{
    if (e != nullptr && e->sub_type() == QV_SUBTYPE_MACHINE)
        machines.push_back(static_cast<QvMachine*>(e));
    return 1;
}

void LocalResourcesInboundTransaction::do_command()
{
    if (stream == nullptr)
        return;
    stream->setRouteFlag(kLocalResourcesFlag);
    qm_record_served(this, "LocalResourcesInboundTransaction");
    dprintfx(D_PERF, "@@@ LOCAL_RESOURCES received.\n");
    QmDaemon* d = QmDaemon::theQmDaemon;
    status = d != nullptr ? d->receiveLocalResources(*stream, dynamic_cast<QvMachine*>(peer), this) : 0;
}

int QmDaemon::receiveLocalResources(QvStream& s, QvMachine* peer, LocalResourcesInboundTransaction* t)
{
    static const char* const fn =
        "int QmDaemon::receiveLocalResources(QvStream&, QvMachine*, LocalResourcesInboundTransaction*)";
    const char* from = peer != nullptr ? peer->name.data() : "an unknown peer";
    int reply = -1;
    string id, clusterName;
    int dispatchTime = 0;
    s.decode();
    // 1.
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive step id from CM at %s.\n", fn, from);
        return 0;
    }
    if (!s.route(clusterName)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive cluster id from CM at %s.\n", fn, from);
        return 0;
    }
    if (!s.route(dispatchTime)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive dispatch_time from CM at %s on cluster %s for step %s.\n", fn, from,
                 clusterName.data(), id.data());
        return 0;
    }
    // 2.
    ScheddStep* ss = findStep(id, fn);
    if (ss != nullptr)
        ss->Lock(fn);
    QmStep* qs = ss != nullptr ? dynamic_cast<QmStep*>(ss->step) : nullptr;
    // 3.
    string when = qm_dispatch_time_text(dispatchTime);
    // 4.
    QvMCluster* local = qv_multicluster_enabled() ? qv_local_mcluster() : nullptr;
    QvMCluster* cluster = local != nullptr ? local->getRemoteCluster(clusterName) : nullptr;
    if (cluster == local && cluster != nullptr) {
        cluster->rel_ref(fn);
        cluster = nullptr;
    }
    if (cluster == nullptr)
        dprintfx(D_ALWAYS, "%s: Transaction received from cluster %s, which is not a configured cluster.\n", fn,
                 clusterName.data());
    // Only that cluster's central manager, over TLS, is heard.
    const PeerIdentity* who = qm_caller_identity();
    QvMCluster* callerCluster = qm_caller_remote_cm(who);
    bool fromItsCm = cluster != nullptr && callerCluster != nullptr &&
                     strcasecmp(callerCluster->id_.data(), cluster->id_.data()) == 0;
    if (callerCluster != nullptr)
        callerCluster->rel_ref(fn);
    if (cluster != nullptr && !fromItsCm) {
        dprintfx(D_ALWAYS, "%s: Resources for step %s on cluster %s from %s are refused: not that cluster's central "
                           "manager.\n",
                 fn, id.data(), clusterName.data(), who != nullptr ? who->describe().data() : from);
    }
    // 5.
    QvMCluster* entry = nullptr;
    QmClusterAttribute* attr = nullptr;
    bool take = false;
    if (cluster != nullptr && fromItsCm) {
        QmStepClusterCursor pos = nullptr;
        if (qs == nullptr) {
            dprintfx(D_ALWAYS, "%s: Step %s cannot be found for resources sent by CM at %s on cluster %s.\n", fn,
                     id.data(), from, clusterName.data());
            cluster->queueCM(new JobStatusOutboundTransaction(176, id));
        } else if (qs->state != 0) {
            dprintfx(D_ALWAYS, "%s: Step %s is not ready to receive resources. Step is in %s state.\n", fn, id.data(),
                     qs->stateName());
            cluster->queueCM(new RemoteResetCMOutboundTransaction());
        } else if ((entry = qs->stepCluster(clusterName, pos)) == nullptr) {
            dprintfx(D_ALWAYS, "%s: Step cluster, %s, not found for step %s.\n", fn, clusterName.data(), id.data());
            tellCM(ss, 10, cluster);
        } else {
            entry->get_ref(fn);
            attr = qs->clusterAttribute(pos);
            if (attr == nullptr) {
                dprintfx(D_ALWAYS, "%s: Step cluster attribute for %s not found for step %s.\n", fn,
                         clusterName.data(), id.data());
                tellCM(ss, 10, cluster);
            } else {
                attr->get_ref(fn);
                if (attr->machines.associations.count > 0)
                    dprintfx(D_ALWAYS,
                             "%s: CM at %s on cluster %s unexpectedly sent resources for Step %s (dispatched at %s). "
                             "%d machines have already been received from cluster %s.\n",
                             fn, from, clusterName.data(), id.data(), when.data(), attr->machines.associations.count,
                             clusterName.data());
                else
                    take = true;
            }
        }
    }
    // 6.
    s.setRouteFlag(kLocalResourcesFlag);
    t->machines.clear();
    Step* got = read_step(s);
    s.skiprecord();
    s.setRouteFlag(0);
    if (got == nullptr) {
        dprintfx(D_ALWAYS, "%s: Failed to receive step %s from CM at %s on cluster %s.\n", fn, id.data(), from,
                 clusterName.data());
        if (qs != nullptr && take)
            qs->removeDispatchData();
    } else {
        // The framework's pass over the machines that came in.
        AttributedList<QvMachine, Status>::cursor_t cur = nullptr;
        while (auto* a = got->machines.associations.next(cur))
            if (a->object != nullptr)
                t->enableRoute(a->object);
    }
    std::vector<QvMachine*> found;
    if (got != nullptr && take) {
        // Each machine must be a configured machine of that cluster, each named once.
        for (QvMachine* m : t->machines) {
            QvMachine* mine = machine_of_cluster(local, m->name, clusterName) ? QvMachine::locate(m->name.data())
                                                                              : nullptr;
            bool twice = false;
            for (QvMachine* f : found)
                twice = twice || f == mine;
            if (mine == nullptr || twice) {
                dprintfx(D_ALWAYS, "%s: Machine %s sent by cluster %s for step %s is not a machine of that cluster. "
                                   "Resources refused.\n",
                         fn, m->name.data(), clusterName.data(), id.data());
                if (mine != nullptr)
                    mine->rel_ref(fn);
                take = false;
                break;
            }
            found.push_back(mine);
        }
        if (found.empty())
            take = false;
    }
    t->machines.clear();
    if (got != nullptr && take) {
        // a.
        dprintfx(D_SCHEDD, "%s: Received local resources from CM at %s on cluster %s for step %s (dispatched at %s).\n",
                 fn, from, clusterName.data(), id.data(), when.data());
        // b.
        for (QvMachine* m : found) {
            AttributedList<QvMachine, Status>::cursor_t cur = nullptr;
            if (!attr->machines.find(*m, cur)) {
                auto* a = new AttributedList<QvMachine, Status>::AttributedAssociation(*m);
                AttributedList<QvMachine, Status>::cursor_t end = nullptr;
                attr->machines.associations.insert_last(a, end);
            }
            qs->addMachine(m, 0);
        }
        // c.
        attr->dispatch_time = dispatchTime;
        attr->state = 1;
        reply = 1;
        // d.
        if (qs->allClustersHaveMachines() && (qs->flags & 0x40000) != 0) {
            qs->cancelSATimer();
            reply = startScaleAcrossStep(ss, qs);
        }
    }
    for (QvMachine* m : found)
        m->rel_ref(fn);
    if (got != nullptr)
        got->rel_ref("read_step");
    // 7.
    s.encode();
    int sent = s.route(reply) && s.endofrecord(TRUE);
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", s.get_fd());
    if (!sent)
        dprintfx(D_SCHEDD, "%s: Cannot send acknowledgement to CM at %s on cluster %s for step %s (dispatched at %s).\n",
                 fn, from, clusterName.data(), id.data(), when.data());
    // 8.
    if (attr != nullptr)
        attr->rel_ref(fn);
    if (entry != nullptr)
        entry->rel_ref(fn);
    if (cluster != nullptr)
        cluster->rel_ref(fn);
    if (local != nullptr)
        local->rel_ref(fn);
    if (ss != nullptr) {
        ss->UnLock(fn);
        ss->rel_stepRef(fn);
    }
    return sent;
}
