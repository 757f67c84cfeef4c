// The list of checkpoint files of ended steps ("ckpt_file_list" in the spool) and its
// periodic hand-over to the administrator's clean-up program (CKPT_CLEANUP_PROGRAM): each
// pass moves the list aside, lets the program rewrite the copy and appends what it kept.
//
// The list and its copies are the daemon account's. Their file operations run with the
// calling thread's file-system identity switched to that account (setfsuid/setfsgid act on
// the calling thread only), so the transaction threads working as root meanwhile are not
// affected, as they would be by a process-wide effective-uid switch.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ckpt_paths.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qvapi/config_reader.h"
#include "qvapi/thread.h"
#include "schedd_process.h"

namespace {

const char* const kTimerName = "CkptCleanupTimer::IntervalAction";
const int kAppendFlags = O_WRONLY | O_CREAT | O_APPEND;

// The daemon account's file-system identity for the calling thread while it lives.
class AsDaemonAccount {
public:
    AsDaemonAccount()
    {
        struct passwd pw;
        struct passwd* found = nullptr;
        char buf[1024];
        gid_t gid = getegid();
        if (getpwuid_r(GyrfalUid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
            gid = pw.pw_gid;
        old_gid_ = setfsgid(gid);
        old_uid_ = setfsuid(GyrfalUid);
    }
    ~AsDaemonAccount()
    {
        setfsuid(old_uid_);
        setfsgid(old_gid_);
    }

private:
    int old_uid_;
    int old_gid_;
};

string list_path(QmDaemon* d)
{
    return d->spool_dir + "/ckpt_file_list";
}

void take(Semaphore& lock, const char* who)
{
    dprintfx(D_LOCKING, "%s: Attempting to get ckpt_cleanup_lock, value = %d\n", who, lock.value());
    lock.p();
    dprintfx(D_LOCKING, "%s: Got ckpt_cleanup_lock, value = %d\n", who, lock.value());
}

void give(Semaphore& lock, const char* who)
{
    dprintfx(D_LOCKING, "%s: Releasing ckpt_cleanup_lock, value = %d\n", who, lock.value());
    lock.v();
}

// An entry the clean-up program may be handed: an absolute path without control characters.
bool listable(const string& path)
{
    if (path.length() < 2 || path.data()[0] != '/')
        return false;
    for (const char* c = path.data(); *c != '\0'; c++)
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f)
            return false;
    return true;
}

// The configured program, when it may run: an absolute path to a regular file that neither
// group nor others may write.
bool runnable(const string& program)
{
    struct stat st;
    if (program.data()[0] != '/' || stat(program.data(), &st) != 0) {
        errno = program.data()[0] != '/' ? EINVAL : errno;
        return false;
    }
    if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        errno = EPERM;
        return false;
    }
    return true;
}

// Logs the program's standard error line by line (read in pieces of at most 132 bytes),
// with the control token given up meanwhile.
void log_stderr(int fd)
{
    Thread::ControlYield yield;
    char piece[133];
    std::string pending;
    bool first = true;
    for (;;) {
        ssize_t n = read(fd, piece, 132);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (first) {
            dprintfx(D_CKPT, "Output from checkpoint cleanup program:\n");
            first = false;
        }
        pending.append(piece, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            dprintfx(D_CKPT | D_NOHEADER, "\t%s\n", pending.substr(0, nl).c_str());
            pending.erase(0, nl + 1);
        }
    }
    if (!pending.empty())
        dprintfx(D_CKPT | D_NOHEADER, "\t%s\n", pending.c_str());
}

}  // namespace

void QmDaemon::recordCkptFileName(Step* step)
{
    if (step == nullptr || step->stepVars().ckpt_mode == 2 || qm_cluster_int("CKPT_CLEANUP_INTERVAL", 0) <= 0)
        return;
    static const char* const who = "void QmDaemon::recordCkptFileName(Step*)";
    string path = qm_ckpt_subdir(step);
    if (path.empty())
        return;
    if (!listable(path)) {
        dprintfx(D_ALWAYS, "%s: Checkpoint file %s is not an absolute path; not recorded in the checkpoint file "
                           "list.\n",
                 step->id().data(), path.data());
        return;
    }
    string list = list_path(this);
    AsDaemonAccount as;
    take(ckpt_cleanup_lock, who);
    int fd = open(list.data(), kAppendFlags, 0644);
    if (fd < 0) {
        int e = errno;
        dprintfx(D_ALWAYS, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n", step->id().data(), list.data(),
                 kAppendFlags, e, strerror(e));
    } else {
        string line = path + "\n";
        ssize_t n = write(fd, line.data(), static_cast<size_t>(line.length()));
        if (n == static_cast<ssize_t>(line.length())) {
            dprintfx(D_CKPT, "%s: Wrote checkpoint basename, %s, to file %s.\n", step->id().data(), line.data(),
                     list.data());
        } else {
            int e = errno;
            dprintfx(D_ALWAYS, "%s: Cannot write checkpoint basename, %s, to file %s. errno=%d [%s]\n",
                     step->id().data(), line.data(), list.data(), e, strerror(e));
        }
        close(fd);
    }
    give(ckpt_cleanup_lock, who);
}

int CkptCleanupTimer::copyList(string& list, string& copy)
{
    QmDaemon* d = QmDaemon::theQmDaemon;
    take(d->ckpt_cleanup_lock, kTimerName);
    int rc = -1;
    int in = open(copy.data(), O_RDONLY);
    if (in < 0) {
        int e = errno;
        dprintfx(D_ALWAYS, "CkptFileCleanup: Cannot open file %s in mode %o. errno=%d [%s]\n", copy.data(), 0, e,
                 strerror(e));
    } else if (struct stat st; fstat(in, &st) == 0 && st.st_size == 0) {
        // Nothing kept: no list is made for it, so the next pass finds none.
        rc = 0;
        close(in);
    } else {
        int out = open(list.data(), kAppendFlags, 0644);
        if (out < 0) {
            int e = errno;
            dprintfx(D_ALWAYS, "CkptFileCleanup: Cannot open file %s in mode %o. errno=%d [%s]\n", list.data(),
                     kAppendFlags, e, strerror(e));
        } else {
            char buf[256];
            rc = 0;
            for (;;) {
                ssize_t n = read(in, buf, sizeof buf);
                if (n < 0) {
                    int e = errno;
                    dprintfx(D_ALWAYS, "Error reading data from file %s. errno=%d [%s]\n", copy.data(), e,
                             strerror(e));
                    rc = -1;
                }
                if (n <= 0)
                    break;
                ssize_t w = write(out, buf, static_cast<size_t>(n));
                if (w != n) {
                    int e = errno;
                    dprintfx(D_ALWAYS, "Error writing data to file %s. errno=%d [%s]\n", list.data(), e,
                             strerror(e));
                    rc = -1;
                    break;
                }
            }
            close(out);
        }
        close(in);
    }
    give(d->ckpt_cleanup_lock, kTimerName);
    return rc;
}

void CkptCleanupTimer::IntervalAction()
{
    QmDaemon* d = QmDaemon::theQmDaemon;
    if (d == nullptr || d->shuttingDown)
        return;
    string program = ConfigReader::process().get("CKPT_CLEANUP_PROGRAM", "");
    if (program.empty())
        return;
    int interval = qm_cluster_int("CKPT_CLEANUP_INTERVAL", 0);
    QuorvProcess proc;
    string list = list_path(d);
    string copy = list + "_XXXXXX";
    std::string name = copy.data();
    AsDaemonAccount as;
    int made = mkstemp(&name[0]);
    if (made < 0) {
        int e = errno;
        dprintfx(D_ALWAYS, "CkptFileCleanup: cannot make a file from %s, errno = %d [%s].\n", copy.data(), e,
                 strerror(e));
        return;
    }
    close(made);
    copy = name.c_str();
    take(d->ckpt_cleanup_lock, kTimerName);
    int renamed = rename(list.data(), copy.data());
    int e = errno;
    give(d->ckpt_cleanup_lock, kTimerName);
    if (renamed != 0) {
        dprintfx(D_ALWAYS, "CkptFileCleanup: cannot rename %s to %s, errno = %d [%s].\n", list.data(), copy.data(), e,
                 strerror(e));
        unlink(copy.data());
        return;
    }
    string intervalText = string::format("%d", interval);
    char* argv[] = {const_cast<char*>(program.data()), const_cast<char*>(copy.data()),
                    const_cast<char*>(intervalText.data()), nullptr};
    int pipes[3] = {-1, -1, -1};
    bool started = false;
    if (proc.set_args(program.data(), argv, nullptr) != 0) {
        dprintfx(D_ALWAYS, "CkptFileCleanup: Error preparing arguments for checkpoint cleanup program\n");
    } else {
        proc.report_exec_failure(1);
        if (!runnable(program) || proc.open(nullptr, pipes, program.data(), argv) < 0) {
            int err = errno;
            dprintfx(D_ALWAYS, "CkptFileCleanup: Error starting checkpoint cleanup program %s, errno=%d [%s]\n",
                     program.data(), err, strerror(err));
        } else {
            started = true;
        }
    }
    if (!started) {
        // Everything goes back; the copy is kept only when that failed.
        if (copyList(list, copy) == 0)
            unlink(copy.data());
        else
            dprintfx(D_ALWAYS, "CkptFileCleanup: the entries of %s could not be put back; the file is kept.\n",
                     copy.data());
        return;
    }
    dprintfx(D_CKPT, "CkptFileCleanup: Invoked checkpoint cleanup program %s.\n", program.data());
    close(pipes[0]);
    close(pipes[1]);
    log_stderr(pipes[2]);
    close(pipes[2]);
    int status = proc.wait_for_child();
    int termsig = status & 0x7f;
    int core = status & 0x80;
    int rc = (status >> 8) & 0xff;
    dprintfx(D_CKPT,
             "CkptFileCleanup: Checkpoint cleanup program %s completed, termsig = %d, coredump = %d, retcode = %d\n",
             program.data(), termsig, core, rc);
    if (copyList(list, copy) == 0)
        unlink(copy.data());
    else
        dprintfx(D_ALWAYS, "CkptFileCleanup: the entries of %s could not be put back; the file is kept.\n",
                 copy.data());
}
