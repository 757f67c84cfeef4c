// The flat fan-out: a destination whose startd cannot be reached is recorded on the payload
// with its error word, and the payload is told about the failures once, after every
// destination was tried.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "hier_data.h"
#include "qvapi/hier_communique.h"

namespace {

class CountingPayload : public HierJobCmd {
public:
    int failures = 0;
    void reportFailure() override { failures++; }
};

// Counts as a start order on the wire (sub type 149).
class CountingOrder : public CountingPayload {
public:
    int sub_type() const override { return 149; }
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

// A start order whose startd cannot be reached is a hard failure (0x4: the step is placed
// again); a job command's is the soft 0x20.
TEST(HierarchicalCommunique, UnreachableStartdsAreReportedToThePayload)
{
    int port = closedPort();
    ASSERT_NE(port, 0);
    struct Case {
        int subType;
        int error;
        const char* text;
    } cases[] = {
        {149, HIC_ERROR_LOST, "connection lost during delivery"},
        {150, HIC_ERROR_NOT_REACHED, "startd could not be reached"},
    };
    for (const Case& c : cases) {
        CountingPayload* payload = c.subType == 149 ? static_cast<CountingPayload*>(new CountingOrder)
                                                    : new CountingPayload;
        payload->get_ref("test");
        payload->step_id = "node1.1.0";
        {
            HierarchicalCommunique hc(2, 4, 0);
            Vector<string> nodes;
            nodes.insert(string("127.0.0.1"));
            nodes.insert(string("127.0.0.1"));
            hc.destination(nodes);
            hc.port(port);
            hc.data(payload);
            EXPECT_EQ(hc.send(), 2) << c.subType;
            EXPECT_EQ(payload->errorCount(), 2);
            string name, text;
            int error = 0;
            ASSERT_EQ(payload->getErrorMachine(1, name, error), 1);
            EXPECT_EQ(name, string("127.0.0.1"));
            EXPECT_EQ(error, c.error) << c.subType;
            HierarchicalData::hicErrorString(error, text);
            EXPECT_STREQ(text.data(), c.text);
            EXPECT_EQ(payload->getErrorMachine(2, name, error), 0);
        }
        EXPECT_EQ(payload->failures, 1) << c.subType;
        payload->rel_ref("test");
    }
}

}  // namespace
