// A stand-in daemon that serves its commands on one TCP port at its machine's address and logs
// on standard output (qvtavo, qvvipd).
#ifndef QV_PEERS_MACHINE_LISTENER_H
#define QV_PEERS_MACHINE_LISTENER_H

#include <string>

#include "listen.h"
#include "net_process.h"
#include "qvapi/socket.h"

class MachineListenerProcess : public QvNetProcess {
public:
    explicit MachineListenerProcess(const char* name) : QvNetProcess(1), name_(name) {}
    const char* myName() override { return name_; }
    void set_sigs() override {}
    void init_log() override;
    void init_queues() override {}

    // Listens on port at this machine's address (127.0.0.1 when it has none) and serves each
    // connection from a thread of its own; false with errno set when it cannot. at gets the
    // address.
    bool listenAtMachine(int port, std::string& at);

private:
    static void acceptBody(void* self, void*);
    const char* name_;
    std::string threadName_;
    InetSocket sock_;
    InetListenInfo info_;
};

// Runs the process as a daemon of its machine (peer kind startd), then ends with its status.
[[noreturn]] void run_machine_listener(MachineListenerProcess& process);

#endif
