// Quorv_master: options, the daemon object and its signal handling (see master.h).
#include "master.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net_process.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/printer.h"
#include "qvapi/base/version.h"
#include "qvapi/config_reader.h"

namespace {

// Ties the master's own functions into the framework's hooks: commands are registered at
// initialization, children start once the port is open, and signals end in stop() or a reread.
// main builds the one instance and hands control to it.
class MasterProcess : public QvNetProcess {
public:
    MasterProcess() : QvNetProcess(1) {}
    const char* myName() override { return "Quorv_master"; }
    const char* myDebugName() override { return "master_debug"; }
    const char* netprocessService() override { return "Quorv_master"; }
    int netprocessStreamPort() override { return ConfigReader::process().getInt("MASTER_STREAM_PORT", 9616); }
    void initialize(int argc, char** argv) override
    {
        // The framework's own setup runs first, and the master's commands and controls are added
        // on top of it.
        QvNetProcess::initialize(argc, argv);
        master_register_commands();
        master_register_control();
    }
    // No central-manager queue: the master only switches the central manager.
    void init_queues() override {}
    void init_cm() override { master_init_cm(); }
    // The port comes first: if the listener does not start, this returns before any child exists,
    // so no daemons are left running without a master.
    void startThreads() override
    {
        // A port that cannot be bound ends the master (the framework logs it).
        if (NetProcess::startStreamConnectionThread() <= 0)
            return;
        dprintfx(D_ALWAYS, "MASTER: listening on port %d.\n", netprocessStreamPort());
        master_start_children();
        if (startDrained)
            master_drain_schedd_when_up();
    }
    void handleSigterm() override { stop("SIGTERM"); }
    // Must be set before process.main() runs, since startThreads reads it once, after the children
    // are started.
    bool startDrained = false;
    void handleSigint() override { stop("SIGINT"); }
    void handleSigquit() override { stop("SIGQUIT"); }
    void handleSighup() override
    {
        dprintfx(D_ALWAYS, "MASTER: SIGHUP: rereading the configuration and passing it on.\n");
        // The master rereads before it signals, so its own settings are already renewed when the
        // children begin theirs.
        rereadConfiguration();
        master_signal_children(SIGHUP);
    }

private:
    // Common end for SIGTERM, SIGINT and SIGQUIT, with exit status 0. The children are stopped
    // before the last log line, so "stopped" is written after master_stop_children has returned.
    [[noreturn]] void stop(const char* why)
    {
        dprintfx(D_ALWAYS, "MASTER: %s: stopping the daemons.\n", why);
        master_stop_children();
        dprintfx(D_ALWAYS, "MASTER: stopped.\n");
        // The printer and stdio are flushed by hand because _exit skips both, and the last
        // messages would otherwise be lost.
        Printer* p = Printer::defPrinter();
        if (p != nullptr)
            p->flushPrint();
        fflush(nullptr);
        // Listener and queue threads are still running: no static destructors under them.
        _exit(0);
    }
};

void usage()
{
    fprintf(stderr, "Usage: Quorv_master [-f] [-q] [-d] [-C dir] [-V]\n");
}

}  // namespace

// Options are read left to right and -V acts at once, so anything after it is not looked at. A -C
// without a directory behind it falls through to the usage text and status 1.
int main(int argc, char** argv)
{
    bool foreground = false;
    bool quiet = false;
    bool drained = false;
    const char* coreDir = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-V") == 0) {
            qv_print_version("Quorv_master", stdout);
            return 0;
        } else if (strcmp(argv[i], "-f") == 0) {
            foreground = true;
        } else if (strcmp(argv[i], "-q") == 0) {
            quiet = true;
        } else if (strcmp(argv[i], "-d") == 0) {
            drained = true;
        } else if (strcmp(argv[i], "-C") == 0 && i + 1 < argc) {
            coreDir = argv[++i];
        } else {
            usage();
            return 1;
        }
    }
    // Done before the fork, so a bad directory still reaches the caller as status 1, and the child
    // inherits the new working directory.
    if (coreDir != nullptr && chdir(coreDir) != 0) {
        fprintf(stderr, "Quorv_master: cannot change to core directory %s: %s\n", coreDir, strerror(errno));
        return 1;
    }
    if (!foreground) {
        // Into the background before any thread exists.
        pid_t pid = fork();
        if (pid < 0) {
            fprintf(stderr, "Quorv_master: fork: %s\n", strerror(errno));
            return 1;
        }
        // The parent leaves with 0 as soon as the fork works. That status says nothing about
        // whether the port could be bound later, except with -f, where the caller gets the real
        // end status.
        if (pid > 0)
            return 0;
        // A new session detaches the child from the terminal, so a hangup there does not reach it.
        setsid();
    }
    // Printed after the fork so that the pid is the daemon's and not that of the parent that has
    // left.
    if (!quiet) {
        printf("Quorv_master: starting, pid %d.\n", static_cast<int>(getpid()));
        fflush(stdout);
    }
    MasterProcess process;
    process.startDrained = drained;
    if (coreDir != nullptr)
        process.core_dir = coreDir;
    // Only the framework's own end (a port that cannot be bound) returns here.
    int rc = process.main(argc, argv);
    fflush(nullptr);
    _exit(rc);
}
