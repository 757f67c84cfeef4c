// File -> Build a Job: the builder window (its 28 rows, the two groups of radio rows, the
// column of sub-window buttons, the step menus and Submit, Save and Close), the job-type and
// checkpoint rules, committing the rows into the current step, showing a step, clearing and
// the default values.
#include <X11/Shell.h>
#include <Xm/ComboBox.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/ScrolledW.h>
#include <Xm/TextF.h>
#include <Xm/ToggleBG.h>
#include <Xm/Xm.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bld_cluster_files.h"
#include "bld_model.h"
#include "bld_parse.h"
#include "bld_restore.h"
#include "qvapi/base/names.h"
#include "qvapi/real_cwd.h"
#include "xq_bld_network.h"
#include "xq_bld_restore.h"
#include "xq_bld_subwindows.h"
#include "xq_builder_window.h"
#include "xq_callbacks.h"
#include "xq_menus.h"
#include "xq_print.h"
#include "xquorv.h"

// Builds the job builder window on first use and keeps its rows in line with the current step,
// BuilderProcs. BuildJob creates the window, sets the job type and raises it. Set_Fields goes from
// step to window: it clears the rows, fills them, then runs press_enter, which goes the other way
// by calling each row's callback. Job type and checkpoint state decide which rows and buttons are
// usable. The hooks near the end show questions, warnings and prompts for the step code.
// job_build_window stays null until build_window runs, and filling, clearing and committing touch
// no rows before then.
Widget job_build_window = nullptr;
Widget fr3 = nullptr;

namespace {

#define HELP_DATA(n) reinterpret_cast<XtPointer>(static_cast<long>(n))

// The sub-window buttons: each window comes with its own table; until then a press says so
// (the call at creation builds nothing).
void later_window(Widget, XtPointer name, XtPointer call)
{
    if (call != nullptr)
        xquorv_dprintf(XQ_PLAIN, 0, "%s: not supported by this build\n", static_cast<const char*>(name));
}

#define LATER(name, help) {name, 0, later_window, const_cast<char*>("Build_" name), help}
// job_type_buttons and bldManageCkpt look some of these buttons up by name, so a renamed entry
// would no longer be found and its rule would quietly stop working. The count of 8 given to
// build_buttons must follow the table.
ActionAreaItem Other_Job_Information[] = {{"Nodes", 0, Build_Nodes, nullptr, 179},
                                          {"Network", 0, Build_Network, nullptr, 180},
                                          {"Requirements", 0, Build_Requirements, nullptr, 18},
                                          {"Resources", 0, Build_Resource_Requirements, nullptr, 216},
                                          {"Preferences", 0, Build_Preferences, nullptr, 16},
                                          {"Limits", 0, Build_Limits, nullptr, 20},
                                          {"Ckpt", 0, Build_Ckpt, nullptr, 229},
                                          {"Meshvale", 0, Build_MV, nullptr, 294}};

ActionAreaItem Build_Actions[] = {{"Submit", 0, Build_Dialogue_Submit, nullptr, 58},
                                  {"Save", 0, Build_Dialogue_Save, nullptr, 59},
                                  {"Close", 1, BuilderCloseAll, nullptr, 105}};

// Gives null before fr3 exists or when no child has the name; sensitive accepts that null, so
// callers need no test of their own.
Widget button(const char* name)
{
    return fr3 != nullptr ? XtNameToWidget(fr3, name) : nullptr;
}

void sensitive(Widget w, bool on)
{
    if (w != nullptr)
        XtSetSensitive(w, on ? True : False);
}

// A whole row (label and input) of a table.
void row_sensitive(BuildFieldDesc* row, bool on)
{
    // The input's parent holds the label too, and Xt passes insensitivity down to children, so one
    // call covers both.
    if (row != nullptr && row->widget != nullptr)
        sensitive(XtParent(row->widget), on);
}

// Ignores case, and a null value matches nothing: an unset keyword is neither "yes" nor "no" to
// the rules below.
bool is(const char* value, const char* what)
{
    return value != nullptr && strcasecmp(value, what) == 0;
}

Widget frame(Widget parent, const char* name)
{
    return XtVaCreateManagedWidget(name, xmFrameWidgetClass, parent, nullptr);
}

void attach(Widget w, int top, long tv, int right, long rv, int bottom, long bv, int left, long lv)
{
    tkSetAttachment(w, top, reinterpret_cast<XtPointer>(tv), right, reinterpret_cast<XtPointer>(rv), bottom,
                    reinterpret_cast<XtPointer>(bv), left, reinterpret_cast<XtPointer>(lv));
}

// Walks the table up to the entry with a null name. Only the first row gets the parent as its
// anchor. A row that names a variable in row_var has its own address stored there, so such a
// pointer can be used only after its row has been created here.
void create_rows(Widget parent, BuildFieldDesc* table, int layout, int room)
{
    for (BuildFieldDesc* row = table; row->name != nullptr; row++) {
        bldCreate_Field(parent, row, row == table ? parent : nullptr, layout, room);
        if (row->row_var != nullptr)
            *row->row_var = row;
    }
}

void build_window()
{
    xq_get_builder_config(MyUserName.c_str());
    job_build_window = XtVaCreatePopupShell("builder", topLevelShellWidgetClass, toplevel, nullptr);
    tkSetCloseCallback(&job_build_window, tkClose);
    Widget body = tkCreate_Custom_Dialogue(job_build_window, "builder", Build_Actions, 3, 0);
    // With a base of 100, attachment positions read as percentages of the body. The main rows end
    // at 61 and the lower part starts at 62; there the radio groups take the left side up to 66
    // and the buttons start at 67. The first radio group ends at 85 and the second fills the space
    // below it.
    XtVaSetValues(body, XmNfractionBase, 100, nullptr);
    Widget bar = tkBuildMenubar(body, builder_menu_items, 117);
    attach(bar, XmATTACH_FORM, 0, XmATTACH_FORM, 0, -1, 0, XmATTACH_FORM, 0);

    Widget frm1 = frame(body, "frm1");
    attach(frm1, XmATTACH_WIDGET, reinterpret_cast<long>(bar), XmATTACH_FORM, 0, XmATTACH_POSITION, 61, XmATTACH_FORM,
           0);
    Widget sw1 = XtVaCreateManagedWidget("sw1", xmScrolledWindowWidgetClass, frm1, XmNscrollingPolicy, XmAUTOMATIC,
                                         nullptr);
    // The form is created unmanaged and managed only after its rows exist, so it is laid out once
    // and not again for each row. The other forms below follow the same order.
    Widget fr1 = XtVaCreateWidget("fr1", xmFormWidgetClass, sw1, nullptr);
    create_rows(fr1, Basic_Job_Information, 1, 1);
    XtManageChild(fr1);

    Widget frm2 = frame(body, "frm2");
    attach(frm2, XmATTACH_POSITION, 62, XmATTACH_POSITION, 66, XmATTACH_POSITION, 85, XmATTACH_FORM, 0);
    Widget fr2 = XtVaCreateWidget("fr2", xmFormWidgetClass, frm2, XmNfractionBase, 100, nullptr);
    create_rows(fr2, RadioButtons, 0, 0);
    XtManageChild(fr2);
    Widget frm2b = frame(body, "frm2b");
    attach(frm2b, XmATTACH_WIDGET, reinterpret_cast<long>(frm2), XmATTACH_POSITION, 66, XmATTACH_FORM, 0,
           XmATTACH_FORM, 0);
    Widget fr2b = XtVaCreateWidget("fr2b", xmFormWidgetClass, frm2b, XmNfractionBase, 100, nullptr);
    create_rows(fr2b, RadioButtonsB, 0, 0);
    XtManageChild(fr2b);

    Widget frm3 = frame(body, "frm3");
    attach(frm3, XmATTACH_POSITION, 62, XmATTACH_FORM, 0, XmATTACH_FORM, 0, XmATTACH_POSITION, 67);
    fr3 = XtVaCreateWidget("fr3", xmFormWidgetClass, frm3, nullptr);
    build_buttons(fr3, Other_Job_Information, 8);
    XtManageChild(fr3);

    bld_ensure_job();
    // The callback needs the row's widget, so it can be added only after create_rows. Motif calls
    // it before a change to the text is applied, whether the change is typed or set by the
    // program.
    XtAddCallback(BuildPriority->widget, XmNmodifyVerifyCallback, tkDgto, nullptr);
    if (BuildMCMopts != nullptr && BuildMCMopts->widget != nullptr)
        XtAddCallback(BuildMCMopts->widget, XmNhelpCallback, tkHelpCb, HELP_DATA(272));
    xq_install_cluster_view();
    // The defaults need the rows and a current step, so this comes after both; the window is
    // realized only afterwards and first appears already filled.
    Build_Dialogue_Defaults(nullptr, nullptr, nullptr);
    XtManageChild(body);
    XtRealizeWidget(job_build_window);
}

// Nodes and Network are usable for the two parallel types only, Meshvale for its own type only,
// and the two checkpoint rows for every type but Meshvale. The Ckpt button is left to
// bldManageCkpt, as it also depends on values in the step.
void job_type_buttons(int type)
{
    bool parallel = type == BLD_PARALLEL || type == BLD_MPICH;
    sensitive(button("Nodes"), parallel);
    sensitive(button("Network"), parallel);
    sensitive(button("Meshvale"), type == BLD_MESHVALE);
    row_sensitive(BuildCheckpoint, type != BLD_MESHVALE);
    row_sensitive(BuildRestartCkpt, type != BLD_MESHVALE);
}

void raise_builder()
{
    // XtPopup only raises a shell that is already popped up; mapping it as well brings back a
    // window the user has iconified.
    XtPopup(job_build_window, XtGrabNone);
    XMapRaised(XtDisplay(job_build_window), XtWindow(job_build_window));
}

void clear_row(BuildFieldDesc* row)
{
    if (row->widget == nullptr)
        return;
    // widget_class points to the variable that holds the class, hence the extra dereference. A
    // combo box is emptied by choosing its blank item, any other row by removing its text.
    if (row->widget_class != nullptr && *row->widget_class == xmComboBoxWidgetClass)
        bld_select_item(row, nullptr);
    else
        bld_set_text(row, nullptr);
}

// A row's text from a string of the step (NULL leaves it empty).
void show(BuildFieldDesc* row, const char* value)
{
    // A null value erases nothing, so Set_Fields has to clear the rows first; otherwise text from
    // the step shown before would remain.
    if (value != nullptr)
        bld_set_text(row, value);
}

// Each toggle carries its value in client_data. Value 1 switches on the toggle that holds 1 and
// switches the others off; a value that no toggle holds leaves the whole list off. Toggles without
// a widget are passed over.
void set_one(BuildFieldDesc* kids, long value)
{
    for (BuildFieldDesc* k = kids; k->name != nullptr; k++)
        if (k->widget != nullptr)
            tkToggleSet(k->widget, reinterpret_cast<long>(k->client_data) == value, 0);
}

// The action to run travels as the callback's client data, and null means Ok just closes the
// dialogue. Here w is the message box and its parent the dialogue shell, so destroying the parent
// removes both. Xt puts the real destruction off until the event has been dispatched, so w stays
// valid during the callback.
void warning_ok(Widget w, XtPointer ok, XtPointer)
{
    if (ok != nullptr)
        reinterpret_cast<void (*)()>(ok)();
    XtDestroyWidget(XtParent(w));
}

void destroy_dialog(Widget w, XtPointer, XtPointer)
{
    XtDestroyWidget(XtParent(w));
}

// warning_ok casts its data back to void (*)(), so the function passed to it must have exactly
// that type; this wrapper has it.
void really_new_job()
{
    new_job();
}

}  // namespace

Widget bld_dialog_parent()
{
    return job_build_window != nullptr ? job_build_window : toplevel;
}

// The menu passes the job type code in the data pointer. An existing window is reused, so defaults
// are loaded only on the first call. The type goes to the step before bldManageCkpt runs, because
// that function reads it from there.
void BuildJob(Widget, XtPointer data, XtPointer)
{
    xq_install_builder_hooks();
    if (job_build_window == nullptr)
        build_window();
    int type = static_cast<int>(reinterpret_cast<long>(data));
    job_type_buttons(type);
    set_one(JobType_Kids, type);
    cmdSetJobType(type);
    bldManageCkpt();
    // A missing scheduler type counts as QV_DEFAULT, which gets the message with four keywords.
    // API gets the one with two, and any other name prints nothing.
    const char* scheduler = config_info.scheduler_type != nullptr ? config_info.scheduler_type : "QV_DEFAULT";
    if (strcasecmp(scheduler, "QV_DEFAULT") == 0)
        xquorv_dprintf(XQ_PLAIN, 0,
                       "The %s scheduler is in use, so the following job cmd file keywords are not supported:\n%s.\n",
                       scheduler, "\ttasks_per_node\n\ttotal_tasks\n\tblocking\n\ttask_geometry");
    else if (strcasecmp(scheduler, "API") == 0)
        xquorv_dprintf(XQ_PLAIN, 0,
                       "The %s scheduler is in use, so the following job cmd file keywords are not supported:\n%s.\n",
                       scheduler, "\tblocking\n\ttask_geometry");
    sensitize_MCMbtn(0);
    raise_builder();
}

void Build_JobType(int type)
{
    if (job_build_window != nullptr)
        job_type_buttons(type);
    // The Network button is greyed for these types, so a network window still open from a parallel
    // type is taken down too.
    if (type != BLD_PARALLEL && type != BLD_MPICH)
        bld_network_popdown();
    cmdSetJobType(type);
    bldManageCkpt();
}

// Applies the checkpoint rules from the step's values, not from the toggles, so callers must store
// a new value before calling. With checkpointing on, and a type other than Meshvale, the Ckpt
// button is usable and Restart may not be "no". Otherwise "no" can be chosen again, and Ckpt is
// usable only when restart_from_ckpt is "yes" and the type is not Meshvale.
void bldManageCkpt()
{
    if (job_build_window == nullptr || BuilderProcs == nullptr)
        return;
    BuildStepRecord* s = BuilderProcs;
    Widget no = bld_toggle(Restart_Kids, 0);
    if (s->checkpoint != 0 && s->job_type_code != BLD_MESHVALE) {
        sensitive(button("Ckpt"), true);
        // Toggle and step are changed together, or the window would show yes while the job still
        // said no. A null restart is not "no", so it is left alone and brings up no message.
        if (is(s->restart, "no")) {
            set_one(Restart_Kids, 1);
            cmdSetRestart(1);
            tkInformationDialogue(job_build_window, "Reset_restart", "Information",
                                  "Because the values yes or interval for Checkpoint and no for Restart conflict, "
                                  "Restart has been reset to yes.",
                                  destroy_dialog, nullptr, 237);
        }
        // Greyed after the reset above, so the choice being shut off is not the one that is set.
        sensitive(no, false);
    } else {
        sensitive(no, true);
        sensitive(button("Ckpt"), is(s->p.restart_from_ckpt, "yes") && s->job_type_code != BLD_MESHVALE);
    }
}

// Commits the whole window to the current step: main rows first, then the sub-windows, then the
// network window, whose count is the result. found_errors starts from zero, so errors of an
// earlier pass are not carried over. Without a window no row is read and the result is 0.
int press_enter()
{
    found_errors = 0;
    bld_reset_shown_once();
    int missing = 0;
    if (job_build_window != nullptr) {
        bld_ensure_job();
        for (BuildFieldDesc* row = Basic_Job_Information; row->name != nullptr; row++)
            call_callback(row, 0);
        bld_subwindows_commit();
        missing = bld_network_commit();
    }
    bld_reset_shown_once();
    return missing;
}

void Set_Fields()
{
    if (job_build_window == nullptr || BuilderProcs == nullptr)
        return;
    // The clearing must come first, since the lines below skip null values and rely on finding
    // those rows blank.
    Builder_Clear();
    const BuildStepRecord* s = BuilderProcs;
    const ProcRecord& p = s->p;
    show(BuildExecutable, p.executable);
    show(BuildArguments, p.arguments);
    show(BuildStdin, p.input);
    show(BuildStdout, p.output);
    show(BuildStderr, p.error);
    show(BuildWorkdir, p.initialdir);
    show(BuildNotifyUser, p.notify_user);
    show(BuildStartTime, s->start_clock);
    show(BuildStartDate, s->start_date);
    // A negative priority means none is set and leaves the row blank, while 0 is a real value and
    // is shown. The buffer has room for any int: 2147483647 needs 10 characters and the closing
    // null.
    if (p.user_priority >= 0) {
        char n[16];
        snprintf(n, sizeof n, "%d", p.user_priority);
        bld_set_text(BuildPriority, n);
    }
    show(BuildImageSize, s->image_size);
    show(BuildClass, p.step_class);
    if (s->hold != nullptr)
        bld_select_item(BuildHold, s->hold);
    show(BuildAccountNo, p.account != nullptr ? p.account->account_no : nullptr);
    show(BuildEnv, p.environment);
    show(BuildShell, p.shell);
    if (p.group != nullptr)
        bld_select_item(BuildGroup, p.group);
    show(BuildStepName, p.step_name);
    show(BuildDepend, p.dependency);
    static const char* const pages[] = {nullptr, "Yes", "Mandatory", "No"};
    // large_page indexes the names directly: 1 is Yes, 2 Mandatory and 3 No. Any other code, 0
    // included, passes null and so selects the blank item.
    bld_select_item(BuildLargePage, p.large_page >= 1 && p.large_page <= 3 ? pages[p.large_page] : nullptr);
    if (s->bulkxfer != nullptr)
        bld_select_item(BuildBulkXfer, s->bulkxfer);
    show(BuildComment, p.comment);
    set_toggles();
    // The sub-windows built so far; the others show the step when they are built.
    for (BuildFieldDesc* table : {Requirements, Preferences, Limits})
        bld_show_table(table);
    bld_resources_show_step();
    if (s->node_usage != nullptr)
        bld_select_item(BuildNodeUsage, s->node_usage);
    bld_show_table(Nodes);
    if (s->env_copy != nullptr)
        bld_select_item(BuildCopyEnv, s->env_copy);
    bld_network_show_step();
    bld_show_table(Ckpt);
    bld_show_table(Meshvale);
    if (p.rset != nullptr)
        bld_select_item(BuildRset, p.rset);
    if (s->smt != nullptr)
        bld_select_item(BuildSMT, s->smt);
    // Must stay last: it runs the callbacks of all main rows, and an earlier call would find some
    // of them still blank and not yet filled from the step.
    press_enter();
}

void set_toggles()
{
    if (job_build_window == nullptr || BuilderProcs == nullptr)
        return;
    const BuildStepRecord* s = BuilderProcs;
    set_one(JobType_Kids, s->job_type_code);
    job_type_buttons(s->job_type_code);
    set_one(Notify_Kids, s->p.notification);
    set_one(Checkpoint_Kids, s->checkpoint);
    // The step keeps these three as text, so they are turned into toggle values here: "yes" in any
    // case gives 1, while "no" and null both give 0. The other lists take codes the step already
    // holds.
    set_one(Restart_Kids, is(s->restart, "yes") ? 1 : 0);
    set_one(RestartCkpt_Kids, is(s->p.restart_from_ckpt, "yes") ? 1 : 0);
    set_one(SameNodes_Kids, is(s->p.restart_on_same_nodes, "yes") ? 1 : 0);
    set_one(Coschedule_Kids, s->p.coschedule);
    bld_nodes_toggles(s->node_model, s->blocking_kind);
    bld_mcm_show_step();
}

// Blanks the main rows, the sub-windows, the network window and the script text, then puts the
// default toggles back. Set_Fields uses it as its first stage, so the default toggles are set
// before set_toggles puts the step's own in their place.
void Builder_Clear()
{
    if (job_build_window == nullptr)
        return;
    for (BuildFieldDesc* row = Basic_Job_Information; row->name != nullptr; row++)
        clear_row(row);
    bld_subwindows_clear();
    bld_network_clear();
    bld_script_clear();
    found_adapter = conv_adapter = conv_znt_user = 0;
    // The count passed is the list's size at that moment, so every entry is covered.
    for (int list : {BLD_CLUSTER_IN, BLD_CLUSTER_OUT})
        clear_cluster_files(list, static_cast<int>(bld_cluster_entries(list).size()));
    bld_reset_shown_once();
    set_default_toggles();
}

// First switches everything off, then switches on one toggle in four of the lists. Job type, same
// nodes and restart from checkpoint are left with none on. It sets toggles and does not call the
// matching cmdSet functions; Build_Dialogue_Defaults does that itself.
void set_default_toggles()
{
    BuildFieldDesc* lists[] = {JobType_Kids, Notify_Kids,      Restart_Kids,   SameNodes_Kids,
                               Checkpoint_Kids, RestartCkpt_Kids, Coschedule_Kids};
    for (BuildFieldDesc* kids : lists)
        set_one(kids, -1);
    const char* on[] = {"Notify_Complete", "Restart_no", "Checkpoint_no", "Coschedule_no"};
    BuildFieldDesc* of[] = {Notify_Kids, Restart_Kids, Checkpoint_Kids, Coschedule_Kids};
    // on[i] belongs to of[i], so the two arrays must keep the same order, and the bound must
    // change with their length. The match is on the toggle's name, not its value.
    for (int i = 0; i < 4; i++)
        for (BuildFieldDesc* k = of[i]; k->name != nullptr; k++)
            if (k->widget != nullptr && strcmp(k->name, on[i]) == 0)
                tkToggleSet(k->widget, 1, 0);
    bld_mv_mcm_defaults();
}

void Build_Dialogue_Defaults(Widget, XtPointer, XtPointer)
{
    bld_ensure_job();
    if (BuilderSkelFile != nullptr && *BuilderSkelFile != '\0') {
        // A result other than 0 means the skeleton file was restored, and it then replaces all the
        // built-in defaults. If it cannot be read, the message is printed and the built-in values
        // below are used instead.
        if (build_restore(BuilderSkelFile, 1) != 0)
            return;
        xquorv_dprintf(XQ_PLAIN, 0, "2539-144 Cannot read the default file, %s.\n", BuilderSkelFile);
    }
    struct {
        BuildFieldDesc* row;
        void (*setter)(const char*);
    } nulls[] = {{BuildStdin, cmdSetStdin}, {BuildStdout, cmdSetStdout}, {BuildStderr, cmdSetStderr}};
    // Each default is given twice, to the row and to the step, because setting a row's text does
    // not count as a commit here.
    for (const auto& n : nulls) {
        bld_set_text(n.row, "/dev/null");
        n.setter("/dev/null");
    }
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) {
        // The result may be null, in which case the plain getcwd path is used. It belongs to this
        // function and is freed after both uses; free accepts the null. If getcwd itself fails,
        // the directory is left unset.
        char* real = get_real_cwd(cwd, MyUserName.c_str());
        bld_set_text(BuildWorkdir, real != nullptr ? real : cwd);
        cmdSetWorkdir(real != nullptr ? real : cwd);
        free(real);
    }
    // User "kim" on host "node7" gives "kim@node7".
    std::string notify = MyUserName + "@" + qv_local_hostname();
    bld_set_text(BuildNotifyUser, notify.c_str());
    cmdSetNotifyUser(notify.c_str());
    const char* cls = builder_info.default_class != nullptr ? builder_info.default_class : "";
    bld_set_text(BuildClass, cls);
    cmdSetClass(cls);
    // The setters that follow repeat in the step what the toggles now show: 1 for notification, 0
    // for lists whose "no" is on, and -1 for the two lists left with nothing chosen.
    set_default_toggles();
    cmdSetNotification(1);
    cmdSetCheckpoint(0);
    cmdSetRestart(0);
    cmdSetRestartCkpt(-1);
    cmdSetSameNodes(-1);
    cmdSetNodeModel(0);
    cmdSetCoschedule(0);
    bld_select_item(BuildBulkXfer, nullptr);
    cmdSetBulkXfer(nullptr);
}

// The windows are only popped down, not destroyed, so the rows and the step are still there when
// BuildJob raises the builder again.
void BuilderCloseAll(Widget, XtPointer, XtPointer)
{
    bld_script_popdown();
    bld_network_popdown();
    if (job_build_window != nullptr)
        XtPopdown(job_build_window);
}

void BuildNewJob(Widget, XtPointer, XtPointer)
{
    xq_install_builder_hooks();
    // Returns at once; the new job is started from warning_ok only if the user presses Ok, and
    // cancelling just destroys the dialogue.
    tkWarningDialogue(bld_dialog_parent(), "warning", "Attention",
                      "The current job will not be automatically saved. Continue?", warning_ok,
                      reinterpret_cast<XtPointer>(really_new_job), destroy_dialog, nullptr, 155);
}

void sensitize_MCMbtn(int flag)
{
    if (BuildMCMopts != nullptr)
        sensitive(BuildMCMopts->widget, flag != 0);
}

// ---- the window hooks of the step list and the setters --------------------------------------
namespace {

// One record is shared by both buttons and the destroy callback of a question. It owns path until
// a button takes it; the taker sets path to null, so question_gone does not free it a second time.
struct Question {
    void (*ok)(void*, char*);
    void (*declined)(char*);
    char* path;
};

void question_ok(Widget w, XtPointer data, XtPointer)
{
    Question* q = static_cast<Question*>(data);
    char* path = q->path;
    q->path = nullptr;
    // The callback becomes the owner of path and has to free it; with no callback it is freed
    // here.
    if (q->ok != nullptr)
        q->ok(nullptr, path);
    else
        free(path);
    XtDestroyWidget(XtParent(w));
}

void question_declined(Widget w, XtPointer data, XtPointer)
{
    Question* q = static_cast<Question*>(data);
    char* path = q->path;
    q->path = nullptr;
    if (q->declined != nullptr)
        q->declined(path);
    else
        free(path);
    XtDestroyWidget(XtParent(w));
}

// Runs when the dialogue is destroyed, which Xt does after the button callback has returned, so
// nothing uses the record later. If the dialogue went away without an answer, path is still set
// and is freed here.
void question_gone(Widget, XtPointer data, XtPointer)
{
    Question* q = static_cast<Question*>(data);
    free(q->path);
    delete q;
}

// prompt_answer receives only the text and a number, so the function to call is kept here. There
// is room for one: a later xq_builder_ask replaces it.
void (*g_answer)(const char*) = nullptr;

void prompt_answer(const char* text, int)
{
    // A null answer is passed on as an empty string, so the receiver need not test for null.
    if (g_answer != nullptr)
        g_answer(text != nullptr ? text : "");
}

}  // namespace

// Takes over path, which must come from malloc or be null, because it may end in free. The
// callbacks can run long after this returns, so the record lives on the heap and is tied to the
// dialogue's destruction.
void xq_builder_question(const char* text, const char* okLabel, const char* name, void (*ok)(void*, char*),
                         void (*declined)(char*), char* path)
{
    Question* q = new Question{ok, declined, path};
    Widget d = tkQuestionDialogue(bld_dialog_parent(), name != nullptr ? name : "question", "Attention", text,
                                  question_ok, q, question_declined, q);
    if (okLabel != nullptr) {
        XmString s = XmStringCreateLocalized(const_cast<char*>(okLabel));
        XtVaSetValues(d, XmNokLabelString, s, nullptr);
        // The widget has made its own copy of the label.
        XmStringFree(s);
    }
    XtAddCallback(d, XmNdestroyCallback, question_gone, q);
}

void xq_builder_warning(const char* name, const char* text, int help, void (*ok)())
{
    // ok may be null, which makes the warning a plain notice; warning_ok tests for it.
    tkWarningDialogue(bld_dialog_parent(), name, "Attention", text, warning_ok, reinterpret_cast<XtPointer>(ok),
                      destroy_dialog, nullptr, help);
}

void xq_builder_ask(const char* title, int promptNumber, int help, const char* defaultText,
                    void (*answer)(const char*))
{
    g_answer = answer;
    tkPrompt(bld_dialog_parent(), promptNumber, defaultText, prompt_answer, nullptr, nullptr, title, help);
}

void xq_builder_open(int w)
{
    if (w == BLD_WIN_BUILDER && job_build_window != nullptr)
        raise_builder();
    else
        bld_open_subwindow(w);
}

// ---- the Tools and Edit menus over the step list ----------------------------------------------
#define STEP_MENU(name)                                  \
    void name(Widget, XtPointer, XtPointer)              \
    {                                                    \
        xq_install_builder_hooks();                      \
        static_cast<void (*)()>(name)();                 \
    }
// Each line defines an Xt callback with the same name as a step function that takes no arguments,
// and the cast in the macro picks that overload. The hooks are installed first, so the step code
// can bring up its dialogues. A new entry compiles only if a void function of that name without
// parameters is declared.
STEP_MENU(BuildName)
STEP_MENU(BuildNum)
STEP_MENU(BuildAdd)
STEP_MENU(BuildAddFirst)
STEP_MENU(BuildDelete)
STEP_MENU(Build_Dialogue_Clear)
STEP_MENU(BuildNext)
STEP_MENU(BuildPrevious)
STEP_MENU(BuildGet)
STEP_MENU(BuildLast)
