// NetFile: files on record streams.
#include "qvapi/net_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "qvapi/file_desc.h"

namespace {

// Moves a file over an XDR stream as a 64-bit size followed by the bytes in chunks of at most
// kChunk. Sender and receiver derive the same chunk lengths from the size, so no length travels
// with a chunk. Once the size is sent, both sides carry on through local file errors and report
// ERR_FILE at the end, which keeps the stream usable.
const u_int kChunk = NetFile::CHUNK;

bool route_size(QvStream& s, long long& size)
{
    static_assert(sizeof(quad_t) == sizeof(long long), "64-bit quad_t");
    return s.xdrs != nullptr && xdr_hyper(s.xdrs, reinterpret_cast<quad_t*>(&size));
}

}  // namespace

long long NetFile::send(QvStream& s, FileDesc& f)
{
    if (s.xdrs == nullptr)
        return ERR_STREAM;
    struct stat st;
    if (f.fd() < 0 || ::fstat(f.fd(), &st) < 0)
        return ERR_FILE;
    off_t here = ::lseek(f.fd(), 0, SEEK_CUR);
    // Only the rest of the file is sent: 10000 bytes with the position at 4000 announces 6000. A
    // descriptor that cannot seek gives -1 and counts as position 0.
    long long size = st.st_size - (here > 0 ? here : 0);
    if (size < 0)
        size = 0;
    s.encode();
    if (!route_size(s, size))
        return ERR_STREAM;
    std::vector<char> buf(kChunk);
    long long left = size;
    bool file_failed = false;
    while (left > 0) {
        u_int n = left < kChunk ? static_cast<u_int>(left) : kChunk;
        u_int got = 0;
        while (!file_failed && got < n) {
            int r = f.read(buf.data() + got, n - got, 0);
            if (r <= 0)
                file_failed = true;   // the file shrank or broke: the frame is kept whole
            else
                got += static_cast<u_int>(r);
        }
        // The size is already announced, so the missing bytes go out as zeros; the peer cannot
        // tell, only the caller sees ERR_FILE.
        for (u_int i = got; i < n; i++)
            buf[i] = 0;
        if (!xdr_opaque(s.xdrs, buf.data(), n))
            return ERR_STREAM;
        left -= n;
    }
    if (!s.endofrecord(TRUE))
        return ERR_STREAM;
    return file_failed ? static_cast<long long>(ERR_FILE) : size;
}

long long NetFile::send_file(QvStream& s, const char* path)
{
    FileDesc* f = FileDesc::open(path, O_RDONLY);
    if (f == nullptr)
        return ERR_FILE;
    long long rc = send(s, *f);
    delete f;
    return rc;
}

long long NetFile::receive(QvStream& s, FileDesc& f)
{
    if (s.xdrs == nullptr)
        return ERR_STREAM;
    s.decode();
    long long size = 0;
    if (!route_size(s, size))
        return ERR_STREAM;
    if (size < 0)
        return ERR_FORMAT;
    std::vector<char> buf;
    long long left = size;
    bool file_failed = false;
    while (left > 0) {
        u_int n = left < kChunk ? static_cast<u_int>(left) : kChunk;
        buf.resize(n);
        if (!xdr_opaque(s.xdrs, buf.data(), n))
            return ERR_STREAM;
        if (!file_failed && f.write(buf.data(), n, -1) != static_cast<int>(n))
            file_failed = true;   // keep reading so that the stream stays in step
        left -= n;
    }
    return file_failed ? static_cast<long long>(ERR_FILE) : size;
}

long long NetFile::receive_file(QvStream& s, const char* path, int mode)
{
    FileDesc* f = FileDesc::open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (f == nullptr)
        return ERR_FILE;
    long long rc = receive(s, *f);
    // A delayed write error may show up only at close. It replaces a good result, not an earlier
    // error code.
    if (f->close() < 0 && rc >= 0)
        rc = ERR_FILE;
    delete f;
    return rc;
}
