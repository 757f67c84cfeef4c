// The windows of a step's cluster input and output files ("clinfile", "cloutfile"): a pair of
// local and remote names per row, stored as the step's entries by Close, a row more by
// Add_Row; the main window's two fields show the first entry of each list.
#include <X11/Shell.h>
#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/RowColumn.h>
#include <Xm/ScrolledW.h>
#include <Xm/TextF.h>
#include <Xm/Xm.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "bld_cluster_files.h"
#include "bld_model.h"
#include "xq_bld_restore.h"
#include "xq_builder_window.h"
#include "xq_callbacks.h"
#include "xq_tk.h"

// Shows and edits a step's pairs of cluster files in two windows that share one set of functions,
// told apart by the list index into g_windows. Opening copies the model's entries into the rows;
// Close reads the rows back, hands them to bld_store_cluster_rows and redraws from what the model
// then holds. Rows have no table of their own: they are found by widget name, "l1" beside "r1", so
// names and numbering have to stay in step. A null shell in g_windows means that the window is not
// built yet, and the view functions then leave the rows alone.
#define HELP_DATA(n) reinterpret_cast<XtPointer>(static_cast<long>(n))

namespace {

// mainRow holds the address of the row variable, not its value, because g_windows is initialised
// before that variable points at a row. Both columns hold a heading label first and their text
// fields after it.
struct ClusterWindow {
    const char* name;
    const char* left;
    const char* right;
    int help;
    BuildFieldDesc** mainRow;
    Widget shell, lrc, rrc;
};

// Indexed by BLD_CLUSTER_IN and BLD_CLUSTER_OUT, so the order here has to agree with those
// constants and with the action table in build.
ClusterWindow g_windows[2] = {
    {"clinfile", "Copy from local file                ", "... to remote file", 0x10d, &BuildClusterInput, nullptr,
     nullptr, nullptr},
    {"cloutfile", "Copy to local file                  ", "... from remote file", 0x10c, &BuildClusterOutput,
     nullptr, nullptr, nullptr},
};

// The heading label counts too: a column with ten rows gives 11. save therefore subtracts one,
// while add_row uses the number as it is for the next row.
int children(Widget w)
{
    Cardinal n = 0;
    if (w != nullptr)
        XtVaGetValues(w, XmNnumChildren, &n, nullptr);
    return static_cast<int>(n);
}

std::string text_of(Widget w)
{
    if (w == nullptr)
        return "";
    // The string is a copy that the caller owns; XtFree accepts null.
    char* t = XmTextFieldGetString(w);
    std::string out = t != nullptr ? t : "";
    XtFree(t);
    return out;
}

// Rows count from 1. Null means that the row does not exist, which build_set_cluster_file takes as
// the sign to add it.
Widget field(Widget rc, char side, int row)
{
    char name[32];
    snprintf(name, sizeof name, "%c%d", side, row);
    return rc != nullptr ? XtNameToWidget(rc, name) : nullptr;
}

void set_field(Widget w, const std::string& text)
{
    if (w != nullptr)
        XmTextFieldSetString(w, const_cast<char*>(text.c_str()));
}

void show_main(int list, const char* text)
{
    bld_set_text(*g_windows[list].mainRow, text);
}

void show_row(int list, int row, const char* entry)
{
    // The view counts rows from 1 and build_set_cluster_file from 0: row 1 becomes index 0, which
    // lands in "l1" and "r1".
    if (g_windows[list].shell != nullptr)
        build_set_cluster_file(list, row - 1, entry);
}

const BldClusterView kView = {show_row, show_main};

void popdown(int list)
{
    if (g_windows[list].shell != nullptr)
        XtPopdown(g_windows[list].shell);
}

// Runs once per list, after bld_ensure_job, since BuilderProcs is read below without a null test.
void build(int list)
{
    ClusterWindow& cw = g_windows[list];
    // Cancel carries the address of the shell field, because the table is initialised before the
    // shell exists.
    static ActionAreaItem actions[2][4] = {
        {{"Close", 1, Build_Save_ClusterIn, nullptr, 0x69},
         {"Add_Row", 0, Build_Add_ClusterIn, nullptr, 0x10d},
         {"Cancel", 1, tkClose, &g_windows[BLD_CLUSTER_IN].shell, 0x68},
         {"Help", 0, tkHelpCb, HELP_DATA(0x10d), 0x31}},
        {{"Close", 1, Build_Save_ClusterOut, nullptr, 0x69},
         {"Add_Row", 0, Build_Add_ClusterOut, nullptr, 0x10c},
         {"Cancel", 1, tkClose, &g_windows[BLD_CLUSTER_OUT].shell, 0x68},
         {"Help", 0, tkHelpCb, HELP_DATA(0x10c), 0x31}},
    };
    // Like the other sub-windows it sits left of the builder, clear of its dialogues.
    cw.shell = XtVaCreatePopupShell(cw.name, transientShellWidgetClass, bld_dialog_parent(), XmNtransientFor,
                                    bld_dialog_parent(), XmNx, 0, XmNy, 24, XmNwidth, 640, XmNheight, 560,
                                    nullptr);
    tkSetCloseCallback(&cw.shell, tkClose);
    // The rows scroll when there are more than the window holds.
    Widget scrolled = tkCreate_Scrolled_Dialogue(cw.shell, cw.name, actions[list], 4, 0);
    XtAddCallback(scrolled, XmNhelpCallback, tkHelpCb, HELP_DATA(cw.help));
    Widget form = XtVaCreateWidget("work_area", xmFormWidgetClass, scrolled, nullptr);
    cw.lrc = XtVaCreateManagedWidget("lrowcolumn", xmRowColumnWidgetClass, form, XmNorientation, XmVERTICAL,
                                     XmNpacking, XmPACK_COLUMN, nullptr);
    // HELP_DATA only turns the number into a pointer here: 50 is the position where the left
    // column ends, halfway across the form.
    tkSetAttachment(cw.lrc, XmATTACH_FORM, nullptr, XmATTACH_POSITION, HELP_DATA(50), XmATTACH_FORM, nullptr,
                    XmATTACH_FORM, nullptr);
    cw.rrc = XtVaCreateManagedWidget("rrowcolumn", xmRowColumnWidgetClass, form, XmNorientation, XmVERTICAL,
                                     XmNpacking, XmPACK_COLUMN, nullptr);
    tkSetAttachment(cw.rrc, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, XmATTACH_WIDGET,
                    cw.lrc);
    // The headings come before any row, so that child count and row number keep the relation that
    // save and add_row count on.
    XtVaCreateManagedWidget(cw.left, xmLabelWidgetClass, cw.lrc, nullptr);
    XtVaCreateManagedWidget(cw.right, xmLabelWidgetClass, cw.rrc, nullptr);
    BuildStepRecord* s = BuilderProcs;
    int count = list == BLD_CLUSTER_IN ? s->cluster_input_count : s->cluster_output_count;
    // A step with more entries than BLD_CLUSTER_ROWS gets one row for each, any other step the
    // standard number.
    int rows = count > BLD_CLUSTER_ROWS ? count : BLD_CLUSTER_ROWS;
    for (int n = 1; n <= rows; n++)
        build_add_cluster_row(n, cw.lrc, cw.rrc);
    // Managed after its children, so the form lays them out once instead of after each row.
    XtManageChild(form);
    XtManageChild(scrolled);
}

void open(int list)
{
    // The main window's own row is run before the entries are read, so that whatever its callback
    // stores is among those shown.
    BuildFieldDesc* main = *g_windows[list].mainRow;
    if (main != nullptr && main->widget != nullptr)
        call_callback(main, 0);
    bld_ensure_job();
    ClusterWindow& cw = g_windows[list];
    if (cw.shell == nullptr)
        build(list);
    std::vector<std::string> entries = bld_cluster_entries(list);
    for (size_t i = 0; i < entries.size(); i++)
        build_set_cluster_file(list, static_cast<int>(i), entries[i].c_str());
    XtPopup(cw.shell, XtGrabNone);
    if (XtIsRealized(cw.shell))
        XRaiseWindow(XtDisplay(cw.shell), XtWindow(cw.shell));
}

void save(int list)
{
    ClusterWindow& cw = g_windows[list];
    // Without a window the count is 0 and rows becomes -1, which ends in the early return.
    int rows = children(cw.lrc) - 1;
    if (rows <= 0) {
        popdown(list);
        return;
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int r = 1; r <= rows; r++)
        pairs.emplace_back(text_of(field(cw.lrc, 'l', r)), text_of(field(cw.rrc, 'r', r)));
    // A refusal leaves the window up with its rows as typed, so the user can complete them.
    if (bld_store_cluster_rows(list, pairs) != 0) {
        tkErrorDialogue(cw.shell, "error", "Error",
                        "2539-128 Full path names for both local and remote files must be specified for Cluster input "
                        "file or Cluster output file.",
                        [](Widget w, XtPointer, XtPointer) { XtDestroyWidget(XtParent(w)); }, nullptr, nullptr,
                        nullptr, cw.help);
        return;
    }
    // The rows are emptied and filled again from the model: if three rows were read and two
    // entries are held, the third row ends up blank.
    std::vector<std::string> entries = bld_cluster_entries(list);
    clear_cluster_files(list, rows);
    for (size_t i = 0; i < entries.size(); i++)
        build_set_cluster_file(list, static_cast<int>(i), entries[i].c_str());
    show_main(list, entries.empty() ? nullptr : entries[0].c_str());
    popdown(list);
}

// A row more at the end of the window.
void add_row(int list)
{
    // With ten rows the column has 11 children, so the new row is "l11" and "r11".
    ClusterWindow& cw = g_windows[list];
    if (cw.shell != nullptr)
        build_add_cluster_row(children(cw.lrc), cw.lrc, cw.rrc);
}

}  // namespace

void xq_install_cluster_view()
{
    bld_set_cluster_view(&kView);
}

void Build_Cluster_Output(Widget, XtPointer, XtPointer call)
{
    // Without call data nothing is opened; Build_Cluster_Input keeps the same rule.
    if (call != nullptr)
        open(BLD_CLUSTER_OUT);
}

void Build_Cluster_Input(Widget, XtPointer, XtPointer call)
{
    if (call != nullptr)
        open(BLD_CLUSTER_IN);
}

void Build_Save_ClusterOut(Widget, XtPointer, XtPointer)
{
    save(BLD_CLUSTER_OUT);
}

void Build_Save_ClusterIn(Widget, XtPointer, XtPointer)
{
    save(BLD_CLUSTER_IN);
}

void Build_Add_ClusterOut(Widget, XtPointer, XtPointer)
{
    add_row(BLD_CLUSTER_OUT);
}

void Build_Add_ClusterIn(Widget, XtPointer, XtPointer)
{
    add_row(BLD_CLUSTER_IN);
}

// Adds at most the one row asked for, so a caller filling several entries goes upwards from index
// 0. A jump would leave a gap in the names, and the child count would no longer give the last
// row's number.
void build_set_cluster_file(int window, int index, const char* entry)
{
    ClusterWindow& cw = g_windows[window];
    if (cw.shell == nullptr)
        return;
    if (field(cw.lrc, 'l', index + 1) == nullptr)
        build_add_cluster_row(index + 1, cw.lrc, cw.rrc);
    std::pair<std::string, std::string> parts = bld_split_cluster_entry(entry);
    set_field(field(cw.lrc, 'l', index + 1), parts.first);
    set_field(field(cw.rrc, 'r', index + 1), parts.second);
}

void build_add_cluster_row(int n, Widget left, Widget right)
{
    if (left == nullptr || right == nullptr)
        return;
    // The list is told by comparing the column with the input window's, so build has to store lrc
    // before it adds rows.
    int help = left == g_windows[BLD_CLUSTER_IN].lrc ? 0x10d : 0x10c;
    char name[32];
    snprintf(name, sizeof name, "l%d", n);
    Widget l = XtVaCreateManagedWidget(name, xmTextFieldWidgetClass, left, nullptr);
    snprintf(name, sizeof name, "r%d", n);
    Widget r = XtVaCreateManagedWidget(name, xmTextFieldWidgetClass, right, nullptr);
    XtAddCallback(l, XmNhelpCallback, tkHelpCb, HELP_DATA(help));
    XtAddCallback(r, XmNhelpCallback, tkHelpCb, HELP_DATA(help));
}

// Empties the fields but keeps the widgets; a count beyond the last row does no harm, as set_field
// ignores null.
void clear_cluster_files(int window, int count)
{
    ClusterWindow& cw = g_windows[window];
    for (int r = 1; r <= count && cw.shell != nullptr; r++) {
        set_field(field(cw.lrc, 'l', r), "");
        set_field(field(cw.rrc, 'r', r), "");
    }
}
