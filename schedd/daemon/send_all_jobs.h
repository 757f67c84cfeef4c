// RemoteSendAllJobs (181): the answer's layout for one selected job, and what the asking
// cluster's attribute of a scale-across step gives it.
//
// For every selected job the answer holds: the job, routed with route flag 0x230000B5 and
// the machine filter of the running transaction set to the attribute's machines (a machine
// of another cluster is left out); the job-map tag, 41503 followed by the map's bytes or 0;
// the credential-map tag, 41504 followed by the map's bytes or 0.
#ifndef QV_SCHEDD_SEND_ALL_JOBS_H
#define QV_SCHEDD_SEND_ALL_JOBS_H

#include <string>
#include <vector>

#include "qvapi/base/string.h"

class Job;
class QvStream;
class ScheddJob;
class SendAllJobsInboundTransaction;

enum { QM_JOB_MAP_TAG = 41503, QM_CREDENTIAL_MAP_TAG = 41504 };

// The asking cluster's attribute of a scale-across step, as far as the answer needs it.
struct QmRemoteClusterView {
    std::vector<string> machines;   // names of the cluster's machines in the attribute
    bool has_job_map = false;
    std::string job_map;            // the map's bytes
    bool has_credential_map = false;
    std::string credential_map;
};

// The view of cluster from the first step of the job when that step is a scale-across step
// that lists the cluster with an attribute (only that cluster's machines and maps); false
// otherwise.
bool qm_remote_cluster_view(ScheddJob* sj, const string& cluster, QmRemoteClusterView& view);

// Writes one selected job (layout above) on s; t is the running transaction whose machine
// filter is filled (null: no filter). Nonzero when every item was written.
int qm_route_remote_job(QvStream& s, SendAllJobsInboundTransaction* t, Job* job, const QmRemoteClusterView& view,
                        const string& cluster);

#endif
