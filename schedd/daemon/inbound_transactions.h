// The schedd's inbound transaction classes, one per served command (three serve two codes
// each and tell them apart by the low 24 bits of the stream's route flag).
//
// Every class is built by the inbound driver from the stream and the sending machine and
// supplies do_command(). A class whose work this build does not carry yet refuses the
// command plainly: status 0, one log line "<class>: <command> (<code>) is not supported by
// this build.", and the connection is closed, because the command's body was not read and
// the stream cannot be resynchronised; the sender sees the end of the connection, which is
// its failure path. Nothing is ever acknowledged that was not done.
#ifndef QV_SCHEDD_INBOUND_TRANSACTIONS_H
#define QV_SCHEDD_INBOUND_TRANSACTIONS_H

#include <gdbm.h>   // datum

#include <vector>

#include "accounting_commands.h"
#include "admin_control.h"
#include "fair_share_data.h"
#include "local_query.h"
#include "mcluster_transactions.h"
#include "remote_cmd_transactions.h"
#include "qvapi/hier_failure.h"
#include "run_state.h"
#include "semaphore.h"
#include "reservation_transactions.h"
#include "ckpt_transactions.h"
#include "transaction.h"
#include "qv/attributed_list.h"
#include "qv/simple_vector.h"
#include "qv/vector.h"
#include "qv_machine.h"
#include "qvapi/status.h"

// What the last command that reached a schedd class recorded (tests and traces).
struct ScheddServedRecord {
    const char* class_name;
    int code;
    unsigned int route_flag;   // the stream's flag when the class finished
};
ScheddServedRecord qm_last_served();

// The refusal of a command this build does not carry: logs, sets status 0, closes.
void qm_not_supported(InboundTransAction* t, const char* className);
// Records that className served the command that arrived on t (without refusing it).
void qm_record_served(InboundTransAction* t, const char* className);

#define QM_UNSUPPORTED_INBOUND(Name, Base)                                  \
    class Name : public Base {                                              \
    public:                                                                 \
        Name(QvStream* s, Machine* m) : Base(s, m) {}                       \
        ~Name() override {}                                                 \
        void do_command() override { qm_not_supported(this, #Name); }       \
    }

class ScheddStep;
class ScheddJob;
class QmJob;
class QmStep;

// ---- step dispatch and job control ----

// MachineFailure (2): runs unconditionally on the scale-across main cluster, else only from
// the current central manager.
// Body in schedd/dispatch/job_status.cpp.
class MachineFailureInboundTransaction : public InboundCmTransAction {
public:
    MachineFailureInboundTransaction(QvStream* s, Machine* m) : InboundCmTransAction(s, m) {}
    ~MachineFailureInboundTransaction() override {}
    int commandFilter() override;
    void do_command() override;
    // Under the step's write lock: 1 stored, 0 storing failed (changes undone), -1 a machine
    // unknown or not the step's, -2 no machine needed a change.
    int updateStatusObjects();
    // Every collected status back to its previous state, without messages.
    void undo();

    string stepId;
    Vector<string> names;                  // the failed machines, as received
    ScheddStep* scheddStep = nullptr;      // one step reference while the notice runs
    SimpleVector<Status*> collected{0, 4};   // not owned
    QvMachine* lastFailed = nullptr;       // not counted (the step's machine list holds it)
};

// JobStart (3) and ScaleAcrossDispatch (110): the arrival code is kept in the low 24 bits
// when the flag is set to central manager -> schedd.
class JobStartInboundTransaction : public InboundCmTransAction {
public:
    JobStartInboundTransaction(QvStream* s, Machine* m) : InboundCmTransAction(s, m) {}
    ~JobStartInboundTransaction() override {}
    void do_command() override;
};

// JobFlags (4), JobPrio (5), JobModify (35), JobPreempt (95), JobResume (96) and JobNotRun
// (65) from the current central manager (job_flags.cpp, job_modify.cpp, preempt_resume.cpp).
#define QM_CM_STEP_INBOUND(Name)                                            \
    class Name : public InboundCmTransAction {                              \
    public:                                                                 \
        Name(QvStream* s, Machine* m) : InboundCmTransAction(s, m) {}       \
        ~Name() override {}                                                 \
        void do_command() override;                                         \
    }
QM_CM_STEP_INBOUND(JobFlagsInboundTransaction);
QM_CM_STEP_INBOUND(JobPrioInboundTransaction);
QM_CM_STEP_INBOUND(JobModifyInboundTransaction);
QM_CM_STEP_INBOUND(JobPreemptInboundTransaction);
QM_CM_STEP_INBOUND(JobResumeInboundTransaction);
// JobNotRun (65): like the other step commands only from the current central manager.
QM_CM_STEP_INBOUND(JobNotrunInboundTransaction);

// JobRemove (6) and JobTerminate (133) from the current central manager (job_remove.cpp).
class JobRemoveInboundTransaction : public InboundCmTransAction {
public:
    JobRemoveInboundTransaction(QvStream* s, Machine* m) : InboundCmTransAction(s, m) {}
    ~JobRemoveInboundTransaction() override {}
    void do_command() override;
};
class JobTerminateInboundTransaction : public InboundCmTransAction {
public:
    JobTerminateInboundTransaction(QvStream* s, Machine* m) : InboundCmTransAction(s, m) {}
    ~JobTerminateInboundTransaction() override {}
    void do_command() override;
};

// JobStatus (63): one startd's state of a step; runs beside ordinary transactions (gives up
// the control token). Taken only from an authenticated startd that holds a Status of the
// step. Body in schedd/dispatch/job_status.cpp.
class StatusUpdateInboundTransaction : public InboundTransAction {
public:
    StatusUpdateInboundTransaction(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~StatusUpdateInboundTransaction() override;
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override;

    string stepId;
    Status* received = nullptr;   // decoded into a fresh record (one reference)
};

// HierarchicalStatusCmd (158): the states of many machines of a step; gives up the control
// token like JobStatus. Taken only from an authenticated startd on one of the step's
// machines.
class HierarchicalStatusUpdateInboundTransaction : public InboundTransAction {
public:
    HierarchicalStatusUpdateInboundTransaction(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~HierarchicalStatusUpdateInboundTransaction() override;
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override;
    // Job command 161 for the step to every machine of the received list that the
    // administration file lists.
    void stepNotFound();

    string stepId;
    int dispatchTime = 0;
    AttributedList<QvMachine, Status>* list = nullptr;   // as received (owned)
};

// CompleteJob (89): the launcher of an interactive job ends it (job id, from level 80 the
// submission time; one int back). Taken from the job's owner, root or an administrator.
// Body in schedd/dispatch/complete_job.cpp.
class CompleteJobInboundTransaction : public InboundTransAction {
public:
    CompleteJobInboundTransaction(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~CompleteJobInboundTransaction() override {}
    void do_command() override;
};
// MpichReady (164): step id and the master port, from the starter of the step's first
// machine; MpichTerminateStep (166): step id and an error text, from a daemon on one of the
// step's machines. Neither is answered. Bodies in schedd/dispatch/mpich_port.cpp.
class MpichReadyInboundTransaction : public InboundTransAction {
public:
    MpichReadyInboundTransaction(QvStream* s, Machine* m) : InboundTransAction(s, m), masterPort(-1) {}
    ~MpichReadyInboundTransaction() override {}
    void do_command() override;
    string stepId;
    int masterPort;
};

class MpichTerminateStepInboundTransaction : public InboundTransAction {
public:
    MpichTerminateStepInboundTransaction(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~MpichTerminateStepInboundTransaction() override {}
    void do_command() override;
    string stepId;
    string errorMsg;
};

// SendJobStep (88): the full job of one step, for a starter (or startd) on one of the step's
// machines; the job goes out with the flag schedd -> starter, code 88, carrying only the
// requested step and no credential. Body in schedd/dispatch/send_job_step.cpp.
class SendJobStepInboundTransaction : public InboundTransAction {
public:
    SendJobStepInboundTransaction(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~SendJobStepInboundTransaction() override {}
    int enableRoute(Element* e) override;
    void do_command() override;

    string stepId;         // the requested step
    string peerMachine;    // the requester's machine, for the log
};

// ---- checkpoint, reservations and spool moves ----

// CkptOrder (94), CkptUpdate (93), RemoteCkptUpdate (146): ckpt_resv/ckpt_transactions.h.
// MakeReservationCmd (123), ChangeReservationCmd (124), RemoveReservationCmd (125),
// JobBindCmd (126), SendAllReservationsCmd (131): ckpt_resv/reservation_transactions.h.
// MoveSpoolJobsCmd (156) from qv_move_spool: schedd/ckpt_resv/move_spool.cpp.
class MoveSpoolJobsInboundTransaction : public InboundTransAction {
public:
    MoveSpoolJobsInboundTransaction(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~MoveSpoolJobsInboundTransaction() override {}
    void do_command() override;
};

// ---- multicluster and scale-across ----

// CopyOutputFilesCmd (58): multicluster/copy_output_files.h.
// SendJobMapCmd (108): a participating cluster's job map and credential map for a
// scale-across step, stored only when from the TLS central manager of the cluster it names. Body in
// multicluster/send_job_map.cpp.
class SendJobMapInboundTransaction : public InboundTransAction {
public:
    SendJobMapInboundTransaction(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~SendJobMapInboundTransaction() override;
    void do_command() override;

    datum* job_map = nullptr;          // owned until handed to a cluster attribute
    datum* credential_map = nullptr;   // owned until handed to a cluster attribute
    string cluster_name;
    string job_id;
    ScheddJob* job_handle = nullptr;
    QmJob* job = nullptr;
    QmStep* step = nullptr;
};
// RemoteCmd (135), RemoteReturnCmd (136), ScheddRemoteCmd (142): multicluster/remote_cmd_transactions.h.
// MoveJobCmd (143), RemoveMovedJobCmd (144), RemoveDuplicateRemoteJobCmd (148):
// multicluster/job_move_transactions.h.

// RemoteJobCmd (137) from an outbound schedd of another cluster, with the list of remote jobs
// being received (multicluster/remote_job_inbound.cpp).
class RemoteJobInboundTransaction : public InboundTransAction {
public:
    RemoteJobInboundTransaction(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~RemoteJobInboundTransaction() override {}
    // Only from a schedd over TLS.
    int commandFilter() override;
    void do_command() override;

    class InboundRemoteJobList {
    public:
        // Creates the list's lock when there is none yet; 1 when the lock exists.
        static int init();
        static Semaphore* lock;
        // 1 when id was not held and now is, 0 when another reception holds it.
        static int tryAddJob(const string& id);
        // Waits, polling once a second, until id can be added.
        static void addJob(const string& id);
        static void removeJob(const string& id);
    };
};

// ForwardRemoteJobCmd (138) from a schedd of this cluster (multicluster/remote_job_forward.cpp).
class ForwardRemoteJobInboundTransaction : public InboundTransAction {
public:
    ForwardRemoteJobInboundTransaction(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~ForwardRemoteJobInboundTransaction() override {}
    int commandFilter() override;
    void do_command() override;
};

// LocalResourcesTx (109): a participating cluster's central manager, over TLS, sends the
// machines it assigned to a scale-across step (multicluster/local_resources.cpp).
class LocalResourcesInboundTransaction : public InboundTransAction {
public:
    LocalResourcesInboundTransaction(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~LocalResourcesInboundTransaction() override { machines.clear(); }
    void do_command() override;
    // Every machine routed in is collected (no reference); every element is let through.
    int enableRoute(Element* e) override;

    std::vector<QvMachine*> machines;
};

// DistributeJob (173): the main cluster's central manager names the clusters a scale-across
// job goes to. Body in multicluster/distribute_job.cpp.
class QvMCluster;
class DistributeJobInboundTransaction : public InboundCmTransAction {
public:
    DistributeJobInboundTransaction(QvStream* s, Machine* m) : InboundCmTransAction(s, m) {}
    ~DistributeJobInboundTransaction() override { cluster_names.clear(); }
    void do_command() override;
    // Sends the job to each named cluster of the local view mc; always 0.
    int distributeJob(QvMCluster* mc);

    string job_id;
    ScheddJob* job_handle = nullptr;
    QmJob* job = nullptr;
    Vector<string> cluster_names;
};

// ---- the schedd's own commands (job queue, run state, queries, history, fair share) ----

// SendAllJobs (25, only from the central manager) and RemoteSendAllJobs (181, any peer).
class SendAllJobsInboundTransaction : public InboundCmTransAction {
public:
    SendAllJobsInboundTransaction(QvStream* s, Machine* m) : InboundCmTransAction(s, m) {}
    ~SendAllJobsInboundTransaction() override { machine_filter.clear(); }
    int commandFilter() override;
    void log_trans_start() override;
    void do_command() override;
    int enableRoute(Element* e) override;   // body in send_all_jobs.cpp

    // Names of the machines that may go out with the current job (181 only).
    SimpleVector<string> machine_filter{0, 5};
};

// GetJobid (30): the schedd host and the next job number ("Drained" and -1 when drained or
// draining). Body in job_arrival.cpp.
class GetJobidInboundTransaction : public InboundTransAction {
public:
    GetJobidInboundTransaction(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~GetJobidInboundTransaction() override {}
    void do_command() override;
};
// Query (31): QueryInboundTransaction, local_query.h.
// JobArrived (34): a submitted job with its files (QmDaemon::jobArrivedFromSubmit).
class JobArrivedInboundTransaction : public InboundTransAction {
public:
    JobArrivedInboundTransaction(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~JobArrivedInboundTransaction() override {}
    void do_command() override;
};
// SendExecutable (59): a starter fetches the spooled executable of its step. Served only to
// an authenticated daemon on one of the step's machines. Body in serve_starter.cpp.
class SendExecutableInboundTransaction : public InboundTransAction {
public:
    SendExecutableInboundTransaction(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~SendExecutableInboundTransaction() override {}
    void do_command() override;
    string step_id;
};
// SendCredentials (81): a starter fetches the credential of its step's job. Served only to an
// authenticated daemon on one of the step's machines. Body in serve_starter.cpp.
class SendCredentialsInboundTransaction : public InboundTransAction {
public:
    SendCredentialsInboundTransaction(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~SendCredentialsInboundTransaction() override {}
    void do_command() override;
    string step_id;
};
// ClearJobQueueKeyCmd (152), FairShareOrderCmd (155): fair_share_data.h.
// GetHistory (49), AcctUpdate (60), DaemonInfo (82), ControlAccounting (113),
// ControlReservationAccounting (145), HierarchicalAcctCmd (160): accounting_commands.h.

// HierarchicalFailureCmd (102): the library's HierarchicalFailureIn (qvapi/hier_failure.h)
// hands a startd's report to the schedd's payload (schedd/dispatch/hier_failure.cpp).

#endif
