// StatusMgr: the status manager of a step, as far as the starter's transactions reach it:
// the state of the step on this machine (a Status::state_code), its name, the orders that
// change it and the schedd host kept in the status file. The job manager owns it.
#ifndef QV_STARTER_STATUS_MGR_H
#define QV_STARTER_STATUS_MGR_H

#include "qvapi/base/string.h"

class StatusMgr {
public:
    StatusMgr() : state(0) {}
    virtual ~StatusMgr() {}

    virtual void stepPreempt() {}
    virtual void stepUnpreempt() {}
    // Records the job's new schedd host in the status file; 0 on success.
    virtual int saveScheddHost(const string&) { return 0; }
    // Name of the state (the machine-state names of Status).
    virtual const char* stateName() const;

    int state;   // Status::state_code of the step on this machine

private:
    StatusMgr(const StatusMgr&) = delete;
    StatusMgr& operator=(const StatusMgr&) = delete;
};

#endif
