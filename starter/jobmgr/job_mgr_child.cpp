// The child side of the job manager's children: what each forked child does before its
// program runs (identity, process group, limits, file-creation mask, standard files).
// Everything here runs in the child, between fork and exec; the starter's log is off.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ckpt_restart.h"
#include "job_mgr.h"
#include "job_mgr_ids.h"
#include "job_step.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/helpers.h"
#include "qvapi/base/printer.h"
#include "qvapi/config_reader.h"
#include "qvapi/credential.h"
#include "qvapi/penv.h"
#include "qvapi/process_limit.h"
#include "qvapi/step_parts.h"
#include "starter.h"
#include "starter_process.h"
#include "starter_text.h"

namespace {

// Resource numbers 0 to 10, on Linux the same eleven that setProcessLimits lifts. initTask sizes
// its snapshot and both of its loops with this, so the three must change together.
const int kResources = 11;

// Closes descriptors 0 to 255, in one system call where the kernel has close_range.
void close_low_descriptors()
{
    if (::close_range(0, 255, 0) == 0)
        return;
    for (int fd = 0; fd < 256; fd++)
        ::close(fd);
}

// Ends a child whose set-up failed: the report goes to the job manager's start-up failure
// handling, and the child ends whatever that does.
[[noreturn]] void child_failure(JobMgr* mgr, const string& text)
{
    // The parent's buffered output and exit handlers were copied by the fork. _exit skips them, so
    // nothing is flushed or cleaned up twice.
    Starter* s = Starter::theStarter;
    mgr->startupFailure(text, s != nullptr ? s->child_socket_path : string(""));
    _exit(255);
}

// The daemon account's children (administrator prolog and epilog).
int init_daemon_child()
{
    Starter* s = Starter::theStarter;
    if (s == nullptr || s->setQuorvUid() != 0)
        _exit(255);
    // The child leads a group of its own, so a signal sent to that group reaches its descendants
    // but not the starter.
    setpgid(0, getpid());
    if (chdir(GyrfalHome.data()) != 0 && chdir("/") != 0)
        _exit(255);
    close_low_descriptors();
    // open returns the lowest free descriptor. With 0 to 255 just closed, these three calls must
    // yield 0, 1 and 2 in this order, and any other number ends the child.
    if (::open("/dev/null", O_RDONLY) != 0 || ::open("/dev/null", O_WRONLY) != 1 ||
        ::open("/dev/null", O_WRONLY) != 2)
        _exit(255);
    return 0;
}

// The owner's user-environment children.
int init_owner_child(Job* job, const char* fn)
{
    setpgid(0, getpid());
    Credential* cred = jobmgr_owner(job);
    // The order matters: group ids and supplementary groups are changed while the process still
    // has the privilege for it, and the process credentials come last.
    if (cred == nullptr || cred->setUserRgidEgid() != 0) {
        dprintfx(D_ALWAYS, "%s: setUserRgidEgid failed - exiting\n", fn);
        _exit(1);
    }
    if (cred->setGroups() != 0 || cred->setProcessCredentials(256) != 0)
        _exit(1);
    return 0;
}

}  // namespace

// The return value is 0 on both paths. A failed set-up does not come back to the caller, because
// init_daemon_child ends the child with status 255.
int JobMgr::initProlog(StarterProcess*)
{
    if (step_ == nullptr)
        return 0;   // a manager without a step sets nothing up
    return init_daemon_child();
}

int JobMgr::initEpilog(StarterProcess*)
{
    if (step_ == nullptr)
        return 0;   // a manager without a step sets nothing up
    return init_daemon_child();
}

// Unlike the administrator prolog, this child keeps the standard files it was given, and a failed
// set-up ends it with status 1.
int JobMgr::initUeProlog(StarterProcess*)
{
    if (step_ == nullptr)
        return 0;   // a manager without a step sets nothing up
    return init_owner_child(job_, "int JobMgr::initUeProlog()");
}

int JobMgr::initUeEpilog(StarterProcess*)
{
    if (step_ == nullptr)
        return 0;   // a manager without a step sets nothing up
    return init_owner_child(job_, "int JobMgr::initUeEpilog()");
}

int JobMgr::initCheckPriv(StarterProcess*)
{
    if (step_ == nullptr)
        return 0;   // a manager without a step sets nothing up
    Credential* cred = jobmgr_owner(job_);
    if (cred == nullptr || cred->setUserRgidEgid() != 0 || cred->setGroups() != 0 || cred->setUserRuidEuid() != 0)
        _exit(1);
    setUmask();
    return 0;
}

// initTask must come first: the chdir and the opening of the standard files then happen with the
// owner's rights, limits and file-creation mask. Failures end the child through child_failure, so
// returning means the set-up is complete.
int JobMgr::initMasterTask(TaskProcess* p)
{
    if (step_ == nullptr)
        return 0;   // a manager without a step sets nothing up
    initTask(p);
    StepVars& v = step_->stepVars();
    if (chdir(v.initial_dir.data()) != 0) {
        // errno is copied at once, since building the message makes further calls that may change
        // it.
        int e = errno;
        child_failure(this, catalogText(1, 2, "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                                        programName_, "initial working", v.initial_dir.data(), jobmgr_host(),
                                        (int)geteuid(), e, strerror(e)));
    }
    // Only bit 0x2 counts: flags of 3 give 1 (restarting), flags of 1 give 0.
    int restarting = (v.checkpoint_flags & 0x2) != 0;
    if (v.ckpt_mode != 2 || restarting)
        mkcrid(nullptr);
    if (restarting) {
        // Only a zobr (or Fenwarp) restart starts a master process: it appends to the
        // step's files. A standard restart ends before a process is made for it.
        setStdio(v, APPEND);
        return 0;
    }
    setupIO(v);
    return 0;
}

// The sequence is fixed: limits are set with root rights, then groups and mask, then the limits
// are recorded, then the owner's identity is taken, and last the recorded limits are compared with
// those now in force.
int JobMgr::initTask(TaskProcess*)
{
    if (step_ == nullptr)
        return 0;   // a manager without a step sets nothing up
    static const char* const fn = "virtual void JobMgr::initTask()";
    setpgid(0, getpid());
    StepVars& v = step_->stepVars();
    setProcessLimits(v);
    Credential* cred = jobmgr_owner(job_);
    if (cred->setGroups() != 0)
        child_failure(this, cred->error_text);
    setUmask();
    struct rlimit64 saved[kResources];
    int savedAll = 1;
    // One failed read gives up the whole snapshot, because the entries from r onwards stay unset
    // and must not be compared later.
    for (int r = 0; r < kResources; r++) {
        if (qv_linux_getrlimit64(0, r, &saved[r]) != 0) {
            dprintfx(D_ALWAYS, "%s: getrlimit64() failed for resource number = %d; errno=%d\n", fn, r, errno);
            savedAll = 0;
            break;
        }
        // The casts to signed make an unlimited value show as -1 in the log.
        dprintfx(D_JOB, "%s: Process %s (%d) limit returned by getrlimit64 are %lld (soft) and %lld (hard).\n", fn,
                 ProcessLimit::resourceName(r), r, (long long)saved[r].rlim_cur, (long long)saved[r].rlim_max);
    }
    if (cred->setProcessCredentials(448) != 0) {
        string text = catalogText(19, 30, "%s: Unable to set uid for user.\n", programName_);
        text += cred->error_text;
        child_failure(this, text);
    }
    if (!savedAll)
        return 0;
    // The directory is only tested here, under the new identity. The change into it is made by
    // initMasterTask.
    if (qv_accessx(v.initial_dir.data(), 5, 0) != 0) {
        int e = errno;
        child_failure(this, catalogText(1, 2, "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                                        programName_, "initial working", v.initial_dir.data(), jobmgr_host(),
                                        (int)geteuid(), e, strerror(e)));
    }
    // Taking on the owner's identity never leaves a limit above what was set for the step.
    for (int r = 0; r < kResources; r++) {
        struct rlimit64 now;
        if (qv_linux_getrlimit64(0, r, &now) != 0) {
            dprintfx(D_ALWAYS, "%s: getrlimit64() failed for resource number = %d; errno=%d\n", fn, r, errno);
            continue;
        }
        int changed = 0;
        // Compared as unsigned, unlimited is the largest value. With 4096 saved and unlimited now,
        // the soft limit goes back to 4096; with 1024 now, it stays at 1024.
        if ((unsigned long long)now.rlim_cur > (unsigned long long)saved[r].rlim_cur) {
            now.rlim_cur = saved[r].rlim_cur;
            changed = 1;
        }
        // Soft and hard are each cut to the smaller of two values, so soft cannot end up above
        // hard. Lowering a hard limit needs no privilege, which is why this works after the
        // identity change.
        if ((unsigned long long)now.rlim_max > (unsigned long long)saved[r].rlim_max) {
            now.rlim_max = saved[r].rlim_max;
            changed = 1;
        }
        if (!changed)
            continue;
        dprintfx(D_JOB, "%s: Setting process %s (%d) limit to %lld (soft) and %lld (hard).\n", fn,
                 ProcessLimit::resourceName(r), r, (long long)now.rlim_cur, (long long)now.rlim_max);
        if (qv_linux_setrlimit64(0, r, &now) != 0)
            dprintfx(D_ALWAYS, "%s: setrlimit64() failed for resource number = %d; errno=%d\n", fn, r, errno);
    }
    return 0;
}

// Limits are laid down in layers: everything unlimited, then what setLimitCredentials applies,
// then the step's own limits. A later layer overrides an earlier one, so the order must stay.
void JobMgr::setProcessLimits(StepVars& v)
{
    static const char* const fn = "void JobMgr::setProcessLimits(StepVars&)";
    int increment = 0;
    if (!v.step_class.empty()) {
        const ConfigStanza* st = ConfigReader::process().findStanza("class", v.step_class.data());
        if (st != nullptr)
            increment = st->getInt("nice", 0);
    }
    // Raising a hard limit or lowering the nice value needs root. A failure is only logged here,
    // and shows again in the calls that depend on it.
    if (geteuid() != 0 && setreuid(0, 0) != 0)
        dprintfx(D_ALWAYS, "%s: setreuid(0, 0) failed: errno=%d\n", fn, errno);
    static const int order[] = {RLIMIT_CPU,     RLIMIT_CORE,   RLIMIT_AS,    RLIMIT_DATA,
                                RLIMIT_FSIZE,   RLIMIT_LOCKS,  RLIMIT_MEMLOCK, RLIMIT_NOFILE,
                                RLIMIT_NPROC,   RLIMIT_RSS,    RLIMIT_STACK};
    // This clears limits inherited from the starter. A failure is logged and the loop goes on,
    // whereas a failure in setLimit ends the child.
    for (int r : order) {
        ProcessLimit unlimited(r, ProcessLimit::UNLIMITED, ProcessLimit::UNLIMITED);
        string text;
        if (unlimited.set(step_->id(), programName_, text) != 0)
            dprintfx(D_ALWAYS, "%s", text.data());
    }
    Credential* cred = jobmgr_owner(job_);
    int rc = cred->setLimitCredentials();
    // These three codes are tolerated and leave the unlimited values from the loop above as the
    // default. Any other non-zero code ends the child.
    if (rc == 25 || rc == 26 || rc == 27) {
        dprintfx(D_JOB, "Unlimited process limits will be used as the default  for the user job step.\n");
    } else if (rc != 0) {
        string text = catalogText(19, 15, "%s: Unable to set process limits for user.\n", programName_);
        text += cred->errorMsg(rc);
        child_failure(this, text);
    }
    for (ProcessLimit& l : ProcessLimit::ofStep(v))
        setLimit(l);
    dprintfx(D_FULLDEBUG, "%s: Incrementing nice value by %d\n", fn, increment);
    // nice returns the new nice value, so -1 can be a success: from 0, an increment of -1 returns
    // -1. Only errno, cleared beforehand, tells that from an error.
    errno = 0;
    if (nice(increment) == -1 && errno != 0)
        dprintfx(D_ALWAYS, "%s: Unable to nice(%d) : errno=%d\n", fn, increment, errno);
}

void JobMgr::setLimit(ProcessLimit& limit)
{
    string text;
    if (limit.set(step_->id(), programName_, text) != 0) {
        string msg = catalogText(19, 16, "%s: Unable to set %s limit for user.\n", programName_, limit.name());
        msg += text;
        child_failure(this, msg);
    }
}

// A letter in its own position takes that permission away. "----W-RWX" matches at 4, 6, 7 and 8,
// giving 020 + 04 + 02 + 01 = 027. Lower-case letters and letters out of place match nothing, and
// an empty text gives 0.
mode_t JobMgr::umaskOf(const string& text)
{
    static const char letters[] = "RWXRWXRWX";
    static const mode_t bits[] = {0400, 0200, 0100, 040, 020, 010, 04, 02, 01};
    mode_t mask = 0;
    const char* t = text.data();
    int n = text.length();
    for (int i = 0; i < 9 && i < n; i++)
        if (t[i] == letters[i])
            mask |= bits[i];
    return mask;
}

void JobMgr::setUmask()
{
    umask(umaskOf(step_->stepVars().umask_text));
}

void JobMgr::openStd(int fd, const string& directory, const string& name, int flags)
{
    string path = name.data()[0] == '/' ? name : directory + "/" + name;
    // 0600 applies only when the file is created, and the mask set by setUmask can reduce it
    // further.
    int got = ::open(path.data(), flags, 0600);
    if (got < 0) {
        int e = errno;
        child_failure(this, catalogText(1, 3, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n", programName_,
                                        path.data(), flags, e, strerror(e)));
    }
    // After setStdio has closed the low descriptors, the opens normally land on the wanted number.
    // Otherwise the file is moved there and the spare descriptor closed.
    if (got != fd) {
        dup2(got, fd);
        ::close(got);
    }
}

void JobMgr::setStdio(StepVars& v, int mode)
{
    // The printer is stopped before its descriptors can be closed and reused; otherwise a later
    // log line could end up in the step's own files.
    if (Printer* p = Printer::defPrinter())
        p->disablePrint();
    close_low_descriptors();
    // With a mode that is neither TRUNCATE nor APPEND, old content stays and writing starts at
    // offset 0.
    int flags = mode == TRUNCATE ? (O_WRONLY | O_CREAT | O_TRUNC)
                                 : mode == APPEND ? (O_WRONLY | O_CREAT | O_APPEND) : (O_WRONLY | O_CREAT);
    openStd(0, v.initial_dir, v.std_in, O_RDONLY);
    openStd(1, v.initial_dir, v.std_out, flags);
    // When both names are equal, error output shares descriptor 1's open file and so its offset.
    // Opening the file twice would give two offsets, and the streams could overwrite each other.
    if (!(v.std_err == v.std_out))
        openStd(2, v.initial_dir, v.std_err, flags);
    else
        dup2(1, 2);
}
