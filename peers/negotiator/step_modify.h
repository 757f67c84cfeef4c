// The central manager's JobModify (35) to a schedd: a QvModifyParms record built from the
// trigger's CODE=VALUE arguments (step_modify.cpp).
#ifndef QV_NEGOTIATOR_STEP_MODIFY_H
#define QV_NEGOTIATOR_STEP_MODIFY_H

#include <string>
#include <vector>

// CODE is decimal or 0x-hex and carries the modification's flag bits; VALUE is read as the
// kind's type (a number for the number kinds, else text). *reply: the schedd's reply (JobModify
// writes none: 1 when the record went out and the schedd closed the conversation), -2 for an
// argument that does not parse, -4 when the schedd could not be reached.
void negotiator_modify_trigger(const std::string& schedd, const std::vector<std::string>& ids,
                               const std::vector<std::string>& args, int* reply);

#endif
