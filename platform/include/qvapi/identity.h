// User identity: look-ups in the password and group databases and the switch of a process
// to another user.
#ifndef QVAPI_IDENTITY_H
#define QVAPI_IDENTITY_H

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

// uid and gid of the named user: 0, or -1 with both set to -1 (unknown name, null name).
int qv_getUserID(const char* name, int* uid, int* gid);

// Re-entrant look-ups into the caller's record and buffer: 0 when found, -1 otherwise
// (not found, buffer too small, null arguments).
int getpwuid_qv(uid_t uid, struct passwd* pw, char* buf, int buflen);
int getpwnam_qv(const char* name, struct passwd* pw, char* buf, int buflen);
int getgrgid_qv(gid_t gid, struct group* gr, char* buf, int buflen);
int getgrnam_qv(const char* name, struct group* gr, char* buf, int buflen);

// Switch real, effective and saved ids to uid/gid with the user's supplementary groups
// (initgroups, setresgid, setresuid). Returns 0, or -1 with *error set:
//   EINVAL  uid or gid is -1 (an unresolved user): nothing is changed;
//   EPERM   not root and another identity was asked for, or the switch did not take hold.
// Without root, asking for the identity the process already has succeeds unchanged.
// flags is unused (0).
int qv_linux_setpcred(int uid, int gid, int* error, int flags);

// The supplementary groups of uid (primary gid included) into groups[max]; the count, or -1.
int qv_user_groups(int uid, int gid, gid_t* groups, int max);
// The switch with the groups given (no look-ups: safe in a child between fork and exec).
int qv_apply_pcred(int uid, int gid, const gid_t* groups, int ngroups, int* error);

// Looks up root's groups and drops the result: the first group-membership look-up of a process
// loads every name-service module the group database names, which a process that waits for
// work anyway can get done before the work comes.
void qv_load_group_modules();

#endif
