// The MPICH job manager's tasks: the task start exchange with the process manager on a
// passed socket (command 167), the child side of a task, the task exits and their
// collection on the master node, and the request to the schedd to end the step.
//
// The exchange is an XDR record stream on the passed socket:
//     starter -> int master flag (1 on the node of the master task)
//     manager -> [int manager pid, master node only] command string, int I/O flag
//     starter -> int reply: 0 started, -7 no task ready, -9 the step is over (no task)
// A request while the step is preempted, or with another command, gets no reply.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "job_mgr_ids.h"
#include "job_step.h"
#include "mpich_mgr.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "element.h"
#include "qvapi/credential.h"
#include "qvapi/file_desc.h"
#include "qvapi/step_parts.h"
#include "starter.h"
#include "starter_outbound.h"
#include "starter_process.h"
#include "starter_text.h"
#include "status_mgr.h"
#include "stream.h"

namespace {

// Seconds each read and write of the exchange may take.
const int kTaskStreamTimeout = 30;

bool send_record(QvStream& s, int v)
{
    s.encode();
    return s.route(v) && s.endofrecord(TRUE);
}

}  // namespace

void MpichMgr::runSlaveTask(int fd, int command)
{
    static const char* const fn = "virtual void MpichMgr::runSlaveTask(int, int)";
    if (fd < 0)
        return;
    // The stream owns the descriptor: it is closed when the exchange ends (a started task
    // has its own copies; the manager socket is a copy of its own).
    QvStream s(new FileDesc(fd), QV_SOCKET_UNIX);
    s.timeout_interval(kTaskStreamTimeout);
    s.decode();
    s.skiprecord();
    int master = masterTask_ != nullptr ? 1 : 0;
    if (statusMgr_ == nullptr || statusMgr_->isTerminated()) {
        // The manager waits for the flag before it writes its request: the flag goes out,
        // the request is read and dropped, and -9 ends the exchange. Nothing is started.
        if (send_record(s, master)) {
            s.decode();
            int first = 0;
            s.route(first);
            s.skiprecord();
            send_record(s, -9);
        }
        s.close_descriptor();
        return;
    }
    if (statusMgr_->state == MACHINE_PREEMPTED) {
        dprintfx(D_FULLDEBUG, "%s state is PREEMPTED, returning\n", fn);
        s.close_descriptor();
        return;
    }
    if (command != 167) {
        dprintfx(D_ALWAYS, "%s invalid command code is received .\n", Starter::step_id);
        s.close_descriptor();
        return;
    }
    if (!send_record(s, master)) {
        dprintfx(D_ALWAYS, "%s Cannot send the master flag to the process manager.\n", Starter::step_id);
        s.close_descriptor();
        return;
    }
    s.decode();
    int pid = -1;
    if (master && !s.route(pid)) {
        dprintfx(D_ALWAYS, "%s Cannot receive the Manager Pid .\n", Starter::step_id);
        s.close_descriptor();
        return;
    }
    string cmd;
    if (!s.route(cmd)) {
        dprintfx(D_ALWAYS, "%s Cannot receive command to start parallel task.\n", Starter::step_id);
        s.close_descriptor();
        return;
    }
    int ioFlag = 0;
    if (!s.route(ioFlag)) {
        dprintfx(D_ALWAYS, "%s Cannot receive IO flag to start parallel task.\n", Starter::step_id);
        s.close_descriptor();
        return;
    }
    s.skiprecord();
    if (master)
        managerPid = pid;

    int reply = 0;
    TaskInstance* ti = firstReadyInstance();
    if (ti == nullptr) {
        dprintfx(D_ALWAYS, "%s Request to start all tasks failed, no tasks are in ready state.\n", Starter::step_id);
        reply = -7;
    }
    if (!send_record(s, reply) || reply != 0) {
        s.close_descriptor();
        return;
    }

    TaskProcess* p = new TaskProcess(this, StarterProcess::TASK_PROCESS, ti);
    p->executable = cmd;
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(cmd.data()), nullptr};
    char** env = environment.getTaskEnv();
    Credential* cred = jobmgr_owner(job_);
    char* user = const_cast<char*>(cred->user_name.data());
    int rc;
    if (ioFlag != 0) {
        FileDesc* conn = s.descriptor();
        FileDesc* fds[3] = {conn, conn, conn};
        rc = p->setpenv(nullptr, 3, fds, user, 41, env, argv, 0);
    } else {
        unredirectedTasks = 1;
        // The first request of the master node without socket I/O stays open for the
        // process manager until every task has ended; the others are closed.
        if (master && managerSocket < 0)
            managerSocket = fcntl(s.descriptor()->fd(), F_DUPFD_CLOEXEC, 3);
        rc = p->setpenv(nullptr, -1, nullptr, user, 41, env, argv, 0);
    }
    delete[] env;
    s.close_descriptor();
    if (rc < 0) {
        int e = -rc;
        delete p;
        string text = catalogText(19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n", programName_,
                                  "parallel task", e, strerror(e));
        stepError(text, MACHINE_REJECTED);
        return;
    }
    if (master)
        dprintfx(D_ALWAYS, "%s Mpich  parallel manager process Id = %d.\n", Starter::step_id, managerPid);
    children.insert_first(p);
    dprintfx(D_ALWAYS, "%s Mpich  parallel task started, command = %s (pid=%d process count=%d).\n",
             Starter::step_id, cmd.data(), p->pid(), children.count);
    statusMgr_->mpichTaskStarted(ti);
}

int MpichMgr::initTask(TaskProcess* p)
{
    int rc = JobMgr::initTask(p);
    // A task without the passed socket as its standard I/O writes to the step's files,
    // appending to them, from the initial working directory.
    bool unredirected = p != nullptr && p->type == StarterProcess::TASK_PROCESS && p->spawn != nullptr &&
                        p->spawn->count < 0;
    if (step_ != nullptr && unredirected) {
        StepVars& v = step_->stepVars();
        if (chdir(v.initial_dir.data()) != 0) {
            int e = errno;
            Starter* s = Starter::theStarter;
            startupFailure(catalogText(1, 2, "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                                       programName_, "initial working", v.initial_dir.data(), jobmgr_host(),
                                       (int)geteuid(), e, strerror(e)),
                           s != nullptr ? s->child_socket_path : string(""));
            _exit(255);
        }
        setStdio(v, APPEND);
    }
    stepComplete = 0;
    return rc;
}

// ---------------------------------------------------------------------------------------
// Task exits

void MpichMgr::taskExit(TaskProcess* p)
{
    static const char* const fn = "virtual void MpichMgr::taskExit(StarterProcess*)";
    if (statusMgr_ == nullptr)
        return;
    takeChild(p);
    int task = p->instance != nullptr ? p->instance->index : -1;
    dprintfx(D_STARTER, "%s: %s Task process (%d) exited, process_count=%d, task id=%d.\n", fn, Starter::step_id,
             p->pid(), children.count, task);
    if (children.count == 0)
        exitTimer.cancel();
    statusMgr_->taskCompleted(p);
    int limit = statusMgr_->softLimitSignalled;
    if (masterTask_ == nullptr) {
        if (statusMgr_->isTerminated()) {
            dprintfx(D_FULLDEBUG, "%s: NOT sending completion status to master because step was terminated.\n", fn);
        } else if (masterMachine == nullptr) {
            dprintfx(D_ALWAYS, "%s: NOT sending completion status to master. The master machine is not set.\n", fn);
        } else {
            masterMachine->queueTransaction("Master_Starter", masterPort,
                                            new SendTaskStatusOutboundTransaction(task, p->wait_status, limit, this),
                                            QV_SOCKET_STREAM, 0);
        }
    } else if (!statusMgr_->isTerminated()) {
        dprintfx(D_FULLDEBUG, "%s: Calling processTaskStatus() for tasks exit on Master.\n", fn);
        processTaskStatus(task, p->wait_status, string(jobmgr_host()), limit);
    }
    delete p;
    taskCompletes();
}

void MpichMgr::masterTaskExit(TaskProcess* p)
{
    if (statusMgr_ == nullptr)
        return;
    takeChild(p);
    dprintfx(D_STARTER, "%s Task process (%d) exited, process_count=%d.\n", Starter::step_id, p->pid(),
             children.count);
    if (children.count == 0)
        exitTimer.cancel();
    statusMgr_->masterTaskCompleted(p);
    // The starter itself ended the process manager once every task had reported: a signal
    // then is the normal end of the step.
    int status = WIFSIGNALED(p->wait_status) && stepComplete == 1 ? 0 : p->wait_status;
    environment.setMasterExitStatus(status, statusFile_);
    delete p;
    taskCompletes();
}

void MpichMgr::processTaskStatus(int task, int status, const string& host, int limit)
{
    static const char* const fn = "virtual void MpichMgr::processTaskStatus(unsigned int, unsigned int, String, int)";
    unsigned int st = static_cast<unsigned int>(status);
    int sig = static_cast<int>(st & 0x7f);
    dprintfx(D_STARTER, "%s: %s Task (%d) exited on (%s), termsig = %d, coredump = %d, retcode = %d\n", fn,
             Starter::step_id, task, host.data(), sig, static_cast<int>(st & 0x80), static_cast<int>((st >> 8) & 0xff));
    bool count = true;
    if (sig == 0) {
        dprintfx(D_STARTER, "%s: The Task, %d, completed normally.\n", programName_, task);
    } else if (sig == SIGXCPU) {
        dprintfx(D_STARTER, "%s: The Task, %d, Limit exceeded.\n", programName_, task);
        if (limit != 0) {
            removeStep(catalogText(19, 62, "%s: The Task, %d, on node (%s) is terminated due to Limits exceeded.\n",
                                   programName_, task, host.data()));
            count = false;
        }
    } else if (sig == SIGXFSZ) {
        dprintfx(D_STARTER, "%s: The Task, %d, Size Limit exceeded.\n", programName_, task);
    } else if (st & 0x80) {
        removeStep(catalogText(19, 64, "%s: The Task, %d,  on node (%s) core dumped.\n", programName_, task,
                               host.data()));
        count = false;
    } else {
        removeStep(catalogText(19, 63, "%s: The Task, %d,  on node (%s) is terminated with a signal %d.\n",
                               programName_, task, host.data(), sig));
        count = false;
    }
    if (!count)
        return;
    // An id beyond the table is counted but not stored.
    if (task >= 0 && static_cast<size_t>(task) < taskExitStatus.size())
        taskExitStatus[static_cast<size_t>(task)] = st;
    exitedTaskCount++;
    if (exitedTaskCount == totalTaskCount)
        completeMpichStep();
}

void MpichMgr::removeStep(const string& text)
{
    if (terminateSent)
        return;
    terminateSent = 1;
    Element* key = Element::allocate_string(job_->schedd_host);
    QvMachine* schedd = QvMachine::allocate(*key);
    Element::discard(key);
    if (schedd == nullptr) {
        dprintfx(D_ALWAYS, "%s Cannot ask the schedd %s to terminate the step: no such machine.\n", Starter::step_id,
                 job_->schedd_host.data());
        return;
    }
    schedd->queueStreamSchedd(new MpichTerminateStepOutboundTransaction(text, step_->id()));
}
