// The starter's inbound transaction classes, one per command of its table (and the MPICH
// error report of an API process, built but not registered).
//
// Every handler reads its whole request before it acts. A handler that needs the job
// manager logs one line and does nothing when there is none yet (a reply it owes is 0);
// the checkpoint commands (93, 94) are refused plainly by this build: one log line
// "<class>: <command> (<code>) is not supported by this build." and the connection closes.
//
// Listeners: the command listener (".<pid>_startd_sun") serves every command; the child
// listener (".<step>_child_sun") serves only StarterFailure (87), and only from a live child
// of this starter (the kernel's peer pid): anything else there is logged and closed unread.
#ifndef QV_STARTER_STARTER_INBOUND_H
#define QV_STARTER_STARTER_INBOUND_H

#include "transaction.h"

// The refusal of a command this build does not carry: logs, sets status 0, closes.
void starter_not_supported(InboundTransAction* t, const char* className);

#define STARTER_INBOUND(Name, Base)                                         \
    class Name : public Base {                                              \
    public:                                                                 \
        Name(QvStream* s, Machine* m) : Base(s, m) {}                       \
        ~Name() override {}                                                 \
        void do_command() override;                                         \
    }

STARTER_INBOUND(PingInboundTransaction, InboundTransAction);
STARTER_INBOUND(SendJobInboundTransaction, InboundTransAction);
STARTER_INBOUND(JobLimitInboundTransaction, InboundTransAction);
STARTER_INBOUND(JobStepInboundTransaction, InboundTransAction);
STARTER_INBOUND(StartupFailureInboundTransaction, InboundTransAction);
STARTER_INBOUND(InitiateExecInboundTransaction, InboundTransAction);
STARTER_INBOUND(QueryJobInboundTransaction, InboundTransAction);
STARTER_INBOUND(CompleteJobInboundTransaction, InboundTransAction);
STARTER_INBOUND(StarterCkptOrderInboundTransaction, CkptOrderInboundTransaction);
STARTER_INBOUND(StarterCkptUpdateInboundTransaction, CkptUpdateInboundTransaction);
STARTER_INBOUND(PreemptInboundTransaction, InboundTransAction);
STARTER_INBOUND(UnpreemptInboundTransaction, InboundTransAction);
STARTER_INBOUND(TaskInstancePidsUpdateInboundTransAction, InboundTransAction);
STARTER_INBOUND(MvJobInfoInboundTransaction, InboundTransAction);
STARTER_INBOUND(MoveSpoolJobsInboundTransaction, InboundTransAction);
STARTER_INBOUND(SendMasterPortInboundTransaction, InboundTransAction);
STARTER_INBOUND(SendTaskStatusInboundTransaction, InboundTransAction);
STARTER_INBOUND(MvJobErrorInboundTransaction, InboundTransAction);
// Not in the command table.
STARTER_INBOUND(MpichErrorInboundTransaction, InboundTransAction);

#endif
