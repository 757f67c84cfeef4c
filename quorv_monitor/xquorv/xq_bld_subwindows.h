// The job builder's sub-windows opened from its button column: requirements, preferences,
// limits, checkpoint files, nodes and tasks, and consumable resources.
#ifndef XQ_BLD_SUBWINDOWS_H
#define XQ_BLD_SUBWINDOWS_H

#include <X11/Intrinsic.h>

#include "xq_tk.h"

extern BuildFieldDesc Requirements[], Preferences[], Limits[], Ckpt[], Nodes[];
extern BuildFieldDesc *BuildMinNode, *BuildMaxNode, *BuildTasksPerNode, *BuildTotalTasks, *BuildTaskGeometry,
    *BuildNodeModel, *BuildBlocking, *BuildBlockingEdit;

// The buttons' callbacks: the first press builds the window, later ones manage and raise it.
void Build_Requirements(Widget, XtPointer, XtPointer);
void Build_Preferences(Widget, XtPointer, XtPointer);
void Build_Limits(Widget, XtPointer, XtPointer);
void Build_Ckpt(Widget, XtPointer, XtPointer);
void Build_Nodes(Widget, XtPointer, XtPointer);
void Build_Resource_Requirements(Widget, XtPointer, XtPointer);

void Build_Save_Resources(Widget, XtPointer, XtPointer);
void Build_Cancel_Resources(Widget, XtPointer, XtPointer);
// Empties every row of the resources window.
void clear_Resources_array();
// The resources window's Save when the window exists (a reader's resources statement).
void bld_restore_save_resources();
// The row of the resources window named after the resource (a floating one with its "*").
void bld_resource_field(const char* name, const char* value);

void Build_NodeModel(int model);
void Build_Blocking(int kind);

// The task geometry window of the nodes window's Set Geometry button.
void Build_Size_Geometry(Widget, XtPointer, XtPointer);
void set_geometry_nodes(const char* text);
void Build_Save_Geometry(Widget, XtPointer, XtPointer);

// The Meshvale window and the MCM options window (the Rset row's button).
extern BuildFieldDesc Meshvale[];
void Build_MV(Widget, XtPointer, XtPointer);
void Build_MV_Select(int request);
void Build_MCMopts(Widget, XtPointer, XtPointer);
void set_mcm_mem_toggles(int code);
void set_mcm_sni_toggles(int code);
void set_mcm_alloc_toggles(int code);
// The Meshvale and MCM toggles all off, the Meshvale rows as for no request; the MCM
// toggles from the current step.
void bld_mv_mcm_defaults();
void bld_mcm_show_step();

// The cluster choice (multicluster only): over the builder for the job's cluster list, over
// the submit window for the cluster of the next submission (xq_submit_cluster).
Widget bldClusterSelect(Widget parent, ActionAreaItem* actions, int count);
void build_submit_cluster(Widget submit);
void bld_cluster_select_cb(Widget, XtPointer, XtPointer);
void cluster_select_cb(Widget, XtPointer, XtPointer);
void xq_submit_cluster(const char* name);

void Build_ReqFeature_Choices(Widget, XtPointer, XtPointer);
void Build_PrfFeature_Choices(Widget, XtPointer, XtPointer);
void Build_ReqPool_Choices(Widget, XtPointer, XtPointer);
void Build_PrfPool_Choices(Widget, XtPointer, XtPointer);
void req_feature_selected_cb(Widget, XtPointer, XtPointer);
void prf_feature_selected_cb(Widget, XtPointer, XtPointer);
void req_pool_selected_cb(Widget, XtPointer, XtPointer);
void prf_pool_selected_cb(Widget, XtPointer, XtPointer);

// Opens the sub-window a setter's message belongs to (a BldWindow); the text of a nodes
// window row a setter reads besides its own (a BldField; "" when there is none).
void bld_open_subwindow(int window);
const char* bld_nodes_field(int field);

// Stores the typed text of every sub-window row into the current step (before a save).
void bld_subwindows_commit();
// The current step's values in the text rows of one table's window (when it is built); the
// text rows of every built sub-window emptied.
void bld_show_table(BuildFieldDesc* table);
void bld_subwindows_clear();
// The nodes window's node model and blocking toggles (0: none on) and the rows they leave
// available, when the window is built.
void bld_nodes_toggles(int model, int blocking);
// The resources window's rows from the current step's resources statement, when it is built.
void bld_resources_show_step();

// Shared by the sub-window files: builds a window (its shell in *shell_var) holding a table's
// rows (layout 1), pops it up and returns its shell; shows (pops up and raises) a built one.
Widget bld_table_window(const char* name, BuildFieldDesc* table, int room, ActionAreaItem* actions, int count,
                        Widget* shell_var);
void bld_show_window(Widget shell);

#endif
