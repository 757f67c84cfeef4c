// Sending a job to another cluster. The local outbound schedd picks the target cluster's
// inbound schedds (QmDaemon::sendRemoteJob) and queues a transfer to the first of them; the
// transfer retries on the same schedd, moves on to the next one, turns into the in-process
// variant when the next one is this schedd, gives up with a message to the waiting command,
// and disposes of this schedd's copy of the job once the transfer ended (remote_job_send.cpp;
// the three exchanges are in remote_job_exchange.cpp).
#ifndef QV_SCHEDD_REMOTE_JOB_TRANSACTIONS_H
#define QV_SCHEDD_REMOTE_JOB_TRANSACTIONS_H

#include "qv/simple_vector.h"
#include "qvapi/base/string.h"
#include "transaction.h"

class ClusterInfo;
class Job;
class QmJob;
class QvMachine;
class ScheddJob;

class RemoteJobOutboundTransaction : public OutboundTransAction {
public:
    // Takes a job reference and one reference on each candidate.
    RemoteJobOutboundTransaction(int code, SocketType socket, ScheddJob* job, SimpleVector<QvMachine*>& candidates,
                                 string& label);
    // The copy that takes a transfer over: code, socket type, candidate index and list,
    // job and label of other; distributing flag and distribute-fail text cleared.
    RemoteJobOutboundTransaction(RemoteJobOutboundTransaction& other);
    ~RemoteJobOutboundTransaction() override;

    void do_command() override = 0;
    // 1 again on the same schedd (six attempts each), 2 moved on (the queue drops this one),
    // 0 given up (2539-837 to the waiting command, the copy cleaned up).
    _reinit_rc reInit(int) override;
    // Hands the transfer to the next candidate: 2 when it did, 0 when none is left.
    virtual int reQueueTx() { return 0; }

    // Disposes of this schedd's copy of the job (failed: nonzero when the transfer failed).
    // After it the transaction never sends the job again.
    void cleanupJob(int failed);
    // For a distribution only: tells the local central manager that it failed
    // (DistributeFail 183 for the job's first step).
    void reportDistributeFail(const string& text, int retryHint);

    // The message to the command waiting for the job (sendSubmitReturnData).
    void tell(int returnType, int dataType, int cmd, int rc, const string& text);
    // The job's write lock, traced; released on every path by unlock().
    void lock(const char* fn);
    void unlock(const char* fn);
    // Name of the candidate being tried ("" past the end).
    string currentCandidate();
    // Is m this schedd's own machine?
    static bool isLocalMachine(QvMachine* m);

    int retry_count = 0;
    int retry_limit = 5;
    int candidate_index = 0;
    SimpleVector<QvMachine*> candidates;   // one reference each
    ScheddJob* schedd_job;                 // one job reference
    QmJob* job;
    ClusterInfo* cluster_info;
    string label;
    string message;
    string job_id;
    string remote_schedd;
    int return_cmd;
    int distributing = 0;
    string distribute_fail_text;
    int cleaned = 0;   // cleanupJob has run
    int locked = 0;    // the job's write lock is held
};

// 137 to an inbound schedd of the target cluster (over TLS).
class SubmitRemoteJobOutboundTransaction : public RemoteJobOutboundTransaction {
public:
    using RemoteJobOutboundTransaction::RemoteJobOutboundTransaction;
    ~SubmitRemoteJobOutboundTransaction() override {}
    void do_command() override;
    int reQueueTx() override;
};

// 138 to a local outbound schedd, which takes the job as newly submitted.
class ForwardRemoteJobOutboundTransaction : public RemoteJobOutboundTransaction {
public:
    using RemoteJobOutboundTransaction::RemoteJobOutboundTransaction;
    ~ForwardRemoteJobOutboundTransaction() override {}
    void do_command() override;
    int reQueueTx() override;

private:
    void errorExit();
};

// 137 when the chosen inbound schedd is this schedd: done in the process, on the local
// queue, without a peer.
class RemoteOnLocalOutboundTransaction : public RemoteJobOutboundTransaction {
public:
    RemoteOnLocalOutboundTransaction(int code, SocketType socket, ScheddJob* job, SimpleVector<QvMachine*>& candidates,
                                     string& label, QvMachine* local);
    RemoteOnLocalOutboundTransaction(RemoteJobOutboundTransaction& other, QvMachine* local);
    ~RemoteOnLocalOutboundTransaction() override;
    void do_command() override;

    QvMachine* local_machine;   // one reference
};

// A job with cluster information that a command of this cluster submits here: its cluster
// information is rebuilt from what this schedd knows (this cluster as the submitting and
// sending cluster, the owner as the submitting user, the first requested cluster as the
// target). False, logged, when the job cannot go on that way.
bool qm_take_remote_submission(Job* job);

// The job's executables from the spool, each in a record of its own: 0, or -1.
int qm_send_executables_from_spool(QmJob* job, QvStream& s, const string& spool);
// The user's job command file from the spool, in a record of its own: 0, or -1.
int qm_send_users_jcf(const string& path, QvStream& s);

#endif
