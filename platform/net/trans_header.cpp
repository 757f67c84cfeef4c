// The transaction header and outgoing connections.
#include <rpc/xdr.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "qvapi/base/dprintf.h"
#include "qvapi/munge_auth.h"
#include "qvapi/ssl_security.h"
#include "qvapi/net_framework.h"
#include "qvapi/socket.h"
#include "qvapi/thread.h"
#include "net_internal.h"
#include "stream.h"

// Writes and reads the header that opens a transaction, and makes the connections it travels on.
// Encoding and decoding walk the same fields in the same order, so a change to one needs the same
// change in the other. Each connect method drops the old stream, keeps the sender's identity and
// builds a new stream; writeHeader later fills a header from that state, with first_ deciding
// whether it carries authentication. TCP and Unix descriptors are replaced by ones that let other
// threads run during a wait.
int qv_header_encode(QvStream& s, const TransHeader& h)
{
    XDR* x = s.xdr();
    if (x == nullptr || x->x_op != XDR_ENCODE)
        return 0;
    unsigned int magic = h.magic;
    int code = h.code;
    unsigned int flag = h.route_flag;
    int level = h.level;
    int kind = h.sender_kind;
    string machine = h.sender_machine;
    int auth = h.auth_type;
    if (!xdr_u_int(x, &magic) || !xdr_int(x, &code) || !xdr_u_int(x, &flag) ||
        !xdr_int(x, &level) || !xdr_int(x, &kind))
        return 0;
    if (!s.route(machine))
        return 0;
    if (!xdr_int(x, &auth))
        return 0;
    // The fields above are already in the stream here, so a return of 0 can leave a partial header
    // behind.
    if (h.auth_data.size() > QV_HEADER_MAX_AUTH)
        return 0;
    char* data = const_cast<char*>(h.auth_data.data());
    unsigned int len = static_cast<unsigned int>(h.auth_data.size());
    char empty = 0;
    if (len == 0)
        data = &empty;
    if (!xdr_bytes(x, &data, &len, QV_HEADER_MAX_AUTH))
        return 0;
    return 1;
}

// Returns 0 when a read fails. A return of 1 does not prove a full header: with a foreign magic
// the fields after it keep whatever h held before.
int qv_header_decode(QvStream& s, TransHeader& h)
{
    XDR* x = s.xdr();
    if (x == nullptr || x->x_op != XDR_DECODE)
        return 0;
    if (!xdr_u_int(x, &h.magic))
        return 0;
    if (h.magic != QV_HEADER_MAGIC)
        return 1;   // the caller checks the magic before anything else
    if (!xdr_int(x, &h.code) || !xdr_u_int(x, &h.route_flag) || !xdr_int(x, &h.level) ||
        !xdr_int(x, &h.sender_kind))
        return 0;
    if (!s.route(h.sender_machine))
        return 0;
    if (!xdr_int(x, &h.auth_type))
        return 0;
    char buf[QV_HEADER_MAX_AUTH];
    // Given a non-null pointer, xdr_bytes decodes into buf and allocates nothing, so there is
    // nothing to free. It fails on a length above the limit, which is also the size of buf.
    char* data = buf;
    unsigned int len = 0;
    if (!xdr_bytes(x, &data, &len, QV_HEADER_MAX_AUTH))
        return 0;
    h.auth_data.assign(buf, len);
    return 1;
}

// ---- connections ----

QvConnection::QvConnection() : stream_(nullptr), first_(true) {}

QvConnection::~QvConnection()
{
    close();
}

bool QvConnection::connected() const
{
    return stream_ != nullptr && stream_->descriptor() != nullptr;
}

// Deleting the stream also closes and deletes its descriptor. Resetting first_ and the credential
// keeps one connection's authentication from leaking into the next.
void QvConnection::close()
{
    delete stream_;
    stream_ = nullptr;
    credential_.clear();
    first_ = true;
}

// Returns 1 with a stream ready, or 0 with the reason in error_ and no stream, since the old
// connection is closed before anything is tried.
int QvConnection::connectTcp(const char* host, int port, const QvReceiver& receiver,
                             int timeout, const QvSenderIdentity& id)
{
    close();
    id_ = id;
    // The credential first: without munged no connection is attempted.
    string err;
    MungePayload p;
    p.kind = id.kind;
    p.machine = id.machine;
    p.level = id.level;
    // The receiver's machine, kind and port go into the payload, so a credential is made for one
    // destination and a new one is encoded for each connect.
    p.receiver = receiver.machine;
    p.receiverKind = receiver.kind;
    p.receiverPort = port;
    string cred = MungeAuth::encode(p, &err);
    if (cred.empty()) {
        error_ = err.empty() ? string("MUNGE: cannot encode credential: unknown error") : err;
        return 0;
    }
    const char* src = id.source_addr.empty() ? nullptr : id.source_addr.data();
    FileDesc* fd = InetSocket::connect(host, port, timeout, src);
    if (fd == nullptr) {
        error_ = string::format("cannot connect to %s:%d: %s", host ? host : "", port,
                                strerror(errno));
        return 0;
    }
    // Kept until writeHeader puts it into the first header; connecting by itself sends nothing of
    // it.
    credential_.assign(cred.data(), static_cast<size_t>(cred.length()));
    stream_ = new QvStream(qv_net_yielding(fd), QV_SOCKET_STREAM);
    first_ = true;
    return 1;
}

int QvConnection::connectUnix(const char* path, int timeout, const QvSenderIdentity& id)
{
    close();
    id_ = id;
    FileDesc* fd = UnixSocket::connect(path, timeout);
    if (fd == nullptr) {
        error_ = string::format("cannot connect to %s: %s", path ? path : "", strerror(errno));
        return 0;
    }
    credential_.clear();
    stream_ = new QvStream(qv_net_yielding(fd), QV_SOCKET_UNIX);
    first_ = false;   // Unix sockets: auth type 0 on every header
    return 1;
}

int QvConnection::connectTls(const char* host, int port, const QvReceiver& receiver,
                             int timeout, const QvSenderIdentity& id)
{
    close();
    id_ = id;
    SslSecurity* ssl = SslSecurity::process();
    if (ssl == nullptr) {
        error_ = "multicluster TLS is not initialised in this process";
        return 0;
    }
    const char* src = id.source_addr.empty() ? nullptr : id.source_addr.data();
    FileDesc* fd = InetSocket::connect(host, port, timeout, src);
    if (fd == nullptr) {
        error_ = string::format("cannot connect to %s:%d: %s", host ? host : "", port,
                                strerror(errno));
        return 0;
    }
    // The TLS layer gets a descriptor number of its own, which does not depend on the FileDesc
    // deleted next.
    int raw = dup(fd->fd());
    delete fd;
    if (raw < 0) {
        error_ = string::format("cannot connect to %s:%d: %s", host ? host : "", port,
                                strerror(errno));
        return 0;
    }
    string why;
    SslFileDesc* tls = ssl->connect(raw, receiver.machine, 10, why);
    if (tls == nullptr) {
        error_ = string::format("TLS to %s:%d: %s", host ? host : "", port, why.data());
        return 0;
    }
    credential_.clear();
    // Not passed through qv_net_yielding: SslFileDesc already yields in read and write, and a
    // plain descriptor on the same socket would bypass the TLS session.
    stream_ = new QvStream(tls, QV_SOCKET_SSL);
    first_ = true;
    return 1;
}

// Encodes the header into the stream but does not end the record, so the caller can add the body
// behind it.
int QvConnection::writeHeader(int code, unsigned int route_flag)
{
    if (stream_ == nullptr)
        return 0;
    TransHeader h;
    h.code = code;
    h.route_flag = route_flag;
    h.level = id_.level;
    h.sender_kind = id_.kind;
    h.sender_machine = id_.machine;
    // The first header on TLS carries type 2 and no data, and the first on TCP type 1 with the
    // credential. Later headers, and every header on a Unix socket, carry type 0.
    if (first_ && stream_->socket_type == QV_SOCKET_SSL) {
        h.auth_type = 2;   // the certificate is the identity
    } else if (first_ && stream_->socket_type != QV_SOCKET_UNIX) {
        h.auth_type = 1;
        h.auth_data = credential_;
    } else {
        h.auth_type = 0;
    }
    stream_->encode();
    if (!qv_header_encode(*stream_, h))
        return 0;
    // Cleared only after a successful encode, so a failed attempt does not use up the
    // authentication.
    first_ = false;
    return 1;
}

// ---- descriptors that give the control token up while they wait ----

namespace {

// The yield object in each method lives until the base call has returned, so a slow peer does not
// hold up threads that need control. Other threads may therefore change shared state during a read
// or write.
class YieldingFileDesc : public FileDesc {
public:
    explicit YieldingFileDesc(int fd) : FileDesc(fd) {}
    int read(void* buf, unsigned len, int timeout) override
    {
        Thread::ControlYield yield;
        return FileDesc::read(buf, len, timeout);
    }
    int write(const void* buf, unsigned len, int timeout) override
    {
        Thread::ControlYield yield;
        return FileDesc::write(buf, len, timeout);
    }
    int send(const void* buf, unsigned len, int flags) override
    {
        Thread::ControlYield yield;
        return FileDesc::send(buf, len, flags);
    }
};

}  // namespace

// Takes over fd and returns the descriptor to use in its place; the caller must not touch the old
// pointer again. If dup fails, the original comes back and works without yielding.
FileDesc* qv_net_yielding(FileDesc* fd)
{
    if (fd == nullptr || fd->fd() < 0)
        return fd;
    int nfd = dup(fd->fd());
    if (nfd < 0)
        return fd;
    FileDesc* y = new YieldingFileDesc(nfd);
    // The time-out belongs to the object, not to the duplicated descriptor, so it has to be copied
    // over.
    y->set_timeout(fd->timeout());
    delete fd;
    return y;
}
