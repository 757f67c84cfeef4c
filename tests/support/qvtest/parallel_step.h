// The fixture of the tests that run a parallel step through real Quorv_starter processes as
// root: two machines, node1 and node2, on two loopback addresses, each with its own
// configuration (communication, execute and log directories), its startd played by qvpeer
// on $(COMM)/.startd_sun and its qvtavo; qvpeer plays the schedd on node1 (SendJobStep
// answered with the full job, GetExecutable serving the master's executable). node1 holds
// the master task. The step belongs to the test user qvtest; the daemon account is qvdaemon.
#ifndef QVTEST_PARALLEL_STEP_H
#define QVTEST_PARALLEL_STEP_H

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qvtest/child_process.h"
#include "qvtest/loopback.h"
#include "qvtest/munge_fixture.h"
#include "qvtest/skip.h"
#include "qvtest/temp_tree.h"
#include "qvtest/wait.h"

namespace qvtest {
namespace parallel_step {

inline const char kStep[] = "node1.7.0";

// A task: prints its task number and host; on node1 it then goes on quietly (its output
// closed) until it is signalled, on node2 it ends.
inline const char kTask[] =
    "#!/bin/sh\n"
    "echo \"task $QUORV_TASK_ID on $QUORV_TASK_HOST\"\n"
    "[ \"$QUORV_TASK_HOST\" = node1 ] && exec sleep 60 <&- >&- 2>&-\n"
    "exit 0\n";

struct Node {
    std::string name, addr, comm, log, exec, config;
    std::unique_ptr<qvtest::ChildProcess> startd, starter, tavo;
    std::string jobFile;
};

class ParallelStep : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* p : {"Quorv_starter", "qvpeer", "qvcheckpriv", "qvtavo", "qvtrl"})
            QV_SKIP_UNLESS_PROGRAM(qvtest::binPath(p));
        QV_SKIP_UNLESS_DAEMON_USER();
        QV_SKIP_UNLESS_TEST_USER();
        std::string why = qvtest::needMunged();
        if (!why.empty())
            GTEST_SKIP() << why;
        munge_ = qvtest::MungeFixture::shared(&why);
        if (munge_ == nullptr)
            GTEST_SKIP() << why;
        ASSERT_TRUE(qvtest::daemonUser(daemon_));
        ASSERT_TRUE(qvtest::testUser(owner_));
        ASSERT_NE(range_.fixture(), 0);
        for (int i = 0; i < 2; i++) {
            Node& n = nodes_[i];
            n.name = "node" + std::to_string(i + 1);
            n.addr = range_.address(i + 1);
            n.comm = tree_.mkdir(n.name + "/comm");
            n.log = tree_.mkdir(n.name + "/log");
            for (const std::string& d : {n.comm, n.log})
                ASSERT_EQ(chown(d.c_str(), daemon_.uid, daemon_.gid), 0) << d;
            n.exec = tree_.mkdir(n.name + "/execute", 01777);
        }
        scheddPort_ = qvtest::freePort(nodes_[0].addr);
        startdPort_ = qvtest::freePort(nodes_[0].addr);
        tavoPort_ = qvtest::freePort(nodes_[0].addr);
        for (int p : {scheddPort_, startdPort_, tavoPort_})
            ASSERT_NE(p, 0);
        core_ = tree_.mkdir("core", 01777);   // -C: shared by every job owner
        work_ = tree_.mkdir("work");
        ASSERT_EQ(chown(work_.c_str(), owner_.uid, owner_.gid), 0);
        mail_ = tree_.mkdir("mail", 0777);
        task_ = tree_.writeFile("ptask.sh", kTask, 0755);
        master_ = qvtest::binPath("qvtrl");
        masterArgs_ = task_;
    }

    qvtest::LaunchOptions launch(const Node& n, const std::vector<std::string>& args, const std::string& out)
    {
        qvtest::LaunchOptions o;
        o.argv = args;
        o.env["QUORV_CONFIG"] = n.config;
        o.env["QUORV_HOSTNAME"] = n.name;
        o.unsetEnv = {"QUORV_USER", "MUNGE_SOCKET", "MAIL_DIRECTORY"};
        o.stdoutPath = tree_.sub(out);
        return o;
    }

    void writeConfigs()
    {
        std::string admin = tree_.writeFile("etc/admin", "node1: type = machine\n       address = " + nodes_[0].addr +
                                                             "\nnode2: type = machine\n       address = " +
                                                             nodes_[1].addr + "\n" + adminExtra_);
        for (Node& n : nodes_)
            n.config = tree_.writeFile(
                n.name + "/Quorv_config",
                "ADMIN_FILE = " + admin + "\nCOMM = " + n.comm + "\nEXECUTE = " + n.exec +
                    "\nSTARTER = " + qvtest::binPath("Quorv_starter") + "\nSTARTER_LOG = " + n.log +
                    "/StarterLog\n"
                    "STARTER_DEBUG = D_STARTER D_FULLDEBUG D_JOB D_PERF\n"
                    "QUORV_USER = qvdaemon\n"
                    "POLLING_FEQUENCY = 1\n"
                    "MAIL_DIRECTORY = " + mail_ + "\n" +
                    "STARTD_STREAM_PORT = " + std::to_string(startdPort_) + "\n" +
                    "SCHEDD_STREAM_PORT = " + std::to_string(scheddPort_) + "\n" +
                    "TAVO_STREAM_PORT = " + std::to_string(tavoPort_) + "\n" +
                    "MUNGE_SOCKET = " + munge_->socket() + "\n" + config_);
    }

    // The job element: the whole step (local empty) or the part a machine's startd hands
    // to its starter; route flag of the receiver.
    std::string mkjob(const std::string& local, unsigned route, const std::string& file)
    {
        std::string jcf = tree_.writeFile(
            "job.cmd", "# @ job_type = " + jobType_ + "\n# @ executable = " + master_ + "\n# @ arguments = " + masterArgs_ +
                           "\n# @ initialdir = " + work_ + "\n# @ output = out.txt\n# @ error = err.txt\n" +
                           "# @ environment = QUORV_CONFIG=" + nodes_[0].config + "\n" + jcfExtra_ + "# @ queue\n");
        qvtest::LaunchOptions o =
            launch(nodes_[0],
                   {qvtest::binPath("qvpeer"), "mkjob", "--owner", "qvtest", "--id", "node1.7", "--machines",
                    "node1:1,node2:1", "--tasks", std::to_string(tasksPerNode_), "--route", std::to_string(route),
                    "--ckpt-mode", "2", "--notification", std::to_string(notification_)},
                   file);
        o.argv.insert(o.argv.end(), jobArgs_.begin(), jobArgs_.end());
        if (!local.empty()) {
            o.argv.push_back("--local");
            o.argv.push_back(local);
        }
        o.argv.push_back(jcf);
        std::string err;
        EXPECT_EQ(qvtest::runProgram(o, std::chrono::seconds(20), &err), 0) << err;
        return tree_.sub(file);
    }

    // The startd's part: the step, then any number of status reports up to the tasks'
    // end (UserTasksTerminated) and the final status.
    // startdMiddle_, when set, runs between two such report loops (node1 only).
    std::string startdScript(const std::string& jobFile, bool middle = false) const
    {
        std::string loop = "loop-code 63\nread-status\nint 1\neor\n";
        return std::string("code 88\nexpect-string ") + kStep + "\nskip\nint 1\neor\nelem-file " + jobFile +
               "\neor\nexpect-int 1\n" + loop + (middle && !startdMiddle_.empty() ? startdMiddle_ + loop : "") +
               "code 117\nexpect-string " + kStep + "\nskip\nint 1\neor\ncode 63\nread-status\nint 1\neor\n";
    }

    // The schedd on node1: the full job (SendJobStep), then the master's executable.
    std::string scheddScript(const std::string& fullJob) const
    {
        return std::string("code 88\nexpect-string ") + kStep + "\nskip\nint 1\neor\nelem-file " + fullJob +
               "\neor\nexpect-int 1\ncode 59\nexpect-string " + kStep + "\nskip\nint 1\neor\nnetfile " + master_ +
               "\n";
    }

    // Starts the peers of the given nodes (0 node1, 1 node2) and then their starters.
    void start(const std::vector<int>& which, bool tavos = true, const std::string& schedd = "")
    {
        writeConfigs();
        std::string full = mkjob("", 0x25000058, "full.elem");
        for (int i : which) {
            Node& n = nodes_[i];
            n.jobFile = mkjob(n.name, 0x45000058, n.name + ".elem");
            n.startd.reset(new qvtest::ChildProcess());
            std::string script = tree_.writeFile(n.name + "/startd.txt", startdScript(n.jobFile, i == 0));
            ASSERT_TRUE(n.startd->start(launch(n, {qvtest::binPath("qvpeer"), "--kind", "4", "--name", n.name,
                                                   "--listen-unix", n.comm + "/.startd_sun", script},
                                               n.name + "/startd.out")));
            ASSERT_TRUE(qvtest::waitFor([&] { return n.startd->stdoutText().find("ready") != std::string::npos; }));
            if (tavos) {
                n.tavo.reset(new qvtest::ChildProcess());
                ASSERT_TRUE(n.tavo->start(launch(n, {qvtest::binPath("qvtavo")}, n.name + "/tavo.out")));
                ASSERT_TRUE(qvtest::waitFor(
                    [&] { return n.tavo->stdoutText().find("listening on") != std::string::npos; }))
                    << n.tavo->describe();
            }
        }
        if (std::find(which.begin(), which.end(), 0) != which.end()) {
            schedd_.reset(new qvtest::ChildProcess());
            std::string s = tree_.writeFile("schedd.txt", schedd.empty() ? scheddScript(full) : schedd);
            ASSERT_TRUE(schedd_->start(launch(nodes_[0], {qvtest::binPath("qvpeer"), "--kind", "2", "--name", "node1",
                                                          "--listen", nodes_[0].addr + ":" + std::to_string(scheddPort_),
                                                          s},
                                              "schedd.out")));
            ASSERT_TRUE(
                qvtest::waitFor([&] { return schedd_->stdoutText().find("listening on") != std::string::npos; }));
        }
        for (int i : which) {
            Node& n = nodes_[i];
            n.starter.reset(new qvtest::ChildProcess());
            qvtest::LaunchOptions so = launch(
                n, {qvtest::binPath("Quorv_starter"), "-p", "195", "-c", n.comm, "-s", kStep, "-C", core_},
                n.name + "/starter.out");
            so.env["QV_TEST_EXIT_TIMER_SCALE"] = "12";   // ten seconds
            for (const auto& e : starterEnv_)
                so.env[e.first] = e.second;
            so.argv.insert(so.argv.begin(), starterPrefix_.begin(), starterPrefix_.end());
            ASSERT_TRUE(n.starter->start(so));
        }
    }

    // The states node i reported to its startd, in order.
    std::vector<int> reported(int i) const
    {
        std::vector<int> out;
        std::string t = startdOut(i);
        for (size_t p = t.find("status state "); p != std::string::npos; p = t.find("status state ", p + 1))
            out.push_back(atoi(t.c_str() + p + 13));
        return out;
    }
    bool isReady(int i) const
    {
        std::vector<int> r = reported(i);
        return !r.empty() && r.back() == 2;
    }
    void waitReady(int i)
    {
        ASSERT_TRUE(qvtest::waitFor([&] { return isReady(i); }, std::chrono::seconds(60))) << log(i);
    }
    std::string log(int i) const
    {
        const Node& n = nodes_[i];
        return n.starter == nullptr ? std::string()
                                    : qvtest::readFile(n.log + "/StarterLog." + std::to_string(n.starter->pid()));
    }
    bool logged(int i, const std::string& text) const { return log(i).find(text) != std::string::npos; }
    void waitLogged(int i, const std::string& text)
    {
        ASSERT_TRUE(qvtest::waitFor([&] { return logged(i, text); }, std::chrono::seconds(60)))
            << text << "\n" << log(i);
    }
    std::string startdOut(int i) const { return qvtest::readFile(tree_.sub(nodes_[i].name + "/startd.out")); }
    std::string machineFile(int i) const { return nodes_[i].exec + "/" + kStep + ".machinefile"; }

    // Sends script to node i's starter command socket as its startd; qvpeer's exit.
    int sendCommand(int i, const std::string& name, const std::string& script)
    {
        Node& n = nodes_[i];
        std::string file = tree_.writeFile(n.name + "/" + name + ".txt", script);
        qvtest::LaunchOptions o = launch(n, {qvtest::binPath("qvpeer"), "--kind", "4", "--name", n.name, "--unix",
                                             n.comm + "/." + std::to_string(n.starter->pid()) + "_startd_sun", file},
                                         n.name + "/" + name + ".out");
        return qvtest::runProgram(o, std::chrono::seconds(30));
    }
    // Runs script as the tavo on node i's descriptor-passing socket (qvpeer --pass-fd with
    // command); qvpeer's exit and output.
    int passFd(int i, const std::string& name, int command, const std::string& script, std::string* out,
               const std::vector<std::string>& more = {})
    {
        Node& n = nodes_[i];
        std::string file = tree_.writeFile(n.name + "/" + name + ".txt", script);
        qvtest::LaunchOptions o =
            launch(n, {qvtest::binPath("qvpeer"), "--pass-fd",
                       n.comm + "/." + std::to_string(n.starter->pid()) + "_pos_sun", "--command",
                       std::to_string(command)},
                   n.name + "/" + name + ".out");
        o.argv.insert(o.argv.end(), more.begin(), more.end());
        o.argv.push_back(file);
        int rc = qvtest::runProgram(o, std::chrono::seconds(40));
        if (out != nullptr)
            *out = qvtest::readFile(tree_.sub(n.name + "/" + name + ".out"));
        return rc;
    }

    void waitEnd(int i)
    {
        ASSERT_TRUE(nodes_[i].starter->wait(std::chrono::seconds(90))) << log(i);
        ASSERT_TRUE(nodes_[i].startd->wait(std::chrono::seconds(30))) << startdOut(i);
    }

    qvtest::TempTree tree_{"parallel-step"};
    qvtest::LoopbackRange range_;
    qvtest::MungeFixture* munge_ = nullptr;
    qvtest::TestUser daemon_, owner_;
    Node nodes_[2];
    std::unique_ptr<qvtest::ChildProcess> schedd_;
    std::string core_, work_, mail_, task_, master_, masterArgs_, jcfExtra_, config_;
    int scheddPort_ = 0, startdPort_ = 0, tavoPort_ = 0;
    int tasksPerNode_ = 1;
    std::string jobType_ = "parallel";   // the job command file's job_type
    std::vector<std::string> jobArgs_;   // more qvpeer mkjob options
    std::string startdMiddle_;
    std::string adminExtra_;                    // more stanzas of the administration file
    std::vector<std::string> starterPrefix_;    // words before the starters' command (ip netns exec NS)
    std::map<std::string, std::string> starterEnv_;   // more environment of the starters           // node1's startd sections between its report loops
    int notification_ = 3;
};

}  // namespace parallel_step
}  // namespace qvtest

#endif
