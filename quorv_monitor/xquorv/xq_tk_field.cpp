// Labelled input rows from field descriptors, form attachments, choice lists, toggles, the
// callback push of a row, and the action area tables of the toolkit's own windows.
#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/SelectioB.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <Xm/ToggleBG.h>
#include <Xm/Xm.h>

#include <cstring>
#include <vector>

#include "xq_callbacks.h"
#include "xq_tk.h"
#include "xquorv.h"

// Turns a field descriptor into a row form holding a label, an input and optional sub-widgets, and
// places the row against a previous one. The created widget is stored back in the descriptor,
// which is how call_callback can later run its callbacks without user input. Rows built without an
// anchor depend on the row built before them, so the order of Create_Field calls decides the
// layout. The action tables here are static data that the window builders read, and small numbers
// travel through Xt pointers by way of the macro below.
#define HELP_DATA(n) reinterpret_cast<XtPointer>(static_cast<long>(n))

// The entry holds the address of the window variable, not its value, because the window does not
// exist yet when this table is initialised.
ActionAreaItem Help_Actions[1] = {{"Close", 1, tkClose, &help_window, 0}};
ActionAreaItem Detail_Actions[1] = {{"Close", 1, tkClose, &details_window, 0}};
ActionAreaItem ErrDetail_Actions[1] = {{"Close", 1, tkClose, &errdetails_window, 0}};
// The data stays null because tkPopenStringsPopup passes no window variable: many such windows can
// be open at once, and no single global could name them.
ActionAreaItem User_Actions[1] = {{"Close", 1, tkDestroy, nullptr, 0}};
// The number in a Help entry reaches tkHelpCb as client data and is cast back to an int there, so
// it is not an address to follow.
ActionAreaItem Launch_Actions[3] = {{"Start", 1, cluster_launch_cb, &launch_args, 0},
                                    {"Cancel", 1, tkClose, nullptr, 0},
                                    {"Help", 0, tkHelpCb, HELP_DATA(263), 0}};
ActionAreaItem FSS_Actions[3] = {{"Ok", 1, tkHostFairShareShowUG_Cb, nullptr, 0},
                                 {"Cancel", 1, tkClose, nullptr, 0},
                                 {"Help", 0, tkHelpCb, HELP_DATA(316), 0}};
ActionAreaItem JobSort_Actions[2] = {{"Close", 1, tkClose, nullptr, 0}, {"Help", 0, tkHelpCb, HELP_DATA(242), 0}};
ActionAreaItem HostSort_Actions[2] = {{"Close", 1, tkClose, nullptr, 0}, {"Help", 0, tkHelpCb, HELP_DATA(243), 0}};
ActionAreaItem Report_Actions[3] = {{"OK", 1, HostReportCb, nullptr, 0},
                                    {"Cancel", 1, tkClose, nullptr, 0},
                                    {"Help", 0, tkHelpCb, HELP_DATA(98), 0}};

void No_Callback(Widget, XtPointer, XtPointer) {}

// Sets the four sides of a form child in the order top, right, bottom, left. A negative type
// leaves that side as it was. The value is a widget for the widget attachments, a number packed in
// a pointer for XmATTACH_POSITION, and ignored for other types such as XmATTACH_FORM.
void tkSetAttachment(Widget w, int top_type, XtPointer top_value, int right_type, XtPointer right_value,
                     int bottom_type, XtPointer bottom_value, int left_type, XtPointer left_value)
{
    // Pairs the arguments of a side with its three resource names, so one loop can serve all
    // sides.
    struct Side {
        int type;
        XtPointer value;
        const char* attachment;
        const char* widget;
        const char* position;
    } sides[] = {{top_type, top_value, XmNtopAttachment, XmNtopWidget, XmNtopPosition},
                 {right_type, right_value, XmNrightAttachment, XmNrightWidget, XmNrightPosition},
                 {bottom_type, bottom_value, XmNbottomAttachment, XmNbottomWidget, XmNbottomPosition},
                 {left_type, left_value, XmNleftAttachment, XmNleftWidget, XmNleftPosition}};
    for (const Side& s : sides) {
        if (s.type < 0)
            continue;
        XtVaSetValues(w, s.attachment, s.type, nullptr);
        if (s.type == XmATTACH_WIDGET || s.type == XmATTACH_OPPOSITE_WIDGET)
            XtVaSetValues(w, s.widget, s.value, nullptr);
        else if (s.type == XmATTACH_POSITION)
            XtVaSetValues(w, s.position, static_cast<int>(reinterpret_cast<long>(s.value)), nullptr);
    }
}

namespace {

// Counts up to the entry with a null name, so a descriptor's argument list has to end with one. A
// null list counts as zero.
Cardinal arg_count(ArgList args)
{
    Cardinal n = 0;
    while (args != nullptr && args[n].name != nullptr)
        n++;
    return n;
}

// The row built last by Create_Field, whatever its parent was. It serves as the anchor when the
// caller gives none, so the first row of a new form needs an explicit anchor, or it would be
// attached to a row of another form.
Widget g_last_row = nullptr;

// The override directive replaces just these two key bindings and keeps the rest of the widget's
// translations.
const char kUpDown[] =
    "#override\n\t\t                                    <Key>Up: prev-tab-group()       \n\t\t                        "
    "            <Key>Down: next-tab-group()";

// Runs on activation of a text input, so Enter moves on to the next field.
void next_field(Widget w, XtPointer, XtPointer)
{
    XmProcessTraversal(w, XmTRAVERSE_NEXT_TAB_GROUP);
}

}  // namespace

// Creates one managed widget from a descriptor, a text field when no class is given. The callback
// is added only if its list name is set too. The descriptor remembers one widget, so using it
// again overwrites the earlier one.
Widget add_widget(Widget parent, const char* name, BuildFieldDesc* desc)
{
    WidgetClass cls = desc->widget_class != nullptr ? *desc->widget_class : xmTextFieldWidgetClass;
    Widget w = XtCreateManagedWidget(name, cls, parent, desc->args, arg_count(desc->args));
    if (desc->callback != nullptr && desc->callback_list != nullptr)
        XtAddCallback(w, desc->callback_list, desc->callback, desc->client_data);
    desc->widget = w;
    return w;
}

// Returns the input, not the row around it, or nullptr for a descriptor without a name. Layout 1
// stacks the row under the anchor; other values put it to the right of the anchor. Passing the
// parent as anchor marks the first row, which is attached to the form itself.
Widget Create_Field(Widget parent, BuildFieldDesc* desc, Widget anchor, int layout, int short_input)
{
    if (desc == nullptr || desc->name == nullptr)
        return nullptr;
    if (anchor == nullptr)
        anchor = g_last_row;
    // The row is created unmanaged and managed at the end, so its children are in place before the
    // parent lays it out. A fraction base of 100 makes the positions below percentages.
    Widget row = XtVaCreateWidget("form", xmFormWidgetClass, parent, XmNfractionBase, 100, nullptr);
    XtAddCallback(row, XmNhelpCallback, tkHelpCb, HELP_DATA(desc->help));
    Widget label = XtVaCreateManagedWidget(desc->name, xmLabelWidgetClass, row, XmNalignment, XmALIGNMENT_END, nullptr);
    WidgetClass cls = desc->widget_class != nullptr ? *desc->widget_class : xmTextFieldWidgetClass;
    Widget input = XtCreateManagedWidget("input", cls, row, desc->args, arg_count(desc->args));
    if (desc->callback != nullptr && desc->callback_list != nullptr)
        XtAddCallback(input, desc->callback_list, desc->callback, desc->client_data);
    desc->widget = input;
    if (layout == 1) {
        if (anchor == parent)
            tkSetAttachment(row, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, -1, nullptr, XmATTACH_FORM, nullptr);
        else
            tkSetAttachment(row, XmATTACH_WIDGET, anchor, XmATTACH_FORM, nullptr, -1, nullptr, XmATTACH_FORM, nullptr);
        // The label spans 3 to 35 percent of the width, and its end alignment puts the text next
        // to the input, so inputs in stacked rows line up.
        tkSetAttachment(label, XmATTACH_FORM, nullptr, XmATTACH_POSITION, HELP_DATA(35), XmATTACH_FORM, nullptr,
                        XmATTACH_POSITION, HELP_DATA(3));
        // A short input stops at 80 percent, which leaves the last fifth of the row for a choices
        // button. For a full one the 80 is ignored, as the side is attached to the form.
        tkSetAttachment(input, XmATTACH_FORM, nullptr, short_input ? XmATTACH_POSITION : XmATTACH_FORM,
                        HELP_DATA(80), XmATTACH_FORM, nullptr, XmATTACH_WIDGET, label);
    } else {
        if (anchor == parent)
            tkSetAttachment(row, XmATTACH_FORM, nullptr, -1, nullptr, -1, nullptr, XmATTACH_FORM, nullptr);
        else
            tkSetAttachment(row, XmATTACH_FORM, nullptr, -1, nullptr, -1, nullptr, XmATTACH_WIDGET, anchor);
        // Here the label lies above the input: it takes 5 to 15 percent of the height, and the
        // input starts at 18 percent.
        tkSetAttachment(label, XmATTACH_POSITION, HELP_DATA(5), XmATTACH_FORM, nullptr, XmATTACH_POSITION,
                        HELP_DATA(15), XmATTACH_FORM, nullptr);
        tkSetAttachment(input, XmATTACH_POSITION, HELP_DATA(18), XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr,
                        XmATTACH_FORM, nullptr);
    }
    // Only text inputs get the key bindings and the Enter callback. The traversal goes by tab
    // group, so the input is made a group of its own to be a stop on the way.
    if (cls == xmTextFieldWidgetClass || cls == xmTextWidgetClass) {
        XtOverrideTranslations(input, XtParseTranslationTable(kUpDown));
        XmAddTabGroup(input);
        XtAddCallback(input, XmNactivateCallback, next_field, nullptr);
    }
    // The sub-descriptor array ends at a null name. A "choices" entry becomes a sibling to the
    // right of the input; other entries become children of the input, which must then be a class
    // that can hold children.
    for (BuildFieldDesc* sub = desc->sub; sub != nullptr && sub->name != nullptr; sub++) {
        if (sub->marker != nullptr && strcmp(sub->marker, "choices") == 0) {
            Widget b = add_widget(row, sub->name, sub);
            tkSetAttachment(b, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr,
                            XmATTACH_WIDGET, input);
        } else {
            add_widget(input, sub->name, sub);
        }
    }
    XtManageChild(row);
    // Saved after a complete build, so a following call with a null anchor continues from this
    // row.
    g_last_row = row;
    return input;
}

// Builds a selection dialog and returns it unmanaged, so the caller decides when it appears. The
// list ends at count items or at the first null item, whichever comes first. The ok, no_match and
// apply callbacks share client_data, while help gets its own number.
Widget tkCreateChoicesBox(Widget parent, const char* list_label, const char* name, const char* title, int count,
                          char** items, XtCallbackProc ok, XtCallbackProc no_match, int help, int must_match,
                          XtCallbackProc apply, int with_apply, XtPointer client_data)
{
    std::vector<XmString> list;
    for (int i = 0; i < count && items != nullptr && items[i] != nullptr; i++)
        list.push_back(XmStringCreateLocalized(items[i]));
    XmString l = XmStringCreateLocalized(const_cast<char*>(list_label != nullptr ? list_label : ""));
    XmString t = XmStringCreateLocalized(const_cast<char*>(title != nullptr ? title : ""));
    Arg args[8];
    Cardinal n = 0;
    XtSetArg(args[n], XmNlistLabelString, l);
    n++;
    XtSetArg(args[n], XmNdialogTitle, t);
    n++;
    XtSetArg(args[n], XmNlistItems, list.empty() ? nullptr : list.data());
    n++;
    XtSetArg(args[n], XmNlistItemCount, static_cast<int>(list.size()));
    n++;
    // Motif needs a visible count of at least one. A count of 0 gives 1, 5 gives 5, and 20 gives 9
    // with the rest reached by scrolling.
    XtSetArg(args[n], XmNlistVisibleItemCount, count < 9 ? (count > 0 ? count : 1) : 9);
    n++;
    XtSetArg(args[n], XmNmustMatch, must_match ? True : False);
    n++;
    Widget d = XmCreateSelectionDialog(parent, const_cast<char*>(name), args, n);
    // The widget has made its own copies during creation, so the strings can go now; freeing them
    // earlier would leave args pointing at released memory.
    for (XmString s : list)
        XmStringFree(s);
    XmStringFree(l);
    XmStringFree(t);
    if (ok != nullptr)
        XtAddCallback(d, XmNokCallback, ok, client_data);
    XtAddCallback(d, XmNhelpCallback, tkHelpCb, HELP_DATA(help));
    // Motif reports a missing match only when XmNmustMatch is set, so the callback is left out
    // otherwise.
    if (must_match && no_match != nullptr)
        XtAddCallback(d, XmNnoMatchCallback, no_match, client_data);
    Widget applyButton = XmSelectionBoxGetChild(d, XmDIALOG_APPLY_BUTTON);
    if (with_apply) {
        XtManageChild(applyButton);
        if (apply != nullptr)
            XtAddCallback(d, XmNapplyCallback, apply, client_data);
    } else {
        XtUnmanageChild(applyButton);
    }
    return d;
}

// Works on the gadget variant of the toggle. With notify set, the value-changed callbacks run as
// if the user had clicked.
void tkToggleSet(Widget toggle, int state, int notify)
{
    XmToggleButtonGadgetSetState(toggle, state ? True : False, notify ? True : False);
}

// Runs the widget's whole callback list, including callbacks added by others, as if the row had
// been used. It does nothing until the descriptor has a widget.
void call_callback(BuildFieldDesc* desc, long value)
{
    if (desc == nullptr || desc->callback == nullptr || desc->widget == nullptr || desc->callback_list == nullptr)
        return;
    XmRowColumnCallbackStruct record;
    memset(&record, 0, sizeof record);
    // The value travels in the pointer itself: 3 arrives as the number 3, not as an address. The
    // other fields are zero, and for value 0 the callbacks get null call data, so they must accept
    // both. The record lives only for the duration of the call.
    record.data = reinterpret_cast<char*>(value);
    XtCallCallbacks(desc->widget, desc->callback_list, value != 0 ? &record : nullptr);
}
