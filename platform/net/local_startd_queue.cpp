// The queues to the startd of the local machine: first its Unix path $(COMM)/.startd_sun;
// after disableLocalStartdQueue its TCP port STARTD_STREAM_PORT on the local machine's
// configured address (a MUNGE-authenticated connection like any other TCP one).
#include <mutex>

#include "machine_queue.h"
#include "net_internal.h"
#include "net_process.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/config_reader.h"

namespace {
std::mutex g_mu;
MachineQueue* g_path_queue = nullptr;
MachineQueue* g_port_queue = nullptr;
bool g_path_disabled = false;
}  // namespace

int QvNetProcess::queueLocalStartd(OutboundTransAction* t)
{
    if (t == nullptr)
        return 0;
    MachineQueue* q = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        if (!g_path_disabled) {
            if (g_path_queue == nullptr) {
                string path = commDirectory() + "/.startd_sun";
                g_path_queue = new MachineStreamQueue(path.data(), QV_SOCKET_UNIX);
            }
            q = g_path_queue;
        } else {
            if (g_port_queue == nullptr) {
                int port = ConfigReader::process().getInt("STARTD_STREAM_PORT", 9611);
                string host = host_name.empty() ? string(qv_local_hostname()) : host_name;
                g_port_queue = new MachineStreamQueue(host.data(), port, QV_SOCKET_STREAM);
            }
            q = g_port_queue;
        }
    }
    return q->enQueue(t, local_machine);
}

void QvNetProcess::disableLocalStartdQueue()
{
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_path_disabled)
        dprintfx(D_DAEMON, "%s: the Unix path to the local startd is disabled; its TCP port "
                           "is used.\n",
                 myName());
    g_path_disabled = true;
}
