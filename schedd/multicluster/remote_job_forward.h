// A job forwarded by another schedd of this cluster (138, remote_job_forward.cpp).
#ifndef QM_REMOTE_JOB_FORWARD_H
#define QM_REMOTE_JOB_FORWARD_H

class Job;

// true when the forwarded job names a cluster to go to; it is then sent from this cluster.
bool qm_take_forwarded_job(Job* job);

#endif
