// The master node of a parallel step alone (node1): start orders before READY and while the
// master runs, a suspend order on a READY master waiting for its start order, a hard limit
// (SIGTERM), and the set-up failures that end the step Rejected.
#include <sys/stat.h>

#include "qvtest/parallel_step.h"

namespace {

using namespace qvtest::parallel_step;

// The master: records its environment, writes started.txt, waits for "go"; records SIGTERM.
const char kMaster[] =
    "#!/bin/sh\n"
    "trap 'echo TERM >> sigs.txt; exit 1' TERM\n"
    "env > env.txt\n"
    "echo $$ > started.txt\n"
    "while [ ! -f go ]; do sleep 0.1; done\n"
    "exit 0\n";

class ParallelMaster : public ParallelStep {
protected:
    void SetUp() override
    {
        ParallelStep::SetUp();
        if (IsSkipped())
            return;
        master_ = tree_.writeFile("master.sh", kMaster, 0755);
        masterArgs_ = "";
    }
    std::string lastMessage() const
    {
        std::string t = startdOut(0), m;
        for (size_t p = t.find("status message "); p != std::string::npos; p = t.find("status message ", p + 1))
            m = t.substr(p + 15, t.find('\n', p) - p - 15);
        return m;
    }
};

TEST_F(ParallelMaster, StartOrdersSuspendAndHardLimit)
{
    std::string gate = tree_.sub("prolog-go");
    config_ = "JOB_PROLOG = " +
              tree_.writeFile("prolog.sh", "#!/bin/sh\nwhile [ ! -f " + gate + " ]; do sleep 0.1; done\nexit 0\n", 0755) +
              "\n";
    start({0}, false);
    ASSERT_NO_FATAL_FAILURE(waitLogged(0, "Prolog program, "));
    ASSERT_EQ(sendCommand(0, "early", "code 64\neor\n"), 0);
    ASSERT_NO_FATAL_FAILURE(
        waitLogged(0, "Ignoring request to start executable because step is not in a READY state (state = "));
    ASSERT_TRUE(qvtest::writeFile(gate, ""));
    ASSERT_NO_FATAL_FAILURE(waitReady(0));

    // Suspend on a READY master with no process: ignored, the state stays Set Up.
    ASSERT_EQ(kill(nodes_[0].starter->pid(), SIGUSR1), 0);
    ASSERT_NO_FATAL_FAILURE(waitLogged(0, "Suspend order ignored for a parallel step (state is Set Up)."));

    ASSERT_EQ(sendCommand(0, "start", "code 64\neor\n"), 0);
    ASSERT_TRUE(qvtest::waitFor([&] {
        struct stat st;
        return lstat((work_ + "/started.txt").c_str(), &st) == 0;
    })) << log(0);
    // A second start order: the master runs, so the step is no longer READY.
    ASSERT_EQ(sendCommand(0, "again", "code 64\neor\n"), 0);
    ASSERT_NO_FATAL_FAILURE(
        waitLogged(0, "Ignoring request to start executable because step is not in a READY state (state = Running)."));
    EXPECT_NE(qvtest::readFile(work_ + "/env.txt").find("QUORV_HOSTFILE=" + machineFile(0) + "\n"), std::string::npos);

    // A hard limit ends a parallel step with SIGTERM.
    ASSERT_EQ(sendCommand(0, "limit", "code 78\nint 0\nint 17\nint 0\nint 200\nint 0\nint 100\neor\n"), 0);
    ASSERT_NO_FATAL_FAILURE(waitEnd(0));
    EXPECT_EQ(qvtest::readFile(work_ + "/sigs.txt"), "TERM\n");
    std::vector<int> r = reported(0);
    EXPECT_EQ(std::count(r.begin(), r.end(), 5), 0) << startdOut(0);   // never Suspended
    EXPECT_EQ(r.back(), 13) << startdOut(0);
    EXPECT_EQ(lastMessage(), "Quorv_starter: Hard cpu limit exceeded. Soft limit 100, Hard limit 200");
    std::string l = log(0);
    EXPECT_EQ(l.find("Main task program started"), l.rfind("Main task program started")) << "started once";
}

TEST_F(ParallelMaster, SetUpFailuresReject)
{
    struct Case {
        const char* name;
        bool refuse;    // the schedd refuses SendJobStep
        bool plant;     // another user's file sits where the machine file goes
        std::string message;
    };
    const std::vector<Case> cases = {
        {"schedd refuses the job", true, false, "Quorv_starter: Cannot receive job data from schedd on node1."},
        {"machine file planted", false, true,
         "Quorv_starter: 2512-940 Could not open machine file: " + machineFile(0) + ", errno = 13."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(machineFile(0).c_str());
        if (c.plant) {
            // Writable by everyone, so only its owner tells it apart.
            ASSERT_TRUE(qvtest::writeFile(machineFile(0), "planted\n", 0666));
            ASSERT_EQ(chown(machineFile(0).c_str(), owner_.uid, owner_.gid), 0);
            ASSERT_EQ(chmod(machineFile(0).c_str(), 0666), 0);
        }
        start({0}, false,
              c.refuse ? std::string("code 88\nexpect-string ") + kStep + "\nskip\nint 0\neor\n" : std::string());
        ASSERT_NO_FATAL_FAILURE(waitEnd(0));
        EXPECT_EQ(reported(0).back(), 12) << startdOut(0);
        EXPECT_EQ(lastMessage(), c.message) << log(0);
        if (c.plant) {
            // The planted file is left as it was; the job's variable is set all the same
            // (the step's recovery record holds it).
            EXPECT_EQ(qvtest::readFile(machineFile(0)), "planted\n");
            std::string status = qvtest::readFile(nodes_[0].exec + "/.status/" + kStep);
            EXPECT_NE(status.find("QUORV_HOSTFILE=" + machineFile(0)), std::string::npos);
        }
        EXPECT_FALSE(logged(0, "Prolog not run")) << "the set-up went on";
        schedd_->stop();
    }
}

}  // namespace
