// The master port of an MPICH step at the schedd: a two-machine MPICH step on simulated
// startds m1 and m2, MpichReady (164) and MpichTerminateStep (166) sent by qvpeer as the
// starters of the step's machines. The port goes to both machines once both are set up
// (first with the schedd's -1, then with the port MpichReady brings); 164 from another than
// the master's starter and 166 from a machine outside the step change nothing; 166 from a
// starter of the step removes the step with its text in the step's messages. A port that
// arrives before the last machine is set up waits for it; a machine that reports the port
// undelivered rejects the step, one that cannot be reached is left to the machine failure.
#include <gtest/gtest.h>

#include <string>

#include "job_step.h"
#include "qvapi/net_framework.h"
#include "qvapi/peer_identity.h"
#include "qvtest/direct_submit.h"
#include "qvtest/step_road_test.h"

namespace {

class MpichPort : public qvtest::StepRoadTest {
protected:
    std::string local() const override
    {
        return "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_FULLDEBUG D_HIERARCHICAL\nSTARTD_UPDATE_INTERVAL = 1\n"
               "QUEUE_RETRY_BACKOFF = 100 400\n";
    }
    // The port as machine m's startd received it.
    bool portReached(const std::string& m, const std::string& step, const std::string& hostPort, int n = 1)
    {
        return qvtest::waitForLog(startdLog(m), "STARTD: received HierMasterPort (151) for step " + step +
                                                    " from node1: " + hostPort + ".",
                                  n);
    }
    int portsAt(const std::string& m, const std::string& step)
    {
        return qvtest::countInFile(startdLog(m), "STARTD: received HierMasterPort (151) for step " + step);
    }
};

TEST_F(MpichPort, ThePortGoesToEveryMachineOnceAllAreSetUpAndTerminateRemovesTheStep)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    const std::string scenario = "* : setup 0.1\n";
    ASSERT_NO_FATAL_FAILURE(startSim(startd1_, "m1", scenario));
    ASSERT_NO_FATAL_FAILURE(startSim(startd2_, "m2", scenario));
    std::string step = submit("# @ job_type = mpich\n# @ node = 2\n") + ".0";
    ASSERT_NE(step, ".0");
    ASSERT_TRUE(qvtest::waitForLog(log(), "START_EXEC: Step " + step + " InitiateExecOutbound sent to Startd on m1."))
        << all();
    // Both set up before any MpichReady: the port the schedd holds, -1, goes out once.
    for (const char* m : {"m1", "m2"})
        EXPECT_TRUE(portReached(m, step, "m1:-1")) << all() << qvtest::tailFile(startdLog(m), 20);
    EXPECT_TRUE(qvtest::fileContains(log(), "H_SENDPORT: void QmDaemon::tryToSendMasterPort(ScheddStep*): Added "
                                            "destination machine m2 for step " + step + "."))
        << all();

    std::string out;
    // The starter of the master's machine brings the port: sent again to both.
    ASSERT_EQ(peer("code 164\nstring " + step + "\nint 40123\neor\n", 5, "m1", 2, &out), 0) << out;
    EXPECT_TRUE(qvtest::waitForLog(log(), "MPICH_READY: Received port 40123 for step " + step + ".")) << all();
    for (const char* m : {"m1", "m2"})
        EXPECT_TRUE(portReached(m, step, "m1:40123")) << all() << qvtest::tailFile(startdLog(m), 20);
    // Not the master's starter, not a starter, an unknown step: nothing is sent.
    ASSERT_EQ(peer("code 164\nstring " + step + "\nint 5\neor\n", 5, "m2", 3, &out), 0) << out;
    ASSERT_EQ(peer("code 164\nstring " + step + "\nint 6\neor\n", 4, "m1", 2, &out), 0) << out;
    ASSERT_EQ(peer("code 164\nstring node1.99.0\nint 7\neor\n", 5, "m1", 2, &out), 0) << out;
    EXPECT_TRUE(qvtest::waitForLog(log(), "MPICH_READY: Invalid step node1.99.0.")) << all();
    EXPECT_EQ(qvtest::countInFile(log(), "MPICH_READY: Port "), 2) << all();
    EXPECT_TRUE(qvtest::fileContains(log(), "MPICH_READY: Port 5 for step " + step + " from ")) << all();
    for (const char* m : {"m1", "m2"})
        EXPECT_EQ(portsAt(m, step), 2) << qvtest::tailFile(startdLog(m), 20);

    // MpichTerminateStep from a machine outside the step, and for an unknown step: ignored.
    ASSERT_EQ(peer("code 166\nstring " + step + "\nstring stranger\neor\n", 5, "node1", 1, &out), 0) << out;
    ASSERT_EQ(peer("code 166\nstring node1.99.0\nstring gone\neor\n", 5, "m2", 3, &out), 0) << out;
    EXPECT_TRUE(qvtest::waitForLog(log(), "MPICH_TERMINATE: Invalid step node1.99.0.")) << all();
    EXPECT_TRUE(qvtest::waitForLog(log(), "MPICH_TERMINATE: Terminate message for step " + step + " from ")) << all();
    EXPECT_FALSE(qvtest::fileContains(startdLog("m1"), "for step " + step + " from node1: command 53 "));
    // From the starter on m2: the text goes to the step's messages and the step is removed.
    const std::string text = "Quorv_starter: The Task, 1,  on node (m2) is terminated with a signal 11.";
    ASSERT_EQ(peer("code 166\nstring " + step + "\nstring " + text + "\neor\n", 5, "m2", 3, &out), 0) << out;
    EXPECT_TRUE(stored(text)) << all();
    EXPECT_EQ(qvtest::readFile(cluster_.spool() + "/job_queue.jnl").find("stranger"), std::string::npos);
    for (const char* m : {"m1", "m2"})
        EXPECT_TRUE(qvtest::waitForLog(startdLog(m), "for step " + step + " from node1: command 53 "))
            << all() << qvtest::tailFile(startdLog(m), 20);
    EXPECT_TRUE(qvtest::waitForLog(log(), "QV: Step " + step + ": state change ")) << all();
    EXPECT_TRUE(qvtest::waitForLog(log(), "REMOVE_PENDING(cur)->REMOVED(new)")) << all();
}

TEST_F(MpichPort, AnEarlyPortWaitsForTheLastSetUpAndAnUnreachableMachineIsLeftToMachineFailure)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    // m2 sets up well after m1.
    const std::string scenario = "* @m1 : setup 0.1\n* @m2 : setup 8\n";
    ASSERT_NO_FATAL_FAILURE(startSim(startd1_, "m1", scenario));
    ASSERT_NO_FATAL_FAILURE(startSim(startd2_, "m2", scenario));
    std::string step = submit("# @ job_type = mpich\n# @ node = 2\n") + ".0";
    ASSERT_NE(step, ".0");
    ASSERT_TRUE(qvtest::waitForLog(log(), "STATUS_UPDATE: Step " + step + " receiving status SETUP from Startd on "
                                          "machine m1."))
        << all();
    std::string out;
    ASSERT_EQ(peer("code 164\nstring " + step + "\nint 40125\neor\n", 5, "m1", 2, &out), 0) << out;
    ASSERT_TRUE(qvtest::waitForLog(log(), "MPICH_READY: Received port 40125 for step " + step + ".")) << all();
    EXPECT_FALSE(qvtest::fileContains(log(), "H_SENDPORT: void QmDaemon::tryToSendMasterPort(ScheddStep*): "
                                             "Instantiated Hierachical Communique for step " + step + "."))
        << all();
    // m2's set up sends the port that came, once, to both.
    for (const char* m : {"m1", "m2"})
        EXPECT_TRUE(portReached(m, step, "m1:40125")) << all() << qvtest::tailFile(startdLog(m), 20);
    for (const char* m : {"m1", "m2"})
        EXPECT_EQ(portsAt(m, step), 1) << qvtest::tailFile(startdLog(m), 20);

    // m2's startd is gone when the next port goes out: a machine that cannot be reached is
    // left to the machine-failure road, not rejected by the port.
    ASSERT_TRUE(startd2_.stop());
    ASSERT_EQ(peer("code 164\nstring " + step + "\nint 40126\neor\n", 5, "m1", 2, &out), 0) << out;
    EXPECT_TRUE(portReached("m1", step, "m1:40126")) << all();
    EXPECT_TRUE(qvtest::waitForLog(log(), "HierMasterPort for step " + step + " not delivered to m2")) << all();
    EXPECT_FALSE(qvtest::fileContains(log(), "The Step (" + step + ") is being rejected due to error(")) << all();
}

// m2 reports that the port could not be delivered (HierarchicalFailureCmd, an error without
// the unreachable bit): the step is rejected with the port's text in its messages.
TEST_F(MpichPort, AFailedDeliveryOfThePortRejectsTheStep)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    const std::string scenario = "* @m1 : setup 0.1\n* @m2 : setup 0.1; report-failure 151 m2 1\n";
    ASSERT_NO_FATAL_FAILURE(startSim(startd1_, "m1", scenario));
    ASSERT_NO_FATAL_FAILURE(startSim(startd2_, "m2", scenario));
    std::string step = submit("# @ job_type = mpich\n# @ node = 2\n") + ".0";
    ASSERT_NE(step, ".0");
    EXPECT_TRUE(portReached("m2", step, "m1:-1")) << all() << qvtest::tailFile(startdLog("m2"), 20);
    EXPECT_TRUE(qvtest::waitForLog(log(), "The Step (" + step + ") is being rejected due to error(")) << all();
    EXPECT_TRUE(stored("Sending Master Port Hierarchically for Job (" + step + ") is failed due to error (")) << all();
}

// A step of job type 0 that carries the MPICH flag (qvsubmit never makes one; a client
// can): however the port comes, it never goes out.
TEST_F(MpichPort, ASerialStepWithTheMpichFlagNeverSendsThePort)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    ASSERT_NO_FATAL_FAILURE(startSim(startd1_, "m1", "* : setup 0.1\n"));
    qvtest::useDirectSenderIdentity(cluster_.address());
    QvConnection conn;
    ASSERT_TRUE(qvtest::waitFor([&] {
        return conn.connectTcp(cluster_.address().c_str(), cluster_.streamPort(), QvReceiver{"node1", PEER_KIND_SCHEDD},
                               5, qv_sender_identity()) != 0;
    }));
    conn.stream()->timeout_interval(20);
    std::string jcf = tree_.writeFile("jobs/serial.cmd", "#!/bin/sh\ntrue\n", 0755);
    Job* job = qvtest::buildDirectJob(jcf, tree_.sub("jobs"), "mpichflag", "test");
    UiLink<Step>* cur = nullptr;
    Step* st = job->firstStep(cur);
    st->stepVars().checkpoint_flags |= QV_STEPVARS_MPICH;
    st->stepVars().step_class = "small";
    st->step_class = "small";
    qvtest::DirectReply r;
    qvtest::DirectOutcome o = qvtest::submitDirect(conn, job, jcf, &r);
    job->rel_ref("test");
    qvtest::endDirectSession(conn);
    ASSERT_EQ(o, qvtest::DirectOutcome::Answered);
    ASSERT_EQ(r.ack, 1);
    std::string step = "node1." + std::to_string(r.number) + ".0";
    ASSERT_TRUE(qvtest::waitForLog(log(), "STATUS_UPDATE: Step " + step + " receiving status SETUP from Startd on "
                                          "machine m1."))
        << all();
    std::string out;
    ASSERT_EQ(peer("code 164\nstring " + step + "\nint 40127\neor\n", 5, "m1", 2, &out), 0) << out;
    ASSERT_TRUE(qvtest::waitForLog(log(), "MPICH_READY: Received port 40127 for step " + step + ".")) << all();
    // One more transaction through the schedd, so the port would have gone out by now.
    ASSERT_EQ(peer("code 164\nstring node1.99.0\nint 7\neor\n", 5, "m1", 2, &out), 0) << out;
    ASSERT_TRUE(qvtest::waitForLog(log(), "MPICH_READY: Invalid step node1.99.0.")) << all();
    // The Set Up and the port both tried; the job type stopped them.
    EXPECT_EQ(qvtest::countInFile(log(), "tryToSendMasterPort(ScheddStep*): Trying to send Master Port for step " +
                                             step + "."),
              2)
        << all();
    EXPECT_FALSE(qvtest::fileContains(log(), "H_SENDPORT: void QmDaemon::tryToSendMasterPort(ScheddStep*): "
                                             "Instantiated Hierachical Communique for step " + step + "."))
        << all();
    EXPECT_EQ(portsAt("m1", step), 0) << qvtest::tailFile(startdLog("m1"), 20);
}

}  // namespace
