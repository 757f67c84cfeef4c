// The flat fan-out: a destination whose startd cannot be reached is reported with the "not
// reached" bit, and the payload is told about the failure once, after every destination was
// tried.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "hier_data.h"
#include "qvapi/hier_communique.h"

namespace {

class CountingPayload : public HierarchicalData {
public:
    int failures = 0;
    void reportFailure() override { failures++; }
};

// A loopback port with nothing listening on it.
int closedPort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    close(fd);
    return port;
}

TEST(HierarchicalCommunique, UnreachableStartdsAreReportedToThePayload)
{
    int port = closedPort();
    ASSERT_NE(port, 0);
    CountingPayload* payload = new CountingPayload;
    payload->get_ref("test");
    {
        HierarchicalCommunique hc(2, 4, 0);
        Vector<string> nodes;
        nodes.insert(string("127.0.0.1"));
        nodes.insert(string("127.0.0.1"));
        hc.destination(nodes);
        hc.port(port);
        hc.data(payload);
        hc.jobCommand(string("node1.1.0"), 55, 0);
        EXPECT_EQ(hc.send(), 2);
        EXPECT_EQ(hc.errorCount(), 2);
        string name;
        int error = 0;
        ASSERT_EQ(hc.getErrorMachine(1, name, error), 1);
        EXPECT_EQ(name, string("127.0.0.1"));
        EXPECT_EQ(error, HIC_ERROR_NOT_REACHED);
        EXPECT_STREQ(HierarchicalCommunique::hicErrorString(error), "startd could not be reached");
        EXPECT_EQ(hc.getErrorMachine(2, name, error), 0);
    }
    EXPECT_EQ(payload->failures, 1);
    payload->rel_ref("test");
}

}  // namespace
