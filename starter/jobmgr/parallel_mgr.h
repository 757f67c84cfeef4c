// ParallelMgr: the job manager of a parallel step (job type 1 without the MPICH flag). One
// starter runs on every machine of the step. The node that holds the master task fetches the
// full job from the schedd, writes the machine file (named to the job in QUORV_HOSTFILE) and
// starts the master task (the launcher) on the schedd's start order; every node opens its
// descriptor-passing socket, reports the step READY and starts the tasks that the launcher's
// per-node daemon asks for on a passed socket (runSlaveTask).
//
// Switch adapters do not exist in this build: no table is loaded or unloaded. The checkpoint
// control file is not supported either; a step that would need it goes on without it. The
// virtual interfaces a recorded step mounted are taken down at clean-up.
#ifndef QV_STARTER_PARALLEL_MGR_H
#define QV_STARTER_PARALLEL_MGR_H

#include "job_mgr.h"
#include "qv/vector.h"

class ParallelMgr : public JobMgr {
public:
    explicit ParallelMgr(Job* job) : JobMgr(job), machineFile() {}
    ~ParallelMgr() override;

    const char* jobType() override { return "PARALLEL"; }
    void initiateExecOrder() override;
    void sendStartupMail() override;
    void runSlaveTask(int fd, int command) override;
    int hardLimitSignal() override { return 15; }
    void buildHostList() override;
    void suspendOrder() override;
    void updateTaskPids(int* pids, int count) override;
    int getFullJob() override;
    int prologsComplete() override;
    int setupComplete() override;
    int taskCompletes() override;
    void cleanupJob() override;
    virtual int readyTasks();
    // Checkpoints (parallel_ckpt.cpp).
    void ckptOrder(CkptParms* parms) override;
    void setCkptVars() override;
    void softCkptLimitExceeded() override;
    char* setRestartData() override;
    // Virtual interfaces of zobr checkpointing (virtual_interfaces.cpp): mounts address on
    // physnet (interfaceName gets the new interface's name; a failure is thrown as a
    // QvError*), takes one interface down (failures only logged), and takes down every
    // interface the status manager lists as mounted.
    void createVirtualInterface(const string& physnet, const string& address, const string& netmask,
                                string& interfaceName);
    void removeVirtualInterface(string& interfaceName);
    void unmountVirtualInterfaces();
    // Mounts the step's addresses of this machine (the master's and the tavo addresses
    // unless the step restarts, then its tasks' adapter addresses); a failure ends the step
    // with its explanation (MACHINE_REJECTED) and gives 1, else 0.
    int mountVirtualInterfaces();
    // Reports the windows of adapter whose clean-up failed to the startd (SwitchTableFailure).
    void reportAdapterFailure(const string& adapter, const Vector<int>& badWindows);

    // <execute>/<step id>.machinefile, formed by buildHostList.
    string machineFile;

protected:
    // The step's task instance with task id id (never one of the master task), or null.
    TaskInstance* findTaskInstance(int id);
    // The first ready task instance (never one of the master task), or null.
    TaskInstance* firstReadyInstance();
    // Writes the host list into the machine file; 0, or the errno of the failure.
    int writeMachineFile();
};

#endif
