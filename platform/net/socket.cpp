// TCP and Unix-domain stream sockets.
#include "qvapi/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "qvapi/base/string.h"

namespace {

// Transactions write a record and then wait for the peer's reply; with Nagle's algorithm a
// record's last partial segment waits for the peer's delayed acknowledgement (40 ms per
// exchange). Every TCP connection sends its segments at once.
void tcpNoDelay(int fd)
{
    // The result is not checked: without the option the connection is slower but still works.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

// Returns a new FileDesc that the caller owns, or null on an error or when the wait ends without a
// connection.
FileDesc* Socket::accept(int timeout)
{
    if (fd() < 0) {
        errno = EBADF;
        return nullptr;
    }
    // A timeout of 0 or less skips this wait, so accept4 itself then blocks if the listener is a
    // blocking socket.
    if (timeout > 0 && wait_ready(POLLIN, timeout) <= 0)
        return nullptr;
    for (;;) {
        int c = ::accept4(fd(), nullptr, nullptr, SOCK_CLOEXEC);
        // A signal that interrupts the call is no failure of the listener, so the accept is tried
        // again.
        if (c < 0 && errno == EINTR)
            continue;
        if (c < 0)
            return nullptr;
        struct sockaddr_storage ss;
        socklen_t len = sizeof ss;
        // Unix-domain listeners accept through this method too, and TCP_NODELAY means nothing
        // there, so the family of the new socket is looked up first.
        if (::getsockname(c, reinterpret_cast<struct sockaddr*>(&ss), &len) == 0 &&
            (ss.ss_family == AF_INET || ss.ss_family == AF_INET6))
            tcpNoDelay(c);
        return new FileDesc(c);
    }
}

// On success the caller owns both ends; on failure a and b are left as they were.
int Socket::socket_pair(FileDesc*& a, FileDesc*& b)
{
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0)
        return -1;
    a = new FileDesc(sv[0]);
    b = new FileDesc(sv[1]);
    return 0;
}

// The kernel supplies these ids, not the peer's messages. A null out pointer skips that value, so
// a caller may ask for the uid alone.
int Socket::peer_credentials(const FileDesc* conn, uid_t* uid, gid_t* gid, pid_t* pid)
{
    if (conn == nullptr || conn->fd() < 0) {
        errno = EBADF;
        return -1;
    }
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (::getsockopt(conn->fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0)
        return -1;
    if (uid != nullptr)
        *uid = cred.uid;
    if (gid != nullptr)
        *gid = cred.gid;
    if (pid != nullptr)
        *pid = cred.pid;
    return 0;
}

int Socket::peer_address(const FileDesc* conn, string& addr)
{
    // Cleared first, so that after a failure the caller holds an empty string and not an earlier
    // address.
    addr = "";
    if (conn == nullptr || conn->fd() < 0)
        return -1;
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (::getpeername(conn->fd(), reinterpret_cast<struct sockaddr*>(&ss), &len) < 0)
        return -1;
    char host[NI_MAXHOST];
    // NI_NUMERICHOST gives the address as digits, without a name lookup that could block or fail.
    if (::getnameinfo(reinterpret_cast<struct sockaddr*>(&ss), len, host, sizeof host, nullptr, 0,
                      NI_NUMERICHOST) != 0)
        return -1;
    addr = host;
    return 0;
}

// The object takes the descriptor only once it is listening; each failure before that closes it
// and returns -1 with errno set.
int InetSocket::listen(int port, const char* addr, int backlog)
{
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    // Lets a restarted daemon bind its port while old connections on it are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    // Port 0 lets the kernel choose a free port, which port() then reports.
    sin.sin_port = htons(static_cast<uint16_t>(port));
    // Null or empty listens on all IPv4 interfaces. Other text must be a dotted IPv4 address; a
    // host name fails with EINVAL.
    if (addr == nullptr || *addr == '\0')
        sin.sin_addr.s_addr = htonl(INADDR_ANY);
    else if (::inet_pton(AF_INET, addr, &sin.sin_addr) != 1) {
        ::close(s);
        errno = EINVAL;
        return -1;
    }
    if (::bind(s, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) < 0 ||
        ::listen(s, backlog) < 0) {
        // close() may change errno, so the error of bind or listen is kept across it.
        int e = errno;
        ::close(s);
        errno = e;
        return -1;
    }
    adopt(s);
    return 0;
}

int InetSocket::port() const
{
    if (fd() < 0)
        return -1;
    // The kernel is asked, rather than a stored number, so a port it chose itself is seen too.
    // sockaddr_in fits because listen() makes only IPv4 sockets.
    struct sockaddr_in sin;
    socklen_t len = sizeof sin;
    if (::getsockname(fd(), reinterpret_cast<struct sockaddr*>(&sin), &len) < 0)
        return -1;
    return ntohs(sin.sin_port);
}

namespace {

// Finishes a non-blocking connect within seconds; the descriptor is blocking again after.
int finish_connect(int s, int rc, int seconds)
{
    // EINPROGRESS is the one error that means the connect is still under way. With rc 0 it is
    // already done and the wait is skipped.
    if (rc < 0 && errno != EINPROGRESS)
        return -1;
    if (rc < 0) {
        struct pollfd p;
        p.fd = s;
        p.events = POLLOUT;
        p.revents = 0;
        int n;
        do {
            n = ::poll(&p, 1, seconds * 1000);
        } while (n < 0 && errno == EINTR);
        // poll returns 0 at the time limit without setting errno, so the callers' error is set
        // here.
        if (n == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (n < 0)
            return -1;
        // A writable socket says only that the attempt has ended. SO_ERROR tells how: 0 for
        // connected, or a code such as ECONNREFUSED, which is passed on in errno.
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
            return -1;
        if (err != 0) {
            errno = err;
            return -1;
        }
    }
    // Reached only on success; after a failure the callers close the descriptor, so its mode no
    // longer matters.
    int fl = ::fcntl(s, F_GETFL);
    ::fcntl(s, F_SETFL, fl & ~O_NONBLOCK);
    return 0;
}

}  // namespace

// Tries only the first IPv4 address that the name resolves to. Returns a blocking descriptor owned
// by the caller, or null with errno set.
FileDesc* InetSocket::connect(const char* host, int port, int timeout, const char* source_addr)
{
    if (host == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // Zero or a negative value means 5 seconds, not an endless wait. The limit covers the connect,
    // not the name lookup before it.
    if (timeout <= 0)
        timeout = 5;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    // getaddrinfo reports failure by its return value and not dependably in errno, so every lookup
    // failure is given to the caller as EHOSTUNREACH.
    if (::getaddrinfo(host, service, &hints, &res) != 0 || res == nullptr) {
        errno = EHOSTUNREACH;
        return nullptr;
    }
    int s = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        ::freeaddrinfo(res);
        return nullptr;
    }
    if (source_addr != nullptr && *source_addr != '\0') {
        struct sockaddr_in src;
        // The zeroed port leaves the choice of local port to the kernel; only the source address
        // is fixed.
        memset(&src, 0, sizeof src);
        src.sin_family = AF_INET;
        if (::inet_pton(AF_INET, source_addr, &src.sin_addr) != 1 ||
            ::bind(s, reinterpret_cast<struct sockaddr*>(&src), sizeof src) < 0) {
            int e = errno;
            ::close(s);
            ::freeaddrinfo(res);
            errno = e;
            return nullptr;
        }
    }
    tcpNoDelay(s);
    int rc = ::connect(s, res->ai_addr, res->ai_addrlen);
    ::freeaddrinfo(res);
    if (finish_connect(s, rc, timeout) < 0) {
        int e = errno;
        ::close(s);
        errno = e;
        return nullptr;
    }
    return new FileDesc(s);
}

UnixSocket::~UnixSocket()
{
    // path_ is filled only by a listen() that succeeded, so an object that never listened removes
    // nothing.
    if (path_[0] != '\0')
        ::unlink(path_);
}

int UnixSocket::listen(const char* path, int mode, int backlog)
{
    // The value -1 for owner and group means leave them as they are.
    return listen(path, mode, (uid_t)-1, (gid_t)-1, backlog);
}

int UnixSocket::listen(const char* path, int mode, uid_t owner, gid_t group, int backlog)
{
    struct sockaddr_un sun;
    // The >= keeps room for the ending zero: with the 108 bytes Linux gives sun_path, 107
    // characters are the longest path. The strcpy below relies on this test.
    if (path == nullptr || strlen(path) >= sizeof sun.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // A file left at the path is removed only when it is a socket (an old listener's);
    // anything else there is not this listener's to delete.
    struct stat st;
    // lstat looks at a symbolic link itself, so a link at the path is refused with EEXIST even
    // when it leads to a socket.
    if (::lstat(path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            errno = EEXIST;
            return -1;
        }
        ::unlink(path);
    }
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    memset(&sun, 0, sizeof sun);
    sun.sun_family = AF_UNIX;
    strcpy(sun.sun_path, path);
    // The socket file takes the socket's own mode (less the umask) when it is bound: give it
    // the final mode first, so the file is never more open than asked, whatever the umask.
    // Owner and mode are final before listen(): no peer connects to a file still the
    // process's own.
    ::fchmod(s, static_cast<mode_t>(mode));
    // When bind fails no socket file was made here, so the path is not unlinked, unlike in the
    // failure branch after it.
    if (::bind(s, reinterpret_cast<struct sockaddr*>(&sun), sizeof sun) < 0) {
        int e = errno;
        ::close(s);
        errno = e;
        return -1;
    }
    // The steps run left to right and stop at the first failure, so listen() comes last. An id of
    // -1 is left unchanged by lchown. The chmod undoes the umask: mode 0666 under umask 022 is
    // bound as 0644 and becomes 0666 again.
    if (((owner != (uid_t)-1 || group != (gid_t)-1) && ::lchown(path, owner, group) < 0) ||
        ::chmod(path, static_cast<mode_t>(mode)) < 0 || ::listen(s, backlog) < 0) {
        int e = errno;
        ::close(s);
        ::unlink(path);
        errno = e;
        return -1;
    }
    adopt(s);
    // Recorded last, so the destructor unlinks only a file that this object bound.
    strncpy(path_, path, sizeof path_ - 1);
    return 0;
}

int UnixSocket::owner_uid() const
{
    struct stat st;
    // Gives -1 before a successful listen() and also when the file has since been removed.
    if (path_[0] == '\0' || ::stat(path_, &st) < 0)
        return -1;
    return static_cast<int>(st.st_uid);
}

int UnixSocket::owner_gid() const
{
    struct stat st;
    if (path_[0] == '\0' || ::stat(path_, &st) < 0)
        return -1;
    return static_cast<int>(st.st_gid);
}

// The counterpart of InetSocket::connect for a path: same default of 5 seconds, same
// finish_connect, and a blocking descriptor that the caller owns.
FileDesc* UnixSocket::connect(const char* path, int timeout)
{
    struct sockaddr_un sun;
    if (path == nullptr || strlen(path) >= sizeof sun.sun_path) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    if (timeout <= 0)
        timeout = 5;
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0)
        return nullptr;
    memset(&sun, 0, sizeof sun);
    sun.sun_family = AF_UNIX;
    strcpy(sun.sun_path, path);
    int rc = ::connect(s, reinterpret_cast<struct sockaddr*>(&sun), sizeof sun);
    if (finish_connect(s, rc, timeout) < 0) {
        int e = errno;
        ::close(s);
        errno = e;
        return nullptr;
    }
    return new FileDesc(s);
}
