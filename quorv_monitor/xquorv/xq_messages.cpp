// The Messages pane and its log and snapshot files.
#include "xq_messages.h"

#include <Xm/Text.h>

#include <cerrno>
#include <cstring>

#include "xq_main_window.h"
#include "xq_print.h"
#include "xq_tk.h"
#include "xquorv.h"

// Feeds the Messages pane, holds its text near a size limit, copies new text to a log file and
// writes snapshots. After xq_switch_sink_to_pane, xgyrfal_dprintf is the output routine and passes
// text to tkAddText, which writes the log first and the widget second. message_area is the shared
// state: message_logger sets logging only once the log is open, and MainMessageNoLogging clears
// both. While there is no text widget, output goes to stderr.
MessageArea message_area = {nullptr, 16384, 0, 0, std::string(), nullptr};
std::string Default_Log_File = "xquorv.log";
std::string Default_Snapshot_File = "xquorv.snapshot";

namespace {

char g_buffer[XQ_DPRINTF_BUFFER];

// An absolute name, or any name while Startup_Dir is null, comes back unchanged.
std::string relative_to_startup(const char* name)
{
    if (name[0] == '/' || Startup_Dir == nullptr)
        return name;
    return std::string(Startup_Dir) + "/" + name;
}

}  // namespace

void xgyrfal_dprintf(const char* text)
{
    if (message_area.text != nullptr)
        tkAddText(&message_area, text, -1, message_area.text);
    else
        fputs(text, stderr);
}

void xq_switch_sink_to_pane()
{
    ExternDprintfBuffer = g_buffer;
    ExternDprintfRoutine = xgyrfal_dprintf;
    DebugFlags.low |= XQ_D_FILES;
}

void tkAddText(MessageArea* area, const char* text, long position, Widget w)
{
    if (w == nullptr)
        return;
    // Position 0 means empty the pane, not insert at the front; a negative position appends. The
    // log is not touched by clearing.
    if (text == nullptr || position == 0) {
        XmTextSetString(w, const_cast<char*>(""));
        area->length = 0;
        return;
    }
    long add = static_cast<long>(strlen(text));
    if (area->logging && area->log != nullptr) {
        // Each piece is flushed so that the file keeps up with the pane. A failure goes to stderr,
        // because a message sent to the pane would come back through here.
        if (fputs(text, area->log) < 0 || fflush(area->log) != 0)
            fprintf(stderr, "Cannot write log file! errno = %d\n", errno);
    }
    // With a limit of 1000, 980 characters held and 50 to add, 1030 is too many. The newline
    // search starts at offset 50; one found at 72 cuts 73 characters, so whole lines go and length
    // ends at 957. With no such newline, or new text at least as long as the old, nothing is cut,
    // so the limit is soft.
    if (area->max > 0 && area->length + add > area->max) {
        char* all = XmTextGetString(w);
        if (all != nullptr) {
            long n = static_cast<long>(strlen(all));
            if (add < n) {
                const char* nl = strchr(all + add, '\n');
                if (nl != nullptr) {
                    long cut = static_cast<long>(nl - all) + 1;
                    XmTextReplace(w, 0, static_cast<XmTextPosition>(cut), const_cast<char*>(""));
                    area->length -= cut;
                }
            }
            XtFree(all);
        }
    }
    XmTextPosition at = position < 0 ? XmTextGetLastPosition(w) : static_cast<XmTextPosition>(position);
    XmTextInsert(w, at, const_cast<char*>(text));
    area->length += add;
    XmTextShowPosition(w, XmTextGetLastPosition(w));
}

void tkClearText(Widget w, MessageArea* area)
{
    if (w != nullptr)
        XmTextSetString(w, const_cast<char*>(""));
    area->length = 0;
}

char* tkGetText(Widget w)
{
    return w != nullptr ? XmTextGetString(w) : nullptr;
}

void Main_Init_Log(const char* logfile, const char* snapfile, int logging)
{
    if (logfile != nullptr)
        Default_Log_File = logfile;
    if (snapfile != nullptr)
        Default_Snapshot_File = snapfile;
    if (logging)
        message_logger(Default_Log_File.c_str());
}

void message_logger(const char* name)
{
    if (message_area.log != nullptr) {
        fclose(message_area.log);
        message_area.log = nullptr;
    }
    message_area.logging = 0;
    // The path must be built before Default_Log_File is assigned, since name may point into that
    // string, as it does when Main_Init_Log calls.
    std::string path = relative_to_startup(name);
    message_area.log_path = path;
    Default_Log_File = path;
    message_area.log = fopen(path.c_str(), "a+");
    if (message_area.log == nullptr) {
        int e = errno;
        message_area.log_path.clear();
        xquorv_dprintf(XQ_MSG, 0, catd, 1, 6, "%1$s: 2512-005 Open failed for file %2$s, errno = %3$ld\n", "xquorv",
                       path.c_str(), static_cast<long>(e));
        return;
    }
    message_area.logging = 1;
    xquorv_dprintf(XQ_MSG, 0, catd, 33, 9, "Logging started to %s\n", path.c_str());
}

namespace {

void logger_handler(const char* name, int)
{
    message_logger(name);
}

}  // namespace

void MainMessageLogging(Widget, XtPointer, XtPointer)
{
    if (message_area.logging) {
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 124, "2539-008 Logging has already been started to file %s.\n",
                       message_area.log_path.c_str());
        return;
    }
    // log_path is empty after a stop or a failed open; Default_Log_File then offers the last full
    // path tried.
    const std::string& name = message_area.log_path.empty() ? Default_Log_File : message_area.log_path;
    tkFsbPrompt(main_window, 67, name.c_str(), logger_handler, nullptr, nullptr,
                xq_catgets(catd, 34, 43, "Start Logging to File"), 107);
}

void MainMessageNoLogging(Widget, XtPointer, XtPointer)
{
    // The notice goes out before the log is closed and while log_path still holds the name it
    // prints.
    if (!message_area.log_path.empty())
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 11, "Message logging to %s has stopped.\n",
                       message_area.log_path.c_str());
    else
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 10, "Message logging has stopped.\n");
    if (message_area.log != nullptr)
        fclose(message_area.log);
    message_area.log = nullptr;
    message_area.logging = 0;
    message_area.log_path.clear();
}

void snapshot_log(const char* name)
{
    std::string path = relative_to_startup(name);
    FILE* f = fopen(path.c_str(), "w+");
    if (f == nullptr) {
        int e = errno;
        xquorv_dprintf(XQ_MSG, 0, catd, 1, 6, "%1$s: 2512-005 Open failed for file %2$s, errno = %3$d\n", "xquorv",
                       path.c_str(), e);
        return;
    }
    Default_Snapshot_File = name;
    char* all = tkGetText(message_area.text);
    bool bad = fprintf(f, "%s", all != nullptr ? all : "") < 0;
    // fclose stands first so that the file is closed even after a failed write; it also reports
    // errors met when buffered text is flushed.
    bad = fclose(f) != 0 || bad;
    if (all != nullptr)
        XtFree(all);
    if (bad)
        xquorv_dprintf(XQ_MSG, 0, catd, 1, 16, "%1$s: 2512-016 Unable to write file %2$s\n", "xquorv", path.c_str());
}
