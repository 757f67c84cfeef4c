// The descriptor of one TLS session: SSL_read and SSL_write with the descriptor's time-outs.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>

#include "qvapi/ssl_security.h"
#include "qvapi/thread.h"
#include "../security/openssl_api.h"


// Carries one TLS session over a file descriptor. Reads and writes give up thread control, wait
// for the socket, then call OpenSSL. The object owns the session: release frees it and clears the
// pointer, so close followed by the destructor frees it once, and later reads and writes fail with
// EBADF.
SslFileDesc::SslFileDesc(int fd, SSL* ssl) : FileDesc(fd), ssl_(ssl) {}

SslFileDesc::~SslFileDesc()
{
    release();
}

void SslFileDesc::release()
{
    if (ssl_ != nullptr) {
        const QvOpenssl& o = qv_openssl_loaded();
        o.SSL_free(ssl_);
        ssl_ = nullptr;
    }
}

int SslFileDesc::read(void* buf, unsigned len, int timeout)
{
    if (ssl_ == nullptr || fd() < 0) {
        errno = EBADF;
        return -1;
    }
    const QvOpenssl& o = qv_openssl_loaded();
    Thread::ControlYield yield;
    // Bytes OpenSSL has already decrypted no longer make the socket readable, so waiting here
    // could time out with data at hand.
    if (o.SSL_pending(ssl_) == 0) {
        int t = timeout < 0 ? this->timeout() : timeout;
        int r = wait_ready(POLLIN, t);
        if (r == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (r < 0)
            return -1;
    }
    // SSL_get_error also looks at the thread's error queue, where an entry left by an earlier call
    // would distort its answer.
    o.ERR_clear_error();
    int n = o.SSL_read(ssl_, buf, static_cast<int>(len));
    if (n > 0)
        return n;
    int e = o.SSL_get_error(ssl_, n);
    o.ERR_clear_error();
    if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0))
        return 0;
    if (e != SSL_ERROR_SYSCALL)
        errno = EIO;
    return -1;
}

int SslFileDesc::write(const void* buf, unsigned len, int timeout)
{
    if (ssl_ == nullptr || fd() < 0) {
        errno = EBADF;
        return -1;
    }
    const QvOpenssl& o = qv_openssl_loaded();
    Thread::ControlYield yield;
    SslSigpipeGuard guard;
    const char* p = static_cast<const char*>(buf);
    unsigned done = 0;
    // SSL_write may take less than it is offered: 100 bytes taken as 60 and then 40 need two
    // passes and return 100. The time-out applies to each wait, not to the whole call.
    while (done < len) {
        int t = timeout < 0 ? this->timeout() : timeout;
        if (wait_ready(POLLOUT, t) == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        o.ERR_clear_error();
        int n = o.SSL_write(ssl_, p + done, static_cast<int>(len - done));
        if (n <= 0) {
            int e = o.SSL_get_error(ssl_, n);
            o.ERR_clear_error();
            if (e != SSL_ERROR_SYSCALL)
                errno = EIO;
            return -1;
        }
        done += static_cast<unsigned>(n);
    }
    return static_cast<int>(len);
}

int SslFileDesc::send(const void* buf, unsigned len, int)
{
    return write(buf, len, -1);
}

void SslFileDesc::sslShutdown()
{
    if (ssl_ == nullptr || shut_ || fd() < 0)
        return;
    const QvOpenssl& o = qv_openssl_loaded();
    // Set before the call, so the closing alert is tried at most once, whatever SSL_shutdown
    // returns.
    shut_ = true;
    SslSigpipeGuard guard;
    o.ERR_clear_error();
    o.SSL_shutdown(ssl_);
    o.ERR_clear_error();
}

int SslFileDesc::close()
{
    // SSL_free sends no closing alert; a peer that should get one needs sslShutdown before this.
    release();
    return FileDesc::close();
}
