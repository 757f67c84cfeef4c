// The single-threaded dispatcher (the starter): one thread runs descriptor callbacks, timer
// callbacks, signal handlers and child exits one at a time. Descriptor and timer callbacks
// run holding the configuration lock shared; signal handlers (SIGHUP takes that lock
// exclusively) and child exits run without it.
#ifndef QVAPI_DISPATCHER_H
#define QVAPI_DISPATCHER_H

class SingleThread {
public:
    typedef void (*FdCallback)(void* data);

    // This process runs on the dispatcher: no timer thread and no signal thread are started.
    // Call before the first signal registration or timer. dispatcher() calls it too.
    static void enable();
    static int enabled();

    // One call of cb(data) the next time fd is readable (or at end of file or error); the
    // registration is then gone, and the callback registers again for more. Registering a
    // descriptor again replaces its callback. 0, or -1 for a negative fd.
    static int register_fd(int fd, FdCallback cb, void* data);
    static int unregister_fd(int fd);
    static int registered_fds();

    // Run until stop() (from a callback or a handler). Returns 0.
    static int dispatcher();
    static void stop();
    static int running();
};

#endif
