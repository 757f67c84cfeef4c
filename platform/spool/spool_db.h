// The framed ndbm database under the spool queues (private to platform/spool).
#ifndef QV_PLATFORM_SPOOL_DB_H
#define QV_PLATFORM_SPOOL_DB_H

// ndbm.h declares its functions without C linkage markers.
extern "C" {
#include <ndbm.h>
}

#include <cstdint>
#include <string>
#include <vector>

namespace qvspool {

// CRC-32 (IEEE 802.3, reflected, polynomial 0xEDB88320), table driven.
uint32_t crc32(const void* data, size_t len, uint32_t crc = 0);

enum { FRAME_VERSION = 1, FRAME_HEADER = 12 };

// value = version, body length, CRC-32 of the body (network order), body
std::string frame(const std::string& body);
// True with the body when the value is a whole frame; otherwise false with the reason.
bool unframe(const char* value, size_t len, std::string& body, std::string& why);

// One open database. Not thread-safe: the queue serialises calls.
class SpoolDb {
public:
    SpoolDb();
    ~SpoolDb();

    // dbm_open + flock(LOCK_EX | LOCK_NB) on the ".dir" file. False with a reason and an
    // errno-style code; inUse tells a lock held by another process.
    bool open(const std::string& path, int flags, int mode, std::string& why, int& code,
              bool& inUse);
    void close();
    bool isOpen() const { return db_ != nullptr; }
    DBM* handle() const { return db_; }
    // Take over another open database (used after compaction).
    void adopt(SpoolDb& other);

    // Raw value; RECORD_OK(0) found, RECORD_MISSING(1).
    int getRaw(const std::string& key, std::string& value) const;
    // 0 or -1 with errno set. Keep the data size current.
    int putRaw(const std::string& key, const std::string& value);
    int delRaw(const std::string& key);   // 0 removed, 1 absent, -1 error
    int sync();                           // gdbm_sync; 0 or -1
    // A duplicate of the records file's descriptor (the caller closes it), or -1. Every
    // store reaches the kernel before it returns (gdbm writes through its shared mapping),
    // so an fsync of this descriptor makes every store made so far durable, and it may run
    // while other stores go on.
    int dupRecordsFd() const;
    std::vector<std::string> keys() const;

    long long dataSize() const { return dataSize_; }
    long long fileSize() const;
    void recountDataSize();
    // A store that failed because gdbm found the file damaged: rebuilds it from its records
    // (true) so the store can be tried again.
    bool repairIfDamaged();
    // Identity of the open ".pag" file, for detecting a replaced file.
    bool fileIdentity(dev_t& dev, ino_t& ino) const;

private:
    SpoolDb(const SpoolDb&) = delete;
    SpoolDb& operator=(const SpoolDb&) = delete;
    DBM* db_;
    std::string path_;
    bool rebuild(const char* reason);
    long long dataSize_;
};

}  // namespace qvspool

#endif
