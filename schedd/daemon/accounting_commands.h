// The accounting commands of the schedd: GetHistory (49), AcctUpdate (60), ControlAccounting
// (113), ControlReservationAccounting (145), HierarchicalAcctCmd (160) and DaemonInfo (82).
//
// Who may send them:
//   49, 113, 145  an administrator (QvNetProcess::verify_sec_admin, under every security
//                 mechanism); anybody else gets -3 and nothing is sent, emptied or switched;
//   60, 160       an authenticated startd on one of the step's machines; anybody else gets
//                 0 (60) or -1 (160) and nothing is stored;
//   82            any authenticated caller: it only reads counters.
#ifndef QV_SCHEDD_ACCOUNTING_COMMANDS_H
#define QV_SCHEDD_ACCOUNTING_COMMANDS_H

#include "qv/attributed_list.h"
#include "qv_machine.h"
#include "qvapi/status.h"
#include "qvapi/thread.h"
#include "transaction.h"

class CmdParms;
class ScheddStep;
class Step;
class DispatchUsage;

class GetHistoryInboundTransaction : public InboundTransAction {
public:
    GetHistoryInboundTransaction(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~GetHistoryInboundTransaction() override {}
    void do_command() override;
    int validateFailure() override;
};

class AcctUpdateInboundTransaction : public InboundTransAction {
public:
    AcctUpdateInboundTransaction(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~AcctUpdateInboundTransaction() override {}
    void do_command() override;

    string stepId;
};

// Gives up the control token: the step's write lock guards the usage records.
class HierarchicalAcctUpdateInboundTransaction : public InboundTransAction {
public:
    HierarchicalAcctUpdateInboundTransaction(QvStream* s, Machine* m)
        : InboundTransAction(s, m), scheddStep(nullptr), step(nullptr)
    {
    }
    ~HierarchicalAcctUpdateInboundTransaction() override {}
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override;

    string stepId;
    ScheddStep* scheddStep;   // one reference while the transaction runs
    Step* step;
    AttributedList<QvMachine, Status> statuses;
};

class ControlAccountingCommand : public InboundTransAction {
public:
    ControlAccountingCommand(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~ControlAccountingCommand() override {}
    void do_command() override;
};

class ControlReservationAccountingCommand : public InboundTransAction {
public:
    ControlReservationAccountingCommand(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~ControlReservationAccountingCommand() override {}
    void do_command() override;
};

class DaemonInfoInboundTransaction : public InboundTransAction {
public:
    DaemonInfoInboundTransaction(QvStream* s, Machine* m) : InboundTransAction(s, m), parms(nullptr) {}
    ~DaemonInfoInboundTransaction() override;
    void do_command() override;

    CmdParms* parms;   // the received request, owned
};

// The longest GetHistory waits for a collector's acknowledgement (seconds, default 60): the
// history file's lock, and with it every append to the file, is held meanwhile. Tests
// shorten it.
extern int qm_history_ack_seconds;

// Stores one machine's received usage into the status the step keeps for it, counts the
// update and recalculates the step's totals when the count reaches the step's threshold
// (the count then restarts). The caller holds the step's write lock.
void qm_store_machine_usage(ScheddStep* ss, Status* stored, DispatchUsage* received);

#endif
