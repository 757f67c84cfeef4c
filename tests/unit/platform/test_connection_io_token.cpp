// An accepted connection's I/O and the control token: what the socket can give or take at
// once goes with the token kept, but a read that has to wait must give it up, so that the
// thread that will answer it can run, and a long run of writes that never wait must let a
// thread that waits for the token in.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../../../platform/net/conn_guard.h"
#include "qvapi/thread.h"

namespace {

struct Pair {
    int mine = -1;
    int peer = -1;
    Pair() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            mine = sv[0];
            peer = sv[1];
        }
    }
    ~Pair() {
        if (peer >= 0) ::close(peer);   // mine belongs to the descriptor
    }
};

TEST(ConnectionIoToken, AReadThatWaitsGivesTheTokenUp) {
    Pair p;
    ASSERT_GE(p.mine, 0);
    ConnectionFileDesc d(p.mine, "", 600, "test");
    Thread::gainControl();
    // The answer comes from a thread that needs the token first; a watchdog answers after
    // a while in any case, so a read that kept the token fails instead of hanging.
    std::atomic<bool> answeredWithToken{false};
    std::atomic<bool> done{false};
    std::thread answer([&] {
        Thread::gainControl();
        if (!done) {
            answeredWithToken = true;
            (void)!::write(p.peer, "x", 1);
        }
        Thread::loseControl();
    });
    std::thread watchdog([&] {
        for (int i = 0; i < 300 && !answeredWithToken; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!answeredWithToken)
            (void)!::write(p.peer, "w", 1);
    });
    char c = 0;
    EXPECT_EQ(d.read(&c, 1, -1), 1);
    done = true;
    EXPECT_TRUE(answeredWithToken.load());
    EXPECT_EQ(c, 'x');
    Thread::loseControl();
    answer.join();
    watchdog.join();
}

TEST(ConnectionIoToken, WritesThatGoAtOnceLetAWaitingThreadIn) {
    Pair p;
    ASSERT_GE(p.mine, 0);
    ConnectionFileDesc d(p.mine, "", 600, "test");
    std::atomic<bool> done{false};
    std::atomic<bool> waiterRan{false};
    // The peer reads everything at once, so no write ever has to wait.
    std::thread drain([&] {
        char buf[65536];
        while (::read(p.peer, buf, sizeof buf) > 0) {
        }
    });
    Thread::gainControl();
    std::thread waiter([&] {
        Thread::gainControl();
        waiterRan = true;
        Thread::loseControl();
    });
    // A whole queue on its way: a block encoded (a short spin) and written, again and
    // again, for up to three seconds or until the waiter ran. The reader keeps the socket
    // empty, so no write waits.
    char block[512] = {0};
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    bool failed = false;
    while (!waiterRan && std::chrono::steady_clock::now() < until) {
        auto encoded = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
        while (std::chrono::steady_clock::now() < encoded) {
        }
        failed = failed || d.write(block, sizeof block, -1) != static_cast<int>(sizeof block);
    }
    bool ranWhileWriting = waiterRan.load();
    EXPECT_TRUE(Thread::holdsControl());
    Thread::loseControl();
    waiter.join();
    EXPECT_FALSE(failed);
    EXPECT_TRUE(ranWhileWriting);
    ::shutdown(p.mine, SHUT_WR);
    drain.join();
}

}  // namespace
