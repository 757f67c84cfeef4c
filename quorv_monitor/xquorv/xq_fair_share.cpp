// The Fair Share entries of the Machines pane's Admin menu: save, restore and reset the
// historic data through qvfs in the background, and show all shares or those of chosen users
// and groups (the "fss" window) in a window of their own.
#include <Xm/DialogS.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/TextF.h>
#include <Xm/Xm.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "xq_callbacks.h"
#include "xq_host_admin.h"
#include "xq_main_window.h"
#include "xq_print.h"
#include "xq_reports.h"
#include "xq_run.h"
#include "xq_shell_quote.h"
#include "xq_tk.h"
#include "xquorv.h"

namespace {

// The two keep_ strings remember the last directory saved to and the last file restored from, and
// come back as the defaults of the next prompt. The two fss_ lists only carry the window's text
// from the setters to cmdSetFSS_UG, which empties them.
std::string keep_fss_savedir;
std::string keep_fss_savefileid;
std::string fss_usr_list;
std::string fss_grp_list;

Widget g_fss = nullptr;   // the "fss" window's work area, once built
// Each row's widget is filled in while the window is built and read again when its callback runs,
// so the table has to outlive both calls. Row 0 must stay Users and row 1 Groups, because the
// callback picks them by index.
BuildFieldDesc g_rows[] = {
    {"Users", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 314},
    {"Groups", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 315},
};

// Falls back to the toplevel shell so that a dialog still has a parent while main_window is null.
Widget parent_widget()
{
    return main_window != nullptr ? main_window : toplevel;
}

void run(const std::string& line)
{
    xquorv_dprintf(XQ_D_FULLDEBUG, 0, "The command to be called is %s\n", line.c_str());
    tkSystem(line.c_str(), nullptr);
}

void show(char** lines)
{
    xq_report_show(lines, 170, "Show Fair Share Historic Data", 317, 329,
                   "2539-119 Cannot get the Fair Share information.\n");
}

void reset_yes(Widget, XtPointer, XtPointer)
{
    hostReallyFairShareReset();
}

// XmTextFieldGetString returns an allocated copy that the caller must release with XtFree, so the
// text is moved into a std::string first. A null result gives an empty string.
std::string text_of(Widget w)
{
    char* t = XmTextFieldGetString(w);
    std::string s = t != nullptr ? t : "";
    XtFree(t);
    return s;
}

}  // namespace

void HostFairShareSave(Widget, XtPointer, XtPointer)
{
    std::string dflt = keep_fss_savedir;
    // Without a remembered directory the prompt proposes the current one. getcwd(nullptr, 0)
    // allocates its buffer, hence the free; if it fails, the prompt starts empty and free(nullptr)
    // does nothing.
    if (dflt.empty()) {
        char* cwd = getcwd(nullptr, 0);
        dflt = cwd != nullptr ? cwd : "";
        free(cwd);
    }
    tkPrompt(parent_widget(), 312, dflt.c_str(), FairShareSaveCb, nullptr, nullptr,
             xq_catgets(catd, 34, 171, "Save Fair Share Historic Data"), 318);
}

void FairShareSaveCb(const char* directory, int)
{
    if (directory == nullptr || *directory == '\0') {
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 330,
                       "2539-129 No directory path was specified when using the Save option for the Fair Share "
                       "Command.\n");
        return;
    }
    run("qvfs -s " + xq_shell_quote(directory));
    // Stored only after the empty check above, so a rejected answer does not replace the earlier
    // default.
    keep_fss_savedir = directory;
}

void HostFairShareRestore(Widget, XtPointer, XtPointer)
{
    tkFsbPrompt(parent_widget(), 313, keep_fss_savefileid.c_str(), FairShareRestoreCb, nullptr, nullptr,
                xq_catgets(catd, 34, 172, "Restore Fair Share Historic Data"), 319);
}

void FairShareRestoreCb(const char* file, int)
{
    // Reset uses the same "-r" option with no file name after it, so an empty name has to stop
    // here and must not reach run.
    if (file == nullptr || *file == '\0') {
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 331,
                       "No filename was specified when using the Restore option for the Fair Share Command.\n");
        return;
    }
    xquorv_dprintf(XQ_MSG, 0, catd, 33, 318, "Restoring Fair Share information from %1$s.\n", file);
    run("qvfs -r " + xq_shell_quote(file));
    keep_fss_savefileid = file;
}

void HostFairShareReset(Widget, XtPointer, XtPointer)
{
    // With prompting on, the reset waits for reset_yes; otherwise it runs at once. Both ways end
    // in hostReallyFairShareReset.
    if (app_data.prompt) {
        tkQuestionDialogue(parent_widget(), "verify",
                           xq_catgets(catd, 34, 173, "Resetting Fair Share Historic Data"),
                           xq_catgets(catd, 34, 174, "Resetting Fair Share Historic Data. Are you sure?"), reset_yes,
                           nullptr, nullptr, nullptr);
        return;
    }
    hostReallyFairShareReset();
}

void hostReallyFairShareReset()
{
    run("qvfs -r ");
    xquorv_dprintf(XQ_MSG, 0, catd, 33, 319, "Resetting Fair Share Historic Data.\n");
}

void HostFairShareShowALL(Widget, XtPointer, XtPointer)
{
    xquorv_dprintf(XQ_D_FULLDEBUG, 0, "The command to be called is %s\n", "qvfs ");
    show(xq_capture_into(nullptr, "qvfs ", 1023));
}

void cmdSetFSSUser(const char* text)
{
    fss_usr_list = text != nullptr ? text : "";
}

void cmdSetFSSGroup(const char* text)
{
    fss_grp_list = text != nullptr ? text : "";
}

// Quotes the pending lists word by word and clears them before any return, so one request cannot
// leak into the next. Users "u1 u2" with no groups gives "-u" and the two words, and no "-g" part.
// An empty result tells the caller that nothing was chosen.
std::string cmdSetFSS_UG()
{
    std::string users = xq_shell_quote_words(fss_usr_list.c_str());
    std::string groups = xq_shell_quote_words(fss_grp_list.c_str());
    fss_usr_list.clear();
    fss_grp_list.clear();
    if (users.empty() && groups.empty())
        return "";
    std::string line = "qvfs ";
    if (!users.empty())
        line += " -u " + users;
    if (!groups.empty())
        line += " -g " + groups;
    return line;
}

void HostReallySetFairShareUG(const std::string& line)
{
    xquorv_dprintf(XQ_D_FULLDEBUG, 0, "cmdFairShareShowUG() run command=%s \n", line.c_str());
    show(xq_capture_into(nullptr, line, 1023));
}

void tkHostFairShareShowUG(Widget, XtPointer, XtPointer)
{
    // The widgets are built on the first use only; later calls just manage and raise the existing
    // window.
    if (g_fss == nullptr) {
        g_fss = tkCreate_Custom_Dialogue(toplevel, "fss", FSS_Actions, 3, 1);
        Widget frame = XtVaCreateManagedWidget("fssfrm", xmFrameWidgetClass, g_fss, nullptr);
        tkSetAttachment(frame, XmATTACH_POSITION, reinterpret_cast<XtPointer>(1L), XmATTACH_FORM, nullptr, -1,
                        nullptr, XmATTACH_FORM, nullptr);
        Widget f = XtVaCreateManagedWidget("fssform", xmFormWidgetClass, frame, XmNfractionBase, 100, nullptr);
        Widget anchor = f;
        // Iterates by reference because Create_Field has to leave the new widget in the g_rows
        // entry itself. The first row is anchored to the form and the second to the parent of the
        // first row's field, so the order of the table sets the layout.
        for (BuildFieldDesc& r : g_rows) {
            Create_Field(f, &r, anchor, 1, 1);
            anchor = XtParent(r.widget);
        }
    }
    XtManageChild(g_fss);
    tkRaise(g_fss, nullptr, nullptr);
}

// Passes both fields through the setters to build the command, then closes the window. When both
// fields are blank it shows all shares instead.
void tkHostFairShareShowUG_Cb(Widget w, XtPointer, XtPointer)
{
    cmdSetFSSUser(text_of(g_rows[0].widget).c_str());
    cmdSetFSSGroup(text_of(g_rows[1].widget).c_str());
    std::string line = cmdSetFSS_UG();
    if (!line.empty())
        HostReallySetFairShareUG(line);
    else
        HostFairShareShowALL(nullptr, nullptr, nullptr);
    tkClose(w, &g_fss, nullptr);
}
