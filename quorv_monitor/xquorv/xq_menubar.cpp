// The menubar and pulldown builder with the item gates, the user-menu option resources, the
// Admin cascades and the package queries.
#include <Xm/CascadeB.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/SeparatoG.h>
#include <Xm/ToggleB.h>
#include <Xm/Xm.h>
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qvapi/paths.h"
#include "xq_menus.h"
#include "xq_tk.h"
#include "xquorv.h"

// Turns the static tables into Motif menus and decides what the user can reach. tkBuildMenubar
// makes the bar and hands each entry to tkBuildPulldownMenu, which calls itself for cascades. An
// item passes two tests: created leaves it out when the scheduler or cluster set-up rules it out,
// and sensitive only greys it. Both run while the menu is built, so config_info, app_data and
// Is_Gyrfal_Administrator must be filled in first. Admin cascades are kept in admin_menu_array so
// that tkSensitizeAdmin can switch them later.
Widget admin_menu_array[2] = {nullptr, nullptr};
bool xq_second_build = false;
// The Java runtime's package names all begin "Java" and end in ".rte" ("Java14.rte", ...).
const char* const XQ_JAVA_PACKAGE = "Java*.rte";

bool xq_package_installed(const char* pattern)
{
    // Run without a shell, output to /dev/null; SIGCHLD is held so that the client's
    // handler does not take this child's status.
    sigset_t hold, old;
    sigemptyset(&hold);
    sigaddset(&hold, SIGCHLD);
    sigprocmask(SIG_BLOCK, &hold, &old);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        // Keeps the client's open files and sockets out of the tool.
        for (int fd = 3; fd < 256; fd++)
            close(fd);
        execl(QV_PATH_PKG_TOOL, "kpolspkg", "-h", pattern, static_cast<char*>(nullptr));
        // Reached only when execl fails; 127 makes the parent answer false, and _exit skips the
        // exit handlers and stdio buffers copied from the parent.
        _exit(127);
    }
    int status = -1;
    // A failed fork skips the wait and ends in false; a wait cut short by a signal is tried again.
    if (pid > 0)
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

// One matching bit is enough. For 0xA400 the gate is 0xA400 & 0x2C00 = 0x2400, so GANG and API
// pass and BACKFILL does not. A null or unknown type fails each item that has scheduler bits.
bool scheduler_allows(int flags)
{
    int gate = flags & G_SCHED_MASK;
    if (gate == 0)
        return true;
    const char* t = config_info.scheduler_type != nullptr ? config_info.scheduler_type : "QV_DEFAULT";
    if (strcasecmp(t, "GANG") == 0)
        return (gate & G_GANG) != 0;
    if (strcasecmp(t, "BACKFILL") == 0)
        return (gate & G_BACKFILL) != 0;
    if (strcasecmp(t, "API") == 0)
        return (gate & G_API) != 0;
    return false;
}

bool created(const MenuItem& item)
{
    if (!scheduler_allows(item.flags))
        return false;
    if ((item.flags & G_MULTICLUSTER) && (config_info.local_cluster == nullptr || *config_info.local_cluster == '\0'))
        return false;
    return true;
}

bool sensitive(const MenuItem& item)
{
    bool ok = true;
    // This test assigns ok outright, so it must stay ahead of the others, which only clear it. It
    // starts a process for each item with the gate, as no result is kept.
    if (item.flags & G_JAVA_PACKAGE)
        ok = xq_package_installed(XQ_JAVA_PACKAGE);
    if ((item.flags & G_RESOURCE_USE) && !config_info.resource_use_enabled)
        ok = false;
    if ((item.flags & G_NOT_XCLUSTER) && app_data.XCluster != nullptr && *app_data.XCluster != '\0')
        ok = false;
    if ((item.flags & G_MESHVALE) && !config_info.meshvale_enabled)
        ok = false;
    return ok;
}

// The option number of a user menu item ("userJob_Option3" -> 3), 0 when there is none.
int option_number(const char* widget_name, size_t prefix)
{
    if (strlen(widget_name) <= prefix)
        return 0;
    return atoi(widget_name + prefix);
}

}  // namespace

Boolean check_site_active(int is_job, const char* widget_name)
{
    // 14 and 18 are the lengths of "userJob_Option" and "userMachine_Option", so
    // "userMachine_Option10" gives 10 and index 9. The range check below keeps the index inside
    // the array.
    int n = option_number(widget_name, is_job ? 14 : 18);
    if (n < 1 || n > XQ_USER_OPTIONS)
        return False;
    return is_job ? app_data.userJob[n - 1].active : app_data.userMachine[n - 1].active;
}

Widget tkBuildMenubar(Widget parent, MenubarEntry* table, int help)
{
    Widget bar = XmCreateMenuBar(parent, const_cast<char*>("menubar"), nullptr, 0);
    if (help >= 0)
        XtAddCallback(bar, XmNhelpCallback, tkHelpCb, reinterpret_cast<XtPointer>(static_cast<long>(help)));
    for (MenubarEntry* e = table; e != nullptr && e->name != nullptr; e++) {
        Widget cascade = tkBuildPulldownMenu(bar, e->name, e->mnemonic, e->items, help);
        if (e->flags & MB_HELP)
            XtVaSetValues(bar, XmNmenuHelpWidget, cascade, nullptr);
        if (e->flags & MB_ADMIN) {
            // Takes the first free slot; an Admin cascade beyond the second would be built but not
            // remembered.
            for (Widget& slot : admin_menu_array)
                if (slot == nullptr) {
                    slot = cascade;
                    break;
                }
            if (!Is_Gyrfal_Administrator)
                XtSetSensitive(cascade, False);
        }
        if ((e->flags & MB_USER_JOB) && !app_data.userJobPulldown)
            XtSetSensitive(cascade, False);
        if ((e->flags & MB_USER_MACHINE) && !app_data.userMachinePulldown)
            XtSetSensitive(cascade, False);
        if (e->callback != nullptr)
            XtAddCallback(cascade, XmNactivateCallback, e->callback, nullptr);
    }
    XtManageChild(bar);
    return bar;
}

Widget tkBuildPulldownMenu(Widget parent, const char* name, char, MenuItem* items, int help)
{
    Arg args[1];
    Cardinal n = 0;
    // The first item alone decides whether the whole pulldown acts as a radio group.
    if (items != nullptr && items[0].name != nullptr && items[0].kind == MI_TOGGLE) {
        XtSetArg(args[n], XmNradioBehavior, True);
        n++;
    }
    Widget pulldown = XmCreatePulldownMenu(parent, const_cast<char*>("_pulldown"), args, n);
    Widget cascade = XtVaCreateManagedWidget(name, xmCascadeButtonWidgetClass, parent, XmNsubMenuId, pulldown, nullptr);
    for (MenuItem* it = items; it != nullptr && it->name != nullptr; it++) {
        // The package query stands last in the condition, so the tool runs only for this one item
        // and not for each item of each menu.
        if (strcmp(name, "Admin") == 0 && help == 54 && strcmp(it->name, "ConfigTasks") == 0 &&
            !xq_package_installed("Quorv.tguides"))
            continue;
        if (!created(*it))
            continue;
        std::string wname = std::string(name) + "_" + it->name;
        Widget w;
        // The cascade returned here stands for the whole sub menu, so greying it below closes off
        // all its items.
        if (it->sub != nullptr) {
            w = tkBuildPulldownMenu(pulldown, wname.c_str(), it->mnemonic, it->sub, 0);
        } else {
            WidgetClass cls = it->kind == MI_SEPARATOR  ? xmSeparatorGadgetClass
                              : it->kind == MI_TOGGLE ? xmToggleButtonWidgetClass
                                                      : xmPushButtonWidgetClass;
            w = XtVaCreateManagedWidget(wname.c_str(), cls, pulldown, nullptr);
        }
        if (!sensitive(*it))
            XtSetSensitive(w, False);
        if (app_data.userJobPulldown && strcmp(name, "userJob") == 0 && !check_site_active(1, wname.c_str()))
            XtSetSensitive(w, False);
        if (app_data.userMachinePulldown && strcmp(name, "userMachine") == 0 && !check_site_active(0, wname.c_str()))
            XtSetSensitive(w, False);
        if (it->callback != nullptr && it->sub == nullptr && it->kind != MI_SEPARATOR)
            XtAddCallback(w, it->kind == MI_TOGGLE ? XmNvalueChangedCallback : XmNactivateCallback, it->callback,
                          it->data);
    }
    return cascade;
}

void tkSensitizeAdmin(Boolean on)
{
    for (Widget w : admin_menu_array)
        if (w != nullptr)
            XtSetSensitive(w, on);
}
