// Step reports over real programs: the scheduling central manager places submitted steps on
// m1 (and m2), whose Quorv_startd only reports the machine; qvpeer, authenticated as the
// startd of a machine, sends the step's states to the schedd (JobStatus 63 and
// HierarchicalStatusCmd 158), and the central manager's MachineFailure (2) comes from its
// trigger and from a startd that stopped reporting. The schedd's state machine takes each step
// from Pending to Completed, tells the central manager, writes the history and ends the job.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "job_step.h"
#include "qvapi/job_queue.h"
#include "qvapi/status.h"
#include "qvtest/dispatch_test.h"

namespace {

class StepReports : public qvtest::DispatchTest {
protected:
    void SetUp() override
    {
        qvtest::DispatchTest::SetUp();
        // The startds report as often as the central manager expects.
        for (const char* m : {"m1", "m2"})
            tree_.writeFile(std::string("etc/") + m + ".local", "STARTD_UPDATE_INTERVAL = 1\n");
    }
    std::string local() const override
    {
        return "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_FULLDEBUG D_HIERARCHICAL D_FAIRSHARE\n"
               "STARTD_UPDATE_INTERVAL = 1\nQUEUE_RETRY_BACKOFF = 100 400\nACCT = A_ON\n" +
               extra();
    }
    virtual std::string extra() const { return ""; }

    // A simulated startd for machine name (it takes the schedd's orders) with the scenario
    // text; by default it reports nothing, so that the test's reports are the only ones.
    void startSim(qvtest::ChildProcess& p, const std::string& name, const std::string& scenario = "* : silent\n")
    {
        qvtest::LaunchOptions o = cluster_.launch("Quorv_startd", name + ".out");
        o.env["QUORV_HOSTNAME"] = name;
        o.argv.insert(o.argv.end(), {"--simulate", "--scenario", tree_.writeFile(name + ".scenario", scenario, 0644)});
        ASSERT_TRUE(p.start(o)) << p.error();
        ASSERT_TRUE(qvtest::waitForLog(cmLog(), "received MachineUpdate (202) from " + name)) << logs();
    }
    std::string startdLog(const std::string& m) const { return cluster_.sub(m + "/log/StartdLog"); }

    // The bytes of `qvpeer mkelem ARGS` in a file of the tree; its path.
    std::string elem(const std::vector<std::string>& args)
    {
        std::string name = "elem" + std::to_string(++elems_) + ".bin";
        qvtest::LaunchOptions o = cluster_.launch("qvpeer", name);
        o.argv.push_back("mkelem");
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        std::string err;
        EXPECT_EQ(qvtest::runProgram(o, std::chrono::seconds(20), &err), 0) << err;
        return tree_.sub(name);
    }

    // The reply to a report of the step from machine (loopback address at) as kind; -100
    // when none was read.
    int send(int code, const std::string& step, const std::string& machine, int at, const std::string& element,
             int dispatched = 0, int kind = 4)
    {
        std::string script = "code " + std::to_string(code) + "\nstring " + step + "\nint " +
                             std::to_string(dispatched) + "\nelem-file " + element + "\neor\nread-int\n";
        std::string out;
        peer(script, kind, machine, at, &out);
        for (const std::string& l : split(out))
            if (l.compare(0, 4, "int ") == 0)
                return std::stoi(l.substr(4));
        std::string seen;
        for (const std::string& l : split(qvtest::readFile(log())))
            if (l.find("STATUS_UPDATE") != std::string::npos || l.find("ERROR") != std::string::npos)
                seen += l + "\n";
        ADD_FAILURE() << "no reply to " << code << " from " << machine << ": " << out << seen;
        return -100;
    }
    // JobStatus (63) of one machine: state S (and more mkelem status options).
    int status(const std::string& step, const std::string& machine, int at, std::vector<std::string> args,
               int dispatched = 0, int kind = 4)
    {
        args.insert(args.begin(), "status");
        return send(63, step, machine, at, elem(args), dispatched, kind);
    }
    int state(const std::string& step, int s, const std::string& machine = "m1", int at = 2)
    {
        return status(step, machine, at, {"--state", std::to_string(s)});
    }

    bool stateChange(const std::string& step, const std::string& change, int n = 1)
    {
        return qvtest::waitForLog(log(), "QV: Step " + step + ": state change " + change, n);
    }
    bool pendingOn(const std::string& step)
    {
        return stateChange(step, "IDLE(old)->IDLE(cur)->PENDING(new)");
    }
    // Pending, Starting, Running on m1.
    void runOnM1(const std::string& step)
    {
        ASSERT_TRUE(pendingOn(step)) << logs();
        ASSERT_EQ(state(step, 2), 1) << logs();
        ASSERT_TRUE(stateChange(step, "IDLE(old)->PENDING(cur)->STARTING(new)")) << logs();
        ASSERT_EQ(state(step, 4), 1) << logs();
        ASSERT_TRUE(stateChange(step, "PENDING(old)->STARTING(cur)->RUNNING(new)")) << logs();
    }

    // Job files of the spool (job%06d.*).
    int jobFiles()
    {
        int n = 0;
        DIR* d = opendir(cluster_.spool().c_str());
        while (dirent* e = d != nullptr ? readdir(d) : nullptr)
            n += std::string(e->d_name).compare(0, 3, "job") == 0 && std::string(e->d_name).find("job_queue") != 0;
        if (d != nullptr)
            closedir(d);
        return n;
    }
    bool noJobFiles()
    {
        for (int i = 0; i < 100; i++) {
            if (jobFiles() == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    int historyRecords()
    {
        std::string data = qvtest::readFile(cluster_.spool() + "/history");
        int n = 0;
        size_t pos = 0;
        while (pos + 4 <= data.size()) {
            unsigned hdr = (static_cast<unsigned char>(data[pos]) << 24) |
                           (static_cast<unsigned char>(data[pos + 1]) << 16) |
                           (static_cast<unsigned char>(data[pos + 2]) << 8) | static_cast<unsigned char>(data[pos + 3]);
            pos += 4 + (hdr & 0x7fffffffu);
            n += (hdr & 0x80000000u) != 0;
        }
        return n;
    }

    int elems_ = 0;
};

// Two serial steps on m1, one after the other: every state change of the main road, the
// central manager's reports (9, then 10 with the wait status), job command 17 to m1, one
// history record per step, and the job leaves the schedd and its spool.
TEST_F(StepReports, TwoSerialStepsRunToCompletionAndTheJobLeaves)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    ASSERT_NO_FATAL_FAILURE(startSim(startd1_, "m1"));
    std::string job = submit("# @ queue\n");
    ASSERT_FALSE(job.empty());
    for (int i = 0; i < 2; i++) {
        std::string step = job + "." + std::to_string(i);
        SCOPED_TRACE(step);
        runOnM1(step);
        ASSERT_TRUE(qvtest::waitForLog(cmLog(), "(9) from node1 for step " + step + " dispatched ")) << logs();
        ASSERT_EQ(status(step, "m1", 2, {"--state", "11", "--exit", "768"}), 1) << logs();
        ASSERT_TRUE(stateChange(step, "STARTING(old)->RUNNING(cur)->COMPLETED(new)")) << logs();
        ASSERT_TRUE(qvtest::waitForLog(cmLog(), "(10) from node1 for step " + step + " dispatched ")) << logs();
        EXPECT_TRUE(qvtest::fileContains(cmLog(), "for step " + step + " dispatched ")) << logs();
        EXPECT_TRUE(qvtest::waitForLog(cmLog(), "wait status 768")) << logs();
        EXPECT_TRUE(qvtest::waitForLog(startdLog("m1"), "STARTD: received HierJobCmd (150) for step " + step +
                                                           " from node1: command 17 "))
            << logs();
    }
    ASSERT_TRUE(qvtest::waitForLog(log(), "TERMINATE_JOB: Job " + job + " is terminating.")) << logs();
    EXPECT_FALSE(qvtest::fileContains(log(), "InitiateExecOutbound"));
    EXPECT_EQ(historyRecords(), 2);
    EXPECT_TRUE(noJobFiles());
    EXPECT_NE(qvq().find("qvq: There is currently no job status to report."), std::string::npos) << qvq();
}

// Who may report and with which dispatch time: only the startd of the step's machine, with
// the step's dispatch time or 0.
TEST_F(StepReports, OnlyTheStepsStartdWithItsDispatchTimeChangesTheStep)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    ASSERT_NO_FATAL_FAILURE(startSim(startd1_, "m1"));
    std::string step = submit() + ".0";
    ASSERT_TRUE(pendingOn(step)) << logs();
    std::string setup = elem({"status", "--state", "2"});
    EXPECT_EQ(send(63, step, "m1", 2, setup, 12345), -1);
    EXPECT_TRUE(qvtest::fileContains(log(), "STATUS_UPDATE: The transaction dispatch time (")) << logs();
    EXPECT_TRUE(qvtest::fileContains(log(), "), for step " + step + "."));
    EXPECT_EQ(send(63, step, "m1", 2, setup, 0, 1), -1);   // a client on m1's address
    EXPECT_EQ(send(63, step, "m2", 3, setup), -1);         // another machine's startd
    EXPECT_EQ(qvtest::countInFile(log(), "STATUS_UPDATE: " + step + " Cannot find status object for machine "), 2)
        << logs();
    EXPECT_FALSE(qvtest::fileContains(log(), "PENDING(cur)->STARTING(new)"));
    EXPECT_NE(qvqLine(step).find("PENDING"), std::string::npos) << qvq();
    EXPECT_EQ(send(63, step, "m1", 2, setup, 0), 1);
    EXPECT_TRUE(stateChange(step, "IDLE(old)->PENDING(cur)->STARTING(new)")) << logs();
}

// The same road with HierarchicalStatusCmd; a report for a step the schedd does not hold gets
// -1 and job command 161 to the configured machines it lists; one from a machine that is not
// the step's gets -1 and sends nothing.
TEST_F(StepReports, HierarchicalReportsAndTheirRefusals)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    ASSERT_NO_FATAL_FAILURE(startSim(startd1_, "m1"));
    std::string step = submit() + ".0";
    ASSERT_TRUE(pendingOn(step)) << logs();
    auto hier = [&](const std::string& id, const std::string& entries, const std::string& from, int at) {
        std::vector<std::string> args = {"machine-statuses"};
        std::string rest = entries;
        size_t a = 0;
        while (a < rest.size()) {
            size_t b = rest.find(' ', a);
            if (b == std::string::npos)
                b = rest.size();
            args.push_back("--entry");
            args.push_back(rest.substr(a, b - a));
            a = b + 1;
        }
        return send(158, id, from, at, elem(args));
    };
    EXPECT_EQ(hier(step, "m1:state=3", "m2", 3), -1);
    EXPECT_TRUE(qvtest::fileContains(log(), "the sender is not a machine of the step")) << logs();
    EXPECT_EQ(hier("node1.999.0", "m1:state=3 ghost:state=3", "m1", 2), -1);
    EXPECT_TRUE(qvtest::fileContains(log(), "Added destination machine m1 for step node1.999.0. Total destinations 1"))
        << logs();
    EXPECT_FALSE(qvtest::fileContains(log(), "Added destination machine ghost"));
    EXPECT_TRUE(qvtest::waitForLog(startdLog("m1"), "STARTD: received HierJobCmd (150) for step node1.999.0 from "
                                                     "node1: command 161 "))
        << logs();
    EXPECT_FALSE(qvtest::fileContains(startdLog("m1"), "for step " + step + " from node1: command 161"));

    EXPECT_EQ(hier(step, "m1:state=2", "m1", 2), 1);
    ASSERT_TRUE(stateChange(step, "IDLE(old)->PENDING(cur)->STARTING(new)")) << logs();
    EXPECT_EQ(hier(step, "m1:state=4", "m1", 2), 1);
    ASSERT_TRUE(stateChange(step, "PENDING(old)->STARTING(cur)->RUNNING(new)")) << logs();
    EXPECT_EQ(hier(step, "m1:state=11", "m1", 2), 1);
    ASSERT_TRUE(stateChange(step, "STARTING(old)->RUNNING(cur)->COMPLETED(new)")) << logs();
    EXPECT_TRUE(qvtest::waitForLog(log(), "TERMINATE_JOB: Job ")) << logs();
}

// MachineFailure: from the trigger with an unknown machine (-1, nothing changed) and for a
// machine whose part has ended (-2); from the central manager when m1's startd stops while
// the step runs (1, the machine failed).
TEST_F(StepReports, MachineFailureFromTheTriggerAndFromAStartdThatStopped)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    ASSERT_NO_FATAL_FAILURE(startSim(startd1_, "m1"));
    ASSERT_NO_FATAL_FAILURE(startSim(startd2_, "m2"));
    std::string out;

    // A parallel step on m1 and m2: the master completes first.
    std::string par = submit("# @ job_type = parallel\n# @ node = 2\n") + ".0";
    ASSERT_TRUE(pendingOn(par)) << logs();
    ASSERT_EQ(status(par, "m1", 2, {"--state", "11"}), 1) << logs();
    ASSERT_TRUE(qvtest::waitForLog(log(), "handleCompletion: Send CompleteJobCmd for step " + par + " to 1 machines."))
        << logs();
    ASSERT_TRUE(stateChange(par, "IDLE(old)->PENDING(cur)->COMPLETE_PENDING(new)")) << logs();
    EXPECT_EQ(trigger({"2", par, "m1"}, &out), 1) << out;
    EXPECT_NE(out.find("reply -2"), std::string::npos) << out;
    EXPECT_EQ(trigger({"2", par, "m1", "ghost"}, &out), 0) << out;
    EXPECT_NE(out.find("reply -1"), std::string::npos) << out;
    EXPECT_TRUE(qvtest::fileContains(log(), "MACH_FAILURE: Machine ghost, is not allocated to job step " + par));
    ASSERT_EQ(state(par, 11, "m2", 3), 1) << logs();
    ASSERT_TRUE(stateChange(par, "PENDING(old)->COMPLETE_PENDING(cur)->COMPLETED(new)")) << logs();

    // A serial step running on m1 whose startd stops reporting.
    std::string step = submit() + ".0";
    ASSERT_TRUE(pendingOn(step)) << logs();
    std::string on = qvqLine(step);
    if (on.find("m1") == std::string::npos)
        GTEST_SKIP() << "the central manager placed the step on m2: " << on;
    ASSERT_EQ(state(step, 2), 1) << logs();
    ASSERT_EQ(state(step, 4), 1) << logs();
    ASSERT_TRUE(stateChange(step, "PENDING(old)->STARTING(cur)->RUNNING(new)")) << logs();
    startd1_.stop();
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "sent MachineFailure (2) for step " + step + " to node1: machines m1: reply 1."))
        << logs();
    EXPECT_TRUE(qvtest::fileContains(log(), "MACH_FAILURE: Received 1 failed machines: m1")) << logs();
    EXPECT_TRUE(stateChange(step, "RUNNING(old)->VACATE_PENDING(cur)->IDLE(new)")) << logs();
}

// A SIGKILL of the schedd while a step runs: after the restart the stored update that was not
// applied yet (m1 completed, exit 3) ends the step normally, and the job leaves.
TEST_F(StepReports, AStoredUpdateIsAppliedAfterASigkill)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    ASSERT_NO_FATAL_FAILURE(startSim(startd1_, "m1"));
    std::string job = submit();
    std::string step = job + ".0";
    runOnM1(step);
    std::string why;
    ASSERT_TRUE(cluster_.killSchedd(&why)) << why;
    {
        // As the schedd stores a final report before acting on it. The step's machine list
        // decodes only with its machine in this process's table.
        Element* key = Element::allocate_string(string("m1"));
        QvMachine::allocate(*key);
        Element::discard(key);
        JobQueue q((cluster_.spool() + "/job_queue").c_str(), O_RDWR, 0660,
                   static_cast<JobQueue::ErrorCallback>(nullptr), nullptr);
        static std::vector<Job*>* jobs = new std::vector<Job*>;
        jobs->clear();
        q.scan([](Job* j) {
            j->get_ref("test");
            jobs->push_back(j);
            return 1;
        });
        ASSERT_EQ(jobs->size(), 1u);
        UiLink<Step>* cur = nullptr;
        Step* s = (*jobs)[0]->firstStep(cur);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->machineCount(), 1);
        AttributedList<QvMachine, Status>::cursor_t mc = nullptr;
        Status* st = s->machines.associations.next(mc)->attribute;
        st->state = 11;
        st->exit_status = 768;
        st->pending_update = 1;
        EXPECT_EQ(q.update(*s), 0);
        (*jobs)[0]->rel_ref("test");
    }
    ASSERT_TRUE(cluster_.restartSchedd(&why)) << why;
    ASSERT_TRUE(qvtest::waitForLog(log(), "successfully started to perform jobStatusCommand.")) << logs();
    ASSERT_TRUE(qvtest::waitForLog(log(), "QV: Step " + step + ": state change")) << logs();
    ASSERT_TRUE(qvtest::waitForLog(log(), "TERMINATE_JOB: Job " + job + " is terminating.")) << logs();
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "(10) from node1 for step " + step + " dispatched ")) << logs();
    EXPECT_TRUE(qvtest::fileContains(cmLog(), "wait status 768")) << logs();
    EXPECT_TRUE(noJobFiles());
}

// Draining with one running step: the report that ends it drains the schedd, which the
// central manager sees in the schedd's next machine report.
TEST_F(StepReports, TheReportThatEndsTheLastRunningStepDrainsTheSchedd)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    ASSERT_NO_FATAL_FAILURE(startSim(startd1_, "m1"));
    std::string step = submit() + ".0";
    runOnM1(step);
    drain();
    int drained = qvtest::countInFile(cmLog(), "NEGOTIATOR: schedd node1 run state 1.");
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "NEGOTIATOR: schedd node1 run state 2.")) << logs();
    ASSERT_EQ(state(step, 11), 1) << logs();
    ASSERT_TRUE(qvtest::waitForLog(log(), "the schedd is drained.")) << logs();
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "NEGOTIATOR: schedd node1 run state 1.", drained + 1)) << logs();
}

class StepReportsFairShare : public StepReports {
protected:
    std::string extra() const override { return "FAIR_SHARE_INTERVAL = 24\nFAIR_SHARE_TOTAL_SHARES = 100\n"; }
};

// With fair share on, the step's usage goes to the central manager when it completes.
TEST_F(StepReportsFairShare, CompletionSendsTheStepsFairShareData)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    ASSERT_NO_FATAL_FAILURE(startSim(startd1_, "m1"));
    std::string step = submit() + ".0";
    runOnM1(step);
    // Fair share is on once the central manager answered a machine report.
    ASSERT_TRUE(qvtest::waitForLog(log(), "FAIR_SHARE_INTERVAL = 24 in the CM.")) << logs();
    ASSERT_EQ(state(step, 11), 1) << logs();
    ASSERT_TRUE(stateChange(step, "STARTING(old)->RUNNING(cur)->COMPLETED(new)")) << logs();
    EXPECT_TRUE(qvtest::fileContains(log(), "FAIRSHARE: SendFairShareDataOutboundTransaction::cur_total_transactions = "))
        << logs();
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "received SendFairShareData (153) from node1 table " + step)) << logs();
}

class StepReportsNoCm : public StepReports {
protected:
    std::string extra() const override { return "SCHEDD_NO_CM_REPORT = true\n"; }
};

TEST_F(StepReportsNoCm, AStepCompletesWithoutCMCompletion)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    ASSERT_NO_FATAL_FAILURE(startSim(startd1_, "m1"));
    std::string job = submit();
    std::string step = job + ".0";
    runOnM1(step);
    ASSERT_EQ(state(step, 11), 1) << logs();
    ASSERT_TRUE(qvtest::waitForLog(log(), "TERMINATE_JOB: Job " + job + " is terminating.")) << logs();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_FALSE(qvtest::fileContains(cmLog(), "(10) from node1 for step " + step)) << logs();
    EXPECT_FALSE(qvtest::fileContains(log(), "Telling CM that step " + step + " is complete."));
}

}  // namespace
