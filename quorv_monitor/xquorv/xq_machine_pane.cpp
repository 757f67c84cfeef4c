// The Machines pane's actions: refresh (with the retry after a failed query), the selection
// and its prompts, and the Show texts of the selection and the sort.
#include <cstdlib>
#include <cstring>

#include "qvapi/config_reader.h"
#include "xq_callbacks.h"
#include "xq_job_timing.h"
#include "xq_machines.h"
#include "xq_main_window.h"
#include "xq_menus.h"
#include "xq_print.h"
#include "xq_tk.h"
#include "xquorv.h"

namespace {

// Handles the actions on the machine list and keeps the display in step with the shared selection
// and sort codes. A selection goes through MachineSelect and a sort through HostSort or HostSort2;
// these have the lines rebuilt or re-sorted and then hand cmd_StatusStrings to the list widget.
// Operating system and architecture selections first pass through a prompt, whose callback either
// stores the text and refreshes or puts the previous code back. After a failed query, one timed
// refresh can be pending.
bool g_first_refresh = true;
XtIntervalId g_retry = 0;
// The last accepted sort codes. They start at -2, which is no sort code, so the first valid choice
// is not mistaken for a repeat.
int g_last_sort = -2, g_last_sort2 = -2;

void retry_fired(XtPointer, XtIntervalId*)
{
    // Xt drops a timeout once it has fired, so the id is cleared first. Left set, it would keep
    // xq_host_retry_pending true and stop a later failure from arming a new timer.
    g_retry = 0;
    HostRefresh(nullptr, nullptr, nullptr);
}

}  // namespace

int xq_host_retry_pending()
{
    return g_retry != 0;
}

void xq_sensitize_admin(int on)
{
    tkSensitizeAdmin(on ? True : False);
}

// A machine query that did not reach the central manager on host: the first reconfigures
// and retries after 5 s (one retry pending at most), the next ones only say so.
void xq_machine_query_failed(const char* host)
{
    const char* h = host != nullptr ? host : "";
    // The flag splits the first failure from the following ones. It is cleared here, so further
    // failures take the short branch until the flag is set again.
    if (xq_machine_query_good) {
        xq_machine_query_good = 0;
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 159,
                       "2539-049 Could not connect to %1$s on %2$s. Will reconfig xquorv and retry.\n",
                       "Quorv_negotiator", h);
        config("xquorv", 0);
        init_params();
        xq_get_builder_config(MyUserName.c_str());
        // Without an application context there is nothing to hang a timer on, so the configuration
        // is read again but no retry is scheduled.
        if (g_retry == 0 && AppContext != nullptr)
            g_retry = XtAppAddTimeOut(AppContext, 5000, retry_fired, nullptr);
    } else {
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 160, "2539-050 Could not connect to %1$s on %2$s. Will retry later.\n",
                       "Quorv_negotiator", h);
    }
}

void HostRefresh(Widget, XtPointer, XtPointer)
{
    // The first refresh forces the selection to all machines, whatever code was set before it.
    if (g_first_refresh) {
        g_first_refresh = false;
        HostSelectionParameters = XQ_MSEL_ALL;
    }
    XQ_MACHINE_TIMING_START(started);
    cmdStatusList();
    // The query runs even when the list widget does not exist yet; only the display step is left
    // out.
    if (machine_status != nullptr) {
        tkListRefresh(machine_status, cmd_StatusStrings, cmd_Nmachines);
        tkHeaderReset(machine_header);
    }
    XQ_MACHINE_TIMING_END(started, cmd_Nmachines);
}

void HostLineSelect(Widget, XtPointer data, XtPointer)
{
    if (machine_status == nullptr)
        return;
    if (reinterpret_cast<long>(data) == 0)
        tkListSelectAll(machine_status);
    else
        tkListDeselectAll(machine_status);
}

void MachineSelect(Widget, XtPointer data, XtPointer)
{
    int code = static_cast<int>(reinterpret_cast<long>(data));
    // The old code must be saved before the new one is stored, because an empty answer or a
    // cancelled prompt returns to it. With all machines shown (8), choosing the operating system
    // makes the pair old 8, current 9; an empty answer brings back 8.
    oldHostSelectionParameters = HostSelectionParameters;
    HostSelectionParameters = code;
    // Codes 1 to 8 need no further input and refresh at once. Codes 9 and 10 wait for their
    // prompt, so the list keeps its present lines until the callback runs.
    if (code >= XQ_MSEL_DOWN && code <= XQ_MSEL_ALL) {
        HostRefresh(nullptr, nullptr, nullptr);
    } else if (code == XQ_MSEL_OPSYS) {
        tkPrompt(main_window, 110, HostOpSysSelectionString, HostOpSysSelectCb, nullptr, reinterpret_cast<XtPointer>(2L),
                 xq_catgets(catd, 34, 59, "Select by Operating System"), 111);
    } else if (code == XQ_MSEL_ARCH) {
        tkPrompt(main_window, 112, HostArchSelectionString, HostArchSelectCb, nullptr, reinterpret_cast<XtPointer>(2L),
                 xq_catgets(catd, 34, 60, "Select by Architecture"), 113);
    }
}

namespace {

// Shared end of both platform prompts. Empty or null text restores the saved code, prints the
// message and leaves the stored string and the list alone. Other text replaces the stored string,
// which is heap memory owned here, before the refresh; the code MachineSelect set stays in force.
void select_text(const char* text, char** stored, int number, const char* message)
{
    if (text == nullptr || *text == '\0') {
        HostSelectionParameters = oldHostSelectionParameters;
        xquorv_dprintf(XQ_MSG, 0, catd, 33, number, message);
        return;
    }
    free(*stored);
    *stored = strdup(text);
    HostRefresh(nullptr, nullptr, nullptr);
}

}  // namespace

void cmdResetMachineSelection()
{
    HostSelectionParameters = oldHostSelectionParameters;
}

void HostOpSysSelectCb(const char* text, int)
{
    select_text(text, &HostOpSysSelectionString, 148,
                "2539-034 No Operating System specified. No selection performed.\n");
}

void HostArchSelectCb(const char* text, int)
{
    select_text(text, &HostArchSelectionString, 149, "2539-035 No Architecture specified. No selection performed.\n");
}

void MachineShowQueryParms(Widget, XtPointer, XtPointer)
{
    const unsigned int mask = XQ_D_ALWAYS | XQ_D_NLS;
    // The case numbers are the XQ_MSEL_ codes, so 8 is XQ_MSEL_ALL and 1 is XQ_MSEL_DOWN. A code
    // outside 1 to 10 prints nothing.
    switch (HostSelectionParameters) {
    case 8: xquorv_dprintf(mask, 0, catd, 33, 68, "All Machines are displayed\n"); break;
    case 9:
        xquorv_dprintf(mask, 0, catd, 33, 69, "Machines with the %s operating system are displayed\n",
                       HostOpSysSelectionString != nullptr ? HostOpSysSelectionString : "");
        break;
    case 10:
        xquorv_dprintf(mask, 0, catd, 33, 70, "Machines with %s Architecture are displayed\n",
                       HostArchSelectionString != nullptr ? HostArchSelectionString : "");
        break;
    case 1: xquorv_dprintf(mask, 0, catd, 33, 71, "All Down Machines are displayed\n"); break;
    case 2: xquorv_dprintf(mask, 0, catd, 33, 72, "All Machines Not Down are displayed\n"); break;
    case 3: xquorv_dprintf(mask, 0, catd, 33, 73, "All Flushed Machines are displayed\n"); break;
    case 4: xquorv_dprintf(mask, 0, catd, 33, 74, "All Suspended Machines are displayed\n"); break;
    case 5: xquorv_dprintf(mask, 0, catd, 33, 75, "All Drained Machines are displayed\n"); break;
    case 6:
        xquorv_dprintf(mask, 0, catd, 33, 76, "All Machines in the Flush, Drain or Suspend state are displayed\n");
        break;
    case 7:
        xquorv_dprintf(mask, 0, catd, 33, 77,
                       "All Machines not in the Flush, Drain or Suspend state are displayed\n");
        break;
    default: break;
    }
}

namespace {

// One sort code with its catalog message number for the primary and for the secondary key, and the
// word used to build the default text. For XQ_MSORT_STATE these are 45, 58 and "Startd state".
struct SortWord {
    int code;
    int primary;
    int secondary;
    const char* word;
};
const SortWord kSortWords[] = {
    {XQ_MSORT_NAME, 41, 54, "name"},           {XQ_MSORT_RUN, 42, 55, "jobs running"},
    {XQ_MSORT_ACTIVE, 43, 56, "active"},       {XQ_MSORT_PRIORITY, 44, 57, "priority"},
    {XQ_MSORT_STATE, 45, 58, "Startd state"},  {XQ_MSORT_LDAVG, 46, 59, "load average"},
    {XQ_MSORT_IDLE, 47, 60, "keyboard idle time"}, {XQ_MSORT_ARCH, 48, 61, "architecture"},
    {XQ_MSORT_OPSYS, 49, 62, "operating system"}, {XQ_MSORT_QUEUE, 50, 63, "jobs scheduled"},
    {XQ_MSORT_SCHEDD, 51, 64, "Schedd state"}, {-1, 52, 66, "none"}};

// Returns a pointer into the constant table, or null for a code it lacks. XQ_MSORT_NONE has no
// entry, so MachineShowSort tests for it before looking up.
const SortWord* sort_word(int code)
{
    for (const SortWord& w : kSortWords)
        if (w.code == code)
            return &w;
    return nullptr;
}

}  // namespace

void MachineShowSort(Widget, XtPointer, XtPointer)
{
    const unsigned int mask = XQ_D_ALWAYS | XQ_D_NLS;
    int p = MachineSortParametersPrimary, s = MachineSortParametersSecondary;
    if (p == XQ_MSORT_NONE) {
        xquorv_dprintf(mask, 0, catd, 33, 40, "Machine Sort - not sort\n");
    } else if (const SortWord* w = sort_word(p)) {
        std::string def = std::string("Machine Sort - Primary:  ") + w->word + " \n";
        xquorv_dprintf(mask, 0, catd, 33, w->primary, def.c_str());
    } else {
        xquorv_dprintf(mask, 0, catd, 33, 53, "Machine Sort - Primary:  %1$ld \n", static_cast<long>(p));
    }
    if (s == XQ_MSORT_NONE) {
        xquorv_dprintf(mask, 0, catd, 33, 65, "Machine Sort - Secondary:  No sort \n");
    } else if (const SortWord* w = sort_word(s)) {
        std::string def = std::string("Machine Sort - Secondary:  ") + w->word + " \n";
        xquorv_dprintf(mask, 0, catd, 33, w->secondary, def.c_str());
    } else {
        xquorv_dprintf(mask, 0, catd, 33, 67, "Machine Sort - Secondary:  unknown %1$ld \n", static_cast<long>(s));
    }
}

namespace {

// Besides giving the debug text, this decides which codes are accepted: null, as for 1 to 4 or 13,
// makes both sort functions return without changing the sort.
const char* sort_key_word(int code, bool secondary)
{
    switch (code) {
    case 0: return "NAME called\n";
    case 5: return "PRIORITY called\n";
    case 6: return "RUNNING called\n";
    case 7: return "ACTIVE called\n";
    case 8: return "STATE called\n";
    case 9: return "LDAVG called\n";
    case 10: return "IDLE called\n";
    case 11: return "ARCH called\n";
    case 12: return "OPSYS called\n";
    case 14:
    case 15: return secondary ? "QUEUED called\n" : "OPSYS called\n";
    case 16: return "NOSORT called\n";
    default: return nullptr;
    }
}

void redisplay()
{
    if (machine_status != nullptr) {
        tkListRefresh(machine_status, cmd_StatusStrings, cmd_Nmachines);
        tkHeaderReset(machine_header);
    }
}

}  // namespace

void HostSort(int code)
{
    // Choosing the same key again does nothing, so the list is neither re-sorted nor redrawn.
    if (code == g_last_sort)
        return;
    const char* word = sort_key_word(code, false);
    xquorv_dprintf(XQ_D_GUI_DEBUG, 0, "HostSort by (%d)", code);
    xquorv_dprintf(XQ_D_GUI_DEBUG, 0, "%s", word != nullptr ? word : "unknown called\n");
    if (word == nullptr)
        return;
    // Remembered only after the code has proved valid, so a rejected code does not replace the
    // last real choice.
    g_last_sort = code;
    // Dropping the primary sort rebuilds the list through cmdStatusList, while a real key goes to
    // cmdResortMachineList with -1 in the secondary place.
    if (code == XQ_MSORT_NONE) {
        MachineSortParametersPrimary = code;
        cmdStatusList();
    } else {
        cmdResortMachineList(code, -1);
    }
    redisplay();
}

void HostSort2(int code)
{
    if (code == g_last_sort2)
        return;
    const char* word = sort_key_word(code, true);
    xquorv_dprintf(XQ_D_GUI_DEBUG, 0, "Secondary HostSort by (%d)", code);
    xquorv_dprintf(XQ_D_GUI_DEBUG, 0, "%s", word != nullptr ? word : "unknown called\n");
    if (word == nullptr)
        return;
    g_last_sort2 = code;
    // The secondary key goes in the second place, with -1 for the primary. Unlike in HostSort,
    // XQ_MSORT_NONE takes this same path.
    cmdResortMachineList(-1, code);
    redisplay();
}
