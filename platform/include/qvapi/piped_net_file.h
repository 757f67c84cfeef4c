// PipedNetFile: files relayed between a peer's stream and a helper child's pipes, in the
// NetFile frame (xdr_hyper size, contents in chunks of at most 64 KiB, end of the record),
// one file at a time and never held whole: the bytes pass through in 4096-byte pieces.
//
// Failures are thrown as PipedFileError (by pointer; the catcher deletes it). An error whose
// flags() has USABLE set left both streams in step (a local file that could not be opened
// or created: the frame was not started, or was read to its end); any other error means a
// stream failed, and that stream has lost its descriptor.
#ifndef QVAPI_PIPED_NET_FILE_H
#define QVAPI_PIPED_NET_FILE_H

#include "qvapi/base/qv_error.h"
#include "stream.h"

class PipedFileError : public QvError {
public:
    PipedFileError(int flags, const char* text);
    int flags() const { return flags_; }

private:
    int flags_;
};

class PipedNetFile {
public:
    enum { PIECE = 4096, USABLE = 0x40 };

    // One frame from a peer's stream to the child's write stream (the record on the child
    // side is ended and flushed). The caller stands `from` at the frame's record. Bytes moved.
    static long long forwardFileToPipe(QvStream& from, QvStream& to);
    // One frame from the child's read stream to a peer's stream, the same way.
    static long long forwardFileToSocket(QvStream& from, QvStream& to);

    // The local file at path as one frame. A file that cannot be opened sends nothing and
    // throws a USABLE error naming the path and the errno text.
    static long long sendLocal(QvStream& s, const char* path);
    // One frame into path: created with mode 0600 (an existing file keeps its mode) and
    // truncated once the frame has begun to arrive, so a frame that never comes leaves no
    // file. A file that cannot be created or written is still read to the frame's end,
    // then a USABLE error names the path and the errno text.
    static long long receiveLocal(QvStream& s, const char* path);
};

#endif
