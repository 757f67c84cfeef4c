// Checkpoint orders of a serial step and the checkpoint program: the order (CkptOrder, 94),
// the start of the program as the owner in a process group of its own, its end, and what
// happens to the step after the checkpoint (it continues, or is removed or vacated).
#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ckpt_parms.h"
#include "ckpt_process.h"
#include "job_mgr.h"
#include "job_mgr_ids.h"
#include "job_step.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/helpers.h"
#include "qvapi/credential.h"
#include "qvapi/file_desc.h"
#include "serial_mgr.h"
#include "starter.h"
#include "starter_process.h"
#include "starter_text.h"
#include "status_mgr.h"
#include "tyrolix.h"

namespace {

string not_running_text(const char* program)
{
    return catalogText(6, 13,
                       "%s: Request to checkpoint job step %s is ignored because the job step is not running, current "
                       "state = %s.\n",
                       program, Starter::step_id, "READY");
}

// The zobr checkpoint helper's output pipe: read once at its end, so the dispatcher does
// not watch it (its process object is gone by the time a watch could fire).
int unwatched_pipe(StarterProcess* p)
{
    // Both ends close on exec, so the helper keeps only the copies set up as its standard files.
    // On failure errno is left for the caller, which reports it.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0)
        return -1;
    // Descriptors already held by the process object are released first, then it gets the new
    // pair: 0 is the read end, 1 the write end.
    delete p->pipe_[0];
    delete p->pipe_[1];
    p->pipe_[0] = new FileDesc(fds[0]);
    p->pipe_[1] = new FileDesc(fds[1]);
    return 0;
}

}  // namespace

// An abort only signals a running checkpoint program. Other types are recorded, checked with the
// status manager, requested, and then started by runCkptProcess, so the program does not run
// unless both okayToCkpt and requestCkpt answer 1.
void SerialMgr::ckptOrder(CkptParms* parms)
{
    if (parms == nullptr || statusMgr_ == nullptr)
        return;
    int type = parms->ckptType();
    dprintfx(D_ALWAYS, "%s Received checkpoint order (%s) for serial job.\n", Starter::step_id, parms->typeName());
    if (type == CkptParms::CKPT_ABORT) {
        signalCkptStarter(SIGINT);
        return;
    }
    // The type is kept on the step because the program ends much later: enforceActionAfterCkpt
    // reads it then to decide what happens to the step, and sets it back to 0.
    step_->pending_ckpt_type = type;
    if (statusMgr_->okayToCkpt() != 1)
        return;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    string message;
    if (statusMgr_->requestCkpt(static_cast<int>(tv.tv_sec), message) == 1) {
        // No result comes back from this call; a program that cannot be started is reported inside
        // it through ckptFailed.
        runCkptProcess(type);
        statusMgr_->saveCkptStartData();
    } else {
        statusMgr_->reportCkptStartFailure(message);
    }
}

// Each failure before the program runs ends the same way: free what was made so far, pass a text
// to ckptFailed, return. The process object joins the children only after a successful start, so
// until then deleting it is enough.
void JobMgr::runCkptProcess(int type)
{
    TaskProcess* master = nullptr;
    UiLink<StarterProcess>* cur = nullptr;
    for (StarterProcess* c = children.next(cur); c != nullptr; c = children.next(cur)) {
        // A master that failed to start is passed over, and one whose instance is not in
        // TASK_RUNNING leaves the pointer null, which ends the request below.
        if (c->startupFailed || c->type != StarterProcess::MASTER_TASK_PROCESS)
            continue;
        TaskProcess* t = dynamic_cast<TaskProcess*>(c);
        master = t != nullptr && t->instance != nullptr && t->instance->state == TASK_RUNNING ? t : nullptr;
    }
    if (master == nullptr) {
        string text = not_running_text(programName_);
        statusMgr_->ckptFailed(text);
        return;
    }
    // The checkpoint/restart id of the master: its group id once it was given one.
    string crid = string::format("%d", master->ckptGroup > 0 ? master->ckptGroup : master->pid());
    string ckptFile, errorFile, oldFile;
    setCkptFileNames(ckptFile, errorFile, oldFile);
    // Type 1 gives "continue" and type 2 or above "terminate". The zobr helper gets the same
    // choice as an added -k.
    const char* flag = type > 1 ? "terminate" : "continue";

    // The kind of checkpoint program: the zobr helper for zobr-checkpointed parallel steps,
    // the Tyrolix wrapper's binary for other steps that need it, else qvckptstarter.
    bool tyrolix = Tyrolix::FenwarpProcessingNeeded(step_);
    // A parallel step goes to the zobr helper if it is a zobr step or needs Tyrolix processing. A
    // step of another job type that needs Tyrolix has no program here and is turned down just
    // below.
    bool zobr = step_->job_type == 1 && (zobrStep() || tyrolix);
    const char* program = zobr ? "qv_zobr-checkpoint" : "qvckptstarter";
    if (!zobr && tyrolix) {
        string text = string(programName_) + ": The Tyrolix checkpoint wrapper is not supported by this build.\n";
        statusMgr_->ckptFailed(text);
        return;
    }
    string dir = jobmgr_helper_dir();
    if (dir.empty()) {
        // No system call has failed at this point, so ENOENT is passed explicitly to give the
        // message an error number and text.
        string text = catalogText(19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n", programName_, program,
                                  ENOENT, strerror(ENOENT));
        statusMgr_->ckptFailed(text);
        return;
    }
    string path = dir + "/" + program;
    StarterProcess* p = zobr ? new StarterProcess(this, StarterProcess::ZOBR_CHECKPOINT_PROCESS)
                             : new CkptStarterProcess(this);
    p->executable = path;
    // Serves as the program's standard input, so a read there meets end of file at once instead of
    // taking the starter's input.
    FileDesc* devnull = FileDesc::open("/dev/null", O_RDONLY | O_CLOEXEC, 0);
    if (devnull == nullptr) {
        int e = errno;
        delete p;
        string text = catalogText(1, 3, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n", programName_,
                                  "/dev/null", 0, e, strerror(e));
        statusMgr_->ckptFailed(text);
        return;
    }
    if ((zobr ? unwatched_pipe(p) : p->initPipe()) < 0) {
        // Saved before the deletes, which may close descriptors and change errno.
        int e = errno;
        delete p;
        delete devnull;
        string text = catalogText(1, 5, "%s: Cannot create pipe for %s. errno=%d [%s]\n", programName_, program, e,
                                  strerror(e));
        statusMgr_->ckptFailed(text);
        return;
    }
    // The names come from the user's checkpoint keywords: they are arguments, never a
    // command line. setpenv executes argv[0], so it is the program's full path.
    char* argv[7] = {const_cast<char*>(path.data()), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    if (zobr) {
        argv[1] = const_cast<char*>(step_->ckpt_job_id.data());
        argv[2] = const_cast<char*>(ckptFile.data());
        if (type > 1)
            argv[3] = const_cast<char*>("-k");
        dprintfx(D_CKPT,
                 "%s Using execv to start checkpoint process, command(argv0)=%s, jobid(argv1)=%s, "
                 "directory(argv2)=%s, flag(argv3)=%s.\n",
                 Starter::step_id, argv[0], argv[1], argv[2], argv[3] != nullptr ? argv[3] : "NULL");
    } else {
        argv[1] = const_cast<char*>(ckptFile.data());
        argv[2] = const_cast<char*>(errorFile.data());
        argv[3] = const_cast<char*>(oldFile.data());
        argv[4] = const_cast<char*>(flag);
        argv[5] = const_cast<char*>(crid.data());
        dprintfx(D_CKPT,
                 "%s Using execv to start checkpoint process, ckpt file=%s, err file=%s, old file=%s, flag=%s, "
                 "crid=%s\n",
                 Starter::step_id, argv[1], argv[2], argv[3], argv[4], argv[5]);
    }
    // Standard output and standard error share the pipe's write end, so the starter reads both as
    // one stream in the order written.
    FileDesc* fds[3] = {devnull, p->processPipe(1), p->processPipe(1)};
    char** env = environment.getTaskEnv();
    Credential* cred = jobmgr_owner(job_);
    // A missing owner is given the form of a failed start, a negative errno, so one branch handles
    // both: -EPERM becomes e = 1 in the message.
    int rc = cred != nullptr ? p->setpenv(nullptr, 3, fds, const_cast<char*>(cred->user_name.data()), 9, env,
                                          argv, 1)
                             : -EPERM;
    delete[] env;
    if (rc < 0) {
        int e = -rc;
        delete p;
        delete devnull;
        string text = catalogText(19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n", programName_, program,
                                  e, strerror(e));
        statusMgr_->ckptFailed(text);
        return;
    }
    // Stays 1 until ckptStarterExit clears it.
    statusMgr_->ckptProgramRunning = 1;
    children.insert_first(p);
    // The starter must drop its own write end: while it is open, reading the pipe would not reach
    // end of file after the program has ended.
    p->closePipe(1);
    dprintfx(D_ALWAYS, "%s Checkpoint program, %s, started (pid=%d process count=%d).\n", Starter::step_id,
             path.data(), p->pid(), children.count);
    delete devnull;
}

// Runs in the forked child before the program. The group of its own lets signalProcessGroup reach
// the program and its descendants without hitting the starter. Exit status 3 means the
// supplementary groups could not be set, 1 any other identity failure.
int JobMgr::initCkptProcess(StarterProcess*)
{
    if (step_ == nullptr)
        return 0;
    setpgid(0, getpid());
    Credential* cred = jobmgr_owner(job_);
    if (cred == nullptr || cred->setUserRgidEgid() != 0)
        _exit(1);
    if (cred->setGroups() != 0)
        _exit(3);
    if (cred->setProcessCredentials(256) != 0)
        _exit(1);
    return 0;
}

// The process leaves the list first, so the count covers only the others. It is deleted only after
// ckptStarterCompleted has used it.
void JobMgr::ckptStarterExit(StarterProcess* p)
{
    if (statusMgr_ == nullptr || p == nullptr)
        return;
    takeChild(p);
    dprintfx(D_STARTER, "%s Checkpoint start process (%d) exited, process_count=%d.\n", Starter::step_id, p->pid(),
             children.count);
    statusMgr_->ckptProgramRunning = 0;
    statusMgr_->ckptStarterCompleted(p);
    delete p;
    // The job's tasks may have ended while the checkpoint was still running. This was then the
    // last child, and its end has to start the cleanup.
    if (children.count == 0)
        cleanupJob();
}

// rc is 0 for a successful checkpoint. If tasksEnding is set, the tasks are already going down and
// only a timer is armed in most cases; otherwise they are signalled.
void JobMgr::enforceActionAfterCkpt(int rc, int tasksEnding)
{
    if (statusMgr_ == nullptr || step_ == nullptr)
        return;
    // A vacate decided meanwhile overrides the pending type and is carried out whatever rc says.
    if (statusMgr_->vacateAfterCkpt) {
        vacateOrder();
    } else {
        int type = step_->pending_ckpt_type;
        switch (type) {
        case CkptParms::CKPT_AND_REMOVE:
            // After a failed checkpoint the step is left running, so its work is not lost. The
            // vacate types below follow the same rule.
            if (rc == 0) {
                statusMgr_->stepTerminated(MACHINE_REMOVED);
                if (tasksEnding)
                    armExitTimer();
                else
                    terminateStep(SIGTERM);
            }
            break;
        case CkptParms::CKPT_AND_VACATE:
        case CkptParms::CKPT_AND_SYSTEM_VACATE:
            if (rc == 0) {
                statusMgr_->stepTerminated(MACHINE_VACATED);
                if (tasksEnding)
                    armExitTimer();
                else
                    terminateStep(SIGUSR1);
            }
            break;
        // Here the step goes even without a checkpoint. With rc = 1 and tasksEnding = 1 a flush
        // still sends SIGUSR1, while CKPT_AND_VACATE would do nothing.
        case CkptParms::CKPT_AND_FLUSH:
            statusMgr_->stepTerminated(MACHINE_VACATED);
            if (tasksEnding && rc == 0)
                armExitTimer();
            else
                terminateStep(SIGUSR1);
            break;
        default:
            break;
        }
    }
    // Cleared so that a later call without a new order falls into the default case and leaves the
    // step alone.
    step_->pending_ckpt_type = 0;
}

void JobMgr::signalCkptStarter(int sig)
{
    StarterProcess* p = nullptr;
    UiLink<StarterProcess>* cur = nullptr;
    for (StarterProcess* c = children.next(cur); c != nullptr; c = children.next(cur)) {
        if (c->type == StarterProcess::CKPT_STARTER_PROCESS) {
            p = c;
            break;
        }
    }
    if (p == nullptr) {
        dprintfx(D_ALWAYS,
                 "%s Request to abort checkpoint operation is ignored, job step is not currently checkpointing.\n",
                 Starter::step_id);
        return;
    }
    // With Tyrolix processing the signal goes to the whole group that initCkptProcess made, so the
    // program's descendants get it too; otherwise to the program alone.
    if (Tyrolix::FenwarpProcessingNeeded(step_))
        p->signalProcessGroup(sig);
    else
        p->signalProcess(sig);
    dprintfx(D_ALWAYS, "%s Sending %d to checkpoint starter process (%d), to interrupt checkpoint.\n",
             Starter::step_id, sig, p->pid());
}

void SerialMgr::setCkptVars()
{
    // Mode 2 steps get no checkpoint variables; initMasterTask likewise skips mkcrid for them
    // unless they are restarting.
    if (step_ == nullptr || step_->stepVars().ckpt_mode == 2)
        return;
    environment.setCkptState();
    environment.setCkptFile(step_);
}

void SerialMgr::softCkptLimitExceeded()
{
    StarterProcess* ckpt = nullptr;
    StarterProcess* master = nullptr;
    UiLink<StarterProcess>* cur = nullptr;
    // The whole list is scanned before anything is sent, because a checkpoint program takes
    // precedence over the master wherever each stands in the list.
    for (StarterProcess* c = children.next(cur); c != nullptr; c = children.next(cur)) {
        if (c->type == StarterProcess::CKPT_STARTER_PROCESS)
            ckpt = c;
        else if (c->type == StarterProcess::MASTER_TASK_PROCESS)
            master = c;
    }
    if (ckpt != nullptr) {
        dprintfx(D_ALWAYS,
                 "%s Soft checkpoint time limit has been exceeded, sending SIGINT to checkpoint starter process "
                 "(%d).\n",
                 Starter::step_id, ckpt->pid());
        if (Tyrolix::FenwarpProcessingNeeded(step_))
            ckpt->signalProcessGroup(SIGINT);
        else
            ckpt->signalProcess(SIGINT);
    } else if (master != nullptr) {
        dprintfx(D_ALWAYS, "%s Soft checkpoint time limit has been exceeded, sending SIGINT to master process (%d).\n",
                 Starter::step_id, master->pid());
        // No checkpoint program is running, so the task itself is interrupted. initTask made it a
        // group leader, so the signal also reaches the processes it started. With neither child
        // present, nothing is sent.
        master->signalProcessGroup(SIGINT);
    }
}
