// Tools -> Append Script: the "script" window, in which the job's script is typed or loaded
// from a file; Ok makes the text the job's script.
#include <X11/Shell.h>
#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/Text.h>
#include <Xm/Xm.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "bld_model.h"
#include "bld_script.h"
#include "xq_builder_window.h"
#include "xq_callbacks.h"
#include "xq_print.h"
#include "xquorv.h"

namespace {

// Keeps one script window, built on first use, and moves text between its text widget, script
// files and the job model. BuildScript creates the shell once, fills the widget from First_Proc
// when that step has script lines, and pops it up. Ok hands the text to bld_save_script_text,
// while Get prompts for a name that reaches read_file through get_answer. Both pointers below stay
// null until the first BuildScript, so saving, clearing and popping down test them first.
Widget g_script_shell = nullptr;
Widget g_script_text = nullptr;

// Close is given the address of g_script_shell, not its value, because this table is initialised
// while the shell is still null.
ActionAreaItem Script_Actions[] = {{"Ok", 0, Build_Save_Script, nullptr, 0x87},
                                   {"Close", 1, tkClose, &g_script_shell, 0x68},
                                   {"Get", 0, Build_Get_Script, nullptr, 0x88},
                                   {"Help", 0, tkHelpCb, reinterpret_cast<XtPointer>(0x89), 0x31}};

void get_answer(const char* name, int)
{
    if (name != nullptr && *name != '\0')
        read_file(name);
}

// The strings are put end to end with nothing between them, so line ends must already be in them.
// A null array gives an empty string.
std::string joined(char** lines)
{
    std::string text;
    for (char** l = lines; l != nullptr && *l != nullptr; l++)
        text += *l;
    return text;
}

void build_script_window()
{
    g_script_shell = XtVaCreatePopupShell("script", topLevelShellWidgetClass, toplevel, nullptr);
    tkSetCloseCallback(&g_script_shell, tkClose);
    Widget work = tkCreate_Custom_Dialogue(g_script_shell, "script", Script_Actions, 4, 0);
    Widget label = XtVaCreateManagedWidget("label", xmLabelWidgetClass, work, nullptr);
    tkSetAttachment(label, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, -1, nullptr, XmATTACH_FORM, nullptr);
    Arg args[4];
    Cardinal n = 0;
    XtSetArg(args[n], XmNrows, 20);
    n++;
    XtSetArg(args[n], XmNcolumns, 80);
    n++;
    XtSetArg(args[n], XmNeditMode, XmMULTI_LINE_EDIT);
    n++;
    XtSetArg(args[n], XmNeditable, True);
    n++;
    g_script_text = XmCreateScrolledText(work, const_cast<char*>("text_w"), args, n);
    // XmCreateScrolledText returns the text widget, whose parent is the scrolled window; that
    // parent is the form's child, so it takes the attachments.
    tkSetAttachment(XtParent(g_script_text), XmATTACH_WIDGET, label, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr,
                    XmATTACH_FORM, nullptr);
    XtAddCallback(g_script_text, XmNhelpCallback, tkHelpCb, reinterpret_cast<XtPointer>(0x89));
    XtManageChild(g_script_text);
    XtManageChild(work);
    XtRealizeWidget(g_script_shell);
}

}  // namespace

void BuildScript(Widget, XtPointer, XtPointer)
{
    xq_install_builder_hooks();
    if (g_script_shell == nullptr)
        build_script_window();
    bld_ensure_job();
    // With no stored lines the widget keeps its present text; otherwise the stored script replaces
    // it, including edits not yet saved with Ok.
    if (First_Proc->script_lines != nullptr)
        XmTextSetString(g_script_text, const_cast<char*>(joined(First_Proc->script_lines).c_str()));
    XtPopup(g_script_shell, XtGrabNone);
    XMapRaised(XtDisplay(g_script_shell), XtWindow(g_script_shell));
}

void Build_Save_Script(Widget, XtPointer, XtPointer)
{
    if (g_script_text == nullptr)
        return;
    char* text = XmTextGetString(g_script_text);
    if (text != nullptr)
        bld_save_script_text(text, strlen(text));
    XtFree(text);
}

void Build_Get_Script(Widget, XtPointer, XtPointer)
{
    tkPrompt(g_script_shell != nullptr ? g_script_shell : bld_dialog_parent(), 138, "", get_answer, nullptr, nullptr,
             "Get Script File", 0);
}

void read_file(const char* name)
{
    char** lines = cmdReadScriptFile(name, nullptr, 0);
    if (lines == nullptr) {
        xquorv_dprintf(XQ_PLAIN, 0, "2539-148 No input to append from script file %s.\n", name);
        return;
    }
    if (g_script_text != nullptr)
        XmTextSetString(g_script_text, const_cast<char*>(joined(lines).c_str()));
    // joined has copied the lines and the widget keeps its own copy, so the array can go now.
    bld_free_lines(lines);
}

void bld_script_clear()
{
    if (g_script_text != nullptr)
        XmTextSetString(g_script_text, const_cast<char*>(""));
}

void bld_script_popdown()
{
    if (g_script_shell != nullptr)
        XtPopdown(g_script_shell);
}
