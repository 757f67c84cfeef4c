// The launch dialog of a multicluster client: one checked toggle per other cluster; Start
// runs a copy of this client for each checked cluster, with the main window's size, stacked
// down and to the right.
#include <Xm/DialogS.h>
#include <Xm/Frame.h>
#include <Xm/Label.h>
#include <Xm/RowColumn.h>
#include <Xm/ToggleB.h>
#include <Xm/Xm.h>
#include <strings.h>

#include <cstdio>
#include <string>
#include <vector>

#include "xq_callbacks.h"
#include "xq_host_admin.h"
#include "xq_main_window.h"
#include "xq_menus.h"
#include "xq_print.h"
#include "xq_run.h"
#include "xq_shell_quote.h"
#include "xq_tk.h"
#include "xquorv.h"

namespace {

// Shows a dialog with a toggle for each named cluster except the local one, then starts a client
// process for each checked toggle through a shell command. tkLaunchDialog fills g_body and
// g_toggles; cluster_launch_cb reads the toggles, empties both and destroys the shell. A toggle's
// widget name is the cluster name, so the toggles must be read before the dialog goes.
Widget g_body = nullptr;                 // the dialog's work area while it is open
std::vector<Widget> g_toggles;           // one per shown cluster, named after it

}  // namespace

std::string xq_launch_command(const char* cluster, int w, int h, int x, int y)
{
    std::string line = xq_second_build ? "xquorv_so -X" : "xquorv -X";
    xq_shell_append(&line, cluster);
    for (const std::string& a : launch_argv)
        xq_shell_append(&line, a.c_str());
    char geometry[96];
    // The ampersand puts the client in the background, so the shell does not wait for it. A
    // negative offset comes out as "+-24", which X geometry reads as a position beyond the edge.
    snprintf(geometry, sizeof geometry, " -geometry %dx%d+%d+%d &", w, h, x, y);
    return line + geometry;
}

void tkLaunchDialog(Widget main)
{
    Widget parent = main != nullptr ? main : toplevel;
    g_toggles.clear();
    g_body = tkCreate_Custom_Dialogue(parent, "launch", Launch_Actions, 3, 1);
    // The work area sits two levels below its shell; cluster_launch_cb climbs the same two levels
    // to destroy it.
    Widget shell = XtParent(XtParent(g_body));
    const char* title = xq_second_build ? xq_catgets(catd, 34, 148, "Start xquorv_so for remote clusters")
                                        : xq_catgets(catd, 34, 147, "Start xquorv for remote clusters");
    XtVaSetValues(shell, XmNtitle, title, nullptr);
    Widget frame = XtVaCreateManagedWidget("launch_frame", xmFrameWidgetClass, g_body, XmNtopAttachment,
                                           XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment,
                                           XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, nullptr);
    const char* label = xq_second_build ? xq_catgets(catd, 34, 150, "Start xquorv_so for the checked clusters")
                                        : xq_catgets(catd, 34, 149, "Start xquorv for the checked clusters");
    XmString s = XmStringCreateLocalized(const_cast<char*>(label));
    XtVaCreateManagedWidget("launch_label", xmLabelWidgetClass, frame, XmNchildType, XmFRAME_TITLE_CHILD,
                            XmNlabelString, s, nullptr);
    XmStringFree(s);
    Widget box = XmCreateSimpleCheckBox(frame, const_cast<char*>("launch_box"), nullptr, 0);
    for (int i = 0; i < config_info.cluster_count; i++) {
        const char* c = config_info.cluster_names[i];
        // Without a configured local cluster, every name that is not null gets a toggle.
        if (c == nullptr || (config_info.local_cluster != nullptr && strcasecmp(c, config_info.local_cluster) == 0))
            continue;
        g_toggles.push_back(XtVaCreateManagedWidget(c, xmToggleButtonWidgetClass, box, XmNset, XmSET, nullptr));
    }
    XtManageChild(box);
    XtManageChild(g_body);
    // Realizing gives the shell its size before center_me places it; the popup comes last so that
    // it appears in place.
    XtRealizeWidget(shell);
    center_me(parent, shell);
    XtPopup(shell, XtGrabExclusive);
}

void cluster_launch_cb(Widget w, XtPointer, XtPointer)
{
    Widget main = main_window != nullptr ? main_window : toplevel;
    Position x = 0, y = 0;
    Dimension width = 0, height = 0;
    XtVaGetValues(main, XmNx, &x, XmNy, &y, XmNwidth, &width, XmNheight, &height, nullptr);
    int k = 0;
    for (Widget t : g_toggles) {
        if (!XmToggleButtonGetState(t))
            continue;
        // Only checked toggles count, so the windows step without gaps. With the main window at
        // 50,60 the first client opens at 150,61 and the second at 250,86.
        k++;
        const char* cluster = XtName(t);
        if (xq_second_build)
            xquorv_dprintf(XQ_MSG, 0, catd, 33, 317, "Launching xquorv_so for cluster %1$s.\n", cluster);
        else
            xquorv_dprintf(XQ_MSG, 0, catd, 33, 311, "Launching xquorv for cluster %1$s.\n", cluster);
        tkSystem(xq_launch_command(cluster, width, height, x + 100 * k, y + 25 * k - 24).c_str(), nullptr);
    }
    // The widgets are about to be destroyed, so their handles must not be kept.
    g_toggles.clear();
    if (g_body != nullptr) {
        Widget shell = XtParent(XtParent(g_body));
        g_body = nullptr;
        XtPopdown(shell);
        XtDestroyWidget(shell);
    } else {
        tkClose(w, nullptr, nullptr);
    }
}
