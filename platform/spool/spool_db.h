// The framed ndbm database under the spool queues (private to platform/spool).
#ifndef QV_PLATFORM_SPOOL_DB_H
#define QV_PLATFORM_SPOOL_DB_H

// ndbm.h declares its functions without C linkage markers.
extern "C" {
#include <ndbm.h>
}

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "spool_journal.h"

namespace qvspool {

// CRC-32 (IEEE 802.3, reflected, polynomial 0xEDB88320), table driven (eight bytes a step);
// crc continues a CRC over what came before.
uint32_t crc32(const void* data, size_t len, uint32_t crc = 0);

// A 32-bit number in network byte order: appended to out / read from p.
void put32(std::string& out, uint32_t v);
uint32_t get32(const char* p);

enum { FRAME_VERSION = 1, FRAME_HEADER = 12 };

// value = version, body length, CRC-32 of the body (network order), body
std::string frame(const std::string& body);
// True with the body when the value is a whole frame; otherwise false with the reason.
bool unframe(const char* value, size_t len, std::string& body, std::string& why);
// The same check on a value taken over whole: on success it holds the body (the frame cut
// off in place, nothing allocated).
bool unframeInPlace(std::string& value, std::string& why);

// The errno-style code of an open refused because the database files are there but damaged
// or unreadable (as opposed to files that cannot be created or opened at all).
enum { DAMAGED = EUCLEAN };

// What the rebuild at open (or after a store found the file damaged) did. Records are
// counted without the open marker.
struct RebuildReport {
    bool done = false;
    size_t recordsIn = 0;          // records found in the old file, readable or not
    size_t recordsOut = 0;         // records in the rebuilt file
    size_t unreadableRecords = 0;
    size_t unreadableBuckets = 0;  // hash buckets that could not be read (their records unknown)
    std::string keptAs;            // the damaged file, kept when records were lost
    bool journalReplayed = false;  // the journal was laid over the rebuilt file
    size_t journalRestored = 0;    // records the journal put back (missing or older in the file)
    size_t journalRemoved = 0;     // records of the file that the journal had removed
    bool journalTorn = false;      // the journal ended in a record cut off while being written
    std::string journalProblem;    // why the journal could not be used ("" when it was, or none)
    // Records lost for good: some could not be read and no journal had them.
    bool lossy() const { return (unreadableRecords > 0 || unreadableBuckets > 0) && !journalReplayed; }
};

// One open database. Not thread-safe: the queue serialises calls.
class SpoolDb {
public:
    SpoolDb();
    ~SpoolDb();

    // dbm_open + flock(LOCK_EX | LOCK_NB) on the ".dir" file. False with a reason and an
    // errno-style code; inUse tells a lock held by another process.
    //
    // A writable open never reads a damaged database as an empty one:
    //  - a ".pag" that is missing while its ".dir" is there, that is empty while its ".dir" is
    //    there, that is not a regular file or that gdbm cannot open is refused (DAMAGED), and
    //    the file is left as it is;
    //  - a ".dir" that is missing, or that does not hold gdbm's header (it holds nothing
    //    else), is written again;
    //  - a database that was not closed cleanly, whose free-space list is inconsistent, whose
    //    key walk stops on an error or one of whose records cannot be read is rebuilt from
    //    what can be read (gdbm_recover). When records were lost the damaged file is kept
    //    beside it ("<path>.pag.~N~"); when none could be read the damaged file is put back
    //    and the open refused (DAMAGED).
    //  - after a rebuild the journal ("<path>.jnl", see spool_journal.h) is laid over the
    //    rebuilt file, so that it holds every record the journal holds and no other; a
    //    journal that restores everything the rebuild could not read leaves no damaged copy.
    // A writable open then writes the journal again as a snapshot of the records.
    bool open(const std::string& path, int flags, int mode, std::string& why, int& code,
              bool& inUse);
    void close();
    bool isOpen() const { return db_ != nullptr; }
    DBM* handle() const { return db_; }
    // Take over another open database (used after compaction).
    void adopt(SpoolDb& other);

    // Raw value; 0 found, 1 absent, -1 the record cannot be read (errno EIO).
    int getRaw(const std::string& key, std::string& value) const;
    // 0 or -1 with errno set. Keep the data size current.
    int putRaw(const std::string& key, const std::string& value);
    int delRaw(const std::string& key);   // 0 removed, 1 absent, -1 error
    int sync();                           // fdatasync of the journal, gdbm_sync; 0 or -1
    // A duplicate of the journal's descriptor (the caller closes it), or -1 (errno EBADF
    // when the handle keeps none). Every store and removal is in the journal, written to
    // the kernel, before it reaches gdbm's file, so an fdatasync of this descriptor makes
    // every store made so far durable, and it may run while other stores go on.
    int dupJournalFd() const;
    // A handle without a journal (a copy being made): before open.
    void setJournaled(bool on) { journaled_ = on; }
    // Writes the journal again as a snapshot of the records. False with errno set.
    bool rewriteJournal();
    // Appended bytes beyond which the journal is written again as a snapshot (never below
    // the size of the last snapshot, so the work stays in proportion to the stores).
    void setJournalLimit(long long bytes) { journalLimit_ = bytes; }
    long long journalSize() const { return journal_.size(); }
    // Every key except the open marker. *complete (when given) is false when the walk
    // stopped on a read error instead of at the end.
    std::vector<std::string> keys(bool* complete = nullptr) const;

    long long dataSize() const { return dataSize_; }
    long long fileSize() const;
    void recountDataSize();
    // A store that failed because gdbm found the file damaged: rebuilds it from its records
    // (true) so the store can be tried again.
    bool repairIfDamaged();
    // Identity of the open ".pag" file, for detecting a replaced file.
    bool fileIdentity(dev_t& dev, ino_t& ino) const;
    // Gives both files the mode, owner and group of like (an existing queue's ".pag").
    bool copyModeFrom(const std::string& like);
    typedef std::vector<std::pair<std::string, std::string>> Records;
    // The records (key, raw value) the open read for its health check, handed over once to
    // the first scan so that it need not read the file again. Empty when the open read none
    // or when anything was written, removed or rebuilt since.
    void takeOpenedRecords(Records& out);
    void dropOpenedRecords() { Records().swap(opened_); }
    // The last rebuild of this handle (done false when the open needed none).
    const RebuildReport& rebuildReport() const { return report_; }

private:
    SpoolDb(const SpoolDb&) = delete;
    SpoolDb& operator=(const SpoolDb&) = delete;
    DBM* db_;
    std::string path_;
    bool journaled_ = true;
    SpoolJournal journal_;
    long long journalLimit_ = 8LL << 20;
    off_t journalRetryAt_ = 0;   // after a failed snapshot, grown bytes before the next try
    void closeDb();
    void replayJournal(RebuildReport& rep);
    void boundJournal();
    bool rebuild(const char* reason);
    bool checkFiles(int flags, std::string& why, int& code, bool& inUse, bool& pagExisted, bool& dirRemade);
    // With records, every record read (key and raw value) is left there.
    bool healthy(std::string& reason, Records* records = nullptr) const;
    // The journal written again from these records (every record of the database).
    bool snapshotJournal(const Records& records);
    long long dataSize_;
    RebuildReport report_;
    Records opened_;               // see takeOpenedRecords
    std::string rebuildFailure_;   // why the last rebuild failed
};

}  // namespace qvspool

#endif
