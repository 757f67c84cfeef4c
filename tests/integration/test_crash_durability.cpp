// Crash durability of job arrival: while 8 clients submit 1,000 jobs, the schedd is killed
// with SIGKILL at 20 random moments and started again each time on the same spool. Every
// job whose submission was acknowledged (second JobArrived reply 1) must be in the job queue
// at the end, no job number may be handed out twice, and the queue holds no job whose
// number GetJobid never handed out.
//
// The clients are forked processes speaking GetJobid (30) and JobArrived (34) over the
// platform's client connection; each records, in memory shared with the test, the number
// every GetJobid answer handed out and the outcome of the submission. The kill moments are
// drawn as 20 distinct counts of acknowledged jobs: the test kills the schedd when the
// clients' acknowledgements reach each count, so every kill falls while submissions are
// under way and each restarted schedd has accepted work before it is killed again. The
// queue is read at the end with the platform's JobQueue after a normal stop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "job_step.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/job_queue.h"
#include "qvapi/net_framework.h"
#include "qvtest/support.h"
#include "qvtest/cluster.h"
#include "qvtest/direct_submit.h"
#include "stream.h"

namespace {

constexpr int kClients = 8;
constexpr int kJobs = 1000;
constexpr int kKills = 20;
constexpr int kMaxAttempts = 4000;               // per client, failed attempts included
constexpr std::chrono::seconds kClientLimit{100};

// What one submission attempt saw. number: the job number GetJobid handed out (-1: none);
// ack: the second JobArrived reply (-1: the exchange broke off before it).
struct Attempt {
    std::atomic<int> number;
    std::atomic<int> ack;
};

struct Shared {
    std::atomic<int> acked;                      // acknowledged jobs of all clients
    std::atomic<int> attempts[kClients];
    Attempt slots[kClients][kMaxAttempts];
};

// One submission on a connection of its own, recording into a as it goes.
void submitOne(const std::string& addr, int port, const std::string& jcf, const std::string& dir,
               Attempt& a)
{
    QvConnection conn;
    if (!conn.connectTcp(addr.c_str(), port, QvReceiver{"node1", PEER_KIND_SCHEDD}, 5, qv_sender_identity()))
        return;
    conn.stream()->timeout_interval(20);
    Job* job = qvtest::buildDirectJob(jcf, dir, "crash", "crash test");
    qvtest::DirectReply reply;
    qvtest::DirectOutcome outcome =
        qvtest::submitDirect(conn, job, jcf, &reply, [&](int number) { a.number.store(number); });
    if (outcome != qvtest::DirectOutcome::BrokeOff)
        a.ack.store(reply.ack);
    if (outcome == qvtest::DirectOutcome::Answered)
        qvtest::endDirectSession(conn);
    job->rel_ref("crash test");
}

// The client process: submits until its share is acknowledged (or the limit passes).
[[noreturn]] void clientMain(Shared* sh, int me, int share, const std::string& addr, int port,
                             const std::string& jcf, const std::string& dir)
{
    signal(SIGPIPE, SIG_IGN);
    qvtest::useDirectSenderIdentity(addr);
    auto end = std::chrono::steady_clock::now() + kClientLimit;
    int acked = 0;
    while (acked < share && std::chrono::steady_clock::now() < end) {
        int n = sh->attempts[me].load();
        if (n >= kMaxAttempts)
            break;
        Attempt& a = sh->slots[me][n];
        a.number.store(-1);
        a.ack.store(-1);
        sh->attempts[me].store(n + 1);
        submitOne(addr, port, jcf, dir, a);
        if (a.ack.load() == 1) {
            acked++;
            sh->acked.fetch_add(1);
        } else {
            // The schedd is down or starting: try again shortly (a retry pace).
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    _exit(acked == share ? 0 : 3);
}

int collectKey(SpoolJobRecord& job, void* arg)
{
    static_cast<std::set<int>*>(arg)->insert(job.key);
    return 1;
}

void queueError(void*, const char*) {}

class CrashDurability : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_UNLESS_MUNGED();
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("Quorv_schedd"));
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("Quorv_negotiator"));
        std::string err;
        munge_ = qvtest::MungeFixture::shared(&err);
        ASSERT_NE(munge_, nullptr) << err;
        ASSERT_NE(net_.fixture(), 0) << "no loopback range free";
        addr_ = net_.address(1);
        for (const char* d : {"node1/spool", "node1/log", "node1/execute", "node1/comm", "cm", "mail"})
            tree_.mkdir(d);
        port_ = qvtest::freePort(addr_);
        int status = qvtest::freePort(addr_);
        int cm = qvtest::freePort(addr_);
        ASSERT_TRUE(port_ != 0 && status != 0 && cm != 0 && port_ != status && port_ != cm && status != cm);
        qvtest::Substitutions v =
            qvtest::directClusterSubstitutions(tree_.path(), addr_, munge_->socket(), port_, status, cm);
        ASSERT_TRUE(qvtest::writeConfigFromTemplate(qvtest::fixturePath("config/Quorv_config.one"),
                                                    tree_.sub("etc/Quorv_config"), v, true, &err))
            << err;
        ASSERT_TRUE(qvtest::writeConfigFromTemplate(qvtest::fixturePath("config/admin.one"),
                                                    tree_.sub("etc/admin"), v, true, &err))
            << err;
        tree_.writeFile("etc/node1.local", "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD\n");
        jcf_ = tree_.writeFile("job.cmd", "#!/bin/sh\n# @ job_name = crash\n# @ queue\ntrue\n", 0755);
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

    // Starts the schedd and waits until its stream port accepts connections.
    void startSchedd(int run)
    {
        schedd_ = std::make_unique<qvtest::ChildProcess>();
        ASSERT_TRUE(schedd_->start(options("Quorv_schedd", "schedd.out." + std::to_string(run))))
            << schedd_->error();
        ASSERT_TRUE(qvtest::waitFor([&] { return qvtest::canConnect(addr_, port_) || !schedd_->running(); },
                                    std::chrono::seconds(60), std::chrono::milliseconds(10)));
        ASSERT_TRUE(schedd_->running()) << schedd_->describe() << qvtest::tailFile(scheddLog());
    }

    std::string scheddLog() const { return tree_.sub("node1/log/ScheddLog"); }

    qvtest::TempTree tree_{"crash-durability"};
    qvtest::MungeFixture* munge_ = nullptr;
    qvtest::LoopbackRange net_;
    std::string addr_;
    int port_ = 0;
    std::string jcf_;
    qvtest::ChildProcess cm_;
    std::unique_ptr<qvtest::ChildProcess> schedd_;
};

TEST_F(CrashDurability, AcknowledgedJobsSurviveTwentyKills)
{
    qvtest::LaunchOptions co = options("Quorv_negotiator", "cm.out");
    co.argv.push_back("--passive");
    ASSERT_TRUE(cm_.start(co)) << cm_.error();
    ASSERT_TRUE(qvtest::waitForLog(tree_.sub("node1/log/NegotiatorLog"), "passive central manager listening"))
        << cm_.describe();
    int run = 0;
    ASSERT_NO_FATAL_FAILURE(startSchedd(run++));

    // The kill moments: 20 distinct acknowledgement counts in [10, kJobs - 10].
    std::random_device rd;
    unsigned seed = rd();
    std::mt19937 rng(seed);
    std::set<int> marks;
    std::uniform_int_distribution<int> pick(10, kJobs - 10);
    while (static_cast<int>(marks.size()) < kKills)
        marks.insert(pick(rng));
    std::uniform_int_distribution<int> jitterUs(0, 3000);
    SCOPED_TRACE("seed " + std::to_string(seed));

    void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    Shared* sh = new (mem) Shared();
    // Clients still running when the test fails early are killed and reaped.
    struct Reaper {
        std::vector<pid_t> pids;
        ~Reaper()
        {
            for (pid_t p : pids) {
                int st;
                if (waitpid(p, &st, WNOHANG) == 0) {
                    kill(p, SIGKILL);
                    waitpid(p, &st, 0);
                }
            }
        }
    } reaper;
    std::vector<pid_t>& clients = reaper.pids;
    for (int i = 0; i < kClients; i++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            clientMain(sh, i, kJobs / kClients, addr_, port_, jcf_, tree_.path());
        clients.push_back(pid);
    }

    int kills = 0;
    for (int mark : marks) {
        bool reached = qvtest::waitFor([&] { return sh->acked.load() >= mark; }, std::chrono::seconds(60),
                                       std::chrono::milliseconds(1));
        if (!reached)
            break;
        std::this_thread::sleep_for(std::chrono::microseconds(jitterUs(rng)));
        ASSERT_TRUE(schedd_->sendSignal(SIGKILL)) << schedd_->describe();
        ASSERT_TRUE(schedd_->wait(std::chrono::seconds(20)));
        EXPECT_EQ(schedd_->termSignal(), SIGKILL) << schedd_->describe();
        kills++;
        ASSERT_NO_FATAL_FAILURE(startSchedd(run++));
    }

    // The clients finish on the last schedd.
    std::map<pid_t, int> status;
    auto until = std::chrono::steady_clock::now() + kClientLimit + std::chrono::seconds(20);
    for (pid_t p : clients) {
        int st = 0;
        pid_t r = 0;
        while ((r = waitpid(p, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (r == 0) {
            kill(p, SIGKILL);
            waitpid(p, &st, 0);
        }
        status[p] = st;
    }
    clients.clear();
    EXPECT_EQ(kills, kKills) << "acknowledged " << sh->acked.load() << qvtest::tailFile(scheddLog());
    EXPECT_EQ(sh->acked.load(), kJobs) << qvtest::tailFile(scheddLog());
    for (const auto& [pid, st] : status)
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "client " << pid << " status " << st;

    // A normal stop, then the queue as the spool holds it.
    ASSERT_TRUE(schedd_->sendSignal(SIGTERM));
    ASSERT_TRUE(schedd_->wait(std::chrono::seconds(60))) << schedd_->describe();
    EXPECT_TRUE(schedd_->exited() && schedd_->exitCode() == 0) << schedd_->describe();
    std::set<int> queued;
    int scanned = -1;
    try {
        JobQueue q(tree_.sub("node1/spool/job_queue").c_str(), O_RDWR, 0660, &queueError, nullptr);
        scanned = q.scanJobs(&collectKey, &queued);
        EXPECT_TRUE(q.skippedKeys().empty()) << "records that cannot be read: " << q.skippedKeys().size();
    } catch (QvError* e) {
        delete e;
        FAIL() << "the job queue cannot be opened: " << JobQueue::err.text().data();
    }
    ASSERT_GE(scanned, 0);

    std::map<int, int> handedOut;   // job number -> times handed out
    std::set<int> acknowledged;
    int attempts = 0;
    for (int c = 0; c < kClients; c++) {
        int n = sh->attempts[c].load();
        attempts += n;
        for (int i = 0; i < n; i++) {
            const Attempt& a = sh->slots[c][i];
            if (a.number.load() >= 0)
                handedOut[a.number.load()]++;
            if (a.ack.load() == 1)
                acknowledged.insert(a.number.load());
        }
    }
    int duplicates = 0;
    for (const auto& [number, times] : handedOut)
        if (times > 1) {
            duplicates++;
            ADD_FAILURE() << "job number " << number << " was handed out " << times << " times";
        }
    EXPECT_EQ(duplicates, 0);
    EXPECT_EQ(static_cast<int>(acknowledged.size()), sh->acked.load());
    int lost = 0;
    for (int number : acknowledged)
        if (queued.count(number) == 0 && lost++ < 20)
            ADD_FAILURE() << "acknowledged job " << number << " is not in the job queue";
    EXPECT_EQ(lost, 0) << "of " << acknowledged.size() << " acknowledged jobs";
    int phantoms = 0;
    for (int key : queued)
        if (handedOut.count(key) == 0 && phantoms++ < 20)
            ADD_FAILURE() << "the job queue holds job " << key << ", a number never handed out";
    EXPECT_EQ(phantoms, 0);
    printf("crash durability: %d kills, %d attempts, %d acknowledged, %zu queued, seed %u\n", kills, attempts,
           sh->acked.load(), queued.size(), seed);
    sh->~Shared();
    munmap(mem, sizeof(Shared));
    cm_.stop();
}

}  // namespace
