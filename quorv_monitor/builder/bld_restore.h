// Reading a job command file (or the skeleton file of defaults) back into the builder's steps
// and windows. What is shown goes through the window hooks, so that the reader runs with or
// without the toolkit.
#ifndef QV_BLD_RESTORE_H
#define QV_BLD_RESTORE_H

#include <cstdio>

// Reads path into the step list: 1 when it was read, 0 when it could not be opened or read.
// With skeleton set reading stops at the first queue statement, the script is not read and
// the current step stays current.
int build_restore(const char* path, int skeleton);

// Prints the 2539-159 notice for every line of file (comments aside) holding characters other
// than printable ASCII; rewinds file and returns the number of such characters.
int nls_check_file(FILE* file);

// The Restore prompt's answer: a fresh step list read from path, which the next Save and
// Restore prompts then offer; the read-error dialogue when it cannot be read.
void read_input_file(const char* path);

#endif
