// The starter's signals and its orphan timer.
#include <signal.h>
#include <unistd.h>

#include "job_mgr.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/config_reader.h"
#include "qvapi/sem_internal.h"
#include "qvapi/starter_config.h"
#include "qvapi/thread.h"
#include "starter.h"

// Turns signals into orders for the job manager and runs a timer that ends a jobless starter once
// its parent is gone. Before a job manager exists, SIGINT, SIGQUIT and SIGTERM end the process,
// while the other order signals do nothing. SIGHUP reloads the configuration only while no step or
// job is assigned, then restarts the timer. From there check_orphan arms the timer again after
// each check until a job appears.
void Starter::set_sigs()
{
    static const int sigs[] = {SIGCONT, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGUSR1, SIGUSR2};
    for (int sig : sigs)
        registerSingleSignal(sig);
    // With SIGPIPE ignored, writing to a closed connection fails with EPIPE instead of ending the
    // starter.
    if (Thread::origin_thread != nullptr)
        Thread::origin_thread->ignore_signal(SIGPIPE);
}

void Starter::handleSigcont()
{
    if (job_manager != nullptr)
        job_manager->resumeOrder();
}

void Starter::handleSigint()
{
    if (job_manager != nullptr) {
        job_manager->removeOrder();
        return;
    }
    dprintfx(D_ALWAYS, "STARTER received SIGINT before Job Manager is created.Exiting\n");
    exit(0);
}

void Starter::handleSigquit()
{
    if (job_manager != nullptr) {
        job_manager->killOrder();
        return;
    }
    dprintfx(D_ALWAYS, "STARTER received SIGQUIT before Job Manager is created.Exiting\n");
    exit(0);
}

void Starter::handleSigterm()
{
    if (job_manager != nullptr) {
        job_manager->vacateOrder();
        return;
    }
    // Unlike SIGINT and SIGQUIT, this exit also removes the log file, if one is named.
    if (!log_file_name.empty())
        unlink(log_file_name.data());
    exit(0);
}

void Starter::handleSigtstp()
{
    // The same order as SIGTERM, but without a job manager the starter keeps running.
    if (job_manager != nullptr)
        job_manager->vacateOrder();
}

void Starter::handleSigusr1()
{
    if (job_manager != nullptr)
        job_manager->suspendOrder();
}

void Starter::handleSigusr2()
{
    if (job_manager != nullptr)
        job_manager->flushOrder();
}

void Starter::handleSighup()
{
    static const char* const fn = "virtual void Starter::handleSighup()";
    dprintfx(D_LOCKING, "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n",
             fn, SemaphoreConfig::state());
    // Held across the test and the reload; both branches must reach the v() below, so neither may
    // return early.
    SemaphoreConfig::p();
    dprintfx(D_LOCKING, "%s: Got Configuration write lock, (Current state is %s)\n", fn,
             SemaphoreConfig::state());
    // Either sign of an assignment is enough to leave the configuration as it is.
    if (!step_id_text.empty() || job != nullptr) {
        if (job_manager != nullptr)
            job_manager->rejectOrder(string("Starter::handleSighup: Job is assigned to starter."));
    } else {
        if (::config(myName(), 0) == 0)
            init_params();
        // Armed even when the reload failed, and after it, so that a new polling frequency takes
        // effect at once.
        enableOrphanTimer();
        dprintfx(D_ALWAYS, "%s ********** STARTER reconfig ***********\n", step_id);
    }
    SemaphoreConfig::v();
    dprintfx(D_LOCKING,
             "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n",
             fn, SemaphoreConfig::state(), SemaphoreConfig::reader_count());
}

// ---------------------------------------------------------------------------------------
// Orphan timer

void OrphanTimerEvent::post_ready()
{
    if (starter != nullptr)
        starter->check_orphan();
}

static void orphan_expired(void* data)
{
    static_cast<OrphanTimerEvent*>(data)->post_ready();
}

// The orphan-check period in milliseconds; a value that is not valid is reported once per
// arming when report is set.
static int orphan_period(Starter* s, bool report)
{
    int seconds = qv_machine_starter_settings(s->local_machine).polling_frequency;
    // The upper limit keeps the product within a 32-bit int: 2147483 gives 2147483000, while
    // 2147484 would overflow.
    if (seconds > 0 && seconds <= 2147483)
        return seconds * 1000;
    if (report)
        dprintfx(D_ALWAYS, "The \"%s\" value (%d) is not valid. Using default %d milliseconds.\n",
                 "POLLING_FEQUENCY", seconds, (int)STARTER_DEFAULT_POLLING_MS);
    return STARTER_DEFAULT_POLLING_MS;
}

void Starter::enableOrphanTimer()
{
    // Drops a pending run first, since SIGHUP can arrive while the timer is already armed.
    orphan_timer.cancel();
    orphan_timer.enable(orphan_period(this, true), orphan_expired, &orphan_event);
}

void Starter::check_orphan()
{
    // With a job present the timer is not armed again, so the orphan check ends here.
    if (job != nullptr) {
        orphan_timer.cancel();
        return;
    }
    // The startd is gone when the starter was handed to init or to a subreaper.
    pid_t parent = getppid();
    if (parent == 1 || parent != start_parent) {
        dprintfx(D_ALWAYS | D_NLS, 28, 78, "%1$s: 2539-452 %2$s is orphaned! Exiting...\n",
                 dprintf_command(), program_name);
        if (!log_file_name.empty())
            unlink(log_file_name.data());
        exit(0);
        return;
    }
    // Done before the period is computed, so a changed frequency applies to the next wait. The
    // period is fetched without a report, or an invalid value would be logged on every round.
    reconfigIfChanged();
    orphan_timer.enable(orphan_period(this, false), orphan_expired, &orphan_event);
}
