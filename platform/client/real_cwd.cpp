// Directory names as the user sees them (see real_cwd.h).
#include "qvapi/real_cwd.h"

#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The home directory of user from the password database, or "" when there is none.
bool home_of(const char* user, char* out, size_t room)
{
    if (user == nullptr || *user == '\0')
        return false;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when there is no fixed limit, and 16384 bytes are used then. pw_dir points
    // into this buffer, so it is copied out before returning.
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    if (getpwnam_r(user, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr || pw.pw_dir == nullptr)
        return false;
    if (strlen(pw.pw_dir) + 1 > room)
        return false;
    strcpy(out, pw.pw_dir);
    return true;
}

}  // namespace

// Returns a malloc'ed string for the caller to free, or null when path is not an existing
// directory. If the home directory /home/u1 resolves to /export/u1, then /export/u1/src comes back
// as /home/u1/src.
char* get_real_cwd(const char* path, const char* user)
{
    if (path == nullptr || *path == '\0')
        return nullptr;
    char resolved[PATH_MAX];
    if (realpath(path, resolved) == nullptr)
        return nullptr;
    struct stat st;
    if (stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode))
        return nullptr;
    char home[PATH_MAX];
    char homeResolved[PATH_MAX];
    if (home_of(user, home, sizeof home) && realpath(home, homeResolved) != nullptr &&
        strcmp(home, homeResolved) != 0) {
        size_t n = strlen(homeResolved);
        // The character after the prefix must end the name, so /export/u12 is not taken for
        // /export/u1.
        if (strncmp(resolved, homeResolved, n) == 0 && (resolved[n] == '\0' || resolved[n] == '/')) {
            std::string joined = std::string(home) + (resolved + n);
            return strdup(joined.c_str());
        }
    }
    return strdup(resolved);
}

// Works on the text alone, and the caller frees the result: "a//b/" gives "a", "/a" and "/" give
// "/", and "a" or an empty path gives ".".
char* get_parent_directory(const char* path)
{
    if (path == nullptr)
        return strdup(".");
    size_t len = strlen(path);
    while (len > 1 && path[len - 1] == '/')
        len--;
    size_t slash = len;
    while (slash > 0 && path[slash - 1] != '/')
        slash--;
    if (slash == 0)
        return strdup(".");
    size_t end = slash - 1;   // the '/' itself
    while (end > 0 && path[end - 1] == '/')
        end--;
    if (end == 0)
        return strdup("/");
    return strndup(path, end);
}
