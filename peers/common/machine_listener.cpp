/*
 * Gives a small daemon one TCP port and a thread that accepts on it. listenAtMachine binds first
 * and starts the thread just on success; the thread then hands each connection to the framework
 * until shutdown. run_machine_listener drives the whole life of the process and does not return.
 */
#include "machine_listener.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "qvapi/base/names.h"
#include "qvapi/base/printer.h"
#include "qvapi/file_desc.h"
#include "qvapi/net_framework.h"
#include "qvapi/peer_identity.h"
#include "qvapi/thread.h"

void MachineListenerProcess::init_log()
{
    Printer::setDefPrinter(new QvPrinter(new QvStreamSink(stdout, "stdout"), D_ALWAYS));
}

bool MachineListenerProcess::listenAtMachine(int port, std::string& at)
{
    string official, address;
    qv_names_resolve(qv_local_hostname(), official, address);
    at = address.empty() ? std::string("127.0.0.1") : std::string(address.data());
    if (sock_.listen(port, at.c_str()) != 0)
        return false;
    // Filled in before the thread starts, because acceptBody passes info_ on with each connection.
    info_.port = port;
    // Kept in a member so that the text outlives this call while the thread runs.
    threadName_ = std::string(name_) + " accept";
    Thread::start(ThreadAttrs::defaults(), acceptBody, this, nullptr, 0, &threadName_[0]);
    return true;
}

void MachineListenerProcess::acceptBody(void* self, void*)
{
    MachineListenerProcess* p = static_cast<MachineListenerProcess*>(self);
    while (!p->isShuttingDown()) {
        FileDesc* conn = p->sock_.accept(1);
        // A null result just goes round again, which rechecks the shutdown flag.
        if (conn != nullptr)
            qv_serve_connection(p, conn, &p->info_, PEER_TRANSPORT_TCP);
    }
}

void run_machine_listener(MachineListenerProcess& process)
{
    process.process_kind = PEER_KIND_STARTD;
    char* pargv[] = {const_cast<char*>(process.myName()), nullptr};
    int rc = process.main(1, pargv);
    // _exit does not flush stdio, so log lines still buffered would be lost without this.
    fflush(stdout);
    _exit(rc);
}
