// Scheduling inside reservation windows, over real programs: the scheduling central manager
// keeps the machines of an open window for the steps bound to it, waits with a firm-bound
// step for its window and runs a soft-bound one outside it, ends a reservation when its time
// is up (the schedd removes it and writes its history line) while its bound step runs on,
// and moves a job bound to a recurring reservation on to the next occurrence that is not
// cancelled (RecurringJobArrived 171), where it runs again.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "qvtest/dispatch_test.h"
#include "qvtest/skip.h"

namespace {

class ReservationWindows : public qvtest::DispatchTest {
protected:
    void SetUp() override
    {
        qvtest::DispatchTest::SetUp();
        if (testing::Test::IsSkipped() || testing::Test::HasFatalFailure())
            return;
        // m1 and m2 with one small slot each, m3 with two.
        tree_.writeFile("etc/admin",
                        "default:   type = machine\n           schedd_host = false\n"
                        "node1:     type = machine\n           central_manager = true\n"
                        "           schedd_host = true\n           address = " + addr(1) + "\n"
                        "m1:        type = machine\n           startd_runs_here = true\n"
                        "           class = small(1)\n           max_starters = 1\n           address = " + addr(2) + "\n"
                        "m2:        type = machine\n           startd_runs_here = true\n"
                        "           class = small(1)\n           max_starters = 1\n           address = " + addr(3) + "\n"
                        "m3:        type = machine\n           startd_runs_here = true\n"
                        "           class = small(2)\n           max_starters = 2\n           address = " + addr(4) + "\n"
                        "default:   type = class\n"
                        "small:     type = class\n"
                        "default:   type = user\n           default_class = small\n");
        for (const char* m : {"m1", "m2", "m3"})
            tree_.writeFile(std::string("etc/") + m + ".local", "STARTD_UPDATE_INTERVAL = 1\n");
    }
    std::string local() const override
    {
        return "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_RESERVATION\nSTARTD_UPDATE_INTERVAL = 1\n"
               "QUEUE_RETRY_BACKOFF = 100 400\nACCT = A_ON A_RES\nRESERVATION_HISTORY = " + history() + "\n";
    }
    std::string history() const { return cluster_.sub("node1/spool/reservation_history"); }

    void startSim(qvtest::ChildProcess& p, const std::string& name, const std::string& scenario)
    {
        qvtest::LaunchOptions o = cluster_.launch("Quorv_startd", name + ".out");
        o.env["QUORV_HOSTNAME"] = name;
        o.argv.insert(o.argv.end(), {"--simulate", "--scenario", tree_.writeFile(name + ".scenario", scenario, 0644)});
        ASSERT_TRUE(p.start(o)) << p.error();
        ASSERT_TRUE(qvtest::waitForLog(cmLog(), "received MachineUpdate (202) from " + name)) << logs();
    }

    // A reservation made through the schedd (qvpeer as a client of node1); number is the
    // id's number the schedd answers.
    void make(std::vector<std::string> args, int number)
    {
        std::string elem = "res" + std::to_string(number) + ".elem";
        qvtest::LaunchOptions o = cluster_.launch("qvpeer", elem);
        o.argv.insert(o.argv.end(), {"mkelem", "makeres"});
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        std::string err;
        ASSERT_EQ(qvtest::runProgram(o, std::chrono::seconds(20), &err), 0) << err;
        std::string out;
        ASSERT_EQ(peer("code 123\nelem-file " + cluster_.sub(elem) + "\neor\nexpect-int 0\nskip\nexpect-int " +
                           std::to_string(number) + "\nexpect-string node1\n",
                       1, "node1", 1, &out),
                  0)
            << out << logs();
        ASSERT_TRUE(qvtest::waitForLog(log(), "Store Reservation node1." + std::to_string(number) + ".r in "
                                              "ReservationQueue"))
            << logs();
    }

    void bind(const std::string& step, const std::string& rid, const std::string& method)
    {
        std::string out;
        ASSERT_EQ(trigger({"126", step, rid, method}, &out), 0) << out;
        ASSERT_NE(out.find("reply 0"), std::string::npos) << out;
    }

    std::string started(const std::string& step) const { return "sent JobStart (3) for step " + step + " to "; }

    // Does any file of the stopped schedd's job queue hold text?
    bool queueHolds(const std::string& text)
    {
        bool found = false;
        DIR* d = opendir(cluster_.spool().c_str());
        while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
            std::string f = e->d_name;
            if (f.compare(0, 9, "job_queue") == 0)
                found = found || qvtest::readFile(cluster_.spool() + "/" + f).find(text) != std::string::npos;
        }
        if (d != nullptr)
            closedir(d);
        return found;
    }

    qvtest::ChildProcess startd3_;
};

// m1 and m2 reserved from now for 90 s; three one-step jobs with a wall-clock limit of 600 s:
// two run on m3, the third waits with the "not placed" line until it is bound, then starts
// on m1 or m2. At the end of the window the schedd removes the reservation and writes one
// history line; the bound step runs on.
TEST_F(ReservationWindows, OpenWindowKeepsItsMachinesForBoundStepsAndEnds)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    ASSERT_NO_FATAL_FAILURE(make({"--start", "+1", "--duration", "90", "--method", "6", "--hosts", "m1,m2"}, 1));
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "NEGOTIATOR: reservation node1.1.r is ACTIVE.")) << logs();
    for (auto* p : {&startd1_, &startd2_, &startd3_}) {
        std::string name = p == &startd1_ ? "m1" : p == &startd2_ ? "m2" : "m3";
        ASSERT_NO_FATAL_FAILURE(startSim(*p, name, "* : setup 0.1; running 0; confirmed 0; complete 600 0\n"));
    }
    std::vector<std::string> steps;
    for (int i = 0; i < 3; i++) {
        steps.push_back(submit("# @ wall_clock_limit = 600\n") + ".0");
        ASSERT_NE(steps.back(), ".0");
    }
    for (int i = 0; i < 2; i++)
        EXPECT_TRUE(qvtest::waitForLog(cmLog(), started(steps[i]) + "m3: reply 1.")) << logs();
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "NEGOTIATOR: step " + steps[2] + " not placed on m1: reserved by "
                                                                         "node1.1.r until "))
        << logs();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_FALSE(qvtest::fileContains(cmLog(), started(steps[2]))) << logs();

    int lines = qvtest::countInFile(history(), "node1.1.r!");
    ASSERT_NO_FATAL_FAILURE(bind(steps[2], "node1.1.r", "4"));
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), started(steps[2]), 1, std::chrono::seconds(15))) << logs();
    std::string line = qvtest::readFile(cmLog());
    line = line.substr(line.find(started(steps[2])));
    line = line.substr(0, line.find('\n'));
    EXPECT_TRUE(line.find("to m1: reply 1.") != std::string::npos || line.find("to m2: reply 1.") != std::string::npos)
        << line;

    ASSERT_TRUE(qvtest::waitForLog(log(), "RES: RemoveReservationCmd: Received reservation_id=node1.1.r", 1,
                                   std::chrono::seconds(130)))
        << logs();
    EXPECT_TRUE(qvtest::fileContains(cmLog(), "NEGOTIATOR: reservation node1.1.r ended: removed.")) << logs();
    EXPECT_TRUE(qvtest::waitFor([&] { return qvtest::countInFile(history(), "node1.1.r!") == lines + 1; },
                                std::chrono::seconds(10)))
        << qvtest::readFile(history());
    // The bound step was unbound, not stopped.
    EXPECT_TRUE(qvtest::waitForLog(log(), "RES: JobBindCmd: step " + steps[2] + ": change reservation_id from "
                                                                                  "(node1.1.r) to ()."))
        << logs();
    EXPECT_NE(qvqLine(steps[2]).find("RUNNING"), std::string::npos) << qvq();
    EXPECT_FALSE(qvtest::fileContains(cmLog(), "(10) from node1 for step " + steps[2])) << logs();
}

// A reservation of m1 an hour ahead: of two steps bound to it, the firm-bound one stays Idle,
// the soft-bound one runs on a free machine; unbound steps go to m1 only when their
// wall-clock limit ends before the window opens.
TEST_F(ReservationWindows, FirmBoundStepWaitsSoftBoundStepRunsOutsideTheWindow)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    ASSERT_NO_FATAL_FAILURE(make({"--start", "+3600", "--duration", "600", "--method", "6", "--hosts", "m1"}, 1));
    std::string firm = submit() + ".0", soft = submit() + ".0";
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "received JobArrived (7) from node1 job " +
                                                soft.substr(0, soft.size() - 2)))
        << logs();
    ASSERT_NO_FATAL_FAILURE(bind(firm, "node1.1.r", "4"));
    ASSERT_NO_FATAL_FAILURE(bind(soft, "node1.1.r", "8"));
    ASSERT_NO_FATAL_FAILURE(startSim(startd2_, "m2", "* : setup 0.1; running 0; confirmed 0; complete 600 0\n"));
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), started(soft) + "m2: reply 1.")) << logs();

    // m1's window opens in an hour: an unbound step that may run two hours is not placed
    // there, one that may run ten minutes is.
    ASSERT_NO_FATAL_FAILURE(startSim(startd1_, "m1", "* : setup 0.1; running 0; confirmed 0; complete 600 0\n"));
    std::string longer = submit("# @ wall_clock_limit = 7200\n") + ".0";
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "NEGOTIATOR: step " + longer + " not placed on m1: reserved by "
                                                                       "node1.1.r until "))
        << logs();
    std::string shorter = submit("# @ wall_clock_limit = 600\n") + ".0";
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), started(shorter) + "m1: reply 1.")) << logs();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (const std::string& idle : {firm, longer}) {
        EXPECT_FALSE(qvtest::fileContains(cmLog(), started(idle))) << logs();
        EXPECT_NE(qvqLine(idle).find("IDLE"), std::string::npos) << qvq();
    }
}

// A step is bound only when its owner may use the reservation: qvtest's step is refused (-2)
// by root's reservation until qvtest is one of its users.
TEST_F(ReservationWindows, BindingNeedsTheOwnersRightToTheReservation)
{
    QV_SKIP_UNLESS_TEST_USER();
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    ASSERT_NO_FATAL_FAILURE(make({"--start", "+3600", "--duration", "600", "--method", "6", "--hosts", "m1"}, 1));
    tree_.writeFile("jobs/user.cmd", "# @ class = small\n# @ executable = /bin/true\n# @ queue\n", 0644);
    qvtest::LaunchOptions o = cluster_.launch("qvsubmit", "user.out");
    o.argv.push_back(tree_.sub("jobs/user.cmd"));
    o.asTestUser = true;
    std::string err;
    ASSERT_EQ(qvtest::runProgram(o, std::chrono::seconds(30), &err), 0) << err << qvtest::readFile(tree_.sub("user.out"));
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "received JobArrived (7) from node1 job node1.1.")) << logs();

    std::string out;
    EXPECT_EQ(trigger({"126", "node1.1.0", "node1.1.r", "4"}, &out), 1) << out;
    EXPECT_NE(out.find("reply -2"), std::string::npos) << out;
    ASSERT_EQ(trigger({"124", "node1.1.r", "users=qvtest"}, &out), 0) << out;
    ASSERT_NO_FATAL_FAILURE(bind("node1.1.0", "node1.1.r", "4"));
    EXPECT_TRUE(qvtest::waitForLog(log(), "RES: JobBindCmd: step node1.1.0: change reservation_id from () to "
                                          "(node1.1.r)."))
        << logs();
    EXPECT_EQ(qvtest::countInFile(log(), "RES: JobBindCmd: Received stepid=node1.1.0"), 1);
}

// A parallel step bound to the open reservation of m2 and m3 takes both its machines there,
// though m1 comes first outside it.
TEST_F(ReservationWindows, ParallelBoundStepTakesAllItsMachinesFromTheReservation)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    ASSERT_NO_FATAL_FAILURE(make({"--start", "+1", "--duration", "600", "--method", "6", "--hosts", "m2,m3"}, 1));
    std::string step = submit("# @ job_type = parallel\n# @ node = 2\n") + ".0";
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "received JobArrived (7) from node1 job " +
                                                step.substr(0, step.size() - 2)))
        << logs();
    ASSERT_NO_FATAL_FAILURE(bind(step, "node1.1.r", "4"));
    std::string scenario = "* : setup 0.1; running 0; confirmed 0; complete 600 0\n";
    ASSERT_NO_FATAL_FAILURE(startSim(startd1_, "m1", scenario));
    ASSERT_NO_FATAL_FAILURE(startSim(startd2_, "m2", scenario));
    ASSERT_NO_FATAL_FAILURE(startSim(startd3_, "m3", scenario));
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), started(step) + "m2,m3: reply 1.")) << logs();
    EXPECT_FALSE(qvtest::fileContains(cmLog(), started(step) + "m1")) << logs();
}

// "* * * * *" for 60 s with occurrence 0 cancelled: a two-step job bound to it waits for
// occurrence 1, runs, and when both steps ended the schedd sends it again (171): bound to
// occurrence 2, both steps Idle, running again within 80 s; the job queue keeps the
// occurrence's id across a SIGKILL of the schedd.
TEST_F(ReservationWindows, RecurringJobRunsAgainInTheNextOccurrence)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    ASSERT_NO_FATAL_FAILURE(make({"--duration", "60", "--method", "6", "--hosts", "m1", "--schedule", "* * * * *"},
                                 1));
    std::string out;
    ASSERT_EQ(trigger({"125", "node1.1.r", "0"}, &out), 0) << out;
    ASSERT_NE(out.find("reply 0"), std::string::npos) << out;
    std::string job = submit("# @ queue\n");
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "received JobArrived (7) from node1 job " + job)) << logs();
    for (const char* n : {".0", ".1"})
        ASSERT_NO_FATAL_FAILURE(bind(job + n, "node1.1.r", "4"));
    ASSERT_NO_FATAL_FAILURE(
        startSim(startd1_, "m1", "* : setup 0.1; running 0; confirmed 0; complete 1 0\n"));

    // Occurrence 0 is cancelled: nothing opens before occurrence 1 and nothing runs before.
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), started(job + ".0") + "m1: reply 1.", 1, std::chrono::seconds(150)))
        << logs();
    int active = lineOf(cmLog(), "NEGOTIATOR: reservation node1.1.r is ACTIVE.");
    ASSERT_GE(active, 0) << logs();
    EXPECT_LT(active, lineOf(cmLog(), started(job + ".0")));
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "received RecurringJobArrived (171) from node1 job " + job + ".", 1,
                                   std::chrono::seconds(30)))
        << logs();
    EXPECT_TRUE(qvtest::fileContains(cmLog(), "NEGOTIATOR: job " + job + " bound to occurrence 2 of node1.1.r."))
        << logs();
    EXPECT_TRUE(qvtest::waitForLog(log(), "stepsHaveTerminated: new_reservation_id = node1.1.r.2.")) << logs();
    for (const char* n : {".0", ".1"})
        EXPECT_NE(qvqLine(job + n).find("IDLE"), std::string::npos) << qvq();
    for (const char* n : {".0", ".1"})
        EXPECT_TRUE(qvtest::waitForLog(cmLog(), started(job + n) + "m1: reply 1.", 2, std::chrono::seconds(80)))
            << logs();

    // Occurrence 1's end moved the reservation on to occurrence 2.
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "NEGOTIATOR: reservation node1.1.r occurrence 1 ended, next occurrence 2."))
        << logs();
    EXPECT_TRUE(qvtest::waitForLog(log(), "Update only an occurrence of existing reservation node1.1.r")) << logs();

    std::string why;
    ASSERT_TRUE(cluster_.killSchedd(&why)) << why;
    EXPECT_TRUE(queueHolds("node1.1.r.2"));
}

}  // namespace
