// The append-only journal beside a spool queue's records file (private to platform/spool).
//
// "<path>.jnl" always describes the whole queue: it starts as a snapshot of every live record
// and every later store and removal is appended to it before gdbm's file is touched, so a
// record that has been synced is on disk in the journal whatever a crash leaves of gdbm's
// buckets (gdbm rewrites them in place). A new snapshot replaces the journal only once it is
// complete and on disk (temporary file, fsync, rename, fsync of the directory).
//
// File: "QVJNL" 0 0 1 (magic and version), then records: payload length (u32), CRC-32 of the
// payload (u32), payload = kind ('P' store, 'D' removal), key length (u32), key, value (rest).
// Integers are in network order. A short record or one whose CRC does not match ends the
// journal: it was cut off while being written and so was never synced.
#ifndef QV_PLATFORM_SPOOL_JOURNAL_H
#define QV_PLATFORM_SPOOL_JOURNAL_H

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qvspool {

// What a journal file says the queue holds.
struct JournalContents {
    std::map<std::string, std::string> records;   // key -> value, after every record
    size_t entries = 0;                           // whole records read
    bool tornTail = false;                        // bytes after the last whole record
    off_t goodEnd = 0;                            // end of the last whole record
};

class SpoolJournal {
public:
    SpoolJournal() = default;
    ~SpoolJournal() { close(); }

    static std::string fileOf(const std::string& path) { return path + ".jnl"; }

    // Reads a journal file. 1 read (c filled), 0 there is none, -1 it is not a journal or
    // cannot be read (why set).
    static int read(const std::string& file, JournalContents& c, std::string& why);

    // Replaces file by a journal holding exactly records, on disk before it takes the name,
    // with the mode, owner and group of the file behind likeFd; appends then go to it.
    // False with errno set (the old journal is left as it was).
    bool rewrite(const std::string& file, const std::vector<std::pair<std::string, std::string>>& records,
                 int likeFd);

    bool isOpen() const { return fd_ >= 0; }
    // One record, written with one call at the end of the last whole record. 0 or -1 with
    // errno set (the journal is then cut back to its last whole record).
    int appendPut(const std::string& key, const std::string& value) { return append('P', key, value); }
    int appendDel(const std::string& key) { return append('D', key, std::string()); }
    int sync();              // fdatasync; 0 or -1
    int dupFd() const;       // a duplicate of the descriptor (the caller closes it), or -1
    off_t size() const { return size_; }
    // Bytes appended since the last snapshot.
    off_t grown() const { return size_ - snapshotSize_; }
    void close();

private:
    SpoolJournal(const SpoolJournal&) = delete;
    SpoolJournal& operator=(const SpoolJournal&) = delete;
    int append(char kind, const std::string& key, const std::string& value);
    int fd_ = -1;
    off_t size_ = 0;
    off_t snapshotSize_ = 0;
};

}  // namespace qvspool

#endif
