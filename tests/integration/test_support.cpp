// The test support library itself: trees, child processes, polls, loopback ranges,
// configuration templates and the private munged (C++ fixture and shell script).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "qvtest/support.h"

namespace {

using qvtest::LaunchOptions;

// Covers both halves of the placeholder handling: what substitute replaces or leaves alone, and
// what unresolvedPlaceholders then reports as still open.
TEST(ConfigWriter, Substitute)
{
    // EMPTY has a value that happens to be empty, so its placeholder vanishes. A name missing from
    // the map is a different case and keeps its placeholder in the text.
    qvtest::Substitutions v = {{"TOP", "/t"}, {"ADDR1", "127.5.0.1"}, {"EMPTY", ""}};
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"SPOOL = @TOP@/spool", "SPOOL = /t/spool"},
        {"@TOP@@ADDR1@", "/t127.5.0.1"},
        {"x@EMPTY@y", "xy"},
        {"owner@example.com stays", "owner@example.com stays"},
        {"@UNKNOWN@ stays", "@UNKNOWN@ stays"},
        {"@@ and @ alone", "@@ and @ alone"},
        {"@TOP", "@TOP"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qvtest::substitute(c.in, v), c.out) << c.in;
    // A repeated name is listed once, in order of first appearance, and digits and underscores
    // count as part of a name. The lone @ in mail@host has no partner and is not reported.
    std::vector<std::string> left = qvtest::unresolvedPlaceholders("@A@ x @B_2@ @A@ mail@host");
    EXPECT_EQ(left, (std::vector<std::string>{"@A@", "@B_2@"}));
}

TEST(ConfigWriter, StrictWriteNamesMissingValues)
{
    qvtest::TempTree t("cfg");
    std::string err;
    // The fourth argument asks for strict writing. TOP has a value but PORT has none, so the call
    // must fail and the message must name @PORT@.
    EXPECT_FALSE(qvtest::writeConfig(t.sub("etc/a.cfg"), "A = @TOP@ @PORT@", {{"TOP", "/x"}},
                                     true, &err));
    EXPECT_NE(err.find("@PORT@"), std::string::npos) << err;
    // The same path and text succeed once PORT is given. No step here creates etc, so the helpers
    // have to make the parent directory.
    EXPECT_TRUE(qvtest::writeConfig(t.sub("etc/a.cfg"), "A = @TOP@ @PORT@",
                                    {{"TOP", "/x"}, {"PORT", "9"}}, true, &err))
        << err;
    EXPECT_EQ(qvtest::readFile(t.sub("etc/a.cfg")), "A = /x 9");
    EXPECT_FALSE(qvtest::writeConfigFromTemplate(t.sub("no-such-template"), t.sub("b"), {}));
}

TEST(TempTreeTest, RemovedAtTheEndAndSearchable)
{
    std::string top;
    {
        // The inner block ends the life of the tree before the last stat, which is what lets the
        // test see the removal.
        qvtest::TempTree t("rm");
        top = t.path();
        t.writeFile("a/b/c.txt", "hello");
        t.mkdir("d/e", 0700);
        struct stat st;
        ASSERT_EQ(stat(top.c_str(), &st), 0);
        // Other users need search permission on the top directory to reach files below it, as
        // children run under the test user do.
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        EXPECT_EQ(qvtest::readFile(t.sub("a/b/c.txt")), "hello");
    }
    struct stat st;
    EXPECT_NE(stat(top.c_str(), &st), 0) << top << " was left behind";
}

TEST(ChildProcessTest, ExitCodeOutputAndEnvironment)
{
    qvtest::TempTree t("child");
    LaunchOptions o;
    // The shell itself expands the variable, so out=42 appears only if the environment entry
    // reached the child. Each stream gets its own text, which would expose swapped redirections.
    o.argv = {"/bin/sh", "-c", "echo out=$QV_SUPPORT_X; echo err >&2; exit 3"};
    o.env = {{"QV_SUPPORT_X", "42"}};
    o.stdoutPath = t.sub("out");
    o.stderrPath = t.sub("err");
    qvtest::ChildProcess c;
    ASSERT_TRUE(c.start(o)) << c.error();
    ASSERT_TRUE(c.wait());
    EXPECT_TRUE(c.exited());
    EXPECT_EQ(c.exitCode(), 3);
    EXPECT_EQ(c.stdoutText(), "out=42\n");
    EXPECT_EQ(c.stderrText(), "err\n");
}

TEST(ChildProcessTest, MissingProgramFailsAtStart)
{
    qvtest::ChildProcess c;
    LaunchOptions o;
    o.argv = {"/nonexistent/qv-program"};
    EXPECT_FALSE(c.start(o));
    // A failed exec has to surface in start(), with a message that mentions exec, and not as a
    // child that ran and exited with some code.
    EXPECT_NE(c.error().find("exec"), std::string::npos) << c.error();
    // An exit status lies between 0 and 255, so -1 cannot be mistaken for one.
    EXPECT_EQ(qvtest::runProgram(o), -1);
}

TEST(ChildProcessTest, StopEndsARunningProgram)
{
    qvtest::ChildProcess c;
    LaunchOptions o;
    // The bare name, unlike the full paths above, needs a search of PATH.
    o.argv = {"sleep", "600"};
    ASSERT_TRUE(c.start(o)) << c.error();
    EXPECT_TRUE(c.running());
    // A wait that runs out of time returns false and leaves the child running, so stop() below
    // still has a process to end.
    EXPECT_FALSE(c.wait(std::chrono::milliseconds(50)));
    EXPECT_TRUE(c.stop());
    // Death by signal is not an exit: exited() stays false and termSignal() holds the cause.
    EXPECT_FALSE(c.exited());
    EXPECT_EQ(c.termSignal(), SIGTERM);
    // Signal 0 only tests whether the process exists. A zombie would still be found, so failure
    // here shows that it was also reaped.
    EXPECT_NE(kill(c.pid(), 0), 0) << "the process is gone and reaped";
}

TEST(ChildProcessTest, RunsAsTheTestUser)
{
    QV_SKIP_UNLESS_TEST_USER();
    qvtest::TestUser u;
    ASSERT_TRUE(qvtest::testUser(u));
    qvtest::TempTree t("asuser");
    LaunchOptions o;
    // Prints both ids, since a switch of user that forgot the group would otherwise pass.
    o.argv = {"/bin/sh", "-c", "id -u; id -g"};
    o.stdoutPath = t.sub("out");
    o.asTestUser = true;
    std::string err;
    ASSERT_EQ(qvtest::runProgram(o, std::chrono::seconds(20), &err), 0) << err;
    EXPECT_EQ(qvtest::readFile(o.stdoutPath),
              std::to_string(u.uid) + "\n" + std::to_string(u.gid) + "\n");

    std::string out;
    // The callback's text and its return value must both come back to the caller; 7 is neither a
    // success code nor a usual error value.
    EXPECT_EQ(qvtest::runAsTestUser(
                  [](std::string& text) {
                      text = std::to_string(geteuid());
                      return 7;
                  },
                  out),
              7);
    EXPECT_EQ(out, std::to_string(u.uid));
}

TEST(Wait, PollsUntilTrueOrLimit)
{
    int calls = 0;
    // The condition turns true on the third call, and polling must stop there: a further call
    // would leave the counter at 4.
    EXPECT_TRUE(qvtest::waitFor([&] { return ++calls == 3; }, std::chrono::seconds(20),
                                std::chrono::milliseconds(1)));
    EXPECT_EQ(calls, 3);
    EXPECT_FALSE(qvtest::waitFor([] { return false; }, std::chrono::milliseconds(30),
                                 std::chrono::milliseconds(5)));

    qvtest::TempTree t("log");
    std::string log = t.writeFile("x.log", "a connection from 1 refused: x\nok\nrefused: y\n");
    EXPECT_EQ(qvtest::countInFile(log, "refused"), 2);
    // With a limit of zero the condition must still be checked once, and the two matches are
    // already in the file.
    EXPECT_TRUE(qvtest::waitForLog(log, "refused", 2, std::chrono::milliseconds(0)));
    EXPECT_FALSE(qvtest::fileContains(log, "accepted"));
    // The newline at the end of the file closes the last line and does not count as an empty line
    // after it.
    EXPECT_EQ(qvtest::tailFile(log, 1), "refused: y\n");
}

TEST(Loopback, RangesDifferAndAddressesBind)
{
    // Both ranges are alive together, so they must hold different fixture numbers; otherwise tests
    // running side by side could share addresses.
    qvtest::LoopbackRange a, b;
    ASSERT_GT(a.fixture(), 0);
    ASSERT_GT(b.fixture(), 0);
    EXPECT_NE(a.fixture(), b.fixture());
    // The fixture number is the second octet: fixture 5 would give 127.5.0.3. A number above 0
    // keeps clear of 127.0.0.1.
    EXPECT_EQ(a.address(3), "127." + std::to_string(a.fixture()) + ".0.3");
    EXPECT_EQ(a.next(), a.address(1));
    EXPECT_EQ(a.next(), a.address(2));
    EXPECT_GT(qvtest::freePort(b.address(1)), 0) << "127/8 addresses bind without configuration";
}

TEST(MungedFixture, PrivateDaemonStartsAndStops)
{
    QV_SKIP_UNLESS_MUNGED();
    qvtest::MungeFixture m;
    ASSERT_TRUE(m.start("", false)) << m.error();
    struct stat st;
    ASSERT_EQ(stat(m.dir().c_str(), &st), 0);
    // Clients must be able to pass through the directory, while the key file below is for its
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(stat(m.keyFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Taken before stop(), because the process id is needed afterwards to show that the daemon has
    // gone.
    pid_t pid = m.pid();
    EXPECT_GT(pid, 0);
    m.stop();
    EXPECT_FALSE(m.running());
    EXPECT_NE(kill(pid, 0), 0);
}

TEST(MungedFixture, ShellScriptStartsAndStops)
{
    QV_SKIP_UNLESS_MUNGED();
    qvtest::TempTree t("mungesh");
    std::string script = qvtest::fixturePath("munged.sh");
    std::string dir = t.sub("munge");
    LaunchOptions o;
    o.argv = {"/bin/bash", script, "start", dir};
    o.stdoutPath = t.sub("start.out");
    o.stderrPath = t.sub("start.err");
    std::string err;
    ASSERT_EQ(qvtest::runProgram(o, std::chrono::seconds(30), &err), 0)
        << err << qvtest::readFile(o.stderrPath);
    // The whole output is compared, so the script may print nothing else on stdout. This comes
    // before the next runs, which reuse the same options and output paths.
    EXPECT_EQ(qvtest::readFile(o.stdoutPath), "MUNGE_SOCKET=" + dir + "/munge.socket\n");
    o.argv = {"/bin/bash", script, "status", dir};
    EXPECT_EQ(qvtest::runProgram(o), 0);
    o.argv = {"/bin/bash", script, "stop", dir};
    EXPECT_EQ(qvtest::runProgram(o, std::chrono::seconds(30)), 0);
    // The same status command gave 0 while the daemon ran; after the stop it must give a nonzero
    // code.
    o.argv = {"/bin/bash", script, "status", dir};
    EXPECT_NE(qvtest::runProgram(o), 0);
}

}  // namespace
