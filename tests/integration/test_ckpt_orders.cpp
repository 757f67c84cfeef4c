// Checkpoint orders at the schedd: a user's order (qvpeer as qvtest) for its running step, the
// order through a simulated startd, the progress back to the central manager and to the
// command waiting on its port (qvpeer listening there), the refusals, an order that cannot
// reach its startd, and the order through the real startd and starter.
#include <signal.h>
#include <sys/stat.h>

#include "qvtest/api_listener.h"
#include "qvtest/real_startd.h"
#include "qvtest/step_road_test.h"
#include "qvtest/text_counts.h"

namespace {

using qvtest::ChildProcess;
using qvtest::LaunchOptions;

const char kRunLong[] = "*: setup 0.2; running 0; confirmed 0; complete 120 0";

// The command that waits on a port of node1 for the outcome, and the orders sent as qvtest.
class CkptOrders : public qvtest::StepRoadTest {
protected:
    void SetUp() override
    {
        QV_SKIP_UNLESS_TEST_USER();
        StepRoadTest::SetUp();
    }

    // Listens on a new port of node1 for one CkptUpdate (93); the port.
    int listen(ChildProcess& p)
    {
        int port = qvtest::freePort(addr(1));
        std::string script = tree_.writeFile("listen" + std::to_string(++listeners_) + ".txt",
                                             "code 93\nread-elem\nint 1\neor\n", 0644);
        LaunchOptions o = cluster_.launch("qvpeer", "listen" + std::to_string(listeners_) + ".out");
        o.argv.insert(o.argv.end(),
                      {"--kind", "8", "--name", "node1", "--listen", addr(1) + ":" + std::to_string(port), script});
        EXPECT_TRUE(p.start(o)) << p.error();
        return port;
    }
    std::string heard() const { return qvtest::readFile(tree_.sub("listen" + std::to_string(listeners_) + ".out")); }
    // The waiting command's line once it got its update.
    std::string waitHeard(ChildProcess& p)
    {
        EXPECT_TRUE(p.wait()) << heard() << all();
        return heard();
    }

    // Sends the order from qvtest (kind 1) and expects the schedd's 1.
    void order(const std::string& step, int type, int port, const std::string& user = "qvtest", int kind = 1,
               bool asTestUser = true, int origin = 0)
    {
        std::string file = tree_.sub("order" + std::to_string(++orders_) + ".elem");
        LaunchOptions mk = cluster_.launch("qvpeer", "order" + std::to_string(orders_) + ".elem");
        mk.argv.insert(mk.argv.end(), {"mkckpt", "order", "--type", std::to_string(type), "--step", step, "--user",
                                       user, "--port", std::to_string(port), "--origin", std::to_string(origin)});
        ASSERT_EQ(qvtest::runProgram(mk), 0);
        std::string script =
            tree_.writeFile("o" + std::to_string(orders_) + ".txt", "code 94\nelem-file " + file + "\neor\nexpect-int 1\n", 0644);
        LaunchOptions o = cluster_.launch("qvpeer", "o" + std::to_string(orders_) + ".out");
        o.asTestUser = asTestUser;
        o.argv.insert(o.argv.end(), {"--kind", std::to_string(kind), "--name", "node1", "--bind", addr(1), "--to",
                                     "node1", "--connect",
                                     cluster_.address() + ":" + std::to_string(cluster_.streamPort()), script});
        std::string err;
        EXPECT_EQ(qvtest::runProgram(o, std::chrono::seconds(40), &err), 0)
            << err << qvtest::readFile(tree_.sub("o" + std::to_string(orders_) + ".out"));
    }

    // A running step of qvtest on a simulated startd; its id.
    std::string runningStep(const std::string& extra = "")
    {
        std::string job = submit("# @ initialdir = /tmp\n" + extra, "/bin/true", true);
        std::string step = job + ".0";
        EXPECT_TRUE(change(step, "PENDING(old)->STARTING(cur)->RUNNING(new)")) << all();
        return step;
    }

    int cmUpdates(const std::string& step)
    {
        return qvtest::countText(qvtest::readFile(cmLog()), "received CkptUpdate (93) for step " + step + " event ");
    }

    int listeners_ = 0;
    int orders_ = 0;
};

// Type 1 for qvtest's running step: accepted, queued to m1, two updates at the central
// manager, the end at the waiting port; the step runs on.
TEST_F(CkptOrders, CheckpointReachesTheWaitingCommand)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    startSim(startd1_, "m1", std::string(kRunLong) + "; ckpt 0.5\n");
    std::string step = runningStep("# @ checkpoint = yes\n");
    ChildProcess waiting;
    int port = listen(waiting);
    order(step, 1, port);
    EXPECT_TRUE(qvtest::waitForLog(log(), step + " Queuing checkpoint order to Startd on machine m1.")) << all();
    EXPECT_TRUE(qvtest::waitForLog(startdLog("m1"), "received CkptOrder (94) for step " + step + " from node1: type 1"))
        << all();
    std::string got = waitHeard(waiting);
    EXPECT_NE(got.find("ckpt-event step " + step + " kind 3 rc 0 "), std::string::npos) << got;
    EXPECT_TRUE(qvtest::waitFor([&] { return cmUpdates(step) == 2; })) << qvtest::tailFile(cmLog(), 20);
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "for step " + step + " event CKPT_START.")) << all();
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "for step " + step + " event CKPT_END.")) << all();
    EXPECT_NE(qvqLine(step).find("RUNNING"), std::string::npos) << qvq();
}

// Each refusal reaches the waiting command as a start failure (event 4) with its text; the
// step's checkpoint fields stay as they were.
TEST_F(CkptOrders, RefusalsReachTheWaitingCommand)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    startSim(startd1_, "m1", std::string(kRunLong) + "; ckpt-silent\n");
    startSim(startd2_, "m2", std::string(kRunLong) + "; ckpt-silent\n");
    std::string off = runningStep("# @ checkpoint = no\n");
    std::string on = runningStep("# @ checkpoint = yes\n");
    std::string idle = submit("# @ initialdir = /tmp\n", "/bin/true", true) + ".0";
    std::string cosched =
        submit("# @ initialdir = /tmp\n# @ checkpoint = no\n# @ coschedule = yes\n", "/bin/true", true) + ".0";
    // The first order for "on" is taken and never answered (ckpt-silent).
    order(on, 1, -1);
    ASSERT_TRUE(qvtest::waitForLog(log(), on + " Queuing checkpoint order to Startd")) << all();
    struct Case {
        std::string step;
        int type;
        std::string user;
        std::string text;
        std::string absent;   // a text the answer must not hold
    } cases[] = {
        {"node1.77.0", 1, "qvtest", "Quorv_schedd: Request to checkpoint job step node1.77.0 is ignored, job step not found."},
        {on, 1, "qvtest", "Quorv_schedd: Request to checkpoint job step " + on +
                              " is ignored, a checkpoint is pending or already in progress."},
        {off, 1, "qvtest", "Quorv_schedd: Request to checkpoint job step " + off +
                               " is ignored because checkpointing is not enabled for the job step."},
        {idle, 1, "qvtest", "Quorv_schedd: Request to checkpoint job step " + idle +
                                " is ignored because the job step is not running, current state = IDLE"},
        {idle, 2, "qvtest2", "Quorv_schedd: User qvtest2 is not authorized to checkpoint the job."},
        // Checkpoint and hold of a coscheduled step: only the coschedule text, though
        // checkpointing is off too and the step does not run.
        {cosched, 3, "qvtest", "Quorv_schedd: Request to checkpoint job step " + cosched +
                                   " is ignored because the checkpoint and hold option is not allowed for a "
                                   "coschedule step.",
         "checkpointing is not enabled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ChildProcess waiting;
        int port = listen(waiting);
        order(c.step, c.type, port, c.user);
        std::string got = waitHeard(waiting);
        EXPECT_NE(got.find("ckpt-event step " + c.step + " kind 4 "), std::string::npos) << got;
        EXPECT_NE(got.find(c.text), std::string::npos) << got;
        if (!c.absent.empty()) {
            EXPECT_EQ(got.find(c.absent), std::string::npos) << got;
            EXPECT_EQ(got.find("is not running"), std::string::npos) << got;
        }
    }
    // Only the first order went to a startd.
    std::string all1 = qvtest::readFile(startdLog("m1")) + qvtest::readFile(startdLog("m2"));
    EXPECT_EQ(qvtest::countText(all1, "received CkptOrder (94)"), 1) << all1;
    EXPECT_EQ(cmUpdates(on), 0);
    // An abort for a step that is not there answers nothing at all.
    ChildProcess none;
    int port = listen(none);
    order("node1.77.0", 6, port);
    EXPECT_TRUE(qvtest::waitForLog(log(), "Checkpoint order (CKPT_ABORT): Step node1.77.0 not found.")) << all();
    EXPECT_FALSE(none.wait(std::chrono::milliseconds(1500))) << heard();
    none.stop();
}

// The startd of the step's machine is gone: the order is tried four times, then the waiting
// command hears that it could not be sent; the step's fields are cleared.
TEST_F(CkptOrders, StartdThatCannotBeReached)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    startSim(startd1_, "m1", std::string(kRunLong) + "\n");
    std::string step = runningStep("# @ checkpoint = yes\n");
    ASSERT_TRUE(startd1_.sendSignal(SIGKILL));
    startd1_.wait();
    ChildProcess waiting;
    int port = listen(waiting);
    order(step, 1, port);
    std::string got = waitHeard(waiting);
    EXPECT_NE(got.find("ckpt-event step " + step + " kind 4 "), std::string::npos) << got;
    EXPECT_NE(got.find("Quorv_schedd: Request to checkpoint job step " + step +
                       " failed because the checkpoint order cannot be sent to the Startd on node m1."),
              std::string::npos)
        << got;
    EXPECT_EQ(qvtest::countText(qvtest::readFile(log()), step + " Checkpoint order to the Startd on m1 failed (attempt "), 4)
        << all();
}

// A start failure of a checkpoint that never started: its text at the waiting port, nothing
// at the central manager.
TEST_F(CkptOrders, StartFailureWithoutStart)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    startSim(startd1_, "m1", std::string(kRunLong) + "; ckpt-startfail no room for the checkpoint file\n");
    std::string step = runningStep("# @ checkpoint = yes\n");
    ChildProcess waiting;
    int port = listen(waiting);
    order(step, 1, port);
    std::string got = waitHeard(waiting);
    EXPECT_NE(got.find("ckpt-event step " + step + " kind 4 "), std::string::npos) << got;
    EXPECT_NE(got.find("no room for the checkpoint file"), std::string::npos) << got;
    EXPECT_EQ(cmUpdates(step), 0) << qvtest::tailFile(cmLog(), 20);
}

// A step that ends while a command waits for its checkpoint: the command hears so.
TEST_F(CkptOrders, StepEndsBeforeItsCheckpoint)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    startSim(startd1_, "m1", "*: setup 0.2; running 0; confirmed 0; complete 2 0; ckpt-silent\n");
    std::string step = runningStep("# @ checkpoint = yes\n");
    ChildProcess waiting;
    int port = listen(waiting);
    order(step, 1, port);
    std::string got = waitHeard(waiting);
    EXPECT_NE(got.find("ckpt-event step " + step + " kind 4 "), std::string::npos) << got;
    EXPECT_NE(got.find("Quorv_schedd: Step " + step + " terminated before checkpoint status could be determined."),
              std::string::npos)
        << got;
}

// Checkpoint and hold: after the checkpoint the step leaves its machine and stays on user
// hold, also after the schedd was killed and started again.
TEST_F(CkptOrders, CheckpointAndHoldSurvivesARestart)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    startSim(startd1_, "m1", std::string(kRunLong) + "; ckpt 0.3\n");
    std::string step = runningStep("# @ checkpoint = yes\n");
    ChildProcess waiting;
    int port = listen(waiting);
    order(step, 3, port);
    std::string got = waitHeard(waiting);
    EXPECT_NE(got.find("ckpt-event step " + step + " kind 3 rc 0 "), std::string::npos) << got;
    // The schedd counts it held (its report to the central manager).
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "steps 1: idle 1, pending 0, starting 0, running 0, remove pending 0, held 1,"))
        << qvq() << all();
    std::string why;
    ASSERT_TRUE(cluster_.killSchedd(&why)) << why;
    size_t before = qvtest::readFile(cmLog()).size();
    ASSERT_TRUE(cluster_.restartSchedd(&why)) << why;
    EXPECT_TRUE(qvtest::waitFor([&] {
        return qvtest::readFile(cmLog()).find("steps 1: idle 1, pending 0, starting 0, running 0, remove pending 0, held 1,",
                                              before) != std::string::npos;
    })) << all();
}

// Checkpoint and cancel of an interactive step: the cancel note in the step's messages, then
// the step is removed.
TEST_F(CkptOrders, CancelNoteOfAnInteractiveStep)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    startSim(startd1_, "m1", std::string(kRunLong) + "; ckpt 0.3\n");
    ChildProcess api;
    qvtest::startApiListener(cluster_, api, false, "# @ checkpoint = yes\n");
    ASSERT_TRUE(qvtest::waitFor([&] { return !qvtest::apiListenerJob(cluster_).empty(); }))
        << qvtest::apiListenerOutput(cluster_);
    std::string step = qvtest::apiListenerJob(cluster_) + ".0";
    ASSERT_TRUE(qvtest::waitForLog(log(), "QV: Step " + step + ": state change IDLE(old)->PENDING(cur)->RUNNING(new)"))
        << all();
    order(step, 2, -1, qvtest::LocalCluster::currentUser(), 1, false);
    EXPECT_TRUE(stored("The job step was cancelled by " + qvtest::LocalCluster::currentUser() + " at: ")) << all();
    EXPECT_TRUE(qvtest::waitForLog(log(), "QV: Step " + step + ": state change RUNNING(old)->")) << all();
    EXPECT_TRUE(qvtest::waitForLog(log(), "->REMOVED(new)")) << all();
}

// The central manager's checkpoint before a vacate (type 5, origin 3) of a batch step of the
// zobr method: checkpointed, vacated, placed again and started from its checkpoint.
class CkptOrdersZobr : public CkptOrders {
protected:
    std::string local() const override { return CkptOrders::local() + "FENWARP_ENABLEMENT = true\n"; }
};

TEST_F(CkptOrdersZobr, VacateOrderOfTheCentralManagerRestartsTheStep)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    startSim(startd1_, "m1", std::string(kRunLong) + "; ckpt 0.3\n");
    std::string step = runningStep("# @ checkpoint = yes\n");
    std::string out;
    ASSERT_EQ(trigger({"94", step, "5"}, &out), 0) << out;
    EXPECT_NE(out.find("reply 1"), std::string::npos) << out;
    EXPECT_TRUE(qvtest::waitForLog(startdLog("m1"), "received CkptOrder (94) for step " + step +
                                                        " from node1: type 5 origin 3 reply 1."))
        << all();
    EXPECT_TRUE(qvtest::waitForLog(startdLog("m1"), "received JobStartOrder (149) for step " + step +
                                                        " from node1: first 1 reply 1 restart."))
        << all();
}

// JobTerminate of an interactive zobr step while it checkpoints: the abort (type 6) goes to
// the startd, the checkpoint ends failed and the step is removed, not vacated, although the
// central manager's checkpoint before a vacate (type 5, origin 3) came meanwhile and set the
// vacate mark.
TEST_F(CkptOrdersZobr, TerminateAbortsTheCheckpointOfAnInteractiveStep)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    startSim(startd1_, "m1", std::string(kRunLong) + "; ckpt 30\n");
    ChildProcess api;
    qvtest::startApiListener(cluster_, api, false, "# @ checkpoint = yes\n");
    ASSERT_TRUE(qvtest::waitFor([&] { return !qvtest::apiListenerJob(cluster_).empty(); }))
        << qvtest::apiListenerOutput(cluster_);
    std::string step = qvtest::apiListenerJob(cluster_) + ".0";
    ASSERT_TRUE(qvtest::waitForLog(log(), "QV: Step " + step + ": state change IDLE(old)->PENDING(cur)->RUNNING(new)"))
        << all();
    std::string user = qvtest::LocalCluster::currentUser();
    order(step, 1, -1, user, 1, false);
    std::string got = "received CkptOrder (94) for step " + step + " from node1: type ";
    ASSERT_TRUE(qvtest::waitForLog(startdLog("m1"), got + "1 ")) << all();
    std::string out;
    ASSERT_EQ(trigger({"94", step, "5"}, &out), 0) << out;
    EXPECT_NE(out.find("reply 1"), std::string::npos) << out;
    ASSERT_EQ(trigger({"133", step, user, "0"}, &out), 0) << out;
    EXPECT_TRUE(qvtest::waitForLog(log(), step + " Queuing checkpoint abort order to Startd on machine m1.")) << all();
    EXPECT_TRUE(qvtest::waitForLog(startdLog("m1"), got + "6 ")) << all();
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "for step " + step + " event CKPT_END_FAILED.")) << all();
    EXPECT_TRUE(qvtest::waitForLog(log(), "QV: Step " + step + ": state change RUNNING(old)->")) << all();
    EXPECT_TRUE(qvtest::waitForLog(log(), "->REMOVED(new)")) << all();
    std::string schedd = qvtest::readFile(log());
    EXPECT_EQ(schedd.find("QV: Step " + step + ": state change RUNNING(old)->VACATE"), std::string::npos) << all();
    // The central manager's order went no further than the schedd.
    EXPECT_EQ(qvtest::countText(qvtest::readFile(startdLog("m1")), "received CkptOrder (94) for step " + step), 2)
        << all();
}

// An order from another cluster comes through a schedd of this cluster (node2) with the remote
// part of the command; its updates go back to the remote part's update-return host (node2's
// schedd, here a listener on its stream port) as RemoteCkptUpdate (146), carrying that part.
class CkptOrdersRemote : public CkptOrders {
protected:
    void writeMachines() override
    {
        CkptOrders::writeMachines();
        std::string admin = qvtest::readFile(tree_.sub("etc/admin"));
        admin.insert(admin.find("m1:"), "node2:     type = machine\n           schedd_host = true\n           address = " +
                                            addr(4) + "\n");
        tree_.writeFile("etc/admin", admin);
    }
    // Listens as node2's schedd for one RemoteCkptUpdate (146); what it heard goes to out.
    void listenNode2(ChildProcess& p, const std::string& out)
    {
        std::string script = tree_.writeFile(out + ".txt", "code 146\nread-elem\nint 1\neor\n", 0644);
        LaunchOptions o = cluster_.launch("qvpeer", out);
        o.argv.insert(o.argv.end(), {"--kind", "2", "--name", "node2", "--listen",
                                     addr(4) + ":" + std::to_string(cluster_.streamPort()), script});
        ASSERT_TRUE(p.start(o)) << p.error();
    }
    // The order from node2's schedd (kind 2) or from qvtest (kind 1), with the remote part of
    // a command of cluster alpha waiting on as1 port 7001.
    void remoteOrder(const std::string& step, int kind)
    {
        std::string file = tree_.sub("remote" + std::to_string(++orders_) + ".elem");
        LaunchOptions mk = cluster_.launch("qvpeer", "remote" + std::to_string(orders_) + ".elem");
        mk.argv.insert(mk.argv.end(), {"mkckpt", "order", "--type", "1", "--step", step, "--user", "qvtest", "--port",
                                       "7001", "--remote-cluster", "alpha", "--remote-host", "as1", "--remote-port",
                                       "7001", "--remote-outbound", "as1", "--remote-return", "node2"});
        ASSERT_EQ(qvtest::runProgram(mk), 0);
        std::string out;
        ASSERT_EQ(peer("code 94\nelem-file " + file + "\neor\nexpect-int 1\n", kind, kind == 2 ? "node2" : "node1",
                       kind == 2 ? 4 : 1, &out),
                  0)
            << out;
    }
};

TEST_F(CkptOrdersRemote, UpdatesGoBackToTheUpdateReturnHost)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    startSim(startd1_, "m1", std::string(kRunLong) + "; ckpt 0.3\n");
    std::string step = runningStep("# @ checkpoint = yes\n");
    const std::string remote = "ckpt-remote cluster alpha host as1 port 7001 outbound as1 return node2";
    // A refusal: the start failure as 146.
    {
        ChildProcess node2;
        listenNode2(node2, "node2-a.out");
        remoteOrder("node1.77.0", 2);
        EXPECT_TRUE(node2.wait()) << all();
        std::string got = qvtest::readFile(tree_.sub("node2-a.out"));
        EXPECT_NE(got.find("ckpt-event step node1.77.0 kind 4 "), std::string::npos) << got;
        EXPECT_NE(got.find("is ignored, job step not found."), std::string::npos) << got;
        EXPECT_NE(got.find(remote), std::string::npos) << got;
    }
    // A checkpoint: its end as 146.
    {
        ChildProcess node2;
        listenNode2(node2, "node2-b.out");
        remoteOrder(step, 2);
        EXPECT_TRUE(node2.wait()) << all();
        std::string got = qvtest::readFile(tree_.sub("node2-b.out"));
        EXPECT_NE(got.find("ckpt-event step " + step + " kind 3 rc 0 "), std::string::npos) << got;
        EXPECT_NE(got.find(remote), std::string::npos) << got;
    }
    // From a client the remote part does not count.
    remoteOrder("node1.78.0", 1);
    EXPECT_TRUE(qvtest::waitForLog(log(), "Checkpoint order for node1.78.0: remote part from node1 (update-return host "
                                          "node2) not accepted."))
        << all();
}

// The same order through the real startd and the real starter: the checkpoint program runs as
// qvtest and leaves its file in the step's checkpoint directory.
class RealCkptOrder : public qvtest::RealStartdTest {};

TEST_F(RealCkptOrder, CheckpointFileOfTheOwner)
{
    QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvckptstarter"));
    startAll();
    if (HasFatalFailure())
        return;
    std::string job = submitScript("while [ ! -f go ]; do sleep 0.1; done\n",
                                   "# @ checkpoint = yes\n# @ ckpt_file = ck\n");
    std::string step = job + ".0";
    ASSERT_TRUE(change(step, "PENDING(old)->STARTING(cur)->RUNNING(new)")) << all();
    int port = qvtest::freePort(cluster_.address());
    std::string script = tree_.writeFile("listen.txt", "code 93\nread-elem\nint 1\neor\n", 0644);
    ChildProcess waiting;
    LaunchOptions l = cluster_.launch("qvpeer", "listen.out");
    l.argv.insert(l.argv.end(), {"--kind", "8", "--name", "node1", "--listen",
                                 cluster_.address() + ":" + std::to_string(port), script});
    ASSERT_TRUE(waiting.start(l)) << waiting.error();
    std::string file = tree_.sub("order.elem");
    LaunchOptions mk = cluster_.launch("qvpeer", "order.elem");
    mk.argv.insert(mk.argv.end(), {"mkckpt", "order", "--type", "1", "--step", step, "--user", owner_.name, "--port",
                                   std::to_string(port)});
    ASSERT_EQ(qvtest::runProgram(mk), 0);
    std::string send = tree_.writeFile("send.txt", "code 94\nelem-file " + file + "\neor\nexpect-int 1\n", 0644);
    LaunchOptions o = cluster_.launch("qvpeer", "send.out");
    o.asTestUser = true;
    o.argv.insert(o.argv.end(), {"--kind", "1", "--name", "node1", "--bind", cluster_.address(), "--to", "node1",
                                 "--connect",
                                 cluster_.address() + ":" + std::to_string(cluster_.streamPort()), send});
    std::string err;
    ASSERT_EQ(qvtest::runProgram(o, std::chrono::seconds(40), &err), 0) << err << qvtest::readFile(tree_.sub("send.out"));
    EXPECT_TRUE(waiting.wait()) << all();
    std::string got = qvtest::readFile(tree_.sub("listen.out"));
    EXPECT_NE(got.find("ckpt-event step " + step + " kind 3 rc 0 "), std::string::npos) << got << all();
    struct stat st;
    ASSERT_EQ(stat((work_ + "/ck.0").c_str(), &st), 0) << all();
    EXPECT_EQ(st.st_uid, owner_.uid);
    EXPECT_TRUE(qvtest::waitForLog(startdLog(), "received CkptUpdate (93) for step " + step + " from the starter: kind 3"))
        << all();
    qvtest::writeFile(work_ + "/go", "");
    EXPECT_TRUE(qvtest::waitForLog(log(), "QV: Step " + step + ": state change RUNNING(old)->")) << all();
}

}  // namespace
