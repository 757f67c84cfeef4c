// Which users, classes and groups the local cluster takes jobs from other clusters for: the
// include and exclude lists of the local cluster stanza (include_users, exclude_users,
// include_classes, exclude_classes, include_groups, exclude_groups). An empty include list
// lets everybody in; a name on the exclude list is refused even when it is included.
//
// Each check returns 0 when the job may run here, or 1 with a message naming the refused
// user, class or group and the local cluster in message. Without a local cluster stanza
// nothing is refused.
#ifndef QVAPI_CLUSTER_ACCESS_H
#define QVAPI_CLUSTER_ACCESS_H

#include "qv/vector.h"
#include "qvapi/base/string.h"

class Job;

// The user of the job's run credential.
int checkClusterUserExcludeInclude(Job* job, string& message);
// The class of every step.
int checkClusterClassExcludeInclude(Job* job, string& message);
// The group of the job's run credential and the group a step names.
int checkClusterGroupExcludeInclude(Job* job, string& message);

// The rule itself: 0 when name passes the two lists, else 1.
int qv_cluster_list_refuses(const Vector<string>& include, const Vector<string>& exclude, const string& name);

#endif
