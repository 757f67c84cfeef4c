// The report windows of the Jobs and Machines panes: a command-line client's output read
// through a pipe and shown in the "details" text window, or the report's failure message
// when the command printed nothing.
#ifndef XQ_REPORTS_H
#define XQ_REPORTS_H

#include <X11/Intrinsic.h>

#include <string>

// Runs line through the shell and appends its standard output, in pieces of at most piece
// characters, to list (NULL starts a new list); the list, still NULL when nothing came. A
// pipe that cannot be opened prints 2539-002.
char** xq_capture_into(char** list, const std::string& line, int piece);

// Shows the lines in the "details" window (title from set 34) and frees them; without lines
// prints the failure message (set 33) instead.
void xq_report_show(char** lines, int title_number, const char* title, int help, int fail_number,
                    const char* fail_text);

// Job reports over the current job selection (ids in selection order, no access check).
char** cmdJobDetails();
char** cmdFormatExStatus(int details);
char** cmdJobStatusReport(const char* host);
char** cmdJobResUse(const char* host);   // host "" or NULL: one command with every id
char** cmdJobStatusMV();

// Machine reports over the current machine selection.
char** cmdHostStatusLong();
char** cmdMachineAdapters();
char** cmdMachineMCMs();
char** cmdHostFloatingResources();
char** cmdHostResources();
char** cmdHostStatusX();
char** cmdHostClusters();
char** cmdHostVersion();
char** cmdMachineMV(const char* options);

// "qvclass -l <class> 2>&1" for the job builder's class window.
char** cmdClassDetails(const char* class_name);

// OK of the "mach_selection" host choice of Resource Use.
void jobResUse_cb(Widget w, XtPointer client_data, XtPointer call_data);

#endif
