// The cluster choice of a multicluster client: one toggle per configured cluster and "any".
// From the builder's Tools menu it sets the job's cluster list; from the submit window it
// sets the cluster the next submission goes to.
#include <X11/Shell.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/Label.h>
#include <Xm/RowColumn.h>
#include <Xm/ToggleB.h>
#include <Xm/Xm.h>

#include <string>
#include <vector>

#include "bld_model.h"
#include "xq_bld_subwindows.h"
#include "xq_builder_window.h"
#include "xq_callbacks.h"
#include "xq_print.h"
#include "xquorv.h"

// Widening to long first matches the pointer size on the usual Unix platforms, so the cast from an
// int constant is clean of size warnings.
#define HELP_DATA(n) reinterpret_cast<XtPointer>(static_cast<long>(n))

namespace {

Widget g_select_shell = nullptr;
// The toggles of the open dialog, the clusters' first and "any" last.
std::vector<Widget> g_cluster_toggles;

// Xt may put off a destroy until the current event has been dispatched, so this can run for an old
// dialog after bldClusterSelect has stored a new shell. The comparison keeps that late call from
// wiping the new dialog's state.
void forget_select(Widget w, XtPointer, XtPointer)
{
    if (w != g_select_shell)
        return;
    g_select_shell = nullptr;
    g_cluster_toggles.clear();
}

void close_select(Widget, XtPointer, XtPointer)
{
    // g_select_shell is not reset here; forget_select does that when the destroy callback runs.
    if (g_select_shell != nullptr)
        XtDestroyWidget(g_select_shell);
}

// The checked clusters, each followed by a blank, or "any" alone when it is checked.
std::string chosen_clusters()
{
    std::string out;
    for (size_t i = 0; i < g_cluster_toggles.size(); i++) {
        if (!XmToggleButtonGetState(g_cluster_toggles[i]))
            continue;
        // Relies on "any" being the last toggle. With toggles east, west and any, checking the
        // first two gives "east west "; checking any as well drops both names. Nothing checked
        // gives an empty string.
        if (i + 1 == g_cluster_toggles.size())
            return "any";
        // The widget name carries the cluster name, so no separate table from toggle to cluster is
        // needed.
        out += std::string(XtName(g_cluster_toggles[i])) + " ";
    }
    return out;
}

// Both action tables differ only in what Ok does. Their callers pass the entry count, 3, which
// must follow any change in length.
ActionAreaItem cluster_bld_Actions[] = {{"Ok", 0, bld_cluster_select_cb, nullptr, 265},
                                        {"Cancel", 1, close_select, nullptr, 104},
                                        {"Help", 0, tkHelpCb, HELP_DATA(265), 265}};
ActionAreaItem cluster_submit_Actions[] = {{"Ok", 0, cluster_select_cb, nullptr, 265},
                                           {"Cancel", 1, close_select, nullptr, 104},
                                           {"Help", 0, tkHelpCb, HELP_DATA(265), 265}};

}  // namespace

// At most one dialog exists at a time: an open one is destroyed before the new one is built,
// whichever action table it was using.
Widget bldClusterSelect(Widget parent, ActionAreaItem* actions, int count)
{
    if (g_select_shell != nullptr)
        XtDestroyWidget(g_select_shell);
    // Cleared here as well, since the old shell's destroy callback may come too late or skip the
    // clearing once the shell variable has changed.
    g_cluster_toggles.clear();
    // A transient shell takes the size of its rows when it pops up.
    g_select_shell = XtVaCreatePopupShell("launch", transientShellWidgetClass, parent, XmNtransientFor, parent,
                                          XmNtitle, xq_catgets(catd, 34, 157, "Select cluster"), nullptr);
    tkSetCloseCallback(&g_select_shell, tkDestroy);
    // Hooked to destruction itself, so the globals are reset however the dialog goes away.
    XtAddCallback(g_select_shell, XmNdestroyCallback, forget_select, nullptr);
    Widget work = tkCreate_Custom_Dialogue(g_select_shell, "cluster_select", actions, count, 0);
    Widget body = XtVaCreateWidget("cluster_select", xmFormWidgetClass, work, XmNtopAttachment, XmATTACH_FORM,
                                          XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                                          XmNbottomAttachment, XmATTACH_FORM, nullptr);
    XtAddCallback(body, XmNhelpCallback, tkHelpCb, HELP_DATA(265));
    Widget frame = XtVaCreateManagedWidget("cluster_select_frame", xmFrameWidgetClass, body, XmNtopAttachment,
                                           XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment,
                                           XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, nullptr);
    XmString s = XmStringCreateLocalized(
        const_cast<char*>(xq_catgets(catd, 34, 158, "Select one or more clusters or any")));
    XtVaCreateManagedWidget("cluster_select_label", xmLabelWidgetClass, frame, XmNchildType, XmFRAME_TITLE_CHILD,
                            XmNlabelString, s, nullptr);
    // The label keeps its own copy of the compound string, so this one can be freed.
    XmStringFree(s);
    Widget box = XmCreateSimpleCheckBox(frame, const_cast<char*>("cluster_select_box"), nullptr, 0);
    // Takes up to ten configured slots. A null name is skipped, so a toggle's position need not
    // equal its cluster's index.
    for (int i = 0; i < config_info.cluster_count && i < 10; i++)
        if (config_info.cluster_names[i] != nullptr)
            g_cluster_toggles.push_back(
                XtVaCreateManagedWidget(config_info.cluster_names[i], xmToggleButtonWidgetClass, box, nullptr));
    // Must be pushed after the clusters, because chosen_clusters recognises it by position.
    g_cluster_toggles.push_back(XtVaCreateManagedWidget("any", xmToggleButtonWidgetClass, box, nullptr));
    XtManageChild(box);
    XtManageChild(body);
    XtManageChild(work);
    // Realizing works out the shell's size before center_me is called and the popup is shown.
    XtRealizeWidget(g_select_shell);
    center_me(parent, g_select_shell);
    // The exclusive grab keeps user input from the client's other windows while the dialog is up.
    XtPopup(g_select_shell, XtGrabExclusive);
    return g_select_shell;
}

void BuildCluster(Widget, XtPointer, XtPointer)
{
    bldClusterSelect(bld_dialog_parent(), cluster_bld_Actions, 3);
}

void build_submit_cluster(Widget submit)
{
    bldClusterSelect(submit != nullptr ? tkTopShell(submit) : toplevel, cluster_submit_Actions, 3);
}

void bld_cluster_select_cb(Widget, XtPointer, XtPointer)
{
    // The toggles are read into a string before close_select, since destroying the shell takes the
    // widgets and the toggle list with it.
    std::string clusters = chosen_clusters();
    cmdSetCluster(clusters.c_str());
    close_select(nullptr, nullptr, nullptr);
}

void cluster_select_cb(Widget, XtPointer, XtPointer)
{
    // Same order as in bld_cluster_select_cb, but the choice goes to the submission rather than to
    // the job being built.
    std::string clusters = chosen_clusters();
    xq_submit_cluster(clusters.c_str());
    close_select(nullptr, nullptr, nullptr);
}
