// The named outbound queues of a machine (queueTransaction, deleteQueue): kept in one table
// for the process, keyed by machine, name and port.
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "machine_queue.h"
#include "qv_machine.h"

namespace {

typedef std::tuple<const QvMachine*, std::string, int> QueueKey;

std::mutex& tableLock()
{
    static std::mutex* m = new std::mutex;
    return *m;
}

std::map<QueueKey, MachineQueue*>& table()
{
    static std::map<QueueKey, MachineQueue*>* t = new std::map<QueueKey, MachineQueue*>;
    return *t;
}

}  // namespace

int QvMachine::queueTransaction(const char* name, int port, OutboundTransAction* t, SocketType type, int)
{
    MachineQueue* q = nullptr;
    {
        std::lock_guard<std::mutex> g(tableLock());
        MachineQueue*& slot = table()[QueueKey(this, name != nullptr ? name : "", port)];
        if (slot == nullptr) {
            const char* host = address.length() > 0 ? address.data() : this->name.data();
            slot = new MachineQueue(host, port, type);
        }
        q = slot;
        q->get_ref("int QvMachine::queueTransaction(const char*, int, OutboundTransAction*, SocketType, int)");
    }
    int rc = q->enQueue(t, this);
    q->rel_ref("int QvMachine::queueTransaction(const char*, int, OutboundTransAction*, SocketType, int)");
    return rc;
}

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

int QvMachine::hasQueue(const char* name, int port)
{
    std::lock_guard<std::mutex> g(tableLock());
    return table().count(QueueKey(this, name != nullptr ? name : "", port)) != 0;
}
