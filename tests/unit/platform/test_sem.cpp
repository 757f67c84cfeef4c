// Reader/writer semaphore: sharing, exclusion, promotion, release from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qvapi/sem_internal.h"
#include "qvapi/thread.h"

namespace {

// Returns true as soon as pred holds, or pred's last answer once the limit has passed. The steady
// clock keeps the limit unaffected by changes to the system time.
bool poll_until(const std::function<bool()>& pred, int limit_ms = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!pred()) {
        // Asks once more at the deadline, because the condition may have come true while this
        // thread was asleep or not scheduled.
        if (std::chrono::steady_clock::now() > end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

struct StateCase {
    const char* name;
    std::function<void(SemInternal&)> act;
    const char* state;
    int value;
    int shared;
};

TEST(SemInternal, StateTextValueAndSharedCount) {
    // Readers do not use up the value: two reads leave it at 1 with a shared count of 2, while a
    // writer takes it to 0 with no shares. Promotion moves from the first form to the second, and
    // demote() goes back, leaving one share.
    const StateCase cases[] = {
        {"fresh lock", [](SemInternal&) {}, "Unlocked", 1, 0},
        {"write held", [](SemInternal& s) { s.p(); }, "Locked Exclusive", 0, 0},
        {"read held twice", [](SemInternal& s) { s.pr(); s.pr(); }, "Shared Lock", 1, 2},
        {"read then release", [](SemInternal& s) { s.pr(); s.v(); }, "Unlocked", 1, 0},
        {"write then release", [](SemInternal& s) { s.p(); s.v(); }, "Unlocked", 1, 0},
        {"release of nothing adds no room", [](SemInternal& s) { s.v(); s.v(); }, "Unlocked", 1, 0},
        {"write then demote", [](SemInternal& s) { s.p(); s.demote(); }, "Shared Lock", 1, 1},
        {"promotable read promoted", [](SemInternal& s) { s.pr_promote(); s.promote(); },
         "Locked Exclusive", 0, 0},
        {"plain read promoted", [](SemInternal& s) { s.pr(); s.promote(); }, "Locked Exclusive", 0, 0},
    };
    for (const auto& c : cases) {
        // Several rows end with the lock still held, so each gets a new one.
        SemInternal s(1, 0);
        c.act(s);
        EXPECT_STREQ(c.state, s.state()) << c.name;
        EXPECT_EQ(c.value, s.value()) << c.name;
        EXPECT_EQ(c.shared, s.reader_count()) << c.name;
    }
}

TEST(SemInternal, ReleaseOfUnheldLockNeverLetsTwoWritersIn) {
    SemInternal s(1, 0);
    s.v();                        // a release by someone holding nothing
    // Had the stray release raised the value to 2, both tries would succeed. It stays at 1, so the
    // first takes it to 0 and the second fails.
    EXPECT_EQ(1, s.try_p());
    EXPECT_EQ(0, s.try_p());      // still one writer at most
    s.v();
}

TEST(SemInternal, ManyReadersHoldAtOnce) {
    SemInternal s(1, 0);
    const int n = 8;
    std::atomic<int> inside{0};
    std::atomic<int> go{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < n; ++i)
        ts.emplace_back([&] {
            s.pr();
            ++inside;
            while (!go.load()) std::this_thread::yield();
            s.v();
        });
    // All readers must be inside together: a lock that serialised them would stop at one.
    EXPECT_TRUE(poll_until([&] { return inside.load() == n; }));
    EXPECT_EQ(n, s.reader_count());
    go = 1;
    for (auto& t : ts) t.join();
    EXPECT_EQ(0, s.reader_count());
    EXPECT_STREQ("Unlocked", s.state());
}

TEST(SemInternal, WriterWaitsWhileReadersHold) {
    SemInternal s(1, 0);
    s.pr();
    std::atomic<int> got{0};
    std::thread w([&] {
        s.p();
        got = 1;
        s.v();
    });
    // Waits until the writer is queued. Without this, got could be 0 merely because the thread had
    // not started yet.
    ASSERT_TRUE(poll_until([&] { return s.waiters() == 1; }));
    EXPECT_EQ(0, got.load());
    EXPECT_EQ(0, s.try_p());
    // The share belongs to this thread, so this thread has to release it; only then can the
    // writer's p() return and the join finish.
    s.v();
    w.join();
    EXPECT_EQ(1, got.load());
}

TEST(SemInternal, ReaderWaitsWhileWriterHolds) {
    SemInternal s(1, 0);
    s.p();
    std::atomic<int> got{0};
    std::thread r([&] {
        s.pr();
        got = 1;
        s.v();
    });
    // Blocked readers count in waiters() just as writers do, so this shows that the reader has
    // reached pr() and is held there.
    ASSERT_TRUE(poll_until([&] { return s.waiters() == 1; }));
    EXPECT_EQ(0, got.load());
    s.v();
    r.join();
    EXPECT_EQ(1, got.load());
}

TEST(SemInternal, SemaphoreMadeWithZeroIsReleasedByAnotherThread) {
    // Made with 0, the lock starts out taken though no thread holds it. A release from any thread
    // then adds the missing unit, unlike a release at value 1, which adds nothing.
    SemInternal s(0, 0);
    EXPECT_EQ(0, s.try_p());
    std::thread poster([&] {
        // Releases only once the main thread is blocked, so the test covers waking a waiter and
        // not just finding a unit already there.
        poll_until([&] { return s.waiters() == 1; });
        s.v();
    });
    s.p();   // returns only after the other thread's release
    poster.join();
    // The one unit released was used up by p(), which brings the value back to 0.
    EXPECT_EQ(0, s.value());
}

TEST(SemInternal, ShareReleasedOnBehalfOfItsThread) {
    SemInternal s(1, 0);
    std::atomic<Thread*> holder{nullptr};
    std::thread t([&] {
        s.pr();
        // The thread ends without releasing its share. The pointer kept here is what lets another
        // thread name the holder later.
        holder = Thread::self();
    });
    t.join();
    ASSERT_NE(nullptr, holder.load());
    EXPECT_EQ(1, s.reader_count());
    // A plain release by this thread (which holds nothing) must not take the other's share.
    s.v();
    EXPECT_EQ(1, s.reader_count());
    // Given a holder, v() drops that thread's share instead of the caller's, and the writer's try
    // below can then succeed.
    s.v(holder.load());
    EXPECT_EQ(0, s.reader_count());
    EXPECT_EQ(1, s.try_p());
}

TEST(SemInternal, AtomicPromotionExcludesWritersAndReaders) {
    SemInternal s(1, 0);
    // Sets the order between threads: 1 means the promoter has its promotable share, 2 that this
    // thread has joined as a reader, 3 that the promotion is complete.
    std::atomic<int> step{0};
    std::atomic<int> late_reader{0};
    std::atomic<int> writer_in{0};
    std::thread promoter([&] {
        s.pr_promote();
        step = 1;
        // The second reader must be in before promote() is called, or the promotion would have
        // nobody to wait for.
        poll_until([&] { return step.load() == 2; });
        s.promote();                    // waits for the other reader
        step = 3;
        EXPECT_EQ(0, late_reader.load());
        EXPECT_EQ(0, writer_in.load());
        s.demote();                     // readers may enter, writers not
        // Staying in the demoted share until the late reader has entered proves that demote()
        // admits readers, while the writer is still kept out by that share.
        poll_until([&] { return late_reader.load() == 1; });
        EXPECT_EQ(0, writer_in.load());
        s.v();
    });
    ASSERT_TRUE(poll_until([&] { return step.load() == 1; }));
    s.pr();                             // this thread: a plain reader
    step = 2;
    ASSERT_TRUE(poll_until([&] { return s.waiters() == 1; }));   // promote() waits
    EXPECT_STREQ("Promotion Pending", s.state());
    // Started only once the promotion is pending. The lock is still merely shared at this point,
    // yet a new reader must queue and not join the plain reader.
    std::thread reader([&] {
        s.pr();
        late_reader = 1;
        s.v();
    });
    std::thread writer([&] {
        // Keeps the writer away from the lock until the promotion is done, so that the count of
        // two waiters below means the promoter and the late reader.
        poll_until([&] { return step.load() == 3; });
        s.p();
        writer_in = 1;
        s.v();
    });
    ASSERT_TRUE(poll_until([&] { return s.waiters() == 2; }));   // promoter and late reader
    EXPECT_EQ(0, late_reader.load());
    s.v();                              // the plain reader leaves: promotion goes ahead
    promoter.join();
    reader.join();
    writer.join();
    EXPECT_EQ(1, writer_in.load());
    EXPECT_STREQ("Unlocked", s.state());
}

TEST(SemInternal, StressFindsNoOverlap) {
    SemInternal s(1, 0);
    std::atomic<int> writers{0};
    std::atomic<int> readers{0};
    std::atomic<int> violations{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 3000; ++i) {
                // Of every five rounds one writes, one promotes and demotes, and three only read.
                // Adding t shifts the threads against each other: in round 2, thread 3 writes (5 %
                // 5 is 0) while thread 0 reads.
                int kind = (i + t) % 5;
                if (kind == 0) {
                    s.p();
                    // The counters are changed only while the lock is held, so a second writer or
                    // a reader seen here means that two holders overlapped.
                    if (++writers != 1 || readers.load() != 0) ++violations;
                    --writers;
                    s.v();
                } else if (kind == 1) {
                    s.pr_promote();
                    ++readers;
                    if (writers.load() != 0) ++violations;
                    // The thread takes back its own reader mark before promoting; otherwise the
                    // check after promote() would count the thread itself as an overlap. The
                    // writer mark is likewise dropped before demote().
                    --readers;
                    s.promote();
                    if (++writers != 1 || readers.load() != 0) ++violations;
                    --writers;
                    s.demote();
                    ++readers;
                    if (writers.load() != 0) ++violations;
                    --readers;
                    s.v();
                } else {
                    s.pr();
                    ++readers;
                    if (writers.load() != 0) ++violations;
                    --readers;
                    s.v();
                }
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(0, violations.load());
    EXPECT_STREQ("Unlocked", s.state());
    // A value of 1 with no readers shows that each acquire was matched by its release over all
    // 24000 rounds.
    EXPECT_EQ(1, s.value());
    EXPECT_EQ(0, s.reader_count());
}

TEST(SemaphoreConfig, IsOneProcessLockNamedConfiguration) {
    EXPECT_STREQ("Configuration", SemaphoreConfig::name());
    EXPECT_EQ(SemaphoreConfig::implementation(), SemaphoreConfig::implementation());
    SemaphoreConfig::pr();
    EXPECT_EQ(1, SemaphoreConfig::reader_count());
    // The read lock was taken through the static call and is tested through the pointer, which
    // shows that both act on the same lock.
    EXPECT_EQ(0, SemaphoreConfig::implementation()->try_p());
    SemaphoreConfig::v();
    SemaphoreConfig::p();
    EXPECT_STREQ("Locked Exclusive", SemaphoreConfig::state());
    // The lock is shared by the whole process, so one left held here could block later tests in
    // the same program.
    SemaphoreConfig::v();
}

}  // namespace
