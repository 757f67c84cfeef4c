// The master's drained start (-d): DrainSchedd (45) to this machine's schedd once it listens.
#include <unistd.h>

#include <chrono>
#include <string>

#include "master.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/config_reader.h"
#include "qvapi/thread.h"

namespace {

// Probes the schedd's stream port until it accepts a connection, pausing 100 ms after each failed
// try, and then queues the drain order through master_send_schedd.
void drain_body(void*, void*)
{
    std::string me = qv_local_hostname();
    int port = ConfigReader::process().getInt("SCHEDD_STREAM_PORT", 9605);
    // The steady clock keeps the five minutes right even if the system time is changed meanwhile.
    auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!master_port_answers(me, port, 1000)) {
        if (std::chrono::steady_clock::now() > end) {
            dprintfx(D_ALWAYS, "MASTER: the schedd does not take connections on port %d; DrainSchedd not sent.\n",
                     port);
            return;
        }
        usleep(100 * 1000);
    }
    master_send_schedd(45);
}

}  // namespace

// Returns at once, as the wait runs on its own thread; a failed thread start is only logged.
void master_drain_schedd_when_up()
{
    char name[] = "master drain";
    if (Thread::start(ThreadAttrs::defaults(), drain_body, nullptr, nullptr, 0, name) < 0)
        dprintfx(D_ALWAYS, "MASTER: cannot start the thread that drains the schedd.\n");
}
