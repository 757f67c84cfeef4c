// The multicluster query of the client API (query type 8): QueryMClusterCmd 141 to a schedd.
#ifndef QV_CLIENT_MCLUSTER_CLIENT_H
#define QV_CLIENT_MCLUSTER_CLIENT_H

#include <string>
#include <vector>

class ApiProcess;
class QvMCluster;

// Asks the schedd on host (null: this machine) and appends its cluster records to out (one
// reference each) and its version line to version ("" when it sent none). 0, or a negative
// QV_API_* code.
int qv_mcluster_fetch(ApiProcess* p, const char* host, std::vector<QvMCluster*>& out,
                      std::string& version);

#endif
