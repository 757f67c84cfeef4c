// The parallel job manager's stages: the full job, the machine file, the set-up that ends
// READY, the start order, the end of the node's tasks, the clean-up and the start mail.
#include "parallel_mgr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "job_mgr_ids.h"
#include "job_step.h"
#include "mailer.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/step_parts.h"
#include "starter.h"
#include "starter_outbound.h"
#include "starter_text.h"
#include "status_mgr.h"

ParallelMgr::~ParallelMgr()
{
    if (fullJob_ != nullptr && fullJob_ != job_)
        fullJob_->rel_ref("ParallelMgr::~ParallelMgr()");
    fullJob_ = nullptr;
}

// ---------------------------------------------------------------------------------------
// The full job and the machine file

int ParallelMgr::getFullJob()
{
    if (masterTask_ == nullptr)
        return JobMgr::getFullJob();
    Starter* s = Starter::theStarter;
    Element* key = Element::allocate_string(job_->schedd_host);
    QvMachine* schedd = QvMachine::allocate(*key);
    Element::discard(key);
    if (s != nullptr)
        s->transmitStatus = 0;
    Job* full = new Job();
    full->get_ref("ParallelMgr::getFullJob()");
    fullJob_ = full;
    string stepId = step_->id();
    if (schedd != nullptr)
        schedd->queueStreamSchedd(new SendJobStepOutboundTransaction(full, &stepId, ROUTE_KIND_SCHEDD));
    UiLink<Step>* cur = nullptr;
    if (schedd == nullptr || (s != nullptr && s->transmitStatus == 1) || full->firstStep(cur) == nullptr) {
        string text = catalogText(19, 31, "%s: Cannot receive job data from schedd on %s.\n", programName_,
                                  job_->schedd_host.data());
        stepError(text, MACHINE_REJECTED);
        return 1;
    }
    return 0;
}

void ParallelMgr::buildHostList()
{
    JobMgr::buildHostList();
    Starter* s = Starter::theStarter;
    string exec = s != nullptr ? s->execute_dir : string("");
    machineFile = exec + "/" + step_->id() + ".machinefile";
    // The job's variable is set (and recorded in the status file) whether or not the file
    // can be written: a failure ends the step inside stepError.
    string entry = string("QUORV_HOSTFILE=") + machineFile;
    environment.addUserVar(&entry, statusFile_);
    dprintfx(D_STARTER, "%s : TotalTaskCount: %d\n", "virtual void ParallelMgr::buildHostList()", hostList.size());
    int e = writeMachineFile();
    if (e != 0) {
        string text = catalogText(19, 55, "%1$s: 2512-940 Could not open machine file: %2$s, errno = %3$d.\n",
                                  programName_, machineFile.data(), e);
        stepError(text, MACHINE_REJECTED);
    }
}

int ParallelMgr::writeMachineFile()
{
    // The execute directory is writable by every user: the file is opened as the daemon
    // account, never through a link, and emptied only when it is a regular file of the
    // daemon account with one link (a file someone planted there stays as it is).
    int fd = ::open(machineFile.data(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    Starter* s = Starter::theStarter;
    uid_t mine = s != nullptr ? s->daemon_uid : geteuid();
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != mine) {
        ::close(fd);
        return EACCES;
    }
    int e = 0;
    if (ftruncate(fd, 0) != 0)
        e = errno;
    string text;
    for (int i = 0; i < hostList.size(); i++) {
        text += hostList[i];
        text += "\n";
    }
    const char* p = text.data();
    size_t left = static_cast<size_t>(text.length());
    while (e == 0 && left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            e = n < 0 ? errno : EIO;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (e == 0 && fchmod(fd, 0644) != 0)
        e = errno;
    if (::close(fd) != 0 && e == 0)
        e = errno;
    return e;
}

// ---------------------------------------------------------------------------------------
// Set-up: switch tables, virtual interfaces, the checkpoint control file, READY

int ParallelMgr::prologsComplete()
{
    // No switch adapter exists in this build, so no table matches one: nothing is loaded and
    // nothing is printed.
    StepVars& v = step_->stepVars();
    if ((v.checkpoint_flags & 0x100) && mountVirtualInterfaces() != 0)
        return 1;
    if (masterTask_ == nullptr)
        return setupComplete();
    Job* full = fullJob_ != nullptr ? fullJob_ : job_;
    UiLink<Step>* cur = nullptr;
    Step* first = full->firstStep(cur);
    StepVars& fv = first != nullptr ? first->stepVars() : v;
    if ((fv.checkpoint_flags & 0x2) == 0 && fv.ckpt_mode != 2) {
        // The checkpoint control file is not supported by this build: the step goes on
        // without it.
        dprintfx(D_ALWAYS, "%s The checkpoint control file is not supported by this build; "
                           "the step goes on without it.\n",
                 Starter::step_id);
    }
    return runCheckPriv();
}

int ParallelMgr::setupComplete()
{
    string error;
    Starter* s = Starter::theStarter;
    if (s == nullptr || s->enableBaseUnixSocket(error) == 1) {
        stepError(error, MACHINE_REJECTED);
        return 1;
    }
    if (statusMgr_->setupComplete() != 0) {
        string text = catalogText(19, 32, "%s: Cannot send READY status to the startd, the job step will be rejected.\n",
                                  programName_);
        stepError(text, MACHINE_REJECTED);
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Orders

void ParallelMgr::initiateExecOrder()
{
    if (statusMgr_ == nullptr)
        return;
    if (statusMgr_->state != MACHINE_SET_UP) {
        dprintfx(D_ALWAYS,
                 "%s Ignoring request to start executable because step is not in a READY state (state = %s).\n",
                 Starter::step_id, statusMgr_->stateName());
        return;
    }
    if (children.count != 0) {
        dprintfx(D_ALWAYS,
                 "%s Ignoring request to start executable because active process count is not zero (process "
                 "count = %d).\n",
                 Starter::step_id, children.count);
        return;
    }
    runMaster();
}

void ParallelMgr::suspendOrder()
{
    // Suspending the children with SIGSTOP does not apply to the tasks of a parallel step.
    dprintfx(D_STARTER, "%s Suspend order ignored for a parallel step (state is %s).\n", Starter::step_id,
             statusMgr_ != nullptr ? statusMgr_->stateName() : "Unknown");
}

// ---------------------------------------------------------------------------------------
// The end of the node's tasks

int ParallelMgr::readyTasks()
{
    statusMgr_->readyTasks();
    return 0;
}

int ParallelMgr::taskCompletes()
{
    if (masterTask_ != nullptr) {
        UiLink<TaskInstance>* ic = nullptr;
        TaskInstance* mi = masterTask_->instances.list.next(ic);
        if (mi != nullptr && mi->process != nullptr) {
            dprintfx(D_STARTER, "%s taskCompletes: master task has not completed, resetting task state (process "
                                "count = %d).\n",
                     Starter::step_id, children.count);
            readyTasks();
        } else if (children.count > 0) {
            if (statusMgr_->ckptTerminatePending == 1) {
                armExitTimer();
                dprintfx(D_STARTER, "%s taskCompletes: master task completed, waiting for checkpoint and other tasks "
                                    "to complete (process count = %d).\n",
                         Starter::step_id, children.count);
            } else {
                // The remaining tasks are sent SIGTERM once: the exit timer is armed from
                // then on.
                if (!exitTimer.armed())
                    terminateProcesses(SIGTERM);
                dprintfx(D_STARTER, "%s taskCompletes: master task completed, waiting for all other tasks to "
                                    "terminate (process count = %d).\n",
                         Starter::step_id, children.count);
            }
        } else {
            dprintfx(D_STARTER, "%s taskCompletes: master task and all other tasks have completed.\n",
                     Starter::step_id);
            if (!statusMgr_->ckptProgramRunning)
                cleanupJob();
        }
        return 0;
    }
    if (!statusMgr_->isTerminated()) {
        dprintfx(D_STARTER, "%s taskCompletes: master task not running on this node, resetting task state (process "
                            "count = %d).\n",
                 Starter::step_id, children.count);
        readyTasks();
    } else if (children.count == 0) {
        cleanupJob();
    }
    return 0;
}

void ParallelMgr::cleanupJob()
{
    // No switch table was loaded (no adapters in this build): nothing to unload.
    unmountVirtualInterfaces();
    if (!machineFile.empty()) {
        dprintfx(D_STARTER, "%s: Removing machine file file: %s\n", "virtual void ParallelMgr::cleanupJob()",
                 machineFile.data());
        // Only the file this manager wrote: a regular file of the daemon account.
        struct stat st;
        Starter* s = Starter::theStarter;
        uid_t mine = s != nullptr ? s->daemon_uid : geteuid();
        if (lstat(machineFile.data(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == mine)
            unlink(machineFile.data());
    }
    JobMgr::cleanupJob();
}

void ParallelMgr::reportAdapterFailure(const string& adapter, const Vector<int>& badWindows)
{
    if (badWindows.size() == 0)
        return;
    string ids;
    for (int i = 0; i < badWindows.size(); i++) {
        if (i > 0)
            ids += ", ";
        ids += string(badWindows[i]);
    }
    dprintfx(D_ALWAYS, "Reporting failure to clean switch table (Adapter %s, Window ids (%s)) to startd\n",
             adapter.data(), ids.data());
    if (Starter::theStarter != nullptr)
        Starter::theStarter->enqueueToStartd(new SwitchTableFailureOutboundTransaction(adapter, badWindows));
}

// ---------------------------------------------------------------------------------------
// The start mail

void ParallelMgr::sendStartupMail()
{
    Mailer* m = startupMailHeader();
    string exe = masterTask_ != nullptr ? masterTask_->taskVars().executable : string("");
    m->append_line("%18s %s\n", catalogText(20, 5, "Executable:").data(), exe.data());
    m->append_line("%18s %s\n", catalogText(20, 6, "Job Step Type:").data(), "Parallel");
    m->append_line("%18s %d\n", catalogText(20, 45, "Number of Tasks:").data(), hostList.size());
    m->append_line("%-30.30s\n", catalogText(20, 46, "Host Name:").data());
    m->append_line("%-30.30s\n", "------------------------------");
    for (int i = 0; i < hostList.size(); i++)
        m->append_line("%-30s\n", hostList[i].data());
    m->send();
    delete m;
}
