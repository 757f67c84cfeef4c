// The "Set Sort Parameters" windows of the Jobs and Machines panes: a primary and a secondary
// radio row of one pane's sort keys; choosing a toggle re-sorts that pane.
#ifndef XQ_SORT_WINDOW_H
#define XQ_SORT_WINDOW_H

#include <X11/Intrinsic.h>

struct ActionAreaItem;

struct XqSortToggle {
    const char* name;   // the toggle's widget name
    int code;           // the sort key
};

struct XqSortWindow {
    const char* shell;              // the dialog shell's name ("jobsort", "hostsort")
    const char* prefix;             // the rows' name prefix ("JobSort", "HostSort")
    const XqSortToggle* toggles;
    int count;
    void (*sort)(int);              // the pane's primary and secondary sort
    void (*sort2)(int);
    Widget body;                    // the work area, once built
};

// Builds the window on first use (actions: the shell's action table; current and current2:
// the keys the rows start with), then shows and raises it.
void xq_show_sort_window(XqSortWindow& w, ActionAreaItem* actions, int current, int current2);

#endif
