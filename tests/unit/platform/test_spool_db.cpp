// Spool databases: framing, locking, torn records, fault injection, compaction and
// durability across SIGKILL.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "qvapi/base/dprintf.h"
#include "qvapi/base/printer.h"
#include "qvapi/base/printer_obj.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/job_queue.h"
#include "qvtest/capture_printer.h"
#include "qvtest/temp_tree.h"

namespace {

// Records callback names in call order, so a test can compare the whole sequence and notice a
// missing, repeated or extra call.
struct Failures {
    std::vector<std::string> functions;
};

// `data` must point to a `Failures` that outlives the queue, because the cast is unchecked.
void onError(void* data, const char* function) {
    static_cast<Failures*>(data)->functions.push_back(function);
}

// The prefix shows which callback form ran: a failed open reported here appears as
// "typed:JobQueue::JobQueue", through `onError` as plain "JobQueue::JobQueue".
void onTypedError(Failures* f, const char* function) { f->functions.push_back(std::string("typed:") + function); }

using qvtest::listDir;


// Children run as a fresh program (this test binary, re-executed in child mode), so that
// nothing of the parent's state (locks held across fork) carries over.
pid_t spawnChild(const std::string& role, const std::string& path, int fd) {
    std::vector<std::string> env = {"QV_SPOOL_CHILD=" + role, "QV_SPOOL_PATH=" + path,
                                    "QV_SPOOL_FD=" + std::to_string(fd)};
    // Inherited QV_SPOOL_ entries are dropped, so the child's environment holds one value for each
    // of the three settings above.
    for (char** e = environ; *e != nullptr; ++e)
        if (strncmp(*e, "QV_SPOOL_", 9) != 0) env.push_back(*e);
    std::vector<char*> envp;
    // Pointers are taken only after `env` is complete. A later push_back could reallocate the
    // vector and move the strings, leaving `envp` with dangling pointers.
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe";
    std::string filter = "--gtest_filter=SpoolChild.DISABLED_Run";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {&exe[0], &filter[0], &disabled[0], nullptr};
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // All strings and arrays are built before the fork, so the child merely redirects its output
    // and calls execve. Nothing between the two calls needs a lock that another thread might have
    // held.
    pid_t pid = fork();
    if (pid == 0) {
        // dup2 leaves descriptor 1 without the close-on-exec flag, so it stays open in the new
        // program while `devnull` itself is closed there.
        if (devnull >= 0) dup2(devnull, 1);   // the child's own test report
        execve(argv[0], argv, envp.data());
        // Reached only if execve fails. _exit avoids flushing stdio buffers copied from the
        // parent, which would print their content twice.
        _exit(127);
    }
    if (devnull >= 0) ::close(devnull);
    return pid;
}

// Reaps the child and folds its end into one number: its exit code for a normal exit, 1000 plus
// the signal for a kill (SIGKILL, 9, gives 1009), and -1 if waitpid fails. A crash therefore can't
// be mistaken for an exit code.
int childStatus(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Bodies carry their own key, so a record returned under the wrong key fails the comparison.
// `jobBody(2)` is 10 characters plus 40 of padding, 50 in all; `stepBody(3, 1)` is "step-3.1".
std::string jobBody(int key) { return "job-body-" + std::to_string(key) + std::string(40, 'x'); }
std::string stepBody(int key, int step) { return "step-" + std::to_string(key) + "." + std::to_string(step); }

// Input and result of one scan through `collect`. With -1 in both limits the scan neither stops
// early nor refuses a job, as the job numbers used here start at 1.
struct Collected {
    std::map<int, SpoolJobRecord> jobs;
    int stopAfter = -1;
    int refuse = -1;   // job number the callback declares undecodable
};

// Scan callback whose result steers the scan: 1 goes on, 0 ends it, and RECORD_UNDECODABLE makes
// the queue skip the job and report `badKey` with `badReason`. A refused job is not added to
// `jobs`.
int collect(SpoolJobRecord& r, void* arg) {
    Collected* c = static_cast<Collected*>(arg);
    if (r.key == c->refuse) {
        r.badKey = "J" + std::to_string(r.key);
        r.badReason = "body does not decode";
        return JobQueue::RECORD_UNDECODABLE;
    }
    c->jobs[r.key] = r;
    // Checked after the insertion, so the job that reaches the limit is included: with `stopAfter`
    // 2 the second job is kept and then ends the scan.
    if (c->stopAfter > 0 && static_cast<int>(c->jobs.size()) >= c->stopAfter) return 0;
    return 1;
}

// Gives each test its own temporary directory and collects the printed messages in `lines_`, where
// tests look for the queue's reports.
class SpoolDb : public ::testing::Test {
protected:
    void SetUp() override {
        printer_ = new Printer(new qvtest::CapturePrinter(&lines_), D_ALWAYS);
        Printer::setDefPrinter(printer_);
        path_ = tree_.sub("job_queue");
    }
    // Runs before the fixture's members are destroyed, so `lines_`, whose address the capture
    // printer was given, still exists here.
    void TearDown() override { dprintf_clear(); }

    // The caller owns the result. `path_` is a base name to which the queue adds .dir, .pag and
    // .jnl. A failed open throws a `QvError*`, which a test that doesn't expect it leaves
    // uncaught.
    JobQueue* open() { return new JobQueue(path_.c_str(), O_RDWR | O_CREAT, 0660, &onError, &failures_); }

    // Counts captured lines containing `text` anywhere. Lines accumulate for the whole test, so a
    // test that opens the queue repeatedly has to compare against an earlier count.
    int countLines(const std::string& text) const {
        return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                              [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }

    qvtest::TempTree tree_{"spool"};
    std::string path_;
    Failures failures_;
    std::vector<std::string> lines_;
    Printer* printer_ = nullptr;
};

TEST_F(SpoolDb, StoreFetchScanTerminate) {
    std::unique_ptr<JobQueue> q(open());
    EXPECT_EQ(q->error(), 0);
    for (int k = 1; k <= 12; ++k)
        ASSERT_EQ(q->storeJob(k, jobBody(k), {{0, stepBody(k, 0)}, {1, stepBody(k, 1)}}), 0);
    std::string b;
    EXPECT_EQ(q->fetchStep(3, 1, b), JobQueue::RECORD_OK);
    EXPECT_EQ(b, stepBody(3, 1));
    EXPECT_EQ(q->fetchStep(3, 7, b), JobQueue::RECORD_MISSING);
    ASSERT_EQ(q->updateStep(3, 1, "changed"), 0);
    EXPECT_EQ(q->fetchStep(3, 1, b), JobQueue::RECORD_OK);
    EXPECT_EQ(b, "changed");
    ASSERT_EQ(q->updateJob(4, "job4-new"), 0);
    // Terminating a job removes its step records as well as its job record; both fetches below
    // must report them missing.
    ASSERT_EQ(q->terminateJob(5), 0);
    EXPECT_EQ(q->fetchJob(5, b), JobQueue::RECORD_MISSING);
    EXPECT_EQ(q->fetchStep(5, 0, b), JobQueue::RECORD_MISSING);

    Collected c;
    // Twelve jobs were stored and job 5 terminated, which leaves 11.
    EXPECT_EQ(q->scanJobs(&collect, &c), 11);
    ASSERT_EQ(c.jobs.size(), 11u);
    // Job-number order, steps in step order, bodies as stored.
    std::vector<int> order;
    for (auto& e : c.jobs) order.push_back(e.first);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(c.jobs[4].body, "job4-new");
    ASSERT_EQ(c.jobs[3].steps.size(), 2u);
    EXPECT_EQ(c.jobs[3].steps[0].number, 0);
    EXPECT_EQ(c.jobs[3].steps[1].body, "changed");
    EXPECT_TRUE(q->skippedKeys().empty());
    EXPECT_TRUE(failures_.functions.empty());

    // A zero result ends the scan.
    Collected first;
    first.stopAfter = 2;
    EXPECT_EQ(q->scanJobs(&collect, &first), 2);

    // Data size follows every change; a reopened queue counts the same.
    long long size = q->dataSize();
    EXPECT_GT(size, 0);
    // The old queue must be closed first. `q.reset(open())` alone would run `open()` while the old
    // object still held the lock.
    q.reset();
    q.reset(open());
    EXPECT_EQ(q->dataSize(), size);
    EXPECT_GT(q->fileSize(), 0);
    EXPECT_GE(q->efficiency(), 0);
    EXPECT_LE(q->efficiency(), 100);
}

// The first scan after an open uses the records the open read, unless the queue changed in
// between: each change made after the open shows in the scan, and a later scan agrees.
TEST_F(SpoolDb, TheFirstScanAfterTheOpenSeesEveryChangeSinceTheOpen) {
    struct Case {
        const char* name;
        // A plain function pointer suffices because the lambdas capture nothing. A failing ASSERT
        // inside one leaves only the lambda, and the scans below still run.
        void (*change)(JobQueue& q);
        std::map<int, std::string> jobs;   // job -> body, after the change
        std::string step2_1;                // body of step 1 of job 2
    };
    const std::string j1 = jobBody(1), j2 = jobBody(2), j3 = jobBody(3), s21 = stepBody(2, 1);
    const Case cases[] = {
        {"nothing", [](JobQueue&) {}, {{1, j1}, {2, j2}, {3, j3}}, s21},
        {"store", [](JobQueue& q) { ASSERT_EQ(q.storeJob(4, "four", {{0, "s4"}}), 0); },
         {{1, j1}, {2, j2}, {3, j3}, {4, "four"}}, s21},
        {"update job", [](JobQueue& q) { ASSERT_EQ(q.updateJob(1, "one"), 0); }, {{1, "one"}, {2, j2}, {3, j3}}, s21},
        {"update step", [](JobQueue& q) { ASSERT_EQ(q.updateStep(2, 1, "new step"), 0); },
         {{1, j1}, {2, j2}, {3, j3}}, "new step"},
        {"terminate", [](JobQueue& q) { ASSERT_EQ(q.terminateJob(3), 0); }, {{1, j1}, {2, j2}}, s21},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        ::unlink((path_ + ".dir").c_str());
        ::unlink((path_ + ".pag").c_str());
        ::unlink((path_ + ".jnl").c_str());
        {
            // This queue is closed at the end of the block, so the next open has to read the three
            // jobs from the files.
            std::unique_ptr<JobQueue> q(open());
            for (int k = 1; k <= 3; ++k)
                ASSERT_EQ(q->storeJob(k, jobBody(k), {{0, stepBody(k, 0)}, {1, stepBody(k, 1)}}), 0);
        }
        std::unique_ptr<JobQueue> q(open());
        tc.change(*q);
        // Pass 0 is the first scan after the open and may use what the open read; pass 1 is the
        // later scan. Both are held to the same expected state, so a stale first result or a
        // change lost afterwards fails with its pass number.
        for (int pass = 0; pass < 2; ++pass) {
            Collected c;
            EXPECT_EQ(q->scanJobs(&collect, &c), static_cast<int>(tc.jobs.size())) << "pass " << pass;
            std::map<int, std::string> bodies;
            for (auto& e : c.jobs) bodies[e.first] = e.second.body;
            EXPECT_EQ(bodies, tc.jobs) << "pass " << pass;
            ASSERT_EQ(c.jobs[2].steps.size(), 2u);
            EXPECT_EQ(c.jobs[2].steps[1].body, tc.step2_1) << "pass " << pass;
        }
    }
    EXPECT_TRUE(failures_.functions.empty());
}

TEST_F(SpoolDb, ExactlyItsThreeFilesWithTheGivenMode) {
    // With a mask of 022 the requested 0660 would become 0640. Clearing the mask lets the test
    // compare the mode exactly as passed to the constructor.
    mode_t old = umask(0);
    {
        std::unique_ptr<JobQueue> q(open());
        ASSERT_EQ(q->storeJob(1, "a", {}), 0);
    }
    umask(old);
    // Comparing the full listing also shows that closing the queue leaves no temporary or lock
    // file behind.
    EXPECT_EQ(listDir(tree_.path()), (std::vector<std::string>{"job_queue.dir", "job_queue.jnl", "job_queue.pag"}));
    for (const char* ext : {".dir", ".pag", ".jnl"}) {
        struct stat st;
        ASSERT_EQ(stat((path_ + ext).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0660u) << ext;
    }
}

TEST_F(SpoolDb, SecondProcessIsRefused) {
    std::unique_ptr<JobQueue> q(open());
    // The child returns 0 only if its open threw the "in use" error, ran the callback once and set
    // `JobQueue::err`. Other results have their own codes, listed in `SpoolChild`.
    EXPECT_EQ(childStatus(spawnChild("refused", path_, -1)), 0);
    // The lock goes with the holder.
    q.reset();
    EXPECT_EQ(childStatus(spawnChild("opens", path_, -1)), 0);
}

TEST_F(SpoolDb, OpenFailureRunsTheCallbackAndThrows) {
    // O_CREAT creates files but not missing parent directories, so this open must fail.
    std::string missing = tree_.sub("no/such/dir/job_queue");
    Failures f;
    // The constructor throws a pointer, and the catcher owns the object; it is deleted below once
    // the checks on the cause are done.
    QvError* caught = nullptr;
    try {
        JobQueue q(missing.c_str(), O_RDWR | O_CREAT, 0660, &onTypedError, &f);
    } catch (QvError* e) {
        caught = e;
    }
    ASSERT_NE(caught, nullptr);
    // The last error can be a cause any number of times; each conversion is a new object.
    QvError outer(1, 1, JobQueue::err, "%s: Cannot create job queue.", "QvError* QmDaemon::createJobQueue()");
    ASSERT_NE(outer.cause(), nullptr);
    EXPECT_NE(std::string(outer.cause()->text().data()).find("no/such/dir"), std::string::npos);
    delete caught;
    EXPECT_EQ(f.functions, (std::vector<std::string>{"typed:JobQueue::JobQueue"}));
}

TEST_F(SpoolDb, TornRecordsAreReportedByKeyAndSkipped) {
#ifndef QV_TEST_PATHS
    GTEST_SKIP() << "needs the test hooks of a test build (QV_TEST_PATHS)";
#else
    {
        std::unique_ptr<JobQueue> q(open());
        for (int k = 1; k <= 6; ++k) ASSERT_EQ(q->storeJob(k, jobBody(k), {{0, stepBody(k, 0)}, {1, stepBody(k, 1)}}), 0);
        // Frames have a 12-byte header, so 20 bytes leave the header whole with 8 of the 50 body
        // bytes. The 5 bytes kept of S4.1 don't even hold a header, which gives a different reason
        // in the report.
        ASSERT_EQ(q->testTruncateValue("J2", 20), 0);               // body shorter than its length
        ASSERT_EQ(q->testTruncateValue("S4.1", 5), 0);              // shorter than the frame
        std::string raw;
        // A whole frame whose body was damaged: the CRC no longer matches.
        std::string good;
        ASSERT_EQ(q->fetchJob(6, good), JobQueue::RECORD_OK);
        // The length field says 3 and the body is "abc", so the length check passes and only the
        // zero CRC is wrong. The explicit size 15 (12 + 3) is needed because the literal contains
        // zero bytes.
        ASSERT_EQ(q->testWriteRaw("J6", std::string("\0\0\0\1\0\0\0\3\0\0\0\0abc", 15)), 0);
    }
    std::unique_ptr<JobQueue> q(open());
    Collected c;
    c.refuse = 3;   // a body that the record codec refuses
    // Jobs 2 and 6 have damaged job records, job 3 is refused by the callback, and job 4 has a
    // torn step. One bad step skips the whole job, although S4.0 and J4 are intact, so jobs 1 and
    // 5 remain.
    EXPECT_EQ(q->scanJobs(&collect, &c), 2);
    std::vector<int> loaded;
    for (auto& e : c.jobs) loaded.push_back(e.first);
    EXPECT_EQ(loaded, (std::vector<int>{1, 5}));
    EXPECT_EQ(q->skippedKeys(), (std::vector<int>{2, 3, 4, 6}));

    struct Case { const char* key; const char* reason; };
    const Case cases[] = {
        {"J2", "body length"},
        {"S4.1", "shorter than its frame"},
        {"J6", "CRC mismatch"},
        {"J3", "body does not decode"},
    };
    for (const Case& cs : cases) {
        std::string start = std::string("JobQueue: record ") + cs.key + " cannot be decoded (";
        // One open followed by one scan must report each bad record exactly once.
        EXPECT_EQ(countLines(start), 1) << cs.key;
        auto it = std::find_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(start) != std::string::npos; });
        ASSERT_NE(it, lines_.end());
        EXPECT_NE(it->find(cs.reason), std::string::npos) << *it;
        EXPECT_NE(it->find("); job skipped.\n"), std::string::npos) << *it;
    }
    EXPECT_TRUE(failures_.functions.empty());

    // Nothing is removed because it cannot be read: the records are still there, and a
    // compaction carries them over unchanged.
    std::string b;
    // A damaged record must answer UNDECODABLE rather than MISSING, so a caller can tell it from a
    // job that was never stored.
    EXPECT_EQ(q->fetchJob(2, b), JobQueue::RECORD_UNDECODABLE);
    EXPECT_EQ(q->fetchStep(4, 1, b), JobQueue::RECORD_UNDECODABLE);
    EXPECT_EQ(q->fetchStep(4, 0, b), JobQueue::RECORD_OK);
    ASSERT_EQ(q->compress(), 0);
    EXPECT_EQ(q->fetchJob(2, b), JobQueue::RECORD_UNDECODABLE);

    // Clearing a key acts only on skipped jobs.
    EXPECT_EQ(q->clearJobQueueKey(1), 1);
    EXPECT_EQ(q->fetchJob(1, b), JobQueue::RECORD_OK);
    // Clearing removes all of job 4, including step 0, which was still readable. The call returns
    // 0 when it acted and 1 when the job was not among the skipped ones, as for job 1 above.
    EXPECT_EQ(q->clearJobQueueKey(4), 0);
    EXPECT_EQ(q->fetchStep(4, 0, b), JobQueue::RECORD_MISSING);
    EXPECT_EQ(q->skippedKeys(), (std::vector<int>{2, 3, 6}));
#endif
}

TEST_F(SpoolDb, FaultInjectorFailsStoresAndTheCallbackRuns) {
#ifndef QV_TEST_PATHS
    GTEST_SKIP() << "needs the test hooks of a test build (QV_TEST_PATHS)";
#else
    std::unique_ptr<JobQueue> q(open());
    ASSERT_EQ(q->storeJob(1, "one", {{0, "s"}}), 0);
    // The argument is the number of writes that still succeed; -1 switches the fault off again.
    q->testFailAfter(1);   // the step record of job 2 is written, its job record is not
    EXPECT_EQ(q->storeJob(2, "two", {{0, "s"}}), -1);
    EXPECT_EQ(failures_.functions, (std::vector<std::string>{"JobQueue::store"}));
    // The fault persists after the first failure, so each of these writing calls fails too and
    // adds its own name to the callback list.
    EXPECT_EQ(q->getCluster(), -1);
    EXPECT_EQ(q->updateStep(1, 0, "x"), -1);
    EXPECT_EQ(q->terminateJob(1), -1);
    EXPECT_EQ(failures_.functions,
              (std::vector<std::string>{"JobQueue::store", "JobQueue::getCluster", "JobQueue::update", "JobQueue::terminate"}));
    EXPECT_NE(q->error() & 0xff, 0);
    EXPECT_EQ(JobQueue::err.code(), EIO);

    q->testFailAfter(-1);
    EXPECT_EQ(q->error(), 0);
    // The half-stored job is not a job.
    Collected c;
    // Steps are written before their job record, so an interrupted store leaves at most steps
    // without a job. The scan must not count those as job 2.
    EXPECT_EQ(q->scanJobs(&collect, &c), 1);
    EXPECT_EQ(c.jobs.count(2), 0u);

    // The file trigger works across processes: writes fail while it exists.
    ASSERT_TRUE(qvtest::writeFile(path_ + ".fail", ""));
    EXPECT_EQ(q->storeJob(3, "three", {}), -1);
    EXPECT_NE(q->error() & 0xff, 0);
    unlink((path_ + ".fail").c_str());
    EXPECT_EQ(q->error(), 0);
    EXPECT_EQ(q->storeJob(3, "three", {}), 0);
#endif
}

TEST_F(SpoolDb, CompressKeepsEveryRecordAndShrinks) {
    std::unique_ptr<JobQueue> q(open());
    std::string big(600, 'b');
    for (int k = 1; k <= 300; ++k) ASSERT_EQ(q->storeJob(k, big + std::to_string(k), {{0, big}}), 0);
    int next = q->getCluster();
    for (int k = 1; k <= 300; ++k)
        if (k % 10 != 0) {
            ASSERT_EQ(q->terminateJob(k), 0);
        }
    long long before = q->fileSize();
    int effBefore = q->efficiency();
    // Data size counts live records only, so it must stay equal across the compaction while the
    // file shrinks and the efficiency rises.
    long long data = q->dataSize();
    ASSERT_EQ(q->compress(), 0);
    EXPECT_LT(q->fileSize(), before);
    EXPECT_GT(q->efficiency(), effBefore);
    EXPECT_EQ(q->dataSize(), data);
    EXPECT_EQ(listDir(tree_.path()), (std::vector<std::string>{"job_queue.dir", "job_queue.jnl", "job_queue.pag"}));

    Collected c;
    EXPECT_EQ(q->scanJobs(&collect, &c), 30);
    for (int k = 10; k <= 300; k += 10) {
        ASSERT_EQ(c.jobs.count(k), 1u) << k;
        EXPECT_EQ(c.jobs[k].body, big + std::to_string(k));
    }
    // The job number counter has to be carried over as well; if it were lost, numbers already
    // handed out could come back.
    EXPECT_GT(q->getCluster(), next);
    // Still writable and still locked against other processes.
    EXPECT_EQ(q->storeJob(400, "after", {}), 0);
    EXPECT_EQ(childStatus(spawnChild("refused", path_, -1)), 0);
    q.reset();
    q.reset(open());
    std::string b;
    EXPECT_EQ(q->fetchJob(400, b), JobQueue::RECORD_OK);
    EXPECT_EQ(q->fetchJob(20, b), JobQueue::RECORD_OK);
}

TEST_F(SpoolDb, JobNumbersPersistAndStartAboveTheHighestJob) {
    {
        std::unique_ptr<JobQueue> q(open());
        EXPECT_EQ(q->getCluster(), 1);
        EXPECT_EQ(q->getCluster(), 2);
        // A job stored under a number the counter has not reached (an older spool).
        ASSERT_EQ(q->storeJob(40, "forty", {}), 0);
    }
    std::unique_ptr<JobQueue> q(open());
    // The counter stood at 2, but job 40 exists, so the reopened queue continues at 41. Handing
    // out 3 would lead to a collision once the numbers reached 40.
    EXPECT_EQ(q->getCluster(), 41);
    // `setCluster` names the next number to hand out, not the last one used: 100 comes next, then
    // 101 after the reopen.
    ASSERT_EQ(q->setCluster(100), 0);
    EXPECT_EQ(q->getCluster(), 100);
    q.reset();
    q.reset(open());
    EXPECT_EQ(q->getCluster(), 101);
}

TEST_F(SpoolDb, RecordClassesAnswerFailureUntilTheirCodecExists) {
    std::unique_ptr<JobQueue> q(open());
    EXPECT_EQ(q->scan(nullptr), -1);
    // The cast selects the overload that takes a `Job*`; a bare nullptr would not name the type.
    EXPECT_EQ(q->store(static_cast<Job*>(nullptr), 1), -1);
    EXPECT_TRUE(failures_.functions.empty());   // not a spool failure
}

// The attribute is needed because the calls are compiled only with QV_TEST_PATHS. The result 1
// continues the scan.
[[maybe_unused]] int collectRes(const char* id, const std::string& body, void* arg) {
    (*static_cast<std::map<std::string, std::string>*>(arg))[id] = body;
    return 1;
}

TEST_F(SpoolDb, ReservationAndFairShareQueues) {
#ifndef QV_TEST_PATHS
    GTEST_SKIP() << "needs the test hooks of a test build (QV_TEST_PATHS)";
#else
    std::string rpath = tree_.sub("reservation_queue");
    std::string fpath = tree_.sub("fair_share_queue");
    {
        ReservationQueue r(rpath.c_str(), O_RDWR | O_CREAT, 0660, &onTypedError, &failures_);
        ASSERT_EQ(r.store("m1.1.r", "one"), 0);
        ASSERT_EQ(r.store("m1.2.r", "two"), 0);
        ASSERT_EQ(r.update("m1.2.r", "two-b"), 0);
        ASSERT_EQ(r.store("m1.3.r", "three"), 0);
        ASSERT_EQ(r.eliminate("m1.3.r"), 0);
        EXPECT_EQ(r.getCluster(), 1);
        // The stored key is the id with "R" in front, while `scan` passes the id without it. Three
        // bytes are less than a frame header, so this record is reported and skipped.
        ASSERT_EQ(r.testTruncateValue("Rm1.1.r", 3), 0);
    }
    ReservationQueue r(rpath.c_str(), O_RDWR | O_CREAT, 0660, &onTypedError, &failures_);
    std::map<std::string, std::string> got;
    // Of three reservations one was eliminated and one is torn, which leaves m1.2.r with its
    // updated body.
    EXPECT_EQ(r.scan(&collectRes, &got), 1);
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"m1.2.r", "two-b"}}));
    EXPECT_EQ(countLines("JobQueue: record Rm1.1.r cannot be decoded"), 1);
    EXPECT_EQ(r.getCluster(), 2);

    FairShareQueue f(fpath.c_str(), O_RDWR | O_CREAT, 0660, &onError, &failures_);
    ASSERT_EQ(f.store("user1", "u1"), 0);
    ASSERT_EQ(f.store("group1", "g1"), 0);
    std::string b;
    EXPECT_EQ(f.fetch("user1", b), JobQueue::RECORD_OK);
    EXPECT_EQ(b, "u1");
    got.clear();
    EXPECT_EQ(f.scan(&collectRes, &got), 2);
    ASSERT_EQ(f.clear(), 0);
    got.clear();
    EXPECT_EQ(f.scan(&collectRes, &got), 0);
    EXPECT_EQ(listDir(tree_.path()),
              (std::vector<std::string>{"fair_share_queue.dir", "fair_share_queue.jnl", "fair_share_queue.pag",
                                        "reservation_queue.dir", "reservation_queue.jnl", "reservation_queue.pag"}));
    EXPECT_TRUE(failures_.functions.empty());
#endif
}

// ---- durability: acknowledged records survive SIGKILL at a random moment ----

bool writeAll(int fd, const std::string& s) {
    // write may accept only part of the data, so the loop continues from `off` until all is sent.
    // A result of zero or less counts as failure.
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = write(fd, s.data() + off, s.size() - off);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Child side of the SIGKILL test. For each job it sends "N n" once the number is issued and "A n"
// once the store has returned 0. The distinct exit codes tell which call failed if it ends by
// itself.
[[noreturn]] void storeForever(const std::string& path, int fd) {
    Failures f;
    try {
        JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, &onError, &f);
        for (;;) {
            int n = q.getCluster();
            if (n < 0 || !writeAll(fd, "N " + std::to_string(n) + "\n")) _exit(2);
            if (q.storeJob(n, jobBody(n), {{0, stepBody(n, 0)}, {1, stepBody(n, 1)}}) != 0) _exit(3);
            // Sent strictly after a successful store. Sending it earlier would let the parent
            // demand a job that the kill had interrupted.
            if (!writeAll(fd, "A " + std::to_string(n) + "\n")) _exit(4);
        }
    } catch (QvError*) {
        _exit(5);
    }
}

TEST_F(SpoolDb, AcknowledgedRecordsSurviveSigkill) {
    std::random_device rd;
    unsigned seed = rd();
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::set<int> acked;
    int highestIssued = 0;
    // All rounds use the same spool, so each child continues on files recovered from the previous
    // kill.
    for (int round = 0; round < 6; ++round) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        pid_t pid = spawnChild("store", path_, fds[1]);
        ASSERT_GT(pid, 0);
        // The parent must drop its copy of the write end, otherwise fgets would never see end of
        // file after the child dies.
        close(fds[1]);
        int killAfter = std::uniform_int_distribution<int>(1, 60)(rng);
        FILE* in = fdopen(fds[0], "r");
        ASSERT_NE(in, nullptr);
        char line[64];
        int ackThisRound = 0;
        bool killed = false;
        while (fgets(line, sizeof line, in) != nullptr) {
            char kind = 0;
            int n = 0;
            if (sscanf(line, "%c %d", &kind, &n) != 2) continue;
            if (kind == 'N') highestIssued = std::max(highestIssued, n);
            if (kind == 'A') {
                acked.insert(n);
                if (++ackThisRound == killAfter && !killed) {
                    kill(pid, SIGKILL);
                    killed = true;   // keep reading what was written before the signal
                }
            }
        }
        fclose(in);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // The child loops until killed, so a normal exit means that one of its own calls failed.
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << status;

        // The killed writer left the database open: it is rebuilt before it is used.
        int rebuilt = countLines("was not closed cleanly; rebuilt from its records");
        std::unique_ptr<JobQueue> q(open());
        EXPECT_EQ(countLines("was not closed cleanly; rebuilt from its records"), rebuilt + 1);
        Collected c;
        ASSERT_GE(q->scanJobs(&collect, &c), 0);
        // `acked` grows over all rounds, so jobs from earlier rounds are checked again after each
        // later kill. Jobs beyond this set are allowed: a store may have finished just before its
        // "A" line could be sent.
        for (int n : acked) {
            ASSERT_EQ(c.jobs.count(n), 1u) << "acknowledged job " << n << " lost in round " << round;
            EXPECT_EQ(c.jobs[n].body, jobBody(n));
            ASSERT_EQ(c.jobs[n].steps.size(), 2u);
            EXPECT_EQ(c.jobs[n].steps[1].body, stepBody(n, 1));
        }
        EXPECT_TRUE(q->skippedKeys().empty());
        // No number handed out is handed out again.
        int next = q->getCluster();
        EXPECT_GT(next, highestIssued);
        // The check above consumed a number itself, so it counts as issued for the next round.
        highestIssued = std::max(highestIssued, next);
    }
    EXPECT_TRUE(failures_.functions.empty());
}

// The child side of the tests above, run only by spawnChild.
TEST(SpoolChild, DISABLED_Run) {
    // The DISABLED_ prefix keeps this test out of normal runs. If disabled tests are requested by
    // hand, the missing role skips it before the other two variables are read.
    const char* role = getenv("QV_SPOOL_CHILD");
    if (role == nullptr) GTEST_SKIP() << "child mode only";
    std::string path = getenv("QV_SPOOL_PATH");
    int fd = atoi(getenv("QV_SPOOL_FD"));
    Printer::setDefPrinter(nullptr);
    if (strcmp(role, "store") == 0) storeForever(path, fd);
    Failures f;
    int rc;
    try {
        JobQueue other(path.c_str(), O_RDWR | O_CREAT, 0660, &onError, &f);
        rc = strcmp(role, "opens") == 0 ? 0 : 11;   // opened although the queue is live
    } catch (QvError* e) {
        bool text = std::string(e->text().data()).find("job queue is in use by another process") != std::string::npos;
        bool callback = f.functions.size() == 1 && f.functions[0] == "JobQueue::JobQueue";
        bool last = std::string(JobQueue::err.text().data()).find("in use by another process") != std::string::npos;
        // Exit codes: 0 as expected, 11 opened although it should be refused, 12 wrong error text,
        // 13 callback not run exactly once with the expected name, 14 `JobQueue::err` not set, 15
        // refused although it should open.
        rc = strcmp(role, "refused") != 0 ? 15 : text ? (callback ? (last ? 0 : 14) : 13) : 12;
        delete e;
    }
    // Ends the process without returning to the test framework, so `rc` becomes the exit status. A
    // queue that was opened has already been destroyed at the end of the try block.
    _exit(rc);
}

}  // namespace
