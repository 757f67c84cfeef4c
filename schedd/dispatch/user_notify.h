// Helpers shared by the owner notification (mail, tracker, Globus log) and the launcher's
// notifications.
#ifndef QV_SCHEDD_USER_NOTIFY_H
#define QV_SCHEDD_USER_NOTIFY_H

#include "qvapi/base/string.h"

class Job;
class ScheddStep;
class Status;

// The status of the step's machine at index i, or null.
Status* qm_status_at(ScheddStep* ss, int i);
// The job owner's user name (the job's credential, else its owner field).
string qm_step_owner(Job* job);
// The state class of the Globus log line for a step state.
int qm_globus_state_class(int state);

#endif
