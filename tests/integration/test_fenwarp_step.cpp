// A Fenwarp-checkpointed parallel step of qvtest on node1 and node2 through the real
// daemons, all in a network namespace of the test's own (the test process leaves the host's
// network before anything starts; its loopback comes up there): each machine has one
// adapter on physical network "physA" besides the step's network "fwnet". qvvipd on node1
// hands out three addresses on fwnet (one per machine and the launcher's master) and two on
// physA; the schedd writes them into ".ckpt_vip.dat" in the step's checkpoint subdirectory
// as qvtest, the starters mount them, and the step's end gives every address back. A step
// whose addresses cannot all be had is not started: the text is in its messages, it is
// rejected and qvvipd holds nothing for it. A step checkpointed through qvckpt and vacated
// restarts with the addresses of its file, marked in use again at qvvipd; a file that
// cannot be taken back, or no server port, rejects the restart.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "qvapi/paths.h"
#include "qvtest/real_startd_parallel.h"

namespace {

class FenwarpStep : public qvtest::RealStartdParallelTest {
protected:
    void SetUp() override
    {
        if (geteuid() != 0 || access(QV_PATH_ZOBR_IFCFG, X_OK) != 0)
            GTEST_SKIP() << "interfaces need root and " << QV_PATH_ZOBR_IFCFG;
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvvipd"));
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "a network namespace of the test's own";
        ASSERT_EQ(qvtest::runProgram({{"/bin/ip", "link", "set", "lo", "up"}}, std::chrono::seconds(20)), 0);
        RealStartdParallelTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The schedd makes the step's file in a directory of this test's own.
        vipTmp_ = tree_.mkdir("viptmp", 0755);
        setenv("QV_TEST_VIP_TMPDIR", vipTmp_.c_str(), 1);
        vipPort_ = qvtest::freePort(addr(1));
        ASSERT_NE(vipPort_, 0);
        ASSERT_NO_FATAL_FAILURE(addConfig("FENWARP_ENABLEMENT = true\nFENWARP_VIPSERVER_PORT = " +
                                          std::to_string(vipPort_) + "\nSCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_FULLDEBUG D_CKPT\n"
                                          "STARTER_DEBUG = D_ALWAYS D_STARTER D_FULLDEBUG D_CKPT\n"));
        writeMachines();
        tree_.writeFile("etc/node2.local", local() + "TAVO_STREAM_PORT = " + std::to_string(tavoPort_) + "\n" +
                                               "FENWARP_VIPSERVER_PORT = " + std::to_string(vipPort_) + "\n");
    }
    void TearDown() override
    {
        unsetenv("QV_TEST_VIP_TMPDIR");
        RealStartdParallelTest::TearDown();
    }
    void writeMachines() override
    {
        RealStartdParallelTest::writeMachines();
        std::string admin = qvtest::readFile(tree_.sub("etc/admin"));
        for (const char* m : {"node1", "node2"}) {
            std::string key = std::string(m) + ":     type = machine\n";
            size_t at = admin.find(key);
            if (at != std::string::npos)
                admin.insert(at + key.size(), std::string("           adapter_stanzas = ") + m + "-eth\n");
        }
        admin += "node1-eth: type = adapter\n           adapter_name = eth1\n           interface_netmask = 255.255.255.0\n"
                 "           physnet = physA\n"
                 "node2-eth: type = adapter\n           adapter_name = eth1\n           interface_netmask = 255.255.255.0\n"
                 "           network_type = physA\n"
                 "fwnet:     type = network\n           vipserver_host = node1\n"
                 "           vip_pool = 10.61.0.1-10.61.0.9\n           vip_netmask = 255.255.0.0\n"
                 "physA:     type = network\n           vipserver_host = node1\n"
                 "           vip_pool = 10.62.0.1-10.62.0.9\n           vip_netmask = 255.255.0.0\n";
        tree_.writeFile("etc/admin", admin);
    }
    void startVipd()
    {
        qvtest::LaunchOptions o = cluster_.launch("qvvipd", "vipd.out");
        o.env["QUORV_HOSTNAME"] = "node1";
        o.argv.insert(o.argv.end(), {"--state", tree_.sub("vipd.state")});
        ASSERT_TRUE(vipd_.start(o)) << vipd_.error();
        ASSERT_TRUE(qvtest::waitForLog(tree_.sub("vipd.out"), "QVVIPD: listening on"))
            << qvtest::readFile(tree_.sub("vipd.out"));
    }
    std::string vipdOut() { return qvtest::readFile(tree_.sub("vipd.out")); }
    // The two-node Fenwarp step of qvtest running task (checkpoint subdirectory ck/a of the
    // work directory): its id.
    std::string submitStep(const std::string& task)
    {
        return submit("# @ job_type = parallel\n# @ node = 2\n# @ arguments = " + task + "\n# @ initialdir = " +
                          work_ + "\n# @ output = out.txt\n# @ error = out.txt\n"
                                  "# @ checkpoint = yes\n# @ ckpt_dir = " +
                          work_ + "/ck\n# @ ckpt_file = a\n# @ network.MPI = fwnet,shared,US\n"
                                  "# @ environment = QUORV_CONFIG=" +
                          cluster_.configFile() + "; QUORV_HOSTNAME=node1\n",
                      qvtest::binPath("qvtrl"), true) +
               ".0";
    }
    // Replaces from by to in the administration file (before the daemons start).
    void editAdmin(const std::string& from, const std::string& to)
    {
        std::string admin = qvtest::readFile(tree_.sub("etc/admin"));
        size_t at = admin.find(from);
        ASSERT_NE(at, std::string::npos) << admin;
        tree_.writeFile("etc/admin", admin.replace(at, from.size(), to));
    }
    int vipPort_ = 0;
    std::string vipTmp_;
    qvtest::ChildProcess vipd_;
};

TEST_F(FenwarpStep, AddressesAreHandedOutRecordedMountedAndGivenBack)
{
    ASSERT_NO_FATAL_FAILURE(startVipd());
    ASSERT_NO_FATAL_FAILURE(startAll());
    ASSERT_NO_FATAL_FAILURE(startNode2());
    ASSERT_NO_FATAL_FAILURE(startTavos());
    std::string task = tree_.writeFile("jobs/ptask.sh", "#!/bin/sh\necho \"task $QUORV_TASK_ID\"\nexit 0\n", 0755);
    std::string step = submitStep(task);
    ASSERT_NE(step, ".0");
    ASSERT_TRUE(qvtest::waitForLog(tree_.sub("vipd.out"), "addresses for step " + step + " on network physA"))
        << vipdOut() << all();
    std::string v = vipdOut();
    EXPECT_NE(v.find("QVVIPD: get 3 addresses for step " + step + " on network fwnet: 10.61.0.1 10.61.0.2 10.61.0.3"),
              std::string::npos)
        << v;
    EXPECT_NE(v.find("QVVIPD: get 2 addresses for step " + step + " on network physA: 10.62.0.1 10.62.0.2"),
              std::string::npos)
        << v;

    // The file in the checkpoint subdirectory, the owner's; the schedd's own copy is gone.
    std::string file = work_ + "/ck/a/.ckpt_vip.dat";
    ASSERT_TRUE(qvtest::waitFor([&] { return exists(file); })) << all();
    struct stat st;
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner_.uid);
    std::string text = qvtest::readFile(file);
    EXPECT_EQ(text.rfind("QV_API_VERSION::version=340\nSTEP_TRL::virtual_ip=10.61.0.3\nSTEP::step_tavo_count=2\n", 0),
              0u)
        << text;
    EXPECT_TRUE(exists(vipTmp_));
    EXPECT_FALSE(exists(vipTmp_ + "/.ckpt_vip.dat" + step));

    // The master's address is up in the namespace while the step runs; everything comes back
    // at its end.
    ASSERT_TRUE(qvtest::waitForLog(log(), "CKPT: void QmStep::releaseVirtualAddresses(): " + step +
                                              ": Released 3 addresses on network fwnet."))
        << all();
    EXPECT_TRUE(qvtest::waitForLog(log(), "CKPT: void QmStep::releaseVirtualAddresses(): " + step +
                                              ": Released 2 addresses on network physA."))
        << all();
    int pid1 = starterPid(step);
    std::string starter1 = starterLog(1, pid1);
    EXPECT_TRUE(qvtest::fileContains(starter1, "CKPT: createVirtualInterface successfully mounted"))
        << qvtest::tailFile(starter1, 60);
    EXPECT_TRUE(qvtest::fileContains(starter1, "CKPT: Mount virtual address 10.61.0.3 (physnet fwnet, vmask 255.255.0.0)."))
        << qvtest::tailFile(starter1, 60);
    EXPECT_TRUE(qvtest::fileContains(starter1, "CKPT: removeVirtualInterface successfully unmounted"));
    EXPECT_TRUE(qvtest::waitFor([&] { return qvtest::readFile(tree_.sub("vipd.state")).empty(); }))
        << qvtest::readFile(tree_.sub("vipd.state")) << vipdOut();
}

// physA's addresses cannot be had (its pool is too small, or no server serves it): the
// three fwnet addresses already obtained go back, the step is rejected before any starter
// runs, with the reason in its messages.
struct Refusal {
    const char* label;
    const char* from;   // in the administration file
    const char* to;
    const char* why;    // in the schedd's log
};

class FenwarpStepRefused : public FenwarpStep, public ::testing::WithParamInterface<Refusal> {};

INSTANTIATE_TEST_SUITE_P(
    Addresses, FenwarpStepRefused,
    ::testing::Values(Refusal{"PoolTooSmall", "vip_pool = 10.62.0.1-10.62.0.9", "vip_pool = 10.62.0.1-10.62.0.1",
                              "the pool of network physA has 1 free addresses, 2 were asked for"},
                      Refusal{"NoServer", "physA:     type = network\n           vipserver_host = node1\n",
                              "physA:     type = network\n", ": No vipserver found for network physA."}),
    [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.label); });

TEST_P(FenwarpStepRefused, AStepWithoutAllItsAddressesIsRejected)
{
    const Refusal& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(editAdmin(c.from, c.to));
    ASSERT_NO_FATAL_FAILURE(startVipd());
    ASSERT_NO_FATAL_FAILURE(startAll());
    ASSERT_NO_FATAL_FAILURE(startNode2());
    std::string step = submitStep("/bin/true");
    ASSERT_NE(step, ".0");
    ASSERT_TRUE(qvtest::waitForLog(log(), "doTellCM: Step " + step +
                                              " (dispatched at UNKNOWN) reports status (REJECTED) to CM."))
        << all();
    EXPECT_TRUE(qvtest::fileContains(log(), c.why)) << all();
    EXPECT_TRUE(qvtest::fileContains(log(), "int QmStep::addFenwarpVirtualInfo(string&): " + step +
                                                ": releasing virtual addresses and returning -1."))
        << all();
    EXPECT_TRUE(qvtest::waitFor([&] {
        return qvtest::readFile(cluster_.spool() + "/job_queue.jnl")
                   .find("int QmDaemon::initiateStepStart(ScheddStep*, QmStep*): " + step +
                         ": Errors encountered while adding Fenwarp virtual IP addresses to job step.\n") !=
               std::string::npos;
    })) << all();
    EXPECT_EQ(starterPid(step), 0) << all();
    EXPECT_FALSE(exists(work_ + "/ck/a/.ckpt_vip.dat"));
    EXPECT_TRUE(qvtest::waitForLog(tree_.sub("vipd.out"), "QVVIPD: release 3 addresses for step " + step +
                                                              " on network fwnet: 10.61.0.1 10.61.0.2 10.61.0.3"))
        << vipdOut();
    EXPECT_TRUE(qvtest::waitFor([&] { return qvtest::readFile(tree_.sub("vipd.state")).empty(); }))
        << qvtest::readFile(tree_.sub("vipd.state")) << vipdOut();
}

// ---- restarts from a checkpoint ----

const char kRestartFn[] = "int QmStep::addFenwarpVirtualRestartInfo()";

class FenwarpRestart : public FenwarpStep {
protected:
    // The running step, checkpointed through qvckpt (its tasks wait for the file "go").
    std::string checkpointedStep()
    {
        startVipd();
        startAll();
        startNode2();
        startTavos();
        if (HasFatalFailure())
            return "";
        std::string task = tree_.writeFile("jobs/wtask.sh",
                                           "#!/bin/sh\ncd " + work_ +
                                               "\ntouch started.$QUORV_TASK_ID\n"
                                               "while [ ! -f go ]; do sleep 0.1; done\nexit 0\n",
                                           0755);
        std::string step = submitStep(task);
        EXPECT_NE(step, ".0");
        EXPECT_TRUE(qvtest::waitFor([&] { return exists(work_ + "/started.0") && exists(work_ + "/started.1"); }))
            << all();
        qvtest::LaunchOptions o = cluster_.launch("qvckpt", "ckpt.out");
        o.asTestUser = true;
        o.argv.push_back(step);
        std::string err;
        EXPECT_EQ(qvtest::runProgram(o, std::chrono::seconds(120), &err), 0) << err << all();
        std::string out = qvtest::readFile(tree_.sub("ckpt.out"));
        EXPECT_NE(out.find("qvckpt: Checkpoint of job step " + step + " completed successfully."), std::string::npos)
            << out << err << all();
        return step;
    }
    // The pid of the step's latest starter on node1; 0 when none was started.
    int lastStarterPid(const std::string& step)
    {
        const std::string key = "STARTD: started the starter of step " + step + ": pid ";
        std::string t = qvtest::readFile(startdLog());
        size_t at = t.rfind(key);
        return at == std::string::npos ? 0 : atoi(t.c_str() + at + key.size());
    }
    // Vacates the step (JobTerminate of the central manager); once the master has been
    // halted its tasks are let go, so that the vacated starters end at once.
    void vacate(const std::string& step)
    {
        std::string out;
        ASSERT_EQ(trigger({"133", step, "qvtest", "1"}, &out), 0) << out;
        ASSERT_NE(out.find("reply 1"), std::string::npos) << out;
        std::string starter1 = starterLog(1, lastStarterPid(step));
        ASSERT_TRUE(qvtest::waitForLog(starter1, "Sending qv_zobr-halt command to fenwarp jobid"))
            << qvtest::tailFile(starter1, 60) << all();
        ASSERT_TRUE(qvtest::writeFile(work_ + "/go", ""));
    }
    // The restart's rejection (rejects: the step's rejections before it): the reason in the
    // log, the restart text in the step's messages, nothing marked used at qvvipd.
    void expectRejectedRestart(const std::string& step, const std::string& why, int rejects)
    {
        const std::string text = "int QmDaemon::initiateStepStart(ScheddStep*, QmStep*): " + step +
                                 ": Errors encountered while adding Fenwarp virtual IP addresses to job step on "
                                 "restart from a checkpoint.";
        ASSERT_TRUE(qvtest::waitForLog(log(), text)) << all();
        ASSERT_TRUE(qvtest::waitForLog(log(), rejected(step), rejects + 1)) << all();
        EXPECT_TRUE(qvtest::fileContains(log(), why)) << all();
        EXPECT_TRUE(qvtest::waitFor([&] {
            return qvtest::readFile(cluster_.spool() + "/job_queue.jnl").find(text + "\n") != std::string::npos;
        })) << all();
        EXPECT_EQ(qvtest::countInFile(log(), ": Re-using addresses on network "), 0) << all();
        EXPECT_EQ(qvtest::countInFile(tree_.sub("vipd.out"), "QVVIPD: use "), 0) << vipdOut();
    }
    static std::string rejected(const std::string& step)
    {
        return "doTellCM: Step " + step + " (dispatched at UNKNOWN) reports status (REJECTED) to CM.";
    }
};

// The vacate gives the addresses back; the restart reads them from the file and qvvipd
// marks the same ones used by the step again; the restarted step's end gives them back.
TEST_F(FenwarpRestart, TheRestartTakesBackTheSameAddresses)
{
    std::string step = checkpointedStep();
    ASSERT_FALSE(HasFailure());
    const std::string released = "CKPT: void QmStep::releaseVirtualAddresses(): " + step + ": Released ";
    const int gets = qvtest::countInFile(tree_.sub("vipd.out"), "QVVIPD: get ");
    const int releases = qvtest::countInFile(log(), released + "2 addresses on network physA.");
    const int first = lastStarterPid(step);
    ASSERT_NO_FATAL_FAILURE(vacate(step));
    ASSERT_TRUE(change(step, "RUNNING(old)->VACATE_PENDING(cur)->IDLE(new)")) << all();
    EXPECT_TRUE(qvtest::waitForLog(log(), released + "3 addresses on network fwnet.", releases + 1)) << all();
    ASSERT_TRUE(qvtest::waitForLog(log(), "CKPT: " + std::string(kRestartFn) + ": " + step +
                                              ": Re-using addresses on network physA on restart."))
        << all();
    EXPECT_TRUE(qvtest::fileContains(log(), "CKPT: " + std::string(kRestartFn) + ": " + step +
                                                ": Re-using addresses on network fwnet on restart."))
        << all();
    std::string v = vipdOut();
    EXPECT_NE(v.find("QVVIPD: use 3 addresses for step " + step + " on network fwnet: 10.61.0.3 10.61.0.1 10.61.0.2"),
              std::string::npos)
        << v;
    EXPECT_NE(v.find("QVVIPD: use 2 addresses for step " + step + " on network physA: 10.62.0.1 10.62.0.2"),
              std::string::npos)
        << v;
    // The restarted step's end gives them back; nothing new was asked for.
    ASSERT_TRUE(qvtest::waitForLog(log(), released + "2 addresses on network physA.", releases + 2)) << all();
    EXPECT_EQ(qvtest::countInFile(tree_.sub("vipd.out"), "QVVIPD: get "), gets) << vipdOut();
    EXPECT_TRUE(qvtest::waitFor([&] { return qvtest::readFile(tree_.sub("vipd.state")).empty(); }))
        << qvtest::readFile(tree_.sub("vipd.state")) << vipdOut();
    // The restarted starter on node1 was handed the addresses of the file.
    int restarted = lastStarterPid(step);
    ASSERT_NE(restarted, first) << all();
    std::string starter = starterLog(1, restarted);
    for (const char* line : {"CKPT: Add master virtual address 10.61.0.3.",
                             "CKPT: Mount virtual address 10.62.0.1 (physnet physA, vmask 255.255.0.0)."})
        EXPECT_TRUE(qvtest::fileContains(starter, line)) << qvtest::tailFile(starter, 60);
}

// What spoils the restart, done after the checkpoint and before the vacate, and the line
// the schedd logs for it ({step} and {file} stand for the step and its file).
enum class Spoil { OlderVersion, NoFile, ForeignFile, NoServerPort };
struct Spoiler {
    const char* label;
    Spoil spoil;
    const char* why;
};

class FenwarpRestartRefused : public FenwarpRestart, public ::testing::WithParamInterface<Spoiler> {};

INSTANTIATE_TEST_SUITE_P(
    Restart, FenwarpRestartRefused,
    ::testing::Values(Spoiler{"OlderFileVersion", Spoil::OlderVersion,
                              "int QmStep::addFenwarpVirtualRestartInfo(): {step}: File {file} was created with "
                              "QV_API_VERSION 339.  This Schedd is running 340."},
                      Spoiler{"NoFile", Spoil::NoFile,
                              "int QmStep::addFenwarpVirtualRestartInfo(): {step}: Unable to open file {file} for "
                              "reading, errno=2 (No such file or directory)."},
                      Spoiler{"FileNotTheOwners", Spoil::ForeignFile,
                              "int QmStep::addFenwarpVirtualRestartInfo(): {step}: Unable to open file {file} for "
                              "reading, errno=1 (Operation not permitted)."},
                      Spoiler{"NoServerPort", Spoil::NoServerPort,
                              "int QmStep::addFenwarpVirtualRestartInfo(): ERROR: The configuration keyword "
                              "FENWARP_VIPSERVER_PORT must be used to specify a the port number used by the Fenwarp "
                              "vipserver program."}),
    [](const ::testing::TestParamInfo<Spoiler>& i) { return std::string(i.param.label); });

TEST_P(FenwarpRestartRefused, TheStepIsRejected)
{
    const Spoiler& c = GetParam();
    std::string step = checkpointedStep();
    ASSERT_FALSE(HasFailure());
    const std::string file = work_ + "/ck/a/.ckpt_vip.dat";
    switch (c.spoil) {
    case Spoil::OlderVersion: {
        std::string text = qvtest::readFile(file);
        ASSERT_EQ(text.compare(0, 28, "QV_API_VERSION::version=340\n"), 0) << text;
        ASSERT_TRUE(qvtest::writeFile(file, "QV_API_VERSION::version=339\n" + text.substr(28)));
        ASSERT_EQ(chown(file.c_str(), owner_.uid, owner_.gid), 0);
        break;
    }
    case Spoil::NoFile:
        ASSERT_EQ(unlink(file.c_str()), 0);
        break;
    case Spoil::ForeignFile:
        ASSERT_EQ(chown(file.c_str(), 0, 0), 0);
        break;
    case Spoil::NoServerPort: {
        // The schedd rereads its configuration without the server's port.
        ASSERT_NO_FATAL_FAILURE(addConfig("FENWARP_VIPSERVER_PORT = 0\n"));
        writeMachines();   // the configuration's rewrite put back the one-machine file
        const int timers = qvtest::countInFile(log(), "init_wakeup_timers: ");
        ASSERT_TRUE(cluster_.schedd().sendSignal(SIGHUP));
        ASSERT_TRUE(qvtest::waitFor([&] { return qvtest::countInFile(log(), "init_wakeup_timers: ") > timers; }))
            << all();
        break;
    }
    }
    std::string why = c.why;
    for (const auto& kv : {std::make_pair(std::string("{step}"), step), std::make_pair(std::string("{file}"), file)}) {
        size_t at = why.find(kv.first);
        if (at != std::string::npos)
            why.replace(at, kv.first.size(), kv.second);
    }
    const int rejects = qvtest::countInFile(log(), rejected(step));
    ASSERT_NO_FATAL_FAILURE(vacate(step));
    expectRejectedRestart(step, why, rejects);
}

}  // namespace
