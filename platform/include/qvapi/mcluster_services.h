// The schedds that carry a cluster's multicluster traffic.
//
// This build has no multicluster configuration: both calls leave the list as it is and
// answer 1 ("no multicluster configured"); the caller then falls back to the local machine
// where it has one. 0 will mean the list was filled from the cluster stanzas. Machines put
// in the list carry one reference each for the caller to give back.
#ifndef QVAPI_MCLUSTER_SERVICES_H
#define QVAPI_MCLUSTER_SERVICES_H

#include "qv/simple_vector.h"
#include "qvapi/base/string.h"

class QvMachine;

int getLocalOutboundScheddList(string& cluster, SimpleVector<QvMachine*>& list);
// why: set to the reason when the answer is not 0.
int getRemoteInboundScheddList(string& cluster, SimpleVector<QvMachine*>& list, string& why);

#endif
