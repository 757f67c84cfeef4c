// Reading text files line by line.
#ifndef QVAPI_BASE_LINE_READ_H
#define QVAPI_BASE_LINE_READ_H

#include <cstdio>

// The next line of fp without its newline, in a buffer of this thread that grows with the
// line and stays valid until the next call; NULL at end of file or on a read error.
char* qv_getline(FILE* fp);

// 1 when line is a comment of a job command file: its first non-blank character is "#" and
// it is not a directive ("#" and blanks followed by "@", as in "# @ class = a" or "#@$-q a").
// 0 otherwise, also for NULL and empty lines.
int ckcommentln(const char* line);

#endif
