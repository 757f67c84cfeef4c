// qvpeer relay-tls: a TLS relay between two schedds of different clusters, for tests of a
// connection that breaks in the middle of an exchange.
//
//   qvpeer relay-tls --listen ADDR:PORT --connect ADDR:PORT --ca F
//                    --server-cert F --server-key F --client-cert F --client-key F
//                    [--drop-reply N]
//
// Accepts connections one at a time, presenting the server certificate, and relays each to
// --connect, presenting the client certificate there. On the first connection, with
// --drop-reply N, the N-th record that the far side writes (XDR record marking; a record
// ends with its last fragment) is not passed on: both connections are closed as soon as it
// begins. Later connections are relayed as they are. Prints "relay: connection K",
// "relay: reply record R of L bytes" and "relay: dropped reply N, closed"; runs until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool split(const std::string& hp, std::string& host, int& port)
{
    size_t c = hp.rfind(':');
    if (c == std::string::npos)
        return false;
    host = hp.substr(0, c);
    port = std::atoi(hp.c_str() + c + 1);
    return port > 0 && port < 65536;
}

sockaddr_in address(const std::string& host, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    return a;
}

SSL_CTX* context(bool server, const std::string& cert, const std::string& key, const std::string& ca)
{
    SSL_CTX* c = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (c == nullptr || SSL_CTX_use_certificate_chain_file(c, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(c, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_load_verify_locations(c, ca.c_str(), nullptr) != 1) {
        ERR_print_errors_fp(stdout);
        return nullptr;
    }
    SSL_CTX_set_verify(c, server ? SSL_VERIFY_PEER : SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    return c;
}

// Record boundaries of one direction: the bytes of fragment headers and bodies.
struct Records {
    unsigned char head[4];
    int headHave = 0;
    unsigned long bodyLeft = 0;
    bool last = false;
    unsigned long length = 0;   // of the record so far
    int done = 0;               // records completed
    bool inRecord = false;      // a record has begun and not ended
};

// Walks n bytes; at the first byte of record number stopAt (1-based; 0 = never) returns the
// offset where it begins, else n.
size_t walk(Records& r, const unsigned char* p, size_t n, int stopAt)
{
    size_t i = 0;
    while (i < n) {
        if (r.bodyLeft == 0 && r.headHave == 0 && !r.inRecord && stopAt != 0 && r.done + 1 == stopAt)
            return i;
        if (r.bodyLeft == 0) {
            r.head[r.headHave++] = p[i++];
            r.inRecord = true;
            if (r.headHave == 4) {
                unsigned long v = (static_cast<unsigned long>(r.head[0]) << 24) | (r.head[1] << 16) |
                                  (r.head[2] << 8) | r.head[3];
                r.last = (v & 0x80000000UL) != 0;
                r.bodyLeft = v & 0x7fffffffUL;
                r.length += r.bodyLeft;
                r.headHave = 0;
                if (r.bodyLeft == 0 && r.last) {
                    r.done++;
                    fprintf(stdout, "relay: reply record %d of %lu bytes\n", r.done, r.length);
                    r.length = 0;
                    r.inRecord = false;
                }
            }
            continue;
        }
        size_t take = n - i < r.bodyLeft ? n - i : r.bodyLeft;
        i += take;
        r.bodyLeft -= take;
        if (r.bodyLeft == 0 && r.last) {
            r.done++;
            fprintf(stdout, "relay: reply record %d of %lu bytes\n", r.done, r.length);
            r.length = 0;
            r.inRecord = false;
        }
    }
    return n;
}

bool writeAll(SSL* s, const unsigned char* p, size_t n)
{
    while (n > 0) {
        int w = SSL_write(s, p, static_cast<int>(n));
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Relays until either side closes, or until the reply record dropAt begins.
void relay(SSL* near, SSL* far, int dropAt)
{
    Records replies;
    unsigned char buf[16384];
    for (;;) {
        pollfd fds[2] = {{SSL_get_fd(near), POLLIN, 0}, {SSL_get_fd(far), POLLIN, 0}};
        if (SSL_pending(near) == 0 && SSL_pending(far) == 0 && poll(fds, 2, -1) < 0)
            return;
        if (SSL_pending(near) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            int n = SSL_read(near, buf, sizeof(buf));
            if (n <= 0 || !writeAll(far, buf, static_cast<size_t>(n)))
                return;
        }
        if (SSL_pending(far) > 0 || (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            int n = SSL_read(far, buf, sizeof(buf));
            if (n <= 0)
                return;
            size_t pass = walk(replies, buf, static_cast<size_t>(n), dropAt);
            if (pass > 0 && !writeAll(near, buf, pass))
                return;
            if (pass < static_cast<size_t>(n)) {
                fprintf(stdout, "relay: dropped reply %d, closed\n", dropAt);
                return;
            }
        }
        fflush(stdout);
    }
}

}  // namespace

int qvpeer_relay_tls(int argc, char** argv)
{
    std::string listenAt, connectTo, ca, serverCert, serverKey, clientCert, clientKey;
    int dropAt = 0;
    for (int i = 0; i + 1 < argc; i += 2) {
        std::string a = argv[i], v = argv[i + 1];
        if (a == "--listen") listenAt = v;
        else if (a == "--connect") connectTo = v;
        else if (a == "--ca") ca = v;
        else if (a == "--server-cert") serverCert = v;
        else if (a == "--server-key") serverKey = v;
        else if (a == "--client-cert") clientCert = v;
        else if (a == "--client-key") clientKey = v;
        else if (a == "--drop-reply") dropAt = std::atoi(v.c_str());
        else {
            fprintf(stderr, "qvpeer relay-tls: unknown option %s\n", a.c_str());
            return 1;
        }
    }
    std::string lh, ch;
    int lp = 0, cp = 0;
    if (!split(listenAt, lh, lp) || !split(connectTo, ch, cp) || ca.empty() || serverCert.empty() ||
        clientCert.empty()) {
        fprintf(stderr, "qvpeer relay-tls: --listen, --connect, --ca and both certificates and keys are needed\n");
        return 1;
    }
    SSL_CTX* sctx = context(true, serverCert, serverKey, ca);
    SSL_CTX* cctx = context(false, clientCert, clientKey, ca);
    if (sctx == nullptr || cctx == nullptr)
        return 2;
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in la = address(lh, lp);
    if (bind(ls, reinterpret_cast<sockaddr*>(&la), sizeof(la)) != 0 || listen(ls, 8) != 0) {
        fprintf(stdout, "qvpeer relay-tls: cannot listen on %s: %s\n", listenAt.c_str(), strerror(errno));
        return 2;
    }
    fprintf(stdout, "relay: listening on %s\n", listenAt.c_str());
    fflush(stdout);
    for (int k = 1;; k++) {
        int c = accept(ls, nullptr, nullptr);
        if (c < 0)
            continue;
        fprintf(stdout, "relay: connection %d\n", k);
        fflush(stdout);
        SSL* near = SSL_new(sctx);
        SSL_set_fd(near, c);
        int f = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in fa = address(ch, cp);
        SSL* far = nullptr;
        if (SSL_accept(near) == 1 && connect(f, reinterpret_cast<sockaddr*>(&fa), sizeof(fa)) == 0) {
            far = SSL_new(cctx);
            SSL_set_fd(far, f);
            if (SSL_connect(far) == 1)
                relay(near, far, k == 1 ? dropAt : 0);
            else
                ERR_print_errors_fp(stdout);
        } else {
            ERR_print_errors_fp(stdout);
        }
        if (far != nullptr)
            SSL_free(far);
        SSL_free(near);
        close(f);
        close(c);
        fflush(stdout);
    }
}
