/*
 * Prints usage and help text piece by piece through dprintfx, so a command builds its usage line
 * by calling the helpers in the order the words should appear. usage_help_options starts the line,
 * the word helpers extend it and usage_finish ends it. Extended help then starts with
 * usage_options_head and adds one entry per option. No state is kept between calls.
 */
#include "usage_text.h"

#include "cmd_frame.h"

void usage_help_options(const char* name, bool braces)
{
    const qv_mask_t m = CMD_MSG;
    dprintfx(m, 1, 46, "Usage: %1$s", name);
    if (braces)
        dprintfx(m, 1, 49, " {");
    else
        dprintfx(m, 1, 47, " [");
    dprintfx(m, 1, 53, " -?");
    dprintfx(m, 1, 52, " |");
    dprintfx(m, 1, 51, " -H");
    dprintfx(m, 1, 52, " |");
    dprintfx(m, 1, 54, " -v");
    // The bracket is still open and a bar was just printed, so the caller must add another
    // alternative and the closing bracket.
    dprintfx(m, 1, 52, " |");
}

void usage_finish(int status)
{
    dprintfx(D_ALWAYS | D_NOHEADER, "%s", "\n");
    // Status 0 or 1 goes to cmd_frame_end, while 2 or -1 returns so that the caller can go on
    // printing help.
    if (status >= 0 && status != 2)
        cmd_frame_end(status);
}

void usage_optional(UsageWord option, UsageWord argument)
{
    const qv_mask_t m = CMD_MSG;
    dprintfx(m, 1, 47, " [");
    // The word itself is the format here, so a percent sign in it would start a conversion.
    dprintfx(m, option.set, option.number, option.text);
    if (argument.text != nullptr)
        dprintfx(m, argument.set, argument.number, argument.text);
    dprintfx(m, 1, 48, " ]");
}

void usage_sign_words()
{
    const qv_mask_t m = CMD_MSG;
    dprintfx(m, 1, 47, " [");
    dprintfx(m, 1, 121, " +");
    dprintfx(m, 1, 52, " |");
    dprintfx(m, 1, 122, " -");
    dprintfx(m, 1, 48, " ]");
}

void usage_yes_no_words(bool endLine)
{
    const qv_mask_t m = CMD_MSG;
    dprintfx(m, 1, 49, " {");
    dprintfx(m, 1, 118, " yes");
    dprintfx(m, 1, 52, " |");
    dprintfx(m, 1, 119, " no");
    dprintfx(m, 1, 50, endLine ? " }\n" : " }");
}

void usage_help_entry(UsageWord option, UsageWord argument, int set, int number, const char* text)
{
    dprintfx(CMD_MSG, option.set, option.number, option.text);
    // Printed without the null test of usage_optional, so the argument needs a text.
    dprintfx(CMD_MSG, argument.set, argument.number, argument.text);
    usage_option_text(set, number, text);
}

void usage_option_text(int set, int number, const char* text)
{
    // Passing the text as an argument keeps its percent signs literal.
    dprintfx(CMD_MSG, set, number, "%s", text);
    dprintfx(D_ALWAYS | D_NOHEADER, "%s", "\n\n");
}

void usage_options_head()
{
    dprintfx(D_ALWAYS | D_NOHEADER, "%s", "\n");
    dprintfx(CMD_MSG, 1, 66, "Options:\n");
    usage_option_text(1, 68, " -?  Provides a short usage message.");
    usage_option_text(1, 67, " -H  Provides extended help information.");
    usage_option_text(1, 124,
                      " -v  Outputs the name of the command, release number, service level, service level date,\n"
                      "     and operating system used to build the command.");
}

const char usage_quiet_options_head[] =
    "\nOptions:\n"
    "    -?  Provides a short usage message.\n"
    "    -H  Provides extended help information.\n"
    "    -v  Outputs the name of the command, release number, service level, service level date,\n"
    "        and operating system used to build the command.\n"
    "    -q  Quiet: no message is printed but the error messages.\n";
