// The TCP listener: one poll loop per listening socket holds every connection that has not
// yet completed its first transaction header. It costs no thread per connection: the loop
// reads what arrives, and once a whole first header is in it authenticates the peer and
// hands the connection, with the bytes read so far, to a connection thread.
//
// A connection is closed here when its source address is at MAX_CONNECTIONS_PER_ADDRESS,
// when its first header is not complete within CONNECTION_HEADER_TIMEOUT seconds, when the
// header is malformed, when the peer is refused, or when a user of a client kind is at
// MAX_CONNECTIONS_PER_USER.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "conn_guard.h"
#include "listen.h"
#include "net_internal.h"
#include "net_process.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/munge_auth.h"
#include "qvapi/net_framework.h"
#include "qvapi/peer_auth.h"

namespace {

typedef std::chrono::steady_clock Clock;

// Bytes a connection may send before its first header is complete: the header is at most
// 32 bytes of words, a machine name and a 2048-byte credential, plus record marks.
const size_t kMaxPreauthBytes = 8192;
const unsigned kMaxMachineName = 1024;
// Connections accepted per turn of the loop, so that reading the others is not starved.
const int kAcceptBurst = 128;

struct Pending {
    int fd = -1;
    string source;
    std::string bytes;
    Clock::time_point since;
};

uint32_t word(const std::string& d, size_t at)
{
    return (static_cast<uint32_t>(static_cast<unsigned char>(d[at])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(d[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(d[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(d[at + 3]));
}

}  // namespace

PeerHeaderFields qv_header_auth_fields(const TransHeader& h)
{
    PeerHeaderFields f;
    f.level = h.level;
    f.kind = h.sender_kind;
    f.machine = h.sender_machine;
    f.authType = h.auth_type;
    f.authData = string(h.auth_data.data(), static_cast<int>(h.auth_data.size()));
    return f;
}

QvHeaderScan qv_scan_first_header(const std::string& raw, TransHeader& h, string& why)
{
    // The record's data: the fragments' bytes without their marks (a partial last fragment
    // counts with what has arrived).
    std::string data;
    size_t pos = 0;
    bool ended = false;
    while (!ended && pos + 4 <= raw.size()) {
        uint32_t mark = word(raw, pos);
        size_t len = mark & 0x7FFFFFFFu;
        ended = (mark & 0x80000000u) != 0;
        pos += 4;
        size_t have = raw.size() - pos < len ? raw.size() - pos : len;
        data.append(raw, pos, have);
        pos += have;
        if (have < len) {
            ended = false;
            break;
        }
    }
    size_t at = 0;
    auto need = [&](size_t n) { return at + n <= data.size(); };
    auto more = [&]() {
        if (ended) {
            why = "the first record ends inside the transaction header";
            return QV_HEADER_BAD;
        }
        return QV_HEADER_INCOMPLETE;
    };
    if (!need(4))
        return more();
    h.magic = word(data, 0);
    if (h.magic != QV_HEADER_MAGIC) {
        why = string::format("bad header magic 0x%08x", h.magic);
        return QV_HEADER_BAD;
    }
    if (!need(24))
        return more();
    h.code = static_cast<int>(word(data, 4));
    h.route_flag = word(data, 8);
    h.level = static_cast<int>(word(data, 12));
    h.sender_kind = static_cast<int>(word(data, 16));
    uint32_t mlen = word(data, 20);
    if (mlen > kMaxMachineName) {
        why = "machine name too long in the transaction header";
        return QV_HEADER_BAD;
    }
    size_t mpad = (mlen + 3) & ~3u;
    at = 24;
    if (!need(mpad + 8))
        return more();
    h.sender_machine = mlen == 0 ? string() : string(data.data() + at, static_cast<int>(mlen));
    at += mpad;
    h.auth_type = static_cast<int>(word(data, at));
    uint32_t alen = word(data, at + 4);
    if (alen > QV_HEADER_MAX_AUTH) {
        why = "credential too long in the transaction header";
        return QV_HEADER_BAD;
    }
    at += 8;
    if (!need((alen + 3) & ~3u))
        return more();
    h.auth_data.assign(data, at, alen);
    return QV_HEADER_COMPLETE;
}

namespace {

string numeric_peer(int fd)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    char text[INET6_ADDRSTRLEN] = "";
    if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0)
        return string();
    if (ss.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, text, sizeof text);
    } else if (ss.ss_family == AF_INET6) {
        const in6_addr* a = &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(a))
            inet_ntop(AF_INET, &a->s6_addr[12], text, sizeof text);
        else
            inet_ntop(AF_INET6, a, text, sizeof text);
    }
    return string(text);
}

// Refusals from one address: up to 20 lines each 10 seconds for each kind of refusal, so
// that thousands of connections from one place cannot fill the log.
void refuse_limited(const string& source, const char* kind, const string& why)
{
    string line = string::format("connection from %s refused: %s", source.data(), why.data());
    qv_net_log_limited(std::string(source.data()) + "/" + kind, 10, 20, line.data());
}

void drop(Pending& p)
{
    if (p.fd >= 0)
        ::close(p.fd);
    p.fd = -1;
    ConnectionCaps::releaseAddress(p.source);
}

// A whole first header is in: authenticate and hand over. The pending entry is emptied.
void complete(NetProcess* p, InetListenInfo* info, Pending& c, const TransHeader& h,
              const ConnectionSettings& cs)
{
    PeerHeaderFields f = qv_header_auth_fields(h);
    PeerConnection conn;
    conn.transport = PEER_TRANSPORT_TCP;
    conn.sourceAddress = c.source;
    PeerAuthResult r =
        peerAuthenticate(f, conn, qv_net_auth_context(dynamic_cast<QvNetProcess*>(p), info));
    if (!r.accepted) {
        refuse_limited(c.source, "auth", r.reason);
        drop(c);
        return;
    }
    bool counted_user = false;
    if (PeerIdentity::isClientKind(r.identity.kind)) {
        if (!ConnectionCaps::admitUser(r.identity.uid, cs.max_per_user)) {
            drop(c);
            return;
        }
        counted_user = true;
    }
    int flags = fcntl(c.fd, F_GETFL);
    if (flags >= 0)
        fcntl(c.fd, F_SETFL, flags & ~O_NONBLOCK);
    QvAuthenticatedConnection* a = new QvAuthenticatedConnection;
    a->fd = new ConnectionFileDesc(c.fd, c.bytes, cs.transaction_timeout, c.source);
    a->identity = r.identity;
    a->source = c.source;
    a->counted_user = counted_user;
    c.fd = -1;
    c.bytes.clear();
    qv_net_dispatch_authenticated(p, info, a);
}

}  // namespace

void qv_net_release_authenticated(QvAuthenticatedConnection* a)
{
    if (a == nullptr)
        return;
    if (a->counted_user)
        ConnectionCaps::releaseUser(a->identity.uid);
    ConnectionCaps::releaseAddress(a->source);
    delete a->fd;
    delete a;
}

void qv_net_tcp_listen_loop(NetProcess* p, InetListenInfo* info)
{
    std::vector<Pending> pending;
    std::vector<struct pollfd> fds;
    bool accept_paused = false;
    int nonblocking_fd = -1;
    for (;;) {
        int expected = 1;
        // state 0 while waiting in poll; the shutdown swaps 0 for 2.
        if (!__atomic_compare_exchange_n(&info->state, &expected, 0, false, __ATOMIC_SEQ_CST,
                                         __ATOMIC_SEQ_CST))
            break;
        ConnectionSettings cs = ConnectionSettings::current();
        Socket* sock = info->socket;
        int lfd = sock != nullptr ? sock->fd() : -1;
        if (lfd >= 0 && lfd != nonblocking_fd) {
            // accept bursts must stop when nothing is left to accept
            int fl = fcntl(lfd, F_GETFL);
            if (fl >= 0)
                fcntl(lfd, F_SETFL, fl | O_NONBLOCK);
            nonblocking_fd = lfd;
        }
        Clock::time_point now = Clock::now();
        int wait_ms = accept_paused ? 100 : 1000;
        fds.clear();
        fds.push_back({accept_paused ? -1 : lfd, POLLIN, 0});
        for (const Pending& c : pending) {
            fds.push_back({c.fd, POLLIN, 0});
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            c.since + std::chrono::seconds(cs.header_timeout) - now)
                            .count();
            if (left < wait_ms)
                wait_ms = left < 0 ? 0 : static_cast<int>(left);
        }
        int n = ::poll(fds.data(), fds.size(), wait_ms);
        expected = 0;
        if (!__atomic_compare_exchange_n(&info->state, &expected, 1, false, __ATOMIC_SEQ_CST,
                                         __ATOMIC_SEQ_CST))
            break;
        if (p->isShuttingDown())
            break;
        if (n < 0 && errno != EINTR) {
            dprintfx(D_ALWAYS, "%s: poll on %s failed: %s\n", p->myName(),
                     info->identity().data(), strerror(errno));
            usleep(100000);
            continue;
        }
        accept_paused = false;
        size_t old_count = pending.size();

        // Reads first (the entries of fds[1..] are the pending connections in order).
        for (size_t i = 0; i < old_count; i++) {
            Pending& c = pending[i];
            if (c.fd < 0 || (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            char buf[4096];
            ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                continue;
            if (got <= 0) {
                refuse_limited(c.source, "eof", "no transaction header");
                drop(c);
                continue;
            }
            c.bytes.append(buf, static_cast<size_t>(got));
            TransHeader h;
            string why;
            QvHeaderScan scan = qv_scan_first_header(c.bytes, h, why);
            if (scan == QV_HEADER_INCOMPLETE && c.bytes.size() > kMaxPreauthBytes) {
                scan = QV_HEADER_BAD;
                why = "transaction header too long";
            }
            if (scan == QV_HEADER_BAD) {
                refuse_limited(c.source, "bad", why);
                drop(c);
            } else if (scan == QV_HEADER_COMPLETE) {
                complete(p, info, c, h, cs);
            }
        }

        // Connections that did not complete their header in time.
        now = Clock::now();
        for (Pending& c : pending) {
            if (c.fd >= 0 && now - c.since >= std::chrono::seconds(cs.header_timeout)) {
                refuse_limited(c.source, "slow",
                               string::format("no complete transaction header within %d seconds",
                                              cs.header_timeout));
                drop(c);
            }
        }
        size_t kept = 0;
        for (size_t i = 0; i < pending.size(); i++)
            if (pending[i].fd >= 0)
                pending[kept++] = std::move(pending[i]);
        pending.resize(kept);

        // New connections.
        if (lfd >= 0 && (fds[0].revents & POLLIN) != 0) {
            for (int k = 0; k < kAcceptBurst; k++) {
                int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (c < 0) {
                    if (errno == EINTR)
                        continue;
                    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
                        errno == ENOMEM) {
                        string why = string::format("%s: cannot accept on %s: %s", p->myName(),
                                                    info->identity().data(), strerror(errno));
                        qv_net_log_limited("accept", 10, 1, why.data());
                        accept_paused = true;   // retried shortly, after others closed
                    }
                    break;
                }
                int one = 1;
                ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                Pending e;
                e.fd = c;
                e.source = numeric_peer(c);
                e.since = Clock::now();
                if (!ConnectionCaps::admitAddress(e.source, cs.max_per_address)) {
                    ::close(c);
                    continue;
                }
                pending.push_back(std::move(e));
            }
        }
    }
    for (Pending& c : pending)
        if (c.fd >= 0)
            drop(c);
}
