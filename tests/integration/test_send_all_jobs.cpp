// SendAllJobs (25) over real programs: the central manager asks by itself (after ResetCM, at
// its start, on a schedd's first report), so a job submitted while it was down reaches it
// when it comes back; the jobs and the trailer; the hold of the central-manager queues until
// EnableNegotiatorQueue (118) and the ways a hold is lifted; the sender filter; the marking
// of the fair-share data while fair share is off.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "qvtest/cluster.h"
#include "qvtest/cm_peers.h"
#include "qvtest/support.h"

namespace {

using Sender = qvtest::CmPeers::Sender;

class SendAllJobs : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_UNLESS_LOCAL_CLUSTER();
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvpeer"));
        ASSERT_NO_FATAL_FAILURE(peers_.prepare(local_));
        peers_.writeMachines();
    }

    // The central manager cm asked node1 by itself and released its queues: the count of
    // such exchanges reached n.
    bool cmAsked(const std::string& cm, int n = 1, const std::string& jobs = "")
    {
        std::string line = "NEGOTIATOR: SendAllJobs from node1: " + jobs;
        return qvtest::waitForLog(peers_.cmLog(cm), line, n) &&
               qvtest::waitForLog(peers_.cmLog(cm), "NEGOTIATOR: EnableNegotiatorQueue to node1 answered 1.", n);
    }
    int arrivals(const std::string& cm) { return peers_.received(cm, "JobArrived (7)"); }

    std::string log() const { return cluster_.scheddLog(); }

    const Sender cm1_ = qvtest::CmPeers::cm1();
    const Sender cm2_ = qvtest::CmPeers::cm2();
    std::string local_ = "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_FAIRSHARE D_PERF\nSCHEDD_INTERVAL = 60\n";
    qvtest::LocalCluster cluster_{"send-all-jobs"};
    qvtest::CmPeers peers_{cluster_};
};

const char* kCompleted = "virtual void SendAllJobsInboundTransaction::do_command(): SendAllJobs completed, sent ";

// cm1 comes up after the schedd and asks for the two stored jobs; it goes down, a job is
// submitted, and when it comes back it has all three.
TEST_F(SendAllJobs, TheCentralManagerAsksWhenItComesUp)
{
    ASSERT_NO_FATAL_FAILURE(peers_.storeJob(1));
    ASSERT_NO_FATAL_FAILURE(peers_.storeJob(2));
    ASSERT_NO_FATAL_FAILURE(peers_.startSchedd());
    qvtest::ChildProcess cm1;
    ASSERT_TRUE(peers_.startCm(cm1, "cm1")) << cm1.describe();
    EXPECT_TRUE(qvtest::fileContains(peers_.cmLog("cm1"), "NEGOTIATOR: asking schedd node1 for all its jobs (start)."));
    EXPECT_TRUE(cmAsked("cm1", 1, "2 jobs.")) << qvtest::tailFile(peers_.cmLog("cm1"));
    EXPECT_TRUE(qvtest::waitForLog(log(), kCompleted + std::string("2 jobs."))) << qvtest::tailFile(log(), 20);

    ASSERT_TRUE(cm1.stop());
    ASSERT_TRUE(peers_.submit());
    ASSERT_TRUE(peers_.startCm(cm1, "cm1")) << cm1.describe();
    EXPECT_TRUE(cmAsked("cm1", 1, "3 jobs.")) << qvtest::tailFile(peers_.cmLog("cm1"));

    // Every stored job in tree order, then the integer element with their count.
    std::string out;
    EXPECT_EQ(peers_.send(cm1_, "code 25\neor\nexpect-jobs 3\ncode 118\neor\nexpect-int 1\n", &out), 0) << out;
    EXPECT_NE(out.find("job node1.1\njob node1.2\njob node1.3\n"), std::string::npos) << out;
}

// cm1 up before the schedd asks after its ResetCM (its own start found no schedd); cm2, made
// the central manager by CM_Notify, asks on its first report. 25 from qvpeer holds the queues
// to its central manager until 118; a hold is lifted by CM_Notify naming another central
// manager and by a shutdown. An empty queue answers exactly 29 and 0.
TEST_F(SendAllJobs, HoldUntilEnableNegotiatorQueue)
{
    qvtest::ChildProcess cm1, cm2;
    ASSERT_TRUE(peers_.startCm(cm1, "cm1")) << cm1.describe();
    ASSERT_TRUE(peers_.startCm(cm2, "cm2")) << cm2.describe();
    ASSERT_NO_FATAL_FAILURE(peers_.startSchedd());
    ASSERT_TRUE(qvtest::waitForLog(peers_.cmLog("cm1"), "NEGOTIATOR: asking schedd node1 for all its jobs (ResetCM)."));
    ASSERT_TRUE(cmAsked("cm1", 1, "0 jobs.")) << qvtest::tailFile(peers_.cmLog("cm1"));
    std::string out;
    // Nothing after the count: reading on past the end of that record fails.
    ASSERT_EQ(peers_.send(cm1_, "code 25\neor\nexpect-int 29\nexpect-int 0\nexpect-eor\n", &out), 0) << out;
    ASSERT_TRUE(peers_.submit());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(arrivals("cm1"), 0) << "a held queue sent JobArrived";
    ASSERT_EQ(peers_.send(cm1_, "code 118\neor\nexpect-int 1\n", &out), 0) << out;
    EXPECT_TRUE(qvtest::waitForLog(peers_.cmLog("cm1"), "received JobArrived (7) from node1"))
        << qvtest::tailFile(peers_.cmLog("cm1"));

    // Held again, then CM_Notify names cm2: its report and the next JobArrived reach cm2,
    // and cm2 asks for the jobs on that first report.
    ASSERT_EQ(peers_.send(cm1_, "code 25\neor\nexpect-jobs 1\n", &out), 0) << out;
    ASSERT_EQ(peers_.send(qvtest::CmPeers::masterOfNode1(), "code 67\nstring cm2\neor\n", &out), 0) << out;
    EXPECT_TRUE(qvtest::waitForLog(log(), "is lifted: the queues now go to another central manager."))
        << qvtest::tailFile(log(), 20);
    EXPECT_TRUE(qvtest::waitForLog(peers_.cmLog("cm2"), "received SendQvMachine (19) from node1", 1,
                                   std::chrono::seconds(15)));
    EXPECT_TRUE(qvtest::waitForLog(peers_.cmLog("cm2"),
                                   "NEGOTIATOR: asking schedd node1 for all its jobs (first report)."));
    EXPECT_TRUE(cmAsked("cm2", 1, "1 jobs.")) << qvtest::tailFile(peers_.cmLog("cm2"));
    ASSERT_TRUE(peers_.submit());
    EXPECT_TRUE(qvtest::waitForLog(peers_.cmLog("cm2"), "received JobArrived (7) from node1"))
        << qvtest::tailFile(peers_.cmLog("cm2"));

    // Held by cm2, then SIGTERM: the hold is lifted and cm2 hears ScheddShutdown.
    ASSERT_EQ(peers_.send(cm2_, "code 25\neor\nexpect-jobs 2\n", &out), 0) << out;
    ASSERT_TRUE(cluster_.schedd().sendSignal(SIGTERM));
    EXPECT_TRUE(cluster_.schedd().wait(std::chrono::seconds(20))) << cluster_.schedd().describe();
    EXPECT_EQ(cluster_.schedd().exitCode(), 0);
    EXPECT_TRUE(qvtest::fileContains(log(), "is lifted: the schedd shuts down."));
    EXPECT_TRUE(qvtest::waitForLog(peers_.cmLog("cm2"), "received ScheddShutdown (24) from node1"))
        << qvtest::tailFile(peers_.cmLog("cm2"));
}

// 25 from anyone but the current central manager: filtered, no answer, nothing held.
TEST_F(SendAllJobs, OnlyTheCurrentCentralManagerAsks)
{
    qvtest::ChildProcess cm1;
    ASSERT_TRUE(peers_.startCm(cm1, "cm1")) << cm1.describe();
    ASSERT_NO_FATAL_FAILURE(peers_.startSchedd());
    ASSERT_TRUE(cmAsked("cm1")) << qvtest::tailFile(peers_.cmLog("cm1"));
    int completed = qvtest::countInFile(log(), kCompleted);
    std::vector<Sender> senders = {cm2_, {"the startd of node2", 4, "node2", 2, false}};
    if (peers_.testUserAvailable())
        senders.push_back({"the user qvtest", 1, "node1", 1, true});
    for (const Sender& who : senders) {
        SCOPED_TRACE(who.label);
        int filtered = qvtest::countInFile(log(), "Filter prevented transaction from executing.");
        std::string out;
        // No answer: the next thing read is GetJobid's.
        EXPECT_EQ(peers_.send(who, "code 25\neor\ncode 30\neor\nexpect-string node1\nread-int\n", &out), 0) << out;
        EXPECT_TRUE(qvtest::waitForLog(log(), "Filter prevented transaction from executing.", filtered + 1))
            << qvtest::tailFile(log(), 10);
        int before = arrivals("cm1");
        ASSERT_TRUE(peers_.submit());
        EXPECT_TRUE(qvtest::waitForLog(peers_.cmLog("cm1"), "received JobArrived (7) from node1", before + 1))
            << "a refused 25 held the queue";
    }
    EXPECT_EQ(qvtest::countInFile(log(), kCompleted), completed);
}

// Fair share off: SendAllJobs marks the table for sending once, however often it is asked.
TEST_F(SendAllJobs, FairShareOffMarksTheTableOnce)
{
    qvtest::ChildProcess cm1;
    ASSERT_TRUE(peers_.startCm(cm1, "cm1")) << cm1.describe();
    ASSERT_NO_FATAL_FAILURE(peers_.startSchedd());
    ASSERT_TRUE(cmAsked("cm1")) << qvtest::tailFile(peers_.cmLog("cm1"));
    const char* marked = "FAIRSHARE: wait_to_be_sent is set to true in globalScheddFairShareHashtable";
    std::string out;
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(peers_.send(cm1_, "code 25\neor\nexpect-jobs 0\ncode 118\neor\nexpect-int 1\n", &out), 0) << out;
    ASSERT_TRUE(qvtest::waitForLog(log(), kCompleted + std::string("0 jobs."), 3));
    EXPECT_EQ(qvtest::countInFile(log(), marked), 1);
    EXPECT_EQ(peers_.received("cm1", "SendFairShareData (153)"), 0);
}

}  // namespace
