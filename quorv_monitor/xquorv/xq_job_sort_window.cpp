// The Jobs pane's "Set Sort Parameters" window (dialog shell "jobsort"): a primary and a
// secondary radio row of the job sort keys; choosing a toggle re-sorts the list.
#include "xq_callbacks.h"
#include "xq_jobs.h"
#include "xq_sort_window.h"
#include "xq_tk.h"
#include "xquorv.h"

namespace {

const XqSortToggle kToggles[] = {{"by_Machine", 4}, {"by_Name", 0},     {"by_Submission_Time", 1}, {"by_State", 8},
                                 {"by_Priority", 5}, {"by_Class", 3},  {"by_Group", 17},          {"by_Run_Mach", 13},
                                 {"by_Dispatch", 18}, {"NoSort", 16}};

XqSortWindow g_window = {"jobsort", "JobSort", kToggles, sizeof kToggles / sizeof kToggles[0], JobSort, JobSort2,
                         nullptr};

}  // namespace

void JobSetSort(Widget, XtPointer, XtPointer)
{
    xq_show_sort_window(g_window, JobSort_Actions, app_data.job_sort, app_data.job_sort_2nd);
}
