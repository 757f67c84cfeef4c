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
#include <pwd.h>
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
#include "qvapi/credential.h"
#include "qvapi/job_queue.h"
#include "qvapi/net_file.h"
#include "qvapi/net_framework.h"
#include "qvapi/step_parts.h"
#include "qvtest/support.h"
#include "qvtest/cluster.h"
#include "stream.h"

namespace {

constexpr int kClients = 8;
constexpr int kJobs = 1000;
constexpr int kKills = 20;
constexpr int kMaxAttempts = 4000;               // per client, failed attempts included
constexpr std::chrono::seconds kClientLimit{100};
const unsigned int kFlagToSchedd = (1u << 28) | (2u << 24);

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



// A one-step serial job whose executable is the job command file (what qvsubmit builds for
// a file without an executable line).
Job* buildJob(const std::string& jcf, const std::string& dir)
{
    Job* job = Job::allocate();
    job->get_ref("crash test");
    Credential* cred = new Credential;
    cred->fromUid(static_cast<int>(getuid()));
    cred->gid = static_cast<int>(getgid());
    cred->submitting_host = "node1";
    job->credential(*cred);
    job->job_name = "crash";
    job->submit_time = static_cast<int>(time(nullptr));
    job->submit_host = "node1";
    job->executables.insert(string(jcf.c_str()));
    Step* s = Step::allocate();
    s->number = 0;
    s->step_name = "0";
    StepVars& v = s->stepVars();
    v.initial_dir = dir.c_str();
    v.std_in = "/dev/null";
    v.std_out = "/dev/null";
    v.std_err = "/dev/null";
    v.notification = 3;
    Node* node = new Node;
    Task* t = new Task;
    t->type = 2;
    t->task_vars.executable = jcf.c_str();
    UiLink<Task>* tc = nullptr;
    node->tasks.insert_last(t, tc);
    UiLink<Node>* nc = nullptr;
    s->nodes.insert_last(node, nc);
    job->addStep(s);
    return job;
}

// One submission on a connection of its own, recording into a as it goes.
void submitOne(const std::string& addr, int port, const std::string& jcf, const std::string& dir,
               Attempt& a)
{
    QvConnection conn;
    if (!conn.connectTcp(addr.c_str(), port, "node1", 5, qv_sender_identity()))
        return;
    QvStream& s = *conn.stream();
    s.timeout_interval(20);
    Job* job = buildJob(jcf, dir);
    do {
        if (!conn.writeHeader(30, kFlagToSchedd | 30) || !s.endofrecord(1))
            break;
        string host;
        int number = -1;
        s.decode();
        if (!s.route(host) || !xdr_int(s.xdr(), &number))
            break;
        s.skiprecord();
        if (number < 0)
            break;
        a.number.store(number);
        job->schedd_host = host;
        job->number = number;
        job->queue_key = number;
        job->id = host + string::format(".%d", number);
        UiLink<Step>* cur = nullptr;
        for (Step* st = job->firstStep(cur); st != nullptr; st = job->nextStep(cur))
            st->createId();
        if (!conn.writeHeader(34, kFlagToSchedd | 34))
            break;
        s.setRouteFlag(kFlagToSchedd | 34);
        Element* e = job;
        if (!s.route(e) || !s.endofrecord(1))
            break;
        int reply = -1;
        s.decode();
        if (!xdr_int(s.xdr(), &reply))
            break;
        s.skiprecord();
        if (reply != 1) {
            a.ack.store(reply);
            break;
        }
        s.encode();
        if (NetFile::send_file(s, jcf.c_str()) < 0)
            break;
        if (s.peer_version() >= 100) {
            int flag = 1;
            s.encode();
            if (!xdr_int(s.xdr(), &flag) || !s.endofrecord(1) || NetFile::send_file(s, jcf.c_str()) < 0)
                break;
        }
        s.decode();
        reply = -1;
        if (!xdr_int(s.xdr(), &reply))
            break;
        s.skiprecord();
        a.ack.store(reply);
        if (conn.writeHeader(0, kFlagToSchedd))
            s.endofrecord(1);
    } while (false);
    job->rel_ref("crash test");
}

// The client process: submits until its share is acknowledged (or the limit passes).
[[noreturn]] void clientMain(Shared* sh, int me, int share, const std::string& addr, int port,
                             const std::string& jcf, const std::string& dir)
{
    signal(SIGPIPE, SIG_IGN);
    QvSenderIdentity id = qv_sender_identity();
    id.kind = 1;
    id.machine = "node1";
    id.source_addr = addr.c_str();
    qv_set_sender_identity(id);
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
        struct passwd* pw = getpwuid(geteuid());
        std::string me = pw != nullptr ? pw->pw_name : "root";
        qvtest::Substitutions v = {
            {"TOP", tree_.path()}, {"ADDR1", addr_}, {"BIN", QV_TEST_BIN_DIR},
            {"QUORV_USER", me}, {"QUORV_ADMIN", me}, {"MUNGE_SOCKET", munge_->socket()},
            {"SCHEDD_STREAM_PORT", std::to_string(port_)}, {"SCHEDD_STATUS_PORT", std::to_string(status)},
            {"CM_PORT", std::to_string(cm)}, {"STARTD_STREAM_PORT", "9611"}, {"MASTER_STREAM_PORT", "9616"}};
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
