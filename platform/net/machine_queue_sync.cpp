// Synchronous sends of the single-threaded programs (the starter): no sender thread; a
// transaction is sent, and retried as its reInit asks, inside the queue call.
//
// Each attempt opens a connection of its own (Unix path or host and port, as the queue is
// addressed), writes the header and runs the transaction; a sent transaction is followed by
// the end-of-transmission command. Attempts follow each other without a pause: the caller
// waits inside the call, and the transaction's own retry limit bounds the attempts.
#include "machine_queue.h"

#include <signal.h>

#include <mutex>

#include "net_internal.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/net_framework.h"
#include "stream.h"

namespace {
const int kConnectTimeout = 5;     // seconds
const int kStreamTimeout = 120;    // seconds for each read and write of a transaction

void release(OutboundTransAction* t, const char* label)
{
    dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", label,
             t->display_ref() - 1);
    t->rel_ref(label);
}
}  // namespace

// Connects conn to the queue's peer; false (logged) when that fails.
static bool connect_peer(MachineQueue& q, OutboundTransAction* t, QvConnection& conn)
{
    QvSenderIdentity id = qv_sender_identity();
    if (q.queue_kind != MACHINE_QUEUE_PORT) {
        if (conn.connectUnix(q.path.data(), kConnectTimeout, id))
            return true;
        dprintfx(D_ALWAYS, "Machine Queue %s: %s\n", q.identity().data(), conn.error().data());
        return false;
    }
    string receiver = q.host;
    if (receiver.empty()) {
        dprintfx(D_ALWAYS, "Machine Queue %s: no destination machine.\n", q.identity().data());
        return false;
    }
    string official, address;
    qv_names_resolve(receiver.data(), official, address);
    string dest = address.empty() ? receiver : address;
    // A queue addressed by its machine's address (a named queue of a machine): the
    // credential names the machine, as the receiving daemon knows itself.
    if (t->target != nullptr) {
        string name = qv_net_qvmachine_name(t->target);
        string tOfficial, tAddress;
        if (!name.empty())
            qv_names_resolve(name.data(), tOfficial, tAddress);
        if (!name.empty() && !tAddress.empty() && tAddress == dest)
            receiver = name;
    }
    // The receiving daemon: the transaction's receiver kind, else the daemon whose
    // configured port this is.
    int kind = t->receiver_kind != 0 ? t->receiver_kind
                                     : qv_net_queue_receiver_kind(string(""), false, q.port);
    if (conn.connectTcp(dest.data(), q.port, QvReceiver{receiver, kind}, kConnectTimeout, id))
        return true;
    dprintfx(D_ALWAYS, "Machine Queue %s: %s\n", q.identity().data(), conn.error().data());
    return false;
}

int MachineQueue::sendNow(OutboundTransAction* t, QvMachine* m)
{
    static const char* const label = "int MachineQueue::sendNow(OutboundTransAction*, QvMachine*)";
    if (t == nullptr)
        return 0;
    t->get_ref(label);
    dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n", label,
             t->display_ref());
    static std::once_flag once;
    std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
    if (m != nullptr)
        t->target = m;
    t->enqueued(this);
    int failures = 0;
    for (;;) {
        t->start();
        QvConnection conn;
        int status = 0;
        if (connect_peer(*this, t, conn)) {
            conn.stream()->timeout_interval(kStreamTimeout);
            if (conn.writeHeader(t->command_code, t->routeFlag()))
                status = t->executeCommand(conn.stream());
            t->stream = nullptr;
        }
        if (status != 0) {
            qv_net_count(t->target, 0);
            if (conn.connected() && conn.writeHeader(0, eot->routeFlag()))
                eot->executeCommand(conn.stream());
            eot->stream = nullptr;
            conn.close();
            t->dequeued();
            release(t, label);
            return 1;
        }
        conn.close();
        failures++;
        qv_net_count(t->target, 1);
        _reinit_rc rc = t->reInit(failures);
        dprintfx(D_QUEUE, "Machine Queue %s: transaction %d failed (attempt %d), reInit answers %d.\n",
                 identity().data(), t->command_code, failures, rc);
        if (rc == REINIT_RETRY) {
            qv_net_count(t->target, 5);
            t->requeue();
            continue;
        }
        t->dequeued();
        if (rc != REINIT_MOVED) {
            qv_net_count(t->target, 4);
            t->purge();
        }
        release(t, label);
        return 1;
    }
}
