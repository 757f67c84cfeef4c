// The builder's nodes and tasks window: the node model and blocking radio rows, which decide
// the rows that can be typed into.
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/TextF.h>
#include <Xm/ToggleBG.h>
#include <Xm/Xm.h>

#include <cstring>
#include <string>

#include "bld_model.h"
#include "xq_bld_rows.h"
#include "xq_bld_subwindows.h"
#include "xq_builder_window.h"
#include "xq_callbacks.h"
#include "xq_print.h"
#include "xquorv.h"

namespace {

// Holds the address of the library's class variable, not its value, because an address is fixed at
// start-up and can be used to initialise the static row tables.
WidgetClass* const kButton = &xmPushButtonWidgetClass;


// Hangs below the Integer toggle and is no row of Nodes itself, so loops over Nodes pass it by:
// Build_Nodes sets its pointer and bld_subwindows_commit commits it separately.
BuildFieldDesc Blocking_Edit[] = {{"childinput", "childinput", nullptr, kText, XmNactivateCallback, Build_Get_String,
                                   reinterpret_cast<XtPointer>(static_cast<TextSetter>(cmdSetBlockingInteger)),
                                   nullptr, &BuildBlockingEdit, nullptr, 214},
                                  ROW_END};
// The numbers are the models that model_rows tests for and bld_nodes_toggles compares with. The
// order counts too: under the API scheduler Build_Nodes unmanages the entries from the third on,
// which leaves TPN and TT.
BuildFieldDesc NodeModel_Kids[] = {TOGGLE("NodeModel_TPN", 1, 204), TOGGLE("NodeModel_TT", 2, 204),
                                   TOGGLE("NodeModel_Block", 3, 204),
                                   TOGGLE("NodeModel_TaskGeom", 4, 204), ROW_END};
BuildFieldDesc Blocking_Kids[] = {TOGGLE("None", 1, 214), TOGGLE_SUB("Integer", 2, Blocking_Edit, 214),
                                  TOGGLE("Unlimited", 3, 214), ROW_END};
BuildFieldDesc Geometry_Choice[] = {{"Create_Geometry", "choices", nullptr, kButton, XmNactivateCallback,
                                     Build_Size_Geometry, nullptr, nullptr, nullptr, nullptr, 205},
                                    ROW_END};

Widget g_nodes_shell = nullptr;
// Close gets the address of the variable, since the shell is still null when this table is
// initialised.
ActionAreaItem nodes_Actions[] = {{"Close", 1, tkClose, &g_nodes_shell, 105},
                                  {"Help", 0, tkHelpCb, HELP_DATA(181), 181}};

// Switches the row's parent, because Xt passes insensitivity down to the children: label, field
// and buttons in it follow together. Before the window is built the pointer is null and nothing
// happens.
void row_on(BuildFieldDesc* row, bool on)
{
    if (row != nullptr && row->widget != nullptr)
        XtSetSensitive(XtParent(row->widget), on ? True : False);
}

// Switches the field itself, unlike row_on, so that whatever shares its parent stays as it is.
void edit_on(bool on)
{
    if (BuildBlockingEdit != nullptr && BuildBlockingEdit->widget != nullptr)
        XtSetSensitive(BuildBlockingEdit->widget, on ? True : False);
}

// Which rows a model leaves available.
void model_rows(int model)
{
    // Each row is set on every call, so nothing lingers from the model before. Model 2 leaves
    // min_nodes and total_tasks, model 4 just the task geometry, and 0 matches no test and turns
    // all of them off.
    row_on(BuildMinNode, model == 1 || model == 2);
    row_on(BuildMaxNode, model == 1);
    row_on(BuildTasksPerNode, model == 1);
    row_on(BuildTotalTasks, model == 2 || model == 3);
    row_on(BuildTaskGeometry, model == 4);
    row_on(BuildBlocking, model == 3);
    edit_on(model == 3);
}

}  // namespace

// Null until bld_table_window points them at their rows, hence the null tests wherever they are
// used.
BuildFieldDesc *BuildMinNode, *BuildMaxNode, *BuildTasksPerNode, *BuildTotalTasks, *BuildTaskGeometry,
    *BuildNodeModel, *BuildBlocking, *BuildBlockingEdit;

BuildFieldDesc Nodes[] = {RADIO_ROW("node_model", static_cast<RadioSetter>(Build_NodeModel), BuildNodeModel,
                                    NodeModel_Kids, 204),
                          TEXT_ROW("min_nodes", cmdSetMinNode, BuildMinNode, 183),
                          TEXT_ROW("max_nodes", cmdSetMaxNode, BuildMaxNode, 184),
                          TEXT_ROW("tasks_per_node", cmdSetTasksPerNode, BuildTasksPerNode, 186),
                          TEXT_ROW("total_tasks", cmdSetTotalTasks, BuildTotalTasks, 185),
                          RADIO_ROW("Blocking", static_cast<RadioSetter>(Build_Blocking), BuildBlocking, Blocking_Kids,
                                    214),
                          TEXT_ROW_SUB("task_geometry", cmdSetTaskGeometry, BuildTaskGeometry, Geometry_Choice, 205),
                          ROW_END};

void Build_Nodes(Widget, XtPointer, XtPointer call)
{
    // A call without call data comes from the creation of the button column, not from a press.
    if (call == nullptr)
        return;
    bld_ensure_job();
    if (g_nodes_shell != nullptr) {
        bld_show_window(g_nodes_shell);
        return;
    }
    bld_table_window("nodes", Nodes, 1, nodes_Actions, 2, &g_nodes_shell);
    // bld_table_window fills the pointers of the table's own rows, and this one is nested, so it
    // is set here, before model_rows needs it.
    BuildBlockingEdit = Blocking_Edit;
    // A modifyVerify callback runs before a change to the text takes effect and can refuse it. It
    // is added on the first build alone, so it does not pile up when the window is shown again.
    if (BuildBlockingEdit != nullptr && BuildBlockingEdit->widget != nullptr)
        XtAddCallback(BuildBlockingEdit->widget, XmNmodifyVerifyCallback, tkDgto, nullptr);
    // Nothing is typed in before a model is chosen; a step's model decides at once.
    model_rows(0);
    // Has to follow model_rows(0), which would otherwise turn off the rows that the step's model
    // has just opened.
    bld_show_table(Nodes);
    // Under the API model only the first two models are offered.
    if (config_info.scheduler_type != nullptr && strcmp(config_info.scheduler_type, "API") == 0)
        for (BuildFieldDesc* k = NodeModel_Kids + 2; k->name != nullptr; k++)
            if (k->widget != nullptr)
                XtUnmanageChild(k->widget);
}

// Brings toggles and rows in line with given values without calling a cmdSet function. With model
// 2 and blocking 0 the TT toggle goes on, the other models go off and no blocking toggle matches.
void bld_nodes_toggles(int model, int blocking)
{
    if (g_nodes_shell == nullptr)
        return;
    for (BuildFieldDesc* k = NodeModel_Kids; k->name != nullptr; k++)
        if (k->widget != nullptr)
            tkToggleSet(k->widget, reinterpret_cast<long>(k->client_data) == model, 0);
    for (BuildFieldDesc* k = Blocking_Kids; k->name != nullptr; k++)
        if (k->widget != nullptr)
            tkToggleSet(k->widget, reinterpret_cast<long>(k->client_data) == blocking, 0);
    model_rows(model);
}

void Build_NodeModel(int model)
{
    model_rows(model);
    cmdSetNodeModel(model);
}

// Kind 2 is the Integer toggle, the one choice that needs a number, so 1 and 3 close the edit
// field.
void Build_Blocking(int kind)
{
    edit_on(kind == 2);
    cmdSetBlocking(kind);
}

// The result points into a static string that the next call overwrites, so a caller that needs two
// fields must copy the first. A field not listed, or a window not yet built, gives "".
const char* bld_nodes_field(int field)
{
    static std::string text;
    // Blocking is read from the nested edit field, as the number is typed there and not in the
    // radio row.
    BuildFieldDesc* row = field == BLD_FIELD_MIN_NODES     ? BuildMinNode
                          : field == BLD_FIELD_MAX_NODES   ? BuildMaxNode
                          : field == BLD_FIELD_TOTAL_TASKS ? BuildTotalTasks
                          : field == BLD_FIELD_BLOCKING    ? BuildBlockingEdit
                                                           : nullptr;
    text.clear();
    if (row != nullptr && row->widget != nullptr) {
        char* t = XmTextFieldGetString(row->widget);
        text = t != nullptr ? t : "";
        // XmTextFieldGetString returns an allocated copy that the caller must free; XtFree accepts
        // null.
        XtFree(t);
    }
    return text.c_str();
}
