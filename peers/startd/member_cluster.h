// The startd of a member cluster of scale-across scheduling.
//
// With multicluster configured the startd also listens for TLS on its cluster's
// secure_startd_port ("STARTD: TLS listener on port <p>."). Over TLS it takes orders only from
// a schedd of the main scale-across cluster; any other TLS peer is refused:
//   "STARTD: <Name> (<code>) from <machine> of cluster <c> refused: not a schedd of the main scale-across cluster."
// Its reports to a schedd of another cluster go over TLS to that cluster's secure_schedd_port.
// A start order may carry the job map (111004) and the credential map (111005) of this
// cluster; the startd keeps their sizes:
//   "STARTD: step <id>: job map of <n> bytes, credential map of <m> bytes."
#ifndef QV_STARTD_MEMBER_CLUSTER_H
#define QV_STARTD_MEMBER_CLUSTER_H

#include <string>

#include "hier_data.h"
#include "qvapi/net_framework.h"

class InetListenInfo;
class PeerIdentity;

// The start orders this startd decodes keep the sizes of the maps they carry (-1: none).
class MemberStartOrder : public JobStartOrder {
public:
    MemberStartOrder() : job_map_size(-1), credential_map_size(-1) {}
    int decode(QV_Specification code, QvStream& s) override;
    int job_map_size;
    int credential_map_size;
};

// Makes the payload factory build MemberStartOrder for start orders.
void startd_member_register();
// Starts the TLS listener when multicluster is configured; false when it was configured and
// could not be started.
bool startd_member_listen(QvNetProcess* p, InetListenInfo* listener);
// "" when who may give this startd orders, else the refusal line's reason. Peers within the
// cluster are left to the usual checks.
std::string startd_order_refusal(const PeerIdentity* who);
// Logs the refusal of command code (name) from who.
void startd_log_refusal(const char* name, int code, const PeerIdentity* who, const std::string& why);
// The maps' sizes line of a start order that carried at least one map.
void startd_log_maps(JobStartOrder* o);
// Connects to the schedd for a report: TCP with MUNGE on port within the cluster, TLS on the
// secure_schedd_port of its cluster for a schedd of another cluster.
int startd_connect_schedd(QvConnection& conn, const std::string& schedd, int port, const QvSenderIdentity& id);

#endif
