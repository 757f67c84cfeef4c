// The builder's consumable resources window: one row per configured machine or floating
// resource, the checked resources statement of Save and the rows refilled by Cancel.
#include <Xm/PushB.h>
#include <Xm/TextF.h>
#include <Xm/Xm.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bld_model.h"
#include "bld_parse.h"
#include "bld_units.h"
#include "xq_bld_subwindows.h"
#include "xq_builder_window.h"
#include "xquorv.h"

// Keeps a table of text fields, one per configured resource, in step with the current step's
// resources statement. The window is built on the first press that carries call data, and the
// names, the rows and the shell then stay in file-level state that the other functions test before
// they act. Save checks the rows in order, joins them into one statement and hands that to
// cmdSetResources. Cancel empties the rows and refills them from the step. Names must be complete
// before rows are made, and widgets must exist before values are shown.
#define HELP_DATA(n) reinterpret_cast<XtPointer>(static_cast<long>(n))

namespace {

WidgetClass* const kText = &xmTextFieldWidgetClass;

ActionAreaItem res_Actions[] = {{"Save", 0, Build_Save_Resources, nullptr, 105},
                                {"Cancel", 0, Build_Cancel_Resources, nullptr, 104},
                                {"Help", 0, tkHelpCb, HELP_DATA(217), 217}};

// Null until the window is built; the functions below use it as the test for whether there is a
// window at all.
Widget g_res_shell = nullptr;
bool g_first_call = true;
// The rows (the last one ends the table) and their names, in the configured order.
std::vector<BuildFieldDesc> Resources_array;
// Owns the text that the rows' name pointers refer to, so it must not change while those rows are
// in use.
std::vector<std::string> g_row_names;

bool memory_resource(const char* name)
{
    return strcasecmp(name, "ConsumableMemory") == 0 || strcasecmp(name, "ConsumableVirtualMemory") == 0;
}

// Leading blanks are dropped, so a field holding only blanks counts as empty and Save skips it.
std::string row_text(const BuildFieldDesc& row)
{
    if (row.widget == nullptr)
        return "";
    char* t = XmTextFieldGetString(row.widget);
    std::string out = t != nullptr ? t : "";
    XtFree(t);
    size_t b = out.find_first_not_of(' ');
    return b == std::string::npos ? "" : out.substr(b);
}

std::string format(const char* fmt, const std::string& a, const std::string& b)
{
    // Room for the format, both arguments and the final null; this suffices as long as the format
    // uses each argument at most once, through %s.
    std::vector<char> buf(fmt != nullptr ? strlen(fmt) + a.size() + b.size() + 1 : 1);
    snprintf(buf.data(), buf.size(), fmt, a.c_str(), b.c_str());
    return buf.data();
}

void destroy_parent(Widget w, XtPointer, XtPointer)
{
    XtDestroyWidget(XtParent(w));
}

// One resource's piece of the statement, or false with the message.
bool piece(const char* name, const std::string& text, std::string* out, std::string* error)
{
    if (memory_resource(name)) {
        char* number = get_int_value(text.c_str());
        std::string n = number != nullptr ? number : "";
        free(number);
        // A null or empty number and one with any non-digit end in the same message.
        if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) {
            *error = format("2539-190 The value %s in the input field for %s does not start with an integer.", text,
                            name);
            return false;
        }
        if (atoll(n.c_str()) <= 0) {
            *error = format("2539-186 The resource requirement %s must have a value greater than zero.", name, "");
            return false;
        }
        // get_unit_value takes a writable buffer, so it gets a copy and text stays whole for the
        // error message.
        std::string copy = text;
        char* unit = get_unit_value(&copy[0]);
        if (unit == nullptr) {
            *error = format("2539-189 Unexpected value %s is found in input field for %s.", text, name);
            return false;
        }
        // A single blank stands for no unit: number 512 gives "ConsumableMemory(512) ", while unit
        // mb gives "ConsumableMemory(512mb) ".
        std::string u = strcmp(unit, " ") == 0 ? "" : unit;
        free(unit);
        *out += std::string(name) + "(" + n + u + ") ";
        return true;
    }
    if (strcasecmp(name, "ConsumableCpus") == 0) {
        long v = atol(text.c_str());
        // The configured mode decides whether zero is allowed: 0 is refused here when the mode is
        // not 0 and accepted below when it is, while -1 is refused in both.
        if (config_info.consumable_cpus_mode != 0 && v <= 0) {
            *error = format("2539-186 The resource requirement %s must have a value greater than zero.", name, "");
            return false;
        }
        if (config_info.consumable_cpus_mode == 0 && v < 0) {
            *error = format("2539-121 The resource requirement %s must have a value greater than or equal to zero.",
                            name, "");
            return false;
        }
    }
    *out += std::string(name) + "(" + text + ") ";
    return true;
}

void build_resources_window()
{
    int count = builder_info.resource_count;
    g_row_names.clear();
    // A resource whose machine flag is 0 gets a star after its name. The star is only in the row
    // name; Save takes the plain name from builder_info, so it never reaches the statement.
    for (int i = 0; i < count; i++)
        g_row_names.push_back(std::string(builder_info.resource_names[i]) +
                              (builder_info.resource_is_machine != nullptr && builder_info.resource_is_machine[i] == 0
                                   ? "*"
                                   : ""));
    Resources_array.clear();
    // A separate loop, because growing g_row_names while rows were being made could move its
    // strings and leave earlier c_str pointers dangling.
    for (int i = 0; i < count; i++)
        Resources_array.push_back({g_row_names[i].c_str(), nullptr, nullptr, kText, XmNactivateCallback, Build_Booger,
                                   nullptr, nullptr, nullptr, nullptr, 217});
    // The row with a null name ends the table for code that walks it by name.
    Resources_array.push_back({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0});
    bld_table_window("resources", Resources_array.data(), 1, res_Actions, 3, &g_res_shell);
    for (int i = 0; i < count; i++)
        if (Resources_array[i].widget != nullptr) {
            Widget w = Resources_array[i].widget;
            // The verify callbacks already on the field go first, otherwise they would run beside
            // the one added next.
            XtRemoveAllCallbacks(w, XmNmodifyVerifyCallback);
            // Memory rows get their own verifier because piece accepts a unit after their number.
            // The lengths 16 and 23 cover the whole names, so this compares prefixes.
            XtAddCallback(w, XmNmodifyVerifyCallback,
                          strncmp(builder_info.resource_names[i], "ConsumableMemory", 16) == 0 ||
                                  strncmp(builder_info.resource_names[i], "ConsumableVirtualMemory", 23) == 0
                              ? tkDgtUnito
                              : tkDgto,
                          nullptr);
        }
    bld_resources_show_step();
}

}  // namespace

void Build_Resource_Requirements(Widget w, XtPointer, XtPointer call)
{
    // Kept before the flag drops, so that the very first call with no resources sets the label
    // without raising the dialogue.
    bool first = g_first_call;
    g_first_call = false;
    if (builder_info.resource_count <= 0) {
        if (!first)
            tkInformationDialogue(bld_dialog_parent(), "No Resources defined", "Information",
                                  "There are no consumable machine or floating resources defined.", destroy_parent,
                                  nullptr, 218);
        xq_set_label(w, "No Resources");
        return;
    }
    // The button's creation builds nothing: the window comes with the first press.
    if (call == nullptr)
        return;
    bld_ensure_job();
    if (g_res_shell == nullptr)
        build_resources_window();
    else
        bld_show_window(g_res_shell);
}

void Build_Save_Resources(Widget, XtPointer, XtPointer)
{
    std::string statement, error;
    // The table has one row more than there are resources, its end row, which the first bound
    // keeps out.
    for (int i = 0; i < builder_info.resource_count && i < static_cast<int>(Resources_array.size()); i++) {
        std::string text = row_text(Resources_array[i]);
        if (text.empty())
            continue;
        // The first bad row stops the save before cmdSetResources is reached, so the window stays
        // open with the typed text and the step's resources are not replaced.
        if (!piece(builder_info.resource_names[i], text, &statement, &error)) {
            tkErrorDialogue(g_res_shell, "error", "Error", error.c_str(), destroy_parent, nullptr, nullptr, nullptr,
                            217);
            found_errors = 1;
            return;
        }
    }
    bld_ensure_job();
    // Null is passed when every row is empty; otherwise the pieces follow row order, as in
    // "ConsumableCpus(2) ConsumableMemory(512mb) ".
    cmdSetResources(statement.empty() ? nullptr : statement.c_str());
    if (g_res_shell != nullptr)
        XtPopdown(g_res_shell);
}

void bld_restore_save_resources()
{
    // Without a window there are no rows to read, and Save would pass null to cmdSetResources.
    if (g_res_shell != nullptr)
        Build_Save_Resources(nullptr, nullptr, nullptr);
}

void bld_resources_show_step()
{
    // Unlike Cancel, this does not empty the rows first.
    if (g_res_shell != nullptr && BuilderProcs != nullptr && BuilderProcs->step_resources != nullptr)
        build_restore_resources(BuilderProcs->step_resources);
}

void Build_Cancel_Resources(Widget, XtPointer, XtPointer)
{
    // Emptied first, so that a typed value does not survive in a row the refill leaves alone.
    clear_Resources_array();
    if (BuilderProcs != nullptr && BuilderProcs->step_resources != nullptr)
        build_restore_resources(BuilderProcs->step_resources);
    if (g_res_shell != nullptr)
        XtPopdown(g_res_shell);
}

void clear_Resources_array()
{
    // The end row has no widget and is passed over; before the window is built the loop has
    // nothing to do.
    for (BuildFieldDesc& row : Resources_array)
        if (row.widget != nullptr)
            XmTextFieldSetString(row.widget, const_cast<char*>(""));
}

void bld_resource_field(const char* name, const char* value)
{
    for (size_t i = 0; i < g_row_names.size() && i < Resources_array.size(); i++) {
        const std::string& n = g_row_names[i];
        // The caller gives the plain name, so "licence" finds the row "licence" as well as
        // "licence*". A null value empties the field.
        if (name != nullptr && (n == name || n == std::string(name) + "*") && Resources_array[i].widget != nullptr)
            XmTextFieldSetString(Resources_array[i].widget, const_cast<char*>(value != nullptr ? value : ""));
    }
}
