// HeartbeatTimer: an interactive job's heartbeat towards its launcher.
#include "heartbeat_timer.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "qm_daemon.h"
#include "qm_job.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/helpers.h"
#include "qvapi/config_reader.h"
#include "qvapi/thread.h"
#include "qvapi/timer.h"
#include "schedd_job.h"

namespace {

// Is name a machine of the administration file?
bool administered(const string& name)
{
    // The whole name has to match, but case does not matter: Node1 matches node1, while node10
    // does not.
    for (const string& m : ConfigReader::process().stanzaNames("machine"))
        if (strcasecmp(m.data(), name.data()) == 0)
            return true;
    return false;
}

const char* const kThreadStart =
    "static int Thread::start(ThreadAttrs&, void (*)(void*, void*), void*, void*, int, char*)";

}  // namespace

void (*HeartbeatTimer::heartbeatAction)(HeartbeatTimer*) = nullptr;

int HeartbeatTimer::scaled(int ms)
{
#ifdef QV_TEST_PATHS
    // Test builds only: the heartbeat's intervals divided, so that tests need not wait minutes.
    const char* scale = getenv("QV_TEST_HEARTBEAT_SCALE");
    int n = scale != nullptr ? atoi(scale) : 0;
    // Requiring more than 1 keeps out an unset or non-numeric scale, which gives 0, and with it a
    // division by zero. With a scale of 100, 60000 becomes 600; with 1000, an interval of 500
    // would become 0 and is raised to 1, because IntervalAction does nothing at interval 0.
    if (n > 1 && ms > 0)
        return ms / n > 0 ? ms / n : 1;
#endif
    return ms;
}

// heartbeat stays 0 until the last line, so each early return leaves a timer that can run but
// never connects.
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
    // These values are copied so that later beats need not go back to the job. They are set before
    // the machine is looked up, so a timer without a machine still has its job id and keeps the
    // normal schedule.
    jobId = j->job->id;
    apiPort = j->job->api_port;
    submitTime = static_cast<time_t>(j->job->submit_time);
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
        // The reference is given back only after the name has been logged, and the pointer is
        // cleared so that the destructor does not release it a second time.
        machine->rel_ref("HeartbeatTimer::HeartbeatTimer(ScheddJob*)");
        machine = nullptr;
        return;
    }
    if (apiPort <= 0) {
        // No launcher told the schedd where it listens: there is nothing to watch.
        dprintfx(D_ALWAYS, "heartbeatAPI: Job %s has no API port. Heartbeating will not take place.\n",
                 j->job->id.data());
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
    if (interval() == 0)
        return;
    // The replacement takes over the whole beat: neither the count nor the interval changes while
    // it is set.
    if (heartbeatAction != nullptr) {
        if (heartbeat != 0)
            heartbeatAction(this);
        return;
    }
    if (jobId.empty()) {
        update_interval(scaled(3600000));
        return;
    }
    if (machine != nullptr && heartbeat != 0)
        connectToAPI();
    // beat starts at 1, so the 14th expiry makes it 15 and brings the first change. Testing for
    // equality sets each interval once; past 42 no branch matches and the last one stays.
    beat++;
    if (beat == 15) {
        dprintfx(D_FULLDEBUG, "HeartbeatTimer: Updating heartbeat interval to 2 minutes.\n");
        update_interval(scaled(120000));
    } else if (beat == 30) {
        dprintfx(D_FULLDEBUG, "HeartbeatTimer: Updating heartbeat interval to 5 minutes.\n");
        update_interval(scaled(300000));
    } else if (beat == 42) {
        dprintfx(D_FULLDEBUG, "HeartbeatTimer: Setting heartbeat interval to maximum of 10 minutes.\n");
        update_interval(scaled(600000));
    }
}

void HeartbeatTimer::connectToAPI()
{
    int delay = 1;
    for (int attempt = 1; attempt <= 3; attempt++) {
        // A nonzero result means that the launcher accepted the connection, which ends the beat at
        // once.
        if (machine->attemptConnection("API", apiPort, 1, 0) != 0)
            return;
        // No wait follows the third failure; a silent launcher costs 3 seconds of delay plus the
        // attempts themselves.
        if (attempt < 3) {
            dprintfx(D_NLS | D_DAEMON, 28, 21, "%1$s: Delaying %2$d seconds and retrying ...\n", dprintf_command(),
                     delay);
            Timer::delay(delay * 1000);
            delay *= 2;
        }
    }
    char tbuf[64];
    dprintfx(D_ALWAYS, "HEARTBEAT: API Process not responding. Job %s submission time %s is being removed.\n",
             jobId.data(), NLS_Time_r(tbuf, sizeof tbuf, submitTime));
    // The thread can outlive this timer, so it gets its own copy of the id. forceCompleteThread
    // deletes the copy; if no thread starts, it is deleted here.
    string* id = new string(jobId);
    static char name[] = "forceCompleteThread";
    // The job owns this timer and the owner waits for it before deleting it, so completing the job
    // from within the beat could end up waiting for itself. The submission time travels inside the
    // pointer argument and needs no allocation.
    int rc = Thread::start(ThreadAttrs::defaults(), &HeartbeatTimer::forceCompleteThread, id,
                           reinterpret_cast<void*>(static_cast<intptr_t>(submitTime)), 0, name);
    if (rc < 0) {
        // A negative rc is a negated error number for strerror, except -99, which gets only the
        // general line below.
        if (rc != -99)
            dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n", kThreadStart,
                     Thread::active_thread_count(), strerror(-rc));
        dprintfx(D_ALWAYS, "HEARTBEAT: Cannot start thread to force completion of job %s.  rc = %d\n", jobId.data(),
                 rc);
        delete id;
        return;
    }
    if (dprintf_flag_is_set(D_THREAD))
        dprintfx(D_ALWAYS, "%s: Allocated new thread, running thread count = %d\n", kThreadStart,
                 Thread::active_thread_count());
    dprintfx(D_SCHEDD, "HEARTBEAT: Thread TI-%d successfully started to force completion of job %s.\n", rc,
             jobId.data());
}

void HeartbeatTimer::forceCompleteThread(void* arg, void* when)
{
    string* id = static_cast<string*>(arg);
    if (id == nullptr)
        return;
    time_t t = static_cast<time_t>(reinterpret_cast<intptr_t>(when));
    // The daemon pointer is looked at only once control is held, and control is kept for the whole
    // completion.
    Thread::gainControl();
    if (QmDaemon::theQmDaemon != nullptr)
        QmDaemon::theQmDaemon->completeJobCommand(*id, t);
    Thread::loseControl();
    delete id;
}
