// JobModify (35): a user's changes to job steps, forwarded by the central manager as one
// QvModifyParms record (job_modify.cpp). Nothing is written back.
#ifndef QV_SCHEDD_JOB_MODIFY_H
#define QV_SCHEDD_JOB_MODIFY_H

class Element;
class QmDaemon;
class ScheddStep;

// The flag bits a request carried so far: once seen they hold for every later wall clock
// modification of the request, on every later step.
struct QmModifyFlags {
    bool hard = false;      // 0x10000: the hard wall clock limit
    bool soft = false;      // 0x100000: the soft wall clock limit
    bool gangApi = false;   // 0x1000: the central manager runs a gang or API scheduler
};

// Applies one modification (code with its flag bits, its value) to the step, under the
// step's write lock. A value of the wrong type changes nothing (one log line).
void qm_apply_modification(QmDaemon* d, ScheddStep* ss, int code, Element* value, QmModifyFlags& flags);

#endif
