// Threads of the library: starting them, the process's control token, the per-thread
// origin record (current transaction, peer machine and peer identity) and signal delivery.
//
// Control token: one process-wide mutex. gainControl() takes it (a thread that already holds
// it keeps it), loseControl() gives it up (a thread that does not hold it does nothing).
// Ordinary transactions run holding it, which serialises them; a thread that waits on the
// network, a child or a timer gives it up meanwhile (Thread::ControlYield).
//
// Signals: register_signal_handler(sig, h) installs a small handler that only notes the
// signal and writes one byte to the process's signal pipe. The handlers registered here run
// on one thread: the signal thread (started on the first registration) in a threaded daemon,
// the dispatcher thread in a single-threaded program (SingleThread::enable()). Threads started
// with Thread::start, the timer thread and the signal pipe reader block the dispatchable
// signals, so their system calls are not interrupted; a signal that reaches any other thread
// is forwarded through the pipe all the same, never lost.
#ifndef QVAPI_THREAD_H
#define QVAPI_THREAD_H

#include <cstddef>

class TransAction;
class Machine;
class PeerIdentity;

struct ThreadAttrs {
    ThreadAttrs() : detached(1), stack_size(0) {}
    int detached;          // 1: nobody joins the thread (the only kind the daemons start)
    size_t stack_size;     // 0: the system's default
    static ThreadAttrs& defaults();
};

class Thread {
public:
    typedef void (*Body)(void*, void*);
    typedef void (*SignalHandler)(int);

    // The record of the process's first thread. Its current() gives the record of the
    // calling thread, made on first use for threads the library did not start.
    static Thread* origin_thread;

    virtual ~Thread();
    virtual Thread* current();
    // Give the signal a disposition of "ignore" for the whole process (SIGPIPE): 0 or -errno.
    virtual int ignore_signal(int sig);

    static Thread* self() { return origin_thread->current(); }

    // Start body(arg1, arg2) on a new thread named name. Returns the thread number (>= 0,
    // shown as "TI-%d") or a negative errno: -EAGAIN when THREAD_LIMIT threads are running.
    // (-99, "deferred", is never returned by this implementation.) Traced under D_THREAD.
    static int start(ThreadAttrs& attrs, Body body, void* arg1, void* arg2, int flags, char* name);
    static int active_thread_count();      // threads started here and not yet ended
    static int thread_limit();             // THREAD_LIMIT, 512 unless set
    static void set_thread_limit(int limit);
    // Wait until every thread started so far has begun running its body.
    static void synchronize();

    static int gainControl();              // 1 when taken now, 0 when already held
    static int loseControl();              // 1 when given up now, 0 when not held
    static int holdsControl();
    // Called by a holder at points where it could wait (I/O that completed at once): when
    // another thread waits for the token and the caller has held it for more than a short
    // slice, the token goes to that thread and the caller takes it back after it. 1 when it
    // was handed over, 0 when the caller kept it.
    static int shareControl();

    // Register h as the handler of sig (replacing an earlier one); 0 or -errno.
    static int register_signal_handler(int sig, SignalHandler h);
    static SignalHandler signal_handler(int sig);
    static int signal_registrations(int sig);    // how often sig was registered
    // Block the dispatchable signals in the calling thread.
    static void block_signals();
    // Read end of the signal pipe, and the step that runs the handlers of every signal that
    // arrived (used by the single-threaded dispatcher). Returns the number of signals handled.
    static int signal_fd();
    static int dispatch_signals();

    // Gives up the control token for the lifetime of the object when the thread holds it,
    // and takes it again afterwards. Used around every wait on the network, a child or time.
    class ControlYield {
    public:
        ControlYield() : had_(Thread::holdsControl()) { if (had_) Thread::loseControl(); }
        ~ControlYield() { if (had_) Thread::gainControl(); }
    private:
        ControlYield(const ControlYield&);
        ControlYield& operator=(const ControlYield&);
        int had_;
    };

    // The thread's origin record. Filled by the receiving dispatcher (peer, identity) and by
    // the transaction driver (transaction); none of them is owned by the record.
    int number;                     // -1 for the first thread and threads not started here
    char name[32];
    TransAction* transaction;       // the transaction the thread runs now, or null
    Machine* peer;                  // the machine that sent it, or null
    const PeerIdentity* identity;   // the connection's authenticated identity, or null

    void set_origin(TransAction* t, Machine* m, const PeerIdentity* id) {
        transaction = t; peer = m; identity = id;
    }
    void clear_origin() { set_origin(0, 0, 0); }

    struct Impl;
    Impl* lib_;

protected:
    Thread(int number, const char* name);

private:
    Thread(const Thread&);
    Thread& operator=(const Thread&);
};

#endif
