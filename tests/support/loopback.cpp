// Loopback ranges per fixture.
#include "qvtest/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <ctime>
#include <cstdio>
#include <mutex>
#include <random>

namespace qvtest {

namespace {

std::string lockDir()
{
    const char* b = getenv("QV_TEST_TMPDIR");
    std::string d = std::string((b && *b) ? b : "/tmp") + "/qvtest-loopback";
    if (mkdir(d.c_str(), 01777) == 0)
        chmod(d.c_str(), 01777);   // shared by every user's test programs
    return d;
}

}  // namespace

LoopbackRange::LoopbackRange()
{
    static int counter = 0;   // several ranges in one program take different numbers
    std::string dir = lockDir();
    int start = (int)(getpid() % 254) + (counter++) * 7;
    for (int i = 0; i < 254; ++i) {
        int f = (start + i) % 254 + 1;
        std::string path = dir + "/" + std::to_string(f) + ".lock";
        int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0)
            continue;
        fchmod(fd, 0666);   // harmless when another user owns it
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fixture_ = f;
            lockFd_ = fd;
            return;
        }
        close(fd);
    }
}

LoopbackRange::~LoopbackRange()
{
    if (lockFd_ >= 0)
        close(lockFd_);   // releases the lock
}

std::string LoopbackRange::address(int n) const
{
    return "127." + std::to_string(fixture_) + ".0." + std::to_string(n);
}

std::string LoopbackRange::next()
{
    return address(nextHost_++);
}

std::string LoopbackRange::cidr() const
{
    return "127." + std::to_string(fixture_) + ".0.0/16";
}

// A port bound on addr with port 0 (from the kernel's ephemeral range), or 0.
static int ephemeralPort(const std::string& addr)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = 0;
    if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1 ||
        bind(fd, (struct sockaddr*)&sa, sizeof sa) != 0) {
        close(fd);
        return 0;
    }
    socklen_t len = sizeof sa;
    int port = 0;
    if (getsockname(fd, (struct sockaddr*)&sa, &len) == 0)
        port = ntohs(sa.sin_port);
    close(fd);
    return port;
}

// A port for a daemon's listener, below the kernel's ephemeral range: a port from that range
// can be taken meanwhile as the source port of a client connection from the same address, and
// a restarted daemon could then not listen on it again.
int freePort(const std::string& addr)
{
    int low = 32768;
    if (FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(f, "%d", &low) != 1)
            low = 32768;
        fclose(f);
    }
    if (low <= 11000)
        return ephemeralPort(addr);
    static std::mt19937 rng(static_cast<unsigned>(getpid()) * 2654435761u ^
                            static_cast<unsigned>(time(nullptr)));
    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    std::uniform_int_distribution<int> pick(10000, low - 1);
    for (int tries = 0; tries < 200; tries++) {
        int port = pick(rng);
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return 0;
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) == 1 &&
                  bind(fd, (struct sockaddr*)&sa, sizeof sa) == 0;
        close(fd);
        if (ok)
            return port;
    }
    return ephemeralPort(addr);
}

}  // namespace qvtest
