// Query (31): the schedd's answer to a job query about its own job queue.
//
// The request is one QueryParms record. The schedd checks the user of the request against
// its password file and against the authenticated caller, selects jobs by the request flags
//     0x1 all jobs, 0x2 job ids, 0x4 step ids, 0x8 users, 0x20 classes, 0x800 reservations
// and sends each selected job as a routed job context (schedd -> querying client, code 31)
// in which only the steps the query asked for appear (enableRoute), then the ending integer
// (an integer element 9) and the end of the record. A reply without jobs is the ending
// integer alone.
//
// Lists of the request used here: users (list 0), classes (3), step ids (4), job ids (5),
// reservation ids (7).
#ifndef QV_SCHEDD_LOCAL_QUERY_H
#define QV_SCHEDD_LOCAL_QUERY_H

#include <vector>

#include "qvapi/base/string.h"
#include "qvapi/cmd_parms.h"
#include "transaction.h"

class Element;

// Request flag bits served by the local query.
enum {
    QM_QUERY_ALL = 0x1,
    QM_QUERY_JOBID = 0x2,
    QM_QUERY_STEPID = 0x4,
    QM_QUERY_USER = 0x8,
    QM_QUERY_GROUP = 0x10,      // not served
    QM_QUERY_CLASS = 0x20,
    QM_QUERY_HOST = 0x40,       // not served
    QM_QUERY_RESERVATION = 0x800
};

// Positions of the request's name lists.
enum {
    QM_QUERY_LIST_USERS = 0,
    QM_QUERY_LIST_CLASSES = 3,
    QM_QUERY_LIST_STEPS = 4,
    QM_QUERY_LIST_JOBS = 5,
    QM_QUERY_LIST_RESERVATIONS = 7
};

class QueryInboundTransaction : public InboundTransAction {
public:
    QueryInboundTransaction(QvStream* s, Machine* m) : InboundTransAction(s, m), request(nullptr) {}
    ~QueryInboundTransaction() override;

    // Step elements travel only when the query asked for them (see the table in the .cpp);
    // every other element travels.
    int enableRoute(Element* e) override;
    void do_command() override;
    // The framework's validation of the request failed: answers the integer 1.
    int validateFailure() override;

    // Is id one of the step-id filter's ids?
    int stepSelected(const string& id) const;

    std::vector<string> stepFilter;   // ids of the steps that may be sent
    QueryParms* request;              // owned

private:
    // Refusal paths of the request check: the ending integer on an encoding stream.
    void endWithEndingInteger();
};

#endif
