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

// Eight tables for slicing by eight: v[0] is the byte-wise table, v[k][i] the CRC of byte i
// followed by k zero bytes.
struct CrcTable {
    uint32_t v[8][256];
    CrcTable() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
            v[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i)
            for (int k = 1; k < 8; ++k) v[k][i] = (v[k - 1][i] >> 8) ^ v[0][v[k - 1][i] & 0xffu];
    }
};

const CrcTable& table() {
    static const CrcTable t;
    return t;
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

void put32(std::string& out, uint32_t v) {
    uint32_t n = htonl(v);
    out.append(reinterpret_cast<const char*>(&n), 4);
}

uint32_t get32(const char* p) {
    uint32_t n;
    memcpy(&n, p, 4);
    return ntohl(n);
}

uint32_t crc32(const void* data, size_t len, uint32_t crc) {
    const CrcTable& t = table();
    const unsigned char* p = static_cast<const unsigned char*>(data);
    crc = ~crc;
    // Eight bytes a step (read as two little-endian words), then the rest a byte at a time.
    while (len >= 8) {
        uint32_t lo = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                      static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
        uint32_t hi = static_cast<uint32_t>(p[4]) | static_cast<uint32_t>(p[5]) << 8 |
                      static_cast<uint32_t>(p[6]) << 16 | static_cast<uint32_t>(p[7]) << 24;
        lo ^= crc;
        crc = t.v[7][lo & 0xffu] ^ t.v[6][(lo >> 8) & 0xffu] ^ t.v[5][(lo >> 16) & 0xffu] ^ t.v[4][lo >> 24] ^
              t.v[3][hi & 0xffu] ^ t.v[2][(hi >> 8) & 0xffu] ^ t.v[1][(hi >> 16) & 0xffu] ^ t.v[0][hi >> 24];
        p += 8;
        len -= 8;
    }
    for (; len > 0; --len, ++p) crc = t.v[0][(crc ^ *p) & 0xffu] ^ (crc >> 8);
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

bool unframeInPlace(std::string& value, std::string& why) {
    std::string none;
    // The checks of unframe, without its copy: a body of no bytes is all it would make.
    if (value.size() >= FRAME_HEADER && get32(value.data()) == FRAME_VERSION &&
        get32(value.data() + 4) == value.size() - FRAME_HEADER &&
        crc32(value.data() + FRAME_HEADER, value.size() - FRAME_HEADER) == get32(value.data() + 8)) {
        value.erase(0, FRAME_HEADER);
        return true;
    }
    return unframe(value.data(), value.size(), none, why);
}

SpoolDb::SpoolDb() : db_(nullptr), dataSize_(0) {}

SpoolDb::~SpoolDb() { close(); }

namespace {

bool isMarker(const char* p, size_t n) {
    return n == sizeof(OPEN_MARKER) - 1 && memcmp(p, OPEN_MARKER, n) == 0;
}

// The ".dir" file of gdbm's ndbm interface holds only a header: "GDBM" and the version of the
// library that wrote it (three 32-bit words, network order). Empty is fine too (gdbm writes
// the header then). 1 when the contents are gdbm's, 0 when they are not (why set), -1 when
// the file cannot be read.
int dirHeader(int fd, off_t size, std::string& why) {
    if (size == 0) return 1;
    if (size != 16) {
        why = std::to_string(static_cast<long long>(size)) + " bytes instead of 16";
        return 0;
    }
    unsigned char b[16];
    ssize_t n = pread(fd, b, sizeof b, 0);
    if (n < 0) return -1;
    if (n != 16 || memcmp(b, "GDBM", 4) != 0) {
        why = "no gdbm header";
        return 0;
    }
    int v[3];
    for (int i = 0; i < 3; ++i) v[i] = static_cast<int>(get32(reinterpret_cast<const char*>(b) + 4 + 4 * i));
    if (gdbm_version_cmp(v, gdbm_version_number) > 0) {
        why = "written by a newer gdbm";
        return 0;
    }
    return 1;
}

// Why gdbm cannot open the records file (dbm_open reports every failure alike).
std::string gdbmOpenReason(const std::string& pag) {
    gdbm_errno = GDBM_NO_ERROR;
    GDBM_FILE f = gdbm_open(pag.c_str(), 0, GDBM_READER | GDBM_NOLOCK, 0, nullptr);
    if (f != nullptr) {
        gdbm_close(f);
        return "it cannot be opened for writing";
    }
    int e = errno;
    if (gdbm_check_syserr(gdbm_errno) && e != 0) return std::string(gdbm_strerror(gdbm_errno)) + ": " + strerror(e);
    return gdbm_strerror(gdbm_errno);
}

void syncDirectoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

std::string shownKey(const std::string& k) {
    for (char c : k)
        if (c < 0x20 || c > 0x7e) return "(a binary key)";
    return k;
}

}  // namespace

// Before dbm_open: what the files on disk are. False (the open refused) for files that are
// there but cannot be a queue; a ".dir" that is not gdbm's is emptied so that gdbm writes it
// again (under the queue's lock, so a live queue of another process is not touched).
bool SpoolDb::checkFiles(int flags, std::string& why, int& code, bool& inUse, bool& pagExisted,
                         bool& dirRemade) {
    const std::string pag = path_ + ".pag", dir = path_ + ".dir";
    const bool writable = (flags & O_ACCMODE) != O_RDONLY;
    struct stat ps, ds, ls;
    bool hasPag = ::stat(pag.c_str(), &ps) == 0;
    bool hasDir = ::stat(dir.c_str(), &ds) == 0;
    pagExisted = hasPag;
    dirRemade = false;
    auto refuse = [&](const std::string& text) {
        code = DAMAGED;
        why = text;
        return false;
    };
    if (!hasPag && ::lstat(pag.c_str(), &ls) == 0) {
        pagExisted = true;
        return refuse(pag + " is a link to a file that does not exist");
    }
    if (!hasDir && ::lstat(dir.c_str(), &ls) == 0) return refuse(dir + " is a link to a file that does not exist");
    if (hasPag && !S_ISREG(ps.st_mode)) return refuse(pag + " is not a regular file");
    if (hasDir && !S_ISREG(ds.st_mode)) return refuse(dir + " is not a regular file");
    // dbm_open creates the ".pag" before the ".dir": a ".dir" without its ".pag", or with an
    // empty one, is a queue whose records are gone, not a new queue.
    if (!hasPag && hasDir) return refuse(pag + " is missing while " + dir + " is there: the queue's records are gone");
    if (hasPag && ps.st_size == 0 && hasDir)
        return refuse(pag + " is empty while " + dir + " is there: the queue's records are gone");
    if (hasPag && !hasDir) {
        dirRemade = writable;
        return true;
    }
    if (!hasDir) return true;
    int fd = ::open(dir.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return refuse(dir + " cannot be opened: " + strerror(errno));
    std::string bad;
    int header = dirHeader(fd, ds.st_size, bad);
    if (header < 0) {
        int e = errno;
        ::close(fd);
        return refuse(dir + " cannot be read: " + strerror(e));
    }
    if (header == 0) {
        if (!writable) {
            ::close(fd);
            return refuse(dir + " does not hold gdbm's header (" + bad + ")");
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            code = errno;
            inUse = (code == EWOULDBLOCK);
            why = inUse ? "job queue is in use by another process" : "cannot lock " + dir + ": " + strerror(code);
            ::close(fd);
            return false;
        }
        if (::ftruncate(fd, 0) != 0 || ::fsync(fd) != 0) {
            int e = errno;
            ::close(fd);
            return refuse(dir + " does not hold gdbm's header (" + bad + ") and cannot be written again: " + strerror(e));
        }
        dprintfx(D_ALWAYS, "SpoolDb: %s does not hold gdbm's header (%s); it is written again.\n", dir.c_str(),
                 bad.c_str());
        dirRemade = false;
    }
    ::close(fd);   // drops the lock taken above; the open below takes it again
    return true;
}

bool SpoolDb::open(const std::string& path, int flags, int mode, std::string& why, int& code,
                   bool& inUse) {
    close();
    inUse = false;
    path_ = path;
    report_ = RebuildReport();
    bool pagExisted = false, dirRemade = false;
    if (!checkFiles(flags, why, code, inUse, pagExisted, dirRemade)) return false;
    std::string p = path;
    errno = 0;
    DBM* db = dbm_open(&p[0], flags, mode);
    if (db == nullptr) {
        int e = errno;
        if (pagExisted) {
            // The records file is there, but gdbm cannot read it: it is left as it is.
            code = DAMAGED;
            why = path + ".pag cannot be read as a queue database: " +
                  (e != 0 ? std::string(strerror(e)) : gdbmOpenReason(path + ".pag"));
        } else {
            code = e != 0 ? e : EIO;
            why = std::string("cannot open ") + path + ": " + strerror(code);
        }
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
    if (dirRemade) dprintfx(D_ALWAYS, "SpoolDb: %s.dir was missing; it is written again.\n", path.c_str());
    const bool writable = (flags & O_ACCMODE) != O_RDONLY;
    // gdbm is not crash-safe by itself: a store cut short leaves its free-space list behind
    // its buckets, and a later store can then overwrite live records. A database that was
    // not closed cleanly (its open marker is still there) is therefore rebuilt from its
    // records before anything is written to it, and so is one that gdbm finds damaged or
    // whose keys or records cannot all be read.
    if (writable) {
        std::string reason;
        // The records the health check reads are those the journal snapshot below is made
        // of, unless a rebuild changes them in between.
        Records records;
        if (dbm_fetch(db_, mk(OPEN_MARKER)).dptr != nullptr)
            reason = "was not closed cleanly";
        else
            healthy(reason, journaled_ ? &records : nullptr);
        if (!reason.empty()) Records().swap(records);
        if (!reason.empty() && !rebuild(reason.c_str())) {
            code = DAMAGED;
            why = path + ".pag " + reason + " and " + rebuildFailure_;
            close();
            return false;
        }
        if (dbm_fetch(db_, mk(OPEN_MARKER)).dptr == nullptr &&
            (dbm_store(db_, mk(OPEN_MARKER), mk(std::string("1")), DBM_REPLACE) != 0 || sync() != 0)) {
            code = errno != 0 ? errno : EIO;
            why = std::string("cannot write to ") + path + ": " + strerror(code);
            dbm_clearerr(db_);
            close();
            return false;
        }
        // Every record is in the new journal before the old one (which a rebuild has just
        // been given) goes.
        if (journaled_ && !(records.empty() ? rewriteJournal() : snapshotJournal(records))) {
            code = errno != 0 ? errno : EIO;
            why = std::string("cannot write the journal ") + SpoolJournal::fileOf(path) + ": " + strerror(code);
            close();
            return false;
        }
        if (!records.empty()) {
            dataSize_ = 0;
            for (const auto& kv : records) dataSize_ += static_cast<long long>(kv.first.size() + kv.second.size());
            opened_ = std::move(records);
            return true;
        }
    }
    recountDataSize();
    return true;
}

// True when nothing shows damage; otherwise false with the reason ("is damaged (...)").
bool SpoolDb::healthy(std::string& reason, Records* records) const {
    GDBM_FILE f = db_->file;
    if (gdbm_needs_recovery(f)) {
        reason = "is damaged (gdbm found it inconsistent)";
        return false;
    }
    if (gdbm_avail_verify(f) != 0) {
        reason = "is damaged (its free-space list is inconsistent)";
        return false;
    }
    bool complete = true;
    std::vector<std::string> all = keys(&complete);
    if (!complete) {
        reason = std::string("is damaged (its key walk stops after ") + std::to_string(all.size()) +
                 " records: " + gdbm_strerror(gdbm_last_errno(f)) + ")";
        return false;
    }
    if (records != nullptr) records->reserve(all.size());
    for (const std::string& k : all) {
        std::string v;
        int rc = getRaw(k, v);
        if (rc < 0) {
            reason = "is damaged (record " + shownKey(k) + " cannot be read: " + gdbm_strerror(gdbm_last_errno(f)) + ")";
            return false;
        }
        if (rc == 0 && records != nullptr) records->emplace_back(k, std::move(v));
    }
    return true;
}

bool SpoolDb::rebuild(const char* reason) {
    dropOpenedRecords();
    rebuildFailure_.clear();
    if (db_ == nullptr) {
        rebuildFailure_ = "is not open";
        return false;
    }
    const std::string pag = path_ + ".pag";
    GDBM_FILE f = db_->file;
    gdbm_recovery r;
    memset(&r, 0, sizeof(r));
    // The backup is the old file itself (renamed): it is kept when records were lost.
    if (gdbm_recover(f, &r, GDBM_RCVR_FORCE | GDBM_RCVR_BACKUP) != 0) {
        rebuildFailure_ = std::string("cannot be rebuilt: ") + gdbm_strerror(gdbm_last_errno(f));
        dprintfx(D_ALWAYS, "SpoolDb: %s %s and %s\n", pag.c_str(), reason, rebuildFailure_.c_str());
        free(r.backup_name);
        return false;
    }
    std::string backup = r.backup_name != nullptr ? r.backup_name : "";
    free(r.backup_name);
    fcntl(dbm_pagfno(db_), F_SETFD, FD_CLOEXEC);
    syncDirectoryOf(pag);

    RebuildReport rep;
    rep.done = true;
    bool complete = true;
    rep.recordsOut = keys(&complete).size();
    const bool markerKept = dbm_fetch(db_, mk(OPEN_MARKER)).dptr != nullptr;
    rep.recordsIn = r.recovered_keys + r.failed_keys;
    if (markerKept && rep.recordsIn > 0) --rep.recordsIn;
    rep.unreadableRecords = r.failed_keys;
    rep.unreadableBuckets = r.failed_buckets;
    if (!complete && rep.unreadableBuckets == 0) rep.unreadableBuckets = 1;   // not expected of a fresh file

    if (rep.lossy() && (rep.recordsOut == 0 || !complete)) {
        // Nothing could be read: the damaged file goes back in place, so that a later open
        // sees the same damage instead of an empty queue.
        bool restored = !backup.empty() && ::rename(backup.c_str(), pag.c_str()) == 0;
        int e = errno;
        if (restored) syncDirectoryOf(pag);
        dbm_close(db_);
        db_ = nullptr;
        report_ = rep;
        rebuildFailure_ = "none of its records can be read (" + std::to_string(rep.unreadableRecords) +
                          " unreadable records, " + std::to_string(rep.unreadableBuckets) + " unreadable buckets)";
        if (restored)
            rebuildFailure_ += "; it is left as it was";
        else
            rebuildFailure_ += "; the damaged file is " + (backup.empty() ? std::string("lost") : backup) +
                               (backup.empty() ? "" : std::string(" (cannot be put back: ") + strerror(e) + ")");
        dprintfx(D_ALWAYS, "SpoolDb: %s %s and %s.\n", pag.c_str(), reason, rebuildFailure_.c_str());
        return false;
    }
    replayJournal(rep);
    if (rep.lossy())
        rep.keptAs = backup;
    else if (!backup.empty())
        ::unlink(backup.c_str());
    report_ = rep;
    std::string journal;
    if (rep.journalReplayed)
        journal = "; the journal restored " + std::to_string(rep.journalRestored) + " records and removed " +
                  std::to_string(rep.journalRemoved) + (rep.journalTorn ? " (its last record was cut off)" : "");
    else if (journaled_)
        journal = "; the journal was not used: " + rep.journalProblem;
    dprintfx(D_ALWAYS,
             "SpoolDb: %s %s; rebuilt from its records: %zu records in, %zu records out, %zu unreadable records, "
             "%zu unreadable buckets%s%s%s.\n",
             pag.c_str(), reason, rep.recordsIn, rep.recordsOut, rep.unreadableRecords, rep.unreadableBuckets,
             journal.c_str(), rep.keptAs.empty() ? "" : "; the damaged file is kept as ", rep.keptAs.c_str());
    if (sync() != 0) {
        rebuildFailure_ = std::string("cannot sync the rebuilt file: ") + strerror(errno);
        return false;
    }
    return true;
}

bool SpoolDb::repairIfDamaged() {
    return db_ != nullptr && gdbm_needs_recovery(db_->file) && rebuild("is damaged (gdbm found it inconsistent)");
}

// The journal holds every record of the queue: laid over the rebuilt file it puts back what
// the rebuild could not read (and an older value it found instead), and takes away a record
// the rebuild brought back although it had been removed.
void SpoolDb::replayJournal(RebuildReport& rep) {
    if (!journaled_) return;
    JournalContents c;
    std::string why;
    int r = SpoolJournal::read(SpoolJournal::fileOf(path_), c, why);
    if (r == 0) {
        rep.journalProblem = "there is none";
        return;
    }
    if (r < 0) {
        rep.journalProblem = why;
        return;
    }
    rep.journalTorn = c.tornTail;
    bool complete = true;
    std::vector<std::string> present = keys(&complete);
    if (!complete) {
        rep.journalProblem = "the rebuilt file's key walk stops on an error";
        return;
    }
    for (const std::string& k : present) {
        if (c.records.count(k) != 0) continue;
        if (dbm_delete(db_, mk(k)) != 0) {
            rep.journalProblem = "record " + shownKey(k) + " cannot be removed: " + strerror(errno != 0 ? errno : EIO);
            dbm_clearerr(db_);
            return;
        }
        ++rep.journalRemoved;
    }
    for (const auto& kv : c.records) {
        std::string cur;
        if (getRaw(kv.first, cur) == 0 && cur == kv.second) continue;
        if (dbm_store(db_, mk(kv.first), mk(kv.second), DBM_REPLACE) != 0) {
            rep.journalProblem =
                "record " + shownKey(kv.first) + " cannot be restored: " + strerror(errno != 0 ? errno : EIO);
            dbm_clearerr(db_);
            return;
        }
        ++rep.journalRestored;
    }
    rep.journalReplayed = true;
    recountDataSize();
}

bool SpoolDb::rewriteJournal() {
    if (db_ == nullptr || !journaled_) {
        errno = EBADF;
        return false;
    }
    // A snapshot is only ever made of every record: a walk or a record that cannot be read
    // leaves the journal as it is.
    bool complete = true;
    std::vector<std::string> all = keys(&complete);
    if (!complete) {
        errno = EIO;
        return false;
    }
    Records records;
    records.reserve(all.size());
    for (const std::string& k : all) {
        std::string v;
        if (getRaw(k, v) != 0) {
            errno = EIO;
            return false;
        }
        records.emplace_back(k, std::move(v));
    }
    return snapshotJournal(records);
}

bool SpoolDb::snapshotJournal(const Records& records) {
    if (!journal_.rewrite(SpoolJournal::fileOf(path_), records, dbm_pagfno(db_))) return false;
    journalRetryAt_ = 0;
    return true;
}

// Keeps the journal in proportion to the queue: once it has grown by more than the limit and
// more than its snapshot, it is written again (the old one stays until the new one is on disk).
void SpoolDb::boundJournal() {
    if (!journal_.isOpen()) return;
    off_t grown = journal_.grown(), snapshot = journal_.size() - grown;
    if (grown <= journalLimit_ || grown <= snapshot || grown < journalRetryAt_) return;
    if (rewriteJournal()) {
        dprintfx(D_SPOOL, "SpoolDb: %s written again as a snapshot of %lld bytes.\n",
                 SpoolJournal::fileOf(path_).c_str(), static_cast<long long>(journal_.size()));
        return;
    }
    int e = errno;
    journalRetryAt_ = grown + static_cast<off_t>(journalLimit_);
    dprintfx(D_ALWAYS, "SpoolDb: %s cannot be written again: %s; it goes on growing.\n",
             SpoolJournal::fileOf(path_).c_str(), strerror(e));
}

void SpoolDb::takeOpenedRecords(Records& out) {
    out.clear();
    out.swap(opened_);
}

void SpoolDb::close() {
    closeDb();
    journal_.close();
    journalRetryAt_ = 0;
}

void SpoolDb::closeDb() {
    dropOpenedRecords();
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
    closeDb();   // the journal stays: it describes the copy's records as well
    db_ = other.db_;
    dataSize_ = other.dataSize_;
    other.db_ = nullptr;
    other.dataSize_ = 0;
}

int SpoolDb::getRaw(const std::string& key, std::string& value) const {
    if (db_ == nullptr) return -1;
    gdbm_clear_error(db_->file);
    datum v = dbm_fetch(db_, mk(key));
    if (v.dptr == nullptr) {
        gdbm_error e = gdbm_last_errno(db_->file);
        if (e == GDBM_NO_ERROR || e == GDBM_ITEM_NOT_FOUND) return 1;
        errno = EIO;
        return -1;
    }
    value.assign(v.dptr, static_cast<size_t>(v.dsize));
    return 0;
}

int SpoolDb::putRaw(const std::string& key, const std::string& value) {
    dropOpenedRecords();
    if (db_ == nullptr) {
        errno = EBADF;
        return -1;
    }
    datum old = dbm_fetch(db_, mk(key));
    long long before = old.dptr != nullptr ? static_cast<long long>(key.size()) + old.dsize : 0;
    if (journal_.isOpen() && journal_.appendPut(key, value) != 0) return -1;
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
        boundJournal();
        return 0;
    }
    dataSize_ += static_cast<long long>(key.size() + value.size()) - before;
    boundJournal();
    return 0;
}

int SpoolDb::delRaw(const std::string& key) {
    dropOpenedRecords();
    if (db_ == nullptr) {
        errno = EBADF;
        return -1;
    }
    datum old = dbm_fetch(db_, mk(key));
    if (old.dptr == nullptr) return 1;
    long long size = static_cast<long long>(key.size()) + old.dsize;
    if (journal_.isOpen() && journal_.appendDel(key) != 0) return -1;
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
        boundJournal();
        return rc;
    }
    dataSize_ -= size;
    boundJournal();
    return 0;
}

int SpoolDb::sync() {
    if (db_ == nullptr) {
        errno = EBADF;
        return -1;
    }
    if (journal_.isOpen() && journal_.sync() != 0) return -1;
    errno = 0;
    if (gdbm_sync(db_->file) != 0) {
        if (errno == 0) errno = EIO;
        return -1;
    }
    return 0;
}

int SpoolDb::dupJournalFd() const {
    if (db_ == nullptr) {
        errno = EBADF;
        return -1;
    }
    return journal_.dupFd();
}

std::vector<std::string> SpoolDb::keys(bool* complete) const {
    std::vector<std::string> out;
    if (complete != nullptr) *complete = db_ != nullptr;
    if (db_ == nullptr) return out;
    gdbm_clear_error(db_->file);
    for (datum k = dbm_firstkey(db_); k.dptr != nullptr; k = dbm_nextkey(db_))
        if (!isMarker(k.dptr, static_cast<size_t>(k.dsize))) out.emplace_back(k.dptr, static_cast<size_t>(k.dsize));
    // The walk ends with "item not found"; any other error cut it short.
    gdbm_error e = gdbm_last_errno(db_->file);
    if (complete != nullptr) *complete = e == GDBM_NO_ERROR || e == GDBM_ITEM_NOT_FOUND;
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

bool SpoolDb::copyModeFrom(const std::string& like) {
    if (db_ == nullptr) return false;
    struct stat st;
    if (::stat(like.c_str(), &st) != 0) return false;
    bool ok = true;
    for (int fd : {dbm_pagfno(db_), dbm_dirfno(db_)}) {
        // Owner and group first: a change of owner may clear set-id bits, the mode then sets
        // what is wanted. Only root may give a file away; others keep their own.
        if (::fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM) ok = false;
        if (::fchmod(fd, st.st_mode & 07777) != 0) ok = false;
    }
    return ok;
}

}  // namespace qvspool
