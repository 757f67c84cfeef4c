// Child processes: start, reaping on SIGCHLD and delivery of each exit to its owner.
#include "process.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "event.h"
#include "process_mgr.h"
#include "qvapi/arg_list.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/printer.h"
#include "qvapi/base/string.h"
#include "qvapi/file_desc.h"
#include "qvapi/identity.h"
#include "qvapi/thread.h"

extern char** environ;

// pid is -1 before a start and after a failed one. status and usage are filled in by reap(), while
// done is set later, at the end of ProcessMgr::post(), so an ended process counts as running until
// its delivery is over.
struct Process::Impl {
    int pid = -1;
    int status = 0;
    int done = 0;
    int has_identity = 0;
    int uid = -1;
    int gid = -1;
    std::vector<gid_t> groups;
    // Not owned: the event must outlive the delivery of the exit.
    Event* exit_event = nullptr;
    struct rusage usage = {};
    int child_fds[3] = {-2, -2, -2};   // -2: keep the parent's, -1: /dev/null
    bool report_exec = false;          // a failed exec is the start's own failure
};

namespace {

// Guards the maps and sets below. A started process is in g_live, moves to g_delivering under one
// hold of the lock when reaped, and leaves that when its delivery ends, so the destructor can tell
// at which stage it is.
std::mutex g_reg;
std::condition_variable g_reg_cv;
std::map<pid_t, Process*> g_live;       // started and not yet reaped
std::set<pid_t> g_orphans;              // children whose object was deleted before their end
// The value is the delivering thread, which lets the destructor tell a deletion from inside the
// hook from one on another thread, which has to wait.
std::map<Process*, std::thread::id> g_delivering;
std::set<Process*> g_deleted_in_delivery;   // deleted by its own terminated() hook

ProcessMgr g_default_mgr;

char* dup_text(const char* s) {
    size_t n = std::strlen(s);
    char* c = new char[n + 1];
    std::memcpy(c, s, n + 1);
    return c;
}

char** dup_vector(char* const v[]) {
    if (!v) return nullptr;
    int n = 0;
    while (v[n]) ++n;
    char** c = new char*[n + 1];
    for (int i = 0; i < n; ++i) c[i] = dup_text(v[i]);
    c[n] = nullptr;
    return c;
}

void free_vector(char** v) {
    if (!v) return;
    for (int i = 0; v[i]; ++i) delete[] v[i];
    delete[] v;
}

void free_args(ProcessArgs* a) {
    if (!a) return;
    delete[] a->path;
    free_vector(a->argv);
    free_vector(a->envp);
    delete a;
}

// Writes straight to descriptor 2, because stdio buffers copied by the fork may hold the parent's
// unwritten text.
void child_write(const char* text) {
    ssize_t rc = write(2, text, std::strlen(text));
    (void)rc;
}

// In the child, before anything of the caller runs: default signal handling, descriptors,
// identity. Ends the child on a failed identity switch.
void child_setup(Process::Impl* m) {
    // Ignored signals and the signal mask survive an exec, and the parent's handlers would still
    // run before it, so both are reset here.
    const int sigs[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2,
                        SIGCONT, SIGTSTP, SIGALRM, SIGPIPE};
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int s : sigs) sigaction(s, &sa, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    for (int i = 0; i < 3; ++i) {
        int fd = m->child_fds[i];
        if (fd == -2) continue;
        if (fd == -1) {
            int n = ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
            // open() gives the lowest free number, so n is already i if that slot was closed;
            // closing it then would undo the work.
            if (n >= 0 && n != i) {
                dup2(n, i);
                close(n);
            }
        } else if (fd == i) {
            // dup2() onto the same number does nothing and would leave close-on-exec set, so the
            // flag is cleared by hand. In the other cases dup2() makes a copy without it.
            fcntl(i, F_SETFD, 0);
        } else {
            dup2(fd, i);
        }
    }
    if (m->has_identity) {
        int error = 0;
        if (qv_apply_pcred(m->uid, m->gid, m->groups.data(), static_cast<int>(m->groups.size()),
                           &error) != 0) {
            char msg[128];
            int n = snprintf(msg, sizeof(msg), "Error: cannot set user to uid %d gid %d. errno = %d\n",
                             m->uid, m->gid, error);
            (void)n;
            child_write(msg);
            _exit(255);
        }
    }
}

// Collect ended children; called with g_reg held. Returns the processes to deliver.
void reap(std::vector<Process*>& ended) {
    for (auto it = g_live.begin(); it != g_live.end();) {
        int st = 0;
        struct rusage ru = {};
        // Each child is asked for by its own pid, not with -1, so children started by other means
        // keep their status for whoever waits for them.
        pid_t r = wait4(it->first, &st, WNOHANG, &ru);
        if (r == it->first || (r < 0 && errno == ECHILD)) {
            Process* p = it->second;
            // ECHILD means that the child was already collected elsewhere; its status is lost, and
            // 0 is recorded so that the owner still gets a delivery.
            p->lib_->status = r == it->first ? st : 0;
            p->lib_->usage = ru;
            g_delivering[p] = std::this_thread::get_id();
            ended.push_back(p);
            it = g_live.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = g_orphans.begin(); it != g_orphans.end();) {
        int st = 0;
        pid_t r = waitpid(*it, &st, WNOHANG);
        if (r == *it || (r < 0 && errno == ECHILD))
            it = g_orphans.erase(it);
        else
            ++it;
    }
}

// Call without g_reg held: post() takes it, and the terminated() hook may delete the process,
// whose destructor takes it as well.
void deliver(std::vector<Process*>& ended) {
    ProcessMgr* mgr = ProcessMgr::theProcessMgr ? ProcessMgr::theProcessMgr : &g_default_mgr;
    for (Process* p : ended) mgr->post(p);
}

// Fork with the child registered before anyone can reap it.
int do_fork(ProcessMgr* mgr, Process* p, bool exec) {
    mgr->lock();
    Process::Impl* m = p->lib_;
    if (m->has_identity) {
        // The groups are looked up before the fork, because database lookups in the child of a
        // threaded program could block on a lock that another thread held. A failed lookup leaves
        // the list empty.
        m->groups.assign(1024, 0);
        int n = qv_user_groups(m->uid, m->gid, m->groups.data(), 1024);
        m->groups.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    // A failed exec writes its errno into a close-on-exec pipe; a successful exec closes it.
    int report[2] = {-1, -1};
    if (exec && m->report_exec && pipe2(report, O_CLOEXEC) != 0) {
        int e = errno;
        m->pid = -1;
        errno = e;
        return -e;
    }
    // The child inherits this lock as held, so the hooks it runs, initialize() among them, must
    // not call methods that take g_reg, such as running() or kill().
    std::unique_lock<std::mutex> lk(g_reg);
    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        m->pid = -1;
        if (report[0] >= 0) {
            close(report[0]);
            close(report[1]);
        }
        errno = e;
        return -e;
    }
    if (pid == 0) {
        child_setup(m);
        if (p->initialize() < 0) {
            p->init_failure();
            _exit(255);
        }
        // For fork() the child returns to the caller with 0, while the parent gets the pid from
        // the same call.
        if (!exec) return 0;
        // Nothing of the parent's logging reaches the program.
        Printer::offInChild();
        if (p->args && p->args->envp) environ = p->args->envp;
        p->execIt();
        // Saved before exec_failure(), which may change errno.
        int exec_errno = errno;
        p->exec_failure();
        if (report[1] >= 0) {
            ssize_t w = write(report[1], &exec_errno, sizeof(exec_errno));
            (void)w;
        }
        _exit(127);
    }
    m->pid = pid;
    m->done = 0;
    m->status = 0;
    g_live[pid] = p;
    if (report[0] < 0) return pid;
    // The read below blocks until the child's exec, so the registry is freed for other threads
    // meanwhile.
    lk.unlock();
    // The parent's copy of the write end must go, or the read would never see end of file.
    close(report[1]);
    int exec_errno = 0;
    ssize_t got;
    do {
        got = read(report[0], &exec_errno, sizeof(exec_errno));
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    // A full int means a failed exec. A successful exec gives 0 bytes, and so does a child that
    // ended earlier with 255 in its setup: that start returns the pid and the 255 arrives as a
    // normal exit.
    if (got != static_cast<ssize_t>(sizeof(exec_errno))) return pid;
    // The exec failed: the child is ending; reap it here so nobody is told of its exit.
    lk.lock();
    // The lock was released during the read, so another thread may have reaped the child already;
    // it is waited for here just when it is still registered to p.
    auto it = g_live.find(pid);
    if (it != g_live.end() && it->second == p) {
        g_live.erase(it);
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    }
    m->pid = -1;
    if (exec_errno <= 0) exec_errno = ENOEXEC;
    errno = exec_errno;
    return -exec_errno;
}

}  // namespace

ProcessMgr* ProcessMgr::theProcessMgr = &g_default_mgr;

// Returns the pid, or a negated errno that spawnv() turns into -1 and errno: -2 becomes errno 2.
int ProcessMgr::spawn(Process* p) { return do_fork(this, p, true); }

int ProcessMgr::fork(Process* p) { return do_fork(this, p, false); }

void ProcessMgr::post(Process* p) {
    // The owner's hook first, so whoever waits for the exit finds its work done. The hook
    // may delete the process; then nothing more of it is touched.
    p->terminated();
    Event* ev = nullptr;
    int status = 0;
    {
        std::lock_guard<std::mutex> lk(g_reg);
        // If the hook deleted the process, its destructor left this mark. From here p serves as a
        // key and is not dereferenced.
        if (g_deleted_in_delivery.erase(p)) {
            g_delivering.erase(p);
            g_reg_cv.notify_all();
            return;
        }
        ev = p->lib_->exit_event;
        status = p->lib_->status;
    }
    if (ev) {
        ev->lock.p();
        // An event that is already posted keeps its earlier code; ev->lock makes the test and the
        // post one step.
        if (!ev->posted) ev->do_post(status);
        ev->lock.v();
    }
    std::lock_guard<std::mutex> lk(g_reg);
    // Last, so that wait_for_child() returns after the hook and the event. Once the entry is
    // erased and the lock released, a waiting destructor may free p.
    p->lib_->done = 1;
    g_delivering.erase(p);
    g_reg_cv.notify_all();
}

// Several exits can be merged into one SIGCHLD, so all live children are checked each time. The
// lock is dropped before the hooks run.
void Process::handle(int) {
    std::vector<Process*> ended;
    {
        std::lock_guard<std::mutex> lk(g_reg);
        reap(ended);
    }
    deliver(ended);
}

Process::Process() : args(nullptr), lib_(new Impl) {}

Process::~Process() {
    {
        std::unique_lock<std::mutex> lk(g_reg);
        if (lib_->pid > 0) {
            auto it = g_live.find(lib_->pid);
            if (it != g_live.end() && it->second == this) {
                g_live.erase(it);
                g_orphans.insert(lib_->pid);   // reaped later, delivered to nobody
            }
        }
        // A delivery on another thread finishes before the object goes.
        g_reg_cv.wait(lk, [this] {
            auto d = g_delivering.find(this);
            return d == g_delivering.end() || d->second == std::this_thread::get_id();
        });
        // After the wait an entry can belong only to this thread, so the object is being deleted
        // from its own hook and post() must be told.
        if (g_delivering.count(this)) g_deleted_in_delivery.insert(this);
    }
    free_args(args);
    delete lib_;
}

int Process::set_args(const ArgList& list) {
    if (list.count() == 0) return EINVAL;
    free_args(args);
    args = new ProcessArgs;
    args->path = dup_text(list[0]);
    args->argv = dup_vector(list.argv());
    args->envp = nullptr;
    return 0;
}

// Copies everything, so the caller's arrays may go afterwards. A null argv becomes the path alone,
// and a null envp stays null, which keeps the inherited environment. The error is returned as
// EINVAL, not through errno.
int Process::set_args(const char* path, char* const argv[], char* const envp[]) {
    if (!path) return EINVAL;
    free_args(args);
    args = new ProcessArgs;
    args->path = dup_text(path);
    if (argv) {
        args->argv = dup_vector(argv);
    } else {
        args->argv = new char*[2];
        args->argv[0] = dup_text(path);
        args->argv[1] = nullptr;
    }
    args->envp = dup_vector(envp);
    return 0;
}

void Process::set_identity(int uid, int gid) {
    lib_->has_identity = 1;
    lib_->uid = uid;
    lib_->gid = gid;
}

int Process::spawnv() {
    if (!args) {
        errno = EINVAL;
        return -1;
    }
    ProcessMgr* mgr = ProcessMgr::theProcessMgr ? ProcessMgr::theProcessMgr : &g_default_mgr;
    int rc = mgr->spawn(this);
    if (rc < 0) {
        errno = -rc;
        return -1;
    }
    return rc;
}

int Process::spawnve(Event* exitEvent, int nfds, const int* fds, const char* path,
                     char* const argv[], char* const envp[]) {
    if (set_args(path, argv, envp) != 0) {
        errno = EINVAL;
        return -1;
    }
    lib_->exit_event = exitEvent;
    // Slots without a given descriptor keep the parent's: nfds 1 with fds {7} gives 7, -2, -2.
    for (int i = 0; i < 3; ++i) lib_->child_fds[i] = (fds && i < nfds) ? fds[i] : -2;
    return spawnv();
}

// On success the caller owns three ends: pipes[0] writes to the child's input, pipes[1] and
// pipes[2] read its output and errors. On failure all ends are closed and pipes is untouched.
int Process::open(Event* exitEvent, int pipes[3], const char* path, char* const argv[]) {
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    // Close-on-exec keeps the spare ends out of the program; if it held the write end of its own
    // input, it would never read end of file.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        int e = errno;
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            if (fd >= 0) close(fd);
        errno = e;
        return -1;
    }
    int fds[3] = {in[0], out[1], err[1]};
    int rc = spawnve(exitEvent, 3, fds, path, argv, nullptr);
    int e = errno;
    // The parent drops the child's ends, or its reads would not end when the child exits.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc < 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        errno = e;
        return -1;
    }
    pipes[0] = in[1];
    pipes[1] = out[0];
    pipes[2] = err[0];
    return rc;
}

void Process::report_exec_failure(int on) { lib_->report_exec = on != 0; }

int Process::kill(int sig) {
    std::lock_guard<std::mutex> lk(g_reg);
    // A pid cannot be reused until its child is reaped, and reaping needs g_reg, so a signal sent
    // under the lock to a pid in g_live cannot hit a stranger.
    if (lib_->pid <= 0 || lib_->done || g_live.find(lib_->pid) == g_live.end()) return -1;
    return ::kill(lib_->pid, sig);
}

// Returns the raw wait status, so exit code 3 comes back as 768 and needs WEXITSTATUS; -1 means
// that no child was started. While waiting it may also deliver the exits of other processes.
int Process::wait_for_child() {
    Thread::ControlYield yield;
    std::unique_lock<std::mutex> lk(g_reg);
    if (lib_->pid <= 0) return -1;
    while (!lib_->done) {
        // Reap here too, so a wait never depends on SIGCHLD being dispatched (a
        // single-threaded program waiting on its dispatcher thread).
        std::vector<Process*> ended;
        reap(ended);
        if (!ended.empty()) {
            lk.unlock();
            deliver(ended);
            lk.lock();
            continue;
        }
        // Wakes at the end of a delivery, or after 20 ms to look for ended children again.
        g_reg_cv.wait_for(lk, std::chrono::milliseconds(20));
    }
    return lib_->status;
}

int Process::pid() const { return lib_->pid; }

int Process::running() const {
    std::lock_guard<std::mutex> lk(g_reg);
    return lib_->pid > 0 && !lib_->done;
}

int Process::wait_status() const {
    std::lock_guard<std::mutex> lk(g_reg);
    return lib_->status;
}

struct rusage Process::usage() const {
    std::lock_guard<std::mutex> lk(g_reg);
    return lib_->usage;
}

int Process::set_up_fds(int count, FileDesc** fds) {
    if (count <= 0 || fds == nullptr) return 0;
    if (count > 3) count = 3;
    // Copies above 2 first, so that a descriptor already sitting at 0..2 is not lost.
    int tmp[3] = {-1, -1, -1};
    // With descriptors 1 and 0 wanted at 0 and 1, copies go to, say, 3 and 4 and then down; a
    // direct dup2(1, 0) would destroy the second source. A missing entry gets /dev/null.
    for (int i = 0; i < count; ++i) {
        int src = fds[i] != nullptr ? fds[i]->fd() : -1;
        if (src < 0) {
            src = ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
            if (src < 0) return -1;
            tmp[i] = fcntl(src, F_DUPFD, 3);
            close(src);
        } else {
            tmp[i] = fcntl(src, F_DUPFD, 3);
        }
        if (tmp[i] < 0) return -1;
    }
    for (int i = 0; i < count; ++i) {
        if (dup2(tmp[i], i) < 0) return -1;
        close(tmp[i]);
    }
    return 0;
}

// Reads to end of file, so it blocks while a writer still has the pipe open. A read error returns
// -1 and leaves text unchanged.
int Process::reportStdErr(int desc, const char* title, int flag, string& text) {
    std::string all;
    char buf[4096];
    for (;;) {
        ssize_t n = read(desc, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        all.append(buf, static_cast<size_t>(n));
    }
    // c_str() stops at the first zero byte, so text may gain fewer bytes than the returned count.
    text += all.c_str();
    if (flag) {
        size_t start = 0;
        // A final newline adds no empty line: "a\n" logs one line, because start is then 2, the
        // size.
        while (start < all.size()) {
            size_t nl = all.find('\n', start);
            size_t end = nl == std::string::npos ? all.size() : nl;
            dprintfx(D_ALWAYS, "%s: %.*s\n", title != nullptr ? title : "", static_cast<int>(end - start),
                     all.c_str() + start);
            start = end + 1;
        }
    }
    return static_cast<int>(all.size());
}
