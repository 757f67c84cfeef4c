// qvq's -X cluster (the query carried out in another cluster) and -s (one summary block per
// step; with -X the other cluster's inbound schedd runs "qvq -s" and sends its output).
#ifndef QV_QVQ_REMOTE_H
#define QV_QVQ_REMOTE_H

#include <string>
#include <vector>

#include "qvapi/api.h"

struct QvqRemoteOptions {
    std::string cluster;   // -X
    bool summary = false;  // -s
};

// Takes -X <cluster> (argv[i + 1], i advanced) and -s: true when a was one of them. -X sets
// QV_CLUSTER_LIST for the library.
bool qvq_remote_option(const std::string& a, int& i, int argc, char** argv, QvqRemoteOptions& o);

// -s with -X: the ids to the other cluster, its qvq -s output printed. The exit status.
int qvq_remote_summary(const QvqRemoteOptions& o, const char* host, const std::vector<std::string>& jobIds,
                       const std::vector<std::string>& stepIds);

// -s here: one block per step of the query's objects, from job on.
void qvq_print_summary(QV_element* query, QV_element* job);

#endif
