// HierarchicalFailureIn: HierarchicalFailureCmd (102), a report of the machines that a
// fan-out could not serve, sent to the daemon that made the payload:
//     element  the payload (JobStartOrder, HierJobCmd or HierMasterPort only)
//     int      count of failed machines (bounded by the codec's count limit)
//     count x (string machine name, int error word)
// in one record; reply one int: 1 taken, 0 refused.
//
// Only an authenticated startd (kind 4) may report, and only what the payload admits
// (HierarchicalData::admitFailureReport: the daemon's payloads check the reporter and the
// listed machines against their step). A taken report runs the payload's reportFailure()
// on the receiving thread with the listed machines as its failures.
#ifndef QVAPI_HIER_FAILURE_H
#define QVAPI_HIER_FAILURE_H

#include <utility>
#include <vector>

#include "qvapi/base/string.h"
#include "transaction.h"

class HierarchicalData;
class QvStream;

class HierarchicalFailureIn : public InboundTransAction {
public:
    HierarchicalFailureIn(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~HierarchicalFailureIn() override {}
    void do_command() override;

    // Hook run before anything is read (the daemon's bookkeeping of served commands).
    static void (*served)(InboundTransAction* t, const char* className);
};

// The body of a failure report (both directions): 1 done, 0 failed. Decoding gives the
// payload with one reference for the caller.
int qv_route_hier_failure(QvStream& s, HierarchicalData*& payload, std::vector<std::pair<string, int> >& errors);

#endif
