// The main road through the real startd: qvsubmit as qvtest, the scheduling central manager
// places the step on node1, the startd starts Quorv_starter, the program runs as qvtest in
// its initial directory, the schedd records Completed, writes the history and forgets the
// job. Also the roads that end a step early: a cancel, a killed schedd, a killed starter, a
// job of root.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "qvtest/real_startd.h"

namespace {

class RealStartd : public qvtest::RealStartdTest {
protected:
    int jobFiles()
    {
        int n = 0;
        DIR* d = opendir(cluster_.spool().c_str());
        while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
            std::string f = e->d_name;
            n += f.compare(0, 3, "job") == 0 && f != "job_queue.dir" && f != "job_queue.pag" &&
                 f != "job_queue.jnl";
        }
        if (d != nullptr)
            closedir(d);
        return n;
    }
    static bool exists(const std::string& path)
    {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }
    uid_t ownerOf(const std::string& path)
    {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
    }
    // The script of a step that runs until "go" appears in the work directory; it records
    // its pid in pid.txt.
    static std::string waiting() { return "echo $$ > pid.txt\nwhile [ ! -f go ]; do sleep 0.1; done\necho done\n"; }
    void letGo() { qvtest::writeFile(work_ + "/go", "", 0644); }
    std::string starterLog(const std::string& step)
    {
        return cluster_.logDir() + "/StarterLog." + std::to_string(starterPid(step));
    }
    bool gone(int pid) { return pid > 0 && kill(pid, 0) != 0; }
    // Runs script from qvpeer to the startd as node1's schedd; its exit status.
    int asSchedd(const std::string& script)
    {
        std::string file = tree_.writeFile("as-schedd-" + std::to_string(++scripts_) + ".txt", script, 0644);
        qvtest::LaunchOptions p = cluster_.launch("qvpeer", "as-schedd.out");
        p.argv.insert(p.argv.end(), {"--kind", "2", "--name", "node1", "--bind", cluster_.address(), "--to", "node1",
                                     "--to-kind", "4", "--connect",
                                     cluster_.address() + ":" + std::to_string(cluster_.options().startdPort), file});
        return qvtest::runProgram(p, std::chrono::seconds(20));
    }
    // A HierJobCmd element file for the step and command code.
    std::string hierCmd(const std::string& step, int code)
    {
        std::string name = "hier-" + std::to_string(++scripts_) + ".bin";
        qvtest::LaunchOptions m = cluster_.launch("qvpeer", name);
        m.argv.insert(m.argv.end(), {"mkelem", "hier-cmd", "--id", step, "--code", std::to_string(code)});
        EXPECT_EQ(qvtest::runProgram(m, std::chrono::seconds(20)), 0);
        return tree_.sub(name);
    }
};

// Item 1: the whole road of a serial step.
TEST_F(RealStartd, ASerialStepRunsFromSubmissionToHistory)
{
    ASSERT_NO_FATAL_FAILURE(startAll());
    struct stat st;
    ASSERT_EQ(stat(execute().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    EXPECT_EQ(st.st_uid, daemon_.uid);
    ASSERT_EQ(stat(comm().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0711u);
    EXPECT_EQ(st.st_uid, daemon_.uid);
    int before = historyRecords();
    std::string job = submitScript("echo made > made.txt\nid -u\npwd\n");
    ASSERT_FALSE(job.empty());
    EXPECT_NE(qvtest::readFile(tree_.sub("submit.out")).find("qvsubmit: The job \"" + job + "\" has been submitted."),
              std::string::npos);
    std::string step = job + ".0";
    ASSERT_TRUE(change(step, "IDLE(old)->IDLE(cur)->PENDING(new)")) << all();
    ASSERT_TRUE(change(step, "IDLE(old)->PENDING(cur)->STARTING(new)")) << all();
    ASSERT_TRUE(change(step, "PENDING(old)->STARTING(cur)->RUNNING(new)")) << all();
    ASSERT_TRUE(change(step, "STARTING(old)->RUNNING(cur)->COMPLETED(new)")) << all();
    EXPECT_TRUE(qvtest::fileContains(startdLog(), "STARTD: step " + step + ": starting " +
                                                      qvtest::binPath("Quorv_starter") + " -p 195 -c " + comm() +
                                                      " -s " + step + " -C " + execute()))
        << all();
    EXPECT_EQ(ownerOf(work_ + "/out.txt"), owner_.uid);
    EXPECT_EQ(ownerOf(work_ + "/made.txt"), owner_.uid);
    EXPECT_EQ(qvtest::readFile(work_ + "/out.txt"), std::to_string(owner_.uid) + "\n" + work_ + "\n");
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "(10) from node1 for step " + step + " dispatched ")) << all();
    EXPECT_TRUE(qvtest::waitForLog(startdLog(), "STARTD: received HierJobCmd (150) for step " + step +
                                                    " from node1: command 17 "))
        << all();
    EXPECT_TRUE(qvtest::waitFor([&] { return !exists(execute() + "/" + step); })) << all();
    ASSERT_TRUE(qvtest::waitForLog(log(), "TERMINATE_JOB: Job " + job + " is terminating.")) << all();
    EXPECT_TRUE(qvtest::waitFor([&] { return historyRecords() == before + 1; })) << historyRecords();
    EXPECT_TRUE(qvtest::waitFor([&] { return qvqLine(step).empty(); })) << qvq();
    EXPECT_TRUE(qvtest::waitFor([&] { return jobFiles() == 0; }, std::chrono::seconds(10))) << jobFiles();
    EXPECT_TRUE(exists(cluster_.spool() + "/job_queue.dir"));
    EXPECT_TRUE(exists(cluster_.spool() + "/job_queue.pag"));
}

// Item 2: a cancel from the central manager ends the running step: 53 through the fan-out,
// SIGINT at the starter, the script's group ends, Removed, JobStatus (8) at the central
// manager, the job gone.
TEST_F(RealStartd, ACancelRemovesTheRunningStep)
{
    ASSERT_NO_FATAL_FAILURE(startAll());
    std::string job = submitScript("echo $$ > pid.txt\nsleep 300\n");
    std::string step = job + ".0", out;
    ASSERT_TRUE(change(step, "PENDING(old)->STARTING(cur)->RUNNING(new)")) << all();
    ASSERT_TRUE(qvtest::waitFor([&] { return exists(work_ + "/pid.txt"); })) << all();
    int script = atoi(qvtest::readFile(work_ + "/pid.txt").c_str());
    EXPECT_EQ(trigger({"6", step, "alice"}, &out), 0) << out;
    EXPECT_TRUE(qvtest::waitForLog(startdLog(), "STARTD: received HierJobCmd (150) for step " + step +
                                                    " from node1: command 53 "))
        << all();
    EXPECT_TRUE(qvtest::fileContains(startdLog(), "STARTD: step " + step + ": signal 2 to starter " +
                                                      std::to_string(starterPid(step)) + "."));
    ASSERT_TRUE(change(step, "RUNNING(old)->REMOVE_PENDING(cur)->REMOVED(new)")) << all();
    EXPECT_TRUE(qvtest::waitFor([&] { return gone(script); })) << script;
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "(8) from node1 for step " + step + ".")) << all();
    EXPECT_TRUE(qvtest::waitFor([&] { return jobFiles() == 0; }, std::chrono::seconds(10))) << jobFiles();
    EXPECT_TRUE(qvtest::waitFor([&] { return !exists(execute() + "/" + step); })) << all();
}

// Item 3: the schedd is killed while the step runs; recovery's verify (55) brings the
// running state, and the step completes normally.
TEST_F(RealStartd, AKilledScheddFindsTheStepRunningAndSeesItComplete)
{
    ASSERT_NO_FATAL_FAILURE(startAll());
    std::string step = submitScript(waiting()) + ".0";
    ASSERT_TRUE(change(step, "PENDING(old)->STARTING(cur)->RUNNING(new)")) << all();
    std::string why;
    ASSERT_TRUE(cluster_.killSchedd(&why)) << why;
    ASSERT_TRUE(cluster_.restartSchedd(&why)) << why;
    ASSERT_TRUE(qvtest::waitForLog(startdLog(), "STARTD: received HierJobCmd (150) for step " + step +
                                                    " from node1: command 55 "))
        << all();
    EXPECT_TRUE(qvtest::waitForLog(startdLog(), "STARTD: step " + step + " status RUNNING_CONFIRMED (4) sent to node1",
                                   2))
        << all();
    letGo();
    ASSERT_TRUE(change(step, "STARTING(old)->RUNNING(cur)->COMPLETED(new)")) << all();
    EXPECT_EQ(qvtest::readFile(work_ + "/out.txt"), "done\n");
}

// A starter killed while its step runs is started once more with -r: the recovering
// starter reports Vacated, the step goes back to Idle, is scheduled again and completes.
// The first run's task, left running in its own process group, is not waited for.
TEST_F(RealStartd, AKilledStarterIsStartedAgainInRecovery)
{
    ASSERT_NO_FATAL_FAILURE(startAll());
    std::string step = submitScript(waiting()) + ".0";
    ASSERT_TRUE(change(step, "PENDING(old)->STARTING(cur)->RUNNING(new)")) << all();
    int pid = starterPid(step);
    ASSERT_GT(pid, 0) << all();
    ASSERT_TRUE(qvtest::waitFor([&] { return exists(work_ + "/pid.txt"); })) << all();
    int task = atoi(qvtest::readFile(work_ + "/pid.txt").c_str());
    ::unlink((work_ + "/pid.txt").c_str());
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_TRUE(qvtest::waitForLog(startdLog(), "STARTD: step " + step +
                                                    ": the starter was killed by a signal; starting it again in "
                                                    "recovery mode."))
        << all();
    EXPECT_TRUE(qvtest::waitForLog(startdLog(), "-C " + execute() + " -r")) << all();
    ASSERT_TRUE(change(step, "RUNNING(old)->VACATE_PENDING(cur)->IDLE(new)")) << all();
    EXPECT_EQ(kill(task, 0), 0) << "the first run's task was not left running";
    EXPECT_EQ(getpgid(task), task);
    EXPECT_EQ(qvtest::readFile(startdLog()).find("the starter ended without a final state"), std::string::npos)
        << all();
    ASSERT_TRUE(qvtest::waitForLog(log(), "STARTING(cur)->RUNNING(new)", 2)) << all();
    letGo();
    ASSERT_TRUE(qvtest::waitForLog(log(), "RUNNING(cur)->COMPLETED(new)")) << all();
    EXPECT_TRUE(qvtest::waitFor([&] { return gone(task); }));
}

// A recovering starter that is killed too is not started a third time: the step, set up
// before, is reported Removed.
TEST_F(RealStartd, AKilledRecoveringStarterIsNotStartedAgain)
{
    std::string marks = tree_.mkdir("marks", 0777);
    addConfig("JOB_EPILOG = " +
              tree_.writeFile("epilog.sh",
                              "#!/bin/sh\necho $$ > " + marks + "/epilog.pid\nwhile [ ! -f " + marks +
                                  "/go ]; do sleep 0.1; done\n",
                              0755) +
              "\n");
    ASSERT_NO_FATAL_FAILURE(startAll());
    std::string step = submitScript(waiting()) + ".0";
    ASSERT_TRUE(change(step, "PENDING(old)->STARTING(cur)->RUNNING(new)")) << all();
    ASSERT_TRUE(qvtest::waitFor([&] { return exists(work_ + "/pid.txt"); })) << all();
    ASSERT_EQ(kill(starterPid(step), SIGKILL), 0);
    // The recovering starter runs the epilog the first one owed and waits for it.
    ASSERT_TRUE(qvtest::waitFor([&] { return exists(marks + "/epilog.pid"); })) << all();
    const std::string key = "STARTD: started the starter of step " + step + ": pid ";
    std::string text = qvtest::readFile(startdLog());
    size_t second = text.find(key, text.find(key) + 1);
    ASSERT_NE(second, std::string::npos) << all();
    ASSERT_EQ(kill(atoi(text.c_str() + second + key.size()), SIGKILL), 0);
    EXPECT_TRUE(qvtest::waitForLog(startdLog(), "STARTD: step " + step +
                                                    ": the starter ended without a final state; reported REMOVED "
                                                    "(13)."))
        << all();
    qvtest::writeFile(marks + "/go", "", 0644);
    letGo();
    text = qvtest::readFile(startdLog());
    EXPECT_EQ(text.find(key, text.find(key, text.find(key) + 1) + 1), std::string::npos) << all();
}

// Item 5: a job of root: the starter refuses it, nothing runs, the step is rejected.
TEST_F(RealStartd, AJobOfRootDoesNotRun)
{
    ASSERT_NO_FATAL_FAILURE(startAll());
    std::string exe = tree_.writeFile("jobs/root.sh", "#!/bin/sh\necho made > made.txt\n", 0755);
    std::string step = submit("# @ initialdir = " + work_ + "\n# @ output = out.txt\n", exe) + ".0";
    ASSERT_NE(step, ".0");
    ASSERT_TRUE(qvtest::waitForLog(startdLog(), "STARTD: step " + step + " status REJECTED (12) sent to node1"))
        << all();
    EXPECT_TRUE(qvtest::waitForLog(starterLog(step), "Cannot run a job for root, uid=0, gid=0.")) << all();
    EXPECT_FALSE(exists(work_ + "/made.txt"));
    EXPECT_FALSE(qvtest::fileContains(startdLog(), "the starter ended without a final state"));
}

// Item 6: who may talk to the startd. qvtest cannot connect to the starter socket; an order
// from a daemon that is not a schedd is refused by the startd, a schedd claimed by qvtest by
// the framework; a command of the starters on the stream port is refused.
TEST_F(RealStartd, OnlyTheSchedAndTheStartersAreServed)
{
    ASSERT_NO_FATAL_FAILURE(startAll());
    struct stat st;
    ASSERT_EQ(lstat((comm() + "/.startd_sun").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, daemon_.uid);
    std::string script = tree_.writeFile("peer-88.txt", "code 88\nstring node1.1.0\neor\nexpect-int 0\n", 0644);
    qvtest::LaunchOptions o = cluster_.launch("qvpeer", "unix.out");
    o.asTestUser = true;
    o.argv.insert(o.argv.end(), {"--kind", "5", "--name", "node1", "--unix", comm() + "/.startd_sun", script});
    EXPECT_NE(qvtest::runProgram(o, std::chrono::seconds(20)), 0) << qvtest::readFile(tree_.sub("unix.out"));
    // As root on the same socket the startd answers: the step is unknown.
    o.asTestUser = false;
    EXPECT_EQ(qvtest::runProgram(o, std::chrono::seconds(20)), 0) << qvtest::readFile(tree_.sub("unix.out"));

    struct Case {
        std::string kind;
        bool asTestUser;
        std::string code;
        std::string expect;   // in the startd's log
    } cases[] = {
        {"3", false, "89", "STARTD: CompleteJob (89) for step node1.1.0 from node1 refused: not a schedd."},
        {"2", true, "89", "refused: daemon kind 2 claimed by uid " + std::to_string(owner_.uid)},
        {"2", false, "63", "STARTD: command 63 on the stream listener refused."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expect);
        std::string s = tree_.writeFile("peer-order.txt", "code " + c.code + "\nstring node1.1.0\neor\n", 0644);
        qvtest::LaunchOptions p = cluster_.launch("qvpeer", "order.out");
        p.asTestUser = c.asTestUser;
        p.argv.insert(p.argv.end(), {"--kind", c.kind, "--name", "node1", "--bind", cluster_.address(), "--to",
                                     "node1", "--to-kind", "4",
                                     "--connect",
                                     cluster_.address() + ":" + std::to_string(cluster_.options().startdPort), s});
        qvtest::runProgram(p, std::chrono::seconds(20));
        EXPECT_TRUE(qvtest::waitForLog(startdLog(), c.expect)) << qvtest::readFile(tree_.sub("order.out")) << all();
    }
}

// Job commands the starter carries out are relayed to its command socket: preempt and resume
// (95, 96) in HierarchicalCmd, InitiateExecutable (64) as a single order (reply 1); a verify
// (55) of a step the startd does not hold comes back as a failure report with 0x8.
TEST_F(RealStartd, JobCommandsAreRelayedToTheStarter)
{
    ASSERT_NO_FATAL_FAILURE(startAll());
    std::string step = submitScript(waiting()) + ".0";
    ASSERT_TRUE(change(step, "PENDING(old)->STARTING(cur)->RUNNING(new)")) << all();
    std::string pid = std::to_string(starterPid(step));
    struct {
        int code;
        const char* starterText;
    } cases[] = {{95, "Received PREEMPT JOB command."}, {96, "Received UNPREEMPT JOB command."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        ASSERT_EQ(asSchedd("code 200\nstring node1\nelem-file " + hierCmd(step, c.code) + "\neor\nexpect-int 1\n"),
                  0)
            << qvtest::readFile(tree_.sub("as-schedd.out"));
        EXPECT_TRUE(qvtest::waitForLog(startdLog(), "STARTD: sent " + std::to_string(c.code) + " for step " + step +
                                                        " to starter " + pid + ": done."))
            << all();
        EXPECT_TRUE(qvtest::waitForLog(starterLog(step), c.starterText)) << qvtest::tailFile(starterLog(step), 20);
    }
    ASSERT_EQ(asSchedd("code 64\nstring " + step + "\neor\nexpect-int 1\n"), 0)
        << qvtest::readFile(tree_.sub("as-schedd.out"));
    EXPECT_TRUE(qvtest::waitForLog(starterLog(step), "Received INITIATE EXECUTABLE command."));
    ASSERT_EQ(asSchedd("code 64\nstring node1.77.0\neor\nexpect-int -1\n"), 0)
        << qvtest::readFile(tree_.sub("as-schedd.out"));
    ASSERT_EQ(asSchedd("code 200\nstring node1\nelem-file " + hierCmd("node1.77.0", 55) + "\neor\nexpect-int 1\n"),
              0);
    EXPECT_TRUE(qvtest::waitForLog(startdLog(), "STARTD: sent HierarchicalFailureCmd (102) for step node1.77.0 to node1"))
        << all();
    letGo();
    EXPECT_TRUE(qvtest::waitForLog(log(), "COMPLETED(new)")) << all();
}

// The other road to the starter: without -s it announces itself (129) and the startd pushes
// the job (128).
TEST_F(RealStartd, TheStarterAnnouncesItselfAndTheJobIsPushed)
{
    addConfig("STARTD_PUSH_STEP = true\n");
    ASSERT_NO_FATAL_FAILURE(startAll());
    std::string step = submitScript("id -u\n") + ".0";
    ASSERT_TRUE(change(step, "STARTING(old)->RUNNING(cur)->COMPLETED(new)")) << all();
    std::string pid = std::to_string(starterPid(step));
    EXPECT_TRUE(qvtest::fileContains(startdLog(), "STARTD: received AvailableStarter (129) from starter " + pid +
                                                      ": " + step + "."));
    EXPECT_TRUE(qvtest::fileContains(startdLog(), "STARTD: sent JobStepCmd (128) for job " +
                                                      step.substr(0, step.rfind('.')) + " to starter " + pid +
                                                      ": reply 1."))
        << all();
    EXPECT_FALSE(qvtest::fileContains(startdLog(), " -s " + step));
    EXPECT_EQ(qvtest::readFile(work_ + "/out.txt"), std::to_string(owner_.uid) + "\n");
}

// Job command 17 removes only what the startd's starters made for the step: a link in the
// run directory is removed, not followed; a link in place of the machine file is removed, its
// target stays; a job information file of another user stays; ids that are not plain names
// touch nothing.
TEST_F(RealStartd, StepFilesGoWithoutFollowingLinks)
{
    ASSERT_NO_FATAL_FAILURE(startAll());
    std::string outside = tree_.mkdir("outside", 0755);
    std::string keep = qvtest::writeFile(outside + "/keep", "keep\n", 0644) ? outside + "/keep" : "";
    std::string step = "node1.9.0";
    std::string run = execute() + "/" + step;
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((run + "/sub").c_str(), 0700), 0);
    ASSERT_TRUE(qvtest::writeFile(run + "/sub/file", "x", 0600));
    ASSERT_EQ(symlink(outside.c_str(), (run + "/escape").c_str()), 0);
    ASSERT_EQ(symlink(keep.c_str(), (execute() + "/" + step + ".machinefile").c_str()), 0);
    std::string info = execute() + "/qvjob." + step;
    ASSERT_TRUE(qvtest::writeFile(info, "not the startd's", 0644));
    ASSERT_EQ(chown(info.c_str(), owner_.uid, owner_.gid), 0);
    ASSERT_EQ(mkdir((execute() + "/.status").c_str(), 0700), 0);
    ASSERT_TRUE(qvtest::writeFile(execute() + "/.status/" + step, "s", 0600));
    ASSERT_EQ(chown((execute() + "/.status/" + step).c_str(), daemon_.uid, daemon_.gid), 0);

    auto send17 = [&](const std::string& id) {
        std::string elem = hierCmd(id, 17);
        EXPECT_EQ(asSchedd("code 200\nstring node1\nelem-file " + elem + "\neor\nexpect-int 1\n"), 0)
            << qvtest::readFile(tree_.sub("as-schedd.out"));
    };
    for (const char* bad : {"..", ".", "x/../../outside"}) {
        SCOPED_TRACE(bad);
        ASSERT_NO_FATAL_FAILURE(send17(bad));
        EXPECT_TRUE(qvtest::waitForLog(startdLog(), std::string("STARTD: the files of step \"") + bad +
                                                        "\" are not removed: not a plain name."))
            << all();
    }
    ASSERT_NO_FATAL_FAILURE(send17(step));
    ASSERT_TRUE(qvtest::waitForLog(startdLog(), "STARTD: the files of step " + step + " are removed in part: qvjob." +
                                                    step + " belongs to uid " + std::to_string(owner_.uid) + "."))
        << all();
    EXPECT_FALSE(exists(run));
    EXPECT_FALSE(exists(execute() + "/" + step + ".machinefile"));
    EXPECT_FALSE(exists(execute() + "/.status/" + step));
    EXPECT_TRUE(exists(info));
    EXPECT_EQ(qvtest::readFile(keep), "keep\n");
    EXPECT_TRUE(exists(outside));
    EXPECT_TRUE(exists(execute()));
}

// The startd does not start on a communication directory others can write or an execute
// directory without the sticky bit.
TEST_F(RealStartd, UnsafeDirectoriesStopTheStart)
{
    struct Case {
        std::string dir;
        mode_t mode;
        std::string text;
    } cases[] = {
        {comm(), 0777, "STARTD: COMM " + comm() + " can be written by others; not starting."},
        {execute(), 0777, "STARTD: EXECUTE " + execute() + " lacks the sticky bit; not starting."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        rmdir(comm().c_str());
        rmdir(execute().c_str());
        ASSERT_EQ(mkdir(c.dir.c_str(), 0700), 0);
        ASSERT_EQ(chmod(c.dir.c_str(), c.mode), 0);
        qvtest::ChildProcess p;
        ASSERT_TRUE(p.start(cluster_.launch("Quorv_startd", "startd.out")));
        ASSERT_TRUE(p.wait(std::chrono::seconds(20)));
        EXPECT_TRUE(qvtest::fileContains(startdLog(), c.text)) << qvtest::tailFile(startdLog(), 10);
        EXPECT_FALSE(qvtest::fileContains(startdLog(), "STARTD: listening on port"));
    }
}

}  // namespace
