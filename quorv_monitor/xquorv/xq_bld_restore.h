// The builder windows as the job command file reader shows a step in them, and the cluster
// file windows.
#ifndef XQ_BLD_RESTORE_H
#define XQ_BLD_RESTORE_H

#include <X11/Intrinsic.h>

// A text row of the builder windows by name; an item of a drop-down row (false when its list
// does not hold it); a toggle switched on with its row's callbacks; a field of the
// Requirements (kind 1), Preferences (0) or Meshvale (2) window.
void xq_show_text(const char* row, const char* text);
bool xq_show_item(const char* row, const char* item);
void xq_show_toggle(const char* toggle);
void xq_requirement_field(int kind, const char* field, const char* text);
// The MCM options window's toggles of one option (when that window exists).
void xq_mcm_toggles(int code);

// The cluster file windows (window 0 input, 1 output): the main fields' buttons, Close and
// Add_Row of each window.
void Build_Cluster_Output(Widget, XtPointer, XtPointer);
void Build_Cluster_Input(Widget, XtPointer, XtPointer);
void Build_Save_ClusterOut(Widget, XtPointer, XtPointer);
void Build_Save_ClusterIn(Widget, XtPointer, XtPointer);
void Build_Add_ClusterOut(Widget, XtPointer, XtPointer);
void Build_Add_ClusterIn(Widget, XtPointer, XtPointer);
void xq_install_cluster_view();
void build_set_cluster_file(int window, int index, const char* entry);
void build_add_cluster_row(int n, Widget left, Widget right);
void clear_cluster_files(int window, int count);

#endif
