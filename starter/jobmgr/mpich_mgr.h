// MpichMgr: the job manager of an MPICH step (job type 1 with the MPICH flag 0x40). It is a
// parallel manager whose tasks an MPICH process manager (the master task) starts through
// the starters with command 167, and it adds a network among the step's starters:
//
//   - the master node's starter opens a TCP listener and reports its port to the schedd
//     (MpichReady 164); the schedd hands the port and the master's host, through the
//     startds, to every machine of the step (SendMasterPortCmd 163), whose starters then
//     have a "Master_Starter" queue to the master's starter;
//   - each task exit on another node goes to the master's starter (SendTaskStatus 168); the
//     master counts the exits, asks the schedd to terminate the step once when one was
//     abnormal (MpichTerminateStep 166) and, when every task has reported, closes the
//     manager's socket and ends the process manager with SIGCONT and SIGTERM;
//   - the master task and the tasks started without socket I/O append to the step's output
//     and error files, which the master node removes once before the step runs.
//
// The master listener serves SendTaskStatusCmd (168) only, and only from authenticated
// starters of the step's hosts (mpich_listener_admits): nothing else of the starter's
// command table is reachable from the network through it.
#ifndef QV_STARTER_MPICH_MGR_H
#define QV_STARTER_MPICH_MGR_H

#include <vector>

#include "parallel_mgr.h"

class InetListenInfo;
class QvStream;

class MpichMgr : public ParallelMgr {
public:
    explicit MpichMgr(Job* job);
    ~MpichMgr() override;

    const char* jobType() override { return "MPICH PARALLEL"; }
    void sendStartupMail() override;
    void runSlaveTask(int fd, int command) override;
    void buildHostList() override;
    int initTask(TaskProcess* p) override;
    void taskExit(TaskProcess* p) override;
    void masterTaskExit(TaskProcess* p) override;
    void processTaskStatus(int task, int status, const string& machine, int limit_flag) override;
    void removeStep(const string& text) override;
    void setMasterHostPort(const string& host, int port) override;
    void setupIO(StepVars& vars) override { setStdio(vars, APPEND); }
    int setupComplete() override;
    int masterSetup(QvMachine* schedd) override;
    void cleanupJob() override;
    int readyTasks() override;

    // The master listener's port, negative when it could not be opened (the argument is
    // not used).
    int setupListenSocket(const string& unused);
    void setupUserEnvironment();
    void completeMpichStep();

    // Is the connection on listener data one the master listener may serve (command 168
    // from an authenticated starter of one of the step's hosts)? Connections on other
    // listeners are always admitted here. A refused one is logged and closed.
    bool listenerAdmits(QvStream& s, void* data);

    static MpichMgr* theMpichMgr;

    // Fields, in order.
    int masterPort;                          // -1 until known
    std::vector<unsigned int> taskExitStatus;   // by task id, one per host name
    InetListenInfo* masterListener;          // master node; kept for the life of the process
    int totalTaskCount;                      // host names; 0 off the master node
    int exitedTaskCount;
    int stepComplete;
    int managerPid;                          // -1 until the master node's exchange
    QvMachine* masterMachine;                // other nodes: the master's machine (the machine
                                             // table's; its "Master_Starter" queue goes there)
    int managerSocket;                       // master node: the first unredirected request
    int unredirectedTasks;
    int terminateSent;
    string machineFilePath;

private:
    // The path of a standard file name: initdir/name unless it is absolute.
    string stdPath(const string& name) const;
    // Removes the step's old output or error file (as the job owner).
    void removeOldFile(const string& name, const char* what);
    // May the process manager pid be signalled (above 1, the owner's process and, for a
    // group, a group leader of the owner)? Logs a refusal.
    bool managerSignallable(int pid, bool group);
    // The step id MpichReady carries (the transaction points at it).
    string stepIdText;
};

// The admission check of the starter's command table (a no-op without an MPICH manager).
bool mpich_listener_admits(QvStream& s, void* data);

#endif
