// The outbound and inbound schedd lists of the multicluster configuration and the multicluster
// roles of a machine.
#include <strings.h>

#include "qv_machine.h"
#include "qvapi/base/names.h"
#include "qvapi/mcluster_config.h"
#include "qvapi/mcluster_services.h"
#include "qvapi/records.h"

namespace {

// Turns the configured host lists into machine objects and tells whether a machine stands on one
// of them. The public functions start from qv_local_mcluster(), treat null as no multicluster, and
// give the reference back with rel_ref once they have what they need. Partner clusters are reached
// through clusterNamed, whose non-null result the caller must release. Hosts are matched with
// qv_hostname_compare, where 0 means the same host.
bool listed(const Vector<string>& hosts, const string& machine)
{
    for (int i = 0; i < hosts.size(); i++)
        if (qv_hostname_compare(hosts[i].data(), machine.data()) == 0)
            return true;
    return false;
}

// The machines of hosts, each with a reference; how many were added.
int machinesOf(const Vector<string>& hosts, SimpleVector<QvMachine*>& list)
{
    int n = 0;
    for (int i = 0; i < hosts.size(); i++) {
        QvMachine* m = QvMachine::locate(hosts[i].data());
        // A host that locate does not find is skipped and not counted: three hosts with one
        // unknown give 2.
        if (m == nullptr)
            continue;
        list.insert(m);
        n++;
    }
    return n;
}

// Null covers three cases alike: no local multicluster, an empty name, and a name that
// getRemoteCluster does not find.
QvMCluster* clusterNamed(const string& cluster)
{
    QvMCluster* local = qv_local_mcluster();
    if (local == nullptr)
        return nullptr;
    QvMCluster* c = cluster.empty() ? nullptr : local->getRemoteCluster(cluster);
    local->rel_ref("clusterNamed");
    return c;
}

}  // namespace

int isThisMyLocalCluster(const string& cluster)
{
    // An empty name stands for the local cluster even where no multicluster is configured, so this
    // test comes before the lookup.
    if (cluster.empty())
        return 1;
    QvMCluster* local = qv_local_mcluster();
    if (local == nullptr)
        return 0;
    int same = strcasecmp(local->id_.data(), cluster.data()) == 0;
    local->rel_ref("Boolean isThisMyLocalCluster(const string&)");
    return same;
}

int getLocalOutboundScheddList(string&, SimpleVector<QvMachine*>& list)
{
    QvMCluster* local = qv_local_mcluster();
    if (local == nullptr)
        return 1;
    int n = machinesOf(local->outbound_hosts, list);
    local->rel_ref("int getLocalOutboundScheddList(string&, SimpleVector<QvMachine*>&)");
    // Success needs at least one located machine; a list whose hosts are all unknown returns 1,
    // just like an empty one.
    return n > 0 ? 0 : 1;
}

int getRemoteInboundScheddList(string& cluster, SimpleVector<QvMachine*>& list, string& why)
{
    QvMCluster* local = qv_local_mcluster();
    // Tested here although clusterNamed would also return null, so that why can tell a missing
    // multicluster from an unknown cluster name.
    if (local == nullptr) {
        why = "no multicluster configured";
        return 1;
    }
    local->rel_ref("int getRemoteInboundScheddList(string&, SimpleVector<QvMachine*>&, string&)");
    QvMCluster* c = clusterNamed(cluster);
    if (c == nullptr) {
        why = string::format("cluster %s is not configured", cluster.data());
        return 1;
    }
    // A configured cluster without inbound hosts gives an empty list: the caller tells.
    machinesOf(c->inbound_hosts, list);
    c->rel_ref("int getRemoteInboundScheddList(string&, SimpleVector<QvMachine*>&, string&)");
    return 0;
}

int getRemoteScheddList(string& cluster, SimpleVector<QvMachine*>& list, string*)
{
    string why;
    // Stricter than getRemoteInboundScheddList, because an empty list is a failure here. The size
    // test counts entries that were in the list before the call too.
    return getRemoteInboundScheddList(cluster, list, why) == 0 && list.size() > 0 ? 0 : 1;
}

// A machine is an inbound machine for a configured partner cluster when the local cluster's
// stanza lists it in its inbound_hosts.
int QvMachine::amIInboundMachine(const string& cluster)
{
    QvMCluster* c = clusterNamed(cluster);
    if (c == nullptr)
        return 0;
    // The partner only had to exist, so its reference goes back before the local lists are read.
    c->rel_ref("Boolean QvMachine::amIInboundMachine(const string&)");
    QvMCluster* local = qv_local_mcluster();
    if (local == nullptr)
        return 0;
    int yes = listed(local->inbound_hosts, name);
    local->rel_ref("Boolean QvMachine::amIInboundMachine(const string&)");
    return yes;
}

int QvMachine::amIOutboundMachine()
{
    QvMCluster* local = qv_local_mcluster();
    if (local == nullptr)
        return 0;
    int yes = listed(local->outbound_hosts, name);
    local->rel_ref("Boolean QvMachine::amIOutboundMachine()");
    return yes;
}

int QvMachine::amIGatewayMachine()
{
    QvMCluster* local = qv_local_mcluster();
    if (local == nullptr)
        return 0;
    // Standing on either list is enough, and no partner cluster has to be named.
    int yes = listed(local->outbound_hosts, name) || listed(local->inbound_hosts, name);
    local->rel_ref("Boolean QvMachine::amIGatewayMachine()");
    return yes;
}
