// The report windows: each report builds its command line from the selection, reads the
// command's output to its end and shows it in the "details" window.
#include "xq_reports.h"

#include <Xm/SelectioB.h>
#include <Xm/Xm.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gui_utils.h"
#include "xq_callbacks.h"
#include "xq_commands.h"
#include "xq_jobs.h"
#include "xq_machines.h"
#include "xq_main_window.h"
#include "xq_print.h"
#include "xq_shell_quote.h"
#include "xq_tk.h"
#include "xquorv.h"

namespace {

// Each report here glues a shell command together, runs it with popen, waits for its end and hands
// the collected pieces to xq_report_show. A menu callback first copies its own pane's selection
// into cmd_SelectedItems and cmd_N_SelectedItems, and the cmd functions then read those globals.
// Both panes share that one selection, so picking has to come before the command line is built. A
// null list means that nothing was printed, and it becomes the report's failure message. The
// window does not handle events while a command runs.
const int kPiece = 80;
const int kWidePiece = 1023;

// Row i of the selection holds a position in cmd_ProcList. That position is checked against the
// present cmd_Nprocs, because the selection and the list are separate globals. A null result tells
// the callers to skip the row.
const ProcRecord* selected_job(int i)
{
    if (cmd_SelectedItems == nullptr || i < 0 || i >= cmd_N_SelectedItems)
        return nullptr;
    int at = cmd_SelectedItems[i];
    return cmd_ProcList != nullptr && at >= 0 && at < cmd_Nprocs ? cmd_ProcList[at] : nullptr;
}

// The machine twin of selected_job: the same cmd_SelectedItems entry is read as a position in
// cmd_StatusList, so it means something only after pick_machines.
const char* selected_machine(int i)
{
    if (cmd_SelectedItems == nullptr || i < 0 || i >= cmd_N_SelectedItems)
        return nullptr;
    int at = cmd_SelectedItems[i];
    return cmd_StatusList != nullptr && at >= 0 && at < cmd_Nmachines ? cmd_StatusList[at]->name : nullptr;
}

// Host "nodea" with job_no 12 and step_no 0 gives "nodea.12.0"; a null host leaves ".12.0". Two
// ints of up to 11 characters and two dots fit easily in tail.
std::string job_id(const ProcRecord* p)
{
    char tail[64];
    snprintf(tail, sizeof tail, ".%d.%d", p->job_no, p->step_no);
    return std::string(p->schedd_host != nullptr ? p->schedd_host : "") + tail;
}

// A blank and the quoted id of every selected job.
std::string all_ids()
{
    std::string s;
    for (int i = 0; i < cmd_N_SelectedItems; i++)
        if (const ProcRecord* p = selected_job(i))
            xq_shell_append(&s, job_id(p).c_str());
    return s;
}

// X_option and "-h " when the client runs for another cluster.
std::string host_part()
{
    // Nothing is put between X_option and "-h ", and other commands append X_option straight after
    // the ids, so X_option has to bring its own blanks.
    return X_option.empty() ? std::string() : X_option + "-h ";
}

// A blank and the quoted name of every selected machine.
std::string all_machines()
{
    std::string s;
    for (int i = 0; i < cmd_N_SelectedItems; i++)
        if (const char* m = selected_machine(i))
            xq_shell_append(&s, m);
    return s;
}

// Starts a new list for a single command. Reports that run several commands log and call
// xq_capture_into themselves, since they must carry one list from call to call.
char** traced(const std::string& line, int piece = kPiece)
{
    xquorv_dprintf(XQ_D_FULLDEBUG, 0, "The command to be called is %s\n", line.c_str());
    return xq_capture_into(nullptr, line, piece);
}

// Refreshes the shared selection from the Jobs pane. Without it, positions left by the Machines
// pane would be read as job positions. If the pane does not exist, the selection stays as it was.
void pick_jobs()
{
    if (job_status != nullptr)
        tkGetSelectedItems(job_status, cmd_ProcStrings);
}

void pick_machines()
{
    if (machine_status != nullptr)
        tkGetSelectedItems(machine_status, cmd_StatusStrings);
}

// Reads only the count, so it has to follow pick_jobs.
bool need_jobs()
{
    if (cmd_N_SelectedItems > 0)
        return true;
    xquorv_dprintf(XQ_MSG, 0, catd, 33, 125, "2539-009 No jobs are selected.\n");
    return false;
}

// The defaults suit the detail reports; HostVersion passes its own number and text, which must be
// changed as a pair.
bool need_machines(int number = 142, const char* text = "2539-028 No host is selected for details.\n")
{
    if (cmd_N_SelectedItems > 0)
        return true;
    xquorv_dprintf(XQ_MSG, 0, catd, 33, number, text);
    return false;
}

// Fallback texts shared by several reports. The catalogue number is given apart at each call, so
// keep them matched: 126, 128, 143, 326 and 313 in the order of these lines.
const char* kNoDetails = "2539-010 Could not get details for selected jobs.\n";
const char* kNoReport = "2539-012 Could not get Report for selected jobs.\n";
const char* kNoMachineDetails = "2539-029 Could not get details for selected machines.\n";
const char* kNoMeshvale = "2539-116 Cannot get information about the Meshvale system.\n";
const char* kNoCluster = "2539-127 Cannot get requested cluster information.\n";

}  // namespace

// Blocks until the command closes its output. Only stdout is read, so a command whose errors
// should appear in the window needs 2>&1 in its line. The exit status is not looked at.
char** xq_capture_into(char** list, const std::string& line, int piece)
{
    FILE* p = popen(line.c_str(), "r");
    if (p == nullptr) {
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 118, "2539-002 %s was not executed.\n", line.c_str());
        return list;
    }
    // One byte more than piece leaves room for the terminator. With piece 80, a line of 100
    // characters and its newline arrives as two entries, of 80 and 21 characters.
    std::vector<char> buf(static_cast<size_t>(piece) + 1);
    while (fgets(buf.data(), piece + 1, p) != nullptr)
        add_string(&list, format_line("%s", buf.data()));
    pclose(p);
    return list;
}

// Takes over lines: they are freed once the popup call returns, so the caller must not touch them
// again. fail_text is passed as a format without arguments and must hold no conversions.
void xq_report_show(char** lines, int title_number, const char* title, int help, int fail_number,
                    const char* fail_text)
{
    if (lines == nullptr) {
        xquorv_dprintf(XQ_MSG, 0, catd, 33, fail_number, fail_text);
        return;
    }
    tkStringsPopup(lines, xq_catgets(catd, 34, title_number, title), help);
    free_strings(lines);
}

// ---- job reports ----

char** cmdJobDetails()
{
    return traced("qvq -l " + all_ids() + X_option);
}

// The three blanks stand in for "-l " when details is 0; the shell ignores them.
char** cmdFormatExStatus(int details)
{
    return traced(std::string("qvq -x ") + (details ? "-l " : "   ") + all_ids());
}

char** cmdJobStatusReport(const char* host)
{
    // Without a host the line starts "qvq -s "; with one it is rebuilt as "qvq -h <host> -s ". The
    // ids follow in both cases.
    std::string line = "qvq -s ";
    if (host != nullptr && *host != '\0') {
        line = "qvq -h ";
        line += xq_shell_quote(host);
        line += " -s ";
    }
    // popen leaves stderr shared with this client, so the redirection keeps the command's
    // complaints off the client's own stderr.
    return traced(line + all_ids() + " 2>/dev/null");
}

// Without a host one command carries every id. With a host each job gets its own command, and the
// outputs are joined in selection order: three jobs mean three runs and one list.
char** cmdJobResUse(const char* host)
{
    if (host == nullptr || *host == '\0')
        return traced("qvq -w " + all_ids());
    char** list = nullptr;
    for (int i = 0; i < cmd_N_SelectedItems; i++) {
        const ProcRecord* p = selected_job(i);
        if (p == nullptr)
            continue;
        std::string line = "qvq -w ";
        xq_shell_append(&line, job_id(p).c_str());
        line += " -h ";
        line += xq_shell_quote(host);
        xquorv_dprintf(XQ_D_FULLDEBUG, 0, "The command to be called is %s\n", line.c_str());
        // The returned list must be stored back, as adding to it can change the pointer. A failed
        // popen returns it unchanged, so earlier output survives.
        list = xq_capture_into(list, line, kPiece);
    }
    return list;
}

char** cmdJobStatusMV()
{
    return traced("qvq -b " + all_ids() + X_option);
}

void JobDetails(Widget, XtPointer, XtPointer)
{
    pick_jobs();
    if (need_jobs())
        xq_report_show(cmdJobDetails(), 94, "Job Details", 61, 126, kNoDetails);
}

void JobExDetails(Widget, XtPointer, XtPointer)
{
    pick_jobs();
    if (need_jobs())
        xq_report_show(cmdFormatExStatus(1), 95, "Job Extended Details", 151, 126, kNoDetails);
}

void JobExStatus(Widget, XtPointer, XtPointer)
{
    pick_jobs();
    if (need_jobs())
        xq_report_show(cmdFormatExStatus(0), 96, "Job Extended Status", 152, 127,
                       "2539-011 Could not get Status for selected jobs.\n");
}

void JobStatusReport(Widget, XtPointer, XtPointer)
{
    pick_jobs();
    if (need_jobs())
        xq_report_show(cmdJobStatusReport(nullptr), 97, "Job Status Report", 114, 128, kNoReport);
}

void JobStatusMV(Widget, XtPointer, XtPointer)
{
    // There is no need_jobs test here: with nothing selected the command runs without ids.
    pick_jobs();
    xq_report_show(cmdJobStatusMV(), 169, "Meshvale Job Status", 298, 126, kNoDetails);
}

// Runs when the host box is confirmed. It does not pick again, so cmdJobResUse works on whatever
// the shared selection holds by now.
void jobResUse_cb(Widget w, XtPointer, XtPointer call)
{
    std::string host;
    auto* cb = static_cast<XmSelectionBoxCallbackStruct*>(call);
    char* text = nullptr;
    if (cb != nullptr && cb->value != nullptr && XmStringGetLtoR(cb->value, XmFONTLIST_DEFAULT_TAG, &text) && text)
        host = text;
    // XmStringGetLtoR allocates the text, and host already has its copy. XtFree accepts null,
    // which covers a failed conversion.
    XtFree(text);
    // Trims blanks and tabs: "  nodea" and a tab give b = 2 and e = 6, so five characters are
    // kept. A text of blanks becomes empty and selects the form without a host.
    size_t b = host.find_first_not_of(" \t"), e = host.find_last_not_of(" \t");
    host = b == std::string::npos ? std::string() : host.substr(b, e - b + 1);
    // The box is taken down before the report, which blocks until its commands end.
    if (w != nullptr)
        XtUnmanageChild(w);
    xq_report_show(cmdJobResUse(host.c_str()), 122, "Job Resource Use", 235, 128, kNoReport);
}

void JobResUse(Widget, XtPointer, XtPointer)
{
    pick_jobs();
    // An empty selection is not refused here; cmdSendJobCommand supplies the lines instead. With a
    // selection this function only opens the box, and the report runs later from jobResUse_cb.
    if (cmd_N_SelectedItems == 0) {
        xq_report_show(cmdSendJobCommand("qvq -w ", 0, 0, 1, 1), 122, "Job Resource Use", 235, 128, kNoReport);
        return;
    }
    XtManageChild(tkCreateChoicesBox(toplevel, xq_catgets(catd, 34, 123, "Select a host or blank for no host"),
                                     "mach_selection", xq_catgets(catd, 34, 124, "Resource Use Statistics on Host"),
                                     cmd_NallMachines, cmd_AllMachineNames, jobResUse_cb, nullptr, 236, 0, nullptr, 0,
                                     nullptr));
}

// ---- machine reports ----

char** cmdHostStatusLong()
{
    char** list = nullptr;
    for (int i = 0; i < cmd_N_SelectedItems; i++)
        if (const char* m = selected_machine(i)) {
            std::string line = "qvstatus -l " + host_part() + xq_shell_quote(m);
            xquorv_dprintf(XQ_D_FULLDEBUG, 0, "The command to be called is %s\n", line.c_str());
            list = xq_capture_into(list, line, kPiece);
        }
    return list;
}

char** cmdMachineAdapters()
{
    return traced("qvstatus -a " + host_part() + all_machines());
}

char** cmdMachineMCMs()
{
    return traced("qvstatus -M " + host_part() + all_machines());
}

char** cmdHostFloatingResources()
{
    return traced("qvstatus -F " + X_option);
}

char** cmdHostResources()
{
    // With no machine selected, host_part is left out too, since its trailing "-h " would have no
    // name after it. The wide piece keeps lines of up to 1022 characters and their newline whole.
    std::string names = all_machines();
    return traced("qvstatus -R " + (names.empty() ? std::string() : host_part() + names), kWidePiece);
}

char** cmdHostStatusX()
{
    return traced("qvstatus -X all ", kWidePiece);
}

char** cmdHostClusters()
{
    return traced("qvstatus -C " + X_option, kWidePiece);
}

char** cmdHostVersion()
{
    char** list = nullptr;
    for (int i = 0; i < cmd_N_SelectedItems; i++)
        if (const char* m = selected_machine(i)) {
            // 2>&1 brings an error from one machine into the window among the other versions. The
            // report's failure message then appears only if no machine printed anything.
            std::string line = "qvctl -h " + xq_shell_quote(m) + " version 2>&1";
            xquorv_dprintf(XQ_D_FULLDEBUG, 0, "The command to be called is %s\n", line.c_str());
            list = xq_capture_into(list, line, kPiece);
        }
    return list;
}

char** cmdMachineMV(const char* options)
{
    return traced(std::string("qvstatus ") + options + X_option);
}

char** cmdClassDetails(const char* class_name)
{
    // A null class name is treated as an empty one. Errors are captured, so a complaint about the
    // class is returned as lines.
    return traced("qvclass -l " + xq_shell_quote(class_name != nullptr ? class_name : "") + " 2>&1");
}

void HostDetails(Widget, XtPointer, XtPointer)
{
    pick_machines();
    if (need_machines())
        xq_report_show(cmdHostStatusLong(), 99, "Machine Details", 60, 143, kNoMachineDetails);
}

void HostAdapter(Widget, XtPointer, XtPointer)
{
    pick_machines();
    if (need_machines())
        xq_report_show(cmdMachineAdapters(), 107, "Machine Adapter Information", 210, 240,
                       "2539-100 Could not get adapter information for selected machines.\n");
}

void HostMCMs(Widget, XtPointer, XtPointer)
{
    pick_machines();
    if (need_machines())
        xq_report_show(cmdMachineMCMs(), 146, "Machine MCMs Information", 270, 143, kNoMachineDetails);
}

// Does not pick machines, because the command names none and the shared selection is not read.
void HostFloatingResources(Widget, XtPointer, XtPointer)
{
    xq_report_show(cmdHostFloatingResources(), 109, "Floating Resources", 212, 241,
                   "2539-161 Could not get consumable floating resources.\n");
}

// Picks, but accepts an empty selection: cmdHostResources then asks without machine names.
void HostResources(Widget, XtPointer, XtPointer)
{
    pick_machines();
    xq_report_show(cmdHostResources(), 110, "Machine Resources", 213, 242,
                   "2539-162 Could not get consumable machine resources.\n");
}

void HostStatusX(Widget, XtPointer, XtPointer)
{
    xq_report_show(cmdHostStatusX(), 142, "Cluster Status", 279, 313, kNoCluster);
}

void HostClusters(Widget, XtPointer, XtPointer)
{
    xq_report_show(cmdHostClusters(), 143, "Cluster Configuration", 280, 313, kNoCluster);
}

void HostVersion(Widget, XtPointer, XtPointer)
{
    pick_machines();
    if (need_machines(145, "2539-031 No host selected for Version.\n"))
        xq_report_show(cmdHostVersion(), 100, "Versions", 93, 146,
                       "2539-032 Could not get Version for selected machines.\n");
}

void HostMVInfo(Widget, XtPointer, XtPointer)
{
    xq_report_show(cmdMachineMV("-b "), 165, "Meshvale Machine Information", 296, 326, kNoMeshvale);
}

void HostMVDetails(Widget, XtPointer, XtPointer)
{
    xq_report_show(cmdMachineMV("-b -l "), 166, "Meshvale Machine Details", 297, 326, kNoMeshvale);
}

void HostMVBasePartitions(Widget, XtPointer, XtPointer)
{
    xq_report_show(cmdMachineMV("-B all "), 168, "Meshvale Machine Base Partitions", 300, 326, kNoMeshvale);
}

void HostMVPartitions(Widget, XtPointer, XtPointer)
{
    xq_report_show(cmdMachineMV("-P all "), 168, "Meshvale Machine Base Partitions", 299, 326, kNoMeshvale);
}
