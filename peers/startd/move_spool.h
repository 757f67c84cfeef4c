// MoveSpoolJobsCmd (156) at the startd, both modes: a schedd that took over a step's job
// from another schedd's spool names itself. The record: step id, host and, when this startd
// speaks a level above 159, the step's dispatch time (what follows is skipped). Taken only from an authenticated schedd
// of a schedd_host machine; answered 1 (real mode: once the starter acknowledged), 2 for an
// unknown step, 3 for an ended one. From then on the step reports to the new schedd and
// takes its job commands from it. Logged as
//   "STARTD: received MoveSpoolJobsCmd (156) for step <id> from <machine>: host <h>
//    [dispatched <t>]: reply <n>."
#ifndef QV_PEERS_STARTD_MOVE_SPOOL_H
#define QV_PEERS_STARTD_MOVE_SPOOL_H

class QvNetProcess;

// level: the --level of the startd (0: this build's).
void startd_register_move_spool(QvNetProcess* p, bool simulate, int level);

#endif
