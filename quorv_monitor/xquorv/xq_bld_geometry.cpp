// The builder's task geometry window: asks for the number of nodes, gives one input row per
// node, and turns the rows into a checked task geometry expression for the nodes window.
#include <X11/Shell.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/ScrolledW.h>
#include <Xm/TextF.h>
#include <Xm/Xm.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "bld_model.h"
#include "xq_bld_subwindows.h"
#include "xq_builder_window.h"
#include "xq_print.h"
#include "xquorv.h"

#define HELP_DATA(n) reinterpret_cast<XtPointer>(static_cast<long>(n))

namespace {

WidgetClass* const kText = &xmTextFieldWidgetClass;
const int kNodeHelp = 0xd0;
// More rows than anyone lays out by hand; a larger count builds no window.
const long kMostNodes = 4096;
// The missing ids a dialogue lists at most.
const int kMostListed = 1000;

Widget g_geometry_shell = nullptr;
// The node rows of the open window, their labels and their inputs (NodeTidInput).
std::vector<BuildFieldDesc> g_node_rows;
std::vector<std::string> g_node_names;
std::vector<Widget> NodeTidInput;

void close_geometry(Widget, XtPointer, XtPointer)
{
    if (g_geometry_shell != nullptr)
        XtDestroyWidget(g_geometry_shell);
}

// A window replaced by a new opening goes after the new one is made: only the current one
// takes its rows along.
void forget_geometry(Widget w, XtPointer, XtPointer)
{
    if (w != g_geometry_shell)
        return;
    g_geometry_shell = nullptr;
    NodeTidInput.clear();
}

ActionAreaItem geometry_Actions[] = {{"Save", 0, Build_Save_Geometry, nullptr, 0x69},
                                     {"Cancel", 1, close_geometry, nullptr, 0x68},
                                     {"Help", 0, tkHelpCb, HELP_DATA(kNodeHelp), 0x31}};

void destroy_parent(Widget w, XtPointer, XtPointer)
{
    XtDestroyWidget(XtParent(w));
}

void geometry_error(const std::string& text)
{
    tkErrorDialogue(g_geometry_shell, "error", xq_catgets(catd, 34, 103, "Error"), text.c_str(), destroy_parent,
                    nullptr, nullptr, nullptr, kNodeHelp);
}

std::string field_text(Widget w)
{
    char* t = XmTextFieldGetString(w);
    std::string out = t != nullptr ? t : "";
    XtFree(t);
    return out;
}

// A task id of a node's piece, or -1 when the piece is not one that fits an int.
long task_id(const std::string& piece)
{
    if (piece.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    errno = 0;
    char* end = nullptr;
    long v = strtol(piece.c_str(), &end, 10);
    if (errno != 0 || end == piece.c_str() || *end != '\0' || v > INT_MAX)
        return -1;
    return v;
}

std::string format(const char* fmt, long a, long b = 0)
{
    char buf[160];
    snprintf(buf, sizeof buf, fmt, a, b);
    return buf;
}

void prompt_answer(const char* text, int)
{
    set_geometry_nodes(text);
}

}  // namespace

void Build_Size_Geometry(Widget parent, XtPointer, XtPointer call)
{
    // The nodes window's creation calls this without call data: nothing is asked then.
    if (call == nullptr)
        return;
    Widget over = parent != nullptr ? tkTopShell(parent) : bld_dialog_parent();
    tkPrompt(over, 206, "", prompt_answer, tkDgto, nullptr,
             xq_catgets(catd, 34, 105, "Nodes for Custom Geometry"), 207);
}

void set_geometry_nodes(const char* text)
{
    errno = 0;
    long n = text != nullptr ? strtol(text, nullptr, 10) : 0;
    if (errno != 0 || n < 0 || n > kMostNodes)
        return;
    // Each opening builds its window anew.
    if (g_geometry_shell != nullptr)
        XtDestroyWidget(g_geometry_shell);
    NodeTidInput.assign(static_cast<size_t>(n) + 1, nullptr);
    g_node_names.clear();
    g_node_rows.clear();
    g_node_rows.reserve(static_cast<size_t>(n) + 1);
    for (long j = 1; j <= n; j++)
        g_node_names.push_back("Node " + std::to_string(j));

    Widget parent = bld_dialog_parent();
    g_geometry_shell = XtVaCreatePopupShell("tgeometry", transientShellWidgetClass, parent, XmNtransientFor, parent,
                                            XmNx, 0, XmNy, 600, nullptr);
    XtAddCallback(g_geometry_shell, XmNdestroyCallback, forget_geometry, nullptr);
    tkSetCloseCallback(&g_geometry_shell, tkDestroy);
    Widget work = tkCreate_Custom_Dialogue(g_geometry_shell, "tgeometry", geometry_Actions, 3, 0);
    Widget frame = XtVaCreateManagedWidget("fr_geometry", xmFrameWidgetClass, work, nullptr);
    tkSetAttachment(frame, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, XmATTACH_FORM,
                    nullptr);
    int height = static_cast<int>(n) * 36 + 8;
    Widget sw = XtVaCreateManagedWidget("sw_geometry", xmScrolledWindowWidgetClass, frame, XmNscrollingPolicy,
                                        XmAUTOMATIC, XmNwidth, 360, XmNheight, height < 300 ? height + 8 : 300, nullptr);
    Widget form = XtVaCreateWidget("form_geometry", xmFormWidgetClass, sw, nullptr);
    for (long j = 1; j <= n; j++) {
        g_node_rows.push_back({g_node_names[j - 1].c_str(), nullptr, nullptr, kText, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, kNodeHelp});
        Widget input = bldCreate_Field(form, &g_node_rows.back(), j == 1 ? form : nullptr, 1, 0);
        if (input == nullptr)
            continue;
        XtVaSetValues(XtParent(input), XmNheight, 36, XmNwidth, 330, nullptr);
        XtAddCallback(input, XmNmodifyVerifyCallback, tkDgtListo, nullptr);
        NodeTidInput[j - 1] = input;
    }
    XtManageChild(form);
    XtManageChild(work);
    XtPopup(g_geometry_shell, XtGrabNone);
    if (XtIsRealized(g_geometry_shell))
        XRaiseWindow(XtDisplay(g_geometry_shell), XtWindow(g_geometry_shell));
}

void Build_Save_Geometry(Widget, XtPointer, XtPointer)
{
    // The ids seen so far (a set, so that it grows with the ids given).
    std::set<long> seen;
    std::string expression = "{";
    long highest = 0;
    for (size_t k = 0; k + 1 < NodeTidInput.size() && NodeTidInput[k] != nullptr; k++) {
        long node = static_cast<long>(k) + 1;
        std::string text = field_text(NodeTidInput[k]);
        std::vector<std::string> pieces;
        std::string piece;
        for (char c : text + " ") {
            if (c == ' ' || c == ',') {
                if (!piece.empty())
                    pieces.push_back(piece);
                piece.clear();
            } else {
                piece += c;
            }
        }
        bool ok = text.find_first_of("0123456789") != std::string::npos;
        for (const std::string& p : pieces)
            ok = ok && task_id(p) >= 0;
        if (!ok) {
            geometry_error(format("2539-163 A task ID is needed for Node %ld.", node));
            return;
        }
        expression += "(";
        for (size_t i = 0; i < pieces.size(); i++) {
            long id = task_id(pieces[i]);
            if (id > highest)
                highest = id;
            if (!seen.insert(id).second) {
                geometry_error(format("2539-164 Task ID %ld on Node %ld is a duplicate.", id, node));
                return;
            }
            if (i > 0)
                expression += ",";
            expression += std::to_string(id);
        }
        expression += ")";
    }
    expression += "}";

    if (static_cast<long>(seen.size()) == highest + 1) {
        bld_set_text(BuildTaskGeometry, expression.c_str());
        cmdSetTaskGeometry(expression.c_str());
        close_geometry(nullptr, nullptr, nullptr);
        return;
    }
    // The gaps between the ids given, in order.
    std::string missing;
    int listed = 0;
    long next = 0;
    for (auto it = seen.begin(); listed < kMostListed; ++it) {
        long upto = it != seen.end() ? *it : highest + 1;
        for (; next < upto && listed < kMostListed; next++, listed++)
            missing += std::to_string(next) + " ";
        if (it == seen.end())
            break;
        next = *it + 1;
    }
    geometry_error("2539-165 These task IDs are missing from the specified range: " + missing);
}
