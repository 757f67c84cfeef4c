// The spare starter (STARTD_SPARE_STARTER = true): one Quorv_starter started ahead of any
// start order, without -s, that has announced itself with AvailableStarter (129) and waits for
// its job. A start order takes it (the job is pushed as JobStepCmd 128 at once) instead of
// starting a starter of its own, so that the starter's start-up is not part of the step's
// start. The next spare is started shortly after a starter reports its step running, or when a
// starter ends, so that it does not compete with a start under way. Without a spare (none
// configured, or the last one taken or ended) an order starts its starter as configured.
//
// Log lines (STARTD_LOG):
//   "STARTD: started a spare starter: pid <n>."
//   "STARTD: the spare starter <n> is ready."
//   "STARTD: step <id>: taken by the spare starter <n>."
//   "STARTD: the spare starter <n> exited: <status>."
#ifndef QV_PEERS_STARTD_SPARE_STARTER_H
#define QV_PEERS_STARTD_SPARE_STARTER_H

#include <sys/types.h>

#include <string>

// Starts a spare when one is configured and none is there (takes no step lock).
void spare_start();
// The same 20 ms later, on a thread of its own: the program of the step whose report asked for
// it is still starting, and the spare's start-up would compete with it.
void spare_start_soon();
// The spare for the step: its pid and whether it is ready (129 came), or 0 when there is none.
// The spare is no longer the spare afterwards.
pid_t spare_take(const std::string& stepId, bool* ready);
// An AvailableStarter (129) from pid: true when pid is the spare, which is now ready.
bool spare_announced(pid_t pid);
// The end of the spare while it waited: true when pid was the spare (logged).
bool spare_ended(pid_t pid, int waitStatus);
// The startd stops: a spare that waits is killed (a starter without a job takes no other
// signal) and its command socket removed.
void spare_stop();

#endif
