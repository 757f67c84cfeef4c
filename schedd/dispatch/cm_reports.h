// Step reports to the central manager: one outbound transaction per state change, queued on
// the central manager's machine queue and retried until delivered (any reply int counts).
//
//   state            local code   wire fields after the step id and the dispatch time
//   Pending          114
//   Running          9 (99 after a resume)
//   Completed        10           completion code          (CMCompletion)
//   Rejected         11           rejecting machine        (CMReject)
//   Removed          8
//   Vacated          12           vacate-and-hold mark, to a peer of level 192 or later
//   Preempted        98
//   any other        -1
// A report copies the step's fields when it is built and holds no step reference.
#ifndef QV_SCHEDD_CM_REPORTS_H
#define QV_SCHEDD_CM_REPORTS_H

#include "qvapi/base/string.h"
#include "step_transactions.h"

// The local report code of a step state (the table above, Running as 9); -1 when none.
int qm_report_code(int state);
// The code of a report of state to another cluster's central manager; -1 when none.
int qm_cluster_report_code(int state);
// Number of fields a JobStatus report of code carries to a peer of protocol level level.
int qm_report_field_count(int code, int level);

class JobStatusOutboundTransaction : public OutboundStepTransAction {
public:
    // A report about a step (its id, dispatch time and vacate-and-hold mark copied).
    JobStatusOutboundTransaction(int code, ScheddStep* s);
    // A report that carries only a step id (dispatch time 0): a step the schedd does not hold.
    JobStatusOutboundTransaction(int code, const string& id);
    ~JobStatusOutboundTransaction() override {}

    void do_command() override;

    string stepId;
    int dispatchTime;
    int vacateHold;

protected:
    // The prefix of the log lines, and the field after the dispatch time (1 when nothing
    // needs sending or it went out).
    virtual const char* prefix() const { return "JobStatusOutTx"; }
    virtual int sendThirdField(QvStream& s);
};

class CMCompletionOutboundTransaction : public JobStatusOutboundTransaction {
public:
    CMCompletionOutboundTransaction(int code, ScheddStep* s, int completion)
        : JobStatusOutboundTransaction(code, s), completionCode(completion) {}
    int completionCode;

protected:
    const char* prefix() const override { return "CMCompletionOutTx"; }
    int sendThirdField(QvStream& s) override;
};

class CMRejectOutboundTransaction : public JobStatusOutboundTransaction {
public:
    CMRejectOutboundTransaction(int code, ScheddStep* s, const string& machine)
        : JobStatusOutboundTransaction(code, s), rejectMachine(machine) {}
    string rejectMachine;

protected:
    const char* prefix() const override { return "CMRejectOutTx"; }
    int sendThirdField(QvStream& s) override;
};

#endif
