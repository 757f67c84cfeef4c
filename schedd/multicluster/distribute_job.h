// Scale-across distribution on the main cluster: DistributeJob (173) from the central
// manager sends the job to every cluster it names (137 with the distributing flag) and lists
// those clusters on every step; a cluster that cannot be served goes back to the central
// manager as DistributeFail (183).
#ifndef QV_SCHEDD_DISTRIBUTE_JOB_H
#define QV_SCHEDD_DISTRIBUTE_JOB_H

#include "qvapi/base/string.h"
#include "transaction.h"

// DistributeFail (183) to the local central manager: the step id, the retry hint and the
// text (the cluster's name); the answer is one int, not looked at. Sent at most
// attempt_limit + 1 times.
class DistributeFailOutboundTransaction : public OutboundTransAction {
public:
    DistributeFailOutboundTransaction(const string& stepId, const string& text, int retryHint, int attempts = 0,
                                      int limit = 5);
    ~DistributeFailOutboundTransaction() override {}
    void do_command() override;
    _reinit_rc reInit(int) override;

    string step_id;
    string text;
    int retry_hint;
    int attempt_counter;
    int attempt_limit;
};

#endif
