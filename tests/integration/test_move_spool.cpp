// Spool moves over real sockets: node1's schedd is lost, node1 is fenced at the scheduling
// central manager and `qvpeer movespool` (qv_move_spool) hands node1's spool to the schedd of
// node2. m1 and m2 are simulated startds. Each job ends with one result line; a moved job
// leaves node1's spool, runs on under node2 and completes there.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "qvtest/api_listener.h"
#include "qvtest/dispatch_test.h"

namespace {

class MoveSpool : public qvtest::DispatchTest {
protected:
    std::string local() const override { return qvtest::DispatchTest::local() + "ACCT = A_ON\n"; }

    void adjust(qvtest::ClusterOptions& o) override
    {
        for (const char* d : {"node2/spool", "node2/log", "node2/execute", "node2/comm", "work"})
            o.extraDirs.push_back(d);
    }

    void writeMachines() override
    {
        tree_.writeFile("etc/admin",
                        "default:   type = machine\n           schedd_host = false\n"
                        "node1:     type = machine\n           central_manager = true\n"
                        "           schedd_host = true\n           address = " + addr(1) + "\n"
                        "m1:        type = machine\n           startd_runs_here = true\n"
                        "           class = small(1)\n           max_starters = 1\n           address = " + addr(2) + "\n"
                        "m2:        type = machine\n           startd_runs_here = true\n"
                        "           class = small(1)\n           max_starters = 1\n           address = " + addr(3) + "\n"
                        "node2:     type = machine\n           schedd_host = true\n           address = " + addr(4) + "\n"
                        "default:   type = class\nsmall:     type = class\n"
                        "default:   type = user\n           default_class = small\n");
        // A job command file above this size cannot be received at node2.
        tree_.writeFile("etc/node2.local", local() + "MAX_EXECUTABLE_SIZE = 1048576\n");
    }

    void startSchedd2()
    {
        qvtest::LaunchOptions o = cluster_.launch("Quorv_schedd", "schedd2.out");
        o.env["QUORV_HOSTNAME"] = "node2";
        ASSERT_TRUE(schedd2_.start(o)) << schedd2_.error();
        ASSERT_TRUE(qvtest::waitForLog(log2(), "init_wakeup_timers")) << qvtest::tailFile(log2(), 40);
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

    // Quorv_negotiator --fence / --unfence host: true on "reply 1".
    bool fence(const std::string& host, bool on = true)
    {
        qvtest::LaunchOptions o = cluster_.launch("Quorv_negotiator", "work/fence.out");
        o.argv.insert(o.argv.end(), {on ? "--fence" : "--unfence", host});
        std::string err;
        int rc = qvtest::runProgram(o, std::chrono::seconds(30), &err);
        std::string out = qvtest::readFile(tree_.sub("work/fence.out"));
        EXPECT_EQ(rc, 0) << out << err;
        return out.find("reply 1\n") != std::string::npos;
    }

    // qvpeer movespool of node1's spool to node2: its exit status, standard output in *out and
    // standard error in *err.
    int move(std::string* out, std::string* err = nullptr)
    {
        std::string name = "work/move" + std::to_string(++moves_) + ".out";
        qvtest::LaunchOptions o = cluster_.launch("qvpeer", name);
        o.argv.insert(o.argv.end(), {"movespool", "--spool", cluster_.spool(), "--to", "node2"});
        std::string e;
        int rc = qvtest::runProgram(o, std::chrono::seconds(120), &e);
        *out = qvtest::readFile(tree_.sub(name));
        if (err != nullptr)
            *err = e;
        return rc;
    }

    // Job node1.<key> with one step per state straight into node1's spool (each step on
    // machines, when given).
    void spoolJob(int key, const std::string& states, const std::string& machines = "")
    {
        qvtest::LaunchOptions o = cluster_.launch("qvpeer", "work/spool-job.out");
        o.argv.insert(o.argv.end(), {"spool-job", "--spool", cluster_.spool(), "--key", std::to_string(key), "--host",
                                     "node1", "--owner", qvtest::LocalCluster::currentUser(), "--states", states,
                                     "--list-executables"});
        if (!machines.empty())
            o.argv.insert(o.argv.end(), {"--machines", machines});
        std::string err;
        ASSERT_EQ(qvtest::runProgram(o, std::chrono::seconds(20), &err), 0) << err;
    }

    // The job files ("job<number>...") of a spool.
    static std::vector<std::string> jobFiles(const std::string& dir)
    {
        std::vector<std::string> out;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name).compare(0, 3, "job") == 0 &&
                    std::string(e->d_name).compare(0, 9, "job_queue") != 0)
                    out.push_back(e->d_name);
            closedir(d);
        }
        return out;
    }

    std::string qvq2()
    {
        qvtest::LaunchOptions o = cluster_.launch("qvq", "work/qvq2.out");
        o.argv.insert(o.argv.end(), {"-h", "node2"});
        std::string err;
        qvtest::runProgram(o, std::chrono::seconds(30), &err);
        return qvtest::readFile(tree_.sub("work/qvq2.out")) + err;
    }

    // As the administrator, a run-state command (45 drain, 46 resume) to node2's schedd.
    void runState2(int code)
    {
        std::string file = tree_.writeFile("work/state.txt", "code " + std::to_string(code) + "\neor\n", 0644);
        qvtest::LaunchOptions o = cluster_.launch("qvpeer", "work/state.out");
        o.argv.insert(o.argv.end(), {"--kind", "1", "--name", "node1", "--bind", addr(1), "--to", "node2", "--connect",
                                     addr(4) + ":" + std::to_string(cluster_.streamPort()), file});
        std::string err;
        ASSERT_EQ(qvtest::runProgram(o, std::chrono::seconds(30), &err), 0) << err;
    }

    static std::string success(const std::string& job)
    {
        return job + " 0 The records for job " + job + " were successfully transferred.\n";
    }

    std::string log2() const { return cluster_.sub("node2/log/ScheddLog"); }
    std::string startdLog(const std::string& m) const { return cluster_.sub(m + "/log/StartdLog"); }
    std::string all()
    {
        return logs() + "--- node2\n" + qvtest::tailFile(log2(), 60) + "--- m1\n" +
               qvtest::tailFile(startdLog("m1"), 20) + "--- m2\n" + qvtest::tailFile(startdLog("m2"), 20);
    }

    void moveInteractive(bool launcherAlive);

    qvtest::ChildProcess schedd2_;
    int moves_ = 0;
};

// Refusals leave the jobs in node1's spool and nothing at node2; then the move goes through
// (the central manager knows neither job: one ResetCM from node2, after the last job); an id
// node2 manages already and a job command file that cannot be read are refused one by one.
TEST_F(MoveSpool, RefusalsKeepTheJobsThenTheMoveEmptiesTheOldSpool)
{
    ASSERT_NO_FATAL_FAILURE(spoolJob(1, "0"));
    ASSERT_NO_FATAL_FAILURE(spoolJob(2, "0"));
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    ASSERT_NO_FATAL_FAILURE(startSchedd2());
    const std::vector<std::string> before = jobFiles(cluster_.spool());
    ASSERT_EQ(before.size(), 4u);   // a job command file and an executable each

    struct Case {
        const char* label;
        bool fence1, fence2, drain2;
        const char* text;   // the result line of node1.1, after "node1.1 "
    };
    const Case cases[] = {
        {"node1 not fenced", false, false, false, "-44 qvmovespool: 2512-730 The Quorv_schedd on host node1 is not fenced."},
        {"node2 fenced", true, true, false, "-1 qvmovespool: 2512-732 The Quorv_schedd on host node2 is fenced."},
        {"node2 drained", true, false, true,
         "-38 qvmovespool: 2512-726 The Quorv_schedd on host node2 is in the drained state."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(fence("node1", c.fence1));
        ASSERT_TRUE(fence("node2", c.fence2));
        if (c.drain2) {
            ASSERT_NO_FATAL_FAILURE(runState2(45));
        }
        std::string out;
        EXPECT_EQ(move(&out), 1) << out << all();
        EXPECT_NE(out.find(std::string("node1.1 ") + c.text + "\n"), std::string::npos) << out;
        EXPECT_NE(out.find("node1.2 -"), std::string::npos) << out;
        EXPECT_EQ(jobFiles(cluster_.spool()), before);
        EXPECT_TRUE(jobFiles(cluster_.sub("node2/spool")).empty());
        EXPECT_EQ(qvq2().find("node1.1"), std::string::npos);
        if (c.drain2) {
            ASSERT_NO_FATAL_FAILURE(runState2(46));
        }
    }
    // The schedd's own resets at its start are not the move's.
    const int resets = qvtest::countInFile(cmLog(), "received ResetCM (22) from node2");

    std::string out;
    ASSERT_EQ(move(&out), 0) << out << all();
    EXPECT_NE(out.find(success("node1.1")), std::string::npos) << out;
    EXPECT_NE(out.find(success("node1.2")), std::string::npos) << out;
    EXPECT_TRUE(jobFiles(cluster_.spool()).empty());
    std::string q = qvq2();
    EXPECT_NE(q.find("node1.1.0"), std::string::npos) << q;
    EXPECT_NE(q.find("node1.2.0"), std::string::npos) << q;
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "received ResetCM (22) from node2", resets + 1)) << all();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(qvtest::countInFile(cmLog(), "received ResetCM (22) from node2"), resets + 1) << all();
    EXPECT_GT(lineOf(cmLog(), "received ResetCM (22) from node2", resets + 1),
              lineOf(cmLog(), "job node1.2 from node1 to node2: reply 2."));
    const std::vector<std::string> moved = jobFiles(cluster_.sub("node2/spool"));
    EXPECT_EQ(moved.size(), 4u);

    // node1.1 again: node2 manages that id and keeps its job; node1.3's job command file is
    // too large for node2: its files at node2 are gone again.
    ASSERT_NO_FATAL_FAILURE(spoolJob(1, "0"));
    ASSERT_NO_FATAL_FAILURE(spoolJob(3, "0"));
    ASSERT_TRUE(qvtest::writeFile(cluster_.spool() + "/job000003.jcf", "# @ queue\n" + std::string(2000000, '#') + "\n",
                                  0644));
    ASSERT_EQ(move(&out), 1) << out << all();
    EXPECT_NE(out.find("node1.1 -1 qvmovespool: 2512-731 The Quorv_schedd on host node2 is already managing a job "
                       "that has the same job identifier as job node1.1.\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("node1.3 -6 qvmovespool: 2512-728 "), std::string::npos) << out;
    EXPECT_EQ(jobFiles(cluster_.sub("node2/spool")), moved);
    q = qvq2();
    EXPECT_NE(q.find("node1.1.0"), std::string::npos) << q;
    EXPECT_EQ(q.find("node1.3.0"), std::string::npos) << q;
}

// Only an administrator (uid 0 or a QUORV_ADMIN user) may move a spool: the first record of
// anyone else is answered -1 and nothing more is read.
TEST_F(MoveSpool, ANonAdministratorIsRefusedAtTheFirstRecord)
{
    QV_SKIP_UNLESS_TEST_USER();
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    ASSERT_NO_FATAL_FAILURE(startSchedd2());
    std::string file = tree_.writeFile("work/req.txt", "code 156\nint 1\nint 40000\nstring node1\neor\nexpect-int -1\n",
                                       0644);
    qvtest::LaunchOptions o = cluster_.launch("qvpeer", "work/req.out");
    o.asTestUser = true;
    o.argv.insert(o.argv.end(), {"--kind", "1", "--name", "node1", "--bind", addr(1), "--to", "node2", "--connect",
                                 addr(4) + ":" + std::to_string(cluster_.streamPort()), file});
    std::string err;
    EXPECT_EQ(qvtest::runProgram(o, std::chrono::seconds(30), &err), 0) << err << qvtest::readFile(tree_.sub("work/req.out"));
    EXPECT_TRUE(qvtest::waitForLog(log2(), "refused: only an administrator may move a spool.")) << all();
}

// qvmovespool run in node1's spool with -h alone (and -q, which silences nothing): the
// directory and the target first, the refused job by its id, then the end of the transfer;
// the moved job shows under node2 and is gone from node1's spool.
TEST_F(MoveSpool, TheCommandMovesTheSpoolOfItsCurrentDirectory)
{
    ASSERT_NO_FATAL_FAILURE(spoolJob(1, "0"));
    ASSERT_NO_FATAL_FAILURE(spoolJob(2, "0"));
    // node2 cannot receive node1.2's job command file.
    ASSERT_TRUE(qvtest::writeFile(cluster_.spool() + "/job000002.jcf", "# @ queue\n" + std::string(2000000, '#') + "\n",
                                  0644));
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    ASSERT_NO_FATAL_FAILURE(startSchedd2());
    ASSERT_TRUE(fence("node1"));
    qvtest::LaunchOptions o = cluster_.launch("qvmovespool", "work/cmd.out");
    o.stderrPath = tree_.sub("work/cmd.err");
    o.cwd = cluster_.spool();
    o.argv.insert(o.argv.end(), {"-q", "-h", "node2"});
    std::string err;
    ASSERT_EQ(qvtest::runProgram(o, std::chrono::seconds(120), &err), 0) << err << all();
    const std::string out = qvtest::readFile(tree_.sub("work/cmd.out"));
    const std::string errors = qvtest::readFile(tree_.sub("work/cmd.err"));
    EXPECT_EQ(out.find("The job spool records in " + cluster_.spool() + " are being moved to node2.\n"), 0u) << out;
    EXPECT_NE(errors.find("2512-728"), std::string::npos) << errors;
    EXPECT_NE(errors.find("The records for job node1.2 were not transferred.\n"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("The records for job node1.1 were not transferred."), std::string::npos) << errors;
    EXPECT_NE(out.find("The records for job node1.1 were successfully transferred."), std::string::npos) << out;
    const std::string done = "The transfer is complete.\n";
    EXPECT_EQ(out.rfind(done), out.size() - done.size()) << out;
    EXPECT_LT(out.find("were successfully transferred."), out.rfind(done)) << out;
    std::string q = qvq2();
    EXPECT_NE(q.find("node1.1.0"), std::string::npos) << q;
    EXPECT_EQ(q.find("node1.2.0"), std::string::npos) << q;
    struct stat st;
    EXPECT_NE(stat((cluster_.spool() + "/job000001.jcf").c_str(), &st), 0);
    EXPECT_EQ(stat((cluster_.spool() + "/job000002.jcf").c_str(), &st), 0);
}

// A running two-machine step and an idle job: while node1's schedd holds its spool nothing
// is sent; after its loss and the fence both move, the startds take node2 (m1 at level 159
// without the dispatch time), and the steps complete under node2.
TEST_F(MoveSpool, RunningAndIdleJobsMoveAndCompleteUnderTheNewSchedd)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    ASSERT_NO_FATAL_FAILURE(startSchedd2());
    const std::string scenario = "node1.1.* : setup 0.1; running 0; confirmed 0; complete 30 0\n";
    ASSERT_NO_FATAL_FAILURE(startSim(startd1_, "m1", scenario, 159));
    ASSERT_NO_FATAL_FAILURE(startSim(startd2_, "m2", scenario));
    std::string running = submit("# @ job_type = parallel\n# @ node = 2\n");
    ASSERT_EQ(running, "node1.1");
    ASSERT_TRUE(qvtest::waitForLog(log(), "QV: Step node1.1.0: state change PENDING(old)->STARTING(cur)->RUNNING(new)"))
        << all();
    ASSERT_EQ(submit(), "node1.2");

    std::string out, err;
    EXPECT_EQ(move(&out, &err), 2) << out << err;
    EXPECT_NE((out + err).find("cannot be opened"), std::string::npos) << out << err;
    EXPECT_FALSE(qvtest::fileContains(log2(), "(MOVE_SPOOL_JOBS)")) << all();

    std::string why;
    ASSERT_TRUE(cluster_.killSchedd(&why)) << why;
    ASSERT_TRUE(fence("node1"));
    ASSERT_EQ(move(&out), 0) << out << all();
    EXPECT_NE(out.find(success("node1.1")), std::string::npos) << out;
    EXPECT_NE(out.find(success("node1.2")), std::string::npos) << out;
    std::string q = qvq2();
    EXPECT_NE(q.find("node1.1.0"), std::string::npos) << q;
    EXPECT_NE(q.find("node1.2.0"), std::string::npos) << q;
    EXPECT_TRUE(qvtest::fileContains(startdLog("m1"),
                                     "received MoveSpoolJobsCmd (156) for step node1.1.0 from node2: host node2: reply 1."))
        << all();
    EXPECT_TRUE(qvtest::fileContains(startdLog("m2"),
                                     "received MoveSpoolJobsCmd (156) for step node1.1.0 from node2: host node2 dispatched "))
        << all();
    EXPECT_TRUE(jobFiles(cluster_.spool()).empty());

    for (const char* step : {"node1.1.0", "node1.2.0"})
        EXPECT_TRUE(qvtest::waitForLog(cmLog(), std::string("(10) from node2 for step ") + step, 1,
                                       std::chrono::seconds(90)))
            << all();
    // node2 writes the history of the ended job.
    struct stat st;
    bool written = false;
    for (int i = 0; i < 300 && !written; i++) {
        written = stat(cluster_.sub("node2/spool/history").c_str(), &st) == 0 && st.st_size > 0;
        if (!written)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(written) << all();
}

// A startd that does not know the step (answer 2) and one that is stopped (tried until the
// retries are used up):
// the running step is forced idle and placed again; the job's success record still comes
// exactly once.
TEST_F(MoveSpool, AStartdThatDoesNotKnowTheStepHasItForcedIdle)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    ASSERT_NO_FATAL_FAILURE(startSchedd2());
    ASSERT_NO_FATAL_FAILURE(startSim(startd1_, "m1", "* : setup 0.1; running 0; confirmed 0; on 156 unknown\n"));
    ASSERT_NO_FATAL_FAILURE(startSim(startd2_, "m2", "* : setup 0.1; running 0; confirmed 0\n"));
    ASSERT_EQ(submit("# @ job_type = parallel\n# @ node = 2\n"), "node1.1");
    ASSERT_TRUE(qvtest::waitForLog(log(), "QV: Step node1.1.0: state change PENDING(old)->STARTING(cur)->RUNNING(new)")) << all();
    std::string why, out;
    ASSERT_TRUE(cluster_.killSchedd(&why)) << why;
    ASSERT_TRUE(startd2_.stop());
    ASSERT_TRUE(fence("node1"));
    ASSERT_EQ(move(&out), 0) << out << all();
    EXPECT_NE(out.find(success("node1.1")), std::string::npos) << out;
    EXPECT_TRUE(qvtest::fileContains(log2(), "(MOVE_SPOOL_JOBS) virtual void MoveSpoolJobsStartdOutboundTransaction::"
                                             "do_command(): Quorv_Schedd failed to contact the Startd on host m2."))
        << all();
    EXPECT_TRUE(qvtest::waitForLog(log2(), "The Startd on host m1 did not find the step node1.1.0. Calling recovery "
                                           "function."))
        << all();
    // The step is forced idle once, by whichever of the two startds' answers is handled first.
    EXPECT_TRUE(qvtest::waitForLog(log2(), "The Schedd daemon forced this job into reject state due to an internal "
                                           "communication error, attempting to communicate with startd on m"))
        << all();
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "sent JobStart (3) for step node1.1.0 to", 2)) << all();
    EXPECT_EQ(qvtest::countInFile(log2(), "were successfully transferred."), 1) << all();
}

// A step that is Pending on m1 at the move and that m1 does not know (answer 2) is rejected
// rather than forced idle; the job still gets its one success record.
TEST_F(MoveSpool, APendingStepTheStartdDoesNotKnowIsRejected)
{
    ASSERT_NO_FATAL_FAILURE(spoolJob(1, "1", "m1"));
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    ASSERT_NO_FATAL_FAILURE(startSchedd2());
    ASSERT_NO_FATAL_FAILURE(startSim(startd1_, "m1", "* : setup 0.1; running 0; confirmed 0; on 156 unknown\n"));
    ASSERT_TRUE(fence("node1"));
    std::string out;
    ASSERT_EQ(move(&out), 0) << out << all();
    EXPECT_NE(out.find(success("node1.1")), std::string::npos) << out;
    EXPECT_TRUE(qvtest::fileContains(startdLog("m1"),
                                     "received MoveSpoolJobsCmd (156) for step node1.1.0 from node2: host node2"))
        << all();
    EXPECT_TRUE(qvtest::waitForLog(log2(), "The Schedd daemon forced this step into reject state. The update of "
                                           "schedd_host for step node1.1.0 on m1 failed."))
        << all();
    EXPECT_FALSE(qvtest::fileContains(log2(), "due to an internal communication error")) << all();
    EXPECT_EQ(qvtest::countInFile(log2(), "were successfully transferred."), 1) << all();
}

// An interactive job running on m1 moves with its launcher (qvapilisten) listening or gone.
void MoveSpool::moveInteractive(bool launcherAlive)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    ASSERT_NO_FATAL_FAILURE(startSchedd2());
    ASSERT_NO_FATAL_FAILURE(startSim(startd1_, "m1", "* : setup 0.1; running 0; confirmed 0; complete 30 0\n"));
    qvtest::ChildProcess launcher;
    ASSERT_NO_FATAL_FAILURE(qvtest::startApiListener(cluster_, launcher, true));
    auto api = [&]() { return qvtest::apiListenerOutput(cluster_); };
    ASSERT_TRUE(qvtest::waitFor([&] { return api().find("EVENT node1.1 node1.1.0 RUNNING\n") != std::string::npos; }))
        << api() << all();
    std::string why, out;
    ASSERT_TRUE(cluster_.killSchedd(&why)) << why;
    if (!launcherAlive) {
        ASSERT_TRUE(launcher.stop());
    }
    ASSERT_TRUE(fence("node1"));
    ASSERT_EQ(move(&out), 0) << out << all();
    EXPECT_NE(out.find(success("node1.1")), std::string::npos) << out;
    if (launcherAlive) {
        EXPECT_TRUE(qvtest::waitFor([&] { return api().find("EVENT node1.1 MOVED node2\n") != std::string::npos; }))
            << api() << all();
        // Its CompleteJob goes to node2 once the step has ended.
        EXPECT_TRUE(qvtest::waitFor([&] { return api().find("qvapilisten: CompleteJob reply 0.\n") != std::string::npos; },
                                    std::chrono::seconds(90)))
            << api() << all();
    } else {
        EXPECT_TRUE(qvtest::waitForLog(log2(), "(MOVE_SPOOL_JOBS): Job node1.1 tried to send schedd host update to TRL "
                                               "process 4 times. Forcing interactive job to complete."))
            << all();
        EXPECT_TRUE(qvtest::waitFor([&] { return qvq2().find("node1.1.0") == std::string::npos; },
                                    std::chrono::seconds(40)))
            << qvq2() << all();
    }
}

TEST_F(MoveSpool, TheLauncherOfAnInteractiveJobLearnsTheNewSchedd)
{
    moveInteractive(true);
}

TEST_F(MoveSpool, AnInteractiveJobWhoseLauncherIsGoneIsCompleted)
{
    moveInteractive(false);
}

// The central manager does not answer: the update is sent four times, then taken as not
// recognised: the startds are told all the same and the job's success record comes.
TEST_F(MoveSpool, ACentralManagerThatDoesNotAnswerCountsAsNotRecognised)
{
    ASSERT_NO_FATAL_FAILURE(spoolJob(1, "0"));
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    ASSERT_NO_FATAL_FAILURE(startSchedd2());
    ASSERT_TRUE(fence("node1"));
    ASSERT_TRUE(cm_.stop());
    std::string out;
    ASSERT_EQ(move(&out), 0) << out << all();
    EXPECT_NE(out.find(success("node1.1")), std::string::npos) << out;
    EXPECT_TRUE(qvtest::fileContains(
        log2(), "(MOVE_SPOOL_JOBS): Failed to connect to Central Manager during the transfer of job node1.1."))
        << all();
    EXPECT_TRUE(qvtest::fileContains(log2(), "(MOVE_SPOOL_JOBS) virtual _reinit_rc "
                                             "MoveSpoolJobsCMOutboundTransaction::reInit(int): Setting sendResetCM."))
        << all();
    EXPECT_TRUE(qvtest::fileContains(log2(), "Processed last job now calling resetCM.")) << all();
}

}  // namespace
