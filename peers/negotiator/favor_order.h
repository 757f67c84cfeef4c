// Favored job steps, jobs and users (Favor 207 of qvfavorjob and qvfavoruser): the scheduler
// considers their idle steps before the others, in arrival order among themselves
// (step_requests.cpp).
#ifndef QV_NEGOTIATOR_FAVOR_ORDER_H
#define QV_NEGOTIATOR_FAVOR_ORDER_H

struct SchedStep;

// Under the scheduling lock: the step is favored (by its id, its job or its owner).
bool sched_favored(const SchedStep& st);

#endif
