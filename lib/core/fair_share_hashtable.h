// FairShareHashtable: a named hash table from a string key to a fair-share record
// (FairShareData*). The schedd keeps one process-wide table ("globalScheddFairShareHashtable")
// backed by the "fair_share_queue" spool database; every ending step yields a private table of
// its own data, and a restore order from the central manager builds a temporary one.
//
// The table owns the records it holds: clearing the table frees them, and merging copies the
// figures of the other table (the other table keeps its own records).
//
// Locking: `lock` is the table lock. The do_ operations expect the caller to hold it for
// writing (lock_for_write / release_lock give the trace lines the callers use); update_all,
// readFairShareQueue and route take it themselves.
#ifndef QV_CORE_FAIR_SHARE_HASHTABLE_H
#define QV_CORE_FAIR_SHARE_HASHTABLE_H

#include <vector>

#include "qv/ui_list.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/string.h"
#include "semaphore.h"

class FairShareData;
class FairShareQueue;
class NetStream;

// One entry: the key and the record. Deleting a node destroys its key, never the record.
template <class K, class V>
struct HashNode {
    HashNode(const K& k, const V& v) : key(k), value(v) {}
    K key;
    V value;
};

// One bucket: a doubly linked list of node pointers.
template <class K, class V>
class HashBucket : public UiList<HashNode<K, V> > {
public:
    HashBucket() {}
    ~HashBucket() override {}
};

class FairShareHashtable {
public:
    typedef HashNode<string, FairShareData*> Node;
    typedef HashBucket<string, FairShareData*> Bucket;

    // An empty table of 19 buckets; a null name gives the name "NewTable".
    explicit FairShareHashtable(const char* name);
    // Clears the table under its lock and frees every node and bucket. Not virtual.
    ~FairShareHashtable();

    // Bucket counts: the first prime of the list that is not below the request; a request
    // above the last prime gets the last one.
    enum { PRIME_COUNT = 28 };
    static unsigned long bucket_count_for(unsigned long requested);

    // ---- virtual operations ----
    // Puts data under key (replacing and freeing a record already there). The table takes
    // ownership of data. Caller holds the lock for writing. 1 on success, 0 for a null record.
    virtual int do_insert(const string& key, FairShareData* data, const char* label);  // platform
    // Routes the whole table through s: encoding writes the entry count and every record,
    // decoding reads them into the table (replacing records of the same key; a used CPU
    // that is not a finite number fails the route, as does a short table). Takes the table
    // lock itself (the caller must not hold it). Non-zero on success.
    virtual int route(NetStream& s, const char* label = nullptr);                      // platform

    // ---- further library operations (the caller holds the lock for writing) ----
    // Merges every entry of from into this table (used CPU added after bringing both figures
    // to the later time stamp, the shares of from); a table backed by the spool stores every
    // merged entry first, and an entry the spool refuses keeps its old figures. Returns the
    // number of entries merged, or -1 when the spool refused one.
    int do_add(FairShareHashtable* from, const char* label);                           // platform
    // Removes and frees every entry.
    void do_clear(const char* label);                                                  // platform
    // Empties the spool database behind the table, durably, then the table. 0, or -1 when
    // the spool could not be emptied: the table then holds what the spool still holds.
    int do_clear_db(const char* label);                                                // platform
    // The record under key, or null. The table keeps it.
    FairShareData* do_find(const string& key) const;                                   // platform
    // Removes and frees the entry under key (and its spool record). 1 removed, 0 absent.
    int do_remove(const string& key, const char* label);                               // platform

    // ---- operations that take the lock themselves ----
    // Brings every entry to time (0: now): used CPU decays by half per fair-share interval
    // elapsed since the entry's time stamp; the time stamps become time and a table backed by
    // the spool stores every entry. Returns the number of entries updated, -1 on spool error.
    int update_all(const char* label, long time);                                      // platform
    // Loads the table from the spool database whose address was given with
    // setFairShareQueue. False when there is no queue or it cannot be read.
    bool readFairShareQueue();                                                         // platform
    // Where the daemon keeps its FairShareQueue pointer (the table follows that pointer, so a
    // queue closed at shutdown is seen as gone). Null detaches the table from the spool.
    void setFairShareQueue(FairShareQueue** where);                                    // platform

    // Keys in the table (any order).
    std::vector<string> keys() const;                                                  // platform

    // The table lock with its trace lines; label names the caller.
    void lock_for_write(const char* label)
    {
        if (dprintf_flag_is_set(D_LOCKING))
            dprintfx(D_LOCKING,
                     "FAIRSHARE: %s: Attempting to lock FairShareHashtable %s for write, value = %d\n",
                     label, name.data(), lock.value());
        lock.p();
        if (dprintf_flag_is_set(D_LOCKING))
            dprintfx(D_LOCKING, "FAIRSHARE: %s: Got FairShareHashtable write lock, value = %d\n",
                     label, lock.value());
    }
    void release_lock(const char* label)
    {
        if (dprintf_flag_is_set(D_LOCKING))
            dprintfx(D_LOCKING, "FAIRSHARE: %s: Releasing lock on FairShareHashtable %s , value = %d\n",
                     label, name.data(), lock.value());
        lock.v();
    }

    int entries() const { return element_count; }
    int bucket_count() const { return static_cast<int>(buckets.size()); }

    string name;
    std::vector<Bucket*> buckets;   // a slot without a bucket holds null
    int element_count;
    float max_load_factor;          // 0.75
    int growth_threshold;           // bucket count * max_load_factor, truncated
    Bucket* last_bucket;            // the bucket of the last slot; always present
    Semaphore lock;                 // value 1
    int lib_state;                  // library: 1 once the table was loaded from its spool
    bool wait_to_be_sent;           // contents still have to reach the central manager

    struct Impl;
    Impl* lib_;

private:
    void release_lib();                                                                // platform
    // Inserts every readable entry of q; the number inserted, or -1 when q cannot be read.
    int load_spool(FairShareQueue* q);                                                 // platform
    FairShareHashtable(const FairShareHashtable&) = delete;
    FairShareHashtable& operator=(const FairShareHashtable&) = delete;
};

#endif
