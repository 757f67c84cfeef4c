// The scheduling mode of the central-manager stand-in (Quorv_negotiator without --passive):
// machines from the administration file and their startds' MachineUpdate (202), steps from
// the schedds (JobArrived 7, and SendAllJobs 25 after a ResetCM 22), a pass after every
// event that sends start orders (JobStart 3), the reports that free the machines, the
// schedd's hold requests (ScheddHold 40) and the administrators' trigger CmStepCommand (215).
#ifndef QV_NEGOTIATOR_SCHEDULER_H
#define QV_NEGOTIATOR_SCHEDULER_H

#include <string>

class QvNetProcess;

// Registers the scheduling mode's commands on p (after the passive ones, replacing those
// of the same codes).
void negotiator_register_scheduling(QvNetProcess* p);
// Reads the machines and starts the scheduler thread.
void negotiator_start_scheduling();

// The client of the trigger: Quorv_negotiator --command CODE STEP [ARG...]. Prints
// "reply N"; exit 0 answered, 1 refused, 2 no connection.
int negotiator_command_client(int argc, char** argv, int first);

#endif
