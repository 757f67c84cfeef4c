// Pieces of the fan-out shared by its files (hier_fanout.cpp, hier_payloads.cpp).
#ifndef QV_SCHEDD_HIER_FANOUT_H
#define QV_SCHEDD_HIER_FANOUT_H

#include "qvapi/base/string.h"

class HierarchicalCommunique;
class ScheddStep;

// Sets the schedd as the communique's originator and starts its send thread (the
// communique is deleted here when the thread cannot start).
void qm_hier_send_from_schedd(HierarchicalCommunique* hc);

// What the failure reports hand on to the step's state handling: the forced transitions of
// the machine of that name (force_roads.cpp) and the reaction to an unanswered verification.
void qm_force_reject(ScheddStep* step, const string& machine, const string& text);
void qm_force_remove_by_machine(ScheddStep* step, const string& machine);
void qm_no_verification(ScheddStep* step, int index);
void qm_job_status_command(const string& machine, ScheddStep* step);

// A dispatch time as the failure lines print it: the local time, or "UNKNOWN" for 0.
string qm_dispatch_time_text(int t);

#endif
