// StarterProcess: a child of the starter (prolog, user-environment prolog, the privilege
// check, tasks, epilogs, checkpoint helpers): the library's Process with its type, the job
// manager whose routines set the child up (in the child) and handle its end (in the
// starter), an optional pipe, and the start of a program as the job's owner (setpenv).
#ifndef QV_STARTER_STARTER_PROCESS_H
#define QV_STARTER_STARTER_PROCESS_H

#include <sys/resource.h>

#include <cstring>

#include "process.h"
#include "qvapi/base/string.h"

class FileDesc;
class JobMgr;
class SynchronizationEvent;
class TaskInstance;
class TaskProcess;

class StarterProcess : public Process {
public:
    enum process_type {
        PROLOG_PROCESS = 0,
        UE_PROLOG_PROCESS = 1,
        CHECK_PRIV_PROCESS = 2,
        MASTER_TASK_PROCESS = 3,
        TASK_PROCESS = 4,
        EPILOG_PROCESS = 5,
        UE_EPILOG_PROCESS = 6,
        CKPT_STARTER_PROCESS = 7,
        KEL_HALT_PROCESS = 8,
        ZOBR_EXECUTE_PROCESS = 9,
        ZOBR_RESTART_PROCESS = 10,
        ZOBR_CHECKPOINT_PROCESS = 11,
    };

    // What setpenv started the child with (kind 8: a program run as the user).
    struct SpawnRecord {
        int kind;
        int flags;
        SynchronizationEvent* event;
        int count;          // 3: descriptors for standard input, output and error; -1 none
        FileDesc** fds;     // not owned
    };

    StarterProcess(JobMgr* mgr, int t);
    explicit StarterProcess(int t) : StarterProcess(nullptr, t) {}
    ~StarterProcess() override;

    // The display name: the stored one, else the type's ("prolog", "program", ...).
    const string& name();
    void setName(const string& n) { name_ = n; }

    // Child side: the job manager's set-up for the type.
    int initialize() override;
    // Starter side: the wait status and usage are taken over, then the job manager's exit
    // routine for the type runs.
    void terminated() override;

    // The pipe: created by initPipe (its read end registered with the dispatcher, which
    // calls readPipe when data arrives). processPipe(0) the read end, (1) the write end.
    virtual int initPipe();
    FileDesc* processPipe(int i);
    void closePipe(int i);
    static void processPipeReady(void* process);
    virtual void readPipe() {}

    // Child side: the report of a program that could not be executed, handed to the job
    // manager's startupFailure; then the child ends.
    using Process::exec_failure;
    virtual void exec_failure(char* command, char* extra);

    // As root: SIGCONT first (unless sig is SIGCONT), then sig, to the child, or to its
    // process group when it leads one. Only a live, unreaped child is signalled; -1 else.
    int signalProcess(int sig);
    int signalProcessGroup(int sig);

    // Starts argv as user with env and the count descriptors of fds as 0-2 (see the
    // implementation). 0 in the starter, or the negative fork result.
    int setpenv(SynchronizationEvent* event, int count, FileDesc** fds, char* user, int flags, char** env,
                char** argv, unsigned char unused);
    // 1 when the environment's working directory (its last PWD entry) is unusable, with the
    // report in message; 0 otherwise.
    static int pwd_check(char** env, const char* command, string& message);

    JobMgr* jobMgr;
    FileDesc* pipe_[2];
    int type;
    string name_;
    int startupFailed;
    SpawnRecord* spawn;

    // What the status manager reads once the child ended.
    int wait_status;          // raw wait status
    struct rusage usage;
    TaskInstance* instance;   // the task instance a task process runs (not owned)
    string executable;        // the program the child runs

private:
    // This process as a task process (types 3 and 4 are), or null.
    TaskProcess* task();
    StarterProcess(const StarterProcess&) = delete;
    StarterProcess& operator=(const StarterProcess&) = delete;
};

// A task process (master task, type 3, or another task, type 4).
class TaskProcess : public StarterProcess {
public:
    explicit TaskProcess(int t = MASTER_TASK_PROCESS) : StarterProcess(t), text(), ckptGroup(0), linked(nullptr) {}
    // Runs ti, which points back at the process until the process goes.
    TaskProcess(JobMgr* mgr, int t, TaskInstance* ti);
    ~TaskProcess() override;
    void readPipe() override;

    string text;
    int ckptGroup;   // the checkpoint/restart group id of the process

private:
    TaskInstance* linked;   // the instance pointing back at this process
};

#endif
