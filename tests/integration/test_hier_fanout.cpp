// The fan-out of start orders and job commands over real programs: the scheduling central
// manager places a step, the schedd sends its start orders to simulated startds
// (Quorv_startd --simulate) on m1 and m2, handles the machines that could not be served and
// the failure reports (HierarchicalFailureCmd, 102) of startds; the simulated startd's
// reports, played against a qvpeer listener in the schedd's place.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "qvtest/cluster.h"
#include "qvtest/support.h"

namespace {

class HierFanout : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_UNLESS_LOCAL_CLUSTER();
        for (const char* p : {"qvsubmit", "qvpeer", "Quorv_startd", "Quorv_negotiator"})
            QV_SKIP_UNLESS_PROGRAM(qvtest::binPath(p));
        qvtest::ClusterOptions o;
        o.streamPort = o.statusPort = o.cmPort = o.startdPort = o.masterPort = 0;
        o.extraDirs = {"jobs", "m1/log", "m2/log"};
        o.localConfig = "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_FULLDEBUG D_HIERARCHICAL D_THREAD\n"
                        "STARTD_UPDATE_INTERVAL = 1\nQUEUE_RETRY_BACKOFF = 100 400\n";
        std::string why;
        ASSERT_TRUE(cluster_.prepare(o, &why)) << why;
        writeMachines(4);
        cluster_.shareUpdateInterval({"m1", "m2"});
    }

    // node1: central manager and schedd; m1 and m2 run startds with slots each.
    void writeMachines(int slots)
    {
        std::string n = std::to_string(slots);
        tree_.writeFile("etc/admin",
                        "default:   type = machine\n           schedd_host = false\n"
                        "node1:     type = machine\n           central_manager = true\n"
                        "           schedd_host = true\n           address = " + addr(1) + "\n"
                        "m1:        type = machine\n           startd_runs_here = true\n"
                        "           class = small(" + n + ")\n           max_starters = " + n +
                        "\n           address = " + addr(2) + "\n"
                        "m2:        type = machine\n           startd_runs_here = true\n"
                        "           class = small(" + n + ")\n           max_starters = " + n +
                        "\n           address = " + addr(3) + "\n"
                        "default:   type = class\n"
                        "small:     type = class\n"
                        "default:   type = user\n           default_class = small\n");
    }

    std::string addr(int i) { return cluster_.net().address(i); }

    void startCm()
    {
        qvtest::LaunchOptions o = cluster_.launch("Quorv_negotiator", "cm.out");
        ASSERT_TRUE(cm_.start(o));
        ASSERT_TRUE(qvtest::waitForLog(cmLog(), "scheduling central manager listening")) << qvtest::tailFile(cmLog());
    }

    void startSchedd(int starts = 1)
    {
        std::string why;
        ASSERT_TRUE(cluster_.startSchedd(&why, starts)) << why;
        ASSERT_TRUE(qvtest::waitForLog(log(), "init_wakeup_timers", starts)) << qvtest::tailFile(log(), 40);
    }

    // A simulated startd as machine name, with the scenario text (none: the default plan).
    void startStartd(qvtest::ChildProcess& p, const std::string& name, const std::string& scenario = "",
                     bool waitForCm = true)
    {
        qvtest::LaunchOptions o = cluster_.launch("Quorv_startd", name + ".out");
        o.env["QUORV_HOSTNAME"] = name;
        o.argv.push_back("--simulate");
        if (!scenario.empty())
            o.argv.insert(o.argv.end(), {"--scenario", tree_.writeFile(name + ".scenario", scenario, 0644)});
        ASSERT_TRUE(p.start(o)) << p.error();
        if (waitForCm)
            ASSERT_TRUE(qvtest::waitForLog(cmLog(), "received MachineUpdate (202) from " + name)) << logs();
        else
            ASSERT_TRUE(qvtest::waitForLog(startdLog(name), "STARTD: listening on port")) << logs();
    }

    // Submits one step (extra job command file lines); its step id.
    std::string submit(const std::string& extra = "")
    {
        std::string name = "jobs/j" + std::to_string(++submitted_) + ".cmd";
        tree_.writeFile(name, "# @ job_name = s\n# @ class = small\n# @ executable = /bin/true\n" + extra +
                                  "# @ queue\n");
        qvtest::LaunchOptions o = cluster_.launch("qvsubmit", "submit.out");
        o.argv.push_back(tree_.sub(name));
        std::string err;
        int rc = qvtest::runProgram(o, std::chrono::seconds(30), &err);
        std::string text = qvtest::readFile(tree_.sub("submit.out"));
        EXPECT_EQ(rc, 0) << err << text;
        size_t a = text.find("The job \"");
        if (a == std::string::npos)
            return "";
        a += 9;
        return text.substr(a, text.find('"', a) - a) + ".0";
    }

    // qvpeer runs script towards host:port as kind / name from loopback address at; its
    // exit status, what it wrote in *out.
    int peer(const std::string& script, int kind, const std::string& name, int at, const std::string& to, int port,
             std::string* out, const std::string& toKind = "2")
    {
        std::string file = tree_.writeFile("peer" + std::to_string(++peers_) + ".txt", script, 0644);
        std::string outName = "peer" + std::to_string(peers_) + ".out";
        qvtest::LaunchOptions o = cluster_.launch("qvpeer", outName);
        std::string host = to == "node1" ? addr(1) : to == "m1" ? addr(2) : addr(3);
        o.argv.insert(o.argv.end(), {"--kind", std::to_string(kind), "--name", name, "--bind", addr(at), "--to", to,
                                     "--to-kind", toKind, "--connect", host + ":" + std::to_string(port), file});
        std::string err;
        int rc = qvtest::runProgram(o, std::chrono::seconds(40), &err);
        *out = err + qvtest::readFile(tree_.sub(outName));
        return rc;
    }

    // An element fixture of qvpeer mkelem (its arguments); the file's path.
    std::string mkelem(const std::vector<std::string>& args)
    {
        std::string name = "elem" + std::to_string(++elems_) + ".bin";
        qvtest::LaunchOptions o = cluster_.launch("qvpeer", name);
        o.argv.push_back("mkelem");
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        std::string err;
        EXPECT_EQ(qvtest::runProgram(o, std::chrono::seconds(20), &err), 0) << err;
        return tree_.sub(name);
    }

    // A failure report (102) from m1's address as a startd (kind) about machine m with bits.
    int failureReport(const std::string& payloadFile, const std::string& m, int bits, std::string* out, int kind = 4,
                      int expect = 1)
    {
        return peer("code 102\nelem-file " + payloadFile + "\nint 1\nstring " + m + "\nint " + std::to_string(bits) +
                        "\neor\nexpect-int " + std::to_string(expect) + "\n",
                    kind, "m1", 2, "node1", cluster_.statusPort(), out);
    }

    std::string log() const { return cluster_.scheddLog(); }
    std::string cmLog() const { return cluster_.cmLog(); }
    std::string startdLog(const std::string& m) const { return cluster_.sub(m + "/log/StartdLog"); }
    std::string logs()
    {
        return "--- schedd\n" + qvtest::tailFile(log(), 60) + "--- cm\n" + qvtest::tailFile(cmLog(), 20) +
               "--- m1\n" + qvtest::tailFile(startdLog("m1"), 20) + "--- m2\n" + qvtest::tailFile(startdLog("m2"), 20);
    }

    qvtest::LocalCluster cluster_{"hier-fanout"};
    qvtest::TempTree& tree_ = cluster_.tree();
    qvtest::ChildProcess cm_, startd1_, startd2_;
    int submitted_ = 0, peers_ = 0, elems_ = 0;
};

const char* const kParallel = "# @ job_type = parallel\n# @ node = 2\n";

// A parallel step gets one start order per machine from the sender thread; a SIGKILL and a
// new start of the schedd with the step Pending ask both startds for its status (verify, 55)
// with an empty passive list; a purge of m1 orders the step vacated (StartdVacate, 56).
TEST_F(HierFanout, ParallelStepOrdersAndVerifyAfterRestart)
{
    ASSERT_NO_FATAL_FAILURE(startCm());
    ASSERT_NO_FATAL_FAILURE(startSchedd());
    // Silent startds: the step stays Pending.
    ASSERT_NO_FATAL_FAILURE(startStartd(startd1_, "m1", "* : silent\n"));
    ASSERT_NO_FATAL_FAILURE(startStartd(startd2_, "m2", "* : silent\n"));
    std::string step = submit(kParallel);
    ASSERT_FALSE(step.empty());
    for (const char* m : {"m1", "m2"})
        ASSERT_TRUE(qvtest::waitForLog(startdLog(m), "STARTD: received JobStartOrder (149) for step " + step +
                                                         " from node1: first 1 reply 1."))
            << logs();
    EXPECT_TRUE(qvtest::fileContains(log(), "H_JOB_START: void QmDaemon::hierarchicalJobStart(ScheddStep*, QmStep*, "
                                            "Vector<String>&, Boolean, QvMCluster*): Instantiated Hierachical "
                                            "Communique for step " + step + "."));
    for (const char* m : {"m1", "m2"})
        EXPECT_EQ(qvtest::countInFile(log(), std::string("Added destination machine ") + m + " for step " + step + "."),
                  1);
    EXPECT_TRUE(qvtest::fileContains(log(), "HierarchicalCommunique::rootSend: JobStartOrder for step " + step +
                                                " to 2 machine(s).")) << logs();
    EXPECT_TRUE(qvtest::fileContains(log(), "HC originator is node1 for step " + step + "."));

    std::string why;
    ASSERT_TRUE(cluster_.killSchedd(&why)) << why;
    ASSERT_TRUE(cluster_.restartSchedd(&why)) << why;
    for (const char* m : {"m1", "m2"})
        EXPECT_TRUE(qvtest::waitForLog(startdLog(m), "STARTD: received HierJobCmd (150) for step " + step +
                                                         " from node1: command 55 dispatched "))
            << logs();
    for (const char* m : {"m1", "m2"})
        EXPECT_NE(qvtest::readFile(startdLog(m)).find(" passive [].\n"), std::string::npos) << logs();

    // The administrator purges m1: the step queued there is ordered vacated on its startds.
    if (getuid() == 0) {
        std::string parms = mkelem({"ctlparms", "--uid", "0", "--user", "root", "--words", "m1"});
        std::string out;
        ASSERT_EQ(peer("code 71\nelem-file " + parms + "\neor\nexpect-int 1\n", 1, "node1", 1, "node1",
                       cluster_.streamPort(), &out),
                  0)
            << out;
        for (const char* m : {"m1", "m2"})
            EXPECT_TRUE(qvtest::waitForLog(startdLog(m), "STARTD: received StartdVacate (56) for step " + step +
                                                             " from node1."))
                << logs();
    }
}

// A startd that refuses the order makes the schedd reject the step, once, naming the first
// refusing machine; a machine whose startd is not running takes the same road.
TEST_F(HierFanout, RefusedOrUnreachableStartdRejectsTheStep)
{
    struct Case {
        const char* label;
        const char* scenario1;   // null: the startd of m1 is not started
        const char* scenario2;
        const char* machine;     // the rejecting machine
        const char* error;
    } cases[] = {
        {"m2 refuses", "* : silent\n", "* : refuse-start\n", "m2", "startd refused the command"},
        {"both refuse", "* : refuse-start\n", "* : refuse-start\n", "m1", "startd refused the command"},
        {"m2 down", "* : silent\n", nullptr, "m2", "connection lost during delivery"},
    };
    ASSERT_NO_FATAL_FAILURE(startCm());
    ASSERT_NO_FATAL_FAILURE(startSchedd());
    std::vector<std::string> steps;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        qvtest::ChildProcess s1, s2;
        ASSERT_NO_FATAL_FAILURE(startStartd(s1, "m1", c.scenario1));
        if (c.scenario2 != nullptr) {
            ASSERT_NO_FATAL_FAILURE(startStartd(s2, "m2", c.scenario2));
        } else {
            // m2's startd reports once, so that the central manager places the step there, and
            // stops.
            ASSERT_NO_FATAL_FAILURE(startStartd(s2, "m2", "* : silent\n"));
            ASSERT_TRUE(s2.sendSignal(SIGKILL));
            ASSERT_TRUE(s2.wait());
        }
        std::string step = submit(kParallel);
        ASSERT_FALSE(step.empty());
        std::string line = "The Step (" + step + ") is being rejected due to error(" + c.error + ") on node (" +
                           c.machine + ").";
        ASSERT_TRUE(qvtest::waitForLog(log(), line)) << logs();
        EXPECT_TRUE(qvtest::waitForLog(log(), std::string("Hierarchical Job Start error (") + c.error + ") for Job (" +
                                                  step + ") on (" + c.machine + ")."));
        steps.push_back(step);
        ASSERT_TRUE(s1.sendSignal(SIGKILL));
        s1.wait();
        if (c.scenario2 != nullptr) {
            ASSERT_TRUE(s2.sendSignal(SIGKILL));
            s2.wait();
        }
    }
    // Each rejection starts its reject thread; a rejected step goes back to Idle and may be
    // dispatched (and refused) again meanwhile, so the rejections are counted per dispatch.
    EXPECT_TRUE(qvtest::waitFor([&] {
        return qvtest::countInFile(log(), "successfully started to reject step.") ==
               qvtest::countInFile(log(), ") is being rejected due to error(");
    })) << logs();
    EXPECT_GE(qvtest::countInFile(log(), "successfully started to reject step."), 3) << logs();
    for (const std::string& step : steps) {
        SCOPED_TRACE(step);
        ASSERT_TRUE(qvtest::waitForLog(log(), "REJECT_STEP: Step " + step + " reject_count=")) << logs();
        // One rejection for each dispatch whose delivery failed, however many machines failed.
        int rejections = 0;
        for (const std::string& line : qvtest::grepFile(log(), step)) {
            if (line.find("JOB_START: Step " + step + " was dispatched at") != std::string::npos)
                rejections = 0;
            else if (line.find("The Step (" + step + ") is being rejected") != std::string::npos)
                EXPECT_EQ(++rejections, 1) << line << "\n" << logs();
        }
    }
}

// Failure reports that startds send: a vacate of another dispatch, the removal of a step's
// files, a step the schedd does not hold, a start order whose machine was not reached (m2
// back to Idle, nothing rejected); reports from others are refused.
TEST_F(HierFanout, FailureReports)
{
    ASSERT_NO_FATAL_FAILURE(startCm());
    ASSERT_NO_FATAL_FAILURE(startSchedd());
    ASSERT_NO_FATAL_FAILURE(startStartd(startd1_, "m1", "* : silent\n"));
    ASSERT_NO_FATAL_FAILURE(startStartd(startd2_, "m2", "* : silent; report-failure 149 m2 0x20\n"));
    std::string step = submit(kParallel);
    ASSERT_FALSE(step.empty());
    ASSERT_TRUE(qvtest::waitForLog(startdLog("m2"), "sent HierarchicalFailureCmd (102) for step " + step +
                                                        " to node1: reply 1."))
        << logs();
    ASSERT_TRUE(qvtest::waitForLog(log(), "H_JOB_START: Step " + step + ": machine m2 not reached; its status is IDLE."))
        << logs();
    EXPECT_FALSE(qvtest::fileContains(log(), "is being rejected"));

    std::string out;
    std::string vacate = mkelem({"hier-cmd", "--id", step, "--code", "56", "--dispatch", "1000"});
    ASSERT_EQ(failureReport(vacate, "m1", 4, &out), 0) << out << logs();
    ASSERT_TRUE(qvtest::waitForLog(log(), "H_FAILURE: Vacate (dispatched at ")) << logs();
    EXPECT_TRUE(qvtest::fileContains(log(), ") does not match the step dispatch time("));
    EXPECT_TRUE(qvtest::waitForLog(log(), ") failed for step " + step + " at machine (m1)."));
    EXPECT_FALSE(qvtest::fileContains(log(), "jobStatusCommand: not supported yet."));

    std::string rm = mkelem({"hier-cmd", "--id", step, "--code", "17"});
    ASSERT_EQ(failureReport(rm, "m1", 4, &out), 0) << out;
    EXPECT_TRUE(qvtest::waitForLog(log(), "H_FAILURE: RmStartdFiles for for step " + step + " at machine (m1).")) << logs();

    std::string gone = mkelem({"hier-cmd", "--id", "node1.99.0", "--code", "56"});
    ASSERT_EQ(failureReport(gone, "m1", 4, &out, 4, 0), 0) << out;
    EXPECT_TRUE(qvtest::fileContains(log(), "H_FAILURE: The schedd Step is not found for the step (node1.99.0)."));

    // Not a startd, and a machine that is not the step's: refused, or that machine ignored.
    int before = qvtest::countInFile(log(), "RmStartdFiles for for step");
    ASSERT_EQ(failureReport(rm, "m1", 4, &out, 2, 0), 0) << out;
    ASSERT_EQ(failureReport(rm, "node1", 4, &out), 0) << out;
    EXPECT_TRUE(qvtest::waitForLog(log(), "lists machine node1, which is not a machine of step " + step)) << logs();
    EXPECT_EQ(qvtest::countInFile(log(), "RmStartdFiles for for step"), before);
}

// The simulated startd's reports, read by a qvpeer in the schedd's place: the default
// sequence, a rejection's text, and each job command's state.
TEST_F(HierFanout, SimulatedStartdReports)
{
    // m1 reports to a qvpeer on node1's address instead of the schedd's status port.
    int port = qvtest::freePort(addr(1));
    ASSERT_NE(port, 0);
    tree_.writeFile("etc/m1.local", "SCHEDD_STATUS_PORT = " + std::to_string(port) + "\n");
    writeMachines(6);
    ASSERT_NO_FATAL_FAILURE(startCm());
    ASSERT_NO_FATAL_FAILURE(startSchedd());

    auto reports = [&](const std::string& step, int n, int reply = 1) {
        std::string s;
        std::string r = "expect-string " + step + "\nread-int\nread-elem\nint " + std::to_string(reply) + "\neor\n";
        for (int i = 0; i < n; i++)
            s += "code 63\n" + r;
        return s;
    };
    // Steps 1 and 2 of this schedd: the default sequence with exit 3, then a rejection; step
    // 3 waits for the job commands; the schedd answers step 4's first report with -1, which
    // ends its reports; step 5 reports with HierarchicalStatusCmd (158).
    std::string s1 = "node1.1.0", s2 = "node1.2.0", s3 = "node1.3.0", s4 = "node1.4.0", s5 = "node1.5.0";
    std::string script = reports(s1, 4) + reports(s2, 1) + reports(s3, 3) + reports(s3, 7) + reports(s4, 1, -1) +
                         "code 158\nexpect-string " + s5 + "\nread-int\nread-machine-statuses\nint 1\neor\n";
    std::string listenerScript = tree_.writeFile("listener.txt", script, 0644);
    qvtest::ChildProcess listener;
    qvtest::LaunchOptions lo = cluster_.launch("qvpeer", "listener.out");
    lo.argv.insert(lo.argv.end(), {"--kind", "2", "--name", "node1", "--listen", addr(1) + ":" + std::to_string(port),
                                   listenerScript});
    ASSERT_TRUE(listener.start(lo));
    ASSERT_TRUE(qvtest::waitForLog(tree_.sub("listener.out"), "listening on"));

    ASSERT_NO_FATAL_FAILURE(startStartd(startd1_, "m1",
                                        "node1.1.0 : setup 0.1; running 0; confirmed 0; complete 0.1 3\n"
                                        "node1.2.0 : reject 0.1 no scratch space left\n"
                                        "node1.3.0 : setup 0.1; running 0; confirmed 0\n"
                                        "node1.4.0 : setup 0.1; running 0.1; confirmed 0\n"
                                        "node1.5.0 : setup 0.1; hier\n"));
    ASSERT_EQ(submit(), s1);
    ASSERT_TRUE(qvtest::waitForLog(startdLog("m1"), "STARTD: step " + s1 + " status COMPLETED (11) sent to node1: reply 1."))
        << logs() << qvtest::readFile(tree_.sub("listener.out"));
    ASSERT_EQ(submit(), s2);
    ASSERT_TRUE(qvtest::waitForLog(startdLog("m1"), "STARTD: step " + s2 + " status REJECTED (12) sent to node1: reply 1."))
        << logs();
    ASSERT_EQ(submit(), s3);
    ASSERT_TRUE(qvtest::waitForLog(startdLog("m1"), "STARTD: step " + s3 + " status RUNNING_CONFIRMED (4) sent to node1"))
        << logs();

    // The job commands from the schedd that started the step (qvpeer in its place).
    // Their states: 18, 4, 4 (the current one), 15, 11, 13; 17 forgets the step, so the last
    // verify finds none (0).
    for (int code : {95, 96, 55, 56, 89, 53, 17, 55}) {
        std::string payload = mkelem({"hier-cmd", "--id", s3, "--code", std::to_string(code), "--dispatch", "5"});
        std::string out;
        ASSERT_EQ(peer("code 200\nstring node1\nelem-file " + payload + "\neor\nexpect-int 1\n", 2, "node1", 1, "m1",
                       cluster_.options().startdPort, &out, "4"),
                  0)
            << out << logs();
    }
    ASSERT_EQ(submit(), s4);
    ASSERT_TRUE(qvtest::waitForLog(startdLog("m1"), "STARTD: step " + s4 +
                                                        " status RUNNING (3) not sent: the schedd ended its "
                                                        "reports."))
        << logs();
    EXPECT_TRUE(qvtest::fileContains(startdLog("m1"), "STARTD: step " + s4 + " status SETUP (2) sent to node1: reply -1."));
    ASSERT_EQ(submit(), s5);
    ASSERT_TRUE(listener.wait(std::chrono::seconds(30))) << qvtest::readFile(tree_.sub("listener.out")) << logs();
    EXPECT_EQ(listener.exitCode(), 0) << qvtest::readFile(tree_.sub("listener.out"));

    // The states in the order they were read, and the other fields.
    std::string got = qvtest::readFile(tree_.sub("listener.out"));
    std::vector<int> states;
    std::vector<std::string> dispatch;
    size_t at = 0;
    while ((at = got.find("6101 QV_STATUS_STATE ", at)) != std::string::npos) {
        at += 21;
        states.push_back(std::stoi(got.substr(at)));
    }
    std::vector<int> want = {2, 3, 4, 11, 12, 2, 3, 4, 18, 4, 4, 15, 11, 13, 0, 2, 2};
    EXPECT_EQ(states, want) << got;
    EXPECT_NE(got.find("6106 QV_STATUS_EXIT_STATUS 768"), std::string::npos) << got;
    EXPECT_NE(got.find("6103 QV_STATUS_MESSAGE no scratch space left"), std::string::npos) << got;
    EXPECT_NE(got.find("6104 QV_STATUS_MESSAGE_LEVEL 2"), std::string::npos) << got;
    // HierarchicalStatusCmd carries the machine list: m1 with its status.
    EXPECT_NE(got.find("machine m1\n6101 QV_STATUS_STATE 2"), std::string::npos) << got;
    // Each report of a step carries the order's dispatch time.
    std::vector<int> ints;
    at = 0;
    while ((at = got.find("\nint ", at)) != std::string::npos) {
        at += 5;
        ints.push_back(std::stoi(got.substr(at)));
    }
    ASSERT_EQ(ints.size(), want.size()) << got;
    for (int i = 1; i < 4; i++)
        EXPECT_EQ(ints[i], ints[0]) << got;
    EXPECT_GT(ints[0], 0);
    EXPECT_EQ(ints[ints.size() - 3], 5);   // the unknown step's state 0 carries the command's time
}

}  // namespace

namespace {

// A scenario that cannot be read stops the simulated startd with the line and the reason.
TEST_F(HierFanout, BadScenarioStopsTheStartd)
{
    struct Case {
        const char* text;
        const char* why;
    } cases[] = {
        {"node1.* setup 1\n", "line 1: a rule is STEP-GLOB [@MACHINE] : ITEM; ..."},
        {"# comment\n* : setup soon\n", "line 2: a delay in seconds must follow \"setup\""},
        {"* : complete 1 300\n", "line 1: \"complete\" needs a number from 0 to 255 after its delay"},
        {"* m1 : silent\n", "line 1: the machine of a rule is @MACHINE"},
        {"* : on 56\n", "line 1: on needs a command code and its events"},
        {"* : wobble 1\n", "line 1: unknown event \"wobble\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string file = tree_.writeFile("bad.scenario", c.text, 0644);
        qvtest::LaunchOptions o = cluster_.launch("Quorv_startd", "bad.out");
        o.env["QUORV_HOSTNAME"] = "m1";
        o.argv.insert(o.argv.end(), {"--simulate", "--scenario", file});
        std::string err;
        EXPECT_EQ(qvtest::runProgram(o, std::chrono::seconds(30), &err), 1) << err;
        EXPECT_TRUE(qvtest::fileContains(startdLog("m1"), std::string("STARTD: scenario ") + file + ": " + c.why))
            << qvtest::tailFile(startdLog("m1"), 5);
    }
}

}  // namespace
