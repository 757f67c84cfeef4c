// Streams that are not connections, and what the library tells about a stream's position.
//
// QvMemoryStream: an XDR record stream over a memory buffer. Made empty it encodes, and every
// flushed fragment is appended to a growable buffer (buffer(), take_buffer()); made from a
// datum it decodes a private copy of those bytes. Freeing mode on route(datum*) releases
// buffers as usual. A spool value, a machine encoded for later and a status record are such
// streams.
//
// A record stream over a file is an ordinary QvStream on a FileDesc opened on the file.
#ifndef QVAPI_XDR_STREAM_H
#define QVAPI_XDR_STREAM_H

#include <vector>

#include "stream.h"

// QvMemoryStream(data, len, QV_BORROWED): the bytes are read where they are.
enum QvBorrowed { QV_BORROWED };

class QvMemoryStream : public QvStream {
public:
    // An encoding stream writing into an empty buffer.
    QvMemoryStream();
    // A decoding stream reading a copy of len bytes at data.
    QvMemoryStream(const char* data, unsigned len);
    explicit QvMemoryStream(const datum& d);
    // A decoding stream reading the len bytes at data in place, without a copy: the caller
    // keeps them, unchanged, for the stream's life (one spool record decoded at start-up).
    QvMemoryStream(const char* data, unsigned len, QvBorrowed);
    ~QvMemoryStream() override;

    int read(void* buf, unsigned len) override;
    int write(void* buf, unsigned len) override;
    int recvfrom(void* buf, unsigned len) override { return read(buf, len); }
    int send(void* buf, unsigned len) override { return write(buf, len); }
    int sendto(void* buf, unsigned len) override { return write(buf, len); }
    int get_fd() override { return -1; }

    // What has been written (and flushed by endofrecord) so far.
    const char* data() const { return out_.empty() ? nullptr : out_.data(); }
    unsigned size() const { return static_cast<unsigned>(out_.size()); }
    // The written bytes as a datum the caller owns (malloc'd; dptr null when empty); the
    // buffer is emptied.
    datum take_buffer();

private:
    std::vector<char> out_;
    std::vector<char> in_;
    const char* src_ = nullptr;   // the bytes read: in_'s, or the caller's
    size_t src_len_ = 0;
    size_t in_pos_;
};

// Read position of a stream (test and dispatcher aid).
enum QvStreamPosition {
    QV_POS_READING = 0,      // somewhere inside a record, or a fresh stream
    QV_POS_POSITIONED = 1    // at the start of the next unread record
};
QvStreamPosition qv_stream_position(const NetStream& s);

#endif
