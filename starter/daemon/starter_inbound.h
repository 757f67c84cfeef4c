// The starter's inbound transaction classes, one per command of its table. The work of each
// class comes with the starter's conversation with the startd; until then every class refuses
// its command plainly: status 0, one log line "<class>: <command> (<code>) is not supported by
// this build.", and the connection is closed, because the command's body was not read and the
// stream cannot be resynchronised. Nothing is acknowledged that was not done.
#ifndef QV_STARTER_STARTER_INBOUND_H
#define QV_STARTER_STARTER_INBOUND_H

#include "transaction.h"

// The refusal of a command this build does not carry: logs, sets status 0, closes.
void starter_not_supported(InboundTransAction* t, const char* className);

#define STARTER_UNSUPPORTED_INBOUND(Name, Base)                             \
    class Name : public Base {                                              \
    public:                                                                 \
        Name(QvStream* s, Machine* m) : Base(s, m) {}                       \
        ~Name() override {}                                                 \
        void do_command() override { starter_not_supported(this, #Name); }  \
    }

STARTER_UNSUPPORTED_INBOUND(PingInboundTransaction, InboundTransAction);
STARTER_UNSUPPORTED_INBOUND(SendJobInboundTransaction, InboundTransAction);
STARTER_UNSUPPORTED_INBOUND(JobLimitInboundTransaction, InboundTransAction);
STARTER_UNSUPPORTED_INBOUND(JobStepInboundTransaction, InboundTransAction);
STARTER_UNSUPPORTED_INBOUND(StartupFailureInboundTransaction, InboundTransAction);
STARTER_UNSUPPORTED_INBOUND(InitiateExecInboundTransaction, InboundTransAction);
STARTER_UNSUPPORTED_INBOUND(QueryJobInboundTransaction, InboundTransAction);
STARTER_UNSUPPORTED_INBOUND(CompleteJobInboundTransaction, InboundTransAction);
STARTER_UNSUPPORTED_INBOUND(StarterCkptOrderInboundTransaction, CkptOrderInboundTransaction);
STARTER_UNSUPPORTED_INBOUND(StarterCkptUpdateInboundTransaction, CkptUpdateInboundTransaction);
STARTER_UNSUPPORTED_INBOUND(PreemptInboundTransaction, InboundTransAction);
STARTER_UNSUPPORTED_INBOUND(UnpreemptInboundTransaction, InboundTransAction);
STARTER_UNSUPPORTED_INBOUND(TaskInstancePidsUpdateInboundTransAction, InboundTransAction);
STARTER_UNSUPPORTED_INBOUND(MvJobInfoInboundTransaction, InboundTransAction);
STARTER_UNSUPPORTED_INBOUND(MoveSpoolJobsInboundTransaction, InboundTransAction);
STARTER_UNSUPPORTED_INBOUND(SendMasterPortInboundTransaction, InboundTransAction);
STARTER_UNSUPPORTED_INBOUND(SendTaskStatusInboundTransaction, InboundTransAction);
STARTER_UNSUPPORTED_INBOUND(MvJobErrorInboundTransaction, InboundTransAction);

#endif
