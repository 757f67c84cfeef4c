// SerialMgr: the job manager of a serial step (job types 0 and 4): one master task, started
// as soon as the set-up is complete.
// MeshvaleMgr: the job manager of a step on a Meshvale partition. No job type leads the
// starter to it (Meshvale partitions do not exist here); it is kept with its operations.
#ifndef QV_STARTER_SERIAL_MGR_H
#define QV_STARTER_SERIAL_MGR_H

#include "job_mgr.h"

class SerialMgr : public JobMgr {
public:
    explicit SerialMgr(Job* job) : JobMgr(job) {}

    const char* jobType() override { return "SERIAL"; }
    void sendStartupMail() override;
    int initMasterTask(TaskProcess* p) override;
    void updateTaskPids(int* pids, int count) override;
    int taskCompletes() override;
    void terminateTasks(int sig) override;
    void ckptOrder(CkptParms* parms) override;   // job_mgr_ckpt.cpp
    void setCkptVars() override;
    void softCkptLimitExceeded() override;
    char* setRestartData() override;             // ckpt_restart.cpp
};

class MeshvaleMgr : public JobMgr {
public:
    explicit MeshvaleMgr(Job* job) : JobMgr(job) {}

    const char* jobType() override { return "MESHVALE"; }
    int hardLimitSignal() override { return 15; }
    void sendStartupMail() override;
    int initMasterTask(TaskProcess* p) override;
};

#endif
