// The child-process manager: SIGCHLD registration (once per manager), and the library's
// spawn, fork and post.
#ifndef QV_THREAD_PROCESS_MGR_H
#define QV_THREAD_PROCESS_MGR_H

#include <signal.h>

#include "process.h"
#include "qvapi/thread.h"

class ProcessMgr {
public:
    ProcessMgr() : initialized(0) {}

    virtual void init() {
        if (initialized) return;
        initialized = 1;
        Thread::register_signal_handler(SIGCHLD, Process::handle);
    }
    virtual void lock() { init(); }
    virtual void unlock() {}
    virtual void ready() {}
    virtual int initial_code() { return 0; }
    // Fork and exec the process (its identity, descriptors, initialize(), execIt()).
    // Returns the child's pid or -errno.
    virtual int spawn(Process* p);   // platform
    // Fork only: the pid in the parent, 0 in the child (after the identity switch and
    // initialize()), -errno on failure.
    virtual int fork(Process* p);    // platform
    // Deliver the reaped child's exit: terminated(), then the exit event (posted with the
    // wait status), then wait_for_child() returns.
    virtual void post(Process* p);   // platform

    int initialized;

    // The process's manager (a default one unless a program installs its own).
    static ProcessMgr* theProcessMgr;   // platform
};

#endif
