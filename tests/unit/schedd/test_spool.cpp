// The schedd's spool: the compaction decisions, the orphaned-file clean-up, the clearance of
// a job's files, and the spool failure and recovery states with their mails.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fair_share_hashtable.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qvapi/base/printer.h"
#include "qvapi/job_queue.h"
#include "qvtest/capture_printer.h"
#include "qvtest/support.h"
#include "schedd_step.h"
#include "recovery.h"
#include "schedd_job.h"
#include "spool.h"
#include "qvtest/schedd_daemon_test.h"
#include "qvtest/text_counts.h"

namespace {

using qvtest::countText;

// ---- compaction ----

QmQueueFigures queue(int efficiency, long long fileSize, int* compressed)
{
    QmQueueFigures f;
    f.path = "/spool/job_queue";
    f.efficiency = efficiency;
    f.fileSize = fileSize;
    f.dataSize = fileSize * efficiency / 100;
    f.compress = [compressed, fileSize]() {
        (*compressed)++;
        return fileSize / 2;
    };
    return f;
}

TEST(SpoolCompaction, DecidesCompressionAndTheNextInterval)
{
    struct Case {
        const char* what;
        int interval;
        std::vector<std::pair<int, long long>> queues;   // efficiency, file size
        int expectInterval;
        int expectCompressed;
    } cases[] = {
        {"low efficiency: compressed, interval two thirds", 43200000, {{20, 30000}}, 28800000, 1},
        {"moderate efficiency: compressed, interval kept", 43200000, {{40, 30000}}, 43200000, 1},
        {"20000 bytes is not above the limit", 43200000, {{10, 20000}}, 43200000, 0},
        {"every queue calm: interval grows by half", 43200000, {{80, 30000}, {95, 50000}, {100, 0}},
         64800000, 0},
        {"calm near the top: the largest interval", 1431655764, {{90, 30000}}, 2147483647, 0},
        {"calm just below the top: grows by half", 1431655763, {{90, 30000}}, 2147483644, 0},
        {"shortening stops at one hour", 3000000, {{5, 90000}}, 3600000, 1},
        {"one calm, one compressed: no growth", 43200000, {{90, 30000}, {40, 30000}}, 43200000, 1},
        {"two compressed: shortened once from the start value", 43200000, {{10, 30000}, {10, 30000}},
         28800000, 2},
        {"no queues: grows", 43200000, {}, 64800000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int compressed = 0;
        std::vector<QmQueueFigures> qs;
        for (auto& q : c.queues)
            qs.push_back(queue(q.first, q.second, &compressed));
        EXPECT_EQ(qm_compaction_run(c.interval, 50, qs), c.expectInterval);
        EXPECT_EQ(compressed, c.expectCompressed);
    }
}

TEST(SpoolCompaction, TheTimerThresholdIsKeptBetweenTenAndNinety)
{
    EXPECT_EQ(qm_compaction_threshold(5), 10);
    EXPECT_EQ(qm_compaction_threshold(95), 90);
    EXPECT_EQ(qm_compaction_threshold(50), 50);
    JobQueueTimer low(5), high(95);
    EXPECT_EQ(low.threshold, 10);
    EXPECT_EQ(high.threshold, 90);
    EXPECT_EQ(low.queues.size(), 0);
}

// A real job queue above 20000 bytes with most records removed is compressed by the timer,
// its records are all still there and the file is smaller.
TEST(SpoolCompaction, TheTimerCompressesARealQueueAndKeepsItsRecords)
{
    qvtest::TempTree tree("spool-compact");
    std::string path = tree.sub("job_queue");
    JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, static_cast<JobQueue::ErrorCallback>(nullptr), nullptr);
    std::string big(900, 'x');
    for (int i = 0; i < 400; i++)
        ASSERT_EQ(q.storeRecord("R" + std::to_string(i), big, "test"), 0);
    for (int i = 0; i < 400; i++) {
        if (i % 20 != 0) {
            ASSERT_EQ(q.removeRecord("R" + std::to_string(i), "test"), 0);
        }
    }
    long long before = q.fileSize();
    ASSERT_GT(before, 20000);
    ASSERT_LT(q.efficiency(), 50);

    qvtest::CapturePrinter* sink = new qvtest::CapturePrinter;
    Printer::setDefPrinter(new Printer(sink, D_ALWAYS | D_SPOOL));
    JobQueueTimer timer(75);
    timer.threshold = 50;
    timer.queues.insert(&q);
    timer.update_interval(43200000);
    qm_job_queue_timer_action(&timer);
    int after = timer.interval();
    std::string log;
    log = sink->text();
    Printer::setDefPrinter(nullptr);
    timer.update_interval(0);
    timer.wait_till_inactive();

    EXPECT_NE(log.find("compression being performed"), std::string::npos) << log;
    EXPECT_NE(log.find("Queues will be re-examined in 28800 seconds."), std::string::npos) << log;
    // Far less than half as efficient as allowed: the interval shortens to two thirds.
    EXPECT_EQ(after, 28800000);
    EXPECT_NE(log.find("JobQueue compression interval being changed from 43200000 to 28800000"),
              std::string::npos);
    EXPECT_LT(q.fileSize(), before);
    std::string body;
    for (int i = 0; i < 400; i += 20)
        EXPECT_EQ(q.fetchRecord("R" + std::to_string(i), body), JobQueue::RECORD_OK) << i;
    EXPECT_EQ(q.fetchRecord("R1", body), JobQueue::RECORD_MISSING);
}

// ---- the daemon's spool members ----

class SpoolDaemon : public qvtest::ScheddDaemonTest {
protected:
    void SetUp() override
    {
        capture(D_ALWAYS | D_FULLDEBUG);
        d().spool_dir = tree_.mkdir("spool").c_str();
        d().host_name = "node1";
        mailDir_ = tree_.mkdir("mail");
        setenv("MAIL_DIRECTORY", mailDir_.c_str(), 1);
        d().runState = 0;
        d().spoolFailure = false;
        d().spoolErrorFileSystem = "";
        d().scheddDrainedBeforeSpoolError = false;
    }
    void TearDown() override
    {
        qm_local_queue_wait_idle(10000);
        unsetenv("MAIL_DIRECTORY");
        while (d().spoolJobList.delete_first() != nullptr) {
        }
        qm_set_kept_job_keys({});
        d().jobQueue = d().reservationQueue = nullptr;
        d().fairShareQueue = nullptr;
        Printer::setDefPrinter(nullptr);
        for (QmJob* j : jobs_) {
            d().globalScheddTreeLock.p();
            d().doDeleteJob(j);
            d().globalScheddTreeLock.v();
            j->rel_ref("test");
        }
        qm_step_recurring_marker = nullptr;
    }
    bool exists(const std::string& name) { return access(tree_.sub("spool/" + name).c_str(), F_OK) == 0; }
    void touch(const std::string& name) { tree_.writeFile("spool/" + name, "x"); }
    std::vector<std::string> mails() { return qvtest::mailTexts(mailDir_); }
    // A job with queue key `key` whose steps are in the trees.
    QmJob* insertJob(int key, int steps)
    {
        QmJob* j = new QmJob();
        j->id = ("node1." + std::to_string(key)).c_str();
        j->schedd_host = "node1";
        j->queue_key = key;
        j->number = key;
        j->get_ref("test");
        for (int k = 0; k < steps; k++) {
            QmStep* s = new QmStep();
            s->step_id = ("node1." + std::to_string(key) + "." + std::to_string(k)).c_str();
            s->number = k;
            j->addStep(s);
        }
        EXPECT_EQ(d().insertJob(j, 0), 0);
        jobs_.push_back(j);
        return j;
    }

    qvtest::TempTree tree_{"spool-unit"};
    std::string mailDir_;
    std::vector<QmJob*> jobs_;
};


TEST_F(SpoolDaemon, OrphanedJobFilesGoAndTheQueueFilesStay)
{
    for (const char* f : {"job000005.jcf", "job000005.ickpt.0", "job000042.ickpt.0", "job000042.jcf",
                          "job000042.ckpt.1", "job000009.jcf", "job_queue.dir", "job_queue.pag",
                          "reservation_queue.pag", "history"})
        touch(f);
    Job* owned = Job::allocate();
    owned->queue_key = 42;
    d().spoolJobList.insert_last(owned);
    qm_set_kept_job_keys({9});   // a job the scan had to skip keeps its files

    EXPECT_EQ(qm_remove_job_files_from_spool(&d()), 0);
    EXPECT_FALSE(exists("job000005.jcf"));
    EXPECT_FALSE(exists("job000005.ickpt.0"));
    for (const char* f : {"job000042.ickpt.0", "job000042.jcf", "job000042.ckpt.1", "job000009.jcf",
                          "job_queue.dir", "job_queue.pag", "reservation_queue.pag", "history"})
        EXPECT_TRUE(exists(f)) << f;
    EXPECT_NE(out().find("Found job file that isn't owned by a current job, removing file " +
                         tree_.sub("spool/job000005.jcf")),
              std::string::npos)
        << out();
    d().spoolJobList.delete_first();
    Element::discard(owned);

    // An empty queue: every job file goes, the queue files stay.
    qm_set_kept_job_keys({});
    EXPECT_EQ(qm_remove_job_files_from_spool(&d()), 0);
    EXPECT_FALSE(exists("job000042.jcf"));
    EXPECT_FALSE(exists("job000009.jcf"));
    EXPECT_TRUE(exists("job_queue.dir"));
    EXPECT_TRUE(exists("job_queue.pag"));
    // Nothing left to find.
    unlink(tree_.sub("spool/job_queue.dir").c_str());
    unlink(tree_.sub("spool/job_queue.pag").c_str());
    EXPECT_EQ(qm_remove_job_files_from_spool(&d()), 0);
    EXPECT_NE(out().find("No job files were found in the"), std::string::npos);
}

TEST_F(SpoolDaemon, ClearingAJobRemovesItsFilesAndARecurringJobKeepsItsExecutables)
{
    QmJob* j = insertJob(7, 2);
    for (const char* f : {"job000007.jcf", "job000007.ickpt.0", "job000007.ckpt.0", "job000007.ickpt.1",
                          "job000008.jcf"})
        touch(f);
    // Recurring, without force: only the checkpoint file goes.
    qm_step_recurring_marker = [](Step*) { return 1; };
    d().clearSpoolDirectory(j, 0);
    EXPECT_FALSE(exists("job000007.ckpt.0"));
    EXPECT_TRUE(exists("job000007.ickpt.0"));
    EXPECT_TRUE(exists("job000007.ickpt.1"));
    EXPECT_TRUE(exists("job000007.jcf"));
    // Forced: everything of the job, nothing of another job; missing files are no error.
    d().clearSpoolDirectory(j, 1);
    for (const char* f : {"job000007.jcf", "job000007.ickpt.0", "job000007.ickpt.1"})
        EXPECT_FALSE(exists(f)) << f;
    EXPECT_TRUE(exists("job000008.jcf"));
    EXPECT_NE(out().find("CLEAR_SPOOL: Job node1.7 removing user's JCF"), std::string::npos);
    // Every step reference the clearance took is given back.
    ScheddStep* s = d().findStep(string("node1.7.0"), "test");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->display_ref(), 2);   // the tree's and this lookup's
    s->rel_stepRef("test");
}

TEST_F(SpoolDaemon, TheFirstFailureMailsAndDrainsLaterOnesOnlyLog)
{
    std::string path = tree_.sub("spool/job_queue");
    QmDaemon::setJobQueueSpoolError(&d(), "JobQueue::store");
    d().jobQueuePath = path.c_str();
    // (the callback above ran with the path still empty: no "/" in it)
    EXPECT_NE(out().find("DrainSchedd: JobQueue path  is invalid, Ignored."), std::string::npos) << out();
    ASSERT_TRUE(qm_local_queue_wait_idle(10000));
    EXPECT_EQ(d().runState, 1);
    std::vector<std::string> m = mails();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_NE(m[0].find("Subject: Quorvane Problem"), std::string::npos) << m[0];
    EXPECT_EQ(m[0].find("2539-780"), std::string::npos) << m[0];
    EXPECT_NE(m[0].find("Cannot access the Quorvane spool file system"), std::string::npos);

    // Drained: a further failure only logs, no mail.
    QmDaemon::setJobQueueSpoolError(&d(), "JobQueue::update");
    EXPECT_NE(out().find("DrainSchedd: This Quorv_schedd has been drained already."), std::string::npos);
    EXPECT_EQ(mails().size(), 1u);

    // Recovery with the drain the failure's own: mail, flag cleared, resumed.
    QmDaemon::checkSpool(&d());
    ASSERT_TRUE(qm_local_queue_wait_idle(10000));
    EXPECT_FALSE(d().spoolFailure);
    EXPECT_TRUE(d().spoolErrorFileSystem.empty());
    EXPECT_EQ(d().runState, 0);
    m = mails();
    ASSERT_EQ(m.size(), 2u);
    int recovery = 0;
    for (const std::string& t : m)
        recovery += t.find("Subject: Quorvane Recovery") != std::string::npos;
    EXPECT_EQ(recovery, 1);

    // Not failing: the check only logs.
    QmDaemon::checkSpool(&d());
    EXPECT_NE(out().find("CheckSpool: this schedd doesn't hit spool failure problem, Ignored."), std::string::npos);
    EXPECT_EQ(mails().size(), 2u);
}

TEST_F(SpoolDaemon, ASecondFailureBeforeTheDrainOnlyLogs)
{
    std::string path = tree_.sub("spool/job_queue");
    d().jobQueuePath = path.c_str();
    // The first failure wins; the drain has not run yet when the second one comes.
    d().spoolFailure = false;
    QmDaemon::setSpoolError(&d(), "JobQueue::store", path.c_str());
    ASSERT_TRUE(qm_local_queue_wait_idle(10000));
    d().runState = 0;   // as if the drain had not taken effect
    QmDaemon::setSpoolError(&d(), "JobQueue::update", path.c_str());
    EXPECT_EQ(countText(out(), "DrainSchedd: This Quorv_schedd is being drained now."), 1);
    EXPECT_EQ(countText(out(), "DrainSchedd: This Quorv_schedd will be drained now."), 1);
    std::vector<std::string> m = mails();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_NE(m[0].find("2539-780 An error occurred in the function JobQueue::store on node1 while "
                        "attempting to read or update the file job_queue in the spool directory " +
                        tree_.sub("spool") + "."),
              std::string::npos)
        << m[0];
    EXPECT_EQ(d().spoolErrorFileSystem, string(path.c_str()));
    d().runState = 1;
    d().scheddDrainedBeforeSpoolError = true;   // an administrator's drain stays
    QmDaemon::checkSpool(&d());
    ASSERT_TRUE(qm_local_queue_wait_idle(10000));
    EXPECT_FALSE(d().spoolFailure);
    EXPECT_EQ(d().runState, 1);
    EXPECT_EQ(mails().size(), 2u);
}

TEST_F(SpoolDaemon, AFailureWhileDrainingOnlyLogs)
{
    d().runState = 2;
    QmDaemon::setSpoolError(&d(), "JobQueue::store", "/spool/job_queue");
    EXPECT_FALSE(d().spoolFailure);
    EXPECT_NE(out().find("DrainSchedd: spool access function JobQueue::store failed, the spool filesytem "
                         "/spool/job_queue is not available now."),
              std::string::npos);
    EXPECT_NE(out().find("DrainSchedd: This Quorv_schedd has been drained already."), std::string::npos);
    EXPECT_TRUE(mails().empty());
}

// Recovery in the process: an idle step goes back to idle and loses its spool mark, a batch
// job whose steps all ended is terminated, an interactive one in the same case is not (no
// CompleteJob since the restart), and the scan list is empty afterwards.
TEST_F(SpoolDaemon, RecoveryRequeuesStepsAndTerminatesEndedBatchJobsOnly)
{
    std::string path = tree_.sub("spool/job_queue");
    JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, static_cast<JobQueue::ErrorCallback>(nullptr), nullptr);
    struct Spec {
        int key;
        int type;
        std::vector<int> states;
    } specs[] = {{1, 0, {8, 10}}, {2, 1, {8}}, {3, 0, {0, 8}}};
    for (const Spec& sp : specs) {
        Job* j = Job::allocate();
        j->get_ref("test");
        j->id = ("node1." + std::to_string(sp.key)).c_str();
        j->number = j->queue_key = sp.key;
        j->job_type = sp.type;
        for (size_t i = 0; i < sp.states.size(); i++) {
            Step* st = Step::allocate();
            st->step_id = (std::string(j->id.data()) + "." + std::to_string(i)).c_str();
            st->number = static_cast<int>(i);
            st->state = sp.states[i];
            j->addStep(st);
        }
        ASSERT_EQ(q.store(j, 1), 0);
        j->rel_ref("test");
        touch("job00000" + std::to_string(sp.key) + ".jcf");
    }
    d().jobQueue = &q;
    qm_read_job_queue(&d());
    EXPECT_EQ(d().spoolJobList.count, 0);
    // Every job was taken by the trees.
    EXPECT_EQ(out().find("doScanQueueJob: Job node1."), std::string::npos) << out();
    std::string body;
    ASSERT_TRUE(qvtest::waitFor([&] {
        string id("node1.1");
        ScheddJob* sj = d().findJob(id);
        if (sj != nullptr)
            sj->relRefTraced("test");
        return sj == nullptr && q.fetchJob(1, body) == JobQueue::RECORD_MISSING;
    })) << out();
    EXPECT_FALSE(exists("job000001.jcf"));
    EXPECT_EQ(out().find("CLEAR_SPOOL: Job node1.2"), std::string::npos);
    EXPECT_EQ(out().find("CLEAR_SPOOL: Job node1.3"), std::string::npos);
    for (const char* id : {"node1.2.0", "node1.3.0", "node1.3.1"}) {
        ScheddStep* s = d().findStep(string(id), "test");
        ASSERT_NE(s, nullptr) << id;
        EXPECT_EQ(s->flags & SS_FLAG_FROM_SPOOL, 0) << id;
        s->rel_stepRef("test");
    }
    ScheddStep* idle = d().findStep(string("node1.3.0"), "test");
    ASSERT_NE(idle, nullptr);
    EXPECT_EQ(idle->step->state, 0);
    idle->rel_stepRef("test");
    EXPECT_EQ(d().findStep(string("node1.1.0"), "test"), nullptr);
    EXPECT_TRUE(exists("job000002.jcf"));
    EXPECT_TRUE(exists("job000003.jcf"));
    // The records the trees still hold go with the test.
    for (const char* id : {"node1.2", "node1.3"}) {
        string jid(id);
        ScheddJob* sj = d().findJob(jid);
        ASSERT_NE(sj, nullptr) << id;
        QmJob* j = sj->job;
        j->get_ref("test");
        sj->relRefTraced("test");
        jobs_.push_back(j);
    }
    d().jobQueue = nullptr;
}

// A job in the spool that the trees refuse (one of its step ids belongs to a job the schedd
// holds already) is skipped as a whole: its steps are not looked up, so nothing is done to
// the other job's step of that id, and its records and files stay.
TEST_F(SpoolDaemon, RecoverySkipsAJobTheTreesRefuse)
{
    insertJob(5, 1);
    std::string path = tree_.sub("spool/job_queue");
    JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, static_cast<JobQueue::ErrorCallback>(nullptr), nullptr);
    Job* j = Job::allocate();
    j->get_ref("test");
    j->id = "node1.6";
    j->number = j->queue_key = 6;
    Step* st = Step::allocate();
    st->step_id = "node1.5.0";   // held by job node1.5
    st->state = 8;
    j->addStep(st);
    ASSERT_EQ(q.store(j, 1), 0);
    j->rel_ref("test");
    touch("job000006.jcf");
    d().jobQueue = &q;
    qm_read_job_queue(&d());
    d().jobQueue = nullptr;
    EXPECT_NE(out().find("insertJob: Job node1.6 from the job queue is skipped: step id node1.5.0 is already in use."),
              std::string::npos)
        << out();
    EXPECT_NE(out().find("doScanQueueJob: Job node1.6 was not inserted; its records stay in the job queue."),
              std::string::npos)
        << out();
    EXPECT_EQ(out().find("doScanQueueJob: Step node1.5.0 is marked"), std::string::npos) << out();
    EXPECT_EQ(out().find("is not a schedd job"), std::string::npos) << out();
    string id("node1.6");
    EXPECT_EQ(d().findJob(id), nullptr);
    ScheddStep* held = d().findStep(string("node1.5.0"), "test");
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->step->state, 0);
    held->rel_stepRef("test");
    std::string body;
    EXPECT_EQ(q.fetchJob(6, body), JobQueue::RECORD_OK);
    EXPECT_TRUE(exists("job000006.jcf"));
}

#ifdef QV_TEST_PATHS
// While a queue still fails its probe the check changes nothing; once it works the schedd
// recovers.
TEST_F(SpoolDaemon, TheCheckWaitsUntilEveryQueueWorks)
{
    std::string path = tree_.sub("spool/job_queue");
    JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, static_cast<JobQueue::ErrorCallback>(nullptr), nullptr);
    d().jobQueue = &q;
    d().jobQueuePath = path.c_str();
    tree_.writeFile("spool/job_queue.fail", "");
    EXPECT_NE(q.storeRecord("R1", "x", "test"), 0);
    QmDaemon::setSpoolError(&d(), "JobQueue::store", path.c_str());
    ASSERT_TRUE(qm_local_queue_wait_idle(10000));
    QmDaemon::checkSpool(&d());
    EXPECT_TRUE(d().spoolFailure);
    EXPECT_EQ(mails().size(), 1u);
    unlink((path + ".fail").c_str());
    QmDaemon::checkSpool(&d());
    ASSERT_TRUE(qm_local_queue_wait_idle(10000));
    EXPECT_FALSE(d().spoolFailure);
    EXPECT_EQ(d().runState, 0);
    EXPECT_EQ(mails().size(), 2u);
    d().jobQueue = nullptr;
}
#endif

}  // namespace
