// The schedd's own job and step classes. The daemon registers their factories as the
// library's Job and Step allocation functions, so every job and step the library decodes,
// reads back from the spool or creates is a QmJob or a QmStep.
//
// QmJobStructure adds the job's cluster-file flags and spool-move count, which travel only
// into the job-queue spool (route flag 0x26000000): the central manager, querying clients and
// the history file never see them.
#ifndef QV_SCHEDD_QM_JOB_H
#define QV_SCHEDD_QM_JOB_H

#include <vector>

#include "job_step.h"
#include "qm_cluster_attribute.h"
#include "qv/simple_vector.h"
#include "qvapi/base/string.h"

class Event;
class QvMCluster;
class ScheddStep;
class Timer;
class UserProxyProcess;
class TyrolixVipClient;

// The clusters of a scale-across step, each with its attribute record. Read back, a cluster
// that the configuration no longer names is read and dropped (its name noted in skipped)
// instead of making the whole step unreadable (step_clusters.cpp).
class QmStepClusterList : public AttributedList<QvMCluster, QmClusterAttribute> {
public:
    int decode(QV_Specification code, QvStream& s) override;

    std::vector<string> skipped;
};
typedef QmStepClusterList::cursor_t QmStepClusterCursor;

enum {
    QM_SPEC_CLUSTER_FILE_FLAGS = 22022,     // 64-bit cluster-file flags
    QM_SPEC_MOVESPOOL_STEP_COUNT = 22024    // steps whose startds still confirm a spool move
};

// Cluster-file flag bits.
enum {
    QM_CLUSTER_FLAG_REWRITE = 0x1,          // setters rewrite the job in the job queue
    QM_CLUSTER_INPUT_COPIED = 0x2,          // cluster input files were copied to this cluster
    QM_CLUSTER_OUTPUT_COPIED = 0x4          // cluster output files were copied from it
};

class QmJobStructure : public Job {
public:
    QmJobStructure();
    ~QmJobStructure() override;

    // Job::encode, then (towards the job-queue spool only) 22022 and 22024.
    int encode(QvStream& s) override;
    // 22022 and 22024 come from the members below; any other code is the Job's.
    Element* fetch(QV_Specification code) override;
    using Job::fetch;
    // 22022 and 22024 are stored here (the element is then deallocated); others go to Job.
    int insert(QV_Specification code, Element* e) override;

    unsigned long long cluster_file_flags;   // 22022
    int movespool_step_count;                // 22024
    int movespool_api_port;                  // port the result of a spool move returns to
    string movespool_api_host;               // host the result of a spool move returns to
};

class QmJob : public QmJobStructure {
public:
    QmJob();
    ~QmJob() override;

    // 1 as soon as one step's notification setting is other than 1 (error) and 3 (never);
    // 0 when every step has 1 or 3, and for a job without steps.
    int jobNotification();

    // The library's Job factory.
    static Job* createQmJob();

    // The cluster input and output files, each moved by a qvuserproxy child acting as the
    // job's owner (schedd/multicluster/cluster_files.cpp). Each returns 0 on success or when
    // there is nothing to do, -1 when a peer or the child declined a file, -2 on failure with
    // the messages in error.
    // The input files of a local job: a new child (proxy null) or the running one.
    int copyLocalClusterInputFiles(UserProxyProcess* proxy, string& error);
    int copyLocalClusterOutputFiles(string& error);
    int sendClusterInputFiles(QvStream& stream, string& error);
    int receiveClusterInputFiles(UserProxyProcess* proxy, QvStream& stream, string& error);
    int sendClusterOutputFiles(QvStream& stream, string& error);
    int receiveClusterOutputFiles(QvStream& stream, string& error);
    // The owner's reparse of this remote job's spooled command file by a qvuserproxy child
    // ("-p", schedd/multicluster/user_proxy_reparse.cpp); followOn is the mode the same child
    // goes on with when the job has cluster input files. proxy gets the child's object with
    // one reference for the caller, whatever the result. 0, -2 the child did not start or
    // take the identity, -1 the command file, -3 no reparsed job, -4 a class check.
    int startUserProxy(QvStream* stream, string& error, UserProxyProcess*& proxy, const char* followOn);
    // Deletes the copies the flags record, then clears both copy flags.
    int deleteClusterFiles(string& error);
    // This cluster is the job's origin: it names this cluster or it has no cluster information.
    bool onOriginCluster();
};

class QmStep : public Step {
public:
    QmStep();
    ~QmStep() override;

    // The library's Step factory.
    static Step* createQmStep();

    // The step's dispatch data with its task placement.
    void removeDispatchData() override;

    // Step::encode, then the scale-across additions by route flag: towards the spool 40121
    // and the cluster list (a scale-across step with a list); towards the central manager
    // (0x23000019) 40120 with the clusters that sent a job map, 40123 the machine count and
    // 40124 the initiator total; answering a query 40120 and 40126 (those clusters and their
    // attributes). Bodies in step_clusters.cpp.
    int encode(QvStream& s) override;
    // 40121 reads the cluster list (from the spool: then only clusters with a job map stay).
    int decode(QV_Specification code, QvStream& s) override;

    // The cluster list. A position is a cursor held by the caller (null: before the first
    // entry). The callers hold the step's write lock while they change the list.
    QmStepClusterList* getStepClusters();
    QvMCluster* firstStepCluster(QmStepClusterCursor& pos);
    QvMCluster* nextStepCluster(QmStepClusterCursor& pos);
    QmClusterAttribute* clusterAttribute(QmStepClusterCursor& pos);
    QvMCluster* stepCluster(const string& name, QmStepClusterCursor& pos);
    void addStepCluster(QvMCluster* cluster);
    void addStepClusters(const std::vector<QvMCluster*>& clusters);
    void addStepCluster(const string& name);
    void addStepClusters(const std::vector<string>& names);
    void removeStepCluster(QvMCluster* cluster);
    void removeStepClusters(const std::vector<QvMCluster*>& clusters);
    void removeStepCluster(const string& name);
    void removeStepClusters(const std::vector<string>& names);
    void removeAllStepClusters();
    // Drops every cluster whose attribute holds no job map.
    void prepareStepClusters();
    void markClusterStates(int state);
    // The class checks of a step distributed to this cluster (class_checks.cpp): 1 passed,
    // 0 failed with the reason in message (its old content replaced).
    int validClass(string& message);
    int validWallClockLimit(string& message);
    // The class's default node and task resources, where the step names none of its own.
    void applyClassDefaultResources();
    // A scale-across step: its step variables carry the scale-across bit.
    bool isScaleAcross();
    // Every cluster of the list has at least one machine (an empty list has).
    bool allClustersHaveMachines();
    // Each cluster's reported dispatch time against the step's; every mismatch logged.
    bool matchingDispatchTimes();
    // The master task's machine (the step's first) and the cluster holding it go to the
    // front of the step's machine list and cluster list.
    void moveMasterMachineToFront();

    // The resource wait timer of a scale-across start order (scale_across_timer.cpp). The
    // caller holds the step's write lock. startSATimer arms it for the multicluster time-out
    // and starts the thread that waits for it, holding a step reference until it ends.
    void startSATimer(ScheddStep* ss);
    void cancelSATimer();
    void scaleAcrossTimer(ScheddStep* ss, Event* ev);
    static void scaleAcrossTimerThread(void* step, void* event);

    QmStepClusterList* cluster_list;   // null until first needed; owned

    // The names of the step's machines: one list per cluster of a scale-across step, else
    // every machine in list 0 (hier_fanout.cpp).
    void getStartdNodes(Vector<Vector<string> >& lists);

    // Virtual addresses of a Fenwarp-checkpointed parallel step (fenwarp_vip.cpp). One
    // network's addresses: entry 0 is the step's Fenwarp network, the others are physical
    // networks of its adapters.
    struct VipNetwork {
        string network;
        SimpleVector<string> addresses;
    };
    // A fresh start: addresses from each network's server, recorded in the step and in the
    // file whose name file gets; 0 (also when the step needs none) or -1 (what was obtained
    // given back).
    int addFenwarpVirtualInfo(string& file);
    // Creates the checkpoint subdirectory dir and copies file into it as ".ckpt_vip.dat", as
    // owner; 0, -1 for an empty file name, else the failed command's code.
    static int writeVipFile(const string& file, const string& dir, const string& owner);
    // A restart: the addresses of the checkpoint subdirectory's ".ckpt_vip.dat" back into
    // the step and marked used again; 0 or -1.
    int addFenwarpVirtualRestartInfo();
    // Gives every address the step holds back to its server and forgets them.
    void releaseVirtualAddresses();
    // The server of a network (QvCluster::findVipserver; tests put their own here).
    static TyrolixVipClient* (*findVipserverFcn)(const string& network);

    // Words and marks of the checkpoint, spool-move, virtual-address and scale-across
    // services; all zero when the step is made.
    int movespool_machine_count;   // startds that still have to confirm a spool move
    int vip_address_count;         // virtual addresses held for the step
    int sa_cluster_count;          // clusters a scale-across step is dispatched to
    int sa_wait_timer_id;          // resource wait timer of a scale-across step (0: none)
    char vacate_after_ckpt;        // vacate the step when its checkpoint ends
    char remove_after_ckpt;        // remove the step when its checkpoint ends
    char sa_dispatched;            // a scale-across dispatch is in progress
    Timer* sa_timer;               // resource wait timer, made on first use; owned
    Event* sa_event;               // what the armed timer posts; owned by its waiting thread
    // Held shared while a starter is sent the step's executable, exclusively while the spool
    // clean-up removes the step's executable and checkpoint file: one step's transfer never
    // holds up another step's clean-up.
    Semaphore executable_lock;
};

// The step-end roads' release: the virtual addresses of a parallel Fenwarp step go back to
// their servers (fenwarp_vip.cpp). Other steps: nothing.
void qm_release_fenwarp(Step* step);

#endif
