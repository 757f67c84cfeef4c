// The Messages pane: bounded text, logging of everything it shows, and snapshots.
#ifndef XQ_MESSAGES_H
#define XQ_MESSAGES_H

#include <X11/Intrinsic.h>

#include <cstdio>
#include <string>

struct MessageArea {
    Widget text;          // the pane's text widget, or none yet
    int max;              // characters kept; 0 = no limit
    int logging;
    long length;          // characters now in the pane
    std::string log_path;
    FILE* log;
};
extern MessageArea message_area;
extern std::string Default_Log_File;
extern std::string Default_Snapshot_File;

// The output hook: into the pane when it exists, else standard error unchanged.
void xgyrfal_dprintf(const char* text);
// Switches the printing package to the hook (start-up step 14).
void xq_switch_sink_to_pane();

// Appends (position -1) or inserts text; a null text or position 0 empties the pane.
void tkAddText(MessageArea* area, const char* text, long position, Widget w);
void tkClearText(Widget w, MessageArea* area);
// The whole text of a text widget (XtFree by the caller).
char* tkGetText(Widget w);

void Main_Init_Log(const char* logfile, const char* snapfile, int logging);
void message_logger(const char* name);
// Messages "End Logging to File" and "Start Logging to File..." (the file prompt, or 2539-008
// while logging is on); menu callbacks, also called without arguments.
void MainMessageNoLogging(Widget w = nullptr, XtPointer data = nullptr, XtPointer call = nullptr);
void MainMessageLogging(Widget w = nullptr, XtPointer data = nullptr, XtPointer call = nullptr);
void snapshot_log(const char* name);

#endif
