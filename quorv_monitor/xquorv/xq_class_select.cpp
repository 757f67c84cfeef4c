// The class window of Drain and Resume "Startd By Class": the classes of the selected
// machines once each, Apply collecting them into "Text_Append", OK and "All" handing the
// text (or "allclasses") to the drain or resume command.
#include <X11/Xlib.h>
#include <Xm/PushB.h>
#include <Xm/SelectioB.h>
#include <Xm/TextF.h>
#include <Xm/Xm.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "xq_host_admin.h"
#include "xq_main_window.h"
#include "xq_print.h"
#include "xq_tk.h"
#include "xquorv.h"

namespace {

// Lets the user pick classes for a drain or resume of the selected machines. tkSelectClass fetches
// the class names, drops repeats and builds a selection box whose callbacks share one ClassWindow
// as client data. Apply gathers choices in the text field, OK sends the field plus the current
// choice, and the extra button sends "allclasses"; both end in hostReallyControl with the stored
// code. The ClassWindow belongs to the dialog and is deleted by its destroy callback.
struct ClassWindow {
    int code;            // 115 drain, 116 resume
    Widget text;         // "Text_Append"
};

// Converts the chosen item from a Motif compound string to plain text. XmStringGetLtoR hands back
// its own allocation, so it is copied and released with XtFree. No selection and a failed
// conversion both come back as an empty string.
std::string chosen_of(XtPointer call)
{
    auto* cb = static_cast<XmSelectionBoxCallbackStruct*>(call);
    if (cb == nullptr || cb->value == nullptr)
        return "";
    char* s = nullptr;
    if (!XmStringGetLtoR(cb->value, const_cast<char*>(XmFONTLIST_DEFAULT_TAG), &s) || s == nullptr)
        return "";
    std::string out = s;
    XtFree(s);
    return out;
}

// XmTextFieldGetString returns a copy that the caller must release, and XtFree accepts null, so
// one path serves both cases.
std::string field_text(Widget w)
{
    char* t = XmTextFieldGetString(w);
    std::string s = t != nullptr ? t : "";
    XtFree(t);
    return s;
}

// Compares whole words split at white space, so "long" is not found in "longrun " though it is a
// substring of it.
bool in_words(const std::string& word, const std::string& text)
{
    std::istringstream in(text);
    for (std::string w; in >> w;)
        if (w == word)
            return true;
    return false;
}

// Each addition ends in a space, which keeps the names apart: with "batch " in the field, choosing
// "long" gives "batch long ". A class already in the field only rings the bell and leaves the text
// as it was.
void class_append_cb(Widget w, XtPointer data, XtPointer call)
{
    auto* cw = static_cast<ClassWindow*>(data);
    std::string chosen = chosen_of(call);
    std::string text = field_text(cw->text);
    if (chosen.empty() && text.empty())
        return;
    if (!chosen.empty() && in_words(chosen, text)) {
        XBell(XtDisplay(w), 100);
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 332,
                       "The selected class %1$s is already in the list.  The selection is ignored.\n", chosen.c_str());
        return;
    }
    text += chosen + " ";
    XmTextFieldSetString(cw->text, const_cast<char*>(text.c_str()));
}

// The space left by Apply separates the field from the current choice, so "batch " and a chosen
// "long" are sent as "batch long". The field is updated first and shows what was sent.
void class_ok_cb(Widget w, XtPointer data, XtPointer call)
{
    auto* cw = static_cast<ClassWindow*>(data);
    std::string text = field_text(cw->text) + chosen_of(call);
    XmTextFieldSetString(cw->text, const_cast<char*>(text.c_str()));
    hostReallyControl(w, cw->code, text.c_str());
}

// Ignores both the field and the list choice.
void class_all_cb(Widget w, XtPointer data, XtPointer)
{
    auto* cw = static_cast<ClassWindow*>(data);
    hostReallyControl(w, cw->code, "allclasses");
    tkDialog_Popdown(w, nullptr, nullptr);
}

// Runs when the dialog is destroyed, not when it is popped down, because the callbacks need the
// ClassWindow while the widgets exist.
void free_window(Widget, XtPointer data, XtPointer)
{
    delete static_cast<ClassWindow*>(data);
}

Widget parent_widget()
{
    return main_window != nullptr ? main_window : toplevel;
}

}  // namespace

// Mode 't' means resume (116) and any other value means drain (115).
void tkSelectClass(Widget, int mode)
{
    bool drain = mode != 't';
    int code = drain ? 115 : 116;
    int count = 0;
    char** names = nullptr;
    int rc = cmdClassSelection(code, &count, &names);
    // A failure counts only when no class came back; with a nonzero rc and some names the window
    // is still shown.
    if (rc != 0 && count == 0) {
        const char* title = drain ? xq_catgets(catd, 34, 5, "Drain Startd By Class")
                                  : xq_catgets(catd, 34, 4, "Resume Startd By Class");
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 208, "2539-120 Could not get classes for %s.\n", title);
        free(names);
        return;
    }
    // Several machines may offer the same class, so "a", "b", "a" becomes "a", "b" in first-seen
    // order. The names and their array are freed here once copied.
    std::vector<std::string> unique;
    for (int i = 0; i < count; i++) {
        bool seen = false;
        for (const std::string& u : unique)
            seen = seen || u == names[i];
        if (!seen)
            unique.push_back(names[i]);
        free(names[i]);
    }
    free(names);
    if (unique.empty()) {
        if (drain)
            tkInformationDialogue(parent_widget(), "class_select", xq_catgets(catd, 34, 102, "Information"),
                                  xq_catgets(catd, 34, 2, "There are no available classes for the selected machines."),
                                  nullptr, nullptr, 170);
        else
            tkInformationDialogue(
                parent_widget(), "class_select", xq_catgets(catd, 34, 4, "Resume Startd By Class"),
                xq_catgets(catd, 34, 1, "There are no drained or draining classes for the selected machines."),
                nullptr, nullptr, 171);
        return;
    }
    // The items point into the strings of unique, so unique must not change while they are in use.
    std::vector<char*> items;
    for (std::string& u : unique)
        items.push_back(&u[0]);
    // Built on each use: the previous window goes.
    static Widget previous = nullptr;
    if (previous != nullptr)
        XtDestroyWidget(previous);
    // Made before the box because the box's callbacks receive it as client data; its text widget
    // is filled in below, before the dialog is managed and can be used.
    auto* cw = new ClassWindow{code, nullptr};
    Widget d = tkCreateChoicesBox(
        parent_widget(), xq_catgets(catd, 34, 72, "Class Selections"), drain ? "class_drain" : "class_resume",
        drain ? xq_catgets(catd, 34, 5, "Drain Startd by Class") : xq_catgets(catd, 34, 4, "Resume Startd by Class"),
        static_cast<int>(items.size()), items.data(), class_ok_cb, nullptr, 172, 0, class_append_cb, 1, cw);
    // The box's own input line and label are hidden because "Text_Append" takes their place.
    XtUnmanageChild(XmSelectionBoxGetChild(d, XmDIALOG_TEXT));
    XtUnmanageChild(XmSelectionBoxGetChild(d, XmDIALOG_SELECTION_LABEL));
    cw->text = XtVaCreateManagedWidget("Text_Append", xmTextFieldWidgetClass, d, XmNeditable, True, nullptr);
    Widget all = XtVaCreateManagedWidget("all_classes", xmPushButtonWidgetClass, d, nullptr);
    XtAddCallback(all, XmNactivateCallback, class_all_cb, cw);
    XtAddCallback(d, XmNdestroyCallback, free_window, cw);
    // Holds the parent of the dialog, since destroying a parent in Xt destroys its children too.
    previous = XtParent(d);
    XtAddCallback(previous, XmNdestroyCallback, [](Widget, XtPointer, XtPointer) { previous = nullptr; }, nullptr);
    XtManageChild(d);
}
