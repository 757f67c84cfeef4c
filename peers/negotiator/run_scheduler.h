// RunScheduler (209): an administrator's request for one scheduling cycle now.
#ifndef QV_NEGOTIATOR_RUN_SCHEDULER_H
#define QV_NEGOTIATOR_RUN_SCHEDULER_H

class QvNetProcess;

// Registers 209 on p (scheduling mode only).
void negotiator_register_run_scheduler(QvNetProcess* p);

#endif
