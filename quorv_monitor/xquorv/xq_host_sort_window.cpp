// The Machines pane's "Set Sort Parameters" window (dialog shell "hostsort"): a primary and a
// secondary radio row of the machine sort keys; choosing a toggle re-sorts the list.
#include "xq_callbacks.h"
#include "xq_machines.h"
#include "xq_sort_window.h"
#include "xq_tk.h"
#include "xquorv.h"

namespace {

const XqSortToggle kToggles[] = {{"by_Name", 0},   {"by_Schedd", 15}, {"by_Queue", 14}, {"by_Active", 7},
                                 {"by_Startd", 8}, {"by_Run", 6},     {"by_LdAvg", 9},  {"by_Idle", 10},
                                 {"by_Arch", 11},  {"by_OpSys", 12},  {"NoSort", 16}};

XqSortWindow g_window = {"hostsort", "HostSort", kToggles, sizeof kToggles / sizeof kToggles[0], HostSort, HostSort2,
                         nullptr};

}  // namespace

void MachineSetSort(Widget, XtPointer, XtPointer)
{
    xq_show_sort_window(g_window, HostSort_Actions, app_data.machine_sort, app_data.machine_sort_2nd);
}
