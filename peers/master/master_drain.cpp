// The master's drained start (-d): DrainSchedd (45) to this machine's schedd once it listens.
#include <unistd.h>

#include <chrono>
#include <string>

#include "machine_queue.h"
#include "master.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/config_reader.h"
#include "qvapi/peer_identity.h"
#include "qvapi/thread.h"
#include "stream.h"
#include "transaction.h"

namespace {

// DrainSchedd (45): no body, no reply.
class DrainScheddOutbound : public OutboundTransAction {
public:
    DrainScheddOutbound() : OutboundTransAction(45, 1) { receiver_kind = PEER_KIND_SCHEDD; }
    void do_command() override
    {
        if (stream == nullptr) {
            status = 0;
            return;
        }
        stream->encode();
        status = stream->endofrecord(TRUE);
    }
};

void drain_body(void*, void*)
{
    std::string me = qv_local_hostname();
    int port = ConfigReader::process().getInt("SCHEDD_STREAM_PORT", 9605);
    auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!master_port_answers(me, port, 1000)) {
        if (std::chrono::steady_clock::now() > end) {
            dprintfx(D_ALWAYS, "MASTER: the schedd does not take connections on port %d; DrainSchedd not sent.\n",
                     port);
            return;
        }
        usleep(100 * 1000);
    }
    // The queue lives as long as the process: its sender may still be writing.
    MachineStreamQueue* q = new MachineStreamQueue(me.c_str(), port, QV_SOCKET_STREAM);
    q->setReceiverKind(PEER_KIND_SCHEDD);
    q->enQueue(new DrainScheddOutbound(), nullptr);
    dprintfx(D_ALWAYS, "MASTER: DrainSchedd sent to the schedd of %s.\n", me.c_str());
}

}  // namespace

void master_drain_schedd_when_up()
{
    char name[] = "master drain";
    if (Thread::start(ThreadAttrs::defaults(), drain_body, nullptr, nullptr, 0, name) < 0)
        dprintfx(D_ALWAYS, "MASTER: cannot start the thread that drains the schedd.\n");
}
