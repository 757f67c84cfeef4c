// NetFile: one file on a stream, in a record of its own.
//
// Frame: xdr_hyper size, then the contents in chunks of at most 64 KiB (xdr_opaque, each chunk
// as long as what is left, up to 64 KiB), then the end of the record (flushed). A receiver
// that reads several files in a row skips to the next record before every file but the first.
#ifndef QVAPI_NET_FILE_H
#define QVAPI_NET_FILE_H

#include "stream.h"

class FileDesc;

class NetFile {
public:
    enum {
        CHUNK = 64 * 1024,
        ERR_STREAM = -1,   // the stream failed (peer gone, time-out, truncated record)
        ERR_FILE = -2,     // the local file could not be opened, read or written
        ERR_FORMAT = -3    // a negative size on the wire
    };

    // Sends the file at path, or what is left of f from its current offset to its end.
    // The byte count sent, or a negative error.
    static long long send_file(QvStream& s, const char* path);
    static long long send(QvStream& s, FileDesc& f);

    // Receives one file into path (created or truncated with mode), or into f.
    // The byte count received, or a negative error; a partial file is left as received.
    static long long receive_file(QvStream& s, const char* path, int mode = 0600);
    static long long receive(QvStream& s, FileDesc& f);
};

#endif
