// The Machines pane's Admin entries: daemon control of the selected machines (qvctl, or the
// master program itself for Start), the class window's drain and resume, capture, start and
// stop of all machines, Move Spool, the accounting collection and summary reports, and the
// fair-share actions.
#ifndef XQ_HOST_ADMIN_H
#define XQ_HOST_ADMIN_H

#include <X11/Intrinsic.h>

#include <string>

// ---- daemon control (xq_host_admin.cpp) ---------------------------------------------------
// The command text of a control code (for 38, 115 and 116 with the extra text), then the
// commands for the selected machines.
void hostReallyControl(Widget w, int code, const char* text);
// Runs "qvctl -h <machine><text>" (or the master for 69) per selected machine, the local
// "qvctl<text>" without a selection, rereads the configuration after 69, 74 and 75 and
// refreshes the machine list 5 s later (one refresh pending at most).
void cmdHostControl(int code, const char* text);
// The class names of the selected machines' run policies (115: drainable, 116: drained);
// 0 or the last error. *list is NULL-terminated, free each name and the list.
int cmdClassSelection(int code, int* count, char*** list);
void HostCaptureCb(const char* text, int);
void HostMoveSpoolCb(const char* directory, int);
// "qvmovespool -h <host> -d <directory>" for the one selected machine; remembers the
// directory; false (nothing set) without exactly one machine.
bool cmdSetMoveSpool(const char* directory, std::string* command, std::string* host);

// ---- class window (xq_class_select.cpp) ---------------------------------------------------
// mode 's': drain, 't': resume.
void tkSelectClass(Widget w, int mode);

// ---- accounting (xq_accounting.cpp) --------------------------------------------------------
void HostCollectCb(const char* directory, int);
void HostCollectResCb(const char* directory, int);
std::string cmdCollectAcctMrg(const char* directory);
std::string cmdCollectAcctRes(const char* directory);
void cmdSetReportFormat(int format);
void cmdSetReportStart(const char* text);
void cmdSetReportStartTo(const char* text);
void cmdSetReportEnd(const char* text);
void cmdSetReportEndTo(const char* text);
void cmdSetReportInput(const char* text);
void cmdSetReportOutput(const char* text);
void cmdSetReportUser(const char* text);
void cmdSetReportClass(const char* text);
void cmdSetReportQuorvGroup(const char* text);
void cmdSetReportUnixGroup(const char* text);
void cmdSetReportHost(const char* text);
void cmdSetReportType(const char* text);
void cmdSetReportSection(const char* text);
void cmdSetReportJobid(const char* text);
// The summary line from the pending parameters; clears them (the format stays).
std::string cmdReport();

// ---- accounting report window (xq_report_window.cpp) --------------------------------------
void tkCreate_Report_Window();
void tkSetReportFields();
extern Widget report_data;   // the "reporter" shell once built

// ---- fair share (xq_fair_share.cpp) --------------------------------------------------------
void FairShareSaveCb(const char* directory, int);
void FairShareRestoreCb(const char* file, int);
void hostReallyFairShareReset();
void cmdSetFSSUser(const char* text);
void cmdSetFSSGroup(const char* text);
// "qvfs -u ... -g ..." or "" when both lists are empty; clears both lists.
std::string cmdSetFSS_UG();
void HostReallySetFairShareUG(const std::string& line);

// ---- launch dialog (xq_launch.cpp) ---------------------------------------------------------
void tkLaunchDialog(Widget main);
// The line that starts the copy for cluster, its window at x, y with width w and height h.
std::string xq_launch_command(const char* cluster, int w, int h, int x, int y);

#endif
