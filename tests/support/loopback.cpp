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

int freePort(const std::string& addr)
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

}  // namespace qvtest
