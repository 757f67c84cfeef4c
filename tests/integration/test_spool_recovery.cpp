// Quorv_schedd start-up recovery over real programs: jobs written to the job queue come back
// (also after a SIGKILL), a step stored as running is asked about at its startd (played by
// qvpeer) with job command 55, orphaned job files go and the queue files stay, an unreadable
// queue ends the schedd with status 28 before any file is removed, one undecodable record
// is skipped by key while the other jobs come back, a spool failure (injected, and as root a
// full tmpfs) drains the schedd, which the central manager sees in its run state, until the
// spool works again, and the spool directory the schedd makes is closed to other users.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "job_step.h"
#include "qv_machine.h"
#include "qvapi/job_queue.h"
#include "qvtest/support.h"

namespace {

struct StepSpec {
    int state;
    bool onNode1;        // the step ran on node1 (with its status)
    bool pendingUpdate;  // a stored status update not yet applied
};

class SpoolRecovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_UNLESS_MUNGED();
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("Quorv_schedd"));
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvpeer"));
        std::string err;
        munge_ = qvtest::MungeFixture::shared(&err);
        ASSERT_NE(munge_, nullptr) << err;
        ASSERT_NE(net_.fixture(), 0) << "no loopback range free";
        addr_ = net_.address(1);
        for (const char* d : {"node1/log", "node1/execute", "node1/comm", "cm", "mail"})
            tree_.mkdir(d);
        startdPort_ = qvtest::freePort(addr_);
        ASSERT_NE(startdPort_, 0);
    }

    void writeConfig(const std::string& local = "")
    {
        struct passwd* pw = getpwuid(geteuid());
        std::string me = pw != nullptr ? pw->pw_name : "root";
        streamPort_ = std::to_string(qvtest::freePort(addr_));
        qvtest::Substitutions v = {
            {"TOP", tree_.path()}, {"ADDR1", addr_}, {"BIN", QV_TEST_BIN_DIR},
            {"QUORV_USER", me}, {"QUORV_ADMIN", me}, {"MUNGE_SOCKET", munge_->socket()},
            {"SCHEDD_STREAM_PORT", streamPort_},
            {"SCHEDD_STATUS_PORT", std::to_string(qvtest::freePort(addr_))},
            {"CM_PORT", std::to_string(qvtest::freePort(addr_))},
            {"STARTD_STREAM_PORT", std::to_string(startdPort_)},
            {"MASTER_STREAM_PORT", "9616"}};
        std::string err;
        ASSERT_TRUE(qvtest::writeConfigFromTemplate(qvtest::fixturePath("config/Quorv_config.one"),
                                                    tree_.sub("etc/Quorv_config"), v, true, &err))
            << err;
        ASSERT_TRUE(qvtest::writeConfigFromTemplate(qvtest::fixturePath("config/admin.one"),
                                                    tree_.sub("etc/admin"), v, true, &err))
            << err;
        tree_.writeFile("etc/node1.local",
                        "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_FULLDEBUG D_SPOOL D_PERF\n" + local);
    }

    qvtest::LaunchOptions options(const std::string& program, const std::string& out)
    {
        qvtest::LaunchOptions o;
        o.argv = {qvtest::binPath(program)};
        o.env = {{"QUORV_HOSTNAME", "node1"}, {"QUORV_CONFIG", tree_.sub("etc/Quorv_config")},
                 {"MUNGE_SOCKET", munge_->socket()}};
        o.stdoutPath = o.stderrPath = tree_.sub(out);
        return o;
    }

    std::string spool() const { return tree_.sub("node1/spool"); }
    std::string log() const { return tree_.sub("node1/log/ScheddLog"); }
    std::string cmLog() const { return tree_.sub("node1/log/NegotiatorLog"); }

    // Starts the passive central manager of node1.
    void startCentralManager(qvtest::ChildProcess& cm)
    {
        qvtest::LaunchOptions co = options("Quorv_negotiator", "cm.out");
        co.argv.push_back("--passive");
        ASSERT_TRUE(cm.start(co)) << cm.error();
        ASSERT_TRUE(qvtest::waitForLog(cmLog(), "passive central manager listening")) << cm.describe();
    }

    // The run states of node1's schedd in the SendQvMachine reports the central manager
    // received, in order.
    std::vector<int> reportedRunStates()
    {
        std::vector<int> out;
        const std::string tag = "NEGOTIATOR: schedd node1 run state ";
        for (const std::string& line : qvtest::grepFile(cmLog(), tag))
            out.push_back(atoi(line.c_str() + line.find(tag) + tag.size()));
        return out;
    }
    static std::string show(const std::vector<int>& v)
    {
        std::string s;
        for (int x : v)
            s += std::to_string(x) + " ";
        return s;
    }
    // Position of the first report from index `from` on whose state satisfies pred, or -1.
    template <class P>
    static int firstFrom(const std::vector<int>& v, size_t from, P pred)
    {
        for (size_t i = from; i < v.size(); i++)
            if (pred(v[i]))
                return static_cast<int>(i);
        return -1;
    }
    bool exists(const std::string& name) const
    {
        struct stat st;
        return stat((spool() + "/" + name).c_str(), &st) == 0;
    }

    // Writes job `key` with its steps into the job queue of the spool.
    void storeJob(JobQueue& q, int key, const std::vector<StepSpec>& steps)
    {
        Job* j = Job::allocate();
        j->get_ref("test");
        j->id = ("node1." + std::to_string(key)).c_str();
        j->number = key;
        j->queue_key = key;
        j->schedd_host = "node1";
        j->submit_host = "node1";
        j->owner = "nobody";
        for (size_t i = 0; i < steps.size(); i++) {
            Step* s = Step::allocate();
            s->step_id = ("node1." + std::to_string(key) + "." + std::to_string(i)).c_str();
            s->number = static_cast<int>(i);
            s->state = steps[i].state;
            s->recorded_state = steps[i].state;
            if (steps[i].onNode1) {
                s->dispatch_time = 1700000000;
                Element* k = Element::allocate_string(string("node1"));
                QvMachine* m = QvMachine::allocate(*k);
                Element::discard(k);
                ASSERT_NE(m, nullptr);
                Status* st = s->addMachine(m, steps[i].state);
                ASSERT_NE(st, nullptr);
                st->pending_update = steps[i].pendingUpdate ? 1 : 0;
            }
            j->addStep(s);
        }
        ASSERT_EQ(q.store(j, 1), 0) << JobQueue::err.text().data();
        j->rel_ref("test");
    }

    JobQueue* openQueue()
    {
        return new JobQueue((spool() + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660,
                            static_cast<JobQueue::ErrorCallback>(nullptr), nullptr);
    }

    // Starts the fake startd with its script; it ends when every section ran.
    void startStartd(qvtest::ChildProcess& p, const std::string& script)
    {
        std::string path = tree_.writeFile("startd.txt", script);
        qvtest::LaunchOptions o = options("qvpeer", "startd.out");
        o.argv.insert(o.argv.end(), {"--kind", "4", "--name", "node1", "--listen",
                                     addr_ + ":" + std::to_string(startdPort_), path});
        ASSERT_TRUE(p.start(o)) << p.error();
    }

    // Runs GetJobid (30) as a client and checks the reply (host text, job number).
    void getJobid(const std::string& host, int number)
    {
        // An empty host: the reply is read but not checked.
        std::string script = tree_.writeFile(
            "getjobid.txt", host.empty() ? std::string("code 30\neor\nread-int\n")
                                         : "code 30\neor\nexpect-string " + host + "\nexpect-int " +
                                               std::to_string(number) + "\n");
        qvtest::LaunchOptions po = options("qvpeer", "getjobid.out");
        po.argv.insert(po.argv.end(), {"--kind", "1", "--bind", addr_, "--to", "node1", "--connect",
                                       addr_ + ":" + streamPort_, script});
        std::string err;
        EXPECT_EQ(qvtest::runProgram(po, std::chrono::seconds(20), &err), 0)
            << err << qvtest::readFile(tree_.sub("getjobid.out")) << qvtest::tailFile(log(), 30);
    }

    // The mails in MAIL_DIRECTORY that contain text.
    int mailsWith(const std::string& text)
    {
        int n = 0;
        DIR* d = opendir(tree_.sub("mail").c_str());
        if (d == nullptr)
            return 0;
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.compare(0, 5, "mail.") == 0 &&
                qvtest::readFile(tree_.sub("mail/" + name)).find(text) != std::string::npos)
                n++;
        }
        closedir(d);
        return n;
    }

    // A spool failure in the named queue function: the schedd drains, mails the administrators
    // once, and its next report to the central manager carries a drained run state.
    void expectSpoolFailureDrain(const std::string& function, size_t reportsBefore)
    {
        ASSERT_TRUE(qvtest::waitForLog(log(), "DrainSchedd: This Quorv_schedd will be drained now."))
            << qvtest::tailFile(log(), 40);
        ASSERT_TRUE(qvtest::waitForLog(log(), "DRAIN_COMMAND: scheddDrainedBeforeSpoolError : false"))
            << qvtest::tailFile(log(), 40);
        EXPECT_TRUE(qvtest::waitFor([&] { return mailsWith("Subject: Quorvane Problem") == 1; }));
        EXPECT_EQ(mailsWith("2539-780 An error occurred in the function " + function), 1)
            << qvtest::tailFile(log(), 40);
        auto drained = [](int st) { return st == 1 || st == 2; };
        ASSERT_TRUE(qvtest::waitFor([&] { return firstFrom(reportedRunStates(), reportsBefore, drained) >= 0; }))
            << show(reportedRunStates()) << qvtest::tailFile(cmLog(), 20);
    }

    qvtest::TempTree tree_{"spool-recovery"};
    std::string streamPort_;
    qvtest::MungeFixture* munge_ = nullptr;
    qvtest::LoopbackRange net_;
    std::string addr_;
    int startdPort_ = 0;
};

TEST_F(SpoolRecovery, StoredJobsComeBackAfterSigkillAndStrayFilesGo)
{
    tree_.mkdir("node1/spool");
    writeConfig();
    {
        JobQueue* q = openQueue();
        storeJob(*q, 1, {{0, false, false}});
        storeJob(*q, 2, {{3, true, true}});
        storeJob(*q, 3, {{0, false, false}, {8, false, false}});
        storeJob(*q, 4, {{8, false, false}, {10, false, false}});
        storeJob(*q, 6, {{8, true, false}});
        delete q;
    }
    tree_.writeFile("node1/spool/job000004.jcf", "# @ queue\n");
    tree_.writeFile("node1/spool/job000001.jcf", "# @ queue\n");
    tree_.writeFile("node1/spool/job000001.ickpt.0", "exe");
    tree_.writeFile("node1/spool/job000005.jcf", "# @ queue\n");
    tree_.writeFile("node1/spool/job000005.ickpt.0", "exe");

    // The startd of node1 is asked for the status of the running step on both starts, and
    // told once that the completed step of job 6 has ended (the two fan-outs run on threads
    // of their own, in either order).
    qvtest::ChildProcess startd;
    const std::string order = "code 200\nexpect-string node1\nread-elem\nskip\nint 1\neor\n";
    startStartd(startd, order + order + order);

    for (int run = 0; run < 2; run++) {
        qvtest::ChildProcess schedd;
        ASSERT_TRUE(schedd.start(options("Quorv_schedd", "schedd.out"))) << schedd.error();
        ASSERT_TRUE(qvtest::waitForLog(log(), "Done requeuing all steps", run + 1))
            << schedd.describe() << qvtest::tailFile(log(), 60);
        ASSERT_TRUE(qvtest::waitForLog(log(), "QUORV_SCHEDD STARTING UP", run + 1));
        EXPECT_EQ(qvtest::countInFile(log(), "doScanQueueJob: Step node1.1.0 is marked IDLE."), run + 1)
            << qvtest::tailFile(log(), 60);
        EXPECT_EQ(qvtest::countInFile(log(), "doScanQueueJob: Step node1.2.0 is marked RUNNING."), run + 1);
        EXPECT_EQ(qvtest::countInFile(log(), "doScanQueueJob: Step node1.3.0 is marked IDLE."), run + 1);
        EXPECT_EQ(qvtest::countInFile(log(), "doScanQueueJob: Step node1.3.1 is marked COMPLETED."), run + 1);
        EXPECT_EQ(qvtest::countInFile(log(), "doScanQueue: Step node1.2.0 was dispatched at"), run + 1);
        // The stored status update of the running step is handed to its own thread.
        EXPECT_TRUE(qvtest::waitForLog(log(), "successfully started to perform jobStatusCommand.", run + 1));
        // Orphans go, the queue files and the files of stored jobs stay.
        EXPECT_FALSE(exists("job000005.jcf"));
        EXPECT_FALSE(exists("job000005.ickpt.0"));
        EXPECT_TRUE(exists("job000001.jcf"));
        EXPECT_TRUE(exists("job000001.ickpt.0"));
        EXPECT_TRUE(exists("job_queue.dir"));
        EXPECT_TRUE(exists("job_queue.pag"));
        EXPECT_TRUE(qvtest::waitForLog(log(), "HierarchicalCommunique: HierJobCmd for step node1.2.0 sent to node1.",
                                       run + 1))
            << qvtest::tailFile(log(), 40);
        // The job whose steps had all ended is terminated on the first start.
        if (run == 0) {
            EXPECT_TRUE(qvtest::waitForLog(log(), "TERMINATE_JOB: Job node1.4 is terminating."))
                << qvtest::tailFile(log(), 40);
            EXPECT_TRUE(qvtest::waitForLog(log(), "TERMINATE_JOB: Job node1.6 is terminating."));
            EXPECT_FALSE(exists("job000004.jcf"));
            EXPECT_TRUE(qvtest::waitForLog(log(), "HierarchicalCommunique: HierJobCmd for step node1.6.0 sent to node1."))
                << qvtest::tailFile(log(), 40);
        } else {
            // Gone from the queue: the second start does not see it.
            EXPECT_EQ(qvtest::countInFile(log(), "Step node1.4.0 is marked"), 1);
        }
        ASSERT_TRUE(schedd.sendSignal(SIGKILL));
        ASSERT_TRUE(schedd.wait());
    }
    ASSERT_TRUE(startd.wait(std::chrono::seconds(30))) << startd.describe()
                                                      << qvtest::readFile(tree_.sub("startd.out"));
    EXPECT_TRUE(startd.exited());
    EXPECT_EQ(startd.exitCode(), 0) << qvtest::readFile(tree_.sub("startd.out"));
    EXPECT_EQ(qvtest::countInFile(tree_.sub("startd.out"), "111012 QV_HIER_CMD_CODE 55"), 2)
        << qvtest::readFile(tree_.sub("startd.out"));
    EXPECT_EQ(qvtest::countInFile(tree_.sub("startd.out"), "111012 QV_HIER_CMD_CODE 17"), 1);

    // Every job is still in the queue.
    JobQueue* q = openQueue();
    std::string body;
    for (int key : {1, 2, 3})
        EXPECT_EQ(q->fetchJob(key, body), JobQueue::RECORD_OK) << key;
    EXPECT_EQ(q->fetchJob(4, body), JobQueue::RECORD_MISSING);
    EXPECT_EQ(q->fetchJob(6, body), JobQueue::RECORD_MISSING);
    delete q;
}

TEST_F(SpoolRecovery, AnUndecodableRecordIsSkippedByKeyAndTheRestRecovered)
{
    tree_.mkdir("node1/spool");
    writeConfig();
    {
        JobQueue* q = openQueue();
        storeJob(*q, 1, {{0, false, false}});
        storeJob(*q, 2, {{0, false, false}});
        ASSERT_EQ(q->storeRecord("J7", "this is not a job", "test"), 0);
        delete q;
    }
    tree_.writeFile("node1/spool/job000007.jcf", "# @ queue\n");
    qvtest::ChildProcess schedd;
    ASSERT_TRUE(schedd.start(options("Quorv_schedd", "schedd.out"))) << schedd.error();
    ASSERT_TRUE(qvtest::waitForLog(log(), "QUORV_SCHEDD STARTING UP")) << schedd.describe()
                                                                       << qvtest::tailFile(log(), 60);
    ASSERT_TRUE(qvtest::waitForLog(log(), "Done requeuing all steps")) << qvtest::tailFile(log(), 60);
    EXPECT_TRUE(qvtest::fileContains(log(), "JobQueue: record J7 cannot be decoded")) << qvtest::tailFile(log(), 60);
    EXPECT_TRUE(qvtest::fileContains(log(), "doScanQueueJob: Step node1.1.0 is marked IDLE."));
    EXPECT_TRUE(qvtest::fileContains(log(), "doScanQueueJob: Step node1.2.0 is marked IDLE."));
    // The skipped job keeps its files and its record.
    EXPECT_TRUE(exists("job000007.jcf"));
    EXPECT_TRUE(schedd.running());
    ASSERT_TRUE(schedd.sendSignal(SIGTERM));
    ASSERT_TRUE(schedd.wait(std::chrono::seconds(60)));
    EXPECT_EQ(schedd.exitCode(), 0) << schedd.describe();
}

// A queue whose files are not a database at all: status 28 and the SPOOL ERROR text, and the
// orphaned-file clean-up has not run.
TEST_F(SpoolRecovery, AnUnreadableQueueEndsWithStatus28BeforeAnyFileIsRemoved)
{
    struct Case {
        const char* queue;
        const char* text;
    } cases[] = {
        {"reservation_queue",
         "SPOOL ERROR: failed to read reservation data from spool due to spool eror."},
        {"job_queue", "SPOOL ERROR: failed to read job data from spool due to spool error."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.queue);
        std::string dir = std::string("node1/spool");
        tree_.mkdir(dir);
        writeConfig();
        std::string garbage(8192, '\xa5');
        tree_.writeFile(dir + "/" + c.queue + ".pag", garbage);
        tree_.writeFile(dir + "/" + c.queue + ".dir", garbage);
        tree_.writeFile(dir + "/job000005.jcf", "# @ queue\n");
        qvtest::ChildProcess schedd;
        ASSERT_TRUE(schedd.start(options("Quorv_schedd", "schedd.out"))) << schedd.error();
        ASSERT_TRUE(schedd.wait(std::chrono::seconds(60))) << schedd.describe();
        ASSERT_TRUE(schedd.exited()) << schedd.describe();
        EXPECT_EQ(schedd.exitCode(), 28) << schedd.describe() << qvtest::tailFile(log(), 40);
        EXPECT_TRUE(qvtest::fileContains(log(), c.text)) << qvtest::tailFile(log(), 40);
        EXPECT_TRUE(exists("job000005.jcf"));
        // Clean slate for the next case.
        for (const char* f : {"job000005.jcf", "job_queue.dir", "job_queue.pag", "reservation_queue.dir",
                              "reservation_queue.pag", "fair_share_queue.dir", "fair_share_queue.pag"})
            unlink((spool() + "/" + f).c_str());
        unlink(log().c_str());
    }
}

// The spool fails under a running schedd (the queue's fault injector: writes fail while
// "<queue>.fail" exists): one "Quorvane Problem" mail with 2539-780, the schedd drains
// itself and its next SendQvMachine tells the central manager run state 1 (drained: no step
// is under way); once the spool takes writes again the next interval sends "Quorvane
// Recovery", resumes it, and the report after that one says run state 0. (The drain and the
// resume wake the interval timer, so each change is reported by the next report; at most the
// one report already under way when the change was made still shows the old state.)
TEST_F(SpoolRecovery, ASpoolFailureDrainsTheScheddAndItsRecoveryResumesIt)
{
#ifndef QV_TEST_PATHS
    GTEST_SKIP() << "the spool fault injector is compiled only into test builds (QV_TEST_PATHS)";
#endif
    QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("Quorv_negotiator"));
    tree_.mkdir("node1/spool");
    writeConfig();
    qvtest::ChildProcess cm;
    startCentralManager(cm);
    qvtest::ChildProcess schedd;
    ASSERT_TRUE(schedd.start(options("Quorv_schedd", "schedd.out"))) << schedd.error();
    ASSERT_TRUE(qvtest::waitForLog(log(), "Done requeuing all steps")) << schedd.describe();
    ASSERT_TRUE(qvtest::waitForLog(log(), "init_wakeup_timers")) << qvtest::tailFile(log(), 40);
    ASSERT_TRUE(qvtest::waitFor([&] { return !reportedRunStates().empty(); }))
        << qvtest::tailFile(cmLog(), 20);
    getJobid("node1", 1);

    // Reports counted before each change: one report may be on its way then, and one more
    // may have been made before the change took effect; the one after shows it.
    size_t beforeFailure = reportedRunStates().size();
    tree_.writeFile("node1/spool/job_queue.fail", "");
    // Numbers are reserved on disk a block at a time (the first request reserved 1-32):
    // those are handed out without a write. The next reservation cannot be stored: no
    // number is handed out, and the spool failure drains the schedd.
    for (int n = 2; n <= 32; ++n)
        getJobid("node1", n);
    getJobid("node1", -1);
    // The central manager learns of the drain from the next report.
    ASSERT_NO_FATAL_FAILURE(expectSpoolFailureDrain("JobQueue::getCluster", beforeFailure));
    auto drained = [](int st) { return st == 1 || st == 2; };
    std::vector<int> states = reportedRunStates();
    EXPECT_EQ(firstFrom(states, 0, drained), firstFrom(states, beforeFailure, drained)) << show(states);
    EXPECT_LE(firstFrom(states, beforeFailure, drained), static_cast<int>(beforeFailure) + 2) << show(states);
    // Drained: GetJobid says so, and no further failure is mailed.
    getJobid("Drained", -1);
    // Still failing at the next interval: nothing changes, the reports stay drained.
    ASSERT_TRUE(qvtest::waitForLog(log(), "CheckSpool: The schedd hit spool failure issue"));
    EXPECT_FALSE(qvtest::fileContains(log(), "ResumeSchedd: the spool file system has been recovered now."));

    size_t beforeRecovery = reportedRunStates().size();
    ASSERT_EQ(unlink(tree_.sub("node1/spool/job_queue.fail").c_str()), 0);
    ASSERT_TRUE(qvtest::waitForLog(log(), "ResumeSchedd: the spool file system has been recovered now.",
                                   1, std::chrono::seconds(30)))
        << qvtest::tailFile(log(), 40);
    ASSERT_TRUE(qvtest::waitForLog(log(), "RESUME_COMMAND: Schedd is resuming.."));
    EXPECT_TRUE(qvtest::waitFor([&] { return mailsWith("Subject: Quorvane Recovery") == 1; }));
    EXPECT_EQ(mailsWith("Subject: Quorvane Problem"), 1);
    auto running = [](int st) { return st == 0; };
    ASSERT_TRUE(qvtest::waitFor([&] { return firstFrom(reportedRunStates(), beforeRecovery, running) >= 0; }))
        << show(reportedRunStates()) << qvtest::tailFile(cmLog(), 20);
    states = reportedRunStates();
    // The report of the interval that found the spool usable still says drained (it is made
    // before the check); the next one says running.
    EXPECT_LE(firstFrom(states, beforeRecovery, running), static_cast<int>(beforeRecovery) + 2) << show(states);
    int firstDrained = firstFrom(states, 0, drained);
    int firstRunningAgain = firstFrom(states, firstDrained, running);
    ASSERT_GE(firstRunningAgain, 0) << show(states);
    for (size_t i = 0; i < states.size(); i++) {
        bool inDrain = static_cast<int>(i) >= firstDrained && static_cast<int>(i) < firstRunningAgain;
        EXPECT_EQ(states[i], inDrain ? 1 : 0) << i << ": " << show(states);
    }
    // The reservation that failed handed nothing out: numbering goes on with 33.
    getJobid("node1", 33);

    ASSERT_TRUE(schedd.sendSignal(SIGTERM));
    ASSERT_TRUE(schedd.wait(std::chrono::seconds(60)));
    EXPECT_EQ(schedd.exitCode(), 0) << schedd.describe();
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "NEGOTIATOR: received ScheddShutdown (24) from node1"));
    cm.stop();
}

// Unmounts (lazily, so a process still using it cannot keep it) when the test ends.
struct TmpfsMount {
    std::string dir;
    bool mounted = false;
    ~TmpfsMount()
    {
        if (mounted)
            umount2(dir.c_str(), MNT_DETACH);
    }
};

// Fills the file system of dir with one file until writes fail for lack of space.
bool fillFileSystem(const std::string& file)
{
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    std::string block(4096, 'f');
    int err = 0;
    for (;;) {
        if (write(fd, block.data(), block.size()) < 0) {
            err = errno;
            break;
        }
    }
    // What is left is less than a block: fill it byte by byte.
    if (err == ENOSPC)
        while (write(fd, "f", 1) == 1) {
        }
    fsync(fd);
    close(fd);
    return err == ENOSPC;
}

// A real spool failure: the spool is a small tmpfs (root only), filled up under the running
// schedd. A job whose record is larger than anything free in the job queue's files needs the
// file to grow, which the full file system refuses: "Quorvane Problem" with 2539-780 for
// JobQueue::store, the drain, the central manager told run state 1. Once space is free again
// the next interval finds the spool usable: "Quorvane Recovery", run state 0, and the same
// job is taken.
TEST_F(SpoolRecovery, AFullSpoolFileSystemDrainsTheScheddAndFreeSpaceResumesIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs as the spool needs root";
    QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("Quorv_negotiator"));
    QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvsubmit"));
    TmpfsMount mnt;
    mnt.dir = tree_.mkdir("node1/spool");
    if (mount("tmpfs", mnt.dir.c_str(), "tmpfs", 0, "size=1m,mode=0750") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs on " << mnt.dir << ": " << strerror(errno);
    mnt.mounted = true;
    writeConfig();
    tree_.mkdir("work");
    tree_.writeFile("work/exe.sh", "#!/bin/sh\necho ok\n", 0755);
    // About 64 KiB of arguments: the step's record cannot fit in any free piece of the file.
    std::string jcf = tree_.writeFile("work/big.cmd", "# @ executable = exe.sh\n# @ arguments = " +
                                                          std::string(65536, 'a') + "\n# @ queue\n");
    auto submit = [&](const std::string& out) {
        qvtest::LaunchOptions o = options("qvsubmit", out);
        o.argv.push_back(jcf);
        o.cwd = tree_.sub("work");
        std::string err;
        int rc = qvtest::runProgram(o, std::chrono::seconds(60), &err);
        return rc;
    };

    qvtest::ChildProcess cm;
    startCentralManager(cm);
    qvtest::ChildProcess schedd;
    ASSERT_TRUE(schedd.start(options("Quorv_schedd", "schedd.out"))) << schedd.error();
    ASSERT_TRUE(qvtest::waitForLog(log(), "Done requeuing all steps")) << schedd.describe();
    ASSERT_TRUE(qvtest::waitFor([&] { return !reportedRunStates().empty(); }))
        << qvtest::tailFile(cmLog(), 20);

    std::string filler = spool() + "/filler";
    ASSERT_TRUE(fillFileSystem(filler));
    size_t beforeFailure = reportedRunStates().size();
    EXPECT_NE(submit("submit1.out"), 0) << qvtest::readFile(tree_.sub("submit1.out"));
    ASSERT_NO_FATAL_FAILURE(expectSpoolFailureDrain("JobQueue::store", beforeFailure));
    // Still full at the next interval: no recovery.
    ASSERT_TRUE(qvtest::waitForLog(log(), "CheckSpool: The schedd hit spool failure issue"));
    EXPECT_FALSE(qvtest::fileContains(log(), "ResumeSchedd: the spool file system has been recovered now."));

    size_t beforeRecovery = reportedRunStates().size();
    ASSERT_EQ(unlink(filler.c_str()), 0);
    ASSERT_TRUE(qvtest::waitForLog(log(), "ResumeSchedd: the spool file system has been recovered now.",
                                   1, std::chrono::seconds(30)))
        << qvtest::tailFile(log(), 40);
    ASSERT_TRUE(qvtest::waitForLog(log(), "RESUME_COMMAND: Schedd is resuming.."));
    EXPECT_TRUE(qvtest::waitFor([&] { return mailsWith("Subject: Quorvane Recovery") == 1; }));
    EXPECT_EQ(mailsWith("Subject: Quorvane Problem"), 1);
    auto running = [](int st) { return st == 0; };
    ASSERT_TRUE(qvtest::waitFor([&] { return firstFrom(reportedRunStates(), beforeRecovery, running) >= 0; }))
        << show(reportedRunStates());
    EXPECT_LE(firstFrom(reportedRunStates(), beforeRecovery, running), static_cast<int>(beforeRecovery) + 2)
        << show(reportedRunStates());
    EXPECT_EQ(submit("submit2.out"), 0) << qvtest::readFile(tree_.sub("submit2.out"))
                                        << qvtest::tailFile(log(), 40);

    ASSERT_TRUE(schedd.sendSignal(SIGTERM));
    ASSERT_TRUE(schedd.wait(std::chrono::seconds(60)));
    EXPECT_EQ(schedd.exitCode(), 0) << schedd.describe();
    cm.stop();
}

TEST_F(SpoolRecovery, TheSpoolTheScheddMakesIsClosedToOthersAndQueuesAre0660)
{
    writeConfig();
    qvtest::LaunchOptions o = options("Quorv_schedd", "schedd.out");
    qvtest::ChildProcess schedd;
    ASSERT_TRUE(schedd.start(o)) << schedd.error();
    ASSERT_TRUE(qvtest::waitForLog(log(), "QUORV_SCHEDD STARTING UP")) << schedd.describe()
                                                                       << qvtest::tailFile(log(), 40);
    struct stat st;
    ASSERT_EQ(stat(spool().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0007, 0u) << std::oct << (st.st_mode & 0777);
    for (const char* f : {"job_queue.dir", "job_queue.pag", "reservation_queue.pag", "fair_share_queue.pag"}) {
        ASSERT_EQ(stat((spool() + "/" + f).c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0660u) << f;
    }
    ASSERT_TRUE(schedd.sendSignal(SIGTERM));
    ASSERT_TRUE(schedd.wait(std::chrono::seconds(60)));
}

}  // namespace
