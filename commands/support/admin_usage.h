// What the small administration commands (qvmovespool, qvmovejob, qvclusterauth,
// qvrunscheduler) share: the -? scan of the getopt commands, the error printer on standard
// error, and the usage and help lines they print piece by piece.
#ifndef QV_COMMANDS_ADMIN_USAGE_H
#define QV_COMMANDS_ADMIN_USAGE_H

#include "usage_text.h"

class Printer;

// Any argument, the program path included, that begins with "-?": usage(0).
void admin_question_scan(int argc, char** argv, void (*usage)(int));

// The printer on standard error (made on first use; released by admin_end).
Printer* admin_error_printer();
// Makes the error printer, or the output printer, the default.
void admin_select_error();
void admin_select_output();
// Releases the error printer, then ends as cmd_frame_end does.
[[noreturn]] void admin_end(int status);

// One catalog piece of a usage line.
void admin_word(UsageWord w);
// The head of every short usage: "Usage: <name> { -? | -H | -v |".
void admin_usage_head();
// Ends a short usage: " }" and a bare line end.
void admin_usage_tail();
// The head of a long help after the short usage: a line end, "Options:" and the -?, -H and -v
// paragraphs, each followed by a blank line.
void admin_help_head();
// One paragraph of a long help and its blank line.
void admin_paragraph(int set, int number, const char* text);

// The pieces.
extern const UsageWord kWordDashD, kWordDirectory, kWordDashH, kWordHostname, kWordDashC, kWordClusterName,
    kWordDashJ, kWordJobId, kWordDashQ, kWordOpen, kWordClose;
// -q's help paragraph.
void admin_quiet_paragraph();

#endif
