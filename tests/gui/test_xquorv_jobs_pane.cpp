// xquorv's Jobs pane against a one-machine cluster: node1 runs the scheduling central
// manager, the schedd and a simulated startd that keeps its one small step running; class big
// is run by no machine, so its steps stay idle. Steps of qvtest and root are listed, refreshed,
// selected and sorted through real X events; the central manager's end empties the pane.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "qvtest/dispatch_test.h"
#include "qvtest/skip.h"
#include "qvtest/x_display.h"
#include "qvtest/x_driver.h"

namespace {

using qvtest::ProbeWidget;
using qvtest::XWidgets;

// Path of the list widget, shared by the start-up wait and the reads of the job lines so that both
// look at the same widget.
const char kList[] = "job_status.listSW.list";

// Splits the list's items at '|'. Empty text gives no items, which lets a caller wait for an empty
// pane; "a|b" gives two, and "a|" gives "a" and an empty one.
std::vector<std::string> splitItems(const std::string& items)
{
    std::vector<std::string> out;
    if (items.empty())
        return out;
    size_t a = 0;
    for (;;) {
        size_t b = items.find('|', a);
        out.push_back(items.substr(a, b == std::string::npos ? std::string::npos : b - a));
        if (b == std::string::npos)
            return out;
        a = b + 1;
    }
}

class JobsPaneTest : public qvtest::DispatchTest {
protected:
    void SetUp() override
    {
        // The skip checks come before the base SetUp, so a skipped test starts no daemon and no
        // display.
        QV_SKIP_IF_REASON(qvtest::needXvfb());
        QV_SKIP_UNLESS_TEST_USER();
        qvtest::DispatchTest::SetUp();
        // A skip or fatal failure inside the base SetUp returns from that function alone. Without
        // this test the code below would go on with a half-built cluster.
        if (IsSkipped() || HasFatalFailure())
            return;
        std::string why;
        ASSERT_TRUE(display_.start(&why)) << why;
        ASSERT_TRUE(startCm()) << logs();
        ASSERT_NO_FATAL_FAILURE(startSchedd());
        qvtest::LaunchOptions o = cluster_.launch("Quorv_startd", "node1-startd.out");
        o.env["QUORV_HOSTNAME"] = "node1";
        o.argv.insert(o.argv.end(), {"--simulate", "--scenario",
                                     tree_.writeFile("node1.scenario", "* : setup 0.1; running 0; confirmed 0\n", 0644)});
        ASSERT_TRUE(startd1_.start(o)) << startd1_.error();
        // The startd having started is not enough. Waiting until the central manager has logged
        // node1's update means that a step submitted by a test has a machine to run on.
        ASSERT_TRUE(qvtest::waitForLog(cmLog(), "received MachineUpdate (202) from node1")) << logs();
    }

    // Node1 offers one small slot and one starter, so at most one step runs. Class big is defined
    // but no machine lists it, so its steps stay idle. Small is the default class, which is why a
    // job submitted without a class runs.
    void writeMachines() override
    {
        tree_.writeFile("etc/admin",
                        "default:   type = machine\n           schedd_host = false\n"
                        "node1:     type = machine\n           central_manager = true\n"
                        "           schedd_host = true\n           startd_runs_here = true\n"
                        "           class = small(1)\n           max_starters = 1\n           address = " +
                            addr(1) + "\n"
                            "default:   type = class\n"
                            "small:     type = class\n"
                            "big:       type = class\n"
                            "default:   type = user\n           default_class = small\n");
    }

    // The job number of an id "node1.N".
    static std::string number(const std::string& job) { return job.substr(job.rfind('.') + 1); }

    // Asks up to 200 times with 100 ms between, so it gives up after 20 seconds plus the time of
    // the queries. FAIL leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop the test as well.
    void waitRunning(const std::string& step)
    {
        for (int i = 0; i < 200; i++) {
            if (qvqLine(step).find(" RUNNING ") != std::string::npos)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        FAIL() << step << " did not run\n" << qvq() << logs();
    }

    // Starts a client and waits until its job list reports a window, since X events need one to go
    // to. Failures use EXPECT because the function returns a value. The caller owns the client and
    // must keep it alive as long as the driver built on it.
    std::unique_ptr<qvtest::XClient> client(const std::vector<std::string>& args)
    {
        auto c = std::make_unique<qvtest::XClient>(tree_, display_);
        std::string why;
        EXPECT_TRUE(c->start(cluster_.env(), args, &why)) << why;
        XWidgets w;
        EXPECT_TRUE(c->waitForWidgets(
            [](const XWidgets& x) {
                const ProbeWidget* p = qvtest::findWidget(x, kList);
                return p != nullptr && !p->field("window").empty();
            },
            &w, &why))
            << why << c->stderrText();
        return c;
    }

    // Waits until the Jobs list holds n lines (and, with pred, pred holds for them).
    std::vector<std::string> lines(qvtest::XDriver& d, size_t n,
                                   const std::function<bool(const std::vector<std::string>&)>& pred = nullptr)
    {
        // The count must match exactly, so lines(d, 0) waits for the pane to empty. The predicate
        // is tried after the count has matched and may index the lines up to n.
        std::string got = d.waitField(kList, "items", [&](const std::string& items) {
            std::vector<std::string> l = splitItems(items);
            return l.size() == n && (!pred || pred(l));
        });
        return splitItems(got);
    }

    // The lines with the submission date (month/day hour:minute) masked.
    static std::string masked(const std::string& heading, const std::vector<std::string>& l)
    {
        std::string out = heading + "\n";
        // Month and day may be padded with a blank, as in "  7/ 9 14:05". The mask has the same
        // twelve characters as the match, so the columns behind it keep their places.
        std::regex date(" [ 0-9][0-9]/[0-9 ][0-9] [0-9][0-9]:[0-9][0-9]");
        for (const std::string& s : l)
            out += std::regex_replace(s, date, " MM/DD hh:mm") + "\n";
        return out;
    }

    // The clients are locals of the test bodies, so they are gone before this member is destroyed.
    qvtest::XDisplay display_;
};

// Finds the state by its place after the date, so letters in the owner or class columns cannot be
// mistaken for it. In "  7/ 9 14:05 R  50 " the group captures "R". A line without a date gives
// false.
bool stateOf(const std::string& line, const std::string& st)
{
    // The ST column follows the date: "... MM/DD hh:mm ST PRI ...".
    std::smatch m;
    static const std::regex re(" [ 0-9][0-9]/[0-9 ][0-9] [0-9][0-9]:[0-9][0-9] +([A-Za-z?]+) ");
    return std::regex_search(line, m, re) && m[1] == st;
}

TEST_F(JobsPaneTest, ListsRefreshesSelectsAndSurvivesTheCentralManager)
{
    // This job takes the default class small, and the test waits until it runs before submitting
    // the rest. That fixes the picture the golden file describes: one running step and two idle
    // ones.
    std::string run = submit("", "/bin/true", true);
    ASSERT_FALSE(run.empty());
    ASSERT_NO_FATAL_FAILURE(waitRunning(run + ".0"));
    std::string idle = submit("# @ class = big\n# @ step_name = mystep\n", "/bin/true", true);
    std::string other = submit("# @ class = big\n");
    ASSERT_FALSE(idle.empty());
    ASSERT_FALSE(other.empty());

    auto c = client({});
    qvtest::XDriver d(display_, *c);
    std::vector<std::string> start = lines(d, 3);
    XWidgets w;
    ASSERT_TRUE(c->dump(&w));
    const ProbeWidget* head = qvtest::inPane(w, "job_status", "headings");
    ASSERT_NE(head, nullptr);
    std::string golden = qvtest::readFile(std::string(QV_TEST_SOURCE_DIR) + "/tests/gui/golden/jobs_pane_start.txt");
    std::string shown = masked(head->field("text"), start);
    // The golden file names the three jobs 1, 2 and 3 in submission order.
    std::string want = golden;
    // The golden text is adapted to the job numbers of this run. The escaped dot after the number
    // keeps node1.1 from also matching node1.10.
    want = std::regex_replace(want, std::regex("node1\\.1\\."), "node1." + number(run) + ".");
    want = std::regex_replace(want, std::regex("node1\\.2\\."), "node1." + number(idle) + ".");
    want = std::regex_replace(want, std::regex("node1\\.3\\."), "node1." + number(other) + ".");
    EXPECT_EQ(shown, want);

    // A new submission shows after Refresh Jobs.
    std::string later = submit("# @ class = big\n", "/bin/true", true);
    d.choose("job_status", "Refresh", "Refresh_Jobs");
    // The client was started with three jobs listed; the fourth must come in through the refresh
    // just chosen.
    lines(d, 4);

    // Running and not running.
    d.choosePath("job_status", "Select", {"Select_All", "Select_All_Running"});
    std::vector<std::string> running = lines(d, 1);
    EXPECT_TRUE(stateOf(running[0], "R")) << running[0];
    d.choose("job_status", "Select", "Select_Show");
    d.paneHas("Show all running jobs.\n");
    d.choosePath("job_status", "Select", {"Select_All", "Select_All_Idle"});
    // Three of the four remain, since the one running step is left out. Each line is checked too,
    // as the count alone would not show which step was dropped.
    for (const std::string& l : lines(d, 3))
        EXPECT_FALSE(stateOf(l, "R")) << l;

    // By user: an expression, a bad one, and an empty entry that restores the selection.
    d.choosePath("job_status", "Select", {"Select_User", "Select_User_Jobs"});
    d.typeInto("prompt_popup", "(^root$)", 40);
    d.pressOk("prompt_popup");
    // Of the four jobs one was submitted by root. The anchors in the expression make it match the
    // whole owner name.
    std::vector<std::string> mine = lines(d, 1);
    EXPECT_NE(mine[0].find(" root "), std::string::npos) << mine[0];
    d.choosePath("job_status", "Select", {"Select_User", "Select_User_Jobs"});
    // A lone parenthesis is not a valid regular expression, so the entry is refused. Show further
    // down still names (^root$), which proves that neither this entry nor the empty one replaced
    // the selection.
    d.typeInto("prompt_popup", "(", 40);
    d.pressOk("prompt_popup");
    d.paneHas("2539-014 The selection parameter was not changed.\n");
    d.choosePath("job_status", "Select", {"Select_User", "Select_User_Jobs"});
    d.typeInto("prompt_popup", "", 40);
    d.pressOk("prompt_popup");
    d.paneHas("2539-015 No user specified. No selection performed.\n");
    d.choose("job_status", "Select", "Select_Show");
    d.paneHas("Show all jobs owned by (^root$).\n");

    // By job id with a step name: a listed name selects its step, another opens the dialog.
    d.choosePath("job_status", "Select", {"Select_All", "Select_All_Jobs"});
    lines(d, 4);
    d.choose("job_status", "Select", "Select_Job_Id");
    // The running job exists but has no step called mystep, so the id must be refused although its
    // job number is valid. The same step name with the idle job's number is accepted below.
    d.typeInto("prompt_popup", "node1." + number(run) + ".mystep", 40);
    d.pressOk("prompt_popup");
    ProbeWidget dialog = d.dialogPart("select_by_jobid", "Message");
    EXPECT_EQ(dialog.field("label"),
              "The selection is not changed. node1." + number(run) + ".mystep is not a valid job identifier.");
    d.click(d.dialogPart("select_by_jobid", "OK"));
    d.choose("job_status", "Select", "Select_Job_Id");
    d.typeInto("prompt_popup", "node1." + number(idle) + ".mystep", 40);
    d.pressOk("prompt_popup");
    std::vector<std::string> one = lines(d, 1);
    // Compares just the start of the line. "node1." has 6 characters and ".mystep" 7, hence 13
    // plus the digits; for job 2 that is the 14 characters of "node1.2.mystep".
    EXPECT_EQ(one[0].compare(0, 13 + number(idle).size(), "node1." + number(idle) + ".mystep"), 0) << one[0];

    // The central manager gone: the pane empties; selecting and showing touch no freed record.
    d.choosePath("job_status", "Select", {"Select_All", "Select_All_Jobs"});
    lines(d, 4);
    cm_.stop();
    d.choose("job_status", "Refresh", "Refresh_Jobs");
    d.paneHas("Error receiving job data.\n");
    lines(d, 0);
    d.choosePath("job_status", "Select", {"Select_All", "Select_All_Jobs"});
    d.choose("job_status", "Select", "Select_Show");
    d.paneHas("Show all jobs.\n", 1);
    ASSERT_TRUE(startCm()) << logs();
    std::string items;
    // Every attempt chooses Refresh again, because one made too soon after the restart may not
    // bring the jobs back. Up to 30 rounds of half a second allow at least 15 seconds. Items
    // starts out empty, so at least one refresh is done.
    for (int i = 0; i < 30 && splitItems(items).size() != 4; i++) {
        d.choose("job_status", "Refresh", "Refresh_Jobs");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        XWidgets x;
        ASSERT_TRUE(c->dump(&x));
        const ProbeWidget* l = qvtest::findWidget(x, kList);
        items = l != nullptr ? l->field("items") : "";
    }
    EXPECT_EQ(splitItems(items).size(), 4u) << items;
    (void)later;
}

TEST_F(JobsPaneTest, SortsByTwoKeysAndFollowsTheTimer)
{
    std::string run = submit("", "/bin/true", true);
    // The step must be running before the sort is looked at, otherwise all three would be idle and
    // the state key would separate nothing.
    ASSERT_NO_FATAL_FAILURE(waitRunning(run + ".0"));
    submit("# @ class = big\n");
    submit("# @ class = big\n", "/bin/true", true);

    // State first, owners in order within a state.
    {
        // The two idle steps tie on state, so the owner decides: qvtest comes before root although
        // root's job was submitted first. Submission order alone would give the opposite.
        auto c = client({"-job_sort", "state", "-job_sort_2nd", "name"});
        qvtest::XDriver d(display_, *c);
        std::vector<std::string> l = lines(d, 3);
        // Status ascending: the idle steps (qvtest's submitted after root's) before the running one.
        EXPECT_TRUE(stateOf(l[0], "I") && l[0].find(" qvtest ") != std::string::npos) << l[0];
        EXPECT_TRUE(stateOf(l[1], "I") && l[1].find(" root ") != std::string::npos) << l[1];
        EXPECT_TRUE(stateOf(l[2], "R")) << l[2];
        d.choose("job_status", "Sort", "Sort_Show");
        d.paneHas("Job Sort - Primary:  state");
        d.paneHas("Job Sort - Secondary:  job owner");
    }
    // The user's own steps, through the user list.
    {
        // Built by hand because this start takes a further argument that client() does not pass.
        // The wait for two lines below takes the place of client()'s wait for the list.
        auto c = std::make_unique<qvtest::XClient>(tree_, display_);
        std::string why;
        ASSERT_TRUE(c->start(cluster_.env(), {"-job_filter", "all_by_user"}, &why, true)) << why;
        qvtest::XDriver d(display_, *c);
        for (const std::string& l : lines(d, 2))
            EXPECT_NE(l.find(" qvtest "), std::string::npos) << l;
        d.choose("job_status", "Select", "Select_Show");
        d.paneHas("Show all jobs owned by qvtest.\n");
    }
    // A primary key without comparator lists nothing.
    {
        // The option is accepted at start-up, but the sort request fails and the list stays empty
        // although three jobs exist.
        auto c = client({"-job_sort", "running"});
        qvtest::XDriver d(display_, *c);
        d.paneHas("2539-072 Unrecognized job primary sort request: 6.\n");
        lines(d, 0);
    }
    // The timer refreshes unasked.
    {
        auto c = client({"-debug"});
        qvtest::XDriver d(display_, *c);
        // Establishes three lines before the timer is set, so that the fourth below is a visible
        // change.
        lines(d, 3);
        d.choose("message_area", "Debug2", "Debug2_D_GUI_DEBUG");
        d.paneHas("Setting debug flag\n");
        d.choose("job_status", "Refresh", "Refresh_Auto");
        d.typeInto("prompt_popup", "2", 10);
        d.pressOk("prompt_popup");
        d.paneHas("Setting Job Status timeout to 2 seconds\n");
        // No Refresh_Jobs follows this submission, so the new line can reach the pane only through
        // the two-second timer.
        submit("# @ class = big\n", "/bin/true", true);
        lines(d, 4);
    }
}

}  // namespace
