// The pieces of the usage and help texts the command-line clients print alike.
#ifndef QV_COMMANDS_USAGE_TEXT_H
#define QV_COMMANDS_USAGE_TEXT_H

// "Usage: <name>", the opening bracket (" {" when braces, " [" otherwise) and the
// " -? | -H | -v |" every command lists first.
void usage_help_options(const char* name, bool braces);

// Ends a usage line; then ends the command with the status unless it is 2 or negative (the
// short usage printed at the head of an extended help).
void usage_finish(int status);

// One catalog word of a usage or help line: its set, its number and its text.
struct UsageWord {
    int set;
    int number;
    const char* text;
};

// " [ OPTION ARGUMENT ]", the argument left out when it has no text.
void usage_optional(UsageWord option, UsageWord argument = UsageWord{0, 0, nullptr});

// " [ + | - ]", the sign a relative change may carry.
void usage_sign_words();

// " { yes | no }", with a line end after the brace when asked.
void usage_yes_no_words(bool endLine);

// One option of an extended help: the option, its argument, then its text as
// usage_option_text prints it.
void usage_help_entry(UsageWord option, UsageWord argument, int set, int number, const char* text);

// One option's help text (catalog set and number), then a blank line.
void usage_option_text(int set, int number, const char* text);

// The head of an extended help: a blank line, "Options:" and the -?, -H and -v texts.
void usage_options_head();

// The head of the help of the administrators' job commands (qvcancel, qvhold, qvfavorjob,
// qvfavoruser): "Options:" and the -?, -H, -v and -q texts, one option a line.
extern const char usage_quiet_options_head[];

#endif
