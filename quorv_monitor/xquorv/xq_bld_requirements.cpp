// The builder's table windows: requirements, preferences, limits and checkpoint files, the
// feature and pool choices, and the window helper the other sub-windows share.
#include <X11/Shell.h>
#include <Xm/DialogS.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/SelectioB.h>
#include <Xm/TextF.h>
#include <Xm/Xm.h>

#include <cstring>
#include <string>
#include <vector>

#include "bld_model.h"
#include "xq_bld_subwindows.h"
#include "xq_builder_window.h"
#include "xquorv.h"

// Goes through long, which is as wide as a pointer on the usual Unix systems, so that the number
// fits the callback data without a size mismatch.
#define HELP_DATA(n) reinterpret_cast<XtPointer>(static_cast<long>(n))

namespace {

typedef void (*TextSetter)(const char*);

// Also serves as a mark: commit() compares a row's widget_class with this address to tell text
// rows from the others.
WidgetClass* const kText = &xmTextFieldWidgetClass;
WidgetClass* const kButton = &xmPushButtonWidgetClass;

// The setter travels as the client data of Build_Get_String and loses its type in the cast, so the
// compiler will not object to one with another signature. The address of var lets bld_table_window
// point the variable at its row.
#define TEXT_ROW(name, setter, var, sub, help)                                                                  \
    {name,     nullptr, nullptr, kText, XmNactivateCallback, Build_Get_String, reinterpret_cast<XtPointer>(setter), \
     nullptr, &var,    sub,     help}
#define CHOICES(name, cb, help) {name, "choices", nullptr, kButton, XmNactivateCallback, cb, nullptr, nullptr, nullptr, nullptr, help}
// Loops over a table stop at the null name, so a table without this entry would be read past its
// end.
#define ROW_END {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0}

// Null until bld_table_window has run for the table that holds the row.
BuildFieldDesc *BuildReqArchitecture, *BuildReqOpSys, *BuildReqDisk, *BuildReqMemory, *BuildReqLargeMemory,
    *BuildReqTotalMemory, *BuildReqMachine, *BuildReqFeature, *BuildReqPool, *BuildReqQV_Version,
    *BuildReqConnectivity, *BuildRequirement;
BuildFieldDesc *BuildPrfArchitecture, *BuildPrfOpSys, *BuildPrfDisk, *BuildPrfMemory, *BuildPrfLargeMemory,
    *BuildPrfTotalMemory, *BuildPrfMachine, *BuildPrfFeature, *BuildPrfPool, *BuildPrfQV_Version,
    *BuildPrfConnectivity, *BuildPreference;
BuildFieldDesc *BuildLimitCpu, *BuildLimitData, *BuildLimitAs, *BuildLimitNproc, *BuildLimitMemlock, *BuildLimitLocks,
    *BuildLimitNofile, *BuildLimitCore, *BuildLimitRss, *BuildLimitFile, *BuildLimitStack, *BuildLimitJobCpu,
    *BuildLimitWallClock;
BuildFieldDesc *BuildCkptFile, *BuildCkptDir, *BuildCkptExecDir, *BuildCkptLimit;

// Kept as sub-rows of a text row. The name matters: label_empty_choices looks for "Pool" in it and
// takes a name without that for a feature button.
BuildFieldDesc Req_Feature_Choice[] = {CHOICES("Req_Feature_Choice", Build_ReqFeature_Choices, 37), ROW_END};
BuildFieldDesc Prf_Feature_Choice[] = {CHOICES("Prf_Feature_Choice", Build_PrfFeature_Choices, 37), ROW_END};
BuildFieldDesc Req_Pool_Choice[] = {CHOICES("Req_Pool_Choice", Build_ReqPool_Choices, 129), ROW_END};
BuildFieldDesc Prf_Pool_Choice[] = {CHOICES("Prf_Pool_Choice", Build_PrfPool_Choices, 129), ROW_END};

// Null means not built yet; open() uses that to choose between building a window and showing it
// again.
Widget g_req_shell = nullptr, g_prf_shell = nullptr, g_lim_shell = nullptr, g_ckpt_shell = nullptr;

// The address of the shell variable is stored, as the shell itself does not exist when the table
// is initialised.
ActionAreaItem req_Actions[] = {{"Close", 1, tkClose, &g_req_shell, 105}, {"Help", 0, tkHelpCb, HELP_DATA(19), 19}};
ActionAreaItem prf_Actions[] = {{"Close", 1, tkClose, &g_prf_shell, 105}, {"Help", 0, tkHelpCb, HELP_DATA(17), 17}};
ActionAreaItem lim_Actions[] = {{"Close", 1, tkClose, &g_lim_shell, 105}, {"Help", 0, tkHelpCb, HELP_DATA(21), 21}};
ActionAreaItem ckpt_Actions[] = {{"Close", 1, tkClose, &g_ckpt_shell, 105}, {"Help", 0, tkHelpCb, HELP_DATA(230), 230}};

// A choices box's chosen text, or "".
std::string chosen(XtPointer call)
{
    XmSelectionBoxCallbackStruct* cb = static_cast<XmSelectionBoxCallbackStruct*>(call);
    // No call data or no value counts as an empty choice.
    if (cb == nullptr || cb->value == nullptr)
        return "";
    char* text = nullptr;
    // Picks out the text segment with the default tag; a string without one gives "". The text is
    // allocated by Motif, so it is copied before it is freed.
    if (!XmStringGetLtoR(cb->value, XmFONTLIST_DEFAULT_TAG, &text) || text == nullptr)
        return "";
    std::string out = text;
    XtFree(text);
    return out;
}

// Motif dialogues sit in a shell of their own. Destroying the parent takes the dialogue with it,
// while destroying just the dialogue would leave the empty shell behind.
void destroy_parent(Widget w, XtPointer, XtPointer)
{
    XtDestroyWidget(XtParent(w));
}

Widget g_choice_box = nullptr;

// The feature or pool choices of a window: the names, or the information dialogue.
void choices(Widget w, char** names, int count, bool pool, XtCallbackProc cb)
{
    Widget parent = tkTopShell(w);
    // Covers negative counts as well, since pool_choices() gives -1 when pool_count is 0.
    if (count <= 0) {
        tkInformationDialogue(parent, pool ? "Configured Pools" : "Configured Features", "Information",
                              pool ? "There are no configured Pool choices available."
                                   : "There are no configured Feature choices available.",
                              destroy_parent, nullptr, pool ? 196 : 195);
        return;
    }
    if (g_choice_box != nullptr)
        XtDestroyWidget(XtParent(g_choice_box));
    g_choice_box = tkCreateChoicesBox(parent, pool ? "Configured Pools" : "Configured Features", pool ? "pools" : "features",
                                      pool ? "List of Pools" : "List of Features", count, names, cb, cb,
                                      pool ? 176 : 177, 1, nullptr, 0, nullptr);
    XtAddCallback(g_choice_box, XmNdestroyCallback, [](Widget, XtPointer, XtPointer) { g_choice_box = nullptr; },
                  nullptr);
    XtManageChild(g_choice_box);
}

void selected(Widget w, XtPointer call, BuildFieldDesc* row, TextSetter setter, int help)
{
    XmSelectionBoxCallbackStruct* cb = static_cast<XmSelectionBoxCallbackStruct*>(call);
    std::string text = chosen(call);
    // The text typed is not in the list. The error is shown if there was any text, an empty entry
    // is passed over silently, and both leave the field and the step as they were.
    if (cb != nullptr && cb->reason == XmCR_NO_MATCH) {
        if (!text.empty())
            tkErrorDialogue(tkTopShell(w), "error", "Error", "2539-007 Not a valid selection.  Field is not set.",
                            destroy_parent, nullptr, nullptr, nullptr, help);
        return;
    }
    // Both calls are needed: the first shows the text in the row, the second stores it. An
    // activate callback answers the user's Return, so text put in by the program would not reach
    // the setter through it.
    bld_set_text(row, text.c_str());
    setter(text.c_str());
}

// The pool list leaves out the default stanza that the count holds.
int pool_choices()
{
    // A pool_count of 3 offers two names. A count of 0 gives -1, so callers have to test for <= 0
    // and not for zero.
    return builder_info.pool_count - 1;
}

// A choices button with nothing to offer says so on its label.
void label_empty_choices(BuildFieldDesc* table)
{
    // Walks the sub-rows, where the choices buttons are. The button is relabelled but not made
    // insensitive, so a press still reaches choices(), which explains the empty list in a
    // dialogue.
    for (BuildFieldDesc* row = table; row->name != nullptr; row++)
        for (BuildFieldDesc* sub = row->sub; sub != nullptr && sub->name != nullptr; sub++) {
            bool pool = strstr(sub->name, "Pool") != nullptr;
            if (sub->widget != nullptr && (pool ? pool_choices() <= 0 : builder_info.feature_count <= 0))
                xq_set_label(sub->widget, "No Choices");
        }
}

// The first call builds the window, and bld_table_window stores the shell through the pointer, so
// later calls find it and merely raise it. The table's widgets must exist before the labels and
// contents can be set, which fixes the order of the three steps.
void open(Widget* shell, const char* name, BuildFieldDesc* table, int room, ActionAreaItem* actions, int count)
{
    bld_ensure_job();
    if (*shell == nullptr) {
        bld_table_window(name, table, room, actions, count, shell);
        if (table == Requirements || table == Preferences)
            label_empty_choices(table);
        bld_show_table(table);
    } else
        bld_show_window(*shell);
}

// Text typed without Return has not been taken over yet, because Build_Get_String hangs on the
// activate callback; here that callback is run for each text row. Rows of a window that was never
// built have no widget and are skipped, so their blanks cannot replace what the step holds.
void commit(BuildFieldDesc* table)
{
    for (BuildFieldDesc* row = table; row->name != nullptr; row++)
        if (row->widget != nullptr && row->widget_class == kText)
            call_callback(row, 0);
}

}  // namespace

// Features and Pool carry a choices button as their sub-row; its callback writes back into the
// same row through BuildReqFeature or BuildReqPool.
BuildFieldDesc Requirements[] = {
    TEXT_ROW("Architecture", cmdSetReqArchitecture, BuildReqArchitecture, nullptr, 32),
    TEXT_ROW("OpSys", cmdSetReqOpSys, BuildReqOpSys, nullptr, 33),
    TEXT_ROW("Disk", cmdSetReqDisk, BuildReqDisk, nullptr, 34),
    TEXT_ROW("Memory", cmdSetReqMemory, BuildReqMemory, nullptr, 35),
    TEXT_ROW("LargePageMemory", cmdSetReqLargeMemory, BuildReqLargeMemory, nullptr, 246),
    TEXT_ROW("TotalMemory", cmdSetReqTotalMemory, BuildReqTotalMemory, nullptr, 247),
    TEXT_ROW("Machines", cmdSetReqMachine, BuildReqMachine, nullptr, 36),
    TEXT_ROW("Features", cmdSetReqFeature, BuildReqFeature, Req_Feature_Choice, 37),
    TEXT_ROW("Pool", cmdSetReqPool, BuildReqPool, Req_Pool_Choice, 129),
    TEXT_ROW("QV_Version", cmdSetReqQV_Version, BuildReqQV_Version, nullptr, 203),
    TEXT_ROW("Connectivity", cmdSetReqConnectivity, BuildReqConnectivity, nullptr, 256),
    TEXT_ROW("Requirement", cmdSetRequirement, BuildRequirement, nullptr, 131),
    ROW_END};

// Matches Requirements row for row, with the cmdSetPrf setters and its own pointers and choices
// buttons. The help numbers are shared except in the last row, 132 against 131.
BuildFieldDesc Preferences[] = {
    TEXT_ROW("Architecture", cmdSetPrfArchitecture, BuildPrfArchitecture, nullptr, 32),
    TEXT_ROW("OpSys", cmdSetPrfOpSys, BuildPrfOpSys, nullptr, 33),
    TEXT_ROW("Disk", cmdSetPrfDisk, BuildPrfDisk, nullptr, 34),
    TEXT_ROW("Memory", cmdSetPrfMemory, BuildPrfMemory, nullptr, 35),
    TEXT_ROW("LargePageMemory", cmdSetPrfLargeMemory, BuildPrfLargeMemory, nullptr, 246),
    TEXT_ROW("TotalMemory", cmdSetPrfTotalMemory, BuildPrfTotalMemory, nullptr, 247),
    TEXT_ROW("Machines", cmdSetPrfMachine, BuildPrfMachine, nullptr, 36),
    TEXT_ROW("Features", cmdSetPrfFeature, BuildPrfFeature, Prf_Feature_Choice, 37),
    TEXT_ROW("Pool", cmdSetPrfPool, BuildPrfPool, Prf_Pool_Choice, 129),
    TEXT_ROW("QV_Version", cmdSetPrfQV_Version, BuildPrfQV_Version, nullptr, 203),
    TEXT_ROW("Connectivity", cmdSetPrfConnectivity, BuildPrfConnectivity, nullptr, 256),
    TEXT_ROW("Preference", cmdSetPreference, BuildPreference, nullptr, 132),
    ROW_END};

// Plain text rows without sub-rows, so each gets the single-line height in bld_table_window.
BuildFieldDesc Limits[] = {TEXT_ROW("cpu_limit", cmdSetCpuLimit, BuildLimitCpu, nullptr, 41),
                           TEXT_ROW("data_limit", cmdSetDataLimit, BuildLimitData, nullptr, 42),
                           TEXT_ROW("as_limit", cmdSetAsLimit, BuildLimitAs, nullptr, 322),
                           TEXT_ROW("nproc_limit", cmdSetNprocLimit, BuildLimitNproc, nullptr, 323),
                           TEXT_ROW("memlock_limit", cmdSetMemlockLimit, BuildLimitMemlock, nullptr, 324),
                           TEXT_ROW("locks_limit", cmdSetLocksLimit, BuildLimitLocks, nullptr, 325),
                           TEXT_ROW("nofile_limit", cmdSetNofileLimit, BuildLimitNofile, nullptr, 326),
                           TEXT_ROW("core_limit", cmdSetCoreLimit, BuildLimitCore, nullptr, 43),
                           TEXT_ROW("rss_limit", cmdSetRssLimit, BuildLimitRss, nullptr, 46),
                           TEXT_ROW("file_limit", cmdSetFileLimit, BuildLimitFile, nullptr, 44),
                           TEXT_ROW("stack_limit", cmdSetStackLimit, BuildLimitStack, nullptr, 45),
                           TEXT_ROW("job_cpu_limit", cmdSetJobCPULimit, BuildLimitJobCpu, nullptr, 148),
                           TEXT_ROW("wall_clock_limit", cmdSetWallClockLimit, BuildLimitWallClock, nullptr, 169),
                           ROW_END};

// bld_table_window recognises this table by its address and puts its rows into a framed form.
BuildFieldDesc Ckpt[] = {TEXT_ROW("ckpt_file", cmdSetCkptFile, BuildCkptFile, nullptr, 225),
                         TEXT_ROW("ckpt_dir", cmdSetCkptDir, BuildCkptDir, nullptr, 226),
                         TEXT_ROW("ckpt_exec_dir", cmdSetCkptExecDir, BuildCkptExecDir, nullptr, 266),
                         TEXT_ROW("ckpt_time_limit", cmdSetCkptLimit, BuildCkptLimit, nullptr, 227), ROW_END};

Widget bld_table_window(const char* name, BuildFieldDesc* table, int room, ActionAreaItem* actions, int count,
                        Widget* shell_var)
{
    // The shell pops up once its rows are there, so that it takes their size.
    // They sit left of the builder, clear of its dialogues.
    Widget shell = XtVaCreatePopupShell(name, transientShellWidgetClass, bld_dialog_parent(), XmNtransientFor,
                                        bld_dialog_parent(), XmNx, 0, XmNy, 24, nullptr);
    *shell_var = shell;
    // Takes the address of the variable, which is why the shell is stored there first.
    tkSetCloseCallback(shell_var, tkClose);
    Widget work = tkCreate_Custom_Dialogue(shell, name, actions, count, 0);
    Widget parent = work;
    // These two tables get a form inside a frame attached to all four sides; the rows of the
    // others go straight into the work area.
    if (table == Ckpt || table == Meshvale) {
        bool mv = table == Meshvale;
        Widget frame = XtVaCreateManagedWidget(mv ? "frmmv1" : "fldfrm", xmFrameWidgetClass, work, nullptr);
        tkSetAttachment(frame, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, XmATTACH_FORM,
                        nullptr);
        // Created unmanaged and managed after the loop, so that the layout is worked out once with
        // the rows in place and not again for each one.
        parent = XtVaCreateWidget(mv ? "frmv1" : "fldform", xmFormWidgetClass, frame, nullptr);
    }
    // The rows' forms take their heights from what they hold: a line, or one per toggle.
    for (BuildFieldDesc* row = table; row->name != nullptr; row++) {
        Widget input = bldCreate_Field(parent, row, row == table ? parent : nullptr, 1, room);
        // From here on the Build... variable of the row is usable. Just the table's own rows are
        // covered, not the sub-rows.
        if (row->row_var != nullptr)
            *row->row_var = row;
        // Stays 0 for text rows, even those with a choices button, since just RowColumn rows are
        // counted. A toggle with a sub-row takes two lines: Blocking has None, Integer with its
        // edit field and Unlimited, so 1 + 2 + 1 = 4 lines.
        int lines = 0;
        for (BuildFieldDesc* k = row->sub; row->widget_class == &xmRowColumnWidgetClass && k != nullptr && k->name != nullptr;
             k++)
            lines += k->sub != nullptr ? 2 : 1;
        // The size goes to the form around the input, not to the input. Four lines give 4 * 32 + 8
        // = 136, a text row gets 36, and the common width lines the rows up.
        if (input != nullptr)
            XtVaSetValues(XtParent(input), XmNheight, lines > 0 ? lines * 32 + 8 : 36, XmNwidth, 440, nullptr);
    }
    // Without a frame, parent is the work area itself, which is managed next. The inner form comes
    // first so that the work area is laid out around its contents.
    if (parent != work)
        XtManageChild(parent);
    XtManageChild(work);
    bld_show_window(shell);
    return shell;
}

// XtPopup realises the shell when needed, and XtGrabNone keeps the other windows usable meanwhile.
// The raise brings forward a window that is already up but covered; it needs an X window, hence
// the test for a realised shell.
void bld_show_window(Widget shell)
{
    if (shell == nullptr)
        return;
    XtPopup(shell, XtGrabNone);
    if (XtIsRealized(shell))
        XRaiseWindow(XtDisplay(shell), XtWindow(shell));
}

// The button column's creation calls these once without call data: nothing is built then.
void Build_Requirements(Widget, XtPointer, XtPointer call)
{
    if (call != nullptr)
        open(&g_req_shell, "requirements", Requirements, 1, req_Actions, 2);
}
void Build_Preferences(Widget, XtPointer, XtPointer call)
{
    if (call != nullptr)
        open(&g_prf_shell, "preferences", Preferences, 1, prf_Actions, 2);
}
void Build_Limits(Widget, XtPointer, XtPointer call)
{
    // Room is 0 here and for the checkpoint files, whose tables have no choices buttons;
    // requirements and preferences have them and pass 1.
    if (call != nullptr)
        open(&g_lim_shell, "limits", Limits, 0, lim_Actions, 2);
}
void Build_Ckpt(Widget, XtPointer, XtPointer call)
{
    if (call != nullptr)
        open(&g_ckpt_shell, "ckpt", Ckpt, 0, ckpt_Actions, 2);
}

void Build_ReqFeature_Choices(Widget w, XtPointer, XtPointer call)
{
    // The feature count is passed as it is, whereas the pool callbacks go through pool_choices()
    // to leave out the default stanza.
    if (call != nullptr)
        choices(w, builder_info.features, builder_info.feature_count, false, req_feature_selected_cb);
}
void Build_PrfFeature_Choices(Widget w, XtPointer, XtPointer call)
{
    if (call != nullptr)
        choices(w, builder_info.features, builder_info.feature_count, false, prf_feature_selected_cb);
}
void Build_ReqPool_Choices(Widget w, XtPointer, XtPointer call)
{
    if (call != nullptr)
        choices(w, builder_info.pools, pool_choices(), true, req_pool_selected_cb);
}
void Build_PrfPool_Choices(Widget w, XtPointer, XtPointer call)
{
    if (call != nullptr)
        choices(w, builder_info.pools, pool_choices(), true, prf_pool_selected_cb);
}
// The client data is not used, so each pairing of window and kind has its own callback that names
// the row and the setter. The help number equals the one choices() gives the box: 177 for
// features, 176 for pools.
void req_feature_selected_cb(Widget w, XtPointer, XtPointer call)
{
    selected(w, call, BuildReqFeature, cmdSetReqFeature, 177);
}
void prf_feature_selected_cb(Widget w, XtPointer, XtPointer call)
{
    selected(w, call, BuildPrfFeature, cmdSetPrfFeature, 177);
}
void req_pool_selected_cb(Widget w, XtPointer, XtPointer call)
{
    selected(w, call, BuildReqPool, cmdSetReqPool, 176);
}
void prf_pool_selected_cb(Widget w, XtPointer, XtPointer call)
{
    selected(w, call, BuildPrfPool, cmdSetPrfPool, 176);
}

void bld_subwindows_commit()
{
    // Windows not opened so far add nothing, because commit() skips rows without a widget.
    for (BuildFieldDesc* t : {Requirements, Preferences, Limits, Ckpt, Nodes, Meshvale})
        commit(t);
    // The blocking number is nested below a toggle, where commit() does not look, so it needs a
    // call of its own.
    if (BuildBlockingEdit != nullptr && BuildBlockingEdit->widget != nullptr)
        call_callback(BuildBlockingEdit, 0);
}

void bld_open_subwindow(int window)
{
    // Any non-null call data: the window is opened as by a press of its button.
    XtPointer press = reinterpret_cast<XtPointer>(1);
    // The sub-windows belong to the builder window, so without it there is nothing to open them
    // over.
    if (job_build_window == nullptr)
        return;
    // A null widget will do for the callbacks here, as they leave that argument unnamed. A value
    // that matches no branch opens nothing.
    if (window == BLD_WIN_NODES)
        Build_Nodes(nullptr, nullptr, press);
    else if (window == BLD_WIN_CKPT)
        Build_Ckpt(nullptr, nullptr, press);
    else if (window == BLD_WIN_REQUIREMENTS)
        Build_Requirements(nullptr, nullptr, press);
    else if (window == BLD_WIN_PREFERENCES)
        Build_Preferences(nullptr, nullptr, press);
    else if (window == BLD_WIN_MESHVALE)
        Build_MV(nullptr, nullptr, press);
}
