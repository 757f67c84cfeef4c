// The command frame: how every command-line client starts and ends.
#include "cmd_frame.h"

#include <cstdio>
#include <cstdlib>

#include "printer_to_file.h"
#include "qvapi/api.h"
#include "qvapi/base/helpers.h"
#include "qvapi/base/printer.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/base/version.h"
#include "qvapi/getopt.h"

// Brackets the run of a command-line client: cmd_frame_start records the program name and usage
// function, builds the output and null printers and, unless the flags say otherwise, creates the
// client process; cmd_frame_end takes the printers down and exits. The variables below carry this
// state between the two, so the messages and accessors here depend on the start having run. The
// fatal-error helpers leave through cmd_frame_end too, which keeps the teardown in one place. catd
// stays at -1 until the output printer supplies its catalog.
nl_catd catd = reinterpret_cast<nl_catd>(-1);

namespace {

const char* g_name = "";
void (*g_usage)(int) = nullptr;
Printer* g_out = nullptr;
Printer* g_null = nullptr;
int g_rc = 0;

Printer* makePrinter(PrinterObj* obj, const char* name)
{
    Printer* p = new Printer(obj, D_ALWAYS);
    p->catalog("quorv.cat", name, 0);
    // This reference is the one cmd_frame_end gives back with rel_ref, so the two calls must stay
    // paired.
    p->get_ref("cmd_frame_start");
    return p;
}

// -?, -H and -v before anything else: the first of them in argument order decides, whatever
// other options and words come before it.
void helpPrescan(int argc, char** argv, void (*usage)(int), void (*extended_usage)())
{
    QvGetOpt scan(argc, argv, "?Hv", ' ');
    scan.check_valid_optlist();
    char c = 0;
    while (scan.next(&c) != -1) {
        if (c == 'v') {
            Printer::setDefPrinter(g_out);
            qv_dprint_version(g_name);
            cmd_frame_end(0);
        }
        if (c == '?') {
            Printer::setDefPrinter(g_out);
            usage(0);
            cmd_frame_end(0);
        }
        if (c == 'H') {
            Printer::setDefPrinter(g_out);
            extended_usage();
            cmd_frame_end(0);
        }
    }
}

}  // namespace

void cmd_frame_start(int argc, char** argv, const char* name, void (*usage)(int), void (*extended_usage)(),
                     int flags)
{
    // Only the pointer is kept, so the name must stay valid until the process exits.
    g_name = name;
    g_usage = usage;
    dprintf_set_command(name);
    g_out = makePrinter(new PrinterToStdout, name);
    Printer::setDefPrinter(g_out);
    catd = g_out->catd();
    g_null = makePrinter(new PrinterToFile("/dev/null", "w"), name);

    // Runs before the help scan, so an argument outside ASCII ends the command even when -? is
    // also given.
    if (NLS_CommandLineCheck(argc, argv, name) != 0) {
        dprintfx(CMD_MSG, 15, 89,
                 "%1$s: 2512-297 The arguments of this command contain characters not in the ASCII character "
                 "set. Exiting.\n",
                 name);
        cmd_frame_end((flags & CMD_REFUSE_255) ? 255 : 1);
    }
    if ((flags & CMD_OWN_HELP_SCAN) == 0)
        helpPrescan(argc, argv, usage, extended_usage);
    // Returning here also skips the configuration check below, so CMD_NEEDS_CONFIG and
    // CMD_WARN_NO_CONFIG have no effect together with CMD_OWN_PROCESS.
    if (flags & CMD_OWN_PROCESS)
        return;

    ApiProcess* p = nullptr;
    try {
        p = ApiProcess::create(1);
    } catch (QvError* e) {
        e->explain(static_cast<int>(D_ALWAYS));
        delete e;
        cmd_frame_end(1);
    }
    if ((flags & (CMD_NEEDS_CONFIG | CMD_WARN_NO_CONFIG)) && (p == nullptr || QvNetProcess::theConfig == nullptr)) {
        dprintfx(CMD_MSG, 1, 21, "%1$s: 2512-023 Could not obtain configuration data.\n", name);
        if (flags & CMD_NEEDS_CONFIG)
            cmd_frame_end(1);
    }
    // The client process of this build has no start-up validator.
}

void cmd_frame_end(int status)
{
    fflush(stdout);
    // The default is cleared before the references are released, so no later message goes through
    // a released printer.
    Printer::setDefPrinter(nullptr);
    if (g_out != nullptr)
        g_out->rel_ref("cmd_frame_end");
    if (g_null != nullptr)
        g_null->rel_ref("cmd_frame_end");
    g_out = g_null = nullptr;
    exit(status);
}

const char* cmd_name()
{
    return g_name;
}

Printer* cmd_output_printer()
{
    return g_out;
}

Printer* cmd_null_printer()
{
    return g_null;
}

int NLS_CommandLineCheck(int argc, char** argv, const char* name)
{
    // Starts at 0, so the program path itself is checked as well.
    for (int i = 0; i < argc; i++) {
        int rc = nls_verify_string(name, argv[i]);
        if (rc != 0)
            return rc;
    }
    return 0;
}

void InternalErrors()
{
    dprintfx(CMD_MSG, 7, 32, "%1$s: 2512-176 Internal errors detected. Exiting.\n", g_name);
    cmd_frame_end(1);
}

void OutOfMemory()
{
    dprintfx(CMD_MSG, 1, 11, "%1$s: 2512-010 Unable to allocate memory.\n", g_name);
    cmd_frame_end(1);
}

void flagIncompatibility(char option, const char* list)
{
    dprintfx(CMD_MSG, 1, 36, "%1$s: 2512-039 The -%2$c option is not compatible with any of the following options: %3$s.\n",
             g_name, option, list != nullptr ? list : "");
    // Without a registered usage function this returns to the caller, which must not assume that
    // the command has ended.
    if (g_usage != nullptr)
        g_usage(1);
}

int init_params()
{
    return 0;
}

void set_rc(int rc)
{
    // Only stored: cmd_frame_end exits with its own argument, so a command has to pass get_rc()
    // for this value to count.
    g_rc = rc;
}

int get_rc()
{
    return g_rc;
}
