// The central-manager probe of the clients: a plain TCP connect.
#include "do_connect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qvapi/base/dprintf.h"
#include "qvapi/base/helpers.h"
#include "qvapi/base/names.h"

int do_connect(const char* host, int port)
{
    // The configuration's machine addresses first, then the resolver.
    string official, address;
    struct in_addr ip;
    // The order of the tests matters: a null host never reaches the resolver, and address is
    // parsed only after a successful lookup. inet_pton gives 1 only for dotted IPv4 text, so any
    // other address form ends here too.
    if (host == nullptr || qv_names_resolve(host, official, address) != 0 ||
        inet_pton(AF_INET, address.data(), &ip) != 1) {
        dprintfx(D_FULLDEBUG, "do_connect: Can't find host \"%s\".\n", host != nullptr ? host : "");
        return -1;
    }
    // SOCK_CLOEXEC keeps the descriptor from leaking into programs the client executes later.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        _EXCEPT_("socket", "quorv_monitor/do_connect", __LINE__, errno);
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0)
        _EXCEPT_("setsockopt( SO_KEEPALIVE )", "quorv_monitor/do_connect", __LINE__, errno);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<unsigned short>(port));
    sin.sin_addr = ip;
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        dprintfx(D_FULLDEBUG, "do_connect: connect returns %d, errno = %d\n", rc, errno);
        // errno is traced before close(), which may overwrite it. The socket is released here
        // because the caller gets only -1.
        close(fd);
        return -1;
    }
    return fd;
}
