// Reading job command files into keyword and value strings.
//
// Both readers return a NULL-terminated malloc'ed array that alternates keyword and value
// (every string malloc'ed; free each, then the array), or NULL when the file cannot be read
// or is larger than QV_CMDFILE_MAX bytes. Lines with characters outside printable ASCII
// (tabs allowed) are skipped.
#ifndef QVAPI_CMDFILE_READ_H
#define QVAPI_CMDFILE_READ_H

#include <cstdio>

constexpr long QV_CMDFILE_MAX = 16L * 1024 * 1024;

enum { QV_CMDFILE_OWN = 1, QV_CMDFILE_NQS = 2 };

// QV_CMDFILE_NQS when the first directive line of fp is a "#@$" line of the second script
// format, else QV_CMDFILE_OWN. Reads from the current position and rewinds fp.
int type_of_input_file(FILE* fp);

// The "# @ keyword = value" lines of fp, keyword as written, value trimmed of blanks ("" when
// there is no "="); "# @ queue" gives the keyword "queue" and an empty value. format and
// flags are kept for the callers' sake; they change nothing.
char** read_gyrfal_file(FILE* fp, int format, int flags);

// The "#@$-option value" lines of fp up to the closing "#@$" line, for the options that have
// an NQS spelling in keytab (the keyword is that spelling); other options are dropped.
char** read_nqs_file(FILE* fp, int flags);

#endif
