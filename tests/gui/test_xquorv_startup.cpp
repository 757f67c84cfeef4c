// xquorv start-up against a one-machine cluster on a private Xvfb: the version answer
// without a display, the usage text, resource messages, fatal configuration errors, the
// window and its class, and the Messages pane with its log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "qvtest/child_process.h"
#include "qvtest/cluster.h"
#include "qvtest/skip.h"
#include "qvtest/temp_tree.h"
#include "qvtest/wait.h"
#include "qvtest/x_display.h"

namespace {

// Two digit pairs joined by a slash, then a clock time and a blank, all at the start: "03/14
// 09:26:53 Logging started" fits, "xquorv: 2512-191" does not.
const std::regex kHeader("^\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ");

std::string bin(const std::string& program)
{
    return std::string(QV_TEST_BIN_DIR) + "/" + program;
}

// Splits at newlines and drops them. "a\nb\n" gives a and b with no empty entry for the final
// newline, an empty line in the middle is kept, and a last line without a newline still counts.
// Empty text gives no lines.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t b = 0;
    while (b < text.size()) {
        size_t e = text.find('\n', b);
        out.push_back(text.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e == std::string::npos)
            break;
        b = e + 1;
    }
    return out;
}

TEST(XquorvVersion, AnswersWithoutADisplay)
{
    QV_SKIP_IF_REASON(qvtest::needProgram(bin("xquorv")));
    qvtest::TempTree tree("xq-version");
    struct Case {
        const char* program;
        const char* option;
    } cases[] = {{"xquorv", "-v"}, {"xquorv", "-verbose"}, {"xquorv_so", "-v"}, {"xquorv", "-vanything"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.option);
        qvtest::LaunchOptions o;
        // The version option stands where -job_sort expects its value and must be noticed all the
        // same. "-verbose" and "-vanything" show that everything beginning with -v is answered in
        // this way.
        o.argv = {bin(c.program), "-job_sort", c.option};
        // With no display to open, an answer proves that the option is handled before the client
        // connects to the X server.
        o.unsetEnv = {"DISPLAY"};
        o.stdoutPath = tree.sub("out");
        o.stderrPath = tree.sub("err");
        EXPECT_EQ(qvtest::runProgram(o), 0);
        std::vector<std::string> out = lines(qvtest::readFile(tree.sub("out")));
        // Asserted because out[0] is read next; more than one line would be wrong as well.
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].compare(0, strlen(c.program), c.program), 0) << out[0];
        EXPECT_NE(out[0].find("194"), std::string::npos);
        EXPECT_EQ(qvtest::readFile(tree.sub("err")), "");
    }
}

// Starts only the display for each test. The tests call cluster() themselves, as some need nothing
// but the configuration files and others the running daemons too.
class XquorvStartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_IF_REASON(qvtest::needXvfb());
        std::string why;
        ASSERT_TRUE(display_.start(&why)) << why;
    }

    // The cluster of node1 (configuration only, or with its central manager and schedd).
    void cluster(const std::string& localConfig, bool daemons)
    {
        QV_SKIP_UNLESS_LOCAL_CLUSTER();
        qvtest::ClusterOptions o;
        o.streamPort = o.statusPort = o.cmPort = o.startdPort = o.masterPort = 0;
        o.localConfig = localConfig;
        o.adminUser = "root";
        std::string why;
        ASSERT_TRUE(cluster_.prepare(o, &why)) << why;
        // Tests whose clients end on a bad argument or configuration do without the daemons; those
        // that wait for a window start them.
        if (daemons) {
            ASSERT_TRUE(cluster_.startNegotiator(&why)) << why;
            ASSERT_TRUE(cluster_.startSchedd(&why, 1)) << why;
        }
    }

    // Runs the client to its end (it must end within 20 s); its standard error.
    std::string runToEnd(const std::vector<std::string>& args, int* status, const std::string& program = "xquorv")
    {
        qvtest::XClient c(cluster_.tree(), display_, program);
        std::string why;
        EXPECT_TRUE(c.start(cluster_.env(), args, &why)) << why;
        // Standard error is read after the wait, so it is complete. If the client was killed by a
        // signal or is still running, the status becomes -1, which no test expects.
        EXPECT_TRUE(c.process().wait(std::chrono::seconds(20))) << c.process().describe();
        *status = c.process().exited() ? c.process().exitCode() : -1;
        return c.stderrText();
    }

    bool paneHas(qvtest::XClient& c, const std::string& text, std::string* why)
    {
        // Records no failure itself but returns the result and the reason, so the caller can
        // assert and add the client's standard error to the message.
        return c.waitForWidgets(
            [&](const std::vector<qvtest::ProbeWidget>& w) {
                const qvtest::ProbeWidget* p = qvtest::findWidget(w, "message_area.textSW.text");
                return p != nullptr && p->field("text").find(text) != std::string::npos;
            },
            nullptr, why);
    }

    qvtest::XDisplay display_;
    qvtest::LocalCluster cluster_{"xq-start"};
};

TEST_F(XquorvStartTest, LeftOverArgumentsPrintTheUsageText)
{
    cluster("", false);
    std::string golden = qvtest::readFile(std::string(QV_TEST_SOURCE_DIR) + "/tests/gui/golden/usage.txt");
    // Against an empty golden text a client that prints nothing would pass.
    ASSERT_FALSE(golden.empty());
    // Option prefixes match case: -Xcluster is no prefix of -XCluster.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"stray"},
                                                  std::vector<std::string>{"-Xcluster", "c1"},
                                                  std::vector<std::string>{"-prompt", "-job_sort", "name", "x"}}) {
        SCOPED_TRACE(args[0]);
        int status = 0;
        // Compared as a whole, so nothing may be printed before or after the usage text. In the
        // third case the options before "x" are all taken and the one word left over is enough to
        // bring it up.
        EXPECT_EQ(runToEnd(args, &status), golden);
        EXPECT_EQ(status, 1);
    }
}

TEST_F(XquorvStartTest, FatalConfigurationErrorsEndWithStatusOne)
{
    cluster("", false);
    // An admin file that describes a machine but names no central manager. The second case points
    // ADMIN_FILE at it.
    std::string noCm = cluster_.tree().writeFile("etc/admin.nocm", "node1: type = machine\n   schedd_host = true\n");
    struct Case {
        const char* what;
        std::string local;
        std::vector<std::string> args;
        std::string message;
        // Whether the message's line begins with the date and time. Both ways are checked, so a
        // header that turns up where none belongs fails too.
        bool header;
    } cases[] = {
        {"no ADMIN_FILE", "ADMIN_FILE =\n", {}, "2539-039 No ADMIN_FILE specified in Quorv_config.  Cannot start xquorv.\n",
         true},
        {"no central manager", "ADMIN_FILE = " + noCm + "\n", {},
         "2539-041 Can not get configuration information.  xquorv cannot continue\n", true},
        {"NMSEC without SEC_ADMIN_GROUP", "SECURITY_MECHANISM = nmsec\nSEC_SERVICES_GROUP = s\n", {},
         "xquorv: 2512-191 NMSEC is enabled for this Quorvane cluster. The SEC_ADMIN_GROUP keyword of the "
         "configuration file must be assigned a value.\n",
         false},
        {"DCE enabled", "DCE_ENABLEMENT = true\n", {},
         "xquorv: 2512-190 DCE is enabled for this Quorvane cluster. However, xquorv is unable to determine your DCE "
         "identity. Your DCE credentials may have expired.\n",
         false},
        {"no multicluster for -X", "", {"-X", "c1"}, "2539-112 c1 is not a valid cluster name.\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string why;
        // Each case writes its own configuration, so a setting from the case before cannot cause
        // the error.
        ASSERT_TRUE(cluster_.writeConfig(cluster_.streamPort(), cluster_.statusPort(), cluster_.cmPort(), c.local, &why))
            << why;
        int status = 0;
        std::string err = runToEnd(c.args, &status);
        EXPECT_EQ(status, 1);
        size_t at = err.find(c.message);
        ASSERT_NE(at, std::string::npos) << err;
        // Goes back from the message to the start of its line. With "foo\n03/14 09:26:53 2539-039
        // ..." the message is found at 19 and the newline at 3, so the line starts at 4, where the
        // header is expected. Without a newline before it, the message stands in the first line
        // and the text is taken from 0.
        size_t start = err.rfind('\n', at);
        std::string line = err.substr(start == std::string::npos ? 0 : start + 1);
        EXPECT_EQ(std::regex_search(line, kHeader), c.header) << line;
    }
}

// Bad values are replaced or cut down with a message, and none of them stops the client. The
// second case holds a width of 0 and a valid sort name, which must pass without a word.
TEST_F(XquorvStartTest, BadSortFilterAndWidthsAreReportedAndTheClientRunsOn)
{
    cluster("", true);
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> expected;
        std::vector<std::string> absent;
    } cases[] = {
        {{"-job_sort", "bogus", "-job_filter", "nope", "-xrm", "*jobid_len: 10", "-xrm", "*job_dc_len: 5", "-xrm",
          "*job_owner_len: 3"},
         {"xquorv: The sort specification bogus is not valid so the default, name, is used.\n",
          "xquorv: The job filter nope is not valid so the default, all jobs, is used.\n",
          "xquorv: 2539-038 value of jobid_len is not valid, resetting from 10 to 24.\n",
          "xquorv: 2539-038 value of job_dc_len is not valid, resetting from 5 to 11.\n",
          "xquorv: The length of label Owner is shortened to 3 (job_owner_len).\n"},
         {}},
        {{"-xrm", "*job_dc_len: 0", "-job_sort", "state"}, {}, {"job_dc_len", "sort specification"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        qvtest::XClient client(cluster_.tree(), display_);
        std::string why;
        ASSERT_TRUE(client.start(cluster_.env(), c.args, &why)) << why;
        std::vector<qvtest::ProbeWidget> w;
        // The messages are looked for only once the pane exists, so that the client has had the
        // time to read its resources and write them.
        ASSERT_TRUE(client.waitForWidgets(
            [](const std::vector<qvtest::ProbeWidget>& w) { return qvtest::findWidget(w, "message_area.textSW.text") != nullptr; },
            &w, &why))
            << why << "\n" << client.stderrText();
        std::string err = client.stderrText();
        for (const std::string& e : c.expected)
            EXPECT_NE(err.find(e), std::string::npos) << e << "\nin:\n" << err;
        for (const std::string& a : c.absent)
            EXPECT_EQ(err.find(a), std::string::npos) << a << "\nin:\n" << err;
        // Shows that the messages were warnings: the client is still there after it has reported
        // them.
        EXPECT_TRUE(client.process().running());
    }
}

TEST_F(XquorvStartTest, OneWindowOfItsClassAndThePaneLoggedToAFile)
{
    cluster("", true);
    struct Case {
        const char* program;
        const char* cls;
    } cases[] = {{"xquorv", "Xquorv"}, {"xquorv_so", "Xquorv_so"}};
    // No reason against it means that the test user can be used. Otherwise the client runs as the
    // current user and the check of the file's owner is left out.
    bool asTestUser = qvtest::needTestUser().empty();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        qvtest::XClient client(cluster_.tree(), display_, c.program);
        std::string d = client.dir();
        std::string why;
        ASSERT_TRUE(client.start(cluster_.env(), {"-logging", "-logfile", "my.log"}, &why, asTestUser)) << why;
        // The relative name given with -logfile ends up in the client's own directory.
        std::string log = d + "/my.log";
        ASSERT_TRUE(paneHas(client, "Logging started to " + log, &why)) << why << "\n" << client.stderrText();

        std::vector<std::pair<std::string, std::string>> classes = qvtest::topLevelClasses(display_);
        // Asserted before classes[0] is read. It also shows that the window of the client before
        // has gone.
        ASSERT_EQ(classes.size(), 1u);
        EXPECT_EQ(classes[0].first, c.program);
        EXPECT_EQ(classes[0].second, c.cls);

        // Every pane line is in the log, and plain lines carry the time header.
        std::string pane = client.paneText(&why);
        std::string file = qvtest::readFile(log);
        // An empty file would be found in any pane text, so the next check would prove nothing
        // without this one.
        EXPECT_FALSE(file.empty());
        // The log must appear in the pane as one unbroken piece. The pane may hold more in front
        // of it, from the time before logging started. It is read before the file, so a message
        // that arrived in between would be missing from it.
        EXPECT_NE(pane.find(file), std::string::npos) << "pane:\n" << pane << "\nlog:\n" << file;
        for (const std::string& l : lines(file))
            EXPECT_TRUE(std::regex_search(l, kHeader)) << l;
        if (asTestUser) {
            struct stat st;
            // The owner tells under which user the log was created: it has to be the test user,
            // not the user who runs the tests.
            ASSERT_EQ(stat(log.c_str(), &st), 0);
            qvtest::TestUser u;
            ASSERT_TRUE(qvtest::testUser(u));
            EXPECT_EQ(st.st_uid, u.uid);
        }

        // The pane is drawn: its pixels differ from the bare root window's.
        std::vector<qvtest::ProbeWidget> w;
        ASSERT_TRUE(client.dump(&w, &why)) << why;
        const qvtest::ProbeWidget* text = qvtest::findWidget(w, "message_area.textSW.text");
        ASSERT_NE(text, nullptr);
        std::string png = cluster_.sub(std::string(c.program) + ".png");
        ASSERT_TRUE(qvtest::screenshot(display_, png, &why)) << why;
        // Close to the lower left corner of the pane, to land on its background rather than on
        // text.
        std::string inside = qvtest::pixelAt(png, text->x + 3, text->y + text->height - 3);
        // A point that must lie beside the client's window, on the bare root.
        std::string outside = qvtest::pixelAt(png, 1270, 1015);
        // A failed reading would also differ from the outside colour and so pass the comparison
        // below.
        EXPECT_FALSE(inside.empty());
        EXPECT_NE(inside, outside);
        // The probe's geometry is where the pointer finds the pane's window.
        EXPECT_EQ(qvtest::windowAt(display_, text->cx(), text->cy()), strtoul(text->field("window").c_str(), nullptr, 16));

        // Asked while the client is still alive, because only then can children that it started
        // and did not wait for be seen under its process id.
        EXPECT_TRUE(qvtest::zombieChildren(client.process().pid()).empty());
        // The window's close ends the client with status 0.
        ASSERT_TRUE(qvtest::closeWindow(display_, c.program));
        // The client must be gone before the next one starts, as that round again expects a single
        // top-level window.
        ASSERT_TRUE(client.process().wait(std::chrono::seconds(20))) << client.process().describe();
        EXPECT_TRUE(client.process().exited());
        EXPECT_EQ(client.process().exitCode(), 0);
    }
}

TEST_F(XquorvStartTest, AnUnopenableLogFileIsReportedInThePane)
{
    cluster("", true);
    qvtest::XClient client(cluster_.tree(), display_);
    std::string why;
    // The directory does not exist, so opening the file fails with errno 2, which is ENOENT.
    ASSERT_TRUE(client.start(cluster_.env(), {"-logging", "-logfile", "/nonexistent/x"}, &why)) << why;
    ASSERT_TRUE(paneHas(client, "xquorv: 2512-005 Open failed for file /nonexistent/x, errno = 2\n", &why))
        << why << "\n" << client.stderrText();
    // After the failed open the client must not claim that it is logging.
    EXPECT_EQ(client.paneText().find("Logging started"), std::string::npos);
    // A log that cannot be opened is no reason to end: the client goes on with the pane alone.
    EXPECT_TRUE(client.process().running());
}

}  // namespace
