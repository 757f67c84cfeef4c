// The startd of a member cluster of scale-across scheduling (member_cluster.h).
#include "member_cluster.h"

#include <cstdlib>

#include "listen.h"
#include "net_process.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/mcluster_config.h"
#include "qvapi/peer_identity.h"
#include "qvapi/records.h"
#include "qvapi/ssl_security.h"
#include "stream.h"

namespace {

// Connects the startd to the clusters of a multi-cluster setup, in both directions. Incoming, it
// installs an order type that also accepts two maps, opens a TLS listener and decides whether an
// order that came over TLS is from the main cluster. Outgoing, it chooses between plain TCP and
// TLS when calling a schedd. Cluster records are reference counted, so each function copies what
// it needs before it releases its reference.
const int kJobMap = 111004;
const int kCredentialMap = 111005;

// Has the signature of the JobStartOrder allocation hook, which startd_member_register points
// here.
JobStartOrder* allocMemberOrder()
{
    return new MemberStartOrder();
}

// The bytes of a map are read and let go; only their count is kept.
int readMapSize(QvStream& s, int& size)
{
    // The datum starts out empty; the buffer that route puts in it belongs to this function and is
    // released with free. On failure size is left unchanged.
    datum got;
    got.dptr = nullptr;
    got.dsize = 0;
    if (!s.route(&got))
        return 0;
    size = got.dsize;
    free(got.dptr);
    return 1;
}

// The cluster of that name in the local view, with one reference for the caller, or none.
QvMCluster* cluster_named(const string& name)
{
    QvMCluster* local = qv_local_mcluster();
    if (local == nullptr)
        return nullptr;
    QvMCluster* c = local->getRemoteCluster(name);
    // Only the reference to the local cluster is dropped here. The one on c passes to the caller,
    // who must call rel_ref on it when it is not null.
    local->rel_ref("startd cluster_named");
    return c;
}

}  // namespace

// Takes the two map fields for itself and hands every other code to the base class, so the rest of
// the order decodes as usual.
int MemberStartOrder::decode(QV_Specification code, QvStream& s)
{
    if (code == kJobMap)
        return readMapSize(s, job_map_size);
    if (code == kCredentialMap)
        return readMapSize(s, credential_map_size);
    return JobStartOrder::decode(code, s);
}

void startd_member_register()
{
    // Must run before orders are received: one allocated earlier is not a MemberStartOrder through
    // this hook, and the maps would not reach the decode above.
    JobStartOrder::_allocFcn = allocMemberOrder;
}

// False means only that the TLS port could not be opened. With multi-cluster off, no local cluster
// or a failed SSL set-up the answer is true, and the startd carries on without this listener.
bool startd_member_listen(QvNetProcess* p, InetListenInfo* listener)
{
    if (!qv_multicluster_enabled())
        return true;
    QvMCluster* local = qv_local_mcluster();
    if (local == nullptr)
        return true;
    SslSecurity* ssl = new SslSecurity();
    int rc = ssl->initializeSsl(local->ssl_certificate_file.data(), local->ssl_key_file.data(),
                                local->ssl_ca_file.data(), local->ssl_cipher_list.data(), p->daemon_uid);
    // Copied now because local may not be used after the release on the next line.
    int port = local->secure_startd_port;
    local->rel_ref("startd_member_listen");
    if (rc != 0) {
        dprintfx(D_ALWAYS, "STARTD: Unable to initialize the SSL security environment (%s). "
                           "Multi-cluster processing will be disabled.\n",
                 ssl->error().data());
        delete ssl;
        qv_multicluster_disable();
        return true;
    }
    // The SSL environment and the listener's port and type must be in place before the connection
    // thread starts, since it works from them.
    SslSecurity::setProcess(ssl);
    p->ssl_security = ssl;
    listener->port = port;
    listener->socket_type = QV_SOCKET_SSL;
    if (p->startStreamConnectionThread(listener) <= 0) {
        dprintfx(D_ALWAYS, "STARTD: cannot listen for TLS on port %d.\n", port);
        return false;
    }
    dprintfx(D_ALWAYS, "STARTD: TLS listener on port %d.\n", port);
    return true;
}

// An empty result means no objection. Only TLS callers are judged here; for a null identity or
// another transport the result is empty as well.
std::string startd_order_refusal(const PeerIdentity* who)
{
    if (who == nullptr || who->transport != PEER_TRANSPORT_TLS)
        return std::string();
    if (who->kind != PEER_KIND_SCHEDD || who->cluster.empty())
        return "not a schedd of the main scale-across cluster";
    QvMCluster* c = cluster_named(who->cluster);
    // The flag is read while the reference is held. A cluster name missing from the local view
    // gives false, and so a refusal.
    bool main = c != nullptr && c->flagIsSet(QvMCluster::SCALE_ACROSS_MAIN);
    if (c != nullptr)
        c->rel_ref("startd_order_refusal");
    return main ? std::string() : std::string("not a schedd of the main scale-across cluster");
}

void startd_log_refusal(const char* name, int code, const PeerIdentity* who, const std::string& why)
{
    dprintfx(D_ALWAYS, "STARTD: %s (%d) from %s of cluster %s refused: %s.\n", name, code,
             who != nullptr ? who->machine.data() : "(unknown)", who != nullptr ? who->cluster.data() : "",
             why.c_str());
}

void startd_log_maps(JobStartOrder* o)
{
    MemberStartOrder* m = dynamic_cast<MemberStartOrder*>(o);
    // A negative size counts as no map: with both negative nothing is logged, and with sizes 120
    // and -1 the line says 120 and 0 bytes.
    if (m == nullptr || (m->job_map_size < 0 && m->credential_map_size < 0))
        return;
    dprintfx(D_ALWAYS, "STARTD: step %s: job map of %d bytes, credential map of %d bytes.\n", o->step_id.data(),
             m->job_map_size < 0 ? 0 : m->job_map_size, m->credential_map_size < 0 ? 0 : m->credential_map_size);
}

int startd_connect_schedd(QvConnection& conn, const std::string& schedd, int port, const QvSenderIdentity& id)
{
    string official, address;
    qv_names_resolve(schedd.c_str(), official, address);
    if (official.empty())
        official = schedd.c_str();
    // The connection goes to the resolved address when there is one, while the receiver is still
    // identified by its official name.
    std::string dest = address.empty() ? std::string(official.data()) : std::string(address.data());
    QvReceiver to{official, PEER_KIND_SCHEDD};
    string cluster = qv_machine_cluster(official);
    // A schedd outside any named cluster is called over plain TCP on the port passed in. Otherwise
    // that port is ignored and the cluster's secure_schedd_port is used.
    if (cluster.empty())
        return conn.connectTcp(dest.c_str(), port, to, 5, id);
    QvMCluster* c = cluster_named(cluster);
    int secure = c != nullptr ? c->secure_schedd_port : 0;
    if (c != nullptr)
        c->rel_ref("startd_connect_schedd");
    // An unknown cluster and one without a secure port both end here; there is no fallback to
    // plain TCP.
    if (secure <= 0) {
        conn.fail(string::format("schedd %s is in cluster %s, which is not configured", official.data(),
                                 cluster.data()));
        return 0;
    }
    return conn.connectTls(dest.c_str(), secure, to, 5, id);
}
