// QmDaemon: the schedd. One object of this class is the whole daemon: it owns the job, step
// and reservation trees, the three spool queues, the history files, the status listener, the
// timers, the locks and the counters. Everything else in the schedd reaches it through
// QmDaemon::theQmDaemon.
//
// The framework's NetProcess::main drives the object: initialize (command table), config
// (parameters, spool, the three queues, banner), set_sigs, init_queues, startThreads (queues
// read, listeners, timers, ResetCM to the central manager). Every stop goes through
// shutdown(), which tells the central manager, closes what is open and ends the process with
// exitStatus.
#ifndef QV_SCHEDD_QM_DAEMON_H
#define QV_SCHEDD_QM_DAEMON_H

#include <ctime>
#include <map>
#include <string>

#include "interval_timer.h"
#include "listen.h"
#include "machine_queue.h"
#include "net_process.h"
#include "qv/simple_vector.h"
#include "qv/vector.h"
#include "qv/ui_list.h"
#include "qvapi/base/string.h"
#include "schedd_trees.h"
#include "semaphore.h"
#include "transaction.h"

class ClusterInfo;
class FileDesc;
class FairShareHashtable;
class Step;
class FairShareQueue;
class Job;
class Mailer;
class QmJob;
class QmStep;
class Step;
class JobQueue;
class ReservationQueue;
class QvError;
class QueryInboundTransaction;
class QvMachine;
class QvHoldParms;
class QvMCluster;
class ScheddJob;
class ScheddStep;
class ScheddMachine;
class Status;
class HierarchicalCommunique;
class Reservation;
// The schedd's reservation records are the library's.
typedef Reservation QvReservation;
class JobHistoryFile;
class ReservationHistoryFile;

// An ordered tree of the schedd's records with the semaphore that guards its structure.
// The records are ordered by their id text (byte order), which is the order of the compare
// functions the trees are built with.
template <class T>
class ScheddTree {
public:
    typedef int (*compare_fn)(const void*, const void*);
    explicit ScheddTree(compare_fn cmp = nullptr) : compare(cmp), sem(1, 0, 0) {}
    ~ScheddTree() {}

    int size() const { return static_cast<int>(records.size()); }
    T* find(const std::string& id) const
    {
        auto it = records.find(id);
        return it == records.end() ? nullptr : it->second;
    }
    void insert(const std::string& id, T* record) { records[id] = record; }
    T* remove(const std::string& id)
    {
        auto it = records.find(id);
        if (it == records.end())
            return nullptr;
        T* r = it->second;
        records.erase(it);
        return r;
    }
    // The last record in id order, or null.
    T* last() const { return records.empty() ? nullptr : records.rbegin()->second; }
    std::string lastId() const { return records.empty() ? std::string() : records.rbegin()->first; }

    compare_fn compare;
    Semaphore sem;
    std::map<std::string, T*> records;

private:
    ScheddTree(const ScheddTree&) = delete;
    ScheddTree& operator=(const ScheddTree&) = delete;
};

// The schedd interval timer: every SCHEDD_INTERVAL seconds it checks orphaned processes,
// reports the machine to the central manager and checks a failed spool.
class ContextTimer : public IntervalTimer {
public:
    explicit ContextTimer(int flag) : construction_flag(flag) {}
    ~ContextTimer() override {}
    void IntervalAction() override;
    int construction_flag;
};

// Spool compaction: compresses a watched queue when more than threshold percent of its file
// is empty.
class JobQueueTimer : public IntervalTimer {
public:
    // The threshold is kept between 10 and 90 (qm_compaction_threshold, spool.cpp).
    explicit JobQueueTimer(int t);
    ~JobQueueTimer() override {}
    void IntervalAction() override;

    int threshold;
    SimpleVector<JobQueue*> queues;   // not owned, in the order the queues were created
};

// Every CKPT_CLEANUP_INTERVAL seconds hands the spool's list of checkpoint files to the
// CKPT_CLEANUP_PROGRAM and puts back what it keeps (schedd/ckpt_resv/ckpt_cleanup.cpp).
class CkptCleanupTimer : public IntervalTimer {
public:
    explicit CkptCleanupTimer(int flag) : construction_flag(flag) {}
    ~CkptCleanupTimer() override {}
    void IntervalAction() override;
    // Appends the copy's lines to the list under ckpt_cleanup_lock: 0, or -1 when a file
    // could not be opened, read or written.
    int copyList(string& list, string& copy);
    int construction_flag;
};

class QmDaemon : public QvNetProcess {
public:
    explicit QmDaemon(int type);
    ~QmDaemon() override;

    static QmDaemon* theQmDaemon;

    // ---- framework hooks, in the framework's slot order ----
    void startThreads() override;
    void exit(int status) override;
    void initialize(int argc, char** argv) override;
    void config() override;
    void set_sigs() override;
    const char* myName() override;
    const char* myDebugName() override { return "schedd_debug"; }
    const char* netprocessService() override;
    int netprocessStreamPort() override;
    int netprocessDgramPort() override { return 0; }
    void form_logfilename(string& name) override;
    string get_debugflags() override;
    int get_max_log_size() override;
    int get_max_logbuffer_size() override;
    int get_trunc_on_open() override;
    void init_params() override;
    void do_sec_setup() override;
    void init_queues() override;
    void drainNegotiator() override;
    void cmRecovery(string name, int seconds) override;
    const char* myDCEName() override;
    QvConfig* allocateConfig() override;
    int switchTableIndex() override;
    void sendRemoteMail(string& user, string& submitHost, string& subject, string& message,
                        string* cluster) override;
    void sendLocalMailAdmin(string& a, string& b, string& c, string& d, string& e) override;
    void startClusterDownThread(QvMCluster* cluster) override;
    void startClusterUpThread(QvMCluster* cluster) override;
    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;
    void reset_cm_queues(QvMachine* machine) override;

    // ---- the schedd's own virtual operations (record lookups) ----
    // They take no lock: the caller holds globalScheddTreeLock (shared to find, exclusive to
    // get or delete). A found record carries one more reference for the caller; a record
    // that doGetStep / doGetJob return (found or made) carries none beyond the tree's.
    virtual ScheddStep* doFindStep(const string& id, const char* label);
    virtual ScheddStep* doFindStep(QmStep* step, const char* label);
    virtual ScheddStep* doGetStep(QmStep* step, const char* label);
    virtual ScheddJob* doFindJob(string& id);
    // Removes the job's steps and the job from the trees, dropping the trees' references.
    virtual void doDeleteJob(Job* job);
    virtual ScheddJob* doGetJob(QmJob* job);

    // ---- the job and step trees (schedd_trees.cpp) ----
    // strcmp order of the step id / job id (key: a string*).
    static int ss_compare(void* element, void* key);
    static int sj_compare(void* element, void* key);
    // Under a shared hold; the step with one reference taken under label, or null.
    ScheddStep* findStep(const string& id, const char* label);
    ScheddStep* findStep(QmStep* step, const char* label);
    // Under an exclusive hold; the job with one reference (the caller's rel_ref), or null.
    ScheddJob* findJob(string& id);
    // Under an exclusive hold: the record of the step / job, made and inserted when absent.
    ScheddStep* getStep(QmStep* step, const char* label);
    ScheddJob* getJob(QmJob* job);
    // Makes, inserts, counts and queues the record of a step; null for a step id the tree
    // holds already. fromSpool marks the step as not yet counted for its job.
    ScheddStep* insertStep(QmStep* step, int fromSpool);
    // Inserts the job and its steps: 0. Refused (1): a null job, a job id the tree holds,
    // and a job one of whose step ids is held already or appears twice; a refused job
    // leaves the trees and the counters as they were.
    int insertJob(QmJob* job, int fromSpool);
    // The QmJob of that id (no reference kept), or null after listing the job tree.
    Job* fetchJob(string& id);
    // D_JOB listings of the trees.
    void displayScheddJobTree(const char* label);
    void displayScheddStepTree(const char* label);
    // Dumps of the step and reservation trees when "print_btree_info_schedd" is true; no
    // file for an empty tree; the file is opened by qm_open_dump_file.
    void print_Step(char* path);
    void print_Reservation(char* path);
    // The text form of a reservation for print_Reservation (set by the reservation code).
    static string& (*reservationText)(QvReservation* r, string& out);

    // Never returns: tells the central manager, closes the listener, trees, queues and
    // history files, and ends the process with exitStatus.
    void shutdown();

    // ---- spool queues ----
    QvError* createJobQueue();
    QvError* createReservationQueue();
    QvError* createFairShareQueue();
    static void setJobQueueSpoolError(QmDaemon* d, const char* function);
    static void setReservatiohQueueSpoolError(QmDaemon* d, const char* function);
    static void setFairshareQueueSpoolError(QmDaemon* d, const char* function);
    static void setSpoolError(QmDaemon* d, const char* function, const char* path);
    static void checkSpool(QmDaemon* d);
    static void sendSpoolFailureMail(const char* path, const char* function);
    static void sendSpoolRecoveryMail(const char* path);
    // Removes the job's spool files (spool.h).
    void clearSpoolDirectory(Job* job, int force);
    // Removes job files that belong to no job read at start: 0, or -1.
    int removeJobFilesFromSpool();

    // ---- start-up readers ----
    void readReservationQueue();
    // ---- reservations (schedd/ckpt_resv) ----
    // The next reservation number (under the tree lock), -1 without a reservation queue.
    int createRid();
    // SendAllReservationsCmd's exchange; non-zero on success.
    int syncReservations(QvStream& s);
    // A reservation read from the spool into the tree (one reference taken) unless the tree
    // holds that id already; always 0.
    static int reservationFromSpool(Reservation* r);
    // MakeReservationCmd (123) on s.
    void makeReservationCommand(QvStream& s);
    void readJobQueue();
    // Start-up recovery (recovery.h).
    static int jobFromSpool(Job* job);
    void doScanQueueJob(Job* job);
    void requeueAllSteps();

    // ---- steps by state ----
    // Counts the step by its state and places it: idle steps lose their queued
    // transactions, rejected ones count the rejection, ended ones count for their job.
    void enqueueStep(ScheddStep* step);
    // A step inserted while it is ending (state 5, 6 or 7): its machines in per-machine state 6
    // or 7 move to state 4.
    void syncNewStep(ScheddStep* step);
    // Uncounts the step, moves it to newState (logged when it changes) and enqueues it.
    void requeueStep(ScheddStep* step, int newState);
    // Under count_lock: count / uncount the step by its current state; a step on hold
    // (hold type 1 or 2) in state 0, 1, 2, 3, 6 or 15 is counted as held as well.
    void setStepCounts(Step* step);
    void setStepCounts(ScheddStep* step);
    void dequeueStep(ScheddStep* step);

    // ---- the end of steps and jobs (step_termination.cpp) ----
    // Stores the step in the job queue with state s, keeping its own state in the daemon.
    void storeCompleteStepStatus(Step* step, int s);
    // Appends the messages of the status at machine index i to the step's messages.
    void setStepMessages(ScheddStep* step, int index);
    // Ends the job's other coscheduled steps with the per-machine state s, a thread each.
    void terminateCoscheduleSteps(ScheddStep* step, int s);
    static void terminateCoscheduleStepThread(void* step, void* state);
    // The thread number of the job's end, or a negative value (-1 for a null job).
    int startStepsTerminatedThread(ScheddJob* job);
    static void stepsTerminatedThread(void* job, void* unused);
    void stepsHaveTerminated(ScheddJob* job);
    // Writes the unwritten steps' history (h 1), removes the job from the job queue (its
    // result) and from the trees.
    int terminateJob(Job* job, int h);
    void deleteJob(Job* job);

    // The machine factory: a ScheddMachine.
    static Machine* allocateMachine();

    // ---- central-manager contact and timers ----
    void init_wakeup_timers();
    int updateCentralManager();
    void updateQvMachine();
    int resetCM();
    // SendAllJobs (25) and RemoteSendAllJobs (181): the jobs sent, their number
    // (send_all_jobs.cpp).
    int sendAllJobs(QvStream& s);
    int remoteSendAllJobs(QvStream& s, string& cluster);
    // ClearJobQueueKeyCmd (152): the job queue's clearJobQueueKey for a key > 0, else the key
    // (fair_share_data.cpp).
    int clearJobQueueKey(int key);
    // Appends t to the central manager's machine queue (the queue then owns it): 1; 0 and the
    // 2539-436 message when no central manager is known (t is released).
    int queueJobUpdateToNegotiator(OutboundTransAction* t);
    void requestRemoteCMContacts();
    void sendSslFailureMail();
    // QueryMClusterCmd (141): the clusters and, for a peer above level 131, the version line
    // (schedd/multicluster/cluster_state.cpp).
    void queryMClusterCommand(QvStream& stream, int peerLevel);
    // Multicluster TLS at start-up: 0 when SSL is set up, -1 when it failed (mail sent,
    // multicluster processing off) or is not configured (schedd/multicluster/ssl_setup.cpp).
    int initSslSecurity();

    // ---- spool-move flag (under sendResetCMLock) ----
    void pleaseSendResetCM();
    bool doISendResetCM();
    void resetSendResetCM();
    // The startds and the launcher of a moved job (schedd/ckpt_resv/move_spool_updates.cpp);
    // the first and the last with the job locked for writing.
    void sendMoveSpoolStartdUpdates(QmJob* job, int lastJob);
    void moveSpoolStartdRecovery(const string& stepId, QvMachine* machine);
    void checkMoveSpoolStartdCompletion(QmJob* job, int lastJob);

    // Number of the listener's port for the status connections.
    int statusPort();

    // ---- job arrival and serving starters (job_arrival.cpp, serve_starter.cpp) ----
    // The next job number (the job queue's cluster number), -1 without a job queue.
    int createCluster();
    // The JobArrived (34) exchange on s: every outcome is a reply on s and a log line.
    void jobArrivedFromSubmit(QvStream& s);
    bool receiveSubmitExecutables(QvStream& s, Job* job);
    FileDesc* initReceiveSubmitExecutable(int key, int index, string& tmpName, string& finalName);
    int receiveSubmitUsersJCF(QvStream& s, Job* job);
    FileDesc* initReceiveSubmitUsersJCF(int key, string& name);
    void putJobOnUserHold(Job* job);
    void dontRun(Job* job, string& text);
    // Tells the waiting process of an interactive job the step's current state.
    void tellAPI(ScheddStep* step);
    // Tells the command that waits for the step's checkpoint that the step ended (ckpt_update.cpp).
    void tellCkptAPI(ScheddStep* step);
    // The same for a no-allocate step; its end forces the step off the launcher's machine.
    void tellISS(ScheddStep* step);
    // CompleteJob: completes every step of the job (submission time 0: any job with the
    // id). 0 when every step was handled, -1 otherwise (complete_job.cpp).
    int completeJobCommand(string& jobId, time_t submitTime);
    // Asks the step's startds where the step stands, or tells the central manager the
    // state of a step that has ended or is idle.
    void verifyJobStatus(ScheddStep* step);
    // Multicluster hooks of job arrival; without a multicluster configuration they answer
    // with their no-cluster results.
    int processClusterMetric(ScheddJob* job, string& error);
    // The CLUSTER_METRIC exit's choice for a job of several clusters (cluster_metric.cpp):
    // the exit runs on thread "metricThread", which holds a job reference for its run.
    int invokeClusterMetric(ScheddJob* job);
    static void metricThread(void* job, void*);
    void metricProcess(ScheddJob* job);
    int sendRemoteJob(ClusterInfo* info, ScheddJob* job, string& origin);
    // A job received from another cluster, reparsed and locked, submitted here (queue,
    // central manager); 0, or -1 with the reason in message (remote_job_submit.cpp).
    int processRemoteJob(ScheddJob* job, string& message);
    FileDesc* initReceiveExecutable(Step* step, string& tmpName, string& finalName);

    // ---- run state and administrative control (run_state.cpp, admin_control.cpp) ----
    // No Running, Pending, Starting or RemovePending step (under count_lock, shared).
    bool scheddIsIdle();
    // Drain (fromSpoolFailure: the spool failure's own drain), flush, resume; results unused.
    int drainCommand(bool fromSpoolFailure);
    int flushCommand();
    int resumeCommand();
    // Drops every transaction queued to the machine host and orders its queued steps vacated.
    int purgeCommand(char* host);
    // 0 when the schedd holds job id with that submission time, else -1.
    int jobCheckCommand(string& id, time_t submitted);
    // The vacate order (56) of a step queued on a purged machine.
    static void queueVacateOrder(ScheddStep* step);

    // DaemonInfo (82): sends the ScheddPerfData record and ends the record; nonzero when
    // both went out (daemon_info.cpp).
    int performanceDataRequest(QvStream& s);
    // ---- step dispatch (schedd/dispatch) ----
    // JobStart (3) and ScaleAcrossDispatch (110): the start order on s and its reply; 0
    // when no reply could be written (an unreadable step id or cluster list among them).
    int jobStartCommand(QvStream& s);
    // JobRemove (6): serves the command and always writes one acknowledgement.
    void jobRemoveCommand(QvStream& s);
    // JobFlags (4) and JobPrio (5) (job_flags.cpp); JobPreempt (95), JobResume (96) and
    // JobNotRun (65) (preempt_resume.cpp): each serves its command on s; 0 when the request
    // could not be read and nothing was answered (the connection is then closed).
    int jobFlagsCommand(QvStream& s);
    int jobPrioCommand(QvStream& s);
    int jobPreemptCommand(QvStream& s);
    int jobResumeCommand(QvStream& s);
    int jobNotrunCommand(QvStream& s);
    // Uncounts the step, stores the flags word (the hold type following its hold bits) and
    // the three hold times, and counts it again.
    void requeueStepFlags(ScheddStep* step, int flags, long userHoldTime, long lastHoldTime,
                          long lastSystemHoldTime);
    // Under the step's write lock: 1 when the start orders were sent, -1 when refused.
    int initiateStepStart(ScheddStep* step, QmStep* qs);
    // Its virtual addresses of a parallel Fenwarp step (job_start.cpp): 0 or -1.
    int fenwarp_addresses(ScheddStep* ss, QmStep* qs);
    int markStepPending(ScheddStep* step);
    // The schedd's own refusal of a step it cannot start (counted against MAX_JOB_REJECT).
    void scheddRejectStep(ScheddStep* step);
    // Every machine Set Up: the step goes Starting (InitiateExecutable for parallel steps).
    void tryToEnqueue(ScheddStep* step);
    // Scale-across start (multicluster/scale_across_start.cpp). dispatchScaleAcross: the start
    // order (110) of a scale-across step, under the step's write lock; its reply.
    int dispatchScaleAcross(QvStream& s, ScheddStep* step, QmStep* qs, Vector<string>& clusters);
    // Dispatch times checked, the step started: initiateStepStart's result, -1 (vacated).
    int startScaleAcrossStep(ScheddStep* step, QmStep* qs);
    // LocalResourcesTx (109) from a cluster's central manager: the reply's stream status.
    int receiveLocalResources(QvStream& s, QvMachine* peer, class LocalResourcesInboundTransaction* t);
    // Stores the step in the job queue with the D_SPOOL traces of the caller's signature.
    int storeStep(ScheddStep* step, const char* signature);
    // Reports to the central manager (cm_reports.cpp): the general one, Completed with the
    // completion code, Rejected with the rejecting machine, Running with the state left.
    void tellCM(ScheddStep* step, int state, QvMCluster* cluster);
    void tellCM(ScheddStep* step, int state, int completion, QvMCluster* cluster);
    void tellCM(ScheddStep* step, int state, string& machine, QvMCluster* cluster);
    void tellCM(ScheddStep* step, int state, int leaving);
    // The same report to the central manager of every cluster of a scale-across step's list.
    void tellClusterCMs(ScheddStep* step, int state);
    void tellClusterCMs(ScheddStep* step, int state, int completion);
    void tellClusterCMs(ScheddStep* step, int state, string& machine);
    int doTellCM(OutboundTransAction* report, ScheddStep* step, int state);
    // The fan-out of start orders and job commands to the startds (hier_fanout.cpp). The
    // callers hold the step's write lock; the sends run on threads of their own.
    void sendStartOrders(ScheddStep* step, QmStep* qs);
    void hierarchicalJobStart(ScheddStep* step, QmStep* qs, Vector<string>& destinations, int first,
                              QvMCluster* cluster);
    // Job command code to the machines that need it: 1 when no machine is left waiting for it.
    int sendCommands(ScheddStep* step, QmStep* qs, int code);
    // Sorts one machine for job command code (destination, passive or neither) and moves
    // its state; the sort's result.
    int getDestinationNodes(int code, ScheddStep* step, ScheddMachine* m, Status* st, Vector<string>& destinations,
                            Vector<string>& passive);
    void sendHierJobCmd(string& stepId, int code, Vector<string>& destinations, Vector<string>* passive,
                        time_t dispatchTime);
    void sendHierJobCmd(HierarchicalCommunique* hc, string& stepId, int code, Vector<string>* passive,
                        time_t dispatchTime);
    // A startd that could not verify the step at machine index: by the step's state, the
    // machine is forced to reject, vacate or remove it (no_verification.cpp).
    void noVerification(ScheddStep* step, int index);
    // ---- the step state machine (step_fsm.cpp, job_status.cpp, step_completion.cpp) ----
    // Under the step's write lock: applies the step's Status of machine m (its new-message
    // flag cleared, the start time taken) and runs updateJobStatus for its index.
    void jobStatusCommand(QvMachine* m, ScheddStep* step);
    // The state machine: the handler of the step's state for the per-machine state received
    // from the machine at index; then the coscheduled and drain checks. Returns 1.
    int updateJobStatus(ScheddStep* step, int received, int index);
    void handleIdle(ScheddStep* step, int received);
    void handlePending(ScheddStep* step, int received, int index);
    void handleStarting(ScheddStep* step, int received, int index);
    void handleRunning(ScheddStep* step, int received, int index);
    void handleCompletePending(ScheddStep* step, int received, int index);
    void handleRejectPending(ScheddStep* step, int received, int index);
    void handleRemovePending(ScheddStep* step, int received, int index);
    void handleVacatePending(ScheddStep* step, int received, int index);
    void handlePreempted(ScheddStep* step, int received, int index);
    void handlePreemptPending(ScheddStep* step, int received, int index);
    void handleResumePending(ScheddStep* step, int received, int index);
    // Every machine in machine Pending goes machine Set Up, then handleStarting.
    void switchToStarting(ScheddStep* step, int received, int index);
    // A cancelled transaction to the machine at index: the state machine is fed machine
    // Completed / Vacated / Removed / Rejected without touching the machine's Status.
    void purgeComplete(ScheddStep* step, int index);
    void purgeIdle(ScheddStep* step, int index);
    void purgeRemove(ScheddStep* step, int index);
    void purgeReject(ScheddStep* step, int index);
    // Thread body of start-up recovery: applies the stored update of machine (a QvMachine*)
    // to step (a ScheddStep* whose reference the thread owns).
    static void startJobStatusCommand(void* step, void* machine);
    // The end of a step as Completed (8), Removed (10) or Not Run (13).
    void completeStep(ScheddStep* step, int code);
    // Appends the step's checkpoint path to the spool's checkpoint file list (ckpt_cleanup.cpp).
    void recordCkptFileName(Step* step);
    // A machine completed: a parallel step orders the others to complete; once every machine
    // is done, the step completes.
    void handleCompletion(ScheddStep* step);
    void markStepRunning(ScheddStep* step);
    void switchToPreempted(ScheddStep* step);
    // A step that must not run again ends as Removed (mail: the end mail's kind).
    void completeNonRestartableJob(ScheddStep* step, int mail);
    // The actions of later work the state machine starts (step_completion.cpp: each says once
    // that it is not there yet).
    void removeStep(ScheddStep* step);
    // Under the step's write lock (reject_vacate.cpp). rejectStep: the step rejected by the
    // machine at index (-1: none named) goes back to Idle once no machine holds it, or is held
    // or cancelled at the reject limit. vacateStep: the step goes back to Idle once no machine
    // holds it (Removed when it is not restartable).
    void rejectStep(ScheddStep* step, int index = -1);
    void vacateStep(ScheddStep* step);
    // Forced transitions (force_roads.cpp): a detached thread each, which takes the step's
    // write lock, puts the schedd's message into the machine's Status and runs the state
    // machine with machine Rejected (12), Vacated (15) or Removed (13) for that machine. Any
    // lock may be held by the caller. forceRemoveByMachine does nothing for a machine that is
    // Completed or Removed already.
    void forceReject(ScheddStep* step, QvMachine* machine, string* reason);
    void forceIdle(ScheddStep* step, int index);
    void forceRemove(ScheddStep* step, int index);
    void forceRemoveByMachine(ScheddStep* step, QvMachine* machine);
    static void forceRejectThread(void* args, void* unused);
    static void forceIdleThread(void* args, void* unused);
    static void forceRemoveThread(void* args, void* unused);
    // Thread body: vacates each step of the list (a Vector<string>* of step ids it frees).
    static void forceVacatesThread(void* list, void* unused);
    void resumeStep(ScheddStep* step);
    void doJobRemoveCommand(ScheddStep* step);
    // ---- the owner's notification (user_notify.cpp, job_tracker.cpp) ----
    // Mail kinds: 0 non-restartable completion, 1 completion, 2 not run, 3 too many rejects,
    // 4 running (tracker only). Under the step's write lock.
    void notifyUser(ScheddStep* step, int mail, int state);
    void sendMail(ScheddStep* step, int mail, int state);
    void mailJobCompletion(ScheddStep* step, Mailer& m, string* extra);
    void mailJobNotRunnable(ScheddStep* step, Mailer& m);
    void mailJobMaxRejects(ScheddStep* step, Mailer& m, int state);
    void mailCompleteNonrestartable(ScheddStep* step, Mailer& m);
    static void mailFormatTime(Mailer& m, char* label, int seconds);
    // The step's tracker program, as the job owner, on a detached thread of its own.
    void invokeTracker(ScheddStep* step, int state);
    static void trackerThread(void* run, void* unused);
    // One line in the Globus log file the step's environment names (enqueueStep).
    void writeGlobusLogFile(ScheddStep* step, int state);
    void tryToSendMasterPort(ScheddStep* step);
    // Hold requests to the central manager (schedd_hold.cpp); type 0 user, 1 system, 2 release.
    int holdStep(ScheddStep* step, int type);
    int holdJob(const string& jobId, int type);
    int sendHoldCmd(QvHoldParms* parms, int type);

    // ---- local queries (local_query.cpp) ----
    // The three kinds of Query (31): all jobs, by job and step id, by user, class or
    // reservation. Each sends its jobs and the ending integer on s.
    void queryAllCmd(QvStream& s, QueryInboundTransaction* t);
    void queryIdCmd(QvStream& s, QueryInboundTransaction* t);
    void queryCmd(QvStream& s, QueryInboundTransaction* t);
    // Routes the ending integer (an integer element 9) and ends the record with a flush:
    // nonzero on success, 0 on failure (also closes the replies of other transactions).
    static int sendEndingInteger(QvStream& s);

    // ---- fields, in declaration order ----
    Semaphore globalScheddTreeLock;
    Semaphore globalScheddReservationTreeLock;
    Semaphore count_lock;
    Semaphore ckpt_cleanup_lock;
    ScheddTree<QvReservation> ScheddReservationTree;
    FairShareHashtable* fairShareTable;
    ScheddRecordTree<ScheddStep> ScheddStepTree;
    ScheddRecordTree<ScheddJob> ScheddJobTree;
    InetListenInfo statusListener;
    InetListenInfo sslListener;
    ContextTimer contextTimer;
    JobQueueTimer jobQueueTimer;
    CkptCleanupTimer ckptCleanupTimer;
    int exitStatus;
    UiList<Job> spoolJobList;
    string jobQueuePath;
    string reservationQueuePath;
    string fairShareQueuePath;
    int runState;                      // 0 running, 1 drained, 2 draining, 3 flushed, 4 flushing
    JobHistoryFile* jobHistoryFile;
    ReservationHistoryFile* reservationHistoryFile;
    JobQueue* jobQueue;
    ReservationQueue* reservationQueue;
    FairShareQueue* fairShareQueue;
    bool sendResetCM;
    bool scheddDrainedBeforeSpoolError;
    bool spoolFailure;
    string spoolErrorFileSystem;
    // The spool failure episode (spool.cpp): failures and recoveries less than
    // kSpoolEpisodeQuiet seconds apart are one episode, with one failure and one recovery
    // mail to the administrators.
    bool spoolEpisodeOpen = false;
    bool spoolRecoveryMailed = false;
    long spoolEpisodeLastEvent = 0;
    Semaphore spoolErrorLock;
    // Steps by state: 3 running, 2 starting, 1 pending, 0 idle, 15; held; 10, 6, 8, 13.
    int running_steps;
    int starting_steps;
    int pending_steps;
    int idle_steps;
    int state15_steps;
    int held_steps;
    int removed_steps;
    int remove_pending_steps;
    int completed_steps;
    int notrun_steps;
    // Performance counters.
    int steps_received;
    int steps_completed_reported;
    int steps_removed_reported;
    int steps_vacated_reported;
    int steps_rejected_reported;
    int shuttingDown;
    int switchTableIndexCounter;
    Semaphore switchTableIndexLock;
    Semaphore sendResetCMLock;
    CMStreamQueue* cmQueue;
    // Steps in state 20 (Preempted), 21 (Preempt Pending) and 22 (Resume Pending).
    int preempted_steps = 0;
    int preempt_pending_steps = 0;
    int resume_pending_steps = 0;
    // Steps the schedd holds, under count_lock; new jobs add their step count.
    int stepTotal = 0;
    // Reject handling of step dispatch: maximum reject count (negative: none), the action
    // at the maximum (0 cancel, otherwise hold) and the hold kind (0 user, otherwise system).
    int maxRejectCount = -1;
    int maxRejectAction = 0;
    int maxRejectHoldKind = 0;
    // From the configuration: the credentials' token-renewal program (empty: none) and the
    // two switches that set step flag bit 0x1.
    string tokenRenewalProgram;
    int stepFlagSwitchA = 0;
    int stepFlagSwitchB = 0;

private:
    int* stepCounter(int state);
    void countStep(Step* step, int delta);
    // Takes the records a refused insertJob made back out of the trees.
    void dropInsertedRecords(ScheddJob* job, ScheddStep** steps, int n);
    void startStatusConnectionThread();
    void startSslConnectionThread();
    QmDaemon(const QmDaemon&) = delete;
    QmDaemon& operator=(const QmDaemon&) = delete;
};

// Settings of the cluster configuration (the cluster record's values), read from the
// configuration that the framework loaded; dflt when the setting is absent.
int qm_cluster_int(const char* keyword, int dflt);
// Is there a cluster configuration at all (a configuration was read)?
bool qm_have_cluster_config();

#endif
