// The job builder's field tables, the row factory that turns a row into a labelled input, the
// rows' value callbacks, the choice lists of the combo boxes and the class choices.
#include <Xm/ComboBox.h>
#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/List.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/SelectioB.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
#include <Xm/ToggleBG.h>
#include <Xm/Xm.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bld_cluster_files.h"
#include "bld_model.h"
#include "bld_script.h"
#include "xq_bld_restore.h"
#include "xq_bld_subwindows.h"
#include "xq_builder_window.h"
#include "xq_print.h"
#include "xq_reports.h"
#include "xquorv.h"

// Describes the builder's inputs as tables of rows and turns a row into a labelled widget whose
// changes end in a call to a setter. bldCreate_Field builds the row's form, label and input, then
// reads its sub table for list contents, extra buttons or radio toggles. After that the user's
// input reaches a callback here, which takes the text or toggle value out of the Motif call data
// and passes it on. bld_set_text and bld_select_item go the other way, from stored values to the
// widgets. Tables end at a row with a null name, and g_last_row links rows in the order they are
// created.
#define HELP_DATA(n) reinterpret_cast<XtPointer>(static_cast<long>(n))

namespace {

typedef void (*TextSetter)(const char*);
typedef void (*RadioSetter)(int);

// Packs the setter into the row's client data. Build_Get_String casts it back to TextSetter, so
// the setter's signature must match that type exactly.
XtPointer text_setter(TextSetter f)
{
    return reinterpret_cast<XtPointer>(f);
}
// The counterpart for setters that take a number, cast back by Build_Get_Radio; mixing up the two
// kinds would call a function with the wrong argument type.
XtPointer radio_setter(RadioSetter f)
{
    return reinterpret_cast<XtPointer>(f);
}

void later_window(Widget, XtPointer name, XtPointer call)
{
    if (call != nullptr)
        xquorv_dprintf(XQ_PLAIN, 0, "%s: not supported by this build\n", static_cast<const char*>(name));
}

// XmDROP_DOWN_LIST limits the user to the items, while XmDROP_DOWN_COMBO_BOX also accepts typed
// text. bld_select_item reads the type back to decide how to show a value that is not listed.
Arg g_list_args[] = {{const_cast<char*>(XmNcomboBoxType), XmDROP_DOWN_LIST}, {nullptr, 0}};
Arg g_combo_args[] = {{const_cast<char*>(XmNcomboBoxType), XmDROP_DOWN_COMBO_BOX}, {nullptr, 0}};
Arg g_radio_args[] = {{const_cast<char*>(XmNradioBehavior), True},
                      {const_cast<char*>(XmNorientation), XmVERTICAL},
                      {nullptr, 0}};

// Rows hold the address of the library's class variable, and bldCreate_Field dereferences it when
// the widget is made.
WidgetClass* const kText = &xmTextFieldWidgetClass;
WidgetClass* const kCombo = &xmComboBoxWidgetClass;
WidgetClass* const kButton = &xmPushButtonWidgetClass;
WidgetClass* const kToggle = &xmToggleButtonGadgetClass;
WidgetClass* const kRadio = &xmRowColumnWidgetClass;

#define TEXT_ROW(name, setter, var, sub, help) \
    {name, nullptr, nullptr, kText, XmNactivateCallback, Build_Get_String, text_setter(setter), nullptr, &var, sub, help}
// The client data stays null here, because each selection callback names its own setter and item
// list.
#define COMBO_ROW(name, args, cb, var, sub, help) \
    {name, nullptr, nullptr, kCombo, XmNselectionCallback, cb, nullptr, args, &var, sub, help}
// Unlike the input row macros, this one takes var as a ready address or nullptr, since a button
// need not record its row.
#define CHOICES(name, cb, data, var, help) {name, "choices", nullptr, kButton, XmNactivateCallback, cb, data, nullptr, var, nullptr, help}
#define RADIO_ROW(name, setter, var, kids, help) \
    {name, nullptr, nullptr, kRadio, XmNentryCallback, Build_Get_Radio, radio_setter(setter), g_radio_args, &var, kids, help}
// The value travels as the toggle's client data, which the radio box's entry callback hands to
// Build_Get_Radio.
#define TOGGLE(name, value, help) \
    {name, nullptr, nullptr, kToggle, XmNvalueChangedCallback, Build_Booger, HELP_DATA(value), nullptr, nullptr, nullptr, help}
// The null name is what stops the loops over a table, so each table must end with this row.
#define ROW_END {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0}

BuildFieldDesc ClusterInput_Choices[] = {
    CHOICES("Cluster_Input", Build_Cluster_Input, nullptr, nullptr, 0), ROW_END};
BuildFieldDesc ClusterOutput_Choices[] = {
    CHOICES("Cluster_Output", Build_Cluster_Output, nullptr, nullptr, 0), ROW_END};
BuildFieldDesc Class_Choices[] = {CHOICES("Class_Choice", Build_Class_Choices, nullptr, nullptr, 0), ROW_END};
BuildFieldDesc Hold_Choices[] = {CHOICES("Hold_Choice", Build_Hold_Choices, nullptr, nullptr, 0), ROW_END};
BuildFieldDesc CopyEnv_Choices[] = {CHOICES("CopyEnv_Choice", Build_CopyEnv_Choices, nullptr, nullptr, 0), ROW_END};
BuildFieldDesc Group_Choices[] = {CHOICES("Group_Choice", Build_Group_Choices, nullptr, nullptr, 0), ROW_END};
BuildFieldDesc NodeUsage_Choices[] = {CHOICES("NodeUsage_Choice", Build_NodeUsage_Choices, nullptr, nullptr, 0),
                                      ROW_END};
BuildFieldDesc SMT_Choices[] = {CHOICES("SMT_Choice", Build_SMT_Choices, nullptr, nullptr, 0), ROW_END};
BuildFieldDesc LargePage_Choices[] = {CHOICES("LargePage_Choice", Build_LargePage_Choices, nullptr, nullptr, 0),
                                      ROW_END};
BuildFieldDesc BulkXfer_Choices[] = {CHOICES("BulkXfer_Choice", Build_BulkXfer_Choices, nullptr, nullptr, 0),
                                     ROW_END};
// For a combo box the first choices row fills the list and later ones become buttons, so
// Rset_Choice must stay ahead of MCMopts_Choice.
BuildFieldDesc Rset_Choices[] = {
    CHOICES("Rset_Choice", Build_Rset_Choices, nullptr, nullptr, 0),
    CHOICES("MCMopts_Choice", Build_MCMopts, nullptr, &BuildMCMopts, 272), ROW_END};

// The combo boxes' fixed lists (the blank item leaves the field unset).
const char* const kNodeUsage[] = {"shared", "not_shared", "slice_not_shared", " ", nullptr};
// The order matters, because largepage_selected_cb passes the index on: blank is 0, Yes 1,
// Mandatory 2 and No 3.
const char* const kLargePage[] = {" ", "Yes", "Mandatory", "No", nullptr};
const char* const kBulkXfer[] = {" ", "yes", "no", nullptr};
const char* const kRset[] = {" ", "rset_mcm_affinity", nullptr};
const char* const kCopyEnv[] = {" ", "all", "master", nullptr};
const char* const kSmt[] = {" ", "yes", "no", "as_is", nullptr};
const char* const kHold[] = {"user", "system", "usersys", " ", nullptr};

// Takes at most count items and stops early at a null. With a count of 0 it does not read items,
// so a null list is accepted then.
void fill_combo(Widget combo, const char* const* items, int count)
{
    std::vector<XmString> list;
    for (int i = 0; i < count && items[i] != nullptr; i++)
        list.push_back(XmStringCreateLocalized(const_cast<char*>(items[i])));
    // The combo box copies the item strings, so they can be freed below. The visible count has to
    // be at least 1, even for an empty list.
    XtVaSetValues(combo, XmNitems, list.empty() ? nullptr : list.data(), XmNitemCount, static_cast<int>(list.size()),
                  XmNvisibleItemCount, list.empty() ? 1 : static_cast<int>(list.size()), nullptr);
    for (XmString s : list)
        XmStringFree(s);
}

int count_of(const char* const* items)
{
    int n = 0;
    while (items[n] != nullptr)
        n++;
    return n;
}

// The text a combo box's selection reports; "" when none.
std::string combo_text(XtPointer call)
{
    XmComboBoxCallbackStruct* cb = static_cast<XmComboBoxCallbackStruct*>(call);
    if (cb == nullptr || cb->item_or_text == nullptr)
        return "";
    // XmStringGetLtoR allocates the text, so it is copied into a string and then released with
    // XtFree.
    char* text = nullptr;
    if (!XmStringGetLtoR(cb->item_or_text, XmFONTLIST_DEFAULT_TAG, &text) || text == nullptr)
        return "";
    std::string out = text;
    XtFree(text);
    return out;
}

// The typed text of an editable combo box.
std::string combo_field(Widget combo)
{
    // The combo box creates its edit field itself under the name Text, so it is looked up by that
    // name.
    Widget text = XtNameToWidget(combo, "*Text");
    if (text == nullptr)
        return "";
    char* v = XmTextFieldGetString(text);
    std::string out = v != nullptr ? v : "";
    XtFree(v);
    return out;
}

// An empty string counts as blank too, since there is no character in it to find.
bool blank(const std::string& s)
{
    return s.find_first_not_of(' ') == std::string::npos;
}

// A drop-down list's selection: the setter gets the item (NULL for the blank item); text that
// matches no item gives the not-a-valid-selection dialogue.
void list_selected(Widget w, XtPointer call, const char* const* items, void (*setter)(const char*), int help)
{
    // Without call data there is no selection to store, so the setter is not called.
    // combo_selected reads the edit field in that case.
    if (call == nullptr)
        return;
    XmComboBoxCallbackStruct* cb = static_cast<XmComboBoxCallbackStruct*>(call);
    std::string text = combo_text(call);
    // Motif reports position 0 for text that was not picked from the list, so only that case is
    // compared with the items. For Hold, "usersys" passes, while "users" raises the error and the
    // setter is not called. An empty text goes on and reaches the setter as null.
    if (cb->item_position == 0) {
        bool known = false;
        for (int i = 0; items[i] != nullptr && !known; i++)
            known = text == items[i];
        if (!known && !text.empty()) {
            tkErrorDialogue(w, "error", "Error", "2539-007 Not a valid selection.  Field is not set.", nullptr, nullptr,
                            nullptr, nullptr, help);
            return;
        }
    }
    setter(blank(text) ? nullptr : text.c_str());
}

// An editable combo box: the chosen or typed text, no check; a commit reads the typed text.
void combo_selected(Widget w, XtPointer call, void (*setter)(const char*))
{
    std::string text = call != nullptr ? combo_text(call) : combo_field(w);
    setter(blank(text) ? nullptr : text.c_str());
}

std::vector<std::string> g_class_names;
Widget g_class_box = nullptr;

// The chosen item of a selection box's callback.
std::string chosen(XtPointer call)
{
    XmSelectionBoxCallbackStruct* cb = static_cast<XmSelectionBoxCallbackStruct*>(call);
    if (cb == nullptr || cb->value == nullptr)
        return "";
    char* text = nullptr;
    if (!XmStringGetLtoR(cb->value, XmFONTLIST_DEFAULT_TAG, &text) || text == nullptr)
        return "";
    std::string out = text;
    XtFree(text);
    return out;
}

// Skips leading blanks and tabs, then takes the characters up to the next one or the end: in "
// big 4" the word starts at 2, ends before 5 and comes out as "big".
std::string first_word(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_first_of(" \t", b);
    return s.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

// The form of the last row created, in whatever window, used when bldCreate_Field gets no anchor.
// It carries over between windows, so the first row of a new one should pass its parent as the
// anchor.
Widget g_last_row = nullptr;

// Up and Down move between fields, which works because bldCreate_Field makes each text input a tab
// group of its own.
const char kUpDown[] = "#override\n<Key>Up: prev-tab-group()\n<Key>Down: next-tab-group()";

// Added to the text inputs' activate callback, so that Enter also moves the focus to the next
// field.
void next_field(Widget w, XtPointer, XtPointer)
{
    XmProcessTraversal(w, XmTRAVERSE_NEXT_TAB_GROUP);
}

// The sides come in the order top, right, bottom, left, each as an attachment type followed by its
// widget or position.
void attach(Widget w, int top, XtPointer tv, int right, XtPointer rv, int bottom, XtPointer bv, int left,
            XtPointer lv)
{
    tkSetAttachment(w, top, tv, right, rv, bottom, bv, left, lv);
}

}  // namespace

// These point at table rows and start out null; bld_set_text and bld_select_item accept a null row
// for that reason.
BuildFieldDesc *BuildExecutable, *BuildArguments, *BuildStdin, *BuildStdout, *BuildStderr, *BuildClusterInput,
    *BuildClusterOutput, *BuildWorkdir, *BuildNotifyUser, *BuildStartDate, *BuildStartTime, *BuildPriority,
    *BuildImageSize, *BuildClass, *BuildHold, *BuildAccountNo, *BuildEnv, *BuildCopyEnv, *BuildShell, *BuildGroup,
    *BuildStepName, *BuildNodeUsage, *BuildSMT, *BuildDepend, *BuildLargePage, *BuildBulkXfer, *BuildRset,
    *BuildComment, *BuildMCMopts;
BuildFieldDesc *BuildJobType, *BuildNotification, *BuildRestart, *BuildSameNodes, *BuildCheckpoint,
    *BuildRestartCkpt, *BuildCoschedule;

// Group and Rset use editable combo boxes, so a name missing from their lists can still be typed;
// the other combo boxes are restricted to their items. The last number of a row goes to tkHelpCb
// as its help data.
BuildFieldDesc Basic_Job_Information[] = {
    TEXT_ROW("Executable", cmdSetExecutable, BuildExecutable, nullptr, 22),
    TEXT_ROW("Arguments", cmdSetParameters, BuildArguments, nullptr, 23),
    TEXT_ROW("Stdin", cmdSetStdin, BuildStdin, nullptr, 24),
    TEXT_ROW("Stdout", cmdSetStdout, BuildStdout, nullptr, 25),
    TEXT_ROW("Stderr", cmdSetStderr, BuildStderr, nullptr, 26),
    TEXT_ROW("ClusterInput", cmdSetClusterIn, BuildClusterInput, ClusterInput_Choices, 269),
    TEXT_ROW("ClusterOutput", cmdSetClusterOut, BuildClusterOutput, ClusterOutput_Choices, 268),
    TEXT_ROW("Workdir", cmdSetWorkdir, BuildWorkdir, nullptr, 27),
    TEXT_ROW("NotifyUser", cmdSetNotifyUser, BuildNotifyUser, nullptr, 28),
    TEXT_ROW("StartDate", cmdSetStartDate, BuildStartDate, nullptr, 30),
    TEXT_ROW("StartTime", cmdSetStartTime, BuildStartTime, nullptr, 31),
    TEXT_ROW("Priority", cmdSetPriority, BuildPriority, nullptr, 47),
    TEXT_ROW("ImageSize", cmdSetImageSize, BuildImageSize, nullptr, 39),
    TEXT_ROW("Class", cmdSetClass, BuildClass, Class_Choices, 38),
    COMBO_ROW("Hold", g_list_args, hold_selected_cb, BuildHold, Hold_Choices, 82),
    TEXT_ROW("AccountNo", cmdSetAccountNo, BuildAccountNo, nullptr, 91),
    TEXT_ROW("Environment", cmdSetEnvironment, BuildEnv, nullptr, 94),
    COMBO_ROW("CopyEnvironment", g_list_args, copyenv_selected_cb, BuildCopyEnv, CopyEnv_Choices, 262),
    TEXT_ROW("Shell", cmdSetShell, BuildShell, nullptr, 108),
    COMBO_ROW("Group", g_combo_args, group_selected_cb, BuildGroup, Group_Choices, 123),
    TEXT_ROW("StepName", cmdSetStepName, BuildStepName, nullptr, 124),
    COMBO_ROW("NodeUsage", g_list_args, nodeusetype_selected_cb, BuildNodeUsage, NodeUsage_Choices, 175),
    COMBO_ROW("SMT", g_list_args, smt_selected_cb, BuildSMT, SMT_Choices, 310),
    TEXT_ROW("Depend", cmdSetDependency, BuildDepend, nullptr, 125),
    COMBO_ROW("LargePage", g_list_args, largepage_selected_cb, BuildLargePage, LargePage_Choices, 245),
    COMBO_ROW("BulkXfer", g_list_args, bulkxfer_selected_cb, BuildBulkXfer, BulkXfer_Choices, 259),
    COMBO_ROW("Rset", g_combo_args, rset_selected_cb, BuildRset, Rset_Choices, 271),
    TEXT_ROW("Comment", cmdSetComment, BuildComment, nullptr, 92),
    ROW_END};

// The number after each name is what the row's setter receives: choosing JobType_MPICH ends in
// Build_JobType(3).
BuildFieldDesc JobType_Kids[] = {TOGGLE("JobType_Serial", 0, 121), TOGGLE("JobType_Parallel", 1, 121),
                                 TOGGLE("JobType_Meshvale", 2, 121), TOGGLE("JobType_MPICH", 3, 121), ROW_END};
BuildFieldDesc Notify_Kids[] = {TOGGLE("Notify_Always", 0, 29), TOGGLE("Notify_Complete", 1, 29),
                                TOGGLE("Notify_Error", 2, 29), TOGGLE("Notify_Never", 3, 29),
                                TOGGLE("Notify_Start", 4, 29), ROW_END};
BuildFieldDesc Restart_Kids[] = {TOGGLE("Restart_no", 0, 126), TOGGLE("Restart_yes", 1, 126), ROW_END};
BuildFieldDesc SameNodes_Kids[] = {TOGGLE("SameNodes_no", 0, 224), TOGGLE("SameNodes_yes", 1, 224), ROW_END};
BuildFieldDesc Checkpoint_Kids[] = {TOGGLE("Checkpoint_no", 0, 222), TOGGLE("Checkpoint_yes", 1, 222),
                                    TOGGLE("Checkpoint_interval", 2, 222), ROW_END};
BuildFieldDesc RestartCkpt_Kids[] = {TOGGLE("RestartCkpt_no", 0, 223), TOGGLE("RestartCkpt_yes", 1, 223), ROW_END};
BuildFieldDesc Coschedule_Kids[] = {TOGGLE("Coschedule_no", 0, 309), TOGGLE("Coschedule_yes", 1, 309), ROW_END};

// The kids table gives the toggles of the row. bldCreate_Field creates them inside the row column,
// where Motif lets only one be on at a time.
BuildFieldDesc RadioButtons[] = {RADIO_ROW("JobType", Build_JobType, BuildJobType, JobType_Kids, 121),
                                 RADIO_ROW("Notification", cmdSetNotification, BuildNotification, Notify_Kids, 29),
                                 RADIO_ROW("Restart", cmdSetRestart, BuildRestart, Restart_Kids, 126),
                                 RADIO_ROW("SameNodes", cmdSetSameNodes, BuildSameNodes, SameNodes_Kids, 224),
                                 ROW_END};
BuildFieldDesc RadioButtonsB[] = {
    RADIO_ROW("Checkpoint", cmdSetCheckpoint, BuildCheckpoint, Checkpoint_Kids, 222),
    RADIO_ROW("RestartCkpt", cmdSetRestartCkpt, BuildRestartCkpt, RestartCkpt_Kids, 223),
    RADIO_ROW("Coschedule", cmdSetCoschedule, BuildCoschedule, Coschedule_Kids, 309), ROW_END};

// Builds one row and returns its input widget, or null for an end row. With layout 1 the rows
// stack downwards, label on the left and input on the right. With other layouts they stand side by
// side, label above input. A nonzero room ends a layout 1 input at position 80 instead of at the
// form's edge.
Widget bldCreate_Field(Widget parent, BuildFieldDesc* row, Widget anchor, int layout, int room)
{
    if (row == nullptr || row->name == nullptr)
        return nullptr;
    // Created unmanaged and managed only at the end, so that the children are all in place before
    // the form is laid out and shown.
    Widget form = XtVaCreateWidget("form", xmFormWidgetClass, parent, XmNfractionBase, 100, nullptr);
    XtAddCallback(form, XmNhelpCallback, tkHelpCb, HELP_DATA(row->help));
    Widget after = anchor != nullptr ? anchor : g_last_row;
    // A row goes against the window's edge when its anchor is the parent itself or no row exists
    // yet; otherwise it is attached to the anchor or, without one, to the last row made.
    bool first = anchor == parent || after == nullptr;
    if (layout == 1)
        attach(form, first ? XmATTACH_FORM : XmATTACH_WIDGET, after, XmATTACH_FORM, nullptr, -1, nullptr,
               XmATTACH_FORM, nullptr);
    else
        attach(form, XmATTACH_FORM, nullptr, -1, nullptr, XmATTACH_FORM, nullptr,
               first ? XmATTACH_FORM : XmATTACH_WIDGET, after);
    g_last_row = form;

    Widget label = XtVaCreateManagedWidget(row->name, xmLabelWidgetClass, form, XmNalignment,
                                           layout == 0 ? XmALIGNMENT_BEGINNING : XmALIGNMENT_END, nullptr);
    // With a fraction base of 100 the positions are percentages: the label runs from 3 to 30
    // across the form, and the input starts where it ends. In the other layout it runs from 5 to
    // 15 downwards, and the input starts at 18.
    if (layout == 1)
        attach(label, XmATTACH_FORM, nullptr, XmATTACH_POSITION, HELP_DATA(30), XmATTACH_FORM, nullptr,
               XmATTACH_POSITION, HELP_DATA(3));
    else
        attach(label, XmATTACH_POSITION, HELP_DATA(5), XmATTACH_FORM, nullptr, XmATTACH_POSITION, HELP_DATA(15),
               XmATTACH_FORM, nullptr);

    Widget input = add_widget(form, "input", row);
    // A row that names no class is handled as a text field from here on.
    WidgetClass cls = row->widget_class != nullptr ? *row->widget_class : xmTextFieldWidgetClass;
    if (cls == xmTextFieldWidgetClass) {
        XtOverrideTranslations(input, XtParseTranslationTable(kUpDown));
        XmAddTabGroup(input);
        XtAddCallback(input, XmNactivateCallback, next_field, nullptr);
        // The Comment row is the one text row whose edits do not go through tkAscio.
        if (strcmp(row->name, "Comment") != 0)
            XtAddCallback(input, XmNmodifyVerifyCallback, tkAscio, nullptr);
    }
    if (layout == 1)
        attach(input, XmATTACH_FORM, nullptr, room ? XmATTACH_POSITION : XmATTACH_FORM, HELP_DATA(80), XmATTACH_FORM,
               nullptr, XmATTACH_WIDGET, label);
    else
        attach(input, XmATTACH_POSITION, HELP_DATA(18), XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, XmATTACH_FORM,
               nullptr);

    for (BuildFieldDesc* sub = row->sub; sub != nullptr && sub->name != nullptr; sub++) {
        bool choices = sub->marker != nullptr && strcmp(sub->marker, "choices") == 0;
        if (choices && cls == xmComboBoxWidgetClass && sub == row->sub) {
            // A combo box needs no button for its choices: the callback is called directly, with
            // the input as its widget, and fills the list.
            if (sub->callback != nullptr)
                sub->callback(input, sub->client_data, nullptr);
        } else if (choices) {
            Widget b = add_widget(form, sub->name, sub);
            XtAddCallback(b, XmNhelpCallback, tkHelpCb, HELP_DATA(sub->help));
            attach(b, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, XmATTACH_WIDGET, input);
            if (sub->row_var != nullptr)
                *sub->row_var = sub;
        } else {
            // A sub row not marked "choices" is a toggle, created inside the input so that the
            // radio behaviour covers it. If its own sub table starts with a "childinput" row, that
            // input is added next to it in the same row column.
            Widget t = add_widget(input, sub->name, sub);
            XtAddCallback(t, XmNhelpCallback, tkHelpCb, HELP_DATA(sub->help));
            if (sub->sub != nullptr && sub->sub->name != nullptr && sub->sub->marker != nullptr &&
                strcmp(sub->sub->marker, "childinput") == 0)
                add_widget(input, "childinput", sub->sub);
        }
    }
    XtManageChild(form);
    return input;
}

void build_buttons(Widget parent, ActionAreaItem* items, int count)
{
    // Each button is 2 units wide with a gap of 1, and the last one needs no gap: 4 buttons give a
    // base of 11 and the spans 0-2, 3-5, 6-8 and 9-11.
    XtVaSetValues(parent, XmNfractionBase, count * 3 - 1, nullptr);
    for (int i = 0; i < count; i++) {
        Widget b = XtVaCreateManagedWidget(items[i].name, xmPushButtonWidgetClass, parent, nullptr);
        attach(b, i == 0 ? XmATTACH_FORM : XmATTACH_POSITION, HELP_DATA(i * 3), XmATTACH_FORM, nullptr,
               i == count - 1 ? XmATTACH_FORM : XmATTACH_POSITION, HELP_DATA(i * 3 + 2), XmATTACH_FORM, nullptr);
        if (items[i].callback != nullptr)
            XtAddCallback(b, XmNactivateCallback, items[i].callback, items[i].data);
        XtAddCallback(b, XmNhelpCallback, tkHelpCb, HELP_DATA(items[i].number));
        // Each callback also runs once at creation with null call data, so one that should act
        // only on a press has to test for that, as Build_Class_Choices does.
        if (items[i].callback != nullptr)
            items[i].callback(b, items[i].data, nullptr);
    }
}

// Reads the whole field and hands it to the setter packed by text_setter. The text is freed as
// soon as the setter returns, so a setter must copy what it keeps.
void Build_Get_String(Widget w, XtPointer setter, XtPointer)
{
    if (setter == nullptr || w == nullptr)
        return;
    char* text = XmTextFieldGetString(w);
    reinterpret_cast<TextSetter>(setter)(text);
    XtFree(text);
}

// A row column with an entry callback gets its toggles' changes here instead of in their own
// callbacks, with the toggle's client data in cb->data.
void Build_Get_Radio(Widget, XtPointer setter, XtPointer call)
{
    XmRowColumnCallbackStruct* cb = static_cast<XmRowColumnCallbackStruct*>(call);
    // A change made by the program carries no event, so showing a stored value does not store it
    // again.
    if (cb == nullptr || cb->event == nullptr || setter == nullptr)
        return;
    XmToggleButtonCallbackStruct* t = reinterpret_cast<XmToggleButtonCallbackStruct*>(cb->callbackstruct);
    // Switching a radio choice reports the toggle going off as well as the one coming on, and only
    // the latter holds the new value.
    if (t != nullptr && !t->set)
        return;
    reinterpret_cast<RadioSetter>(setter)(static_cast<int>(reinterpret_cast<long>(cb->data)));
}

// Does nothing itself, but registering it on a toggle is what attaches the value that
// Build_Get_Radio reads.
void Build_Booger(Widget, XtPointer, XtPointer) {}

void nodeusetype_selected_cb(Widget w, XtPointer, XtPointer call)
{
    list_selected(w, call, kNodeUsage, cmdSetNodeUsage, 175);
}
void bulkxfer_selected_cb(Widget w, XtPointer, XtPointer call)
{
    list_selected(w, call, kBulkXfer, cmdSetBulkXfer, 259);
}
void copyenv_selected_cb(Widget w, XtPointer, XtPointer call)
{
    list_selected(w, call, kCopyEnv, cmdSetCopyEnv, 262);
}
void hold_selected_cb(Widget w, XtPointer, XtPointer call)
{
    list_selected(w, call, kHold, cmdSetHold, 147);
}
void smt_selected_cb(Widget w, XtPointer, XtPointer call)
{
    list_selected(w, call, kSmt, cmdSetSMT, 310);
}
// Unlike the fixed lists, this box and Group also act on null call data and then store whatever
// stands in the edit field.
void rset_selected_cb(Widget w, XtPointer, XtPointer call)
{
    combo_selected(w, call, cmdSetRset);
}
void group_selected_cb(Widget w, XtPointer, XtPointer call)
{
    combo_selected(w, call, cmdSetGroup);
}

// Does its own lookup because the setter takes the item's index instead of its text: "Mandatory"
// gives 2, and blank or empty text gives 0. Text that matches no item shows the error and stores
// nothing.
void largepage_selected_cb(Widget w, XtPointer, XtPointer call)
{
    if (call == nullptr)
        return;
    XmComboBoxCallbackStruct* cb = static_cast<XmComboBoxCallbackStruct*>(call);
    std::string text = combo_text(call);
    int position = -1;
    for (int i = 0; kLargePage[i] != nullptr; i++)
        if (text == kLargePage[i])
            position = i;
    if (blank(text))
        position = 0;
    if (position < 0 || (cb->item_position == 0 && position < 0)) {
        tkErrorDialogue(w, "error", "Error", "2539-007 Not a valid selection.  Field is not set.", nullptr, nullptr,
                        nullptr, nullptr, 245);
        return;
    }
    cmdSetLargePage(position);
}

// The choices callbacks of the combo boxes get the box itself as their widget and replace its
// whole list, so calling one again does not add items twice.
void Build_NodeUsage_Choices(Widget w, XtPointer, XtPointer)
{
    fill_combo(w, kNodeUsage, count_of(kNodeUsage));
}
void Build_LargePage_Choices(Widget w, XtPointer, XtPointer)
{
    fill_combo(w, kLargePage, count_of(kLargePage));
}
void Build_BulkXfer_Choices(Widget w, XtPointer, XtPointer)
{
    fill_combo(w, kBulkXfer, count_of(kBulkXfer));
}
void Build_Rset_Choices(Widget w, XtPointer, XtPointer)
{
    fill_combo(w, kRset, count_of(kRset));
}
void Build_CopyEnv_Choices(Widget w, XtPointer, XtPointer)
{
    fill_combo(w, kCopyEnv, count_of(kCopyEnv));
}
void Build_Hold_Choices(Widget w, XtPointer, XtPointer)
{
    fill_combo(w, kHold, count_of(kHold));
}
void Build_SMT_Choices(Widget w, XtPointer, XtPointer)
{
    fill_combo(w, kSmt, count_of(kSmt));
}
// The names come from builder_info, so xq_get_builder_config has to run before the window is
// built; until then the count is 0 and the list is empty. The combo box keeps its own copies, so a
// later refresh of builder_info does not touch them.
void Build_Group_Choices(Widget w, XtPointer, XtPointer)
{
    fill_combo(w, builder_info.groups != nullptr ? builder_info.groups : nullptr, builder_info.group_count);
}

void Build_Class_Choices(Widget parent, XtPointer, XtPointer call)
{
    // The button's creation builds nothing; the class query runs when it is pressed.
    if (call == nullptr)
        return;
    int lines = 0;
    g_class_names = bld_class_choices(&lines);
    // The test is on the line count, not on the size of g_class_names, so a single line counts as
    // no choice.
    if (lines < 2) {
        xquorv_dprintf(XQ_PLAIN, 0, "2539-146 No Class Choices are available\n");
        return;
    }
    // These pointers lead into the strings of g_class_names, which must not change while they are
    // in use. The closing null is not part of the count passed to the box.
    std::vector<char*> items;
    for (std::string& n : g_class_names)
        items.push_back(&n[0]);
    items.push_back(nullptr);
    if (g_class_box != nullptr)
        XtDestroyWidget(XtParent(g_class_box));
    g_class_box = tkCreateChoicesBox(parent, "Class Selections", "class_select", "List of Classes",
                                     static_cast<int>(g_class_names.size()), items.data(), class_selected_cb, nullptr,
                                     127, 0, class_details_cb, 1, nullptr);
    XtAddCallback(g_class_box, XmNdestroyCallback, [](Widget, XtPointer, XtPointer) { g_class_box = nullptr; },
                  nullptr);
    XtManageChild(g_class_box);
}

// Only the first word of the chosen line is the class name. Setting the field's text does not
// activate it, so the setter is called here as well. With nothing chosen, both get an empty
// string.
void class_selected_cb(Widget, XtPointer, XtPointer call)
{
    std::string word = first_word(chosen(call));
    bld_set_text(BuildClass, word.c_str());
    cmdSetClass(word.c_str());
}

// Looks up the chosen line's class without touching the field or the stored class.
void class_details_cb(Widget, XtPointer, XtPointer call)
{
    std::string name = first_word(chosen(call));
    xq_report_show(cmdClassDetails(name.c_str()), 92, "Class Details", 168, 224,
                   "2539-145 Could not get details for the selected class.\n");
}

// Changes only what is shown and leaves the stored value to the caller. A row whose widget does
// not exist yet is ignored, and a null text empties the field.
void bld_set_text(BuildFieldDesc* row, const char* text)
{
    if (row == nullptr || row->widget == nullptr)
        return;
    XmTextFieldSetString(row->widget, const_cast<char*>(text != nullptr ? text : ""));
}

// Searches the items the widget holds rather than a fixed table, so it also works for lists filled
// at run time, such as the groups. A null item means the field is unset.
void bld_select_item(BuildFieldDesc* row, const char* item)
{
    if (row == nullptr || row->widget == nullptr)
        return;
    // XmNitems returns the widget's own array, not a copy, so it must not be freed here; only the
    // text taken from each item is.
    XmStringTable items = nullptr;
    int count = 0;
    XtVaGetValues(row->widget, XmNitems, &items, XmNitemCount, &count, nullptr);
    int blankAt = -1, found = -1;
    for (int i = 0; i < count; i++) {
        char* t = nullptr;
        if (!XmStringGetLtoR(items[i], XmFONTLIST_DEFAULT_TAG, &t) || t == nullptr)
            continue;
        if (blank(t))
            blankAt = i;
        if (item != nullptr && strcmp(t, item) == 0)
            found = i;
        XtFree(t);
    }
    // An unset or unlisted value falls back to the blank item, wherever that stands in the list:
    // for Hold it is index 3.
    int position = found >= 0 ? found : blankAt;
    unsigned char type = XmDROP_DOWN_LIST;
    XtVaGetValues(row->widget, XmNcomboBoxType, &type, nullptr);
    // An editable box can show a value it does not list, such as a typed Rset name. In a plain
    // drop-down list the same value falls through to the blank item.
    if (found < 0 && item != nullptr && type != XmDROP_DOWN_LIST) {
        Widget text = XtNameToWidget(row->widget, "*Text");
        if (text != nullptr)
            XmTextFieldSetString(text, const_cast<char*>(item));
        return;
    }
    if (position >= 0)
        XtVaSetValues(row->widget, XmNselectedPosition, position, nullptr);
    // Selecting the blank item of an editable box would leave a space in its edit field, so the
    // field is emptied. The same is done when the list has neither the value nor a blank item.
    if (position < 0 || (position == blankAt && type != XmDROP_DOWN_LIST)) {
        Widget text = XtNameToWidget(row->widget, "*Text");
        if (text != nullptr)
            XmTextFieldSetString(text, const_cast<char*>(""));
    }
}

// Finds a toggle by the value kept as its client data: with Notify_Kids and 3 it returns the
// widget of Notify_Never. A value that no row has gives null, so the caller must check the result.
Widget bld_toggle(BuildFieldDesc* kids, long value)
{
    for (BuildFieldDesc* k = kids; k != nullptr && k->name != nullptr; k++)
        if (reinterpret_cast<long>(k->client_data) == value)
            return k->widget;
    return nullptr;
}
