// The credential proxies of a job's steps (ScheddStep::startProxy and proxy(), step_proxy.cpp).
#ifndef QV_SCHEDD_STEP_PROXY_H
#define QV_SCHEDD_STEP_PROXY_H

class Job;

// At the end of a job: the job's credential ends the proxy processes started for its steps.
void qm_purge_job_proxies(Job* job);

#endif
