// The startd's drained state: StartdDrain (205) and StartdResume (206) from the master of its
// machine, and what its MachineUpdate (202) says of them.
//
// Only the master daemon of this machine (sender kind 9, this machine, uid 0 or the daemon
// account) is served; anyone else is refused with one log line. Body: int flush, int n, n
// class names. No classes (or the single word "allclasses") drains, flushes or resumes the
// whole startd; class names drain or resume those classes only. A resume of the whole startd
// also resumes every class. Running steps are left to run to their end. After each order the
// startd sends its MachineUpdate at once. A new start order for a step of a drained class, or
// while the whole startd is drained or flushed, is refused (reply 0); an order for a step that
// already runs here is not new. Log lines:
//   "STARTD: drained (classes: small)."   "STARTD: resumed (drained classes: none)."
//   "STARTD: the start order for step <id> is refused: the startd is drained."
//   "STARTD: the start order for step <id> is refused: class <c> is drained."
#ifndef QV_STARTD_DRAIN_CONTROL_H
#define QV_STARTD_DRAIN_CONTROL_H

#include <string>

class Job;
class QvNetProcess;

void startd_register_drain(QvNetProcess* p);
// "Drain", "Flush" or "" (the report's state of the whole startd).
std::string startd_drain_state();
// Is class cls drained?
bool startd_class_drained(const std::string& cls);
// Is the whole startd drained or flushed (no new steps)?
bool startd_drained();

// A new start order for step id of job: true (logged) when the drain state refuses it.
bool startd_refuses_start(Job* job, const std::string& id);

// startd.cpp: one MachineUpdate now, from a thread of its own.
void startd_update_now();

#endif
