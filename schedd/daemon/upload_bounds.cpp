// Bounded receiving of the files a submitter uploads with its job.
#include "upload_bounds.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "qvapi/base/dprintf.h"
#include "qvapi/config_reader.h"
#include "qvapi/file_desc.h"
#include "qvapi/net_file.h"
#include "stream.h"

namespace {

// Reason for the last refusal, kept per thread so that uploads served on different threads do not
// mix their texts. It stays until it is taken or overwritten.
thread_local std::string t_refusal;

long long setting(const char* keyword, long long dflt)
{
    // Only a negative value falls back to the default; 0 is kept. With MAX_EXECUTABLE_SIZE 0 a
    // wanted file of even one byte is too big, and as four times 0 is 0 its connection is closed
    // too.
    long long v = ConfigReader::process().getLong(keyword, dflt);
    return v < 0 ? dflt : v;
}

// Free bytes for an unprivileged writer on the file system of dir (-1 when unknown), and the
// reserve to keep there: the configured one, else the default or a sixteenth of the file
// system when that is less.
long long free_bytes(const string& dir, long long configured, long long* reserve)
{
    struct statvfs v;
    if (dir.empty() || statvfs(dir.data(), &v) != 0)
        return -1;
    // Both factors are widened before the multiplication. With no configured reserve, a 512 MiB
    // file system keeps 512 / 16 = 32 MiB free, and from 1 GiB upwards the 64 MiB default applies.
    long long total = static_cast<long long>(v.f_blocks) * static_cast<long long>(v.f_frsize);
    *reserve = configured >= 0 ? configured
                               : (total / 16 < kDefaultSpoolFreeReserve ? total / 16 : kDefaultSpoolFreeReserve);
    return static_cast<long long>(v.f_bavail) * static_cast<long long>(v.f_frsize);
}

}  // namespace

QmUploadLimits qm_upload_limits()
{
    QmUploadLimits l;
    l.maxSize = setting("MAX_EXECUTABLE_SIZE", kDefaultMaxExecutableSize);
    long long count = setting("MAX_EXECUTABLES_PER_JOB", kDefaultMaxExecutables);
    // Capped before the cast to int, so a setting of 5000000000 becomes 1000000 rather than a
    // value that does not fit.
    l.maxCount = count > 1000000 ? 1000000 : static_cast<int>(count);
    // Read without setting(), because -1 has to survive: the default reserve can be worked out
    // only once the size of the spool file system is known. A configured 0 means no reserve.
    l.freeReserve = ConfigReader::process().getLong("SPOOL_FREE_RESERVE", -1);
    if (l.freeReserve < 0)
        l.freeReserve = -1;
    return l;
}

long long qm_receive_bounded(QvStream& s, FileDesc* fd, const QmUploadLimits& limits, const string& spoolDir,
                             long long* announced, int* error)
{
    // A null fd must leave the function empty, which means "discard". Wrapped in the lambda it
    // would look like a failed open and end as UPLOAD_FILE.
    std::function<FileDesc*()> open;
    if (fd != nullptr)
        open = [fd] { return fd; };
    return qm_receive_bounded_into(s, open, nullptr, 0, limits, spoolDir, announced, error);
}

long long qm_receive_bounded_into(QvStream& s, const std::function<FileDesc*()>& open, std::string* small,
                                  long long smallMax, const QmUploadLimits& limits, const string& spoolDir,
                                  long long* announced, int* error)
{
    // Both results are set before the first return; an announced size of -1 tells the caller that
    // no valid size arrived.
    if (error != nullptr)
        *error = 0;
    if (announced != nullptr)
        *announced = -1;
    if (s.xdr() == nullptr)
        return UPLOAD_STREAM;
    s.decode();
    long long size = 0;
    static_assert(sizeof(quad_t) == sizeof(long long), "64-bit quad_t");
    if (!xdr_hyper(s.xdr(), reinterpret_cast<quad_t*>(&size)) || size < 0)
        return UPLOAD_STREAM;
    if (announced != nullptr)
        *announced = size;
    const bool wanted = static_cast<bool>(open);
    int refused = 0;
    if (wanted && size > limits.maxSize)
        refused = UPLOAD_TOO_BIG;
    if (wanted && refused == 0) {
        long long reserve = 0;
        long long avail = free_bytes(spoolDir, limits.freeReserve, &reserve);
        // With 100 MiB available, a 40 MiB file and a 64 MiB reserve, 60 MiB would remain, so the
        // file is refused. An unknown free space (-1) refuses nothing.
        if (avail >= 0 && avail - size < reserve)
            refused = UPLOAD_NO_SPACE;
    }
    // What is thrown away is read only as far as is reasonable; beyond that the stream is
    // given up.
    if ((refused != 0 || !wanted) && size > 4 * limits.maxSize) {
        s.close_descriptor();
        return refused != 0 ? refused : UPLOAD_TOO_BIG;
    }
    const bool keep = wanted && refused == 0;
    // A file kept in memory never calls open(), so no file exists for it. In the other cases
    // *small is left as it was.
    const bool inMemory = keep && small != nullptr && size <= smallMax;
    int failed = 0;
    FileDesc* fd = nullptr;
    if (inMemory) {
        small->clear();
        small->reserve(static_cast<size_t>(size));
    } else if (keep) {
        // Cleared so that an open() that fails without setting errno is reported as EIO and not
        // with a stale code.
        errno = 0;
        fd = open();
        if (fd == nullptr)
            failed = errno != 0 ? errno : EIO;   // read on, so that the stream stays in step
    }
    std::vector<char> buf;
    long long left = size;
    while (left > 0) {
        u_int n = left < NetFile::CHUNK ? static_cast<u_int>(left) : static_cast<u_int>(NetFile::CHUNK);
        buf.resize(n);
        // Contents that break off end the call at once; what was already written or appended stays
        // for the caller to clear away.
        if (!xdr_opaque(s.xdr(), buf.data(), n))
            return UPLOAD_STREAM;
        if (inMemory)
            small->append(buf.data(), n);
        else if (fd != nullptr && failed == 0 && fd->write(buf.data(), n, -1) != static_cast<int>(n))
            failed = errno != 0 ? errno : EIO;   // keep reading so that the stream stays in step
        left -= n;
    }
    // Reported only now, with the contents consumed, so that the caller can still reply on the
    // same stream.
    if (refused != 0)
        return refused;
    if (failed != 0) {
        if (error != nullptr)
            *error = failed;
        return UPLOAD_FILE;
    }
    return size;
}

string qm_take_upload_refusal()
{
    string out(t_refusal.c_str());
    t_refusal.clear();
    return out;
}

void qm_set_upload_refusal(const string& text)
{
    t_refusal = text.data();
}

void qm_refuse_upload(QvStream& s, const string& text)
{
    // Carries the outcome from step to step: the reply goes out only while each read before it has
    // succeeded.
    bool inStep = s.descriptor() != nullptr;
    if (inStep && s.peer_version() >= 100) {
        s.decode();
        s.skiprecord();
        int flag = 0;
        inStep = xdr_int(s.xdr(), &flag) != 0;
        if (inStep && flag != 0) {
            s.skiprecord();
            QmUploadLimits l = qm_upload_limits();
            // The null fd discards the file. A file beyond four times the size limit gives a
            // negative result, so no reply is tried.
            inStep = qm_receive_bounded(s, nullptr, l, string(), nullptr, nullptr) >= 0;
        }
    }
    if (inStep) {
        s.encode();
        int two = 2;
        string copy = text;
        inStep = xdr_int(s.xdr(), &two) && s.route(copy) && s.endofrecord(TRUE);
    }
    // The descriptor is tested again because the receive above may already have closed the
    // connection.
    if (!inStep && s.descriptor() != nullptr)
        s.close_descriptor();
}
