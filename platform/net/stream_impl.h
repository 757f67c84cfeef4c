// Library state of a stream (private to the platform layer).
#ifndef QV_PLATFORM_STREAM_IMPL_H
#define QV_PLATFORM_STREAM_IMPL_H

#include <rpc/types.h>
#include <rpc/xdr.h>

#include <type_traits>

#include "stream.h"

// libtirpc's operations table type (a struct nested in XDR when compiled as C++).
typedef std::remove_const<std::remove_pointer<decltype(XDR::x_ops)>::type>::type qv_xdr_ops;

struct NetStream::Impl {
    XDR xdr;
    // Copy of libtirpc's operations table whose get operations mark the stream READING.
    qv_xdr_ops ops;
    const qv_xdr_ops* orig = nullptr;
    bool positioned = false;    // at the start of the next unread record
    bool fresh = true;          // nothing read or skipped yet
    bool wrote = false;         // ended a record since the last positioning
    int peer_version = 194;
    int timeout = 0;
    // Element decoding: nesting depth, and the tag route_decode has already read.
    int depth = 0;
    bool tag_pending = false;
    int tag_type = 0;
    int tag_sub = 0;
};

// Positions the stream at the start of the next unread record (no trace).
bool_t qv_stream_position_next(NetStream& s);

// Most deeply nested element a decode accepts.
enum { QV_WIRE_MAX_DEPTH = 64 };

#endif
