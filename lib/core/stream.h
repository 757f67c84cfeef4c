// Streams: the XDR record streams on which transactions, spool values and history records
// travel.
//
// Class tree: SynchronizationEvent -> NetStream -> NetRecordStream -> QvStream.
// Every value is XDR with record marking (RFC 1831 record fragments): a record is ended with
// endofrecord() and the next one is reached with skiprecord(). The library keeps the read
// position straight: skiprecord() on a stream that already stands at the start of an unread
// record does nothing, and decode() after the stream wrote a record moves to the next one, so
// "skip" always means "go to the start of the next unread record".
#ifndef QV_CORE_STREAM_H
#define QV_CORE_STREAM_H

#include <rpc/types.h>
#include <rpc/xdr.h>
#include <sys/socket.h>

#include <gdbm.h>   // datum

#include "qv/simple_vector.h"
#include "qvapi/file_desc.h"
#include "sync_event.h"

class string;
class Element;

// Kind of connection a stream or transaction uses.
typedef int SocketType;
enum {
    QV_SOCKET_NONE = 0,
    QV_SOCKET_STREAM = 1,   // plain TCP
    QV_SOCKET_DGRAM = 2,
    QV_SOCKET_UNIX = 3,     // Unix-domain stream socket
    QV_SOCKET_SSL = 4       // TLS over TCP
};

// Largest length or element count accepted from the wire. A longer string, opaque buffer or
// vector makes the decode fail before anything is allocated for it.
enum {
    QV_WIRE_MAX_STRING = 16 * 1024 * 1024,
    QV_WIRE_MAX_OPAQUE = 256 * 1024 * 1024,
    QV_WIRE_MAX_COUNT = 1 << 20
};

class NetStream : public SynchronizationEvent {
public:
    NetStream();                                                    // platform
    ~NetStream() override;                                          // platform

    void post_ready() override {}
    virtual int get_fd() { return -1; }

    // Direction of the XDR handle. decode() after the stream has ended a record of its own
    // positions it at the start of the next record (the peer's answer).
    bool_t encode();                                                // platform
    bool_t decode();                                                // platform
    bool_t set_free();                                              // platform: XDR_FREE
    int isEncoding() const { return xdrs != nullptr && xdrs->x_op == XDR_ENCODE; }
    int isDecoding() const { return xdrs != nullptr && xdrs->x_op == XDR_DECODE; }
    int isFreeing() const { return xdrs != nullptr && xdrs->x_op == XDR_FREE; }
    XDR* xdr() const { return xdrs; }

    // End the current record (sendNow: flush it to the descriptor at once); traced under
    // D_STREAM as "%s, fd = %d.\n" with "bool_t NetStream::endofrecord(bool_t)".
    bool_t endofrecord(bool_t sendNow);                             // platform
    // The same with the flush and without the trace (the caller traces).
    bool_t endofrecord_now();                                       // platform
    // Go to the start of the next unread record; traced as "bool_t NetStream::skiprecord()".
    bool_t skiprecord();                                            // platform

    // The library string: u_int length + bytes padded to 4 (embedded NULs kept).
    int route(string& s);                                           // platform
    // A datum: the same form with an opaque buffer. Decoding allocates the buffer with
    // malloc (the caller frees dptr); freeing mode frees it and clears the datum.
    int route(datum* d);                                            // platform
    // xdr_int / xdr_u_int written out: the record codec routes several words per attribute,
    // and the library's function is one more call around the stream's own operation.
    int route(int& v)
    {
        if (xdrs == nullptr)
            return 0;
        long l;
        switch (xdrs->x_op) {
        case XDR_ENCODE:
            l = static_cast<long>(v);
            return XDR_PUTLONG(xdrs, &l);
        case XDR_DECODE:
            if (!XDR_GETLONG(xdrs, &l))
                return 0;
            v = static_cast<int>(l);
            return 1;
        case XDR_FREE:
            return 1;
        }
        return 0;
    }
    int route(unsigned int& v)
    {
        if (xdrs == nullptr)
            return 0;
        unsigned long l;
        switch (xdrs->x_op) {
        case XDR_ENCODE:
            l = static_cast<unsigned long>(v);
            return XDR_PUTLONG(xdrs, reinterpret_cast<long*>(&l));
        case XDR_DECODE:
            if (!XDR_GETLONG(xdrs, reinterpret_cast<long*>(&l)))
                return 0;
            v = static_cast<unsigned int>(l);
            return 1;
        case XDR_FREE:
            return 1;
        }
        return 0;
    }
    int route(long long& v)
    {
        static_assert(sizeof(quad_t) == sizeof(long long), "64-bit quad_t");
        return xdrs != nullptr ? xdr_hyper(xdrs, reinterpret_cast<quad_t*>(&v)) : 0;
    }
    int route(double& v) { return xdrs != nullptr ? xdr_double(xdrs, &v) : 0; }

    // Protocol level of the peer as the header announced it (194 until one arrived).
    int peer_version() const;                                       // platform
    void set_peer_version(int level);                               // platform

    // The descriptor (owned by the stream; null without a connection).
    FileDesc* descriptor() const { return fdesc; }
    // Close and delete the descriptor; the stream then answers -1 to every I/O call.
    void close_descriptor();                                        // platform
    // Hand the descriptor over to the caller without closing it.
    FileDesc* release_descriptor();                                 // platform
    // Shut TLS down on an SSL descriptor (nothing on a plain one).
    void ssl_shutdown();                                            // platform

    unsigned int routeFlag() const { return route_flag; }
    void setRouteFlag(unsigned int f) { route_flag = f; }

    // No security context tokens in this build.
    void* get_context_token() { return nullptr; }
    void* get_sec_context_token() { return nullptr; }

    XDR* xdrs;                  // the XDR record stream
    FileDesc* fdesc;            // the connection's descriptor, or null
    unsigned int route_flag;    // sender kind 31-28, receiver kind 27-24, code 23-0
    int listMode;               // 0 replace, 1 update and append, 2 update only
    int listLocateFlag;         // 0 or 1: value sent for 5004; 2: each list sends its own
    int listOwnsFlag;           // the same for 5003
    struct sockaddr* peer_addr; // datagram peer for recvfrom and sendto
    int peer_addrlen;
    SocketType socket_type;

    struct Impl;
    Impl* lib_;

private:
    NetStream(const NetStream&) = delete;
    NetStream& operator=(const NetStream&) = delete;
};

class NetRecordStream : public NetStream {
public:
    NetRecordStream() {}
    ~NetRecordStream() override {}

    int get_fd() override { return fdesc != nullptr ? fdesc->fd() : -1; }
    // Each forwards to the descriptor (third argument -1: the descriptor's own time-out) and
    // answers -1 at once when there is no descriptor.
    virtual int read(void* buf, unsigned len)
    {
        return fdesc != nullptr ? fdesc->read(buf, len, -1) : -1;
    }
    virtual int recvfrom(void* buf, unsigned len)
    {
        return fdesc != nullptr ? fdesc->recvfrom(buf, len, 0, peer_addr, &peer_addrlen) : -1;
    }
    virtual int write(void* buf, unsigned len)
    {
        return fdesc != nullptr ? fdesc->write(buf, len, -1) : -1;
    }
    virtual int send(void* buf, unsigned len)
    {
        return fdesc != nullptr ? fdesc->send(buf, len, 0) : -1;
    }
    virtual int sendto(void* buf, unsigned len)
    {
        return fdesc != nullptr ? fdesc->sendto(buf, len, 0, peer_addr, peer_addrlen) : -1;
    }

    // Time-out in seconds of each read and write on the descriptor (0 or less: wait forever).
    void timeout_interval(int seconds);                             // platform
    int timeout_interval() const;                                   // platform
};

class QvStream : public NetRecordStream {
public:
    // A record stream over a descriptor (null: a stream without a connection). The stream
    // owns the descriptor. Send and receive buffers are 4096 bytes each.
    explicit QvStream(FileDesc* fd = nullptr, SocketType type = QV_SOCKET_STREAM);  // platform
    ~QvStream() override {}

    using NetStream::route;
    // An element: encoding writes it (its type first), decoding reads it into the object
    // e points to (type and sub type must match), freeing does nothing. A null e fails.
    int route(Element* const& e);                                   // platform
    // A Vector routes itself; any other array succeeds without touching the stream.
    int route(GenericVector& v) { return v.route(*this); }
};

#endif
