// Starting a program as a user, and the process's resource limits in 64-bit form.
#ifndef QVAPI_PENV_H
#define QVAPI_PENV_H

#include <sys/resource.h>

// Flag words of qvsetpenv.
enum {
    QV_PENV_CREDENTIALS = 0x1,   // switch to the user (always done: a user program never runs as root)
    QV_PENV_ENVIRONMENT = 0x8,   // the program gets env (else the process's own environment)
    QV_PENV_LAUNCHER = 0x20      // a task started for the parallel launcher (nothing more here)
};

// Replaces the process image with argv[0] (argv as its argument vector) running as user:
// the user is resolved by name; initgroups, setresgid and setresuid; then a check that root
// cannot be regained. The environment keeps one entry per name, the last one given (in
// place of the first); empty "USER=", "HOME=" and "SHELL=" entries are filled from the
// password entry. Returns only on failure, -1 with errno set: ENOENT for an unknown user,
// EPERM for uid 0 or a switch that did not take hold, EINVAL for no program; otherwise the
// errno of the failed call (execve's included).
int qvsetpenv(const char* user, int flags, char** env, char** argv);

// The environment qvsetpenv hands to the program for user's password entry pw fields
// (exposed for tests): a new null-terminated array of new strings; free with
// qv_free_penv.
char** qv_build_penv(char** env, const char* user, const char* home, const char* shell);
void qv_free_penv(char** env);

// getrlimit/setrlimit with 64-bit values for any process (pid 0: this one); 0 or -1 with
// errno set.
int qv_linux_getrlimit64(int pid, int resource, struct rlimit64* limit);
int qv_linux_setrlimit64(int pid, int resource, const struct rlimit64* limit);

#endif
