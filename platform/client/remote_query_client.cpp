// Queries aimed at another cluster (remote_query_client.h).
#include "remote_query_client.h"

#include <cstdlib>

#include "qvapi/api.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/cmd_parms.h"
#include "qvapi/commands.h"
#include "qvapi/records.h"
#include "qvapi/remote_cmd_parms.h"

// Decides whether a query is meant for another cluster and carries it out there. The cluster name
// found by the first function is what the second one passes to sendRemoteQuery. The second then
// hands the caller either a reply object or an error code with the last-error text set. When no
// local cluster object exists the answer is false, although cluster has been filled by then.
bool qv_remote_query_cluster(std::string& cluster)
{
    const char* list = getenv("QV_CLUSTER_LIST");
    if (list == nullptr || *list == '\0')
        return false;
    cluster = list;
    QvCluster* local = QvConfig::this_cluster;
    return local != nullptr && !(local->name == list);
}

int qv_remote_query_fetch(QueryParms* q, int queryCmd, const char* schedd, const std::string& cluster,
                          ReturnData** reply)
{
    *reply = nullptr;
    ReturnData* last = nullptr;
    std::string name = cluster;
    // The cluster name goes in through a writable pointer, hence the copy of the const parameter.
    int sent = sendRemoteQuery(q, &name[0], queryCmd, schedd, &last);
    if (last == nullptr) {
        qv_set_last_error(sent == -1 ? "The Schedd of this machine refused the remote query."
                                     : "No answer came from cluster " + cluster + ".");
        return QV_API_CANNOT_CONNECT;
    }
    if (last->rc == 0) {
        *reply = last;
        return 0;
    }
    std::string text = last->messages.data();
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    qv_set_last_error(text);
    // A positive result becomes QV_API_PROTOCOL and a negative one passes unchanged; rc is read
    // before the reference is dropped.
    int rc = last->rc < 0 ? last->rc : QV_API_PROTOCOL;
    last->rel_ref("qv_remote_query_fetch");
    return rc;
}
