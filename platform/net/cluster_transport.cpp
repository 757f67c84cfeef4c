// The transport follows the peer machine: MUNGE over TCP on the daemon's port within this
// cluster, TLS on the secure port of the peer's cluster for a machine of another cluster.
// No connection ever carries a MUNGE credential to another cluster.
#include "net_internal.h"
#include "qvapi/mcluster_config.h"
#include "qvapi/records.h"
#include "stream.h"

int qv_net_connect_peer(QvConnection& conn, const char* dest, int port, const QvReceiver& r,
                        int timeout, const QvSenderIdentity& id, int socketType)
{
    string cluster = qv_machine_cluster(r.machine);
    if (socketType == QV_SOCKET_SSL)
        return conn.connectTls(dest, port, r, timeout, id);
    if (cluster.empty())
        return conn.connectTcp(dest, port, r, timeout, id);
    QvMCluster* local = qv_local_mcluster();
    QvMCluster* c = local != nullptr ? local->getRemoteCluster(cluster) : nullptr;
    if (local != nullptr)
        local->rel_ref("qv_net_connect_peer");
    int securePort = 0;
    if (c != nullptr) {
        securePort = r.kind == 2 ? c->secure_schedd_port
                     : r.kind == 3 ? c->secure_cm_port
                     : r.kind == 4 ? c->secure_startd_port
                                   : 0;
        c->rel_ref("qv_net_connect_peer");
    }
    if (securePort <= 0) {
        conn.fail(string::format(
            "machine %s is in cluster %s: its daemon of kind %d is not reached across clusters",
            r.machine.data(), cluster.data(), r.kind));
        return 0;
    }
    return conn.connectTls(dest, securePort, r, timeout, id);
}
