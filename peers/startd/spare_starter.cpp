// The spare starter (spare_starter.h).
#include "spare_starter.h"

#include <signal.h>
#include <unistd.h>

#include <mutex>

#include "qvapi/base/dprintf.h"
#include "qvapi/config_reader.h"
#include "qvapi/thread.h"
#include "real_steps.h"

namespace {

// At most one spare exists at a time. starting covers the span in which the fork runs without the
// lock and pid is not yet known.
struct Spare {
    std::mutex lock;
    pid_t pid = 0;        // the spare, 0 when there is none
    bool ready = false;   // its AvailableStarter (129) came
    bool starting = false;
};

Spare& spare()
{
    static Spare* s = new Spare;
    return *s;
}

void delayed_start(void*, void*)
{
    usleep(20000);
    spare_start();
}

bool spare_configured()
{
    // Only the exact text "true" turns the spare on; "TRUE" or "1" does not.
    return std::string(ConfigReader::process().get("STARTD_SPARE_STARTER", "false").data()) == "true";
}

// Whether a spare is configured and none is there or on its way; with claim set the caller
// is the one that starts it.
bool spare_wanted(bool claim)
{
    if (!spare_configured())
        return false;
    Spare& s = spare();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.pid > 0 || s.starting)
        return false;
    // Check and claim happen under one lock, so of two callers of spare_start only one forks.
    s.starting = claim;
    return true;
}

}  // namespace

void spare_start()
{
    if (!spare_wanted(true))
        return;
    Spare& s = spare();
    pid_t pid = real_fork_spare_starter();
    std::lock_guard<std::mutex> g(s.lock);
    // Cleared even when the fork failed, so that a later call can try again.
    s.starting = false;
    if (pid <= 0)
        return;
    s.pid = pid;
    dprintfx(D_ALWAYS, "STARTD: started a spare starter: pid %d.\n", static_cast<int>(pid));
}

void spare_start_soon()
{
    // Asks without claiming: a claim made here would make the delayed spare_start find starting
    // set and give up.
    if (!spare_wanted(false))
        return;
    char name[] = "startd spare starter";
    // Without a thread the spare is started at once, skipping the 20 ms pause.
    if (Thread::start(ThreadAttrs::defaults(), delayed_start, nullptr, nullptr, 0, name) < 0)
        spare_start();
}

// Hands the spare over and forgets it, so its later exit is no longer matched by spare_ended.
// *ready is written only when a pid is returned.
pid_t spare_take(const std::string& stepId, bool* ready)
{
    Spare& s = spare();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.pid <= 0)
        return 0;
    pid_t pid = s.pid;
    *ready = s.ready;
    s.pid = 0;
    s.ready = false;
    dprintfx(D_ALWAYS, "STARTD: step %s: taken by the spare starter %d.\n", stepId.c_str(), static_cast<int>(pid));
    return pid;
}

bool spare_announced(pid_t pid)
{
    Spare& s = spare();
    std::lock_guard<std::mutex> g(s.lock);
    if (pid <= 0 || pid != s.pid)
        return false;
    s.ready = true;
    dprintfx(D_ALWAYS, "STARTD: the spare starter %d is ready.\n", static_cast<int>(pid));
    return true;
}

bool spare_ended(pid_t pid, int waitStatus)
{
    Spare& s = spare();
    std::lock_guard<std::mutex> g(s.lock);
    // False tells the caller that the process is not the current spare.
    if (pid <= 0 || pid != s.pid)
        return false;
    s.pid = 0;
    s.ready = false;
    dprintfx(D_ALWAYS, "STARTD: the spare starter %d exited: %s.\n", static_cast<int>(pid),
             real_wait_text(waitStatus).c_str());
    return true;
}

void spare_stop()
{
    Spare& s = spare();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.pid <= 0)
        return;
    ::kill(s.pid, SIGKILL);
    std::string comm = ConfigReader::process().get("COMM", "").data();
    if (!comm.empty())
        ::unlink((comm + "/." + std::to_string(s.pid) + "_startd_sun").c_str());
    // Cleared at once, so spare_ended returns false for the killed process.
    s.pid = 0;
    s.ready = false;
}
