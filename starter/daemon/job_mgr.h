// JobMgr: the job manager of one step. The starter creates one of its subclasses per step
// (SerialMgr; the parallel and MPICH managers derive from it too) and calls runJob; the
// manager carries the step through its stages, each a child process whose end starts the
// next: administrator prolog, execute and run directories with the staged executable, the
// user-environment prolog, the privilege check, the master task, the user-environment
// epilog, the administrator epilog and the final status (starter/jobmgr/*.cpp).
//
// A manager made without a job (the default constructor) has no step: its stages do
// nothing. The orders and the inbound commands reach it through the same operations (the
// starter's command table); the ones no manager of this build serves do nothing here.
#ifndef QV_STARTER_JOB_MGR_H
#define QV_STARTER_JOB_MGR_H

#include <sys/types.h>
#include <unistd.h>

#include "environment.h"
#include "qv/simple_vector.h"
#include "qv/ui_list.h"
#include "qvapi/base/string.h"
#include "qvapi/timer.h"
#include "sync_event.h"

class CkptParms;
class Job;
class Mailer;
class QvMachine;
class PrologProcess;
class ProcessLimit;
class StarterProcess;
class StatusFile;
class StatusMgr;
class Step;
class StepVars;
class Task;
class TaskInstance;
class TaskProcess;
class JobMgr;

// The exit timer's event: when children are still alive after the termination period, the
// manager kills them.
class ExitTimerEvent : public SynchronizationEvent {
public:
    explicit ExitTimerEvent(JobMgr* m) : mgr(m) {}
    void post_ready() override;
    JobMgr* mgr;
};

class JobMgr {
public:
    // Standard-file opening modes of setStdio: 1 truncate, 2 append, else create only.
    enum trunc_flag { TRUNCATE = 1, APPEND = 2 };

    JobMgr();
    explicit JobMgr(Job* job);
    virtual ~JobMgr();

    // The job type's name ("SERIAL", "PARALLEL", ...).
    virtual const char* jobType() { return ""; }

    // Puts the status file's pending records on the disk (before a report to the startd or
    // a program started for the step); a failure is logged, 1.
    int syncStatusFile();

    // Start of a new step; recovery of a step after a restart of the starter.
    virtual void runJob();
    // A step taken over with -r: ended rejected (12, set-up not complete) or vacated (15)
    // unless already over, the owed epilogs run, then the final status (job_mgr_recovery.cpp).
    virtual void jobRecovery();

    // The startd's orders (reached through the starter's signal hooks and the command
    // socket; job_mgr_orders.cpp). An order to a step already over only logs.
    virtual void removeOrder();
    virtual void killOrder();
    virtual void vacateOrder();
    virtual void suspendOrder();
    virtual void resumeOrder();
    virtual void flushOrder();
    virtual void rejectOrder(const string& reason);

    // Limits reported by the startd (JobLimit): soft types 1, 3, 5; hard types 0, 2, 4.
    virtual void softLimitExceeded(int type);
    virtual void hardLimitExceeded(int type);
    virtual int hardLimitSignal() { return 9; }

    // The step's job (the manager's own) and, on a parallel master node, the full job
    // fetched from the schedd; null when there is none.
    virtual Job* job() { return job_; }
    virtual Job* fullJob() { return fullJob_; }
    // The step's status manager, or null.
    virtual StatusMgr* statusMgr() { return statusMgr_; }
    // The start-up mail of the step's owner.
    virtual void sendStartupMail() {}

    // Inbound commands.
    virtual void initiateExecOrder() {}
    virtual void completeOrder();
    // A child's start-up failure report: the child is marked, its status recorded, and a
    // rejected or removed step is ended with the text. A pid that is no child is ignored.
    virtual void childStartupFailure(int pid, const string& text);
    virtual void updateTaskPids(int* /*pids*/, int /*count*/) {}
    virtual void setMasterHostPort(const string& /*host*/, int /*port*/) {}
    virtual void processTaskStatus(int /*task*/, int /*status*/, const string& /*machine*/,
                                   int /*limit_flag*/) {}
    virtual void removeStep(const string& /*text*/) {}

    // The set-up of each kind of child, run in the child before its program (a negative
    // result ends the child), and the handling of its end, run in the starter.
    virtual int initProlog(StarterProcess*);
    virtual int initUeProlog(StarterProcess*);
    virtual int initCheckPriv(StarterProcess*);
    virtual int initMasterTask(TaskProcess*);
    virtual int initTask(TaskProcess*);
    virtual int initEpilog(StarterProcess*);
    virtual int initUeEpilog(StarterProcess*);
    virtual int initCkptProcess(StarterProcess*);
    virtual int initZobrHelper(StarterProcess*);
    virtual void prologExit(StarterProcess*);
    virtual void uePrologExit(StarterProcess*);
    virtual void checkPrivExit(StarterProcess*);
    virtual void masterTaskExit(TaskProcess*);
    virtual void taskExit(TaskProcess*);
    virtual void epilogExit(StarterProcess*);
    virtual void ueEpilogExit(StarterProcess*);
    virtual void ckptStarterExit(StarterProcess*);
    virtual void zobrExecuteExit(StarterProcess*);
    virtual void zobrRestartExit(StarterProcess*);
    virtual void zobrCheckpointExit(StarterProcess*);
    // Output of a task on its pipe.
    virtual void readPipeFromTask(TaskProcess*) {}
    // From a child that could not start its program: the report text and the Unix path of
    // the starter socket it goes to; the child then ends.
    virtual void startupFailure(const string& text, const string& path);

    // The first of the step's task instances in the given state (TASK_*), or with the
    // given task id; null when there is none.
    TaskInstance* findTaskInstanceInState(int state);
    TaskInstance* findTaskInstanceById(int taskId);

    // A connection passed on the descriptor-passing socket (command 76, 130 or 167); the
    // manager owns fd from here.
    virtual void runSlaveTask(int fd, int /*command*/);

    // ---- the stages (job_mgr_stages.cpp, job_mgr_end.cpp); 0 going on, 1 ended ----
    virtual int getFullJob();
    virtual int prologsComplete() { return runCheckPriv(); }
    virtual int setupComplete();
    virtual int masterSetup(QvMachine* schedd);
    virtual int taskCompletes();
    virtual int runMaster();
    virtual void terminateStep(int sig);
    virtual void terminateProcesses(int sig);
    virtual void terminateTasks(int sig);
    virtual void signalStep(int sig);
    virtual void signalMaster(int sig);
    // The exit timer ran out: the children still alive are killed.
    virtual void killStep();
    // (Re)arms the exit timer for the termination period.
    void armExitTimer();
    // The termination period in milliseconds (120000).
    static int exitTimerPeriod();
    // The checkpoint variables of a checkpointed step's environment; none in the base.
    virtual void setCkptVars() {}
    // ---- checkpoints (job_mgr_ckpt.cpp) ----
    // A checkpoint order; a manager without checkpoints ignores it.
    virtual void ckptOrder(CkptParms*) {}
    // Starts the checkpoint program for the order's type; failures go to ckptFailed.
    void runCkptProcess(int type);
    // After a checkpoint (rc 0: it succeeded): continue, remove or vacate the step.
    void enforceActionAfterCkpt(int rc, int tasksEnding);
    // Sends sig to the running checkpoint program (abort); only logs when there is none.
    void signalCkptStarter(int sig);
    // The soft checkpoint time limit ran out (after softCkptLimitHit was set).
    virtual void softCkptLimitExceeded() {}
    // ---- zobr helpers (job_mgr_zobr.cpp) ----
    // The job information file of a zobr step (<-C directory>/qvjob.<step id>, the full job)
    // named in QUORV_JOBINFO_FILE; 1 after ending the step when it cannot be written.
    int writeJobInfoFile();   // job_mgr_setup.cpp
    // Runs the execute (or, on a restart, the restart) helper of a zobr step and forms the
    // master task's command of exe and args; 1 after ending the step when the helper could
    // not be started.
    int runZobrHelper(const string& exe, const string& args, string& command);
    // Starts qv_zobr-halt with the step's checkpoint job id (the end of a zobr master).
    void runZobrHalt();
    // ---- restart (ckpt_restart.cpp) ----
    // The restart data of the step (new[]'d text the caller frees); null in the base.
    virtual char* setRestartData() { return nullptr; }
    // A standard restart of the master process p from its checkpoint file; 0 when it ran,
    // else 1 after ending the step (Removed) with the restart failure.
    int restartMaster(TaskProcess* p);
    // ---- checkpoint files (job_mgr_ckpt_files.cpp) ----
    // The base path of the step's checkpoint files and the tag of its current generation
    // (negative: none).
    void setCkptFileTag(string& base, int& tag);
    // The file a new checkpoint goes to, its error file and the previous checkpoint.
    void setCkptFileNames(string& ckptFile, string& errorFile, string& oldFile);
    // The file a restart reads and its error file.
    void setRestartFileNames(string& ckptFile, string& errorFile);
    // The step checkpoints through the zobr helpers (checkpoint flag 0x100).
    bool zobrStep();
    virtual void setupTaskProcessAttrs();
    virtual void cleanupTaskProcessAttrs();
    virtual void cleanupJob();
    virtual void cleanupStdErr();
    virtual void buildHostList();
    virtual void setupIO(StepVars& vars) { setStdio(vars, TRUNCATE); }
    int runProlog();
    int continueSetup();
    int runUeProlog();
    int runCheckPriv();
    void runUeEpilog();
    void runEpilog();
    void stepComplete();
    void stepError(string& message, int code);
    int restricted_login(string&) { return 0; }
    void initKWAcct();

    // ---- the child side of tasks (job_mgr_child.cpp) ----
    void setProcessLimits(StepVars& vars);
    void setLimit(ProcessLimit& limit);
    void setUmask();
    void setStdio(StepVars& vars, int mode);
    void openStd(int fd, const string& directory, const string& name, int flags);
    // The mask bits of a nine-character text (owner, group, others; read, write, execute).
    static mode_t umaskOf(const string& text);

    // ---- set-up helpers (job_mgr_setup.cpp) ----
    Mailer* startupMailHeader();
    void buildTaskList();
    static int task_id_compare(void* instance, void* key);

    Step* step() { return step_; }
    Task* masterTask() { return masterTask_; }
    const string& runDirectory() const { return runDir_; }

    // Fields.
    Job* job_;                       // a counted reference, given back by the destructor
    Job* fullJob_;
    Step* step_;
    StatusMgr* statusMgr_;           // owned
    StatusFile* statusFile_;         // owned
    Task* masterTask_;
    UiList<StarterProcess> children; // newest first; not owned
    UiList<StarterProcess> haltHelpers;   // started halt helpers (owned)
    SimpleVector<TaskInstance*> taskTree;   // the step's task instances by task id
    SimpleVector<string> hostList;
    Environment environment;
    string runDir_;
    string executablePath_;
    Timer exitTimer;
    ExitTimerEvent exitEvent;
    Timer ckptTimer;
    const char* programName_;
    PrologProcess* uePrologProcess;  // owned
    string checkPrivText;

protected:
    // The child at the head of the list, taken off it.
    StarterProcess* takeFirstChild();
    void takeChild(StarterProcess* p);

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
