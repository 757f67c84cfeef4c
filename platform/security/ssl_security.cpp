// TLS between clusters: contexts, handshakes and certificate names (see ssl_security.h).
#include "qvapi/ssl_security.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "openssl_api.h"

namespace {

// Guards the pointer below, not the object it points to; process() hands that object out for use
// after the lock is released.
std::mutex g_processMu;
SslSecurity* g_process = nullptr;

// Reports the oldest queued error and empties the rest of the queue, so a later failure is not
// explained by leftovers. With an empty queue the text is what alone.
string opensslError(const char* what)
{
    const QvOpenssl& o = qv_openssl_loaded();
    unsigned long e = o.ERR_get_error();
    char buf[256] = "";
    if (e != 0)
        o.ERR_error_string_n(e, buf, sizeof buf);
    o.ERR_clear_error();
    return e != 0 ? string::format("%s: %s", what, buf) : string(what);
}

bool setBlocking(int fd, bool blocking)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0)
        return false;
    // Changes only O_NONBLOCK and keeps the descriptor's other status flags.
    fl = blocking ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
    return fcntl(fd, F_SETFL, fl) == 0;
}

// The subjectAltName DNS names of the certificate, else its common name.
std::vector<string> certificateNames(X509* cert)
{
    const QvOpenssl& o = qv_openssl_loaded();
    std::vector<string> out;
    GENERAL_NAMES* names =
        static_cast<GENERAL_NAMES*>(o.X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (names != nullptr) {
        // The stack's typed helpers are inline calls of these two.
        const OPENSSL_STACK* st = reinterpret_cast<const OPENSSL_STACK*>(names);
        for (int i = 0; i < o.OPENSSL_sk_num(st); i++) {
            const GENERAL_NAME* g = static_cast<const GENERAL_NAME*>(o.OPENSSL_sk_value(st, i));
            if (g->type != GEN_DNS)
                continue;
            const unsigned char* d = o.ASN1_STRING_get0_data(g->d.dNSName);
            int len = o.ASN1_STRING_length(g->d.dNSName);
            // Certificate text carries its own length, while the names are later compared as C
            // strings. A name with a NUL inside would be compared only up to that NUL, so it is
            // skipped.
            if (d == nullptr || len <= 0 || memchr(d, 0, static_cast<size_t>(len)) != nullptr)
                continue;
            out.push_back(string(reinterpret_cast<const char*>(d), len));
        }
        o.GENERAL_NAMES_free(names);
    }
    // The common name counts only when no usable DNS name was found, including when each one
    // present was skipped.
    if (out.empty()) {
        char cn[256];
        int len = o.X509_NAME_get_text_by_NID(o.X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
        if (len > 0 && static_cast<size_t>(len) < sizeof cn && memchr(cn, 0, static_cast<size_t>(len)) == nullptr)
            out.push_back(string(cn, len));
    }
    return out;
}

// The lookup returns a counted reference, which is released here once the names are copied. The
// list is empty when the peer sent no certificate.
std::vector<string> peerNames(SSL* ssl)
{
    const QvOpenssl& o = qv_openssl_loaded();
    X509* cert = o.QV_OSSL_PEER_CERT(ssl);
    std::vector<string> names;
    if (cert != nullptr) {
        names = certificateNames(cert);
        o.X509_free(cert);
    }
    return names;
}

// Runs the handshake on the non-blocking descriptor within seconds.
bool handshake(SSL* ssl, int fd, bool server, int seconds, string& why)
{
    const QvOpenssl& o = qv_openssl_loaded();
    typedef std::chrono::steady_clock Clock;
    SslSigpipeGuard guard;
    // One deadline covers the whole handshake, so a peer that sends a little at a time cannot
    // extend it. The steady clock ignores changes of the system time, and zero or negative seconds
    // mean 10.
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 10);
    if (!setBlocking(fd, false)) {
        why = string::format("cannot prepare the descriptor: %s", strerror(errno));
        return false;
    }
    for (;;) {
        // SSL_get_error also looks at this thread's error queue, so an old entry could make a mere
        // wait look like a failure.
        o.ERR_clear_error();
        int r = server ? o.SSL_accept(ssl) : o.SSL_connect(ssl);
        if (r == 1)
            break;
        int e = o.SSL_get_error(ssl, r);
        // TLS may need to read while sending or write while receiving, so the awaited event comes
        // from the error code. Any other code leaves ev at 0 and ends the handshake.
        short ev = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (ev == 0) {
            long v = o.SSL_get_verify_result(ssl);
            // A failed verification is reported ahead of the general error because it tells which
            // certificate rule was broken.
            if (v != X509_V_OK) {
                why = string::format("TLS handshake failed: certificate verification: %s",
                                     o.X509_verify_cert_error_string(v));
                // This branch does not go through opensslError, so it empties the queue itself.
                o.ERR_clear_error();
            } else if (e == SSL_ERROR_SYSCALL && o.ERR_peek_error() == 0) {
                why = "TLS handshake failed: the connection ended";
            } else {
                why = opensslError("TLS handshake failed");
            }
            return false;
        }
        // With 10 seconds allowed and 3.2 used, poll waits at most 6800 ms; less than a
        // millisecond left counts as expired.
        long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            why = string::format("no TLS handshake within %d seconds", seconds > 0 ? seconds : 10);
            return false;
        }
        struct pollfd p = {fd, ev, 0};
        // A timeout or EINTR is not an error here: the loop tries the handshake once more and then
        // looks at the deadline again.
        int n = poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno != EINTR) {
            why = string::format("TLS handshake failed: %s", strerror(errno));
            return false;
        }
    }
    // Done on success only; after a failure the callers close the descriptor, so its mode no
    // longer matters.
    setBlocking(fd, true);
    return true;
}

// Builds a context for one direction from the same files, since both ends present a certificate
// and check the other's. The first step that fails sets why and the context is freed. A null or
// empty cipher list keeps the library's default.
SSL_CTX* makeContext(bool server, const char* cert, const char* key, const char* ca,
                     const char* ciphers, string& why)
{
    const QvOpenssl& o = qv_openssl_loaded();
    SSL_CTX* ctx = o.SSL_CTX_new(server ? o.TLS_server_method() : o.TLS_client_method());
    if (ctx == nullptr) {
        why = opensslError("cannot make a TLS context");
        return nullptr;
    }
    // SSL_CTX_set_min_proto_version and SSL_CTX_set_mode are these controls.
    o.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    // Descriptors are blocking after the handshake; with this mode a read goes on past records
    // that carry no application data instead of returning early.
    o.SSL_CTX_ctrl(ctx, SSL_CTRL_MODE, SSL_MODE_AUTO_RETRY, nullptr);
    bool ok = true;
    if (o.SSL_CTX_use_certificate_chain_file(ctx, cert) != 1) {
        why = opensslError(string::format("cannot read the certificate file %s", cert).data());
        ok = false;
    } else if (o.SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) {
        why = opensslError(string::format("cannot read the key file %s", key).data());
        // The pair is checked only after both files have loaded, so an unreadable file is not
        // reported as a mismatch.
        ok = false;
    } else if (o.SSL_CTX_check_private_key(ctx) != 1) {
        why = opensslError("the key does not belong to the certificate");
        ok = false;
    } else if (o.SSL_CTX_load_verify_locations(ctx, ca, nullptr) != 1) {
        why = opensslError(string::format("cannot read the CA file %s", ca).data());
        ok = false;
    } else if (ciphers != nullptr && *ciphers && o.SSL_CTX_set_cipher_list(ctx, ciphers) != 1) {
        why = opensslError(string::format("bad ssl_cipher_list \"%s\"", ciphers).data());
        ok = false;
    }
    if (!ok) {
        o.SSL_CTX_free(ctx);
        return nullptr;
    }
    // SSL_VERIFY_PEER makes the server ask for a certificate, and the second flag fails the
    // handshake if the client sends none. On the client side the second flag has no effect.
    o.SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    return ctx;
}

}  // namespace

// ---------------------------------------------------------------------------------------

SslSecurity::SslSecurity() : server_(nullptr), client_(nullptr) {}

SslSecurity::~SslSecurity()
{
    // Contexts exist only once OpenSSL is loaded.
    if (server_ != nullptr)
        qv_openssl_loaded().SSL_CTX_free(server_);
    if (client_ != nullptr)
        qv_openssl_loaded().SSL_CTX_free(client_);
}

// Checks the key file's type, mode and owner and sets error_ on failure; the key itself is loaded
// later by makeContext.
int SslSecurity::readKeys(const char* keyFile, uid_t daemonUid)
{
    struct stat st;
    if (keyFile == nullptr || *keyFile == '\0') {
        error_ = "no ssl_key_file is configured";
        return -1;
    }
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and fstat
    // then describes the very file that was opened.
    int fd = ::open(keyFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &st) != 0) {
        error_ = string::format("cannot open the key file %s: %s", keyFile, strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    ::close(fd);
    if (!S_ISREG(st.st_mode)) {
        error_ = string::format("the key file %s is not a regular file", keyFile);
        return -1;
    }
    // Any permission bit for group or others refuses the file: 0640 leaves 040 under the mask,
    // 0600 leaves 0.
    if ((st.st_mode & 077) != 0) {
        error_ = string::format("the key file %s may be read by group or others (mode %03o)",
                                keyFile, static_cast<unsigned>(st.st_mode & 0777));
        return -1;
    }
    // Root, this process's effective user and the daemon account may own the key; a daemonUid of
    // -1 means no such account is given.
    if (st.st_uid != 0 && st.st_uid != geteuid() && (daemonUid == (uid_t)-1 || st.st_uid != daemonUid)) {
        error_ = string::format("the key file %s is owned by uid %d, neither root nor the daemon "
                                "account", keyFile, static_cast<int>(st.st_uid));
        return -1;
    }
    return 0;
}

// Tests the configuration and the key file before loading OpenSSL, so a wrong setting does not
// cost the load. It may be called again: the members change only when both new contexts exist, so
// a failure keeps the old pair in use.
int SslSecurity::initializeSsl(const char* cert, const char* key, const char* ca,
                               const char* ciphers, uid_t daemonUid)
{
    if (cert == nullptr || *cert == '\0' || ca == nullptr || *ca == '\0') {
        error_ = "ssl_certificate_file and ssl_ca_file must both be configured";
        return -1;
    }
    if (readKeys(key, daemonUid) != 0)
        return -1;
    string why;
    if (qv_openssl(why) == nullptr) {
        error_ = why;
        return -1;
    }
    const QvOpenssl& o = qv_openssl_loaded();
    SSL_CTX* s = makeContext(true, cert, key, ca, ciphers, why);
    // The client context is not tried after the server one failed, which keeps the first reason in
    // why.
    SSL_CTX* c = s != nullptr ? makeContext(false, cert, key, ca, ciphers, why) : nullptr;
    if (s == nullptr || c == nullptr) {
        if (s != nullptr)
            o.SSL_CTX_free(s);
        error_ = why;
        return -1;
    }
    // SSL_new takes its own reference to the context, so sessions already running outlast this
    // release.
    if (server_ != nullptr)
        o.SSL_CTX_free(server_);
    if (client_ != nullptr)
        o.SSL_CTX_free(client_);
    server_ = s;
    client_ = c;
    return 0;
}

// Takes over fd: it is closed on failure, even when no session was started, and belongs to the
// returned object on success. The handshake proves the certificate's chain; which machine it names
// is left to the caller, through peerNames.
SslFileDesc* SslSecurity::accept(int fd, int seconds, string& why)
{
    if (server_ == nullptr) {
        why = "the TLS environment is not initialised";
        ::close(fd);
        return nullptr;
    }
    const QvOpenssl& o = qv_openssl_loaded();
    SSL* ssl = o.SSL_new(server_);
    if (ssl == nullptr || o.SSL_set_fd(ssl, fd) != 1) {
        why = opensslError("cannot start a TLS session");
        // SSL_set_fd does not hand the descriptor to the session, so SSL_free leaves it open and
        // it is closed separately.
        if (ssl != nullptr)
            o.SSL_free(ssl);
        ::close(fd);
        return nullptr;
    }
    if (!handshake(ssl, fd, true, seconds, why)) {
        o.SSL_free(ssl);
        ::close(fd);
        return nullptr;
    }
    // From here d holds both fd and ssl, so the failure path below deletes d and releases neither
    // by itself.
    SslFileDesc* d = new SslFileDesc(fd, ssl);
    d->set_peer_names(peerNames(ssl));
    if (d->peerNames().empty()) {
        // Fetched again only to tell a missing certificate from one without a usable name; this is
        // a new reference and needs its own release.
        X509* cert = o.QV_OSSL_PEER_CERT(ssl);
        why = cert == nullptr ? string::format("no client certificate after the handshake (%s, %s)",
                                               o.SSL_get_version(ssl),
                                               o.SSL_session_reused(ssl) ? "resumed" : "new session")
                              : string("the certificate names no machine");
        if (cert != nullptr)
            o.X509_free(cert);
        delete d;
        return nullptr;
    }
    return d;
}

// Owns fd in the same way as accept. In addition the certificate must name machine, because the
// handshake checks the chain against the CA file but not the host name; without that test any
// certificate from the same CA would do.
SslFileDesc* SslSecurity::connect(int fd, const string& machine, int seconds, string& why)
{
    if (client_ == nullptr) {
        why = "the TLS environment is not initialised";
        ::close(fd);
        return nullptr;
    }
    const QvOpenssl& o = qv_openssl_loaded();
    SSL* ssl = o.SSL_new(client_);
    if (ssl == nullptr || o.SSL_set_fd(ssl, fd) != 1) {
        why = opensslError("cannot start a TLS session");
        if (ssl != nullptr)
            o.SSL_free(ssl);
        ::close(fd);
        return nullptr;
    }
    // SSL_set_tlsext_host_name
    o.SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(machine.data()));
    if (!handshake(ssl, fd, false, seconds, why)) {
        o.SSL_free(ssl);
        ::close(fd);
        return nullptr;
    }
    SslFileDesc* d = new SslFileDesc(fd, ssl);
    d->set_peer_names(peerNames(ssl));
    bool named = false;
    // One matching name is enough. On a mismatch the message shows just the first: names a and b
    // against machine c report a.
    for (const string& n : d->peerNames())
        named = named || qv_hostname_compare(n.data(), machine.data()) == 0;
    if (!named) {
        why = string::format("the certificate of %s names %s", machine.data(),
                             d->peerNames().empty() ? "no machine" : d->peerNames()[0].data());
        delete d;
        return nullptr;
    }
    return d;
}

// Returns null until setProcess has been called; callers do not own the result.
SslSecurity* SslSecurity::process()
{
    std::lock_guard<std::mutex> g(g_processMu);
    return g_process;
}

void SslSecurity::setProcess(SslSecurity* s)
{
    SslSecurity* old;
    {
        // The lock covers just the exchange, so process() returns either the old environment or
        // the new one.
        std::lock_guard<std::mutex> g(g_processMu);
        old = g_process;
        g_process = s;
    }
    // The previous environment's contexts may still serve sessions in progress: a
    // replaced one is kept (each configuration makes at most one).
    (void)old;
}
