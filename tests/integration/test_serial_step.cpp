// A serial step run by the real Quorv_starter as root, the way a startd runs it, with qvpeer
// as the startd on its Unix path (the step from qvpeer mkjob, the StarterStatus reports,
// UserTasksTerminated) and as the schedd on its stream port (GetExecutable serves the
// executable). The step belongs to the test user qvtest; the daemon account is qvdaemon.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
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

namespace {

const char kStep[] = "node1.7.0";

// The executable: what it is, where it is, what it may do; exits 3.
const char kTask[] =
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

struct Options {
    std::vector<std::string> jobArgs;     // more qvpeer mkjob options
    std::string error = "out.txt";        // the step's error file
    std::string arguments = "noisy";      // the task's arguments
    std::string jcfExtra;                 // more job command file lines
    std::string config;                   // more configuration lines
    bool schedd = true;                   // the step fetches its executable
    std::string startdScript;             // "" = the full successful sequence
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
        munge_ = qvtest::MungeFixture::shared(&why);
        if (munge_ == nullptr)
            GTEST_SKIP() << why;
        ASSERT_TRUE(qvtest::daemonUser(daemon_));
        ASSERT_TRUE(qvtest::testUser(owner_));
        ASSERT_NE(range_.fixture(), 0);
        addr_ = range_.address(1);
        startdPort_ = qvtest::freePort(addr_);
        scheddPort_ = qvtest::freePort(addr_);
        ASSERT_NE(startdPort_, 0);
        ASSERT_NE(scheddPort_, 0);
        comm_ = tree_.mkdir("comm");
        logDir_ = tree_.mkdir("log");
        for (const std::string& d : {comm_, logDir_})
            ASSERT_EQ(chown(d.c_str(), daemon_.uid, daemon_.gid), 0) << d;
        exec_ = tree_.mkdir("execute", 01777);
        work_ = tree_.mkdir("work");
        ASSERT_EQ(chown(work_.c_str(), owner_.uid, owner_.gid), 0);
        mail_ = tree_.mkdir("mail", 0777);
        task_ = tree_.writeFile("task.sh", kTask, 0755);
    }

    qvtest::LaunchOptions launch(const std::vector<std::string>& args, const std::string& out)
    {
        qvtest::LaunchOptions o;
        o.argv = args;
        o.env["QUORV_CONFIG"] = config_;
        o.env["QUORV_HOSTNAME"] = "node1";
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
                                                         "\n# @ output = out.txt\n# @ error = " + opt.error +
                                                         "\n# @ arguments = " + opt.arguments + "\n" + opt.jcfExtra +
                                                         "# @ queue\n");
        std::string file = tree_.sub("job.elem");
        qvtest::LaunchOptions o = launch({qvtest::binPath("qvpeer"), "mkjob", "--owner", "qvtest", "--id",
                                          "node1.7", "--route", std::to_string(0x45000058), "--ckpt-mode", "2",
                                          "--umask", "rwxrWxRWX", "--notification", "3"},
                                         "job.elem");
        o.argv.insert(o.argv.end(), opt.jobArgs.begin(), opt.jobArgs.end());
        o.argv.push_back(jcf);
        std::string err;
        EXPECT_EQ(qvtest::runProgram(o, std::chrono::seconds(20), &err), 0) << err;
        return file;
    }

    // The startd's part of a step that runs to its end: the step, Set Up, Running
    // Confirmed, UserTasksTerminated and the final status.
    static std::string fullStartd(const std::string& jobFile, int reports, bool tasksEnded = true)
    {
        std::string s = std::string("code 88\nexpect-string ") + kStep + "\nskip\nint 1\neor\nelem-file " + jobFile +
                        "\neor\nexpect-int 1\n";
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
        writeConfig(opt.config);
        std::string job = mkjob(opt);
        std::string startd = tree_.writeFile(
            "startd.txt", opt.startdScript.empty() ? fullStartd(job, reports, tasksEnded) : opt.startdScript);
        ASSERT_TRUE(startd_->start(launch({qvtest::binPath("qvpeer"), "--kind", "4", "--name", "node1",
                                          "--listen-unix", comm_ + "/.startd_sun", startd},
                                         "startd.out")));
        ASSERT_TRUE(qvtest::waitFor([&] { return startd_->stdoutText().find("ready") != std::string::npos; }));
        if (opt.schedd) {
            std::string script;
            for (int i = 0; i < scheddAttempts; i++)
                script += std::string("code 59\nexpect-string ") + kStep + "\nskip\nint 1\neor\nnetfile " + task_ +
                          "\n";
            std::string s = tree_.writeFile("schedd.txt", script);
            ASSERT_TRUE(schedd_->start(launch({qvtest::binPath("qvpeer"), "--kind", "2", "--name", "node1",
                                              "--listen", addr_ + ":" + std::to_string(scheddPort_), s},
                                             "schedd.out")));
            ASSERT_TRUE(qvtest::waitFor(
                [&] { return schedd_->stdoutText().find("listening on") != std::string::npos; }));
        }
        ASSERT_TRUE(starter_->start(launch({qvtest::binPath("Quorv_starter"), "-p", "195", "-c", comm_, "-s", kStep,
                                           "-C", tree_.path()},
                                          "starter.out")));
        if (whileRunning_)
            whileRunning_();
        ASSERT_TRUE(starter_->wait(std::chrono::seconds(90))) << log();
        ASSERT_TRUE(startd_->wait(std::chrono::seconds(30))) << startd_->stdoutText();
        if (opt.schedd) {
            if (!schedd_->wait(std::chrono::seconds(10)))
                schedd_->stop();
        }
    }

    // A program that records who ran it, where, on which descriptors and with what
    // environment into rec/<name>.txt, prints "out" and exits with status.
    std::string recorder(const std::string& name, int status, const std::string& out = "")
    {
        if (rec_.empty())
            rec_ = tree_.mkdir("rec", 0777);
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
        struct stat st;
        return lstat((rec_ + "/" + name + ".txt").c_str(), &st) == 0;
    }
    // The states the startd was sent, in order.
    std::vector<int> reported() const
    {
        std::vector<int> out;
        std::string t = startdOut();
        for (size_t p = t.find("status state "); p != std::string::npos; p = t.find("status state ", p + 1))
            out.push_back(atoi(t.c_str() + p + 13));
        return out;
    }

    std::string log() const { return qvtest::readFile(logDir_ + "/StarterLog." + std::to_string(starter_->pid())); }
    std::string startdOut() const { return qvtest::readFile(tree_.sub("startd.out")); }
    std::string taskOut() const { return qvtest::readFile(work_ + "/out.txt"); }
    // The value of "name=" in the task's output.
    std::string taskValue(const std::string& name) const
    {
        std::istringstream in(taskOut());
        std::string line;
        while (std::getline(in, line))
            if (line.compare(0, name.size() + 1, name + "=") == 0)
                return line.substr(name.size() + 1);
        return "<none>";
    }
    static std::string ownerGroups(const qvtest::TestUser& u)
    {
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

    qvtest::TempTree tree_{"serial-step"};
    qvtest::LoopbackRange range_;
    qvtest::MungeFixture* munge_ = nullptr;
    qvtest::TestUser daemon_, owner_;
    std::unique_ptr<qvtest::ChildProcess> startd_, schedd_, starter_;
    std::string addr_, comm_, logDir_, exec_, work_, mail_, task_, config_, rec_;
    int startdPort_ = 0, scheddPort_ = 0;
    std::function<void()> whileRunning_;   // run once the starter has started
};

// The whole road of a serial step: what the startd and the schedd get, the final status,
// and how the task ran (identity, directory, staged executable, files, mask, limits).
TEST_F(SerialStep, RunsAsItsOwner)
{
    Options opt;
    opt.jobArgs = {"--limit", "stack=4096000,0xFFFFFFFF"};
    run(opt);
    std::string text = log();
    std::string startd = startdOut();
    EXPECT_EQ(starter_->exitCode(), 0) << text;
    EXPECT_EQ(startd_->exitCode(), 0) << startd << text;
    EXPECT_NE(qvtest::readFile(tree_.sub("schedd.out")).find("command 59"), std::string::npos);

    // The reports in order: Set Up, Running Confirmed, then (after UserTasksTerminated) the
    // final Completed with the task's exit.
    std::vector<std::string> states;
    for (size_t p = startd.find("status state "); p != std::string::npos; p = startd.find("status state ", p + 1))
        states.push_back(startd.substr(p + 13, startd.find('\n', p) - p - 13));
    ASSERT_EQ(states.size(), 3u) << startd;
    EXPECT_EQ(states[0].substr(0, 2), "2 ") << startd;
    EXPECT_EQ(states[1].substr(0, 2), "4 ") << startd;
    EXPECT_EQ(states[2].substr(0, 3), "11 ") << startd;
    std::string runDir = exec_ + "/" + kStep;
    std::string exitLine =
        "Quorv_starter: The program, " + runDir + "/task.sh, exited normally and returned an exit code of 3.";
    EXPECT_NE(startd.find(exitLine), std::string::npos) << startd;
    EXPECT_NE(text.find("node1.7.0 ********** STARTER exiting"), std::string::npos) << text;

    // The privilege check ran before the task; the executable was staged byte for byte.
    size_t check = text.find("Using execv to start qvcheckpriv program");
    size_t task = text.find("Using setpenv to start task");
    EXPECT_NE(check, std::string::npos) << text;
    EXPECT_LT(check, task) << text;
    EXPECT_NE(text.find("run_dir = " + runDir), std::string::npos) << text;
    struct stat st;
    ASSERT_EQ(lstat(runDir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, owner_.uid);
    EXPECT_EQ(qvtest::readFile(runDir + "/task.sh"), kTask);

    // Identity and directory.
    EXPECT_EQ(taskValue("uid"), std::to_string(owner_.uid));
    EXPECT_EQ(taskValue("gid"), std::to_string(owner_.gid));
    EXPECT_EQ(sortedWords(taskValue("groups")), ownerGroups(owner_));
    EXPECT_EQ(taskValue("pwd"), work_);
    EXPECT_EQ(taskValue("PWD"), work_);
    for (const char* f : {"out.txt", "made.txt"}) {
        ASSERT_EQ(lstat((work_ + "/" + f).c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_uid, owner_.uid) << f;
    }
    // The privilege check creates the standard files first, under the step's mask.
    ASSERT_EQ(lstat((work_ + "/out.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // "rwxrWxRWX": group write and everything of others masked.
    EXPECT_EQ(taskValue("umask"), "0027");
    EXPECT_EQ(taskValue("stack"), "4000");
    EXPECT_EQ(taskValue("hardstack"), "unlimited");
    // Error equal to output: both streams in the one file.
    EXPECT_NE(taskOut().find("to-stderr"), std::string::npos) << taskOut();
}

// A separate error file that stays empty is removed at the end.
TEST_F(SerialStep, EmptyErrorFileRemoved)
{
    Options opt;
    opt.error = "err.txt";
    opt.arguments = "quiet";
    run(opt);
    std::string text = log();
    EXPECT_EQ(starter_->exitCode(), 0) << text;
    std::string path = work_ + "/err.txt";
    EXPECT_NE(text.find("cleanupStdErr: removing " + path), std::string::npos) << text;
    struct stat st;
    EXPECT_NE(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(lstat((work_ + "/out.txt").c_str(), &st), 0);
}

// The administrator prolog and epilog run as the daemon account in its home directory with
// 0-2 on /dev/null; the prolog sees the prolog list only, the epilog the exit codes. A
// prolog that fails ends the step before anything of the owner runs.
TEST_F(SerialStep, AdministratorPrologAndEpilog)
{
    std::string prolog = recorder("prolog", 0);
    std::string epilog = recorder("epilog", 0);
    Options opt;
    opt.config = "JOB_PROLOG = " + prolog + "\nJOB_EPILOG = " + epilog + "\n";
    run(opt);
    std::string text = log();
    EXPECT_EQ(starter_->exitCode(), 0) << text;
    EXPECT_EQ(reported(), (std::vector<int>{2, 4, 11})) << startdOut();
    for (const char* name : {"prolog", "epilog"}) {
        SCOPED_TRACE(name);
        std::string r = record(name);
        EXPECT_NE(r.find("uid=" + std::to_string(daemon_.uid) + "\n"), std::string::npos) << r;
        // The daemon account's home, or "/" when it has none on this machine.
        std::string home = access(daemon_.home.c_str(), X_OK) == 0 ? daemon_.home : "/";
        EXPECT_NE(r.find("pwd=" + home + "\n"), std::string::npos) << r;
        EXPECT_NE(r.find("fd0=/dev/null\nfd1=/dev/null\nfd2=/dev/null\n"), std::string::npos) << r;
    }
    std::string pr = record("prolog");
    EXPECT_NE(pr.find("env: QUORV_STEP_ID=node1.7.0\n"), std::string::npos) << pr;
    EXPECT_EQ(pr.find("env: HOME="), std::string::npos) << pr;
    EXPECT_EQ(pr.find("env: USER="), std::string::npos) << pr;
    std::string er = record("epilog");
    EXPECT_NE(er.find("env: QUORV_PROLOG_EXIT_CODE=0\n"), std::string::npos) << er;
    EXPECT_NE(er.find("env: QUORV_JOB_STEP_EXIT_CODE=768\n"), std::string::npos) << er;
    EXPECT_EQ(text.find("Prolog not run, no program was specified."), std::string::npos) << text;
}

TEST_F(SerialStep, FailingPrologEndsTheStep)
{
    std::string prolog = recorder("prolog", 1);
    std::string epilog = recorder("epilog", 0);
    std::string ueProlog = recorder("ueprolog", 0);
    std::string ueEpilog = recorder("ueepilog", 0);
    Options opt;
    opt.jobArgs = {"--flags", "1"};
    opt.schedd = false;
    opt.config = "JOB_PROLOG = " + prolog + "\nJOB_EPILOG = " + epilog + "\nJOB_USER_PROLOG = " + ueProlog +
                 "\nJOB_USER_EPILOG = " + ueEpilog + "\n";
    run(opt, 1, 0, false);
    std::string text = log();
    EXPECT_EQ(starter_->exitCode(), 0) << text;
    EXPECT_EQ(reported(), (std::vector<int>{13})) << startdOut();
    EXPECT_NE(startdOut().find("status message Quorv_starter: The prolog program, " + prolog +
                               ", exited with an exit status of 1."),
              std::string::npos)
        << startdOut();
    EXPECT_FALSE(ran("ueprolog"));
    EXPECT_FALSE(ran("ueepilog"));
    EXPECT_EQ(text.find("qvcheckpriv"), std::string::npos) << text;
    EXPECT_EQ(text.find("Using setpenv to start task"), std::string::npos) << text;
    struct stat st;
    EXPECT_NE(lstat((work_ + "/made.txt").c_str(), &st), 0);
    ASSERT_TRUE(ran("epilog"));
    EXPECT_NE(record("epilog").find("env: QUORV_PROLOG_EXIT_CODE=256\n"), std::string::npos) << record("epilog");
}

// The user-environment prolog runs as the owner when the schedd marked the step for it; what
// it prints as "env NAME=value" reaches the task. Without the mark neither user-environment
// program runs.
TEST_F(SerialStep, UserEnvironmentProlog)
{
    std::string ueProlog = recorder("ueprolog", 0, "env FOO=bar");
    std::string ueEpilog = recorder("ueepilog", 0);
    Options opt;
    opt.jobArgs = {"--flags", "1"};
    opt.config = "JOB_USER_PROLOG = " + ueProlog + "\nJOB_USER_EPILOG = " + ueEpilog + "\n";
    run(opt);
    std::string text = log();
    EXPECT_EQ(starter_->exitCode(), 0) << text;
    EXPECT_EQ(reported(), (std::vector<int>{2, 4, 11})) << startdOut();
    for (const char* name : {"ueprolog", "ueepilog"}) {
        ASSERT_TRUE(ran(name)) << name << text;
        EXPECT_NE(record(name).find("uid=" + std::to_string(owner_.uid) + "\n"), std::string::npos) << name;
    }
    EXPECT_NE(taskOut().find("env: FOO=bar\n"), std::string::npos) << taskOut();
}

TEST_F(SerialStep, FailingUserEnvironmentProlog)
{
    std::string ueProlog = recorder("ueprolog", 2);
    std::string ueEpilog = recorder("ueepilog", 0);
    std::string epilog = recorder("epilog", 0);
    Options opt;
    opt.jobArgs = {"--flags", "1"};
    opt.config = "JOB_USER_PROLOG = " + ueProlog + "\nJOB_USER_EPILOG = " + ueEpilog + "\nJOB_EPILOG = " + epilog +
                 "\n";
    run(opt, 1);
    std::string text = log();
    EXPECT_EQ(starter_->exitCode(), 0) << text;
    EXPECT_EQ(reported(), (std::vector<int>{13})) << startdOut();
    EXPECT_EQ(text.find("Using setpenv to start task"), std::string::npos) << text;
    EXPECT_TRUE(ran("ueepilog")) << text;
    EXPECT_TRUE(ran("epilog")) << text;
}

TEST_F(SerialStep, UserEnvironmentPrologNotMarked)
{
    std::string ueProlog = recorder("ueprolog", 0, "env FOO=bar");
    std::string ueEpilog = recorder("ueepilog", 0);
    Options opt;
    opt.config = "JOB_USER_PROLOG = " + ueProlog + "\nJOB_USER_EPILOG = " + ueEpilog + "\n";
    run(opt);
    std::string text = log();
    EXPECT_EQ(starter_->exitCode(), 0) << text;
    EXPECT_NE(text.find("node1.7.0 User environment prolog not run as not configured on schedd"), std::string::npos)
        << text;
    EXPECT_FALSE(ran("ueprolog"));
    EXPECT_FALSE(ran("ueepilog"));
    EXPECT_EQ(taskOut().find("FOO=bar"), std::string::npos);
}

// Notification at start: a mail to the owner about the step.
TEST_F(SerialStep, StartMail)
{
    Options opt;
    opt.jobArgs = {"--notification", "2"};
    run(opt);
    EXPECT_EQ(starter_->exitCode(), 0) << log();
    std::vector<std::string> mails = qvtest::listDir(mail_);
    ASSERT_EQ(mails.size(), 1u) << log();
    std::string m = qvtest::readFile(mail_ + "/" + mails[0]);
    EXPECT_NE(m.find("To: qvtest"), std::string::npos) << m;
    EXPECT_NE(m.find("Your job step, \"node1.7.0\" has started."), std::string::npos) << m;
    for (const char* caption : {"Job Step Type:", "Machine Name:", "Architecture:", "Operating System:"})
        EXPECT_NE(m.find(caption), std::string::npos) << caption << "\n" << m;
    EXPECT_NE(m.find("NonParallel"), std::string::npos) << m;
}

// What another user may have put into the execute directory (writable by every owner) is
// never used as the step's run directory, and the staged file is never written through a
// link; either way the step ends before the task and nothing is written outside.
TEST_F(SerialStep, PlantedRunDirectoryRefused)
{
    struct Case {
        const char* label;
        std::function<void(const std::string& runDir, const std::string& outside)> plant;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"symlink to a directory of the owner",
         [&](const std::string& runDir, const std::string& outside) {
             ASSERT_EQ(symlink(outside.c_str(), runDir.c_str()), 0);
         },
         "Cannot create the run directory"},
        {"directory of another user",
         [&](const std::string& runDir, const std::string&) {
             ASSERT_EQ(mkdir(runDir.c_str(), 0777), 0);
             chmod(runDir.c_str(), 0777);
         },
         "Cannot create the run directory"},
        {"owner's directory writable by others",
         [&](const std::string& runDir, const std::string&) {
             ASSERT_EQ(mkdir(runDir.c_str(), 0777), 0);
             chmod(runDir.c_str(), 0777);
             ASSERT_EQ(chown(runDir.c_str(), owner_.uid, owner_.gid), 0);
         },
         "Cannot create the run directory"},
        {"link in place of the staged file",
         [&](const std::string& runDir, const std::string& outside) {
             ASSERT_EQ(mkdir(runDir.c_str(), 0700), 0);
             ASSERT_EQ(chown(runDir.c_str(), owner_.uid, owner_.gid), 0);
             std::string link = runDir + "/task.sh";
             std::string target = outside + "/victim";
             ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
             ASSERT_EQ(lchown(link.c_str(), owner_.uid, owner_.gid), 0);
         },
         "Cannot open file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        qvtest::TempTree tree{"serial-step-plant"};
        std::string runDir = exec_ + "/" + kStep;
        std::string outside = tree.mkdir("outside", 0777);
        ASSERT_EQ(chown(outside.c_str(), owner_.uid, owner_.gid), 0);
        c.plant(runDir, outside);
        Options opt;
        run(opt, 1, 0);
        std::string text = log();
        EXPECT_EQ(starter_->exitCode(), 0) << text;
        EXPECT_EQ(reported(), (std::vector<int>{12})) << startdOut();
        EXPECT_NE(startdOut().find(c.text), std::string::npos) << startdOut();
        EXPECT_EQ(text.find("Using setpenv to start task"), std::string::npos) << text;
        EXPECT_TRUE(qvtest::listDir(outside).empty());
        struct stat st;
        EXPECT_NE(lstat((work_ + "/made.txt").c_str(), &st), 0);
        // The next case starts from an empty execute directory and fresh peers.
        ::unlink(runDir.c_str());
        qvtest::removeTree(runDir);
    }
}

// The owner is the credential's user name resolved here and checked against its uid: a name
// that does not resolve, or resolves to another uid, runs nothing of the owner.
TEST_F(SerialStep, UnverifiableOwnerRunsNothing)
{
    struct Case {
        const char* name;
        const char* text;
    };
    for (const Case& c : {Case{"qvnosuchuser", "Uid cannot be verified on"}, Case{"qvdaemon", "Uid cannot be verified on"}}) {
        SCOPED_TRACE(c.name);
        Options opt;
        opt.schedd = false;
        opt.jobArgs = {"--cred-name", c.name};
        run(opt, 1);
        std::string text = log();
        EXPECT_EQ(starter_->exitCode(), 0) << text;
        EXPECT_EQ(reported(), (std::vector<int>{12})) << startdOut();
        EXPECT_NE(startdOut().find(c.text), std::string::npos) << startdOut();
        EXPECT_EQ(text.find("Using setpenv to start task"), std::string::npos) << text;
        EXPECT_EQ(text.find("qvcheckpriv"), std::string::npos) << text;
        struct stat st;
        EXPECT_NE(lstat((exec_ + "/" + kStep).c_str(), &st), 0);
    }
}

// A daemon account that names no account here: the administrator prolog never runs, as
// root or otherwise; its child ends with 255 and the step is removed.
TEST_F(SerialStep, PrologWithoutDaemonAccount)
{
    std::string prolog = recorder("prolog", 0);
    ASSERT_EQ(chown(comm_.c_str(), 0, 0), 0);
    ASSERT_EQ(chown(logDir_.c_str(), 0, 0), 0);
    Options opt;
    opt.schedd = false;
    opt.config = "JOB_PROLOG = " + prolog + "\nQUORV_USER = qvnosuchdaemon\n";
    run(opt, 1, 0, false);
    std::string text = log();
    EXPECT_EQ(starter_->exitCode(), 0) << text;
    EXPECT_EQ(reported(), (std::vector<int>{13})) << startdOut();
    EXPECT_NE(startdOut().find("status message Quorv_starter: The prolog program, " + prolog +
                               ", exited with an exit status of 255."),
              std::string::npos)
        << startdOut() << text;
    EXPECT_FALSE(ran("prolog"));
}

// The start order (InitiateExecutable, 64) reaching a serial starter while its task runs
// changes nothing: the task had started at the end of the set-up and goes on to its end.
TEST_F(SerialStep, InitiateExecutableChangesNothing)
{
    Options opt;
    opt.arguments = "wait";
    whileRunning_ = [&] {
        ASSERT_TRUE(qvtest::waitFor([&] { return log().find("Main task program started") != std::string::npos; }))
            << log();
        std::string script = tree_.writeFile("order.txt", "code 64\neor\n");
        qvtest::LaunchOptions o = launch({qvtest::binPath("qvpeer"), "--kind", "4", "--name", "node1", "--unix",
                                          comm_ + "/." + std::to_string(starter_->pid()) + "_startd_sun", script},
                                         "order.out");
        EXPECT_EQ(qvtest::runProgram(o, std::chrono::seconds(30)), 0);
        ASSERT_TRUE(qvtest::waitFor(
            [&] { return log().find("@@@ InitiateExecutable stepid node1.7.0") != std::string::npos; }))
            << log();
        qvtest::writeFile(work_ + "/go", "");
    };
    run(opt);
    std::string text = log();
    EXPECT_EQ(starter_->exitCode(), 0) << text;
    EXPECT_EQ(reported(), (std::vector<int>{2, 4, 11})) << startdOut();
    EXPECT_NE(startdOut().find("returned an exit code of 3."), std::string::npos) << startdOut();
    size_t started = text.find("Main task program started");
    EXPECT_EQ(text.find("Main task program started", started + 1), std::string::npos) << text;
}

}  // namespace
