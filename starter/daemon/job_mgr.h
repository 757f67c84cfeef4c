// JobMgr: what the starter asks of the job manager of its step. The job managers (serial,
// parallel, MPICH) derive from it and override the orders; each order here does nothing.
// The inbound commands reach it through the same operations (the starter's command table).
#ifndef QV_STARTER_JOB_MGR_H
#define QV_STARTER_JOB_MGR_H

#include <unistd.h>

#include "qvapi/base/string.h"

class Job;
class StarterProcess;
class StatusMgr;
class TaskProcess;

class JobMgr {
public:
    JobMgr() {}
    virtual ~JobMgr() {}

    virtual void runJob() {}
    virtual void jobRecovery() {}

    // The startd's orders (reached through the starter's signal hooks).
    virtual void removeOrder() {}
    virtual void killOrder() {}
    virtual void vacateOrder() {}
    virtual void suspendOrder() {}
    virtual void resumeOrder() {}
    virtual void flushOrder() {}
    virtual void rejectOrder(const string&) {}

    // Limits reported by the startd (JobLimit): soft types 1, 3, 5; hard types 0, 2, 4.
    virtual void softLimitExceeded(int) {}
    virtual void hardLimitExceeded(int) {}

    // The step's job (the manager's own) and, on a parallel master node, the full job
    // fetched from the schedd; null when there is none.
    virtual Job* job() { return nullptr; }
    virtual Job* fullJob() { return nullptr; }
    // The step's status manager, or null.
    virtual StatusMgr* statusMgr() { return nullptr; }
    // The start-up mail of the step's owner.
    virtual void sendStartupMail() {}

    // Inbound commands.
    virtual void initiateExecOrder() {}
    virtual void completeOrder() {}
    virtual void childStartupFailure(int /*pid*/, const string& /*text*/) {}
    virtual void updateTaskPids(int* /*pids*/, int /*count*/) {}
    virtual void setMasterHostPort(const string& /*host*/, int /*port*/) {}
    virtual void processTaskStatus(int /*task*/, int /*status*/, const string& /*machine*/,
                                   int /*limit_flag*/) {}
    virtual void removeStep(const string& /*text*/) {}
    // The set-up of each kind of child, run in the child before its program (a negative
    // result ends the child), and the handling of its end, run in the starter.
    virtual int initProlog(StarterProcess*) { return 0; }
    virtual int initUeProlog(StarterProcess*) { return 0; }
    virtual int initCheckPriv(StarterProcess*) { return 0; }
    virtual int initMasterTask(TaskProcess*) { return 0; }
    virtual int initTask(TaskProcess*) { return 0; }
    virtual int initEpilog(StarterProcess*) { return 0; }
    virtual int initUeEpilog(StarterProcess*) { return 0; }
    virtual int initCkptProcess(StarterProcess*) { return 0; }
    virtual int initZobrHelper(StarterProcess*) { return 0; }
    virtual void prologExit(StarterProcess*) {}
    virtual void uePrologExit(StarterProcess*) {}
    virtual void checkPrivExit(StarterProcess*) {}
    virtual void masterTaskExit(TaskProcess*) {}
    virtual void taskExit(TaskProcess*) {}
    virtual void epilogExit(StarterProcess*) {}
    virtual void ueEpilogExit(StarterProcess*) {}
    virtual void ckptStarterExit(StarterProcess*) {}
    virtual void zobrExecuteExit(StarterProcess*) {}
    virtual void zobrRestartExit(StarterProcess*) {}
    virtual void zobrCheckpointExit(StarterProcess*) {}
    // Output of a task on its pipe.
    virtual void readPipeFromTask(TaskProcess*) {}
    // From a child that could not start its program: the report text and the Unix path of
    // the starter socket it goes to.
    virtual void startupFailure(const string& /*text*/, const string& /*path*/) {}

    // A connection passed on the descriptor-passing socket (command 76, 130 or 167); the
    // manager owns fd from here.
    virtual void runSlaveTask(int fd, int /*command*/);

private:
    JobMgr(const JobMgr&) = delete;
    JobMgr& operator=(const JobMgr&) = delete;
};

inline void JobMgr::runSlaveTask(int fd, int)
{
    if (fd >= 0)
        ::close(fd);
}

#endif
