// Queries aimed at another cluster (QV_CLUSTER_LIST naming a cluster other than this one):
// the request goes through the schedd of this machine to an inbound schedd of that cluster,
// which asks its central manager or the named schedd and sends the objects back.
#ifndef QV_CLIENT_REMOTE_QUERY_CLIENT_H
#define QV_CLIENT_REMOTE_QUERY_CLIENT_H

#include <string>

class QueryParms;
class ReturnData;

// True when QV_CLUSTER_LIST names another cluster; its name in cluster.
bool qv_remote_query_cluster(std::string& cluster);

// Sends q as query command queryCmd to cluster; schedd, when not empty, is the schedd of
// that cluster to ask. 0 with *reply (one reference) when the answer's result is 0;
// otherwise the answer's result (or a QV_API_* code when none came) with the answer's text
// as the library's last error.
int qv_remote_query_fetch(QueryParms* q, int queryCmd, const char* schedd, const std::string& cluster,
                          ReturnData** reply);

// The library's last error text (api.cpp).
void qv_set_last_error(const std::string& text);

#endif
