// The starter's log: standard error, the log file name and settings, and the core-dump
// handler that writes its last line to the log descriptor.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "qvapi/base/dprintf.h"
#include "qvapi/base/printer.h"
#include "qvapi/paths.h"
#include "qvapi/starter_config.h"
#include "starter.h"

void Starter::init_printer(int level)
{
    // Nothing the starter or a library writes to standard error reaches the startd.
    ::close(2);
    // open returns the lowest free descriptor, normally the 2 just closed; dup2 is needed when 0
    // or 1 was free as well. Leaving 2 closed would let a later open take that number and collect
    // stray error text.
    int fd = ::open("/dev/null", O_RDWR);
    if (fd >= 0 && fd != 2) {
        dup2(fd, 2);
        ::close(fd);
    }
    QvNetProcess::init_printer(level);
}

void Starter::form_logfilename(string& name)
{
    // The name is built once and kept, so a process forked afterwards goes on using the pid of its
    // parent. A log setting of "/x/log" in process 4321 gives "/x/log.4321"; an empty setting
    // stays empty and is read again next time.
    if (log_file_name.empty()) {
        log_file_name = qv_machine_starter_settings(local_machine).log;
        if (!log_file_name.empty()) {
            log_file_name += ".";
            log_file_name += string((int)getpid());
        }
    }
    name = log_file_name;
}

string Starter::get_debugflags()
{
    return qv_machine_starter_settings(local_machine).debug;
}

int Starter::get_max_log_size()
{
    return qv_machine_starter_settings(local_machine).max_log;
}

int Starter::get_max_logbuffer_size()
{
    return qv_machine_starter_settings(local_machine).log_buffer;
}

int Starter::get_trunc_on_open()
{
    return qv_machine_starter_settings(local_machine).trunc_on_open;
}

// ---------------------------------------------------------------------------------------
// Core dumps. The handler runs in signal context: it reads only what setCoreDumpHandlers
// prepared and makes only system calls.

namespace {
volatile int g_core_log_fd = -1;
char g_core_dir[4096];
}  // namespace

static void core_write(const char* text)
{
    if (g_core_log_fd >= 0) {
        ssize_t n = write(g_core_log_fd, text, strlen(text));
        (void)n;
    }
}

extern "C" void coredump_handler(int sig)
{
    if (g_core_log_fd >= 0) {
        char num[8];
        // Digits come out lowest first and are then reversed: 15 fills rev with '5', '1' and num
        // with "15".
        int v = sig < 0 ? 0 : sig % 10000;
        int len = 0;
        char rev[8];
        do {
            rev[len++] = (char)('0' + v % 10);
            v /= 10;
        } while (v > 0 && len < 4);
        for (int i = 0; i < len; i++)
            num[i] = rev[len - 1 - i];
        num[len] = '\0';
        core_write("SIGNAL ");
        core_write(num);
        core_write(" .. performing coredump to /tmp.\n");
    }
    int rc = setreuid(0, 0);
    // The group changes while the process is still root; after seteuid it could lack the right to
    // do so.
    rc = setegid(GyrfalGid);
    rc = seteuid(GyrfalUid);
    (void)rc;
    struct rlimit lim;
    lim.rlim_cur = 0x7FFFFFFFFFFFFFFFULL;
    lim.rlim_max = 0x7FFFFFFFFFFFFFFFULL;
    setrlimit(RLIMIT_CORE, &lim);
    if (chdir(QV_PATH_TMP) != 0)
        core_write("Unable to chdir to /tmp.\n");
    // The signal is blocked while its handler runs, so the kill below stays pending until the
    // return, and the default action then dumps core in the directory chosen here.
    signal(sig, SIG_DFL);
    if (chdir(g_core_dir) != 0)
        core_write("Unable to chdir to coredir, defaulting to /tmp.\n");
    kill(getpid(), sig);
}

void Starter::setCoreDumpHandlers()
{
    setCoreDir();
    snprintf(g_core_dir, sizeof g_core_dir, "%s", core_dir.data());
    g_core_log_fd = -1;
    Printer* p = Printer::defPrinter();
    PrinterObj* obj = p != nullptr ? p->printerObj() : nullptr;
    FILE* fp = obj != nullptr ? obj->get_fp() : nullptr;
    // Call this once the printer has its file open: without one, or on a standard stream, the
    // descriptor stays -1 and the handler logs nothing.
    if (fp != nullptr && fp != stdout && fp != stderr)
        g_core_log_fd = fileno(fp);
    for (int sig : core_signals) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = coredump_handler;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}
