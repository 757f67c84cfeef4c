// The central manager's side of multicluster: TLS on the local cluster's secure_cm_port,
// RemoteCMContact (213) and ResetCM (180) from schedds of other clusters, and the
// administrators' --command 187 / 116 that report cluster state to this cluster's schedds.
#ifndef QV_NEGOTIATOR_MULTICLUSTER_H
#define QV_NEGOTIATOR_MULTICLUSTER_H

#include "qvapi/base/string.h"

class InetListenInfo;
class QvConnection;
class QvNetProcess;

// A TLS connection, as this cluster's central manager, to schedd of another cluster.
bool negotiator_connect_remote_schedd(const string& schedd, const string& cluster, QvConnection& conn);

// Registers 213 and 180 (TLS peers only; 180 from this cluster stays the passive one).
void negotiator_register_multicluster(QvNetProcess* p);
// With a multicluster configuration: the SSL environment and the TLS listener on listener
// (which the process keeps).
void negotiator_start_multicluster(QvNetProcess* p, InetListenInfo* listener);
// Is argv[first] 187 or 116? Then runs that command and returns its exit code (else -1).
int negotiator_cluster_command(int argc, char** argv, int first);

#endif
