// ScheddHold (40): the schedd asks the central manager to hold or release a step or a job.
// The request is tried once and retried up to 5 times, then given up with one log line.
#ifndef QV_SCHEDD_SCHEDD_HOLD_H
#define QV_SCHEDD_SCHEDD_HOLD_H

#include "qvapi/hold_parms.h"
#include "transaction.h"

class ScheddHoldOutboundTransaction : public OutboundTransAction {
public:
    // Takes a reference on parms (released by the destructor).
    ScheddHoldOutboundTransaction(QvHoldParms* parms, int limit);
    ~ScheddHoldOutboundTransaction() override;

    void do_command() override;
    _reinit_rc reInit(int) override;

    QvHoldParms* parms;
    int retries;
    int retryLimit;

private:
    const char* firstStep() const;
};

#endif
