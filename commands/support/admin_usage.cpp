/*
 * Prints usage and help text piece by piece through the message catalog and switches the default
 * printer between standard output and standard error. The error printer is made on first use and
 * shared through g_error; admin_end must be the way out, because it puts the output printer back
 * before it releases the error printer and ends the program. The text helpers print to whichever
 * printer is the default at that moment.
 */
#include "admin_usage.h"

#include <cstdio>
#include <cstring>

#include "cmd_frame.h"
#include "printer_to_file.h"
#include "qvapi/base/printer.h"

namespace {

// Null until admin_error_printer is first called, and again after admin_end.
Printer* g_error = nullptr;

}  // namespace

// Each piece is its catalog set, its message number and the default text; the leading blanks
// separate the pieces on the line.
const UsageWord kWordDashD = {1, 87, " -d"};
const UsageWord kWordDirectory = {1, 160, " directory"};
const UsageWord kWordDashH = {1, 91, " -h"};
const UsageWord kWordHostname = {1, 159, " hostname"};
const UsageWord kWordDashC = {1, 131, " -C"};
const UsageWord kWordClusterName = {1, 133, " cluster_name"};
const UsageWord kWordDashJ = {1, 93, " -j"};
const UsageWord kWordJobId = {1, 132, " job_id"};
const UsageWord kWordDashQ = {1, 70, "-q"};
const UsageWord kWordOpen = {1, 47, " ["};
const UsageWord kWordClose = {1, 48, " ]"};

void admin_question_scan(int argc, char** argv, void (*usage)(int))
{
    for (int i = 0; i < argc; i++)
        if (argv[i] != nullptr && strncmp(argv[i], "-?", 2) == 0)
            usage(0);
}

Printer* admin_error_printer()
{
    if (g_error == nullptr) {
        g_error = new Printer(new PrinterToStderr, D_ALWAYS);
        g_error->catalog("quorv.cat", cmd_name(), 0);
        g_error->get_ref("admin_error_printer");
    }
    return g_error;
}

void admin_select_error()
{
    // Flushes the stream being left, so its text appears before what follows on the other one.
    fflush(stdout);
    Printer::setDefPrinter(admin_error_printer());
}

void admin_select_output()
{
    fflush(stderr);
    Printer::setDefPrinter(cmd_output_printer());
}

void admin_end(int status)
{
    // Must come before the release, or the default could still be the printer being given up.
    admin_select_output();
    if (g_error != nullptr)
        g_error->rel_ref("admin_end");
    g_error = nullptr;
    cmd_frame_end(status);
}

void admin_word(UsageWord w)
{
    dprintfx(CMD_MSG, w.set, w.number, "%s", w.text);
}

void admin_usage_head()
{
    usage_help_options(cmd_name(), true);
}

void admin_usage_tail()
{
    dprintfx(CMD_MSG, 1, 50, " }");
    dprintfx(D_ALWAYS | D_NOHEADER, "%s", "\n");
}

void admin_paragraph(int set, int number, const char* text)
{
    dprintfx(CMD_MSG, set, number, "%s", text);
    dprintfx(D_ALWAYS | D_NOHEADER, "%s", "\n\n");
}

void admin_help_head()
{
    dprintfx(D_ALWAYS | D_NOHEADER, "%s", "\n");
    dprintfx(CMD_MSG, 1, 66, "Options:\n");
    admin_paragraph(1, 68, " -?  Provides a short usage message.");
    admin_paragraph(1, 67, " -H  Provides extended help information.");
    admin_paragraph(1, 124,
                    " -v  Outputs the name of the command, release number, service level,\n"
                    "     service level date, and operating system used to build the command.");
}

void admin_quiet_paragraph()
{
    admin_paragraph(1, 71, " -q  Specifies quiet mode: print no messages other than error messages.");
}
