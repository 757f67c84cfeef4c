// Threads, the control token, origin records and signal delivery.
#include "qvapi/thread.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "qvapi/base/dprintf.h"
#include "thread_internal.h"

namespace {

// Runs detached threads that each carry a thread-local Thread record, passes a process-wide
// control token between them, and moves signal work out of signal handlers. A start reserves a
// place in the running count, then thread_main builds the record, runs the body and gives the
// place back. The token is a mutex plus a per-thread flag, so taking it twice or releasing it
// unheld does nothing. For signals, note_signal sets a flag and writes to a pipe, and
// dispatch_signals later calls the registered handlers in ordinary thread context.
const char* const kStartLabel =
    "static int Thread::start(ThreadAttrs&, void (*)(void*, void*), void*, void*, int, char*)";

class Record : public Thread {
public:
    Record(int number, const char* name) : Thread(number, name) {}
};

class OriginThread : public Thread {
public:
    // Number -1 marks a record whose thread was not numbered by start, which counts from 1.
    OriginThread() : Thread(-1, "main") {}
};

// When set, registering a handler starts no signal thread, so the program has to call
// dispatch_signals itself.
std::atomic<int> g_single{0};

// Thread accounting.
std::mutex g_count_mu;
std::condition_variable g_count_cv;
// Guarded by g_count_mu. It covers a thread from before its creation until its record is
// destroyed.
int g_running = 0;
int g_started = 0;      // successful starts
int g_entered = 0;      // started threads that reached their body
int g_limit = 512;
int g_next_number = 1;

// Control token. The waiters are counted and every take is numbered, so that a holder that
// runs long can hand the token to a waiting thread (Thread::shareControl).
std::mutex g_control;
// A flag, not a depth: however often a thread asked for the token, one loseControl releases it.
thread_local int tl_holds_control = 0;
std::atomic<int> g_control_waiters{0};
// Only compared for equality, so wrapping around does no harm.
std::atomic<unsigned> g_control_takes{0};
thread_local std::chrono::steady_clock::time_point tl_control_since;
// How long a holder keeps the token while another thread waits for it.
const std::chrono::microseconds kControlSlice(2000);
// How long a holder that hands the token over waits for a waiter to take it.
const std::chrono::microseconds kHandOverWait(1000);

// Per-thread records.
thread_local Thread* tl_self = nullptr;
// Destroyed when its thread exits; tl_self points at the same record.
thread_local std::unique_ptr<Thread> tl_foreign;   // record of a thread not started here

// Signals.
const int kMaxSig = 65;
// One flag per signal, so repeats that arrive before a dispatch merge into one handler call.
std::atomic<int> g_pending[kMaxSig];
// Guards the handler table, the registration counts, the creation of the pipe and g_signal_thread.
std::mutex g_sig_mu;
Thread::SignalHandler g_handlers[kMaxSig];
int g_registrations[kMaxSig];
int g_pipe[2] = {-1, -1};
bool g_signal_thread = false;

pid_t current_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void note_signal(int sig) {
    // This runs inside whatever code the signal interrupted, which may be about to read errno, so
    // write must not change it.
    int saved = errno;
    // The flag is set before the byte is written, so a reader woken by the byte finds it.
    if (sig > 0 && sig < kMaxSig) g_pending[sig].store(1);
    if (g_pipe[1] >= 0) {
        char b = static_cast<char>(sig);
        // If the pipe is full the byte is dropped, but the pipe is then readable anyway and the
        // flag is already set.
        ssize_t rc = write(g_pipe[1], &b, 1);
        (void)rc;
    }
    errno = saved;
}

// Called with g_sig_mu held.
int ensure_pipe() {
    if (g_pipe[0] >= 0) return 0;
    int fds[2];
    // Non-blocking on both ends: the signal handler must not stall on a full pipe, and the drain
    // loop in dispatch_signals must end on an empty one.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -errno;
    g_pipe[0] = fds[0];
    g_pipe[1] = fds[1];
    return 0;
}

void* signal_thread_main(void*) {
    Thread::self();      // make this thread's record
    pthread_setname_np(pthread_self(), "qv-signals");
    for (;;) {
        struct pollfd pfd;
        pfd.fd = g_pipe[0];
        pfd.events = POLLIN;
        pfd.revents = 0;
        int rc = poll(&pfd, 1, -1);
        if (rc < 0 && errno != EINTR) break;
        Thread::dispatch_signals();
    }
    return nullptr;
}

struct StartArgs {
    Thread::Body body;
    void* a1;
    void* a2;
    int number;
    char name[32];
};

void* thread_main(void* p) {
    // The new thread owns the arguments from here on; start deletes them only if the thread could
    // not be created.
    std::unique_ptr<StartArgs> args(static_cast<StartArgs*>(p));
    Thread::block_signals();
    // Built here and not in start, because the Thread constructor records the id of the thread
    // that calls it.
    std::unique_ptr<Record> rec(new Record(args->number, args->name));
    tl_self = rec.get();
    pthread_setname_np(pthread_self(), args->name);
    {
        std::lock_guard<std::mutex> lk(g_count_mu);
        ++g_entered;
        g_count_cv.notify_all();
    }
    args->body(args->a1, args->a2);
    // A thread that ends holding the token would stop every other transaction.
    if (Thread::holdsControl()) Thread::loseControl();
    tl_self = nullptr;
    rec.reset();
    {
        std::lock_guard<std::mutex> lk(g_count_mu);
        // Done last, so a thread that is no longer counted has already released the token and
        // destroyed its record.
        --g_running;
        g_count_cv.notify_all();
    }
    return nullptr;
}

}  // namespace

namespace qv_thread_internal {
void set_single_threaded() { g_single.store(1); }
int single_threaded() { return g_single.load(); }
}  // namespace qv_thread_internal

struct Thread::Impl {
    pid_t tid = 0;
};

ThreadAttrs& ThreadAttrs::defaults() {
    static ThreadAttrs attrs;
    return attrs;
}

// Built on first use, so static initialisation and Thread::current share one record, whichever
// comes first.
static Thread* make_origin() {
    static OriginThread* origin = new OriginThread;   // lives as long as the process
    return origin;
}

Thread* Thread::origin_thread = make_origin();

Thread::Thread(int num, const char* nm)
    : number(num), transaction(nullptr), peer(nullptr), identity(nullptr), lib_(new Impl) {
    std::strncpy(name, nm ? nm : "", sizeof(name) - 1);
    // strncpy leaves no terminator when the source fills the space.
    name[sizeof(name) - 1] = '\0';
    lib_->tid = current_tid();
}

Thread::~Thread() { delete lib_; }

// Finds the calling thread's record, creating one on the first call from a thread that start did
// not create.
Thread* Thread::current() {
    if (tl_self) return tl_self;
    // On Linux the main thread's id equals the process id.
    if (current_tid() == getpid()) {
        tl_self = make_origin();
        return tl_self;
    }
    tl_foreign.reset(new Record(-1, "foreign"));
    tl_self = tl_foreign.get();
    return tl_self;
}

int Thread::ignore_signal(int sig) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    return sigaction(sig, &sa, nullptr) == 0 ? 0 : -errno;
}

// Returns the new thread's number, or a negative errno value. The thread is detached, so it cannot
// be joined.
int Thread::start(ThreadAttrs& attrs, Body body, void* arg1, void* arg2, int flags, char* nm) {
    int number;
    int count;
    {
        std::lock_guard<std::mutex> lk(g_count_mu);
        if (g_running >= g_limit) {
            count = g_running;
            dprintfx(D_THREAD, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                     kStartLabel, count, std::strerror(EAGAIN));
            return -EAGAIN;
        }
        // The place is taken under the same lock as the limit check; otherwise two callers could
        // both claim the last one.
        ++g_running;
        number = g_next_number++;
    }
    StartArgs* args = new StartArgs;
    args->body = body;
    args->a1 = arg1;
    args->a2 = arg2;
    args->number = number;
    std::strncpy(args->name, nm ? nm : "", sizeof(args->name) - 1);
    args->name[sizeof(args->name) - 1] = '\0';
    args->name[15] = '\0';   // the kernel keeps 15 characters of a thread name

    pthread_attr_t pa;
    pthread_attr_init(&pa);
    pthread_attr_setdetachstate(&pa, PTHREAD_CREATE_DETACHED);
    if (attrs.stack_size > 0) pthread_attr_setstacksize(&pa, attrs.stack_size);
    pthread_t tid;
    // After success args belongs to the new thread and may already be freed, so it must not be
    // touched below.
    int rc = pthread_create(&tid, &pa, thread_main, args);
    pthread_attr_destroy(&pa);
    if (rc != 0) {
        delete args;
        {
            std::lock_guard<std::mutex> lk(g_count_mu);
            --g_running;
            count = g_running;
        }
        dprintfx(D_THREAD, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                 kStartLabel, count, std::strerror(rc));
        // pthread_create returns its error code directly and does not set errno.
        return -rc;
    }
    {
        std::lock_guard<std::mutex> lk(g_count_mu);
        ++g_started;
        count = g_running;
    }
    dprintfx(D_THREAD, "%s: Allocated new thread, running thread count = %d\n", kStartLabel, count);
    return number;
}

int Thread::active_thread_count() {
    std::lock_guard<std::mutex> lk(g_count_mu);
    return g_running;
}

int Thread::thread_limit() {
    std::lock_guard<std::mutex> lk(g_count_mu);
    return g_limit;
}

// Zero or less restores 512. A lower limit refuses new starts but leaves running threads alone.
void Thread::set_thread_limit(int limit) {
    std::lock_guard<std::mutex> lk(g_count_mu);
    g_limit = limit > 0 ? limit : 512;
}

void Thread::synchronize() {
    ControlYield yield;
    std::unique_lock<std::mutex> lk(g_count_mu);
    // A new thread can enter its body before start has counted it in g_started, so g_entered may
    // briefly be ahead.
    g_count_cv.wait(lk, [] { return g_entered >= g_started; });
}

// Returns 1 if this call took the token and 0 if the thread already had it, so a nested caller can
// tell whether releasing is its job.
int Thread::gainControl() {
    if (tl_holds_control) return 0;
    // An uncontended take skips the waiter count, which would otherwise make shareControl see a
    // waiter.
    if (!g_control.try_lock()) {
        g_control_waiters.fetch_add(1);
        g_control.lock();
        g_control_waiters.fetch_sub(1);
    }
    g_control_takes.fetch_add(1, std::memory_order_relaxed);
    tl_holds_control = 1;
    tl_control_since = std::chrono::steady_clock::now();
    return 1;
}

// Lets a long-running holder give way once its slice is over. A result of 1 means other threads
// may have run with the token, so state it protects may have changed.
int Thread::shareControl() {
    if (!tl_holds_control || g_control_waiters.load(std::memory_order_relaxed) == 0) return 0;
    auto now = std::chrono::steady_clock::now();
    if (now - tl_control_since < kControlSlice) return 0;
    // Read before the unlock, or a quick waiter's take would be missed. If it reads 7, the waiter
    // makes it 8 and the loop ends, then gainControl makes it 9.
    unsigned takes = g_control_takes.load();
    loseControl();
    // A mutex lets the thread that unlocks it take it again before the woken waiter runs:
    // wait (briefly) until some other thread has taken it.
    auto until = now + kHandOverWait;
    while (g_control_takes.load() == takes && g_control_waiters.load() > 0 &&
           std::chrono::steady_clock::now() < until)
        sched_yield();
    // Blocks until the token is free again, so the caller holds it on return either way.
    gainControl();
    return 1;
}

int Thread::loseControl() {
    if (!tl_holds_control) return 0;
    tl_holds_control = 0;
    g_control.unlock();
    return 1;
}

int Thread::holdsControl() { return tl_holds_control; }

int Thread::register_signal_handler(int sig, SignalHandler h) {
    if (sig <= 0 || sig >= kMaxSig || sig == SIGKILL || sig == SIGSTOP) return -EINVAL;
    bool start_thread = false;
    {
        std::lock_guard<std::mutex> lk(g_sig_mu);
        int rc = ensure_pipe();
        if (rc < 0) return rc;
        // Stored before sigaction, so a signal that arrives at once already finds its handler.
        g_handlers[sig] = h;
        ++g_registrations[sig];
        struct sigaction sa;
        std::memset(&sa, 0, sizeof(sa));
        sa.sa_handler = note_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART | (sig == SIGCHLD ? SA_NOCLDSTOP : 0);
        if (sigaction(sig, &sa, nullptr) != 0) return -errno;
        if (!g_single.load() && !g_signal_thread) {
            // Claimed under the lock so that two registrations cannot both start the thread; a
            // failed creation clears it so a later registration tries again.
            g_signal_thread = true;
            start_thread = true;
        }
    }
    if (start_thread) {
        pthread_attr_t pa;
        pthread_attr_init(&pa);
        pthread_attr_setdetachstate(&pa, PTHREAD_CREATE_DETACHED);
        pthread_t tid;
        int rc = pthread_create(&tid, &pa, signal_thread_main, nullptr);
        pthread_attr_destroy(&pa);
        if (rc != 0) {
            std::lock_guard<std::mutex> lk(g_sig_mu);
            g_signal_thread = false;
            return -rc;
        }
    }
    return 0;
}

Thread::SignalHandler Thread::signal_handler(int sig) {
    if (sig <= 0 || sig >= kMaxSig) return nullptr;
    std::lock_guard<std::mutex> lk(g_sig_mu);
    return g_handlers[sig];
}

int Thread::signal_registrations(int sig) {
    if (sig <= 0 || sig >= kMaxSig) return 0;
    std::lock_guard<std::mutex> lk(g_sig_mu);
    return g_registrations[sig];
}

// Affects the calling thread and threads it creates later, which inherit the mask; these signals
// are then delivered to threads that leave them open.
void Thread::block_signals() {
    sigset_t set;
    sigemptyset(&set);
    const int sigs[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2,
                        SIGCONT, SIGTSTP, SIGALRM};
    for (int s : sigs) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Gives a poll loop something to wait on: when it is readable, call dispatch_signals. It is -1 if
// the pipe cannot be made.
int Thread::signal_fd() {
    std::lock_guard<std::mutex> lk(g_sig_mu);
    ensure_pipe();
    return g_pipe[0];
}

int Thread::dispatch_signals() {
    if (g_pipe[0] >= 0) {
        char buf[64];
        // Drained before the flags are read, so a signal arriving later leaves its byte and wakes
        // the next poll. The other order could swallow that wake-up.
        while (read(g_pipe[0], buf, sizeof(buf)) > 0) {
        }
    }
    int handled = 0;
    for (int sig = 1; sig < kMaxSig; ++sig) {
        // Reads and clears in one step, so a signal raised while its handler runs is kept for the
        // next dispatch.
        if (g_pending[sig].exchange(0) == 0) continue;
        SignalHandler h;
        {
            std::lock_guard<std::mutex> lk(g_sig_mu);
            // Copied so that the handler runs without the lock and may itself register handlers.
            h = g_handlers[sig];
        }
        if (h) {
            h(sig);
            ++handled;
        }
    }
    return handled;
}
