// Spool moves at the central-manager stand-in.
//
//   FenceSchedd (217)       an administrator (MUNGE uid 0 or a QUORV_ADMIN user): operation
//                           (int: 1 fence, 0 unfence) and a host; answered 1, -3 for anyone
//                           else, -1 for a machine that is not a schedd_host. A fenced schedd
//                           gets no start orders.
//   MoveSpoolJobsCmd (156)  from a schedd: job id, original schedd, new schedd; answered
//                           4 when the original schedd is not fenced, 5 when the new one is,
//                           2 for a job the central manager does not hold, 3 for another
//                           schedd's job, else 1 once the job's steps belong to the new
//                           schedd.
// Logged with "NEGOTIATOR: received <name> (<code>) from <machine> ...: reply <n>."
//
//   Quorv_negotiator --fence HOST | --unfence HOST
// is the administrators' client: prints "reply N"; exit 0 for 1, 1 refused, 2 no answer.
#ifndef QV_NEGOTIATOR_MOVE_SPOOL_H
#define QV_NEGOTIATOR_MOVE_SPOOL_H

#include <string>

class QvNetProcess;

enum { NEGOTIATOR_FENCE_SCHEDD = 217, NEGOTIATOR_MOVE_SPOOL = 156 };

void negotiator_register_move_spool(QvNetProcess* p);
bool negotiator_schedd_fenced(const std::string& schedd);
// fence is true for --fence.
int negotiator_fence_client(const char* host, bool fence);

#endif
