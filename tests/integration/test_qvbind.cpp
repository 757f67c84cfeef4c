// qvbind over real programs: the scheduling central manager and the schedd at node1 (no
// startds: the steps stay idle); binding a step by its owner, the JobBindCmd (126) the schedd
// receives, the bound step in qvqres -l, unbinding; the option checks; another user's step;
// a central manager (qvpeer) that answers -5.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "qvtest/reservation_cli_test.h"

namespace {

using qvtest::CliOutcome;

// Runs the real qvbind program on a test cluster, compares its exit status and output with the
// expected text, and then looks for the effect in the daemons' logs and in what qvqres prints. The
// tests with live daemons share one order of calls: central manager, schedd, reservation, job, a
// wait until the central manager has logged the job's arrival, and then the bind. A request that
// was refused before being sent shows as a count of zero JobBindCmd lines in the schedd's log. One
// test puts a scripted peer in the central manager's place to get a chosen answer.
const char* kUsage =
    "Usage: qvbind { -? | -H | -v | [ -q ] [ -m soft|firm ] { -r | -R reservation_id } jobsteplist }\n";

class Qvbind : public qvtest::ReservationCliTest {
protected:
    void SetUp() override
    {
        // A skip or fatal failure inside the base SetUp returns from that method alone, so the
        // state has to be tested here before this one goes on.
        qvtest::ReservationCliTest::SetUp();
        if (testing::Test::IsSkipped() || testing::Test::HasFatalFailure())
            return;
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvbind"));
    }
    CliOutcome qvbind(const std::vector<std::string>& args, bool asTestUser = true)
    {
        // With asTestUser false the command runs under root's identity, which the owner check of
        // TheOwnerMustBeAUserOfTheReservation relies on.
        return run("qvbind", args, asTestUser);
    }
    // The lines of qvqres -l -R rid after "Job Steps:" in the main section.
    std::string boundSteps(const std::string& rid)
    {
        std::string out = qvqres({"-l", "-R", rid}).out;
        size_t a = out.find("        Job Steps: ");
        // Without the heading the whole output is returned, so a failed comparison prints what
        // qvqres really said. Otherwise the text runs from the first heading to the end of the
        // output, which lets callers compare the count and the step lines exactly.
        return a == std::string::npos ? out : out.substr(a);
    }
    int binds(const std::string& step)
    {
        // An unbind is counted too, since it reaches the schedd as the same command with the same
        // step id.
        return qvtest::countInFile(log(), "RES: JobBindCmd: Received stepid=" + step);
    }
};

TEST_F(Qvbind, BindAndUnbindByTheOwner)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    const std::string rid = reserve({"-t", tomorrow(), "14:30", "-d", "60", "-h", "m1", "-U", "qvtest"});
    ASSERT_EQ(rid, "node1.1.r");
    const std::string mine = submit("", "/bin/true", true);
    const std::string roots = submit();
    ASSERT_FALSE(mine.empty());
    ASSERT_FALSE(roots.empty());
    // The wait is for the job submitted last. Binding straight after the submit could reach a
    // central manager that has not yet heard of the step.
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "received JobArrived (7) from node1 job " + roots)) << logs();
    const std::string step = mine + ".0";

    // The capital F shows that the method name is matched without regard to case. The schedd logs
    // this method as 4 below.
    CliOutcome b = qvbind({"-m", "Firm", "-R", rid, step});
    EXPECT_EQ(b.rc, 0);
    EXPECT_EQ(b.out, "qvbind: Request to bind job steps to reservation node1.1.r has been sent to Quorvane.\n");
    EXPECT_TRUE(qvtest::waitForLog(log(), "RES: JobBindCmd: step " + step + ": change reservation_id from () to "
                                          "(node1.1.r)."))
        << qvtest::tailFile(log());
    // No wait is needed here, because the change line awaited above belongs to the same command.
    EXPECT_TRUE(qvtest::fileContains(log(), "RES: JobBindCmd: Received reservation_binding_method=4"));
    EXPECT_EQ(boundSteps(rid), "        Job Steps: 1\n                   " + step + "\n");
    // The raw format puts the number of bound steps before the list, so one step gives "!1!"
    // followed by its id.
    EXPECT_NE(qvqres({"-r"}).out.find("!1!" + step + "\n"), std::string::npos);

    // Another user's step: refused, nothing sent.
    CliOutcome other = qvbind({"-R", rid, roots + ".0"});
    EXPECT_EQ(other.rc, 1);
    EXPECT_EQ(other.out, "qv_bind: job step " + roots + ".0 belongs to root, not to qvtest\n"
                         "qvbind: 2512-867 Unable to complete the request. qv_bind() returns "
                         "RESERVATION_NOT_PERMITTED: the requester may not make this request.\n"
                         "qvbind: 2512-882 Bind request failed. The job steps are not bound to reservation node1.1.r.\n");
    // A step of a job the queue does not hold.
    CliOutcome missing = qvbind({"-q", "-r", "node1.99"});
    // The -q option silences the success message only: the errors still appear in full. A failed
    // unbind also ends with another message number than a failed bind, 2512-883 instead of
    // 2512-882.
    EXPECT_EQ(missing.rc, 1);
    EXPECT_EQ(missing.out, "qv_bind: job step node1.99 is not in the queue\n"
                           "qvbind: 2512-867 Unable to complete the request. qv_bind() returns "
                           "RESERVATION_NO_SUCH_STEP: no such idle job step.\n"
                           "qvbind: 2512-883 Unbind request failed. The job steps have not been unbound from their "
                           "respective reservations.\n");

    // Unbinding the whole job by its short id.
    CliOutcome u = qvbind({"-r", mine.substr(mine.find('.') + 1)});
    // The text after the first dot is the job number without its host, so a job "node1.5" is
    // passed as "5". The job has one step, and unbinding the job therefore empties the
    // reservation.
    EXPECT_EQ(u.rc, 0);
    EXPECT_EQ(u.out, "qvbind: Request to unbind job steps from their respective reservations has been sent to "
                     "Quorvane.\n");
    EXPECT_TRUE(qvtest::waitForLog(log(), "change reservation_id from (node1.1.r) to ().")) << qvtest::tailFile(log());
    EXPECT_EQ(boundSteps(rid), "        Job Steps: 0\n");
    // The refused request never got as far as the schedd. The owner's step counts 2: one bind and
    // one unbind.
    EXPECT_EQ(binds(roots + ".0"), 0);
    EXPECT_EQ(binds(step), 2);
}

// Steps bound to one occurrence of a recurring reservation: listed in the main section of
// that occurrence and later ones, and always in the occurrence section.
TEST_F(Qvbind, StepsOfAnOccurrence)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    const std::string rid = reserve({"-t", "0 8 * * *", "-d", "30", "-h", "m1", "-U", "qvtest"});
    const std::string job = submit("", "/bin/true", true);
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "received JobArrived (7) from node1 job " + job)) << logs();
    const std::string step = job + ".0";
    // The suffix .2 selects one occurrence of the daily reservation. The checks below ask for an
    // occurrence before it, the same one, and one after it.
    ASSERT_EQ(qvbind({"-q", "-R", rid + ".2", step}).rc, 0);
    EXPECT_TRUE(qvtest::waitForLog(log(), "change reservation_id from () to (" + rid + ".2)."))
        << qvtest::tailFile(log());

    const std::string listed = "        Job Steps: 1\n                   " + step + "\n";
    const std::string none = "        Job Steps: 0\n";
    // Cuts out the step list of the main section. Occurrence sections follow with a "Job Steps:"
    // heading of their own, so the text must stop at the next dashed line, or at the end of the
    // output if there is none. If the heading is missing, the whole output comes back and the
    // comparison shows it.
    auto mainSteps = [&](const std::vector<std::string>& args) {
        std::string out = qvqres(args).out;
        size_t a = out.find("        Job Steps: ");
        size_t b = out.find("--------", a);
        return a == std::string::npos ? out : out.substr(a, b == std::string::npos ? std::string::npos : b - a);
    };
    EXPECT_EQ(mainSteps({"-l", "-R", rid + ".1"}), none);
    EXPECT_EQ(mainSteps({"-l", "-R", rid + ".2"}), listed);
    EXPECT_EQ(mainSteps({"-l", "-R", rid + ".4"}), listed);
    // The current occurrence (0) with its range: the occurrence section names the step.
    std::string whole = qvqres({"-l", "-R", rid}).out;
    // Without a suffix the main section describes occurrence 0, which comes before the bound
    // occurrence 2 and so lists nothing.
    EXPECT_EQ(mainSteps({"-l", "-R", rid}), none);
    EXPECT_NE(whole.find("       Recurrence: 0 8 * * *\n"), std::string::npos) << whole;
    // The last heading in the output is the one of the occurrence section, hence rfind where
    // mainSteps searches forward.
    EXPECT_EQ(whole.substr(whole.rfind("        Job Steps: ")), listed) << whole;
}

// The root's step, bound by root to a reservation root may use but its owner may not.
TEST_F(Qvbind, TheOwnerMustBeAUserOfTheReservation)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    // No -U list is given, so qvtest is not among the reservation's users although it owns the
    // job.
    const std::string rid = reserve({"-t", tomorrow(), "14:30", "-d", "60", "-h", "m1"});
    const std::string job = submit("", "/bin/true", true);
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "received JobArrived (7) from node1 job " + job)) << logs();
    // Root may act on another user's step, so the request gets past the ownership check and fails
    // on the owner's right to the reservation.
    CliOutcome r = qvbind({"-R", rid, job + ".0"}, false);
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.out.find("qv_bind: the owner qvtest of job step " + job + ".0 is not a user of reservation " + rid),
              std::string::npos)
        << r.out;
    CliOutcome none = qvbind({"-R", "node1.9.r", job + ".0"}, false);
    EXPECT_NE(none.out.find("RESERVATION_NOT_FOUND"), std::string::npos) << none.out;
    // Neither the forbidden owner nor the unknown reservation led to a command at the schedd.
    EXPECT_EQ(binds(job + ".0"), 0);
}

TEST_F(Qvbind, OptionChecks)
{
    // An empty message means that the usage text is the whole expected output. For example, -r
    // together with -R prints just the usage, while -R without an id prints message 2512-881
    // first.
    struct Case {
        std::vector<std::string> args;
        std::string message;
        bool usage;
    };
    const std::vector<Case> cases = {
        {{"-R", "node1.1.r"},
         "qvbind: 2512-880 A list of job steps must be specified when binding to or unbinding from a reservation.\n",
         true},
        {{"-r"},
         "qvbind: 2512-880 A list of job steps must be specified when binding to or unbinding from a reservation.\n",
         true},
        {{"-r", "-R", "x.1.r", "j1"}, "", true},
        {{"j1"}, "", true},
        {{"-q", "j1"}, "", true},
        {{"-R", "bad..id", "j1"},
         "qvbind: 2512-885 The ID of an existing reservation to which job steps are bound must be in the format "
         "[host.]rid[r[.oid]].\n",
         true},
        {{"-R"},
         "qvbind: 2512-881 The ID of an existing reservation must be provided when binding job steps to a "
         "reservation.\n",
         true},
        {{"-m", "hard", "-R", "node1.1.r", "j1"}, "qvbind: 2512-895 The binding method must be soft or firm.\n", true},
        {{"-x", "-r", "j1"}, "", true},
    };
    for (const Case& c : cases) {
        // The cases have no names, so the joined arguments identify the failing one in the trace.
        std::string label;
        for (const std::string& a : c.args)
            label += a + " ";
        SCOPED_TRACE(label);
        CliOutcome r = qvbind(c.args);
        EXPECT_EQ(r.rc, 1);
        // An exact comparison: extra output fails the case as well as missing output.
        EXPECT_EQ(r.out, c.message + (c.usage ? kUsage : ""));
    }
    CliOutcome help = qvbind({"-H"});
    EXPECT_EQ(help.rc, 0);
    // Just the start is compared, because the help goes on with the option descriptions after the
    // usage line.
    EXPECT_EQ(help.out.compare(0, strlen(kUsage), kUsage), 0) << help.out;
    EXPECT_NE(help.out.find(" -m  Specifies binding method: soft or firm.\n\n"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("              The default is that all steps of the job will be bound\n"
                            "              or unbound.\n\n"),
              std::string::npos)
        << help.out;
    EXPECT_EQ(qvtest::countInFile(cmLog(), "BindSteps"), 0);
}

// A central manager (qvpeer) that answers -5: the library's text and 2512-874, even with -q.
TEST_F(Qvbind, NoAnswerInTime)
{
    // The script makes the peer answer the request with the integer -5 and a text. The text comes
    // out after "qv_bind: " and the integer selects RESERVATION_TIMEOUT.
    std::string script = tree_.writeFile("cm.txt", "code 219\nskip\nint -5\nstring no answer from the schedd\neor\n",
                                         0644);
    qvtest::LaunchOptions o = cluster_.launch("qvpeer", "cmpeer.out");
    // The peer listens on the address and port that the cluster assigns to the central manager, so
    // qvbind needs no special setting to reach it.
    o.argv.insert(o.argv.end(), {"--kind", "3", "--name", "node1", "--listen",
                                 cluster_.address() + ":" + std::to_string(cluster_.cmPort()), script});
    qvtest::ChildProcess cm;
    ASSERT_TRUE(cm.start(o)) << cm.error();
    // Starting qvbind before the peer listens would test a refused connection instead of the
    // scripted answer.
    ASSERT_TRUE(qvtest::waitForLog(tree_.sub("cmpeer.out"), "listening on")) << cm.describe();
    CliOutcome r = qvbind({"-q", "-m", "soft", "-R", "node1.1.r", "node1.3.0"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "qv_bind: no answer from the schedd\n"
                     "qvbind: 2512-874 qv_bind() returns RESERVATION_TIMEOUT: no answer in time. Please use qvq to "
                     "check whether the request has been granted.\n");
    // The peer ends by itself once its script is done. Exit code 0 is checked too, so a
    // conversation that departed from the script is noticed even if qvbind printed the right text.
    EXPECT_TRUE(cm.wait(std::chrono::seconds(10))) << cm.describe();
    EXPECT_EQ(cm.exitCode(), 0) << qvtest::readFile(tree_.sub("cmpeer.out"));
}

}  // namespace
