// JobMgr: what the starter asks of the job manager of its step. The job managers (serial,
// parallel, MPICH) derive from it and override the orders; each order here does nothing.
#ifndef QV_STARTER_JOB_MGR_H
#define QV_STARTER_JOB_MGR_H

#include "qvapi/base/string.h"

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

private:
    JobMgr(const JobMgr&) = delete;
    JobMgr& operator=(const JobMgr&) = delete;
};

#endif
