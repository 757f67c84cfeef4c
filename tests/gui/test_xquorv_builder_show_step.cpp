// The job builder's sub-windows showing the current step in the real client under its own
// Xvfb, driven with real X events: windows opened after Restore from File show the file's
// values and the job saves to the same file; Next and Previous show each step's own limits
// in an open limits window.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "qvtest/xq_builder_windows.h"

namespace {

using qvtest::endsWith;
using qvtest::inWindow;
using qvtest::ProbeWidget;
using qvtest::shown;
using Widgets = std::vector<ProbeWidget>;

// Part of both the input files and the expected output, which are compared byte for byte. The
// blank after "coschedule = no" therefore has to stay.
const std::string kTail = "# @ notification = complete\n# @ checkpoint = no\n# @ restart = no\n# @ coschedule = no \n";
const std::string kEnd = "# @ queue\n\n\ndate\n";

// The input that follows the label of row in the sub-window, or the input named row (nullptr
// when not shown).
const ProbeWidget* rowInput(const Widgets& w, const std::string& window, const std::string& row)
{
    // The row's label and its input are separate widgets, and inputs are simply named "input". The
    // scan relies on the dump listing the label ahead of its input: seen is set at the label, and
    // the next ".form.input" in the same window is taken.
    bool seen = false;
    for (const ProbeWidget& x : w) {
        if (x.name.find("." + window + ".") == std::string::npos)
            continue;
        // Tested ahead of the label search, so a row such as childinput is found by its own name.
        // The class check keeps a label of the same name from being taken for the input.
        if (endsWith(x.name, "." + row) && x.cls == "XmTextField")
            return shown(x) ? &x : nullptr;  // an input named after its row (the blocking integer)
        if (!seen && endsWith(x.name, ".form." + row))
            seen = true;
        else if (seen && endsWith(x.name, ".form.input"))
            return shown(x) ? &x : nullptr;
    }
    return nullptr;
}

class XquorvBuilderShowStep : public qvtest::BackfillBuilderTest {
protected:
    // A row that isn't shown yields "<no cpu_limit>" instead of an empty string, so a test
    // expecting an empty row still fails when the row is absent.
    std::string windowRow(const std::string& window, const std::string& row)
    {
        Widgets w;
        EXPECT_TRUE(client_->dump(&w, nullptr));
        const ProbeWidget* in = rowInput(w, window, row);
        return in != nullptr ? in->field("text") : "<no " + row + ">";
    }
    // A toggle that is not in the dump counts as off.
    bool toggleOn(const std::string& window, const std::string& toggle)
    {
        Widgets w;
        EXPECT_TRUE(client_->dump(&w, nullptr));
        const ProbeWidget* t = inWindow(w, window, toggle);
        return t != nullptr && t->field("toggle") == "1";
    }
    // Opens a sub-window from the builder's button column once the button takes presses.
    void open(const std::string& button, const std::string& window, const std::string& row)
    {
        // Which buttons take presses can depend on the restored step, for example Nodes needs a
        // parallel one. A press on an insensitive button would be lost, and the wait below would
        // then run out.
        waitFor([&](const Widgets& x) {
            const ProbeWidget* b = qvtest::inBuilder(x, "fr3." + button);
            return b != nullptr && b->sensitive;
        }, button + " sensitive");
        click(builderPart("fr3." + button));
        waitFor([&](const Widgets& x) { return rowInput(x, window, row) != nullptr; }, window);
    }
};

TEST_F(XquorvBuilderShowStep, WindowsOpenedAfterRestoreShowTheFile)
{
    // One file to restore and what its sub-window must show. The first entry of rows also serves
    // as the sign that the window is open, so rows must not be empty and that entry must be a
    // visible input.
    struct Case {
        std::string job, button, window;
        std::vector<std::pair<std::string, std::string>> rows;
        std::vector<std::string> toggles;
        // What Save writes when it is not the file itself.
        std::string saved;
    };
    const std::string serial = "#!/bin/ksh\n# @ job_type = serial\n# @ executable = /bin/date\n";
    const std::string parallel = "#!/bin/ksh\n# @ job_type = parallel\n# @ executable = /bin/hostname\n";
    // The rows expected to be empty matter as much as the filled ones, because the cases share one
    // client. The second case leaves Architecture at x86_64, and the third, whose "or" expression
    // goes into the free Requirement row, expects Architecture to be blank again.
    const std::vector<Case> cases = {
        {serial + kTail + "# @ Cpu_Limit = 10:00\n# @ Core_Limit = 0\n# @ wall_clock_limit = 1:00:00\n" + kEnd,
         "Limits", "limits", {{"cpu_limit", "10:00"}, {"core_limit", "0"}, {"wall_clock_limit", "1:00:00"},
                              {"data_limit", ""}}, {}, ""},
        {serial + kTail + "# @ requirements = (Arch == \"x86_64\") &&  (Memory >= 64) && (Machine == {\"n1\" \"n2\"} )\n" +
             kEnd,
         "Requirements", "requirements", {{"Architecture", "x86_64 "}, {"Memory", "64"}, {"Disk", ""}}, {}, ""},
        // The writer puts a free requirement in parentheses of its own.
        {serial + kTail + "# @ requirements = (Arch == \"x86_64\") || (Arch == \"ppc64\")\n" + kEnd, "Requirements",
         "requirements", {{"Requirement", "(Arch == \"x86_64\") || (Arch == \"ppc64\")"}, {"Architecture", ""}}, {},
         serial + kTail + "# @ requirements =  ((Arch == \"x86_64\") || (Arch == \"ppc64\"))\n" + kEnd},
        {serial + kTail + "# @ preferences = (Memory >= 128)\n" + kEnd, "Preferences", "preferences",
         {{"Memory", "128"}, {"OpSys", ""}}, {}, ""},
        {parallel + kTail + "# @ node = 2,4\n# @ tasks_per_node = 3\n" + kEnd, "Nodes", "nodes",
         {{"min_nodes", "2"}, {"max_nodes", "4"}, {"tasks_per_node", "3"}, {"total_tasks", ""}}, {"NodeModel_TPN"}, ""},
        {parallel + kTail + "# @ blocking = unlimited\n# @ total_tasks = 8\n" + kEnd, "Nodes", "nodes",
         {{"total_tasks", "8"}, {"min_nodes", ""}, {"max_nodes", ""}, {"tasks_per_node", ""}},
         {"NodeModel_Block", "Unlimited"}, ""},
        {parallel + kTail + "# @ blocking = 2\n# @ total_tasks = 8\n" + kEnd, "Nodes", "nodes",
         {{"total_tasks", "8"}, {"childinput", "2"}}, {"NodeModel_Block", "Integer"}, ""},
        {"#!/bin/ksh\n# @ job_type = Meshvale\n# @ executable = /bin/date\n# @ notification = complete\n"
             "# @ restart = no\n# @ coschedule = no \n# @ mv_shape = 2x2x4\n# @ mv_rotate = false\n# @ mv_connection = mesh\n" + kEnd,
         "Meshvale", "mv", {{"shape", "2x2x4"}, {"size", ""}}, {"MV_ByShape", "Mesh", "False"}, ""},
        {serial + "# @ notification = complete\n# @ checkpoint = yes\n# @ restart_from_ckpt = yes\n# @ restart = yes\n"
                  "# @ coschedule = no \n# @ ckpt_file = /tmp/ck/f\n# @ ckpt_dir = /tmp/ck\n" + kEnd,
         "Ckpt", "ckpt", {{"ckpt_file", "/tmp/ck/f"}, {"ckpt_dir", "/tmp/ck"}, {"ckpt_exec_dir", ""}}, {}, ""},
    };
    openBuilder();
    std::string dir = client_->dir();
    for (size_t i = 0; i < cases.size(); i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.job);
        // Input and output are separate files, in0.cmd and out0.cmd for the first case, so the
        // comparison cannot be met by the restored file itself.
        std::string in = dir + "/in" + std::to_string(i) + ".cmd", out = dir + "/out" + std::to_string(i) + ".cmd";
        qvtest::writeFile(in, c.job);
        restore(in);
        open(c.button, c.window, c.rows.front().first);
        for (const auto& row : c.rows)
            EXPECT_EQ(windowRow(c.window, row.first), row.second) << row.first;
        for (const std::string& t : c.toggles)
            EXPECT_TRUE(toggleOn(c.window, t)) << t;
        close(c.window);
        // The whole text is compared, so merely opening and closing the sub-window must neither
        // add, drop nor reorder a statement.
        EXPECT_EQ(saveTo(out), c.saved.empty() ? c.job : c.saved);
    }
}

TEST_F(XquorvBuilderShowStep, NextAndPreviousShowEachStepsLimits)
{
    // Both steps have a wall clock limit, with different values, but just the second has a
    // Cpu_Limit. A value left over from the other step would thus show up in either row.
    const std::string job = "#!/bin/ksh\n# @ job_type = serial\n# @ executable = /bin/date\n# @ step_name = one\n" +
                            kTail + "# @ wall_clock_limit = 1:00:00\n# @ queue\n\n"
                            "# @ job_type = serial\n# @ executable = /bin/hostname\n# @ step_name = two\n" +
                            kTail + "# @ Cpu_Limit = 5:00\n# @ wall_clock_limit = 2:00:00\n" + kEnd;
    openBuilder();
    std::string dir = client_->dir();
    qvtest::writeFile(dir + "/in.cmd", job);
    restore(dir + "/in.cmd");
    open("Limits", "limits", "wall_clock_limit");
    EXPECT_EQ(windowRow("limits", "wall_clock_limit"), "1:00:00");
    // Each move is followed by the expected wall_clock_limit and cpu_limit. Going back to step one
    // must turn cpu_limit from 5:00 into an empty row, and the second Edit_Next must bring 5:00
    // back.
    const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> moves = {
        {"Edit_Next", {"2:00:00", "5:00"}}, {"Edit_Previous", {"1:00:00", ""}}, {"Edit_Next", {"2:00:00", "5:00"}}};
    for (const auto& m : moves) {
        SCOPED_TRACE(m.first);
        driver_->choose("pane.work_area", "Edit", m.first);
        // The wall clock limit differs between the steps, so its change marks the end of the move.
        // The other rows are read after that, without a wait of their own.
        waitFor([&](const Widgets&) { return windowRow("limits", "wall_clock_limit") == m.second.first; },
                "wall_clock_limit " + m.second.first);
        EXPECT_EQ(windowRow("limits", "cpu_limit"), m.second.second);
        EXPECT_EQ(rowText("StepName"), m.first == "Edit_Previous" ? "one" : "two");
    }
    close("limits");
    // Moving between the steps with the limits window open must not carry a limit from one into
    // the other: the two-step job comes back unchanged.
    EXPECT_EQ(saveTo(dir + "/out.cmd"), job);
}

}  // namespace
