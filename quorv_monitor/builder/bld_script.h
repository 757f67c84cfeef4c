// The job's script (the shell lines after the last "# @ queue") and the class listings the
// builder offers, without the toolkit.
#ifndef QV_BLD_SCRIPT_H
#define QV_BLD_SCRIPT_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

// With text: the text goes through a fresh buffer file (mode 0600, removed once read back)
// and comes back as lines; without: the lines of path. Each line ends with a newline; a
// NULL-terminated heap array, NULL on failure or when there are no lines.
char** cmdReadScriptFile(const char* path, const char* text, size_t length);
// The script of a job command file (every line that is not empty and does not begin with
// "#") becomes the job's script; 1, or 0 when the file cannot be opened.
int cmdGetScript(const char* path);
// The script window's Ok: the text becomes the job's script, with the created or changed
// message. No text does nothing.
void bld_save_script_text(const char* text, size_t length);

// The class listings: the number of lines of the short listing, and the class names the long
// listing gives (the word after the first 22 characters of the line following each line that
// begins with "=========="), at most room of them. Lines of any length.
int bld_count_lines(FILE* in);
std::vector<std::string> bld_class_names(FILE* longListing, int room);
// Runs the class query: the names for the Class Choices box; *lines the short listing's count.
std::vector<std::string> bld_class_choices(int* lines);

#endif
