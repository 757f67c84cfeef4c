// Framed ndbm database: CRC table, frames, open with lock, raw record access.
#include "spool_db.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gdbm.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "qvapi/base/dprintf.h"

namespace qvspool {

namespace {

struct CrcTable {
    uint32_t v[256];
    CrcTable() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
            v[i] = c;
        }
    }
};

const CrcTable& table() {
    static const CrcTable t;
    return t;
}

void put32(std::string& out, uint32_t v) {
    uint32_t n = htonl(v);
    out.append(reinterpret_cast<const char*>(&n), 4);
}

uint32_t get32(const char* p) {
    uint32_t n;
    memcpy(&n, p, 4);
    return ntohl(n);
}

// The record that is present while a process has the database open (see open).
const char OPEN_MARKER[] = "\x01open";

datum mk(const std::string& s) {
    datum d;
    d.dptr = const_cast<char*>(s.data());
    d.dsize = static_cast<int>(s.size());
    return d;
}

}  // namespace

uint32_t crc32(const void* data, size_t len, uint32_t crc) {
    const CrcTable& t = table();
    const unsigned char* p = static_cast<const unsigned char*>(data);
    crc = ~crc;
    for (size_t i = 0; i < len; ++i) crc = t.v[(crc ^ p[i]) & 0xffu] ^ (crc >> 8);
    return ~crc;
}

std::string frame(const std::string& body) {
    std::string out;
    out.reserve(FRAME_HEADER + body.size());
    put32(out, FRAME_VERSION);
    put32(out, static_cast<uint32_t>(body.size()));
    put32(out, crc32(body.data(), body.size()));
    out += body;
    return out;
}

bool unframe(const char* value, size_t len, std::string& body, std::string& why) {
    if (len < FRAME_HEADER) {
        why = "value of " + std::to_string(len) + " bytes is shorter than its frame";
        return false;
    }
    uint32_t version = get32(value);
    uint32_t blen = get32(value + 4);
    uint32_t crc = get32(value + 8);
    if (version != FRAME_VERSION) {
        why = "unknown frame version " + std::to_string(version);
        return false;
    }
    if (blen != len - FRAME_HEADER) {
        why = "body length " + std::to_string(len - FRAME_HEADER) + " instead of " + std::to_string(blen);
        return false;
    }
    if (crc32(value + FRAME_HEADER, blen) != crc) {
        why = "CRC mismatch";
        return false;
    }
    body.assign(value + FRAME_HEADER, blen);
    return true;
}

SpoolDb::SpoolDb() : db_(nullptr), dataSize_(0) {}

SpoolDb::~SpoolDb() { close(); }

bool SpoolDb::open(const std::string& path, int flags, int mode, std::string& why, int& code,
                   bool& inUse) {
    close();
    inUse = false;
    std::string p = path;
    errno = 0;
    DBM* db = dbm_open(&p[0], flags, mode);
    if (db == nullptr) {
        code = errno != 0 ? errno : EIO;
        why = std::string("cannot open ") + path + ": " + strerror(code);
        return false;
    }
    if (flock(dbm_dirfno(db), LOCK_EX | LOCK_NB) != 0) {
        code = errno;
        inUse = (code == EWOULDBLOCK);
        why = inUse ? "job queue is in use by another process"
                    : std::string("cannot lock ") + path + ".dir: " + strerror(code);
        dbm_close(db);
        return false;
    }
    // The descriptors must not leak into programs the daemon starts (they would keep the
    // lock alive after the daemon ends).
    fcntl(dbm_dirfno(db), F_SETFD, FD_CLOEXEC);
    fcntl(dbm_pagfno(db), F_SETFD, FD_CLOEXEC);
    db_ = db;
    path_ = path;
    const bool writable = (flags & O_ACCMODE) != O_RDONLY;
    // gdbm is not crash-safe by itself: a store cut short leaves its free-space list behind
    // its buckets, and a later store can then overwrite live records. A database that was
    // not closed cleanly (its open marker is still there) is therefore rebuilt from its
    // records before anything is written to it.
    datum marker = dbm_fetch(db_, mk(OPEN_MARKER));
    bool unclean = marker.dptr != nullptr;
    if (writable && (unclean || gdbm_needs_recovery(db_->file) || gdbm_avail_verify(db_->file) != 0) &&
        !rebuild(unclean ? "was not closed cleanly" : "is damaged")) {
        code = EIO;
        why = std::string("cannot rebuild the damaged database ") + path;
        close();
        return false;
    }
    if (writable && !unclean &&
        (dbm_store(db_, mk(OPEN_MARKER), mk(std::string("1")), DBM_REPLACE) != 0 || sync() != 0)) {
        code = errno != 0 ? errno : EIO;
        why = std::string("cannot write to ") + path + ": " + strerror(code);
        dbm_clearerr(db_);
        close();
        return false;
    }
    recountDataSize();
    return true;
}

bool SpoolDb::rebuild(const char* reason) {
    if (db_ == nullptr) return false;
    GDBM_FILE f = db_->file;
    gdbm_recovery r;
    memset(&r, 0, sizeof(r));
    if (gdbm_recover(f, &r, GDBM_RCVR_FORCE) != 0) {
        dprintfx(D_ALWAYS, "SpoolDb: %s %s and cannot be rebuilt: %s\n", path_.c_str(), reason,
                 gdbm_strerror(gdbm_last_errno(f)));
        free(r.backup_name);
        return false;
    }
    free(r.backup_name);
    fcntl(dbm_pagfno(db_), F_SETFD, FD_CLOEXEC);
    size_t kept = r.recovered_keys;
    if (kept > 0 && dbm_fetch(db_, mk(OPEN_MARKER)).dptr != nullptr) --kept;   // not a record
    dprintfx(D_ALWAYS, "SpoolDb: %s %s; rebuilt from its records: %zu kept, %zu unreadable.\n", path_.c_str(),
             reason, kept, r.failed_keys);
    return sync() == 0;
}

bool SpoolDb::repairIfDamaged() {
    return db_ != nullptr && gdbm_needs_recovery(db_->file) && rebuild("is damaged");
}

void SpoolDb::close() {
    if (db_ != nullptr) {
        // A clean close takes the open marker away (a read-only handle never set it).
        if (dbm_fetch(db_, mk(OPEN_MARKER)).dptr != nullptr && dbm_delete(db_, mk(OPEN_MARKER)) == 0)
            sync();
        dbm_close(db_);   // closing the ".dir" descriptor drops the flock
        db_ = nullptr;
    }
    dataSize_ = 0;
}

void SpoolDb::adopt(SpoolDb& other) {
    close();
    db_ = other.db_;
    dataSize_ = other.dataSize_;
    other.db_ = nullptr;
    other.dataSize_ = 0;
}

int SpoolDb::getRaw(const std::string& key, std::string& value) const {
    if (db_ == nullptr) return -1;
    datum v = dbm_fetch(db_, mk(key));
    if (v.dptr == nullptr) return 1;
    value.assign(v.dptr, static_cast<size_t>(v.dsize));
    return 0;
}

int SpoolDb::putRaw(const std::string& key, const std::string& value) {
    if (db_ == nullptr) {
        errno = EBADF;
        return -1;
    }
    datum old = dbm_fetch(db_, mk(key));
    long long before = old.dptr != nullptr ? static_cast<long long>(key.size()) + old.dsize : 0;
    errno = 0;
    if (dbm_store(db_, mk(key), mk(value), DBM_REPLACE) != 0) {
        int e = errno != 0 ? errno : EIO;
        dbm_clearerr(db_);
        if (!repairIfDamaged() ||
            dbm_store(db_, mk(key), mk(value), DBM_REPLACE) != 0) {
            errno = e;
            return -1;
        }
        recountDataSize();
        return 0;
    }
    dataSize_ += static_cast<long long>(key.size() + value.size()) - before;
    return 0;
}

int SpoolDb::delRaw(const std::string& key) {
    if (db_ == nullptr) {
        errno = EBADF;
        return -1;
    }
    datum old = dbm_fetch(db_, mk(key));
    if (old.dptr == nullptr) return 1;
    long long size = static_cast<long long>(key.size()) + old.dsize;
    errno = 0;
    if (dbm_delete(db_, mk(key)) != 0) {
        int e = errno != 0 ? errno : EIO;
        dbm_clearerr(db_);
        if (!repairIfDamaged()) {
            errno = e;
            return -1;
        }
        int rc = dbm_delete(db_, mk(key)) == 0 ? 0 : 1;   // the rebuild may have lost it already
        recountDataSize();
        return rc;
    }
    dataSize_ -= size;
    return 0;
}

int SpoolDb::sync() {
    if (db_ == nullptr) {
        errno = EBADF;
        return -1;
    }
    errno = 0;
    if (gdbm_sync(db_->file) != 0) {
        if (errno == 0) errno = EIO;
        return -1;
    }
    return 0;
}

int SpoolDb::dupRecordsFd() const {
    if (db_ == nullptr) {
        errno = EBADF;
        return -1;
    }
    return fcntl(dbm_pagfno(db_), F_DUPFD_CLOEXEC, 0);
}

std::vector<std::string> SpoolDb::keys() const {
    std::vector<std::string> out;
    if (db_ == nullptr) return out;
    for (datum k = dbm_firstkey(db_); k.dptr != nullptr; k = dbm_nextkey(db_))
        if (static_cast<size_t>(k.dsize) != sizeof(OPEN_MARKER) - 1 || memcmp(k.dptr, OPEN_MARKER, k.dsize) != 0)
            out.emplace_back(k.dptr, static_cast<size_t>(k.dsize));
    return out;
}

long long SpoolDb::fileSize() const {
    if (db_ == nullptr) return 0;
    struct stat st;
    if (fstat(dbm_pagfno(db_), &st) != 0) return 0;
    return static_cast<long long>(st.st_size);
}

void SpoolDb::recountDataSize() {
    dataSize_ = 0;
    if (db_ == nullptr) return;
    for (const std::string& k : keys()) {
        datum v = dbm_fetch(db_, mk(k));
        if (v.dptr != nullptr) dataSize_ += static_cast<long long>(k.size()) + v.dsize;
    }
}

bool SpoolDb::fileIdentity(dev_t& dev, ino_t& ino) const {
    if (db_ == nullptr) return false;
    struct stat st;
    if (fstat(dbm_pagfno(db_), &st) != 0) return false;
    dev = st.st_dev;
    ino = st.st_ino;
    return true;
}

}  // namespace qvspool
