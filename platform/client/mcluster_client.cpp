// The multicluster query (QueryMClusterCmd 141) of the client API.
//
// Answer: a record with the count; a second record with that many cluster records (fast
// path) and, for a peer above level 131, the schedd's version line.
#include "mcluster_client.h"

#include "qvapi/api.h"
#include "qvapi/base/names.h"
#include "qvapi/config_reader.h"
#include "qvapi/net_framework.h"
#include "qvapi/records.h"
#include "stream.h"

namespace {
const int kQueryMClusterCode = 141;
const int kMaxClusters = 4096;
}  // namespace

int qv_mcluster_fetch(ApiProcess* p, const char* host, std::vector<QvMCluster*>& out,
                      std::string& version)
{
    version.clear();
    string name, address;
    int port = 0;
    if (p == nullptr || !p->scheddContact(host, name, address, port))
        return QV_API_NO_CONFIG;
    std::string dest = address.empty() ? std::string(name.data()) : std::string(address.data());
    QvSenderIdentity id = qv_sender_identity();
    id.kind = 1;
    QvConnection conn;
    if (!conn.connectTcp(dest.c_str(), port, QvReceiver{name, 2}, 5, id))
        return QV_API_CANNOT_CONNECT;
    QvStream& s = *conn.stream();
    s.timeout_interval(120);
    unsigned int flag = (1u << 28) | (2u << 24) | kQueryMClusterCode;
    if (!conn.writeHeader(kQueryMClusterCode, flag))
        return QV_API_CANNOT_CONNECT;
    s.setRouteFlag(flag);
    if (!s.endofrecord(TRUE))
        return QV_API_CANNOT_CONNECT;
    s.decode();
    int count = 0;
    if (!s.route(count) || count < 0 || count > kMaxClusters)
        return QV_API_PROTOCOL;
    if (!s.skiprecord())
        return QV_API_PROTOCOL;
    for (int i = 0; i < count; i++) {
        QvMCluster* c = new QvMCluster();
        c->get_ref("qv_mcluster_fetch");
        if (!c->routeFastPath(s)) {
            c->rel_ref("qv_mcluster_fetch");
            for (QvMCluster* d : out)
                d->rel_ref("qv_mcluster_fetch");
            out.clear();
            return QV_API_PROTOCOL;
        }
        out.push_back(c);
    }
    string v;
    if (count > 0 && s.route(v))
        version = v.data();
    s.skiprecord();
    return 0;
}
