// Job moves at the central-manager stand-in (job_move.cpp): MoveJob (143) from the job's
// owner or an administrator puts the job's steps on a move hold (not scheduled) and is relayed
// to the job's schedd, which lifts the hold with ScheddHold (40) hold type 3;
// RemoveDuplicateRemoteJob (148) from an administrator is relayed to the job's schedd.
#ifndef QV_NEGOTIATOR_JOB_MOVE_H
#define QV_NEGOTIATOR_JOB_MOVE_H

#include <string>

class QvNetProcess;

void negotiator_register_job_move(QvNetProcess* p);

// The command-line triggers: "--command 143 JOB CLUSTER" and "--command 148 JOB" (the reply
// printed as "reply N"); -1 when the code is neither.
int negotiator_job_move_command(int argc, char** argv, int first);

// Lifts the move hold of the job's steps.
void negotiator_end_move_hold(const std::string& job);

#endif
