// The single-threaded daemon framework (the starter): NetProcess::main with the same hook
// order as every daemon, on the library's single-threaded dispatcher. No listener, timer or
// signal thread is started; descriptor callbacks, timers, child exits and the signal hooks
// all run one at a time on the thread that calls SingleThread::dispatcher() (the daemon's
// startThreads ends in it). main returns once the dispatcher has stopped.
//
// Signals: registerSingleSignal(sig) registers the framework's handler, which runs on the
// dispatcher thread and calls the matching sigQuit ... sigPipe entry; each entry calls the
// daemon's handleSig* hook.
//
// The log: init_log opens the daemon's log file with mode 0640, never through a symbolic
// link, and writes it only when it is a regular file owned by the daemon account
// (GyrfalUid); an empty log name means no log file.
#ifndef QVAPI_SINGLE_NET_PROCESS_H
#define QVAPI_SINGLE_NET_PROCESS_H

#include <sys/types.h>

#include "net_process.h"

class QvSingleNetProcess : public QvNetProcess {
public:
    explicit QvSingleNetProcess(int type);
    ~QvSingleNetProcess() override;

    int main(int argc, char** argv) override;
    // Ends the dispatcher and lets main return with status.
    void exit(int status) override;
    void init_log() override;

    // The single-threaded framework's signal entries (dispatcher thread).
    virtual void sigQuit() { handleSigquit(); }
    virtual void sigInt() { handleSigint(); }
    virtual void sigTerm() { handleSigterm(); }
    virtual void sigHup() { handleSighup(); }
    virtual void sigTstp() { handleSigtstp(); }
    virtual void sigUsr1() { handleSigusr1(); }
    virtual void sigUsr2() { handleSigusr2(); }
    virtual void sigCont() { handleSigcont(); }
    virtual void sigPipe() { handleSigpipe(); }

    // Registers the framework's handler for signo (0 or -errno).
    int registerSingleSignal(int signo);

    static QvSingleNetProcess* theSingleNetProcess;

    // State the daemon keeps in the framework (filled by the daemon, read by the framework).
    string daemon_user_name;     // the daemon account (init_userid)
    string daemon_group_name;
    string daemon_home;
    string passed_comm_dir;      // the communication directory its starter was given
    pid_t start_pid;             // the process itself, recorded at construction
    pid_t start_parent;          // its parent then
};

#endif
