// The starter's children: routing of their set-up and end to the job manager, the pipe,
// signals, and the start of a program as the job's owner with its failure reports.
#include "starter_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "job_mgr.h"
#include "process_mgr.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/helpers.h"
#include "qvapi/base/printer.h"
#include "qvapi/file_desc.h"
#include "qvapi/penv.h"
#include "qvapi/step_parts.h"
#include "starter.h"
#include "starter_text.h"

// Ties each child's life to the job manager by its type: initialize() runs the set-up in the
// child, and terminated() records the outcome in the starter before calling the matching exit
// routine. setpenv forks and goes on in both processes. The starter returns, while the child
// arranges its descriptors and tries the program, reaching exec_failure only when that did not
// work. The errno of the attempt is kept through the failure path, since both the report and the
// exit status come from it. Signals are sent with a temporary effective uid of 0 where the process
// may take it.
StarterProcess::StarterProcess(JobMgr* mgr, int t)
    : jobMgr(mgr), type(t), name_(), startupFailed(0), spawn(nullptr), wait_status(0), instance(nullptr),
      executable()
{
    pipe_[0] = pipe_[1] = nullptr;
    memset(&usage, 0, sizeof usage);
}

StarterProcess::~StarterProcess()
{
    delete pipe_[0];
    delete pipe_[1];
    // Frees the record alone; the event and descriptors it points to are left untouched.
    delete spawn;
}

const string& StarterProcess::name()
{
    // A stored name wins, so after setName or a first successful lookup a change of type no longer
    // alters the result.
    if (!name_.empty())
        return name_;
    // Indexed by process_type, so the order must follow the enum: type 9 gives "qv_zobr-execute".
    // The nulls hold the places of 7 and 8, which have an empty name unless setName was called.
    static const char* const names[] = {"prolog",
                                        "user environment prolog",
                                        "check privilege program",
                                        "program",
                                        "task",
                                        "epilog",
                                        "user environment epilog",
                                        nullptr,
                                        nullptr,
                                        "qv_zobr-execute",
                                        "qv_zobr-restart",
                                        "qv_zobr-checkpoint"};
    if (type >= 0 && type < static_cast<int>(sizeof names / sizeof names[0]) && names[type] != nullptr)
        name_ = names[type];
    return name_;
}

TaskProcess* StarterProcess::task()
{
    // Null when the object was built as a plain StarterProcess, even if its type says 3 or 4;
    // callers must test the result.
    return dynamic_cast<TaskProcess*>(this);
}

int StarterProcess::initialize()
{
    if (jobMgr == nullptr)
        return 0;
    switch (type) {
    case PROLOG_PROCESS: return jobMgr->initProlog(this);
    case UE_PROLOG_PROCESS: return jobMgr->initUeProlog(this);
    case CHECK_PRIV_PROCESS: return jobMgr->initCheckPriv(this);
    case MASTER_TASK_PROCESS: return task() != nullptr ? jobMgr->initMasterTask(task()) : 0;
    case TASK_PROCESS: return task() != nullptr ? jobMgr->initTask(task()) : 0;
    case EPILOG_PROCESS: return jobMgr->initEpilog(this);
    case UE_EPILOG_PROCESS: return jobMgr->initUeEpilog(this);
    // Types 7 and 11 share a set-up routine, as do 9 and 10, but terminated() gives each its own
    // exit routine.
    case CKPT_STARTER_PROCESS:
    case ZOBR_CHECKPOINT_PROCESS: return jobMgr->initCkptProcess(this);
    case ZOBR_EXECUTE_PROCESS:
    case ZOBR_RESTART_PROCESS: return jobMgr->initZobrHelper(this);
    default: return 0;
    }
}

void StarterProcess::terminated()
{
    // Copied before the exit routine runs, because that routine receives this object and may read
    // the fields. The field wait_status hides the base method of the same name, hence the
    // qualified call.
    wait_status = Process::wait_status();
    usage = Process::usage();
    if (jobMgr == nullptr)
        return;
    switch (type) {
    case PROLOG_PROCESS: jobMgr->prologExit(this); break;
    case UE_PROLOG_PROCESS: jobMgr->uePrologExit(this); break;
    case CHECK_PRIV_PROCESS: jobMgr->checkPrivExit(this); break;
    case MASTER_TASK_PROCESS:
        if (task() != nullptr)
            jobMgr->masterTaskExit(task());
        break;
    case TASK_PROCESS:
        if (task() != nullptr)
            jobMgr->taskExit(task());
        break;
    case EPILOG_PROCESS: jobMgr->epilogExit(this); break;
    case UE_EPILOG_PROCESS: jobMgr->ueEpilogExit(this); break;
    case CKPT_STARTER_PROCESS: jobMgr->ckptStarterExit(this); break;
    case ZOBR_EXECUTE_PROCESS: jobMgr->zobrExecuteExit(this); break;
    case ZOBR_RESTART_PROCESS: jobMgr->zobrRestartExit(this); break;
    case ZOBR_CHECKPOINT_PROCESS: jobMgr->zobrCheckpointExit(this); break;
    default: break;
    }
}

int StarterProcess::initPipe()
{
    int fds[2];
    // Close-on-exec keeps both ends out of an executed program unless an end is duplicated onto
    // another descriptor first.
    int rc = pipe2(fds, O_CLOEXEC);
    if (rc < 0)
        return rc;
    // The old pair goes only after the new pipe exists, so a failed call leaves it in place.
    delete pipe_[0];
    delete pipe_[1];
    pipe_[0] = new FileDesc(fds[0]);
    pipe_[1] = new FileDesc(fds[1]);
    // The dispatcher keeps a bare pointer to this object, so the object must outlive the
    // registration.
    pipe_[0]->register_fd(processPipeReady, this);
    return rc;
}

FileDesc* StarterProcess::processPipe(int i)
{
    return i == 0 || i == 1 ? pipe_[i] : nullptr;
}

void StarterProcess::closePipe(int i)
{
    // Closes the descriptor but keeps the object, so processPipe(i) still returns non-null
    // afterwards.
    if ((i == 0 || i == 1) && pipe_[i] != nullptr)
        pipe_[i]->close();
}

void StarterProcess::processPipeReady(void* process)
{
    static_cast<StarterProcess*>(process)->readPipe();
}

void StarterProcess::exec_failure(char* command, char* extra)
{
    // Taken first, since the catalogue lookup and the stat below can overwrite errno.
    int err = errno;
    const char* cmd = command != nullptr ? command : "";
    string text = catalogText(19, 29, "%s: Cannot exec process for %s. errno=%ld [%s]\nFailing command: %s\n",
                              programName(), name().data(), static_cast<long>(err), strerror(err), cmd);
    // These two types end here with status 4; the text is dropped and the job manager hears
    // nothing from this routine.
    if (type == CHECK_PRIV_PROCESS || type == CKPT_STARTER_PROCESS)
        _exit(4);
    if (extra != nullptr)
        text += extra;
    // The program: the first word of the command.
    const char* p = cmd + strspn(cmd, " \t");
    // For "  /bin/ls -l " the two blanks are skipped and the next 7 characters taken, giving
    // "/bin/ls".
    string program(p, static_cast<int>(strcspn(p, " \t\n")));
    struct stat st;
    // A second errno tells a missing or unreachable file from one that exists but could not be
    // executed; when stat succeeds nothing is added.
    if (!program.empty() && stat(program.data(), &st) != 0) {
        int e = errno;
        char buf[4096];
        snprintf(buf, sizeof buf, "stat check of command \"%s\" returned errno=%ld [%s]\n", program.data(),
                 static_cast<long>(e), strerror(e));
        text += buf;
    }
    // The prolog runs with root identity and reports on the starter's own socket; every
    // other child on the step's child socket.
    string path;
    if (Starter* s = Starter::theStarter)
        path = type == PROLOG_PROCESS ? string(s->netprocessUnixPath()) : s->child_socket_path;
    if (jobMgr != nullptr)
        jobMgr->startupFailure(text, path);
    errno = err;
}

namespace {

// Runs f with the effective uid 0 when the process may take it, then restores the uid.
template <class F>
int asRoot(F f)
{
    uid_t e = geteuid();
    // True only if the uid really changed. When it could not, f still runs and the kernel's
    // permission check decides.
    int changed = e != 0 && seteuid(0) == 0;
    int rc = f();
    // A failed restore gives -1 even if f had already delivered its signal.
    if (changed && seteuid(e) != 0)
        return -1;
    return rc;
}

} // namespace

int StarterProcess::signalProcess(int sig)
{
    return asRoot([&] {
        // A stopped process would leave a signal such as SIGTERM pending, so it is continued
        // first. If that fails, sig is not sent.
        if (sig != SIGCONT && kill(SIGCONT) != 0)
            return -1;
        return kill(sig);
    });
}

int StarterProcess::signalProcessGroup(int sig)
{
    int p = pid();
    // Until the child leads its own group, -p names no group of its own, and p = 0 would address
    // the starter's group. These cases fall back to the single process.
    if (p <= 0 || !running() || getpgid(p) != p)
        return signalProcess(sig);
    return asRoot([&] {
        if (sig != SIGCONT && ::kill(-p, SIGCONT) != 0)
            return -1;
        return ::kill(-p, sig);
    });
}

int StarterProcess::pwd_check(char** env, const char* command, string& message)
{
    const char* dir = nullptr;
    // No early exit: a later PWD entry replaces an earlier one. Without an entry there is nothing
    // to check and the result is 0.
    for (int i = 0; env != nullptr && env[i] != nullptr; i++)
        if (strncmp(env[i], "PWD=", 4) == 0)
            dir = env[i] + 4;
    if (dir == nullptr)
        return 0;
    int err = 0;
    // Only a failing stat is tried again, up to three times without a pause; the other two
    // failures end the loop at once.
    for (int attempt = 0; attempt < 3; attempt++) {
        struct stat st;
        if (stat(dir, &st) != 0) {
            err = errno;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            err = ENOTDIR;
            break;
        }
        if (qv_accessx(dir, 1, 0) != 0) {
            err = errno;
            break;
        }
        return 0;
    }
    char buf[8192];
    snprintf(buf, sizeof buf,
             "stat check of directory \"%s\" when setting up the execution environment for command \"%s\" "
             "returned errno=%ld [%s]\n",
             dir, command != nullptr ? command : "", static_cast<long>(err), strerror(err));
    message = buf;
    return 1;
}

int StarterProcess::setpenv(SynchronizationEvent* event, int count, FileDesc** fds, char* user, int flags,
                            char** env, char** argv, unsigned char)
{
    // What the status file holds about the step is on the disk before a program runs for it.
    if (jobMgr != nullptr)
        jobMgr->syncStatusFile();
    delete spawn;
    spawn = new SpawnRecord{8, 0, event, count, fds};
    // Full root identity for the fork; the starter's effective uid comes back after it.
    uid_t euid = geteuid();
    if (getuid() == 0 && setreuid(0, 0) != 0)
        return -EPERM;
    int rc = ProcessMgr::theProcessMgr->fork(this);
    // Non-zero means the starter's side: a positive result becomes 0 and a negative one is passed
    // on. The child, with 0, goes on below and never returns to the caller.
    if (rc != 0) {
        if (euid != geteuid() && seteuid(euid) != 0)
            dprintfx(D_ALWAYS, "%s: Cannot set the effective uid back to %d: errno=%d\n", programName(),
                     static_cast<int>(euid), errno);
        return rc > 0 ? 0 : rc;
    }
    // The child: initialize() has run (identity, limits and the like are the job manager's).
    if (Process::set_up_fds(count, fds) != 0)
        _exit(255);
    Printer::offInChild();
    // Used for messages only: {"ls", "-l"} becomes "ls -l ", while the program itself gets argv
    // unchanged.
    string command;
    for (int i = 0; argv != nullptr && argv[i] != nullptr; i++) {
        command += argv[i];
        command += " ";
    }
    // An unusable working directory does not stop the exec; it explains a failing one.
    string pwdMessage;
    int badPwd = pwd_check(env, command.data(), pwdMessage);
    qvsetpenv(user, flags, env, argv);
    int err = errno;
    exec_failure(const_cast<char*>(command.data()), badPwd ? const_cast<char*>(pwdMessage.data()) : nullptr);
    // An exit status has 8 bits, so errno 2 ends as 254 and 13 as 243. _exit skips the exit
    // handlers and stdio buffers inherited from the starter.
    _exit((-err) & 0xff);
}

TaskProcess::TaskProcess(JobMgr* mgr, int t, TaskInstance* ti)
    : StarterProcess(mgr, t), text(), ckptGroup(0), linked(nullptr)
{
    instance = ti;
    if (ti != nullptr) {
        ti->process = this;
        // A private copy of the link, so the destructor finds the right instance even if the
        // public field is changed. The instance must outlive this process object.
        linked = ti;
    }
}

TaskProcess::~TaskProcess()
{
    // Cleared only if it still points here, so a newer process attached to the same instance keeps
    // its link.
    if (linked != nullptr && linked->process == this)
        linked->process = nullptr;
}

void TaskProcess::readPipe()
{
    if (jobMgr != nullptr)
        jobMgr->readPipeFromTask(this);
}
