// Text and file prompts kept on screen at the pointer, and the shared text windows: details,
// submit errors, user command output and help.
#include <X11/Shell.h>
#include <Xm/DialogS.h>
#include <Xm/FileSB.h>
#include <Xm/Form.h>
#include <Xm/SelectioB.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <Xm/Xm.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "xq_print.h"
#include "xq_tk.h"
#include "xquorv.h"

// Asks for text or a file name in modal dialogs and shows longer text in read-only windows. A
// prompt lives for one answer: OK passes the text to the handler and then destroys the dialog,
// while Cancel just destroys it. Details, submit errors and help have one window each, made on
// first use and refilled later, but command output gets a new window per call. Messages come from
// the main catalog and fall back to a second one. The three globals hold the shells of the reused
// windows, and the action tables point at these variables.
Widget help_window = nullptr;
Widget details_window = nullptr;
Widget errdetails_window = nullptr;

namespace {

const char* const kNoCatalog = "The message catalog is not available.";

// Set 35 of the catalog, else the C-locale catalog with the given default.
std::string set35(int number, const char* fallback)
{
    const char* t = xq_catgets(catd, 35, number, kNoCatalog);
    // The default serves as the sign of a missing message. It is compared by address first and
    // then by text, in case the lookup hands back a copy.
    if (t == kNoCatalog || strcmp(t, kNoCatalog) == 0)
        t = xq_catgets(catdc, 35, number, fallback);
    return t;
}

XtPointer as_data(PromptHandler h)
{
    // The handler travels as client data and is cast back in prompt_ok. This needs function and
    // data pointers of the same size, as on POSIX systems.
    return reinterpret_cast<XtPointer>(h);
}

void prompt_ok(Widget w, XtPointer handler, XtPointer call)
{
    call_prompt_handler(w, reinterpret_cast<PromptHandler>(handler), call);
}

void prompt_cancel(Widget w, XtPointer, XtPointer)
{
    // The parent is the dialog shell, so the whole prompt goes and not just its contents.
    XtDestroyWidget(XtParent(w));
}

void prompt_help(Widget w, XtPointer help, XtPointer)
{
    long h = reinterpret_cast<long>(help);
    tkHelp(w, h == 0 ? 80 : static_cast<int>(h));
}

void ascio_verify(Widget w, XtPointer d, XtPointer c)
{
    tkAscio(w, d, c);
}

// The common part of both prompts once the dialog exists.
void finish_prompt(Widget d, Widget text, PromptHandler handler, XtCallbackProc verify, XtPointer verify_data,
                   int help, bool file, Widget parent)
{
    XtAddCallback(d, XmNokCallback, prompt_ok, as_data(handler));
    XtAddCallback(d, XmNcancelCallback, prompt_cancel, nullptr);
    // For a text prompt without its own check, verify_data has a second use as data for resetting
    // the selection on Cancel. This callback still runs after prompt_cancel, since Xt puts off the
    // actual destruction until the event has been dispatched.
    if (!file && verify == nullptr && verify_data != nullptr)
        XtAddCallback(d, XmNcancelCallback, cmdResetSelectionCb, verify_data);
    XtAddCallback(d, XmNhelpCallback, prompt_help, reinterpret_cast<XtPointer>(static_cast<long>(help)));
    XtAddCallback(d, XmNmapCallback, map_prompt, parent);
    // A caller's check replaces the default one. Without it, text prompts use tkAscio and file
    // prompts accept what is typed.
    if (verify != nullptr)
        XtAddCallback(text, XmNmodifyVerifyCallback, verify, verify_data);
    else if (!file)
        XtAddCallback(text, XmNmodifyVerifyCallback, ascio_verify, nullptr);
}

// Adds six arguments and advances n, so the caller's array needs room for these and its own. The
// strings are only referenced and must stay alive until the dialog is created.
void base_args(Arg* args, int& n, XmString label, XmString title)
{
    XtSetArg(args[n], XmNselectionLabelString, label);
    n++;
    XtSetArg(args[n], XmNdialogStyle, XmDIALOG_FULL_APPLICATION_MODAL);
    n++;
    // Without this Motif would take the dialog down on OK or Cancel itself; here the callbacks
    // decide when it goes.
    XtSetArg(args[n], XmNautoUnmanage, False);
    n++;
    // Switches off Motif's centring over the parent, so the position set by map_prompt holds.
    XtSetArg(args[n], XmNdefaultPosition, False);
    n++;
    XtSetArg(args[n], XmNdeleteResponse, XmDESTROY);
    n++;
    XtSetArg(args[n], XmNdialogTitle, title);
    n++;
}

}  // namespace

Widget tkPrompt(Widget parent, int prompt_number, const char* default_text, PromptHandler handler,
                XtCallbackProc verify, XtPointer verify_data, const char* title, int help)
{
    std::string label = set35(prompt_number, "Enter data:");
    XmString l = XmStringCreateLocalized(const_cast<char*>(label.c_str()));
    XmString t = XmStringCreateLocalized(const_cast<char*>(title != nullptr ? title : ""));
    Arg args[8];
    int n = 0;
    base_args(args, n, l, t);
    Widget d = XmCreatePromptDialog(parent, const_cast<char*>("prompt"), args, static_cast<Cardinal>(n));
    XmStringFree(l);
    XmStringFree(t);
    // Closing from the window manager destroys the prompt too, so it is not left behind unmanaged.
    XtVaSetValues(XtParent(d), XmNdeleteResponse, XmDESTROY, nullptr);
    Widget text = XmSelectionBoxGetChild(d, XmDIALOG_TEXT);
    finish_prompt(d, text, handler, verify, verify_data, help, false, parent);
    const char* dt = default_text != nullptr ? default_text : "";
    // The check is already attached, and XmTextSetString runs it, so a default text with a refused
    // character does not get in.
    XmTextSetString(text, const_cast<char*>(dt));
    XmTextSetInsertionPosition(text, static_cast<XmTextPosition>(strlen(dt)));
    XtManageChild(d);
    return d;
}

Widget tkFsbPrompt(Widget parent, int prompt_number, const char* default_path, PromptHandler handler,
                   XtCallbackProc verify, XtPointer verify_data, const char* title, int help)
{
    std::string label = set35(prompt_number, "Enter file name:");
    XmString l = XmStringCreateLocalized(const_cast<char*>(label.c_str()));
    XmString t = XmStringCreateLocalized(const_cast<char*>(title != nullptr ? title : ""));
    Arg args[9];
    int n = 0;
    base_args(args, n, l, t);
    XmString mask = nullptr;
    std::string path = default_path != nullptr ? default_path : "";
    if (!path.empty()) {
        size_t slash = path.rfind('/');
        std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
        char buf[4096];
        snprintf(buf, sizeof buf, "%s%s", dir.c_str(), "/*");
        mask = XmStringCreateLocalized(buf);
        XtSetArg(args[n], XmNdirMask, mask);
        n++;
    }
    Widget d = XmCreateFileSelectionDialog(parent, const_cast<char*>("prompt"), args, static_cast<Cardinal>(n));
    XmStringFree(l);
    XmStringFree(t);
    if (mask != nullptr)
        XmStringFree(mask);
    XtVaSetValues(XtParent(d), XmNdeleteResponse, XmDESTROY, nullptr);
    Widget text = XmFileSelectionBoxGetChild(d, XmDIALOG_TEXT);
    finish_prompt(d, text, handler, verify, verify_data, help == -1 ? 80 : help, true, parent);
    XtManageChild(d);
    // Set after the dialog is managed, so the caller's path replaces whatever the file box has put
    // in the field by then.
    if (!path.empty()) {
        XmTextSetString(text, const_cast<char*>(path.c_str()));
        XmTextSetInsertionPosition(text, static_cast<XmTextPosition>(path.size()));
    }
    return d;
}

// Runs when the dialog is mapped, as its final size is known by then. The pointer position is
// taken relative to the root window, which is the system the dialog's x and y use.
void map_prompt(Widget dialog, XtPointer, XtPointer)
{
    Display* d = XtDisplay(dialog);
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    XQueryPointer(d, RootWindowOfScreen(XtScreen(dialog)), &root, &child, &rx, &ry, &wx, &wy, &mask);
    Dimension w = 0, h = 0;
    XtVaGetValues(dialog, XmNwidth, &w, XmNheight, &h, nullptr);
    int sw = WidthOfScreen(XtScreen(dialog));
    int sh = HeightOfScreen(XtScreen(dialog));
    // A dialog that would cross the right edge is moved left: at 1100 with width 300 on a screen
    // of 1280 it starts at 980. The height is treated the same way.
    if (rx + w >= sw)
        rx = sw - w;
    if (ry + h >= sh)
        ry = sh - h;
    XtVaSetValues(dialog, XmNx, static_cast<Position>(rx), XmNy, static_cast<Position>(ry), nullptr);
}

// Passes the entered text to the handler, or an empty string if there is none. The text is freed
// as soon as the handler returns, so a handler that needs it later must copy it. The dialog is
// destroyed even without a handler.
void call_prompt_handler(Widget dialog, PromptHandler handler, XtPointer call_data)
{
    XmSelectionBoxCallbackStruct* cb = static_cast<XmSelectionBoxCallbackStruct*>(call_data);
    char* text = nullptr;
    if (cb != nullptr && cb->value != nullptr)
        text = static_cast<char*>(XmStringUnparse(cb->value, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0,
                                                  XmOUTPUT_ALL));
    if (handler != nullptr)
        handler(text != nullptr ? text : "", 0);
    XtFree(text);
    XtDestroyWidget(XtParent(dialog));
}

// ---- text windows ------------------------------------------------------------------------
void tkTextRefresh(Widget text, char** lines)
{
    std::string all;
    // Lines are joined without separators, so they must bring their own newlines. A null array
    // clears the text.
    for (char** l = lines; l != nullptr && *l != nullptr; l++)
        all += *l;
    XmTextSetString(text, const_cast<char*>(all.c_str()));
}

namespace {

// Lives as long as its shell, whose destroy callback deletes it. It is on the heap because its
// address is handed to callbacks that run after the builder has returned.
struct TextWindow {
    Widget shell;
    Widget work;
    Widget text;
    // The help number for the text, read when help is requested, so a reused window answers for
    // its current contents.
    long help;
};

void text_help(Widget w, XtPointer data, XtPointer)
{
    tkHelp(w, static_cast<int>(static_cast<TextWindow*>(data)->help));
}

// A window "name": the shell, the dialog body with one Close button and a read-only text.
TextWindow* make_text_window(const char* name, ActionAreaItem* actions, Widget* var, short rows)
{
    TextWindow* tw = new TextWindow();
    tw->shell = XtVaCreatePopupShell(name, topLevelShellWidgetClass, toplevel, nullptr);
    // The window manager's close must act like the Close button: tkDestroy for windows made per
    // call, tkClose for the reused ones.
    tkSetCloseCallback(&tw->shell, actions[0].callback == tkDestroy ? tkDestroy : tkClose);
    if (var != nullptr)
        *var = tw->shell;
    // Done before the dialog body is built from the table. An entry that already has data keeps
    // it.
    if (actions[0].data == nullptr && var != nullptr)
        actions[0].data = reinterpret_cast<XtPointer>(var);
    tw->work = tkCreate_Custom_Dialogue(tw->shell, name, actions, 1, 0);
    Arg args[12];
    int n = 0;
    XtSetArg(args[n], XmNeditMode, XmMULTI_LINE_EDIT);
    n++;
    XtSetArg(args[n], XmNeditable, False);
    n++;
    XtSetArg(args[n], XmNcursorPositionVisible, False);
    n++;
    XtSetArg(args[n], XmNrows, rows);
    n++;
    XtSetArg(args[n], XmNcolumns, 80);
    n++;
    XtSetArg(args[n], XmNtopAttachment, XmATTACH_FORM);
    n++;
    XtSetArg(args[n], XmNbottomAttachment, XmATTACH_FORM);
    n++;
    XtSetArg(args[n], XmNleftAttachment, XmATTACH_FORM);
    n++;
    XtSetArg(args[n], XmNrightAttachment, XmATTACH_FORM);
    n++;
    tw->text = XmCreateScrolledText(tw->work, const_cast<char*>("text"), args, static_cast<Cardinal>(n));
    XtManageChild(tw->text);
    XtManageChild(tw->work);
    tw->help = 0;
    XtAddCallback(tw->text, XmNhelpCallback, text_help, tw);
    XtAddCallback(tw->shell, XmNdestroyCallback,
                  [](Widget, XtPointer d, XtPointer) { delete static_cast<TextWindow*>(d); }, tw);
    return tw;
}

// These pointers outlive a close, so the reused shells must be hidden and not destroyed;
// destruction would delete the TextWindow they point at.
TextWindow* g_details = nullptr;
TextWindow* g_errdetails = nullptr;

void show(TextWindow* tw, char** lines, int help)
{
    tkTextRefresh(tw->text, lines);
    // A negative number keeps the help of the previous contents.
    if (help >= 0)
        tw->help = help;
    // A reused window may have been scrolled down, so the view goes back to the top before it is
    // raised.
    XmTextShowPosition(tw->text, 0);
    tkRaise(tw->shell, nullptr, nullptr);
}

}  // namespace

void tkStringsPopup(char** lines, const char*, int help)
{
    if (g_details == nullptr)
        g_details = make_text_window("details", Detail_Actions, &details_window, 20);
    show(g_details, lines, help);
}

void tkErrStringsPopup(char** lines, const char*, int help)
{
    if (g_errdetails == nullptr)
        g_errdetails = make_text_window("errdetails", ErrDetail_Actions, &errdetails_window, 20);
    show(g_errdetails, lines, help);
}

void tkPopenStringsPopup(char** lines, const char*, int help)
{
    // The new TextWindow is not stored here, because the user closes the window and its destroy
    // callback frees it.
    show(make_text_window("details", User_Actions, nullptr, 20), lines, help);
}

void tkHelpCb(Widget w, XtPointer help, XtPointer)
{
    tkHelp(w, static_cast<int>(reinterpret_cast<long>(help)));
}

// Fills the single help window with the numbered panel and raises it, so a second request replaces
// the panel on view.
void tkHelp(Widget, int help)
{
    static TextWindow* tw = nullptr;
    if (tw == nullptr) {
        tw = make_text_window("help", Help_Actions, &help_window, 15);
        // Help requested inside the help window shows panel 50, whatever panel is on view.
        tw->help = 50;
    }
    const char* t = xq_catgets(catd, 35, help, kNoCatalog);
    std::string panel = t;
    if (t == kNoCatalog || panel == kNoCatalog)
        panel = xq_catgets(catdc, 35, help, "The help panel is not available.");
    // The first line of the panel becomes the window title, without leading blanks: "  Jobs
    // List\nText" gives "Jobs List". A panel of blanks only gives an empty part.
    size_t b = panel.find_first_not_of(" \t");
    std::string first = b == std::string::npos ? std::string() : panel.substr(b, panel.find('\n', b) - b);
    char title[1024];
    snprintf(title, sizeof title, "%s %s: %s", "xquorv", xq_catgets(catd, 34, 104, "Help"), first.c_str());
    XtVaSetValues(tw->shell, XtNtitle, title, nullptr);
    XmTextSetString(tw->text, const_cast<char*>(panel.c_str()));
    XmTextShowPosition(tw->text, 0);
    tkRaise(tw->shell, nullptr, nullptr);
}
