// The file checks of qvcheckpriv: can the job owner open the step's standard files?
#ifndef QVCHECKPRIV_CHECKPRIV_H
#define QVCHECKPRIV_CHECKPRIV_H

#include <cstddef>

// Size of the buffer the path of a file is composed in (terminator included).
enum { CHECKPRIV_PATH_MAX = 4096 };
// How often a transient error is retried, and the pause between tries in seconds.
enum { CHECKPRIV_TRIES = 30, CHECKPRIV_RETRY_PAUSE = 1 };

// The system operations a check uses; the program uses the real ones, test builds may
// replace them (see checkpriv_test_ops).
struct CheckPrivOps {
    // open(2) semantics: a descriptor, or -1 with errno set.
    int (*open_path)(const char* path, int flags, int mode);
    int (*close_fd)(int fd);
    // 0 = the open may go ahead, otherwise an error number.
    int (*check_parent)(const char* path, int mode);
    void (*pause)(unsigned seconds);
    // Called with the reason line of a failed check.
    void (*report)(const char* line);
    // Optional: told which file is checked next (0 input, 1 output, 2 error).
    void (*select)(int which);
    // Optional: told the outcome of every try (0 = opened, else its error number).
    void (*tried)(int attempt, int err);
};

// The operations of a normal run (report writes to standard error).
const CheckPrivOps& checkpriv_real_ops();

#ifdef QV_TEST_PATHS
// Test builds: base with the faults and the trace that the environment asks for.
//   QVCHECKPRIV_TEST_FAULTS="in=5*;out=4,4;err=110"  error numbers handed out, one per try,
//       before the real operation runs (a trailing '*' repeats that number for ever). For the
//       input file the number replaces open's error, for output and error files it is the
//       answer of the parent-directory check.
//   QVCHECKPRIV_TEST_LOG=<file>  every try ("try in 1 5") and every pause ("pause 1") is
//       appended to the file, and pauses return at once.
CheckPrivOps checkpriv_test_ops(const CheckPrivOps& base);
#endif

// Composes the path of name below directory into buf: a name beginning with '/' is taken
// as it is, any other becomes "directory/name". Returns 0, or -1 when the result does not
// fit into size bytes (buf then holds an empty text).
int compose_path(char* buf, std::size_t size, const char* directory, const char* name);

// Is err one of the transient error numbers a check retries (EINTR, EIO, ETIMEDOUT)?
bool checkpriv_transient(int err);

enum CheckPrivResult {
    CHECKPRIV_OPENED = 1,       // the file could be opened
    CHECKPRIV_FAILED = 0,       // it could not (the reason line was reported)
    CHECKPRIV_BAD_PATH = -1,    // the composed path does not fit the buffer (reported too)
};

// Tries to open directory/name with flags and mode, up to tries times while the error is
// transient, pausing CHECKPRIV_RETRY_PAUSE seconds after each transient failure. A write
// open asks checkParentDirectory first; its non-zero answer counts as the try's error.
// The descriptor is closed at once; nothing is written.
int open_file(const char* directory, const char* name, int flags, int mode, int tries,
              const CheckPrivOps& ops);

// Exit statuses of the program.
enum {
    CHECKPRIV_EXIT_OK = 0,
    CHECKPRIV_EXIT_USAGE = 2,     // fewer than four operands, or a path too long
    CHECKPRIV_EXIT_STDIN = 255,   // -1
    CHECKPRIV_EXIT_STDOUT = 254,  // -2
    CHECKPRIV_EXIT_STDERR = 253,  // -3
};

// The three checks in order; returns the exit status. dir/in/out/err as on the command line.
int checkpriv_run(const char* dir, const char* in, const char* out, const char* err,
                  const CheckPrivOps& ops);

#endif
