// The starter's children, real ones: programs started as the job's owner (qvtest) with the
// owner's identity, the passed descriptors and the environment of each kind of child; the
// start-up failure reports; signals; the user-environment prolog's output protocol.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "environment.h"
#include "job_mgr.h"
#include "prolog_process.h"
#include "qvapi/base/printer.h"
#include "qvapi/dispatcher.h"
#include "qvapi/file_desc.h"
#include "qvapi/status_file.h"
#include "qvtest/child_process.h"
#include "qvtest/forked_child.h"
#include "qvtest/skip.h"
#include "qvtest/temp_tree.h"
#include "qvtest/wait.h"
#include "starter.h"
#include "starter_process.h"

namespace {

using qvtest::waitChild;
const qv_mask_t kMask = D_ALWAYS | D_STARTER | D_FULLDEBUG;

// The job manager the children report to: start-up failures are appended to a file (they
// come from the child), ends of the user-environment prolog are counted.
class StandIn : public JobMgr {
public:
    explicit StandIn(const std::string& failures) : failFile(failures) {}
    void startupFailure(const string& text, const string& path) override
    {
        // Printing is off in the child: this reaches no log.
        dprintfx(D_ALWAYS, "REPORTED IN THE CHILD\n");
        // Append mode keeps each report when one run produces several. The writer is the failing
        // child, which may already run as another user, so the directory of this file must be
        // writable by that user.
        FILE* f = fopen(failFile.c_str(), "a");
        if (f != nullptr) {
            // The END mark directly after the text lets a test pin down where the report stops: a
            // wanted string ending in "\nEND\n" fails if anything follows its last line.
            fprintf(f, "PATH %s\n%sEND\n", path.data(), text.data());
            fclose(f);
        }
    }
    void uePrologExit(StarterProcess* p) override
    {
        // The downcast is unchecked. It holds because the test that counts these ends creates only
        // PrologProcess objects.
        PrologProcess* pp = static_cast<PrologProcess*>(p);
        // The parent test counts this line in the log, so its wording and field order are part of
        // what UserEnvironmentProlog expects.
        dprintfx(D_ALWAYS | D_NOHEADER, "UEPROLOG EXIT %p pipe %d process %d status %d\n", static_cast<void*>(p),
                 pp->pipeEnded, pp->processEnded, p->wait_status);
        // Stops the dispatcher on exactly the expected number of ends. With expectedExits left at
        // 0 it never matches, since the first call already compares 1.
        if (++exits == expectedExits)
            SingleThread::stop();
    }
    std::string failFile;
    int exits = 0;
    int expectedExits = 0;
};

// Adapts literals and c_str() results to interfaces that take char*. Nothing is copied, so the
// string behind the pointer must outlive its use and must not be written through it.
char* c(const char* s)
{
    return const_cast<char*>(s);
}

// Drops the newlines, keeps blank lines as empty strings, and counts a last line that has no
// newline. Empty input gives an empty vector.
std::vector<std::string> splitLines(const std::string& s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

class StarterChildren : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_UNLESS_TEST_USER();
        ASSERT_TRUE(qvtest::testUser(user_));
        exec_ = tree_.mkdir("execute");
        config_ = tree_.writeFile("etc/Quorv_config", "EXECUTE = " + exec_ + "\n");
        // The test user writes its output here.
        out_ = tree_.mkdir("out", 0777);
        // A mode given at creation is normally cut down by the umask, so it is set again here.
        // Without write permission for others the owner's children could not create their files.
        chmod(out_.c_str(), 0777);
    }
    std::string log() const { return tree_.sub("log"); }
    // Runs body in a starter-like child; its exit code is body's.
    int inChild(const std::function<int()>& body)
    {
        // The body runs in a forked process: its changes to captured variables never reach the
        // test. Results come back only as the exit code, through files, or through log lines that
        // the test searches afterwards.
        return waitChild(qvtest::forkLoggedChild(log(), config_, kMask, [&] {
            GyrfalUid = geteuid();
            GyrfalGid = getegid();
            // A body that hangs is ended by SIGALRM after 120 seconds, so the waiting test does
            // not block forever.
            alarm(120);
            return body();
        }));
    }
    // Starts argv as qvtest with env and the given files as 0, 1, 2; the wait status.
    static int runAsOwner(StarterProcess& p, char** env, char** argv, const std::string& in, const std::string& out,
                          const std::string& err, const char* user = "qvtest")
    {
        // The files are opened here, in the calling process, before setpenv is given the user
        // name. Their order in the array makes them 0, 1 and 2 of the program. O_TRUNC removes
        // output left by an earlier run.
        FileDesc* fds[3] = {FileDesc::open(in.c_str(), O_RDONLY), FileDesc::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666),
                            FileDesc::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666)};
        int rc = p.setpenv(nullptr, 3, fds, c(user), 9, env, argv, 0);
        // The descriptors are released whether or not the start succeeded, and before the wait, so
        // this process holds none of them while the program runs.
        for (FileDesc* f : fds)
            delete f;
        // A failed start is moved into a range that no wait status uses: rc -1 becomes -1001.
        // Callers that compare the result with 0 thus see both kinds of failure.
        if (rc != 0)
            return -1000 + rc;
        return p.wait_for_child();
    }

    qvtest::TempTree tree_{"starter-children"};
    qvtest::TestUser user_;
    std::string exec_, config_, out_;
};

// A child started as the owner has the owner's uid, gid and supplementary groups as the
// databases give them, and the passed descriptors as its 0, 1 and 2.
TEST_F(StarterChildren, OwnerIdentityAndDescriptors)
{
    std::string in = tree_.writeFile("in.txt", "input-line\n");
    std::string out = out_ + "/id.out", err = out_ + "/id.err";
    int rc = inChild([&] {
        StandIn mgr(tree_.sub("failures"));
        TaskProcess p(&mgr, StarterProcess::MASTER_TASK_PROCESS, nullptr);
        char* env[] = {c("USER="), c("HOME="), c("PATH=/usr/bin:/bin"), nullptr};
        // The script writes exactly four lines to its output, three from id and one copied from
        // its input by cat, and one line to its error output. This one run therefore checks all
        // three descriptors.
        char* argv[] = {c("/bin/sh"), c("-c"), c("id -u; id -g; id -G; cat; echo to-stderr >&2"), nullptr};
        int w = runAsOwner(p, env, argv, in, out, err);
        dprintfx(D_ALWAYS | D_NOHEADER, "WAIT %d\n", w);
        return w == 0 ? 0 : 1;
    });
    ASSERT_EQ(rc, 0) << qvtest::tailFile(log());
    std::vector<std::string> got = splitLines(qvtest::readFile(out));
    ASSERT_EQ(got.size(), 4u) << qvtest::readFile(out);
    EXPECT_EQ(got[0], std::to_string(user_.uid));
    EXPECT_EQ(got[1], std::to_string(user_.gid));
    gid_t groups[256];
    int n = 256;
    // On entry n is the capacity of the array, on return the number of groups. A user with more
    // than 256 groups makes the call return -1 and ends the test here.
    ASSERT_GE(getgrouplist(user_.name.c_str(), user_.gid, groups, &n), 0);
    std::vector<std::string> want, have;
    for (int i = 0; i < n; i++)
        want.push_back(std::to_string(groups[i]));
    std::istringstream gs(got[2]);
    for (std::string g; gs >> g;)
        have.push_back(g);
    // The group database and id may list groups in different orders, and the database list may
    // repeat the primary group. Both sides are sorted as text and the expected side loses its
    // duplicates before the comparison.
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    std::sort(have.begin(), have.end());
    EXPECT_EQ(have, want);
    EXPECT_EQ(got[3], "input-line");
    EXPECT_EQ(qvtest::readFile(err), "to-stderr\n");
}

// The array each kind of child gets, as the owner's program sees it: the user's name, home
// and shell filled in, one entry per name (the last one given).
TEST_F(StarterChildren, EnvironmentOfEachChild)
{
    struct passwd* pw = getpwnam("qvtest");
    ASSERT_NE(pw, nullptr);
    // getpwnam returns storage that a later lookup may overwrite, so the fields are copied at
    // once.
    std::string home = pw->pw_dir, shell = pw->pw_shell;
    // Only the path is formed; the directory is not created. As PWD it shows that the task keeps
    // the variable while the epilog loses it.
    std::string missing = tree_.sub("missing");
    int rc = inChild([&] {
        StandIn mgr(tree_.sub("failures"));
        Environment env;
        env.initTaskEnv();
        SimpleVector<string> job;
        job.insert(string("OMP_NUM_THREADS=4"));
        // This PATH has to show up in the task's output, whereas the epilog is expected to have a
        // fixed system path instead.
        job.insert(string("PATH=/usr/bin:/bin"));
        env.initEnv(&job);
        env.prologVars.insert(string("QUORVBATCH=yes"));
        env.prologVars.insert(string("QUORV_STEP_ID=node1.1.0"));
        env.prologVars.insert(string("QUORV_STEP_ACCT="));
        env.prologVars.insert(string("OMP_NUM_THREADS=4"));
        // A user variable with the same name as a prolog variable. The expected outputs below hold
        // node1.1.0, so the user's value must not win.
        env.userVars.insert(string("QUORV_STEP_ID=forged"));
        env.setPwdVar(string(missing.c_str()));
        // 256 is the raw wait status of a program that exited with 1 (1 * 256). It is expected
        // unchanged as QUORV_PROLOG_EXIT_CODE, and only in the two epilog arrays.
        env.setPrologExitStatus(256, nullptr);
        struct Kind {
            const char* name;
            char** array;
        } kinds[] = {{"prolog", env.getPrologEnv()},
                     {"epilog", env.getEpilogEnv()},
                     {"task", env.getTaskEnv()},
                     {"ueepilog", env.getUeEpilogEnv()}};
        for (Kind& k : kinds) {
            // Every array is run with the same process type, so differences between the four
            // output files come from the arrays alone.
            StarterProcess p(&mgr, StarterProcess::UE_EPILOG_PROCESS);
            // Without arguments env prints its environment one entry per line in array order,
            // which is why the expectations compare the order as well as the content.
            char* argv[] = {c("/usr/bin/env"), nullptr};
            int w = runAsOwner(p, k.array, argv, "/dev/null", out_ + "/" + k.name, "/dev/null");
            delete[] k.array;
            if (w != 0)
                return 1;
        }
        return 0;
    });
    ASSERT_EQ(rc, 0) << qvtest::tailFile(log());
    const std::string base = "USER=qvtest\nHOME=" + home + "\n";
    const std::string system = "QUORVBATCH=yes\nQUORV_STEP_ID=node1.1.0\nQUORV_STEP_ACCT=\n";
    // The prolog gets only the prolog variables, in the order of insertion, with no USER, HOME,
    // PATH or SHELL.
    EXPECT_EQ(qvtest::readFile(out_ + "/prolog"), system + "OMP_NUM_THREADS=4\n");
    EXPECT_EQ(qvtest::readFile(out_ + "/epilog"), base + "PATH=/usr/sbin:/usr/bsd:/sbin:/usr/bin:/bin:/usr/bin/X11\n" +
                                                      "SHELL=" + shell + "\nQUORV_STEP_ID=node1.1.0\n" +
                                                      "QUORVBATCH=yes\nQUORV_STEP_ACCT=\nOMP_NUM_THREADS=4\n" +
                                                      "QUORV_PROLOG_EXIT_CODE=256\n");
    // QUORV_STEP_ID comes before PWD, at the place of the user's entry, but carries the prolog
    // variable's value; the other two prolog variables follow at the end.
    const std::string task = base + "PATH=/usr/bin:/bin\nSHELL=" + shell +
                             "\nOMP_NUM_THREADS=4\nQUORV_STEP_ID=node1.1.0\nPWD=" + missing +
                             "\nQUORVBATCH=yes\nQUORV_STEP_ACCT=\n";
    EXPECT_EQ(qvtest::readFile(out_ + "/task"), task);
    EXPECT_EQ(qvtest::readFile(out_ + "/ueepilog"), task + "QUORV_PROLOG_EXIT_CODE=256\n");
    std::string text = qvtest::readFile(log());
    EXPECT_NE(text.find("The PWD environment variable is omitted from the environment when running the epilog."),
              std::string::npos)
        << text;
}

// Programs that cannot be started: the report the job manager gets, the path it goes to,
// the child's exit; a bad working directory explains a failing exec.
TEST_F(StarterChildren, StartupFailureReports)
{
    std::string file = tree_.writeFile("plain-file", "x");
    // The failing child already runs as the owner when it reports.
    std::string failures = out_ + "/failures";
    struct Case {
        int type;
        const char* user;
        const char* program;
        // Nonzero makes the last PWD entry name a regular file, so the directory check has
        // something to report.
        int pwdIsFile;
        int exitCode;
        // Each string must occur somewhere in the report. An empty list means that nothing at all
        // may be reported.
        std::vector<std::string> want;
    };
    // Each word of the command, the last one included, is followed by a space in the report.
    const std::string cmd = "/nonexistent/prog a ";
    // The cases separate the parts of a report. The first has a bad directory and a missing
    // program and gets both stat lines; the second has a good directory and gets only the
    // command's line. The third and fourth name an existing program, so END follows the command
    // directly. The last one ends with 4 and stays silent.
    const std::vector<Case> cases = {
        {StarterProcess::MASTER_TASK_PROCESS, "qvtest", "/nonexistent/prog", 1, 254,
         {"PATH /run/child_sun\n",
          "Quorv_starter: Cannot exec process for program. errno=2 [No such file or directory]\nFailing command: " + cmd +
              "\nstat check of directory \"" + file + "\" when setting up the execution environment for command \"" +
              cmd + "\" returned errno=20 [Not a directory]\nstat check of command \"/nonexistent/prog\" returned "
              "errno=2 [No such file or directory]\nEND\n"}},
        {StarterProcess::PROLOG_PROCESS, "qvtest", "/nonexistent/prog", 0, 254,
         {"Quorv_starter: Cannot exec process for prolog. errno=2 [No such file or directory]\nFailing command: " + cmd +
          "\nstat check of command \"/nonexistent/prog\" returned errno=2 [No such file or directory]\nEND\n"}},
        {StarterProcess::UE_EPILOG_PROCESS, "root", "/bin/true", 0, 255,
         {"Cannot exec process for user environment epilog. errno=1 [Operation not permitted]\nFailing command: "
          "/bin/true a \nEND\n"}},
        {StarterProcess::TASK_PROCESS, "qv-no-such-user", "/bin/true", 0, 254,
         {"Cannot exec process for task. errno=2 [No such file or directory]\nFailing command: /bin/true a \nEND\n"}},
        {StarterProcess::CHECK_PRIV_PROCESS, "qvtest", "/nonexistent/prog", 0, 4, {}},
    };
    for (const Case& k : cases) {
        // StandIn appends, so without this a report from the previous case could satisfy the
        // current one.
        unlink(failures.c_str());
        int rc = inChild([&] {
            Starter s(2);
            s.program_name = "Quorv_starter";
            s.child_socket_path = "/run/child_sun";
            StandIn mgr(failures);
            // The same class serves every case; the type number alone selects the wording, the
            // path and the exit code.
            TaskProcess p(&mgr, k.type, nullptr);
            std::string pwd = "PWD=" + (k.pwdIsFile ? file : tree_.path());
            // The first entry is a valid directory, so the expected complaint in the first case
            // can come only from the second entry.
            char* env[] = {c("PWD=/"), c(pwd.c_str()), nullptr};
            char* argv[] = {c(k.program), c("a"), nullptr};
            int w = runAsOwner(p, env, argv, "/dev/null", "/dev/null", "/dev/null", k.user);
            // The Starter object lives only in the forked child, so its path is passed to the test
            // through the log.
            dprintfx(D_ALWAYS | D_NOHEADER, "OWNPATH %s\n", s.netprocessUnixPath());
            // 100 marks a program that did not exit by itself, a code no case expects. A start
            // that failed with -1 also lands here: the low seven bits of -1001 are 23, so
            // WIFEXITED is false.
            return WIFEXITED(w) ? WEXITSTATUS(w) : 100;
        });
        std::string got = qvtest::readFile(failures);
        EXPECT_EQ(rc, k.exitCode) << k.type << " " << got << qvtest::tailFile(log());
        for (const std::string& w : k.want)
            EXPECT_NE(got.find(w), std::string::npos) << k.type << ": " << w << "\n---\n" << got;
        if (k.want.empty())
            EXPECT_EQ(got, "") << k.type;
        if (k.type == StarterProcess::PROLOG_PROCESS) {
            // The prolog reports on the starter's own socket.
            std::string text = qvtest::readFile(log());
            // Earlier cases use the same log, so the last match is the one that belongs to this
            // case.
            size_t at = text.rfind("OWNPATH ");
            ASSERT_NE(at, std::string::npos);
            // Skips the 8 characters of "OWNPATH " and takes the rest up to the newline.
            std::string own = text.substr(at + 8, text.find('\n', at) - at - 8);
            EXPECT_NE(got.find("PATH " + own + "\n"), std::string::npos) << got;
        }
    }
    // StandIn tries to log this text for every failure it gets, so its absence shows that printing
    // was already off in the failing child.
    EXPECT_FALSE(qvtest::fileContains(log(), "REPORTED IN THE CHILD"));
    // The last PWD entry is the one checked.
    string msg;
    std::string bad = "PWD=" + file, good = "PWD=" + tree_.path();
    char* lastGood[] = {c(bad.c_str()), c(good.c_str()), nullptr};
    char* lastBad[] = {c(good.c_str()), c(bad.c_str()), nullptr};
    EXPECT_EQ(StarterProcess::pwd_check(lastGood, "cmd ", msg), 0);
    EXPECT_EQ(StarterProcess::pwd_check(lastBad, "cmd ", msg), 1);
}

// SIGCONT alone is sent once; any other signal follows a SIGCONT; to a process-group
// leader both go to its group; a reaped child is not signalled.
TEST_F(StarterChildren, Signals)
{
    std::string rec = out_ + "/signals";
    // The script becomes a group leader and installs its handlers before it creates the .ready
    // file. Each handled signal then appends its number as one line.
    std::string script = tree_.writeFile("sig.py",
                                         "import os, signal, sys, time\n"
                                         "os.setpgrp()\n"
                                         "def h(n, _):\n"
                                         "    with open(sys.argv[1], 'a') as f: f.write('%d\\n' % n)\n"
                                         "for s in (signal.SIGCONT, signal.SIGUSR1, signal.SIGUSR2): signal.signal(s, h)\n"
                                         "open(sys.argv[1] + '.ready', 'w').close()\n"
                                         "while True: time.sleep(0.05)\n");
    int rc = inChild([&] {
        TaskProcess p(nullptr, StarterProcess::TASK_PROCESS, nullptr);
        // The nonzero codes tell which step failed. Returning from this inner function, not from
        // the body, means the cleanup below still runs.
        auto steps = [&]() -> int {
            char* argv[] = {c("/usr/bin/python3"), c(script.c_str()), c(rec.c_str()), nullptr};
            if (p.spawnve(nullptr, 0, nullptr, argv[0], argv, nullptr) < 0)
                return 1;
            // Before the handlers exist, SIGCONT would leave no record and SIGUSR1 would end the
            // script, so no signal is sent until the file appears.
            if (!qvtest::waitFor([&] { return access((rec + ".ready").c_str(), F_OK) == 0; }))
                return 2;
            auto lines = [&] { return splitLines(qvtest::readFile(rec)).size(); };
            p.signalProcess(SIGCONT);
            // The counts are cumulative: 1 after SIGCONT alone, 3 after SIGUSR1 with its SIGCONT,
            // 5 after SIGUSR2 with its own. Waiting each time matters because pending signals of
            // one number do not queue, and two SIGCONTs sent close together could be recorded as
            // one.
            if (!qvtest::waitFor([&] { return lines() >= 1; }))
                return 3;
            p.signalProcess(SIGUSR1);
            if (!qvtest::waitFor([&] { return lines() >= 3; }))
                return 4;
            p.signalProcessGroup(SIGUSR2);
            if (!qvtest::waitFor([&] { return lines() >= 5; }))
                return 5;
            // What the child had before the kill (which is preceded by a SIGCONT too).
            qvtest::writeFile(rec + ".before-kill", qvtest::readFile(rec));
            p.signalProcess(SIGKILL);
            int w = p.wait_for_child();
            // wait_for_child has already reaped the process, so its pid could belong to another
            // program by now. The expected result is -1.
            int after = p.signalProcess(SIGTERM);
            dprintfx(D_ALWAYS | D_NOHEADER, "KILLED %d AFTER %d\n", w, after);
            return 0;
        };
        int r = steps();
        // Whatever happened, the child (its own group leader) does not outlive the test.
        if (p.running())
            ::kill(-p.pid(), SIGKILL);
        return r;
    });
    ASSERT_EQ(rc, 0) << qvtest::tailFile(log());
    std::vector<std::string> got = splitLines(qvtest::readFile(rec + ".before-kill"));
    ASSERT_EQ(got.size(), 5u) << qvtest::readFile(rec);
    EXPECT_EQ(got[0], std::to_string(SIGCONT));
    std::vector<std::string> second(got.begin() + 1, got.begin() + 3), third(got.begin() + 3, got.end());
    std::sort(second.begin(), second.end());
    std::sort(third.begin(), third.end());
    EXPECT_EQ(second, (std::vector<std::string>{std::to_string(SIGUSR1), std::to_string(SIGCONT)}));
    EXPECT_EQ(third, (std::vector<std::string>{std::to_string(SIGUSR2), std::to_string(SIGCONT)}));
    // 9 is the wait status of a process killed by SIGKILL, without a core dump.
    EXPECT_TRUE(qvtest::fileContains(log(), "KILLED 9 AFTER -1")) << qvtest::tailFile(log());
}

// The user-environment prolog's lines, run as the owner: env lines become user variables
// saved under 102, other lines are errors, an over-long line is dropped, and the end is
// handled once, after the output and the process have both ended (either order).
TEST_F(StarterChildren, UserEnvironmentProlog)
{
    // Here the process ends first: the shell exits with 3 while the background subshell still
    // holds the pipe open and writes LATE a second later. Before that come one valid line, one
    // without an equals sign, one unknown command, and 70000 characters without a newline.
    const std::string late = "printf 'env FOO=bar\\nenv FOO bar\\nexport FOO=bar\\n'; "
                             "head -c 70000 /dev/zero | tr '\\0' x; printf '\\nenv AFTER=1\\n'; "
                             "(sleep 1; echo env LATE=1) & exit 3";
    // Here the pipe ends first: the shell closes its output and exits with 0 a second later.
    const std::string early = "echo env EARLY=1; exec >&-; sleep 1; exit 0";
    int rc = inChild([&] {
        StandIn mgr(tree_.sub("failures"));
        mgr.expectedExits = 2;
        Environment envA, envB;
        envA.initTaskEnv();
        envB.initTaskEnv();
        StatusFile fa(string(exec_.c_str()), string("node1.8.0"), geteuid(), getegid());
        StatusFile fb(string(exec_.c_str()), string("node1.9.0"), geteuid(), getegid());
        PrologProcess a(&mgr, &envA, &fa), b(&mgr, &envB, &fb);
        struct Run {
            PrologProcess* p;
            Environment* env;
            const std::string* script;
        } runs[] = {{&a, &envA, &late}, {&b, &envB, &early}};
        for (Run& r : runs) {
            // The pipe must exist before the start, because its write end is handed to the program
            // as descriptor 1.
            if (r.p->initPipe() < 0)
                return 1;
            FileDesc* in = FileDesc::open("/dev/null", O_RDONLY);
            FileDesc* fds[3] = {in, r.p->processPipe(1), nullptr};
            char** e = r.env->getTaskEnv();
            char* argv[] = {c("/bin/sh"), c("-c"), c(r.script->c_str()), nullptr};
            int s = r.p->setpenv(nullptr, 3, fds, c("qvtest"), 9, e, argv, 0);
            delete[] e;
            delete in;
            // A pipe reports its end only when every write end is closed. Were this process to
            // keep its own copy after the start, the end of the output would never be seen and the
            // dispatcher would not stop.
            r.p->closePipe(1);
            if (s != 0)
                return 2;
        }
        // Output and process ends are handled in here. It returns once StandIn has counted two
        // ends; if one never comes, the alarm set in inChild ends the child.
        SingleThread::dispatcher();
        for (Run& r : runs) {
            SimpleVector<string> saved;
            r.p->statusFile->restore(102, saved);
            std::string vars, rec;
            for (int i = 0; i < r.env->userVars.size(); i++)
                vars += std::string(r.env->userVars[i].data()) + " ";
            for (int i = 0; i < saved.size(); i++)
                rec += std::string(saved[i].data()) + " ";
            // Puts the variables in memory and those read back from the status file on one line,
            // each followed by a space, so that the test can compare both with a single search.
            dprintfx(D_ALWAYS | D_NOHEADER, "RESULT %p exits %d vars %s| saved %s|\n", static_cast<void*>(r.p),
                     mgr.exits, vars.c_str(), rec.c_str());
        }
        return 0;
    });
    ASSERT_EQ(rc, 0) << qvtest::tailFile(log());
    std::string text = qvtest::readFile(log());
    // AFTER=1 shows that reading goes on after the over-long line, and LATE=1 that output arriving
    // after the process has exited is still taken.
    EXPECT_NE(text.find("exits 2 vars FOO=bar AFTER=1 LATE=1 | saved FOO=bar AFTER=1 LATE=1 |"), std::string::npos)
        << qvtest::tailFile(log(), 40);
    EXPECT_NE(text.find("exits 2 vars EARLY=1 | saved EARLY=1 |"), std::string::npos) << qvtest::tailFile(log(), 40);
    // Two prologs and two ends: neither the end of the pipe nor the end of the process alone
    // triggers the call, and neither repeats it.
    EXPECT_EQ(qvtest::countInFile(log(), "UEPROLOG EXIT"), 2);
    // 768 is the wait status for exit code 3 (3 * 256).
    EXPECT_EQ(qvtest::countInFile(log(), "pipe 1 process 1 status 768"), 1) << qvtest::tailFile(log(), 40);
    EXPECT_EQ(qvtest::countInFile(log(), "pipe 1 process 1 status 0"), 1) << qvtest::tailFile(log(), 40);
    EXPECT_EQ(qvtest::countInFile(log(), "env command syntax error (expecting id=value) : env FOO bar"), 1);
    EXPECT_EQ(qvtest::countInFile(log(), "Unknown command from user environment prolog: export FOO=bar"), 1);
    EXPECT_EQ(qvtest::countInFile(log(), "The line in pipe buffer is too long (exceeds line length limitation 65536), xxx"), 1);
    EXPECT_EQ(qvtest::countInFile(log(), "The line will be ignored."), 1);
    // The rest of the long line is read as a line of its own.
    EXPECT_EQ(qvtest::countInFile(log(), "Unknown command from user environment prolog: " + std::string(70000 - 65535, 'x')), 1);
}

}  // namespace
