// qvpeer --pass-fd: the parallel launcher's part of the descriptor-passing exchange. A
// connection to the starter's ".<pid>_pos_sun", the 4-byte command word, then one message of
// 32 data bytes (bytes 0 and 1 the check bytes) carrying one end of a fresh socket pair; the
// script then runs on the other end as a record stream.
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fixtures.h"

int qvpeer_pass_fd(const std::string& path, const PassFdOptions& o, int* own, std::string& error)
{
    *own = -1;
    int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sun;
    memset(&sun, 0, sizeof sun);
    sun.sun_family = AF_UNIX;
    if (c < 0 || path.size() >= sizeof sun.sun_path) {
        error = "cannot make a socket";
        return 1;
    }
    strcpy(sun.sun_path, path.c_str());
    if (connect(c, reinterpret_cast<struct sockaddr*>(&sun), sizeof sun) != 0) {
        error = "cannot connect to " + path + ": " + strerror(errno);
        close(c);
        return 1;
    }
    int command = o.command;
    size_t len = o.shortCommand ? 2 : 4;
    if (write(c, &command, len) != static_cast<ssize_t>(len)) {
        error = "cannot write the command";
        close(c);
        return 1;
    }
    if (o.shortCommand) {
        close(c);
        return 0;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        error = "cannot make a socket pair";
        close(c);
        return 1;
    }
    char data[32];
    memset(data, 0, sizeof data);
    if (o.badCheck)
        data[0] = 1;
    struct iovec iov;
    iov.iov_base = data;
    iov.iov_len = sizeof data;
    union {
        char buf[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } control;
    memset(&control, 0, sizeof control);
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    int passed = pair[1];
    if (!o.file.empty()) {
        passed = open(o.file.c_str(), O_RDONLY | O_CLOEXEC);
        if (passed < 0) {
            error = "cannot open " + o.file;
            close(pair[0]);
            close(pair[1]);
            close(c);
            return 1;
        }
    }
    if (!o.noDescriptor) {
        msg.msg_control = control.buf;
        msg.msg_controllen = sizeof control.buf;
        struct cmsghdr* h = CMSG_FIRSTHDR(&msg);
        h->cmsg_level = SOL_SOCKET;
        h->cmsg_type = SCM_RIGHTS;
        h->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(h), &passed, sizeof(int));
    }
    if (sendmsg(c, &msg, 0) < 0 && errno != EPIPE && errno != ECONNRESET) {
        error = std::string("cannot pass the descriptor: ") + strerror(errno);
        close(pair[0]);
        close(pair[1]);
        close(c);
        return 1;
    }
    // A listener that refuses the command may close before the descriptor is sent (EPIPE): the
    // descriptor then never arrived, and our end of the pair reads the end of file, as it does
    // when the listener closes the passed connection.
    close(pair[1]);
    if (passed != pair[1])
        close(passed);
    close(c);
    *own = pair[0];
    return 0;
}
