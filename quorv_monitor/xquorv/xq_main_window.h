// The main window (the Jobs, Machines and Messages panes), the automatic refresh of the two
// lists, and the actions that belong to no single list: refresh all, exit, restart, the
// reservation window and the debug host overrides.
#ifndef XQ_MAIN_WINDOW_H
#define XQ_MAIN_WINDOW_H

#include <X11/Intrinsic.h>

extern Widget main_window;
extern Widget job_status, machine_status;
extern int Job_Refresh_Timeout, Host_Refresh_Timeout;

Widget tkBuildMainWindow(const char* name, Widget shell);
// The heading lines of the two lists from the column widths and labels.
const char* xq_job_heading();
const char* xq_machine_heading();

void set_job_refresh(const char* text, int);
void set_host_refresh(const char* text, int);
void job_timeout(long interval);
void host_timeout(long interval);
void Main_Init_Refresh_Times(int job_seconds, int machine_seconds);

void set_query_host(const char* text, int);
void set_remove_host(const char* text, int);
void set_hold_host(const char* text, int);
void set_override_host(const char* text, int);

#endif
