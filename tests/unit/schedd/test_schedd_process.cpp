// TrackerProcess and QuorvProcess: the identity a child takes before its program runs, and
// what a child that cannot take it reports (standard error, status 255, the setpcred
// failure file).
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "net_process.h"
#include "qvapi/base/printer.h"
#include "qvapi/base/printer_obj.h"
#include "qvapi/paths.h"
#include "qvtest/support.h"
#include "schedd_process.h"

namespace {

struct Outcome {
    int status = -1;     // wait status
    std::string out;
    std::string err;
};

std::string drain(int fd)
{
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

// Runs path with args in p (its standard output and error captured).
Outcome run(Process& p, const std::string& path, std::vector<std::string> args)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int pipes[3] = {-1, -1, -1};
    Outcome o;
    if (p.open(nullptr, pipes, path.c_str(), argv.data()) < 0)
        return o;
    close(pipes[0]);
    o.out = drain(pipes[1]);
    o.err = drain(pipes[2]);
    o.status = p.wait_for_child();
    return o;
}

int exitCode(const Outcome& o)
{
    return WIFEXITED(o.status) ? WEXITSTATUS(o.status) : -1;
}

// The groups `id` prints for the test user, as numbers: "groups=1001(qvtest),..." -> "1001,...".
std::string expectedIdLine(const qvtest::TestUser& u)
{
    std::vector<gid_t> groups(256);
    int n = static_cast<int>(groups.size());
    getgrouplist(u.name.c_str(), u.gid, groups.data(), &n);
    std::string line = "uid=" + std::to_string(u.uid) + " gid=" + std::to_string(u.gid) + " groups=";
    for (int i = 0; i < n; i++)
        line += (i ? "," : "") + std::to_string(groups[i]);
    return line;
}

TEST(TrackerProcess, RunsTheProgramAsTheUser)
{
    if (!qvtest::runningAsRoot())
        GTEST_SKIP() << "needs root";
    QV_SKIP_UNLESS_TEST_USER();
    qvtest::TestUser u;
    ASSERT_TRUE(qvtest::testUser(u));
    TrackerProcess p(u.name.c_str());
    EXPECT_EQ(p.user_id, static_cast<int>(u.uid));
    EXPECT_EQ(p.group_id, static_cast<int>(u.gid));
    // -n would print names; numbers compare without the group database's spelling.
    Outcome uid = run(p, "/usr/bin/id", {"-u"});
    EXPECT_EQ(exitCode(uid), 0) << uid.err;
    EXPECT_EQ(uid.out, std::to_string(u.uid) + "\n");
    TrackerProcess q(u.name.c_str());
    Outcome all = run(q, "/usr/bin/id", {});
    std::string line = all.out;
    // Strip the names in parentheses: uid=1001(qvtest) -> uid=1001.
    std::string plain;
    bool skip = false;
    for (char c : line) {
        if (c == '(')
            skip = true;
        else if (c == ')')
            skip = false;
        else if (!skip && c != '\n')
            plain += c;
    }
    EXPECT_EQ(plain, expectedIdLine(u)) << all.out << all.err;
}

// A child that cannot take the identity ends with 255 and its program never runs.
TEST(TrackerProcess, FailuresBeforeAndAtTheExec)
{
    qvtest::TempTree tree("tracker");
    std::string marker = tree.sub("ran");
    struct Case {
        const char* name;
        const char* user;       // "" = the test user
        const char* program;
        bool asTestUser;        // the maker runs as the unprivileged user (root tests only)
        int status;
        const char* err;
    } cases[] = {
        {"unknown user", "nosuchuser", "/usr/bin/touch", false, 255,
         "Error: cannot set user to nosuchuser. errno = 22\n"},
        {"missing program", "", "/nonexistent/monitor", false, 127,
         "Error: exec of monitor process failed. errno = 2 (No such file or directory)\n"},
        {"not root", "", "/usr/bin/touch", true, 255, "Error: cannot set uid to 0. errno = 1\n"},
    };
    qvtest::TestUser u;
    bool haveUser = qvtest::testUser(u);
    bool root = qvtest::runningAsRoot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string user = *c.user ? c.user : (haveUser ? u.name : std::string("root"));
        if (std::string(c.name) == "not root" && root && !haveUser)
            continue;   // no unprivileged user to be
        if (std::string(c.name) != "not root" && !root)
            continue;   // without root every child fails at the first step (next case)
        unlink(marker.c_str());
        auto body = [&](std::string& out) {
            TrackerProcess p(user.c_str());
            Outcome o = run(p, c.program, {marker});
            out = o.err;
            return exitCode(o);
        };
        std::string err;
        int code;
        if (c.asTestUser && root) {
            chmod(tree.path().c_str(), 0777);
            code = qvtest::runAsTestUser(body, err);
        } else {
            code = body(err);
        }
        EXPECT_EQ(code, c.status) << err;
        EXPECT_EQ(err, c.err);
        EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the program ran";
    }
}

// QuorvProcess for an administrator name the password database does not know: status 255;
// the DANGER line goes to the setpcred failure file only when the process logs to a file.
TEST(QuorvProcess, FailedLookupEndsTheChildAndLogsOnlyWithTheFileFlag)
{
    if (!qvtest::runningAsRoot())
        GTEST_SKIP() << "needs root";
    std::string path = QV_PATH_SETPCRED_FAILURE;
    mkdir(QV_PATH_TMP, 0755);
    string savedName = GyrfalUidName;
    GyrfalUidName = "nosuchadmin";
    Printer* printer = new Printer(new QvStreamSink(stderr, "stderr"), D_ALWAYS);
    Printer::setDefPrinter(printer);
    struct Case {
        unsigned int flags;
        bool line;
    } cases[] = {{0, false}, {QV_PRINTER_FLAG_LOGS_TO_FILE, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        unlink(path.c_str());
        printer->setFlagWord(c.flags);
        QuorvProcess p;
        EXPECT_EQ(p.user_id, -1);
        EXPECT_EQ(p.group_id, -1);
        Outcome o = run(p, "/bin/true", {});
        EXPECT_EQ(exitCode(o), 255);
        std::string text = qvtest::readFile(path);
        if (c.line) {
            EXPECT_EQ(text, "DANGER, setpcred(nosuchadmin, GyrfalCredOverride), FAILED with errno = 22.\n");
            struct stat st;
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        } else {
            EXPECT_EQ(access(path.c_str(), F_OK), -1) << text;
        }
    }
    // A file that is not the daemon's own regular file is never written.
    unlink(path.c_str());
    ASSERT_EQ(symlink("/dev/null", path.c_str()), 0);
    EXPECT_EQ(qm_append_setpcred_failure(path.c_str(), "x\n"), -1);
    unlink(path.c_str());
    Printer::setDefPrinter(nullptr);
    GyrfalUidName = savedName;
}

}  // namespace
