// The run state over real programs: DrainSchedd (45), ResumeSchedd (46) and FlushSchedd (47)
// from an administrator, the master of the machine or the current central manager and from
// nobody else; the spool failure's own drain against an administrator's; the master's
// drained start (-d); CM_Notify (67) from the master of the machine; EnableNegotiatorQueue
// (118); JobCheck (72) and Purge (71).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "qvtest/cluster.h"
#include "qvtest/cm_peers.h"
#include "qvtest/support.h"

namespace {

const int kSubmitted = 1700000000;   // submission time of the stored job node1.1

// The tests share one method. They count a log line or the reports, send a command through peers_
// and wait for one more than the count. The logs are append-only and last through schedd restarts
// within a test, so a wait without such a count could be met by an older line.
class RunState : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skips stand ahead of prepare() so that nothing is set up on a machine that cannot
        // run the test. A skip in SetUp also keeps the test body from running.
        QV_SKIP_UNLESS_LOCAL_CLUSTER();
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvpeer"));
        ASSERT_NO_FATAL_FAILURE(peers_.prepare(local_));
    }

    // Writes the configuration again with the same three ports and the given local text. It does
    // not add local_, so a caller that wants to keep the fixture's settings passes local_ plus its
    // own lines. The tests call it before they start any program.
    void setLocal(const std::string& text)
    {
        qvtest::ClusterOptions o = cluster_.options();
        std::string why;
        ASSERT_TRUE(cluster_.writeConfig(o.streamPort, o.statusPort, o.cmPort, text, &why)) << why;
    }

    // Run states node1 reported to the central manager (log), in order.
    std::vector<int> reported(const std::string& cmLog)
    {
        // The number is read right behind the tag, so a line ending in "run state 4" gives 4. The
        // whole log is read on each call, which keeps the index of a report stable: later reports
        // are only appended.
        std::vector<int> out;
        const std::string tag = "NEGOTIATOR: schedd node1 run state ";
        for (const std::string& l : qvtest::grepFile(cmLog, tag))
            out.push_back(atoi(l.c_str() + l.find(tag) + tag.size()));
        return out;
    }
    // Waits until a report after the first `after` ones carries state.
    bool reportedAfter(const std::string& cmLog, size_t after, int state,
                       std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        // The caller takes `after` from reported().size() before it sends the command; taken
        // later, the awaited report could already be counted and the wait would run out. Any later
        // report with the state will do, not just the next one, since a report of the old state
        // may still come in between. With reports 0 0 2 and after = 2, only the last is looked at
        // and state 2 is found.
        return qvtest::waitFor(
            [&] {
                std::vector<int> r = reported(cmLog);
                for (size_t i = after; i < r.size(); i++)
                    if (r[i] == state)
                        return true;
                return false;
            },
            limit);
    }
    static std::string show(const std::vector<int>& v)
    {
        std::string s;
        for (int x : v)
            s += std::to_string(x) + " ";
        return s;
    }

    std::string log() const { return cluster_.scheddLog(); }
    std::string masterLog() const { return tree_.sub("node1/log/MasterLog"); }

    using Sender = qvtest::CmPeers::Sender;
    const Sender root_ = qvtest::CmPeers::administrator();
    // The 60 second interval is longer than the 20 seconds reportedAfter waits by default, so that
    // a prompt report can be told from one that merely waited for the interval. Tests that need
    // several periodic reports set 2 seconds instead.
    std::string local_ = "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_DAEMON D_FULLDEBUG D_PERF\nSCHEDD_INTERVAL = 60\n"
                         "MASTER_DEBUG = D_ALWAYS\nNEGOTIATOR_ARGS = --passive\n";
    // The order of these members matters: tree_ is bound to the tree inside cluster_ and peers_ is
    // built on cluster_, so cluster_ has to be constructed before both and is destroyed after
    // them.
    qvtest::LocalCluster cluster_{"run-state"};
    qvtest::TempTree& tree_ = cluster_.tree();
    qvtest::CmPeers peers_{cluster_};
};

// An administrator drains an idle schedd: drained at once, the interval timer is woken (the
// central manager hears of it long before the 60 s interval), and submissions are refused.
TEST_F(RunState, AdministratorDrainsAnIdleSchedd)
{
    // D_LOCKING is added here for the "LOCK:" lines that are counted further down. The text stands
    // alone, without local_, so the fixture's other settings do not apply to this test.
    setLocal("SCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_LOCKING\nSCHEDD_INTERVAL = 60\n");
    std::string why;
    ASSERT_TRUE(cluster_.startNegotiator(&why)) << why;
    ASSERT_NO_FATAL_FAILURE(peers_.startSchedd());
    // The first report would come after the 60 s interval.
    ASSERT_TRUE(qvtest::waitForLog(cluster_.cmLog(), "received ResetCM (22) from node1"));
    // Taken ahead of the drain, so that the report caused by the drain lies behind this index.
    size_t before = reported(cluster_.cmLog()).size();
    std::string out;
    // A result of 0 says that the script ran through. Command 45 has no reply to expect here, so
    // its effect has to be read from the schedd's log and from the report to the central manager.
    ASSERT_EQ(peers_.send(root_, "code 45\neor\n", &out), 0) << out;
    ASSERT_TRUE(qvtest::waitForLog(log(), "DRAIN_COMMAND: Schedd is draining.")) << qvtest::tailFile(log(), 40);
    // The value true marks a drain that was asked for. A drain the schedd starts itself after a
    // spool failure logs false, and the recovery later tells the two apart.
    EXPECT_TRUE(qvtest::waitForLog(log(), "DRAIN_COMMAND: scheddDrainedBeforeSpoolError : true"));
    // State 1 is the one reported for a drain with no active step. The limit of 10 seconds is far
    // below the 60 second interval, so waiting for the next regular report would not be enough.
    EXPECT_TRUE(reportedAfter(cluster_.cmLog(), before, 1, std::chrono::seconds(10)))
        << show(reported(cluster_.cmLog())) << qvtest::tailFile(log(), 40);
    // It ran holding the configuration lock for writing, and went back to the shared hold.
    const char* exchange[] = {
        "LOCK: virtual void DrainInboundTransaction::log_trans_start(): Unlocked Configuration",
        "LOCK: virtual void DrainInboundTransaction::log_trans_start(): Attempting to lock Configuration for write",
        "virtual void DrainInboundTransaction::log_trans_start(): Got Configuration write lock",
        "LOCK: virtual void DrainInboundTransaction::log_trans_end(): Unlocked Configuration",
        "LOCK: virtual void DrainInboundTransaction::log_trans_end(): Attempting to lock Configuration for read",
        "virtual void DrainInboundTransaction::log_trans_end(): Got Configuration read lock",
        "QmDaemon::scheddIsIdle: Got share of count_lock",
    };
    // These counts are read once, without waiting, and rest on the waits above. Exactly 1 is
    // expected because a single drain ran; a second exchange of the lock, or a second idle check,
    // would show as 2.
    for (const char* line : exchange)
        EXPECT_EQ(qvtest::countInFile(log(), line), 1) << line;

    tree_.writeFile("jobs/j.cmd", "# @ job_name = d\n# @ class = small\n# @ executable = /bin/true\n# @ queue\n");
    qvtest::LaunchOptions o = cluster_.launch("qvsubmit", "submit.out");
    o.argv.push_back(tree_.sub("jobs/j.cmd"));
    // The submission has to fail with exit code 1, and the message checked next shows that the
    // drain was the reason and not, say, a bad job file.
    EXPECT_EQ(qvtest::runProgram(o, std::chrono::seconds(30)), 1);
    EXPECT_TRUE(qvtest::fileContains(tree_.sub("submit.out"), "qvsubmit: the schedd is drained"))
        << qvtest::readFile(tree_.sub("submit.out"));
}

// Each command's state with a running step and without, and the report that follows it.
TEST_F(RunState, DrainFlushAndResumeFromEveryState)
{
    // One command and the state it must lead to. The table shows the pairs: 45 gives 2 with a
    // running step and 1 without, 47 gives 4 with one and 3 without, and 46 gives 0 in both cases.
    struct Step {
        int code;
        int expect;
    };
    // The steps of a case run against the same schedd, so each starts from the state the one
    // before it left. The first case ends with 46 twice: a resume of a schedd already in state 0
    // must still be logged and followed by a report of 0.
    struct Case {
        const char* name;
        int storedState;   // -1: no job
        std::vector<Step> steps;
    } cases[] = {
        {"a running step", 3, {{45, 2}, {46, 0}, {47, 4}, {46, 0}, {46, 0}}},
        {"no active step", -1, {{45, 1}, {46, 0}, {47, 3}, {46, 0}}},
    };
    std::string why;
    ASSERT_TRUE(cluster_.startNegotiator(&why)) << why;
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!first) {
            // A schedd without the job.
            cluster_.stopSchedd();
            // Both files of the stored job queue are removed while the schedd is stopped, so that
            // the restarted one cannot load the running step of the first case. The result of
            // unlink is not checked, since a missing file serves as well.
            for (const char* f : {"job_queue.pag", "job_queue.dir"})
                unlink((cluster_.spool() + "/" + f).c_str());
        }
        if (c.storedState >= 0) {
            ASSERT_NO_FATAL_FAILURE(peers_.storeJob(1, c.storedState, kSubmitted));
        }
        if (first) {
            ASSERT_NO_FATAL_FAILURE(peers_.startSchedd());
        } else {
            // The log still holds the line of the first start, so the restart is recognised by one
            // line more. The commands wait for it because the prompt reports checked below depend
            // on the interval timer being there to wake.
            int timers = qvtest::countInFile(log(), "init_wakeup_timers");
            ASSERT_TRUE(cluster_.restartSchedd(&why)) << why;
            ASSERT_TRUE(qvtest::waitForLog(log(), "init_wakeup_timers", timers + 1));
        }
        first = false;
        for (const Step& s : c.steps) {
            SCOPED_TRACE(s.code);
            size_t before = reported(cluster_.cmLog()).size();
            // The text is chosen by the command code, so that the wait below cannot be met by the
            // line of another command. 47 falls to the last branch, as the table has no codes but
            // 45, 46 and 47.
            const char* line = s.code == 45 ? "DRAIN_COMMAND: Schedd is draining."
                               : s.code == 46 ? "RESUME_COMMAND: Schedd is resuming.."
                                              : "FLUSH_COMMAND: Schedd is flushing.";
            int lines = qvtest::countInFile(log(), line);
            std::string out;
            ASSERT_EQ(peers_.send(root_, "code " + std::to_string(s.code) + "\neor\n", &out), 0) << out;
            ASSERT_TRUE(qvtest::waitForLog(log(), line, lines + 1)) << qvtest::tailFile(log(), 40);
            // For 47 with the running step this waits for a 4 behind the reports counted before
            // the send. The 0 left by the preceding 46 lies in front of that index or is passed
            // over.
            EXPECT_TRUE(reportedAfter(cluster_.cmLog(), before, s.expect))
                << show(reported(cluster_.cmLog())) << qvtest::tailFile(log(), 40);
        }
    }
}

// A spool failure drains the schedd; an administrator's drain on top of it keeps it drained
// when the spool comes back, until ResumeSchedd. Without that drain the recovery resumes it.
TEST_F(RunState, AdministratorsDrainOutlastsTheSpoolFailure)
{
#ifndef QV_TEST_PATHS
    GTEST_SKIP() << "the spool fault injector is compiled only into test builds (QV_TEST_PATHS)";
#endif
    // SCHEDD_INTERVAL now stands in the text twice, first 60 from local_ and then 2. The waits
    // below need the 2 to be in effect: three reports then take about 6 seconds, while at 60 they
    // would not fit into 30.
    setLocal(local_ + "SCHEDD_INTERVAL = 2\n");
    std::string why;
    ASSERT_TRUE(cluster_.startNegotiator(&why)) << why;
    ASSERT_NO_FATAL_FAILURE(peers_.startSchedd());
    // Both passes use the same schedd. The first ends only after the resume has been logged and a
    // 0 reported, so the second starts undrained; the counts are taken anew in each pass because
    // the log keeps the lines of the first.
    for (bool adminDrain : {true, false}) {
        SCOPED_TRACE(adminDrain ? "administrator's drain" : "spool failure only");
        int recoveries = qvtest::countInFile(log(), "ResumeSchedd: the spool file system has been recovered now.");
        int resumes = qvtest::countInFile(log(), "RESUME_COMMAND: Schedd is resuming..");
        int selfDrains = qvtest::countInFile(log(), "DRAIN_COMMAND: scheddDrainedBeforeSpoolError : false");
        // The presence of this file makes writes to the job queue fail until it is removed below.
        tree_.writeFile("node1/spool/job_queue.fail", "");
        // A job number needs a reservation on disk, which fails: the schedd drains itself.
        std::string out;
        // The request is repeated because one may be answered from numbers already reserved,
        // without any write. It stops at the schedd's own drain line or after 41 requests in all.
        // The results are ignored, since the answer changes once the schedd is drained.
        peers_.send(root_, "code 30\neor\nread-int\n", &out);
        for (int i = 0; i < 40 && qvtest::countInFile(log(), "DRAIN_COMMAND: scheddDrainedBeforeSpoolError : false") ==
                                      selfDrains;
             i++)
            peers_.send(root_, "code 30\neor\nread-int\n", &out);
        ASSERT_TRUE(qvtest::waitForLog(log(), "DRAIN_COMMAND: scheddDrainedBeforeSpoolError : false", selfDrains + 1))
            << qvtest::tailFile(log(), 40);
        int adminDrains = qvtest::countInFile(log(), "DRAIN_COMMAND: scheddDrainedBeforeSpoolError : true");
        if (adminDrain) {
            // The schedd is already drained here, so this command changes who wants the drain
            // rather than the state. The new line with true is awaited before the spool is
            // repaired; otherwise the recovery could run first and resume the schedd.
            ASSERT_EQ(peers_.send(root_, "code 45\neor\n", &out), 0) << out;
            ASSERT_TRUE(qvtest::waitForLog(log(), "DRAIN_COMMAND: scheddDrainedBeforeSpoolError : true",
                                           adminDrains + 1));
        }
        // Taken while the spool still fails and the schedd is drained, so a 0 behind this index
        // can only come from the resume that follows.
        size_t before = reported(cluster_.cmLog()).size();
        ASSERT_EQ(unlink(tree_.sub("node1/spool/job_queue.fail").c_str()), 0);
        ASSERT_TRUE(qvtest::waitForLog(log(), "ResumeSchedd: the spool file system has been recovered now.",
                                       recoveries + 1, std::chrono::seconds(30)))
            << qvtest::tailFile(log(), 40);
        if (adminDrain) {
            // Two more reports: both still drained, and no resume.
            ASSERT_TRUE(qvtest::waitFor([&] { return reported(cluster_.cmLog()).size() >= before + 3; },
                                        std::chrono::seconds(30)));
            // That something did not happen can be checked only after giving it time, which is why
            // the three reports are awaited first. An unchanged count shows that the recovery left
            // the administrator's drain in place.
            EXPECT_EQ(qvtest::countInFile(log(), "RESUME_COMMAND: Schedd is resuming.."), resumes);
            std::vector<int> r = reported(cluster_.cmLog());
            EXPECT_EQ(r.back(), 1) << show(r);
            ASSERT_EQ(peers_.send(root_, "code 46\neor\n", &out), 0) << out;
        }
        // Both passes meet here with one more resume line. With the administrator's drain it comes
        // from the 46 just sent; without it the recovery itself must have written it, as no
        // command was sent.
        ASSERT_TRUE(qvtest::waitForLog(log(), "RESUME_COMMAND: Schedd is resuming..", resumes + 1))
            << qvtest::tailFile(log(), 40);
        EXPECT_TRUE(reportedAfter(cluster_.cmLog(), before, 0)) << show(reported(cluster_.cmLog()));
    }
}

// Quorv_master -d: the schedd is drained right after its start.
TEST_F(RunState, MasterStartsTheScheddDrained)
{
    QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("Quorv_master"));
    qvtest::ChildProcess master;
    // The test starts neither the schedd nor the central manager itself. Their logs, read below,
    // fill only if this master brings both up.
    qvtest::LaunchOptions o = cluster_.launch("Quorv_master", "master.out");
    o.argv.insert(o.argv.end(), {"-f", "-d"});
    ASSERT_TRUE(master.start(o)) << master.error();
    EXPECT_TRUE(qvtest::waitForLog(masterLog(), "MASTER: DrainSchedd sent to the schedd of node1."))
        << qvtest::tailFile(masterLog());
    // The drain sent by the master counts as one that was asked for, hence true: a later spool
    // recovery would not lift it.
    EXPECT_TRUE(qvtest::waitForLog(log(), "DRAIN_COMMAND: scheddDrainedBeforeSpoolError : true"))
        << qvtest::tailFile(log(), 40);
    // With 0 as the index every report since the start counts, so it does not matter whether an
    // undrained state was reported first.
    EXPECT_TRUE(reportedAfter(cluster_.cmLog(), 0, 1)) << show(reported(cluster_.cmLog()));
    // The master is ended by SIGTERM and given 40 seconds to exit, so that its end is checked as
    // part of the test.
    ASSERT_TRUE(master.sendSignal(SIGTERM));
    EXPECT_TRUE(master.wait(std::chrono::seconds(40))) << master.describe();
}

// Only an administrator, the master of node1 and the current central manager change the run
// state; everyone else is refused by the filter and changes nothing.
TEST_F(RunState, OnlyAdministratorMasterAndCentralManagerChangeTheRunState)
{
    peers_.writeMachines();
    qvtest::ChildProcess cm1;
    ASSERT_TRUE(peers_.startCm(cm1, "cm1")) << cm1.describe();
    ASSERT_NO_FATAL_FAILURE(peers_.startSchedd());
    // The last value is asTestUser: true sends the request under the test user's account. The cm2
    // entry is a real central manager of the cluster and is refused solely because cm1 is the
    // current one.
    const Sender refused[] = {{"another user", 1, nullptr, 1, true},
                              {"node2's startd", 4, "node2", 2, false},
                              {"cm2 while cm1 is current", 3, "cm2", 4, false}};
    const Sender accepted[] = {root_, qvtest::CmPeers::masterOfNode1(),
                               {"the current central manager", 3, "cm1", 3, false}};
    const char* commands[] = {"DRAIN_COMMAND: Schedd is draining.", "RESUME_COMMAND: Schedd is resuming..",
                              "FLUSH_COMMAND: Schedd is flushing."};
    // Adds up the lines of all three commands, so that a change shows whichever command caused it.
    auto changes = [&] {
        int n = 0;
        for (const char* c : commands)
            n += qvtest::countInFile(log(), c);
        return n;
    };
    // Each accepted sender must work where the refused ones did not, against the same schedd and
    // with the same kind of script.
    std::string out;
    // Drained or not, the refused commands leave it so: GetJobid tells.
    for (const char* state : {"node1", "Drained"}) {
        // The string serves twice, as the name of the pass and as the first field GetJobid must
        // answer: the host name while the schedd takes jobs, "Drained" once it is drained.
        SCOPED_TRACE(state);
        if (std::string(state) == "Drained") {
            ASSERT_EQ(peers_.send(root_, "code 45\neor\n", &out), 0) << out;
        }
        // Passes at once in the first round. In the second it waits for the administrator's drain,
        // and exactly 1 also holds the first round to account: nine refused commands (six without
        // a test user) must have added nothing.
        ASSERT_TRUE(qvtest::waitFor([&] { return std::string(state) == "node1" || changes() == 1; }));
        for (const Sender& who : refused) {
            SCOPED_TRACE(who.label);
            if (who.asTestUser && !peers_.testUserAvailable())
                continue;
            for (int code : {45, 46, 47}) {
                SCOPED_TRACE(code);
                int filtered = qvtest::countInFile(log(), "Filter prevented transaction from executing.");
                int refusals = qvtest::countInFile(log(), "RUN_STATE: ");
                int before = changes();
                // The script gets through even though the command is refused, because it expects
                // no reply. The refusal is shown by the log lines checked next.
                ASSERT_EQ(peers_.send(who, "code " + std::to_string(code) + "\neor\n", &out), 0) << out;
                ASSERT_TRUE(qvtest::waitForLog(log(), "Filter prevented transaction from executing.", filtered + 1))
                    << qvtest::tailFile(log(), 20);
                EXPECT_EQ(qvtest::countInFile(log(), "RUN_STATE: "), refusals + 1);
                EXPECT_TRUE(qvtest::fileContains(log(), "refused: only an administrator, the master of this machine "
                                                        "or the central manager may change the run state."));
                EXPECT_EQ(changes(), before);
            }
        }
        // For the drained pass this reads "code 30, eor, expect-string Drained, read-int". The
        // trailing read-int takes the number that follows the name, whatever its value.
        std::string script = std::string("code 30\neor\nexpect-string ") + state + "\nread-int\n";
        EXPECT_EQ(peers_.send(root_, script, &out), 0) << out << qvtest::tailFile(log(), 20);
    }
    // The schedd is still drained from the loop above, and flushed after the first sender. Each
    // flush must be logged again, so a repeated command is not dropped.
    for (const Sender& who : accepted) {
        SCOPED_TRACE(who.label);
        int before = qvtest::countInFile(log(), "FLUSH_COMMAND: Schedd is flushing.");
        ASSERT_EQ(peers_.send(who, "code 47\neor\n", &out), 0) << out;
        EXPECT_TRUE(qvtest::waitForLog(log(), "FLUSH_COMMAND: Schedd is flushing.", before + 1))
            << qvtest::tailFile(log(), 20);
    }
}

// CM_Notify from the master of node1 makes cm2 the central manager at once; from anyone
// else, naming a machine that is no central manager, or cut short, it changes nothing.
// EnableNegotiatorQueue (118) is answered for the current central manager only.
TEST_F(RunState, CmNotifyFromTheMasterOfThisMachine)
{
    peers_.writeMachines();
    qvtest::ChildProcess cm1, cm2;
    ASSERT_TRUE(peers_.startCm(cm1, "cm1")) << cm1.describe();
    ASSERT_TRUE(peers_.startCm(cm2, "cm2")) << cm2.describe();
    ASSERT_NO_FATAL_FAILURE(peers_.startSchedd());
    ASSERT_TRUE(qvtest::waitForLog(peers_.cmLog("cm1"), "received ResetCM (22) from node1"));
    // cm1 answers the ResetCM by asking for all jobs and releasing them with its own 118:
    // counted below only once that is over.
    ASSERT_TRUE(qvtest::waitForLog(peers_.cmLog("cm1"), "NEGOTIATOR: EnableNegotiatorQueue to node1 answered 1."))
        << qvtest::tailFile(peers_.cmLog("cm1"), 20);
    // The tables below hold pointers to senders, so these need names that live to the end of the
    // test; pointers to the temporaries the functions return would dangle.
    const Sender master = qvtest::CmPeers::masterOfNode1();
    const Sender cm1Peer = qvtest::CmPeers::cm1();
    const Sender cm2Peer = qvtest::CmPeers::cm2();
    std::string out;

    // 118 and 182: answered only for the current central manager (a GetJobid after it shows
    // that nothing else was written).
    struct Enable {
        const Sender* who;
        int code;
        bool answered;
    } enables[] = {{&cm1Peer, 118, true}, {&cm2Peer, 118, false}, {&root_, 118, false}, {&cm1Peer, 182, false}};
    // The fourth entry uses the right sender with 182 and is filtered all the same, so the sender
    // alone does not decide.
    for (const Enable& e : enables) {
        SCOPED_TRACE(std::string(e.who->label) + " " + std::to_string(e.code));
        int acks = qvtest::countInFile(log(), "@@@ EnableNegotiatorQueue");
        int filtered = qvtest::countInFile(log(), "Filter prevented transaction from executing.");
        // Both requests go over one connection. If 118 is not answered, the first thing read must
        // be the "node1" of GetJobid, and a stray integer would break the expectation. That second
        // reply also means the first request is finished, so the counts below need no wait.
        std::string script = "code " + std::to_string(e.code) + "\neor\n" + (e.answered ? "expect-int 1\n" : "") +
                             "code 30\neor\nexpect-string node1\nread-int\n";
        EXPECT_EQ(peers_.send(*e.who, script, &out), 0) << out << qvtest::tailFile(log(), 20);
        EXPECT_EQ(qvtest::countInFile(log(), "@@@ EnableNegotiatorQueue"), acks + (e.answered ? 1 : 0));
        EXPECT_EQ(qvtest::countInFile(log(), "Filter prevented transaction from executing."),
                  filtered + (e.answered ? 0 : 1));
    }

    // The first two entries fail because of the sender, the next two because of the machine named,
    // and the last because the name is missing. Each is recognised by its own log text, counted
    // anew since the first two share theirs.
    struct Refused {
        const Sender* who;
        const char* script;
        const char* logText;
    } refused[] = {
        {&root_, "code 67\nstring cm2\neor\n", "CM_NOTIFY: CM_Notify from "},
        {&cm1Peer, "code 67\nstring cm2\neor\n", "CM_NOTIFY: CM_Notify from "},
        {&master, "code 67\nstring node2\neor\n",
         "CM_NOTIFY: node2 is not a central manager of this cluster; the central manager stays cm1."},
        {&master, "code 67\nstring nosuch\neor\n",
         "CM_NOTIFY: nosuch is not a central manager of this cluster; the central manager stays cm1."},
        {&master, "code 67\neor\n", "CM_NOTIFY: Cannot receive CM name from master."},
    };
    Sender testUser = {"another user", 1, nullptr, 1, true};
    std::vector<Refused> all(std::begin(refused), std::end(refused));
    if (peers_.testUserAvailable())
        all.push_back({&testUser, "code 67\nstring cm2\neor\n", "CM_NOTIFY: CM_Notify from "});
    for (const Refused& r : all) {
        SCOPED_TRACE(std::string(r.who->label) + ": " + r.script);
        int n = qvtest::countInFile(log(), r.logText);
        peers_.send(*r.who, r.script, &out);
        ASSERT_TRUE(qvtest::waitForLog(log(), r.logText, n + 1)) << qvtest::tailFile(log(), 20);
        EXPECT_FALSE(qvtest::fileContains(log(), "CM_NOTIFY: Received new central manager"));
    }
    // Still cm1: JobRemove (6) from cm2 is filtered.
    int filtered = qvtest::countInFile(log(), "Filter prevented transaction from executing.");
    // JobRemove serves as a probe for the current central manager: the schedd filters it from
    // anyone who is not, so a filtered request from cm2 shows that nothing has switched.
    peers_.send(cm2Peer, "code 6\neor\n", &out);
    EXPECT_TRUE(qvtest::waitForLog(log(), "Filter prevented transaction from executing.", filtered + 1));
    // A zero here makes the later wait for the first such line meaningful: the machine record can
    // reach cm2 only through the switch.
    EXPECT_EQ(qvtest::countInFile(peers_.cmLog("cm2"), "received SendQvMachine (19) from node1"), 0);

    ASSERT_EQ(peers_.send(master, "code 67\nstring cm2\neor\n", &out), 0) << out;
    ASSERT_TRUE(qvtest::waitForLog(log(), "CM_NOTIFY: Received new central manager cm2."))
        << qvtest::tailFile(log(), 20);
    // The machine record goes to cm2 at once (the interval is 60 s).
    EXPECT_TRUE(qvtest::waitForLog(peers_.cmLog("cm2"), "received SendQvMachine (19) from node1", 1,
                                   std::chrono::seconds(10)))
        << qvtest::tailFile(peers_.cmLog("cm2"));
    // A new job is announced to cm2.
    tree_.writeFile("jobs/j.cmd", "# @ job_name = n\n# @ class = small\n# @ executable = /bin/true\n# @ queue\n");
    qvtest::LaunchOptions o = cluster_.launch("qvsubmit", "submit.out");
    o.argv.push_back(tree_.sub("jobs/j.cmd"));
    EXPECT_EQ(qvtest::runProgram(o, std::chrono::seconds(30)), 0) << qvtest::readFile(tree_.sub("submit.out"));
    EXPECT_TRUE(qvtest::waitForLog(peers_.cmLog("cm2"), "received JobArrived (7) from node1"))
        << qvtest::tailFile(peers_.cmLog("cm2"));
    // JobRemove (6): refused from cm1, served from cm2 (a request without its step id gets -1).
    filtered = qvtest::countInFile(log(), "Filter prevented transaction from executing.");
    peers_.send(cm1Peer, "code 6\neor\n", &out);
    EXPECT_TRUE(qvtest::waitForLog(log(), "Filter prevented transaction from executing.", filtered + 1));
    // The answer -1 is a success for this check. It shows that cm2 got past the filter and that
    // the command itself ran, failing just for the step id left out.
    peers_.send(cm2Peer, "code 6\neor\nexpect-int -1\n", &out);
    EXPECT_TRUE(qvtest::waitForLog(log(), "REMOVE_STEP: Error receiving step id from CM."))
        << qvtest::tailFile(log(), 20);
    // 118 now follows cm2.
    EXPECT_EQ(peers_.send(cm2Peer, "code 118\neor\nexpect-int 1\n", &out), 0) << out;
}

// JobCheck: the right id and time, a time one second off, a job the schedd does not hold
// and a request cut after the id.
TEST_F(RunState, JobCheckConfirmsIdAndSubmissionTime)
{
    // The job is stored before the schedd starts, which then finds it in its spool as node1.1 with
    // the submission time known to the test.
    ASSERT_NO_FATAL_FAILURE(peers_.storeJob(1, 0, kSubmitted));
    std::string why;
    ASSERT_TRUE(cluster_.startNegotiator(&why)) << why;
    ASSERT_NO_FATAL_FAILURE(peers_.startSchedd());
    // The first two requests differ by one second, 1700000000 against 1700000001, so the time must
    // match exactly. All three failures answer -1; which of them occurred can be told from the log
    // text alone.
    struct Case {
        std::string request;
        int answer;
        const char* logText;
    } cases[] = {
        {"string node1.1\nint " + std::to_string(kSubmitted) + "\n", 0,
         "JobCheckCmd: found job with id=node1.1 submission time "},
        {"string node1.1\nint " + std::to_string(kSubmitted + 1) + "\n", -1,
         "JobCheckCmd: found wrong job with id=node1.1 submission time "},
        {"string node1.99\nint " + std::to_string(kSubmitted) + "\n", -1,
         "JobCheckCmd: Cannot find ScheddJob for job node1.99."},
        {"string node1.1\n", -1, "JobCheckCmd: Error receiving job submission time from API."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        int n = qvtest::countInFile(log(), c.logText);
        std::string out;
        EXPECT_EQ(peers_.send(root_, "code 72\n" + c.request + "eor\nexpect-int " + std::to_string(c.answer) + "\n", &out),
                  0)
            << out << qvtest::tailFile(log(), 20);
        EXPECT_TRUE(qvtest::waitForLog(log(), c.logText, n + 1)) << qvtest::tailFile(log(), 20);
    }
    // The wrong-time line shows the job's own time, not the one asked for.
    std::vector<std::string> wrong = qvtest::grepFile(log(), "JobCheckCmd: found wrong job");
    std::vector<std::string> right = qvtest::grepFile(log(), "JobCheckCmd: found job with id=node1.1");
    ASSERT_EQ(wrong.size(), 1u);
    ASSERT_EQ(right.size(), 1u);
    // Both lines are compared from "submission time" to their end. Had the failing case logged the
    // time it was asked for, one second later, the two ends would differ.
    EXPECT_EQ(wrong[0].substr(wrong[0].find("submission time")), right[0].substr(right[0].find("submission time")));
}

// Purge: an administrator purges the machines named; anyone else, parameters that do not
// name the caller, an unknown user id and undecodable parameters purge nothing.
TEST_F(RunState, PurgeByAnAdministratorOnly)
{
    // The master of node1 is not there: CMtimeout waits in node1's master queue.
    setLocal(local_ + "SCHEDD_INTERVAL = 2\nCENTRAL_MANAGER_TIMEOUT = 2\n");
    peers_.writeMachines();
    qvtest::ChildProcess cm1;
    ASSERT_TRUE(peers_.startCm(cm1, "cm1")) << cm1.describe();
    ASSERT_NO_FATAL_FAILURE(peers_.startSchedd());
    // Writes the output of "qvpeer mkelem" to a file in the tree and returns its path. The mode
    // 0644 lets the test user read the file when a request is sent under that account.
    auto fixture = [&](const std::string& name, const std::vector<std::string>& args) {
        std::string path = tree_.sub(name);
        qvtest::LaunchOptions o = cluster_.launch("qvpeer", name);
        o.argv.push_back("mkelem");
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        EXPECT_EQ(qvtest::runProgram(o), 0) << qvtest::readFile(path);
        chmod(path.c_str(), 0644);
        return path;
    };
    std::string out;
    qvtest::TestUser tu;
    // tu is filled only if a test user is available, so it must not be read unless haveTestUser is
    // true.
    bool haveTestUser = peers_.testUserAvailable() && qvtest::testUser(tu);
    struct Case {
        const char* label;
        std::vector<std::string> parms;   // empty: no element at all
        bool asTestUser;
        std::vector<std::string> logTexts;
    };
    std::vector<Case> cases = {
        {"no host", {"ctlparms", "--uid", "0", "--user", "root"}, false, {"PURGE: No host specified."}},
        {"unknown user id", {"ctlparms", "--uid", "987654", "--user", "root", "--words", "node2"}, false,
         {"PURGE: Invalid userid 987654 specified by qvctl."}},
        {"name of another user", {"ctlparms", "--uid", "0", "--user", "daemon", "--words", "node2"}, false,
         {"PURGE: Sender's daemon name does not match userid name root for id 0 on this system."}},
    };
    // The two entries carry the same parameters and differ in the sender. Root naming the user's
    // id fails the comparison of names; the user naming its own id passes it and is stopped at the
    // check for an administrator.
    if (haveTestUser) {
        std::string uid = std::to_string(tu.uid);
        cases.push_back({"another user's id", {"ctlparms", "--uid", uid, "--user", tu.name, "--words", "node2"},
                         false,
                         {"PURGE: Sender's root name does not match userid name " + tu.name + " for id " + uid +
                          " on this system."}});
        cases.push_back({"not an administrator", {"ctlparms", "--uid", uid, "--user", tu.name, "--words", "node2"},
                         true, {"PURGE: Only QV admin is permitted to issue control commands."}});
    }
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string f = fixture("parms" + std::to_string(++n) + ".elem", c.parms);
        std::vector<int> before;
        for (const std::string& t : c.logTexts)
            before.push_back(qvtest::countInFile(log(), t));
        Sender who = root_;
        who.asTestUser = c.asTestUser;
        // The reply is 1 for these requests as well as for the purge that works at the end, so it
        // does not tell a refusal from a success. The log texts do.
        EXPECT_EQ(peers_.send(who, "code 71\nelem-file " + f + "\neor\nexpect-int 1\n", &out), 0) << out;
        for (size_t i = 0; i < c.logTexts.size(); i++)
            EXPECT_TRUE(qvtest::waitForLog(log(), c.logTexts[i], before[i] + 1)) << qvtest::tailFile(log(), 20);
        // Looks at the whole log, which is why the purge that works has to come after all of these
        // cases.
        EXPECT_FALSE(qvtest::fileContains(log(), "PURGE: Purging machine"));
    }
    // Undecodable parameters: no reply.
    int n0 = qvtest::countInFile(log(), "PURGE: Cannot receive cmd parameters from qvctl.");
    // The connection must close without any reply, unlike the cases above, which were answered
    // with 1.
    EXPECT_EQ(peers_.send(root_, "code 71\neor\nexpect-eof\n", &out), 0) << out;
    EXPECT_TRUE(qvtest::waitForLog(log(), "PURGE: Cannot receive cmd parameters from qvctl.", n0 + 1));

    // cm1 goes silent: the schedd's CMtimeout waits in node1's master queue (no master).
    ASSERT_TRUE(cm1.sendSignal(SIGKILL));
    ASSERT_TRUE(qvtest::waitForLog(log(), "cmRecovery: CM \"cm1\" timed out after ", 1, std::chrono::seconds(40)))
        << qvtest::tailFile(log(), 20);
    // The unknown machine comes first to show that it does not end the purge: node2 and node1 must
    // still be handled, in the order given.
    std::string f = fixture("purge.elem", {"ctlparms", "--uid", "0", "--user", "root", "--words", "nosuch,node2,node1"});
    EXPECT_EQ(peers_.send(root_, "code 71\nelem-file " + f + "\neor\nexpect-int 1\n", &out), 0) << out;
    const char* lines[] = {"PURGE: Purging machine nosuch.", "PURGE: Machine nosuch not known. Purge complete.",
                           "PURGE: Purging machine node2.", "PURGE: All transactions to machine node2 are purged.",
                           "PURGE: Purging machine node1.", "PURGE: All transactions to machine node1 are purged."};
    // Checks the order by position among the "PURGE: " lines. Each text must stand behind the one
    // before it; the list is read again every time, but positions hold as the log only grows. A
    // text that is not found leaves at = -1, which is never greater than last, so that fails too.
    int last = -1;
    for (const char* l : lines) {
        SCOPED_TRACE(l);
        ASSERT_TRUE(qvtest::waitForLog(log(), l)) << qvtest::tailFile(log(), 20);
        std::vector<std::string> all = qvtest::grepFile(log(), "PURGE: ");
        int at = -1;
        for (size_t i = 0; i < all.size(); i++)
            if (all[i].find(l) != std::string::npos)
                at = static_cast<int>(i);
        EXPECT_GT(at, last);
        last = at;
    }
    // The one transaction is the message about the silent cm1 that was waiting for the master of
    // node1.
    EXPECT_TRUE(qvtest::waitForLog(log(), "of node1: 1 waiting transaction(s) cancelled."))
        << qvtest::tailFile(log(), 20);
}

}  // namespace
