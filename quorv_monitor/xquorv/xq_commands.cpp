// The senders of commands for the selected jobs and machines.
#include "xq_commands.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gui_utils.h"
#include "xq_callbacks.h"
#include "xq_jobs.h"
#include "xq_machines.h"
#include "xq_main_window.h"
#include "xq_print.h"
#include "xq_run.h"
#include "xq_shell_quote.h"
#include "xq_tk.h"
#include "xquorv.h"

namespace {

// Builds shell command lines from the selected jobs or machines and runs them through tkSystem,
// through tkPopen for a window, or through popen when the output is wanted. The job senders take
// each selected position through check_status, append the quoted job id and pass the line to
// run_line. Favor orders go through cmdSendJobCommand, while user-defined commands have their own
// runner. All of them read the global selection, so a callback must load it from the list widget
// before it calls them. Captured lines are gathered by add_string, whose counters are shared by
// the whole file.
int g_capture_fill = 0;   // the fill position of the capture being built
int g_capture_cap = 0;

// Takes two steps: i is a position in the selection, and the number stored there is an index into
// cmd_ProcList. With a selection of {4, 7}, position 1 means cmd_ProcList[7], and the result is
// null if only 7 jobs are listed. Both bounds are tested because the job list can be shorter than
// the selection assumes.
const ProcRecord* selected_proc(int i)
{
    if (cmd_SelectedItems == nullptr || i < 0 || i >= cmd_N_SelectedItems)
        return nullptr;
    int at = cmd_SelectedItems[i];
    return cmd_ProcList != nullptr && at >= 0 && at < cmd_Nprocs ? cmd_ProcList[at] : nullptr;
}

// " 'host.job.step'" (or without the step).
void append_id(std::string* line, const ProcRecord* p, bool with_step)
{
    // Two dots, two ints of at most 11 characters and the terminator need 25 bytes, so the buffer
    // cannot cut an id short.
    char id[64];
    if (with_step)
        snprintf(id, sizeof id, ".%d.%d", p->job_no, p->step_no);
    else
        snprintf(id, sizeof id, ".%d", p->job_no);
    // Host and numbers are quoted together as one shell word: host "nodea", job 12, step 0 gives
    // 'nodea.12.0'.
    xq_shell_append(line, (std::string(p->schedd_host != nullptr ? p->schedd_host : "") + id).c_str());
}

// Without capture the result is always null. With capture, null means either that popen failed or
// that the command printed nothing, so a caller cannot tell the two apart.
char** run_line(const std::string& line, int capture)
{
    xquorv_dprintf(XQ_D_FULLDEBUG, 0, "The command to be called is %s\n", line.c_str());
    if (!capture) {
        tkSystem(line.c_str(), nullptr);
        return nullptr;
    }
    FILE* p = popen(line.c_str(), "r");
    if (p == nullptr) {
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 118, "2539-002 %s was not executed.\n", line.c_str());
        return nullptr;
    }
    char** list = nullptr;
    g_capture_fill = 0;
    g_capture_cap = 0;
    // fgets takes at most 80 characters at a time, so a line of 100 characters becomes two list
    // entries. The newline stays at the end of the entry that completes a line.
    char piece[81];
    while (fgets(piece, sizeof piece, p) != nullptr)
        add_string(&list, format_line("%s", piece));
    pclose(p);
    return list;
}

void no_valid_jobs()
{
    xquorv_dprintf(XQ_MSG, 0, catd, 33, 191, "2539-083 No valid jobs selected.  Command not sent\n");
}

// Reads the record directly, so p must not be null; check_status tests that before it gets here.
void deny(int number, const char* text, const ProcRecord* p)
{
    xquorv_dprintf(XQ_MSG, 0, catd, 33, number, text, p->schedd_host, static_cast<long>(p->job_no),
                   static_cast<long>(p->step_no));
}

}  // namespace

// Appends to a list that stays null-terminated, and takes over the string. The fill counters are
// global, so only one list can be built at a time; passing a null list starts a new one and resets
// them.
int add_string(char*** list, char* string)
{
    if (*list == nullptr) {
        g_capture_fill = 0;
        g_capture_cap = 5;
        *list = static_cast<char**>(calloc(6, sizeof(char*)));
    } else if (g_capture_fill >= g_capture_cap) {
        *list = static_cast<char**>(realloc(*list, (g_capture_cap + 6) * sizeof(char*)));
        // At a capacity of 5 the block grows to 11 pointers and slots 5 to 10 are cleared. The new
        // string takes slot 5, the old terminator, and with the capacity now 10, slot 10 remains
        // as the new one.
        memset(*list + g_capture_cap, 0, 6 * sizeof(char*));
        g_capture_cap += 5;
    }
    (*list)[g_capture_fill++] = string;
    return g_capture_fill;
}

// The text is allocated by vasprintf and belongs to the caller, who frees it or hands it to
// add_string.
char* format_line(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    char* out = nullptr;
    // After a failure vasprintf leaves the pointer undefined, so it is set to null here.
    if (vasprintf(&out, format, ap) < 0)
        out = nullptr;
    va_end(ap);
    return out;
}

// A null name or list counts as not found, and null entries are passed over.
int name_in_list(const char* name, char** list, int count)
{
    for (int i = 0; name != nullptr && list != nullptr && i < count; i++)
        if (list[i] != nullptr && strcmp(name, list[i]) == 0)
            return 1;
    return 0;
}

// Kind 1 asks for ownership, 2 for a job not in system hold, 4 for an administrator of its class
// and 8 for one of its group. Kinds 1 and 2 print their own refusal, while 4 and 8 refuse silently
// so that check_status can try several and print one message.
int cmdJobAccess(const ProcRecord* p, int kind)
{
    if (p == nullptr) {
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 161, "2539-051 Access to this job is denied.\n");
        return 0;
    }
    // An administrator passes whatever the kind, even for a job in system hold.
    if (this_user.administrator)
        return 1;
    switch (kind) {
    case 1:
        if (p->owner != nullptr && this_user.user_name != nullptr && strcmp(p->owner, this_user.user_name) == 0)
            return 1;
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 162, "2539-052 You do not own Job %1$ld.%2$ld.  Access to this job denied.\n",
                       static_cast<long>(p->job_no), static_cast<long>(p->step_no));
        return 0;
    case 2:
        if (!(p->flags & PROC_FLAG_SYSTEM_HOLD))
            return 1;
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 163, "2539-053 Job %1$ld.%2$ld: in System Hold.  Access to this job denied.\n",
                       static_cast<long>(p->job_no), static_cast<long>(p->step_no));
        return 0;
    case 4: return this_user.class_admin && name_in_list(p->step_class, this_user.admin_classes, this_user.admin_class_count);
    case 8: return this_user.group_admin && name_in_list(p->group, this_user.admin_groups, this_user.admin_group_count);
    default: return 1;
    }
}

// Decides whether the job at a position of the selection may be used. Mode 1 needs the owner, 2 an
// administrator, 3 a class or group administrator or the owner, 4 a class or group administrator.
// A result of 1 also guarantees that selected_proc finds a record there, which the senders rely
// on.
int check_status(int mode, int index)
{
    const ProcRecord* p = selected_proc(index);
    if (p == nullptr)
        return 0;
    switch (mode) {
    case 1: return cmdJobAccess(p, 1);
    case 2:
        if (this_user.administrator)
            return 1;
        deny(188, "2539-080 You are not a Quorvane Administrator.\n\tYou cannot access Job %s.%d.%d.\n", p);
        return 0;
    case 3:
        // Ownership is tried last because its refusal prints a message, which would be wrong for a
        // job then granted through its class or group.
        if (cmdJobAccess(p, 4) || cmdJobAccess(p, 8) || cmdJobAccess(p, 1))
            return 1;
        deny(189, "2539-081 You do not have the needed admin privileges and you do not own this job.\n\tYou cannot access Job %s.%d.%d.\n",
             p);
        return 0;
    case 4:
        if (cmdJobAccess(p, 4) || cmdJobAccess(p, 8))
            return 1;
        deny(190, "2539-082 You do not have the needed admin privileges.\n\tYou cannot access Job %1$s.%2$ld.%3$ld.\n", p);
        return 0;
    default: return 0;
    }
}

// Puts all permitted jobs on a single command line. With use_selection 0 the text is sent without
// ids and mode plays no part.
char** cmdSendJobCommand(const char* text, int use_selection, int need_jobs, int capture, int mode)
{
    std::string line = std::string(text) + X_option;
    int added = 0;
    for (int i = 0; use_selection && i < cmd_N_SelectedItems; i++)
        if (check_status(mode, i)) {
            append_id(&line, selected_proc(i), true);
            added++;
        }
    // Counts the jobs that passed, not those selected, so a selection refused as a whole sends
    // nothing.
    if (need_jobs && added == 0) {
        no_valid_jobs();
        return nullptr;
    }
    return run_line(line, capture);
}

namespace {

// Runs one command per permitted job. Unlike cmdSendJobCommand it tests the selection before the
// access checks, so when each job is refused only the refusals are printed.
char** one_by_one(const char* text, int use_selection, int need_jobs, int capture, int mode, bool full)
{
    if (need_jobs && cmd_N_SelectedItems == 0) {
        no_valid_jobs();
        return nullptr;
    }
    char** last = nullptr;
    for (int i = 0; use_selection && i < cmd_N_SelectedItems; i++) {
        if (!check_status(mode, i))
            continue;
        // The full form adds X_option and the step number, as in 'nodea.12.0'; the short form has
        // neither and names 'nodea.12'.
        std::string line = std::string(text) + (full ? X_option : std::string());
        append_id(&line, selected_proc(i), full);
        // Only the output of the last command is returned, so the earlier capture is released
        // before it is replaced.
        free_strings(last);
        last = run_line(line, capture);
    }
    return last;
}

}  // namespace

char** cmdSendJob1by1Command(const char* text, int use_selection, int need_jobs, int capture, int mode)
{
    return one_by_one(text, use_selection, need_jobs, capture, mode, true);
}

char** cmdSendJob1by1(const char* text, int use_selection, int need_jobs, int capture, int mode)
{
    return one_by_one(text, use_selection, need_jobs, capture, mode, false);
}

// ---- favor orders ----

void cmdJobOrderUser(const char* users, int kind)
{
    // This test is the one that counts: the sender below is called without the selection, so it
    // never applies mode 2.
    if (!Is_Gyrfal_Administrator) {
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 166, "2539-057 Only the Quorvane administrator may order users.\n");
        return;
    }
    std::string line = "qvfavoruser -q ";
    if (kind == 0) {
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 95, "Favoring users: %s\n", users);
    } else if (kind == 1) {
        line += "-u ";
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 96, "Removing favor from users: %s\n", users);
    } else {
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 165, "2539-055 Unrecognized ORDER type %1$ld.  No action taken\n",
                       static_cast<long>(kind));
        return;
    }
    // Quotes the names word by word, so that several users typed in one text stay separate
    // arguments.
    line += xq_shell_quote_words(users);
    cmdSendJobCommand(line.c_str(), 0, 0, 0, 2);
}

namespace {

// Carries the kind from the menu callback to JobOrderUserCb, because the prompt hands back only
// the text and an int.
int g_order_kind = 0;

void refresh_jobs(XtPointer, XtIntervalId*)
{
    JobRefresh(nullptr, nullptr, nullptr);
}

// The order runs in the background, so an immediate refresh could still show the old state. The
// timer fires once, and without an application context no refresh is planned.
void refresh_jobs_later()
{
    if (AppContext != nullptr)
        XtAppAddTimeOut(AppContext, 1000, refresh_jobs, nullptr);
}

}  // namespace

void JobOrderUser(Widget, XtPointer data, XtPointer)
{
    // Tested before the prompt opens, so that a user without the right is not asked for names
    // first.
    if (!Is_Gyrfal_Administrator) {
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 136, "2539-020 Only the Quorvane administrator may order users\n");
        return;
    }
    // The pointer is converted through long, which has its width on the usual Unix systems, before
    // it is narrowed to int.
    g_order_kind = static_cast<int>(reinterpret_cast<long>(data));
    tkPrompt(main_window, 77, "", JobOrderUserCb, nullptr, nullptr, xq_catgets(catd, 34, 56, "Order by User"), 89);
}

// Runs when the prompt is answered; an empty answer sends no command and plans no refresh.
void JobOrderUserCb(const char* text, int)
{
    if (text == nullptr || *text == '\0') {
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 135, "No user specified.  Order user not performed\n");
        return;
    }
    cmdJobOrderUser(text, g_order_kind);
    refresh_jobs_later();
}

// An empty selection returns without a message, even before the administrator test.
void cmdJobOrderProc(int kind)
{
    if (cmd_N_SelectedItems == 0)
        return;
    if (!Is_Gyrfal_Administrator) {
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 164, "2539 -054 Only the Quorvane administrator may order jobs.\n");
        return;
    }
    std::string line = "qvfavorjob -q ";
    if (kind == 0) {
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 92, "Favoring jobs:\n");
    } else if (kind == 1) {
        line += "-u ";
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 93, "Removing favor from jobs:\n");
    } else {
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 165, "2539-055 Unrecognized ORDER type %1$ld.  No action taken\n",
                       static_cast<long>(kind));
        return;
    }
    // The ids follow the options as words of their own.
    line.pop_back();
    // append_id brings its own leading space, which is why the trailing one was dropped above.
    cmdSendJobCommand(line.c_str(), 1, 1, 0, 2);
    for (int i = 0; i < cmd_N_SelectedItems; i++)
        if (const ProcRecord* p = selected_proc(i))
            xquorv_dprintf(XQ_MSG, 0, catd, 33, 94, "   Job %1$s.%2$ld.%3$ld\n", p->schedd_host,
                           static_cast<long>(p->job_no), static_cast<long>(p->step_no));
}

void JobOrderProc(Widget, XtPointer data, XtPointer)
{
    // Reads the selection from the list at the moment of the click; without a job list the
    // previous selection stays in force.
    if (job_status != nullptr)
        tkGetSelectedItems(job_status, cmd_ProcStrings);
    cmdJobOrderProc(static_cast<int>(reinterpret_cast<long>(data)));
    refresh_jobs_later();
}

// ---- user-defined commands ----

namespace {

// The suffix of an output value; machines: an empty value acts like "stdout".
std::string output_suffix(const char* output)
{
    std::string o = output != nullptr ? output : "";
    if (o.empty() || o == "stdout")
        return "";
    // Not shell text but a mark that run_user_command recognizes, sending the command to a window
    // instead of adding a redirection.
    if (o == "window")
        return "window";
    if (o == "none")
        return ">/dev/null ";
    return "> " + o + " ";
}

// The shell applies redirections from left to right. With "> /tmp/out " after "2>&1", standard
// output goes to the file while error output stays on the command's original output.
void run_user_command(std::string line, const std::string& suffix)
{
    line += " 2>&1 ";
    bool window = strcasecmp(suffix.c_str(), "window") == 0;
    if (!suffix.empty() && !window)
        line += suffix;
    xquorv_dprintf(XQ_D_FULLDEBUG, 0, "The command to be called is %s\n", line.c_str());
    if (window)
        tkPopen(line.c_str());
    else
        tkSystem(line.c_str(), nullptr);
}

// Guards the n - 1 index into the option tables, so it must come before either table is read.
bool option_number(int n)
{
    if (n >= 1 && n <= XQ_USER_OPTIONS)
        return true;
    xquorv_dprintf(XQ_MSG, 0, catd, 33, 137, "2539-021 Unknown pulldown number: %1$d.\n", n);
    return false;
}

}  // namespace

// With a nonzero parameter the ids of all selected jobs follow the command on one line; otherwise
// it runs as configured and needs no selection.
void cmdUserJobCommand(const char* command, int parameter, const char* suffix)
{
    std::string line = command != nullptr ? command : "";
    if (parameter) {
        if (cmd_N_SelectedItems == 0) {
            xquorv_dprintf(XQ_MSG, 0, catd, 33, 108, "No job is selected.\n");
            return;
        }
        for (int i = 0; i < cmd_N_SelectedItems; i++)
            if (const ProcRecord* p = selected_proc(i))
                append_id(&line, p, true);
    }
    run_user_command(line, suffix != nullptr ? suffix : "");
}

void cmdUserMachineCommand(const char* command, int parameter, const char* suffix)
{
    std::string line = command != nullptr ? command : "";
    if (parameter) {
        if (cmd_N_SelectedItems == 0) {
            xquorv_dprintf(XQ_MSG, 0, catd, 33, 109, "No machine is selected.\n");
            return;
        }
        for (int i = 0; i < cmd_N_SelectedItems; i++) {
            // The selection array serves jobs and machines alike; here its numbers are indexes
            // into cmd_StatusList, so the machine list must be the one last read.
            int at = cmd_SelectedItems[i];
            if (at >= 0 && at < cmd_Nmachines)
                xq_shell_append(&line, cmd_StatusList[at]->name);
        }
    }
    run_user_command(line, suffix != nullptr ? suffix : "");
}

void UserJobDefined(Widget, XtPointer data, XtPointer)
{
    int n = static_cast<int>(reinterpret_cast<long>(data));
    if (!option_number(n))
        return;
    const UserMenuOption& o = app_data.userJob[n - 1];
    if (o.parameter && job_status != nullptr)
        tkGetSelectedItems(job_status, cmd_ProcStrings);
    // The temporary string lives until the call returns, so the pointer from c_str stays valid
    // throughout it.
    cmdUserJobCommand(o.command, o.parameter, output_suffix(o.output).c_str());
}

void UserMachineDefined(Widget, XtPointer data, XtPointer)
{
    int n = static_cast<int>(reinterpret_cast<long>(data));
    if (!option_number(n))
        return;
    const UserMenuOption& o = app_data.userMachine[n - 1];
    if (o.parameter && machine_status != nullptr)
        tkGetSelectedItems(machine_status, cmd_StatusStrings);
    cmdUserMachineCommand(o.command, o.parameter, output_suffix(o.output).c_str());
}
