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

#include <map>
#include <string>

#include "interval_timer.h"
#include "listen.h"
#include "machine_queue.h"
#include "net_process.h"
#include "qv/simple_vector.h"
#include "qv/ui_list.h"
#include "qvapi/base/string.h"
#include "semaphore.h"
#include "transaction.h"

class FairShareHashtable;
class FairShareQueue;
class Job;
class JobQueue;
class ReservationQueue;
class QvError;
class QvMachine;
class ScheddJob;
class ScheddStep;
class QvReservation;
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
    explicit JobQueueTimer(int t) : threshold(t), queues(0, 3) {}
    ~JobQueueTimer() override {}
    void IntervalAction() override;

    int threshold;
    SimpleVector<JobQueue*> queues;   // not owned, in the order the queues were created
};

// Clean-up of stale checkpoint files in the spool every CKPT_CLEANUP_INTERVAL seconds.
class CkptCleanupTimer : public IntervalTimer {
public:
    explicit CkptCleanupTimer(int flag) : construction_flag(flag) {}
    ~CkptCleanupTimer() override {}
    void IntervalAction() override;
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
    virtual ScheddStep* doFindStep(const string& id, const char* label);
    virtual ScheddStep* doFindStep(ScheddStep* step, const char* label);
    virtual ScheddStep* doGetStep(ScheddStep* step, const char* label);
    virtual ScheddJob* doFindJob(string& id);
    virtual int doDeleteJob(Job* job);
    virtual ScheddJob* doGetJob(ScheddJob* job);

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

    // ---- start-up readers ----
    void readReservationQueue();
    void readJobQueue();

    // ---- steps by state ----
    // Counts the step by its state and places it: idle steps lose their queued
    // transactions, rejected ones count the rejection, ended ones count for their job.
    void enqueueStep(ScheddStep* step);
    // Uncounts the step, moves it to newState (logged when it changes) and enqueues it.
    void requeueStep(ScheddStep* step, int newState);
    void setStepCounts(ScheddStep* step);
    void dequeueStep(ScheddStep* step);
    void startStepsTerminatedThread(ScheddJob* job);

    // The machine factory: a ScheddMachine.
    static Machine* allocateMachine();

    // ---- central-manager contact and timers ----
    void init_wakeup_timers();
    int updateCentralManager();
    void updateQvMachine();
    int resetCM();
    // Appends t to the central manager's machine queue (the queue then owns it): 1; 0 and the
    // 2539-436 message when no central manager is known (t is released).
    int queueJobUpdateToNegotiator(OutboundTransAction* t);
    void requestRemoteCMContacts();
    void sendSslFailureMail();

    // ---- spool-move flag (under sendResetCMLock) ----
    void pleaseSendResetCM();
    bool doISendResetCM();
    void resetSendResetCM();

    // Number of the listener's port for the status connections.
    int statusPort();

    // ---- fields, in declaration order ----
    Semaphore globalScheddTreeLock;
    Semaphore globalScheddReservationTreeLock;
    Semaphore count_lock;
    Semaphore ckpt_cleanup_lock;
    ScheddTree<QvReservation> ScheddReservationTree;
    FairShareHashtable* fairShareTable;
    ScheddTree<ScheddStep> ScheddStepTree;
    ScheddTree<ScheddJob> ScheddJobTree;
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

private:
    int* stepCounter(int state);
    void countStep(ScheddStep* step, int delta);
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
