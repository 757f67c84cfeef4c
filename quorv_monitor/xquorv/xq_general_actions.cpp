// The actions that belong to no single list: refresh all, exit, restart, the reservation
// window, the Messages pane's clear and snapshot, and the Debug2 flag items.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qvapi/paths.h"
#include "xq_callbacks.h"
#include "xq_main_window.h"
#include "xq_messages.h"
#include "xq_print.h"
#include "xq_tk.h"
#include "xquorv.h"

namespace {

void quit_yes(Widget, XtPointer, XtPointer)
{
    reallyquit();
}

void snapshot_handler(const char* name, int)
{
    snapshot_log(name);
}

void close_from(int first)
{
    for (int fd = first; fd < 256; fd++)
        close(fd);
}

}  // namespace

void MainRefresh(Widget, XtPointer, XtPointer)
{
    JobRefresh();
    HostRefresh();
}

void MainQuit(Widget, XtPointer, XtPointer)
{
    tkQuestionDialogue(main_window, "exit", xq_catgets(catd, 34, 62, "Exit"),
                       xq_catgets(catd, 34, 3, "Exit xquorv.  Are you sure?"), quit_yes, nullptr, nullptr, nullptr);
}

void MainRestart(Widget, XtPointer, XtPointer)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        xquorv_dprintf(XQ_PLAIN, 0, "Cannot restart xquorv: fork failed, errno = %d\n", errno);
        return;
    }
    if (pid == 0) {
        setsid();
        close_from(3);
        execl("/bin/sh", "sh", "-c", "xquorv -debug", static_cast<char*>(nullptr));
        _exit(127);
    }
    exit(0);
}

void MainReserv(Widget, XtPointer, XtPointer)
{
    if (java_loc.empty()) {
        xquorv_dprintf(XQ_PLAIN, 0, "%s", "Cannot start Reservations window because java was not found.\n");
        return;
    }
    // The class path is the archive, then the caller's own path when there is one: an empty
    // element would put the working directory on the reservation program's class path.
    const char* old = getenv("CLASSPATH");
    std::string classpath = QV_PATH_QVRES_JAR;
    if (old != nullptr && *old != '\0')
        classpath += std::string(":") + old;
    std::string meshvale = std::to_string(config_info.meshvale_enabled);
    pid_t pid = fork();
    if (pid < 0) {
        xquorv_dprintf(XQ_PLAIN, 0, "Cannot start Reservations window: fork failed, errno = %d\n", errno);
        return;
    }
    if (pid == 0) {
        setenv("CLASSPATH", classpath.c_str(), 1);
        setenv("JAVA_COMPILER", "NONE", 1);
        // Standard error goes where standard output went; standard output is discarded.
        dup2(1, 2);
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
        }
        close_from(3);
        const char* prog = java_loc.c_str();
        execlp(prog, prog, "qvres.QVRes", meshvale.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    xquorv_dprintf(XQ_PLAIN, 0, "%s", "Starting Reservations Window.\n");
}

void MainMessageClear(Widget, XtPointer, XtPointer)
{
    tkClearText(message_area.text, &message_area);
}

void MainMessageScreenSave(Widget, XtPointer, XtPointer)
{
    tkFsbPrompt(main_window, 72, Default_Snapshot_File.c_str(), snapshot_handler, nullptr, nullptr,
                xq_catgets(catd, 34, 44, "Create Snapshot of Messages"), 106);
}

void MainDebugSetCb(Widget w, XtPointer value, XtPointer)
{
    MainDebugSet(w, static_cast<unsigned long long>(reinterpret_cast<unsigned long>(value)));
}
