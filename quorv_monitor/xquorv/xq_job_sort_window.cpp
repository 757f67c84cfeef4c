// The Jobs pane's "Set Sort Parameters" window (dialog shell "jobsort"): a primary and a
// secondary radio row of the job sort keys; choosing a toggle re-sorts the list.
#include <Xm/DialogS.h>
#include <Xm/Form.h>
#include <Xm/RowColumn.h>
#include <Xm/ToggleB.h>
#include <Xm/Xm.h>

#include "xq_callbacks.h"
#include "xq_jobs.h"
#include "xq_tk.h"
#include "xquorv.h"

namespace {

struct SortToggle {
    const char* name;
    int code;
};

const SortToggle kToggles[] = {{"by_Machine", 4}, {"by_Name", 0},     {"by_Submission_Time", 1}, {"by_State", 8},
                               {"by_Priority", 5}, {"by_Class", 3},  {"by_Group", 17},          {"by_Run_Mach", 13},
                               {"by_Dispatch", 18}, {"NoSort", 16}};

Widget g_body = nullptr;   // the work area of the window, once built

void chosen(Widget, XtPointer data, XtPointer call)
{
    auto* cb = static_cast<XmToggleButtonCallbackStruct*>(call);
    if (cb != nullptr && !cb->set)
        return;
    long v = reinterpret_cast<long>(data);
    int code = static_cast<int>(v & 0xff);
    if (v & 0x100)
        JobSort2(code);
    else
        JobSort(code);
}

Widget radio_row(Widget parent, const char* name, int current, bool secondary, Widget left)
{
    Widget box = XmCreateRadioBox(parent, const_cast<char*>(name), nullptr, 0);
    XtVaSetValues(box, XmNtopAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, XmNleftAttachment,
                  left != nullptr ? XmATTACH_WIDGET : XmATTACH_FORM, XmNleftWidget, left, nullptr);
    for (const SortToggle& t : kToggles) {
        Widget b = XtVaCreateManagedWidget(t.name, xmToggleButtonWidgetClass, box, XmNset,
                                           t.code == current ? XmSET : XmUNSET, nullptr);
        XtAddCallback(b, XmNvalueChangedCallback, chosen,
                      reinterpret_cast<XtPointer>(static_cast<long>(t.code | (secondary ? 0x100 : 0))));
    }
    XtManageChild(box);
    return box;
}

}  // namespace

void JobSetSort(Widget, XtPointer, XtPointer)
{
    if (g_body == nullptr) {
        g_body = tkCreate_Custom_Dialogue(toplevel, "jobsort", JobSort_Actions, 2, 1);
        Widget rows = XtVaCreateManagedWidget("JobSortRadioButtons", xmFormWidgetClass, g_body, nullptr);
        Widget primary = radio_row(rows, "JobSortPrimary", app_data.job_sort, false, nullptr);
        radio_row(rows, "JobSortSecondary", app_data.job_sort_2nd, true, primary);
    }
    XtManageChild(g_body);
    tkRaise(g_body, nullptr, nullptr);
}
