// Fair share: settings, FairShareData and the FairShareHashtable operations.
//
// The table stores its nodes in the bucket array the core library lays out (chained buckets,
// FNV-1a hash of the key, growth to the next bucket prime when the element count passes the
// growth threshold). A table given the address of a FairShareQueue pointer mirrors every change
// into that spool database under the entry's key.
#include <cmath>
#include <ctime>

#include "fair_share_hashtable.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/fair_share.h"
#include "qvapi/job_queue.h"
#include "qvapi/xdr_stream.h"
#include "stream.h"

// ---------------------------------------------------------------- settings

bool FairShare::isOn = false;
// Half-life of recorded CPU use in hours: decay_to halves a figure for each interval that passes,
// so with 168 a usage counts half after seven days.
int FairShare::fair_share_interval = 168;
const char* const FairShare::fair_share_orders[2] = {"FAIR_SHARE_RESET", "FAIR_SHARE_RESTORE"};

void FairShare::printData(const char* label)
{
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Fair Share Scheduling is %s, FAIR_SHARE_INTERVAL = %d hours.\n",
             label != nullptr ? label : "", isOn ? "on" : "off", fair_share_interval);
}

// ---------------------------------------------------------------- FairShareData

FairShareData::FairShareData() : name(""), shares(0), used_cpu(0.0), time_stamp(0) {}

FairShareData::FairShareData(const char* n, int s, double cpu, long long stamp)
    : name(n != nullptr ? n : ""), shares(s), used_cpu(cpu), time_stamp(stamp)
{
}

// The order of the fields is the format both on the wire and in the spool, since encode_body and
// decode_body go through here too. Changing it makes stored entries unreadable.
int FairShareData::route(NetStream& s)
{
    return s.route(name) && s.route(shares) && s.route(used_cpu) && s.route(time_stamp);
}

// Serializes the entry for the spool. An empty string means failure; spool_store reports it as a
// refused store, and decode_body rejects an empty body in turn.
std::string FairShareData::encode_body()
{
    QvMemoryStream out;
    if (!route(out) || !out.endofrecord(TRUE))
        return std::string();
    return std::string(out.data() != nullptr ? out.data() : "", out.size());
}

bool FairShareData::decode_body(const std::string& body)
{
    if (body.empty())
        return false;
    QvMemoryStream in(body.data(), static_cast<unsigned>(body.size()));
    // Decoding goes into a temporary, so a truncated or rejected body leaves this entry unchanged.
    FairShareData tmp;
    if (!tmp.route(in))
        return false;
    // An infinite or NaN figure would survive decay and spread to other totals when do_add sums
    // them.
    if (!std::isfinite(tmp.used_cpu))
        return false;
    *this = tmp;
    return true;
}

// Ages the usage exponentially up to time t. With an interval of 168 hours, 100 CPU seconds
// stamped 336 hours before t give 2 periods, a factor of 0.25 and so 25; half an interval gives
// about 70.7. A t at or before the stamp changes nothing, so repeated calls with the same t do not
// decay twice.
void FairShareData::decay_to(long long t, int interval_hours)
{
    if (t <= time_stamp)
        return;
    // Without a positive interval there is no decay, which also avoids a division by zero, but the
    // stamp still moves on.
    if (interval_hours > 0) {
        double periods = (static_cast<double>(t) - static_cast<double>(time_stamp)) / (3600.0 * interval_hours);
        used_cpu *= std::pow(0.5, periods);
    }
    time_stamp = t;
}

string& FairShareData::to_string(string& out) const
{
    out = string::format("%s: shares = %d, used CPU = %.2f, time stamp = %lld", name.data(), shares,
                         used_cpu, time_stamp);
    return out;
}

// ---------------------------------------------------------------- FairShareHashtable

struct FairShareHashtable::Impl {
    // Address of a queue pointer held elsewhere. It is read again at each use, so the table
    // follows when that pointer is set or nulled later.
    FairShareQueue** queue = nullptr;
};

namespace {

unsigned long hash_key(const string& key)
{
    unsigned long h = 2166136261UL;
    for (int i = 0; i < key.length(); i++) {
        h ^= static_cast<unsigned char>(key[i]);
        h *= 16777619UL;
        // Keeps the hash to 32 bits where unsigned long is wider, so a key hashes alike on both
        // kinds of platform.
        h &= 0xffffffffUL;
    }
    return h;
}

FairShareQueue* spool_of(const FairShareHashtable::Impl* impl)
{
    return (impl != nullptr && impl->queue != nullptr) ? *impl->queue : nullptr;
}

// Stores one entry in the spool behind the table; 0, or -1 when the spool refused it.
int spool_store(const FairShareHashtable::Impl* impl, const string& key, FairShareData* d)
{
    FairShareQueue* q = spool_of(impl);
    // A table without a spool lives in memory only, which counts as success.
    if (q == nullptr)
        return 0;
    std::string body = d->encode_body();
    if (body.empty() || q->store(key.data(), body) < 0) {
        dprintfx(D_ALWAYS, "FAIRSHARE: cannot store the fair-share entry %s in the spool.\n", key.data());
        return -1;
    }
    return 0;
}

const char* label_or(const char* label, const char* dflt) { return label != nullptr ? label : dflt; }

}  // namespace

namespace {

// Carries the target table and the running count through the untyped argument of scan().
struct LoadState {
    FairShareHashtable* table;
    int loaded;
};

int load_one(const char* key, const std::string& body, void* arg)
{
    LoadState* st = static_cast<LoadState*>(arg);
    FairShareData* d = new FairShareData;
    if (!d->decode_body(body)) {
        dprintfx(D_ALWAYS, "FAIRSHARE: fair-share entry %s in the spool cannot be decoded; skipped.\n", key);
        delete d;
        // A skipped entry gives the same result as a loaded one, so one bad record is not reported
        // as a failed scan; only the loaded count differs.
        return 1;
    }
    st->table->do_insert(string(key), d, "FairShareHashtable::readFairShareQueue");
    st->loaded++;
    return 1;
}

}  // namespace

// Inserts the spool's entries over what the table holds, without clearing it first. Returns the
// number loaded, or -1 when the scan failed; entries inserted before the failure stay.
int FairShareHashtable::load_spool(FairShareQueue* q)
{
    LoadState st{this, 0};
    return q->scan(&load_one, &st) < 0 ? -1 : st.loaded;
}

// Frees only the private state. The queue it points to is not owned by the table and stays open.
void FairShareHashtable::release_lib()
{
    delete lib_;
    lib_ = nullptr;
}

void FairShareHashtable::setFairShareQueue(FairShareQueue** where)
{
    if (lib_ == nullptr)
        lib_ = new Impl;
    // Only the address is kept, so the pointer behind it must outlive the table's use of the
    // spool.
    lib_->queue = where;
}

// Looks a key up in its bucket's chain. The result still belongs to the table and is valid only
// until the entry is replaced or removed.
FairShareData* FairShareHashtable::do_find(const string& key) const
{
    if (buckets.empty())
        return nullptr;
    const Bucket* b = buckets[hash_key(key) % buckets.size()];
    if (b == nullptr)
        return nullptr;
    for (UiLink<Node>* l = b->head; l != nullptr; l = l->next)
        if (l->element->key == key)
            return l->element->value;
    return nullptr;
}

// Adds or replaces an entry and takes ownership of data; null is refused with 0. It neither locks
// nor writes the spool: route and readFairShareQueue call it with the write lock held, and do_add
// stores the entry in the spool before coming here.
int FairShareHashtable::do_insert(const string& key, FairShareData* data, const char*)
{
    if (data == nullptr)
        return 0;
    size_t slot = hash_key(key) % buckets.size();
    Bucket* b = buckets[slot];
    if (b != nullptr) {
        for (UiLink<Node>* l = b->head; l != nullptr; l = l->next) {
            if (l->element->key == key) {
                // The same object may be inserted again under its key; deleting it then would
                // leave the node with a dangling pointer.
                if (l->element->value != data)
                    delete l->element->value;
                l->element->value = data;
                return 1;
            }
        }
    } else {
        b = new Bucket;
        buckets[slot] = b;
    }
    b->insert_last(new Node(key, data));
    element_count++;

    // The second test ends growth once the table has as many buckets as bucket_count_for gives for
    // the largest request; after that the chains just get longer.
    if (element_count > growth_threshold && buckets.size() < bucket_count_for(~0UL)) {
        // Grow to the next prime and move every node.
        std::vector<Bucket*> grown(bucket_count_for(buckets.size() + 1), nullptr);
        for (Bucket* old : buckets) {
            if (old == nullptr)
                continue;
            while (old->size() > 0) {
                Node* n = old->delete_first();
                // The slot depends on the bucket count, so nodes must be placed anew. They are
                // moved, not copied, so pointers to their values stay valid.
                size_t s = hash_key(n->key) % grown.size();
                if (grown[s] == nullptr)
                    grown[s] = new Bucket;
                grown[s]->insert_last(n);
            }
            delete old;
        }
        // last_bucket is taken from the final slot below, so that slot gets a bucket even when no
        // node landed there.
        if (grown.back() == nullptr)
            grown.back() = new Bucket;
        buckets.swap(grown);
        last_bucket = buckets.back();
        growth_threshold = static_cast<int>(static_cast<float>(buckets.size()) * max_load_factor);
    }
    return 1;
}

// Deletes the entry with its value and then its spool record. Returns 1 when the key was found,
// even if the spool refused the removal, which is only logged; 0 means no such key.
int FairShareHashtable::do_remove(const string& key, const char* label)
{
    Bucket* b = buckets[hash_key(key) % buckets.size()];
    if (b == nullptr)
        return 0;
    UiLink<Node>* cur = nullptr;
    while (Node* n = b->next(cur)) {
        if (n->key == key) {
            b->delete_next(cur);
            delete n->value;
            delete n;
            element_count--;
            FairShareQueue* q = spool_of(lib_);
            if (q != nullptr && q->eliminate(key.data()) < 0)
                dprintfx(D_ALWAYS, "FAIRSHARE: %s: cannot remove the fair-share entry %s from the spool.\n",
                         label_or(label, "FairShareHashtable::do_remove"), key.data());
            return 1;
        }
    }
    return 0;
}

// Deletes the nodes and their values but keeps the bucket objects and the grown array for reuse.
// The spool is not touched; do_clear_db does both.
void FairShareHashtable::do_clear(const char*)
{
    for (Bucket* b : buckets) {
        if (b == nullptr)
            continue;
        while (b->size() > 0) {
            Node* n = b->delete_first();
            delete n->value;
            delete n;
        }
    }
    element_count = 0;
}

int FairShareHashtable::do_clear_db(const char* label)
{
    FairShareQueue* q = spool_of(lib_);
    // The spool goes first: the table is emptied only when its spool was.
    if (q != nullptr && q->clear() < 0) {
        dprintfx(D_ALWAYS, "FAIRSHARE: %s: cannot empty the fair-share spool of %s; the table keeps what the "
                           "spool still holds.\n",
                 label_or(label, "FairShareHashtable::do_clear_db"), name.data());
        // Some entries may be gone from the spool already: the table follows it.
        do_clear(label);
        load_spool(q);
        // The result is -1 even when the reload worked, because the entries were not all cleared.
        return -1;
    }
    do_clear(label);
    return 0;
}

// Returns copies in bucket order, not insertion order, so a caller can change the table while
// going through the list.
std::vector<string> FairShareHashtable::keys() const
{
    std::vector<string> out;
    for (const Bucket* b : buckets) {
        if (b == nullptr)
            continue;
        for (UiLink<Node>* l = b->head; l != nullptr; l = l->next)
            out.push_back(l->element->key);
    }
    return out;
}

// Merges the entries of another table into this one and leaves the other unchanged. Returns the
// number merged, or -1 if the spool refused any entry; the others are merged all the same.
int FairShareHashtable::do_add(FairShareHashtable* from, const char* label)
{
    // Merging a table into itself would double its usage figures.
    if (from == nullptr || from == this)
        return 0;
    const char* who = label_or(label, "FairShareHashtable::do_add");
    int merged = 0;
    int rc = 0;
    for (Bucket* b : from->buckets) {
        if (b == nullptr)
            continue;
        for (UiLink<Node>* l = b->head; l != nullptr; l = l->next) {
            Node* src = l->element;
            if (src->value == nullptr)
                continue;
            FairShareData* mine = do_find(src->key);
            // The sums are made on copies, so a refused store leaves both tables as they were.
            FairShareData sum(*src->value);
            if (mine != nullptr) {
                FairShareData own(*mine);
                // Usage can only be added at a common time, so both figures are aged to the later
                // stamp. With an interval of 168, own usage 80 stamped 0 and incoming 10 stamped
                // 604800 give 40 + 10 = 50 at 604800. The shares come from the incoming record,
                // the name from the existing one.
                long long when = own.time_stamp > sum.time_stamp ? own.time_stamp : sum.time_stamp;
                own.decay_to(when, FairShare::fair_share_interval);
                sum.decay_to(when, FairShare::fair_share_interval);
                sum.used_cpu += own.used_cpu;
                sum.name = own.name;
            }
            // An entry the spool refused keeps its old figures, so the table and its spool
            // never disagree.
            if (spool_store(lib_, src->key, &sum) < 0) {
                rc = -1;
                continue;
            }
            // Overwriting in place keeps pointers obtained from do_find valid; a new entry needs
            // its own heap copy, which the table then owns.
            if (mine != nullptr)
                *mine = sum;
            else
                do_insert(src->key, mine = new FairShareData(sum), who);
            string text;
            dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s\n", who, mine->to_string(text).data());
            merged++;
        }
    }
    return rc < 0 ? -1 : merged;
}

// Ages the entries to one common time, t or the current time when t is 0, and writes them back to
// the spool. Returns the number visited, or -1 if a store failed.
int FairShareHashtable::update_all(const char* label, long t)
{
    const char* who = label_or(label, "FairShareHashtable::update_all");
    long long when = t != 0 ? t : static_cast<long long>(::time(nullptr));
    lock_for_write(who);
    int n = 0;
    int rc = 0;
    for (Bucket* b : buckets) {
        if (b == nullptr)
            continue;
        for (UiLink<Node>* l = b->head; l != nullptr; l = l->next) {
            Node* node = l->element;
            // An entry stamped at or after that time keeps its figure, but is still stored and
            // counted.
            node->value->decay_to(when, FairShare::fair_share_interval);
            if (spool_store(lib_, node->key, node->value) < 0)
                rc = -1;
            n++;
        }
    }
    release_lock(who);
    return rc < 0 ? -1 : n;
}

bool FairShareHashtable::readFairShareQueue()
{
    const char* who = "bool FairShareHashtable::readFairShareQueue()";
    FairShareQueue* q = spool_of(lib_);
    if (q == nullptr) {
        dprintfx(D_ALWAYS, "FAIRSHARE: %s: no fair-share spool queue for %s.\n", who, name.data());
        return false;
    }
    lock_for_write(who);
    int loaded = load_spool(q);
    // Set under the lock and only after a completed scan, so a failed read does not change the
    // state.
    if (loaded >= 0)
        lib_state = 1;
    release_lock(who);
    if (loaded < 0)
        return false;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %d FairShareData objects read into %s.\n", who, loaded,
             name.data());
    return true;
}

// Sends or receives the table as a count followed by that many records. Keys are not sent: the
// receiver uses the record's name as the key. Decoding adds to the present contents, and records
// taken before a failure stay.
int FairShareHashtable::route(NetStream& s, const char* label)
{
    const char* who = label_or(label, "virtual int FairShareHashtable::route(NetStream&, const char*)");
    int ok = 0;
    lock_for_write(who);
    if (s.isEncoding()) {
        // Read under the lock, so the count matches the number of records that follow.
        int count = element_count;
        ok = s.route(count);
        for (Bucket* b : buckets) {
            if (!ok || b == nullptr)
                continue;
            for (UiLink<Node>* l = b->head; ok && l != nullptr; l = l->next)
                ok = l->element->value->route(s);
        }
    } else if (s.isDecoding()) {
        int count = 0;
        ok = s.route(count);
        // The count comes from the peer, so it is bounded before it drives the loop.
        if (ok && (count < 0 || count > QV_WIRE_MAX_COUNT))
            ok = 0;
        for (int i = 0; ok && i < count; i++) {
            FairShareData* d = new FairShareData;
            ok = d->route(s);
            if (ok && !std::isfinite(d->used_cpu)) {
                // It could be neither merged nor kept in the spool.
                dprintfx(D_ALWAYS, "FAIRSHARE: %s: the used CPU of fair-share entry %s is not a finite number; "
                                   "%s is not taken.\n",
                         who, d->name.data(), name.data());
                ok = 0;
            }
            // On success the table takes over the record; otherwise it must be freed here.
            if (ok)
                do_insert(d->name, d, who);
            else
                delete d;
        }
    } else {
        ok = 1;   // freeing: the table keeps its records
    }
    release_lock(who);
    if (!ok)
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: cannot route FairShareHashtable %s.\n", who, name.data());
    return ok;
}
