// The simulated startd (Quorv_startd --simulate): it starts no starter; it takes the
// schedd's orders and reports, per step, the states its scenario (scenario.h) scripts.
//
// Served, from an authenticated schedd (kind 2) only:
//   HierarchicalCmd (200)       start orders (149) and job commands (150); reply one int
//   InitiateExecutable (64)     step id; reply 1, or -1 (unknown step, refuse-exec)
//   CompleteJob (89)            step id; reply 1, or 0 (unknown step, unknown-complete)
//   StartdPreempt (95), StartdResume (96)   step id; no reply
//   ExtendWallClockLimits (35)  step id, inc_sec, inc_hard, inc_soft; no reply
//   StartdVacate (56)           step id; reply 1, 0 (unknown step) or -1 (refuse-vacate)
//   CkptOrder (94)              one CkptParms element; reply 1, or 0 (unknown step, refuse-ckpt);
//                               the checkpoint events go as CkptUpdate (93) on the report queue
// Job commands for a step are taken only from the schedd that started it.
//
// Reports go to the schedd's status port (SCHEDD_STATUS_PORT at the schedd's address) on one
// queue per schedd, in order:
//   JobStatus (63)              step id, dispatch time, Status element; reads one int
//   HierarchicalStatusCmd (158) step id, dispatch time, one element: the machine list with
//                               this machine and its Status; reads one int
//   HierarchicalFailureCmd (102) the payload, int count, (machine, error word) pairs; reads
//                               one int
// A reply of -1 ends the reports of that step.
//
// Log lines (STARTD_LOG):
//   "STARTD: received <name> (<code>) for step <id> from <machine>."
//   "STARTD: received HierJobCmd (150) for step <id> from <machine>: command <n> dispatched <t>
//    passive [<names>]."
//   "STARTD: step <id> status <name> (<code>) sent to <machine>: reply <n>."
#ifndef QV_PEERS_STARTD_SIMULATE_H
#define QV_PEERS_STARTD_SIMULATE_H

#include <string>

class QvNetProcess;

// Registers the served commands (before the framework reads the configuration).
void sim_register_commands(QvNetProcess* p);
// Reads the scenario (the --scenario file, else STARTD_SCENARIO; none: the default plan) and
// starts the event thread. False (logged) for a scenario that cannot be read.
bool sim_start(const char* scenarioFile);
// A spool move: the step's schedd becomes host. 1 taken, 2 unknown step, 3 ended, -1 not to
// be answered (the scenario's "on 156").
int sim_move_spool(const std::string& id, const std::string& from, const std::string& host);
// The name a single order (64, 89, 95, 96, 35, 56) is logged under; both modes use it.
const char* startd_order_name(int code);

#endif
