// The spool queue's journal against crashes: a child process stores, replaces and removes jobs
// through JobQueue and acknowledges each call once it has returned; it is killed with SIGKILL
// in the middle of its work, the files are damaged the way the crash may leave them, and the
// reopened queue must hold exactly what the acknowledged calls left (the call in flight may or
// may not have happened), round after round on the same spool.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "qvapi/job_queue.h"
#include "qvtest/temp_tree.h"

namespace {

constexpr int kKeys = 80;

// Operation i of the child's endless sequence (the same for the parent from the seed).
struct Op {
    int key;
    bool remove;
    std::string body;   // of the job record; each step holds body + its number
};

Op opAt(unsigned seed, long i) {
    std::mt19937 r(seed * 1000003u + static_cast<unsigned>(i));
    Op op;
    op.key = 1 + static_cast<int>(r() % kKeys);
    op.remove = r() % 10 < 3;
    if (!op.remove) op.body = "job " + std::to_string(i) + " " + std::string(40 + r() % 1500, 'a' + static_cast<char>(i % 26));
    return op;
}

// key -> job body after ops [0, n)
std::map<int, std::string> stateAfter(unsigned seed, long n) {
    std::map<int, std::string> s;
    for (long i = 0; i < n; ++i) {
        Op op = opAt(seed, i);
        if (op.remove)
            s.erase(op.key);
        else
            s[op.key] = op.body;
    }
    return s;
}

std::vector<SpoolStepBody> stepsOf(const Op& op) {
    return {{0, op.body + ".0"}, {1, op.body + ".1"}};
}

[[noreturn]] void child(const std::string& queue, unsigned seed, long from, long journalLimit, int ack) {
    try {
        JobQueue q(queue.c_str(), O_RDWR | O_CREAT, 0660, static_cast<JobQueue::ErrorCallback>(nullptr), nullptr);
        if (journalLimit > 0) q.testJournalLimit(journalLimit);
        for (long i = from;; ++i) {
            Op op = opAt(seed, i);
            int rc = op.remove ? q.terminateJob(op.key) : q.storeJob(op.key, op.body, stepsOf(op));
            if (rc != 0) _exit(3);
            char c = 1;
            if (write(ack, &c, 1) != 1) _exit(4);
        }
    } catch (...) {
        _exit(2);
    }
}

off_t sizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// What a crash may leave besides the open marker.
enum class Damage {
    None,
    TornLastBlock,      // the end of gdbm's file overwritten (a bucket being rewritten)
    LostLastBlock,      // the file cut back by two blocks
    TornJournalTail,    // a journal record cut off while being written (never acknowledged)
};

void damage(const std::string& queue, Damage d) {
    const std::string pag = queue + ".pag";
    off_t size = sizeOf(pag);
    ASSERT_GT(size, 16384);
    switch (d) {
    case Damage::None:
        break;
    case Damage::TornLastBlock: {
        int fd = open(pag.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // From the middle of the last but one block on: the last block alone may hold no record.
        std::string junk(6144, '\xa7');
        ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), (size - 1) / 4096 * 4096 - 2048), static_cast<ssize_t>(junk.size()));
        close(fd);
        break;
    }
    case Damage::LostLastBlock:
        ASSERT_EQ(truncate(pag.c_str(), size - 8192), 0);
        break;
    case Damage::TornJournalTail: {
        int fd = open((queue + ".jnl").c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        // length 900, a CRC, then only part of the payload
        const char part[] = "\x00\x00\x03\x84\x12\x34\x56\x78P\x00\x00\x00\x02J1abc";
        ASSERT_EQ(write(fd, part, sizeof part - 1), static_cast<ssize_t>(sizeof part - 1));
        close(fd);
        break;
    }
    }
}

struct Case {
    const char* name;
    Damage damage;
    long journalLimit;   // 0: the default
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"KillOnly", Damage::None, 0},
    {"TornBucket", Damage::TornLastBlock, 0},
    {"LostBlock", Damage::LostLastBlock, 0},
    {"TornJournalRecord", Damage::TornJournalTail, 0},
    {"TornBucketWithSmallJournalBound", Damage::TornLastBlock, 64 * 1024},
};

class SpoolJournalCrash : public ::testing::TestWithParam<Case> {};

TEST_P(SpoolJournalCrash, ReopenedQueueHoldsEveryAcknowledgedRecord) {
    const Case& c = GetParam();
    qvtest::TempTree tree("spool-journal");
    const std::string queue = tree.sub("job_queue");
    const unsigned seed = 7u + static_cast<unsigned>(c.damage) * 31u + static_cast<unsigned>(c.journalLimit);
    std::mt19937 rnd(seed);
    mode_t oldMask = umask(0);
    long done = 0;   // operations acknowledged over every round
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + " after " + std::to_string(done) + " operations");
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(p[0]);
            child(queue, seed, done, c.journalLimit, p[1]);
        }
        close(p[1]);
        // Killed after a random number of acknowledgements, while the next call runs.
        long target = 60 + static_cast<long>(rnd() % 240), acked = 0;
        char buf[256];
        while (acked < target) {
            ssize_t n = read(p[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            ASSERT_GT(n, 0) << "the child ended early";
            acked += n;
        }
        kill(pid, SIGKILL);
        for (;;) {
            ssize_t n = read(p[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            acked += n;
        }
        close(p[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child status " << status;
        ASSERT_NO_FATAL_FAILURE(damage(queue, c.damage));

        std::map<int, std::string> sure = stateAfter(seed, done + acked);
        std::map<int, std::string> maybe = stateAfter(seed, done + acked + 1);
        const int inFlight = opAt(seed, done + acked).key;
        JobQueue q(queue.c_str(), O_RDWR | O_CREAT, 0660, static_cast<JobQueue::ErrorCallback>(nullptr), nullptr);
        for (int key = 1; key <= kKeys; ++key) {
            std::string body;
            int rc = q.fetchJob(key, body);
            ASSERT_TRUE(rc == JobQueue::RECORD_OK || rc == JobQueue::RECORD_MISSING) << "job " << key << ": " << rc;
            auto expect = [&](const std::map<int, std::string>& s) {
                auto it = s.find(key);
                if (it == s.end()) return rc == JobQueue::RECORD_MISSING;
                if (rc != JobQueue::RECORD_OK || body != it->second) return false;
                for (int step = 0; step < 2; ++step) {
                    std::string sb;
                    if (q.fetchStep(key, step, sb) != JobQueue::RECORD_OK || sb != it->second + "." + std::to_string(step))
                        return false;
                }
                return true;
            };
            // The call in flight may have stored some of its records only (steps first).
            auto partly = [&]() {
                auto it = maybe.find(key);
                return it != maybe.end() && rc == JobQueue::RECORD_OK && sure.count(key) != 0 && body == sure[key];
            };
            EXPECT_TRUE(expect(sure) || (key == inFlight && (expect(maybe) || partly())))
                << "job " << key << (rc == JobQueue::RECORD_OK ? " holds " + body.substr(0, 20) : " is missing")
                << " instead of " << (sure.count(key) != 0 ? sure[key].substr(0, 20) : "nothing");
        }
        EXPECT_TRUE(q.damagedCopies().empty()) << "records were lost for good";
        // The journal has the mode of the queue files and stays in proportion to them.
        struct stat ps, js;
        ASSERT_EQ(stat((queue + ".pag").c_str(), &ps), 0);
        ASSERT_EQ(stat((queue + ".jnl").c_str(), &js), 0);
        EXPECT_EQ(js.st_mode & 07777, 0660u);
        EXPECT_EQ(ps.st_mode & 07777, 0660u);
        if (HasFailure()) break;
        // The next round starts from the state after the acknowledged calls and the call in
        // flight, made whole.
        done += acked + 1;
        Op op = opAt(seed, done - 1);
        ASSERT_EQ(op.remove ? q.terminateJob(op.key) : q.storeJob(op.key, op.body, stepsOf(op)), 0);
        // The open wrote the journal again as a snapshot: a few bytes per record.
        EXPECT_LT(js.st_size, 2 * 1024 * 1024);
    }
    umask(oldMask);
}

INSTANTIATE_TEST_SUITE_P(Damages, SpoolJournalCrash, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// While the queue runs the journal is written again as a snapshot once it has grown beyond its
// bound, and the snapshot serves a rebuild as well as the journal it replaced.
TEST(SpoolJournalBound, ARunningQueueKeepsItsJournalSmall) {
    qvtest::TempTree tree("spool-journal-bound");
    const std::string queue = tree.sub("job_queue");
    {
        JobQueue q(queue.c_str(), O_RDWR | O_CREAT, 0660, static_cast<JobQueue::ErrorCallback>(nullptr), nullptr);
        q.testJournalLimit(32 * 1024);
        off_t largest = 0;
        for (int i = 0; i < 3000; ++i) {
            ASSERT_EQ(q.storeJob(1 + i % 10, "job " + std::to_string(i) + std::string(500, 'x'), {}), 0);
            largest = std::max(largest, sizeOf(queue + ".jnl"));
        }
        // 10 live records of about 520 bytes: the bound, not the 1.5 MB stored in all.
        EXPECT_LT(largest, 64 * 1024);
    }
}

// An update that would write the record as it is writes nothing (no journal growth, the
// same answer); one that changes it is written and survives a reopen. A job arrival updates
// its job once more after its store, usually with nothing changed.
TEST(SpoolJournalBound, AnUpdateWithNothingChangedWritesNothing) {
    qvtest::TempTree tree("spool-journal-unchanged");
    const std::string queue = tree.sub("job_queue");
    const std::string body = "job 7 " + std::string(300, 'j');
    {
        JobQueue q(queue.c_str(), O_RDWR | O_CREAT, 0660, static_cast<JobQueue::ErrorCallback>(nullptr), nullptr);
        ASSERT_EQ(q.storeJob(7, body, {{0, "step 7.0"}}), 0);
        const off_t stored = sizeOf(queue + ".jnl");
        ASSERT_GT(stored, 0);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(q.updateJob(7, body), 0);
            EXPECT_EQ(sizeOf(queue + ".jnl"), stored) << "update " << i << " wrote an unchanged record";
        }
        ASSERT_EQ(q.updateJob(7, body + " changed"), 0);
        EXPECT_GT(sizeOf(queue + ".jnl"), stored);
        // Back to the first body: a change again, so written again.
        const off_t changed = sizeOf(queue + ".jnl");
        ASSERT_EQ(q.updateJob(7, body), 0);
        EXPECT_GT(sizeOf(queue + ".jnl"), changed);
        ASSERT_EQ(q.updateJob(8, body), 0);   // a record that is not there yet is written
    }
    JobQueue q(queue.c_str(), O_RDWR | O_CREAT, 0660, static_cast<JobQueue::ErrorCallback>(nullptr), nullptr);
    std::string got;
    ASSERT_EQ(q.fetchJob(7, got), 0);
    EXPECT_EQ(got, body);
    ASSERT_EQ(q.fetchJob(8, got), 0);
    EXPECT_EQ(got, body);
}

}  // namespace
