// The central manager's orders on one step, end to end: holds and releases as JobFlags (4),
// priorities as JobPrio (5), preempt (95) and resume (96) on simulated startds, and the
// not-run order (65). The orders come from the scheduling central manager's trigger, or from
// qvpeer speaking as the central manager at a given protocol level.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "qvtest/api_listener.h"
#include "qvtest/dispatch_test.h"

namespace {

class StepOrders : public qvtest::DispatchTest {
protected:
    void SetUp() override
    {
        qvtest::DispatchTest::SetUp();
        for (const char* m : {"m1", "m2"})
            tree_.writeFile(std::string("etc/") + m + ".local", "STARTD_UPDATE_INTERVAL = 1\n");
    }
    std::string local() const override
    {
        return "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_FULLDEBUG D_PERF\nSTARTD_UPDATE_INTERVAL = 1\n"
               "QUEUE_RETRY_BACKOFF = 100 400\nMAIL_DIRECTORY = " +
               cluster_.tree().sub("mail") + "\n";
    }
    void startSim(qvtest::ChildProcess& p, const std::string& name, const std::string& scenario, int level = 0)
    {
        qvtest::LaunchOptions o = cluster_.launch("Quorv_startd", name + ".out");
        o.env["QUORV_HOSTNAME"] = name;
        o.argv.insert(o.argv.end(), {"--simulate", "--scenario", tree_.writeFile(name + ".scenario", scenario, 0644)});
        if (level > 0)
            o.argv.insert(o.argv.end(), {"--level", std::to_string(level)});
        ASSERT_TRUE(p.start(o)) << p.error();
        ASSERT_TRUE(qvtest::waitForLog(cmLog(), "received MachineUpdate (202) from " + name)) << logs();
    }
    std::string startdLog(const std::string& m) const { return cluster_.sub(m + "/log/StartdLog"); }
    bool change(const std::string& step, const std::string& text, int n = 1)
    {
        return qvtest::waitForLog(log(), "QV: Step " + step + ": state change " + text, n);
    }
    // The trigger's reply line holds "reply <n>".
    bool replied(const std::vector<std::string>& args, int n)
    {
        std::string out;
        trigger(args, &out);
        bool ok = out.find("reply " + std::to_string(n) + "\n") != std::string::npos;
        if (!ok)
            ADD_FAILURE() << out;
        return ok;
    }
    // qvpeer as the central manager (node1) at protocol level, script to the schedd.
    int asCm(int level, const std::string& script, std::string* out)
    {
        std::string file = tree_.writeFile("cm" + std::to_string(++cmPeers_) + ".txt", script, 0644);
        std::string outName = "cm" + std::to_string(cmPeers_) + ".out";
        qvtest::LaunchOptions o = cluster_.launch("qvpeer", outName);
        o.argv.insert(o.argv.end(), {"--kind", "3", "--name", "node1", "--level", std::to_string(level), "--bind",
                                     addr(1), "--to", "node1", "--connect",
                                     cluster_.address() + ":" + std::to_string(cluster_.streamPort()), file});
        std::string err;
        int rc = qvtest::runProgram(o, std::chrono::seconds(40), &err);
        *out = err + qvtest::readFile(tree_.sub(outName));
        return rc;
    }
    std::string all()
    {
        return logs() + "--- m1\n" + qvtest::tailFile(startdLog("m1"), 20) + "--- m2\n" +
               qvtest::tailFile(startdLog("m2"), 20);
    }
    int cmPeers_ = 0;
};

// The hold the schedd asks for at its reject limit comes back as the central manager's
// JobFlags with the user hold bit; the step is not offered while held, and a release (flags
// 0 from the trigger) has it placed again.
class StepOrdersRejects : public StepOrders {
protected:
    std::string local() const override
    {
        return StepOrders::local() + "MAX_JOB_REJECT = 3\nACTION_ON_MAX_REJECT = HOLD\nMAX_REJECT_HOLD_TYPE = USER\n";
    }
};

TEST_F(StepOrdersRejects, TheRejectLimitHoldReturnsAsFlagsAndAReleasePlacesTheStepAgain)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    std::string step = submit() + ".0";
    drain();
    ASSERT_TRUE(startStartd(startd1_, "m1")) << logs();
    ASSERT_TRUE(qvtest::waitForLog(log(), "REJECT_STEP: Step " + step + " put on hold")) << logs();
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "sent JobFlags (4) for step " + step + " to node1: reply 1.")) << logs();
    EXPECT_TRUE(qvtest::waitForLog(log(), "JOB_FLAGS: Step " + step + " new flags 16.")) << logs();
    // The schedd counts the step held in its machine record.
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "remove pending 0, held 1, ", 1, std::chrono::seconds(20))) << logs();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(qvtest::countInFile(cmLog(), "sent JobStart (3) for step " + step), 3) << logs();

    ASSERT_TRUE(replied({"4", step, "0"}, 1));
    EXPECT_TRUE(qvtest::waitForLog(log(), "JOB_FLAGS: Step " + step + " new flags 0.")) << logs();
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "sent JobStart (3) for step " + step, 4)) << logs();
}

// JobFlags reads the hold times its sender's level carries: none at 159, two at 160, three
// from 161 (a missing one ends the command unanswered). A Completed step changes nothing and
// is reported removed; an unknown step is reported removed (JobStatus 8 with the id only).
TEST_F(StepOrders, FlagsFollowTheSendersLevelAndEndedStepsAreReportedRemoved)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    ASSERT_NO_FATAL_FAILURE(startSim(startd1_, "m1",
                                     "*.0 : setup 0.1; running 0; confirmed 0; complete 0.2 0\n"
                                     "* : setup 0.1; running 0; confirmed 0\n"));
    std::string job = submit("# @ queue\n");
    std::string done = job + ".0", running = job + ".1", out;
    ASSERT_TRUE(change(done, "STARTING(old)->RUNNING(cur)->COMPLETED(new)")) << all();
    ASSERT_TRUE(change(running, "PENDING(old)->STARTING(cur)->RUNNING(new)")) << all();

    struct Case {
        int level;
        std::string ints;   // after the flags
        bool answered;
        const char* missing;   // the line of a time the schedd could not read
    };
    const Case cases[] = {
        {159, "", true, nullptr},
        {160, "int 100\nint 200\n", true, nullptr},
        {160, "int 100\n", false, "cannot receive last_hold_time from CM."},
        {161, "int 100\nint 200\nint 300\n", true, nullptr},
        {161, "int 100\nint 200\n", false, "cannot receive last_system_hold_time from CM."},
        {194, "", false, "cannot receive user_hold_time from CM."},
    };
    int acks = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.level) + " " + c.ints);
        std::string script = "code 4\nstring " + running + "\nint 0\n" + c.ints + "eor\n" +
                             (c.answered ? "expect-int 1\n" : "expect-eof\n");
        EXPECT_EQ(asCm(c.level, script, &out), 0) << out << logs();
        if (c.missing != nullptr)
            EXPECT_TRUE(qvtest::waitForLog(log(), "JOB_FLAGS: Step " + running + " " + c.missing)) << logs();
        acks += c.answered;
    }
    EXPECT_EQ(qvtest::countInFile(log(), "JOB_FLAGS: Step " + running + " new flags 0."), 6) << logs();

    int removed = qvtest::countInFile(cmLog(), "(8) from node1 for step " + done + ".");
    ASSERT_TRUE(replied({"4", done, "16"}, 1));
    EXPECT_TRUE(qvtest::fileContains(log(), "JOB_FLAGS: Step " + done + " is REMOVED or COMPLETED.")) << logs();
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "(8) from node1 for step " + done + ".", removed + 1)) << logs();
    ASSERT_TRUE(replied({"5", done, "70"}, 1));
    EXPECT_TRUE(qvtest::fileContains(log(), "PRIO: Step " + done + " is REMOVED or COMPLETED.")) << logs();

    std::string unknown = "node1.99.0";
    ASSERT_TRUE(replied({"4", unknown, "16"}, 1));
    EXPECT_TRUE(qvtest::fileContains(log(), "JOB_FLAGS: Cannot find step " + unknown + ". Sending REMOVED to CM."));
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "(8) from node1 for step " + unknown + ".")) << logs();
    ASSERT_TRUE(replied({"5", running, "70"}, 1));
    EXPECT_TRUE(qvtest::fileContains(log(), "PRIO: Step " + running + " new priority 70.")) << logs();
    EXPECT_FALSE(qvtest::fileContains(log(), "can not store new priority")) << logs();
}

// A store that fails puts the old flags and priority back: the step the central manager was
// told to hold stays unheld in the schedd, so a new central manager, fetching the schedd's
// steps, places it.
TEST_F(StepOrders, AFailedStoreKeepsTheOldFlagsAndPriority)
{
#ifndef QV_TEST_PATHS
    GTEST_SKIP() << "the spool fault injector is compiled only into test builds (QV_TEST_PATHS)";
#endif
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    std::string step = submit() + ".0";
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "received JobArrived (7) from node1")) << logs();
    std::string fail = cluster_.spool() + "/job_queue.fail";
    ASSERT_TRUE(qvtest::writeFile(fail, "", 0644));
    ASSERT_TRUE(replied({"4", step, "16", "1000", "1000"}, 1));
    EXPECT_TRUE(qvtest::waitForLog(log(), "JOB_FLAGS: Step " + step + " cannot store new flags. errno = 5 (")) << logs();
    ASSERT_TRUE(replied({"5", step, "77"}, 1));
    EXPECT_TRUE(qvtest::waitForLog(log(), "PRIO: " + step + " can not store new priority of 77. errno = 5 (")) << logs();
    ASSERT_EQ(unlink(fail.c_str()), 0);
    ASSERT_TRUE(qvtest::waitForLog(log(), "RESUME_COMMAND: Schedd is resuming..", 1, std::chrono::seconds(40)))
        << logs();

    ASSERT_TRUE(cm_.stop());
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    ASSERT_TRUE(startStartd(startd1_, "m1")) << logs();
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "sent JobStart (3) for step " + step)) << logs();
}

// Preempt and resume of a parallel step on m1 and m2 through one hierarchical command each;
// an Idle step is not preempted, an unknown one is reported removed and nothing else.
TEST_F(StepOrders, PreemptAndResumeATwoMachineStep)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    // Three nodes: never placed on two machines.
    std::string idle = submit("# @ job_type = parallel\n# @ node = 3\n") + ".0";
    // m2 reports running once both machines are set up.
    std::string scenario = "* @m1 : setup 0.1; running 0; confirmed 0\n* : setup 0.1; running 1; confirmed 0\n";
    ASSERT_NO_FATAL_FAILURE(startSim(startd1_, "m1", scenario));
    ASSERT_NO_FATAL_FAILURE(startSim(startd2_, "m2", scenario));

    ASSERT_TRUE(replied({"95", idle, "node1.50.0"}, 1));
    EXPECT_TRUE(qvtest::waitForLog(log(), "PREEMPT: Step " + idle + " not running.  Unable to preempt.")) << logs();
    ASSERT_TRUE(replied({"96", idle}, 1));
    EXPECT_TRUE(qvtest::waitForLog(log(), "RESUME: Step " + idle + " not running or preempted.  Unable to resume."))
        << logs();

    std::string step = submit("# @ job_type = parallel\n# @ node = 2\n") + ".0";
    ASSERT_TRUE(change(step, "PENDING(old)->STARTING(cur)->RUNNING(new)")) << all();
    ASSERT_TRUE(replied({"95", step, "node1.50.0"}, 1));
    ASSERT_TRUE(change(step, "STARTING(old)->RUNNING(cur)->PREEMPT_PENDING(new)")) << all();
    for (const char* m : {"m1", "m2"})
        EXPECT_TRUE(qvtest::waitForLog(startdLog(m), "for step " + step + " from node1: command 95 ")) << all();
    ASSERT_TRUE(change(step, "RUNNING(old)->PREEMPT_PENDING(cur)->PREEMPTED(new)")) << all();
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "(98) from node1 for step " + step + ".")) << logs();

    ASSERT_TRUE(replied({"96", step}, 1));
    ASSERT_TRUE(change(step, "PREEMPT_PENDING(old)->PREEMPTED(cur)->RESUME_PENDING(new)")) << all();
    for (const char* m : {"m1", "m2"})
        EXPECT_TRUE(qvtest::waitForLog(startdLog(m), "for step " + step + " from node1: command 96 ")) << all();
    ASSERT_TRUE(change(step, "PREEMPTED(old)->RESUME_PENDING(cur)->RUNNING(new)")) << all();
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "(99) from node1 for step " + step + ".")) << logs();
    EXPECT_TRUE(qvtest::waitForLog(log(), "doTellCM: (" + step + ")JOB_RESUMED to CM")) << logs();

    std::string unknown = "node1.99.0";
    for (const char* code : {"95", "96"}) {
        std::vector<std::string> args = {code, unknown};
        if (std::string(code) == "95")
            args.push_back(step);
        ASSERT_TRUE(replied(args, 1));
    }
    EXPECT_TRUE(qvtest::fileContains(log(), "PREEMPT: Cannot find step " + unknown +
                                                ". Sending Step::STATE_REMOVED to CM."));
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "(8) from node1 for step " + unknown + ".", 2)) << logs();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(qvtest::countInFile(cmLog(), "from node1 for step " + unknown + "."), 2) << logs();
}

// A resume answered with Set Up (the startd starts the step again) makes the step Pending,
// reports it (114) and starts it again.
TEST_F(StepOrders, AResumeAnsweredWithSetUpStartsTheStepAgain)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    ASSERT_NO_FATAL_FAILURE(
        startSim(startd1_, "m1", "* : setup 0.1; running 0; confirmed 0; on 96 setup 0, running 0, confirmed 0\n"));
    std::string step = submit() + ".0";
    ASSERT_TRUE(change(step, "PENDING(old)->STARTING(cur)->RUNNING(new)")) << all();
    ASSERT_TRUE(replied({"95", step, "node1.50.0"}, 1));
    ASSERT_TRUE(change(step, "RUNNING(old)->PREEMPT_PENDING(cur)->PREEMPTED(new)")) << all();
    int pending = qvtest::countInFile(cmLog(), "(114) from node1 for step " + step + ".");
    ASSERT_TRUE(replied({"96", step}, 1));
    ASSERT_TRUE(change(step, "PREEMPTED(old)->RESUME_PENDING(cur)->PENDING(new)")) << all();
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "(114) from node1 for step " + step + ".", pending + 1)) << logs();
    EXPECT_TRUE(change(step, "PENDING(old)->STARTING(cur)->RUNNING(new)", 2)) << all();
}

// JobNotRun of an Idle batch step ends it as Not Run with exit code 1002 and without a
// report to the central manager, which forgets the step; an unknown step is only answered.
TEST_F(StepOrders, NotRunEndsAnIdleBatchStep)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    std::string step = submit() + ".0";
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "received JobArrived (7) from node1")) << logs();
    // Not-run, preempt and resume are an administrator's; flags, priority and modify also the
    // owner's, and the test user does not own the step: -3 and nothing sent.
    if (qvtest::runningAsRoot() && qvtest::needTestUser().empty()) {
        std::string out;
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"65", step, "x"}, {"95", step, "node1.50.0"}, {"96", step}, {"4", step, "16"},
              {"5", step, "1"}, {"35", step, "7=1"}}) {
            EXPECT_EQ(trigger(args, &out, true), 1) << args[0] << out;
            EXPECT_NE(out.find("reply -3"), std::string::npos) << args[0] << out;
        }
        EXPECT_FALSE(qvtest::fileContains(cmLog(), "NEGOTIATOR: sent Job")) << logs();
    }
    ASSERT_TRUE(replied({"65", step, "no machine will ever have it"}, 1));
    EXPECT_TRUE(qvtest::fileContains(log(), "NOT_RUN: Marking step " + step + " \"not runnable\"."));
    ASSERT_TRUE(change(step, "IDLE(old)->IDLE(cur)->NOTRUN(new)")) << logs();
    // The owner's not-run mail carries the central manager's text.
    ASSERT_TRUE(qvtest::waitFor([&] { return qvtest::mailsWithSubject(tree_.sub("mail"), "s").size() == 1; }))
        << logs();
    std::string mail = qvtest::mailsWithSubject(tree_.sub("mail"), "s")[0];
    EXPECT_NE(mail.find("\nQuorvane Job step: " + step + "\n"), std::string::npos) << mail;
    EXPECT_NE(mail.find("no machine will ever have it"), std::string::npos) << mail;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(qvtest::countInFile(cmLog(), "from node1 for step " + step + "."), 0) << logs();
    // Forgotten: a startd now is not offered the step.
    ASSERT_TRUE(startStartd(startd1_, "m1")) << logs();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_FALSE(qvtest::fileContains(cmLog(), "sent JobStart (3) for step " + step)) << logs();

    ASSERT_TRUE(replied({"65", "node1.99.0", "x"}, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(qvtest::fileContains(cmLog(), "from node1 for step node1.99.0.")) << logs();
}

}  // namespace

namespace {

// JobNotRun of an Idle interactive step: Not Run in place for the launcher, which is told;
// a second order changes no state and the launcher is told again.
TEST_F(StepOrders, NotRunOfAnInteractiveStepTellsTheLauncher)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    qvtest::ChildProcess l;
    ASSERT_NO_FATAL_FAILURE(qvtest::startApiListener(cluster_, l, false));
    ASSERT_TRUE(qvtest::waitFor([&] { return !qvtest::apiListenerJob(cluster_).empty(); }))
        << qvtest::apiListenerOutput(cluster_) << logs();
    std::string job = qvtest::apiListenerJob(cluster_);
    std::string step = job + ".0";
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "received JobArrived (7) from node1")) << logs();
    const std::string event = "EVENT " + job + " " + step + " NOTRUN\n";
    auto told = [&](int n) {
        return qvtest::waitFor([&] {
            std::string t = qvtest::apiListenerOutput(cluster_);
            int c = 0;
            for (size_t a = t.find(event); a != std::string::npos; a = t.find(event, a + 1))
                c++;
            return c >= n;
        });
    };
    ASSERT_TRUE(replied({"65", step, "no interactive machine here"}, 1));
    EXPECT_TRUE(qvtest::waitForLog(log(), "NOT_RUN: Forwarding NOTRUN to API.")) << logs();
    EXPECT_TRUE(change(step, "IDLE(old)->IDLE(cur)->NOTRUN(new)")) << logs();
    EXPECT_TRUE(told(1)) << qvtest::apiListenerOutput(cluster_) << logs();

    ASSERT_TRUE(replied({"65", step, "still none"}, 1));
    EXPECT_TRUE(qvtest::waitForLog(log(), "NOT_RUN: Forwarding NOTRUN to API.", 2)) << logs();
    EXPECT_TRUE(told(2)) << qvtest::apiListenerOutput(cluster_) << logs();
    EXPECT_EQ(qvtest::countInFile(log(), "QV: Step " + step + ": state change "), 1) << logs();
    EXPECT_EQ(qvtest::countInFile(log(), "->NOTRUN(new)"), 1) << logs();
    EXPECT_TRUE(l.stop());
}

}  // namespace

namespace {

// JobModify through the central manager: the wall clock limits follow the flag bits of the
// request, an unknown id is skipped and the other ids modified, and what was changed is
// stored (it is there after a restart of the schedd).
TEST_F(StepOrders, ModifyChangesTheWallClockLimitsOfEveryNamedStep)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    std::string step = submit("# @ wall_clock_limit = 3600\n") + ".0";
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "received JobArrived (7) from node1")) << logs();
    // wclimit_add 10 minutes with the hard and soft bits.
    ASSERT_TRUE(replied({"35", "node1.99.0," + step, "0x110003=10"}, 1));
    ASSERT_TRUE(qvtest::waitForLog(log(), "MODIFY: JobQueue update was successful for Step " + step + ".")) << logs();
    EXPECT_TRUE(qvtest::fileContains(log(), "MODIFY: Cannot find step node1.99.0. No modification will be done."));
    for (const char* line : {"Current Hard Wall Clock Limit: old:  3600 sec. new: 4200 sec.",
                             "Original Hard Wall Clock Limit: old:  3600 sec. new: 4200 sec.",
                             "Current Soft Wall Clock Limit: old:  3600 sec. new: 4200 sec.",
                             "Original Soft Wall Clock Limit: old:  3600 sec. new: 4200 sec."})
        EXPECT_TRUE(qvtest::fileContains(log(), line)) << line << logs();
    // wall_clock_limit with the hard bit only; the gang bit on a step without machines.
    ASSERT_TRUE(replied({"35", step, "0x10015=1800", "0x1003=1"}, 1));
    ASSERT_TRUE(qvtest::waitForLog(log(), "No primary machine is found for step " + step)) << logs();
    EXPECT_TRUE(qvtest::fileContains(log(), "Current Hard Wall Clock Limit: old:  4200 sec. new: 1800 sec."));
    EXPECT_EQ(qvtest::countInFile(log(), "Current Soft Wall Clock Limit:"), 1) << logs();
    // A value that is not a number for a number kind is refused at the trigger.
    ASSERT_TRUE(replied({"35", step, "0x10015=soon"}, -2));

    std::string why;
    ASSERT_TRUE(cluster_.killSchedd(&why)) << why;
    ASSERT_TRUE(cluster_.restartSchedd(&why)) << why;
    ASSERT_TRUE(qvtest::waitForLog(log(), "init_wakeup_timers", 2)) << logs();
    ASSERT_TRUE(replied({"35", step, "0x110003=1"}, 1));
    EXPECT_TRUE(qvtest::waitForLog(log(), "Current Hard Wall Clock Limit: old:  1800 sec. new: 1860 sec.")) << logs();
    EXPECT_TRUE(qvtest::waitForLog(log(), "Original Soft Wall Clock Limit: old:  4200 sec. new: 4260 sec.")) << logs();
}

}  // namespace

namespace {

// A machine that ignores the preempt order keeps the step Preempt Pending; a Running report
// from the machine already preempted is refused while it waits.
TEST_F(StepOrders, AnIgnoredPreemptKeepsTheStepPreemptPending)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    std::string scenario = "* @m1 : setup 0.1; running 0; confirmed 0\n"
                           "* @m2 : setup 0.1; running 1; confirmed 0; on 95 ignore\n";
    ASSERT_NO_FATAL_FAILURE(startSim(startd1_, "m1", scenario));
    ASSERT_NO_FATAL_FAILURE(startSim(startd2_, "m2", scenario));
    std::string step = submit("# @ job_type = parallel\n# @ node = 2\n") + ".0";
    ASSERT_TRUE(change(step, "PENDING(old)->STARTING(cur)->RUNNING(new)")) << all();
    ASSERT_TRUE(replied({"95", step, "node1.50.0"}, 1));
    ASSERT_TRUE(qvtest::waitForLog(startdLog("m1"), "step " + step + " status PREEMPTED (18) sent to node1: reply 1."))
        << all();
    EXPECT_TRUE(qvtest::waitForLog(startdLog("m2"), "for step " + step + " from node1: command 95 ")) << all();

    qvtest::LaunchOptions o = cluster_.launch("qvpeer", "running.elem");
    o.argv.insert(o.argv.end(), {"mkelem", "status", "--state", "3"});
    std::string err, out;
    ASSERT_EQ(qvtest::runProgram(o, std::chrono::seconds(20), &err), 0) << err;
    EXPECT_EQ(peer("code 63\nstring " + step + "\nint 0\nelem-file " + tree_.sub("running.elem") + "\neor\nread-int\n",
                   4, "m1", 2, &out),
              0)
        << out;
    EXPECT_TRUE(qvtest::waitForLog(log(), "STATUS_UPDATE: Cannot update step status. Current step status is "
                                          "PREEMPT_PENDING, the step machine status is PREEMPTED, received step "
                                          "machine status is RUNNING."))
        << logs();
    EXPECT_TRUE(qvtest::fileContains(log(), "STATUS_UPDATE: The received step status will be ignored.")) << logs();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_FALSE(qvtest::fileContains(log(), "PREEMPT_PENDING(cur)->PREEMPTED(new)")) << logs();
}

}  // namespace

namespace {

// Startds of protocol level 139 take per-machine orders: one StartdPreempt (95) and one
// StartdResume (96) per machine instead of the hierarchical command.
TEST_F(StepOrders, Level139StartdsTakeOneOrderPerMachine)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    std::string scenario = "* @m1 : setup 0.1; running 0; confirmed 0\n* : setup 0.1; running 1; confirmed 0\n";
    ASSERT_NO_FATAL_FAILURE(startSim(startd1_, "m1", scenario, 139));
    ASSERT_NO_FATAL_FAILURE(startSim(startd2_, "m2", scenario, 139));
    std::string step = submit("# @ job_type = parallel\n# @ node = 2\n") + ".0";
    ASSERT_TRUE(change(step, "PENDING(old)->STARTING(cur)->RUNNING(new)")) << all();
    ASSERT_TRUE(replied({"95", step, "node1.50.0"}, 1));
    for (const char* m : {"m1", "m2"}) {
        EXPECT_TRUE(qvtest::waitForLog(log(), "PREEMPT_JOB: Step " + step + " enqueued to Startd on " + m + "."))
            << logs();
        EXPECT_TRUE(qvtest::waitForLog(startdLog(m), "STARTD: received StartdPreempt (95) for step " + step)) << all();
    }
    ASSERT_TRUE(change(step, "RUNNING(old)->PREEMPT_PENDING(cur)->PREEMPTED(new)")) << all();
    ASSERT_TRUE(replied({"96", step}, 1));
    for (const char* m : {"m1", "m2"})
        EXPECT_TRUE(qvtest::waitForLog(startdLog(m), "STARTD: received StartdResume (96) for step " + step)) << all();
    ASSERT_TRUE(change(step, "PREEMPTED(old)->RESUME_PENDING(cur)->RUNNING(new)")) << all();
    EXPECT_EQ(qvtest::countInFile(startdLog("m1"), "from node1: command 95 "), 0) << all();
}

// With the gang or API bit a wall clock limit change goes to the startd of the step's
// primary machine as ExtendWallClockLimits (35).
TEST_F(StepOrders, ModifyUnderAGangSchedulerTellsThePrimaryStartd)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    ASSERT_NO_FATAL_FAILURE(startSim(startd1_, "m1", "* : setup 0.1; running 0; confirmed 0\n"));
    std::string step = submit("# @ wall_clock_limit = 3600\n") + ".0";
    ASSERT_TRUE(change(step, "PENDING(old)->STARTING(cur)->RUNNING(new)")) << all();
    ASSERT_TRUE(replied({"35", step, "0x111003=10"}, 1));
    EXPECT_TRUE(qvtest::waitForLog(log(), "MODIFY: CM is running GANG or API: send wall clock limit change request "
                                          "to Startd on m1."))
        << logs();
    EXPECT_TRUE(qvtest::waitForLog(startdLog("m1"), "inc_sec 600 inc_hard 1 inc_soft 1")) << all();
}

}  // namespace

namespace {

// Three machines, m3 ignoring the preempt order: nothing more while one machine is
// preempted; once two are, the first machine gets a StartdPreempt (95) of its own.
class StepOrdersThree : public StepOrders {
protected:
    void SetUp() override
    {
        StepOrders::SetUp();
        tree_.writeFile("m3/log/.keep", "");
        tree_.writeFile("etc/m3.local", "STARTD_UPDATE_INTERVAL = 1\n");
        std::string admin = qvtest::readFile(tree_.sub("etc/admin"));
        size_t at = admin.find("default:   type = class");
        admin.insert(at, "m3:        type = machine\n           startd_runs_here = true\n"
                         "           class = small(1)\n           max_starters = 1\n           address = " +
                             addr(4) + "\n");
        tree_.writeFile("etc/admin", admin);
    }
    qvtest::ChildProcess startd3_;
};

TEST_F(StepOrdersThree, TheFirstMachineIsPreemptedAgainOnceOnlyTheLastIsLeft)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    // The other machines report running once every machine is set up.
    std::string scenario = "* @m1 : setup 0.1; running 0; confirmed 0\n"
                           "* @m2 : setup 0.1; running 1; confirmed 0; on 95 preempted 1.5\n"
                           "* @m3 : setup 0.1; running 1; confirmed 0; on 95 ignore\n";
    ASSERT_NO_FATAL_FAILURE(startSim(startd1_, "m1", scenario));
    ASSERT_NO_FATAL_FAILURE(startSim(startd2_, "m2", scenario));
    ASSERT_NO_FATAL_FAILURE(startSim(startd3_, "m3", scenario));
    std::string step = submit("# @ job_type = parallel\n# @ node = 3\n") + ".0";
    ASSERT_TRUE(change(step, "PENDING(old)->STARTING(cur)->RUNNING(new)")) << all();
    ASSERT_TRUE(replied({"95", step, "node1.50.0"}, 1));
    ASSERT_TRUE(qvtest::waitForLog(startdLog("m1"), "step " + step + " status PREEMPTED (18) sent to node1: reply 1."))
        << all();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_FALSE(qvtest::fileContains(startdLog("m1"), "received StartdPreempt (95)")) << all();
    ASSERT_TRUE(qvtest::waitForLog(startdLog("m2"), "step " + step + " status PREEMPTED (18) sent to node1: reply 1."))
        << all();
    EXPECT_TRUE(qvtest::waitForLog(startdLog("m1"), "STARTD: received StartdPreempt (95) for step " + step)) << all();
    EXPECT_FALSE(qvtest::fileContains(startdLog("m2"), "received StartdPreempt (95)")) << all();
}

}  // namespace
