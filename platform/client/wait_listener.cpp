/*
 * Accepts TCP connections and serves each one on its own thread until told to stop. listen() must
 * succeed before start(), because it stores the socket's port in info_, which the serving threads
 * receive by address; stop() then ends the accept loop and waits for the servers.
 */
#include "qvapi/wait_listener.h"

#include "qvapi/base/names.h"
#include "qvapi/net_framework.h"
#include "qvapi/peer_identity.h"

bool QvWaitListener::listen()
{
    string me, address;
    QvSenderIdentity self = qv_sender_identity();
    qv_names_resolve(self.machine.length() > 0 ? self.machine.data() : qv_local_hostname(), me, address);
    if (socket_.listen(0, address.length() > 0 ? address.data() : nullptr) != 0)
        return false;
    info_.port = socket_.port();
    return true;
}

void QvWaitListener::start(QvNetProcess* process)
{
    acceptor_ = std::thread([this, process]() {
        while (!closing_.load()) {
            FileDesc* conn = socket_.accept(1);
            if (conn == nullptr)
                continue;
            std::lock_guard<std::mutex> g(serversLock_);
            servers_.emplace_back(
                [this, process, conn]() { qv_serve_connection(process, conn, &info_, PEER_TRANSPORT_TCP); });
        }
    });
}

void QvWaitListener::stop()
{
    if (stopped_)
        return;
    stopped_ = true;
    closing_.store(true);
    if (acceptor_.joinable())
        acceptor_.join();
    socket_.close();
    // The acceptor is already joined, so servers_ gains no new threads while this loop joins the
    // ones it has.
    std::lock_guard<std::mutex> g(serversLock_);
    for (std::thread& t : servers_)
        t.join();
}
