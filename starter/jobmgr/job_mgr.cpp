// The job manager's set-up stages: from the start of a new step to the master task.
#include "job_mgr.h"

#include <fcntl.h>
#include <libgen.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ckpt_restart.h"
#include "job_mgr_ids.h"
#include "job_step.h"
#include "prolog_process.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/helpers.h"
#include "qvapi/config_reader.h"
#include "qvapi/credential.h"
#include "qvapi/file_desc.h"
#include "qvapi/status_file.h"
#include "qvapi/step_parts.h"
#include "starter.h"
#include "starter_outbound.h"
#include "starter_process.h"
#include "starter_text.h"
#include "status_mgr.h"
#include "tyrolix.h"

// Carries a step through its set-up: administrator prolog, directory and identity checks, user
// prolog, privilege check and at last the master task. A stage either starts a child and returns,
// in which case the matching exit handler goes on when that child ends, or has nothing to run and
// calls the next stage itself. Started children are put at the head of the children list, where
// the set-up handlers take them off again. A failure is normally recorded through stepError, which
// also ends the step, so callers up the chain only need to return.
string jobmgr_config(const char* keyword)
{
    char* v = param(keyword);
    string s(v != nullptr ? v : "");
    free(v);
    return s;
}

// Used in message texts, so a process without a Starter gets an empty name instead of a null
// pointer.
const char* jobmgr_host()
{
    Starter* s = Starter::theStarter;
    return s != nullptr ? s->host_name.data() : "";
}

// Null when there is no job or the job carries no credential. runJob rejects the step in that
// case, which is why the later stages use the result without a test.
Credential* jobmgr_owner(Job* job)
{
    return job != nullptr ? job->credential() : nullptr;
}

// Does nothing unless the real uid is root, because only then can the effective ids be switched
// freely. It may be called under any effective identity, the owner's included.
void jobmgr_daemon_ids()
{
    Starter* s = Starter::theStarter;
    if (s == nullptr || getuid() != 0)
        return;
    // Root has to be regained first: another effective user may not take on the daemon's ids.
    if (geteuid() != 0 && seteuid(0) != 0)
        return;
    // The group is set before the user. Once the effective user is no longer root, setegid to a
    // foreign group would be refused.
    if (setegid(s->daemon_gid) != 0 || seteuid(s->daemon_uid) != 0)
        dprintfx(D_ALWAYS, "%s Cannot take the daemon account back as effective identity: errno=%d\n",
                 Starter::step_id, errno);
}

// Leaves all owned pointers null, so that the destructor and the null tests of the handlers work
// for a manager without a job.
JobMgr::JobMgr()
    : job_(nullptr), fullJob_(nullptr), step_(nullptr), statusMgr_(nullptr), statusFile_(nullptr),
      masterTask_(nullptr), children(), taskTree(0, 10), hostList(10, 10), environment(), runDir_(),
      executablePath_(), exitTimer(), exitEvent(this), ckptTimer(), programName_(programName()), uePrologProcess(nullptr),
      checkPrivText()
{
}

// Stops early when there is no job or the job has no step. The status manager then stays null, and
// runJob and the exit handlers return at once on that.
JobMgr::JobMgr(Job* job) : JobMgr()
{
    job_ = job;
    if (job_ == nullptr)
        return;
    // Taken before the step is looked up, so the destructor can give the reference back whenever
    // job_ is set.
    job_->get_ref("JobMgr::JobMgr(Job*)");
    UiLink<Step>* cur = nullptr;
    step_ = job_->firstStep(cur);
    if (step_ == nullptr)
        return;
    Starter* s = Starter::theStarter;
    string exec = s != nullptr ? s->execute_dir : string("");
    // Without a Starter the process's own effective ids own the status file.
    uid_t du = s != nullptr ? s->daemon_uid : geteuid();
    gid_t dg = s != nullptr ? s->daemon_gid : getegid();
    statusFile_ = new StatusFile(exec, step_->id(), du, dg);
    // Created after the status file, whose pointer it is given.
    statusMgr_ = new StatusMgr(step_, statusFile_, this);
    masterTask_ = step_->masterTask();
    environment.initEnv(step_);
}

// Returns 0 when the records are on disk or there were none to write, and 1 when the sync failed.
// A failure is only logged here; the stages that call this carry on.
int JobMgr::syncStatusFile()
{
    if (statusFile_ == nullptr || statusFile_->unsynced() == 0)
        return 0;
    // Read before the sync so that the log can tell how many records were waiting.
    int records = statusFile_->unsynced();
    if (statusFile_->sync() == 0) {
        dprintfx(D_FULLDEBUG, "%s Status file synced, %d records.\n", Starter::step_id, records);
        return 0;
    }
    dprintfx(D_ALWAYS, "%s %s\n", Starter::step_id, statusFile_->error().data());
    return 1;
}

// Timers are cancelled first so that none fires into a manager being taken apart. The status
// manager goes before the status file it was given, and the reference to the job is dropped last.
JobMgr::~JobMgr()
{
    exitTimer.cancel();
    ckptTimer.cancel();
    delete statusMgr_;
    delete statusFile_;
    delete uePrologProcess;
    // The children are only unlinked, not deleted or looked at: the user prolog's process can be
    // in this list and has just been deleted. The halt helpers below belong to the manager and are
    // deleted.
    while (children.delete_first() != nullptr) {
    }
    while (StarterProcess* h = haltHelpers.delete_first())
        delete h;
    if (job_ != nullptr)
        job_->rel_ref("JobMgr::~JobMgr()");
}

// Returns null on an empty list. The caller owns the process taken, except the user prolog's,
// which stays with uePrologProcess.
StarterProcess* JobMgr::takeFirstChild()
{
    return children.delete_first();
}

// Removes one given process, needed for tasks because several can be in the list and need not end
// in the order of their start.
void JobMgr::takeChild(StarterProcess* p)
{
    UiLink<StarterProcess>* cur = nullptr;
    children.delete_elem(p, cur);
}

void JobMgr::initKWAcct()
{
    if (Starter::theStarter != nullptr)
        Starter::theStarter->setEuid(0);
}

// The job at hand already serves as the full job, so the result is 0 and runJob goes on. fullJob_
// is a second pointer to the same object and takes no reference of its own.
int JobMgr::getFullJob()
{
    fullJob_ = job_;
    return 0;
}

// Common end for a failed stage: records the reason and the final state, then sends SIGTERM to
// what still runs. The state is set before the signal, so exit handlers that run afterwards, such
// as checkPrivExit, find the step already ended.
void JobMgr::stepError(string& message, int code)
{
    dprintfx(D_STARTER, "%s Jop step is being terminated (process count = %d).\n", Starter::step_id,
             children.count);
    if (statusMgr_ == nullptr)
        return;
    // A rejection no longer fits once more than one task was started: with startedTasks 2 the step
    // ends as vacated, with 0 or 1 it stays rejected.
    if (code == MACHINE_REJECTED && statusMgr_->startedTasks > 1)
        code = MACHINE_VACATED;
    statusMgr_->stepTerminated(message, code);
    terminateStep(SIGTERM);
}

// ---------------------------------------------------------------------------------------
// Start of the step and the administrator prolog

void JobMgr::runJob()
{
    if (step_ == nullptr || statusMgr_ == nullptr)
        return;
    statusMgr_->stepInitialization();
    Credential* cred = jobmgr_owner(job_);
    // A missing credential is treated like a privileged one, and the message then shows uid 0 and
    // gid 0.
    if (cred == nullptr || cred->isPrivileged()) {
        string text = catalogText(19, 17, "%s: Cannot run a job for root, uid=%d, gid=%d.\n", programName_,
                                  cred != nullptr ? cred->uid : 0, cred != nullptr ? cred->gid : 0);
        stepError(text, MACHINE_REJECTED);
        return;
    }
    string text;
    if (restricted_login(text) != 0) {
        stepError(text, MACHINE_REJECTED);
        return;
    }
    if (getFullJob() == 1)
        return;
    if (environment.initPrologEnv(step_, statusFile_, text) == 1) {
        stepError(text, MACHINE_REJECTED);
        return;
    }
    environment.initTaskEnv();
    // The host list must be built before initResourceList, which takes it. A step without a master
    // task skips all of this but still runs the prolog.
    if (masterTask_ != nullptr) {
        buildTaskList();
        buildHostList();
        // Building the lists can end the step, and a prolog must not be started for it then.
        if (statusMgr_->isTerminated())
            return;
        environment.initResourceList(hostList, statusFile_);
    }
    // The result is dropped because a failing stage has already reported through stepError.
    runProlog();
}

// Returns 0 once the prolog is started. With no program configured there is no exit to wait for,
// so continueSetup is called from here and its result is passed on.
int JobMgr::runProlog()
{
    string path = jobmgr_config("JOB_PROLOG");
    statusMgr_->prologProcessingStarted();
    if (path.empty()) {
        dprintfx(D_ALWAYS, "%s Prolog not run, no program was specified.\n", Starter::step_id);
        return continueSetup();
    }
    StarterProcess* p = new StarterProcess(this, StarterProcess::PROLOG_PROCESS);
    p->executable = path;
    char* argv[] = {const_cast<char*>(path.data()), nullptr};
    char** env = environment.getPrologEnv();
    dprintfx(D_STARTER, "%s Using execle to start prolog, \"%s\".\n", Starter::step_id, path.data());
    // Puts the records made so far on disk before the prolog runs.
    syncStatusFile();
    int pid = p->spawnve(nullptr, 0, nullptr, path.data(), argv, env);
    if (pid < 0) {
        // Saved before the deletes, which may change errno.
        int e = errno;
        delete p;
        delete[] env;
        string text = catalogText(19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n", programName_, "prolog",
                                  e, strerror(e));
        stepError(text, MACHINE_REJECTED);
        return 1;
    }
    // Placed at the head because prologExit takes the first child without looking at its argument.
    children.insert_first(p);
    dprintfx(D_ALWAYS, "%s Prolog program, %s, started (pid=%d process count=%d).\n", Starter::step_id,
             path.data(), pid, children.count);
    delete[] env;
    return 0;
}

// The process comes from the list, not from the argument. It is deleted only after prologComplete
// has read its result. A failed prolog leads to the epilog instead of further set-up.
void JobMgr::prologExit(StarterProcess*)
{
    if (statusMgr_ == nullptr)
        return;
    exitTimer.cancel();
    StarterProcess* p = takeFirstChild();
    dprintfx(D_STARTER, "%s Prolog process (%d) exited, process_count=%d.\n", Starter::step_id,
             p != nullptr ? p->pid() : -1, children.count);
    int ok = statusMgr_->prologComplete(p, &environment);
    delete p;
    if (ok)
        continueSetup();
    else
        runEpilog();
}

// ---------------------------------------------------------------------------------------
// Execute directory, identity checks, master set-up

int JobMgr::continueSetup()
{
    setCkptVars();
    Starter* s = Starter::theStarter;
    string exec = s != nullptr ? s->execute_dir : string("");
    if (exec.empty() || chdir(exec.data()) != 0) {
        // With an empty directory name chdir was not called and errno says nothing, so ENOENT is
        // used.
        int e = exec.empty() ? ENOENT : errno;
        string text = catalogText(1, 2, "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                                  programName_, "execute", exec.data(), jobmgr_host(), (int)geteuid(), e,
                                  strerror(e));
        stepError(text, MACHINE_REJECTED);
        return 1;
    }
    Credential* cred = jobmgr_owner(job_);
    int rc = cred->verifyUid();
    if (rc != 0) {
        string text = catalogText(19, 20, "%s: Uid cannot be verified on %s.\n", programName_, jobmgr_host());
        text += cred->errorMsg(rc);
        stepError(text, MACHINE_REJECTED);
        return 1;
    }
    rc = cred->verifyGid();
    if (rc != 0) {
        string text = catalogText(19, 21, "%s: Gid cannot be verified on %s.\n", programName_, jobmgr_host());
        text += cred->errorMsg(rc);
        stepError(text, MACHINE_REJECTED);
        return 1;
    }
    // The key is needed only for the lookup and is discarded right after it.
    Element* key = Element::allocate_string(job_->schedd_host);
    QvMachine* schedd = QvMachine::allocate(*key);
    Element::discard(key);
    // No credential kind of this build needs fetching from the schedd (flags 0x1, 0x4,
    // 0x1000 mark delegated credentials, which are not supported).
    if (masterTask_ != nullptr && masterSetup(schedd) == 1)
        return 1;
    string text;
    // Tried only when a Starter exists; the reason for a failure comes back in text.
    if (s != nullptr && s->childListenSocket(step_, text) == 1) {
        stepError(text, MACHINE_REJECTED);
        return 1;
    }
    setupTaskProcessAttrs();
    return runUeProlog();
}

// ---------------------------------------------------------------------------------------
// The user-environment prolog

int JobMgr::runUeProlog()
{
    Credential* cred = jobmgr_owner(job_);
    // A trial of the switch to the owner. The daemon identity is taken back on both paths, on
    // failure before stepError, so that the rest does not run under a half-changed identity.
    if (cred->setUserEuid() != 0) {
        string text = catalogText(19, 46, "%s: Unable to set uid for user on %s.\n", programName_, jobmgr_host());
        text += cred->error_text;
        jobmgr_daemon_ids();
        stepError(text, MACHINE_REJECTED);
        return 1;
    }
    // The owner's identity could be taken; the starter goes on as the daemon account and
    // takes the owner's identity only where it acts for the owner.
    jobmgr_daemon_ids();
    string reason;
    if (cred->authorized(reason) != 0) {
        string text = catalogText(19, 52, "%1$s: 2512-938 User credentials are not authorized.\n", programName_);
        text += cred->error_text;
        text += reason;
        statusMgr_->startupWarning = 1;
        stepError(text, MACHINE_REJECTED);
        return 1;
    }
    string text;
    int rc = cred->setCredentials();
    // Not fatal: the step goes on with startupWarning set and the text logged. Only the
    // authorization check above rejects it.
    if (rc != 0) {
        text = rc == 14 ? string(programName_) + ": DCE credentials were not set.\n"
                        : catalogText(19, 19, "%s: Cannot set user credentials.\n", programName_);
        text += cred->error_text;
        statusMgr_->startupWarning = 1;
    } else {
        cred->mailMsg(programName_, text);
    }
    if (!text.empty())
        dprintfx(D_ALWAYS, "%s", text.data());
    if ((step_->flags & 0x1) == 0) {
        dprintfx(D_ALWAYS, "%s User environment prolog not run as not configured on schedd\n", Starter::step_id);
        return prologsComplete();
    }
    statusMgr_->uePrologProcessingStarted();
    string path = jobmgr_config("JOB_USER_PROLOG");
    if (path.empty()) {
        dprintfx(D_ALWAYS, "%s User environment prolog not run, no program was specified.\n", Starter::step_id);
        return prologsComplete();
    }
    // The object of a former run is kept until now and has to go before the pointer is replaced.
    delete uePrologProcess;
    uePrologProcess = new PrologProcess(this, &environment, statusFile_);
    PrologProcess* p = uePrologProcess;
    p->executable = path;
    FileDesc* devnull = FileDesc::open("/dev/null", O_RDONLY | O_CLOEXEC, 0);
    if (devnull == nullptr) {
        int e = errno;
        // Cleared before the delete, here and in the failures below; otherwise the destructor
        // would delete the same process again.
        uePrologProcess = nullptr;
        delete p;
        text = catalogText(1, 3, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n", programName_, "/dev/null",
                           0, e, strerror(e));
        stepError(text, MACHINE_REJECTED);
        return 1;
    }
    if (p->initPipe() < 0) {
        int e = errno;
        uePrologProcess = nullptr;
        delete p;
        delete devnull;
        text = catalogText(1, 5, "%s: Cannot create pipe for %s. errno=%d [%s]\n", programName_,
                           "user environment prolog", e, strerror(e));
        stepError(text, MACHINE_REJECTED);
        return 1;
    }
    // Standard output and standard error share one write end, so the manager reads both as a
    // single stream in the order written.
    FileDesc* fds[3] = {devnull, p->processPipe(1), p->processPipe(1)};
    char* argv[] = {const_cast<char*>(path.data()), nullptr};
    char** env = environment.getTaskEnv();
    dprintfx(D_STARTER, "%s Using setpenv to start user environment prolog, \"%s\", for user %s.\n",
             Starter::step_id, path.data(), cred->user_name.data());
    rc = p->setpenv(nullptr, 3, fds, const_cast<char*>(cred->user_name.data()), 9, env, argv, 1);
    // The caller owns the array of the environment and frees it whether or not the start
    // succeeded.
    delete[] env;
    if (rc < 0) {
        // setpenv returns the error as a negative number, so it is taken from rc and not from
        // errno.
        int e = -rc;
        uePrologProcess = nullptr;
        delete p;
        delete devnull;
        text = catalogText(19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n", programName_,
                           "user environment prolog", e, strerror(e));
        stepError(text, MACHINE_REJECTED);
        return 1;
    }
    children.insert_first(p);
    // The child has its own copy by now. If the starter kept this write end, reading the pipe
    // would not reach the end of file.
    p->closePipe(1);
    dprintfx(D_ALWAYS, "%s User environment prolog program, %s, started (pid=%d process count=%d).\n",
             Starter::step_id, path.data(), p->pid(), children.count);
    delete devnull;
    return 0;
}

// Unlike prologExit, a failure here goes to cleanupJob and not to runEpilog.
void JobMgr::uePrologExit(StarterProcess*)
{
    if (statusMgr_ == nullptr)
        return;
    exitTimer.cancel();
    StarterProcess* p = takeFirstChild();
    dprintfx(D_STARTER, "%s User environment prolog process (%d) exited, process_count=%d.\n", Starter::step_id,
             p != nullptr ? p->pid() : -1, children.count);
    // The process object stays with the manager (uePrologProcess) until the end.
    if (statusMgr_->uePrologComplete(p, &environment))
        prologsComplete();
    else
        cleanupJob();
}

// ---------------------------------------------------------------------------------------
// The privilege check

int JobMgr::runCheckPriv()
{
    StepVars& v = step_->stepVars();
    // A restarting step, marked by the same bit in runMaster, skips the check and goes straight to
    // the end of the set-up.
    if (v.checkpoint_flags & 0x2)
        return setupComplete();
    string helper = jobmgr_config("STARTER");
    char dir[10240];
    // The helper is expected beside the configured starter binary. Without a usable path the step
    // is rejected with ENOENT, as if the start had failed.
    if (helper.empty() || dirname_qv(helper.data(), dir, sizeof dir) == nullptr) {
        string text = catalogText(19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n", programName_,
                                  "check privilege program", ENOENT, strerror(ENOENT));
        stepError(text, MACHINE_REJECTED);
        return 1;
    }
    string path = string(dir) + "/qvcheckpriv";
    StarterProcess* p = new StarterProcess(this, StarterProcess::CHECK_PRIV_PROCESS);
    p->executable = path;
    char* argv[] = {const_cast<char*>("qvcheckpriv"), const_cast<char*>(v.initial_dir.data()),
                    const_cast<char*>(v.std_in.data()), const_cast<char*>(v.std_out.data()),
                    const_cast<char*>(v.std_err.data()), nullptr};
    dprintfx(D_STARTER, "%s Using execv to start qvcheckpriv program, \"%s\".\n", Starter::step_id, path.data());
    int pipes[3] = {-1, -1, -1};
    if (p->open(nullptr, pipes, path.data(), argv) < 0) {
        int e = errno;
        delete p;
        string text = catalogText(19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n", programName_,
                                  "check privilege program", e, strerror(e));
        stepError(text, MACHINE_REJECTED);
        return 1;
    }
    children.insert_first(p);
    ::close(pipes[0]);
    ::close(pipes[1]);
    // The set-up's records go to the disk while the check runs, ahead of the Set Up report.
    syncStatusFile();
    // Emptied first, because checkPrivExit quotes this text in its message.
    checkPrivText = "";
    // The helper's explanations, read to their end before its exit is judged.
    char buf[133];
    // Reads up to 132 bytes at a time, leaving the last of the 133 for the terminating zero. An
    // interrupted read is repeated; end of file or another error ends the loop. The starter does
    // nothing else meanwhile.
    for (;;) {
        ssize_t n = ::read(pipes[2], buf, 132);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        buf[n] = '\0';
        checkPrivText += buf;
    }
    ::close(pipes[2]);
    return 0;
}

// Turns the helper's exit into set-up completion or a rejection. The exit code tells which
// standard file could not be opened, and the text read by runCheckPriv gives the details.
void JobMgr::checkPrivExit(StarterProcess*)
{
    if (statusMgr_ == nullptr)
        return;
    exitTimer.cancel();
    StarterProcess* p = takeFirstChild();
    dprintfx(D_STARTER, "%s qvcheckpriv program process (%d) exited, process_count=%d.\n", Starter::step_id,
             p != nullptr ? p->pid() : -1, children.count);
    int w = p != nullptr ? p->wait_status : 0;
    int sig = w & 0x7f;
    int core = (w & 0x80) ? 1 : 0;
    int ret = (w >> 8) & 0xff;
    // An exit code is one unsigned byte, so negative results come back large. 255 becomes -1 for
    // stdin, 254 becomes -2 for stdout and 253 becomes -3 for stderr.
    if (ret > 128)
        ret -= 256;
    dprintfx(D_ALWAYS, "%s qvcheckpriv program exited, termsig = %d, coredump = %d, retcode = %d\n",
             Starter::step_id, sig, core, ret);
    int st = statusMgr_->state;
    // The step may have ended while the check ran. Its final state must stand, so nothing is
    // judged and no master task is started.
    if (st == MACHINE_COMPLETED || st == MACHINE_REJECTED || st == MACHINE_REMOVED || st == MACHINE_VACATED) {
        cleanupJob();
        delete p;
        return;
    }
    string text;
    int ok = 0;
    if (sig != 0) {
        dprintfx(D_ALWAYS, "%s The qvcheckpriv program exited with signal %d.\n", Starter::step_id, sig);
        text = catalogText(19, 25, "%s: Unable to validate privileges for stdio.\n", programName_);
    } else {
        string extra = jobmgr_owner(job_)->getSupplimentalMsg();
        const char* which = nullptr;
        switch (ret) {
        case 0: ok = 1; break;
        case 1: text = catalogText(19, 19, "%s: Cannot set user credentials.\n", programName_); break;
        case 2: text = catalogText(19, 25, "%s: Unable to validate privileges for stdio.\n", programName_); break;
        case -1: which = "stdin"; break;
        case -2: which = "stdout"; break;
        case -3: which = "stderr"; break;
        default:
            text = catalogText(19, 25, "%s: Unable to validate privileges for stdio.\n", programName_);
            text += extra;
            break;
        }
        // Set only for the three file results, which share one message made of the file's name,
        // the helper's own text and the credential's addition.
        if (which != nullptr) {
            text = catalogText(19, 24, "%s: Cannot open %s file. %s\n", programName_, which, checkPrivText.data());
            text += extra;
        }
    }
    delete p;
    if (!ok) {
        stepError(text, MACHINE_REJECTED);
        return;
    }
    setupComplete();
}

// Reached from checkPrivExit or directly from runCheckPriv. The status manager records the end of
// the set-up before the master task starts.
int JobMgr::setupComplete()
{
    statusMgr_->setupComplete();
    return runMaster();
}

// ---------------------------------------------------------------------------------------
// The master task

int JobMgr::runMaster()
{
    if (masterTask_ == nullptr)
        return 1;
    UiLink<TaskInstance>* ic = nullptr;
    TaskInstance* ti = masterTask_->instances.list.next(ic);
    TaskProcess* p = new TaskProcess(this, StarterProcess::MASTER_TASK_PROCESS, ti);
    // Marks the group as unknown until the lookup after the start.
    p->ckptGroup = -1;
    StepVars& v = step_->stepVars();
    string shell = v.shell.empty() ? string("/bin/sh") : v.shell;
    Credential* cred = jobmgr_owner(job_);
    TaskVars& tv = masterTask_->taskVars();
    // A path already settled in executablePath_ wins over the one named in the task.
    string exe = executablePath_;
    if (exe.empty())
        exe = tv.executable;
    p->executable = exe;
    int restarting = (v.checkpoint_flags & 0x2) != 0;
    int checkpointed = v.ckpt_mode != 2;
    // Tested before the plain restart below, so flags 0x102 with job type 1 take the helper branch
    // even though the restart bit is set. Flags 0x002 alone lead to restartMaster.
    int zobr = step_->job_type == 1 && (v.checkpoint_flags & 0x100) != 0;
    string command;
    if (zobr) {
        // The helper builds command from the executable and its arguments. The unused process
        // object is deleted on failure, as nothing refers to it yet.
        if (runZobrHelper(exe, tv.arguments, command) != 0) {
            delete p;
            return 1;
        }
    } else if (restarting && !Tyrolix::FenwarpProcessingNeeded(step_)) {
        // A standard restart needs the kernel's checkpoint/restart, which this system does
        // not have: the restart fails before a master process is made for it.
        delete p;
        return restartMaster(nullptr);
    } else {
        // With exec the shell is replaced by the program, so the pid recorded below, signalled and
        // waited for is the task itself. The shell still splits and expands the arguments.
        command = string("exec ") + exe + " " + tv.arguments;
    }
    char* argv[] = {const_cast<char*>(shell.data()), const_cast<char*>("-c"), const_cast<char*>(command.data()),
                    nullptr};
    // Must come before getTaskEnv, so that the array built there carries the directory.
    environment.setPwdVar(v.initial_dir);
    char** env = environment.getTaskEnv();
    dprintfx(D_STARTER, "%s Using setpenv to start task, \"%s %s %s\", for user %s.\n", Starter::step_id,
             shell.data(), "-c", command.data(), cred->user_name.data());
    int rc = p->setpenv(nullptr, -1, nullptr, const_cast<char*>(cred->user_name.data()), 9, env, argv, 1);
    delete[] env;
    if (rc < 0) {
        int e = -rc;
        delete p;
        string text = catalogText(19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n", programName_,
                                  "main task", e, strerror(e));
        stepError(text, MACHINE_REJECTED);
        return 1;
    }
    children.insert_first(p);
    // Set before masterRunning, which is handed this instance. A task without an instance is
    // started all the same.
    if (ti != nullptr)
        ti->pid = p->pid();
    dprintfx(D_ALWAYS, "%s Main task program started (pid=%d process count=%d).\n", Starter::step_id, p->pid(),
             children.count);
    if (checkpointed || restarting) {
        int crid = -1;
        // Asks up to ten times, a second apart, until an id of at least 1 comes back. getcrid
        // returns the pid itself, so the first try ends the loop. Should all tries fail, the last
        // value is kept and the step still runs.
        for (int attempt = 0; attempt < 10; attempt++) {
            crid = getcrid(p->pid());
            if (crid < 0)
                dprintfx(D_ALWAYS, "%s Error getting checkpoint/restart group id for process %d, errno=%d).\n",
                         Starter::step_id, p->pid(), errno);
            if (crid >= 1)
                break;
            sleep(1);
        }
        p->ckptGroup = crid;
    }
    statusMgr_->masterRunning(ti);
    return 0;
}

// Removes the process by pointer, lets the status manager and the environment read its wait
// status, and deletes it before the cleanup starts.
void JobMgr::masterTaskExit(TaskProcess* p)
{
    if (statusMgr_ == nullptr)
        return;
    takeChild(p);
    dprintfx(D_STARTER, "%s Task process (%d) exited, process_count=%d.\n", Starter::step_id, p->pid(),
             children.count);
    // The timer keeps running while other children are left, as it still has to cover them.
    if (children.count == 0)
        exitTimer.cancel();
    statusMgr_->masterTaskCompleted(p);
    environment.setMasterExitStatus(p->wait_status, statusFile_);
    delete p;
    taskCompletes();
}

// Same order as masterTaskExit, for the other tasks. A process without an instance is logged with
// task id -1.
void JobMgr::taskExit(TaskProcess* p)
{
    if (statusMgr_ == nullptr)
        return;
    takeChild(p);
    dprintfx(D_STARTER, "%s Task process (%d) exited, process_count=%d, task id=%d.\n", Starter::step_id, p->pid(),
             children.count, p->instance != nullptr ? p->instance->index : -1);
    if (children.count == 0)
        exitTimer.cancel();
    statusMgr_->taskCompleted(p);
    environment.setMasterExitStatus(p->wait_status, statusFile_);
    delete p;
    taskCompletes();
}

// The end of a task leads straight to the cleanup of the job, with 0 as the fixed result.
int JobMgr::taskCompletes()
{
    cleanupJob();
    return 0;
}
