// The main road end to end: the scheduling central manager places submitted steps on m1 and
// m2, the schedd sends the start orders to simulated startds (Quorv_startd --simulate), whose
// scripted reports take each step to Completed; the central manager hears of it, the history
// is written, the job leaves.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "qvtest/step_road_test.h"

namespace {

class StepRoad : public qvtest::StepRoadTest {
protected:
    std::string local() const override
    {
        return "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_FULLDEBUG\nSTARTD_UPDATE_INTERVAL = 1\n"
               "QUEUE_RETRY_BACKOFF = 100 400\nACCT = A_ON\n";
    }
};

// Two serial steps on m1, exit 3: every state change, no InitiateExecutable, the central
// manager's 9 and 10 (wait status 768), job command 17 at m1, two history records, the job's
// end and nothing left in the spool.
TEST_F(StepRoad, TwoSerialStepsOnASimulatedStartd)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    ASSERT_NO_FATAL_FAILURE(startSim(startd1_, "m1", "* : setup 0.1; running 0; confirmed 0; complete 0.2 3\n"));
    std::string job = submit("# @ queue\n");
    ASSERT_FALSE(job.empty());
    for (int i = 0; i < 2; i++) {
        std::string step = job + "." + std::to_string(i);
        SCOPED_TRACE(step);
        ASSERT_TRUE(change(step, "IDLE(old)->IDLE(cur)->PENDING(new)")) << all();
        ASSERT_TRUE(change(step, "IDLE(old)->PENDING(cur)->STARTING(new)")) << all();
        ASSERT_TRUE(change(step, "PENDING(old)->STARTING(cur)->RUNNING(new)")) << all();
        ASSERT_TRUE(change(step, "STARTING(old)->RUNNING(cur)->COMPLETED(new)")) << all();
        int nine = lineOf(cmLog(), "(9) from node1 for step " + step + " dispatched ");
        ASSERT_TRUE(qvtest::waitForLog(cmLog(), "(10) from node1 for step " + step + " dispatched ")) << all();
        int ten = lineOf(cmLog(), "(10) from node1 for step " + step + " dispatched ");
        EXPECT_GE(nine, 0);
        EXPECT_GT(ten, nine);
        EXPECT_NE(split(qvtest::readFile(cmLog()))[ten].find("wait status 768"), std::string::npos);
        EXPECT_TRUE(qvtest::waitForLog(startdLog("m1"), "STARTD: received HierJobCmd (150) for step " + step +
                                                            " from node1: command 17 "))
            << all();
    }
    ASSERT_TRUE(qvtest::waitForLog(log(), "TERMINATE_JOB: Job " + job + " is terminating.")) << all();
    EXPECT_FALSE(qvtest::fileContains(log(), "InitiateExecOutbound"));
    EXPECT_TRUE(qvtest::waitFor([&] { return jobFiles() == 0; }, std::chrono::seconds(10))) << jobFiles();
    EXPECT_NE(qvq().find("qvq: There is currently no job status to report."), std::string::npos) << qvq();
    std::string history = qvtest::readFile(cluster_.spool() + "/history");
    int records = 0;
    for (size_t pos = 0; pos + 4 <= history.size();) {
        unsigned hdr = (static_cast<unsigned char>(history[pos]) << 24) |
                       (static_cast<unsigned char>(history[pos + 1]) << 16) |
                       (static_cast<unsigned char>(history[pos + 2]) << 8) | static_cast<unsigned char>(history[pos + 3]);
        pos += 4 + (hdr & 0x7fffffffu);
        records += (hdr & 0x80000000u) != 0;
    }
    EXPECT_EQ(records, 2);
}

// A parallel step on m1 and m2: InitiateExecutable to m1 only; m1 completes first, m2 gets
// the complete order (89), the step waits in Complete Pending until m2 reports.
TEST_F(StepRoad, AParallelStepCompletesThroughCompletePending)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    std::string scenario = "* @m1 : setup 0.1; running 0; confirmed 0; complete 0.3 0\n"
                           "* @m2 : setup 0.1; running 0; confirmed 0\n";
    ASSERT_NO_FATAL_FAILURE(startSim(startd1_, "m1", scenario));
    ASSERT_NO_FATAL_FAILURE(startSim(startd2_, "m2", scenario));
    std::string step = submit("# @ job_type = parallel\n# @ node = 2\n") + ".0";
    ASSERT_TRUE(qvtest::waitForLog(log(), "START_EXEC: Step " + step + " InitiateExecOutbound sent to Startd on m1."))
        << all();
    EXPECT_FALSE(qvtest::fileContains(log(), "InitiateExecOutbound sent to Startd on m2"));
    ASSERT_TRUE(qvtest::waitForLog(log(), "handleCompletion: Send CompleteJobCmd for step " + step + " to 1 machines."))
        << all();
    ASSERT_TRUE(change(step, "STARTING(old)->RUNNING(cur)->COMPLETE_PENDING(new)")) << all();
    EXPECT_TRUE(qvtest::waitForLog(startdLog("m2"), "STARTD: received HierJobCmd (150) for step " + step +
                                                        " from node1: command 89 "))
        << all();
    ASSERT_TRUE(change(step, "RUNNING(old)->COMPLETE_PENDING(cur)->COMPLETED(new)")) << all();
}

// Reports of another dispatch time get -1 and change nothing; reports as
// HierarchicalStatusCmd take the same road as JobStatus.
TEST_F(StepRoad, StaleReportsAreRefusedHierarchicalOnesTakeTheSameRoad)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    ASSERT_NO_FATAL_FAILURE(startSim(startd1_, "m1",
                                     "*.1.0 : stale; setup 0.1; running 0; confirmed 0; complete 0.2 0\n"
                                     "* : hier; setup 0.1; running 0; confirmed 0; complete 0.2 0\n"));
    std::string stale = submit() + ".0";
    ASSERT_TRUE(qvtest::waitForLog(startdLog("m1"), "STARTD: step " + stale + " status SETUP (2) sent to node1: reply -1."))
        << all();
    EXPECT_TRUE(qvtest::fileContains(log(), "STATUS_UPDATE: The transaction dispatch time (")) << all();
    EXPECT_FALSE(qvtest::fileContains(log(), "QV: Step " + stale + ": state change IDLE(old)->PENDING(cur)"));
    std::string hier = submit() + ".0";
    ASSERT_FALSE(hier.empty());
    // m1 has one slot: the stale step holds it. Freed by hand, the central manager places the
    // next step.
    std::string out;
    trigger({"3", hier, "m1"}, &out);
    ASSERT_TRUE(change(hier, "STARTING(old)->RUNNING(cur)->COMPLETED(new)")) << all() << out;
    EXPECT_TRUE(qvtest::fileContains(log(), "H_STATUS_UPDATE: Step " + hier + " receiving status COMPLETED"));
}

}  // namespace

// The road of a cancel: JobRemove (6) from the central manager's trigger on a Running step
// gives Remove Pending, job command 53 at m1, Removed from m1 and REMOVED; the central
// manager hears of it and the job leaves. An empty id gets -1, an unknown id 1 and one
// JobStatus (8) with only the id, a second cancel while the remove is pending changes
// nothing. JobTerminate (133) type 0 removes; an unknown type changes nothing.
TEST_F(StepRoad, ACancelRemovesARunningStep)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    ASSERT_NO_FATAL_FAILURE(startSim(startd1_, "m1",
                                     "*.2.0 : setup 0.1; running 0; confirmed 0; complete 300 0; on 53 ignore\n"
                                     "* : setup 0.1; running 0; confirmed 0; complete 300 0\n"));
    std::string job = submit();
    ASSERT_FALSE(job.empty());
    std::string step = job + ".0", out;
    ASSERT_TRUE(change(step, "PENDING(old)->STARTING(cur)->RUNNING(new)")) << all();

    EXPECT_EQ(trigger({"6", "", "alice"}, &out), 0) << out;
    EXPECT_NE(out.find("reply -1"), std::string::npos) << out;
    EXPECT_TRUE(qvtest::fileContains(log(), "REMOVE_STEP: Step id sent by CM was NULL. Sending CM -1 ack."));

    std::string unknown = "node1.99.0";
    EXPECT_EQ(trigger({"6", unknown, "alice"}, &out), 0) << out;
    EXPECT_NE(out.find("reply 1"), std::string::npos) << out;
    EXPECT_TRUE(qvtest::fileContains(log(), "REMOVE_STEP: Assuming step " + unknown + " already removed."));
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "(8) from node1 for step " + unknown + ".")) << logs();

    EXPECT_EQ(trigger({"6", step, "alice"}, &out), 0) << out;
    EXPECT_NE(out.find("reply 1"), std::string::npos) << out;
    EXPECT_TRUE(qvtest::fileContains(log(), "REMOVE_STEP: Step " + step + " queueing remove."));
    EXPECT_TRUE(qvtest::fileContains(log(), "REMOVE_STEP: Step " + step + " no transactions to be purged."));
    ASSERT_TRUE(change(step, "STARTING(old)->RUNNING(cur)->REMOVE_PENDING(new)")) << all();
    EXPECT_TRUE(qvtest::waitForLog(startdLog("m1"), "STARTD: received HierJobCmd (150) for step " + step +
                                                        " from node1: command 53 "))
        << all();
    ASSERT_TRUE(change(step, "RUNNING(old)->REMOVE_PENDING(cur)->REMOVED(new)")) << all();
    EXPECT_TRUE(stored("alice")) << all();
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "(8) from node1 for step " + step + ".")) << logs();
    EXPECT_TRUE(qvtest::waitFor([&] { return jobFiles() == 0; }, std::chrono::seconds(10))) << jobFiles();

    // A step whose startd does not answer the remove order stays Remove Pending; a second
    // cancel is acknowledged and changes nothing.
    std::string job2 = submit();
    ASSERT_EQ(job2.substr(job2.rfind('.')), ".2") << job2;
    std::string step2 = job2 + ".0";
    ASSERT_TRUE(change(step2, "PENDING(old)->STARTING(cur)->RUNNING(new)")) << all();
    // JobTerminate (133) of a type beyond the four: acknowledged, nothing but the messages.
    EXPECT_EQ(trigger({"133", step2, "carol", "5"}, &out), 0) << out;
    EXPECT_NE(out.find("reply 1"), std::string::npos) << out;
    EXPECT_TRUE(qvtest::fileContains(log(), "TERMINATE_STEP: Step " + step2 + " will be terminated by "));
    EXPECT_EQ(trigger({"133", step2, "carol", "x"}, &out), 1) << out;
    EXPECT_NE(out.find("reply -2"), std::string::npos) << out;
    EXPECT_FALSE(qvtest::fileContains(log(), "REMOVE_STEP: Step " + step2));
    // Type 0 removes.
    EXPECT_EQ(trigger({"133", step2, "alice", "0"}, &out), 0) << out;
    ASSERT_TRUE(change(step2, "STARTING(old)->RUNNING(cur)->REMOVE_PENDING(new)")) << all();
    EXPECT_EQ(trigger({"6", step2, "bob"}, &out), 0) << out;
    EXPECT_NE(out.find("reply 1"), std::string::npos) << out;
    EXPECT_TRUE(qvtest::fileContains(log(), "REMOVE_STEP: Cannot remove step " + step2 +
                                                ", remove already in progress."));
    EXPECT_EQ(qvtest::countInFile(startdLog("m1"), "for step " + step2 + " from node1: command 53 "), 1) << all();
}

// SendJobStep (88): a starter on the step's machine gets 1 and the job carrying only its
// step and no credential; an unknown step, a client and a starter of another machine get 0
// and nothing else.
TEST_F(StepRoad, AStarterFetchesTheJobOfItsStep)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    ASSERT_NO_FATAL_FAILURE(startSim(startd1_, "m1", "* : setup 0.1; running 0; confirmed 0; complete 300 0\n"));
    std::string job = submit("# @ queue\n");
    ASSERT_FALSE(job.empty());
    std::string step = job + ".0", out;
    ASSERT_TRUE(change(step, "PENDING(old)->STARTING(cur)->RUNNING(new)")) << all();

    EXPECT_EQ(peer("code 88\nstring " + step + "\neor\nexpect-int 1\nexpect-eor\nread-job\nint 1\neor\n", 5, "m1", 2, &out), 0)
        << out << logs();
    EXPECT_NE(out.find("job " + job + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("step " + step + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("step " + job + ".1"), std::string::npos) << out;
    EXPECT_NE(out.find("credential no\n"), std::string::npos) << out;
    EXPECT_TRUE(qvtest::fileContains(log(), "SEND_JOB_STEP: Sending step " + step + " to Starter on m1.")) << logs();

    const std::string refused = "\neor\nexpect-int 0\nexpect-eor\n";
    EXPECT_EQ(peer("code 88\nstring node1.99.0" + refused, 5, "m1", 2, &out), 0) << out;
    EXPECT_EQ(peer("code 88\nstring " + step + refused, 1, "m1", 2, &out), 0) << out;
    EXPECT_EQ(peer("code 88\nstring " + step + refused, 5, "m2", 3, &out), 0) << out;
    EXPECT_EQ(qvtest::countInFile(log(), "SEND_JOB_STEP: Cannot find the data for step " + step + "."), 2) << logs();
    EXPECT_EQ(qvtest::countInFile(log(), "SEND_JOB_STEP: Sending step "), 1) << logs();
}
