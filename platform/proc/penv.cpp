// qvsetpenv: the user's credentials and environment, then the exec; 64-bit resource limits.
#include "qvapi/penv.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include "qvapi/identity.h"

extern char** environ;

namespace {

char* dup_text(const std::string& s) {
    char* c = new char[s.size() + 1];
    std::memcpy(c, s.c_str(), s.size() + 1);
    return c;
}

}  // namespace

// Builds a new environment from env, which is not changed; free the result with qv_free_penv(). A
// null env gives a list with just the closing null.
char** qv_build_penv(char** env, const char* user, const char* home, const char* shell) {
    std::vector<std::string> out;
    if (env != nullptr) {
        for (int i = 0; env[i] != nullptr; ++i) {
            std::string e(env[i]);
            size_t eq = e.find('=');
            if (eq == std::string::npos || eq == 0) continue;   // not NAME=value
            // The name keeps its "=", so "HOME=" does not match "HOMEDIR=/x". The last value wins
            // but keeps the first one's place: A=1, B=2, A=3 becomes A=3, B=2.
            std::string name = e.substr(0, eq + 1);
            bool replaced = false;
            for (std::string& o : out)
                if (o.compare(0, name.size(), name) == 0) {
                    o = e;
                    replaced = true;
                    break;
                }
            if (!replaced) out.push_back(e);
        }
    }
    // Fills in variables that are present but empty: "USER=" becomes "USER=" plus the user name.
    // One with a value stays, and a missing one is not added.
    const char* fill[][2] = {{"USER=", user}, {"HOME=", home}, {"SHELL=", shell}};
    for (auto& f : fill)
        for (std::string& o : out)
            if (o == f[0] && f[1] != nullptr) o += f[1];
    char** a = new char*[out.size() + 1];
    for (size_t i = 0; i < out.size(); ++i) a[i] = dup_text(out[i]);
    a[out.size()] = nullptr;
    return a;
}

void qv_free_penv(char** env) {
    if (env == nullptr) return;
    for (int i = 0; env[i] != nullptr; ++i) delete[] env[i];
    delete[] env;
}

// Returns only on failure, with -1 and errno set, since a successful execve replaces the process.
// argv[0] is the path to run, with no search of PATH. The user is looked up while the old ids
// still hold, and uid 0 is refused.
int qvsetpenv(const char* user, int flags, char** env, char** argv) {
    if (argv == nullptr || argv[0] == nullptr || argv[0][0] == '\0') {
        errno = EINVAL;
        return -1;
    }
    struct passwd pw;
    std::vector<char> buf(16384);
    if (user == nullptr || getpwnam_qv(user, &pw, buf.data(), static_cast<int>(buf.size())) != 0) {
        errno = ENOENT;
        return -1;
    }
    if (pw.pw_uid == 0) {
        errno = EPERM;
        return -1;
    }
    // Credentials are always switched (a user's program never runs with the starter's ids).
    int error = 0;
    if (qv_linux_setpcred(static_cast<int>(pw.pw_uid), static_cast<int>(pw.pw_gid), &error, 0) != 0 ||
        getuid() == 0 || geteuid() == 0) {
        errno = error != 0 ? error : EPERM;
        return -1;
    }
    char** penv = qv_build_penv((flags & QV_PENV_ENVIRONMENT) ? env : environ, pw.pw_name, pw.pw_dir,
                                pw.pw_shell);
    execve(argv[0], argv, penv);
    // Freeing the environment may change errno, so the execve error is kept across it.
    int e = errno;
    qv_free_penv(penv);
    errno = e;
    return -1;
}

// A null new limit makes prlimit64 read without changing anything; pid 0 means the calling
// process.
int qv_linux_getrlimit64(int pid, int resource, struct rlimit64* limit) {
    if (limit == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return prlimit64(static_cast<pid_t>(pid), static_cast<__rlimit_resource>(resource), nullptr, limit);
}

int qv_linux_setrlimit64(int pid, int resource, const struct rlimit64* limit) {
    if (limit == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return prlimit64(static_cast<pid_t>(pid), static_cast<__rlimit_resource>(resource), limit, nullptr);
}
