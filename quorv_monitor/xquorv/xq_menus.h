// Menubars built from static tables: one table of entries per window, one table of items per
// pulldown (nested for cascades), each item gated by the scheduler type, the cluster set-up,
// the installed packages and the start-up options.
#ifndef XQ_MENUS_H
#define XQ_MENUS_H

#include <X11/Intrinsic.h>

struct MenuItem;

// Entry flags.
enum : int { MB_HELP = 0x4, MB_ADMIN = 0x8, MB_USER_JOB = 0x10, MB_USER_MACHINE = 0x20 };

struct MenubarEntry {
    int flags;
    const char* name;
    char mnemonic;            // not applied
    MenuItem* items;
    XtCallbackProc callback;
};

// Item widget kinds.
enum MenuKind { MI_PUSH, MI_SEPARATOR, MI_TOGGLE };

// Item gates.
enum : int {
    G_GANG = 0x0400,
    G_BACKFILL = 0x0800,
    G_GANG_BACKFILL = 0x0C00,
    G_API = 0x2000,
    G_API_GANG = 0x2400,
    G_API_BACKFILL = 0x2800,
    G_NOT_DEFAULT = 0x2C00,
    G_SCHED_MASK = 0x2C00,
    G_MULTICLUSTER = 0x4000,
    G_JAVA_PACKAGE = 0x1000,
    G_RESOURCE_USE = 0x0200,
    G_NOT_XCLUSTER = 0x8000,
    G_MESHVALE = 0x10000
};

struct MenuItem {
    int flags;
    const char* name;
    MenuKind kind;
    char mnemonic;            // not applied
    long reserved1, reserved2;
    XtCallbackProc callback;
    XtPointer data;
    MenuItem* sub;
};

// The window tables (the second build's tables for the Jobs and Machines panes).
extern MenubarEntry job_menu_items[];
extern MenubarEntry machine_menu_items[];
extern MenubarEntry message_menu_items[];
extern MenubarEntry builder_menu_items[];
extern MenubarEntry xquorv_so_job_menu_items[];
extern MenubarEntry xquorv_so_machine_menu_items[];
extern MenubarEntry xquorv_so_message_menu_items[];
extern MenuItem debug1_menu_items[];
extern MenuItem debug2_menu_items[];
// True in the second build (class "Xquorv_so"): the main window takes its smaller tables.
extern bool xq_second_build;

extern Widget admin_menu_array[2];

Widget tkBuildMenubar(Widget parent, MenubarEntry* table, int help);
Widget tkBuildPulldownMenu(Widget parent, const char* name, char mnemonic, MenuItem* items, int help);
Boolean check_site_active(int is_job, const char* widget_name);
void tkSensitizeAdmin(Boolean sensitive);
// The package tool run with "-h" and a package name pattern; true when it answers 0.
bool xq_package_installed(const char* pattern);
// The Java runtime package pattern asked for by the Java-gated items.
extern const char* const XQ_JAVA_PACKAGE;

#endif
