// The queue of a machine's master daemon: one stream queue per machine, to MASTER_STREAM_PORT
// at the machine's address, made on first use and kept for the life of the process.
#include <map>
#include <mutex>

#include "machine_queue.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/config_reader.h"
#include "qvapi/peer_identity.h"

namespace {

std::mutex g_master_mu;
std::map<const QvMachine*, MachineStreamQueue*>& master_queues()
{
    static auto* queues = new std::map<const QvMachine*, MachineStreamQueue*>;   // never freed
    return *queues;
}

}  // namespace

int QvMachine::queueStreamMaster(OutboundTransAction* t)
{
    if (t == nullptr)
        return 0;
    MachineStreamQueue* q = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_master_mu);
        MachineStreamQueue*& slot = master_queues()[this];
        if (slot == nullptr) {
            int port = ConfigReader::process().getInt("MASTER_STREAM_PORT", 9616);
            slot = new MachineStreamQueue(name.data(), port, QV_SOCKET_STREAM);
            slot->setReceiverKind(PEER_KIND_MASTER);
        }
        q = slot;
    }
    // The master is the receiver of everything on this queue.
    if (t->receiver_kind == 0)
        t->receiver_kind = PEER_KIND_MASTER;
    return q->enQueue(t, this);
}

void QvMachine::cancelTransactions()
{
    // The machine's own queues: today the queue to its master daemon.
    MachineStreamQueue* q = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_master_mu);
        auto it = master_queues().find(this);
        if (it != master_queues().end())
            q = it->second;
    }
    if (q == nullptr)
        return;
    int n = q->queuedCount();
    q->cancelTransactions();
    dprintfx(D_ALWAYS, "Machine Queue %s of %s: %d waiting transaction(s) cancelled.\n", q->identity().data(),
             name.data(), n);
}
