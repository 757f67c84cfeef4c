// Moving a job to another cluster: MoveJob (143) from the central manager marks the idle
// steps and hands the job to the outbound side; RemoveMovedJob (144) tells the schedd that
// held the job how the move ended (removed on success, released on failure); and
// RemoveDuplicateRemoteJob (148) removes a copy that the other cluster already has
// (job_move.cpp).
#ifndef QV_SCHEDD_JOB_MOVE_TRANSACTIONS_H
#define QV_SCHEDD_JOB_MOVE_TRANSACTIONS_H

#include "qvapi/base/string.h"
#include "transaction.h"

class Job;

// 143, only from the current central manager.
class MoveJobInboundTransaction : public InboundCmTransAction {
public:
    MoveJobInboundTransaction(QvStream* s, Machine* m) : InboundCmTransAction(s, m) {}
    ~MoveJobInboundTransaction() override {}
    void do_command() override;
};

// 144, only from a schedd of this cluster (MUNGE).
class RemoveMovedJobInboundTransaction : public InboundTransAction {
public:
    RemoveMovedJobInboundTransaction(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~RemoveMovedJobInboundTransaction() override {}
    int commandFilter() override;
    void do_command() override;
};

// 148, only from the central manager or a schedd of another cluster over TLS.
class RemoveDuplicateRemoteJobInboundTransaction : public InboundTransAction {
public:
    RemoveDuplicateRemoteJobInboundTransaction(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~RemoveDuplicateRemoteJobInboundTransaction() override {}
    int commandFilter() override;
    void do_command() override;
};

// 144 to the schedd that held a moved job: the job id and the result (0 moved).
class RemoveMovedJobOutboundTransaction : public OutboundTransAction {
public:
    RemoveMovedJobOutboundTransaction(const string& jobId, int result, const string& schedd);
    ~RemoveMovedJobOutboundTransaction() override {}
    void do_command() override;
    // Six attempts, then "Could not send cancel order" and the job stays where it is.
    _reinit_rc reInit(int) override;

    string job_id;
    int result;
    int tries = 0;
    int try_limit = 5;
    string schedd;   // the machine it goes to (for the log)
};

// Queues 144 for a moved job on the schedd queue of the machine of host; false when that
// machine is not known (logged).
bool qm_report_moved_job(const string& jobId, int result, const string& host);

// The steps of job that a move marked get their flag word back: how many did.
int qm_unmark_moved_steps(Job* job);
// The same at the job's home after a failed move, each changed step stored. The job's
// cluster information keeps its last move (a transfer still under way ends by it).
int qm_restore_moved_steps(Job* job);

#endif
