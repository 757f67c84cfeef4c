// Administrative control: Purge (71) from qvctl, JobCheck (72) from API processes and
// EnableNegotiatorQueue (118) / RemoteEnableNegotiatorQueue (182) from central managers.
//
// Who may send them:
//   71   any authenticated caller reaches the checks; the parameters' user id must be the
//        caller's MUNGE user and name an administrator, else nothing is purged (the reply 1
//        goes out before the checks: qvctl only reports that it sent the command);
//   72   any authenticated caller: it only confirms an id and a time the caller holds;
//   118  the current central manager (refused in commandFilter otherwise);
//   182  a machine of a configured remote cluster (none can be configured in this build).
#ifndef QV_SCHEDD_ADMIN_CONTROL_H
#define QV_SCHEDD_ADMIN_CONTROL_H

#include "transaction.h"

class CtlParms;

class ControlInboundTransaction : public InboundTransAction {
public:
    ControlInboundTransaction(QvStream* s, Machine* m) : InboundTransAction(s, m), parms(nullptr) {}
    ~ControlInboundTransaction() override;
    void do_command() override;

    CtlParms* parms;   // the received parameters, owned
};

class JobCheckInboundTransaction : public InboundTransAction {
public:
    JobCheckInboundTransaction(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~JobCheckInboundTransaction() override {}
    void do_command() override;
};

class EnableNegotiatorQueueInboundTransaction : public InboundTransAction {
public:
    EnableNegotiatorQueueInboundTransaction(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~EnableNegotiatorQueueInboundTransaction() override {}
    int commandFilter() override;
    void do_command() override;
};

#endif
