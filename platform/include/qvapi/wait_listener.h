// The listener a command opens at this machine's address while it waits for records sent to
// it (checkpoint progress, spool-move results): one thread accepts, and each connection is
// served on a thread of its own by the commands registered in the process.
#ifndef QVAPI_WAIT_LISTENER_H
#define QVAPI_WAIT_LISTENER_H

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "listen.h"
#include "qvapi/socket.h"

class QvNetProcess;

class QvWaitListener {
public:
    QvWaitListener() = default;
    QvWaitListener(const QvWaitListener&) = delete;
    QvWaitListener& operator=(const QvWaitListener&) = delete;
    ~QvWaitListener() { stop(); }

    // Listens on a free port at this machine's address (its sender identity's machine, else the
    // local host name). False when it cannot.
    bool listen();
    int port() const { return info_.port; }
    // Starts accepting; each connection is served by process over TCP.
    void start(QvNetProcess* process);
    // Stops accepting, closes the listener and waits until every connection taken is served.
    void stop();

private:
    InetSocket socket_;
    InetListenInfo info_;
    std::thread acceptor_;
    std::vector<std::thread> servers_;
    std::mutex serversLock_;
    std::atomic<bool> closing_{false};
    bool stopped_ = false;
};

#endif
