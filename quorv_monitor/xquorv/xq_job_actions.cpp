// The job actions: each entry is one row; the flow is selection check, question, value
// prompt, command through the senders, refresh.
#include "xq_job_actions.h"

#include <Xm/Xm.h>

#include <cstring>
#include <string>

#include "qvapi/base/version.h"
#include "xq_callbacks.h"
#include "xq_commands.h"
#include "xq_jobs.h"
#include "xq_main_window.h"
#include "xq_print.h"
#include "xq_shell_quote.h"
#include "xq_tk.h"
#include "xquorv.h"

namespace {

// Picks the sender in send(): ALL hands the command to cmdSendJobCommand, EACH to
// cmdSendJob1by1Command.
enum Sender { ALL, EACH };
// Picks the verify callback of the value prompt. Both digit forms share tkDgto and differ in its
// client data, 1 for SIGNED_DIGITS and 0 for DIGITS.
enum Check { NO_CHECK, DIGITS, SIGNED_DIGITS, ASCII };
enum Value { PLAIN, PRIORITY, PARENTHESISED };

// The rows and the two macros fill this by position, so a new or moved field has to be changed in
// all of them. Rows need static storage: g_pending and the question's callback data keep their
// addresses after start() has returned.
struct JobAction {
    const char* entry;
    int confirm_title;           // set 34; 0 without a question
    const char* confirm_title_text;
    int confirm_text;
    const char* confirm_text_text;
    int prompt_title;            // set 34; 0 without a value prompt
    const char* prompt_title_text;
    int prompt;                  // set 35
    int help;
    Check check;
    Value value;
    // May be null in a PRIORITY row, where with_value() takes the whole command from
    // xq_priority_command(). Any other row needs a text here.
    const char* command;
    Sender sender;
    // Passed unchanged as the last argument of either sender.
    int mode;
    bool only_one;               // with the question: one step at most (2539-199)
};

const JobAction kCancel = {"Cancel", 66, "Cancel Job", 7, "Cancel selected jobs. Are you sure?", 0, nullptr, 0, 0,
                           NO_CHECK, PLAIN, "qvcancel ", ALL, 3, false};
// The one row with both a question and a value prompt: yes() leads to the prompt, and the prompt's
// value leads to the command.
const JobAction kPriority = {"Priority", 65, "Actions", 6, "Change priority on selected jobs?", 51, "Priority", 73, 85,
                             SIGNED_DIGITS, PRIORITY, nullptr, ALL, 1, false};
// JobHold() uses its client data as the index here, so the order Hold, Syshold, Release is fixed
// by whoever registers the callback.
const JobAction kHolds[] = {
    {"Hold", 67, "Hold", 8, "Place selected jobs in HOLD.  Are you sure?", 0, nullptr, 0, 0, NO_CHECK, PLAIN,
     "qvhold ", ALL, 3, false},
    {"Syshold", 67, "Hold", 9, "Place selected jobs in System HOLD.  Are you sure?", 0, nullptr, 0, 0, NO_CHECK, PLAIN,
     "qvhold -s", ALL, 2, false},
    {"Release", 67, "Hold", 10, "Release selected jobs from HOLD.  Are you sure?", 0, nullptr, 0, 0, NO_CHECK, PLAIN,
     "qvhold -r", ALL, 3, false},
};

// A row that asks no question but prompts for a value. The command text must end where the quoted
// value can follow directly: after a blank for an option, after "=" for a keyword.
#define MODIFY(entry, title_no, title, prompt_no, help, check, command, value) \
    {entry, 0, nullptr, 0, nullptr, title_no, title, prompt_no, help, check, value, command, EACH, 1, false}

const JobAction kModCpus = MODIFY("Consumable Cpus", 113, "Consumable Cpus", 231, 232, DIGITS, "qvmodify -c ", PLAIN);
const JobAction kModMemory =
    MODIFY("Consumable Memory", 114, "Consumable Memory", 233, 234, DIGITS, "qvmodify -m ", PLAIN);
const JobAction kModClass = MODIFY("Class", 127, "Class Name", 250, 251, ASCII, "qvmodify -C ", PLAIN);
const JobAction kModAccount = MODIFY("Account", 128, "Account Number", 252, 253, ASCII, "qvmodify -a ", PLAIN);
const JobAction kModMvSize =
    MODIFY("Meshvale Size", 159, "Modify Meshvale Size", 281, 282, ASCII, "qvmodify -k mv_size=", PLAIN);
const JobAction kModMvShape =
    MODIFY("Meshvale Shape", 160, "Modify Meshvale Shape", 283, 284, ASCII, "qvmodify -k mv_shape=", PLAIN);
const JobAction kModMvConnection = MODIFY("Meshvale Connection", 161, "Modify Meshvale Connection", 285, 286, ASCII,
                                          "qvmodify -k mv_connection=", PLAIN);
const JobAction kModMvRotate =
    MODIFY("Meshvale Rotate", 162, "Modify Meshvale Rotate", 287, 288, ASCII, "qvmodify -k mv_rotate=", PLAIN);
const JobAction kModMvPartition = MODIFY("Meshvale Partition", 163, "Modify Meshvale Partition", 289, 290, ASCII,
                                         "qvmodify -k mv_partition=", PLAIN);
// The parentheses are added by with_value() inside the quoted word, since a shell would otherwise
// interpret them: the input a==1 becomes (a==1) before quoting.
const JobAction kModMvRequirement = MODIFY("Meshvale Requirement", 179, "Modify Meshvale Requirement", 292, 307, ASCII,
                                           "qvmodify -k mv_requirements=", PARENTHESISED);
const JobAction kModExtWC = MODIFY("Extend Wall Clock", 129, "Extendd Wallclock limits", 254, 255, SIGNED_DIGITS,
                                   "qvmodify -W ", PLAIN);
const JobAction kModQSysprio =
    MODIFY("Modify Job Priority", 140, "Modify Job Priority", 261, 260, SIGNED_DIGITS, "qvmodify -s ", PLAIN);
// Neither question nor prompt, so start() goes through after_question() straight to send().
const JobAction kUnbind = {"Unbind", 0, nullptr, 0, nullptr, 0, nullptr, 0, 0, NO_CHECK, PLAIN, "qvbind -r ", ALL, 1,
                           false};

// A row with a question and no value; the command text is sent as it stands.
#define PREEMPT(kind, text_no, text, command, sender, one) \
    {kind, 125, "Control Preemption", text_no, text, 0, nullptr, 0, 0, NO_CHECK, PLAIN, command, sender, 2, one}

// Ties the client data of a menu entry to its row. JobModify() searches for the number, so gaps
// such as 7 to 9 do no harm, but a number must not occur twice because the first match wins.
struct ModifyKind {
    int kind;
    JobAction row;
};
// Kinds 3 and 5, and likewise 4 and 6, show the same question but send different commands.
const ModifyKind kModify[] = {
    {1, PREEMPT("Preempt", 118, "Preempt selected jobs.  Are you sure?", "qvpreempt ", EACH, false)},
    {2, PREEMPT("Resume", 119, "Resume selected preempted jobs.  Are you sure?", "qvpreempt -r", EACH, false)},
    {3, PREEMPT("Prevent Preempt", 120, "Prevent preemption of selected job.  Are you sure?", "qvmodify -x99", ALL,
                true)},
    {4, PREEMPT("Allow Preempt", 131, "Undo prevent preemption of selected job.  Are you sure?", "qvmodify -x 1", ALL,
                true)},
    {5, PREEMPT("Prevent Preempt", 120, "Prevent preemption of selected job.  Are you sure?",
                "qvmodify -p nopreempt", ALL, true)},
    {6, PREEMPT("Allow Preempt", 131, "Undo prevent preemption of selected job.  Are you sure?",
                "qvmodify -p preempt", ALL, true)},
    {10, PREEMPT("Suspend", 135, "Preempt selected jobs using suspend.  Are you sure?", "qvpreempt -m su", EACH, false)},
    {11, PREEMPT("Vacate", 136, "Preempt selected jobs using vacate.  Are you sure?", "qvpreempt -m vc", EACH, false)},
    {12, PREEMPT("Remove", 137, "Preempt selected jobs using remove.  Are you sure?", "qvpreempt -m rm", EACH, false)},
    {13, PREEMPT("System Hold", 138, "Preempt selected jobs using system hold.  Are you sure?", "qvpreempt -m sh",
                 EACH, false)},
    {14, PREEMPT("User Hold", 139, "Preempt selected jobs using user hold.  Are you sure?", "qvpreempt -m uh", EACH,
                 false)},
};

// Set just before tkPrompt() and cleared by xq_job_action_value(). There is one slot, so opening
// another prompt replaces the row that the next value goes to.
const JobAction* g_pending = nullptr;   // the row whose question or prompt is open

Widget parent_widget()
{
    return main_window != nullptr ? main_window : toplevel;
}

void refresh(XtPointer, XtIntervalId*)
{
    JobRefresh(nullptr, nullptr, nullptr);
}

// Waits on an Xt timer instead of refreshing at once, which leaves the command time to take
// effect. Without an application context no refresh is scheduled.
void refresh_after(unsigned long ms)
{
    if (AppContext != nullptr)
        XtAppAddTimeOut(AppContext, ms, refresh, nullptr);
}

// Has to run before need_jobs(), which judges the selection by cmd_N_SelectedItems. Without a list
// widget the earlier selection stays as it was.
void pick_jobs()
{
    if (job_status != nullptr)
        tkGetSelectedItems(job_status, cmd_ProcStrings);
}

bool need_jobs()
{
    if (cmd_N_SelectedItems > 0)
        return true;
    xquorv_dprintf(XQ_MSG, 0, catd, 33, 125, "2539-009 No jobs are selected.\n");
    return false;
}

// The command with its value; the value is one word (quoted).
std::string with_value(const JobAction& a, const char* value)
{
    switch (a.value) {
    case PRIORITY: return xq_priority_command(value);
    case PARENTHESISED: return a.command + xq_shell_quote((std::string("(") + value + ")").c_str());
    default: return a.command + xq_shell_quote(value);
    }
}

// The delayed refresh is scheduled whatever the sender did, as no result is looked at here.
void send(const JobAction& a, const std::string& command)
{
    if (a.sender == ALL)
        cmdSendJobCommand(command.c_str(), 1, 1, 0, a.mode);
    else
        cmdSendJob1by1Command(command.c_str(), 1, 1, 0, a.mode);
    refresh_after(1000);
}

void prompt_handler(const char* text, int)
{
    xq_job_action_value(text);
}

// Second half of start(), entered directly or through yes(). A row without a prompt title is sent
// now; otherwise the command waits for the value.
void after_question(const JobAction& a)
{
    if (a.prompt_title == 0) {
        send(a, a.command);
        return;
    }
    XtCallbackProc verify = nullptr;
    XtPointer verify_data = nullptr;
    if (a.check == DIGITS || a.check == SIGNED_DIGITS) {
        verify = tkDgto;
        verify_data = reinterpret_cast<XtPointer>(a.check == SIGNED_DIGITS ? 1L : 0L);
    } else if (a.check == ASCII) {
        verify = tkAscio;
    }
    // The prompt's handler receives just the text, so the row has to be remembered before the
    // prompt opens.
    g_pending = &a;
    tkPrompt(parent_widget(), a.prompt, "", prompt_handler, verify, verify_data,
             xq_catgets(catd, 34, a.prompt_title, a.prompt_title_text), a.help);
}

void yes(Widget, XtPointer data, XtPointer)
{
    after_question(*static_cast<const JobAction*>(data));
}

// Reads the selection first, so nothing is asked when no job is picked. With app_data.prompt off,
// both the one-job limit and the question are skipped, but a value prompt still appears.
void start(const JobAction& a)
{
    pick_jobs();
    if (!need_jobs())
        return;
    // Tested before the question: with three jobs selected, "Prevent Preempt" ends here with
    // message 2539-199 and no dialogue opens.
    if (a.only_one && app_data.prompt && cmd_N_SelectedItems > 1) {
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 286,
                       "2539-199 More than one job is selected.  Select only one and rerun the command.\n");
        return;
    }
    if (a.confirm_title != 0 && app_data.prompt) {
        // The row's address travels as callback data and comes back in yes(); the const_cast
        // merely fits it to XtPointer, and nothing writes through it.
        tkQuestionDialogue(parent_widget(), "verify", xq_catgets(catd, 34, a.confirm_title, a.confirm_title_text),
                           xq_catgets(catd, 34, a.confirm_text, a.confirm_text_text), yes,
                           const_cast<JobAction*>(&a), nullptr, nullptr);
        return;
    }
    after_question(a);
}

}  // namespace

std::string xq_priority_command(const char* value)
{
    // Null is treated as an empty value and takes the "-p" form. For example, +5 gives "qvprio "
    // and the quoted +5, while 50 gives "qvprio -p " and the quoted 50.
    const char* v = value != nullptr ? value : "";
    std::string line = *v == '+' || *v == '-' ? "qvprio " : "qvprio -p ";
    return line + xq_shell_quote(v);
}

void xq_job_action_value(const char* value)
{
    const JobAction* a = g_pending;
    // Cleared before sending, so a second call without a new prompt finds no row and sends
    // nothing.
    g_pending = nullptr;
    if (a == nullptr)
        return;
    send(*a, with_value(*a, value != nullptr ? value : ""));
}

void JobCancel(Widget, XtPointer, XtPointer)
{
    start(kCancel);
}

void JobPriority(Widget, XtPointer, XtPointer)
{
    start(kPriority);
}

void JobHold(Widget, XtPointer data, XtPointer)
{
    // The client data is a number stored in the pointer, not an address. Values outside 0 to 2 are
    // ignored, which keeps the index within kHolds.
    long kind = reinterpret_cast<long>(data);
    if (kind >= 0 && kind <= 2)
        start(kHolds[kind]);
}

void JobModCpus(Widget, XtPointer, XtPointer) { start(kModCpus); }
void JobModMemory(Widget, XtPointer, XtPointer) { start(kModMemory); }
void JobModClass(Widget, XtPointer, XtPointer) { start(kModClass); }
void JobModAccount(Widget, XtPointer, XtPointer) { start(kModAccount); }
void JobModMvSize(Widget, XtPointer, XtPointer) { start(kModMvSize); }
void JobModMvShape(Widget, XtPointer, XtPointer) { start(kModMvShape); }
void JobModMvConnection(Widget, XtPointer, XtPointer) { start(kModMvConnection); }
void JobModMvRotate(Widget, XtPointer, XtPointer) { start(kModMvRotate); }
void JobModMvPartition(Widget, XtPointer, XtPointer) { start(kModMvPartition); }
void JobModMvRequirement(Widget, XtPointer, XtPointer) { start(kModMvRequirement); }
void JobModExtWC(Widget, XtPointer, XtPointer) { start(kModExtWC); }
void JobModQSysprio(Widget, XtPointer, XtPointer) { start(kModQSysprio); }
void JobUnBind(Widget, XtPointer, XtPointer) { start(kUnbind); }

// The client data carries a kind from kModify; an unknown kind does nothing.
void JobModify(Widget, XtPointer data, XtPointer)
{
    int kind = static_cast<int>(reinterpret_cast<long>(data));
    for (const ModifyKind& m : kModify)
        if (m.kind == kind) {
            start(m.row);
            return;
        }
}

// Sends no command: with jobs selected it reports that checkpointing is not supported. The refresh
// after 7000 ms is scheduled even when nothing is selected.
void JobCkpt(Widget, XtPointer, XtPointer)
{
    pick_jobs();
    if (need_jobs())
        xquorv_dprintf(XQ_MSG, 0, catd, 1, 84, "%1$s: 2512-049 Version %2$s of Quorvane for Linux does not support %3$s.\n",
                       "xquorv", qv_product_version(), "checkpointing jobs");
    refresh_after(7000);
}

void JobLineSelect(Widget, XtPointer data, XtPointer)
{
    if (job_status == nullptr)
        return;
    // Client data 0 selects every line; any other value clears the selection.
    if (reinterpret_cast<long>(data) == 0)
        tkListSelectAll(job_status);
    else
        tkListDeselectAll(job_status);
}
