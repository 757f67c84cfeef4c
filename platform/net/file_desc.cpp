// FileDesc: descriptor I/O with poll-based time-outs.
#include "qvapi/file_desc.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qvapi/base/dprintf.h"
#include "qvapi/dispatcher.h"
#include "qvapi/thread.h"

namespace {
// Wraps one owned descriptor in calls that can wait with poll before the I/O and that start again
// when a signal interrupts them. Time-outs are in seconds: read and write take one per call and
// fall back to timeout_ when it is negative, send and recvfrom use timeout_ alone, and sendto does
// not poll. An I/O failure returns -1 with the reason in errno, which is EBADF once close has set
// fd_ to -1. Registration goes to this hook when one is set, else to the dispatcher of a
// single-threaded program.
FileDesc::RegisterHook g_register_hook = nullptr;
}

// is_socket_ starts as -1, not yet known; write finds out by trying send. A timeout_ of 0 means no
// limit.
FileDesc::FileDesc(int fd) : fd_(fd), timeout_(0), is_socket_(-1) {}

FileDesc::~FileDesc() { close(); }

FileDesc* FileDesc::open(const char* path, int flags, int mode)
{
    if (path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    int fd;
    {
        // Creating a file can wait on the disk (inode allocation) for a good while.
        Thread::ControlYield yield;
        fd = ::open(path, flags | O_CLOEXEC, mode);
    }
    if (fd < 0)
        return nullptr;
    return new FileDesc(fd);
}

// 0 is passed through and means no limit, so a caller can override a timeout_ of 30 with 0, while
// -1 selects the 30.
int FileDesc::effective_timeout(int timeout) const { return timeout < 0 ? timeout_ : timeout; }

// Returns 1 when the I/O call may go ahead, 0 with ETIMEDOUT when time ran out, and -1 on error.
// The callers turn both 0 and -1 into -1, so errno is what tells them apart.
int FileDesc::wait_ready(short events, int seconds)
{
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    struct pollfd p;
    p.fd = fd_;
    p.events = events;
    p.revents = 0;
    // poll counts in milliseconds: 5 seconds become 5000, and 0 or less becomes -1, which waits
    // without limit.
    int ms = seconds > 0 ? seconds * 1000 : -1;
    for (;;) {
        int rc = ::poll(&p, 1, ms);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0)
            return -1;
        if (rc == 0) {
            errno = ETIMEDOUT;
            return 0;
        }
        return 1;   // readable, writable, hung up or in error: the I/O call tells which
    }
}

int FileDesc::read(void* buf, unsigned len, int timeout)
{
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    int t = effective_timeout(timeout);
    if (t > 0) {
        int rc = wait_ready(POLLIN, t);
        if (rc <= 0)
            return -1;
    }
    for (;;) {
        ssize_t n = ::read(fd_, buf, len);
        if (n < 0 && errno == EINTR)
            continue;
        // A single successful read ends the call, so the result may be less than len, and 0 at end
        // of file.
        return static_cast<int>(n);
    }
}

int FileDesc::write(const void* buf, unsigned len, int timeout)
{
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    int t = effective_timeout(timeout);
    const char* p = static_cast<const char*>(buf);
    unsigned done = 0;
    // The time-out applies to each pass, not to the whole call. A failure part way returns -1 and
    // does not tell how many bytes had already gone.
    while (done < len) {
        if (t > 0 && wait_ready(POLLOUT, t) <= 0)
            return -1;
        // Sockets are written with MSG_NOSIGNAL: a peer that went away is an error, not a
        // SIGPIPE.
        ssize_t n = is_socket_ != 0 ? ::send(fd_, p + done, len - done, MSG_NOSIGNAL) : -1;
        // ENOTSOCK is not a failure of this pass: the write below replaces n at once, and later
        // calls skip send.
        if (n < 0 && is_socket_ != 0 && errno == ENOTSOCK)
            is_socket_ = 0;
        if (is_socket_ == 0)
            n = ::write(fd_, p + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        done += static_cast<unsigned>(n);
    }
    return static_cast<int>(len);
}

int FileDesc::send(const void* buf, unsigned len, int flags)
{
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    const char* p = static_cast<const char*>(buf);
    unsigned done = 0;
    while (done < len) {
        if (timeout_ > 0 && wait_ready(POLLOUT, timeout_) <= 0)
            return -1;
        ssize_t n = ::send(fd_, p + done, len - done, flags | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        done += static_cast<unsigned>(n);
    }
    return static_cast<int>(len);
}

int FileDesc::recvfrom(void* buf, unsigned len, int flags, struct sockaddr* from, int* fromlen)
{
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    if (timeout_ > 0 && wait_ready(POLLIN, timeout_) <= 0)
        return -1;
    // sl stays 0 when the caller gave no room for an address; both address arguments then go in as
    // null.
    socklen_t sl = fromlen != nullptr && *fromlen > 0 ? static_cast<socklen_t>(*fromlen) : 0;
    for (;;) {
        ssize_t n = ::recvfrom(fd_, buf, len, flags, sl > 0 ? from : nullptr, sl > 0 ? &sl : nullptr);
        if (n < 0 && errno == EINTR)
            continue;
        if (n >= 0 && fromlen != nullptr && *fromlen > 0)
            *fromlen = static_cast<int>(sl);
        return static_cast<int>(n);
    }
}

int FileDesc::sendto(const void* buf, unsigned len, int flags, const struct sockaddr* to, int tolen)
{
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    for (;;) {
        ssize_t n = ::sendto(fd_, buf, len, flags | MSG_NOSIGNAL, to,
                             to != nullptr ? static_cast<socklen_t>(tolen) : 0);
        if (n < 0 && errno == EINTR)
            continue;
        return static_cast<int>(n);
    }
}

int FileDesc::close()
{
    if (fd_ < 0)
        return 0;
    int rc = ::close(fd_);
    // Cleared even when ::close fails, so that the destructor cannot close a number the system has
    // since given to another file.
    fd_ = -1;
    return rc;
}

int FileDesc::register_fd(void (*callback)(void*), void* data)
{
    if (g_register_hook != nullptr)
        return g_register_hook(this, callback, data);
    // Single-threaded programs: one call on the dispatcher thread when fd becomes readable.
    if (SingleThread::enabled() && fd_ >= 0)
        return SingleThread::register_fd(fd_, callback, data);
    static bool told = false;
    if (!told) {
        told = true;
        dprintfx(D_ALWAYS, "%s: not supported yet\n", "FileDesc::register_fd");
    }
    return -1;
}

void FileDesc::set_register_hook(RegisterHook hook) { g_register_hook = hook; }
