// File -> Submit a Job...: the "submit" window (a file-selection box over the user's job
// command files, with Edit and Shell), and the builder model's window hooks in the client.
// Commands run through a runner polled from the event loop; their failures from qvsubmit
// open the "Submit Error" window.
#include <Xm/FileSB.h>
#include <Xm/PushB.h>
#include <Xm/Xm.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "bld_model.h"
#include "bld_runner.h"
#include "qvapi/real_cwd.h"
#include "xq_bld_network.h"
#include "xq_bld_restore.h"
#include "xq_bld_subwindows.h"
#include "xq_builder_window.h"
#include "xq_callbacks.h"
#include "xq_print.h"
#include "xq_tk.h"
#include "xquorv.h"

namespace {

// Null until BuildSubmit first runs. Closing hides the shell without destroying it, so both
// widgets are then kept for the rest of the run.
Widget g_submit_shell = nullptr;
Widget g_submit_box = nullptr;
BldShellRunner g_runner;
// True while a poll_runner timer is pending or running, so that commands started close together
// share one timer.
bool g_polling = false;
// Index of the first entry of submitErrors not yet shown. It never goes back, so entries must only
// be appended to that list.
size_t g_errors_shown = 0;

// Collects the progress of the started commands and opens a window for each new submission error.
// An Xt timeout fires once, so the function re-arms itself every 200 ms while commands are left.
void poll_runner(XtPointer, XtIntervalId*)
{
    int left = g_runner.poll();
    while (g_errors_shown < g_runner.submitErrors.size()) {
        // The text is copied and the counter advanced before the popup, so the pointer in lines
        // does not depend on the runner's list and no entry is shown twice.
        std::string text = g_runner.submitErrors[g_errors_shown++];
        char* lines[] = {const_cast<char*>(text.c_str()), nullptr};
        tkErrStringsPopup(lines, "Submit Error", 0);
    }
    // With nothing left the timer is allowed to lapse, and clearing the flag lets the next
    // runCommand start a new one.
    if (left > 0)
        XtAppAddTimeOut(AppContext, 200, poll_runner, nullptr);
    else
        g_polling = false;
}

// Connects the builder model to this client's windows: the model calls these overrides, which keep
// no state of their own and mostly pass the call on to the function that owns the window or value.
class XqBuilderHooks : public BuilderHooks {
public:
    // The text goes through "%s" because a percent sign in it would otherwise be taken as a
    // format.
    void message(const char* text) override { xquorv_dprintf(XQ_PLAIN, 0, "%s", text); }
    void dialog(BldDialog kind, const char* text, int help) override
    {
        // Destroys the parent of the widget the callback came from, so these dialogs are not kept
        // for reuse. The lambda captures nothing, which is what lets it convert to a plain
        // XtCallbackProc.
        XtCallbackProc gone = [](Widget w, XtPointer, XtPointer) { XtDestroyWidget(XtParent(w)); };
        // Any kind other than BLD_DLG_INFO is shown as an error.
        if (kind == BLD_DLG_INFO)
            tkInformationDialogue(bld_dialog_parent(), "info", "Information", text, gone, nullptr, help);
        else
            tkErrorDialogue(bld_dialog_parent(), "error", "Error", text, gone, nullptr, nullptr, nullptr, help);
    }
    // The builder window's own hooks (xq_builder_window.cpp).
    void openWindow(BldWindow w) override { xq_builder_open(w); }
    void manageCkpt() override { bldManageCkpt(); }
    void sensitizeMcm(bool on) override { sensitize_MCMbtn(on ? 1 : 0); }
    void pressEnter() override { press_enter(); }
    void builderClear() override { Builder_Clear(); }
    void setFields() override { Set_Fields(); }
    void setToggles() override { set_toggles(); }
    void question(const char* text, const char* okLabel, const char* name, void (*ok)(void*, char*),
                  void (*declined)(char*), char* path) override
    {
        xq_builder_question(text, okLabel, name, ok, declined, path);
    }
    void warning(const char* name, const char* text, int help, void (*ok)()) override
    {
        xq_builder_warning(name, text, help, ok);
    }
    void askText(const char* title, int promptNumber, int help, const char* defaultText,
                 void (*answer)(const char*)) override
    {
        xq_builder_ask(title, promptNumber, help, defaultText, answer);
    }
    const char* schedulerType() override
    {
        // The model always gets a string, even when the configuration names no scheduler.
        return config_info.scheduler_type != nullptr ? config_info.scheduler_type : "QV_DEFAULT";
    }
    bool prompt() override { return app_data.prompt != 0; }
    void showLines(const char* title, char** lines, int help) override { tkStringsPopup(lines, title, help); }
    // The pointer belongs to MyUserName and is good until that string changes; startup sets it
    // once.
    const char* userName() override { return MyUserName.c_str(); }
    // Starts the command and returns at once; true means it was started, not that it succeeded.
    // Its later progress, and any submission errors, are picked up by poll_runner.
    bool runCommand(const char* command, BldCompletion* record) override
    {
        if (!g_runner.start(command, record)) {
            xquorv_dprintf(XQ_PLAIN, 0, "Cannot start \"%s\".\n", command);
            return false;
        }
        // Two commands started within the same 200 ms need one timer: the first sets the flag and
        // the second finds it set.
        if (!g_polling) {
            g_polling = true;
            XtAppAddTimeOut(AppContext, 200, poll_runner, nullptr);
        }
        return true;
    }
    void refreshJobs() override { JobRefresh(); }
    const char* editCommand() override { return app_data.editCommand; }
    const char* shellCommand() override { return app_data.shellCommand; }
    // Hands out the array held in builder_info, with its length through count; nothing is copied.
    char** resourceNames(int* count) override
    {
        *count = builder_info.resource_count;
        return builder_info.resource_names;
    }
    int consumableCpusMode() override { return config_info.consumable_cpus_mode; }
    void resourceField(const char* name, const char* value) override { bld_resource_field(name, value); }
    const char* fieldText(BldField field) override { return bld_nodes_field(field); }
    // The network window (xq_bld_network.cpp).
    bool netSet() override { return is_net_set() != 0; }
    bool netProtocolOn(const char* protocol) override { return bld_net_protocol_on(protocol); }
    bool netListed(const char* protocol, const char* name) override { return bld_net_listed(protocol, name); }
    void netShowAdapter(const char* protocol, const char* name) override { bld_net_show_adapter(protocol, name); }
    bool netArea(const char* protocol) override { return bld_net_area(protocol); }
    void netShowType(const char* protocol, const char* type, bool listed) override
    {
        bld_net_show_type(protocol, type, listed);
    }
    void netOption(const char* toggle, bool on) override { bld_net_option(toggle, on); }
    void netValue(const char* protocol, const char* field, const char* text) override
    {
        bld_net_value(protocol, field, text);
    }
    void sensitizeNetLevel(const char* protocol, bool on) override { bld_net_level(protocol, on); }
    // What the job command file reader shows (xq_bld_restore.cpp).
    void requirementField(int kind, const char* field, const char* text) override
    {
        xq_requirement_field(kind, field, text);
    }
    void showText(const char* row, const char* text) override { xq_show_text(row, text); }
    bool showItem(const char* row, const char* item) override { return xq_show_item(row, item); }
    void showToggle(const char* toggle) override { xq_show_toggle(toggle); }
    void mcmToggles(int code) override { xq_mcm_toggles(code); }
    void clearResources() override { clear_Resources_array(); }
    void saveResources() override { bld_restore_save_resources(); }
    void confirmZntUser() override { build_confirm_znt_user(); }
};

// Static, because bld_set_hooks is given its address and the model's calls come back long after
// the installing function has returned.
XqBuilderHooks g_hooks;

// The text of the box's selection field.
std::string selected(Widget box)
{
    // XtVaGetValues returns a copy of the compound string for this resource, so it has to be freed
    // here.
    XmString s = nullptr;
    XtVaGetValues(box, XmNtextString, &s, NULL);
    char* text = nullptr;
    // On failure text is set back to null, so the code below yields an empty string and does not
    // read an undefined pointer.
    if (s != nullptr && XmStringGetLtoR(s, XmFONTLIST_DEFAULT_TAG, &text) == False)
        text = nullptr;
    if (s != nullptr)
        XmStringFree(s);
    std::string out = text != nullptr ? text : "";
    // XmStringGetLtoR allocates the text and the caller must release it with XtFree, which accepts
    // null.
    XtFree(text);
    return out;
}

void submit_ok(Widget, XtPointer, XtPointer)
{
    std::string name = selected(g_submit_box);
    // With an empty selection the button does nothing and the window stays as it is.
    if (!name.empty())
        build_submit(name.c_str());
}

void submit_edit(Widget, XtPointer, XtPointer)
{
    // Unlike submit_ok, Edit and Shell pass the name on even when it is empty.
    std::string name = selected(g_submit_box);
    build_submit_edit(name.c_str());
}

void submit_shell(Widget, XtPointer, XtPointer)
{
    std::string name = selected(g_submit_box);
    build_submit_shell(name.c_str());
}

void submit_close(Widget, XtPointer, XtPointer)
{
    // The shell is only hidden, so BuildSubmit can show it again with its directory and selection
    // intact.
    XtPopdown(g_submit_shell);
}

void set_title(const char* title)
{
    XtVaSetValues(g_submit_shell, XmNtitle, title, NULL);
}

void submit_change_cluster(Widget w, XtPointer, XtPointer)
{
    build_submit_cluster(w);
}

}  // namespace

void xq_install_builder_hooks()
{
    bld_set_hooks(&g_hooks);
}

void BuildSubmit(Widget, XtPointer, XtPointer)
{
    // Done on every call, before the early return, so the model has its hooks before a button of
    // the window can reach it. Setting the same object again is harmless.
    xq_install_builder_hooks();
    if (g_submit_shell != nullptr) {
        XtPopup(g_submit_shell, XtGrabNone);
        XRaiseWindow(XtDisplay(g_submit_shell), XtWindow(g_submit_shell));
        return;
    }
    // XmUNMAP makes the window manager's close hide the shell and not destroy it, which keeps
    // g_submit_shell valid for the next call.
    g_submit_shell = XtVaCreatePopupShell("submit", topLevelShellWidgetClass, toplevel, XmNtitle, "Submit a Job",
                                          XmNdeleteResponse, XmUNMAP, NULL);
    char cwd[4096];
    // A null result, as when getcwd fails because the path does not fit in the buffer, leaves the
    // bare file mask. A non-null one is put before it with a slash, so a directory "/home/jobs"
    // gives "/home/jobs/" followed by the mask.
    char* real = getcwd(cwd, sizeof cwd) != nullptr ? get_real_cwd(cwd, MyUserName.c_str()) : nullptr;
    std::string mask = real != nullptr ? std::string(real) + "/" + Default_File_Mask : std::string(Default_File_Mask);
    // The string from get_real_cwd is ours to free; free accepts the null of the failed case.
    free(real);
    XmString maskString = XmStringCreateLocalized(const_cast<char*>(mask.c_str()));
    XmString okLabel = XmStringCreateLocalized(const_cast<char*>("Submit"));
    g_submit_box = XtVaCreateManagedWidget("submit", xmFileSelectionBoxWidgetClass, g_submit_shell, XmNdirMask,
                                           maskString, XmNokLabelString, okLabel, NULL);
    // The selection box made its own copies of both strings when it was created.
    XmStringFree(maskString);
    XmStringFree(okLabel);
    XtAddCallback(g_submit_box, XmNokCallback, submit_ok, nullptr);
    XtAddCallback(g_submit_box, XmNcancelCallback, submit_close, nullptr);
    XtAddCallback(g_submit_box, XmNhelpCallback, tkHelpCb, reinterpret_cast<XtPointer>(7));
    // The help numbers are long so that they have the width of a pointer when cast to callback
    // data.
    struct {
        const char* name;
        XtCallbackProc fn;
        long help;
    } extra[] = {{"Edit", submit_edit, 0x40}, {"Shell", submit_shell, 0x51}};
    for (const auto& e : extra) {
        // Push buttons added as children of a file-selection box are laid out by it in its own
        // button row, so they need no attachments.
        Widget b = XtVaCreateManagedWidget(e.name, xmPushButtonWidgetClass, g_submit_box, NULL);
        XtAddCallback(b, XmNactivateCallback, e.fn, nullptr);
        XtAddCallback(b, XmNhelpCallback, tkHelpCb, reinterpret_cast<XtPointer>(e.help));
    }
    // A multicluster client chooses the cluster of its submissions.
    if (config_info.local_cluster != nullptr) {
        Widget b = XtVaCreateManagedWidget("Change_Cluster", xmPushButtonWidgetClass, g_submit_box, NULL);
        XtAddCallback(b, XmNactivateCallback, submit_change_cluster, nullptr);
        XtAddCallback(b, XmNhelpCallback, tkHelpCb, reinterpret_cast<XtPointer>(0x116));
    }
    if (app_data.XCluster != nullptr && *app_data.XCluster != '\0') {
        // A null title leaves the "Submit a Job" given at creation.
        const char* title = bldSubmitCluster(app_data.XCluster);
        if (title != nullptr)
            set_title(title);
    }
    XtPopup(g_submit_shell, XtGrabNone);
}

void xq_submit_cluster(const char* name)
{
    // Called even when the window has not been built, so the model learns of the choice in either
    // case; only the title and the showing depend on the window.
    const char* title = bldSubmitCluster(name);
    if (title == nullptr || g_submit_shell == nullptr)
        return;
    set_title(title);
    // XtPopup only raises a shell it regards as already up. Popping it down first makes it map the
    // shell afresh with the new title.
    XtPopdown(g_submit_shell);
    XtPopup(g_submit_shell, XtGrabNone);
}
