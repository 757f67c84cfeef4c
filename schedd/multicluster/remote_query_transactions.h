// The queries of another cluster's users carried out at the inbound schedd: one outbound
// transaction per query kind (clusters 18, jobs 31, machines 32, classes 119, the
// multicluster configuration 141, the Meshvale machine 150), all made from one template over a table of the kinds' differences
// (remote_queries.cpp), and the summary job query answered by running "qvq -s" here
// (qvqs_process.cpp).
#ifndef QV_SCHEDD_REMOTE_QUERY_TRANSACTIONS_H
#define QV_SCHEDD_REMOTE_QUERY_TRANSACTIONS_H

#include "qvapi/base/string.h"

class QueryParms;
class RemoteCmdParms;

// Carries the query record (kind: the query record's sub type) out at the inbound schedd,
// after the user has been mapped: queues the transaction of its query command code, runs
// "qvq -s", or answers at once (an unknown host, an unknown code).
void qm_remote_query(QueryParms* q, RemoteCmdParms* r);

// "<bin>/qvq -s <steps>" as the administrator account; its standard output, then its
// standard error, in output. 0 when the child ran (whatever its exit code), -1 with
// 2539-834 when the program cannot be reached, 1 with 2539-835 when it cannot be started,
// -1 with 2539-833 for a step list entry that is no job or step id.
int qm_qvqs_process(const string& steps, const string& cluster, string& output);

#endif
