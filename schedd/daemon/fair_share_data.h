// Fair-share data between the schedd and the central manager: SendFairShareData (153) out,
// FairShareOrderCmd (155) and ClearJobQueueKeyCmd (152) in; and the hold of the
// central-manager queues that SendAllJobs (25) starts and EnableNegotiatorQueue (118) ends.
#ifndef QV_SCHEDD_FAIR_SHARE_DATA_H
#define QV_SCHEDD_FAIR_SHARE_DATA_H

#include "transaction.h"

class FairShareHashtable;
class QmDaemon;

// SendFairShareData (153): the table's name, its entries, end of record; the answer is one
// int, the central manager's FAIR_SHARE_INTERVAL (0: fair share off there). The table is
// either the daemon's process-wide one or a private table the transaction owns.
class SendFairShareDataOutboundTransaction : public OutboundTransAction {
public:
    explicit SendFairShareDataOutboundTransaction(FairShareHashtable* table);
    ~SendFairShareDataOutboundTransaction() override;
    void do_command() override;

    FairShareHashtable* waitToBeSentFairShareHashtable;
    int return_code;                   // the central manager's answer; -1 until read
    static int cur_total_transactions; // these transactions in existence
};

// Is the caller of the running transaction an authenticated daemon on the current central
// manager?
bool qm_caller_is_cm_daemon();

// Builds a SendFairShareData of table and queues it to the central manager.
int qm_queue_fair_share_data(QmDaemon* d, FairShareHashtable* table);

// FairShareOrderCmd (155): order 0 clears the fair-share data, 1 restores it from the table
// that follows. Only from the current central manager.
class FairShareOrderInboundTransaction : public InboundTransAction {
public:
    FairShareOrderInboundTransaction(QvStream* s, Machine* m) : InboundTransAction(s, m), order(-1) {}
    ~FairShareOrderInboundTransaction() override {}
    int commandFilter() override;
    void do_command() override;
    int order;
};

// ClearJobQueueKeyCmd (152): one key of the job queue database. Only from the current
// central manager; no reply.
class ClearJobQueueKeyInboundTransaction : public InboundTransAction {
public:
    ClearJobQueueKeyInboundTransaction(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~ClearJobQueueKeyInboundTransaction() override {}
    int commandFilter() override;
    void do_command() override;
};

// ---- the hold of the central-manager queues (send_all_jobs.cpp) ----
// A hold belongs to the central manager that asked for the jobs. It ends with its 118, and is
// lifted when the schedd shuts down, when the queues are reset to another central manager,
// or when it is older than CENTRAL_MANAGER_TIMEOUT.
void qm_cm_hold_begin(QmDaemon* d, const char* cm);
void qm_cm_hold_end();
// Lifts a hold still in force (why: the log line's reason); true when one was lifted.
bool qm_cm_hold_lift(QmDaemon* d, const char* why);
// Lifts the hold when it belongs to another central manager than name.
void qm_cm_hold_lift_unless(QmDaemon* d, const char* name);
// Lifts a hold older than seconds.
void qm_cm_hold_expire(QmDaemon* d, int seconds);

#endif
