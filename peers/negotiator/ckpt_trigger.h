// The central manager's checkpoint order (ckpt_trigger.cpp): CkptOrder (94) of origin 3 to
// the step's schedd, from the trigger CmStepCommand (215).
#ifndef QV_NEGOTIATOR_CKPT_TRIGGER_H
#define QV_NEGOTIATOR_CKPT_TRIGGER_H

#include <string>
#include <vector>

// Trigger code 94 (TYPE: the order type, 1 to 6) for step id: true when code is 94, with
// *reply the schedd's reply, -3 not allowed (administrators only), -2 bad arguments, -4
// schedd not reached. unknownSchedd: the schedd of a step the central manager does not hold.
// Called without the scheduling lock.
bool negotiator_ckpt_trigger(int code, const std::string& id, const std::vector<std::string>& args, bool admin,
                             const std::string& unknownSchedd, int* reply);

#endif
