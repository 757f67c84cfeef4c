// The job and step trees: their order, and the daemon's find, get, insert and delete
// operations with the per-state step counters.
#include "schedd_trees.h"

#include <cstring>

#include "qm_job.h"
#include "schedd_job.h"
#include "schedd_step.h"

int qm_ss_compare(void* element, void* key)
{
    ScheddStep* s = static_cast<ScheddStep*>(element);
    const char* id = s->step != nullptr ? s->step->id().data() : s->stepId.data();
    return strcmp(id, static_cast<string*>(key)->data());
}

int qm_sj_compare(void* element, void* key)
{
    return strcmp(static_cast<ScheddJob*>(element)->jobId(), static_cast<string*>(key)->data());
}

const char* qm_record_id(ScheddStep* s)
{
    return s->stepId.data();
}

const char* qm_record_id(ScheddJob* j)
{
    return j->jobId();
}
