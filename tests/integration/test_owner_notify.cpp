// Real jobs through the scheduling central manager and simulated startds: the owner's mail
// by notification and end, the tracker run as the owner, the Globus log; an interactive job
// followed by qvapilisten (its events, CompleteJob at the end) and a launcher that dies
// (the event's retries, the heartbeat's forced completion).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qvtest/api_listener.h"
#include "qvtest/dispatch_test.h"

namespace {

using qvtest::ChildProcess;
using qvtest::LaunchOptions;

// Runs the daemons as real child processes and judges them from outside: by log files, mail files,
// the queue listing and the listener's output. The daemons work on their own time, so the tests
// poll with waitForLog or waitFor instead of reading a file once. They check that something is
// absent only after waiting for a later event.
class OwnerNotify : public qvtest::DispatchTest {
protected:
    // The variable goes into the test process's environment before the base SetUp, so it is
    // already there for whatever the base sets up or starts. m1's local configuration is written
    // after the base SetUp, so the base's files cannot replace it.
    void SetUp() override
    {
        setenv("QV_TEST_HEARTBEAT_SCALE", "60", 1);
        qvtest::DispatchTest::SetUp();
        tree_.writeFile("etc/m1.local", "STARTD_UPDATE_INTERVAL = 1\n");
    }
    // Tests in one binary share an environment, so without this the setting would leak into tests
    // of other fixtures.
    void TearDown() override { unsetenv("QV_TEST_HEARTBEAT_SCALE"); }
    // The debug flags matter because the tests match exact log lines. MAIL_DIRECTORY names the
    // same "mail" directory that mailsFor reads, so the two must change together.
    std::string local() const override
    {
        return "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_FULLDEBUG D_DAEMON\nSTARTD_UPDATE_INTERVAL = 1\n"
               "QUEUE_RETRY_BACKOFF = 100 400\nMAIL_DIRECTORY = " +
               cluster_.tree().sub("mail") + "\n";
    }
    // Returns only once the central manager has logged m1's machine update, so a job submitted
    // afterwards has a known machine to go to. A failed ASSERT here leaves only this helper, so
    // callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void startSim(const std::string& scenario)
    {
        LaunchOptions o = cluster_.launch("Quorv_startd", "m1.out");
        o.env["QUORV_HOSTNAME"] = "m1";
        o.argv.insert(o.argv.end(), {"--simulate", "--scenario", tree_.writeFile("m1.scenario", scenario, 0644)});
        ASSERT_TRUE(startd1_.start(o)) << startd1_.error();
        ASSERT_TRUE(qvtest::waitForLog(cmLog(), "received MachineUpdate (202) from m1")) << logs();
    }
    // The order counts: startSim waits for a line in the central manager's log, so the central
    // manager has to be up before the startd.
    void startAll(const std::string& scenario)
    {
        ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
        startSchedd();
        ASSERT_NO_FATAL_FAILURE(startSim(scenario));
    }
    // The text holds three states, so one match pins two successive transitions.
    // "STARTING(old)->RUNNING(cur)->COMPLETED(new)" proves that the step came to RUNNING from
    // STARTING and then went to COMPLETED.
    bool change(const std::string& step, const std::string& text)
    {
        return qvtest::waitForLog(log(), "QV: Step " + step + ": state change " + text);
    }
    std::vector<std::string> mailsFor(const std::string& subject)
    {
        return qvtest::mailsWithSubject(tree_.sub("mail"), subject);
    }
    // With complete set, the listener is expected to send CompleteJob itself once the job has
    // ended. Tests that kill the launcher, or want the step to end some other way, pass false.
    void startListener(ChildProcess& p, bool complete, const std::string& extra = "")
    {
        qvtest::startApiListener(cluster_, p, complete, extra);
    }
    std::string api() { return qvtest::apiListenerOutput(cluster_); }
    // The listener submits the job itself, so a test learns the id only from here. An empty string
    // means that no id has been reported yet, which is why callers poll until it is filled.
    std::string apiJob() { return qvtest::apiListenerJob(cluster_); }
};

// One job per row, each with its own notification and end; the mails that go out, to the
// owner at the submitting machine, with the job name as subject.
TEST_F(OwnerNotify, MailByNotificationForRealJobs)
{
    // The rows pair a setting with an end that tells it from its neighbours: "error" mails for
    // signal 9 but not for exit code 0, "never" stays silent even for signal 9, and "start" sends
    // nothing about the end.
    struct Row {
        const char* notification;
        const char* end;   // the scenario's last event
        bool mailed;
    } rows[] = {
        {"error", "complete 0.2 0", false}, {"error", "signal 0.2 9", true},    {"always", "complete 0.2 0", true},
        {"never", "signal 0.2 9", false},   {"complete", "complete 0.2 0", true}, {"start", "complete 0.2 0", false},
    };
    // Row i belongs to job number i + 1, since numbering starts at 1. Row 1 becomes "node1.2.0 :
    // setup 0.1; running 0; confirmed 0; signal 0.2 9". The startd gets the scenario at launch, so
    // every line must exist before the first submit.
    std::string scenario;
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++)
        scenario += "node1." + std::to_string(i + 1) + ".0 : setup 0.1; running 0; confirmed 0; " + rows[i].end + "\n";
    ASSERT_NO_FATAL_FAILURE(startAll(scenario));
    std::vector<std::string> jobs;
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        // The job name becomes the mail's subject, so a distinct name per row lets mailsFor pick
        // out that row's mail.
        std::string job = submit("# @ job_name = row" + std::to_string(i) + "\n# @ notification = " +
                                 rows[i].notification + "\n");
        // The scenario lines are keyed by these ids. Were the numbering to shift, a job would play
        // another row's end and the mail checks would mean nothing.
        ASSERT_EQ(job, "node1." + std::to_string(i + 1));
        jobs.push_back(job);
    }
    // Every job must have completed before mails are counted, because a row that expects no mail
    // would pass trivially while its job was still running.
    for (size_t i = 0; i < jobs.size(); i++)
        ASSERT_TRUE(change(jobs[i] + ".0", "STARTING(old)->RUNNING(cur)->COMPLETED(new)")) << logs();
    // The last completion's mail is written before its state change is logged.
    for (size_t i = 0; i < jobs.size(); i++) {
        SCOPED_TRACE(rows[i].notification + std::string(" / ") + rows[i].end);
        std::vector<std::string> m = mailsFor("row" + std::to_string(i));
        // Demands exactly one mail, so a duplicate fails too. Being an ASSERT, it also guards the
        // m[0] below.
        ASSERT_EQ(m.size(), rows[i].mailed ? 1u : 0u);
        if (!rows[i].mailed)
            continue;
        const std::string& t = m[0];
        EXPECT_NE(t.find("To: "), std::string::npos);
        EXPECT_NE(t.find("@node1\n"), std::string::npos) << t;
        // The leading newline or tab ties a label to its place in the layout. Where the value
        // varies from run to run, as with the times, only the label is compared.
        for (const char* line : {"\nQuorvane Job Step: ", "\tExecutable: /bin/true\n",
                                 "This job step was dispatched to run 1 time(s).\n",
                                 "This job step was rejected by Starter 0 time(s).\n", "Submitted at: ",
                                 "Started at: ", "Completed at: ", "Real Time:", "Job Step User Time:",
                                 " Energy Consumption: N/A\n"})
            EXPECT_NE(t.find(line), std::string::npos) << line << "\n" << t;
    }
}

// The tracker of a job of the test user runs as that user at Running and at the end, with
// (step id, argument, state, completion code); what it writes on standard error is logged.
TEST_F(OwnerNotify, TrackerRunsAsTheOwner)
{
    // Both the submit as the test user and the tracker's run under that user need a change of
    // identity, which an ordinary user cannot make.
    if (!qvtest::runningAsRoot())
        GTEST_SKIP() << "needs root";
    QV_SKIP_UNLESS_TEST_USER();
    ASSERT_NO_FATAL_FAILURE(startAll("* : setup 0.1; running 0; confirmed 0; complete 0.3 3\n"));
    std::string out = tree_.mkdir("track");
    // The tracker runs as the test user and has to create the calls file here. The explicit chmod
    // is not cut down by the umask, as a mode given at creation would be.
    chmod(out.c_str(), 0777);
    // Each run appends one line with the effective user and the four arguments, so two runs leave
    // two lines. The state is put into the standard error text as well, so that the run at the end
    // can be told from the one at Running in the schedd's log.
    std::string tracker = tree_.writeFile("track.sh",
                                          "#!/bin/sh\necho \"$(id -un) $1 $2 $3 $4\" >> " + out +
                                              "/calls\necho from-tracker-$3 >&2\n",
                                          0755);
    std::string jcf = tree_.writeFile("jobs/t.cmd", "# @ job_name = t\n# @ class = small\n# @ executable = /bin/true\n"
                                                    "# @ tracker = " + tracker + "\n# @ tracker_arg = myarg\n"
                                                    "# @ queue\n");
    // The test user's qvsubmit has to enter the directory and read the job file, both of which
    // were created by root.
    chmod(tree_.sub("jobs").c_str(), 0755);
    chmod(jcf.c_str(), 0644);
    LaunchOptions o = cluster_.launch("qvsubmit", "submit.out");
    // Submitting as the test user makes that user the job's owner, and so the identity the tracker
    // must run under.
    o.asTestUser = true;
    o.argv.push_back(jcf);
    std::string err;
    ASSERT_EQ(qvtest::runProgram(o, std::chrono::seconds(30), &err), 0) << err << qvtest::readFile(tree_.sub("submit.out"));
    ASSERT_TRUE(change("node1.1.0", "STARTING(old)->RUNNING(cur)->COMPLETED(new)")) << logs();
    // The state change in the log does not prove that the tracker has finished writing. Waiting
    // for two lines with the step id covers both the Running call and the final one.
    ASSERT_TRUE(qvtest::waitFor([&] { return qvtest::countInFile(out + "/calls", "node1.1.0") >= 2; }))
        << qvtest::readFile(out + "/calls") << logs();
    std::string calls = qvtest::readFile(out + "/calls");
    qvtest::TestUser u;
    ASSERT_TRUE(qvtest::testUser(u));
    EXPECT_NE(calls.find(u.name + " node1.1.0 myarg RUNNING 0\n"), std::string::npos) << calls;
    // The code is in wait status form, with the exit code in the second byte: the scenario ends
    // with exit code 3, and 3 * 256 = 768.
    EXPECT_NE(calls.find(u.name + " node1.1.0 myarg COMPLETED 768\n"), std::string::npos) << calls;
    ASSERT_TRUE(qvtest::waitForLog(log(), "from-tracker-COMPLETED")) << logs();
    std::string text = qvtest::readFile(log());
    size_t at = text.find("from-tracker-COMPLETED");
    // Searching backwards from the tracker's text checks the order: the heading has to be logged
    // before the output it introduces. The wait above guarantees that the text is there, so the
    // position is valid.
    EXPECT_NE(text.rfind("Output from monitor program:", at), std::string::npos) << text;
}

// GLOBUS_NOTIFY_USER=YES first in the environment: one line per state change in the file
// the second entry names; another first entry writes nothing.
TEST_F(OwnerNotify, GlobusLogLines)
{
    ASSERT_NO_FATAL_FAILURE(startAll("* : setup 0.1; running 0; confirmed 0; complete 0.2 2\n"));
    std::string g = tree_.sub("globus.log");
    std::string other = tree_.sub("other.log");
    std::string a = submit("# @ environment = GLOBUS_NOTIFY_USER=YES; X=" + g + "\n");
    std::string b = submit("# @ environment = OTHER=1; X=" + other + "\n");
    ASSERT_TRUE(change(a + ".0", "STARTING(old)->RUNNING(cur)->COMPLETED(new)")) << logs();
    // The second job must be finished too, or the missing other.log at the end could just mean
    // that nothing had happened yet.
    ASSERT_TRUE(change(b + ".0", "STARTING(old)->RUNNING(cur)->COMPLETED(new)")) << logs();
    std::vector<std::string> lines = split(qvtest::readFile(g));
    // Empty strings, such as one after the final newline, are dropped so that lines.back() is the
    // last real record and the prefix check sees only records.
    lines.erase(std::remove(lines.begin(), lines.end(), std::string()), lines.end());
    // Also guards lines.back() below, which is undefined on an empty vector.
    ASSERT_GE(lines.size(), 4u) << qvtest::readFile(g);
    for (const std::string& l : lines)
        EXPECT_EQ(l.compare(0, 4, "001;"), 0) << l;
    // The last record must be that of the end: state field 8, followed by 2, the exit code that
    // the scenario gives this job.
    EXPECT_NE(lines.back().find(";" + a + ".0;8;2"), std::string::npos) << qvtest::readFile(g);
    bool running = false;
    // The running record, with state field 2, may stand anywhere in the file, so all lines are
    // searched.
    for (const std::string& l : lines)
        running = running || l.find(";" + a + ".0;2;") != std::string::npos;
    EXPECT_TRUE(running) << qvtest::readFile(g);
    struct stat st;
    // stat has to fail: the file must not even have been created, which is stricter than finding
    // it empty.
    EXPECT_NE(stat(other.c_str(), &st), 0);
}

// The launcher hears RUNNING as soon as the machine is set up, then COMPLETED; its
// CompleteJob is answered 0, the step is removed and the job leaves.
TEST_F(OwnerNotify, LauncherCompletesTheJob)
{
    ASSERT_NO_FATAL_FAILURE(startAll("* : setup 0.1; running 0; confirmed 0; complete 0.5 0\n"));
    ChildProcess l;
    ASSERT_NO_FATAL_FAILURE(startListener(l, true));
    ASSERT_TRUE(qvtest::waitFor([&] { return !apiJob().empty(); })) << api() << logs();
    std::string job = apiJob();
    std::string step = job + ".0";
    // The event line is matched with both the job and the step id, so an event for the wrong step
    // does not count.
    ASSERT_TRUE(qvtest::waitFor([&] { return api().find("EVENT " + job + " " + step + " RUNNING\n") !=
                                             std::string::npos; }))
        << api() << logs();
    ASSERT_TRUE(qvtest::waitFor([&] { return api().find("EVENT " + job + " " + step + " COMPLETED\n") !=
                                             std::string::npos; }))
        << api() << logs();
    ASSERT_TRUE(qvtest::waitFor([&] { return api().find("qvapilisten: CompleteJob reply 0.\n") !=
                                             std::string::npos; }))
        << api() << logs();
    // The exit code is read only after the process has been waited for. Zero shows that the
    // launcher itself counted its run as a success.
    EXPECT_TRUE(l.wait());
    EXPECT_EQ(l.exitCode(), 0) << api();
    EXPECT_TRUE(change(step, "COMPLETED(old)->REMOVE_PENDING(cur)->REMOVED(new)")) << logs();
    // Read after the removal has been awaited, so the check covers the step's whole run and not
    // just its beginning.
    EXPECT_EQ(qvtest::readFile(log()).find("InitiateExecOutbound"), std::string::npos);
    EXPECT_TRUE(qvtest::waitFor([&] { return qvqLine(step).empty(); })) << qvq();
}

// A launcher that dies: the next event is tried three times, the heartbeat gives up after
// its two delays and completes the job.
TEST_F(OwnerNotify, DeadLauncher)
{
    // The 4 keeps the step running long enough for the launcher to be stopped after RUNNING. The
    // COMPLETED event then finds nobody listening.
    ASSERT_NO_FATAL_FAILURE(startAll("* : setup 0.1; running 0; confirmed 0; complete 4 0\n"));
    ChildProcess l;
    ASSERT_NO_FATAL_FAILURE(startListener(l, false));
    ASSERT_TRUE(qvtest::waitFor([&] { return !apiJob().empty(); })) << api() << logs();
    std::string job = apiJob();
    std::string step = job + ".0";
    // The launcher has to receive this first event while alive. Stopped any earlier, it would make
    // RUNNING the event that fails, and the test would cover another case.
    ASSERT_TRUE(qvtest::waitFor([&] { return api().find(" RUNNING\n") != std::string::npos; })) << api() << logs();
    ASSERT_TRUE(l.stop());
    ASSERT_TRUE(qvtest::waitForLog(log(), "HEARTBEAT: API Process not responding. Job " + job + " submission time "))
        << logs();
    std::string t = qvtest::readFile(log());
    EXPECT_GE(qvtest::countInFile(log(), "Delaying 1 seconds and retrying ..."), 1) << logs();
    EXPECT_GE(qvtest::countInFile(log(), "Delaying 2 seconds and retrying ..."), 1) << logs();
    EXPECT_TRUE(qvtest::waitForLog(log(), "API_EVENT: Maximum retries exceeded for step " + step)) << logs();
    EXPECT_GE(qvtest::countInFile(log(), "API_EVENT: Step " + step + " cannot notify API on node1 port "), 2)
        << logs();
    // The launcher was started without complete and is dead by now, so no CompleteJob can have
    // come from it. The step leaves the queue by the schedd's own doing.
    EXPECT_TRUE(qvtest::waitFor([&] { return qvqLine(step).empty(); })) << qvq();
}

}  // namespace

namespace {

// CompleteJob (89) over the wire: a caller who is neither the owner nor root nor an
// administrator learns nothing; another submission time is refused; a level-79 peer sends
// no time and completes the job; a second order is refused while the first goes on (the
// startd keeps the step: it ignores the complete order).
TEST_F(OwnerNotify, CompleteJobOrders)
{
    ASSERT_NO_FATAL_FAILURE(startAll("* : setup 0.1; running 0; confirmed 0; complete 60 0; on 89 ignore\n"));
    std::string job = submit();
    std::string step = job + ".0";
    ASSERT_TRUE(change(step, "PENDING(old)->STARTING(cur)->RUNNING(new)")) << logs();
    // Sends one scripted CompleteJob to the schedd's stream port and returns qvpeer's exit code.
    // The script states the reply it expects, so 0 means that the expected answer came. The
    // counter in the file names keeps each call's script and output apart.
    auto order = [&](const std::string& script, int level, bool asTestUser, std::string* out) {
        std::string file = tree_.writeFile("order" + std::to_string(++peers_) + ".txt", script, 0644);
        std::string outName = "order" + std::to_string(peers_) + ".out";
        LaunchOptions o = cluster_.launch("qvpeer", outName);
        o.asTestUser = asTestUser;
        o.argv.insert(o.argv.end(), {"--kind", "1", "--name", "node1", "--level", std::to_string(level), "--to",
                                     "node1", "--connect",
                                     cluster_.address() + ":" + std::to_string(cluster_.streamPort()), file});
        std::string err;
        int rc = qvtest::runProgram(o, std::chrono::seconds(40), &err);
        *out = err + qvtest::readFile(tree_.sub(outName));
        return rc;
    };
    std::string out;
    // Only this case needs a second user. Where none can be used it is left out, and the remaining
    // orders are still tested.
    if (qvtest::runningAsRoot() && qvtest::needTestUser().empty()) {
        // The caller gets the same -1 as for the other refusals below, and the log speaks of a job
        // that cannot be found. Nothing in the answer tells a stranger that the job exists.
        ASSERT_EQ(order("code 89\nstring " + job + "\nint 0\neor\nexpect-int -1\n", 194, true, &out), 0) << out;
        EXPECT_TRUE(qvtest::waitForLog(log(), "CompleteJobCmd: Cannot find ScheddJob for job " + job + ".")) << logs();
    }
    // A submission time of 1 cannot match a job submitted just now, so this order fails on the
    // time and not on the caller's rights.
    ASSERT_EQ(order("code 89\nstring " + job + "\nint 1\neor\nexpect-int -1\n", 194, false, &out), 0) << out;
    EXPECT_TRUE(qvtest::waitForLog(log(), "CompleteJobCmd: found wrong job with id=" + job + " submission time "))
        << logs();
    ASSERT_EQ(order("code 89\nstring " + job + "\neor\nexpect-int 0\n", 79, false, &out), 0) << out;
    EXPECT_TRUE(qvtest::waitForLog(log(), "CompleteJobCmd: Received job id " + job + " from API.")) << logs();
    // The step stays in COMPLETE_PENDING because the startd ignores the order. That holds the
    // state steady for the second order below.
    EXPECT_TRUE(change(step, "STARTING(old)->RUNNING(cur)->COMPLETE_PENDING(new)")) << logs();
    EXPECT_TRUE(qvtest::waitForLog(log(), "CompleteJobCmd: Sending step " + step + " to 1 machines.")) << logs();
    // A time of 0 does not lead to the wrong-job refusal seen with 1. The order gets as far as the
    // check for a completion already under way, which is the one meant here.
    ASSERT_EQ(order("code 89\nstring " + job + "\nint 0\neor\nexpect-int -1\n", 194, false, &out), 0) << out;
    EXPECT_TRUE(qvtest::waitForLog(log(), "CompleteJobCmd: Job " + job + " is in the process of being completed."))
        << logs();
}

}  // namespace

namespace {

class OwnerNotifyRejects : public OwnerNotify {
protected:
    // Adds to the base text instead of replacing it, so the mail directory and debug flags that
    // the helpers rely on stay in force.
    std::string local() const override
    {
        return OwnerNotify::local() + "MAX_JOB_REJECT = 3\nACTION_ON_MAX_REJECT = HOLD\nMAX_REJECT_HOLD_TYPE = USER\n";
    }
};

// A drained schedd refuses the step until the reject limit holds it: the owner's mail says
// so. An interactive step is not counted: its first refusal makes it NOTRUN for the
// launcher and Removed for the central manager.
TEST_F(OwnerNotifyRejects, DrainedScheddRefusals)
{
    // startAll is not used because the startd must come last. With no machine known, both steps
    // wait in the queue until the schedd is drained, so neither can start before refusals begin.
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    std::string job = submit("# @ job_name = held\n# @ notification = always\n");
    ASSERT_FALSE(job.empty());
    ChildProcess l;
    ASSERT_NO_FATAL_FAILURE(startListener(l, false));
    ASSERT_TRUE(qvtest::waitFor([&] { return !apiJob().empty(); })) << api() << logs();
    std::string inter = apiJob() + ".0";
    drain();
    ASSERT_TRUE(startStartd(startd1_, "m1")) << logs();
    // The count in the message is the MAX_JOB_REJECT = 3 set by this fixture.
    ASSERT_TRUE(qvtest::waitForLog(log(), "REJECT_STEP: Step " + job + ".0 put on hold because it has been "
                                          "rejected 3 times."))
        << logs();
    // With notification = always the job may have other mails under the same subject, so the wait
    // looks for the one about the hold, and the loop below skips the rest.
    ASSERT_TRUE(qvtest::waitFor([&] {
        for (const std::string& m : mailsFor("held"))
            if (m.find("has been put on user hold") != std::string::npos)
                return true;
        return false;
    })) << logs();
    for (const std::string& m : mailsFor("held")) {
        if (m.find("has been put on user hold") == std::string::npos)
            continue;
        EXPECT_NE(m.find(": Step " + job + ".0 has been put on user hold because it has been rejected 3 time(s).\n"),
                  std::string::npos)
            << m;
        EXPECT_NE(m.find("\nThe job step was put on user hold at: "), std::string::npos) << m;
        EXPECT_NE(m.find("Use qvhold to release the job.\n"), std::string::npos) << m;
    }

    ASSERT_TRUE(qvtest::waitFor([&] { return api().find(" " + inter + " NOTRUN\n") != std::string::npos; }))
        << api() << logs();
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "(8) from node1 for step " + inter + ".")) << logs();
    // Checked after the central manager has logged the interactive step's (8), so its refusal has
    // been dealt with by then. Zero lines here show that it never entered the reject counting, and
    // the (11) must be missing as well.
    EXPECT_EQ(qvtest::countInFile(log(), "REJECT_STEP: Step " + inter), 0) << logs();
    EXPECT_EQ(qvtest::countInFile(cmLog(), "(11) from node1 for step " + inter + " "), 0) << logs();
}

// An interactive step is never vacated: JobTerminate type 1 removes it. A machine's
// rejection removes an interactive step as well.
TEST_F(OwnerNotify, InteractiveStepsAreRemovedNotVacated)
{
    // Two jobs, two ways to be removed: the first would run for 300 and so ends only by the
    // terminate order, while the second is turned down by the machine.
    ASSERT_NO_FATAL_FAILURE(startAll("node1.1.0 : setup 0.1; running 0; confirmed 0; complete 300 0\n"
                                     "node1.2.0 : reject 0.2 no such user here\n"));
    ChildProcess l;
    ASSERT_NO_FATAL_FAILURE(startListener(l, false));
    ASSERT_TRUE(qvtest::waitFor([&] { return !apiJob().empty(); })) << api() << logs();
    std::string step = apiJob() + ".0";
    // Makes sure that the listener's job is the one the first scenario line is written for.
    ASSERT_EQ(step, "node1.1.0");
    ASSERT_TRUE(qvtest::waitFor([&] { return api().find(" " + step + " RUNNING\n") != std::string::npos; }))
        << api() << logs();
    std::string out;
    // The order itself is accepted with 0. That the step is removed and not vacated shows only in
    // the log and in the state change.
    EXPECT_EQ(trigger({"133", step, "alice", "1"}, &out), 0) << out;
    EXPECT_TRUE(qvtest::waitForLog(log(), "Interactive step " + step + " can not be vacated, the step will be "
                                          "removed."))
        << logs();
    EXPECT_TRUE(change(step, "PENDING(old)->RUNNING(cur)->REMOVE_PENDING(new)")) << logs();
    ASSERT_TRUE(l.stop());

    ChildProcess r;
    ASSERT_NO_FATAL_FAILURE(startListener(r, false));
    // The listener's output is looked up by cluster, not by process, so the first launcher's id
    // might still be found. Waiting for exactly node1.2 avoids taking the old job for the new one.
    ASSERT_TRUE(qvtest::waitFor([&] { return apiJob() == "node1.2"; })) << api() << logs();
    // The states before REMOVED are left open. Both parts are searched within one line, so a
    // REMOVED of node1.1.0 cannot satisfy the check.
    EXPECT_TRUE(qvtest::waitFor([&] {
        for (const std::string& line : split(qvtest::readFile(log())))
            if (line.find("QV: Step node1.2.0: state change ") != std::string::npos &&
                line.find("->REMOVED(new)") != std::string::npos)
                return true;
        return false;
    })) << logs();
}

}  // namespace

namespace {

// A schedd restarted under a running step asks the step's startd where it stands (verify
// job command 55); the startd's report completes the step.
TEST_F(OwnerNotify, RestartVerifiesRunningSteps)
{
    // The 6 has to outlast the kill and restart of the schedd, so that the step is still running
    // when its status is asked for.
    ASSERT_NO_FATAL_FAILURE(startAll("* : setup 0.1; running 0; confirmed 0; complete 6 0\n"));
    std::string job = submit();
    std::string step = job + ".0";
    ASSERT_TRUE(change(step, "PENDING(old)->STARTING(cur)->RUNNING(new)")) << logs();
    std::string why;
    ASSERT_TRUE(cluster_.killSchedd(&why)) << why;
    ASSERT_TRUE(cluster_.restartSchedd(&why)) << why;
    ASSERT_TRUE(qvtest::waitForLog(log(), "verifyJobStatus: Verifying status of step " + step + " with startd."))
        << logs();
    // The startd's own log confirms that the question arrived there, not only that the schedd
    // meant to send it.
    EXPECT_TRUE(qvtest::waitForLog(cluster_.sub("m1/log/StartdLog"), "for step " + step + " from node1: command 55 "))
        << qvtest::tailFile(cluster_.sub("m1/log/StartdLog"), 30);
    EXPECT_TRUE(qvtest::waitForLog(log(), "QV: Step " + step + ": state change ", 1)) << logs();
    // Only the new state is compared, as the states held before it depend on what the restarted
    // schedd had restored. The longer limit leaves room for the scenario's 6 to run out.
    EXPECT_TRUE(qvtest::waitFor([&] {
        for (const std::string& line : split(qvtest::readFile(log())))
            if (line.find("QV: Step " + step + ": state change ") != std::string::npos &&
                line.find("->COMPLETED(new)") != std::string::npos)
                return true;
        return false;
    }, std::chrono::seconds(20))) << logs();
}

}  // namespace

namespace {

// After the restart a startd that forgot the step refuses the verification (a failure report
// for job command 55 with the unknown-step bit): the step is forced idle and placed again.
TEST_F(OwnerNotify, RestartRefusedVerificationPlacesTheStepAgain)
{
    // With 300 the step cannot end by itself, so a second start can come only from the refused
    // verification.
    ASSERT_NO_FATAL_FAILURE(startAll("* : setup 0.1; running 0; confirmed 0; complete 300 0; on 55 ignore; "
                                     "report-failure 55 m1 8\n"));
    std::string job = submit();
    std::string step = job + ".0";
    ASSERT_TRUE(change(step, "PENDING(old)->STARTING(cur)->RUNNING(new)")) << logs();
    // The first start order has to be in the log before the kill. The central manager is not
    // restarted and keeps its log, so the later wait asks for the same line twice: once for this
    // start and once for the new placement.
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "sent JobStart (3) for step " + step + " to m1: reply 1.")) << logs();
    std::string why;
    ASSERT_TRUE(cluster_.killSchedd(&why)) << why;
    ASSERT_TRUE(cluster_.restartSchedd(&why)) << why;
    ASSERT_TRUE(qvtest::waitForLog(log(), "verifyJobStatus: Verifying status of step " + step + " with startd."))
        << logs();
    // The thread's number differs from run to run, so the text stops before it.
    EXPECT_TRUE(qvtest::waitForLog(log(), "forceIdle: Thread TI-")) << logs();
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "sent JobStart (3) for step " + step + " to m1: reply 1.", 2,
                                   std::chrono::seconds(30)))
        << logs();
}

}  // namespace

namespace {

// A no-allocate step of an interactive job (only a spool fixture makes one): its start
// order sends the API notification to the launcher's port instead of start orders, and
// the notification's end forces the step off the launcher's machine.
TEST_F(OwnerNotify, NoAllocateStepNotifiesTheLauncher)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    // Chosen first because two sides need it: the spooled job names it as its API port, and the
    // launcher listens on it.
    int port = qvtest::freePort(addr(1));
    // The job is written into the spool before the schedd starts, so that the schedd finds it
    // while starting. Key 5 makes the step node1.5.0, and the flag 0x20000 goes onto the command
    // line in decimal, as 131072.
    LaunchOptions f = cluster_.launch("qvpeer", "spool.out");
    f.argv.insert(f.argv.end(), {"spool-job", "--spool", cluster_.spool(), "--key", "5", "--owner",
                                 qvtest::LocalCluster::currentUser(), "--states", "0", "--api-port",
                                 std::to_string(port), "--step-flags", std::to_string(0x20000)});
    std::string err;
    ASSERT_EQ(qvtest::runProgram(f, std::chrono::seconds(20), &err), 0) << err << qvtest::readFile(tree_.sub("spool.out"));
    std::string script = tree_.writeFile("launcher.txt", "code 29\nskip\nint 1\neor\n", 0644);
    ChildProcess launcher;
    LaunchOptions o = cluster_.launch("qvpeer", "launcher.out");
    o.argv.insert(o.argv.end(), {"--kind", "8", "--name", "node1", "--listen", addr(1) + ":" + std::to_string(port),
                                 script});
    // The launcher is started ahead of the schedd, so that somebody is there to take the
    // notification when the start order triggers it.
    ASSERT_TRUE(launcher.start(o)) << launcher.error();
    startSchedd();
    std::string step = "node1.5.0", out;
    // This is JobStart (3), sent by hand: the test starts no startd, so the central manager has no
    // machine on which to place the step.
    EXPECT_EQ(trigger({"3", step, "node1"}, &out), 0) << out;
    ASSERT_TRUE(qvtest::waitForLog(log(), "JOB_START: Step " + step + " starting remove for NO_ALLOCATE job."))
        << logs();
    EXPECT_TRUE(qvtest::waitForLog(log(), "tellISS: Sending APINotifyOutboundTx to node1.")) << logs();
    EXPECT_TRUE(qvtest::waitForLog(log(), "API_EVENT: Sent step " + step + " to API on node1 successfully."))
        << logs() << qvtest::readFile(tree_.sub("launcher.out"));
    // An exit code of 0 shows that the launcher's script ran to its end, which confirms the
    // delivery from the receiving side too.
    EXPECT_TRUE(launcher.wait()) << qvtest::readFile(tree_.sub("launcher.out"));
    EXPECT_EQ(launcher.exitCode(), 0) << qvtest::readFile(tree_.sub("launcher.out"));
    // The notification's end: the step is forced off node1, its only machine.
    EXPECT_TRUE(qvtest::waitForLog(log(), "forceRemove: Thread TI-")) << logs();
    EXPECT_EQ(qvtest::readFile(log()).find("not supported yet"), std::string::npos) << logs();
}

}  // namespace

namespace {

// A cancelled running step's mail names who cancelled it and when.
TEST_F(OwnerNotify, CancelledStepMail)
{
    ASSERT_NO_FATAL_FAILURE(startAll("* : setup 0.1; running 0; confirmed 0; complete 300 0\n"));
    std::string job = submit("# @ job_name = gone\n# @ notification = always\n");
    std::string step = job + ".0", out;
    ASSERT_TRUE(change(step, "PENDING(old)->STARTING(cur)->RUNNING(new)")) << logs();
    // The name given here, alice, is the one that the mail must show as the canceller.
    EXPECT_EQ(trigger({"6", step, "alice"}, &out), 0) << out;
    ASSERT_TRUE(change(step, "RUNNING(old)->REMOVE_PENDING(cur)->REMOVED(new)")) << logs();
    // Waits for the mail separately from the state change, and makes sure that element 0 exists
    // before it is read.
    ASSERT_TRUE(qvtest::waitFor([&] { return mailsFor("gone").size() == 1; })) << logs();
    std::string m = mailsFor("gone")[0];
    EXPECT_NE(m.find("The job step was canceled by alice at: "), std::string::npos) << m;
    EXPECT_NE(m.find("Exited at: "), std::string::npos) << m;
}

}  // namespace

namespace {

// A third startd machine, m3, beside m1 and m2.
class OwnerNotifyThree : public OwnerNotify {
protected:
    // m3 gets by hand what a machine needs here: a log directory, made by way of the .keep file, a
    // local configuration and a stanza in the admin file. It all runs after the base SetUp, which
    // has to have written the admin file first.
    void SetUp() override
    {
        OwnerNotify::SetUp();
        tree_.writeFile("m3/log/.keep", "");
        for (const char* m : {"m2", "m3"})
            tree_.writeFile(std::string("etc/") + m + ".local", "STARTD_UPDATE_INTERVAL = 1\n");
        std::string admin = qvtest::readFile(tree_.sub("etc/admin"));
        // The stanza goes in just before the default class stanza. The search text must match the
        // file exactly, spaces included: if it were not found, insert would throw
        // std::out_of_range.
        admin.insert(admin.find("default:   type = class"),
                     "m3:        type = machine\n           startd_runs_here = true\n"
                     "           class = small(1)\n           max_starters = 1\n           address = " +
                         addr(4) + "\n");
        tree_.writeFile("etc/admin", admin);
    }
    // Like startSim, but for a named machine. Scenario and output files carry the machine's name,
    // so three startds can run side by side without overwriting one another's files.
    void startSimOn(ChildProcess& p, const std::string& name, const std::string& scenario)
    {
        LaunchOptions o = cluster_.launch("Quorv_startd", name + ".out");
        o.env["QUORV_HOSTNAME"] = name;
        o.argv.insert(o.argv.end(), {"--simulate", "--scenario", tree_.writeFile(name + ".scenario", scenario, 0644)});
        ASSERT_TRUE(p.start(o)) << p.error();
        ASSERT_TRUE(qvtest::waitForLog(cmLog(), "received MachineUpdate (202) from " + name)) << logs();
    }
    std::string startdLog(const std::string& m) const { return cluster_.sub(m + "/log/StartdLog"); }
    ChildProcess startd3_;
};

// CompleteJob of a step running on three machines goes to each machine's startd; with one
// startd dead the order to it is given up after its tries and the step is forced off it.
TEST_F(OwnerNotifyThree, CompleteJobGoesToEveryMachine)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    // All three startds get the same text. The "@m1" line is for m1, which reports running 0, and
    // the others use the general line with running 1.
    std::string scenario = "* @m1 : setup 0.1; running 0; confirmed 0; complete 300 0\n"
                           "* : setup 0.1; running 1; confirmed 0; complete 300 0\n";
    ASSERT_NO_FATAL_FAILURE(startSimOn(startd1_, "m1", scenario));
    ASSERT_NO_FATAL_FAILURE(startSimOn(startd2_, "m2", scenario));
    ASSERT_NO_FATAL_FAILURE(startSimOn(startd3_, "m3", scenario));
    const std::string parallel = "# @ job_type = parallel\n# @ node = 3\n";
    std::string job = submit(parallel);
    std::string step = job + ".0";
    ASSERT_TRUE(change(step, "PENDING(old)->STARTING(cur)->RUNNING(new)")) << logs();
    // From a level-79 peer: no submission time.
    auto level79 = [&](const std::string& j) {
        std::string file = tree_.writeFile("cj" + j + ".txt", "code 89\nstring " + j + "\neor\nexpect-int 0\n", 0644);
        LaunchOptions o = cluster_.launch("qvpeer", "cj" + j + ".out");
        o.argv.insert(o.argv.end(), {"--kind", "1", "--name", "node1", "--level", "79", "--to", "node1", "--connect",
                                     cluster_.address() + ":" + std::to_string(cluster_.streamPort()), file});
        std::string err;
        int rc = qvtest::runProgram(o, std::chrono::seconds(40), &err);
        return rc == 0 ? std::string() : err + qvtest::readFile(tree_.sub("cj" + j + ".out"));
    };
    ASSERT_EQ(level79(job), "");
    EXPECT_TRUE(qvtest::waitForLog(log(), "CompleteJobCmd: Sending step " + step + " to 3 machines.")) << logs();
    for (const char* m : {"m1", "m2", "m3"})
        EXPECT_TRUE(qvtest::waitForLog(startdLog(m), "STARTD: received CompleteJob (89) for step " + step))
            << m << qvtest::tailFile(startdLog(m), 20);
    // The first step has to be gone before the next parallel job is submitted, since that one
    // needs all three machines again.
    EXPECT_TRUE(qvtest::waitFor([&] { return qvqLine(step).empty(); })) << qvq() << logs();

    // m3's startd dies under the next step.
    std::string job2 = submit(parallel);
    std::string step2 = job2 + ".0";
    ASSERT_TRUE(change(step2, "PENDING(old)->STARTING(cur)->RUNNING(new)")) << logs();
    // Stopped only after the step is running, so m3 already belongs to it and must be sent the
    // order.
    ASSERT_TRUE(startd3_.stop());
    // The caller still gets 0 although one startd is dead, so the reply does not depend on the
    // order reaching every machine.
    ASSERT_EQ(level79(job2), "");
    // Six tries with pauses between them take time, hence the limit of 60 seconds instead of the
    // default.
    EXPECT_TRUE(qvtest::waitForLog(log(), "COMPLETE_JOB: Step " + step2 + " tried to send to Startd on m3 6 times. "
                                          "Giving up.",
                                   1, std::chrono::seconds(60)))
        << logs();
    EXPECT_TRUE(qvtest::waitForLog(log(), "COMPLETE_JOB: Removing job step.")) << logs();
    for (const char* m : {"m1", "m2"})
        EXPECT_TRUE(qvtest::waitForLog(startdLog(m), "STARTD: received CompleteJob (89) for step " + step2))
            << m << qvtest::tailFile(startdLog(m), 20);
    // The dead machine must not keep the step in the queue: once m3 is given up, the step leaves
    // just as the first one did.
    EXPECT_TRUE(qvtest::waitFor([&] { return qvqLine(step2).empty(); }, std::chrono::seconds(30))) << qvq() << logs();
}

}  // namespace
