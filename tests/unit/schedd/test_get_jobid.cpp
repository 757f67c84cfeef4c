// GetJobid (30) in the process, on a socket pair: a drained or draining schedd answers
// "Drained" and -1 and takes no number; a running or flushed one answers its host and the
// next number of the job queue; without a job queue the number is -1. The numbers it hands
// out are the only ones an arriving job may use, each once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fair_share_hashtable.h"
#include "inbound_transactions.h"
#include "job_arrival.h"
#include "qm_daemon.h"
#include "qvapi/job_queue.h"
#include "stream.h"
#include "qvtest/fair_share_release.h"

namespace {

class GetJobid : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qvjobidXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        daemon_ = new QmDaemon(1);
        daemon_->host_name = "node1";
    }
    void TearDown() override
    {
        delete daemon_->jobQueue;
        daemon_->jobQueue = nullptr;
        qvtest::releaseFairShareTable(daemon_->fairShareTable);
        delete daemon_;
        std::string cmd = "rm -rf " + dir_;
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << cmd;
    }

    void openQueue()
    {
        std::string path = dir_ + "/job_queue";
        daemon_->jobQueue = new JobQueue(path.c_str(), O_RDWR | O_CREAT, 0600, nullptr, nullptr);
    }

    // One GetJobid: the host and number the schedd answered.
    void ask(std::string& host, int& number)
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        QvStream server(new FileDesc(sv[0]));
        QvStream client(new FileDesc(sv[1]));
        client.timeout_interval(5);
        server.setRouteFlag(30);
        GetJobidInboundTransaction t(&server, nullptr);
        t.do_command();
        EXPECT_EQ(t.getStatus(), 1);
        client.decode();
        string h;
        ASSERT_TRUE(client.route(h));
        ASSERT_TRUE(xdr_int(client.xdr(), &number));
        host = h.data();
    }

    std::string dir_;
    QmDaemon* daemon_ = nullptr;
};

TEST_F(GetJobid, RunStateDecidesBetweenANumberAndDrained)
{
    openQueue();
    struct Case {
        int runState;
        bool drained;
    } cases[] = {{1, true}, {2, true}, {0, false}, {3, false}, {4, false}, {1, true}};
    int last = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.runState);
        daemon_->runState = c.runState;
        std::string host;
        int number = -2;
        ask(host, number);
        if (c.drained) {
            EXPECT_EQ(host, "Drained");
            EXPECT_EQ(number, -1);
        } else {
            EXPECT_EQ(host, "node1");
            EXPECT_GT(number, last);
            last = number;
        }
    }
    // The drained answers took no number: the next one follows the last handed out.
    daemon_->runState = 0;
    std::string host;
    int number = -2;
    ask(host, number);
    EXPECT_EQ(number, last + 1);
}

TEST_F(GetJobid, WithoutAJobQueueThereIsNoNumber)
{
    std::string host;
    int number = -2;
    ask(host, number);
    EXPECT_EQ(host, "node1");
    EXPECT_EQ(number, -1);
    EXPECT_EQ(daemon_->createCluster(), -1);
}

TEST_F(GetJobid, HandedOutNumbersAreUsableOnce)
{
    openQueue();
    std::string host;
    int number = -2;
    ask(host, number);
    ASSERT_GT(number, 0);
    const uid_t asker = qm_caller_uid();
    EXPECT_EQ(qm_take_jobid(number + 100000, asker), JOBID_UNKNOWN);
    EXPECT_EQ(qm_take_jobid(number, asker + 1), JOBID_OTHER_UID);
    EXPECT_EQ(qm_take_jobid(number, asker), JOBID_TAKEN);
    EXPECT_EQ(qm_take_jobid(number, asker), JOBID_UNKNOWN);
}

TEST_F(GetJobid, TheTableOfHandedOutNumbersIsBounded)
{
    // One uid keeps its newest numbers; all uids together no more than the table's size.
    const int base = 5000000;
    for (int i = 0; i < kJobidsPerUid + 10; i++)
        qm_note_jobid_handed_out(base + i, 4242);
    EXPECT_EQ(qm_take_jobid(base, 4242), JOBID_UNKNOWN);
    EXPECT_EQ(qm_take_jobid(base + kJobidsPerUid + 9, 4242), JOBID_TAKEN);
    for (int i = 0; i < kJobidsKept + 10; i++)
        qm_note_jobid_handed_out(base + 100000 + i, static_cast<uid_t>(10000 + i));
    EXPECT_LE(qm_jobids_kept(), static_cast<int>(kJobidsKept));
}

}  // namespace
