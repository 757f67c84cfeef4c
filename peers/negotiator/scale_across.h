// Scale-across at the central-manager stand-in.
//
// As the main scale-across cluster's central manager: a JobArrived (7) of a job with a
// scale-across step sends DistributeJob (173) to the job's schedd, naming every other
// configured cluster that allows scale-across jobs; DistributeFail (183) is logged
//   "NEGOTIATOR: received DistributeFail (183) from <m> step <id> hint <n> text <t>."
// (closed without an answer when NEGOTIATOR_FAIL_CODES lists 183).
// As a member cluster's central manager: a JobArrived of a copy distributed from another
// cluster sends SendJobMapCmd (108) over TLS to the job's schedd, with a job map and a
// credential map of its own making ("job map of <cluster> for <job>[ <tag>]", "credential map
// of <cluster> for <job>[ <tag>]"), and logs what the copy's steps ask for once its classes'
// defaults were applied:
//   "NEGOTIATOR: step <id> node <n> resources <name(amount) ...|none>."
//   "NEGOTIATOR: step <id> node <n> task <i> (master|parallel) resources <...|none>."
// Scheduling or passive, both roles are the same.
//
//   Quorv_negotiator --command 173 JOB CLUSTER...
//   Quorv_negotiator --command 108 JOB [--no-job-map] [--no-cred-map] [--tag WORD] [--cluster NAME]
// (--cluster: the maps claim to be that cluster's.)
//   Quorv_negotiator --command 110 STEP DISPATCH_TIME [CLUSTER...]
// ScaleAcrossDispatch to the step's schedd: the clusters that take part, and a step element
// with that dispatch time and no machine of this cluster.
//   Quorv_negotiator --command 109 STEP DISPATCH_TIME [--cluster NAME] [MACHINE...]
// LocalResourcesTx to the step's schedd (over TLS when it is of another cluster): this
// cluster's name (or NAME), the dispatch time and a step element with the machines.
// Each prints "reply <n>" (-1 when none came).
#ifndef QV_NEGOTIATOR_SCALE_ACROSS_H
#define QV_NEGOTIATOR_SCALE_ACROSS_H

#include <string>

class Job;
class QvStream;

// What the stand-in does on the JobArrived of job from schedd (on a thread of its own).
void negotiator_scale_across_arrived(Job* job, const std::string& schedd);
// DistributeFail (183): reads it, fills detail; 0 when it could not be read.
int negotiator_distribute_fail(QvStream& s, std::string& detail);
// Is argv[first] 173, 108, 110 or 109? Then runs that command and returns its exit code (else -1).
int negotiator_scale_across_command(int argc, char** argv, int first);

#endif
