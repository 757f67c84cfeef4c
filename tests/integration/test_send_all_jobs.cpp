// SendAllJobs (25) over real programs: the jobs and the trailer, the hold of the
// central-manager queues until EnableNegotiatorQueue (118) and the ways a hold is lifted,
// the sender filter, and the marking of the fair-share data while fair share is off.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "job_step.h"
#include "qvapi/job_queue.h"
#include "qvtest/cluster.h"
#include "qvtest/support.h"

namespace {

class SendAllJobs : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_UNLESS_LOCAL_CLUSTER();
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvpeer"));
        qvtest::ClusterOptions o;
        o.streamPort = o.statusPort = o.cmPort = o.masterPort = 0;
        o.extraDirs = {"jobs", "cm1/log", "cm2/log", "node1/spool"};
        o.localConfig = local_;
        std::string why;
        ASSERT_TRUE(cluster_.prepare(o, &why)) << why;
        writeMachines();
    }

    void writeMachines()
    {
        tree_.writeFile("etc/admin",
                        "default:   type = machine\n           schedd_host = false\n"
                        "node1:     type = machine\n           central_manager = false\n"
                        "           schedd_host = true\n           address = " + addr(1) + "\n"
                        "node2:     type = machine\n           address = " + addr(2) + "\n"
                        "cm1:       type = machine\n           central_manager = true\n           address = " + addr(3) + "\n"
                        "cm2:       type = machine\n           central_manager = alt\n           address = " + addr(4) + "\n"
                        "default:   type = class\n"
                        "small:     type = class\n"
                        "default:   type = user\n           default_class = small\n");
    }

    void setLocal(const std::string& text)
    {
        qvtest::ClusterOptions o = cluster_.options();
        std::string why;
        ASSERT_TRUE(cluster_.writeConfig(o.streamPort, o.statusPort, o.cmPort, text, &why)) << why;
        writeMachines();
    }

    std::string addr(int i) { return cluster_.net().address(i); }

    bool startCm(qvtest::ChildProcess& p, const std::string& name)
    {
        qvtest::LaunchOptions o = cluster_.launch("Quorv_negotiator", name + ".out");
        o.env["QUORV_HOSTNAME"] = name;
        o.argv.push_back("--passive");
        return p.start(o) && qvtest::waitForLog(cmLogOf(name), "passive central manager listening");
    }

    void startSchedd()
    {
        std::string why;
        ASSERT_TRUE(cluster_.startSchedd(&why, 1)) << why;
        ASSERT_TRUE(qvtest::waitForLog(log(), "init_wakeup_timers")) << qvtest::tailFile(log(), 40);
    }

    struct Sender {
        const char* label;
        int kind;
        const char* name;
        int address;
        bool asTestUser;
    };

    int send(const Sender& who, const std::string& script, std::string* out = nullptr)
    {
        std::string file = tree_.writeFile("peer" + std::to_string(++sent_) + ".txt", script, 0644);
        std::string outName = "peer" + std::to_string(sent_) + ".out";
        qvtest::LaunchOptions o = cluster_.launch("qvpeer", outName);
        o.argv.insert(o.argv.end(), {"--kind", std::to_string(who.kind), "--name", who.name, "--bind",
                                     addr(who.address), "--to", "node1", "--connect",
                                     cluster_.address() + ":" + std::to_string(cluster_.streamPort()), file});
        o.asTestUser = who.asTestUser;
        std::string err;
        int rc = qvtest::runProgram(o, std::chrono::seconds(40), &err);
        if (out != nullptr)
            *out = err + qvtest::readFile(tree_.sub(outName));
        return rc;
    }

    void storeJob(int number)
    {
        JobQueue q((cluster_.spool() + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660,
                   static_cast<JobQueue::ErrorCallback>(nullptr), nullptr);
        Job* j = Job::allocate();
        j->get_ref("test");
        j->id = ("node1." + std::to_string(number)).c_str();
        j->number = number;
        j->queue_key = number;
        j->schedd_host = "node1";
        j->submit_host = "node1";
        j->owner = "nobody";
        j->submit_time = 1700000000;
        Step* s = Step::allocate();
        s->step_id = ("node1." + std::to_string(number) + ".0").c_str();
        s->number = 0;
        s->state = 0;
        s->recorded_state = 0;
        j->addStep(s);
        ASSERT_EQ(q.store(j, number), 0) << JobQueue::err.text().data();
        j->rel_ref("test");
    }

    bool submit()
    {
        tree_.writeFile("jobs/j.cmd", "# @ job_name = n\n# @ class = small\n# @ executable = /bin/true\n# @ queue\n");
        qvtest::LaunchOptions o = cluster_.launch("qvsubmit", "submit" + std::to_string(++submits_) + ".out");
        o.argv.push_back(tree_.sub("jobs/j.cmd"));
        return qvtest::runProgram(o, std::chrono::seconds(30)) == 0;
    }

    int arrivals(const std::string& cm) { return qvtest::countInFile(cmLogOf(cm), "received JobArrived (7) from node1"); }
    bool testUserAvailable() { return qvtest::runningAsRoot() && qvtest::needTestUser().empty(); }

    std::string log() const { return cluster_.scheddLog(); }
    std::string cmLogOf(const std::string& name) const { return tree_.sub(name + "/log/NegotiatorLog"); }

    const Sender cm1_ = {"cm1", 3, "cm1", 3, false};
    const Sender cm2_ = {"cm2", 3, "cm2", 4, false};
    const Sender master_ = {"the master of node1", 9, "node1", 1, false};
    std::string local_ = "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_FAIRSHARE D_PERF\nSCHEDD_INTERVAL = 60\n"
                         "NEGOTIATOR_ARGS = --passive\n";
    qvtest::LocalCluster cluster_{"send-all-jobs"};
    qvtest::TempTree& tree_ = cluster_.tree();
    int sent_ = 0;
    int submits_ = 0;
};

const char* kCompleted = "virtual void SendAllJobsInboundTransaction::do_command(): SendAllJobs completed, sent ";

// Every job in tree order, then the integer element with their count (the empty queue is
// HoldUntilEnableNegotiatorQueue's first answer).
TEST_F(SendAllJobs, EveryJobThenTheCount)
{
    storeJob(1);
    storeJob(2);
    qvtest::ChildProcess cm1;
    ASSERT_TRUE(startCm(cm1, "cm1")) << cm1.describe();
    startSchedd();
    ASSERT_TRUE(qvtest::waitForLog(cmLogOf("cm1"), "received ResetCM (22) from node1"));
    std::string out;
    EXPECT_EQ(send(cm1_, "code 25\neor\nexpect-jobs 2\ncode 118\neor\nexpect-int 1\n", &out), 0)
        << out << qvtest::tailFile(log(), 20);
    EXPECT_TRUE(qvtest::waitForLog(log(), kCompleted + std::string("2 jobs."))) << qvtest::tailFile(log(), 20);
    EXPECT_NE(out.find("job node1.1\njob node1.2\n"), std::string::npos) << out;
}

// 25 holds the queues to the central manager until its 118; a hold is lifted by a shutdown
// and by CM_Notify naming another central manager.
TEST_F(SendAllJobs, HoldUntilEnableNegotiatorQueue)
{
    qvtest::ChildProcess cm1, cm2;
    ASSERT_TRUE(startCm(cm1, "cm1")) << cm1.describe();
    ASSERT_TRUE(startCm(cm2, "cm2")) << cm2.describe();
    startSchedd();
    ASSERT_TRUE(qvtest::waitForLog(cmLogOf("cm1"), "received ResetCM (22) from node1"));
    std::string out;
    ASSERT_EQ(send(cm1_, "code 25\neor\nexpect-int 29\nexpect-int 0\nskip\n", &out), 0) << out;
    ASSERT_TRUE(submit());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(arrivals("cm1"), 0) << "a held queue sent JobArrived";
    ASSERT_EQ(send(cm1_, "code 118\neor\nexpect-int 1\n", &out), 0) << out;
    EXPECT_TRUE(qvtest::waitForLog(cmLogOf("cm1"), "received JobArrived (7) from node1"))
        << qvtest::tailFile(cmLogOf("cm1"));

    // Held again, then CM_Notify names cm2: its report and the next JobArrived reach cm2.
    ASSERT_EQ(send(cm1_, "code 25\neor\nexpect-jobs 1\n", &out), 0) << out;
    ASSERT_EQ(send(master_, "code 67\nstring cm2\neor\n", &out), 0) << out;
    EXPECT_TRUE(qvtest::waitForLog(log(), "is lifted: the queues now go to another central manager."))
        << qvtest::tailFile(log(), 20);
    EXPECT_TRUE(qvtest::waitForLog(cmLogOf("cm2"), "received SendQvMachine (19) from node1", 1,
                                   std::chrono::seconds(15)));
    ASSERT_TRUE(submit());
    EXPECT_TRUE(qvtest::waitForLog(cmLogOf("cm2"), "received JobArrived (7) from node1"))
        << qvtest::tailFile(cmLogOf("cm2"));

    // Held by cm2, then SIGTERM: the hold is lifted and cm2 hears ScheddShutdown.
    ASSERT_EQ(send(cm2_, "code 25\neor\nexpect-jobs 2\n", &out), 0) << out;
    ASSERT_TRUE(cluster_.schedd().sendSignal(SIGTERM));
    EXPECT_TRUE(cluster_.schedd().wait(std::chrono::seconds(20))) << cluster_.schedd().describe();
    EXPECT_EQ(cluster_.schedd().exitCode(), 0);
    EXPECT_TRUE(qvtest::fileContains(log(), "is lifted: the schedd shuts down."));
    EXPECT_TRUE(qvtest::waitForLog(cmLogOf("cm2"), "received ScheddShutdown (24) from node1"))
        << qvtest::tailFile(cmLogOf("cm2"));
}

// 25 from anyone but the current central manager: filtered, no answer, nothing held.
TEST_F(SendAllJobs, OnlyTheCurrentCentralManagerAsks)
{
    qvtest::ChildProcess cm1;
    ASSERT_TRUE(startCm(cm1, "cm1")) << cm1.describe();
    startSchedd();
    ASSERT_TRUE(qvtest::waitForLog(cmLogOf("cm1"), "received ResetCM (22) from node1"));
    std::vector<Sender> senders = {cm2_, {"the startd of node2", 4, "node2", 2, false}};
    if (testUserAvailable())
        senders.push_back({"the user qvtest", 1, "node1", 1, true});
    for (const Sender& who : senders) {
        SCOPED_TRACE(who.label);
        int filtered = qvtest::countInFile(log(), "Filter prevented transaction from executing.");
        std::string out;
        // No answer: the next thing read is GetJobid's.
        EXPECT_EQ(send(who, "code 25\neor\ncode 30\neor\nexpect-string node1\nread-int\n", &out), 0) << out;
        EXPECT_TRUE(qvtest::waitForLog(log(), "Filter prevented transaction from executing.", filtered + 1))
            << qvtest::tailFile(log(), 10);
        int before = arrivals("cm1");
        ASSERT_TRUE(submit());
        EXPECT_TRUE(qvtest::waitForLog(cmLogOf("cm1"), "received JobArrived (7) from node1", before + 1))
            << "a refused 25 held the queue";
    }
    EXPECT_EQ(qvtest::countInFile(log(), kCompleted), 0);
}

// Fair share off: SendAllJobs marks the table for sending once, however often it is asked.
TEST_F(SendAllJobs, FairShareOffMarksTheTableOnce)
{
    setLocal(local_ + "FAIR_SHARE_INTERVAL = 0\n");
    qvtest::ChildProcess cm1;
    ASSERT_TRUE(startCm(cm1, "cm1")) << cm1.describe();
    startSchedd();
    ASSERT_TRUE(qvtest::waitForLog(cmLogOf("cm1"), "received ResetCM (22) from node1"));
    const char* marked = "FAIRSHARE: wait_to_be_sent is set to true in globalScheddFairShareHashtable";
    std::string out;
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(send(cm1_, "code 25\neor\nexpect-int 29\nexpect-int 0\nskip\ncode 118\neor\nexpect-int 1\n", &out), 0)
            << out;
    ASSERT_TRUE(qvtest::waitForLog(log(), kCompleted + std::string("0 jobs."), 2));
    EXPECT_EQ(qvtest::countInFile(log(), marked), 1);
}

}  // namespace
