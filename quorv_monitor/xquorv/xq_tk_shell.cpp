// Shells, custom dialogs with their action areas, and the four message dialogs.
#include <X11/Shell.h>
#include <Xm/DialogS.h>
#include <Xm/Form.h>
#include <Xm/MessageB.h>
#include <Xm/PanedW.h>
#include <Xm/Protocols.h>
#include <Xm/PushB.h>
#include <Xm/ScrolledW.h>
#include <Xm/Xm.h>

#include <cstdio>
#include <cstring>

#include "xq_print.h"
#include "xq_tk.h"
#include "xquorv.h"

// Builds and controls Motif windows: application shells, custom dialogs with a work area above a
// row of buttons, and message boxes. The callbacks that close, destroy or raise a window, and the
// iconify pair, find their target the same way: a filled widget variable wins, otherwise the
// search climbs from the widget passed in. Custom dialogs come back with the work area still
// unmanaged, for the caller to fill and manage, while message boxes are already on screen when
// returned. Nothing here waits for an answer; button presses arrive later as callbacks from the
// event loop.
void xq_set_label(Widget w, const char* text)
{
    if (w == nullptr)
        return;
    XmString s = XmStringCreateLocalized(const_cast<char*>(text));
    XtVaSetValues(w, XmNlabelString, s, nullptr);
    XmStringFree(s);
}

// Needs toplevel to exist already, because the new shell opens on its display and borrows its
// icon. The shell is returned without being popped up.
Widget tkBuildShell(const char* name, XtCallbackProc close_action)
{
    Widget shell = XtVaAppCreateShell(name, "Xquorv", applicationShellWidgetClass, XtDisplay(toplevel), nullptr);
    Pixmap icon = 0;
    XtVaGetValues(toplevel, XmNiconPixmap, &icon, nullptr);
    if (icon != 0)
        XtVaSetValues(shell, XmNiconPixmap, icon, nullptr);
    tkSetCloseCallback(&shell, close_action);
    return shell;
}

void tkSetCloseCallback(Widget* shell, XtCallbackProc action)
{
    // XmDO_NOTHING turns off Motif's own reaction to the window manager's close, so what happens
    // to the window is left to the action alone.
    XtVaSetValues(*shell, XmNdeleteResponse, XmDO_NOTHING, nullptr);
    Display* d = XtDisplay(*shell);
    Atom protocols = XmInternAtom(d, const_cast<char*>("WM_PROTOCOLS"), False);
    Atom del = XmInternAtom(d, const_cast<char*>("WM_DELETE_WINDOW"), False);
    // The client data is the shell widget itself, not the address of the caller's variable, so
    // passing a local variable is fine. tkClose still reads it as a Widget*: a widget record
    // starts with a pointer to itself, so the dereference gives the same shell.
    XmAddProtocolCallback(*shell, protocols, del, action, reinterpret_cast<XtPointer>(*shell));
}

// Stops at the nearest enclosing shell, so a widget inside a dialog yields the dialog's shell and
// not the main window. A shell yields itself, and null yields null.
Widget tkTopShell(Widget w)
{
    while (w != nullptr && !XtIsShell(w))
        w = XtParent(w);
    return w;
}

namespace {

// Both a null shell_var and a variable that is still null fall back to w, so one callback serves
// buttons registered with or without a variable.
Widget shell_of(Widget w, XtPointer shell_var)
{
    Widget* var = static_cast<Widget*>(shell_var);
    Widget from = var != nullptr && *var != nullptr ? *var : w;
    return tkTopShell(from);
}

}  // namespace

// Only hides the shell; its widgets and their contents survive for the next popup.
void tkClose(Widget w, XtPointer shell_var, XtPointer)
{
    Widget s = shell_of(w, shell_var);
    if (s != nullptr)
        XtPopdown(s);
}

// Xt postpones the actual freeing until the running callback has returned, so a button may destroy
// the shell it sits in.
void tkDestroy(Widget w, XtPointer shell_var, XtPointer)
{
    Widget s = shell_of(w, shell_var);
    if (s != nullptr)
        XtDestroyWidget(s);
}

void tkRaise(Widget w, XtPointer shell_var, XtPointer)
{
    Widget s = shell_of(w, shell_var);
    if (s == nullptr)
        return;
    // XtPopup realizes the shell when needed, so the window normally exists by the time it is
    // raised.
    XtPopup(s, XtGrabNone);
    if (XtIsRealized(s))
        XRaiseWindow(XtDisplay(s), XtWindow(s));
}

void tkIconify(Widget w, Widget* shell_var)
{
    Widget s = shell_of(w, shell_var);
    // An unrealized shell has no window to pass to Xlib, hence the check.
    if (s != nullptr && XtIsRealized(s))
        XIconifyWindow(XtDisplay(s), XtWindow(s), XScreenNumberOfScreen(XtScreen(s)));
}

void tkDeiconify(Widget w, Widget* shell_var)
{
    Widget s = shell_of(w, shell_var);
    // Mapping an iconified window is the standard request to the window manager to restore it.
    if (s != nullptr && XtIsRealized(s))
        XMapWindow(XtDisplay(s), XtWindow(s));
}

// Unlike tkClose, this accepts only a dialog shell and ignores the client data. A widget with no
// dialog shell above it is left alone.
void tkDialog_Popdown(Widget w, XtPointer, XtPointer)
{
    for (; w != nullptr; w = XtParent(w))
        if (XmIsDialogShell(w)) {
            XtPopdown(w);
            return;
        }
}

namespace {

// With new_shell zero, the pane goes straight into parent and no close handling is installed. The
// work area must be created before the action area, since a paned window stacks its children in
// creation order.
Widget dialogue(Widget parent, const char* name, ActionAreaItem* items, int count, int new_shell, bool scrolled)
{
    Widget shell = parent;
    if (new_shell) {
        shell = XtVaCreatePopupShell(name, xmDialogShellWidgetClass, parent, XmNdeleteResponse, XmDO_NOTHING, nullptr);
        tkSetCloseCallback(&shell, tkClose);
    }
    Widget pane = XtVaCreateWidget("pane", xmPanedWindowWidgetClass, shell, XmNsashWidth, 1, XmNsashHeight, 1, nullptr);
    Widget work;
    if (scrolled)
        work = XtVaCreateWidget("work_area", xmScrolledWindowWidgetClass, pane, XmNscrollingPolicy, XmAUTOMATIC,
                                XmNwidth, 620, XmNheight, 340, nullptr);
    else
        work = XtVaCreateWidget("work_area", xmFormWidgetClass, pane, nullptr);
    tkCreate_Action_Area(pane, items, count);
    XtManageChild(pane);
    return work;
}

}  // namespace

Widget tkCreate_Custom_Dialogue(Widget parent, const char* name, ActionAreaItem* items, int count, int new_shell)
{
    return dialogue(parent, name, items, count, new_shell, false);
}

Widget tkCreate_Scrolled_Dialogue(Widget parent, const char* name, ActionAreaItem* items, int count, int new_shell)
{
    return dialogue(parent, name, items, count, new_shell, true);
}

Widget tkCreate_Action_Area(Widget parent, ActionAreaItem* items, int count)
{
    // Each button spans 19 units with a gap of 1. For three buttons the base is 59 and they take
    // 0-19, 20-39 and 40-59, so the last one ends exactly at the right edge.
    Widget form = XtVaCreateWidget("action_area", xmFormWidgetClass, parent, XmNfractionBase, 20 * count - 1, nullptr);
    Widget first = nullptr;
    for (int i = 0; i < count; i++) {
        Widget b = XtVaCreateManagedWidget(
            items[i].name, xmPushButtonWidgetClass, form, XmNleftAttachment,
            i == 0 ? XmATTACH_FORM : XmATTACH_POSITION, XmNleftPosition, 20 * i, XmNrightAttachment,
            i == count - 1 ? XmATTACH_FORM : XmATTACH_POSITION, XmNrightPosition, 20 * i + 19, XmNtopAttachment,
            XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, XmNshowAsDefault, i == 0 ? 1 : 0,
            XmNdefaultButtonShadowThickness, 1, nullptr);
        // Only the label changes; the widget keeps the name "Submit", so resources set by that
        // name still apply.
        if (strcmp(items[i].name, "Submit") == 0 && app_data.XCluster != nullptr && *app_data.XCluster != '\0') {
            char text[512];
            snprintf(text, sizeof text, "Submit to %s\n", app_data.XCluster);
            // The label is the whole line, as shown; the trailing new line is not a second line.
            size_t n = strlen(text);
            // A long cluster name is cut by snprintf and then loses the new line, so the last
            // character is tested before it is removed.
            if (n > 0 && text[n - 1] == '\n')
                text[n - 1] = '\0';
            xq_set_label(b, text);
        }
        // An item without a callback becomes a plain close button, and its data is not used.
        if (items[i].callback != nullptr)
            XtAddCallback(b, XmNactivateCallback, items[i].callback, items[i].data);
        else
            XtAddCallback(b, XmNactivateCallback, tkDialog_Popdown, nullptr);
        if (i == 0)
            first = b;
    }
    if (first != nullptr) {
        XtVaSetValues(form, XmNdefaultButton, first, nullptr);
        Dimension h = 0;
        XtVaGetValues(first, XmNheight, &h, nullptr);
        // Equal minimum and maximum fix the height of this pane, so resizing the dialog goes to
        // the work area. A button 30 high gives 38. These are paned window constraints, so they
        // count only when parent is one.
        XtVaSetValues(form, XmNpaneMaximum, h + 8, XmNpaneMinimum, h + 8, nullptr);
    }
    XtManageChild(form);
    return form;
}

void center_me(Widget reference, Widget shell)
{
    Position rx = 0, ry = 0;
    Dimension rw = 0, rh = 0, sw = 0, sh = 0;
    XtVaGetValues(reference, XmNwidth, &rw, XmNheight, &rh, nullptr);
    XtTranslateCoords(reference, 0, 0, &rx, &ry);
    XtVaGetValues(shell, XmNwidth, &sw, XmNheight, &sh, nullptr);
    // The arithmetic runs in int, so a shell larger than the reference can get a negative offset.
    // A reference at 100,50 sized 800x600 and a shell of 400x200 give 300,250. The shell's size
    // must already be settled, or it ends up off centre.
    XtVaSetValues(shell, XmNx, static_cast<Position>(rx + rw / 2 - sw / 2), XmNy,
                  static_cast<Position>(ry + rh / 2 - sh / 2), nullptr);
}

// ---- the four dialogs --------------------------------------------------------------------
namespace {

enum Kind { QUESTION, ERROR_D, WARNING_D, INFORMATION };

// Returns the message box, not its shell; the shell is its parent. Null title or text is shown as
// empty, and a null ok callback still leaves a working button, since Motif closes the box by
// default.
Widget message_dialog(Kind kind, Widget parent, const char* name, const char* title, const char* text,
                      XtCallbackProc ok, XtPointer ok_data, XtCallbackProc cancel, XtPointer cancel_data, int help)
{
    Arg args[4];
    int n = 0;
    XmString t = XmStringCreateLocalized(const_cast<char*>(title != nullptr ? title : ""));
    XmString m = XmStringCreateLocalized(const_cast<char*>(text != nullptr ? text : ""));
    XtSetArg(args[n], XmNdialogTitle, t);
    n++;
    XtSetArg(args[n], XmNmessageString, m);
    n++;
    Widget d = nullptr;
    char* wname = const_cast<char*>(name);
    switch (kind) {
    case QUESTION:
        d = XmCreateQuestionDialog(parent, wname, args, static_cast<Cardinal>(n));
        break;
    case ERROR_D:
        d = XmCreateErrorDialog(parent, wname, args, static_cast<Cardinal>(n));
        break;
    case WARNING_D:
        d = XmCreateWarningDialog(parent, wname, args, static_cast<Cardinal>(n));
        break;
    case INFORMATION:
        d = XmCreateInformationDialog(parent, wname, args, static_cast<Cardinal>(n));
        break;
    }
    // The dialog holds its own copies of both strings by now.
    XmStringFree(t);
    XmStringFree(m);
    if (kind == QUESTION) {
        XmString yes = XmStringCreateLocalized(const_cast<char*>(xq_catgets(catd, 34, 39, "Yes")));
        XmString no = XmStringCreateLocalized(const_cast<char*>(xq_catgets(catd, 34, 40, "No")));
        XtVaSetValues(d, XmNokLabelString, yes, XmNcancelLabelString, no, nullptr);
        XmStringFree(yes);
        XmStringFree(no);
        XtUnmanageChild(XmMessageBoxGetChild(d, XmDIALOG_HELP_BUTTON));
        help = 0;
    }
    if (ok != nullptr)
        XtAddCallback(d, XmNokCallback, ok, ok_data);
    // A question or warning keeps its cancel button even without a callback, an error box only
    // with one, and an information box never.
    bool keep_cancel = kind == QUESTION || kind == WARNING_D || (kind == ERROR_D && cancel != nullptr);
    if (keep_cancel) {
        if (cancel != nullptr)
            XtAddCallback(d, XmNcancelCallback, cancel, cancel_data);
    } else {
        XtUnmanageChild(XmMessageBoxGetChild(d, XmDIALOG_CANCEL_BUTTON));
    }
    if (kind != QUESTION) {
        if (help != 0)
            XtAddCallback(d, XmNhelpCallback, tkHelpCb, reinterpret_cast<XtPointer>(static_cast<long>(help)));
        else
            XtUnmanageChild(XmMessageBoxGetChild(d, XmDIALOG_HELP_BUTTON));
    }
    XtManageChild(d);
    // The create calls made a dialog shell around the box, so the parent is what pops up.
    // XtGrabNone leaves the other windows usable.
    XtPopup(XtParent(d), XtGrabNone);
    return d;
}

}  // namespace

Widget tkQuestionDialogue(Widget parent, const char* name, const char* title, const char* text, XtCallbackProc ok,
                          XtPointer ok_data, XtCallbackProc cancel, XtPointer cancel_data)
{
    return message_dialog(QUESTION, parent, name, title, text, ok, ok_data, cancel, cancel_data, 0);
}

Widget tkErrorDialogue(Widget parent, const char* name, const char* title, const char* text, XtCallbackProc ok,
                       XtPointer ok_data, XtCallbackProc cancel, XtPointer cancel_data, int help)
{
    return message_dialog(ERROR_D, parent, name, title, text, ok, ok_data, cancel, cancel_data, help);
}

Widget tkWarningDialogue(Widget parent, const char* name, const char* title, const char* text, XtCallbackProc ok,
                         XtPointer ok_data, XtCallbackProc cancel, XtPointer cancel_data, int help)
{
    return message_dialog(WARNING_D, parent, name, title, text, ok, ok_data, cancel, cancel_data, help);
}

Widget tkInformationDialogue(Widget parent, const char* name, const char* title, const char* text, XtCallbackProc ok,
                             XtPointer ok_data, int help)
{
    return message_dialog(INFORMATION, parent, name, title, text, ok, ok_data, nullptr, nullptr, help);
}
