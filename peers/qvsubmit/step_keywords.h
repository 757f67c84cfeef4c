// The job builder's keywords that the job record has a field for: user priority, hold, start
// date, shell, the process limits and the checkpoint time limit. The others (comment,
// preferences, node usage, resources, blocking, task geometry, networks, ...) are kept in the
// spooled job command file only.
#ifndef QVSUBMIT_STEP_KEYWORDS_H
#define QVSUBMIT_STEP_KEYWORDS_H

#include <string>

#include "jcf_parse.h"

class Step;

// Fills the step's fields from the step's keywords (already checked by the parser). A system
// hold is kept only for an administrator's job.
void qvsubmit_apply_step_keywords(Step* s, const JcfStep& js, bool administrator);
// Whether the caller is one of QUORV_ADMIN.
bool qvsubmit_caller_is_administrator();

#endif
