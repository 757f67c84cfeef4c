// The file checks of qvcheckpriv.
#include "checkpriv.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "qvapi/base/files.h"

namespace {

// Checks whether files can be opened by really opening and closing them. checkpriv_run goes
// through input, output and error in that order; open_file composes each path, repeats transient
// failures and reports a final one. System calls go through the CheckPrivOps table passed down, so
// the same retry logic runs with real or substituted operations.
int real_open(const char* path, int flags, int mode) { return ::open(path, flags, mode); }
int real_close(int fd) { return ::close(fd); }
void real_pause(unsigned seconds) {
    // sleep() may return early on a signal; the pause is a minimum.
    unsigned left = seconds;
    while (left > 0) left = ::sleep(left);
}
void real_report(const char* line) {
    std::fputs(line, stderr);
    std::fflush(stderr);
}

const CheckPrivOps kRealOps = {real_open, real_close, checkParentDirectory, real_pause,
                               real_report, nullptr, nullptr};

void report_error(const CheckPrivOps& ops, const char* path, int err) {
    // The extra 256 bytes leave room for the reason text and number behind a path of full length.
    char line[CHECKPRIV_PATH_MAX + 256];
    std::snprintf(line, sizeof line, "%s: %s (%d)\n", path, std::strerror(err), err);
    ops.report(line);
}

}  // namespace

const CheckPrivOps& checkpriv_real_ops() { return kRealOps; }

bool checkpriv_transient(int err) { return err == EINTR || err == EIO || err == ETIMEDOUT; }

// snprintf returns the length the full text would need, so n >= size means it was cut. "/tmp" and
// "ab" need 7 characters: a size of 8 fits, 7 fails. A null directory counts as empty and gives
// "/ab". A null name fails as well.
int compose_path(char* buf, std::size_t size, const char* directory, const char* name) {
    if (buf == nullptr || size == 0) return -1;
    buf[0] = '\0';
    if (name == nullptr) return -1;
    int n;
    if (name[0] == '/')
        n = std::snprintf(buf, size, "%s", name);
    else
        n = std::snprintf(buf, size, "%s/%s", directory ? directory : "", name);
    if (n < 0 || static_cast<std::size_t>(n) >= size) {
        buf[0] = '\0';
        return -1;
    }
    return 0;
}

// Only transient errors lead to another try; any other ends the loop at once. Each transient
// failure is followed by a pause, so a lasting EIO with 30 tries takes about 30 seconds before the
// reason is reported.
int open_file(const char* directory, const char* name, int flags, int mode, int tries,
              const CheckPrivOps& ops) {
    char path[CHECKPRIV_PATH_MAX];
    if (compose_path(path, sizeof path, directory, name) != 0) {
        // Name the file by what was given; the full text may be arbitrarily long.
        char line[512];
        std::snprintf(line, sizeof line, "%.200s%s%.200s: %s (%d)\n",
                      (name && name[0] == '/') ? "" : (directory ? directory : ""),
                      (name && name[0] == '/') ? "" : "/", name ? name : "",
                      std::strerror(ENAMETOOLONG), ENAMETOOLONG);
        ops.report(line);
        return CHECKPRIV_BAD_PATH;
    }

    int err = 0;
    for (int count = 0; count < tries;) {
        // Only write opens ask about the parent directory, since they may have to create the file.
        // A non-zero answer skips the open and is treated like an open error, including the
        // transient check.
        if (flags & O_WRONLY)
            err = ops.check_parent(path, mode);
        else
            err = 0;
        if (err == 0) {
            int fd = ops.open_path(path, flags, mode);
            if (fd >= 0) {
                ops.close_fd(fd);
                if (ops.tried) ops.tried(count + 1, 0);
                return CHECKPRIV_OPENED;
            }
            // errno has to be read directly after the failed open, before another call can change
            // it.
            err = errno;
        }
        if (ops.tried) ops.tried(count + 1, err);
        if (!checkpriv_transient(err)) break;
        ops.pause(CHECKPRIV_RETRY_PAUSE);
        ++count;
    }
    report_error(ops, path, err);
    return CHECKPRIV_FAILED;
}

int checkpriv_run(const char* dir, const char* in, const char* out, const char* err,
                  const CheckPrivOps& ops) {
    // O_CREAT without O_TRUNC: a missing output or error file is created by the check and remains,
    // while an existing one keeps its content.
    struct Check {
        const char* name;
        int flags;
        int mode;
        int status;
    } checks[3] = {
        {in, O_RDONLY, 0, CHECKPRIV_EXIT_STDIN},
        {out, O_WRONLY | O_CREAT, 0666, CHECKPRIV_EXIT_STDOUT},
        {err, O_WRONLY | O_CREAT, 0666, CHECKPRIV_EXIT_STDERR},
    };
    for (int i = 0; i < 3; ++i) {
        if (ops.select) ops.select(i);
        int r = open_file(dir, checks[i].name, checks[i].flags, checks[i].mode, CHECKPRIV_TRIES, ops);
        // The first failure ends the run, so the status names the earliest file that failed and
        // later files are not tried.
        if (r == CHECKPRIV_BAD_PATH) return CHECKPRIV_EXIT_USAGE;
        if (r != CHECKPRIV_OPENED) return checks[i].status;
    }
    return CHECKPRIV_EXIT_OK;
}
