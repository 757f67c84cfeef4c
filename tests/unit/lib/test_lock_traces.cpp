// Trace lines of the named locks, Semaphore forwarding, and the small managers.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "event.h"
#include "interval_timer.h"
#include "process_mgr.h"
#include "qvapi/base/printer.h"
#include "qvtest/capture_printer.h"
#include "semaphore.h"
#include "timer_mgr.h"

namespace {

// Checks the exact trace text of named locks and the state changes behind it, then the semaphore
// operations and the small timer and process classes. A test installs a capturing printer with
// use(), works a lock through Holder, the lock functions or a timer, and compares out() with the
// expected lines. The printer is process-wide, so TearDown detaches it. The Semaphore and process
// tests need no printer and check values and return codes instead.
class LockTraces : public ::testing::Test {
protected:
    void use(qv_mask_t mask) {
        sink = new qvtest::CapturePrinter;
        printer = new Printer(sink, mask);
        Printer::setDefPrinter(printer);
    }
    void TearDown() override { Printer::setDefPrinter(nullptr); }
    std::string out() {
        // Each line starts with the log header "MM/DD HH:MM:SS ".
        return std::regex_replace(sink->text(), std::regex("(^|\n)[0-9]{2}/[0-9]{2} [0-9:]{8} "), "$1");
    }
    qvtest::CapturePrinter* sink = nullptr;
    Printer* printer = nullptr;
};

// The lock macros put the signature of the enclosing function into the trace, so the names and
// return types of these methods are part of the expected text.
struct Holder {
    Semaphore lock{1, 0, 0};
    void write_it() { QV_WRITE_LOCK(lock, "holder lock"); }
    void read_it() { QV_READ_LOCK(lock, "holder lock"); }
    void release_it() { QV_RELEASE_LOCK(lock, "holder lock"); }
};

// The attempt and release lines show the state before the operation, the "Got" lines the state
// after it. With two readers the first release therefore reports 2 shared locks and the second 1.
// The {anonymous} spelling is how GCC prints an unnamed namespace.
TEST_F(LockTraces, ExactLinesWithTheHoldersSignature) {
    use(D_ALWAYS | D_LOCKING);
    Holder h;
    h.write_it();
    h.release_it();
    h.read_it();
    h.read_it();
    h.release_it();
    h.release_it();
    const std::string w = "void {anonymous}::Holder::write_it()";
    const std::string r = "void {anonymous}::Holder::read_it()";
    const std::string u = "void {anonymous}::Holder::release_it()";
    std::string expect =
        "LOCK: (" + w + ") Attempting to lock holder lock for write.  Current state is Unlocked, 0 shared locks\n" +
        w + " : Got holder lock write lock.  state = Locked Exclusive, 0 shared locks\n" +
        "LOCK: (" + u + ") Releasing lock on holder lock.  state = Locked Exclusive, 0 shared locks\n" +
        "LOCK: (" + r + ") Attempting to lock holder lock for read.  Current state is Unlocked, 0 shared locks\n" +
        r + " : Got holder lock read lock.  state = Shared Lock, 1 shared locks\n" +
        "LOCK: (" + r + ") Attempting to lock holder lock for read.  Current state is Shared Lock, 1 shared locks\n" +
        r + " : Got holder lock read lock.  state = Shared Lock, 2 shared locks\n" +
        "LOCK: (" + u + ") Releasing lock on holder lock.  state = Shared Lock, 2 shared locks\n" +
        "LOCK: (" + u + ") Releasing lock on holder lock.  state = Shared Lock, 1 shared locks\n";
    EXPECT_EQ(expect, out());
    EXPECT_STREQ("Unlocked", h.lock.state());
}

TEST_F(LockTraces, ConfigurationLockTraces) {
    use(D_ALWAYS | D_LOCKING);
    // Calls the functions behind a named lock directly, with the signature passed as text. The
    // lock is reached without an object and is shared, so it has to be released here for later
    // users to find it unlocked.
    qv_read_lock(SemaphoreConfig::implementation(), "virtual void X::log_trans_start()",
                 SemaphoreConfig::name());
    qv_release_lock(SemaphoreConfig::implementation(), "virtual void X::log_trans_end()",
                    SemaphoreConfig::name());
    EXPECT_EQ(
        "LOCK: (virtual void X::log_trans_start()) Attempting to lock Configuration for read.  Current state is Unlocked, 0 shared locks\n"
        "virtual void X::log_trans_start() : Got Configuration read lock.  state = Shared Lock, 1 shared locks\n"
        "LOCK: (virtual void X::log_trans_end()) Releasing lock on Configuration.  state = Shared Lock, 1 shared locks\n",
        out());
}

// The mask controls the trace alone: the lock must change state in the same way when no line is
// written.
TEST_F(LockTraces, NothingWithoutLockingButTheLockStillWorks) {
    use(D_ALWAYS);
    Holder h;
    h.write_it();
    EXPECT_STREQ("Locked Exclusive", h.lock.state());
    h.release_it();
    EXPECT_STREQ("Unlocked", h.lock.state());
    EXPECT_EQ("", out());
}

// An action without effect, so that the timer's semaphore is all the test observes.
class Quiet : public IntervalTimer {
public:
    void IntervalAction() override {}
};

TEST_F(LockTraces, IntervalTimerPostReadyReleasesItsSemaphore) {
    struct Case {
        qv_mask_t mask;
        const char* line;
    } cases[] = {
        {D_ALWAYS | D_LOCKING,
         "LOCK: (virtual void IntervalTimer::post_ready()) Releasing lock on interval timer synch.  "
         "state = Locked Exclusive, 0 shared locks\n"},
        {D_ALWAYS, ""},
    };
    for (auto& c : cases) {
        use(c.mask);
        Quiet t;
        // The timer starts with its semaphore at 0, that is, already held, which is why the
        // release line reports Locked Exclusive.
        EXPECT_EQ(0, t.synch.value());
        t.post_ready();
        EXPECT_EQ(1, t.synch.value());   // released either way
        EXPECT_EQ(c.line, out());
        // Detaches this pass's printer before the next pass installs its own.
        Printer::setDefPrinter(nullptr);
    }
}

// Counts calls to v() and still performs them, which shows whether another method releases through
// the virtual v() or goes around it.
class CountingSem : public Semaphore {
public:
    CountingSem() : Semaphore(1, 0, 0) {}
    int releases = 0;
    int v() override {
        ++releases;
        return Semaphore::v();
    }
};

TEST(Semaphore, PostReadyReleasesAsVDoes) {
    CountingSem s;
    s.p();
    EXPECT_EQ(0, s.value());
    s.post_ready();
    // p() does not count, so the single release comes from post_ready() reaching the override.
    EXPECT_EQ(1, s.releases);
    EXPECT_EQ(1, s.value());
    // A semaphore created with 0 counts as held from the start, and a release without an earlier
    // p() brings it to 1.
    Semaphore zero(0, 0, 0);
    EXPECT_STREQ("Locked Exclusive", zero.state());
    zero.post_ready();
    EXPECT_EQ(1, zero.value());
}

// The steps build on each other: a read lock is taken and released, then a promotable one is
// raised to exclusive, lowered to shared, and released by naming the thread.
TEST(Semaphore, ForwardsEveryOperation) {
    Semaphore s(1, 0, 0);
    s.pr();
    EXPECT_EQ(1, s.reader_count());
    s.v();
    s.pr_promote();
    s.promote();
    EXPECT_STREQ("Locked Exclusive", s.state());
    s.demote();
    EXPECT_STREQ("Shared Lock", s.state());
    s.v(Thread::self());
    EXPECT_STREQ("Unlocked", s.state());
}

TEST(ProcessMgrInline, InitOnceLockInitsOthersDoNothing) {
    ProcessMgr m;
    EXPECT_EQ(0, m.initialized);
    // The registration count covers the whole process, so the test compares with the value before
    // the first lock() instead of a fixed number.
    int before = Thread::signal_registrations(SIGCHLD);
    m.lock();
    EXPECT_EQ(1, m.initialized);
    // The second lock() comes before any unlock() and must return at once, without registering for
    // SIGCHLD again.
    m.lock();
    m.unlock();
    m.ready();
    EXPECT_EQ(before + 1, Thread::signal_registrations(SIGCHLD));
    EXPECT_EQ(0, m.initial_code());
}

// Without arguments there is nothing to start, so execIt fails, the pid stays -1 and there is no
// child to wait for. The hooks in between must leave that state unchanged.
TEST(ProcessInline, HooksDoNothingAndExecItFailsWithoutArguments) {
    Process p;
    EXPECT_EQ(-1, p.execIt());
    EXPECT_EQ(0, p.initialize());
    p.init_failure();
    p.exec_failure();
    p.terminated();
    EXPECT_EQ(-1, p.pid());
    EXPECT_EQ(-1, p.wait_for_child());
}

}  // namespace
