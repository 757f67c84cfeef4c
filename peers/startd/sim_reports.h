// The simulated startd's reports to its schedds: one queue and one sender thread per schedd
// (simulate.h gives the wire forms).
#ifndef QV_PEERS_STARTD_SIM_REPORTS_H
#define QV_PEERS_STARTD_SIM_REPORTS_H

#include <string>
#include <utility>
#include <vector>

#include "qvapi/base/string.h"

class Context;
class HierarchicalData;
class Status;

struct SimReport {
    int code = 63;              // 63 JobStatus, 158 HierarchicalStatusCmd, 102 failure report,
                                // 93 CkptUpdate (ckpt: the event element)
    std::string stepId;
    int dispatchTime = 0;
    int state = 0;
    int waitStatus = 0;
    int startTime = 0;
    std::string message;        // at message level 2 when not empty
    HierarchicalData* payload = nullptr;   // 102: one reference, released when sent
    std::vector<std::pair<string, int> > errors;
    Status* status = nullptr;   // 63: sent as it is instead of state..message (one reference,
                                // released when sent)
    Context* ckpt = nullptr;    // 93: one reference, released when sent
};

// Appends r to the queue of schedd (its machine name).
void sim_queue_report(const std::string& schedd, const SimReport& r);
// Set by the step table: told of every status report's reply (-1 ends the step's reports);
// false drops the report unsent (the step's reports have ended).
extern bool (*sim_report_wanted)(const std::string& stepId);
extern void (*sim_report_answered)(const std::string& stepId, int reply);

#endif
