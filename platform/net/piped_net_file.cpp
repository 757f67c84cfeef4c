// PipedNetFile: relaying NetFile frames between streams, and the child's local ends.
#include "qvapi/piped_net_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "qvapi/base/string.h"
#include "qvapi/file_desc.h"
#include "qvapi/net_file.h"

// Moves one file frame, a size followed by padded chunks, from stream to stream or between a
// stream and a local path. Both forward calls share one relay that passes the bytes through a
// small buffer and never touches disk, while the local calls run NetFile over an opened
// descriptor. Failures are thrown as a PipedFileError pointer: a stream failure closes that stream
// and carries flags of 0, and a local file failure leaves the stream open and carries USABLE.
PipedFileError::PipedFileError(int flags, const char* text)
    : QvError(D_ALWAYS, 1, nullptr, "%s", text), flags_(flags) {}

namespace {

[[noreturn]] void fail(QvStream& broken, const char* what)
{
    broken.close_descriptor();
    throw new PipedFileError(0, what);
}

// The caller passes errno as an argument, so later library calls cannot change the reported value.
// An overlong path is cut to fit the buffer.
[[noreturn]] void fail_file(const char* what, const char* path, int err)
{
    char text[1200];
    std::snprintf(text, sizeof(text), "%s %s: errno = %d [%s]", what, path, err, std::strerror(err));
    throw new PipedFileError(PipedNetFile::USABLE, text);
}

bool get_size(QvStream& s, long long& size)
{
    return s.xdrs != nullptr && s.route(size);
}

// Relays the frame's contents: each chunk is an XDR opaque, its bytes padded to four.
long long relay(QvStream& from, QvStream& to)
{
    if (from.xdrs == nullptr)
        fail(from, "the sending stream has no connection");
    if (to.xdrs == nullptr)
        fail(to, "the receiving stream has no connection");
    from.decode();
    long long size = 0;
    if (!get_size(from, size))
        fail(from, "cannot read the size of the file from the stream");
    // Checked before anything is written to the receiver, so a bad size never reaches it.
    if (size < 0)
        fail(from, "a negative file size arrived");
    to.encode();
    if (!to.route(size))
        fail(to, "cannot write the size of the file to the stream");
    char piece[PipedNetFile::PIECE];
    long long left = size;
    while (left > 0) {
        long long chunk = left < static_cast<long long>(NetFile::CHUNK) ? left : static_cast<long long>(NetFile::CHUNK);
        // Rounds up to a multiple of four: a last chunk of 5 bytes takes 8 on the wire, and all 8
        // are relayed, yet left drops by only 5.
        long long wire = (chunk + 3) & ~3LL;
        while (wire > 0) {
            u_int n = static_cast<u_int>(wire < PipedNetFile::PIECE ? wire : static_cast<long long>(PipedNetFile::PIECE));
            if (!XDR_GETBYTES(from.xdrs, piece, n))
                fail(from, "the file ended early on the sending stream");
            if (!XDR_PUTBYTES(to.xdrs, piece, n))
                fail(to, "cannot write the file to the receiving stream");
            wire -= n;
        }
        left -= chunk;
    }
    // Also reached for a size of 0, where the loop is skipped and the record holds just the size.
    if (!to.endofrecord(TRUE))
        fail(to, "cannot end the file's record on the receiving stream");
    return size;
}

}  // namespace

long long PipedNetFile::forwardFileToPipe(QvStream& from, QvStream& to)
{
    return relay(from, to);
}

long long PipedNetFile::forwardFileToSocket(QvStream& from, QvStream& to)
{
    return relay(from, to);
}

long long PipedNetFile::sendLocal(QvStream& s, const char* path)
{
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail_file("cannot open", path, errno);
    FileDesc f(fd);
    long long rc = NetFile::send(s, f);
    if (rc == NetFile::ERR_STREAM)
        fail(s, "cannot write the file to the stream");
    if (rc < 0)
        fail_file("cannot read", path, EIO);   // the frame went whole, zero-filled
    return rc;
}

namespace {

// The target of a received frame, made when the frame's first bytes arrive (or at its end,
// for an empty file): a frame that never comes leaves no file behind.
class TargetFile : public FileDesc {
public:
    explicit TargetFile(const char* path) : FileDesc(-1), path_(path) {}
    int write(const void* buf, unsigned len, int timeout) override
    {
        if (!make())
            return -1;
        return FileDesc::write(buf, len, timeout);
    }
    // Opens the file once: false (errno in open_errno) when it cannot be created.
    bool make()
    {
        // One attempt only: a second open would truncate data already written, and after a failure
        // the first errno is kept.
        if (!tried_) {
            tried_ = true;
            int fd = ::open(path_, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            open_errno = errno;
            if (fd >= 0)
                adopt(fd);
        }
        return is_open();
    }
    int open_errno = 0;

private:
    const char* path_;
    bool tried_ = false;
};

}  // namespace

long long PipedNetFile::receiveLocal(QvStream& s, const char* path)
{
    TargetFile f(path);
    // Cleared so that a nonzero value after a failed receive can be reported, with EIO as the
    // fallback.
    errno = 0;
    long long rc = NetFile::receive(s, f);
    if (rc == NetFile::ERR_STREAM || rc == NetFile::ERR_FORMAT)
        fail(s, "cannot read the file from the stream");
    // Creates the file for an empty frame, otherwise repeats the first attempt's result. Testing
    // it before rc reports a failed open as such, not as a write error.
    if (!f.make())
        fail_file("cannot create", path, f.open_errno);
    if (rc < 0)
        fail_file("cannot write", path, errno != 0 ? errno : EIO);
    // Closing can reveal a delayed write error, so success is returned only after it.
    if (f.close() < 0)
        fail_file("cannot write", path, errno);
    return rc;
}
