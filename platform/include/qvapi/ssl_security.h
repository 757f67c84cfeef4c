// TLS between clusters: the security environment (SslSecurity) and the descriptor of one TLS
// session (SslFileDesc).
//
// Both ends present a certificate and verify the other's chain against the configured CA
// file; TLS 1.2 is the lowest version offered or accepted. The names a certificate carries
// are its subjectAltName DNS names, else its common name. The handshake runs on the caller's
// thread within the given seconds. A key file readable by group or others, or owned by
// neither root nor the daemon account, fails the initialisation.
#ifndef QVAPI_SSL_SECURITY_H
#define QVAPI_SSL_SECURITY_H

#include <sys/types.h>

#include <vector>

#include "qvapi/base/string.h"
#include "qvapi/file_desc.h"

#include <signal.h>
#include <pthread.h>
#include <time.h>

#include <cerrno>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

// Writes on a connection the peer closed (a handshake's alerts, a session's records) must
// not raise SIGPIPE in the process: the signal is blocked on this thread while one lives, and
// one raised meanwhile is taken away.
class SslSigpipeGuard {
public:
    SslSigpipeGuard()
    {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SslSigpipeGuard()
    {
        if (!was_pending_) {
            struct timespec zero = {0, 0};
            int saved = errno;
            while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
            }
            errno = saved;
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    SslSigpipeGuard(const SslSigpipeGuard&) = delete;
    SslSigpipeGuard& operator=(const SslSigpipeGuard&) = delete;
    sigset_t pipe_, old_;
    bool was_pending_;
};

class SslFileDesc : public FileDesc {
public:
    // Takes fd and the session (both owned from here).
    SslFileDesc(int fd, SSL* ssl);
    ~SslFileDesc() override;

    int read(void* buf, unsigned len, int timeout) override;
    int write(const void* buf, unsigned len, int timeout) override;
    int send(const void* buf, unsigned len, int flags) override;
    int close() override;
    // Sends the close notification (once); the descriptor stays open.
    void sslShutdown() override;

    // The names of the peer's verified certificate.
    const std::vector<string>& peerNames() const { return names_; }
    void set_peer_names(const std::vector<string>& n) { names_ = n; }

private:
    void release();
    SSL* ssl_;
    bool shut_ = false;
    std::vector<string> names_;
};

class SslSecurity {
public:
    SslSecurity();
    ~SslSecurity();

    // Builds the server and client contexts from the certificate, key and CA files (cipher
    // list: OpenSSL's form, "" for its default). daemonUid: the account besides root that may
    // own the key file ((uid_t)-1: only root and the effective user). 0, or -1 with error().
    int initializeSsl(const char* certificateFile, const char* keyFile, const char* caFile,
                      const char* cipherList = "", uid_t daemonUid = (uid_t)-1);
    // Checks the key file's owner and mode (the part of initializeSsl before any read):
    // 0, or -1 with error().
    int readKeys(const char* keyFile, uid_t daemonUid);
    const string& error() const { return error_; }

    // Server side of the handshake on an accepted descriptor (consumed in every case): the
    // session, or null with why.
    SslFileDesc* accept(int fd, int seconds, string& why);
    // Client side on a connected descriptor (consumed in every case): the server's
    // certificate must name machine. The session, or null with why.
    SslFileDesc* connect(int fd, const string& machine, int seconds, string& why);

    // The environment of this process (null when multicluster TLS is not in use).
    static SslSecurity* process();
    static void setProcess(SslSecurity* s);   // takes ownership; replaces the previous one

private:
    SslSecurity(const SslSecurity&) = delete;
    SslSecurity& operator=(const SslSecurity&) = delete;
    SSL_CTX* server_;
    SSL_CTX* client_;
    string error_;
};

#endif
