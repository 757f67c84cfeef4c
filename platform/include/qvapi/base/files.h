// File helpers of the library.
#ifndef QVAPI_BASE_FILES_H
#define QVAPI_BASE_FILES_H

// Checks the directory that would hold path before a file is opened for writing there.
// Returns 0 when the open may go ahead, otherwise an error number:
//   ENOENT   the parent directory (or a directory above it) does not exist,
//   ENOTDIR  the parent, or a component above it, is not a directory,
//   EACCES   the caller (effective identity) may not search the parent,
//   EINVAL   path is null or empty,
//   or the error number of the failing status query (EIO, EINTR, ELOOP, ENAMETOOLONG, ...).
// The parent of "name" is ".", the parent of "/name" is "/"; trailing slashes of path are
// ignored. mode is the creation mode the caller will use; it does not change the result.
int checkParentDirectory(const char* path, int mode);

#endif
