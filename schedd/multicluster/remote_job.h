// Helpers of the reception of a job from another cluster (remote_job_inbound.cpp,
// remote_job_submit.cpp).
#ifndef QV_SCHEDD_REMOTE_JOB_H
#define QV_SCHEDD_REMOTE_JOB_H

#include "qvapi/base/string.h"

class Job;
class Step;
class Task;

// The job's run credential built from the user name in this machine's password database:
// mapped when the mapper ran (mapResult 0 and a mapper was configured), else the name the
// job was sent with. "" when set; else the text for the user (2539-829 for an unknown name,
// or for uid 0 unless remote root is allowed; a failed mapper's own message).
string qm_map_user_credential(Job* job, int mapResult, const string& mapped, const string& mapMessage,
                              bool allowRoot);

// The step's master task: its first task of type 1, else its first task.
Task* qm_master_task(Step* s);

#endif
