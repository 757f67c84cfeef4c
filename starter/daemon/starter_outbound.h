// The starter's outbound transactions.
//
// Each writes its fields on the stream the machine queue opened, reads the reply where there
// is one and leaves its status 1 on success, 0 on failure; after a failure the queue asks
// reInit whether to send again. In the single-threaded starter the send and every retry
// finish inside the queue call, so the final failure is recorded in the Starter's
// transmitStatus: 1 given up on a TCP port (or refused), 2 given up on a Unix path.
//
// Retry rules (attempts in all):
//     base rule (StarterOutboundTransaction::reInit)   limit + 1; transmitStatus 1 or 2
//     StarterStatus (63)                               4, its own counters, the same rule
//     StartupFailure (87)                              3; transmitStatus untouched
//     SendTaskStatus (168)                             3, and only for a task that ended by a
//                                                      signal; then the step is removed
#ifndef QV_STARTER_STARTER_OUTBOUND_H
#define QV_STARTER_STARTER_OUTBOUND_H

#include <gdbm.h>

#include "qv/vector.h"
#include "qvapi/base/string.h"
#include "transaction.h"

class Credential;
class Job;
class JobMgr;
class Step;

// Route kinds of the starter's transactions.
enum { ROUTE_KIND_SCHEDD = 2, ROUTE_KIND_STARTD = 4, ROUTE_KIND_STARTER = 5 };

// The peer text of a give-up message: "port N" or "path P" (the queue's identity).
string starter_queue_peer(OutboundTransAction* t);

class StarterOutboundTransaction : public OutboundTransAction {
public:
    StarterOutboundTransaction(int code, int limit)
        : OutboundTransAction(code, QV_SOCKET_STREAM), retry_count(0), retry_limit(limit)
    {
        sender_kind = ROUTE_KIND_STARTER;
    }
    ~StarterOutboundTransaction() override {}
    _reinit_rc reInit(int) override;

    int retry_count;
    int retry_limit;
};

// GetExecutable (59), to the schedd holding the job.
class GetExecutableOutboundTransaction : public StarterOutboundTransaction {
public:
    GetExecutableOutboundTransaction(JobMgr* mgr, Step* step, const string& kept,
                                     const string& local_file, string* error);
    void do_command() override;

    JobMgr* job_mgr;
    Step* step;
    string kept_text;    // kept, not sent
    string local_file;   // the file the executable is written to
    string* error;       // set when the local file cannot be opened
    int open_failed;
    // When set (not -1): the file, already opened for writing by the caller, that every
    // attempt writes from its start; not owned. local_file then only names it.
    int local_fd = -1;
};

// StarterStatus (63), to the local startd: the step encoded once, at construction.
class StarterStatusOutboundTransaction : public OutboundTransAction {
public:
    StarterStatusOutboundTransaction(Step* step, JobMgr* mgr);
    ~StarterStatusOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int) override;

    int ack;
    int retry_count;
    int retry_limit;
    JobMgr* job_mgr;
    Step* step;
    datum buffer;        // the encoded step (malloc'd), sent unchanged by every attempt
    string step_text;    // the step id
    string state_name;   // the name of the state reported
};

// GetCredentials (81), to the schedd holding the job.
class GetCredentialsOutboundTransaction : public StarterOutboundTransaction {
public:
    GetCredentialsOutboundTransaction(JobMgr* mgr, Credential* cred, const string& step_id);
    void do_command() override;

    JobMgr* job_mgr;
    Credential* credential;   // decoded in place
    string step_text;
};

// StartupFailure (87), from a forked child to its parent starter's child listener.
class StartupFailureOutboundTransaction : public OutboundTransAction {
public:
    StartupFailureOutboundTransaction(const string& text, JobMgr* mgr);
    void do_command() override;
    _reinit_rc reInit(int) override;

    int remaining;
    string error_text;
    JobMgr* job_mgr;
};

// SendJobStep (88), to the local startd (route 5 to 4) or the schedd (5 to 2).
class SendJobStepOutboundTransaction : public StarterOutboundTransaction {
public:
    SendJobStepOutboundTransaction(Job* job, const string* step_text, int receiver);
    void do_command() override;

    Job* job;                 // filled from the reply
    const string* step_text;
};

// SwitchTableFailure (92), to the local startd.
class SwitchTableFailureOutboundTransaction : public StarterOutboundTransaction {
public:
    SwitchTableFailureOutboundTransaction(const string& adapter, const Vector<int>& windows);
    void do_command() override;

    string adapter;
    Vector<int> windows;
};

// UserTasksTerminated (117), to the local startd.
class UserTasksTerminatedOutboundTransaction : public StarterOutboundTransaction {
public:
    explicit UserTasksTerminatedOutboundTransaction(const string& step_id);
    void do_command() override;

    string step_text;
};

// AvailableStarter (129), to the local startd.
class AvailableStarterOutboundTransaction : public StarterOutboundTransaction {
public:
    AvailableStarterOutboundTransaction();
    void do_command() override;
};

// MpichReady (164), to the schedd holding the job.
class MpichReadyOutboundTransaction : public StarterOutboundTransaction {
public:
    MpichReadyOutboundTransaction(int port, const string* step_text);
    void do_command() override;

    int master_port;
    const string* step_text;
};

// MpichTerminateStep (166), to the schedd holding the job.
class MpichTerminateStepOutboundTransaction : public StarterOutboundTransaction {
public:
    MpichTerminateStepOutboundTransaction(const string& error, const string& step_id);
    void do_command() override;

    string error_text;
    string step_text;
};

// SendTaskStatus (168), to the master starter of an MPICH step.
class SendTaskStatusOutboundTransaction : public StarterOutboundTransaction {
public:
    SendTaskStatusOutboundTransaction(int task, int exit_status, int limit_flag, JobMgr* mgr);
    void do_command() override;
    _reinit_rc reInit(int) override;

    int task_id;
    int exit_status;   // a wait status
    int limit_flag;
    JobMgr* job_mgr;
};

#endif
