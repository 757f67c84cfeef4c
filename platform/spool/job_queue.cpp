// The spool queues on the framed ndbm database: open and lock, job records, the job-number
// counter, start-up scan with torn-record handling, sizes, compaction and error probing.
#include "qvapi/job_queue.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "qvapi/base/dprintf.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/thread.h"
#include "spool_db.h"

using qvspool::SpoolDb;

// ---------------------------------------------------------------- last error

namespace {
std::mutex& lastErrorMutex() {
    static std::mutex m;
    return m;
}
int g_lastCode = 0;
std::string& lastText() {
    static std::string t;
    return t;
}
}  // namespace

JobQueueLastError JobQueue::err;

int JobQueueLastError::code() const {
    std::lock_guard<std::mutex> g(lastErrorMutex());
    return g_lastCode;
}

string JobQueueLastError::text() const {
    std::lock_guard<std::mutex> g(lastErrorMutex());
    return string(lastText().c_str());
}

JobQueueLastError::operator QvError*() const {
    string t = text();
    return QvError::fromText(1, 1, nullptr, t.data());
}

void JobQueueLastError::set(int code, const char* text) {
    std::lock_guard<std::mutex> g(lastErrorMutex());
    g_lastCode = code;
    lastText() = text != nullptr ? text : "";
}

// ---------------------------------------------------------------- keys

namespace {

const char COUNTER_KEY[] = "C";
const int NUMBER_BLOCK = 32;   // job numbers reserved by one counter write
const char PROBE_KEY[] = "P";

std::string jobKey(int key) { return "J" + std::to_string(key); }
std::string stepKey(int key, int step) { return "S" + std::to_string(key) + "." + std::to_string(step); }

// Digits only, no sign, fits an int.
bool parseNumber(const std::string& s, size_t from, size_t to, int& out) {
    if (from >= to || to - from > 10) return false;
    long long v = 0;
    for (size_t i = from; i < to; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    if (v > INT_MAX) return false;
    out = static_cast<int>(v);
    return true;
}

bool parseJobKey(const std::string& k, int& key) {
    return k.size() > 1 && k[0] == 'J' && parseNumber(k, 1, k.size(), key);
}

bool parseStepKey(const std::string& k, int& key, int& step) {
    if (k.size() < 4 || k[0] != 'S') return false;
    size_t dot = k.find('.');
    if (dot == std::string::npos) return false;
    return parseNumber(k, 1, dot, key) && parseNumber(k, dot + 1, k.size(), step);
}

std::string encodeCounter(int next) {
    uint32_t n = htonl(static_cast<uint32_t>(next));
    return std::string(reinterpret_cast<const char*>(&n), 4);
}

bool decodeCounter(const std::string& body, int& next) {
    if (body.size() != 4) return false;
    uint32_t n;
    memcpy(&n, body.data(), 4);
    n = ntohl(n);
    if (n > static_cast<uint32_t>(INT_MAX)) return false;
    next = static_cast<int>(n);
    return true;
}

}  // namespace

// ---------------------------------------------------------------- state

struct JobQueue::Impl {
    std::recursive_mutex mutex;   // "Job Queue Database"
    SpoolDb db;
    std::string path;
    int flags = 0;
    int mode = 0;
    void (*tramp)(void (*)(), void*, const char*) = nullptr;
    void (*callback)() = nullptr;
    void* data = nullptr;

    int floorNext = 1;          // one more than the highest job record found at open
    int numbersAbove = 0;       // no number at or below this is handed out (raiseNumbersAbove)
    int failedCode = 0;         // errno of the last failed access, 0 when healthy
    std::vector<int> skipped;   // job numbers skipped by the last scan
    std::vector<std::string> pendingCallbacks;   // run once the lock is released
    int failAfter = -1;         // test builds: record writes left before failing
    size_t failedSize = 0;      // size of the last record a store could not write

    // ---- group commit ----
    // Every completed write takes the next ticket (under mutex). A writer then waits until a
    // sync that began after its write has ended; the first waiter to find no sync running
    // leads one for every ticket written so far, so concurrent writers share one sync.
    unsigned long long written = 0;                 // under mutex
    std::mutex syncMu;
    std::condition_variable syncCv;
    unsigned long long settled = 0;                 // tickets up to here have their outcome
    bool syncing = false;
    std::deque<std::pair<unsigned long long, unsigned long long>> failedRanges;   // (from, to]
    unsigned long long wrote() { return ++written; }
    // The ticket of the last write of each job record made since the open (under mutex): an
    // update that finds the record unchanged waits for that write only. A record not listed
    // was on disk when the queue was opened.
    // Entries whose write is on disk are let go now and then, so the list stays short.
    std::map<std::string, unsigned long long> jobWrites;
    size_t sweepAt = 4096;
    void noteWrite(const std::string& key) {
        if (key.empty() || key[0] != 'J') return;
        jobWrites[key] = written + 1;   // the caller's next ticket
        if (jobWrites.size() < sweepAt) return;
        {
            std::lock_guard<std::mutex> g(syncMu);
            for (auto it = jobWrites.begin(); it != jobWrites.end();)
                it = it->second <= settled && !failedTicket(it->second) ? jobWrites.erase(it) : std::next(it);
        }
        sweepAt = std::max<size_t>(4096, 2 * jobWrites.size());
    }
    bool failedTicket(unsigned long long ticket) const {   // syncMu held
        for (const auto& r : failedRanges)
            if (ticket > r.first && ticket <= r.second) return true;
        return false;
    }

    // ---- job numbers ----
    // Numbers are reserved on disk a block at a time: C holds the first number not yet
    // reserved, so a restart after a crash continues above every number handed out (with a
    // gap); a queue that is closed normally stores the exact next number again.
    bool counterLoaded = false;
    int nextNumber = 1;                 // the next number to hand out
    int reservedUpTo = 1;               // the value of C on disk (or being written)
    unsigned long long reserveTicket = 0;
    bool reservationFailed() {
        std::lock_guard<std::mutex> g(syncMu);
        return failedTicket(reserveTicket);
    }

    // ---- failure recording ----
    void fail(const char* function, int code, const std::string& what) {
        failedCode = code != 0 ? code : EIO;
        std::string text = std::string(function) + ": " + what + " (" + path + ")";
        JobQueue::err.set(failedCode, text.c_str());
        dprintfx(D_ALWAYS, "%s\n", text.c_str());
        pendingCallbacks.emplace_back(function);
    }

    bool injected() {
#ifdef QV_TEST_PATHS
        struct stat st;
        if (::stat((path + ".fail").c_str(), &st) == 0) return true;
        if (failAfter == 0) return true;
        if (failAfter > 0) --failAfter;
#endif
        return false;
    }

    // ---- writes; each returns 0 or -1 after recording the failure ----
    int put(const std::string& key, const std::string& body, const char* function) {
        if (injected()) {
            fail(function, EIO, "cannot store record " + key + ": " + strerror(EIO));
            return -1;
        }
        std::string framed = qvspool::frame(body);
        noteWrite(key);
        if (db.putRaw(key, framed) != 0) {
            int e = errno;
            failedSize = std::max(failedSize, framed.size());
            fail(function, e, "cannot store record " + key + ": " + strerror(e));
            return -1;
        }
        return 0;
    }

    int del(const std::string& key, const char* function) {
        if (injected()) {
            fail(function, EIO, "cannot remove record " + key + ": " + strerror(EIO));
            return -1;
        }
        jobWrites.erase(key);   // an update finds no record to compare with
        if (db.delRaw(key) < 0) {
            int e = errno;
            fail(function, e, "cannot remove record " + key + ": " + strerror(e));
            return -1;
        }
        return 0;
    }

    int sync(const char* function) {
        if (db.sync() != 0) {
            int e = errno;
            fail(function, e, std::string("cannot sync the database: ") + strerror(e));
            return -1;
        }
        return 0;
    }

    // RECORD_OK, RECORD_MISSING or RECORD_UNDECODABLE (why set; also for a record that
    // cannot be read).
    int get(const std::string& key, std::string& body, std::string& why) const {
        std::string raw;
        int rc = db.getRaw(key, raw);
        if (rc < 0) {
            why = "cannot be read";
            return RECORD_UNDECODABLE;
        }
        if (rc != 0) return RECORD_MISSING;
        return qvspool::unframe(raw.data(), raw.size(), body, why) ? RECORD_OK : RECORD_UNDECODABLE;
    }

    bool usable(const char* function) {
        if (db.isOpen()) return true;
        fail(function, EBADF, "the database is not open");
        return false;
    }

    void computeFloor() {
        int highest = numbersAbove;
        for (const std::string& k : db.keys()) {
            int key;
            if (parseJobKey(k, key)) highest = std::max(highest, key);
        }
        floorNext = highest < INT_MAX ? highest + 1 : INT_MAX;
    }

    // The keys of the database, or false after recording the failure when the walk was cut
    // short by a read error: a partial list is never taken for the whole queue.
    bool allKeys(std::vector<std::string>& out, const char* function) {
        bool complete = true;
        out = db.keys(&complete);
        if (!complete) {
            fail(function, EIO, "the key walk stopped on a read error after " + std::to_string(out.size()) + " records");
            return false;
        }
        return true;
    }

    bool openDb(std::string& why, int& code, bool& inUse) {
        if (!db.open(path, flags, mode, why, code, inUse)) return false;
        computeFloor();
        counterLoaded = false;
        return true;
    }
};

namespace {

// Holds the queue's lock for one call; callbacks recorded during the call run after the
// lock is released, so the error callback may use the queue.
class Call {
public:
    explicit Call(JobQueue::Impl* q) : q_(q) { q_->mutex.lock(); }
    ~Call() {
        std::vector<std::string> cbs;
        cbs.swap(q_->pendingCallbacks);
        void (*tramp)(void (*)(), void*, const char*) = q_->tramp;
        void (*cb)() = q_->callback;
        void* data = q_->data;
        q_->mutex.unlock();
        if (tramp != nullptr && cb != nullptr)
            for (const std::string& f : cbs) tramp(cb, data, f.c_str());
    }

private:
    JobQueue::Impl* q_;
};

// Returns once the writes up to ticket are on disk (0), or their sync failed (-1, the
// failure recorded once, by the thread that ran the sync). The control token is given up
// meanwhile, as for any other wait.
int commitWrites(JobQueue::Impl* q, unsigned long long ticket, const char* function) {
    {
        // Already settled: the answer is known without giving up the control token.
        std::lock_guard<std::mutex> g(q->syncMu);
        if (ticket <= q->settled) return q->failedTicket(ticket) ? -1 : 0;
    }
    Thread::ControlYield yield;
    std::unique_lock<std::mutex> lk(q->syncMu);
    for (;;) {
        if (ticket <= q->settled) return q->failedTicket(ticket) ? -1 : 0;
        if (!q->syncing) break;
        q->syncCv.wait(lk);
    }
    q->syncing = true;
    unsigned long long from = q->settled;
    lk.unlock();
    unsigned long long upTo;
    int jfd;
    {
        std::lock_guard<std::recursive_mutex> g(q->mutex);
        upTo = q->written;
        jfd = q->db.dupJournalFd();
    }
    int rc = -1, e = EBADF;
    if (jfd >= 0) {
        // The duplicate keeps the journal open even when a compaction or a new snapshot
        // replaces it meanwhile (those sync what they write themselves). The journal is what
        // makes the writes durable: whatever a crash leaves of gdbm's file, the open after
        // it rebuilds the file and lays the journal over it, so gdbm's file needs no sync
        // here (it is synced fully when the queue is opened and closed).
        rc = ::fdatasync(jfd);   // the records and the size; timestamps need no sync
        e = errno;
        ::close(jfd);
    }
    lk.lock();
    q->syncing = false;
    q->settled = upTo;
    if (rc != 0) {
        q->failedRanges.emplace_back(from, upTo);
        // Every writer of a failed range has its answer long before this many later
        // failures; the list stays small while a spool stays broken.
        while (q->failedRanges.size() > 4096) q->failedRanges.pop_front();
    }
    q->syncCv.notify_all();
    lk.unlock();
    if (rc != 0) {
        Call c(q);
        q->fail(function, e, std::string("cannot sync the database: ") + strerror(e));
    }
    return rc == 0 ? 0 : -1;   // upTo covers ticket: it was written before this call
}

void plainTrampoline(void (*fn)(), void* data, const char* function) {
    reinterpret_cast<JobQueue::ErrorCallback>(fn)(data, function);
}

}  // namespace

// ---------------------------------------------------------------- construction

JobQueue::JobQueue(const char* p, int flags, int mode, ErrorCallback callback, void* data)
    : JobQueue(p, flags, mode, &plainTrampoline, data, reinterpret_cast<void (*)()>(callback)) {}

JobQueue::JobQueue(const char* p, int flags, int mode, void (*tramp)(void (*)(), void*, const char*),
                   void* data, void (*callback)())
    : path(p != nullptr ? p : ""), lib_(new Impl) {
    lib_->path = path.data();
    lib_->flags = flags;
    lib_->mode = mode;
    lib_->tramp = tramp;
    lib_->callback = callback;
    lib_->data = data;
    std::string why;
    int code = 0;
    bool inUse = false;
    bool ok;
    {
        Call c(lib_);
        ok = lib_->openDb(why, code, inUse);
        if (!ok) lib_->fail("JobQueue::JobQueue", code, why);
    }
    if (!ok) {
        delete lib_;
        lib_ = nullptr;
        std::string text = path.data() + std::string(": ") + why;
        throw QvError::fromText(1, 1, nullptr, text.c_str());
    }
}

JobQueue::~JobQueue() {
    if (lib_ == nullptr) return;
    {
        // Closing: the numbers reserved but not handed out are given back, so a normal
        // restart continues without a gap.
        Call c(lib_);
        if (lib_->counterLoaded && lib_->failedCode == 0 && lib_->db.isOpen() && lib_->nextNumber < lib_->reservedUpTo &&
            !lib_->reservationFailed() && lib_->db.putRaw(COUNTER_KEY, qvspool::frame(encodeCounter(lib_->nextNumber))) == 0)
            lib_->db.sync();
    }
    delete lib_;
}

// ---------------------------------------------------------------- jobs on opaque bodies

int JobQueue::storeJob(int key, const std::string& jobBody, const std::vector<SpoolStepBody>& steps,
                       const char* function) {
    unsigned long long ticket;
    {
        Call c(lib_);
        if (!lib_->usable(function)) return -1;
        for (const SpoolStepBody& s : steps)
            if (lib_->put(stepKey(key, s.number), s.body, function) != 0) return -1;
        if (lib_->put(jobKey(key), jobBody, function) != 0) return -1;
        ticket = lib_->wrote();
        if (key >= lib_->floorNext && key < INT_MAX) lib_->floorNext = key + 1;
    }
    return commitWrites(lib_, ticket, function);
}

int JobQueue::updateJob(int key, const std::string& jobBody, const char* function) {
    unsigned long long ticket;
    {
        Call c(lib_);
        if (!lib_->usable(function)) return -1;
        std::string now, why;
        if (lib_->get(jobKey(key), now, why) == RECORD_OK && now == jobBody) {
            // The record holds this body already: nothing is written. The answer waits until
            // the write that put it there is on disk (at once when it is, as for a record
            // that was there at the open).
            auto w = lib_->jobWrites.find(jobKey(key));
            ticket = w != lib_->jobWrites.end() ? w->second : 0;
        } else {
            if (lib_->put(jobKey(key), jobBody, function) != 0) return -1;
            ticket = lib_->wrote();
        }
        if (key >= lib_->floorNext && key < INT_MAX) lib_->floorNext = key + 1;
    }
    return commitWrites(lib_, ticket, function);
}

int JobQueue::updateStep(int key, int step, const std::string& stepBody, const char* function) {
    unsigned long long ticket;
    {
        Call c(lib_);
        if (!lib_->usable(function)) return -1;
        if (lib_->put(stepKey(key, step), stepBody, function) != 0) return -1;
        ticket = lib_->wrote();
    }
    return commitWrites(lib_, ticket, function);
}

int JobQueue::fetchStep(int key, int step, std::string& stepBody) {
    Call c(lib_);
    if (!lib_->usable("JobQueue::fetch")) return RECORD_SPOOL_ERROR;
    std::string why;
    return lib_->get(stepKey(key, step), stepBody, why);
}

int JobQueue::fetchJob(int key, std::string& jobBody) {
    Call c(lib_);
    if (!lib_->usable("JobQueue::fetch")) return RECORD_SPOOL_ERROR;
    std::string why;
    return lib_->get(jobKey(key), jobBody, why);
}

int JobQueue::terminateJob(int key, const char* function) {
    unsigned long long ticket;
    {
        Call c(lib_);
        if (!lib_->usable(function)) return -1;
        if (lib_->del(jobKey(key), function) != 0) return -1;
        std::string prefix = "S" + std::to_string(key) + ".";
        std::vector<std::string> keys;
        if (!lib_->allKeys(keys, function)) return -1;
        for (const std::string& k : keys) {
            int jk, st;
            if (k.compare(0, prefix.size(), prefix) == 0 && parseStepKey(k, jk, st) && jk == key)
                if (lib_->del(k, function) != 0) return -1;
        }
        ticket = lib_->wrote();
    }
    return commitWrites(lib_, ticket, function);
}

namespace {
const char SKIP_LINE[] = "JobQueue: record %s cannot be decoded (%s); job skipped.\n";
}

int JobQueue::scanJobs(int (*fn)(SpoolJobRecord& job, void* arg), void* arg) {
    // The records are read under the lock; the callback runs without it, so it may store.
    std::vector<SpoolJobRecord> jobs;
    std::set<int> skipped;
    {
        Call c(lib_);
        if (!lib_->usable("JobQueue::scan")) return -1;
        // The records the open has just read for its health check, when nothing changed
        // since: the same keys and values as the file's, read once instead of twice.
        qvspool::SpoolDb::Records opened;
        lib_->db.takeOpenedRecords(opened);
        std::vector<std::string> keys;
        if (opened.empty() && !lib_->allKeys(keys, "JobQueue::scan")) return -1;
        const size_t count = opened.empty() ? keys.size() : opened.size();
        auto keyAt = [&](size_t i) -> const std::string& { return opened.empty() ? keys[i] : opened[i].first; };
        // Each key parsed once; the job and step records in number order (a job's record
        // before its steps, the steps by number).
        struct Entry {
            int key;
            int step;   // -1: the job record
            size_t at;
        };
        std::vector<Entry> entries;
        entries.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            int key, step;
            if (parseJobKey(keyAt(i), key))
                entries.push_back(Entry{key, -1, i});
            else if (parseStepKey(keyAt(i), key, step))
                entries.push_back(Entry{key, step, i});
        }
        std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
            return x.key != y.key ? x.key < y.key : x.step < y.step;
        });
        auto get = [&](const Entry& e, std::string& body, std::string& why) {
            if (opened.empty()) return lib_->get(keys[e.at], body, why);
            body.swap(opened[e.at].second);   // each raw value becomes its body in place
            return qvspool::unframeInPlace(body, why) ? static_cast<int>(RECORD_OK)
                                                      : static_cast<int>(RECORD_UNDECODABLE);
        };
        for (size_t i = 0; i < entries.size();) {
            const int key = entries[i].key;
            size_t end = i;
            while (end < entries.size() && entries[end].key == key) ++end;
            const bool hasJob = entries[i].step < 0;
            SpoolJobRecord r;
            r.key = key;
            std::string why;
            for (size_t j = hasJob ? i + 1 : i; j < end; ++j) {
                if (entries[j].step < 0) continue;   // the same number written another way
                std::string body;
                int rc = get(entries[j], body, why);
                if (rc == RECORD_OK) {
                    r.steps.push_back(SpoolStepBody{entries[j].step, std::move(body)});
                } else if (rc == RECORD_UNDECODABLE) {
                    dprintfx(D_ALWAYS, SKIP_LINE, keyAt(entries[j].at).c_str(), why.c_str());
                    skipped.insert(key);
                }
            }
            // A step record whose job record is absent is the remainder of a store or a
            // removal that was cut short: it was never acknowledged as part of a job, so it
            // is passed over.
            if (hasJob) {
                int rc = get(entries[i], r.body, why);
                if (rc == RECORD_UNDECODABLE) {
                    dprintfx(D_ALWAYS, SKIP_LINE, keyAt(entries[i].at).c_str(), why.c_str());
                    skipped.insert(key);
                } else if (rc == RECORD_OK && skipped.count(key) == 0) {
                    jobs.push_back(std::move(r));
                }
            }
            i = end;
        }
    }

    int handed = 0;
    for (SpoolJobRecord& e : jobs) {
        int rc = fn(e, arg);
        SpoolJobRecord spent;
        spent.key = e.key;
        spent.badKey.swap(e.badKey);
        spent.badReason.swap(e.badReason);
        std::swap(spent, e);   // its bodies go now, not with the whole queue's at the end
        if (rc == RECORD_UNDECODABLE) {
            std::string k = e.badKey.empty() ? jobKey(e.key) : e.badKey;
            dprintfx(D_ALWAYS, SKIP_LINE, k.c_str(), e.badReason.c_str());
            skipped.insert(e.key);
            continue;
        }
        ++handed;
        if (rc == 0) break;
    }
    Call c(lib_);
    lib_->skipped.assign(skipped.begin(), skipped.end());
    return handed;
}

std::vector<int> JobQueue::skippedKeys() const {
    Call c(lib_);
    return lib_->skipped;
}

void JobQueue::raiseNumbersAbove(int number) {
    Call c(lib_);
    if (number <= lib_->numbersAbove) return;
    lib_->numbersAbove = number;
    if (number >= lib_->floorNext) lib_->floorNext = number < INT_MAX ? number + 1 : INT_MAX;
}

JobQueueRebuild JobQueue::lastRebuild() const {
    Call c(lib_);
    const qvspool::RebuildReport& r = lib_->db.rebuildReport();
    JobQueueRebuild out;
    out.done = r.done;
    out.recordsIn = r.recordsIn;
    out.recordsOut = r.recordsOut;
    out.unreadableRecords = r.unreadableRecords;
    out.unreadableBuckets = r.unreadableBuckets;
    out.keptAs = r.keptAs;
    return out;
}

std::vector<std::string> JobQueue::damagedCopies() const {
    std::vector<std::string> out;
    std::string pag = lib_->path + ".pag";
    size_t slash = pag.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : pag.substr(0, slash));
    std::string base = slash == std::string::npos ? pag : pag.substr(slash + 1);
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return out;
    // gdbm names the old file of a rebuild "<file>.~N~".
    const std::string prefix = base + ".~";
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.size() > prefix.size() + 1 && name.compare(0, prefix.size(), prefix) == 0 && name.back() == '~')
            out.push_back(dir + "/" + name);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// ---------------------------------------------------------------- counter

int JobQueue::takeCluster(unsigned long long& ticket) {
    Call c(lib_);
    const char* function = "JobQueue::getCluster";
    if (!lib_->usable(function)) return -1;
    if (!lib_->counterLoaded) {
        int next = 1;
        std::string body, why;
        int rc = lib_->get(COUNTER_KEY, body, why);
        if (rc == RECORD_OK) {
            if (!decodeCounter(body, next)) {
                dprintfx(D_ALWAYS, "JobQueue: record %s cannot be decoded (%s); job numbers continue after the highest job.\n",
                         COUNTER_KEY, "counter of wrong size");
                next = 1;
            }
        } else if (rc == RECORD_UNDECODABLE) {
            dprintfx(D_ALWAYS, "JobQueue: record %s cannot be decoded (%s); job numbers continue after the highest job.\n",
                     COUNTER_KEY, why.c_str());
        }
        lib_->nextNumber = next;
        lib_->reservedUpTo = next;   // nothing reserved beyond what is stored
        lib_->counterLoaded = true;
    }
    int next = std::max(std::max(lib_->nextNumber, lib_->floorNext), 1);
    if (next == INT_MAX) {
        lib_->fail(function, ERANGE, "job numbers are exhausted");
        return -1;
    }
    if (next >= lib_->reservedUpTo || lib_->reservationFailed()) {
        int upTo = next < INT_MAX - NUMBER_BLOCK ? next + NUMBER_BLOCK : INT_MAX;
        if (lib_->put(COUNTER_KEY, encodeCounter(upTo), function) != 0) return -1;
        lib_->reserveTicket = lib_->wrote();
        lib_->reservedUpTo = upTo;
    }
    // Every number of a block waits for the block's reservation to be on disk.
    ticket = lib_->reserveTicket;
    lib_->nextNumber = next + 1;
    lib_->floorNext = next + 1;
    return next;
}

int JobQueue::waitDurable(unsigned long long ticket, const char* function) {
    return commitWrites(lib_, ticket, function);
}

int JobQueue::getCluster() {
    unsigned long long ticket = 0;
    int next = takeCluster(ticket);
    if (next < 0) return -1;
    return waitDurable(ticket, "JobQueue::getCluster") == 0 ? next : -1;
}

int JobQueue::setCluster(int next) {
    Call c(lib_);
    const char* function = "JobQueue::setCluster";
    if (!lib_->usable(function)) return -1;
    if (next < 1) next = 1;
    if (lib_->put(COUNTER_KEY, encodeCounter(next), function) != 0) return -1;
    lib_->counterLoaded = false;
    return lib_->sync(function);
}

int JobQueue::clearJobQueueKey(int key) {
    Call c(lib_);
    const char* function = "JobQueue::clearJobQueueKey";
    auto it = std::find(lib_->skipped.begin(), lib_->skipped.end(), key);
    if (it == lib_->skipped.end()) return 1;
    if (!lib_->usable(function)) return -1;
    if (lib_->del(jobKey(key), function) != 0) return -1;
    std::vector<std::string> keys;
    if (!lib_->allKeys(keys, function)) return -1;
    for (const std::string& k : keys) {
        int jk, st;
        if (parseStepKey(k, jk, st) && jk == key && lib_->del(k, function) != 0) return -1;
    }
    if (lib_->sync(function) != 0) return -1;
    lib_->skipped.erase(std::find(lib_->skipped.begin(), lib_->skipped.end(), key));
    dprintfx(D_ALWAYS, "JobQueue: records of skipped job %d removed.\n", key);
    return 0;
}

// ---------------------------------------------------------------- generic records

int JobQueue::storeRecord(const std::string& key, const std::string& body, const char* function) {
    unsigned long long ticket;
    {
        Call c(lib_);
        if (!lib_->usable(function)) return -1;
        if (key == COUNTER_KEY || key.empty()) {
            lib_->fail(function, EINVAL, "record key \"" + key + "\" is reserved");
            return -1;
        }
        if (lib_->put(key, body, function) != 0) return -1;
        ticket = lib_->wrote();
    }
    return commitWrites(lib_, ticket, function);
}

int JobQueue::fetchRecord(const std::string& key, std::string& body) {
    Call c(lib_);
    if (!lib_->usable("JobQueue::fetch")) return RECORD_SPOOL_ERROR;
    std::string why;
    return lib_->get(key, body, why);
}

int JobQueue::removeRecord(const std::string& key, const char* function) {
    unsigned long long ticket;
    {
        Call c(lib_);
        if (!lib_->usable(function)) return -1;
        if (lib_->del(key, function) != 0) return -1;
        ticket = lib_->wrote();
    }
    return commitWrites(lib_, ticket, function);
}

int JobQueue::scan_all(std::vector<SpoolRecord>& out, std::vector<std::string>* bad) {
    Call c(lib_);
    lib_->db.dropOpenedRecords();   // only the job scan takes them
    if (!lib_->usable("JobQueue::scan_all")) return -1;
    std::vector<std::string> keys;
    if (!lib_->allKeys(keys, "JobQueue::scan_all")) return -1;
    std::sort(keys.begin(), keys.end());
    for (const std::string& k : keys) {
        if (k == COUNTER_KEY || k == PROBE_KEY) continue;
        SpoolRecord r;
        std::string why;
        int rc = lib_->get(k, r.body, why);
        if (rc == RECORD_OK) {
            r.key = k;
            out.push_back(std::move(r));
        } else if (rc == RECORD_UNDECODABLE && bad != nullptr) {
            bad->push_back(k);
        }
    }
    return 0;
}

// ---------------------------------------------------------------- sizes and compaction

long long JobQueue::dataSize() {
    Call c(lib_);
    return lib_->db.dataSize();
}

long long JobQueue::fileSize() {
    Call c(lib_);
    return lib_->db.fileSize();
}

int JobQueue::efficiency() {
    Call c(lib_);
    long long f = lib_->db.fileSize();
    if (f <= 0) return 100;
    long long e = lib_->db.dataSize() * 100 / f;
    return static_cast<int>(std::min<long long>(e, 100));
}

int JobQueue::compress() {
    Call c(lib_);
    const char* function = "JobQueue::compress";
    if (!lib_->usable(function)) return -1;
    std::string newPath = lib_->path + ".new";
    ::unlink((newPath + ".dir").c_str());
    ::unlink((newPath + ".pag").c_str());
    // Every record is read before anything is written: a record or a key walk that cannot
    // be read ends the compaction with the old files in use (a copy without it would lose it).
    std::vector<std::string> keys;
    if (!lib_->allKeys(keys, function)) return -1;
    SpoolDb fresh;
    fresh.setJournaled(false);   // the queue's journal describes the copy as well
    std::string why;
    int code = 0;
    bool inUse = false;
    if (!fresh.open(newPath, O_RDWR | O_CREAT, lib_->mode, why, code, inUse)) {
        lib_->fail(function, code, why);
        return -1;
    }
    auto abandon = [&](const std::string& what, int e) {
        fresh.close();
        ::unlink((newPath + ".dir").c_str());
        ::unlink((newPath + ".pag").c_str());
        lib_->fail(function, e, what);
        return -1;
    };
    size_t copied = 0;
    for (const std::string& k : keys) {
        if (k == PROBE_KEY) continue;
        std::string raw;
        int rc = lib_->db.getRaw(k, raw);
        if (rc > 0) continue;   // removed meanwhile (cannot happen under the lock)
        if (rc < 0) return abandon("cannot read record " + k + ": " + strerror(EIO), EIO);
        // Values are copied as they are, torn ones included: nothing is dropped because it
        // cannot be decoded.
        if (fresh.putRaw(k, raw) != 0) return abandon("cannot copy record " + k + ": " + strerror(errno), errno);
        ++copied;
    }
    // The copy is made under the process's file-creation mask: it takes the mode, owner and
    // group of the files it replaces.
    if (!fresh.copyModeFrom(lib_->path + ".pag"))
        return abandon(std::string("cannot give the copy the mode of the queue files: ") + strerror(errno), errno);
    if (fresh.sync() != 0) return abandon(std::string("cannot sync the copy: ") + strerror(errno), errno);
    // The ".pag" file holds the records; its rename is the moment the new database takes
    // over. The ".dir" file of gdbm's ndbm interface has fixed contents, so the old and the
    // new one are interchangeable until the second rename.
    if (::rename((newPath + ".pag").c_str(), (lib_->path + ".pag").c_str()) != 0)
        return abandon(std::string("cannot rename the copy: ") + strerror(errno), errno);
    if (::rename((newPath + ".dir").c_str(), (lib_->path + ".dir").c_str()) != 0) {
        // The records are already the new ones; the old ".dir" serves them as well.
        dprintfx(D_ALWAYS, "JobQueue::compress: cannot rename %s.dir: %s\n", newPath.c_str(), strerror(errno));
        ::unlink((newPath + ".dir").c_str());
    }
    std::string dir = lib_->path;
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    // The copy's handle, opened and locked before the renames, now names the queue's files:
    // it becomes the queue's handle, so the lock is never given up while the files change.
    lib_->db.adopt(fresh);
    lib_->computeFloor();
    // The journal holds the same records as the copy; a new snapshot only makes it small.
    if (!lib_->db.rewriteJournal())
        dprintfx(D_ALWAYS, "JobQueue::compress: cannot write the journal of %s again: %s\n", lib_->path.c_str(),
                 strerror(errno));
    dprintfx(D_SPOOL, "JobQueue::compress: %s: %zu records in, %zu records out.\n", lib_->path.c_str(), keys.size(),
             copied);
    return 0;
}

// ---------------------------------------------------------------- error probing

int JobQueue::error() {
    Call c(lib_);
    const char* function = "JobQueue::error";
    struct stat st;
    int e = 0;
    if (::stat((lib_->path + ".pag").c_str(), &st) != 0 || ::stat((lib_->path + ".dir").c_str(), &st) != 0) {
        e = errno != 0 ? errno : EIO;
    } else {
        dev_t dev;
        ino_t ino;
        struct stat pag;
        bool same = lib_->db.fileIdentity(dev, ino) && ::stat((lib_->path + ".pag").c_str(), &pag) == 0 &&
                    pag.st_dev == dev && pag.st_ino == ino;
        if (!same) {
            // The files were replaced (for example the spool file system was mounted
            // again): open them afresh.
            std::string why;
            int code = 0;
            bool inUse = false;
            lib_->db.close();
            if (!lib_->openDb(why, code, inUse)) {
                e = code != 0 ? code : EIO;
                lib_->failedCode = e;
                JobQueue::err.set(e, why.c_str());
                return (e & 0xff) != 0 ? e : 1;
            }
        }
        // A write and a sync show whether the file system takes data again.
        // The probe record is as large as the largest record a store could not write: a
        // full file system takes small records into free room of the files long before it
        // takes one that makes them grow.
        std::string probeBody = qvspool::frame(std::string(lib_->failedSize, '\0'));
        auto probe = [this, &probeBody]() {
            return lib_->db.putRaw(PROBE_KEY, probeBody) == 0 && lib_->db.sync() == 0 &&
                   lib_->db.delRaw(PROBE_KEY) >= 0 && lib_->db.sync() == 0;
        };
        if (lib_->injected()) {
            e = EIO;
        } else if (!probe()) {
            e = errno != 0 ? errno : EIO;
            // After a failed write (a full file system, for one) the database handle refuses
            // every later access even once the file system takes data again: a fresh handle
            // on the same files tells whether it does.
            if (lib_->failedCode != 0) {
                std::string why;
                int code = 0;
                bool inUse = false;
                lib_->db.close();
                if (!lib_->openDb(why, code, inUse)) {
                    e = code != 0 ? code : EIO;
                    JobQueue::err.set(e, why.c_str());
                } else if (probe()) {
                    e = 0;
                } else {
                    e = errno != 0 ? errno : EIO;
                }
            }
        }
    }
    (void)function;
    lib_->failedCode = e;
    if (e == 0) {
        lib_->failedSize = 0;
        return 0;
    }
    return (e & 0xff) != 0 ? e : 1;
}

// ---------------------------------------------------------------- test hooks

#ifdef QV_TEST_PATHS
void JobQueue::testFailAfter(int n) {
    Call c(lib_);
    lib_->failAfter = n;
}

int JobQueue::testTruncateValue(const std::string& key, unsigned keep) {
    Call c(lib_);
    std::string raw;
    if (lib_->db.getRaw(key, raw) != 0) return -1;
    if (keep < raw.size()) raw.resize(keep);
    if (lib_->db.putRaw(key, raw) != 0) return -1;
    return lib_->db.sync();
}

int JobQueue::testWriteRaw(const std::string& key, const std::string& value) {
    Call c(lib_);
    if (lib_->db.putRaw(key, value) != 0) return -1;
    return lib_->db.sync();
}

void JobQueue::testJournalLimit(long long bytes) {
    Call c(lib_);
    lib_->db.setJournalLimit(bytes);
}
#endif

// ---------------------------------------------------------------- reservation queue

namespace {
std::string resKey(const char* id) { return std::string("R") + (id != nullptr ? id : ""); }
std::string fsKey(const char* name) { return std::string("F") + (name != nullptr ? name : ""); }

int scanPrefixed(JobQueue* q, char prefix, const char* what,
                 int (*fn)(const char*, const std::string&, void*), void* arg) {
    std::vector<SpoolRecord> recs;
    std::vector<std::string> bad;
    if (q->scan_all(recs, &bad) != 0) return -1;
    for (const std::string& k : bad)
        if (!k.empty() && k[0] == prefix)
            dprintfx(D_ALWAYS, "JobQueue: record %s cannot be decoded (%s); %s skipped.\n", k.c_str(),
                     "torn or damaged value", what);
    int n = 0;
    for (const SpoolRecord& r : recs) {
        if (r.key.empty() || r.key[0] != prefix) continue;
        ++n;
        if (fn(r.key.c_str() + 1, r.body, arg) == 0) break;
    }
    return n;
}
}  // namespace

int ReservationQueue::store(const char* id, const std::string& body) {
    return storeRecord(resKey(id), body, "ReservationQueue::store");
}

int ReservationQueue::update(const char* id, const std::string& body) {
    return storeRecord(resKey(id), body, "ReservationQueue::update");
}

int ReservationQueue::eliminate(const char* id) {
    return removeRecord(resKey(id), "ReservationQueue::eliminate");
}

int ReservationQueue::scan(int (*fn)(const char*, const std::string&, void*), void* arg) {
    return scanPrefixed(this, 'R', "reservation", fn, arg);
}

// ---------------------------------------------------------------- fair-share queue

int FairShareQueue::store(const char* name, const std::string& body) {
    return storeRecord(fsKey(name), body, "FairShareQueue::store");
}

int FairShareQueue::fetch(const char* name, std::string& body) { return fetchRecord(fsKey(name), body); }

int FairShareQueue::eliminate(const char* name) {
    return removeRecord(fsKey(name), "FairShareQueue::eliminate");
}

int FairShareQueue::clear() {
    std::vector<SpoolRecord> recs;
    std::vector<std::string> bad;
    if (scan_all(recs, &bad) != 0) return -1;
    for (const SpoolRecord& r : recs)
        if (!r.key.empty() && r.key[0] == 'F' && removeRecord(r.key, "FairShareQueue::clear") != 0) return -1;
    // Clearing is an explicit order to empty the table, so unreadable entries go as well.
    for (const std::string& k : bad)
        if (!k.empty() && k[0] == 'F' && removeRecord(k, "FairShareQueue::clear") != 0) return -1;
    return 0;
}

int FairShareQueue::scan(int (*fn)(const char*, const std::string&, void*), void* arg) {
    return scanPrefixed(this, 'F', "fair-share entry", fn, arg);
}
