// The Messages pane, the client's printing and flag lists, the file-log configuration, the
// column corrections, the sort and filter words and the list and text helpers.
#include <gtest/gtest.h>
#include <X11/Shell.h>
#include <Xm/Text.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "gui_utils.h"
#include "qvapi/config_reader.h"
#include "qvtest/skip.h"
#include "qvtest/temp_tree.h"
#include "qvtest/wait.h"
#include "qvtest/x_display.h"
#include "xq_log_sink.h"
#include "xq_main_window.h"
#include "xq_menus.h"
#include "xq_tk.h"
#include "xq_messages.h"
#include "qvtest/xq_capture.h"
#include "xq_print.h"
#include "xquorv.h"

namespace {

qvtest::XDisplay* g_display = nullptr;

Widget shared_window(std::string* why)
{
    static Widget top = nullptr;
    if (top != nullptr)
        return top;
    std::string need = qvtest::needXvfb();
    if (!need.empty()) {
        *why = need;
        return nullptr;
    }
    g_display = new qvtest::XDisplay;
    if (!g_display->start(why))
        return nullptr;
    XtToolkitInitialize();
    XtAppContext app = XtCreateApplicationContext();
    int argc = 1;
    char name[] = "xquorv";
    char* argv[] = {name, nullptr};
    Display* d = XtOpenDisplay(app, g_display->name().c_str(), "xquorv", "Xquorv", nullptr, 0, &argc, argv);
    if (d == nullptr) {
        *why = "cannot open " + g_display->name();
        return nullptr;
    }
    top = XtVaAppCreateShell("xquorv", "Xquorv", applicationShellWidgetClass, d, nullptr);
    Widget text = tkBuildMessageArea("message_area", "Messages", top, message_menu_items, 56, 55);
    XtManageChild(XtParent(XtParent(text)));
    message_area.text = text;
    XtRealizeWidget(top);
    return top;
}

std::string pane()
{
    char* t = tkGetText(message_area.text);
    std::string s = t != nullptr ? t : "";
    XtFree(t);
    return s;
}

using qvtest::Capture;

class MessagePaneTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (shared_window(&why) == nullptr)
            GTEST_SKIP() << why;
        xq_switch_sink_to_pane();
        tkClearText(message_area.text, &message_area);
        message_area.max = 16384;
    }
    void TearDown() override
    {
        if (message_area.logging)
            MainMessageNoLogging();
        free(Startup_Dir);
        Startup_Dir = nullptr;
    }
    qvtest::TempTree tree_{"xq-pane"};
};

TEST_F(MessagePaneTest, TrimsWholeLinesFromTheTopOnlyPastTheLimit)
{
    const std::string nine = "123456789\n";
    struct Case {
        const char* what;
        int max;
        std::string before;
        std::string add;
        long length;
        std::string head;   // the pane's first characters afterwards
    } cases[] = {
        {"limit 100, nine lines, 20 more", 100, nine + nine + nine + nine + nine + nine + nine + nine + nine,
         std::string(19, 'a') + "\n", 80, nine},
        {"limit 0 never trims", 0, nine + nine + nine + nine + nine + nine + nine + nine + nine,
         std::string(19, 'a') + "\n", 110, nine},
        {"no newline past the offset", 100, std::string(95, 'x'), std::string(20, 'b'), 115, "xxxx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tkClearText(message_area.text, &message_area);
        message_area.max = c.max;
        tkAddText(&message_area, c.before.c_str(), -1, message_area.text);
        tkAddText(&message_area, c.add.c_str(), -1, message_area.text);
        EXPECT_EQ(message_area.length, c.length);
        std::string text = pane();
        EXPECT_EQ(static_cast<long>(text.size()), c.length);
        EXPECT_EQ(text.substr(0, c.head.size()), c.head);
        EXPECT_EQ(text.substr(text.size() - c.add.size()), c.add);
    }
}

TEST_F(MessagePaneTest, MessagesGoToThePaneWithTheirHeaderAndTheLog)
{
    std::string log = tree_.sub("my.log");
    message_logger(log.c_str());
    ASSERT_EQ(message_area.logging, 1);
    xquorv_dprintf(XQ_PLAIN, 0, "plain %d\n", 7);
    xquorv_dprintf(XQ_MSG_NOHDR, 0, catd, 33, 9999, "catalog %s\n", "text");
    std::string text = pane();
    EXPECT_TRUE(std::regex_search(text, std::regex("(^|\n)\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d plain 7\n"))) << text;
    EXPECT_NE(text.find("\ncatalog text\n"), std::string::npos) << text;
    // Every pane line after the start of logging is in the file, "Logging started" included.
    std::string file = qvtest::readFile(log);
    EXPECT_NE(file.find("Logging started to " + log + "\n"), std::string::npos) << file;
    EXPECT_NE(file.find(" plain 7\ncatalog text\n"), std::string::npos) << file;
    // Starting again keeps the first file.
    MainMessageLogging();
    EXPECT_NE(pane().find("2539-008 Logging has already been started to file " + log + "."), std::string::npos);
    EXPECT_EQ(message_area.log_path, log);
    MainMessageNoLogging();
    EXPECT_NE(pane().find("Message logging to " + log + " has stopped.\n"), std::string::npos);
    xquorv_dprintf(XQ_PLAIN, 0, "after the end\n");
    EXPECT_EQ(qvtest::readFile(log).find("after the end"), std::string::npos);
}

TEST_F(MessagePaneTest, AnUnopenableLogLeavesLoggingOffAndARelativeOneFollowsTheStartDirectory)
{
    message_logger("/nonexistent/x");
    EXPECT_EQ(message_area.logging, 0);
    EXPECT_NE(pane().find("xquorv: 2512-005 Open failed for file /nonexistent/x, errno = 2\n"), std::string::npos)
        << pane();

    Startup_Dir = strdup(tree_.mkdir("start").c_str());
    char* here = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(tree_.mkdir("elsewhere").c_str()), 0);
    message_logger("rel.log");
    ASSERT_EQ(chdir(here), 0);
    free(here);
    EXPECT_EQ(message_area.logging, 1);
    EXPECT_TRUE(qvtest::fileContains(tree_.sub("start/rel.log"), "Logging started to"));
}

TEST_F(MessagePaneTest, TheSnapshotEqualsThePane)
{
    xquorv_dprintf(XQ_PLAIN_NOHDR, 0, "first line\n");
    xquorv_dprintf(XQ_PLAIN, 0, "second line\n");
    std::string shot = tree_.sub("shot.txt");
    qvtest::writeFile(shot, "an older snapshot that is longer than the pane text ...........\n");
    snapshot_log(shot.c_str());
    EXPECT_EQ(qvtest::readFile(shot), pane());
    EXPECT_EQ(Default_Snapshot_File, shot);
    std::string before = pane();
    snapshot_log("/nonexistent/dir/shot");
    EXPECT_NE(pane().find("2512-005 Open failed for file /nonexistent/dir/shot, errno = 2"), std::string::npos);
    EXPECT_EQ(pane().substr(0, before.size()), before);
}

TEST_F(MessagePaneTest, DebugItemsFlipTheirBits)
{
    DebugFlags = {XQ_D_ALWAYS, 0};
    MainDebugSet(nullptr, XQ_D_FULLDEBUG);
    EXPECT_EQ(DebugFlags.low & XQ_D_FULLDEBUG, XQ_D_FULLDEBUG);
    MainDebugSet(nullptr, XQ_D_FULLDEBUG);
    EXPECT_EQ(DebugFlags.low & XQ_D_FULLDEBUG, 0u);
    std::string text = pane();
    EXPECT_LT(text.find("Setting debug flag\n"), text.find("Unsetting debug flag\n"));
    // D_GUI_DEBUG shares its bit with the daemon flags.
    MainDebugSet(nullptr, XQ_D_GUI_DEBUG);
    set_debug_flags("-D_SCHEDD");
    EXPECT_EQ(DebugFlags.low & XQ_D_GUI_DEBUG, 0u);
    DebugFlags = {XQ_D_ALWAYS, 0};
}

TEST(XqFlagLists, AppliedFromTheLastWordToTheFirst)
{
    struct Case {
        const char* list;
        unsigned long long before;
        unsigned long long after;
    } cases[] = {
        {"-D_ALWAYS D_FULLDEBUG", 0x1, 0x20000},
        {"-D_FULLDEBUG D_FULLDEBUG", 0x1, 0x1},           // set first, then cleared
        {"D_FULLDEBUG -D_FULLDEBUG", 0x1, 0x20001},       // cleared first, then set
        {"D_ALL", 0x0, 0x3FFFFFFFFFFFFFF9ULL},            // D_NOHEADER and D_TERMLOG untouched
        {"D_ALL", 0x6, 0x3FFFFFFFFFFFFFFFULL},
        {"-D_ALL", 0x7, 0x6},
        {"D_NONE D_NOSUCH", 0x1, 0x1},
        {"d_fulldebug", 0x1, 0x20001},
        {"D_RESERVATION D_RESERVED2", 0x0, 0x8000000100000000ULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        DebugFlags = {static_cast<unsigned int>(c.before), static_cast<unsigned int>(c.before >> 32)};
        set_debug_flags(c.list);
        unsigned long long got = (static_cast<unsigned long long>(DebugFlags.high) << 32) | DebugFlags.low;
        EXPECT_EQ(got, c.after);
    }
    DebugFlags = {XQ_D_ALWAYS, 0};
}

TEST(XqPrint, CatalogArgumentsOnlyWithTheCallsOwnNlsAndLongMessagesAreCut)
{
    Capture cap;
    DebugFlags = {XQ_D_ALWAYS | XQ_D_NLS, 0};
    xquorv_dprintf(XQ_PLAIN_NOHDR, 0, "%s|%d\n", "plain", 3);
    EXPECT_EQ(Capture::text(), "plain|3\n");
    Capture::text().clear();
    std::string big(40000, 'y');
    xquorv_dprintf(XQ_PLAIN_NOHDR, 0, "%s", big.c_str());
    EXPECT_EQ(Capture::text().size(), static_cast<size_t>(XQ_DPRINTF_BUFFER - 1));
    Capture::text().clear();
    xquorv_dprintf(0x20000, 0, "not enabled\n");
    EXPECT_EQ(Capture::text(), "");
    DebugFlags = {XQ_D_ALWAYS, 0};
}

// The file-log configuration, from keywords of a configuration written for the test.
class XqFileLog : public ::testing::Test {
protected:
    void load(const std::string& keywords)
    {
        ExternDprintfRoutine = nullptr;
        std::string file = tree_.writeFile("Quorv_config", keywords);
        setenv("QUORV_CONFIG", file.c_str(), 1);
        ASSERT_EQ(config("", 0), 0);
    }
    void TearDown() override
    {
        xq_sink_reset();
        DebugFlags = {XQ_D_ALWAYS, 0};
        unsetenv("QUORV_CONFIG");
    }
    qvtest::TempTree tree_{"xq-filelog"};
};

TEST_F(XqFileLog, AMissingLogKeywordIsFatal)
{
    load("X_DEBUG = D_ALWAYS\n");
    EXPECT_EXIT(dprintf_config("X", 2), ::testing::ExitedWithCode(1), "No 'X_LOG' parameter specified\\.");
}

TEST_F(XqFileLog, TheStarterLogCarriesThePidAndTheTermLogUsesStandardError)
{
    load("STARTER_LOG = " + tree_.sub("StarterLog") + "\nSTARTER_DEBUG = D_FULLDEBUG\nT_DEBUG = D_TERMLOG\n"
         "T_LOG = " + tree_.sub("never") + "\n");
    dprintf_config("STARTER", 2);
    EXPECT_EQ(std::string(xq_sink_file()), tree_.sub("StarterLog") + "." + std::to_string(getpid()));
    EXPECT_EQ(DebugFlags.low, XQ_D_ALWAYS | XQ_D_FULLDEBUG);
    EXPECT_EQ(MaxLog, 65536);
    xquorv_dprintf(XQ_PLAIN_NOHDR, 0, "into the starter log\n");
    EXPECT_TRUE(qvtest::fileContains(xq_sink_file(), "into the starter log"));
    dprintf_config("T", 2);
    EXPECT_EQ(std::string(xq_sink_file()), "");
    EXPECT_EQ(access(tree_.sub("never").c_str(), F_OK), -1);
}

TEST_F(XqFileLog, APassedLimitMovesTheLogToOld)
{
    std::string log = tree_.sub("RotLog");
    qvtest::writeFile(log, "old text\n");
    load("ROT_LOG = " + log + "\nMAX_ROT_LOG = 100\nROT_LOCK = " + tree_.sub("lock") +
         "\nTRUNC_ROT_LOG_ON_OPEN = True\n");
    dprintf_config("ROT", 2);
    EXPECT_EQ(MaxLog, 100);
    EXPECT_EQ(std::string(xq_sink_lock()), tree_.sub("lock"));
    EXPECT_EQ(qvtest::readFile(log), "");   // truncated at open
    for (int i = 0; i < 12; i++)
        xquorv_dprintf(XQ_PLAIN_NOHDR, 0, "line %02d of ten\n", i);
    std::string old = qvtest::readFile(log + ".old");
    EXPECT_NE(old.find("line 00 of ten\n"), std::string::npos) << old;
    EXPECT_NE(old.find("Saving log file to \"" + log + ".old\"\n"), std::string::npos) << old;
    EXPECT_NE(qvtest::readFile(log).find("line 11 of ten\n"), std::string::npos);
    EXPECT_LE(LogLength, 100);
}

TEST(XqColumns, WidthsAreCorrectedAndLongLabelsReported)
{
    AppResources r = {};
    for (int i = 0; i < XQ_JOB_COLUMNS; i++) {
        r.job_len[i] = JobColumns[i].width;
        r.job_label[i] = const_cast<char*>(JobColumns[i].label);
    }
    for (int i = 0; i < XQ_MACH_COLUMNS; i++) {
        r.mach_len[i] = MachColumns[i].width;
        r.mach_label[i] = const_cast<char*>(MachColumns[i].label);
    }
    r.job_len[0] = 10;   // jobid_len
    r.job_len[15] = 5;   // job_dc_len
    r.job_len[4] = 0;    // job_dh_len: hidden stays hidden
    r.job_len[2] = 3;    // job_owner_len
    r.mach_len[0] = 7;   // mach_name_len
    Capture cap;
    cmd_init_columns(r);
    EXPECT_EQ(JobLen[0], 24);
    EXPECT_EQ(JobLen[15], 11);
    EXPECT_EQ(JobLen[4], 0);
    EXPECT_EQ(JobLen[2], 3);
    EXPECT_EQ(MachLen[0], 8);
    EXPECT_EQ(std::string(JobLabel[2]), "Owner");
    const std::string& t = Capture::text();
    EXPECT_NE(t.find("xquorv: 2539-038 value of jobid_len is not valid, resetting from 10 to 24.\n"), std::string::npos) << t;
    EXPECT_NE(t.find("xquorv: 2539-038 value of job_dc_len is not valid, resetting from 5 to 11.\n"), std::string::npos);
    EXPECT_NE(t.find("xquorv: 2539-038 value of mach_name_len is not valid, resetting from 7 to 8.\n"), std::string::npos);
    EXPECT_NE(t.find("xquorv: The length of label Owner is shortened to 3 (job_owner_len).\n"), std::string::npos);
    EXPECT_EQ(t.find("job_dh_len"), std::string::npos);
    EXPECT_EQ(NullProc.version, 10);
}

TEST(XqWords, SortAndFilterWords)
{
    bool known = false;
    EXPECT_EQ(xq_sort_code("state", &known), 8);
    EXPECT_TRUE(known);
    EXPECT_EQ(xq_sort_code("startd", &known), 8);
    EXPECT_EQ(xq_sort_code("dispatch", &known), 18);
    EXPECT_EQ(xq_sort_code("Name", &known), 0);   // case matters
    EXPECT_FALSE(known);
    EXPECT_EQ(xq_filter_code("all_by_group", &known), 12);
    EXPECT_EQ(xq_filter_code("by_id", &known), 9);
    EXPECT_FALSE(known);
}

TEST(XqGuiUtils, EdgeCases)
{
    struct Unit {
        const char* text;
        const char* unit;   // null: none
    } units[] = {{"512", " "}, {"", " "}, {"512 kb", "kb"}, {"512kw", "kw"}, {"512 x", nullptr},
                 {"512 kbx", nullptr}, {"  64 b", "b"}, {"1 gb more", "gb"}};
    for (const Unit& u : units) {
        SCOPED_TRACE(u.text);
        char buf[64];
        snprintf(buf, sizeof buf, "%s", u.text);
        char* got = get_unit_value(buf);
        if (u.unit == nullptr)
            EXPECT_EQ(got, nullptr);
        else
            EXPECT_STREQ(got, u.unit);
        free(got);
    }
    char* n = get_int_value("1024 mb");
    EXPECT_STREQ(n, "1024");
    free(n);
    n = get_int_value("mb");
    EXPECT_STREQ(n, "");
    free(n);

    void* list = nullptr;
    int capacity = 0;
    gui_list_realloc(&list, 0, &capacity, 5, sizeof(char*));
    EXPECT_EQ(capacity, 1);
    char** strings = static_cast<char**>(list);
    EXPECT_EQ(strings[0], nullptr);
    EXPECT_EQ(strings[1], nullptr);
    strings[0] = strdup("a");
    strings[1] = strdup("b");
    gui_list_realloc(&list, 2, &capacity, 10, sizeof(char*));
    EXPECT_EQ(capacity, 11);
    strings = static_cast<char**>(list);
    for (int i = 2; i <= 11; i++)
        EXPECT_EQ(strings[i], nullptr);
    EXPECT_STREQ(strings[1], "b");
    free_strings(strings);

    EXPECT_STREQ(status_shorten("draining"), "Drning");
    EXPECT_STREQ(status_shorten("Starting"), "(???)");
    EXPECT_STREQ(status_shorten(nullptr), "(???)");
    EXPECT_STREQ(status_shorten("RUNNING"), "Run");

    int sorted[] = {1, 4, 9, 16};
    auto cmp = [](const void* k, const void* e) {
        return *static_cast<const int*>(k) - *static_cast<const int*>(e);
    };
    int key = 9;
    EXPECT_EQ(xq_bsearch(&key, sorted, 4, sizeof(int), cmp), &sorted[2]);
    key = 5;
    EXPECT_EQ(xq_bsearch(&key, sorted, 4, sizeof(int), cmp), nullptr);
    EXPECT_EQ(xq_bsearch(&key, sorted, 0, sizeof(int), cmp), nullptr);

    char text[] = "a.b.c";
    gsub(text, '.', '_');
    EXPECT_STREQ(text, "a_b_c");

    char* s = xq_ScheddStateToChar(5);
    EXPECT_STREQ(s, "Unknown");
    free(s);
    s = xq_ScheddStateToChar(7);
    EXPECT_STREQ(s, "Down");
    free(s);
}

}  // namespace

namespace {

TEST(XqSigchld, EveryChildIsReapedAndReportedFromTheLoop)
{
    xq_install_sigchld();
    std::vector<pid_t> kids;
    for (int i = 0; i < 5; i++) {
        pid_t p = fork();
        if (p == 0)
            _exit(i);
        ASSERT_GT(p, 0);
        kids.push_back(p);
    }
    // One signal may stand for several children: the handler reaps until none is left.
    ASSERT_TRUE(qvtest::waitFor(
        [&] {
            for (pid_t k : kids)
                if (kill(k, 0) == 0)
                    return false;
            return qvtest::zombieChildren(getpid()).empty();
        },
        std::chrono::seconds(10)));
    Capture cap;
    DebugFlags = {XQ_D_ALWAYS | XQ_D_FULLDEBUG, 0};
    ASSERT_TRUE(qvtest::waitFor(
        [&] {
            xq_report_children();
            return std::count(Capture::text().begin(), Capture::text().end(), '\n') >= 5;
        },
        std::chrono::seconds(10)));
    for (size_t i = 0; i < kids.size(); i++) {
        std::string line = "sigChldHandler: Child with pid " + std::to_string(kids[i]) + " exited with status " +
                           std::to_string(static_cast<int>(i) << 8) + "\n";
        EXPECT_NE(Capture::text().find(line), std::string::npos) << Capture::text();
    }
    DebugFlags = {XQ_D_ALWAYS, 0};
    signal(SIGCHLD, SIG_DFL);
}

}  // namespace
