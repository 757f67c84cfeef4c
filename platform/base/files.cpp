// File helpers of the library.
#include "qvapi/base/files.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Directory part of path: everything before the last '/', "/" for a name directly below
// the root, "." for a name without a directory.
std::string parent_of(const char* path) {
    std::string p(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    std::string::size_type slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    while (slash > 0 && p[slash - 1] == '/') --slash;  // "a//b" -> "a"
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

}  // namespace

int checkParentDirectory(const char* path, int mode) {
    (void)mode;
    if (path == nullptr || *path == '\0') return EINVAL;
    std::string dir = parent_of(path);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return errno ? errno : ENOENT;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if (faccessat(AT_FDCWD, dir.c_str(), X_OK, AT_EACCESS) != 0) return errno ? errno : EACCES;
    return 0;
}
