// The roads off the main road over real programs: a machine that rejects a step (the other
// machine vacates first, the central manager hears CMReject naming the rejecting machine; at
// the reject limit the step is held or cancelled), terminate orders that vacate a step or
// vacate and hold it, a machine that fails under a running step, an InitiateExecutable that
// is refused, the purge of a machine with its vacate orders (StartdVacate, 56) and their
// retries, the purge guard of a removal, the forced roads of the fan-out's failure reports
// and coscheduled partners.
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <string>
#include <thread>

#include "qvtest/step_road_test.h"

namespace {

using qvtest::countInFile;
using qvtest::fileContains;
using qvtest::waitForLog;

const std::chrono::seconds kLong(60);
const char* const kParallel = "# @ job_type = parallel\n# @ node = 2\n";

// ---- rejects and the reject limit ----

class RejectHold : public qvtest::StepRoadTest {
protected:
    std::string local() const override
    {
        return StepRoadTest::local() + "MAX_JOB_REJECT = 3\nACTION_ON_MAX_REJECT = HOLD\n";
    }
};

// m2 rejects a parallel step: the reason is logged with the reject count, only m1 gets the
// vacate order (56), and CMReject naming m2 goes out once m1 reported Vacated. The third
// reject holds the step (ScheddHold before the third CMReject) and it is not placed again.
TEST_F(RejectHold, ARejectWaitsForTheOtherMachineAndTheThirdHoldsTheStep)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    std::string scenario = "* @m1 : setup 0.1; running 0; confirmed 0; complete 300 0\n"
                           "* @m2 : setup 0.1; running 0; confirmed 0; reject 0.5 no scratch space on m2\n";
    ASSERT_NO_FATAL_FAILURE(startSim(startd1_, "m1", scenario));
    ASSERT_NO_FATAL_FAILURE(startSim(startd2_, "m2", scenario));
    std::string step = submit(kParallel) + ".0";
    ASSERT_TRUE(waitForLog(log(), "REJECT_STEP: Step " + step + " reject_count=1 rejected for this reason: ")) << all();
    EXPECT_TRUE(fileContains(log(), "\tno scratch space on m2")) << all();
    ASSERT_TRUE(waitForLog(log(), "->REJECT_PENDING(cur)->IDLE(new)")) << all();
    int vacated = lineOf(log(), "Server (m1) is being updated to new state (VACATED)");
    int idle = lineOf(log(), "->REJECT_PENDING(cur)->IDLE(new)");
    EXPECT_GE(vacated, 0) << all();
    EXPECT_GT(idle, vacated);
    EXPECT_TRUE(fileContains(startdLog("m1"), "HierJobCmd (150) for step " + step + " from node1: command 56 "));
    EXPECT_FALSE(fileContains(startdLog("m2"), "command 56 ")) << qvtest::tailFile(startdLog("m2"));
    ASSERT_TRUE(waitForLog(cmLog(), "(11) from node1 for step " + step + " machine \"m2\"")) << logs();

    ASSERT_TRUE(waitForLog(log(), "REJECT_STEP: Step " + step + " put on hold because it has been rejected 3 times.",
                           1, kLong))
        << all();
    ASSERT_TRUE(waitForLog(cmLog(), "(11) from node1 for step " + step + " machine \"m2\"", 3)) << logs();
    int hold = lineOf(cmLog(), "ScheddHold (40) from node1 hold for step " + step);
    EXPECT_GE(hold, 0) << logs();
    EXPECT_GT(lineOf(cmLog(), "(11) from node1 for step " + step + " machine", 3), hold);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(countInFile(cmLog(), "(11) from node1 for step " + step + " machine"), 3) << logs();
}

class RejectCancel : public qvtest::StepRoadTest {
protected:
    std::string local() const override
    {
        return StepRoadTest::local() + "MAX_JOB_REJECT = 3\nACTION_ON_MAX_REJECT = CANCEL\n";
    }
};

// A startd that refuses the start order: the schedd forces the step into reject state on
// that machine (the reason in the machine's messages), the step goes back to Idle with
// CMReject; the third reject cancels it through the non-restartable completion.
TEST_F(RejectCancel, ARefusedStartOrderIsForcedIntoRejectAndTheThirdCancels)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    ASSERT_NO_FATAL_FAILURE(startSim(startd1_, "m1", "* : refuse-start\n"));
    std::string step = submit() + ".0";
    ASSERT_TRUE(waitForLog(log(), "REJECT_STEP: Step " + step + " reject_count=1 rejected for this reason: ")) << all();
    EXPECT_TRUE(waitForLog(log(), "\tThe Schedd daemon forced this step into reject state. Hierarchical Job Start "
                                  "error (startd refused the command) for Job (" + step + ") on (m1)."))
        << all();
    ASSERT_TRUE(waitForLog(cmLog(), "(11) from node1 for step " + step + " machine \"m1\"")) << logs();
    EXPECT_TRUE(fileContains(log(), "forceReject: Thread TI-"));
    ASSERT_TRUE(waitForLog(log(), "REJECT_STEP: Step " + step + " canceled because it has been rejected 3 times.", 1,
                           kLong))
        << all();
    EXPECT_TRUE(waitForLog(log(), "COMPLETE_NONRESTARTABLE_JOB: Step " + step + " Completing.")) << all();
    EXPECT_TRUE(waitForLog(log(), "->REMOVE_PENDING(cur)->REMOVED(new)")) << all();
    EXPECT_TRUE(waitForLog(cmLog(), "(8) from node1 for step " + step + ".")) << logs();
    EXPECT_EQ(countInFile(cmLog(), "(11) from node1 for step " + step + " machine"), 2) << logs();
}

// ---- terminate orders and vacates ----

class VacateRoad : public qvtest::StepRoadTest {};

// JobTerminate (133) type 1 vacates the step (56 at m1, Idle, JobStatus 12 without the hold
// mark) and the central manager places it again; type 2 vacates and holds it (mark 1: the
// central manager keeps it held); a held Idle step without machines is removed at once; a
// step submitted with "restart = no" that is vacated ends Removed.
TEST_F(VacateRoad, TerminateVacatesOrHoldsANonRestartableStepIsRemoved)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    ASSERT_NO_FATAL_FAILURE(startSim(startd1_, "m1", "* : setup 0.1; running 0; confirmed 0; complete 300 0\n"));
    std::string step = submit() + ".0", out;
    ASSERT_TRUE(change(step, "PENDING(old)->STARTING(cur)->RUNNING(new)")) << all();
    EXPECT_EQ(trigger({"133", step, "alice", "1"}, &out), 0) << out;
    EXPECT_NE(out.find("reply 1"), std::string::npos) << out;
    ASSERT_TRUE(change(step, "STARTING(old)->RUNNING(cur)->VACATE_PENDING(new)")) << all();
    EXPECT_TRUE(waitForLog(startdLog("m1"), "HierJobCmd (150) for step " + step + " from node1: command 56 ")) << all();
    ASSERT_TRUE(change(step, "RUNNING(old)->VACATE_PENDING(cur)->IDLE(new)")) << all();
    EXPECT_TRUE(waitForLog(cmLog(), "(12) from node1 for step " + step + " hold mark 0")) << logs();
    EXPECT_TRUE(stored("alice")) << all();
    ASSERT_TRUE(change(step, "PENDING(old)->STARTING(cur)->RUNNING(new)", 2)) << all();

    EXPECT_EQ(trigger({"133", step, "alice", "2"}, &out), 0) << out;
    ASSERT_TRUE(waitForLog(log(), "Vacate and Hold step " + step)) << all();
    EXPECT_TRUE(waitForLog(cmLog(), "(12) from node1 for step " + step + " hold mark 1")) << logs();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(countInFile(log(), "QV: Step " + step + ": state change VACATE_PENDING(old)->IDLE(cur)->PENDING(new)"), 1)
        << all();

    // The held step has no machines: a cancel removes it at once.
    EXPECT_EQ(trigger({"6", step, "alice"}, &out), 0) << out;
    EXPECT_TRUE(change(step, "VACATE_PENDING(old)->IDLE(cur)->REMOVE_PENDING(new)")) << all();
    EXPECT_TRUE(change(step, "IDLE(old)->REMOVE_PENDING(cur)->REMOVED(new)")) << all();
    EXPECT_EQ(countInFile(startdLog("m1"), "for step " + step + " from node1: command 53 "), 0);

    std::string once = submit("# @ restart = no\n") + ".0";
    ASSERT_TRUE(change(once, "PENDING(old)->STARTING(cur)->RUNNING(new)")) << all();
    EXPECT_EQ(trigger({"133", once, "alice", "1"}, &out), 0) << out;
    EXPECT_TRUE(waitForLog(log(), "COMPLETE_NONRESTARTABLE_JOB: Step " + once + " Completing.")) << all();
    EXPECT_TRUE(change(once, "VACATE_PENDING(old)->REMOVE_PENDING(cur)->REMOVED(new)")) << all();
    EXPECT_TRUE(waitForLog(cmLog(), "(8) from node1 for step " + once + ".")) << logs();
}

// m1's startd stops under a running step: MachineFailure, Vacate Pending, Idle with
// JobStatus (12), placed again on m2 where it completes.
TEST_F(VacateRoad, AFailedMachineVacatesTheStepWhichRunsOnTheOther)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    std::string scenario = "* @m1 : setup 0.1; running 0; confirmed 0; complete 300 0\n"
                           "* @m2 : setup 0.1; running 0; confirmed 0; complete 0.3 0\n";
    ASSERT_NO_FATAL_FAILURE(startSim(startd1_, "m1", scenario));
    std::string step = submit() + ".0";
    ASSERT_TRUE(change(step, "PENDING(old)->STARTING(cur)->RUNNING(new)")) << all();
    ASSERT_NO_FATAL_FAILURE(startSim(startd2_, "m2", scenario));
    startd1_.stop();
    ASSERT_TRUE(waitForLog(cmLog(), "sent MachineFailure (2) for step " + step + " to node1: machines m1: reply 1.", 1,
                           kLong))
        << logs();
    ASSERT_TRUE(change(step, "STARTING(old)->RUNNING(cur)->VACATE_PENDING(new)")) << all();
    ASSERT_TRUE(change(step, "RUNNING(old)->VACATE_PENDING(cur)->IDLE(new)")) << all();
    EXPECT_TRUE(waitForLog(cmLog(), "(12) from node1 for step " + step + " hold mark 0")) << logs();
    EXPECT_TRUE(waitForLog(cmLog(), "sent JobStart (3) for step " + step + " to m2: reply 1.")) << logs();
    EXPECT_TRUE(change(step, "STARTING(old)->RUNNING(cur)->COMPLETED(new)")) << all();
}

// InitiateExecutable answered -1: the step is vacated. A running step whose machine reports
// Ended gets "Quorvane" in its messages and is removed.
TEST_F(VacateRoad, ARefusedExecVacatesAnEndedMachineRemoves)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    std::string scenario = "*.1.0 : refuse-exec; setup 0.1; running 0; confirmed 0; complete 300 0\n"
                           "* : setup 0.1; running 0; confirmed 0; ended 0.3\n";
    ASSERT_NO_FATAL_FAILURE(startSim(startd1_, "m1", scenario));
    ASSERT_NO_FATAL_FAILURE(startSim(startd2_, "m2", scenario));
    std::string par = submit(kParallel) + ".0", out;
    ASSERT_TRUE(waitForLog(log(), "EXEC_START: Step " + par + " Startd unable to process exec start on ")) << all();
    EXPECT_TRUE(fileContains(log(), ". Vacating job step."));
    ASSERT_TRUE(change(par, "PENDING(old)->STARTING(cur)->VACATE_PENDING(new)")) << all();
    ASSERT_TRUE(change(par, "STARTING(old)->VACATE_PENDING(cur)->IDLE(new)")) << all();
    EXPECT_TRUE(waitForLog(cmLog(), "(12) from node1 for step " + par + " hold mark 0")) << logs();
    EXPECT_EQ(trigger({"6", par, "root"}, &out), 0) << out;
    ASSERT_TRUE(waitForLog(log(), "QV: Step " + par + ": state change ", 1)) << all();
    ASSERT_TRUE(waitForLog(log(), "->REMOVED(new)")) << all();

    std::string ended = submit() + ".0";
    ASSERT_TRUE(change(ended, "PENDING(old)->STARTING(cur)->RUNNING(new)")) << all();
    EXPECT_TRUE(change(ended, "RUNNING(old)->REMOVE_PENDING(cur)->REMOVED(new)")) << all();
    EXPECT_TRUE(stored("Quorvane")) << all();
}

// ---- purges and forced roads ----

class Purge : public qvtest::StepRoadTest {
protected:
    std::string local() const override
    {
        return StepRoadTest::local() + "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_FULLDEBUG D_HIERARCHICAL\n";
    }
    void SetUp() override
    {
        StepRoadTest::SetUp();
        // m1 takes two steps at once.
        std::string admin = qvtest::readFile(tree_.sub("etc/admin"));
        size_t at = admin.find("m1:");
        size_t cls = admin.find("small(1)", at);
        admin.replace(cls, 8, "small(2)");
        size_t max = admin.find("max_starters = 1", at);
        admin.replace(max, 16, "max_starters = 2");
        tree_.writeFile("etc/admin", admin);
    }
};

// Purge (71) of m1 with two steps queued there: two StartdVacate (56) reach m1's startd; the
// one answered 1 vacates, the one answered -1 (refuse-vacate) is rejected on m1. With m1's
// startd gone, each vacate order is retried three times, then given up and the step is
// forced idle on m1.
TEST_F(Purge, VacateOrdersToAPurgedMachineAndTheirRetries)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    ASSERT_NO_FATAL_FAILURE(startSim(startd1_, "m1",
                                     "*.2.0 : refuse-vacate; setup 0.1; running 0; confirmed 0; complete 300 0\n"
                                     "* : setup 0.1; running 0; confirmed 0; complete 300 0\n"));
    std::string a = submit() + ".0";
    std::string b = submit() + ".0";
    ASSERT_EQ(b.substr(b.size() - 4), ".2.0") << b;
    ASSERT_TRUE(change(a, "PENDING(old)->STARTING(cur)->RUNNING(new)")) << all();
    ASSERT_TRUE(change(b, "PENDING(old)->STARTING(cur)->RUNNING(new)")) << all();
    ASSERT_NO_FATAL_FAILURE(purge("m1"));
    for (const std::string& s : {a, b})
        EXPECT_TRUE(waitForLog(startdLog("m1"), "STARTD: received StartdVacate (56) for step " + s + " from node1."))
            << all();
    EXPECT_TRUE(waitForLog(log(), "VACATE_FRGN_JOB: Step " + b + " given up by the Startd on m1.")) << all();
    EXPECT_FALSE(fileContains(log(), "VACATE_FRGN_JOB: Step " + a + " given up"));
    EXPECT_TRUE(change(a, "RUNNING(old)->VACATE_PENDING(cur)->IDLE(new)")) << all();
    // m1 let go of the step: back to Idle at once, CMReject naming m1.
    EXPECT_TRUE(change(b, "STARTING(old)->RUNNING(cur)->IDLE(new)")) << all();
    EXPECT_TRUE(waitForLog(cmLog(), "(11) from node1 for step " + b + " machine \"m1\"")) << logs();
    EXPECT_FALSE(fileContains(startdLog("m1"), "HierJobCmd (150) for step " + b + " from node1: command 56 "));

    // Both run again; m1's startd goes away and m1 is purged.
    ASSERT_TRUE(change(a, "PENDING(old)->STARTING(cur)->RUNNING(new)", 2)) << all();
    ASSERT_TRUE(change(b, "PENDING(old)->STARTING(cur)->RUNNING(new)", 2)) << all();
    ASSERT_TRUE(startd1_.sendSignal(SIGKILL));
    startd1_.wait();
    ASSERT_NO_FATAL_FAILURE(purge("m1"));
    for (const std::string& s : {a, b}) {
        SCOPED_TRACE(s);
        ASSERT_TRUE(waitForLog(log(), "VACATE_FRGN_JOB: Step " + s + " cannot contact Startd on m1. Purging vacate "
                                      "request.",
                               1, kLong))
            << all();
        EXPECT_EQ(countInFile(log(), "VACATE_FRGN_JOB: Step " + s + " retrying vacate request to m1."), 3);
        EXPECT_TRUE(waitForLog(log(), "forceIdleThread: Step " + s + " on m1: The Schedd daemon forced this job into "
                                      "reject state due to an internal communication error, attempting to "
                                      "communicate with startd on m1."))
            << all();
    }
    EXPECT_EQ(countInFile(log(), "successfully started to vacate step."), 2);
}

// A removal purges the step's queued InitiateExecutable once (its cancellation rejects the
// step on m1) without a second purge; a remove failure report (0x8) forces the removal on
// that machine; one naming a machine that completed changes nothing.
TEST_F(Purge, TheRemovalPurgesOnceAndRemoveFailuresForceTheRemoval)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    // m2 runs on as soon as it is set up (the simulated startd's other machines do not wait
    // for machine 0), so it sets up late: m1's Setup must reach the schedd while m2 is still
    // in Setup, or no InitiateExecutable is ever queued.
    std::string scenario = "*.1.0 @m1 : setup 0.1\n*.1.0 @m2 : setup 1.5; running 0; confirmed 0\n"
                           "*.2.0 @m1 : setup 0.1; running 0; confirmed 0; complete 300 0; on 53 ignore\n"
                           "*.2.0 @m2 : setup 1.5; running 0; confirmed 0; complete 300 0; on 53 ignore\n"
                           "*.3.0 @m1 : setup 0.1; running 0; confirmed 0; complete 0.3 0\n"
                           "*.3.0 @m2 : setup 1.5; running 0; confirmed 0; on 89 ignore\n";
    ASSERT_NO_FATAL_FAILURE(startSim(startd1_, "m1", scenario));
    ASSERT_NO_FATAL_FAILURE(startSim(startd2_, "m2", scenario));
    std::string step = submit(kParallel) + ".0", out;
    ASSERT_TRUE(waitForLog(log(), "Server (m1) is being updated to new state (SETUP)")) << all();
    ASSERT_TRUE(startd1_.sendSignal(SIGKILL));
    startd1_.wait();
    ASSERT_TRUE(waitForLog(log(), "START_EXEC: Step " + step + " InitiateExecOutbound sent to Startd on m1.")) << all();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(trigger({"6", step, "root"}, &out), 0) << out;
    ASSERT_TRUE(waitForLog(log(), "REMOVE_STEP: Step " + step + " purging 1 transactions before terminating.")) << all();
    ASSERT_TRUE(waitForLog(log(), "EXEC_START: Rejecting job step " + step + ".")) << all();
    ASSERT_TRUE(change(step, "STARTING(old)->REMOVE_PENDING(cur)->REMOVED(new)")) << all();
    EXPECT_EQ(countInFile(log(), "REMOVE_STEP: Step " + step + " purging"), 1);
    EXPECT_EQ(countInFile(log(), "EXEC_START: Rejecting job step " + step + "."), 1);

    // m1 back; a step on m1 and m2 whose startds ignore the remove order.
    qvtest::ChildProcess again;
    ASSERT_NO_FATAL_FAILURE(startSim(again, "m1", scenario));
    std::string held = submit(kParallel) + ".0";
    ASSERT_TRUE(change(held, "PENDING(old)->STARTING(cur)->RUNNING(new)")) << all();
    EXPECT_EQ(trigger({"6", held, "root"}, &out), 0) << out;
    ASSERT_TRUE(change(held, "STARTING(old)->RUNNING(cur)->REMOVE_PENDING(new)")) << all();
    ASSERT_NO_FATAL_FAILURE(failureReport(held, 53, "m1", 0x8));
    ASSERT_TRUE(waitForLog(log(), "forceRemoveThread: Step " + held + " on m1: ")) << all();
    ASSERT_NO_FATAL_FAILURE(failureReport(held, 53, "m2", 0x8));
    EXPECT_TRUE(change(held, "RUNNING(old)->REMOVE_PENDING(cur)->REMOVED(new)")) << all();

    // m1 completed, m2 ignores the complete order: a remove failure naming m1 does nothing.
    std::string done = submit(kParallel) + ".0";
    ASSERT_TRUE(change(done, "STARTING(old)->RUNNING(cur)->COMPLETE_PENDING(new)")) << all();
    int before = countInFile(log(), "successfully started to remove step.");
    ASSERT_NO_FATAL_FAILURE(failureReport(done, 53, "m1", 0x8));
    ASSERT_TRUE(waitForLog(log(), "H_FAILURE: Remove failed for step " + done + " at machine (m1).")) << all();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(countInFile(log(), "successfully started to remove step."), before);
    EXPECT_FALSE(fileContains(log(), "forceRemoveThread: Step " + done));
    again.stop();
}

// ---- coscheduled steps ----

// Three coscheduled steps; two run (one slot on m1 and m2), the third waits. A reject of one
// vacates its running partner and leaves the Idle one alone; a machine that reports one
// removed removes the other two, the Idle one too.
TEST_F(VacateRoad, CoscheduledPartnersFollowARejectOrARemoval)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    std::string scenario = "*.1.0 : setup 0.1; running 0; confirmed 0; reject 0.5 bad node\n"
                           "*.2.0 : setup 0.1; running 0; confirmed 0; removed 0.5\n"
                           "* : setup 0.1; running 0; confirmed 0; complete 300 0\n";
    ASSERT_NO_FATAL_FAILURE(startSim(startd1_, "m1", scenario));
    ASSERT_NO_FATAL_FAILURE(startSim(startd2_, "m2", scenario));
    std::string co = "# @ coschedule = yes\n# @ queue\n# @ coschedule = yes\n# @ queue\n# @ coschedule = yes\n";
    std::string job = submit(co);
    ASSERT_FALSE(job.empty());
    const char* const vacated = " is being vacated because a coschedule step was rejected or vacated by a Quorv_startd "
                                "or Quorv_starter process";
    ASSERT_TRUE(waitForLog(log(), "REJECT_STEP: Step " + job + ".0 reject_count=1")) << all();
    ASSERT_TRUE(waitForLog(log(), "Step " + job + ".1" + vacated)) << all();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(fileContains(log(), "Step " + job + ".2" + vacated)) << all();
    EXPECT_FALSE(fileContains(log(), "QV: Step " + job + ".2: state change IDLE(old)->IDLE(cur)->VACATE_PENDING"));
    std::string out;
    EXPECT_EQ(trigger({"6", job + ".0", "root"}, &out), 0) << out;
    EXPECT_EQ(trigger({"6", job + ".1", "root"}, &out), 0) << out;
    EXPECT_EQ(trigger({"6", job + ".2", "root"}, &out), 0) << out;
    ASSERT_TRUE(waitForLog(log(), "TERMINATE_JOB: Job " + job + " is terminating.", 1, kLong)) << all();

    const char* const removed = " is being removed because a coschedule step was removed by a Quorv_startd or "
                                "Quorv_starter process";
    std::string job2 = submit(co);
    ASSERT_FALSE(job2.empty());
    ASSERT_TRUE(waitForLog(log(), "Step " + job2 + ".1" + removed, 1, kLong)) << all();
    EXPECT_TRUE(waitForLog(log(), "Step " + job2 + ".2" + removed)) << all();
    // Idle when its partner went, unless the central manager placed it on the freed slot
    // first (the rule for each state is shown by the unit table).
    EXPECT_TRUE(fileContains(log(), "QV: Step " + job2 + ".2: state change IDLE(old)->IDLE(cur)->REMOVE_PENDING(new)") ||
                fileContains(log(), "QV: Step " + job2 + ".2: state change IDLE(old)->PENDING(cur)->REMOVE_PENDING(new)"))
        << all();
    EXPECT_TRUE(waitForLog(log(), "TERMINATE_JOB: Job " + job2 + " is terminating.", 1, kLong)) << all();
}

}  // namespace
