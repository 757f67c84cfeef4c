// Reasons for visible skips.
#include "qvtest/skip.h"

#include <sys/stat.h>
#include <unistd.h>

#include "qvtest/child_process.h"

namespace qvtest {

// Each check returns an empty string when its requirement holds, and otherwise the text a test
// shows as its reason for skipping. The account checks ask for root first, so without root that
// reason is given even when the account is missing too.
std::string needRoot()
{
    if (runningAsRoot())
        return std::string();
    return "needs root (identity switches); run the suite as root, as CI does";
}

std::string needTestUser()
{
    std::string r = needRoot();
    if (!r.empty())
        return r;
    TestUser u;
    if (!testUser(u))
        return "needs the unprivileged user qvtest (scripts/test.sh creates it)";
    return std::string();
}

std::string needDaemonUser()
{
    std::string r = needRoot();
    if (!r.empty())
        return r;
    TestUser u;
    if (!daemonUser(u))
        return "needs the unprivileged daemon account qvdaemon (scripts/test.sh creates it)";
    return std::string();
}

std::string needProgram(const std::string& path)
{
    struct stat st;
    // stat follows symbolic links, so a link to an executable passes; the regular-file test keeps
    // out directories, for which X_OK means only search permission.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0)
        return "needs the program " + path + " (not built)";
    return std::string();
}

std::string needMunged()
{
    if (access("/usr/sbin/munged", X_OK) != 0 || access("/usr/sbin/mungekey", X_OK) != 0)
        return "needs munged and mungekey (Debian package munge)";
    return std::string();
}

}  // namespace qvtest
