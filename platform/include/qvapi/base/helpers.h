// Small helpers of the library: times, paths, access checks, error texts, text checks.
#ifndef QVAPI_BASE_HELPERS_H
#define QVAPI_BASE_HELPERS_H

#include <ctime>

#include "qvapi/base/string.h"

// Local time text of t ("Tue Mar  5 14:02:09 2024" in the C locale; the locale's "%c").
// buf must hold at least 64 bytes. Returns buf.
char* NLS_Time_r(char* buf, time_t t);
char* NLS_Time_r(char* buf, int size, time_t t);
string NLS_Time(time_t t);

// Date words of the commands: "[mm/dd[/[cc]yy]] [HH:MM[:SS]]" (date, time or both).
// work is a 12-character text "MMDDYYhhmmss" (+ terminator, at least 13 bytes); the fields
// the word gives are written into it, the others stay as they were (so a caller presets
// "000000000000" or "000000235959"). Returns 0, or -1 for a word that is not a date.
int get_start_date(const char* word, char* work);
// The time value of a work text; a date of "000000" means today. -1 when not valid.
time_t time_cvt(const char* work);
// The date-only forms of the accounting commands: word must be exactly MM/DD/YYYY or MM/DD/YY
// (shown, label and program name the caller's words for its messages, which it prints itself).
// get_start_date: 0, or non-zero for a malformed word; time_cvt: negative when not valid.
int get_start_date(const char* word, const char* shown, const char* label, char* work, const char* prog);
time_t time_cvt(const char* work, const char* label, const char* prog);

// Directory part of path into buf (size bytes): "/a/b/c" -> "/a/b", "c" -> ".",
// "/c" -> "/". Returns buf, or null when it does not fit.
char* dirname_qv(const char* path, char* buf, int size);

// Access check: mode as access() (0 exists, 4 read, 2 write, 1 execute). who = 1 checks
// with the real ids, any other value (0, 32) with the effective ids.
// 0 when allowed, -1 with errno set when not.
int qv_accessx(const char* path, int mode, int who);

// Compares two files byte for byte: 0 the same contents, 1 different, -1 either cannot be
// read (errno set).
int file_compare(const char* a, const char* b);

// Error text of err into buf (size bytes, always terminated). Returns buf.
char* qv_linux_strerror_r(int err, char* buf, int size);

// 0 when text holds only printable ASCII and tabs (and newlines); otherwise the number of other
// characters (name is the program name, for the caller's message).
int nls_verify_string(const char* name, const char* text);

// The fatal-error routine: logs "EXCEPT: <what> failed at <source>:<line>, errno <err> (<text>)"
// under D_ALWAYS and ends the process with status 1.
[[noreturn]] void _EXCEPT_(const char* what, const char* source, int line, int err);

#endif
