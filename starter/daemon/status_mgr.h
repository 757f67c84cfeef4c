// StatusMgr: the state of one step on this machine: the step's Status record for the local
// machine, the state of every task instance, the progress of prologs and epilogs, and what
// a restarted starter needs (epilogs still to run, switch-table windows, the resource set),
// kept in the step's status file. The changes the startd must see are sent to it at once
// (StarterStatus). The job manager owns exactly one and calls it at each event of the step.
#ifndef QV_STARTER_STATUS_MGR_H
#define QV_STARTER_STATUS_MGR_H

#include "qv/simple_vector.h"
#include "qvapi/base/string.h"
#include "qvapi/status_file.h"

class Environment;
class JobMgr;
class Status;
class Step;
class StarterProcess;
class TaskInstance;
class TaskProcess;

// Machine states as the starter sets them (Status::state).
enum {
    MACHINE_SET_UP = 2,
    MACHINE_RUNNING = 3,
    MACHINE_RUNNING_CONFIRMED = 4,
    MACHINE_SUSPENDED = 5,
    MACHINE_COMPLETED = 11,
    MACHINE_REJECTED = 12,
    MACHINE_REMOVED = 13,
    MACHINE_VACATED = 15,
    MACHINE_ENDED = 16,
    MACHINE_PREEMPTED = 18,
};

// Task instance states (TaskInstance::state).
enum {
    TASK_IDLE = 0,
    TASK_READY = 1,
    TASK_RUNNING = 2,
    TASK_COMPLETED = 3,
    TASK_REJECTED = 4,
    TASK_REMOVED = 5,
    TASK_VACATED = 6,
    TASK_ENDED = 7,
};

class StatusMgr {
public:
    // A manager without a step (the starter's transactions before a job manager exists).
    StatusMgr();
    StatusMgr(Step* step, StatusFile* file, JobMgr* mgr);
    virtual ~StatusMgr() {}

    Status* statusRec();
    void changeStepState(int code);
    void changeTaskState(TaskInstance* instance, int code);
    void setTasksStatus(int code);
    // 1 the send failed, 0 it was sent.
    int sendStatusStartd();

    void stepInitialization();
    int setupComplete();
    void prologProcessingStarted() { runEpilog(1); }
    void uePrologProcessingStarted() { runUeEpilog(1); }
    void runEpilog(int flag);
    void runUeEpilog(int flag);
    int prologComplete(StarterProcess* p, Environment* env);
    int uePrologComplete(StarterProcess* p, Environment* env);
    void epilogComplete(StarterProcess* p);
    void ueEpilogComplete(StarterProcess* p);
    void epilogComplete(string& msg);
    void ueEpilogComplete(string& msg);

    void taskStarted(TaskInstance* instance);
    void mpichTaskStarted(TaskInstance* instance);
    void masterRunning(TaskInstance* instance);
    void allTasksStarted();
    void readyTasks();
    void readyMpichTasks();
    void masterTaskCompleted(TaskProcess* p);
    void masterTaskCompleted();
    void taskCompleted(TaskProcess* p);

    void stepTerminated(int code);
    void stepTerminated(string& msg, int code);
    void stepSuspended();
    void stepResumed();
    virtual void stepPreempt();
    virtual void stepUnpreempt();
    void stepComplete();
    int processStartupFailed(StarterProcess* p, string& msg);
    void softLimitExceeded(string& msg, int n);

    // ---- checkpoints (status_mgr_ckpt.cpp) ----
    // 1 when a checkpoint may start; otherwise the refusal is reported and 0.
    int okayToCkpt();
    // Asks the startd (request time in seconds); 1 accepted, else 0 and the reason.
    int requestCkpt(int when, string& message);
    void reportCkptStartFailure(string& message);
    void ckptFailed(string& message);
    void ckptStarterCompleted(StarterProcess* p);
    void zobrCkptCompleted(StarterProcess* p);
    // The step's status message at level.
    void setMessage(const string& text, int level) { setStatusMessage(text, level); }
    void saveCkptStartData();
    void saveCkptEndData(int end, int rc);

    void rsetAllocated(string name);
    const string& rsetList() const { return rsetName; }
    void rsetFreed();
    // A loaded table given as its adapter list and window list (position by position).
    void switchTableLoaded(const SimpleVector<int>& adapters, const SimpleVector<int>& windows, int adapter);
    void switchTableUnloaded();
    // Virtual interfaces of the step (status_mgr_vip.cpp): one more mounted (record 29 the
    // first time, record 110 for its name), and all unmounted (the names stay listed).
    void vipInterfaceMounted(string& interfaceName);
    void vipInterfacesUnmounted();
    SimpleVector<int>& adapterWindowList(int adapter);

    // Records the job's new schedd host in the status file; 0 on success.
    virtual int saveScheddHost(const string& host);
    int restore();

    // 1 when the step is over on this machine (completed, rejected, removed, vacated, ...).
    int isTerminated() { return terminated(); }
    // Name of the current machine state.
    virtual const char* stateName() const { return machineStateName(state); }
    static const char* machineStateName(int code);
    static const char* taskStateName(int code);

    int prologState;
    int uePrologState;
    int prologStatus;
    int uePrologStatus;
    int runEpilogFlag;
    int runUeEpilogFlag;
    int switchTablesLoaded;
    int rsetAllocatedFlag;
    int vipMounted;
    int startedTasks;
    int softLimitSignalled;
    int startupWarning;
    Step* step;
    Status* status;
    int preemptedFrom;
    StatusFile* statusFile;
    JobMgr* jobMgr;
    int ckptProgramRunning;
    int ckptTerminatePending;
    int softCkptLimitHit;
    int hardCkptLimitHit;
    int vacateAfterCkpt;
    SimpleVector<StatusFile::_adapter_window> adapterWindows;
    SimpleVector<int> windowList;
    string rsetName;
    SimpleVector<string> vipInterfaces;

    // The machine state of the step (mirrored into the Status record when there is one).
    int state;
    int prevState;   // the state before a suspension

private:
    void setState(int code);
    int terminated();
    void setStatusMessage(const string& text, int level);
    void save(int code, int value);
    void save(int code, const string& value);
    // Applies target and reports it unless the step is then preempted.
    int applyAndReport(int target, int report);
    // Records the end of a task process (steps 1 and 2 of both task ends); 0 when the
    // instance is already over.
    int taskEnded(TaskProcess* p);
    // The status message and instance state for a task's wait status.
    int taskEndState(TaskProcess* p, string& text, int& level, int master);
    void accumRusage(StarterProcess* p);
    const char* id() const;

    StatusMgr(const StatusMgr&) = delete;
    StatusMgr& operator=(const StatusMgr&) = delete;
};

#endif
