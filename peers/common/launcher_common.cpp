/*
 * Helpers for programs that launch the tasks of a parallel step. launcher_setup prepares the
 * process: it loads the configuration, registers machine names and sets the sender identity. The
 * others stand alone: one quotes words for a shell line, one reads the host list, and one hands a
 * socket end to a starter over a Unix socket. Failures come back as an empty list or -1, and just
 * the host reader prints a reason.
 */
#include "launcher_common.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "qvapi/base/names.h"
#include "qvapi/config_reader.h"
#include "qvapi/munge_auth.h"
#include "qvapi/peer_identity.h"

// A quote cannot be escaped inside single quotes, so each one closes the string, adds \' and opens
// it again: it's becomes 'it'\''s'. An empty word becomes '', since otherwise the shell would drop
// the argument.
std::string launcher_quoted(const std::string& w)
{
    bool plain = !w.empty();
    for (char c : w)
        plain = plain && (isalnum(static_cast<unsigned char>(c)) || std::string("/._-=:,+@%").find(c) != std::string::npos);
    if (plain)
        return w;
    std::string out = "'";
    for (char c : w)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::vector<std::string> launcher_read_hosts(const char* prog, const char* hostfile)
{
    std::vector<std::string> hosts;
    std::ifstream in(hostfile);
    if (!in) {
        fprintf(stderr, "%s: cannot read the machine file %s.\n", prog, hostfile);
        return hosts;
    }
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            hosts.push_back(line);
    if (hosts.empty())
        fprintf(stderr, "%s: the machine file %s names no host.\n", prog, hostfile);
    return hosts;
}

int launcher_setup(QvSenderIdentity* id)
{
    ConfigReader& c = ConfigReader::process();
    int port = 9620;
    // When the load fails, the port stays 9620 and no machine is registered, but the identity
    // below is still set.
    if (c.load()) {
        for (const string& n : c.stanzaNames("machine")) {
            const ConfigStanza* st = c.findStanza("machine", n.data());
            if (st != nullptr)
                qv_names_register(n.data(), st->own("address"), st->own("alias"));
        }
        port = c.getInt("TAVO_STREAM_PORT", 9620);
        const char* ms = c.value("MUNGE_SOCKET");
        if (ms != nullptr)
            MungeAuth::setSocket(ms);
    }
    *id = qv_sender_identity();
    // The kind is changed in the caller's copy and then stored back, so the caller and the process
    // agree on it.
    id->kind = PEER_KIND_CLIENT;
    qv_set_sender_identity(*id);
    return port;
}

int launcher_pass_socket(const std::string& path, int command)
{
    int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sun;
    memset(&sun, 0, sizeof sun);
    sun.sun_family = AF_UNIX;
    // The >= keeps a byte for the terminating null, which makes the strcpy below fit.
    if (c < 0 || path.size() >= sizeof sun.sun_path) {
        if (c >= 0)
            close(c);
        return -1;
    }
    strcpy(sun.sun_path, path.c_str());
    int pair[2] = {-1, -1};
    // The order matters for cleanup: the pair is created last, so if an earlier step fails, c is
    // the one descriptor to close.
    bool ok = connect(c, reinterpret_cast<struct sockaddr*>(&sun), sizeof sun) == 0 &&
              write(c, &command, 4) == 4 && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0;
    if (ok) {
        // On a stream socket a descriptor has to travel with at least one byte of ordinary data;
        // two zero bytes carry it here.
        char data[2] = {0, 0};
        struct iovec iov;
        iov.iov_base = data;
        iov.iov_len = sizeof data;
        // The union gives the byte buffer the alignment that a cmsghdr needs.
        union {
            char buf[CMSG_SPACE(sizeof(int))];
            struct cmsghdr align;
        } control;
        memset(&control, 0, sizeof control);
        struct msghdr msg;
        memset(&msg, 0, sizeof msg);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.buf;
        msg.msg_controllen = sizeof control.buf;
        struct cmsghdr* h = CMSG_FIRSTHDR(&msg);
        h->cmsg_level = SOL_SOCKET;
        h->cmsg_type = SCM_RIGHTS;
        h->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(h), &pair[1], sizeof(int));
        // With MSG_NOSIGNAL a starter that has gone away gives an error return instead of a
        // SIGPIPE that could end the process.
        ok = sendmsg(c, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof data);
        // Once sent, the passed end has its own reference in the kernel. Keeping this copy open
        // would stop our end from seeing end of file when the starter closes.
        close(pair[1]);
        if (!ok)
            close(pair[0]);
    }
    close(c);
    return ok ? pair[0] : -1;
}
