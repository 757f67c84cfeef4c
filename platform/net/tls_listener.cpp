// The TLS listener (socket type 4) of a daemon that serves other clusters.
//
// Each accepted connection runs its handshake on a thread of its own (10 s limit); a peer
// without a certificate of the configured CA is refused there, before any byte of a
// transaction is read. The first header is then authenticated with the machine the
// certificate names (section "TLS" of peer_auth.h).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "listen.h"
#include "net_internal.h"
#include "net_process.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/mcluster_config.h"
#include "qvapi/ssl_security.h"
#include "qvapi/thread.h"

namespace {

const int kHandshakeSeconds = 10;

struct TlsArgs {
    NetProcess* process;
    InetListenInfo* info;
    int fd;
    string source;
};

string sourceOf(int fd)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    char text[INET6_ADDRSTRLEN] = "";
    if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0)
        return string();
    if (ss.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, text, sizeof text);
    else if (ss.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, text, sizeof text);
    return string(text);
}

// Sender kinds a TLS listener serves: a schedd takes schedds, central managers and startds
// of other clusters; a central manager or a startd only schedds.
std::vector<int> servedKinds(NetProcess* p)
{
    if (qv_net_receiver_kind(p) == 2)
        return {2, 3, 4};
    return {2};
}

void tlsConnectionBody(void* a1, void*)
{
    TlsArgs* a = static_cast<TlsArgs*>(a1);
    SslSecurity* ssl = SslSecurity::process();
    string why;
    SslFileDesc* conn = nullptr;
    if (ssl == nullptr) {
        ::close(a->fd);
        why = "multicluster TLS is not initialised";
    } else {
        conn = ssl->accept(a->fd, kHandshakeSeconds, why);
    }
    if (conn == nullptr) {
        dprintfx(D_ALWAYS, "connection from %s refused: %s\n", a->source.data(), why.data());
    } else {
        // The certificate's machine: the first of its names that is a machine of another
        // cluster, else its first name (which the authentication then refuses).
        string machine = conn->peerNames()[0];
        for (const string& n : conn->peerNames())
            if (qv_is_remote_machine(n)) {
                machine = n;
                break;
            }
        conn->set_timeout(300);
        qv_serve_tls(dynamic_cast<QvNetProcess*>(a->process), conn, a->info, a->source, machine,
                     servedKinds(a->process));
    }
    qv_net_connection_done(a->process);
    delete a;
}

}  // namespace

void qv_net_tls_listen_loop(NetProcess* p, InetListenInfo* info)
{
    for (;;) {
        int expected = 1;
        if (!__atomic_compare_exchange_n(&info->state, &expected, 0, false, __ATOMIC_SEQ_CST,
                                         __ATOMIC_SEQ_CST))
            break;
        Socket* sock = info->socket;
        int lfd = sock != nullptr ? sock->fd() : -1;
        struct pollfd pfd = {lfd, POLLIN, 0};
        int n = lfd >= 0 ? ::poll(&pfd, 1, 1000) : (usleep(100000), 0);
        int c = -1;
        if (n > 0 && (pfd.revents & POLLIN) != 0)
            c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        expected = 0;
        if (!__atomic_compare_exchange_n(&info->state, &expected, 1, false, __ATOMIC_SEQ_CST,
                                         __ATOMIC_SEQ_CST) ||
            p->isShuttingDown()) {
            if (c >= 0)
                ::close(c);
            break;
        }
        if (c < 0)
            continue;
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        TlsArgs* a = new TlsArgs{p, info, c, sourceOf(c)};
        qv_net_connection_begin(p);
        char name[] = "tls connection";
        int rc = Thread::start(ThreadAttrs::defaults(), tlsConnectionBody, a, nullptr, 0, name);
        if (rc < 0) {
            dprintfx(D_ALWAYS, "%s: Unable to start a thread for connection from %s on %s (rc %d).\n",
                     p->myName(), a->source.data(), info->identity().data(), rc);
            qv_net_connection_done(p);
            ::close(c);
            delete a;
        }
    }
}
