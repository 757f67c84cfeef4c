// The automatic refresh of the job and machine lists on timers, their interval prompts, and
// the debug host overrides with their prompts.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "xq_callbacks.h"
#include "xq_main_window.h"
#include "xq_print.h"
#include "xq_tk.h"
#include "xquorv.h"

// Keeps two independent one-shot Xt timers, one for jobs and one for machines, that renew
// themselves after each refresh. A prompt answer or a start-up value first cancels the pending
// timer, is then checked and raised to the minimum, and finally arms a new one. These globals hold
// seconds, with 0 for no automatic refresh, while the timer functions work in milliseconds. The
// host overrides below are separate: each is an owned string, or null when unset.
int Job_Refresh_Timeout = 0;
int Host_Refresh_Timeout = 0;

namespace {

XtIntervalId job_timer = 0;
XtIntervalId host_timer = 0;
// Tells whether the stored timer id is still pending; an id that has fired must not be removed
// again.
bool job_armed = false, host_armed = false;

void job_fired(XtPointer ms, XtIntervalId*)
{
    // Xt has already dropped the fired timer, so the flag is cleared before anything in the
    // refresh could try to cancel it.
    job_armed = false;
    job_timeout(reinterpret_cast<long>(ms));
}

void host_fired(XtPointer ms, XtIntervalId*)
{
    host_armed = false;
    host_timeout(reinterpret_cast<long>(ms));
}

void arm_job(long ms)
{
    // The interval travels as the timer's client data, so the callback can arm the next round with
    // the same value. The new id replaces the stored one, so a pending timer must be removed
    // beforehand.
    job_timer = XtAppAddTimeOut(AppContext, static_cast<unsigned long>(ms), job_fired, reinterpret_cast<XtPointer>(ms));
    job_armed = true;
}

void arm_host(long ms)
{
    host_timer =
        XtAppAddTimeOut(AppContext, static_cast<unsigned long>(ms), host_fired, reinterpret_cast<XtPointer>(ms));
    host_armed = true;
}

// The interval of a decimal text and the minimum rule; -1 when the text cancels the refresh.
int interval_of(const char* text, int cancel_number, const char* cancel_text)
{
    // Parsing stops at the first character that is no digit, so "90" with a new line gives 90,
    // while "abc" gives 0 and cancels.
    long v = strtol(text != nullptr ? text : "", nullptr, 10);
    if (v <= 0) {
        xquorv_dprintf(XQ_MSG, 0, catd, 33, cancel_number, cancel_text);
        return -1;
    }
    // An entry of 30 becomes 60, unless the D_GUI_DEBUG bit is on, which lets short intervals
    // through.
    if (v < 60 && (DebugFlags.low & XQ_D_GUI_DEBUG) == 0) {
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 5, "Automatic refresh is set to the minimum timeout value, 60 seconds.\n");
        v = 60;
    }
    // Callers multiply by 1000, and 2000000 seconds give 2000000000 ms, which still fits a 32-bit
    // long.
    if (v > 2000000)
        v = 2000000;
    return static_cast<int>(v);
}

void store_override(const char** var, const char* text)
{
    // Keeps the copies made here, so free never meets a value that another place assigned to the
    // variable. An empty or null text stores null, which removes the override.
    static char* owned[4] = {nullptr, nullptr, nullptr, nullptr};
    const char** vars[4] = {&Query_Host, &Remove_Host, &Hold_Host, &Override_Host};
    for (int i = 0; i < 4; i++)
        if (vars[i] == var) {
            free(owned[i]);
            owned[i] = text != nullptr && *text != '\0' ? strdup(text) : nullptr;
            *var = owned[i];
        }
}

}  // namespace

// Takes milliseconds, or -1 to cancel. The refresh runs before the timer is armed, so its own
// duration is added to the interval and two rounds cannot overlap.
void job_timeout(long interval)
{
    if (interval == -1) {
        if (job_armed)
            XtRemoveTimeOut(job_timer);
        job_armed = false;
        return;
    }
    JobRefresh();
    arm_job(interval);
}

void host_timeout(long interval)
{
    if (interval == -1) {
        if (host_armed)
            XtRemoveTimeOut(host_timer);
        host_armed = false;
        return;
    }
    HostRefresh();
    arm_host(interval);
}

void set_job_refresh(const char* text, int)
{
    // The old timer goes before the text is checked, so a cancelling entry also stops it.
    job_timeout(-1);
    int v = interval_of(text, 4, "Cancelling Automatic Job Status Refresh\n");
    if (v < 0) {
        Job_Refresh_Timeout = 0;
        return;
    }
    xquorv_dprintf(XQ_MSG, 0, catd, 33, 6, "Setting Job Status timeout to %d seconds\n", v);
    Job_Refresh_Timeout = v;
    // Arms without refreshing, so the first automatic refresh comes one full interval later.
    arm_job(static_cast<long>(v) * 1000);
}

void set_host_refresh(const char* text, int)
{
    host_timeout(-1);
    int v = interval_of(text, 7, "Cancelling Automatic Host Status Refresh\n");
    if (v < 0) {
        Host_Refresh_Timeout = 0;
        return;
    }
    xquorv_dprintf(XQ_MSG, 0, catd, 33, 8, "Setting Host Status timeout to %d seconds\n", v);
    Host_Refresh_Timeout = v;
    arm_host(static_cast<long>(v) * 1000);
    // Reached only after an accepted interval. Null names are replaced by empty strings because %s
    // must not get a null pointer.
    if (config_info.dce_enabled && !Is_Gyrfal_Administrator)
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 278,
                       "DCE principal %1$s is not a member of DCE group %2$s. Administrative options will be "
                       "disabled.\n",
                       this_user.dce_name != nullptr ? this_user.dce_name : "",
                       config_info.dce_admin_group != nullptr ? config_info.dce_admin_group : "");
}

// Start-up values take the same path as typed ones, so 30 seconds is raised to 60 here too. Zero
// or less leaves that refresh off without a cancelling message.
void Main_Init_Refresh_Times(int job_seconds, int machine_seconds)
{
    char text[32];
    if (job_seconds > 0) {
        snprintf(text, sizeof text, "%d\n", job_seconds);
        set_job_refresh(text, 0);
    }
    if (machine_seconds > 0) {
        snprintf(text, sizeof text, "%d\n", machine_seconds);
        set_host_refresh(text, 0);
    }
}

void MainAutoJob(Widget, XtPointer, XtPointer)
{
    char text[32];
    snprintf(text, sizeof text, "%d", Job_Refresh_Timeout);
    tkPrompt(main_window, 65, text, set_job_refresh, tkDgto, nullptr, xq_catgets(catd, 34, 41, "Set Auto Refresh: Jobs"),
             83);
}

void MainAutoHost(Widget, XtPointer, XtPointer)
{
    char text[32];
    snprintf(text, sizeof text, "%d", Host_Refresh_Timeout);
    tkPrompt(main_window, 66, text, set_host_refresh, tkDgto, nullptr,
             xq_catgets(catd, 34, 42, "Set Auto Refresh: Machines"), 84);
}

// ---- debug host overrides ----------------------------------------------------------------
void set_query_host(const char* text, int)
{
    store_override(&Query_Host, text);
    // The job list is fetched again at once, so it does not keep showing the answer of the
    // previous host; the other overrides trigger no refresh.
    JobRefresh();
}

void set_remove_host(const char* text, int)
{
    store_override(&Remove_Host, text);
}

void set_hold_host(const char* text, int)
{
    store_override(&Hold_Host, text);
}

void set_override_host(const char* text, int)
{
    store_override(&Override_Host, text);
}

void MainDebugQueryHost(Widget, XtPointer, XtPointer)
{
    tkPrompt(main_window, 68, Query_Host, set_query_host, nullptr, nullptr, "Query Host", 80);
}

void MainDebugRemoveHost(Widget, XtPointer, XtPointer)
{
    tkPrompt(main_window, 69, Remove_Host, set_remove_host, nullptr, nullptr, "Remove Host", 80);
}

void MainDebugHoldHost(Widget, XtPointer, XtPointer)
{
    tkPrompt(main_window, 70, Hold_Host, set_hold_host, nullptr, nullptr, "Hold Host", 80);
}

void MainDebugOverrideHost(Widget, XtPointer, XtPointer)
{
    tkPrompt(main_window, 71, Override_Host, set_override_host, nullptr, nullptr, "Override Host", 80);
}
