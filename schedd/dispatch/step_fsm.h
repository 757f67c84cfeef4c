// The step state machine's helpers that the reports, the tests and the fan-out share; the
// state machine itself is QmDaemon's (qm_daemon.h, "the step state machine").
#ifndef QV_SCHEDD_STEP_FSM_H
#define QV_SCHEDD_STEP_FSM_H

#include "qv/vector.h"
#include "qvapi/base/string.h"

class QmDaemon;
class ScheddStep;

// May a report change the machine's state? (step state, the machine's current state, the
// received state): 0 for (21, 18, 4) and (21, 18, 3), 1 for every other triple.
int fsmCheck(int stepState, int current, int received);

// The shared columns of the handlers for a received machine Rejected (12), Removed (13),
// Failed (14), Vacated (15) and Ended (16); false (nothing done) for any other code.
bool qm_fsm_shared_column(QmDaemon* d, ScheddStep* step, int received, int index);

// Job command `command` (17 RmStartdFiles, 161 HierarchicalRemoveStepCmd) for the step to the
// startds of nodes, sent from its own thread; 1 when it went on its way.
int qm_fsm_send_job_cmd(const string& stepId, int command, Vector<string>& nodes, int dispatchTime);
// Where qm_fsm_send_job_cmd sends (tests record the commands here instead).
extern int (*qm_fsm_job_cmd_sender)(const string& stepId, int command, Vector<string>& nodes, int dispatchTime);

// The complete-job order (89) and the other per-machine orders of the fan-out for the step's
// machines that still hold it.
int qm_fsm_send_commands(QmDaemon* d, ScheddStep* step, int command);
// Where qm_fsm_send_commands sends (tests record the orders here instead).
extern int (*qm_fsm_commands_sender)(QmDaemon* d, ScheddStep* step, int command);

#endif
