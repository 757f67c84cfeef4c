// The Machines pane's "Set Sort Parameters" window (dialog shell "hostsort"): a primary and a
// secondary radio row of the machine sort keys; choosing a toggle re-sorts the list.
#include <Xm/DialogS.h>
#include <Xm/Form.h>
#include <Xm/RowColumn.h>
#include <Xm/ToggleB.h>
#include <Xm/Xm.h>

#include "xq_callbacks.h"
#include "xq_machines.h"
#include "xq_tk.h"
#include "xquorv.h"

namespace {

struct SortToggle {
    const char* name;
    int code;
};

const SortToggle kToggles[] = {{"by_Name", 0},   {"by_Schedd", 15}, {"by_Queue", 14}, {"by_Active", 7},
                               {"by_Startd", 8}, {"by_Run", 6},     {"by_LdAvg", 9},  {"by_Idle", 10},
                               {"by_Arch", 11},  {"by_OpSys", 12},  {"NoSort", 16}};

Widget g_body = nullptr;   // the work area of the window, once built

void chosen(Widget, XtPointer data, XtPointer call)
{
    auto* cb = static_cast<XmToggleButtonCallbackStruct*>(call);
    if (cb != nullptr && !cb->set)
        return;
    long v = reinterpret_cast<long>(data);
    int code = static_cast<int>(v & 0xff);
    if (v & 0x100)
        HostSort2(code);
    else
        HostSort(code);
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

void MachineSetSort(Widget, XtPointer, XtPointer)
{
    if (g_body == nullptr) {
        g_body = tkCreate_Custom_Dialogue(toplevel, "hostsort", HostSort_Actions, 2, 1);
        Widget rows = XtVaCreateManagedWidget("HostSortRadioButtons", xmFormWidgetClass, g_body, nullptr);
        Widget primary = radio_row(rows, "HostSortPrimary", app_data.machine_sort, false, nullptr);
        radio_row(rows, "HostSortSecondary", app_data.machine_sort_2nd, true, primary);
    }
    XtManageChild(g_body);
    tkRaise(g_body, nullptr, nullptr);
}
