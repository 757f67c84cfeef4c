// do_connect: the central-manager probe gives a socket or -1, and no descriptor on failure.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "do_connect.h"

namespace {

// Tries do_connect on loopback only: a listener bound to a port of the kernel's choice gives the
// tests a real port number. The failure test closes that listener first and compares the number of
// entries in /proc/self/fd before and after the refused calls. The success test keeps it open and
// reads the keep-alive option back from the returned socket.
int openDescriptors()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n;
}

// A listening socket on 127.0.0.1 and its port.
int listener(int& port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The braces zero sin_port, so bind picks a free port; getsockname below is what tells which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0)
        return -1;
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

TEST(DoConnect, FailuresLeaveNoDescriptor)
{
    int port = 0;
    int l = listener(port);
    ASSERT_GE(l, 0);
    close(l);   // nothing listens there now
    // Counted after close(l), so the listener is in neither count; the descriptor opendir itself
    // opens is in both and cancels out.
    int before = openDescriptors();
    EXPECT_EQ(do_connect("no-such-host.invalid", 9614), -1);
    EXPECT_EQ(do_connect("127.0.0.1", port), -1);
    EXPECT_EQ(openDescriptors(), before);
}

TEST(DoConnect, ConnectsWithKeepAlive)
{
    int port = 0;
    int l = listener(port);
    ASSERT_GE(l, 0);
    int fd = do_connect("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
    EXPECT_EQ(on, 1);
    close(fd);
    close(l);
}

}  // namespace
