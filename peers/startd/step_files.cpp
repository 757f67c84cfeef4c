// Job command 17: the files a step left in EXECUTE go. Only names made from the step id are
// touched: the run directory "<id>", the status file ".status/<id>", the machine file
// "<id>.machinefile" and the job information file "qvjob.<id>". The id must be a plain name;
// everything is reached with openat from EXECUTE and removed with unlinkat, and no symbolic
// link is ever followed (a link in one of those places is removed itself). The status, machine
// and job information files are removed only when root or the daemon account owns them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "net_process.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/config_reader.h"
#include "real_steps.h"

namespace {

const int kMaxDepth = 64;

bool plain_name(const std::string& id)
{
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos && id.size() < 256;
}

// Removes everything inside the directory dirfd (closed here). False when something stayed.
bool empty_dir(int dirfd, int depth)
{
    DIR* d = fdopendir(dirfd);
    if (d == nullptr) {
        close(dirfd);
        return false;
    }
    bool ok = true;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        struct stat st;
        if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            int sub = depth < kMaxDepth ? openat(dirfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
            if (sub < 0 || !empty_dir(sub, depth + 1) || unlinkat(dirfd, e->d_name, AT_REMOVEDIR) != 0)
                ok = false;
        } else if (unlinkat(dirfd, e->d_name, 0) != 0) {
            ok = false;
        }
    }
    closedir(d);
    return ok;
}

// Removes the entry name of dirfd: a directory with its contents, anything else itself.
// Files that must belong to the daemons are left when someone else owns them.
bool remove_entry(int dirfd, const char* name, bool daemonsOnly, std::string& why)
{
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT || (why = strerror(errno), false);
    uid_t daemon = QvNetProcess::theQvNetProcess != nullptr ? QvNetProcess::theQvNetProcess->daemon_uid : 0;
    if (daemonsOnly && !S_ISLNK(st.st_mode) && st.st_uid != 0 && st.st_uid != daemon) {
        why = std::string(name) + " belongs to uid " + std::to_string(st.st_uid);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        int sub = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0 || !empty_dir(sub, 1) || unlinkat(dirfd, name, AT_REMOVEDIR) != 0) {
            why = std::string(name) + ": " + strerror(errno);
            return false;
        }
        return true;
    }
    if (unlinkat(dirfd, name, 0) != 0) {
        why = std::string(name) + ": " + strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

int real_remove_step_files(const std::string& id)
{
    if (!plain_name(id)) {
        dprintfx(D_ALWAYS, "STARTD: the files of step \"%s\" are not removed: not a plain name.\n", id.c_str());
        return 0;
    }
    std::string execute = ConfigReader::process().get("EXECUTE", "").data();
    int ex = execute.empty() ? -1 : open(execute.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (ex < 0) {
        dprintfx(D_ALWAYS, "STARTD: the files of step %s are not removed: EXECUTE %s: %s.\n", id.c_str(),
                 execute.c_str(), strerror(errno));
        return 0;
    }
    std::string why;
    bool ok = remove_entry(ex, id.c_str(), false, why);
    ok = remove_entry(ex, (id + ".machinefile").c_str(), true, why) && ok;
    ok = remove_entry(ex, ("qvjob." + id).c_str(), true, why) && ok;
    int status = openat(ex, ".status", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (status >= 0) {
        ok = remove_entry(status, id.c_str(), true, why) && ok;
        close(status);
    }
    close(ex);
    if (ok)
        dprintfx(D_ALWAYS, "STARTD: the files of step %s are removed.\n", id.c_str());
    else
        dprintfx(D_ALWAYS, "STARTD: the files of step %s are removed in part: %s.\n", id.c_str(), why.c_str());
    return 1;
}
