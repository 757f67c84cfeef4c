// The spool queue's journal: reading, appending one record at a time, snapshots.
#include "spool_journal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "spool_db.h"

namespace qvspool {

namespace {

const char MAGIC[8] = {'Q', 'V', 'J', 'N', 'L', 0, 0, 1};
const size_t RECORD_HEADER = 8;        // payload length, CRC
const size_t PAYLOAD_HEADER = 5;       // kind, key length

// Appends one record to out: payload length and CRC, then the payload (kind, key length,
// key, value), the CRC taken over the pieces as they go in.
void encode(std::string& out, char kind, const std::string& key, const std::string& value) {
    std::string head(1, kind);
    put32(head, static_cast<uint32_t>(key.size()));
    uint32_t crc = crc32(head.data(), head.size());
    crc = crc32(key.data(), key.size(), crc);
    crc = crc32(value.data(), value.size(), crc);
    put32(out, static_cast<uint32_t>(PAYLOAD_HEADER + key.size() + value.size()));
    put32(out, crc);
    out += head;
    out += key;
    out += value;
}

bool writeAll(int fd, const std::string& data, off_t at) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, at + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

int syncDirectoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return -1;
    int rc = ::fsync(dfd);
    int e = errno;
    ::close(dfd);
    errno = e;
    return rc;
}

}  // namespace

int SpoolJournal::read(const std::string& file, JournalContents& c, std::string& why) {
    c = JournalContents();
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return 0;
        why = file + " cannot be opened: " + strerror(errno);
        return -1;
    }
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = file + " cannot be read: " + strerror(errno);
            ::close(fd);
            return -1;
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (data.size() < sizeof MAGIC || memcmp(data.data(), MAGIC, sizeof MAGIC) != 0) {
        why = file + " is not a spool journal";
        return -1;
    }
    size_t at = sizeof MAGIC;
    while (at < data.size()) {
        if (data.size() - at < RECORD_HEADER) break;
        uint32_t len = get32(data.data() + at);
        uint32_t crc = get32(data.data() + at + 4);
        if (len < PAYLOAD_HEADER || len > data.size() - at - RECORD_HEADER) break;
        const char* p = data.data() + at + RECORD_HEADER;
        if (crc32(p, len) != crc) break;
        uint32_t klen = get32(p + 1);
        if (klen > len - PAYLOAD_HEADER || (p[0] != 'P' && p[0] != 'D')) break;
        std::string key(p + PAYLOAD_HEADER, klen);
        if (p[0] == 'P')
            c.records[key].assign(p + PAYLOAD_HEADER + klen, len - PAYLOAD_HEADER - klen);
        else
            c.records.erase(key);
        ++c.entries;
        at += RECORD_HEADER + len;
    }
    c.goodEnd = static_cast<off_t>(at);
    c.tornTail = at < data.size();
    return 1;
}

bool SpoolJournal::rewrite(const std::string& file, const std::vector<std::pair<std::string, std::string>>& records,
                           int likeFd) {
    struct stat like;
    if (::fstat(likeFd, &like) != 0) return false;
    const std::string temp = file + ".new";
    ::unlink(temp.c_str());
    int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    auto fail = [&]() {
        int e = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        errno = e;
        return false;
    };
    // Owner and group first (a change of owner may clear set-id bits); only root may give
    // a file away, others keep their own.
    if (::fchown(fd, like.st_uid, like.st_gid) != 0 && errno != EPERM) return fail();
    if (::fchmod(fd, like.st_mode & 07777) != 0) return fail();
    std::string out(MAGIC, sizeof MAGIC);
    off_t at = 0;
    for (const auto& r : records) {
        encode(out, 'P', r.first, r.second);
        if (out.size() >= (1u << 20)) {
            if (!writeAll(fd, out, at)) return fail();
            at += static_cast<off_t>(out.size());
            out.clear();
        }
    }
    if (!writeAll(fd, out, at)) return fail();
    at += static_cast<off_t>(out.size());
    if (::fsync(fd) != 0) return fail();
    if (::rename(temp.c_str(), file.c_str()) != 0) return fail();
    // The old journal describes the same records until the new name is on disk.
    if (syncDirectoryOf(file) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return false;
    }
    close();
    fd_ = fd;
    size_ = at;
    snapshotSize_ = at;
    return true;
}

int SpoolJournal::append(char kind, const std::string& key, const std::string& value) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    std::string out;
    encode(out, kind, key, value);
    if (!writeAll(fd_, out, size_)) {
        int e = errno;
        // A part written is cut away, so that the next record follows the last whole one.
        if (::ftruncate(fd_, size_) != 0) {
            // Left as it is, the next record overwrites it from the same place.
        }
        errno = e;
        return -1;
    }
    size_ += static_cast<off_t>(out.size());
    return 0;
}

int SpoolJournal::sync() {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    return ::fdatasync(fd_);
}

int SpoolJournal::dupFd() const {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    return fcntl(fd_, F_DUPFD_CLOEXEC, 0);
}

void SpoolJournal::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
    snapshotSize_ = 0;
}

}  // namespace qvspool
