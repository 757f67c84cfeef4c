// Directory names as the user sees them.
#ifndef QVAPI_REAL_CWD_H
#define QVAPI_REAL_CWD_H

// The absolute, symbolic-link-free name of the directory path (relative names are taken from
// the working directory), written with the user's home directory as the user knows it: when
// the resolved name lies under the resolved home directory of user, that part is replaced by
// the home directory as the password entry gives it. A heap copy (free() it); NULL when the
// path cannot be resolved or is no directory.
char* get_real_cwd(const char* path, const char* user);

// The directory part of path: everything before its last '/' ("/" for "/name", "." for a
// name without '/'); trailing '/'s of path are ignored. A heap copy (free() it).
char* get_parent_directory(const char* path);

#endif
