// FairShareHashtable construction, destruction and bucket sizing.
#include "fair_share_hashtable.h"

namespace {

// Must stay in ascending order, because bucket_count_for takes the first entry that is large
// enough.
const unsigned long fair_share_primes[FairShareHashtable::PRIME_COUNT] = {
    19UL,        53UL,        151UL,        383UL,        743UL,        1583UL,       3191UL,
    6113UL,      12281UL,     24499UL,      49019UL,      98507UL,      190063UL,     394981UL,
    787333UL,    1574393UL,   3148697UL,    6291469UL,    12582917UL,   25165843UL,   50331653UL,
    100663319UL, 201326611UL, 402653189UL,  805306457UL,  1610612741UL, 3221225473UL, 4294967291UL};

}  // namespace

// A linear scan gives the smallest listed prime not below the request: 19 gives 19, 20 gives 53.
unsigned long FairShareHashtable::bucket_count_for(unsigned long requested)
{
    for (int i = 0; i < PRIME_COUNT; i++)
        if (fair_share_primes[i] >= requested)
            return fair_share_primes[i];
    // Here the result is smaller than the request, so callers can't assume one slot per requested
    // entry.
    return fair_share_primes[PRIME_COUNT - 1];
}

// growth_threshold is computed from buckets and max_load_factor, so both must stay declared before
// it in the class; 19 * 0.75 = 14.25 truncates to 14.
FairShareHashtable::FairShareHashtable(const char* tableName)
    : name(""),
      buckets(bucket_count_for(19), nullptr),
      element_count(0),
      max_load_factor(0.75f),
      growth_threshold(static_cast<int>(static_cast<float>(buckets.size()) * max_load_factor)),
      last_bucket(nullptr),
      lock(1, 0, 0),
      lib_state(0),
      wait_to_be_sent(false),
      lib_(nullptr)
{
    last_bucket = new Bucket;
    // The slot owns this bucket and last_bucket is only an alias; the other 18 slots stay null.
    buckets.back() = last_bucket;
    name = tableName != nullptr ? tableName : "NewTable";
    lib_state = 0;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareHashtable %s has been created.\n", name.data());
    wait_to_be_sent = false;
}

FairShareHashtable::~FairShareHashtable()
{
    string label = name + " Destructor";
    lock_for_write(label.data());
    do_clear(label.data());
    release_lock(label.data());

    // do_clear has normally emptied every bucket already; any node left is freed here (its
    // record is not).
    for (size_t i = 0; i < buckets.size(); i++) {
        Bucket* b = buckets[i];
        if (b == nullptr)
            continue;
        // delete_first unlinks the node before it is deleted, so the size drops and the loop ends.
        while (b->size() > 0)
            delete b->delete_first();
    }
    element_count = 0;
    for (size_t i = 0; i < buckets.size(); i++) {
        delete buckets[i];
        buckets[i] = nullptr;
    }
    // The loop above already freed this bucket through its slot; deleting it here would free it
    // twice.
    last_bucket = nullptr;
    release_lib();
}
