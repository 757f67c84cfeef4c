// The pieces of the usage and help texts the command-line clients print alike.
#ifndef QV_COMMANDS_USAGE_TEXT_H
#define QV_COMMANDS_USAGE_TEXT_H

// "Usage: <name>", the opening bracket (" {" when braces, " [" otherwise) and the
// " -? | -H | -v |" every command lists first.
void usage_help_options(const char* name, bool braces);

// One option's help text (catalog set and number), then a blank line.
void usage_option_text(int set, int number, const char* text);

// The head of an extended help: a blank line, "Options:" and the -?, -H and -v texts.
void usage_options_head();

// The head of the help of the administrators' job commands (qvcancel, qvhold, qvfavorjob,
// qvfavoruser): "Options:" and the -?, -H, -v and -q texts, one option a line.
extern const char usage_quiet_options_head[];

#endif
