// The schedd's multicluster transactions: the cluster state reports of the central manager
// (ClusterFailure 187, RefetchJobsTx 116), the multicluster configuration query
// (QueryMClusterCmd 141) and cluster mail (RemoteMail 139, ForwardMail 149).
#ifndef QV_SCHEDD_MCLUSTER_TRANSACTIONS_H
#define QV_SCHEDD_MCLUSTER_TRANSACTIONS_H

#include "qv/vector.h"
#include "qvapi/base/string.h"
#include "transaction.h"

class QvMCluster;
class PeerIdentity;

// The cluster whose central manager who is (a TLS peer of kind 3 that is the first
// central_manager machine of its cluster's stanzas), with one reference; none otherwise.
QvMCluster* qm_caller_remote_cm(const PeerIdentity* who);
// Is name this cluster or a partner cluster of the configuration?
bool qm_configured_cluster(const string& name);
// Releases every cluster queue held longer than seconds without its 182 (the heartbeat).
void qm_cluster_holds_expire(int seconds);

// 187 from the central manager: the named cluster failed; its steps are vacated.
class ClusterFailureInboundTransaction : public InboundCmTransAction {
public:
    ClusterFailureInboundTransaction(QvStream* s, Machine* m) : InboundCmTransAction(s, m) {}
    ~ClusterFailureInboundTransaction() override {}
    void do_command() override;
};

// 116 from the central manager: remote central managers are up again; reset them (180).
class RefetchJobsInboundTx : public InboundCmTransAction {
public:
    RefetchJobsInboundTx(QvStream* s, Machine* m) : InboundCmTransAction(s, m) {}
    ~RefetchJobsInboundTx() override {}
    void do_command() override;
};

// 141 from any peer.
class QueryMClusterCmdInboundTransaction : public InboundTransAction {
public:
    QueryMClusterCmdInboundTransaction(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~QueryMClusterCmdInboundTransaction() override {}
    void do_command() override;
};

// 139: only from a schedd of another cluster (TLS) named in its cluster's inbound_hosts or
// outbound_hosts.
class RemoteMailInboundTransaction : public InboundTransAction {
public:
    RemoteMailInboundTransaction(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~RemoteMailInboundTransaction() override {}
    int commandFilter() override;
    void do_command() override;
};

// 149: only from a daemon of this cluster (MUNGE).
class ForwardMailInboundTransaction : public InboundTransAction {
public:
    ForwardMailInboundTransaction(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~ForwardMailInboundTransaction() override {}
    int commandFilter() override;
    void do_command() override;
};

// ResetCM (180) to the central manager of another cluster: the header alone.
class RemoteResetCMOutboundTransaction : public OutboundTransAction {
public:
    RemoteResetCMOutboundTransaction() : OutboundTransAction(180, 1) {}
    ~RemoteResetCMOutboundTransaction() override {}
    void do_command() override;
};

#endif
