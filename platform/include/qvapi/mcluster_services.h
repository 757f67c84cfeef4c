// The schedds that carry a cluster's multicluster traffic.
//
// 0: the list was filled from the cluster stanzas (one reference on each machine for the
// caller to give back); 1: no multicluster configured, or the cluster has no such schedd
// (why says which), and the list is left as it is: the caller falls back to the local
// machine where it has one.
#ifndef QVAPI_MCLUSTER_SERVICES_H
#define QVAPI_MCLUSTER_SERVICES_H

#include "qv/simple_vector.h"
#include "qvapi/base/string.h"

class QvMachine;

// The local cluster's outbound_hosts.
int getLocalOutboundScheddList(string& cluster, SimpleVector<QvMachine*>& list);
// The inbound_hosts of that cluster.
int getRemoteInboundScheddList(string& cluster, SimpleVector<QvMachine*>& list, string& why);
// The schedds another cluster's traffic goes to: that cluster's inbound_hosts.
int getRemoteScheddList(string& cluster, SimpleVector<QvMachine*>& list, string* name);
// Is cluster the local cluster (an empty name counts as local)?
int isThisMyLocalCluster(const string& cluster);

#endif
