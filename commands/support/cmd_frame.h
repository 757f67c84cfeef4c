// The command frame: how every command-line client starts and ends.
//
//   int main(int argc, char** argv)
//   {
//       cmd_frame_start(argc, argv, "qvfs", usage, extended_usage, CMD_NEEDS_CONFIG);
//       QvGetOpt opts(argc, argv, "?Hvs:r:u^g^", ' ');   // the command's own options
//       ...
//       cmd_frame_end(status);
//   }
//
// cmd_frame_start names the program, builds the two printers (standard output, the default,
// and "/dev/null"), refuses arguments outside ASCII (2512-297), answers -?, -H and -v before
// anything else, creates the client process (a thrown QvError is explained, exit 1) and,
// with CMD_NEEDS_CONFIG, ends with 2512-023 when there is no configuration. Every message of
// the frame goes through the default printer with D_ALWAYS | D_NOHEADER | D_NLS.
#ifndef QV_COMMANDS_CMD_FRAME_H
#define QV_COMMANDS_CMD_FRAME_H

#include <nl_types.h>

#include "qvapi/base/dprintf.h"

class Printer;

// The mask of the commands' user messages.
const qv_mask_t CMD_MSG = D_ALWAYS | D_NOHEADER | D_NLS;

enum CmdFrameFlags {
    CMD_NEEDS_CONFIG = 0x1,    // no configuration: 2512-023, exit 1
    CMD_WARN_NO_CONFIG = 0x2,  // no configuration: 2512-023, and the command goes on
    CMD_OWN_HELP_SCAN = 0x4,   // the command answers -?, -H and -v itself (no pre-scan)
    CMD_REFUSE_255 = 0x8,      // arguments outside ASCII end with status 255 instead of 1
    CMD_OWN_PROCESS = 0x10     // no client process here: the command makes it (its command
                               // object), after its own option parsing
};

// The message catalog descriptor of the output printer.
extern nl_catd catd;

// usage(status) prints the short usage and exits with status; extended_usage() prints the
// long help and exits 0.
void cmd_frame_start(int argc, char** argv, const char* name, void (*usage)(int), void (*extended_usage)(),
                     int flags);
// Drops the default printer, releases both printers and exits with status.
[[noreturn]] void cmd_frame_end(int status);

// The program name of the messages ("%1$s").
const char* cmd_name();
Printer* cmd_output_printer();
Printer* cmd_null_printer();

// The first non-zero result of nls_verify_string(name, argv[i]) for i from 0, or 0.
int NLS_CommandLineCheck(int argc, char** argv, const char* name);

// 2512-176, exit 1.
[[noreturn]] void InternalErrors();
// 2512-010, exit 1.
[[noreturn]] void OutOfMemory();
// 2512-039 naming the option and the options it excludes, then usage(1).
void flagIncompatibility(char option, const char* list);
// An empty hook, 0.
int init_params();

void set_rc(int rc);
int get_rc();

#endif
