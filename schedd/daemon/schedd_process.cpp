// TrackerProcess and QuorvProcess: the child side of running a program as another user.
// Everything here between fork and exec uses only async-signal-safe calls.
#include "schedd_process.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "net_process.h"
#include "qvapi/base/helpers.h"
#include "qvapi/base/printer.h"
#include "qvapi/identity.h"
#include "qvapi/paths.h"

namespace {

// Writes straight to descriptor 2 instead of going through stdio buffers, which a forked child
// shares in copy with its parent. Interrupted writes are retried, short ones continued, and other
// errors end the message silently.
void write_stderr(const char* text)
{
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t n = write(2, text, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

// Step 1 of both children: become root when not yet; 0, or -1 after the message.
int become_root()
{
    if (geteuid() == 0)
        return 0;
    if (seteuid(0) == 0)
        return 0;
    char msg[128];
    snprintf(msg, sizeof msg, "Error: cannot set uid to %d. errno = %d\n", 0, errno);
    write_stderr(msg);
    return -1;
}

}  // namespace

int qm_append_setpcred_failure(const char* path, const char* text)
{
    if (path == nullptr || text == nullptr)
        return -1;
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps a FIFO
    // from blocking the open. The checks below then test the opened file itself, not the path.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid()) {
        close(fd);
        return -1;
    }
    size_t len = strlen(text);
    // One write with O_APPEND places the line at the end of the file. A short write counts as
    // failure, as does a failed fsync, though the text may already be in the file.
    ssize_t n = write(fd, text, len);
    int rc = (n == static_cast<ssize_t>(len)) ? 0 : -1;
    if (fsync(fd) != 0)
        rc = -1;
    close(fd);
    return rc;
}

// ---- TrackerProcess ----

TrackerProcess::TrackerProcess(const string& user) : user_name(user), user_id(-1), group_id(-1)
{
    // The lookup is done at construction, so initialize finds the ids ready; on failure both are
    // reset to -1 together.
    if (qv_getUserID(user_name.data(), &user_id, &group_id) != 0) {
        user_id = -1;
        group_id = -1;
    }
}

int TrackerProcess::initialize()
{
    // Root comes first because switching to another user's ids needs the privilege.
    if (become_root() != 0)
        return -1;
    int error = 0;
    if (qv_linux_setpcred(user_id, group_id, &error, 0) != 0) {
        char msg[256];
        snprintf(msg, sizeof msg, "Error: cannot set user to %s. errno = %d\n", user_name.data(), error);
        write_stderr(msg);
        return -1;
    }
    return 0;
}

void TrackerProcess::exec_failure()
{
    // errno is saved before any other call can overwrite it.
    int e = errno;
    char text[128];
    text[0] = '\0';
    // The returned text need not lie in the buffer, so the pointer is used; the buffer, emptied
    // above, stands in when it is null.
    const char* reason = qv_linux_strerror_r(e, text, sizeof text);
    char msg[256];
    snprintf(msg, sizeof msg, "Error: exec of monitor process failed. errno = %d (%s)\n", e,
             reason != nullptr ? reason : text);
    write_stderr(msg);
}

// ---- QuorvProcess ----

QuorvProcess::QuorvProcess() : user_id(-1), group_id(-1)
{
    if (qv_getUserID(GyrfalUidName.data(), &user_id, &group_id) != 0) {
        user_id = -1;
        group_id = -1;
    }
}

int QuorvProcess::initialize()
{
    if (become_root() != 0)
        return -1;
    int error = 0;
    if (qv_linux_setpcred(user_id, group_id, &error, 0) != 0) {
        Printer* p = Printer::defPrinter();
        // Unlike TrackerProcess, a failed switch writes nothing to stderr. The line goes to the
        // failure file, and only when the default printer logs to a file; the result is -1 either
        // way.
        if (p != nullptr && (p->flagWord() & QV_PRINTER_FLAG_LOGS_TO_FILE) != 0) {
            char line[256];
            snprintf(line, sizeof line, "DANGER, setpcred(%s, GyrfalCredOverride), FAILED with errno = %d.\n",
                     GyrfalUidName.data(), error);
            qm_append_setpcred_failure(QV_PATH_SETPCRED_FAILURE, line);
        }
        return -1;
    }
    return 0;
}
