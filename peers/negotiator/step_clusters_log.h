// What the central-manager stand-in logs of the scale-across steps the schedds send it.
//
// SendAllJobs (25), per step that names clusters:
//   "NEGOTIATOR: SendAllJobs from <schedd>: step <id> clusters <name>... machines <n> initiators <n>."
// RemoteSendAllJobs (181), per job with the asking cluster's part of it:
//   "NEGOTIATOR: RemoteSendAllJobs from <schedd>: job <id> machines <name>,...|- job map "<bytes>"|-
//    credential map "<bytes>"|-."
#ifndef QV_NEGOTIATOR_STEP_CLUSTERS_LOG_H
#define QV_NEGOTIATOR_STEP_CLUSTERS_LOG_H

#include <string>

class Job;
class QvStream;

void negotiator_log_step_clusters(const std::string& schedd, Job* job);

// The jobs of a RemoteSendAllJobs answer, each followed by its job-map and credential-map
// items, up to the integer element, each logged; -1 when it broke off.
int negotiator_read_remote_jobs(QvStream& s, const std::string& schedd);

#endif
