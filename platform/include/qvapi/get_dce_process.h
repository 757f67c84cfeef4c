// GetDceProcess: the process that keeps a job's delegated credentials alive while a step of
// the job runs (a credential proxy). A Process with a reference count of its own: whoever
// keeps a pointer holds a reference, and the last release deletes the object. The process
// itself is started by Credential::startProxy.
#ifndef QVAPI_GET_DCE_PROCESS_H
#define QVAPI_GET_DCE_PROCESS_H

#include <cstdlib>

#include "process.h"
#include "semaphore.h"

class GetDceProcess : public Process {
public:
    GetDceProcess() : refLock_(1, 0, 0), refCount_(0) {}
    ~GetDceProcess() override {}

    // One reference more; the new count. The label names the caller (traces are theirs).
    int get_ref(const char*)
    {
        refLock_.p();
        int n = ++refCount_;
        refLock_.v();
        return n;
    }
    // One reference less; the new count. At 0 the object is deleted; below 0 the process
    // ends (abort), as for every counted record.
    int rel_ref(const char*)
    {
        refLock_.p();
        int n = --refCount_;
        refLock_.v();
        if (n < 0)
            abort();
        if (n == 0)
            delete this;
        return n;
    }
    int ref_count()
    {
        refLock_.p();
        int n = refCount_;
        refLock_.v();
        return n;
    }

private:
    Semaphore refLock_;
    int refCount_;
};

#endif
