// qvcancel and qvhold against the scheduling central manager stand-in: the central manager
// decides per step against the MUNGE-authenticated caller (the owner, or a QUORV_ADMIN user,
// who is the test's own user here; the unprivileged test user is the other user), sends
// JobRemove (6) to the schedd for a cancel and MachineFailure (2) for every step running on
// the machines of a qvcancel -f, which then show "Down". The command lines' selection and
// failure table, and the commands without a configuration.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "qvtest/command_test.h"

namespace {

class CancelHold : public qvtest::CommandTest {
protected:
    void SetUp() override
    {
        qvtest::CommandTest::SetUp();
        // Startd updates every 10 s: a machine marked down stays so long enough to be seen.
        for (const char* m : {"m1", "m2"})
            tree_.writeFile(std::string("etc/") + m + ".local", "STARTD_UPDATE_INTERVAL = 10\n");
    }
    std::string local() const override
    {
        return "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_FULLDEBUG\nSTARTD_UPDATE_INTERVAL = 10\n"
               "QUEUE_RETRY_BACKOFF = 100 400\n";
    }
};

const char* const kNotAuthorised =
    "qvcancel: You are not authorized to issue this command. Only the owner of the job or the Quorvane "
    "administrator may issue the qvcancel command.\n";
const char* const kNotSent = "qvcancel: 2512-283 Cancel command has not been sent to the central manager.\n";
const char* const kSent = "qvcancel: Cancel command has been sent to the central manager.\n";

// The owner's (and administrator's) cancel of a running step removes it through JobRemove
// and the startd's remove order; the other user is refused by the central manager and the
// step keeps running; the other user cancels a step of his own, and the administrator one of
// the other user's.
TEST_F(CancelHold, CancelByOwnerOtherUserAndAdministrator)
{
    QV_SKIP_UNLESS_TEST_USER();
    std::string step;
    ASSERT_NO_FATAL_FAILURE(startWithRunningStep(&step));

    std::string out;
    EXPECT_EQ(run("qvcancel", {step}, &out, true), 1) << out;
    EXPECT_EQ(out, std::string(kNotAuthorised) + kNotSent);
    EXPECT_EQ(run("qvcancel", {"-q", step}, &out, true), 1) << out;
    EXPECT_EQ(out, kNotAuthorised);
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "1 selected, 1 refused: reply -1.")) << logs();
    EXPECT_FALSE(qvtest::fileContains(log(), "REMOVE_STEP: Step " + step));
    EXPECT_NE(qvqLine(step).find("RUNNING"), std::string::npos) << qvq();

    // The other user's own step (idle behind the running one) and the administrator on a step
    // of the other user's.
    std::string own = submitAsTestUser() + ".0";
    std::string other = submitAsTestUser() + ".0";
    ASSERT_TRUE(arrived(other)) << logs();
    EXPECT_EQ(run("qvcancel", {own}, &out, true), 0) << out;
    EXPECT_EQ(out, kSent);
    EXPECT_TRUE(qvtest::waitForLog(log(), "REMOVE_STEP: Step " + own + " queueing remove.")) << logs();
    EXPECT_EQ(run("qvcancel", {other}, &out), 0) << out;
    EXPECT_TRUE(qvtest::waitForLog(log(), "REMOVE_STEP: Step " + other + " queueing remove.")) << logs();

    EXPECT_EQ(run("qvcancel", {step}, &out), 0) << out;
    EXPECT_EQ(out, kSent);
    EXPECT_TRUE(qvtest::waitForLog(log(), "REMOVE_STEP: Step " + step + " queueing remove.")) << logs();
    EXPECT_TRUE(qvtest::waitForLog(startdLog("m2"), "STARTD: received HierJobCmd (150) for step " + step +
                                                        " from node1: command 53 "))
        << logs();
    EXPECT_TRUE(change(step, "RUNNING(old)->REMOVE_PENDING(cur)->REMOVED(new)")) << logs();
}

// The selection and failure table of the command lines; what the central manager received
// is read from its log.
TEST_F(CancelHold, SelectionAndFailureTable)
{
    QV_SKIP_UNLESS_TEST_USER();
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    const std::string usage = "qvcancel: Usage: qvcancel { -? | -H | -v | -f <hostlist> | [-q] [-X <cluster_name>] "
                              "[-u <userlist>] [-h <hostlist>] [<joblist>] }\n";
    struct Case {
        std::vector<std::string> args;
        bool asTestUser;
        int rc;
        std::string output;    // the whole output
        std::string cmSaw;     // the central manager's log line ("" none)
    } cases[] = {
        {{"5.0", "-u", "bob"}, false, 0, kSent, "users bob hosts - steps node1.5.0 jobs -"},
        {{"-u", "bob", "-q", "5.0"}, false, 1,
         "qvcancel: 2512-019 Job ids must not be specified when host or user names are also specified.\n", ""},
        {{"-h", "node1"}, false, 0, kSent, "users root hosts node1 steps - jobs -"},
        {{"-u"}, false, 1, usage, ""},
        {{"-q"}, false, 1, "qvcancel: 2512-282 A userlist, hostlist or joblist must be specified.\n" + usage, ""},
        {{"h.x5"}, false, 1,
         "qvcancel: 2512-232 The format of character string specified \"h.x5\" is not valid for a Quorvane job or "
         "job step.\n",
         ""},
        {{"-X"}, false, 1, "qvcancel: 2512-284 The cluster must be provided for -X for this command.\n" + usage, ""},
        {{"-X", "all"}, false, 1,
         "qvcancel: The reserved word \"all\" is not a valid value for -X for this command.\n" + usage, ""},
        {{"-o", "x"}, false, 1, usage, ""},
        {{"-X", "c2", "-u", "bob"}, false, 1,
         "qvcancel: The hostlist must be specified when the cluster name and the userlist are specified.\n" + usage,
         ""},
        {{"-X", "c2", "5.0"}, false, 1, std::string("RemoteCmd: no multicluster is configured.\n") + kNotSent, ""},
        {{"-f", "m2"}, true, 1, "qvcancel -f: 2512-025 Only the Quorvane administrator is permitted to issue this "
                                "command.\n",
         ""},
        {{"-q", "-f", "m2"}, true, 1, "qvcancel -f: 2512-025 Only the Quorvane administrator is permitted to issue "
                                      "this command.\n",
         ""},
        {{"5.0", "-f"}, false, 1, usage, ""},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args)
            line += " " + a;
        SCOPED_TRACE("qvcancel" + line);
        std::string out;
        int before = qvtest::countInFile(cmLog(), "received Cancel (39)");
        EXPECT_EQ(run("qvcancel", c.args, &out, c.asTestUser), c.rc) << out;
        EXPECT_EQ(out, c.output);
        if (!c.cmSaw.empty())
            EXPECT_TRUE(qvtest::waitForLog(cmLog(), c.cmSaw)) << qvtest::tailFile(cmLog(), 10);
        else
            EXPECT_EQ(qvtest::countInFile(cmLog(), "received Cancel (39)"), before) << qvtest::tailFile(cmLog(), 10);
    }
    std::string out;
    EXPECT_EQ(run("qvcancel", {}, &out), 1);
    EXPECT_EQ(out, usage);
    // qvhold -s is refused while the line is parsed, before anything is sent.
    EXPECT_EQ(run("qvhold", {"-s", "5.0"}, &out, true), 1) << out;
    EXPECT_EQ(out, "qvhold: 2512-229 Only a Quorvane administrator is permitted to use the -s option of this command.\n");
    EXPECT_EQ(qvtest::countInFile(cmLog(), "(40)"), 0) << qvtest::tailFile(cmLog(), 10);
}

// An administrator's qvcancel -f for a crashed machine: MachineFailure for the step running
// there, which goes back to Idle, and the machine shows "Down".
TEST_F(CancelHold, ForceClearsTheStepsOfACrashedMachine)
{
    std::string step;
    ASSERT_NO_FATAL_FAILURE(startWithRunningStep(&step));
    std::string out;
    EXPECT_EQ(run("qvcancel", {"-f", "m2"}, &out), 0) << out;
    EXPECT_EQ(out, "qvcancel -f: Cancel command has been sent to the central manager.\n");
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "sent MachineFailure (2) for step " + step + " to node1: machines m2: "
                                                                                          "reply 1."))
        << logs();
    EXPECT_TRUE(qvtest::waitForLog(log(), "MACH_FAILURE: Received 1 failed machines: m2")) << logs();
    // The step is back in the queue.
    EXPECT_TRUE(change(step, "RUNNING(old)->VACATE_PENDING(cur)->IDLE(new)")) << logs();
    EXPECT_EQ(run("qvstatus", {"m2"}, &out), 0) << out;
    EXPECT_NE(out.find("Down"), std::string::npos) << out;
}

// Without a configuration: qvcancel says so and that nothing was sent; qvhold that nothing
// was sent. With DCE enabled and no DCE_ADMIN_GROUP qvhold stops in its pre-check.
TEST_F(CancelHold, NoConfigurationAndTheHoldPreCheck)
{
    std::string out;
    EXPECT_EQ(run("qvcancel", {"5.0"}, &out, false, {}, true), 1) << out;
    EXPECT_EQ(out, std::string("qvcancel: 2512-023 Could not obtain configuration data.\n") + kNotSent);
    EXPECT_EQ(run("qvhold", {"5.0"}, &out, false, {}, true), 1) << out;
    EXPECT_EQ(out, "qvhold: 2512-231 Hold command has not been sent to the central manager.\n");

    std::string dce = tree_.writeFile("etc/dce_config",
                                      qvtest::readFile(cluster_.configFile()) + "\nDCE_ENABLEMENT = true\n", 0644);
    EXPECT_EQ(run("qvhold", {"5.0"}, &out, false, {{"QUORV_CONFIG", dce}}), 1) << out;
    EXPECT_EQ(out, "qvhold: 2512-191 DCE is enabled for this Quorvane cluster. The DCE_ADMIN_GROUP keyword of the "
                   "configuration file must be assigned a value.\n");
}

}  // namespace

namespace {

const char* const kHoldSent = "qvhold: Hold command has been sent to the central manager.\n";

// The owner's user hold keeps a step from being started; an administrator's system hold on
// top, the owner's release of the user hold, the owner's refused release of the system hold
// (2512-193 and 2512-231), the administrator's release; then the step runs. qvhold -h and -u
// alone as the central manager receives them.
TEST_F(CancelHold, HoldAndReleaseByOwnerAndAdministrator)
{
    QV_SKIP_UNLESS_TEST_USER();
    std::string first;
    ASSERT_NO_FATAL_FAILURE(startWithRunningStep(&first));
    std::string step = submitAsTestUser() + ".0";
    ASSERT_TRUE(arrived(step)) << logs();

    std::string out;
    EXPECT_EQ(run("qvhold", {step}, &out, true), 0) << out;
    EXPECT_EQ(out, kHoldSent);
    ASSERT_TRUE(qvtest::waitForLog(log(), "JOB_FLAGS: Step " + step + " new flags 16.")) << logs();
    EXPECT_EQ(run("qvcancel", {first}, &out), 0) << out;
    ASSERT_TRUE(change(first, "RUNNING(old)->REMOVE_PENDING(cur)->REMOVED(new)")) << logs();
    // m2 is free, but the held step is not offered to it (the central manager's pass follows
    // the report of the removed step).
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "(8) from node1 for step " + first + ".")) << logs();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_FALSE(qvtest::fileContains(cmLog(), "sent JobStart (3) for step " + step)) << logs();

    EXPECT_EQ(run("qvhold", {"-s", step}, &out), 0) << out;
    ASSERT_TRUE(qvtest::waitForLog(log(), "JOB_FLAGS: Step " + step + " new flags 24.")) << logs();
    EXPECT_EQ(run("qvhold", {"-r", step}, &out, true), 0) << out;
    ASSERT_TRUE(qvtest::waitForLog(log(), "JOB_FLAGS: Step " + step + " new flags 8.")) << logs();
    const std::string refused = "qvhold: 2512-193 NMSEC is enabled for this Quorvane cluster. Only members of the UNIX "
                                "group  are permitted to issue this command.\n";
    EXPECT_EQ(run("qvhold", {"-r", step}, &out, true), 1) << out;
    EXPECT_EQ(out, refused + "qvhold: 2512-231 Hold command has not been sent to the central manager.\n");
    EXPECT_EQ(run("qvhold", {"-q", "-r", step}, &out, true), 1) << out;
    EXPECT_EQ(out, refused);
    EXPECT_FALSE(qvtest::fileContains(cmLog(), "sent JobStart (3) for step " + step)) << logs();

    EXPECT_EQ(run("qvhold", {"-s", "-r", step}, &out), 0) << out;
    ASSERT_TRUE(qvtest::waitForLog(log(), "JOB_FLAGS: Step " + step + " new flags 0.")) << logs();
    EXPECT_TRUE(change(step, "PENDING(old)->STARTING(cur)->RUNNING(new)")) << logs();

    EXPECT_EQ(run("qvhold", {"-h", "node1"}, &out), 0) << out;
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "type 0 users - hosts node1 steps - jobs -: 1 selected")) << logs();
    EXPECT_EQ(run("qvhold", {"-r", "-u"}, &out), 0) << out;
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "type 2 users - hosts node1 steps - jobs -: 1 selected")) << logs();
}

}  // namespace
