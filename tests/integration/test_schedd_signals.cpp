// Quorv_schedd's timers, SIGHUP reconfiguration and shutdown on a real one-machine cluster:
// the context timer's interval, a reread that applies a new interval or (with a broken file)
// changes nothing, the termination signals with jobs on the queue, a stop within bounds
// whatever the central manager does, and the start-up failures that end with status 1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "qvtest/cluster.h"
#include "qvtest/support.h"

namespace {

using Clock = std::chrono::steady_clock;

// A TCP listener that accepts every connection and closes it at once.
class ClosingListener {
public:
    bool start(const std::string& addr, int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd_, 16) != 0)
            return false;
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 100) == 1) {
                    int c = accept(fd_, nullptr, nullptr);
                    if (c >= 0)
                        close(c);
                }
            }
        });
        return true;
    }
    ~ClosingListener()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class ScheddSignals : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_UNLESS_LOCAL_CLUSTER();
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvsubmit"));
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvq"));
        qvtest::ClusterOptions o;
        o.streamPort = o.statusPort = o.cmPort = o.masterPort = 0;
        o.writeConfig = false;
        o.extraDirs = {"jobs"};
        std::string why;
        ASSERT_TRUE(cluster_.prepare(o, &why)) << why;
    }

    void configure(const std::string& local)
    {
        qvtest::ClusterOptions o = cluster_.options();
        o.localConfig = local;
        std::string why;
        ASSERT_TRUE(cluster_.writeConfig(o.streamPort, o.statusPort, o.cmPort, local, &why)) << why;
    }

    void startAll(const std::string& local, bool negotiator = true)
    {
        configure(local);
        std::string why;
        if (negotiator)
            ASSERT_TRUE(cluster_.startNegotiator(&why)) << why;
        ASSERT_TRUE(cluster_.startSchedd(&why, 1)) << why;
    }

    // Submits n one-step jobs with qvsubmit.
    void submit(int n)
    {
        for (int i = 0; i < n; i++) {
            std::string name = "jobs/j" + std::to_string(++submitted_) + ".cmd";
            tree_.writeFile(name, "# @ job_name = s\n# @ class = small\n# @ executable = /bin/true\n# @ queue\n");
            qvtest::LaunchOptions o = cluster_.launch("qvsubmit", "submit.out");
            o.argv.push_back(tree_.sub(name));
            std::string err;
            ASSERT_EQ(qvtest::runProgram(o, std::chrono::seconds(30), &err), 0)
                << err << qvtest::readFile(tree_.sub("submit.out")) << qvtest::tailFile(scheddLog());
        }
    }

    // The number of steps `qvq -h node1` lists, or -1 when it did not answer.
    int listed()
    {
        qvtest::LaunchOptions o = cluster_.launch("qvq", "qvq.out");
        o.argv.insert(o.argv.end(), {"-h", "node1"});
        std::string err;
        if (qvtest::runProgram(o, std::chrono::seconds(30), &err) != 0)
            return -1;
        return qvtest::countInFile(tree_.sub("qvq.out"), "node1.");
    }

    // Signal to the schedd, then its end within limit; the elapsed time.
    std::chrono::milliseconds stopWith(int sig, std::chrono::seconds limit = std::chrono::seconds(20))
    {
        auto t0 = Clock::now();
        EXPECT_TRUE(schedd_.sendSignal(sig));
        EXPECT_TRUE(schedd_.wait(limit)) << schedd_.describe() << qvtest::tailFile(scheddLog());
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    }

    std::string scheddLog() const { return cluster_.scheddLog(); }
    std::string cmLog() const { return cluster_.cmLog(); }

    qvtest::LocalCluster cluster_{"schedd-signals"};
    qvtest::TempTree& tree_ = cluster_.tree();
    qvtest::ChildProcess& schedd_ = cluster_.schedd();
    int submitted_ = 0;
};

const char* kDebug = "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_LOCKING D_FAIRSHARE D_FULLDEBUG\n";

// SCHEDD_INTERVAL 0 is the default of 120 s; 2 sends the machine about every 2 s.
TEST_F(ScheddSignals, ContextTimerInterval)
{
    struct Case {
        int interval;
        const char* line;
        bool reports;   // SendQvMachine arrives in the first seconds
    } cases[] = {
        {0, "init_wakeup_timers: Using default SCHEDD_INTERVAL 120.", false},
        {2, "init_wakeup_timers: Set SCHEDD_INTERVAL to 2.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interval);
        startAll(std::string(kDebug) + "SCHEDD_INTERVAL = " + std::to_string(c.interval) + "\n");
        EXPECT_TRUE(qvtest::waitForLog(scheddLog(), c.line)) << qvtest::tailFile(scheddLog());
        const char* report = "received SendQvMachine (19) from node1";
        if (c.reports) {
            ASSERT_TRUE(qvtest::waitForLog(cmLog(), report)) << qvtest::tailFile(cmLog());
            auto t0 = Clock::now();
            // Three more intervals: no sooner than about 3 x 2 s (1.5 s slack for each), not
            // much later either.
            ASSERT_TRUE(qvtest::waitForLog(cmLog(), report, 4, std::chrono::seconds(20))) << qvtest::tailFile(cmLog());
            auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
            EXPECT_GE(took.count(), 1500 * 3);
        } else {
            std::this_thread::sleep_for(std::chrono::seconds(3));
            EXPECT_EQ(qvtest::countInFile(cmLog(), report), 0);
        }
        stopWith(SIGTERM);
        cluster_.stopNegotiator();
        unlink(cmLog().c_str());
        unlink(scheddLog().c_str());
    }
}

// SIGHUP rereads the files under the configuration write lock and applies a new interval;
// fair share and the tree dumps take part only when they are on.
TEST_F(ScheddSignals, SighupAppliesTheNewConfiguration)
{
    struct Case {
        const char* name;
        const char* cmLocal;       // what the central manager answers (FAIR_SHARE_INTERVAL)
        const char* btree;         // print_btree_info_schedd
        bool fairShare;
        bool dumps;
    } cases[] = {
        {"fair share off, no dumps", "", "false", false, false},
        {"fair share on, dumps", "FAIR_SHARE_INTERVAL = 168\n", "TRUE", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string base = std::string(kDebug) + c.cmLocal + "print_btree_info_schedd = " + c.btree + "\n";
        startAll(base + "SCHEDD_INTERVAL = 2\n");
        submit(1);
        // The first answer of the central manager has set fair share on or off.
        ASSERT_TRUE(qvtest::waitForLog(scheddLog(), "FAIR_SHARE_INTERVAL = ")) << qvtest::tailFile(scheddLog());
        configure(base + "SCHEDD_INTERVAL = 60\n");
        ASSERT_TRUE(schedd_.sendSignal(SIGHUP));
        ASSERT_TRUE(qvtest::waitForLog(scheddLog(), "init_wakeup_timers: Set SCHEDD_INTERVAL to 60."))
            << qvtest::tailFile(scheddLog());
        for (const char* line : {"SIGHUP occurred. Rereading configuration files.",
                                 "LOCK: virtual void QmDaemon::handleSighup(): Attempting to lock Configuration for write",
                                 "virtual void QmDaemon::handleSighup(): Got Configuration write lock",
                                 "LOCK: virtual void QmDaemon::handleSighup(): Unlocked Configuration"})
            EXPECT_TRUE(qvtest::fileContains(scheddLog(), line)) << line;
        EXPECT_EQ(qvtest::fileContains(scheddLog(), "FAIRSHARE: Schedd::reconfig:"), c.fairShare);
        EXPECT_EQ(qvtest::fileContains(scheddLog(),
                                       "FAIRSHARE: virtual void QmDaemon::handleSighup(): Attempting to lock"),
                  c.fairShare);
        EXPECT_EQ(qvtest::fileContains(scheddLog(), "void QmDaemon::print_Step(char*): Attempting to get share"),
                  c.dumps);
        // The new interval is in force: no report for a while after the reread.
        int reports = qvtest::countInFile(cmLog(), "received SendQvMachine (19)");
        std::this_thread::sleep_for(std::chrono::seconds(5));
        EXPECT_LE(qvtest::countInFile(cmLog(), "received SendQvMachine (19)"), reports + 1);
        stopWith(SIGTERM);
        cluster_.stopNegotiator();
        unlink(cmLog().c_str());
        unlink(scheddLog().c_str());
    }
}

// A stanza without `type`: the reader's file and line, the SIGHUP line, the old interval,
// and the schedd still answers.
TEST_F(ScheddSignals, SighupWithABrokenFileChangesNothing)
{
    startAll(std::string(kDebug) + "SCHEDD_INTERVAL = 60\n");
    submit(1);
    configure(std::string(kDebug) + "SCHEDD_INTERVAL = 2\n");
    std::string admin = qvtest::readFile(tree_.sub("etc/admin"));
    int line = 1;
    for (char ch : admin)
        line += ch == '\n';
    tree_.writeFile("etc/admin", admin + "broken:    address = 127.0.0.9\n");
    ASSERT_TRUE(schedd_.sendSignal(SIGHUP));
    ASSERT_TRUE(qvtest::waitForLog(scheddLog(), "SIGHUP: the configuration files could not be read; the previous "
                                                "configuration stays in force."))
        << qvtest::tailFile(scheddLog());
    std::vector<std::string> errors = qvtest::grepFile(scheddLog(), "admin, line " + std::to_string(line));
    EXPECT_EQ(errors.size(), 1u) << qvtest::tailFile(scheddLog());
    EXPECT_FALSE(qvtest::fileContains(scheddLog(), "Set SCHEDD_INTERVAL to 2."));
    int reports = qvtest::countInFile(cmLog(), "received SendQvMachine (19)");
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_EQ(qvtest::countInFile(cmLog(), "received SendQvMachine (19)"), reports);
    // The client reads the files too: it gets the good ones back; the schedd keeps its own.
    tree_.writeFile("etc/admin", admin);
    EXPECT_EQ(listed(), 1);
    stopWith(SIGTERM);
    EXPECT_EQ(schedd_.exitCode(), 0);
}

// Each termination signal: the one shutdown path, the jobs out of the trees, ScheddShutdown
// at the central manager, status 0; the next start finds the jobs and a cleanly closed queue.
TEST_F(ScheddSignals, TerminationSignalsStopWithEveryJobKept)
{
    struct Case {
        int sig;
        const char* line;
    } cases[] = {{SIGTERM, "SIGTERM occurred, exiting."},
                 {SIGINT, "SIGINT occurred, exiting."},
                 {SIGQUIT, "SIGQUIT occurred, exiting."}};
    startAll(kDebug);
    submit(3);
    int jobs = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        int starts = qvtest::countInFile(scheddLog(), "QUORV_SCHEDD STARTING UP");
        auto deletedByShutdown = [&] {
            int n = 0;
            for (const std::string& l : qvtest::grepFile(scheddLog(), "jobRef count decremented to 0. Job deleted."))
                n += l.find("void QmDaemon::shutdown(): Job ") != std::string::npos;
            return n;
        };
        int deleted = deletedByShutdown();
        stopWith(c.sig);
        ASSERT_TRUE(schedd_.exited()) << schedd_.describe();
        EXPECT_EQ(schedd_.exitCode(), 0);
        for (const char* line : {c.line, "Quorv_schedd shutting down now.",
                                 "void QmDaemon::shutdown(): schedd shutting down with 3 jobs on the queue.",
                                 "Shutdown completed. Exiting now."})
            EXPECT_EQ(qvtest::countInFile(scheddLog(), line), line == c.line ? 1 : starts) << line;
        EXPECT_EQ(deletedByShutdown() - deleted, jobs);
        EXPECT_TRUE(qvtest::waitForLog(cmLog(), "received ScheddShutdown (24) from node1", starts))
            << qvtest::tailFile(cmLog());
        std::string why;
        ASSERT_TRUE(cluster_.restartSchedd(&why)) << why;
        EXPECT_FALSE(qvtest::fileContains(scheddLog(), "not closed cleanly")) << qvtest::tailFile(scheddLog());
        EXPECT_EQ(listed(), jobs);
    }
}

// Whatever the central manager does, SIGTERM ends the schedd within 20 s with status 0 and
// the jobs are there at the next start.
TEST_F(ScheddSignals, StopsInBoundsWhateverTheCentralManagerDoes)
{
    QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvpeer"));
    enum Kind { REFUSING, NEVER_READING, NOTHING };
    struct Case {
        const char* name;
        Kind kind;
    } cases[] = {{"refusing connections", REFUSING},
                 {"accepting and never reading", NEVER_READING},
                 {"nothing at its address", NOTHING}};
    int jobs = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure(std::string(kDebug) + "SCHEDD_INTERVAL = 2\n");
        ClosingListener closing;
        qvtest::ChildProcess peer;
        if (c.kind == REFUSING) {
            ASSERT_TRUE(closing.start(cluster_.address(), cluster_.cmPort()));
        } else if (c.kind == NEVER_READING) {
            std::string script = tree_.writeFile("silent.txt", "code 22\nsleep 600000\n");
            qvtest::LaunchOptions o = cluster_.launch("qvpeer", "peer.out");
            o.argv.insert(o.argv.end(), {"--kind", "3", "--listen",
                                         cluster_.address() + ":" + std::to_string(cluster_.cmPort()), script});
            ASSERT_TRUE(peer.start(o)) << peer.error();
            ASSERT_TRUE(qvtest::waitForLog(tree_.sub("peer.out"), "listening on")) << peer.describe();
        }
        std::string why;
        ASSERT_TRUE(cluster_.startSchedd(&why, qvtest::countInFile(scheddLog(), "QUORV_SCHEDD STARTING UP") + 1))
            << why;
        submit(1);
        jobs++;
        // Reports are due meanwhile (a silent central manager holds one).
        std::this_thread::sleep_for(std::chrono::seconds(3));
        auto took = stopWith(SIGTERM, std::chrono::seconds(20));
        ASSERT_TRUE(schedd_.exited()) << schedd_.describe();
        EXPECT_EQ(schedd_.exitCode(), 0);
        EXPECT_LT(took.count(), 20000);
        peer.stop();
    }
    // Nothing lost: every job at the next start.
    std::string why;
    ASSERT_TRUE(cluster_.startNegotiator(&why)) << why;
    ASSERT_TRUE(cluster_.restartSchedd(&why)) << why;
    EXPECT_EQ(listed(), jobs);
}

// A stream port that another process holds: one line naming address, port and errno, status 1.
TEST_F(ScheddSignals, TakenStreamPortEndsWithStatusOne)
{
    configure(kDebug);
    ClosingListener holder;
    ASSERT_TRUE(holder.start(cluster_.address(), cluster_.streamPort()));
    std::string why;
    ASSERT_TRUE(cluster_.startSchedd(&why, 0)) << why;
    ASSERT_TRUE(schedd_.wait()) << schedd_.describe();
    ASSERT_TRUE(schedd_.exited());
    EXPECT_EQ(schedd_.exitCode(), 1) << qvtest::tailFile(scheddLog());
    std::string line = "Unable to listen on address " + cluster_.address() + ", port " +
                       std::to_string(cluster_.streamPort()) + ": errno = 98";
    EXPECT_EQ(qvtest::countInFile(scheddLog(), line), 1) << qvtest::tailFile(scheddLog());
    EXPECT_TRUE(qvtest::fileContains(scheddLog(), "Shutdown completed. Exiting now."));
}

// A spool the daemon cannot write: status 1, and the messages kept in the log buffer are
// dumped into the log.
TEST_F(ScheddSignals, UnwritableSpoolDumpsTheBufferedMessages)
{
    bool asUser = qvtest::runningAsRoot();
    if (asUser)
        QV_SKIP_UNLESS_TEST_USER();
    std::string spool = tree_.mkdir("node1/ro-spool", 0555);
    std::string local = "SCHEDD_DEBUG = D_ALWAYS\nSCHEDD_LOG_BUFFER = 200000\nSPOOL = " + spool + "\n";
    qvtest::TestUser u;
    if (asUser) {
        ASSERT_TRUE(qvtest::testUser(u));
        local += "QUORV_USER = " + u.name + "\n";
    }
    configure(local);
    if (asUser)
        ASSERT_EQ(chown(cluster_.logDir().c_str(), u.uid, u.gid), 0);
    std::string why;
    ASSERT_TRUE(cluster_.startSchedd(&why, 0, asUser)) << why;
    ASSERT_TRUE(schedd_.wait()) << schedd_.describe();
    ASSERT_TRUE(schedd_.exited());
    EXPECT_EQ(schedd_.exitCode(), 1);
    EXPECT_TRUE(qvtest::fileContains(scheddLog(), "START OF BUFFERED MESSAGES")) << qvtest::tailFile(scheddLog());
    EXPECT_TRUE(qvtest::fileContains(scheddLog(), "END OF BUFFERED MESSAGES"));
}

}  // namespace
