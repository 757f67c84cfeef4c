// Accounting from the Machines pane: collecting the history files of the selected machines
// (qvacctmrg) and the summary report (qvsummary) from the pending report parameters that the
// report window's fields set. Every typed value enters the line as one quoted word; the
// input files word by word.
#include <cstring>
#include <string>

#include "xq_callbacks.h"
#include "xq_host_admin.h"
#include "xq_machines.h"
#include "xq_main_window.h"
#include "xq_print.h"
#include "xq_run.h"
#include "xq_shell_quote.h"
#include "xq_tk.h"
#include "xquorv.h"

namespace {

// The pending summary parameters, each with its option; empty when not given.
struct SummaryCommands {
    std::string format, start, start_to, end, end_to, input, output, user, cls, quorv_group, unix_group, host, type,
        section, jobid;
};
// Shared by the cmdSetReport functions, which fill it, and cmdReport, which reads and clears it.
SummaryCommands g_summary;
int report_format = 0;

// Stores option and quoted value as one piece, so option must bring its own trailing blank: "-u "
// with ann gives -u 'ann'. Null or empty text clears the field, so an earlier value does not
// linger. Only the value is quoted, which leaves the "> " of the output field for the shell to act
// on as a redirection.
void set(std::string* field, const char* option, const char* text)
{
    if (text == nullptr || *text == '\0')
        field->clear();
    else
        *field = option + xq_shell_quote(text);
}

Widget parent_widget()
{
    return main_window != nullptr ? main_window : toplevel;
}

// Without a machine list widget the selection globals stay as they were.
void pick_machines()
{
    if (machine_status != nullptr)
        tkGetSelectedItems(machine_status, cmd_StatusStrings);
}

// A blank-separated list of the quoted selected machine names, each followed by a blank.
std::string machines_each_with_blank()
{
    std::string s;
    for (int i = 0; i < cmd_N_SelectedItems; i++) {
        // A null index array gives -1, which the range test below skips, as it does an index past
        // the end of the machine table. The result can therefore be shorter than the selection, or
        // empty.
        int at = cmd_SelectedItems != nullptr ? cmd_SelectedItems[i] : -1;
        if (cmd_StatusList == nullptr || at < 0 || at >= cmd_Nmachines)
            continue;
        s += xq_shell_quote(cmd_StatusList[at]->name) + " ";
    }
    return s;
}

bool need_machines()
{
    // The selection is refreshed before it is counted, because the command builders read the same
    // globals later.
    pick_machines();
    if (cmd_N_SelectedItems > 0)
        return true;
    xquorv_dprintf(XQ_MSG, 0, catd, 33, 147, "2539-033 No host selected for Collecting data.\n");
    return false;
}

void run(const std::string& line)
{
    xquorv_dprintf(XQ_D_FULLDEBUG, 0, "The command to be called is %s\n", line.c_str());
    tkSystem(line.c_str(), nullptr);
}

}  // namespace

// The blank after the last machine name separates it from -d: machines n1 and n2 with directory
// /tmp/a give qvacctmrg -h 'n1' 'n2' -d '/tmp/a'. No directory leaves -d out.
std::string cmdCollectAcctMrg(const char* directory)
{
    std::string line = "qvacctmrg -h " + machines_each_with_blank();
    if (directory != nullptr && *directory != '\0')
        line += "-d " + xq_shell_quote(directory);
    return line;
}

std::string cmdCollectAcctRes(const char* directory)
{
    std::string line = "qvacctmrg -R ";
    // Unlike cmdCollectAcctMrg, -h is added only when something is selected, so the option is not
    // left without names.
    if (cmd_N_SelectedItems > 0)
        line += " -h " + machines_each_with_blank();
    if (directory != nullptr && *directory != '\0')
        line += "-d " + xq_shell_quote(directory);
    return line;
}

void HostCollectData(Widget, XtPointer, XtPointer)
{
    // The prompt only asks for the directory; the command is built and run in HostCollectCb once
    // it is answered.
    if (need_machines())
        tkPrompt(parent_widget(), 95, "", HostCollectCb, nullptr, nullptr,
                 xq_catgets(catd, 34, 58, "Collect Account Data"), 96);
}

// Does not call pick_machines again: the line uses the selection globals as they stand when the
// prompt is answered.
void HostCollectCb(const char* directory, int)
{
    run(cmdCollectAcctMrg(directory));
}

void HostCollectResData(Widget, XtPointer, XtPointer)
{
    if (need_machines())
        tkPrompt(parent_widget(), 95, "", HostCollectResCb, nullptr, nullptr,
                 xq_catgets(catd, 34, 132, "Collect Reservation Data"), 257);
}

void HostCollectResCb(const char* directory, int)
{
    run(cmdCollectAcctRes(directory));
}

// Kept outside g_summary, so the format survives the reset in cmdReport, unlike the other
// parameters.
void cmdSetReportFormat(int format) { report_format = format; }
void cmdSetReportStart(const char* t) { set(&g_summary.start, "-s ", t); }
void cmdSetReportStartTo(const char* t) { set(&g_summary.start_to, "to ", t); }
void cmdSetReportEnd(const char* t) { set(&g_summary.end, "-e ", t); }
void cmdSetReportEndTo(const char* t) { set(&g_summary.end_to, "to ", t); }
void cmdSetReportOutput(const char* t) { set(&g_summary.output, "> ", t); }
void cmdSetReportUser(const char* t) { set(&g_summary.user, "-u ", t); }
void cmdSetReportClass(const char* t) { set(&g_summary.cls, "-c ", t); }
void cmdSetReportQuorvGroup(const char* t) { set(&g_summary.quorv_group, "-g ", t); }
void cmdSetReportUnixGroup(const char* t) { set(&g_summary.unix_group, "-G ", t); }
void cmdSetReportHost(const char* t) { set(&g_summary.host, "-a ", t); }
void cmdSetReportType(const char* t) { set(&g_summary.type, "-r ", t); }
void cmdSetReportSection(const char* t) { set(&g_summary.section, "-d ", t); }
void cmdSetReportJobid(const char* t) { set(&g_summary.jobid, "-j ", t); }

// Quoted word by word, so "a b" becomes 'a' 'b', two file arguments; set() would make it one. No
// option precedes it.
void cmdSetReportInput(const char* t)
{
    g_summary.input = t != nullptr ? xq_shell_quote_words(t) : "";
}

// Builds the line and consumes the pending parameters: a second call without new setters yields
// only the format.
std::string cmdReport()
{
    SummaryCommands& s = g_summary;
    s.format = report_format == 1 ? "-l" : report_format == 2 ? "-l -x" : "  ";
    std::string line = "qvsummary";
    // The list fixes the order on the line, with the input files and then the redirection last. An
    // unset field still adds its blank, which the shell ignores between words. Format 1 and user
    // ann give qvsummary -l and -u 'ann', with extra blanks between.
    for (const std::string* f : {&s.format, &s.start, &s.start_to, &s.end, &s.end_to, &s.user, &s.cls,
                                 &s.quorv_group, &s.unix_group, &s.host, &s.jobid, &s.type, &s.section, &s.input,
                                 &s.output})
        line += " " + *f;
    s = SummaryCommands();
    return line;
}

void HostReportData(Widget, XtPointer, XtPointer)
{
    tkCreate_Report_Window();
}

void HostReportCb(Widget w, XtPointer, XtPointer)
{
    // The fields must be stored before cmdReport reads them. The window is closed only after the
    // command has been handed over.
    tkSetReportFields();
    run(cmdReport());
    tkClose(w, &report_data, nullptr);
}
