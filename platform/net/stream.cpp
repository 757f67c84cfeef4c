// NetStream/NetRecordStream/QvStream library bodies: the libtirpc record stream, the
// positioning wrapper, and the string and datum forms.
//
// Record positioning. libtirpc's record stream has two traps: a fresh decoding stream fails
// every read until xdrrec_skiprecord has been called once, and xdrrec_skiprecord on a stream
// that already stands at the start of a record throws that whole record away. Programs mix
// "read, then skip to the end of that record" with "skip to the next record, then read", so
// the stream keeps one state, POSITIONED or READING:
//   - every get operation (through the wrapped x_ops) makes the stream READING;
//   - skiprecord() on POSITIONED does nothing; on READING it calls xdrrec_skiprecord and the
//     stream becomes POSITIONED;
//   - decode() (and the first get operation) after the stream ended a record of its own skips
//     as above, because the peer's answer is a new record;
//   - the first get operation on a fresh stream positions it first.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qvapi/base/dprintf.h"
#include "qvapi/base/string.h"
#include "qvapi/file_desc.h"
#include "qvapi/xdr_stream.h"
#include "stream_impl.h"

namespace {

NetStream::Impl* impl_of(XDR* x) { return reinterpret_cast<NetStream::Impl*>(x->x_public); }

// Makes the stream ready for a read: positions a fresh stream, or one that ended a record of
// its own while inside the peer's record; then marks it READING.
void before_get(XDR* x)
{
    NetStream::Impl* st = impl_of(x);
    if (st->fresh || (st->wrote && !st->positioned)) {
        st->fresh = false;
        st->wrote = false;
        if (!st->positioned)
            xdrrec_skiprecord(x);
    }
    st->wrote = false;
    st->positioned = false;
}

bool_t wrap_getlong(XDR* x, long* lp)
{
    before_get(x);
    return impl_of(x)->orig->x_getlong(x, lp);
}

bool_t wrap_getbytes(XDR* x, char* addr, u_int len)
{
    before_get(x);
    return impl_of(x)->orig->x_getbytes(x, addr, len);
}

int32_t* wrap_inline(XDR* x, u_int len)
{
    if (x->x_op == XDR_DECODE)
        before_get(x);
    return impl_of(x)->orig->x_inline(x, len);
}

int rec_read(void* handle, void* buf, int len)
{
    NetRecordStream* s = static_cast<NetRecordStream*>(handle);
    if (len <= 0)
        return -1;
    int n = s->read(buf, static_cast<unsigned>(len));
    return n > 0 ? n : -1;   // end of file is an error for the record layer
}

int rec_write(void* handle, void* buf, int len)
{
    NetRecordStream* s = static_cast<NetRecordStream*>(handle);
    if (len <= 0)
        return len;
    int n = s->write(buf, static_cast<unsigned>(len));
    return n == len ? n : -1;
}

const char kEndLabel[] = "bool_t NetStream::endofrecord(bool_t)";
const char kSkipLabel[] = "bool_t NetStream::skiprecord()";

const u_int kChunk = 64 * 1024;
const char kZeros[4] = {0, 0, 0, 0};

// Reads len bytes plus the padding to 4 into out, growing it only as data arrives.
bool read_padded(XDR* x, u_int len, std::vector<char>& out)
{
    out.clear();
    u_int have = 0;
    while (have < len) {
        u_int n = len - have < kChunk ? len - have : kChunk;
        out.resize(have + n);
        if (!XDR_GETBYTES(x, out.data() + have, n))
            return false;
        have += n;
    }
    u_int pad = (4 - (len & 3)) & 3;
    char skip[4];
    if (pad != 0 && !XDR_GETBYTES(x, skip, pad))
        return false;
    return true;
}

bool write_padded(XDR* x, const char* data, u_int len)
{
    long word = static_cast<long>(len);   // xdr_u_int's encode, without the call around it
    if (!XDR_PUTLONG(x, &word))
        return false;
    if (len != 0 && !XDR_PUTBYTES(x, data, len))
        return false;
    u_int pad = (4 - (len & 3)) & 3;
    return pad == 0 || XDR_PUTBYTES(x, kZeros, pad);
}

}  // namespace

bool_t qv_stream_position_next(NetStream& s)
{
    NetStream::Impl* st = s.lib_;
    if (s.xdrs == nullptr)
        return FALSE;
    st->wrote = false;
    if (st->positioned)
        return TRUE;
    st->fresh = false;
    bool_t rc = xdrrec_skiprecord(s.xdrs);
    st->positioned = rc != 0;
    return rc;
}

QvStreamPosition qv_stream_position(const NetStream& s)
{
    return s.lib_->positioned ? QV_POS_POSITIONED : QV_POS_READING;
}

NetStream::NetStream()
    : xdrs(nullptr), fdesc(nullptr), route_flag(0), listMode(1), listLocateFlag(2),
      listOwnsFlag(2), peer_addr(nullptr), peer_addrlen(0), socket_type(QV_SOCKET_NONE),
      lib_(new Impl)
{
}

NetStream::~NetStream()
{
    if (xdrs != nullptr) {
        // Restore libtirpc's own table before it frees its state.
        xdrs->x_ops = lib_->orig;
        XDR_DESTROY(xdrs);
        xdrs = nullptr;
    }
    if (fdesc != nullptr) {
        fdesc->close();
        delete fdesc;
        fdesc = nullptr;
    }
    delete lib_;
}

bool_t NetStream::encode()
{
    if (xdrs == nullptr)
        return FALSE;
    xdrs->x_op = XDR_ENCODE;
    return TRUE;
}

bool_t NetStream::decode()
{
    if (xdrs == nullptr)
        return FALSE;
    xdrs->x_op = XDR_DECODE;
    if (lib_->wrote && !lib_->positioned)
        return skiprecord();
    lib_->wrote = false;
    return TRUE;
}

bool_t NetStream::set_free()
{
    if (xdrs == nullptr)
        return FALSE;
    xdrs->x_op = XDR_FREE;
    return TRUE;
}

bool_t NetStream::endofrecord(bool_t sendNow)
{
    if (xdrs == nullptr)
        return FALSE;
    bool_t rc = xdrrec_endofrecord(xdrs, sendNow);
    lib_->wrote = true;
    dprintfx(D_STREAM, "%s, fd = %d.\n", kEndLabel, get_fd());
    return rc;
}

bool_t NetStream::endofrecord_now()
{
    if (xdrs == nullptr)
        return FALSE;
    bool_t rc = xdrrec_endofrecord(xdrs, TRUE);
    lib_->wrote = true;
    return rc;
}

bool_t NetStream::skiprecord()
{
    dprintfx(D_STREAM, "%s, fd = %d.\n", kSkipLabel, get_fd());
    return qv_stream_position_next(*this);
}

int NetStream::route(string& s)
{
    if (xdrs == nullptr)
        return 0;
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        return write_padded(xdrs, s.data(), static_cast<u_int>(s.length())) ? 1 : 0;
    case XDR_DECODE: {
        u_int len = 0;
        if (!route(len) || len > static_cast<u_int>(QV_WIRE_MAX_STRING))
            return 0;
        // Most texts are short: they are read through a buffer on the stack.
        char small[256];
        if (len + 4 <= sizeof small) {
            u_int padded = (len + 3) & ~3u;
            if (padded != 0 && !XDR_GETBYTES(xdrs, small, padded))
                return 0;
            s = len == 0 ? string() : string(small, static_cast<int>(len));
            return 1;
        }
        std::vector<char> buf;
        if (!read_padded(xdrs, len, buf))
            return 0;
        s = string(buf.data(), static_cast<int>(len));
        return 1;
    }
    case XDR_FREE:
        return 1;
    }
    return 0;
}

int NetStream::route(datum* d)
{
    if (xdrs == nullptr || d == nullptr)
        return 0;
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        if (d->dsize < 0)
            return 0;
        return write_padded(xdrs, d->dptr, static_cast<u_int>(d->dsize)) ? 1 : 0;
    case XDR_DECODE: {
        u_int len = 0;
        if (!xdr_u_int(xdrs, &len) || len > static_cast<u_int>(QV_WIRE_MAX_OPAQUE))
            return 0;
        std::vector<char> buf;
        if (!read_padded(xdrs, len, buf))
            return 0;
        char* p = nullptr;
        if (len != 0) {
            p = static_cast<char*>(malloc(len));
            if (p == nullptr)
                return 0;
            memcpy(p, buf.data(), len);
        }
        d->dptr = p;
        d->dsize = static_cast<int>(len);
        return 1;
    }
    case XDR_FREE:
        free(d->dptr);
        d->dptr = nullptr;
        d->dsize = 0;
        return 1;
    }
    return 0;
}

int NetStream::peer_version() const { return lib_->peer_version; }
void NetStream::set_peer_version(int level) { lib_->peer_version = level; }

void NetStream::close_descriptor()
{
    if (fdesc != nullptr) {
        fdesc->close();
        delete fdesc;
        fdesc = nullptr;
    }
}

FileDesc* NetStream::release_descriptor()
{
    FileDesc* fd = fdesc;
    fdesc = nullptr;
    return fd;
}

void NetStream::ssl_shutdown()
{
    if (fdesc != nullptr)
        fdesc->sslShutdown();
}

void NetRecordStream::timeout_interval(int seconds)
{
    lib_->timeout = seconds;
    if (fdesc != nullptr)
        fdesc->set_timeout(seconds);
}

int NetRecordStream::timeout_interval() const { return lib_->timeout; }

QvStream::QvStream(FileDesc* fd, SocketType type)
{
    fdesc = fd;
    socket_type = type;
    // A connection moves its records in pieces of up to 64 KiB (a listing of 50,000 jobs in
    // 4 KiB sends costs the sender and the reader a system call and a wake-up each); a memory
    // stream (one per spool record) and a file stream (whose fragments are its format) keep
    // 4 KiB.
    const bool connection = fd != nullptr && (type == QV_SOCKET_STREAM || type == QV_SOCKET_UNIX);
    const unsigned size = connection ? 65536 : 4096;
    xdrrec_create(&lib_->xdr, size, size, static_cast<NetRecordStream*>(this), rec_read, rec_write);
    xdrs = &lib_->xdr;
    lib_->orig = xdrs->x_ops;
    lib_->ops = *xdrs->x_ops;
    lib_->ops.x_getlong = wrap_getlong;
    lib_->ops.x_getbytes = wrap_getbytes;
    lib_->ops.x_inline = wrap_inline;
    xdrs->x_ops = &lib_->ops;
    xdrs->x_public = reinterpret_cast<char*>(lib_);
    xdrs->x_op = XDR_ENCODE;
    if (fd != nullptr && fd->timeout() > 0)
        lib_->timeout = fd->timeout();
}
