// The Admin entries that control the daemons of the selected machines: one row per control
// code (its question and the text after "qvctl -h <machine>"), Start through the master
// program (a remote shell for other machines), the class window's commands, capture, start
// and stop of all machines, Move Spool and the configuration task guide.
#include "xq_host_admin.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "qvapi/api.h"
#include "qvapi/base/names.h"
#include "qvapi/config_reader.h"
#include "qvapi/machine_query.h"
#include "xq_callbacks.h"
#include "xq_machine_objects.h"
#include "xq_machines.h"
#include "xq_main_window.h"
#include "xq_print.h"
#include "xq_run.h"
#include "xq_shell_quote.h"
#include "xq_tk.h"
#include "xquorv.h"

namespace {

// Ties a menu entry's control code to its confirmation question and its command text. Rows are
// found by code through row_of, not by position, so their order is free.
struct ControlRow {
    int code;
    int question;           // set 34; 0 without a question
    const char* question_text;
    const char* command;    // after "qvctl -h <machine>"; nullptr for Start
};

// Codes 115 and 116 repeat the command text of 17 and 19, but hostReallyControl adds class names
// to them. They and 38 carry no question because their input comes from a window or prompt of its
// own. Code 69 has no command because cmdHostControl hands it to start_master.
const ControlRow kControls[] = {
    {69, 11, "START Quorvane on the selected machines. Are you sure? ", nullptr},
    {119, 130, "START Quorvane DRAINED on the selected machines. Are you sure? ", " start drained"},
    {76, 12, "STOP Quorvane on the selected machines. Are you sure? ", " stop"},
    {74, 13, "RECONFIG Quorvane on the selected machines. Are you sure? ", " reconfig"},
    {75, 14, "RECYCLE Quorvane on the selected machines. Are you sure? ", " recycle"},
    {70, 15, "DRAIN Quorvane on the selected machines. Are you sure? ", " drain"},
    {16, 16, "DRAIN Quorvane Schedd on the selected machines. Are you sure? ", " drain schedd"},
    {17, 17, "DRAIN Quorvane Startd on the selected machines. Are you sure? ", " drain startd"},
    {115, 0, nullptr, " drain startd"},
    {72, 18, "FLUSH Quorvane on the selected machines. Are you sure? ", " flush"},
    {85, 19, "SUSPEND All Jobs on the selected machines. Are you sure? ", " suspend"},
    {82, 20, "RESUME Execution on the selected machines. Are you sure? ", " resume"},
    {18, 21, "RESUME Schedd on the selected machines. Are you sure? ", " resume schedd"},
    {19, 22, "RESUME Startd on the selected machines. Are you sure? ", " resume startd"},
    {116, 0, nullptr, " resume startd"},
    {38, 0, nullptr, " capture"},
};

const ControlRow* row_of(int code)
{
    for (const ControlRow& r : kControls)
        if (r.code == code)
            return &r;
    return nullptr;
}

Widget parent_widget()
{
    return main_window != nullptr ? main_window : toplevel;
}

// Copies the list widget's current selection into the shared cmd_ variables that the commands
// below work from. While the list does not exist, those variables keep their former contents.
void pick_machines()
{
    if (machine_status != nullptr)
        tkGetSelectedItems(machine_status, cmd_StatusStrings);
}

// Goes through two tables: i picks an entry of cmd_SelectedItems, and that entry is a row of
// cmd_StatusList. With selected items {4, 7}, i = 1 gives the name in row 7. A missing table or an
// index out of range gives nullptr, which callers must test for.
const char* selected_machine(int i)
{
    if (cmd_SelectedItems == nullptr || i < 0 || i >= cmd_N_SelectedItems)
        return nullptr;
    int at = cmd_SelectedItems[i];
    return cmd_StatusList != nullptr && at >= 0 && at < cmd_Nmachines ? cmd_StatusList[at]->name : nullptr;
}

XtIntervalId g_refresh = 0;

void refresh_fired(XtPointer, XtIntervalId*)
{
    // Xt timeouts fire once, so the id is dead by now. Clearing it lets refresh_later schedule the
    // next refresh.
    g_refresh = 0;
    HostRefresh(nullptr, nullptr, nullptr);
}

// Waits 5000 ms before rereading the machine list. A nonzero g_refresh means a timer is already
// running, so several commands in quick succession share one refresh.
void refresh_later()
{
    if (g_refresh == 0 && AppContext != nullptr)
        g_refresh = XtAppAddTimeOut(AppContext, 5000, refresh_fired, nullptr);
}

void run(const std::string& line)
{
    xquorv_dprintf(XQ_D_FULLDEBUG, 0, "The command to be called is %s\n", line.c_str());
    tkSystem(line.c_str(), nullptr);
}

// Prints the refusal itself, so callers only need to stop when it returns false.
bool administrator()
{
    if (Is_Gyrfal_Administrator)
        return true;
    xquorv_dprintf(XQ_MSG, 0, catd, 33, 168,
                   "2539-059 Only the Quorvane administrator may issue Quorvane control commands\n");
    return false;
}

// The remote shell qvctl uses: QV_RSH_COMMAND, "rsh" when unset or "default".
std::string remote_shell()
{
    string rsh = ConfigReader::process().get("QV_RSH_COMMAND", "default");
    if (rsh.empty() || rsh == "default")
        return "rsh";
    return rsh.data();
}

// Starts the master directly on the local machine and through the remote shell elsewhere. A
// missing program name in the configuration ends the call with a message before any command is
// built.
void start_master(const char* machine)
{
    const char* master = config_info.master_program;
    if (master == nullptr || *master == '\0') {
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 169,
                       "2539-060 Can not find name of executable for Quorv_master in config file.\n");
        return;
    }
    std::string line;
    // Host names do not depend on letter case, so the comparison ignores it. A differently spelled
    // local name would otherwise go through the remote shell.
    if (strcasecmp(machine, qv_local_hostname()) == 0) {
        line = xq_shell_quote(master);
    } else {
        line = xq_shell_quote(remote_shell().c_str());
        xq_shell_append(&line, machine);
        // The -n option gives the remote shell /dev/null as its input, so it does not read from
        // the input of this program.
        line += " -n";
        xq_shell_append(&line, master);
    }
    run(line);
    xquorv_dprintf(XQ_MSG, 0, catd, 33, 97, "Restarting Quorvane on %s\n", machine);
}

// The question's callback gets no code from its caller, so HostControl leaves it here before
// opening the dialog.
int g_pending_code = 0;   // the code whose question is open

void control_yes(Widget w, XtPointer, XtPointer)
{
    hostReallyControl(w, g_pending_code, nullptr);
}

std::string g_spool_dir;       // the directory given last
std::string g_spool_command;   // the Move Spool command waiting for its answer

void move_spool_yes(Widget, XtPointer, XtPointer)
{
    if (!g_spool_command.empty())
        run(g_spool_command);
    // Cleared once used, so a repeated answer finds nothing to run.
    g_spool_command.clear();
}

void start_all_yes(Widget, XtPointer, XtPointer)
{
    run("qvctl -g start");
    xquorv_dprintf(XQ_MSG, 0, catd, 33, 78, "Restarting Quorvane on all Machines.\n");
}

void stop_all_yes(Widget, XtPointer, XtPointer)
{
    run("qvctl -g stop");
    xquorv_dprintf(XQ_MSG, 0, catd, 33, 39, "Stopping Quorvane on all Machines.\n");
}

}  // namespace

void cmdHostControl(int code, const char* text)
{
    const char* t = text != nullptr ? text : "";
    if (cmd_N_SelectedItems > 0) {
        for (int i = 0; i < cmd_N_SelectedItems; i++) {
            const char* machine = selected_machine(i);
            if (machine == nullptr)
                continue;
            // Tested inside the loop but left with break, so a user without the right gets one
            // refusal and not one for each selected machine.
            if (!administrator())
                break;
            xquorv_dprintf(XQ_D_FULLDEBUG, 0, "host = %s OfficialHostname = %s\n", machine, qv_local_hostname());
            if (code == 69) {
                start_master(machine);
            } else {
                std::string line = "qvctl -h";
                xq_shell_append(&line, machine);
                run(line + t);
            }
        }
    } else if (administrator()) {
        // Reached without a selection, as when code 74 comes from HostControl: the line is then
        // "qvctl reconfig" with no -h option.
        run(std::string("qvctl") + t);
    }
    // After a start, reconfig or recycle the configuration in memory may be out of date. It is
    // read first, and the parameters taken from it are set up afterwards.
    if (code == 69 || code == 74 || code == 75) {
        config("xquorv", 0);
        init_params();
        xq_get_builder_config(MyUserName.c_str());
    }
    refresh_later();
}

// Turns a code into the text that follows the machine name, adding the caller's text for three
// codes. Code 115 with "small large" gives " drain startd" and the two class names, each quoted as
// its own word, while the capture text for 38 is appended as a single argument. Code 69 leaves the
// text empty.
void hostReallyControl(Widget, int code, const char* text)
{
    const ControlRow* r = row_of(code);
    std::string command;
    if (r != nullptr && r->command != nullptr) {
        command = r->command;
        if (code == 38)
            xq_shell_append(&command, text);
        else if (code == 115 || code == 116)
            command += " " + xq_shell_quote_words(text);
    }
    cmdHostControl(code, command.c_str());
}

void HostControl(Widget w, XtPointer data, XtPointer)
{
    int code = static_cast<int>(reinterpret_cast<long>(data));
    pick_machines();
    // Code 74 alone may go on without a selection, and then needs no confirmation either, since
    // the question below is asked only when machines are selected.
    if (cmd_N_SelectedItems <= 0 && code != 74) {
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 139, "2539-025 No host is selected.\n");
        return;
    }
    const ControlRow* r = row_of(code);
    if (cmd_N_SelectedItems > 0 && app_data.prompt) {
        // With prompting on, a code that has no question does nothing here. Codes 38, 115 and 116
        // reach hostReallyControl by other ways.
        if (r == nullptr || r->question == 0)
            return;
        g_pending_code = code;
        tkQuestionDialogue(parent_widget(), "verify", xq_catgets(catd, 34, 68, "Admin"),
                           xq_catgets(catd, 34, r->question, r->question_text), control_yes, nullptr, nullptr,
                           nullptr);
        return;
    }
    hostReallyControl(w, code, nullptr);
}

void HostControlClass(Widget w, XtPointer data, XtPointer)
{
    int code = static_cast<int>(reinterpret_cast<long>(data));
    pick_machines();
    if (cmd_N_SelectedItems <= 0) {
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 139, "2539-025 No host is selected.\n");
        return;
    }
    tkSelectClass(w, code == 116 ? 't' : 's');
}

// Gathers the class names of all selected machines into one list, which xq_GetClasses extends
// through list, count and capacity. A machine that fails is reported and passed over, so the list
// can hold names even when the result is not 0.
int cmdClassSelection(int code, int* count, char*** list)
{
    int result = 0, capacity = 0;
    *count = 0;
    *list = nullptr;
    char mode = code == 116 ? 't' : 's';
    for (int i = 0; i < cmd_N_SelectedItems; i++) {
        const char* machine = selected_machine(i);
        if (machine == nullptr)
            continue;
        // One query per machine: the request of one machine alone.
        QV_element* q = qv_query(MACHINES);
        // rc starts at -1 so that a query that returns no machine object counts as a failure even
        // when err stays 0. Only xq_GetClasses can set it to 0.
        int got = 0, err = 0, rc = -1;
        if (q == nullptr) {
            err = -1;
        } else {
            char* names[] = {const_cast<char*>(machine), nullptr};
            if (int e = qv_set_request(q, QUERY_HOST, names, 0)) {
                xquorv_dprintf(XQ_D_FULLDEBUG, 0, "qv_set_request error is %1$ld.\n", static_cast<long>(e));
                err = e;
            } else {
                QV_element* m = qv_get_objs(q, QV_CM, CM_connected, &got, &err);
                if (err != 0)
                    xquorv_dprintf(XQ_D_FULLDEBUG, 0, "qv_get_objs error is %1$ld.\n", static_cast<long>(err));
                const QvMachineStatus* st = m != nullptr ? qv_machine_status(m) : nullptr;
                if (err == 0 && st != nullptr)
                    rc = xq_GetClasses(st, machine, mode, list, count, &capacity);
            }
        }
        if (err != 0 || rc != 0) {
            xquorv_dprintf(XQ_MSG, 0, catd, 33, 171, "2539-063 Could not get class information for %s.\n", machine);
            result = err != 0 ? err : rc;
        }
        // The objects are released before the query element they were fetched through. This also
        // runs after a failed request, so no path through the loop leaves the query behind.
        if (q != nullptr) {
            qv_free_objs(q);
            qv_deallocate(q);
        }
    }
    if (*list != nullptr) {
        // Makes room for the terminator when the array is full: with 8 names and a capacity of 8
        // it grows to 9 pointers and slot 8 becomes null. If no array was allocated, *list stays
        // nullptr and the caller has only *count to go by.
        if (*count >= capacity) {
            *list = static_cast<char**>(realloc(*list, (static_cast<size_t>(*count) + 1) * sizeof(char*)));
        }
        (*list)[*count] = nullptr;
    }
    return result;
}

void HostCapture(Widget, XtPointer, XtPointer)
{
    pick_machines();
    if (cmd_N_SelectedItems <= 0) {
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 150, "2539-036 No host selected for Capture\n");
        return;
    }
    tkPrompt(parent_widget(), 149, "", HostCaptureCb, nullptr, nullptr,
             xq_catgets(catd, 34, 61, "Capture Account Data"), 150);
}

// Goes straight to hostReallyControl, so capture asks for no confirmation beyond its own prompt. A
// null answer is turned into an empty text.
void HostCaptureCb(const char* text, int)
{
    hostReallyControl(nullptr, 38, text != nullptr ? text : "");
}

// Asks whatever app_data.prompt says and needs no selection, because the command addresses all
// machines.
void HostStartAll(Widget, XtPointer, XtPointer)
{
    tkQuestionDialogue(parent_widget(), "verify", xq_catgets(catd, 34, 68, "Admin"),
                       xq_catgets(catd, 34, 23, "Start ALL machines. Are you sure?"), start_all_yes, nullptr, nullptr,
                       nullptr);
}

void HostStopAll(Widget, XtPointer, XtPointer)
{
    tkQuestionDialogue(parent_widget(), "verify", xq_catgets(catd, 34, 68, "Admin"),
                       xq_catgets(catd, 34, 24, "Stop ALL machines. Are you sure?"), stop_all_yes, nullptr, nullptr,
                       nullptr);
}

void HostMoveSpool(Widget, XtPointer, XtPointer)
{
    pick_machines();
    if (cmd_N_SelectedItems <= 0) {
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 334,
                       "A schedd host was not selected in the Machines window when trying to run the Move Spool "
                       "command.\n");
        return;
    }
    // The command takes a single -h host, so a multiple selection is refused before the user is
    // asked for a directory.
    if (cmd_N_SelectedItems > 1) {
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 335,
                       "Multiple schedd hosts cannot be selected in the Machines window when trying to run the Move "
                       "Spool command.\n");
        return;
    }
    std::string dflt = g_spool_dir;
    if (dflt.empty()) {
        char* cwd = getcwd(nullptr, 0);
        dflt = cwd != nullptr ? cwd : "";
        free(cwd);
    }
    tkPrompt(parent_widget(), 321, dflt.c_str(), HostMoveSpoolCb, nullptr, nullptr,
             xq_catgets(catd, 34, 177, "Move Spool"), 320);
}

// Checks the selection again, since it may have changed while the prompt was open. Nothing is
// written to command or host before that test, so after false the caller's strings are as they
// were.
bool cmdSetMoveSpool(const char* directory, std::string* command, std::string* host)
{
    const char* machine = cmd_N_SelectedItems == 1 ? selected_machine(0) : nullptr;
    if (machine == nullptr)
        return false;
    *host = machine;
    *command = "qvmovespool -h";
    xq_shell_append(command, machine);
    *command += " -d";
    xq_shell_append(command, directory);
    // Remembered as soon as the command is built, so the directory is proposed again even if the
    // question that follows is answered with no.
    g_spool_dir = directory != nullptr ? directory : "";
    return true;
}

void HostMoveSpoolCb(const char* directory, int)
{
    std::string host;
    // The command goes into g_spool_command and not into a local variable, because it has to
    // survive until move_spool_yes runs after this function has returned.
    if (!cmdSetMoveSpool(directory != nullptr ? directory : "", &g_spool_command, &host))
        return;
    std::string text = xq_catgets(catd, 34, 178, "Moving the job spool records to %1$s. Are you sure?");
    // The dialog takes finished text, so the host is put in by hand in place of the four
    // characters "%1$s". A translated message without that marker is shown unchanged.
    size_t at = text.find("%1$s");
    if (at != std::string::npos)
        text.replace(at, 4, host);
    tkQuestionDialogue(parent_widget(), "verify", xq_catgets(catd, 34, 177, "Move Spool"), text.c_str(), move_spool_yes,
                       nullptr, nullptr, nullptr);
}

void StartTG(Widget, XtPointer, XtPointer)
{
    run("qvtg");
}
