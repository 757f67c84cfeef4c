// Byte-for-byte comparison of two files.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qvapi/base/helpers.h"

namespace {
// Reads up to n bytes (fewer only at the end of the file); -1 on a read error.
ssize_t read_full(int fd, char* buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        // read may return less than asked before the end of the file. Filling the buffer keeps
        // both files at the same offset, so differing counts mean differing lengths.
        ssize_t r = ::read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}
}  // namespace

// Returns 0 for equal contents, 1 for different ones, and -1 with errno set on failure.
int file_compare(const char* a, const char* b)
{
    if (a == nullptr || b == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int fa = ::open(a, O_RDONLY | O_CLOEXEC);
    if (fa < 0)
        return -1;
    int fb = ::open(b, O_RDONLY | O_CLOEXEC);
    if (fb < 0) {
        // close may change errno, so the reason open failed is saved around it.
        int e = errno;
        ::close(fa);
        errno = e;
        return -1;
    }
    char ba[8192], bb[8192];
    int rc = 0;
    for (;;) {
        ssize_t na = read_full(fa, ba, sizeof ba);
        ssize_t nb = read_full(fb, bb, sizeof bb);
        if (na < 0 || nb < 0) {
            rc = -1;
            break;
        }
        if (na != nb || memcmp(ba, bb, static_cast<size_t>(na)) != 0) {
            rc = 1;
            break;
        }
        // Both counts are equal here, so zero means both files ended together.
        if (na == 0)
            break;
    }
    int e = errno;
    ::close(fa);
    ::close(fb);
    errno = e;
    return rc;
}
