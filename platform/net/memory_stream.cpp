// Memory streams: XDR record streams over a growable buffer.
#include <cstdlib>
#include <cstring>

#include "qvapi/xdr_stream.h"

// Runs XDR coding against memory: read hands out bytes from a fixed input block and write appends
// to a growing output buffer. The default constructor starts in encode mode, the others in decode
// mode. Encoded bytes leave through take_buffer.
QvMemoryStream::QvMemoryStream() : QvStream(nullptr, QV_SOCKET_NONE), in_pos_(0) { encode(); }

QvMemoryStream::QvMemoryStream(const char* data, unsigned len)
    : QvStream(nullptr, QV_SOCKET_NONE), in_(data, data + (data != nullptr ? len : 0)), in_pos_(0)
{
    src_ = in_.data();
    src_len_ = in_.size();
    xdrs->x_op = XDR_DECODE;
}

// Nothing is copied here: src_ points into the caller's block, which must outlive the stream. A
// null data counts as length 0.
QvMemoryStream::QvMemoryStream(const char* data, unsigned len, QvBorrowed)
    : QvStream(nullptr, QV_SOCKET_NONE), src_(data), src_len_(data != nullptr ? len : 0), in_pos_(0)
{
    xdrs->x_op = XDR_DECODE;
}

QvMemoryStream::QvMemoryStream(const datum& d)
    : QvMemoryStream(d.dptr, d.dsize > 0 ? static_cast<unsigned>(d.dsize) : 0u)
{
}

QvMemoryStream::~QvMemoryStream() {}

int QvMemoryStream::read(void* buf, unsigned len)
{
    size_t left = src_len_ - in_pos_;
    if (left == 0)
        return 0;
    size_t n = len < left ? len : left;
    memcpy(buf, src_ + in_pos_, n);
    in_pos_ += n;
    return static_cast<int>(n);
}

int QvMemoryStream::write(void* buf, unsigned len)
{
    const char* p = static_cast<const char*>(buf);
    out_.insert(out_.end(), p, p + len);
    return static_cast<int>(len);
}

// Hands over a malloc copy that the receiver must free. With nothing written, dptr is null and
// dsize 0. The output is emptied, so a second call returns only later bytes.
datum QvMemoryStream::take_buffer()
{
    datum d;
    d.dptr = nullptr;
    d.dsize = 0;
    if (!out_.empty()) {
        d.dptr = static_cast<char*>(malloc(out_.size()));
        if (d.dptr != nullptr) {
            memcpy(d.dptr, out_.data(), out_.size());
            d.dsize = static_cast<int>(out_.size());
        }
    }
    out_.clear();
    return d;
}
