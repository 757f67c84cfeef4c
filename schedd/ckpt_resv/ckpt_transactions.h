// Checkpoint orders and their progress on the schedd.
//
// CkptOrder (94), from a client, the central manager or a schedd: one CkptParms element; the
// schedd answers int 1 once the element was read. The order is checked against the step and
// the user, the step records who waits (requester host and port), and a worker thread sends
// the order to the startd of the step's first machine (CkptOrderOutboundTransaction: the
// element, then one int; any answer but 1 counts as undelivered; three retries, then
// ckptOrderFailure). A refused or undeliverable order is answered to the waiting command with
// a start failure (event 4).
//
// CkptUpdate (93), from the startd of one of the step's machines: one CkptUpdateData element,
// answered with int 1 (0 when refused). The step's checkpoint fields follow the event; start
// and end go on to the central manager; end and start failure go to the waiting command
// (93 on the "API" queue of the requester host at the waiting port).
//
// Order types (shared with the startd and the starter, whose numbering they are): 1
// checkpoint, 2 then cancel, 3 then hold (the starter vacates, the schedd holds on success),
// 5 then vacate (the starter vacates whatever the outcome), 6 abort the checkpoint in
// progress.
#ifndef QV_SCHEDD_CKPT_TRANSACTIONS_H
#define QV_SCHEDD_CKPT_TRANSACTIONS_H

#include "ckpt_parms.h"
#include "qvapi/base/string.h"
#include "transaction.h"

class PeerIdentity;
class RemoteCmdParms;
class Step;
class ScheddStep;

class ScheddCkptOrderInboundTransaction : public CkptOrderInboundTransaction {
public:
    ScheddCkptOrderInboundTransaction(QvStream* s, Machine* m) : CkptOrderInboundTransaction(s, m) {}
    ~ScheddCkptOrderInboundTransaction() override {}
    void do_command() override;

    // The user checks of an order of origin 0. initialize_for_usercommand: 0 when the
    // order's user is not known on this host. check_permission: 1 the step's owner, 2 an
    // administrator (QUORV_ADMIN or uid 0), else 0. userName: the user checked.
    int initialize_for_usercommand(CmdParms* parms);
    int check_permission(const string& user, Step* step);
    const string& userName() const { return user_command; }
};

class ScheddCkptUpdateInboundTransaction : public CkptUpdateInboundTransaction {
public:
    ScheddCkptUpdateInboundTransaction(QvStream* s, Machine* m) : CkptUpdateInboundTransaction(s, m) {}
    ~ScheddCkptUpdateInboundTransaction() override {}
    void do_command() override;
};

class ScheddCkptParms : public CkptParms {
public:
    ScheddCkptParms() {}
    ~ScheddCkptParms() override {}
    // The worker thread "ScheddCkptParms::runCkptOrder"; arg holds one reference.
    static void runCkptOrder(void* arg, void*);
    // Under the step's write lock: queues the order to the startd of the step's first machine.
    void startCkpt(ScheddStep* ss);
    // A start failure with text to whoever waits for this order (nothing when nobody waits).
    void sendStartError(const string& text);
    void ckptOrderFailure() override;

    string startd_machine;   // the machine the order was queued to
};

class CkptOrderOutboundTransaction : public OutboundTransAction {
public:
    explicit CkptOrderOutboundTransaction(ScheddCkptParms* p);
    ~CkptOrderOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int) override;

    ScheddCkptParms* parms;   // one reference
    int retries;
    int retryLimit;
    int result;
};

class ScheddCkptUpdateData : public CkptUpdateData {
public:
    ScheddCkptUpdateData() {}
    ~ScheddCkptUpdateData() override {}
    // Finds the step and runs the event on it under its write lock; 0 for an unknown step.
    int runProcessData();
    int processCkptStart(Step* step) override;
    int processCkptEnd(Step* step) override;
    int processCkptStartFail(Step* step) override;

    ScheddStep* scheddStep = nullptr;   // while processing
};

// CkptUpdate (93) from the schedd: the event element, then one int back. To the central
// manager (kind 3) or to a waiting command (kind 8).
class CkptUpdateOutboundTransaction : public OutboundTransAction {
public:
    CkptUpdateOutboundTransaction(CkptUpdateData* d, int receiverKind);
    ~CkptUpdateOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int) override;

    CkptUpdateData* data;   // one reference
    int retries;
    int retryLimit;
    int result;
};

// RemoteCkptUpdate (146), from the job's schedd of this cluster when the checkpoint was
// ordered from another cluster (only an authenticated schedd of a schedd_host machine; any
// other sender is logged and gets no answer): the update element with the order's remote
// part, answered with int 1 once read; the update then goes back to the command's cluster
// as a CkptReturnData.
class ScheddRemoteCkptUpdateInboundTransaction : public CkptUpdateInboundTransaction {
public:
    ScheddRemoteCkptUpdateInboundTransaction(QvStream* s, Machine* m) : CkptUpdateInboundTransaction(s, m) {}
    ~ScheddRemoteCkptUpdateInboundTransaction() override {}
    void do_command() override;
    void sendCkptUpdateData(CkptUpdateData* update);
};

// RemoteCkptUpdate (146) from the schedd: the update element, then one int back.
class RemoteCkptUpdateOutboundTransaction : public OutboundTransAction {
public:
    explicit RemoteCkptUpdateOutboundTransaction(CkptUpdateData* d);
    ~RemoteCkptUpdateOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int) override;

    CkptUpdateData* data;   // one reference
    int retries;
    int retryLimit;
    int result;
};

// Sends a copy of update carrying a copy of remote to the schedd of remote's update-return
// host (146); false (logged) when that host has no machine record.
bool qm_ckpt_update_remote(CkptUpdateData* update, const RemoteCmdParms* remote);
// Is who an authenticated schedd (MUNGE) of a machine the configuration names a schedd host?
bool qm_from_schedd_host(const PeerIdentity* who);

// JobTerminate of a checkpointing step: the abort order (type 6) to the startd of the step's
// first machine; the step's remove-after-checkpoint mark is set either way.
void qm_queue_ckpt_abort(ScheddStep* ss);
// Sends update to the command waiting on host at port (93 on that machine's "API" queue);
// false (logged with what) when the host has no machine record.
bool qm_ckpt_update_to_waiting(CkptUpdateData* update, const string& host, int port, const char* what);
// Sends update to the central manager.
void qm_ckpt_update_to_cm(CkptUpdateData* update);

#endif
