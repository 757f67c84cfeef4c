// The named outbound queues of a machine (queueTransaction, deleteQueue): kept in one table
// for the process, keyed by machine, name and port.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "machine_queue.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/config_reader.h"
#include "qvapi/machine_queue_backoff.h"

namespace {

// The machine is compared by address, so two QvMachine objects with the same name have separate
// queues.
typedef std::tuple<const QvMachine*, std::string, int> QueueKey;

// The mutex is allocated once and not deleted, so it can still be used while static objects are
// being destroyed at exit.
std::mutex& tableLock()
{
    static std::mutex* m = new std::mutex;
    return *m;
}

// Callers hold tableLock() for as long as they use the map or an iterator into it.
std::map<QueueKey, MachineQueue*>& table()
{
    static std::map<QueueKey, MachineQueue*>* t = new std::map<QueueKey, MachineQueue*>;
    return *t;
}

}  // namespace

// Finds or creates the queue under the lock, then hands over the transaction outside it. The
// socket type matters only on creation: a later call with the same name and port gets the existing
// queue, whatever type it passes.
int QvMachine::queueTransaction(const char* name, int port, OutboundTransAction* t, SocketType type, int)
{
    MachineQueue* q = nullptr;
    {
        std::lock_guard<std::mutex> g(tableLock());
        // operator[] adds a null entry for a new key, which is how the next test recognises a
        // queue still to be made. A null name shares the key of an empty one.
        MachineQueue*& slot = table()[QueueKey(this, name != nullptr ? name : "", port)];
        if (slot == nullptr) {
            const char* host = address.length() > 0 ? address.data() : this->name.data();
            slot = new MachineQueue(host, port, type);
            int first = 0, max = 0;
            qv_queue_retry_backoff(&first, &max);
            slot->setBackoff(first, max);
            // The process waiting at an API port is a waiting API process (kind 8), whatever
            // the port's number.
            if (name != nullptr && std::string(name) == "API")
                slot->setReceiverKind(8);
            // The master starter of an MPICH step waits at the "Master_Starter" port.
            if (name != nullptr && std::string(name) == "Master_Starter")
                slot->setReceiverKind(5);
            // The queue connects to the machine's address, and its credential names the
            // machine, as the receiving daemon knows itself.
            slot->reset(this);
        }
        q = slot;
        // Taken before the lock is released: deleteQueue on another thread may drop the table's
        // reference at once, and this one keeps q alive through enQueue.
        q->get_ref("int QvMachine::queueTransaction(const char*, int, OutboundTransAction*, SocketType, int)");
    }
    int rc = q->enQueue(t, this);
    q->rel_ref("int QvMachine::queueTransaction(const char*, int, OutboundTransAction*, SocketType, int)");
    return rc;
}

// The entry leaves the table before its transactions are cancelled, so a queueTransaction that
// comes in meanwhile builds a new queue and does not join the one being shut down. Returns 0 when
// there was no such queue.
int QvMachine::deleteQueue(const char* name, int port, SocketType)
{
    MachineQueue* q = nullptr;
    {
        std::lock_guard<std::mutex> g(tableLock());
        auto it = table().find(QueueKey(this, name != nullptr ? name : "", port));
        if (it == table().end())
            return 0;
        q = it->second;
        table().erase(it);
    }
    q->cancelTransactions();
    q->rel_ref("int QvMachine::deleteQueue(const char*, int, SocketType)");
    return 1;
}

// Tests whether something accepts connections at the port: each resolved address is tried until
// one connects, and the socket is closed again with nothing sent.
int QvMachine::attemptConnection(const char*, int port, SocketType, int)
{
    if (port <= 0 || port > 65535)
        return 0;
    std::string host = address.length() > 0 ? address.data() : this->name.data();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0 || list == nullptr)
        return 0;
    int ok = 0;
    for (addrinfo* a = list; a != nullptr && !ok; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        int rc = connect(fd, a->ai_addr, a->ai_addrlen);
        // The socket is non-blocking, so a connect under way reports EINPROGRESS. poll also wakes
        // up for a refused connection, so SO_ERROR has to confirm success. The 5000 ms apply per
        // address: two silent addresses can take about ten seconds.
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof err;
            if (poll(&p, 1, 5000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
                rc = 0;
        }
        ok = rc == 0;
        close(fd);
    }
    freeaddrinfo(list);
    return ok;
}

int QvMachine::hasQueue(const char* name, int port)
{
    std::lock_guard<std::mutex> g(tableLock());
    // count, unlike operator[], does not leave an empty entry behind for a queue that was only
    // asked about.
    return table().count(QueueKey(this, name != nullptr ? name : "", port)) != 0;
}

int QvMachine::queueStartd(OutboundTransAction* t)
{
    int port = ConfigReader::process().getInt("STARTD_STREAM_PORT", 9611);
    return queueTransaction("startd", port, t, 1, 0);
}

// The defaults are stored first, so both outputs are usable even when false is returned. False
// means a setting that was rejected; an absent one returns true.
bool qv_queue_retry_backoff(int* first_ms, int* max_ms)
{
    *first_ms = 1000;
    *max_ms = 30000;
    std::vector<string> w = ConfigReader::process().getList("QUEUE_RETRY_BACKOFF");
    if (w.empty())
        return true;
    char* end1 = nullptr;
    char* end2 = nullptr;
    long a = w.size() == 2 ? strtol(w[0].data(), &end1, 10) : 0;
    long b = w.size() == 2 ? strtol(w[1].data(), &end2, 10) : 0;
    // The size test must stay first: with a word count other than two, end1 and end2 are still
    // null and must not be read. "500 20000" is accepted; "5s 100" fails because end1 stops at the
    // s, and "2000 1000" because the largest is below the first.
    if (w.size() != 2 || *end1 != '\0' || *end2 != '\0' || a <= 0 || b < a || b > 3600000) {
        dprintfx(D_ALWAYS,
                 "QUEUE_RETRY_BACKOFF must be two numbers of milliseconds, the first back-off and the largest "
                 "(1 <= first <= largest <= 3600000); the defaults 1000 30000 are used.\n");
        return false;
    }
    *first_ms = static_cast<int>(a);
    *max_ms = static_cast<int>(b);
    return true;
}
