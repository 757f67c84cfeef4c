// The accounting report window ("reporter"): the Format radio box, the option, range and
// file rows, the Type and Section choice lists; OK pushes every field into its setter.
#include <Xm/Form.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/SelectioB.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
#include <Xm/Xm.h>

#include <string>

#include "xq_host_admin.h"
#include "xq_print.h"
#include "xq_tk.h"
#include "xquorv.h"

// Builds the report dialog once, raises it on request, and later hands its contents to the
// cmdSetReport functions. Static row tables drive both halves: building stores each text field's
// widget in its row, and pushing reads that widget and calls the setter beside it. The choice
// lists find their target field by row name in the same tables. A null report_data means that the
// window has still to be built.
Widget report_data = nullptr;

namespace {

#define POS(n) reinterpret_cast<XtPointer>(static_cast<long>(n))

typedef void (*TextSetter)(const char*);

// Ties a field's description to the function that takes its text; desc.widget stays null until the
// row is built.
struct ReportRow {
    BuildFieldDesc desc;
    TextSetter setter;
};

void open_type_choices(Widget, XtPointer, XtPointer);
void open_section_choices(Widget, XtPointer, XtPointer);

// The choice descriptions hold the address of this variable, so it must be assigned before the
// rows that use them are created.
WidgetClass g_push_class = nullptr;

BuildFieldDesc kTypeChoices[] = {
    {"Choices", "choices", nullptr, &g_push_class, XmNactivateCallback, open_type_choices, nullptr, nullptr, nullptr,
     nullptr, 164},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0}};
BuildFieldDesc kSectionChoices[] = {
    {"Choices", "choices", nullptr, &g_push_class, XmNactivateCallback, open_section_choices, nullptr, nullptr,
     nullptr, nullptr, 165},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0}};

#define ROW(name, setter, help, sub) \
    {{name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, sub, help}, setter}

// In the order tkSetReportFields pushes them: the ranges, the options, the "to" rows, the files.
ReportRow kRange[] = {ROW("Start", cmdSetReportStart, 100, nullptr), ROW("End", cmdSetReportEnd, 101, nullptr)};
// The names "Type" and "Section" must match the strings that open_choices passes on, because
// field_of finds the row by them.
ReportRow kOptions[] = {ROW("User", cmdSetReportUser, 158, nullptr),
                        ROW("Class", cmdSetReportClass, 159, nullptr),
                        ROW("QuorvGroup", cmdSetReportQuorvGroup, 160, nullptr),
                        ROW("UnixGroup", cmdSetReportUnixGroup, 161, nullptr),
                        ROW("Host", cmdSetReportHost, 162, nullptr),
                        ROW("Jobid", cmdSetReportJobid, 163, nullptr),
                        ROW("Type", cmdSetReportType, 164, kTypeChoices),
                        ROW("Section", cmdSetReportSection, 165, kSectionChoices)};
ReportRow kRangeTo[] = {ROW("StartTo", cmdSetReportStartTo, 100, nullptr),
                        ROW("EndTo", cmdSetReportEndTo, 101, nullptr)};
ReportRow kFiles[] = {ROW("Input", cmdSetReportInput, 102, nullptr), ROW("Output", cmdSetReportOutput, 103, nullptr)};

const char* kFormats[] = {"Short", "Long", "Extended"};
Widget g_format[3] = {nullptr, nullptr, nullptr};

// Only the option rows are searched, as they alone have choice lists. An unknown name or a row not
// built yet gives null.
Widget field_of(const char* name)
{
    for (ReportRow& r : kOptions)
        if (std::string(r.desc.name) == name)
            return r.desc.widget;
    return nullptr;
}

// An edge of -1 sticks to the parent's border, and any other value is a position in hundredths.
// For options_form, with -1, 55, 12, -1, the form runs from the top to 55 percent and from 12
// percent to the right border. tkSetAttachment takes the edges in another order: top, right,
// bottom, left.
Widget form(Widget parent, const char* name, int top, int bottom, int left, int right)
{
    Widget f = XtVaCreateManagedWidget(name, xmFormWidgetClass, parent, XmNfractionBase, 100, nullptr);
    tkSetAttachment(f, top < 0 ? XmATTACH_FORM : XmATTACH_POSITION, POS(top),
                    right < 0 ? XmATTACH_FORM : XmATTACH_POSITION, POS(right),
                    bottom < 0 ? XmATTACH_FORM : XmATTACH_POSITION, POS(bottom),
                    left < 0 ? XmATTACH_FORM : XmATTACH_POSITION, POS(left));
    return f;
}

template <size_t N>
void stack(Widget parent, ReportRow (&rows)[N], int short_input)
{
    // The first row is placed against the parent and each later one against the container of the
    // row before, so table order is screen order.
    Widget anchor = parent;
    for (ReportRow& r : rows) {
        Create_Field(parent, &r.desc, anchor, 1, short_input);
        anchor = XtParent(r.desc.widget);
    }
}

// OK of a choice list: the chosen item into the field; no match: 2539-007, field unchanged.
void choice_ok(Widget, XtPointer field, XtPointer call)
{
    // Without a value that converts to text, the field stays as it was. The converted string
    // belongs to this callback and is freed after XmTextFieldSetString has copied it.
    auto* cb = static_cast<XmSelectionBoxCallbackStruct*>(call);
    char* s = nullptr;
    if (cb == nullptr || cb->value == nullptr ||
        !XmStringGetLtoR(cb->value, const_cast<char*>(XmFONTLIST_DEFAULT_TAG), &s) || s == nullptr)
        return;
    if (Widget w = field_of(static_cast<const char*>(field)))
        XmTextFieldSetString(w, s);
    XtFree(s);
}

void choice_no_match(Widget w, XtPointer field, XtPointer call)
{
    auto* cb = static_cast<XmSelectionBoxCallbackStruct*>(call);
    char* s = nullptr;
    if (cb != nullptr && cb->value != nullptr)
        XmStringGetLtoR(cb->value, const_cast<char*>(XmFONTLIST_DEFAULT_TAG), &s);
    // An empty entry is passed over in silence; only real text that is not in the list brings up
    // the error.
    bool empty = s == nullptr || *s == '\0';
    XtFree(s);
    if (empty)
        return;
    // Chooses the same help number as the list itself was opened with, 166 for types and 167 for
    // sections.
    bool type = std::string(static_cast<const char*>(field)) == "Type";
    tkErrorDialogue(w, "error", xq_catgets(catd, 34, 103, "Error"),
                    xq_catgets(catd, 33, 123, "2539-007 Not a valid selection.  Field is not set."), nullptr, nullptr,
                    nullptr, nullptr, type ? 166 : 167);
}

void open_choices(Widget parent, const char* field, const char* name, int title, const char* title_text, int label,
                  const char* label_text, int help, const char* const* items, int count)
{
    // The field name goes along as client data for both callbacks, so it must outlive the dialog;
    // the string literals passed in do.
    Widget d = tkCreateChoicesBox(parent, xq_catgets(catd, 34, label, label_text), name,
                                  xq_catgets(catd, 34, title, title_text), count, const_cast<char**>(items), choice_ok,
                                  choice_no_match, help, 1, nullptr, 0, const_cast<char*>(field));
    XtManageChild(d);
}

// The number of entries is passed by hand where the list is opened, 11 here and 6 for the types,
// so a new entry needs that number changed too.
const char* const kSections[] = {"user", "group", "unixgroup", "class", "account", "day",
                                 "week", "month", "jobid", "jobname", "allocated"};
const char* const kTypes[] = {"resource", "avgthroughput", "maxthroughput", "minthroughput", "throughput", "numeric"};

void open_type_choices(Widget w, XtPointer, XtPointer)
{
    open_choices(w, "Type", "report_type", 83, "List of Report Types", 84, "Report Type Selections", 166, kTypes, 6);
}

void open_section_choices(Widget w, XtPointer, XtPointer)
{
    open_choices(w, "Section", "section_type", 81, "List of Categories", 82, "Category Selections", 167, kSections,
                 11);
}

// Copies the field's text into a string and frees the toolkit's buffer, so callers have nothing to
// release.
std::string text_of(Widget w)
{
    char* t = XmTextFieldGetString(w);
    std::string s = t != nullptr ? t : "";
    XtFree(t);
    return s;
}

// Rows without a widget are skipped, so their setters are not called before the window exists. An
// empty field does reach its setter, as "". The text lasts only for the call.
template <size_t N>
void push(ReportRow (&rows)[N])
{
    for (ReportRow& r : rows)
        if (r.desc.widget != nullptr)
            r.setter(text_of(r.desc.widget).c_str());
}

}  // namespace

void tkCreate_Report_Window()
{
    // Later calls find the shell and only raise it, so the row tables keep pointing at the same
    // widgets.
    if (report_data == nullptr) {
        g_push_class = xmPushButtonWidgetClass;
        report_data = tkBuildShell("reporter", tkClose);
        Widget work = tkCreate_Custom_Dialogue(report_data, "reporter", Report_Actions, 3, 0);
        // Sets the scale for the positions of the five forms below: 55 means 55 hundredths of this
        // widget's height or width.
        XtVaSetValues(work, XmNfractionBase, 100, nullptr);
        Widget radio = form(work, "radioform", -1, 40, -1, 12);
        Widget options = form(work, "options_form", -1, 55, 12, -1);
        Widget range = form(work, "rangeform", 55, 75, -1, 50);
        Widget range_to = form(work, "rangetoform", 55, 75, 50, -1);
        Widget files = form(work, "fileform", 75, -1, -1, -1);
        Widget box = XmCreateRadioBox(radio, const_cast<char*>("Format"), nullptr, 0);
        // Short starts as the set button, so a format is chosen before the user touches the box.
        for (int i = 0; i < 3; i++)
            g_format[i] = XtVaCreateManagedWidget(kFormats[i], xmToggleButtonWidgetClass, box, XmNset, i == 0 ? XmSET
                                                  : XmUNSET, nullptr);
        XtManageChild(box);
        stack(options, kOptions, 1);
        stack(range, kRange, 0);
        stack(range_to, kRangeTo, 0);
        stack(files, kFiles, 0);
        // Managed last, when all children exist, so the form lays them out together.
        XtManageChild(work);
    }
    tkRaise(report_data, nullptr, nullptr);
}

void tkSetReportFields()
{
    push(kRange);
    push(kOptions);
    push(kRangeTo);
    push(kFiles);
    // The button's index is the format number: Short 0, Long 1, Extended 2. It stays 0 when no
    // button is set or the window was never built.
    int format = 0;
    for (int i = 0; i < 3; i++)
        if (g_format[i] != nullptr && XmToggleButtonGetState(g_format[i]))
            format = i;
    cmdSetReportFormat(format);
}
