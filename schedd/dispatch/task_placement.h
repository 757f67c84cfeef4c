// Task placement of a parallel step on its assigned machines (task_placement.cpp).
#ifndef QV_SCHEDD_TASK_PLACEMENT_H
#define QV_SCHEDD_TASK_PLACEMENT_H

class Step;

// Replaces the task instances of a parallel step (job type 1) by one per task id, each
// naming its machine of the step's machine list; logs "JOB_START: Step <id> task instances:
// <id>@<machine> ..." and returns the number placed. Other steps: nothing, 0.
int qm_place_task_instances(Step* st);

// Drops every task instance of the step.
void qm_clear_task_instances(Step* st);

#endif
