// HeartbeatTimer: binding an interactive job's heartbeat to its submitting machine.
#include "heartbeat_timer.h"

#include <strings.h>

#include "qm_job.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/config_reader.h"
#include "schedd_job.h"

namespace {

// Is name a machine of the administration file?
bool administered(const string& name)
{
    for (const string& m : ConfigReader::process().stanzaNames("machine"))
        if (strcasecmp(m.data(), name.data()) == 0)
            return true;
    return false;
}

}  // namespace

void (*HeartbeatTimer::heartbeatAction)(HeartbeatTimer*) = nullptr;

HeartbeatTimer::HeartbeatTimer(ScheddJob* j) : IntervalTimer(), job(j), machine(nullptr), heartbeat(0)
{
    if (j == nullptr) {
        dprintfx(D_ALWAYS, "heartbeatAPI: NULL ScheddJob received as input. Heartbeating will not take place.\n");
        return;
    }
    if (j->job == nullptr) {
        dprintfx(D_ALWAYS, "heartbeatAPI: Unable to obtain job from ScheddJob. Heartbeating will not take place.\n");
        return;
    }
    machine = QvMachine::locate(j->job->submit_host.data());
    if (machine == nullptr) {
        dprintfx(D_ALWAYS,
                 "heartbeatAPI: Unable to obtain machine for %s. Heartbeating will not take place for job %s.\n",
                 j->job->submit_host.data(), j->job->id.data());
        return;
    }
    // The schedd only ever talks to machines of the administration file.
    if (!administered(machine->name)) {
        dprintfx(D_ALWAYS,
                 "heartbeatAPI: Machine %s is not in the administration file. Heartbeating will not take place for "
                 "job %s.\n",
                 machine->name.data(), j->job->id.data());
        return;
    }
    heartbeat = 1;
}

HeartbeatTimer::~HeartbeatTimer()
{
    if (machine != nullptr)
        machine->rel_ref("virtual HeartbeatTimer::~HeartbeatTimer()");
    machine = nullptr;
}

void HeartbeatTimer::IntervalAction()
{
    if (heartbeat != 0 && heartbeatAction != nullptr)
        heartbeatAction(this);
}
