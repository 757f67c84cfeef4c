// A damaged job queue against the real schedd: the queue of 300 stored jobs, each with its job
// command file and executable in the spool, plus the job file of a job the queue does not
// hold (number 900), is damaged one way per case before the schedd starts on it. Each case
// either refuses to start (status 28, the SPOOL ERROR line and a line naming the damaged
// file), twice in a row, with every job file and the damaged file left as they were; or it
// rebuilds the queue, logs the records in and out, keeps every job file of a job it could not
// read, and hands out a job number above every number of the spool's file names (a real
// qvsubmit after the start). A rebuild puts back from the journal what the damage took; only
// without a journal are records lost for good. The queue files and the journal keep mode 0660
// through a rebuild and through a compaction made under a file-creation mask that would
// narrow them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "job_step.h"
#include "qvapi/job_queue.h"
#include "qvtest/cluster.h"
#include "qvtest/support.h"

namespace {

constexpr int kStoredJobs = 300;
constexpr int kOrphanNumber = 900;   // a job file of no stored job, above every stored job

enum class Outcome {
    Refuses,         // status 28 and nothing changed
    Rebuilds,        // every job back
    RebuildsLossy,   // some jobs back, the damaged file kept, no job file removed
};

struct Damage {
    const char* name;
    void (*apply)(const std::string& queue);   // the queue's path without ".pag"/".dir"
    Outcome outcome;
    const char* logText;   // a line of the schedd log names the file with this text
};

off_t sizeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Two blocks off the tail, deep enough to reach records: the last block alone may hold none
// (where the records end depends on their sizes).
void cutTail(const std::string& q) { ASSERT_EQ(truncate((q + ".pag").c_str(), sizeOf(q + ".pag") - 8192), 0); }
// The same without the journal (a queue of an earlier version): what the cut took is gone.
void cutTailWithoutJournal(const std::string& q)
{
    ASSERT_EQ(unlink((q + ".jnl").c_str()), 0);
    cutTail(q);
}
void keepHead(const std::string& q) { ASSERT_EQ(truncate((q + ".pag").c_str(), 16384), 0); }
void makeEmpty(const std::string& q) { ASSERT_EQ(truncate((q + ".pag").c_str(), 0), 0); }
void zeroPag(const std::string& q)
{
    ASSERT_TRUE(qvtest::writeFile(q + ".pag", std::string(static_cast<size_t>(sizeOf(q + ".pag")), '\0'), 0660));
}
void removePag(const std::string& q) { ASSERT_EQ(unlink((q + ".pag").c_str()), 0); }
void removeBoth(const std::string& q)
{
    ASSERT_EQ(unlink((q + ".pag").c_str()), 0);
    ASSERT_EQ(unlink((q + ".dir").c_str()), 0);
}
// Unreadable for root as well: a directory where the records file was.
void directoryForPag(const std::string& q)
{
    ASSERT_EQ(unlink((q + ".pag").c_str()), 0);
    ASSERT_EQ(mkdir((q + ".pag").c_str(), 0750), 0);
}
void garbageDir(const std::string& q) { ASSERT_TRUE(qvtest::writeFile(q + ".dir", "not a gdbm file!", 0660)); }
void removeDir(const std::string& q) { ASSERT_EQ(unlink((q + ".dir").c_str()), 0); }

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

const Damage kDamages[] = {
    {"TruncatedPagTail", cutTail, Outcome::Rebuilds, "unreadable buckets; the journal restored "},
    {"TruncatedPagTailWithoutJournal", cutTailWithoutJournal, Outcome::RebuildsLossy, "job_queue.pag is damaged"},
    {"TruncatedPagToItsHead", keepHead, Outcome::Refuses, "job_queue.pag is damaged"},
    {"EmptyPag", makeEmpty, Outcome::Refuses, "job_queue.pag is empty while"},
    {"ZeroedPag", zeroPag, Outcome::Refuses, "job_queue.pag cannot be read as a queue database"},
    {"MissingPag", removePag, Outcome::Refuses, "job_queue.pag is missing while"},
    {"MissingPagAndDir", removeBoth, Outcome::Refuses, "job_queue.pag is missing, but the spool"},
    {"UnreadablePag", directoryForPag, Outcome::Refuses, "job_queue.pag is not a regular file"},
    {"GarbageDir", garbageDir, Outcome::Rebuilds, "job_queue.dir does not hold gdbm's header"},
    {"MissingDir", removeDir, Outcome::Rebuilds, "job_queue.dir was missing; it is written again."},
};

// One stored job: idle, one step, as the job arrival stores it.
void storeJob(JobQueue& q, int key)
{
    Job* j = Job::allocate();
    j->get_ref("test");
    j->id = ("node1." + std::to_string(key)).c_str();
    j->number = key;
    j->queue_key = key;
    j->schedd_host = "node1";
    j->submit_host = "node1";
    j->owner = "nobody";
    Step* s = Step::allocate();
    s->step_id = ("node1." + std::to_string(key) + ".0").c_str();
    s->number = 0;
    j->addStep(s);
    ASSERT_EQ(q.store(j, 1), 0) << JobQueue::err.text().data();
    j->rel_ref("test");
}

std::string jobFile(int key, const char* ext)
{
    char buf[64];
    snprintf(buf, sizeof buf, "job%06d%s", key, ext);
    return buf;
}

class SpoolDamage : public ::testing::TestWithParam<Damage> {
protected:
    void SetUp() override
    {
        QV_SKIP_UNLESS_LOCAL_CLUSTER();
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvsubmit"));
        qvtest::ClusterOptions co;
        co.localConfig = "SCHEDD_DEBUG = D_ALWAYS D_SPOOL D_PERF\n";
        co.extraDirs = {"work"};
        co.cwd = "work";
        co.separateStderr = true;
        std::string err;
        ASSERT_TRUE(cluster_.prepare(co, &err)) << err;
        cluster_.tree().writeFile("work/exe.sh", "#!/bin/sh\necho ok\n", 0755);
        jcf_ = cluster_.tree().writeFile("work/job.cmd", "# @ executable = exe.sh\n# @ queue\n");
    }

    std::string queue() const { return cluster_.spool() + "/job_queue"; }
    std::string log() const { return cluster_.scheddLog(); }

    // The queue and the job files of a schedd that stopped normally.
    void fillSpool()
    {
        mode_t old = umask(0);
        {
            JobQueue q(queue().c_str(), O_RDWR | O_CREAT, 0660, static_cast<JobQueue::ErrorCallback>(nullptr),
                       nullptr);
            for (int key = 1; key <= kStoredJobs; key++)
                ASSERT_NO_FATAL_FAILURE(storeJob(q, key));
            ASSERT_EQ(q.setCluster(kStoredJobs + 1), 0);
        }
        umask(old);
        for (int key = 1; key <= kStoredJobs; key++) {
            qvtest::writeFile(cluster_.spool() + "/" + jobFile(key, ".jcf"), "# @ queue " + std::to_string(key) + "\n");
            qvtest::writeFile(cluster_.spool() + "/" + jobFile(key, ".ickpt.0"), "exe " + std::to_string(key) + "\n");
        }
        qvtest::writeFile(cluster_.spool() + "/" + jobFile(kOrphanNumber, ".jcf"), "# @ queue 900\n");
    }

    // name -> contents of every job file of the spool.
    std::map<std::string, std::string> jobFiles() const
    {
        std::map<std::string, std::string> out;
        for (const std::string& f : qvtest::listDir(cluster_.spool()))
            if (f.compare(0, 4, "job0") == 0)
                out[f] = qvtest::readFile(cluster_.spool() + "/" + f);
        return out;
    }

    // What the damaged queue files are: type, size and contents.
    std::string queueState() const
    {
        std::string s;
        for (const char* ext : {".pag", ".dir"}) {
            struct stat st;
            std::string p = queue() + ext;
            if (lstat(p.c_str(), &st) != 0)
                s += std::string(ext) + " missing; ";
            else if (S_ISDIR(st.st_mode))
                s += std::string(ext) + " directory; ";
            else
                s += std::string(ext) + " " + std::to_string(st.st_size) + " bytes, " +
                     std::to_string(std::hash<std::string>()(qvtest::readFile(p))) + "; ";
        }
        return s;
    }

    int submit()
    {
        static int n = 0;
        std::string name = "submit" + std::to_string(n++) + ".out";
        qvtest::LaunchOptions o = cluster_.launch("qvsubmit", name);
        o.argv.push_back(jcf_);
        std::string err;
        EXPECT_EQ(qvtest::runProgram(o, std::chrono::seconds(60), &err), 0)
            << err << qvtest::readFile(cluster_.sub(name + ".err")) << qvtest::tailFile(log(), 30);
        std::string out = qvtest::readFile(cluster_.sub(name));
        std::smatch m;
        std::regex re("qvsubmit: The job \"node1\\.([0-9]+)\" has been submitted\\.");
        return std::regex_search(out, m, re) ? std::stoi(m[1]) : -1;
    }

    // The number of jobs the start-up read from the job queue, or -1.
    int jobsRead() const
    {
        std::vector<std::string> lines = qvtest::grepFile(log(), " jobs read from the job queue, ");
        if (lines.empty())
            return -1;
        std::smatch m;
        std::regex re(": ([0-9]+) jobs read from the job queue, ");
        return std::regex_search(lines.back(), m, re) ? std::stoi(m[1]) : -1;
    }

    void expectMode0660()
    {
        for (const char* ext : {".pag", ".dir", ".jnl"}) {
            struct stat st;
            ASSERT_EQ(stat((queue() + ext).c_str(), &st), 0) << ext;
            EXPECT_EQ(st.st_mode & 07777, 0660u) << ext;
        }
    }

    qvtest::LocalCluster cluster_{"spool-damage"};
    std::string jcf_;
};

TEST_P(SpoolDamage, IsRefusedOrRebuiltWithoutLosingAFileOrANumber)
{
    const Damage& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(fillSpool());
    std::map<std::string, std::string> before = jobFiles();
    ASSERT_EQ(before.size(), static_cast<size_t>(2 * kStoredJobs + 1));
    ASSERT_NO_FATAL_FAILURE(c.apply(queue()));
    std::string damaged = queueState();
    std::string why;
    ASSERT_TRUE(cluster_.startNegotiator(&why)) << why;

    if (c.outcome == Outcome::Refuses) {
        // Twice: the first refusal leaves nothing that a second start would take for a queue.
        for (int run = 1; run <= 2; run++) {
            SCOPED_TRACE("start " + std::to_string(run));
            ASSERT_TRUE(cluster_.startSchedd(&why)) << why;
            qvtest::ChildProcess& schedd = cluster_.schedd();
            ASSERT_TRUE(schedd.wait(std::chrono::seconds(60))) << schedd.describe();
            ASSERT_TRUE(schedd.exited()) << schedd.describe();
            EXPECT_EQ(schedd.exitCode(), 28) << schedd.describe() << qvtest::tailFile(log(), 30);
            EXPECT_EQ(qvtest::countInFile(log(), "SPOOL ERROR: failed to read job data from spool due to spool error."),
                      run)
                << qvtest::tailFile(log(), 30);
            EXPECT_GE(qvtest::countInFile(log(), c.logText), run) << qvtest::tailFile(log(), 30);
            EXPECT_EQ(qvtest::countInFile(log(), "jobs read from the job queue"), 0);
            EXPECT_TRUE(jobFiles() == before) << "job files changed";
            EXPECT_EQ(queueState(), damaged);
        }
        return;
    }

    ASSERT_TRUE(cluster_.startSchedd(&why, 1)) << why;
    ASSERT_TRUE(qvtest::waitForLog(log(), "Done requeuing all steps")) << qvtest::tailFile(log(), 40);
    EXPECT_TRUE(qvtest::fileContains(log(), c.logText)) << qvtest::tailFile(log(), 40);
    int read = jobsRead();
    std::map<std::string, std::string> after = jobFiles();
    if (c.outcome == Outcome::Rebuilds) {
        EXPECT_EQ(read, kStoredJobs) << qvtest::tailFile(log(), 40);
        // Every stored job keeps its files; only the file of no job goes.
        before.erase(jobFile(kOrphanNumber, ".jcf"));
        EXPECT_TRUE(after == before) << after.size() << " job files instead of " << before.size();
    } else {
        EXPECT_GT(read, 0) << qvtest::tailFile(log(), 40);
        EXPECT_LT(read, kStoredJobs) << qvtest::tailFile(log(), 40);
        EXPECT_TRUE(qvtest::fileContains(log(), "records in, ")) << qvtest::tailFile(log(), 40);
        EXPECT_TRUE(qvtest::fileContains(log(), "; the damaged file is kept as " + queue() + ".pag.~1~"))
            << qvtest::tailFile(log(), 40);
        EXPECT_GT(sizeOf(queue() + ".pag.~1~"), 0);
        EXPECT_TRUE(after == before) << after.size() << " job files instead of " << before.size();
        EXPECT_TRUE(qvtest::fileContains(log(), "no job file is removed while it is there"));
    }
    expectMode0660();
    // Numbering goes on above every number of the spool's file names.
    int n = submit();
    EXPECT_GT(n, kOrphanNumber) << qvtest::tailFile(log(), 30);
    cluster_.schedd().sendSignal(SIGTERM);
    ASSERT_TRUE(cluster_.schedd().wait(std::chrono::seconds(60)));
    EXPECT_EQ(cluster_.schedd().exitCode(), 0) << cluster_.schedd().describe();
}

INSTANTIATE_TEST_SUITE_P(Kinds, SpoolDamage, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& i) { return std::string(i.param.name); });

// A queue that an earlier rebuild left without a single job (its damaged file still kept
// beside it) while the spool holds job files: the schedd does not start empty; once the
// administrator removes the damaged file it starts, and the files of no job go.
TEST_F(SpoolDamage, AQueueLeftWithoutJobsByARebuildIsNotStartedEmpty)
{
    {
        mode_t old = umask(0);
        JobQueue q(queue().c_str(), O_RDWR | O_CREAT, 0660, static_cast<JobQueue::ErrorCallback>(nullptr), nullptr);
        ASSERT_EQ(q.setCluster(kStoredJobs + 1), 0);
        umask(old);
    }
    ASSERT_TRUE(qvtest::writeFile(queue() + ".pag.~1~", std::string(8192, '\xa5'), 0660));
    for (int key = 1; key <= 3; key++)
        qvtest::writeFile(cluster_.spool() + "/" + jobFile(key, ".jcf"), "# @ queue\n");
    std::map<std::string, std::string> before = jobFiles();
    std::string why;
    ASSERT_TRUE(cluster_.startNegotiator(&why)) << why;
    ASSERT_TRUE(cluster_.startSchedd(&why)) << why;
    qvtest::ChildProcess& schedd = cluster_.schedd();
    ASSERT_TRUE(schedd.wait(std::chrono::seconds(60))) << schedd.describe();
    EXPECT_EQ(schedd.exitCode(), 28) << schedd.describe() << qvtest::tailFile(log(), 30);
    EXPECT_TRUE(qvtest::fileContains(log(), "no job could be read from the job queue " + queue() + ".pag"))
        << qvtest::tailFile(log(), 30);
    EXPECT_TRUE(qvtest::fileContains(log(), "SPOOL ERROR: failed to read job data from spool due to spool error."));
    EXPECT_TRUE(jobFiles() == before);

    ASSERT_EQ(unlink((queue() + ".pag.~1~").c_str()), 0);
    ASSERT_TRUE(cluster_.restartSchedd(&why)) << why;
    ASSERT_TRUE(qvtest::waitForLog(log(), "Done requeuing all steps")) << qvtest::tailFile(log(), 40);
    EXPECT_TRUE(jobFiles().empty());
    EXPECT_GT(submit(), kStoredJobs);
}

// The compaction (JobQueue::compress, which the schedd's compaction timer runs) copies the
// queue into new files and renames them over the old ones: under a file-creation mask of 022
// the copy still has mode 0660, and the schedd starts on it with every job.
TEST(SpoolDamageCompaction, KeepsTheQueueFilesMode0660)
{
    QV_SKIP_UNLESS_LOCAL_CLUSTER();
    qvtest::LocalCluster cluster("spool-compaction");
    qvtest::ClusterOptions co;
    co.localConfig = "SCHEDD_DEBUG = D_ALWAYS D_SPOOL D_PERF\n";
    std::string why;
    ASSERT_TRUE(cluster.prepare(co, &why)) << why;
    ASSERT_TRUE(cluster.startNegotiator(&why)) << why;
    ASSERT_TRUE(cluster.startSchedd(&why, 1)) << why;   // makes the queues
    cluster.stopSchedd();
    std::string path = cluster.spool() + "/job_queue";
    mode_t old = umask(022);
    {
        JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, static_cast<JobQueue::ErrorCallback>(nullptr), nullptr);
        for (int key = 1; key <= 200; key++)
            ASSERT_NO_FATAL_FAILURE(storeJob(q, key));
        for (int key = 1; key <= 190; key++)
            ASSERT_EQ(q.terminateJob(key), 0);
        long long size = q.fileSize();
        ASSERT_EQ(q.compress(), 0) << JobQueue::err.text().data();
        EXPECT_LT(q.fileSize(), size);
    }
    umask(old);
    for (const char* ext : {".pag", ".dir", ".jnl"}) {
        struct stat st;
        ASSERT_EQ(stat((path + ext).c_str(), &st), 0) << ext;
        EXPECT_EQ(st.st_mode & 07777, 0660u) << ext;
    }
    ASSERT_TRUE(cluster.restartSchedd(&why)) << why;
    // The second start's line (the first start wrote one too).
    ASSERT_TRUE(qvtest::waitForLog(cluster.scheddLog(), "Done requeuing all steps", 2));
    EXPECT_TRUE(qvtest::fileContains(cluster.scheddLog(), ": 10 jobs read from the job queue, 0 skipped"))
        << qvtest::tailFile(cluster.scheddLog(), 30);
}

}  // namespace
