// qvprio, qvfavorjob, qvfavoruser, qvmodify and qvpreempt against the scheduling central
// manager stand-in and the schedd: the central manager checks the MUNGE caller (the owner or
// an administrator, who is the test's own user; the unprivileged test user is the other
// user), clamps priorities, orders favored steps first and relays the changes as JobPrio (5),
// JobModify (35), JobPreempt (95), JobResume (96) and JobTerminate (133). The command lines'
// tables of refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "qvtest/command_test.h"

namespace {
// The name does double duty: it is passed to qvfavoruser as an argument and searched for in the
// central manager's log as the caller, so it has to match the account that commands and jobs run
// under when a test asks for the test user.
const char* const kTestUser = "qvtest";
}

namespace {

// Fixture for tests that run a command, compare its exit status and whole output, and then look in
// the central manager's and the schedd's logs for what the request caused. The machines are set up
// so that a step's class alone decides where it can run. Steps stay idle until a test starts a
// simulated startd, which lets requests on idle and on running steps be tested apart.
class StepRequests : public qvtest::CommandTest {
protected:
    // m1 runs class big, m2 class small.
    void writeMachines() override
    {
        // The classes do not overlap and each machine has one starter, so at most one step of a
        // class runs at a time. A job that names no class gets small through default_class and can
        // therefore start on m2 but not on m1; the ordering and class change tests rest on this.
        tree_.writeFile("etc/admin",
                        "default:   type = machine\n           schedd_host = false\n"
                        "node1:     type = machine\n           central_manager = true\n"
                        "           schedd_host = true\n           address = " + addr(1) + "\n"
                        "m1:        type = machine\n           startd_runs_here = true\n"
                        "           class = big(1)\n           max_starters = 1\n           address = " + addr(2) + "\n"
                        "m2:        type = machine\n           startd_runs_here = true\n"
                        "           class = small(1)\n           max_starters = 1\n           address = " + addr(3) + "\n"
                        "default:   type = class\n"
                        "small:     type = class\n"
                        "big:       type = class\n"
                        "default:   type = user\n           default_class = small\n");
    }
    // An idle step of the test's own user (no startd runs).
    std::string idleStep()
    {
        // A job's first step has the number 0, so the step id is the job id with .0 added.
        std::string step = submit() + ".0";
        // EXPECT and not ASSERT, because gtest's fatal assertions can be used only in functions
        // that return void.
        EXPECT_TRUE(arrived(step)) << logs();
        return step;
    }
    // The command line as text for SCOPED_TRACE. Arguments are joined by single blanks without
    // quoting, so one that contains a blank looks like two in a failure message.
    static std::string line(const std::string& program, const std::vector<std::string>& args)
    {
        std::string t = program;
        for (const std::string& a : args)
            t += " " + a;
        return t;
    }
    // Counts over the whole log, so a step that was vacated and started again gives 2. The blank
    // after the step id keeps a step such as node1.1.1 from also counting the lines of node1.1.10.
    int starts(const std::string& step) { return qvtest::countInFile(cmLog(), "sent JobStart (3) for step " + step + " "); }
};

// The program name and the final newline are part of the text, because outputs are compared as a
// whole; the usage texts of qvmodify and qvpreempt below have no such prefix.
const char* const kPrioUsage = "qvprio: Usage: qvprio { -? | -H | -v | [-q] [-X <cluster_name>] [+<integer> | "
                               "-<integer> | -p <priority>] <joblist> }\n";
const char* const kPrioSent = "qvprio: Priority command has been sent to the central manager.\n";

// qvprio's argument walk and what the central manager and the schedd make of it: the type
// and value sent, the clamped priority stored, the refusals of the command line and of the
// central manager.
TEST_F(StepRequests, PriorityTable)
{
    // The last row of the table runs as the second account, so without that account the whole test
    // is skipped.
    QV_SKIP_UNLESS_TEST_USER();
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    // All rows work on this one step, and the accepted ones build on each other: 50 at first, +5
    // gives 55, -p 50 sets 50, -5 gives 45, and 150 is clamped to 100. Moving or removing a row
    // changes the priorities that later rows expect.
    std::string step = idleStep();
    std::string version;
    // The version text has to be fetched before the table is built, since the row with -q -v
    // copies it as its expected output.
    EXPECT_EQ(run("qvprio", {"-v"}, &version), 0) << version;
    EXPECT_NE(version.find("qvprio"), std::string::npos) << version;
    struct Case {
        std::vector<std::string> args;
        // Runs the command under the test user's account, so the central manager sees a caller who
        // is neither the step's owner nor an administrator.
        bool asTestUser;
        int rc;
        std::string output;
        std::string cmSaw;       // the central manager's log line ("" none)
        std::string scheddSaw;   // the schedd's log line ("" none)
    } cases[] = {
        {{"+5", step}, false, 0, kPrioSent, "type 1 value 5 users - hosts - steps " + step, "new priority 55."},
        {{"-p", "50", step}, false, 0, kPrioSent, "type 0 value 50 users", "new priority 50."},
        {{"-5", step}, false, 0, kPrioSent, "type 1 value -5 users", "new priority 45."},
        {{"-q", "-p", "150", step}, false, 0, "", "priority 150 clamped to 100.", "new priority 100."},
        {{"+", "5", step}, false, 1,
         std::string("qvprio: 2512-244 Blank space is not allowed between + or - sign and priority adjustment "
                     "specification.\n") + kPrioUsage,
         "", ""},
        {{"-p", "5", "+3", step}, false, 1, kPrioUsage, "", ""},
        {{"-p", "5x", step}, false, 1, kPrioUsage, "", ""},
        {{"-p", "99999999999", step}, false, 1, kPrioUsage, "", ""},
        {{"+5"}, false, 1, kPrioUsage, "", ""},
        {{"-z", step}, false, 1, kPrioUsage, "", ""},
        {{"-o", "x", step}, false, 1, kPrioUsage, "", ""},
        {{step, "-q"}, false, 1,
         "qvprio: 2512-232 The format of character string specified \"-q\" is not valid for a Quorvane job or job "
         "step.\n",
         "", ""},
        {{"-q", "-v"}, false, 0, version, "", ""},
        {{"-X", "all", "+5", step}, false, 1,
         std::string("qvprio: The reserved word \"all\" is not a valid value for -X for this command.\n") + kPrioUsage,
         "", ""},
        {{"+5", step}, true, 1,
         "qvprio: You are not authorized to issue this command. Only the owner of the job or the Quorvane "
         "administrator may issue the qvprio command.\nqvprio: 2512-243 Priority command has not been sent to the "
         "central manager.\n",
         "1 selected, 1 refused: reply -1.", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(line("qvprio", c.args));
        // The log only grows during the loop, so a row that should send nothing is checked by
        // comparing against the count taken here, not against zero.
        int before = qvtest::countInFile(cmLog(), "received Priority (38)");
        std::string out;
        EXPECT_EQ(run("qvprio", c.args, &out, c.asTestUser), c.rc) << out;
        EXPECT_EQ(out, c.output);
        // This depends on whether the request reached the central manager, not on the exit status:
        // the test user's row fails with 1 but still leaves a line there, because that refusal is
        // the central manager's.
        if (!c.cmSaw.empty()) {
            // Another process writes the log, so the line may come after the command has ended.
            // The search covers the whole log, which works because the rows expect different
            // texts.
            EXPECT_TRUE(qvtest::waitForLog(cmLog(), c.cmSaw)) << qvtest::tailFile(cmLog(), 10);
        } else {
            EXPECT_EQ(qvtest::countInFile(cmLog(), "received Priority (38)"), before);
        }
        if (!c.scheddSaw.empty()) {
            // The schedd logs the resulting priority and not the adjustment, so this shows that a
            // relative change was added to the stored value.
            EXPECT_TRUE(qvtest::waitForLog(log(), "PRIO: Step " + step + " " + c.scheddSaw)) << logs();
        }
    }
    std::string out;
    EXPECT_EQ(run("qvprio", {}, &out), 1);
    EXPECT_EQ(out, kPrioUsage);
    // The last argument runs the command without a usable configuration. The arguments themselves
    // are valid, so the expected output is the configuration message alone, without the usage
    // text.
    EXPECT_EQ(run("qvprio", {"+5", step}, &out, false, {}, true), 1) << out;
    EXPECT_EQ(out, "qvprio: 2512-023 Could not obtain configuration data.\n");
}

// One free starter (m2) and idle steps A, B (the test's user) and C, D (the test user): a
// favored step starts before earlier ones, an unfavored one keeps its place, and a favored
// user's steps go first until that user is unfavored.
TEST_F(StepRequests, FavoredStepsAndUsersStartFirst)
{
    QV_SKIP_UNLESS_TEST_USER();
    std::string blocker;
    // The blocker takes the one starter that runs class small, so the steps submitted next queue
    // up and the central manager has to choose among them when it is freed. The wrapper ends the
    // test if the helper fails, as a fatal failure inside it would otherwise only leave the
    // helper.
    ASSERT_NO_FATAL_FAILURE(startWithRunningStep(&blocker));
    // The declarations are evaluated from left to right and idleStep waits for each arrival, so A
    // is queued before B. C and D follow, which gives the plain order A, B, C, D that favoring has
    // to override.
    std::string a = idleStep(), b = idleStep();
    std::string c = submitAsTestUser() + ".0";
    std::string d = submitAsTestUser() + ".0";
    ASSERT_TRUE(arrived(d)) << logs();

    std::string out;
    // Favored, then unfavored again: C keeps its place behind A.
    EXPECT_EQ(run("qvfavorjob", {c}, &out), 0) << out;
    EXPECT_EQ(out, "qvfavorjob: Favorjob command has been sent to the central manager.\n");
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "received Favor (207) from root: favor steps " + c + " jobs -: reply 1."))
        << logs();
    EXPECT_EQ(run("qvfavorjob", {"-q", "-u", c}, &out), 0) << out;
    EXPECT_EQ(out, "");
    // The starter must not be freed before the central manager has taken the unfavor request, or C
    // could still go first and the next check would fail by chance.
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "unfavor steps " + c)) << logs();
    // Cancels the running step and returns once the next one runs, or the wait has failed. The
    // choice has then been made, and the starts() checks that follow can expect zero for the steps
    // passed over.
    auto freeSlot = [&](const std::string& running, const std::string& next) {
        EXPECT_EQ(run("qvcancel", {running}, &out), 0) << out;
        EXPECT_TRUE(change(next, "PENDING(old)->STARTING(cur)->RUNNING(new)")) << logs();
    };
    freeSlot(blocker, a);
    // With one starter, a start of any of these three steps would mean that it was picked in place
    // of A.
    EXPECT_EQ(starts(b) + starts(c) + starts(d), 0) << logs();

    // The whole job of C favored: C before B.
    EXPECT_EQ(run("qvfavorjob", {jobOf(c)}, &out), 0) << out;
    // The words "favor steps" also occur inside "unfavor steps", so the earlier request could
    // match them; the empty step list and the job id make this text fit the new request.
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "favor steps - jobs " + jobOf(c) + ": reply 1.")) << logs();
    freeSlot(a, c);
    EXPECT_EQ(starts(b) + starts(d), 0) << logs();

    // The test user favored: D (later than B) before B; unfavored: B next.
    EXPECT_EQ(run("qvfavoruser", {std::string(kTestUser)}, &out), 0) << out;
    EXPECT_EQ(out, "qvfavoruser: Favoruser command has been sent to the central manager.\n");
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "favor users " + std::string(kTestUser) + ": reply 1.")) << logs();
    freeSlot(c, d);
    EXPECT_EQ(starts(b), 0) << logs();
    EXPECT_EQ(run("qvfavoruser", {"-u", std::string(kTestUser)}, &out), 0) << out;
    // E is a later step of the test user. If unfavoring the user had no effect, E would start
    // before B, so without it the last check would have nothing to tell apart.
    std::string e = submitAsTestUser() + ".0";
    // C was cancelled when D got the starter, yet the command is still expected to succeed for its
    // job.
    EXPECT_EQ(run("qvfavorjob", {"-u", jobOf(c)}, &out), 0) << out;
    // E has to be queued before the starter is freed; otherwise B would win just for being the one
    // step left.
    ASSERT_TRUE(arrived(e)) << logs();
    freeSlot(d, b);
    EXPECT_EQ(starts(e), 0) << logs();
}

// The favor commands' refusals: a non-administrator before anything is parsed (also with -q
// and a bad option), DCE, a caller the central manager refuses (NMSEC passes the local test),
// no configuration, and the setter's refusal of an empty user list.
TEST_F(StepRequests, FavorRefusals)
{
    QV_SKIP_UNLESS_TEST_USER();
    // Most refusals below come from the commands themselves, but the two NMSEC rows get as far as
    // the central manager, so it has to be running.
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    // Both configurations are used by path through QUORV_CONFIG in the command's environment, so
    // the central manager started above keeps its own.
    const std::string dce = configWith("dce_config", "DCE_ENABLEMENT = true\n");
    const std::string nmsec = configWith("nmsec_config", "SECURITY_MECHANISM = NMSEC\nSEC_ADMIN_GROUP = qvadm\n");
    struct Case {
        std::string program;
        std::vector<std::string> args;
        bool asTestUser;
        std::string config;   // "" the cluster's
        int rc;
        std::string output;
    } cases[] = {
        {"qvfavorjob", {"node1.1.0"}, true, "", 1,
         "qvfavorjob: 2512-025 Only the Quorvane administrator is permitted to issue this command.\n"},
        {"qvfavorjob", {"-q", "-x"}, true, "", 1,
         "qvfavorjob: 2512-025 Only the Quorvane administrator is permitted to issue this command.\n"},
        {"qvfavoruser", {"-q", "bob"}, true, "", 1,
         "qvfavoruser: 2512-025 Only the Quorvane administrator is permitted to issue this command.\n"},
        {"qvfavorjob", {"node1.1.0"}, false, dce, 1,
         "qvfavorjob: 2512-190 DCE is enabled for this Quorvane cluster. However, qvfavorjob is unable to determine "
         "your DCE identity. Your DCE credentials may have expired.\n"},
        {"qvfavorjob", {"node1.1.0"}, true, nmsec, 1,
         "qvfavorjob: 2512-193 NMSEC is enabled for this Quorvane cluster. Only members of the UNIX group qvadm "
         "are permitted to issue this command.\nqvfavorjob: 2512-220 Favorjob command has not been sent to the "
         "central manager.\n"},
        {"qvfavoruser", {"-q", "bob"}, true, nmsec, 1,
         "qvfavoruser: 2512-193 NMSEC is enabled for this Quorvane cluster. Only members of the UNIX group qvadm "
         "are permitted to issue this command.\n"},
        {"qvfavoruser", {"-u"}, false, "", 1,
         "qvfavoruser: Usage: qvfavoruser [-?] [-H] [-v] [-q] [-u] <userlist>\n"},
        {"qvfavorjob", {"h.x5"}, false, "", 1,
         "qvfavorjob: 2512-232 The format of character string specified \"h.x5\" is not valid for a Quorvane job "
         "or job step.\n"},
        {"qvfavorjob", {}, false, "", 1, "qvfavorjob: Usage: qvfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(line(c.program, c.args) + (c.config.empty() ? "" : " with " + c.config));
        std::string out;
        std::map<std::string, std::string> env;
        // The variable is left out, not set to an empty string, when a row uses the cluster's own
        // configuration.
        if (!c.config.empty())
            env["QUORV_CONFIG"] = c.config;
        EXPECT_EQ(run(c.program, c.args, &out, c.asTestUser, env), c.rc) << out;
        EXPECT_EQ(out, c.output);
    }
    // This shows that the NMSEC row for bob was refused by the central manager with -1 and not by
    // the command's local test. With -q that row's output keeps the reason but lacks the line
    // saying that the command was not sent.
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "received Favor (207) from " + std::string(kTestUser) +
                                                ": favor users bob: reply -1."))
        << logs();
    std::string out;
    EXPECT_EQ(run("qvfavoruser", {"bob"}, &out, false, {}, true), 1) << out;
    EXPECT_EQ(out, "qvfavoruser: 2512-023 Could not obtain configuration data.\n");
}

// There is no program name in front, so rows that expect a message before the usage text simply
// join the two strings.
const char* const kModifyUsage =
    "Usage: qvmodify { -? | -H | -v | [ -q ] [ -X cluster_name ] { -c consumable_cpus | -m consumable_real_memory | "
    "-W wclimit_add_min | -C job_class | -a account_no | -s q_sysprio | -p {preempt|nopreempt} | -k keyword=value } "
    "jobstep }\n";
const char* const kModifySent = "qvmodify: request has been sent to Quorvane.\n";
const char* const kModifyNotSent = "qvmodify: request has not been sent to Quorvane.\n";

// Expected output for a refused value: the reason and the closing line. The label depends on how
// the value was given: -p maybe is reported for "Preemptable", while -k preemptable=true is
// reported for "preemptable", as typed.
std::string invalid(const std::string& value, const std::string& label)
{
    return "qvmodify: 2512-040 Invalid input specified: \"" + value + "\" is not valid for \"" + label + "\".\n" +
           kModifyNotSent;
}

// qvmodify's tests of its command line and values, and what the central manager passes on
// to the schedd for the accepted ones (an idle step of the administrator's).
TEST_F(StepRequests, ModifyTable)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    // No startd runs in this test, so the step stays idle even after its class changes. That
    // matters for the exact comparison, because a step that is not idle would add a warning to the
    // output.
    std::string step = idleStep();
    // The refusal repeats the value in full, so the expected output holds all 4097 characters too.
    std::string longText(4097, 'a');
    struct Case {
        std::vector<std::string> args;
        int rc;
        std::string output;
        // The number before the equals sign is the field code and the rest the converted value:
        // wall_clock_limit=1:00:00 becomes 65557=3600, and mv_connection=Prefer_Torus becomes
        // 10=2.
        std::string sent;   // what the central manager sent the schedd ("" nothing received)
    } cases[] = {
        {{"-c", "4", "-m", "100", step}, 1,
         std::string("qvmodify: 2512-039 The -m option is not compatible with any of the following options: -x, -c, "
                     "-m, -W, -C, -a, -s, -p.\n") + kModifyUsage,
         ""},
        {{"-c", "-1", step}, 1, invalid("-1", "ConsumableCpus"), ""},
        {{"-c", "99999999999", step}, 1, invalid("99999999999", "ConsumableCpus"), ""},
        {{"-k", "consumableCpus=4", step}, 0, kModifySent, "sent 1=4:"},
        {{"-m", "8589934592", step}, 0, kModifySent, "sent 2=8589934592:"},
        {{"-k", "consumablememory=2x", step}, 1, invalid("2x", "consumablememory"), ""},
        {{"-s", "-5", step}, 0, kModifySent, "sent 7=-5:"},
        {{"-s", "+5", step}, 1, invalid("+5", "q_sysprio"), ""},
        {{"-k", "sysprio=+5", step}, 0, kModifySent, "sent 7=5:"},
        {{"-k", "sysprio= -6", step}, 0, kModifySent, "sent 7=-6:"},
        {{"-p", "PREEMPT", step}, 0, kModifySent, "sent 6=1:"},
        {{"-p", "maybe", step}, 1, invalid("maybe", "Preemptable"), ""},
        {{"-k", "preemptable=true", step}, 1, invalid("true", "preemptable"), ""},
        {{"-k", "Resources=x", step}, 1, std::string("qvmodify: Resources=x is not a valid keyword assignment.\n") +
                                             kModifyNotSent, ""},
        {{"-k", "nothing", step}, 1, std::string("qvmodify: nothing is not a valid keyword assignment.\n") +
                                         kModifyUsage, ""},
        {{"-k", "CLASS=big", step}, 0, kModifySent, "sent 4=big:"},
        {{"-k", "mv_requirements=(Memory >= 512)", step}, 0, kModifySent, "sent 13=(Memory >= 512):"},
        {{"-k", "mv_requirements=(Disk >= 512)", step}, 1, invalid("(Disk >= 512)", "mv_requirements"), ""},
        {{"-k", "mv_requirements=(Memory >= 512", step}, 1, invalid("(Memory >= 512", "mv_requirements"), ""},
        {{"-k", "mv_shape=1x2x3", step}, 0, kModifySent, "sent 9=1x2x3:"},
        {{"-k", "mv_shape=1x2", step}, 1, invalid("1x2", "mv_shape"), ""},
        {{"-k", "mv_connection=Prefer_Torus", step}, 0, kModifySent, "sent 10=2:"},
        {{"-k", "wall_clock_limit=1:00:00", step}, 0, kModifySent, "sent 65557=3600:"},
        {{"-C", longText, step}, 1, invalid(longText, "job_class"), ""},
        {{"-c", "4", step, step}, 1, kModifyUsage, ""},
        {{"-c", "4"}, 1, kModifyUsage, ""},
        {{step}, 1, kModifyUsage, ""},
        {{"-x", step}, 1, kModifyUsage, ""},
        {{"-X", "c1", "-c", "4", step}, 1, "qvmodify: No multicluster environment found.\n", ""},
        {{"-X", "any", "-c", "4", step}, 1,
         std::string("qvmodify: The reserved word \"any\" is not a valid value for -X for this command.\n") +
             kModifyUsage,
         ""},
    };
    // The short options and the keywords do not accept the same spellings: -s +5 is refused,
    // whereas -k sysprio=+5 is sent as 7=5 and sysprio= -6, with its blank, as 7=-6. The memory
    // value 8589934592 is 2 to the power 33 and must arrive whole, so it cannot pass through a
    // 32-bit integer.
    for (const Case& c : cases) {
        // Cut to 200 characters so that the row with the long class name does not flood a failure
        // message.
        SCOPED_TRACE(line("qvmodify", c.args).substr(0, 200));
        int before = qvtest::countInFile(cmLog(), "received Modify (35)");
        std::string out;
        EXPECT_EQ(run("qvmodify", c.args, &out), c.rc) << out;
        EXPECT_EQ(out, c.output);
        if (!c.sent.empty()) {
            // The first text matches the line of any earlier accepted row as well; it is the
            // second, with this row's code and value, that ties the check to the row.
            EXPECT_TRUE(qvtest::waitForLog(cmLog(), "received Modify (35) from root: step " + step + " code ") &&
                        qvtest::waitForLog(cmLog(), ": " + c.sent + " reply 0."))
                << qvtest::tailFile(cmLog(), 10);
        } else {
            EXPECT_EQ(qvtest::countInFile(cmLog(), "received Modify (35)"), before) << qvtest::tailFile(cmLog(), 10);
        }
    }
    // The central manager's log proves only that the change was passed on; this line shows that
    // the schedd applied it.
    EXPECT_TRUE(qvtest::waitForLog(log(), "MODIFY: Updated JOB_CLASS to big for step " + step + ".")) << logs();
    // Refused by the central manager with its reason: a step it does not hold, a start date
    // it cannot read.
    std::string out;
    EXPECT_EQ(run("qvmodify", {"-c", "4", "node1.99.0"}, &out), 1) << out;
    EXPECT_EQ(out, std::string("qvmodify: The job step node1.99.0 is not known to the central manager.\n") +
                       kModifyNotSent);
    // The command does not judge the date itself. It sends the text, and the central manager
    // answers with the reason, which the command prints under its own name.
    EXPECT_EQ(run("qvmodify", {"-k", "startdate=soon", step}, &out), 1) << out;
    EXPECT_EQ(out, std::string("qvmodify: \"soon\" is not a start date of the form MM/DD/YYYY HH:MM[:SS].\n") +
                       kModifyNotSent);
    // The words "sent nothing" matter here: the request was received but the schedd was not told
    // of any change.
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "received Modify (35) from root: step " + step +
                                                " code 20: sent nothing: reply -2."))
        << qvtest::tailFile(cmLog(), 10);
    EXPECT_EQ(run("qvmodify", {"-c", "4", step}, &out, false, {}, true), 1) << out;
    EXPECT_EQ(out, "qvmodify: 2512-023 Could not obtain configuration data.\n");
}

// A class change makes an idle step schedulable (the central manager's copy follows); a
// change of a running step is sent with the warning, also with -q; a non-administrator's
// wclimit_add and another user's step are refused by the central manager.
TEST_F(StepRequests, ModifyIdleAndRunningSteps)
{
    QV_SKIP_UNLESS_TEST_USER();
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    // Only m1 gets a startd, so class big can run and class small cannot.
    ASSERT_NO_FATAL_FAILURE(startSim(startd1_, "m1"));
    std::string step = idleStep();   // class small: m1 runs big only
    // That something does not happen cannot be waited for in a log, so the scheduler gets a second
    // in which it could wrongly start the step.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(starts(step), 0) << logs();
    std::string out;
    EXPECT_EQ(run("qvmodify", {"-C", "big", step}, &out), 0) << out;
    EXPECT_EQ(out, kModifySent);
    // The step has to be running before the next changes are sent, as they expect the warning for
    // a step that is not idle.
    ASSERT_TRUE(change(step, "PENDING(old)->STARTING(cur)->RUNNING(new)")) << logs();
    EXPECT_NE(qvqLine(step).find(" big"), std::string::npos) << qvq();

    const std::string warning = "qvmodify: The job step " + step +
                                " is not idle: the change takes effect when it is started again.\n";
    EXPECT_EQ(run("qvmodify", {"-a", "acct7", step}, &out), 0) << out;
    EXPECT_EQ(out, kModifySent + warning);
    // Same output as without -q: the option silences neither the confirmation nor the warning. The
    // different account name lets the log check below tell this change from the previous one.
    EXPECT_EQ(run("qvmodify", {"-q", "-a", "acct8", step}, &out), 0) << out;
    EXPECT_EQ(out, kModifySent + warning);
    EXPECT_TRUE(qvtest::waitForLog(log(), "MODIFY: Updated ACCOUNT_NO to acct8 for step " + step + ".")) << logs();

    // Submitted directly because idleStep submits as the test's own user. The step is of class
    // small and m2 has no startd, so it stays idle and the accepted change below prints no
    // warning.
    std::string own = submitAsTestUser() + ".0";
    ASSERT_TRUE(arrived(own)) << logs();
    // The final true runs the command as the test user, who owns this step; ownership is not
    // enough for wclimit_add.
    EXPECT_EQ(run("qvmodify", {"-W", "10", own}, &out, true), 1) << out;
    EXPECT_EQ(out, std::string("qvmodify: Only a Quorvane administrator may change wclimit_add.\n") + kModifyNotSent);
    EXPECT_EQ(run("qvmodify", {"-a", "mine", own}, &out, true), 0) << out;
    EXPECT_EQ(out, kModifySent);
    EXPECT_EQ(run("qvmodify", {"-a", "mine", step}, &out, true), 1) << out;
    EXPECT_EQ(out, "qvmodify: You are not authorized to modify the job step " + step +
                       ". Only its owner or a Quorvane administrator may.\n" + kModifyNotSent);
    // The step id is part of the text because the same value was accepted for the user's own step,
    // which may have left a similar line.
    EXPECT_EQ(qvtest::countInFile(log(), "MODIFY: Updated ACCOUNT_NO to mine for step " + step), 0) << logs();
}

const char* const kPreemptUsage = "Usage: qvpreempt -? | -H | -v | [-q] [-r | -m method]\n"
                                  "        { [-u userlist] [-h hostlist] | [joblist] }\n";

// An administrator preempts a running step, resumes it, vacates it (back to Idle and started
// again) and vacates it with a user hold (not started again); a non-administrator is refused
// with the central manager's text and the call's code as the exit status.
TEST_F(StepRequests, PreemptResumeVacateAndHold)
{
    QV_SKIP_UNLESS_TEST_USER();
    std::string step;
    // The helper starts the daemons and returns the id of a step running on m2, the machine with
    // class small; the hold request further down selects it by that host.
    ASSERT_NO_FATAL_FAILURE(startWithRunningStep(&step));
    const std::string sent = "qvpreempt: request has been sent to Quorvane.\n";
    std::string out;
    EXPECT_EQ(run("qvpreempt", {step}, &out), 0) << out;
    EXPECT_EQ(out, sent);
    // Each request needs the step in the state the previous one led to, so the test waits for the
    // schedd's state change and not just for the command's success.
    ASSERT_TRUE(change(step, "RUNNING(old)->PREEMPT_PENDING(cur)->PREEMPTED(new)")) << logs();
    EXPECT_EQ(run("qvpreempt", {"-r", step}, &out), 0) << out;
    EXPECT_EQ(out, sent);
    ASSERT_TRUE(change(step, "PREEMPTED(old)->RESUME_PENDING(cur)->RUNNING(new)")) << logs();

    const std::string refused = "qvpreempt: Only a Quorvane administrator may preempt or resume job steps.\n";
    // An exit status keeps the low 8 bits of the code, so 253 is what is left of -3 (256 - 3).
    EXPECT_EQ(run("qvpreempt", {step}, &out, true), 253) << out;
    EXPECT_EQ(out, refused + "qvpreempt: request has not been sent to Quorvane.\n");
    EXPECT_EQ(run("qvpreempt", {"-q", "-u", "root"}, &out, true), 253) << out;
    // With -q the reason is still printed and only the closing line is dropped.
    EXPECT_EQ(out, refused);

    EXPECT_EQ(run("qvpreempt", {"-m", "vc", step}, &out), 0) << out;
    ASSERT_TRUE(change(step, "RUNNING(old)->VACATE_PENDING(cur)->IDLE(new)")) << logs();
    // The log still holds the line of the first start, so a second occurrence is needed to prove
    // the restart. Resuming does not add to the count, since its line begins with PREEMPTED(old).
    ASSERT_TRUE(change(step, "PENDING(old)->STARTING(cur)->RUNNING(new)", 2)) << logs();
    EXPECT_EQ(run("qvpreempt", {"-q", "-m", "uh", "-h", "m2"}, &out), 0) << out;
    EXPECT_EQ(out, "");
    // Again the second occurrence, as the vacate with -m vc wrote the same line before.
    ASSERT_TRUE(change(step, "RUNNING(old)->VACATE_PENDING(cur)->IDLE(new)", 2)) << logs();
    // The command named only the host, yet the expected line lists root, the caller, as the user.
    // The count of 1 shows that the host selected the running step.
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "received Preempt (208) from root: user hold users root hosts m2 steps - "
                                            "jobs -: 1 selected: reply 0."))
        << logs();
    // Leaves the scheduler time to start the step again if the hold were ignored, as it did after
    // the plain vacate.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // The two are the first start and the restart after -m vc; a third would mean that the held
    // step was started.
    EXPECT_EQ(starts(step), 2) << logs();
}

// The command line of qvpreempt: refusals end with 255, -? with 1.
TEST_F(StepRequests, PreemptCommandLine)
{
    // The central manager runs so that the zero count at the end means the command lines were
    // refused before anything was sent, not that there was nobody to receive it.
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    struct Case {
        std::vector<std::string> args;
        int rc;
        std::string output;
    } cases[] = {
        {{"-m", "zz", "node1.1.0"}, 255, kPreemptUsage},
        {{"-h"}, 255, kPreemptUsage},
        {{"-u", "-q"}, 255, kPreemptUsage},
        {{"-q"}, 255, kPreemptUsage},
        {{"-x", "node1.1.0"}, 255, kPreemptUsage},
        {{"-?"}, 1, kPreemptUsage},
        {{"node1.1.0", "n\xc3\xa9"}, 255,
         "qvpreempt: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
         "Exiting.\n"},
        {{"x.y.z"}, 255, "qvpreempt: \"x.y.z\" is not a valid job or job step id.\n"
                         "qvpreempt: request has not been sent to Quorvane.\n"},
    };
    // A bad job id is treated differently from a bad option: x.y.z gets its own message and the
    // "not sent" line, not the usage text. The value 255 is -1 cut to 8 bits.
    for (const Case& c : cases) {
        SCOPED_TRACE(line("qvpreempt", c.args));
        std::string out;
        EXPECT_EQ(run("qvpreempt", c.args, &out), c.rc) << out;
        EXPECT_EQ(out, c.output);
    }
    // One check after the loop is enough, since no row of this table may send a request.
    EXPECT_EQ(qvtest::countInFile(cmLog(), "received Preempt (208)"), 0) << qvtest::tailFile(cmLog(), 10);
    std::string out;
    // A missing configuration ends qvpreempt with 255, where the other commands in these tests end
    // with 1.
    EXPECT_EQ(run("qvpreempt", {"node1.1.0"}, &out, false, {}, true), 255) << out;
    EXPECT_EQ(out, "qvpreempt: 2512-023 Could not obtain configuration data.\n");
}

}  // namespace
