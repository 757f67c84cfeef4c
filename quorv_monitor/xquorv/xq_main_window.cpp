// The main window: a paned window with the Jobs, Machines and Messages panes.
#include "xq_main_window.h"

#include <Xm/List.h>
#include <Xm/PanedW.h>
#include <Xm/Xm.h>

#include <string>

#include "xq_callbacks.h"
#include "xq_jobs.h"
#include "xq_menus.h"
#include "xq_messages.h"
#include "xq_tk.h"
#include "xquorv.h"

// Builds the main window and the heading lines of its two lists. tkBuildMainWindow creates the
// three panes inside one paned window, stores the widgets in the globals that other code uses, and
// manages everything at the end. The headings must be ready first, as each list takes its heading
// when it is built.
Widget main_window = nullptr;
Widget job_status = nullptr;
Widget machine_status = nullptr;

namespace {

// Pads or cuts each label to its column width and joins them with one blank; a width of 0 or less
// hides the column. Widths 6, 0, 3 with "Name", "Act", "Arch" give "Name   Arc".
std::string heading(const int* len, const char* const* label, int count)
{
    std::string h;
    for (int i = 0; i < count; i++) {
        if (len[i] <= 0)
            continue;
        std::string l = label[i] != nullptr ? label[i] : "";
        l.resize(static_cast<size_t>(len[i]), ' ');
        if (!h.empty())
            h += ' ';
        h += l;
    }
    return h;
}

Widget pane_of(Widget list)
{
    return XtParent(XtParent(list));
}

}  // namespace

const char* xq_job_heading()
{
    static std::string h;
    h = format_proc_gui(nullptr);
    return h.c_str();
}

const char* xq_machine_heading()
{
    // The static string keeps the returned pointer valid until the next call, which rebuilds the
    // text.
    static std::string h;
    h = heading(MachLen, MachLabel, XQ_MACH_COLUMNS);
    return h.c_str();
}

Widget tkBuildMainWindow(const char*, Widget shell)
{
    main_window = shell;
    Widget toppane = XtVaCreateWidget("toppane", xmPanedWindowWidgetClass, shell, nullptr);
    // With a local cluster A, a chosen cluster B and the title "xquorv", the new title is "A->B:
    // xquorv"; without B it is "A: xquorv".
    if (config_info.local_cluster != nullptr && *config_info.local_cluster != '\0') {
        char* old = nullptr;
        XtVaGetValues(shell, XtNtitle, &old, nullptr);
        std::string t = config_info.local_cluster;
        if (app_data.XCluster != nullptr && *app_data.XCluster != '\0')
            t += std::string("->") + app_data.XCluster;
        t += std::string(": ") + (old != nullptr ? old : "");
        XtVaSetValues(shell, XtNtitle, t.c_str(), nullptr);
    }
    MenubarEntry* jobs = xq_second_build ? xquorv_so_job_menu_items : job_menu_items;
    MenubarEntry* machines = xq_second_build ? xquorv_so_machine_menu_items : machine_menu_items;
    MenubarEntry* messages = xq_second_build ? xquorv_so_message_menu_items : message_menu_items;
    job_status = tkBuildStatusWindow("job_status", "Jobs", xq_job_heading(), toppane, jobs, 51, 1, 52);
    XtAddCallback(job_status, XmNdefaultActionCallback, JobDetails, nullptr);
    machine_status =
        tkBuildStatusWindow("machine_status", "Machines", xq_machine_heading(), toppane, machines, 53, 1, 54);
    XtAddCallback(machine_status, XmNdefaultActionCallback, HostDetails, nullptr);
    Widget text = tkBuildMessageArea("message_area", "Messages", toppane, messages, 56, 55);
    message_area.text = text;
    message_area.max = app_data.messageWindowMax;
    message_area.logging = 0;
    message_area.length = 0;
    XtManageChild(toppane);
    // The builders return the inner widget, so pane_of climbs two parents to reach the one to
    // manage.
    XtManageChild(pane_of(machine_status));
    XtManageChild(pane_of(text));
    XtManageChild(pane_of(job_status));
    return shell;
}
