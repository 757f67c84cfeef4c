// The queue of a machine's schedd: one stream queue per machine, to SCHEDD_STREAM_PORT at
// the machine's address, made on first use and kept for the life of the process.
#include <map>
#include <mutex>

#include "machine_queue.h"
#include "qv_machine.h"
#include "qvapi/config_reader.h"
#include "qvapi/machine_queue_backoff.h"
#include "qvapi/peer_identity.h"

namespace {

std::mutex g_schedd_mu;
std::map<const QvMachine*, MachineStreamQueue*>& schedd_queues()
{
    static auto* queues = new std::map<const QvMachine*, MachineStreamQueue*>;   // never freed
    return *queues;
}

}  // namespace

int QvMachine::queueStreamSchedd(OutboundTransAction* t)
{
    if (t == nullptr)
        return 0;
    MachineStreamQueue* q = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_schedd_mu);
        MachineStreamQueue*& slot = schedd_queues()[this];
        if (slot == nullptr) {
            int port = ConfigReader::process().getInt("SCHEDD_STREAM_PORT", 9605);
            slot = new MachineStreamQueue(name.data(), port, QV_SOCKET_STREAM);
            slot->setReceiverKind(PEER_KIND_SCHEDD);
            int first = 0, max = 0;
            qv_queue_retry_backoff(&first, &max);
            slot->setBackoff(first, max);
        }
        q = slot;
    }
    if (t->receiver_kind == 0)
        t->receiver_kind = PEER_KIND_SCHEDD;
    return q->enQueue(t, this);
}
