// A serial step run by the real Quorv_starter as root, the way a startd runs it, with qvpeer
// as the startd on its Unix path (the step from qvpeer mkjob, the StarterStatus reports,
// UserTasksTerminated) and as the schedd on its stream port (GetExecutable serves the
// executable). The step belongs to the test user qvtest; the daemon account is qvdaemon.
#include "qvtest/serial_step.h"

namespace {

using namespace qvtest::serial_step;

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
