// Spool databases: the job queue, the reservation queue and the fair-share queue.
//
// Each queue is one ndbm database (gdbm's ndbm interface), "<path>.dir" and "<path>.pag",
// opened with the caller's flags and mode (the schedd passes O_RDWR | O_CREAT and 0660 with
// the file-creation mask 0). The open takes an exclusive flock on the ".dir" file; a second
// process that opens a live queue is refused ("job queue is in use by another process").
// One mutex serialises every call inside the process.
//
// Every value is framed: frame version (u32), body length (u32), CRC-32 of the body (u32),
// body, the three words in network order. A value whose length or CRC does not match is
// undecodable. Every store, update and delete returns only once its records are on disk
// (fsync); writers that wait at the same time share one sync (group commit), and the
// control token is given up while they wait. A failing write or sync is a spool
// error: the error callback runs with the name of the operation ("JobQueue::store", ...)
// after the queue's lock has been released, and the operation returns a negative result.
//
// Keys of the job queue:
//     C                      the next job number (u32 body)
//     J<key>                 one job without its steps (XDR body)
//     S<key>.<step number>   one step of job <key> (XDR body)
// A job is stored step records first and its job record last, and removed job record first,
// so a job whose store or removal was cut short is either whole or absent for the scan.
//
// A damaged database is never read as an empty one. The open refuses (JobQueue::err.code()
// EUCLEAN, the text naming the file) a ".pag" that is missing or empty while its ".dir" is
// there, that is not a regular file or that gdbm cannot open, and one from which no record
// can be read; such a file is left as it is. It rebuilds a database that was not closed
// cleanly, that gdbm finds inconsistent, whose key walk stops on an error or one of whose
// records cannot be read, from every record that can be read, and logs the records in and
// out. Every store and removal is first appended to the queue's journal "<path>.jnl"
// (CRC-framed, synced in the same group commit), which always holds every record of the
// queue: after a rebuild it is laid over the rebuilt file, so a crash that tears one of
// gdbm's buckets loses no record that was synced. Each writable open, and a journal grown
// beyond its bound, writes the journal again as a snapshot of the records (temporary file,
// fsync, rename). When records were lost for good (no journal had them) the damaged file
// is kept beside the queue as "<path>.pag.~N~" (damagedCopies). A ".dir" that is missing or does not hold gdbm's header
// (it holds nothing else) is written again. A key walk that stops on a read error later on
// is a spool error: scans and compaction fail instead of working on part of the queue.
//
// The queue's core works on opaque bodies (the XDR bytes of the records); the Job and Step
// members encode and decode those bodies with the route flag 0x26000000.
#ifndef QVAPI_JOB_QUEUE_H
#define QVAPI_JOB_QUEUE_H

#include <string>
#include <utility>
#include <vector>

#include "qvapi/base/string.h"

class Job;
class Reservation;
class Step;
class QvError;
class QvStream;

// The job record of the job queue holds the job without its steps (each step is a record of
// its own). While an object of this class lives, Job::encode on the stream it names leaves
// the step list out. It applies to the calling thread only and may be nested.
class JobQueueJobOnly {
public:
    explicit JobQueueJobOnly(const QvStream& s);
    ~JobQueueJobOnly();
    // True when Job::encode on s is to leave the steps out.
    static bool active(const QvStream& s);

private:
    JobQueueJobOnly(const JobQueueJobOnly&) = delete;
    JobQueueJobOnly& operator=(const JobQueueJobOnly&) = delete;
    const QvStream* saved_;
};

// The last error of a queue constructor or operation in this process. Converting it to a
// QvError* makes a new error object with its text, which the receiver owns (so it can be
// handed to QvError as a cause any number of times).
class JobQueueLastError {
public:
    int code() const;                 // errno-style code; 0 when no error has happened
    string text() const;              // "" when no error has happened
    operator QvError*() const;        // new QvError(1, 1, null, "%s", text())
    void set(int code, const char* text);
};

// One step body of a job, by step number.
struct SpoolStepBody {
    int number;
    std::string body;
};

// One job as the scan hands it over: the job body and its step bodies in step order.
// A callback that cannot decode a body names it in badKey and badReason and returns
// JobQueue::RECORD_UNDECODABLE; the job is then reported and skipped like a torn record.
struct SpoolJobRecord {
    int key;
    std::string body;
    std::vector<SpoolStepBody> steps;
    std::string badKey;
    std::string badReason;
};

// What the rebuild of the last open did (done false when none was needed).
struct JobQueueRebuild {
    bool done = false;
    size_t recordsIn = 0;            // records found in the old file, readable or not
    size_t recordsOut = 0;           // records in the rebuilt file
    size_t unreadableRecords = 0;
    size_t unreadableBuckets = 0;    // parts of the file whose records could not even be counted
    std::string keptAs;              // the damaged file kept beside the queue ("" when none)
    bool lostRecords() const { return unreadableRecords > 0 || unreadableBuckets > 0; }
};

// One record of a whole-database scan (reservation and fair-share queues).
struct SpoolRecord {
    std::string key;
    std::string body;
};

class JobQueue {
public:
    // Called with the callback's data and the name of the queue function that failed.
    typedef void (*ErrorCallback)(void* data, const char* function);

    enum { RECORD_OK = 0, RECORD_MISSING = 1, RECORD_UNDECODABLE = -1, RECORD_SPOOL_ERROR = -2 };

    // Opens or creates the database. On failure (cannot open, or the queue is in use by
    // another process) the callback runs, JobQueue::err is set and a new QvError* is thrown.
    JobQueue(const char* path, int flags, int mode, ErrorCallback callback, void* data);
    // The same with a callback typed on its data, as the daemons write them
    // (void (*)(QmDaemon*, const char*) with the daemon).
    template <class T>
    JobQueue(const char* path, int flags, int mode, void (*callback)(T*, const char*), T* data)
        : JobQueue(path, flags, mode, &typed_trampoline<T>, data, reinterpret_cast<void (*)()>(callback)) {}
    virtual ~JobQueue();

    string path;   // the path the queue was opened with (without ".dir"/".pag")

    // ---- Job and Step records (encoded with route flag 0x26000000) ----
    // A job's records are keyed by its queue_key (above 0), a step's by its job's queue_key
    // and its number. Writes return 0, or -1 when the record cannot be encoded (a job without
    // a key, a step without a job) or on a spool error (error callback run).
    // store(job, flag): the job record and, when flag is nonzero, the record of every step,
    // steps first, one sync at the end.
    int store(Job& job, int flag);
    int store(Job* job, int flag);
    // One step record (Step::addToQueue).
    int store(Step& step);
    int store(Step* step);
    // The job record only (the steps keep theirs).
    int update(Job& job);
    int update(Job* job);
    // One step record.
    int update(Step& step);
    int update(Step* step);
    // Decodes the stored record of the step into step (Step::getFromQueue): 0, 1 when there
    // is no such record, -1 when it cannot be read or decoded (step left unchanged).
    int fetch(Step& step);
    // Calls fn for every job that decodes, in job-number order, with a new job made by the
    // job factory (Job::_allocFcn) that holds its steps, made by the step factory, in
    // step-number order. fn takes the job over: it holds no reference yet, so fn keeps it by
    // taking one (or frees it with Element::discard). A nonzero result of fn goes on with the
    // next job, 0 ends the scan. A job with a torn or undecodable job or step record is
    // reported by key and skipped (skippedKeys). The number of jobs handed to fn, or -1 on a
    // spool error.
    int scan(int (*fn)(Job*));
    // Removes the job record and every step record of the job.
    int terminate(Job* job);
    int terminate(Job& job);

    // ---- the same on opaque bodies ----
    // Stores the step records, then the job record, then syncs. 0 or -1 (spool error).
    int storeJob(int key, const std::string& jobBody, const std::vector<SpoolStepBody>& steps,
                 const char* function = "JobQueue::store");
    int updateJob(int key, const std::string& jobBody, const char* function = "JobQueue::update");
    int updateStep(int key, int step, const std::string& stepBody,
                   const char* function = "JobQueue::update");
    // RECORD_OK with the body, RECORD_MISSING, RECORD_UNDECODABLE or RECORD_SPOOL_ERROR.
    int fetchStep(int key, int step, std::string& stepBody);
    int fetchJob(int key, std::string& jobBody);
    // Removes the job record, then every step record of the job, then syncs. 0 or -1.
    int terminateJob(int key, const char* function = "JobQueue::terminate");
    // Reads every job. Torn or undecodable records are logged with
    // "JobQueue: record %s cannot be decoded (%s); job skipped." and their jobs skipped (left
    // in the database untouched; see skippedKeys). fn: nonzero goes on, 0 ends the scan,
    // RECORD_UNDECODABLE reports the job as undecodable. Returns the number of jobs handed
    // to fn, or -1 on a spool error.
    int scanJobs(int (*fn)(SpoolJobRecord& job, void* arg), void* arg);
    // Job numbers skipped by the last scan, ascending.
    std::vector<int> skippedKeys() const;
    // The rebuild the open made, if any.
    JobQueueRebuild lastRebuild() const;
    // The damaged files of earlier rebuilds that lost records, still beside the queue
    // ("<path>.pag.~N~", full paths, sorted); an administrator removes them when done.
    std::vector<std::string> damagedCopies() const;

    // The next job number, on disk before it is returned: numbers are reserved 32 at a time
    // (C holds the first number not reserved; a normal close stores the exact next one), so a
    // number is never issued twice, even after a crash. -1 on a spool error (no number is
    // issued). At open the number is raised to one more than the highest job record present.
    int getCluster();
    // The same in two halves, so that a caller can take the number under a lock of its own
    // and wait for the disk after giving that lock up: takeCluster stores the counter and
    // returns the number (or -1) with the ticket of its write; waitDurable returns 0 once
    // the write of ticket is on disk, -1 when its sync failed. A number is handed on only
    // after waitDurable returned 0.
    int takeCluster(unsigned long long& ticket);
    int waitDurable(unsigned long long ticket, const char* function = "JobQueue::getCluster");
    // Sets the next number (not below 1). 0 or -1.
    int setCluster(int next);
    // No number at or below number is handed out from now on by this object (for numbers
    // that are in use outside the queue, such as those of the spool's job files).
    void raiseNumbersAbove(int number);

    // Drops the records of a job number that the last scan skipped (an administrator's way
    // to dispose of a record that cannot be read). Live records are never touched by it.
    // 0 when records were removed, 1 when key was not a skipped job, -1 on a spool error.
    int clearJobQueueKey(int key);

    // ---- generic records (any key except the counter) ----
    int storeRecord(const std::string& key, const std::string& body, const char* function);
    int fetchRecord(const std::string& key, std::string& body);   // RECORD_*
    int removeRecord(const std::string& key, const char* function); // 0 (also when absent) or -1
    // Every record except the counter, in key order; undecodable ones are left out and their
    // keys appended to bad (when given). 0 or -1.
    int scan_all(std::vector<SpoolRecord>& out, std::vector<std::string>* bad = nullptr);

    // ---- sizes and compaction ----
    long long dataSize();     // sum of the key and value sizes of all records
    long long fileSize();     // size of the ".pag" file
    int efficiency();         // dataSize * 100 / fileSize (100 for an empty file)
    // Copies every record into "<path>.new", syncs it and renames it over the database; a
    // crash leaves either the old or the new database. 0 or -1 (the old one stays in use).
    int compress();

    // 0 when the queue is usable; nonzero low byte when it is in error. Probes the files
    // with a write as large as the largest one that failed (reopening them when they were
    // replaced, or when the open handle no longer takes writes) so that a recovery is seen.
    int error();

    // Last error of any queue in this process.
    static JobQueueLastError err;

#ifdef QV_TEST_PATHS
    // Test builds only: after n more record writes succeed, every write fails (EIO) until
    // testFailAfter(-1). Writes also fail while the file "<path>.fail" exists.
    void testFailAfter(int n);
    // Test builds only: rewrites the stored value of key with its first keep bytes, or with
    // raw bytes as given (no frame). 0 or -1.
    int testTruncateValue(const std::string& key, unsigned keep);
    int testWriteRaw(const std::string& key, const std::string& value);
    // Test builds only: bytes the journal may grow by before it is written again.
    void testJournalLimit(long long bytes);
#endif

    struct Impl;

protected:
    JobQueue(const char* path, int flags, int mode, void (*tramp)(void (*)(), void*, const char*),
             void* data, void (*callback)());

private:
    template <class T>
    static void typed_trampoline(void (*fn)(), void* data, const char* function) {
        reinterpret_cast<void (*)(T*, const char*)>(fn)(static_cast<T*>(data), function);
    }
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    Impl* lib_;
};

// The reservation queue: records "R<id>", and the counter C for reservation numbers.
class ReservationQueue : public JobQueue {
public:
    ReservationQueue(const char* path, int flags, int mode, ErrorCallback callback, void* data)
        : JobQueue(path, flags, mode, callback, data) {}
    template <class T>
    ReservationQueue(const char* path, int flags, int mode, void (*callback)(T*, const char*), T* data)
        : JobQueue(path, flags, mode, callback, data) {}

    // 0 or -1 (spool error, callback run).
    int store(const char* id, const std::string& body);
    int update(const char* id, const std::string& body);
    int eliminate(const char* id);
    // fn(id, body, arg) for every reservation that decodes; undecodable records are logged
    // and skipped. Returns the count handed over, or -1 on a spool error.
    int scan(int (*fn)(const char* id, const std::string& body, void* arg), void* arg);
    // Every stored reservation, decoded (the caller owns them; one reference each is the
    // caller's to drop with Element::discard), in key order; undecodable records are logged
    // and left out. The count, or -1 on a spool error.
    int scan_all(std::vector<Reservation*>& out);
    using JobQueue::scan_all;
};

// The fair-share queue: records "F<name>", one per fair-share entry.
class FairShareQueue : public JobQueue {
public:
    FairShareQueue(const char* path, int flags, int mode, ErrorCallback callback, void* data)
        : JobQueue(path, flags, mode, callback, data) {}
    template <class T>
    FairShareQueue(const char* path, int flags, int mode, void (*callback)(T*, const char*), T* data)
        : JobQueue(path, flags, mode, callback, data) {}

    int store(const char* name, const std::string& body);    // store or replace; 0 or -1
    int fetch(const char* name, std::string& body);          // RECORD_*
    int eliminate(const char* name);                         // 0 or -1
    int clear();                                             // removes every entry; 0 or -1
    int scan(int (*fn)(const char* name, const std::string& body, void* arg), void* arg);
};

#endif
