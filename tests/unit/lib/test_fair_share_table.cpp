// The fair-share hash table: construction, destruction traces, growth, merging, decay, routing
// and the spool database behind the process-wide table.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <map>

#include <algorithm>
#include <mutex>
#include <string>

#include "fair_share_hashtable.h"
#include "qvapi/base/printer.h"
#include "qvapi/base/printer_obj.h"
#include "qvapi/fair_share.h"
#include "qvapi/job_queue.h"
#include "qvapi/xdr_stream.h"
#include "qvtest/capture_printer.h"
#include "qvtest/temp_tree.h"

namespace {

using Capture = qvtest::CapturePrinter;

// Checks the fair-share table through its methods and its members, from an empty table to a spool
// file that outlives its process. Records go in through add(), which holds the write lock around
// do_insert, or through do_add from a second table, and come back with do_find. The spool tests
// build a new table on the same file, so what it finds has travelled through the spool. The
// interval, the on flag and the default printer are process-wide, so SetUp saves the first two,
// and TearDown restores them and drops the printer.
class FairShareTable : public ::testing::Test {
protected:
    void SetUp() override {
        saved_interval = FairShare::fair_share_interval;
        saved_on = FairShare::isOn;
    }
    void TearDown() override {
        Printer::setDefPrinter(nullptr);
        FairShare::fair_share_interval = saved_interval;
        FairShare::isOn = saved_on;
    }
    void use(qv_mask_t mask) {
        // The fixture keeps a plain pointer to the sink for out(), while the Printer built around
        // it does the writing. Nothing here deletes either of them.
        sink = new Capture(nullptr, true);   // without the "MM/DD HH:MM:SS " header
        Printer::setDefPrinter(new Printer(sink, mask | D_NOHEADER));
    }
    std::string out() {
        return sink->text();
    }
    // The record is allocated here and handed over; the table frees it later. The lock is taken
    // and released for each record, so callers use this on a table whose lock they do not hold
    // themselves.
    static void add(FairShareHashtable& t, const char* key, int shares, double cpu, long long stamp) {
        t.lock_for_write("test");
        t.do_insert(key, new FairShareData(key, shares, cpu, stamp), "test");
        t.release_lock("test");
    }
    // A null slot is a bucket not allocated yet, so this separates slots from real buckets: a new
    // table has 19 slots but 1 bucket.
    static int allocated_buckets(const FairShareHashtable& t) {
        return static_cast<int>(std::count_if(t.buckets.begin(), t.buckets.end(),
                                              [](FairShareHashtable::Bucket* b) { return b != nullptr; }));
    }

    // Null until use() runs, so a test must call use() before out().
    Capture* sink = nullptr;
    int saved_interval = 0;
    bool saved_on = false;
};

// A null name falls back to the default, while an empty one is kept as given. Each table also dies
// inside the loop, so comparing the whole output shows that the destructor prints nothing under
// this mask; its lock lines need D_LOCKING.
TEST_F(FairShareTable, NamesAndCreationTrace) {
    use(D_ALWAYS | D_FAIRSHARE);
    struct Case {
        const char* arg;
        const char* name;
    } cases[] = {{nullptr, "NewTable"}, {"", ""}, {"globalScheddFairShareHashtable", "globalScheddFairShareHashtable"}};
    std::string expected;
    for (const Case& c : cases) {
        FairShareHashtable t(c.arg);
        EXPECT_STREQ(t.name.data(), c.name);
        expected += std::string("FAIRSHARE: FairShareHashtable ") + c.name + " has been created.\n";
    }
    EXPECT_EQ(out(), expected);
}

TEST_F(FairShareTable, NewTableLayout) {
    FairShareHashtable t("x");
    EXPECT_EQ(t.bucket_count(), 19);
    EXPECT_EQ(t.entries(), 0);
    // The threshold is the bucket count times the load factor, cut down to a whole number: 19 *
    // 0.75 = 14.25 gives 14.
    EXPECT_EQ(t.growth_threshold, 14);
    EXPECT_FLOAT_EQ(t.max_load_factor, 0.75f);
    // The single allocated bucket is the one in the last slot, which last_bucket points to; the
    // other 18 slots are still null.
    EXPECT_EQ(allocated_buckets(t), 1);
    ASSERT_NE(t.last_bucket, nullptr);
    EXPECT_EQ(t.buckets.back(), t.last_bucket);
    // A value of 1 means the lock is free; a writer takes it down to 0.
    EXPECT_EQ(t.lock.value(), 1);
    // The state stays 0 until readFairShareQueue succeeds, which sets it to 1.
    EXPECT_EQ(t.lib_state, 0);
    EXPECT_FALSE(t.wait_to_be_sent);
}

// A request is rounded up to the next prime in the list: 20 gives 53, while 19 and 743 are in the
// list and stay as they are. A request of 0 gets the smallest entry, and one beyond the largest
// prime is capped at it, so the result can be smaller than the request.
TEST_F(FairShareTable, PrimeList) {
    struct Case {
        unsigned long request, count;
    } cases[] = {{0, 19},          {19, 19},           {20, 53},           {743, 743},
                 {744, 1583},      {394982, 787333},   {4294967291UL, 4294967291UL},
                 {4294967292UL, 4294967291UL}};
    for (const Case& c : cases)
        EXPECT_EQ(FairShareHashtable::bucket_count_for(c.request), c.count) << c.request;
}

TEST_F(FairShareTable, DestructorTracesAndFreesEverything) {
    use(D_ALWAYS | D_LOCKING);
    {
        FairShareHashtable t("tbl");
        // Forty entries pass the thresholds of 14 and then 39, so the destructor has to free a
        // table that has already grown more than once.
        for (int i = 0; i < 40; i++)
            add(t, ("user" + std::to_string(i)).c_str(), 1, i, 100);
        // Each add() has traced its own locking under this mask; those lines are dropped so that
        // the destructor's are compared alone.
        sink->clear();
    }   // ASan reports any node, bucket or record left behind
    // The first line shows the value before the lock is taken (1), and the last one the value
    // before it is given back (0).
    EXPECT_EQ(out(),
              "FAIRSHARE: tbl Destructor: Attempting to lock FairShareHashtable tbl for write, value = 1\n"
              "FAIRSHARE: tbl Destructor: Got FairShareHashtable write lock, value = 0\n"
              "FAIRSHARE: tbl Destructor: Releasing lock on FairShareHashtable tbl , value = 0\n");
}

TEST_F(FairShareTable, GrowthKeepsEveryEntryAndTheLastBucket) {
    FairShareHashtable t("g");
    // Fourteen entries reach the threshold without passing it, so the table must still have 19
    // buckets after this loop.
    for (int i = 0; i < 14; i++)
        add(t, ("k" + std::to_string(i)).c_str(), i, i, 0);
    EXPECT_EQ(t.bucket_count(), 19);
    add(t, "k14", 14, 14, 0);   // passes the threshold of 14
    EXPECT_EQ(t.bucket_count(), 53);
    // 53 * 0.75 = 39.75, again cut down rather than rounded, gives 39.
    EXPECT_EQ(t.growth_threshold, 39);
    ASSERT_NE(t.last_bucket, nullptr);
    // Growth must keep last_bucket pointing at the final slot of the larger array; a pointer left
    // at the old last slot would fail here.
    EXPECT_EQ(t.buckets.back(), t.last_bucket);
    // The first 15 keys are already present and are replaced, so this adds 185 new ones and the
    // count ends at 200, not 215.
    for (int i = 0; i < 200; i++)
        add(t, ("k" + std::to_string(i)).c_str(), i, i, 0);
    EXPECT_EQ(t.entries(), 200);
    // 383 * 0.75 = 287.25, so 200 entries fit without another growth step.
    EXPECT_EQ(t.bucket_count(), 383);
    // Entries move to other buckets when the count changes, so each key is looked up again and its
    // shares tell whether the right record came back.
    for (int i = 0; i < 200; i++) {
        FairShareData* d = t.do_find(("k" + std::to_string(i)).c_str());
        ASSERT_NE(d, nullptr) << i;
        EXPECT_EQ(d->shares, i);
    }
    // Replacing a key keeps the count.
    add(t, "k3", 99, 0, 0);
    EXPECT_EQ(t.entries(), 200);
    EXPECT_EQ(t.do_find("k3")->shares, 99);
    // The result is the number of records removed, so removing the same key again gives 0 and
    // leaves the count alone.
    EXPECT_EQ(t.do_remove("k3", "test"), 1);
    EXPECT_EQ(t.do_remove("k3", "test"), 0);
    EXPECT_EQ(t.entries(), 199);
    EXPECT_EQ(t.do_find("k3"), nullptr);
}

TEST_F(FairShareTable, MergeAddsUsageAndCopiesNewEntries) {
    FairShare::fair_share_interval = 1;
    FairShareHashtable global("global");
    FairShareHashtable step("step");
    add(global, "alice", 10, 100.0, 7200);
    add(global, "bob", 5, 20.0, 7200);
    add(step, "alice", 12, 30.0, 7200);
    add(step, "carol", 1, 5.0, 3600);
    global.lock_for_write("test");
    // do_add is called with the write lock of the receiving table held. Its result counts the
    // entries taken from the source, here one merged and one new, not the size of the table
    // afterwards.
    EXPECT_EQ(global.do_add(&step, "test"), 2);
    global.release_lock("test");

    EXPECT_EQ(global.entries(), 3);
    // Both figures carry the same time stamp, so they add without decay: 100 + 30 = 130. The
    // shares are not added; the incoming 12 replaces the 10.
    EXPECT_DOUBLE_EQ(global.do_find("alice")->used_cpu, 130.0);
    EXPECT_EQ(global.do_find("alice")->shares, 12);
    EXPECT_DOUBLE_EQ(global.do_find("bob")->used_cpu, 20.0);
    ASSERT_NE(global.do_find("carol"), nullptr);
    EXPECT_NE(global.do_find("carol"), step.do_find("carol"));   // a copy, not the record
    // The source table keeps its own entries, which is why carol has to be a separate record: both
    // tables free what they hold.
    EXPECT_EQ(step.entries(), 2);

    // Figures of different ages meet at the later time stamp: 100 an hour old is 50.
    FairShareHashtable older("older");
    add(older, "alice", 12, 100.0, 3600);
    global.lock_for_write("test");
    global.do_add(&older, "test");
    global.release_lock("test");
    // The 100 from one hour earlier halves to 50 before it joins the 130 already there, giving
    // 180, and the stamp stays at the later 7200.
    EXPECT_DOUBLE_EQ(global.do_find("alice")->used_cpu, 180.0);
    EXPECT_EQ(global.do_find("alice")->time_stamp, 7200);
}

// Usage halves once per interval, counted in hours, and also by fractions of one: an hour at
// interval 2 is half a step, so 100 is divided by the square root of 2. Two hours at interval 1
// are two steps, 100 to 50 to 25. With interval 0 the figure stays but the stamp still moves on;
// with an earlier time neither changes.
TEST_F(FairShareTable, UpdateAllDecays) {
    struct Case {
        int interval;
        long long now;
        double cpu;
        long long stamp;
    } cases[] = {
        {1, 3600 + 1000, 50.0, 4600},   // one interval: half
        {2, 3600 + 1000, 100.0 / 1.4142135623730951, 4600},
        {1, 7200 + 1000, 25.0, 8200},
        {0, 7200 + 1000, 100.0, 8200},  // no interval: no decay
        {1, 500, 100.0, 1000},          // earlier time: nothing changes
    };
    for (const Case& c : cases) {
        FairShare::fair_share_interval = c.interval;
        // A new table for each case, so that the decay of one does not carry into the next.
        FairShareHashtable t("u");
        add(t, "alice", 1, 100.0, 1000);
        // The result is 1 even in the cases where no figure changes. Unlike do_add, update_all is
        // called here without the write lock held.
        EXPECT_EQ(t.update_all("test", c.now), 1);
        EXPECT_NEAR(t.do_find("alice")->used_cpu, c.cpu, 1e-9) << c.interval << " " << c.now;
        EXPECT_EQ(t.do_find("alice")->time_stamp, c.stamp);
    }
    // Time 0 means now.
    FairShareHashtable t("now");
    add(t, "x", 1, 1.0, 1000);
    EXPECT_EQ(t.update_all("test", 0), 1);
    // Taken literally, 0 would be earlier than 1000 and leave the stamp as it was. A stamp above
    // 1000000000 seconds, a moment in 2001, shows that the clock was read.
    EXPECT_GT(t.do_find("x")->time_stamp, 1000000000LL);
}

// The same route method writes or reads, depending on the stream it is given. Thirty entries also
// make the receiving table grow while it reads.
TEST_F(FairShareTable, RouteRoundTrip) {
    FairShareHashtable src("src");
    for (int i = 0; i < 30; i++)
        add(src, ("u" + std::to_string(i)).c_str(), i, i * 1.5, 1000 + i);
    QvMemoryStream out;
    ASSERT_TRUE(src.route(out));
    // The record has to be ended before data() and size() are used, so that the bytes handed to
    // the reader form a complete record.
    ASSERT_TRUE(out.endofrecord(TRUE));

    QvMemoryStream in(out.data(), out.size());
    FairShareHashtable dst("dst");
    // Routing replaces an entry with the same key and does not merge it: u0 must come back with 0
    // shares and 0 CPU, not 77.
    add(dst, "u0", 77, 77.0, 77);   // replaced by the routed record
    ASSERT_TRUE(dst.route(in, "test"));
    EXPECT_EQ(dst.entries(), 30);
    for (int i = 0; i < 30; i++) {
        FairShareData* d = dst.do_find(("u" + std::to_string(i)).c_str());
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->shares, i);
        EXPECT_DOUBLE_EQ(d->used_cpu, i * 1.5);
        EXPECT_EQ(d->time_stamp, 1000 + i);
    }

    // An empty table routes as a count of 0.
    FairShareHashtable empty("empty");
    QvMemoryStream out2;
    ASSERT_TRUE(empty.route(out2));
    ASSERT_TRUE(out2.endofrecord(TRUE));
    QvMemoryStream in2(out2.data(), out2.size());
    FairShareHashtable dst2("dst2");
    ASSERT_TRUE(dst2.route(in2));
    EXPECT_EQ(dst2.entries(), 0);
}

// Each stream is put together by hand in the layout the table routes, a count followed by that
// many records, so the count can disagree with what follows. The last two cases have a correct
// count and a record that is well formed apart from its CPU figure, so the values themselves must
// be checked too.
TEST_F(FairShareTable, RouteRejectsBadInput) {
    struct Case {
        const char* what;
        int count;
        int records;
        double cpu;
    } cases[] = {{"negative count", -1, 0, 1.0},
                 {"huge count", 1 << 28, 0, 1.0},
                 {"short of records", 3, 1, 1.0},
                 {"used CPU not a number", 1, 1, std::nan("")},
                 {"infinite used CPU", 1, 1, HUGE_VAL}};
    for (const Case& c : cases) {
        QvMemoryStream out;
        int n = c.count;
        ASSERT_TRUE(out.route(n));
        for (int i = 0; i < c.records; i++) {
            FairShareData d("a", 1, c.cpu, 1);
            ASSERT_TRUE(d.route(out));
        }
        ASSERT_TRUE(out.endofrecord(TRUE));
        QvMemoryStream in(out.data(), out.size());
        FairShareHashtable t("bad");
        EXPECT_FALSE(t.route(in)) << c.what;
    }
}

// The queue wants an error callback; this one discards the message, because the tests judge by
// return values and contents.
void spool_error(void*, const char*) {}

// Four tables follow one another on a single queue, each destroyed before the next is built, so
// the spool is what links them. Each block depends on what the one before it left: two entries,
// then one, then none.
TEST_F(FairShareTable, SpoolBehindTheTable) {
    qvtest::TempTree tree("fairshare");
    std::string path = tree.sub("fair_share_queue");
    FairShareQueue* queue = new FairShareQueue(path.c_str(), O_RDWR | O_CREAT, 0660, &spool_error, nullptr);

    {
        FairShareHashtable t("globalScheddFairShareHashtable");
        EXPECT_FALSE(t.readFairShareQueue());   // no queue given yet
        FairShareQueue* none = nullptr;
        // The table is given the address of the pointer, not the queue itself, so it sees whatever
        // the pointer holds at the time of the call.
        t.setFairShareQueue(&none);
        EXPECT_FALSE(t.readFairShareQueue());   // the daemon's pointer is still null

        t.setFairShareQueue(&queue);
        EXPECT_TRUE(t.readFairShareQueue());    // empty spool
        EXPECT_EQ(t.lib_state, 1);
        FairShareHashtable step("step");
        add(step, "alice", 3, 10.0, 100);
        add(step, "bob", 4, 20.0, 100);
        t.lock_for_write("test");
        // No separate save follows: do_add writes the entries to the spool as well, which the next
        // table proves by reading them.
        EXPECT_EQ(t.do_add(&step, "test"), 2);
        t.release_lock("test");
    }
    {
        FairShareHashtable t("globalScheddFairShareHashtable");
        t.setFairShareQueue(&queue);
        ASSERT_TRUE(t.readFairShareQueue());
        EXPECT_EQ(t.entries(), 2);
        ASSERT_NE(t.do_find("bob"), nullptr);
        EXPECT_DOUBLE_EQ(t.do_find("bob")->used_cpu, 20.0);
        EXPECT_EQ(t.do_find("bob")->shares, 4);

        t.lock_for_write("test");
        // The removal must reach the spool too, or the next table would read alice back and count
        // 2.
        EXPECT_EQ(t.do_remove("alice", "test"), 1);
        t.release_lock("test");
    }
    {
        FairShareHashtable t("globalScheddFairShareHashtable");
        t.setFairShareQueue(&queue);
        ASSERT_TRUE(t.readFairShareQueue());
        EXPECT_EQ(t.entries(), 1);

        // A restore order with an empty table leaves table and spool empty.
        FairShareHashtable restore("restore");
        t.lock_for_write("test");
        // Here 0 means success, whereas do_add returns a count and gives 0 because the source has
        // no entries.
        EXPECT_EQ(t.do_clear_db("test"), 0);
        EXPECT_EQ(t.do_add(&restore, "test"), 0);
        t.release_lock("test");
        EXPECT_EQ(t.entries(), 0);
    }
    {
        FairShareHashtable t("globalScheddFairShareHashtable");
        t.setFairShareQueue(&queue);
        ASSERT_TRUE(t.readFairShareQueue());
        EXPECT_EQ(t.entries(), 0);
    }
    // The queue belongs to the test, not to the tables, and goes last because they refer to it
    // through the pointer.
    delete queue;
}

TEST_F(FairShareTable, PrintData) {
    use(D_ALWAYS | D_FAIRSHARE);
    FairShare::isOn = true;
    FairShare::fair_share_interval = 24;
    FairShare::printData("Schedd::config");
    EXPECT_EQ(out(), "FAIRSHARE: Schedd::config: Fair Share Scheduling is on, FAIR_SHARE_INTERVAL = 24 hours.\n");
    EXPECT_STREQ(FairShare::fair_share_orders[0], "FAIR_SHARE_RESET");
    EXPECT_STREQ(FairShare::fair_share_orders[1], "FAIR_SHARE_RESTORE");
}

TEST_F(FairShareTable, RecordBodies) {
    // The stamp does not fit in 32 bits, so a body that narrowed it would fail below. 12.25 is
    // exact in binary, so the comparison does not rest on rounding.
    FairShareData d("group_staff", 7, 12.25, 1234567890123LL);
    std::string body = d.encode_body();
    FairShareData back;
    ASSERT_TRUE(back.decode_body(body));
    EXPECT_STREQ(back.name.data(), "group_staff");
    EXPECT_EQ(back.shares, 7);
    EXPECT_DOUBLE_EQ(back.used_cpu, 12.25);
    EXPECT_EQ(back.time_stamp, 1234567890123LL);
    EXPECT_FALSE(back.decode_body(""));
    // A body cut short by 6 bytes must be refused as a whole, not decoded as far as it goes.
    EXPECT_FALSE(back.decode_body(body.substr(0, body.size() - 6)));
}

// What the spool behind the table holds, by key: "shares/used CPU/time stamp".
std::map<std::string, std::string> spoolOf(const std::string& path)
{
    std::map<std::string, std::string> out;
    // Opens the file afresh, so callers first delete their own queue or wait for the process that
    // held one. With O_CREAT a file that does not exist reads as an empty map.
    FairShareQueue* q = new FairShareQueue(path.c_str(), O_RDWR | O_CREAT, 0660, &spool_error, nullptr);
    {
        // The inner block ends the table's life before the queue it refers to is deleted.
        FairShareHashtable t("reader");
        t.setFairShareQueue(&q);
        EXPECT_TRUE(t.readFairShareQueue());
        for (const string& k : t.keys()) {
            FairShareData* d = t.do_find(k);
            out[k.data()] = std::to_string(d->shares) + "/" + std::to_string(d->used_cpu) + "/" +
                            std::to_string(d->time_stamp);
        }
    }
    delete q;
    return out;
}

// Uses the same text form as spoolOf, with six decimals from std::to_string, so the two maps can
// be compared directly.
std::map<std::string, std::string> tableOf(FairShareHashtable& t)
{
    std::map<std::string, std::string> out;
    for (const string& k : t.keys()) {
        FairShareData* d = t.do_find(k);
        out[k.data()] = std::to_string(d->shares) + "/" + std::to_string(d->used_cpu) + "/" +
                        std::to_string(d->time_stamp);
    }
    return out;
}

// When the spool refuses a write, the table keeps exactly what the spool holds: a merge
// whose entry was refused keeps the old figures, and a clear that stopped half way leaves
// the entries the spool still has.
TEST_F(FairShareTable, SpoolRefusalsLeaveTableAndSpoolAlike) {
#ifndef QV_TEST_PATHS
    GTEST_SKIP() << "the spool fault injector is compiled only into test builds (QV_TEST_PATHS)";
#else
    FairShare::fair_share_interval = 1;
    qvtest::TempTree tree("fairshare-refusals");
    std::string path = tree.sub("fair_share_queue");
    {
        FairShareQueue* q = new FairShareQueue(path.c_str(), O_RDWR | O_CREAT, 0660, &spool_error, nullptr);
        // q is declared before t and so outlives it, which matters because t keeps the address of
        // q.
        FairShareHashtable t("globalScheddFairShareHashtable");
        t.setFairShareQueue(&q);
        ASSERT_TRUE(t.readFairShareQueue());
        FairShareHashtable first("first");
        add(first, "alice", 1, 10.0, 3600);
        add(first, "bob", 1, 10.0, 3600);
        add(first, "carol", 1, 10.0, 3600);
        t.lock_for_write("test");
        ASSERT_EQ(t.do_add(&first, "test"), 3);

        // Three merges, the spool takes one.
        FairShareHashtable more("more");
        add(more, "alice", 2, 5.0, 3600);
        add(more, "bob", 2, 5.0, 3600);
        add(more, "dave", 2, 5.0, 3600);
        // One write is let through and the next is refused; -1 turns the injection off again.
        q->testFailAfter(1);
        EXPECT_EQ(t.do_add(&more, "test"), -1);
        q->testFailAfter(-1);
        t.release_lock("test");
        delete q;
        // The table still holds the address of q and lives on to the end of the block, so q must
        // not keep pointing at the deleted queue.
        q = nullptr;
        std::map<std::string, std::string> now = tableOf(t);
        EXPECT_EQ(now, spoolOf(path));
        // Which merge succeeds depends on the order in which the table walks its entries, so any
        // of the three is accepted. If it was dave, the size is 4 and 4 - 3 = 1; if it was alice,
        // the size adds 0 and her text, now 2/15.000000/3600, adds 1.
        int changed = static_cast<int>(now.size()) - 3;
        for (const char* k : {"alice", "bob"})
            changed += now[k] != "1/10.000000/3600";
        EXPECT_EQ(changed, 1) << "one of the three merges went through";
    }
    {
        FairShareQueue* q = new FairShareQueue(path.c_str(), O_RDWR | O_CREAT, 0660, &spool_error, nullptr);
        FairShareHashtable t("globalScheddFairShareHashtable");
        t.setFairShareQueue(&q);
        ASSERT_TRUE(t.readFairShareQueue());
        // Read rather than written as a constant: it is 4 if dave got in above, otherwise 3.
        int before = t.entries();
        // The clear removes one entry, then the spool fails.
        t.lock_for_write("test");
        q->testFailAfter(1);
        EXPECT_EQ(t.do_clear_db("test"), -1);
        q->testFailAfter(-1);
        t.release_lock("test");
        delete q;
        q = nullptr;
        EXPECT_EQ(tableOf(t), spoolOf(path));
        EXPECT_EQ(t.entries(), before - 1);
    }
#endif
}

// Merges, decay and clears are on disk when the call returns: a process that ends without
// closing the spool leaves them for the next one.
TEST_F(FairShareTable, ChangesOutliveAProcessThatDies) {
    FairShare::fair_share_interval = 1;
    qvtest::TempTree tree("fairshare-crash");
    std::string path = tree.sub("fair_share_queue");
    // Runs one change in a child process, which opens the spool, loads a table and applies the
    // change. The child's memory is lost when it exits, so the parent can see the result through
    // the file alone. The exit status tells a failed load (1) from a completed change (0).
    auto dieAfter = [&](const std::function<void(FairShareHashtable&)>& change) {
        pid_t p = fork();
        if (p == 0) {
            FairShareQueue* q = new FairShareQueue(path.c_str(), O_RDWR | O_CREAT, 0660, &spool_error, nullptr);
            FairShareHashtable* t = new FairShareHashtable("globalScheddFairShareHashtable");
            t->setFairShareQueue(&q);
            if (!t->readFairShareQueue())
                _exit(1);
            change(*t);
            // _exit runs no destructors and no exit handlers, so data still waiting to be written
            // at close would be lost and show up as a difference.
            _exit(0);   // nothing closed, nothing freed
        }
        int st = 0;
        ASSERT_EQ(waitpid(p, &st, 0), p);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    };
    auto merge = [](FairShareHashtable& t, double cpu, long long stamp) {
        FairShareHashtable s("step");
        add(s, "alice", 1, cpu, stamp);
        t.lock_for_write("test");
        t.do_add(&s, "test");
        t.release_lock("test");
    };
    // The cases form a chain on one file, so their order matters: 100 at 3600 decays to 50 at
    // 7200, a merge of 50 with the same stamp brings it back to 100, and the clear empties it.
    struct Case {
        const char* what;
        std::function<void(FairShareHashtable&)> change;
        std::map<std::string, std::string> after;
    } cases[] = {
        {"a merge", [&](FairShareHashtable& t) { merge(t, 100.0, 3600); }, {{"alice", "1/100.000000/3600"}}},
        {"decay by an hour", [](FairShareHashtable& t) { t.update_all("test", 7200); }, {{"alice", "1/50.000000/7200"}}},
        {"a merge of the same age", [&](FairShareHashtable& t) { merge(t, 50.0, 7200); },
         {{"alice", "1/100.000000/7200"}}},
        {"a clear",
         [](FairShareHashtable& t) {
             t.lock_for_write("test");
             t.do_clear_db("test");
             t.release_lock("test");
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A failed ASSERT inside the lambda returns from the lambda alone; this wrapper makes it
        // end the test as well.
        ASSERT_NO_FATAL_FAILURE(dieAfter(c.change));
        EXPECT_EQ(spoolOf(path), c.after);
    }
}

}  // namespace
