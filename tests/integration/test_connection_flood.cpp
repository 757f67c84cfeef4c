// No one locks the other users out of the schedd: 2,000 connections that never send a
// header and 500 that drip their header a byte at a time, from twenty addresses, while
// qvsubmit and qvq keep working; the silent ones are closed after CONNECTION_HEADER_TIMEOUT.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qvtest/cluster.h"
#include "qvtest/support.h"

namespace {

const int kAddresses = 20;
const int kIdlePerAddress = 100;   // 2,000 idle
const int kSlowPerAddress = 25;    // 500 slow
const int kHeaderTimeout = 4;
const int kRefillsPerRound = 400;   // connections reopened each 250 ms at most

// A connection from `from`; with wait false the connect is not waited for (a refill must not
// stall the keeper while the schedd's accept queue is full).
int openFrom(const std::string& from, const std::string& to, int port, bool wait = true)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &a.sin_addr);
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, to.c_str(), &b.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (connect(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0 &&
         (wait || errno != EINPROGRESS))) {
        close(fd);
        return -1;
    }
    return fd;
}

// End of file (or a reset) on fd without waiting?
bool closedNow(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0)
        return false;
    char b;
    ssize_t n = recv(fd, &b, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

class ConnectionFlood : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_UNLESS_LOCAL_CLUSTER();
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvsubmit"));
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvq"));
        // This process holds some 2,600 descriptors.
        struct rlimit rl;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
        if (rl.rlim_cur < 8192) {
            rl.rlim_cur = rl.rlim_max < 8192 ? rl.rlim_max : 8192;
            setrlimit(RLIMIT_NOFILE, &rl);
        }
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
        if (rl.rlim_cur < 4096)
            GTEST_SKIP() << "descriptor limit " << rl.rlim_cur << " is too low for this test";
        qvtest::ClusterOptions co;
        co.streamPort = co.statusPort = co.cmPort = 0;
        co.localConfig = "SCHEDD_DEBUG = D_ALWAYS\nCONNECTION_HEADER_TIMEOUT = " +
                         std::to_string(kHeaderTimeout) + "\n";
        co.extraDirs = {"jobs"};
        std::string err;
        ASSERT_TRUE(cluster_.prepare(co, &err)) << err;
        ASSERT_TRUE(cluster_.startNegotiator(&err)) << err;
        ASSERT_TRUE(cluster_.startSchedd(&err, 1)) << err;
        addr_ = cluster_.address();
        port_ = cluster_.streamPort();
    }
    void TearDown() override
    {
        stop_ = true;
        if (keeper_.joinable())
            keeper_.join();
        for (int fd : idle_)
            if (fd >= 0)
                close(fd);
        for (int fd : slow_)
            if (fd >= 0)
                close(fd);
    }

    std::string from(int i) { return cluster_.net().address(100 + i % kAddresses); }

    // Keeps the flood up: reopens what the schedd closed (while refill_), drips one byte on
    // every slow connection each 250 ms, and counts the idle connections the schedd closed.
    void keep()
    {
        // The start of a header: a record mark, then the magic, one byte at a time.
        const unsigned char drip[] = {0x80, 0x00, 0x01, 0x00, 0x51, 0x56, 0x00, 0x01};
        size_t at = 0;
        std::vector<bool> poked(idle_.size(), false);
        while (!stop_) {
            int refills = 0;
            for (size_t i = 0; i < idle_.size(); i++) {
                if (idle_[i] >= 0 && closedNow(idle_[i])) {
                    close(idle_[i]);
                    idle_[i] = -1;
                    closedIdle_++;
                }
                if (idle_[i] < 0 && refill_ && refills++ < kRefillsPerRound)
                    idle_[i] = openFrom(from(static_cast<int>(i)), addr_, port_, false);
                if (idle_[i] >= 0 && poke_ && !poked[i]) {
                    send(idle_[i], "\x80", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                    poked[i] = true;
                }
            }
            int idleOpen = 0;
            for (int fd : idle_)
                idleOpen += fd >= 0 ? 1 : 0;
            openIdle_ = idleOpen;
            int slowOpen = 0;
            for (size_t i = 0; i < slow_.size(); i++) {
                if (slow_[i] >= 0 && closedNow(slow_[i])) {
                    close(slow_[i]);
                    slow_[i] = -1;
                    closedSlow_++;
                }
                if (slow_[i] < 0 && refill_ && refills++ < kRefillsPerRound)
                    slow_[i] = openFrom(from(static_cast<int>(i)), addr_, port_, false);
                if (slow_[i] >= 0) {
                    send(slow_[i], &drip[at % sizeof drip], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                    slowOpen++;
                }
            }
            openSlow_ = slowOpen;
            at++;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }

    static int openCount(const std::vector<int>& v)
    {
        int n = 0;
        for (int fd : v)
            n += fd >= 0 ? 1 : 0;
        return n;
    }

    qvtest::LocalCluster cluster_{"flood"};
    std::string addr_;
    int port_ = 0;
    std::vector<int> idle_, slow_;
    std::thread keeper_;
    std::atomic<bool> stop_{false}, refill_{true}, poke_{false};
    std::atomic<int> closedIdle_{0}, closedSlow_{0};
    // What the keeper saw open on its last round (it alone touches the descriptors).
    std::atomic<int> openIdle_{-1}, openSlow_{-1};
};

TEST_F(ConnectionFlood, IdleAndSlowConnectionsLeaveSubmitAndQueryWorking)
{
    for (int i = 0; i < kAddresses * kIdlePerAddress; i++)
        idle_.push_back(openFrom(from(i), addr_, port_));
    for (int i = 0; i < kAddresses * kSlowPerAddress; i++)
        slow_.push_back(openFrom(from(i), addr_, port_));
    // The status port holds its silent connections the same way.
    int status = openFrom(from(0), addr_, cluster_.statusPort());
    ASSERT_GE(status, 0);
    ASSERT_EQ(openCount(idle_), kAddresses * kIdlePerAddress);
    ASSERT_EQ(openCount(slow_), kAddresses * kSlowPerAddress);
    keeper_ = std::thread([this] { keep(); });
    ASSERT_TRUE(qvtest::waitFor([&] { return openIdle_ >= 0; }));

    // Other users' work goes on meanwhile, twice over.
    std::string job = cluster_.tree().writeFile(
        "jobs/flood.cmd", "# @ job_name = f\n# @ class = small\n# @ executable = /bin/true\n# @ queue\n");
    for (int round = 0; round < 2; round++) {
        qvtest::LaunchOptions s = cluster_.launch("qvsubmit", "submit.out");
        s.argv.push_back(job);
        std::string err;
        int rc = qvtest::runProgram(s, std::chrono::seconds(60), &err);
        std::string text = qvtest::readFile(cluster_.sub("submit.out"));
        EXPECT_EQ(rc, 0) << err << text << qvtest::tailFile(cluster_.scheddLog(), 30);
        EXPECT_NE(text.find("has been submitted"), std::string::npos) << text;

        qvtest::LaunchOptions q = cluster_.launch("qvq", "qvq.out");
        q.argv.insert(q.argv.end(), {"-h", "node1"});
        rc = qvtest::runProgram(q, std::chrono::seconds(60), &err);
        text = qvtest::readFile(cluster_.sub("qvq.out"));
        EXPECT_EQ(rc, 0) << err << text << qvtest::tailFile(cluster_.scheddLog(), 30);
        EXPECT_NE(text.find("node1." + std::to_string(round + 1) + ".0"), std::string::npos)
            << text;
        // The flood was there all along.
        EXPECT_GT(openIdle_.load(), kAddresses * kIdlePerAddress / 2);
    }

    // No more refills: every idle and slow connection is closed by the schedd. A refill that
    // the schedd's accept queue dropped looks open here and never hears from the schedd: after
    // the header bound one byte on what is left draws the reset.
    refill_ = false;
    qvtest::waitFor([&] { return openIdle_ == 0 && openSlow_ == 0; },
                    std::chrono::seconds(kHeaderTimeout + 10));
    poke_ = true;
    EXPECT_TRUE(qvtest::waitFor([&] { return openIdle_ == 0 && openSlow_ == 0; },
                                std::chrono::seconds(kHeaderTimeout + 30)))
        << openIdle_ << " idle and " << openSlow_ << " slow still open; "
        << qvtest::tailFile(cluster_.scheddLog(), 30);
    EXPECT_TRUE(qvtest::waitFor([&] { return closedNow(status); })) << "status port connection";
    close(status);
    EXPECT_GE(closedIdle_.load(), kAddresses * kIdlePerAddress);
    EXPECT_GE(closedSlow_.load(), kAddresses * kSlowPerAddress);
    std::string log = qvtest::readFile(cluster_.scheddLog());
    EXPECT_NE(log.find("refused: no complete transaction header within " +
                       std::to_string(kHeaderTimeout) + " seconds"),
              std::string::npos);
}

}  // namespace
