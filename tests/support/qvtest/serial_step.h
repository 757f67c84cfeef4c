// The fixture of the tests that run a serial step through the real Quorv_starter as root,
// the way a startd runs it, with qvpeer as the startd on its Unix path (the step from qvpeer
// mkjob, the StarterStatus reports, UserTasksTerminated) and as the schedd on its stream
// port (GetExecutable serves the executable). The step belongs to the test user qvtest; the
// daemon account is qvdaemon.
#ifndef QVTEST_SERIAL_STEP_H
#define QVTEST_SERIAL_STEP_H

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "qvtest/child_process.h"
#include "qvtest/loopback.h"
#include "qvtest/munge_fixture.h"
#include "qvtest/skip.h"
#include "qvtest/temp_tree.h"
#include "qvtest/wait.h"

namespace qvtest {
namespace serial_step {

// Runs one serial step through a real starter placed between two scripted qvpeer processes and
// leaves what each side said in files for the test to check. SetUp() prepares the accounts,
// address, ports and directories. run() then writes the configuration, encodes the job, starts the
// startd peer, the schedd peer and the starter in that order, and waits for them to end. The
// reading helpers afterwards parse the captured output, the starter's log and the task's own file,
// all of them under the shared temporary tree. Hooks and extra environment must be set before
// run(), which blocks until the starter has ended.
inline const char kStep[] = "node1.7.0";

// The executable: what it is, where it is, what it may do; exits 3.
inline const char kTask[] =
    "#!/bin/sh\n"
    "echo \"uid=$(id -u)\"\n"
    "echo \"gid=$(id -g)\"\n"
    "echo \"groups=$(id -G)\"\n"
    "echo \"pwd=$(pwd)\"\n"
    "echo \"PWD=$PWD\"\n"
    "echo \"umask=$(umask)\"\n"
    "echo \"stack=$(ulimit -s)\"\n"
    "echo \"hardstack=$(ulimit -Hs)\"\n"
    "env | sed 's/^/env: /'\n"
    "[ \"$1\" = noisy ] && echo to-stderr >&2\n"
    "if [ \"$1\" = wait ]; then while [ ! -f go ]; do sleep 0.1; done; fi\n"
    "echo made > made.txt\n"
    "exit 3\n";

// The strings are pasted unchanged into the job command file, the configuration and the peer
// scripts, so their syntax is the caller's concern.
struct Options {
    std::vector<std::string> jobArgs;     // more qvpeer mkjob options
    // Output and error share one file by default. taskOut() reads only out.txt, so a test that
    // renames the output must read its file itself.
    std::string output = "out.txt";       // the step's output file
    std::string error = "out.txt";        // the step's error file
    // The task looks at its first argument only: "noisy" adds a line on standard error, "wait"
    // holds it until a file named go appears in its working directory.
    std::string arguments = "noisy";      // the task's arguments
    // Every line needs its own newline, or the queue statement that follows is glued to the last
    // one.
    std::string jcfExtra;                 // more job command file lines
    std::string config;                   // more configuration lines
    bool schedd = true;                   // the step fetches its executable
    // A script given here is used as it is, so the reports and tasksEnded arguments of run() then
    // have no effect.
    std::string startdScript;             // "" = the full successful sequence
    // Likewise, a script given here makes scheddAttempts meaningless.
    std::string scheddScript;             // "" = serve the executable
};

class SerialStep : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("Quorv_starter"));
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvpeer"));
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvcheckpriv"));
        QV_SKIP_UNLESS_DAEMON_USER();
        QV_SKIP_UNLESS_TEST_USER();
        std::string why = qvtest::needMunged();
        if (!why.empty())
            GTEST_SKIP() << why;
        // The fixture is shared and stays owned elsewhere; this class keeps a plain pointer and
        // never deletes it.
        munge_ = qvtest::MungeFixture::shared(&why);
        if (munge_ == nullptr)
            GTEST_SKIP() << why;
        ASSERT_TRUE(qvtest::daemonUser(daemon_));
        ASSERT_TRUE(qvtest::testUser(owner_));
        ASSERT_NE(range_.fixture(), 0);
        // Both peers and the machine node1 of the admin file use this one address, so the peers
        // are told apart by their ports.
        addr_ = range_.address(1);
        startdPort_ = qvtest::freePort(addr_);
        scheddPort_ = qvtest::freePort(addr_);
        ASSERT_NE(startdPort_, 0);
        ASSERT_NE(scheddPort_, 0);
        comm_ = tree_.mkdir("comm");
        logDir_ = tree_.mkdir("log");
        for (const std::string& d : {comm_, logDir_})
            ASSERT_EQ(chown(d.c_str(), daemon_.uid, daemon_.gid), 0) << d;
        // World-writable with the sticky bit, like /tmp: different accounts can create entries
        // here without being able to remove each other's.
        exec_ = tree_.mkdir("execute", 01777);
        work_ = tree_.mkdir("work");
        // The task runs as the owner and creates made.txt here, so the directory has to belong to
        // that account.
        ASSERT_EQ(chown(work_.c_str(), owner_.uid, owner_.gid), 0);
        mail_ = tree_.mkdir("mail", 0777);
        task_ = tree_.writeFile("task.sh", kTask, 0755);
    }

    // Reads config_, so writeConfig() must have run first; otherwise QUORV_CONFIG would be empty.
    qvtest::LaunchOptions launch(const std::vector<std::string>& args, const std::string& out)
    {
        qvtest::LaunchOptions o;
        o.argv = args;
        o.env["QUORV_CONFIG"] = config_;
        o.env["QUORV_HOSTNAME"] = "node1";
        // writeConfig() sets these same three names in the configuration; dropping them keeps
        // values from the tester's own environment out of the run.
        o.unsetEnv = {"QUORV_USER", "MUNGE_SOCKET", "MAIL_DIRECTORY"};
        o.stdoutPath = tree_.sub(out);
        return o;
    }

    void writeConfig(const std::string& extra)
    {
        tree_.writeFile("etc/admin", "node1: type = machine\n       address = " + addr_ + "\n");
        config_ = tree_.writeFile(
            "etc/Quorv_config",
            "ADMIN_FILE = " + tree_.sub("etc/admin") + "\n" + "COMM = " + comm_ + "\n" + "EXECUTE = " + exec_ +
                "\n" + "STARTER = " + qvtest::binPath("Quorv_starter") + "\n" + "STARTER_LOG = " + logDir_ +
                "/StarterLog\n"
                "STARTER_DEBUG = D_STARTER D_FULLDEBUG D_JOB D_PERF\n"
                "QUORV_USER = qvdaemon\n"
                "POLLING_FEQUENCY = 1\n"
                "MAIL_DIRECTORY = " + mail_ + "\n" +
                "STARTD_STREAM_PORT = " + std::to_string(startdPort_) + "\n" +
                "SCHEDD_STREAM_PORT = " + std::to_string(scheddPort_) + "\n" + "MUNGE_SOCKET = " +
                munge_->socket() + "\n" + extra);
    }

    std::string mkjob(const Options& opt)
    {
        std::string jcf = tree_.writeFile("job.cmd", "# @ executable = " + task_ + "\n# @ initialdir = " + work_ +
                                                         "\n# @ output = " + opt.output + "\n# @ error = " + opt.error +
                                                         "\n# @ arguments = " + opt.arguments + "\n" + opt.jcfExtra +
                                                         "# @ queue\n");
        std::string file = tree_.sub("job.elem");
        // qvpeer prints the encoded step on standard output, which launch() sends to job.elem, the
        // path returned below. The id node1.7 must stay the front part of kStep, node1.7.0,
        // because the peer scripts expect that string.
        qvtest::LaunchOptions o = launch({qvtest::binPath("qvpeer"), "mkjob", "--owner", "qvtest", "--id",
                                          "node1.7", "--route", std::to_string(0x45000058), "--ckpt-mode", "2",
                                          "--umask", "rwxrWxRWX", "--notification", "3"},
                                         "job.elem");
        // Extra options go in before the job command file, which stays the last argument.
        o.argv.insert(o.argv.end(), opt.jobArgs.begin(), opt.jobArgs.end());
        o.argv.push_back(jcf);
        std::string err;
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(qvtest::runProgram(o, std::chrono::seconds(20), &err), 0) << err;
        return file;
    }

    // The startd's part of a step that runs to its end: the step, Set Up, Running
    // Confirmed, UserTasksTerminated and the final status.
    static std::string fullStartd(const std::string& jobFile, int reports, bool tasksEnded = true)
    {
        std::string s = std::string("code 88\nexpect-string ") + kStep + "\nskip\nint 1\neor\nelem-file " + jobFile +
                        "\neor\nexpect-int 1\n";
        // With reports = 3 the script expects codes 88, 63, 63, 117, 63: the end of the tasks
        // comes just before the last status. With tasksEnded false the 117 block is left out and
        // three 63 blocks remain.
        for (int i = 0; i < reports; i++) {
            if (i == reports - 1 && tasksEnded)
                s += std::string("code 117\nexpect-string ") + kStep + "\nskip\nint 1\neor\n";
            s += "code 63\nread-status\nint 1\neor\n";
        }
        return s;
    }

    // Runs the step to the starter's end; the startd's output.
    void run(const Options& opt, int reports = 3, int scheddAttempts = 1, bool tasksEnded = true)
    {
        startd_.reset(new qvtest::ChildProcess());
        schedd_.reset(new qvtest::ChildProcess());
        starter_.reset(new qvtest::ChildProcess());
        // Must precede mkjob() and every other launch, because launch() passes on the path set
        // here.
        writeConfig(opt.config);
        std::string job = mkjob(opt);
        std::string startd = tree_.writeFile(
            "startd.txt", opt.startdScript.empty() ? fullStartd(job, reports, tasksEnded) : opt.startdScript);
        ASSERT_TRUE(startd_->start(launch({qvtest::binPath("qvpeer"), "--kind", "4", "--name", "node1",
                                          "--listen-unix", comm_ + "/.startd_sun", startd},
                                         "startd.out")));
        // The starter is given this socket's directory and must find the peer already listening,
        // so nothing goes on until the peer says it is ready.
        ASSERT_TRUE(qvtest::waitFor([&] { return startd_->stdoutText().find("ready") != std::string::npos; }));
        if (opt.schedd) {
            std::string script;
            // One block answers one request for the executable; scheddAttempts = 2 lets the
            // starter ask twice.
            for (int i = 0; i < scheddAttempts; i++)
                script += std::string("code 59\nexpect-string ") + kStep + "\nskip\nint 1\neor\nnetfile " + task_ +
                          "\n";
            std::string s = tree_.writeFile("schedd.txt", opt.scheddScript.empty() ? script : opt.scheddScript);
            ASSERT_TRUE(schedd_->start(launch({qvtest::binPath("qvpeer"), "--kind", "2", "--name", "node1",
                                              "--listen", addr_ + ":" + std::to_string(scheddPort_), s},
                                             "schedd.out")));
            ASSERT_TRUE(qvtest::waitFor(
                [&] { return schedd_->stdoutText().find("listening on") != std::string::npos; }));
        }
        qvtest::LaunchOptions so = launch(
            {qvtest::binPath("Quorv_starter"), "-p", "195", "-c", comm_, "-s", kStep, "-C", tree_.path()},
            "starter.out");
        // Applied after the defaults of launch(), so an entry such as QUORV_HOSTNAME replaces the
        // default.
        for (const auto& e : starterEnv_)
            so.env[e.first] = e.second;
        ASSERT_TRUE(starter_->start(so));
        // Called on the test's own thread; the 90 seconds below start only when it returns.
        if (whileRunning_)
            whileRunning_();
        ASSERT_TRUE(starter_->wait(std::chrono::seconds(90))) << log();
        ASSERT_TRUE(startd_->wait(std::chrono::seconds(30))) << startd_->stdoutText();
        if (opt.schedd) {
            // A schedd peer may still be waiting for a request that does not come, so it is
            // stopped without failing the test.
            if (!schedd_->wait(std::chrono::seconds(10)))
                schedd_->stop();
        }
    }

    // A program that records who ran it, where, on which descriptors and with what
    // environment into rec/<name>.txt, prints "out" and exits with status.
    std::string recorder(const std::string& name, int status, const std::string& out = "")
    {
        // Made on first use and open to all, since the recorded programs may run under another
        // account.
        if (rec_.empty())
            rec_ = tree_.mkdir("rec", 0777);
        // The descriptors are read before the braces, inside which descriptor 1 is already the
        // record file. $$ stays the script's own process id within a command substitution, so the
        // links show the script's descriptors and not the substitution's pipe. The out text stands
        // in single quotes and must not contain one.
        return tree_.writeFile(name + ".sh",
                               "#!/bin/sh\nf0=$(readlink /proc/$$/fd/0); f1=$(readlink /proc/$$/fd/1); "
                               "f2=$(readlink /proc/$$/fd/2)\n"
                               "{ echo \"uid=$(id -u)\"; echo \"pwd=$(pwd)\"; "
                               "echo \"fd0=$f0\"; echo \"fd1=$f1\"; echo \"fd2=$f2\"; "
                               "env | sed 's/^/env: /'; } > " +
                                   rec_ + "/" + name + ".txt\n" + (out.empty() ? "" : "echo '" + out + "'\n") +
                                   "exit " + std::to_string(status) + "\n",
                               0755);
    }
    std::string record(const std::string& name) const { return qvtest::readFile(rec_ + "/" + name + ".txt"); }
    bool ran(const std::string& name) const
    {
        // Tests for existence alone, so a program that never ran differs from one whose record is
        // empty.
        struct stat st;
        return lstat((rec_ + "/" + name + ".txt").c_str(), &st) == 0;
    }
    // The states the startd was sent, in order.
    std::vector<int> reported() const
    {
        std::vector<int> out;
        std::string t = startdOut();
        // The searched text is 13 characters long, so "status state 4" gives atoi the "4".
        // Repeated states are kept, and no match gives an empty list.
        for (size_t p = t.find("status state "); p != std::string::npos; p = t.find("status state ", p + 1))
            out.push_back(atoi(t.c_str() + p + 13));
        return out;
    }

    // The log's name ends in the starter's process id, so this needs a starter_ made by run().
    std::string log() const { return qvtest::readFile(logDir_ + "/StarterLog." + std::to_string(starter_->pid())); }
    std::string startdOut() const { return qvtest::readFile(tree_.sub("startd.out")); }
    std::string taskOut() const { return qvtest::readFile(work_ + "/out.txt"); }
    // The value of "name=" in the task's output.
    std::string taskValue(const std::string& name) const
    {
        std::istringstream in(taskOut());
        std::string line;
        // The name must start the line and be followed by "=": "stack" finds "stack=8192" but not
        // "hardstack=8192", and "pwd" does not find "PWD=". The first match wins, and a missing
        // name gives a marker that differs from an empty value.
        while (std::getline(in, line))
            if (line.compare(0, name.size() + 1, name + "=") == 0)
                return line.substr(name.size() + 1);
        return "<none>";
    }
    static std::string ownerGroups(const qvtest::TestUser& u)
    {
        // getgrouplist() takes the array's capacity in n and hands back the number of groups.
        int n = 64;
        std::vector<gid_t> g(64);
        getgrouplist(u.name.c_str(), u.gid, g.data(), &n);
        g.resize(n > 0 ? n : 0);
        std::sort(g.begin(), g.end());
        std::string s;
        for (gid_t x : g)
            s += (s.empty() ? "" : " ") + std::to_string(x);
        return s;
    }
    static std::string sortedWords(const std::string& text)
    {
        // Sorts as numbers, so "30 4 100" becomes "4 30 100", the same form as ownerGroups()
        // gives, and the two can be compared directly. Reading stops at the first word that is not
        // a number.
        std::istringstream in(text);
        std::vector<long> v;
        long x;
        while (in >> x)
            v.push_back(x);
        std::sort(v.begin(), v.end());
        std::string s;
        for (long y : v)
            s += (s.empty() ? "" : " ") + std::to_string(y);
        return s;
    }

    // Declared first and therefore destroyed last, after the process objects that use its files.
    qvtest::TempTree tree_{"serial-step"};
    qvtest::LoopbackRange range_;
    qvtest::MungeFixture* munge_ = nullptr;
    qvtest::TestUser daemon_, owner_;
    // Null until run() creates them, and replaced by each further run().
    std::unique_ptr<qvtest::ChildProcess> startd_, schedd_, starter_;
    std::string addr_, comm_, logDir_, exec_, work_, mail_, task_, config_, rec_;
    int startdPort_ = 0, scheddPort_ = 0;
    std::function<void()> whileRunning_;   // run once the starter has started
    std::map<std::string, std::string> starterEnv_;   // more environment of the starter

    // Sends script to the running starter's command socket as the startd (qvpeer); its exit.
    int sendCommand(const std::string& name, const std::string& script)
    {
        // The name also picks the script and output files, so it must differ from those run()
        // uses, such as "startd" or "schedd". The socket's name holds the starter's process id,
        // 4321 giving .4321_startd_sun, so this belongs in whileRunning_, while the starter is
        // alive.
        std::string file = tree_.writeFile(name + ".txt", script);
        qvtest::LaunchOptions o = launch({qvtest::binPath("qvpeer"), "--kind", "4", "--name", "node1", "--unix",
                                          comm_ + "/." + std::to_string(starter_->pid()) + "_startd_sun", file},
                                         name + ".out");
        return qvtest::runProgram(o, std::chrono::seconds(30));
    }
};

}  // namespace serial_step
}  // namespace qvtest

#endif
