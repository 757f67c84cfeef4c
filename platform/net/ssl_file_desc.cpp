// The descriptor of one TLS session: SSL_read and SSL_write with the descriptor's time-outs.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>

#include "qvapi/ssl_security.h"
#include "qvapi/thread.h"


SslFileDesc::SslFileDesc(int fd, SSL* ssl) : FileDesc(fd), ssl_(ssl) {}

SslFileDesc::~SslFileDesc()
{
    release();
}

void SslFileDesc::release()
{
    if (ssl_ != nullptr) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
}

int SslFileDesc::read(void* buf, unsigned len, int timeout)
{
    if (ssl_ == nullptr || fd() < 0) {
        errno = EBADF;
        return -1;
    }
    Thread::ControlYield yield;
    if (SSL_pending(ssl_) == 0) {
        int t = timeout < 0 ? this->timeout() : timeout;
        int r = wait_ready(POLLIN, t);
        if (r == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (r < 0)
            return -1;
    }
    ERR_clear_error();
    int n = SSL_read(ssl_, buf, static_cast<int>(len));
    if (n > 0)
        return n;
    int e = SSL_get_error(ssl_, n);
    ERR_clear_error();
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
    Thread::ControlYield yield;
    SslSigpipeGuard guard;
    const char* p = static_cast<const char*>(buf);
    unsigned done = 0;
    while (done < len) {
        int t = timeout < 0 ? this->timeout() : timeout;
        if (wait_ready(POLLOUT, t) == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        ERR_clear_error();
        int n = SSL_write(ssl_, p + done, static_cast<int>(len - done));
        if (n <= 0) {
            int e = SSL_get_error(ssl_, n);
            ERR_clear_error();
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
    shut_ = true;
    SslSigpipeGuard guard;
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
}

int SslFileDesc::close()
{
    release();
    return FileDesc::close();
}
