// StarterProcess: a child of the starter as the status manager sees it: its type, the raw
// wait status once reaped, its resource usage, the task instance it runs and its program.
#ifndef QV_STARTER_STARTER_PROCESS_H
#define QV_STARTER_STARTER_PROCESS_H

#include <sys/resource.h>

#include <cstring>

#include "qvapi/base/string.h"

class TaskInstance;

class StarterProcess {
public:
    // Process types.
    enum {
        PROLOG_PROCESS = 0,
        UE_PROLOG_PROCESS = 1,
        MASTER_TASK_PROCESS = 3,
        TASK_PROCESS = 4,
        EPILOG_PROCESS = 5,
        UE_EPILOG_PROCESS = 6,
    };

    explicit StarterProcess(int t) : type(t), wait_status(0), instance(nullptr), executable()
    {
        memset(&usage, 0, sizeof usage);
    }
    virtual ~StarterProcess() {}

    int type;
    int wait_status;          // raw wait status after the child was reaped
    struct rusage usage;      // the child's resource usage
    TaskInstance* instance;   // the task instance a task process runs (not owned)
    string executable;        // the program the child runs

private:
    StarterProcess(const StarterProcess&) = delete;
    StarterProcess& operator=(const StarterProcess&) = delete;
};

// A task process (master task, type 3, or another task, type 4).
class TaskProcess : public StarterProcess {
public:
    explicit TaskProcess(int t = MASTER_TASK_PROCESS) : StarterProcess(t) {}
};

#endif
