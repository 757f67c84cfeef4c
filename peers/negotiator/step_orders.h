// The central manager's orders on one step to its schedd (step_orders.cpp): JobFlags (4),
// JobPrio (5), JobModify (35), JobNotRun (65), JobPreempt (95) and JobResume (96), from the
// trigger CmStepCommand (215) and, for JobFlags, after a schedd's hold request.
#ifndef QV_NEGOTIATOR_STEP_ORDERS_H
#define QV_NEGOTIATOR_STEP_ORDERS_H

#include <string>
#include <vector>

// Trigger codes 4 (FLAGS [USER_HOLD LAST_HOLD LAST_SYSTEM_HOLD]), 5 (PRIORITY), 35
// (CODE=VALUE ...; STEP may be a comma-separated list of steps of one schedd), 65 (TEXT), 95 (PREEMPTING_STEP) and 96 for step id: true when code is one
// of them, with *reply the schedd's reply, -3 not allowed, -2 bad arguments, -4 schedd not
// reached. admin: the caller is an administrator; flags, priority and modify are also the
// step's owner's (the system-hold bit 0x8 only an administrator's), the others only an
// administrator's. unknownSchedd: the schedd of a step the central manager does not hold.
// Called without the scheduling lock.
bool negotiator_step_order_trigger(int code, const std::string& id, const std::vector<std::string>& args, bool admin,
                                   const std::string& unknownSchedd, int* reply);

// After a ScheddHold (40) of hold type (0 user, 1 system, 2 release) for steps ids: each one's
// new hold bits and times to its schedd as JobFlags (4), the central manager's copy following.
// Called without the scheduling lock.
void negotiator_hold_flags(const std::vector<std::string>& ids, int holdType);

#endif
