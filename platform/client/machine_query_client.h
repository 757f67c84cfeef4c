// The cluster query of the client API (inside the library: api.cpp hands query type 3 over
// to these functions) and the central-manager exchange the machine query shares with it.
#ifndef QV_CLIENT_MACHINE_QUERY_CLIENT_H
#define QV_CLIENT_MACHINE_QUERY_CLIENT_H

#include <functional>

class ApiProcess;
class NetStream;
struct ClusterObject;
struct ClusterStatusWire;

// Runs one exchange with a central manager: host, or the configured ones in order until one
// answers. send writes the request record (after the header), receive reads the answer
// after its result int (0 or 1). 0, the central manager's negative result, or a QV_API_*
// code.
int qv_cm_exchange(ApiProcess* p, const char* host, int code, const std::function<int(NetStream&)>& send,
                   const std::function<int(NetStream&)>& receive);

// *out the first cluster of the answer (null for none), *count how many it held.
int qv_cluster_status_fetch(ApiProcess* p, const char* host, ClusterObject** out, int* count);
// A cluster object made from an answer's first cluster (a remote query's), registered.
ClusterObject* qv_cluster_status_from(const ClusterStatusWire& w, int count);
ClusterObject* qv_cluster_status_adopt(ClusterObject* o);
bool qv_cluster_status_is_object(const void* object);
int qv_cluster_status_get_data(const void* object, int code, void* out);
void qv_cluster_status_free(ClusterObject* object);

#endif
