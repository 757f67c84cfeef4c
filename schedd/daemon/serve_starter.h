// Serving starters: SendExecutable (59) and SendCredentials (81).
//
// A starter asks its schedd for the spooled executable of its step and for the credential of
// the step's job. Both are answered only to a peer that is authenticated as a daemon and is
// one of the machines the step was given; any other request, like a request for a step the
// schedd does not know, is not answered at all. Credentials are never written to the log.
#ifndef QV_SCHEDD_SERVE_STARTER_H
#define QV_SCHEDD_SERVE_STARTER_H

class ScheddStep;
class PeerIdentity;
class Step;

// Is the caller an authenticated daemon on one of the step's machines?
bool qm_requester_serves_step(ScheddStep* ss, const PeerIdentity* caller);
// Index of the executable of the step's master task (the task of type 1, else the first
// task) in its job's executables; 0 when the step has no task.
int qm_step_executable_index(Step* step);

#endif
