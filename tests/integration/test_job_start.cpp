// Start orders over real programs: the scheduling central manager (Quorv_negotiator without
// --passive) places a submitted step on the machine a Quorv_startd reports, the schedd takes
// the order (Pending on m1, stored) or refuses it with its replies and reports; the trigger
// CmStepCommand (215) sends orders for any id; the schedd's reports to a central manager that
// is down wait in its queue; its hold request after too many refusals.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "qvtest/step_road_test.h"

namespace {

class JobStart : public qvtest::StepRoadTest {};

// A serial step goes Pending on m1, stays so across a SIGKILL of the schedd; a start order
// for an unknown id and one for the Pending step are refused with their reports.
TEST_F(JobStart, SerialStepPendingThenRefusedOrders)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    // A startd that takes the start order and reports nothing: the step stays Pending.
    ASSERT_NO_FATAL_FAILURE(startSim(startd1_, "m1", "* : silent\n"));
    std::string job = submit();
    ASSERT_FALSE(job.empty());
    std::string step = job + ".0";

    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "sent JobStart (3) for step " + step + " to m1: reply 1.")) << logs();
    EXPECT_TRUE(qvtest::fileContains(log(), "@@@ JOB_START: Step id " + step + " received from CM."));
    EXPECT_TRUE(qvtest::fileContains(log(), "JOB_START: Step " + step + " on (1) servers:"));
    EXPECT_TRUE(qvtest::fileContains(log(), "QV: Step " + step + ": state change IDLE(old)->IDLE(cur)->PENDING(new)"));
    std::string line = qvqLine(step);
    EXPECT_NE(line.find("PENDING"), std::string::npos) << qvq();
    EXPECT_NE(line.find("m1"), std::string::npos) << line;

    // Stored: the same after SIGKILL and a new start.
    std::string why;
    ASSERT_TRUE(cluster_.killSchedd(&why)) << why;
    ASSERT_TRUE(cluster_.restartSchedd(&why)) << why;
    ASSERT_TRUE(qvtest::waitForLog(log(), "init_wakeup_timers", 2)) << logs();
    line = qvqLine(step);
    EXPECT_NE(line.find("PENDING"), std::string::npos) << qvq();
    EXPECT_NE(line.find("m1"), std::string::npos) << line;

    // An unknown id: -1 and one JobStatus (8) that carries only the id.
    std::string unknown = "node1.99.0", out;
    EXPECT_EQ(trigger({"3", unknown, "m2"}, &out), 0) << out;
    EXPECT_NE(out.find("reply -1"), std::string::npos) << out;
    EXPECT_TRUE(qvtest::fileContains(log(), "JOB_START:  Step " + unknown + " cannot be found in Schedd."));
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "for step " + unknown + ".")) << logs();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(qvtest::countInFile(cmLog(), "(8) from node1 for step " + unknown + "."), 1) << logs();
    EXPECT_TRUE(qvtest::fileContains(log(), "JobStatusOutboundTransAction instantiated with STRING step id = " + unknown));

    // The Pending step: -1, ResetCM, the central manager fetches the jobs again and does not
    // dispatch the step a second time.
    int resets = qvtest::countInFile(cmLog(), "received ResetCM (22) from node1");
    int fetched = qvtest::countInFile(cmLog(), "sent EnableNegotiatorQueue (118) to node1");
    EXPECT_EQ(trigger({"3", step, "m2"}, &out), 0) << out;
    EXPECT_NE(out.find("reply -1"), std::string::npos) << out;
    EXPECT_TRUE(qvtest::fileContains(log(), "JOB_START:  CM sent start order for Step " + step +
                                                " whose state is PENDING."));
    EXPECT_TRUE(qvtest::fileContains(log(), "JOB_START:  ScheddReset is being sent to CM."));
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "received ResetCM (22) from node1", resets + 1)) << logs();
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "sent EnableNegotiatorQueue (118) to node1: reply 1.", fetched + 1))
        << logs();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(qvtest::countInFile(cmLog(), "sent JobStart (3) for step " + step + " to m1"), 1) << logs();
    EXPECT_EQ(qvtest::countInFile(log(), "@@@ JOB_START: Step id " + step + " received from CM."), 2) << logs();

    // Only root and the administrators may trigger: others get -3 and nothing is sent.
    if (qvtest::runningAsRoot() && qvtest::needTestUser().empty()) {
        int starts = qvtest::countInFile(log(), "@@@ JOB_START:");
        EXPECT_EQ(trigger({"3", step, "m2"}, &out, true), 1) << out;
        EXPECT_NE(out.find("reply -3"), std::string::npos) << out;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(qvtest::countInFile(log(), "@@@ JOB_START:"), starts);
    }
}

// A start order may come only from the central manager.
TEST_F(JobStart, OrderFromAnotherPeerIsFiltered)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    std::string file = tree_.writeFile("peer.txt", "code 3\nstring node1.5.0\neor\nsleep 300\n", 0644);
    qvtest::LaunchOptions o = cluster_.launch("qvpeer", "peer.out");
    o.argv.insert(o.argv.end(), {"--kind", "3", "--name", "m2", "--bind", addr(3), "--to", "node1", "--connect",
                                 cluster_.address() + ":" + std::to_string(cluster_.streamPort()), file});
    std::string err;
    int filtered = qvtest::countInFile(log(), "Filter prevented transaction from executing.");
    EXPECT_EQ(qvtest::runProgram(o, std::chrono::seconds(30), &err), 0) << err << qvtest::readFile(tree_.sub("peer.out"));
    EXPECT_TRUE(qvtest::waitForLog(log(), "Filter prevented transaction from executing.", filtered + 1)) << logs();
    EXPECT_FALSE(qvtest::fileContains(log(), "JOB_START: Step id node1.5.0"));
}

// With MAX_JOB_REJECT = 3 and hold as the action, a drained schedd refuses the step three
// times: each refusal is reported as CMReject (11) without a machine, the third asks the
// central manager to hold the step (ScheddHold 40, before that refusal's CMReject), and
// the central manager stops offering it.
class JobStartRejects : public JobStart {
protected:
    std::string local() const override
    {
        return JobStart::local() + "MAX_JOB_REJECT = 3\nACTION_ON_MAX_REJECT = HOLD\nMAX_REJECT_HOLD_TYPE = USER\n";
    }
};

TEST_F(JobStartRejects, DrainedScheddRefusesUntilTheStepIsHeld)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    std::string job = submit();
    ASSERT_FALSE(job.empty());
    std::string step = job + ".0";
    drain();
    ASSERT_TRUE(startStartd(startd1_, "m1")) << logs();

    ASSERT_TRUE(qvtest::waitForLog(log(), "REJECT_STEP: Step " + step +
                                              " put on hold because it has been rejected 3 times."))
        << logs();
    EXPECT_EQ(qvtest::countInFile(log(), "JOB_START: Step " + step + " rejected. Schedd flushed or drained."), 3);
    const std::string reject = "(11) from node1 for step " + step + " machine \"\".";
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), reject, 3)) << logs();
    int hold = lineOf(cmLog(), "received ScheddHold (40) from node1 hold for step " + step + ".");
    ASSERT_GE(hold, 0) << logs();
    EXPECT_LT(lineOf(cmLog(), reject, 2), hold) << logs();
    EXPECT_LT(hold, lineOf(cmLog(), reject, 3)) << logs();
    EXPECT_EQ(qvtest::countInFile(cmLog(), "sent JobStart (3) for step " + step + " to m1: reply -1."), 3);

    // Held: not offered again.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(qvtest::countInFile(cmLog(), "sent JobStart (3) for step " + step), 3) << logs();
    EXPECT_EQ(qvtest::countInFile(log(), "REJECT_STEP: Step " + step), 1);
}

// An MPICH step needs machines of protocol level 140 or later: on a startd of level 139 it
// is refused with the text in its messages, on one of 140 it goes Pending.
TEST_F(JobStart, MpichStepNeedsLevel140)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    ASSERT_TRUE(startStartd(startd1_, "m1", 139)) << logs();
    EXPECT_TRUE(qvtest::fileContains(cmLog(), "received MachineUpdate (202) from m1 level 139."));
    std::string job = submit("# @ job_type = mpich\n# @ node = 1\n");
    ASSERT_FALSE(job.empty());
    std::string step = job + ".0";
    ASSERT_TRUE(qvtest::waitForLog(log(), "JOB_START: Step " + step +
                                              " rejected. All nodes assigned are not running Quorv 3.4 or higher "
                                              "to run MPICH jobs."))
        << logs();
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "sent JobStart (3) for step " + step + " to m1: reply -1.")) << logs();
    // The text is in the step as stored (the journal holds the record's bytes).
    EXPECT_TRUE(qvtest::waitFor([&] {
        return qvtest::readFile(cluster_.spool() + "/job_queue.jnl")
                   .find("This MPICH Job is not run, Because all the nodes allocated to Job are not running "
                         "Quorvane version 3.4 or higher.\n") != std::string::npos;
    })) << logs();

    // m1 goes away (no more updates), m2 at level 140 takes the step.
    startd1_.stop();
    ASSERT_TRUE(startStartd(startd2_, "m2", 140)) << logs();
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "sent JobStart (3) for step " + step + " to m2: reply 1.",
                                   1, std::chrono::seconds(30)))
        << logs();
    // The step went Pending on m2 (m2's startd, which serves no start orders, then has it
    // forced back into reject state).
    EXPECT_TRUE(qvtest::waitForLog(log(), "QV: Step " + step + ": state change IDLE(old)->IDLE(cur)->PENDING(new)"))
        << logs();
    EXPECT_TRUE(qvtest::waitForLog(log(), "The Step (" + step + ") is being rejected due to error(")) << logs();
}

// Reports to a central manager that is down wait in the schedd's queue and arrive in order
// once it runs; a hold request to a central manager that never answers is given up after
// six attempts.
class JobStartCmDown : public JobStart {
protected:
    std::string local() const override { return JobStart::local() + "MAX_JOB_REJECT = 1\n"; }
};

TEST_F(JobStartCmDown, ReportsWaitForTheCentralManager)
{
    startSchedd();
    // qvpeer plays the central manager (node1's address and name) for two unknown ids.
    std::string out;
    ASSERT_EQ(peer("code 3\nstring node1.81.0\nelem-int 0\neor\nexpect-int -1\n"
                   "code 3\nstring node1.82.0\nelem-int 0\neor\nexpect-int -1\n",
                   3, "node1", 1, &out),
              0)
        << out << logs();
    EXPECT_TRUE(qvtest::fileContains(log(), "JOB_START:  Step node1.81.0 cannot be found in Schedd."));
    EXPECT_TRUE(qvtest::fileContains(log(), "JOB_START:  Step node1.82.0 cannot be found in Schedd."));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "(8) from node1 for step node1.82.0.")) << logs();
    int first = lineOf(cmLog(), "(8) from node1 for step node1.81.0.");
    int second = lineOf(cmLog(), "(8) from node1 for step node1.82.0.");
    EXPECT_GE(first, 0);
    EXPECT_LT(first, second) << logs();
    EXPECT_EQ(qvtest::countInFile(cmLog(), "(8) from node1 for step node1.81.0."), 1);
}

TEST_F(JobStartCmDown, HoldRequestToADeadCentralManagerIsGivenUp)
{
    startSchedd();
    std::string job = submit();
    ASSERT_FALSE(job.empty());
    std::string step = job + ".0";
    drain();
    // A start order from "the central manager" while drained: refused once, which is the
    // limit, so the schedd asks for a hold that nobody receives.
    std::string elem = tree_.sub("step.elem");
    qvtest::LaunchOptions mk = cluster_.launch("qvpeer", "step.elem");
    mk.argv.insert(mk.argv.end(), {"mkelem", "step", "--id", step, "--machine", "m1", "--level", "194"});
    std::string err;
    ASSERT_EQ(qvtest::runProgram(mk, std::chrono::seconds(20), &err), 0) << err;
    std::string out;
    // An order whose step element cannot be decoded and one that names a machine the
    // administration file does not list are refused before any check, and not counted.
    std::string stranger = tree_.sub("stranger.elem");
    qvtest::LaunchOptions mk2 = cluster_.launch("qvpeer", "stranger.elem");
    mk2.argv.insert(mk2.argv.end(), {"mkelem", "step", "--id", step, "--machine", "m9"});
    ASSERT_EQ(qvtest::runProgram(mk2, std::chrono::seconds(20), &err), 0) << err;
    ASSERT_EQ(peer("code 3\nstring " + step + "\nelem-int 5\neor\nexpect-int -1\n"
                   "code 3\nstring " + step + "\nelem-file " + stranger + "\neor\nexpect-int -1\n",
                   3, "node1", 1, &out),
              0)
        << out << logs();
    // The unknown machine does not decode (a listed machine must be in the schedd's table)
    // or, when it is sent by name only, is refused by the check of the machines.
    EXPECT_EQ(qvtest::countInFile(log(), "JOB_START: Cannot receive step " + step + " from CM.") +
                  qvtest::countInFile(log(), "JOB_START: Step " + step + ": machine m9 is not a machine of this schedd."),
              2)
        << logs();
    EXPECT_FALSE(qvtest::fileContains(log(), "REJECT_STEP:"));

    ASSERT_EQ(peer("code 3\nstring " + step + "\nelem-file " + elem + "\neor\nexpect-int -1\n", 3, "node1", 1, &out),
              0)
        << out << logs();
    EXPECT_TRUE(qvtest::fileContains(log(), "REJECT_STEP: Step " + step +
                                                " put on hold because it has been rejected 1 times."));
    ASSERT_TRUE(qvtest::waitForLog(log(), "SCHEDD_HOLD: Step " + step +
                                              " tried to send to central manager 6 times. Giving up.",
                                   1, std::chrono::seconds(30)))
        << logs();
    EXPECT_EQ(qvtest::countInFile(log(), "SCHEDD_HOLD: Step " + step + " tried"), 1);
}

}  // namespace
