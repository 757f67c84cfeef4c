// The triggers that cancel or terminate a step (job_remove.cpp).
#ifndef QV_NEGOTIATOR_JOB_REMOVE_H
#define QV_NEGOTIATOR_JOB_REMOVE_H

#include <string>
#include <vector>

class InboundTransAction;

// The user name of the caller's MUNGE uid (the thread's peer identity), empty when unknown.
std::string negotiator_caller_user();
// The schedd of step id (unknown: the schedd of a step the central manager does not hold) and
// whether user owns it. Takes the scheduling lock.
std::string negotiator_step_schedd(const std::string& id, const std::string& user, bool& owner,
                                   const std::string& unknown);

// Trigger codes 6 (JobRemove; argument: the canceller text) and 133 (JobTerminate;
// arguments: the user name and the terminate type) for step id. admin: the caller may use
// every trigger; otherwise only the step's owner may. The schedd's reply, -3 not allowed, -4
// schedd not reached, -2 bad arguments. unknownSchedd: the schedd of a step the central
// manager does not hold. Called without the scheduling lock.
int negotiator_remove_trigger(int code, const std::string& id, const std::vector<std::string>& args, bool admin,
                              const std::string& unknownSchedd);

#endif
