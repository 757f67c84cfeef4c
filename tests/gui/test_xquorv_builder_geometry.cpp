// The job builder's task geometry, MCM options and Meshvale windows in the real client under
// its own Xvfb against a one-machine backfill cluster, driven with real X events: what each
// window refuses, what it stores, and the lines Save writes from it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "qvtest/xq_builder_windows.h"

namespace {

using qvtest::endsWith;
using qvtest::inWindow;
using qvtest::inBuilder;
using qvtest::inputOf;
using qvtest::ProbeWidget;
using qvtest::shown;
using Widgets = std::vector<ProbeWidget>;

// The tests drive one sub-window after another and then read the result back from the builder's
// rows or from the saved job. Because the client handles events in its own time, the helpers
// follow an action with a wait for its visible effect, such as a changed text, a button turning
// sensitive or a window going away, before the next step depends on it. XquorvBuilderClusters adds
// a second cluster to the set-up, which brings up a start dialog that has to be declined before
// the builder is opened.
class XquorvBuilderGeometry : public qvtest::BackfillBuilderTest {
protected:
    // Replaces the text of a row's input.
    void setRow(const std::string& row, const std::string& text)
    {
        // The input must be shown as well as present, because the click needs a place on the
        // screen.
        Widgets w = waitFor([&](const Widgets& x) { return inputOf(x, row) != nullptr && shown(*inputOf(x, row)); },
                            row);
        click(*inputOf(w, row));
        // Clears up to 30 characters from the end. A longer text would keep its beginning, and the
        // wait at the end of this method would not be met.
        std::vector<std::string> keys = {"key", "--delay", "10", "End"};
        for (int i = 0; i < 30; i++)
            keys.push_back("BackSpace");
        ASSERT_TRUE(qvtest::xdotool(display_, keys));
        if (!text.empty())
            ASSERT_TRUE(qvtest::xdotool(display_, {"type", "--delay", "20", text}));
        // Waits until the field holds exactly the new text, so a following click on Save cannot
        // overtake the typing. The input is looked up afresh in each snapshot.
        waitFor([&](const Widgets& x) { return inputOf(x, row) != nullptr && inputOf(x, row)->field("text") == text; },
                row + " = " + text);
    }
    void chooseJobType(const std::string& toggle, const std::string& button)
    {
        click(builderPart(toggle));
        // The button belonging to a job type turns sensitive only after the toggle is handled; a
        // click sent before that would have no effect.
        waitFor([&](const Widgets& x) { return inBuilder(x, "fr3." + button) != nullptr &&
                                               inBuilder(x, "fr3." + button)->sensitive; },
                button + " sensitive");
    }
    // Saves the job into the client's directory and returns the file's text.
    std::string save(const std::string& name)
    {
        return saveTo(client_->dir() + "/" + name);
    }
};

TEST_F(XquorvBuilderGeometry, NodeRowsBecomeTheCheckedTaskGeometry)
{
    openBuilder();
    typeInRow("Executable", "/bin/date");
    chooseJobType("JobType_Parallel", "Nodes");
    click(builderPart("fr3.Nodes"));
    click(part("nodes", "NodeModel_TaskGeom"));
    // Choosing the geometry model is what enables this row, so the test waits for it before asking
    // for a custom geometry.
    waitFor([this](const Widgets&) { return sensitiveRow("nodes", "task_geometry"); }, "task_geometry on");
    click(part("nodes", "Create_Geometry"));
    Widgets w = waitFor([](const Widgets& x) { return qvtest::findWidget(x, "prompt_popup") != nullptr; }, "prompt");
    EXPECT_EQ(qvtest::findWidget(w, "prompt_popup")->field("title"), "Nodes for Custom Geometry");
    answer("prompt_popup", "2");
    // Waits for the last of the two rows requested, then checks the others in the same snapshot;
    // the missing Node 3 shows that the answer "2" made exactly two.
    w = waitFor([](const Widgets& x) { return inWindow(x, "tgeometry", "form.Node 2") != nullptr; }, "node rows");
    EXPECT_EQ(inWindow(w, "tgeometry", "form.Node 1")->field("label"), "Node 1");
    EXPECT_EQ(inWindow(w, "tgeometry", "form.Node 2")->field("label"), "Node 2");
    EXPECT_EQ(inWindow(w, "tgeometry", "form.Node 3"), nullptr);

    // Each refusal keeps the window open and the field as it was.
    struct {
        const char* node1;
        const char* node2;
        // The expected text is compared in full, including the blank after the listed ID. With
        // "0,1" and "3" the range runs from 0 to 3, which leaves 2 missing.
        const char* message;
    } refused[] = {{"0,1", "3", "2539-165 These task IDs are missing from the specified range: 2 "},
                   {"0", "0", "2539-164 Task ID 0 on Node 2 is a duplicate."},
                   {"0,1", "", "2539-163 A task ID is needed for Node 2."}};
    // The window stays open through all three cases, so both rows are replaced each time and no
    // case inherits the text of the one before.
    for (const auto& r : refused) {
        setRow("Node 1", r.node1);
        setRow("Node 2", r.node2);
        click(part("tgeometry", "action_area.Save"));
        EXPECT_EQ(dismiss("error", true), r.message) << r.node1 << " / " << r.node2;
        // A fresh dump is needed here, since the earlier snapshot dates from before the refusal
        // and would show the window in any case.
        ASSERT_TRUE(client_->dump(&w, nullptr));
        EXPECT_NE(inWindow(w, "tgeometry", "form.Node 1"), nullptr);
        EXPECT_EQ(rowText("task_geometry"), "");
    }

    setRow("Node 1", "0,1");
    // IDs may be separated by a blank as well as by a comma; both forms are stored with commas,
    // giving "{(0,1)(2,3)}".
    setRow("Node 2", "2 3");
    click(part("tgeometry", "action_area.Save"));
    // The window's disappearance marks the geometry as accepted, and only then is the builder's
    // row read.
    waitFor([](const Widgets& x) { return inWindow(x, "tgeometry", "form.Node 1") == nullptr; }, "window closed");
    EXPECT_EQ(rowText("task_geometry"), "{(0,1)(2,3)}");
    close("nodes");
    std::string text = save("geo.cmd");
    EXPECT_NE(text.find("# @ task_geometry = {(0,1)(2,3)}\n"), std::string::npos) << text;
}

TEST_F(XquorvBuilderGeometry, RsetOpensTheMcmOptionsAndTheirChoicesAreSaved)
{
    openBuilder();
    typeInRow("Executable", "/bin/date");
    showRow("Rset");
    // The options button is off until an rset that uses them is chosen.
    EXPECT_FALSE(builderPart("MCMopts_Choice").sensitive);
    chooseItem("Rset", {" ", "rset_mcm_affinity"}, "rset_mcm_affinity");
    waitFor([](const Widgets& x) { return inBuilder(x, "MCMopts_Choice") != nullptr &&
                                          inBuilder(x, "MCMopts_Choice")->sensitive; },
            "MCM options sensitive");
    click(builderPart("MCMopts_Choice"));
    for (const char* t : {"MCM_MEM_REQ", "MCM_MEM_PREF", "MCM_SNI_NONE", "MCM_DISTRIBUTE", "MCM_ACCUMULATE"})
        EXPECT_EQ(part("mcmopts", t).field("toggle"), "0") << t;
    click(part("mcmopts", "MCM_MEM_REQ"));
    click(part("mcmopts", "MCM_DISTRIBUTE"));
    // Waiting for the second toggle covers the first one too, since the clicks are handled in the
    // order they were sent.
    waitFor([](const Widgets& x) { return inWindow(x, "mcmopts", "MCM_DISTRIBUTE") != nullptr &&
                                          inWindow(x, "mcmopts", "MCM_DISTRIBUTE")->field("toggle") == "1"; },
            "distribute on");
    close("mcmopts");
    std::string text = save("mcm.cmd");
    // The two choices share one statement, in lower case and separated by a blank, directly below
    // the rset line.
    EXPECT_NE(text.find("# @ rset = rset_mcm_affinity\n# @ mcm_affinity_options = mcm_mem_req mcm_distribute\n"),
              std::string::npos)
        << text;

    // Reopened, the window shows the step's choices.
    click(builderPart("MCMopts_Choice"));
    // One toggle that was chosen and one that was not are read, so neither an all-off nor an
    // all-on window would pass.
    EXPECT_EQ(part("mcmopts", "MCM_MEM_REQ").field("toggle"), "1");
    EXPECT_EQ(part("mcmopts", "MCM_ACCUMULATE").field("toggle"), "0");
}

TEST_F(XquorvBuilderGeometry, MeshvaleByShapeIsSavedAndRefusedBySubmit)
{
    openBuilder();
    typeInRow("Executable", "/bin/date");
    chooseJobType("JobType_Meshvale", "Meshvale");
    click(builderPart("fr3.Meshvale"));
    // Called for its wait, so that the rows checked next exist.
    part("mv", "MV_ByShape");
    // Until a way of describing the request is chosen, none of the rows accepts input.
    for (const char* row : {"size", "shape", "partition", "connection", "rotate", "MVmemory", "MVrequirement"})
        EXPECT_FALSE(sensitiveRow("mv", row)) << row;
    click(part("mv", "MV_ByShape"));
    waitFor([this](const Widgets&) { return sensitiveRow("mv", "shape"); }, "shape on");
    for (const char* row : {"connection", "rotate", "MVmemory", "MVrequirement"})
        EXPECT_TRUE(sensitiveRow("mv", row)) << row;
    // Choosing the shape leaves the size and partition rows off.
    EXPECT_FALSE(sensitiveRow("mv", "size"));
    EXPECT_FALSE(sensitiveRow("mv", "partition"));
    // The shape takes digits and "x" only.
    typeInRow("shape", "2x2yx4");
    // The "y" is dropped as it is typed and the rest is kept, so "2x2yx4" becomes "2x2x4".
    EXPECT_EQ(rowText("shape"), "2x2x4");
    close("mv");
    std::string text = save("mv.cmd");
    EXPECT_NE(text.find("# @ mv_shape = 2x2x4\n"), std::string::npos) << text;

    click(builderPart("action_area.Submit"));
    std::string shownText;
    // The predicate also collects the text. A window that is up but still empty leaves shownText
    // empty, so the wait goes on until there is a message to check.
    waitFor([&](const Widgets& x) {
        for (const ProbeWidget& p : x)
            if (p.name.find(".errdetails.") != std::string::npos && endsWith(p.name, ".text") && shown(p))
                shownText = p.field("text");
        return !shownText.empty();
    }, "the Submit Error window");
    EXPECT_NE(shownText.find("qvsubmit: Meshvale is not supported by this build."), std::string::npos) << shownText;
}

// A multicluster configuration: the local cluster c1 and the remote c2.
class XquorvBuilderClusters : public XquorvBuilderGeometry {
protected:
    void adjustConfig() override
    {
        // The leading newlines separate the new stanzas from whatever ends the existing admin
        // file.
        std::ofstream(cluster_.sub("etc/admin"), std::ios::app)
            << "\nc1: type = cluster\n  local = true\n\nc2: type = cluster\n  local = false\n";
    }
    // The start-up dialog offering clients for the remote clusters goes first.
    void declineLaunch()
    {
        // Looking up Start first waits for the dialog to be there before Cancel is pressed.
        driver_->dialogPart("launch", "Start");
        click(driver_->dialogPart("launch", "Cancel"));
        // Asks the display for its top-level windows instead of using the client's dump. The
        // dialog has to be gone because the cluster choice opened later is also named "launch",
        // and lookups by that name could find the wrong one.
        waitFor([&](const Widgets&) {
            for (const auto& c : qvtest::topLevelClasses(display_))
                if (c.first == "launch")
                    return false;
            return true;
        }, "launch dialog gone");
    }
    // Checks the toggles of the open cluster choice (titled as it should be) and presses its Ok.
    void chooseClusters(const std::vector<std::string>& checked)
    {
        // The name is shared with the start dialog, so the title tells the two apart.
        waitFor([](const Widgets& x) {
            for (const ProbeWidget& p : x)
                if (endsWith(p.name, ".launch") && p.field("title") == "Select cluster")
                    return true;
            return false;
        }, "the cluster choice");
        EXPECT_EQ(driver_->dialogPart("cluster_select", "cluster_select_label").field("label"),
                  "Select one or more clusters or any");
        // All toggles must start off at each opening. A click inverts a toggle, so one left on
        // from an earlier choice would be switched off by the loop below.
        for (const char* t : {"c1", "c2", "any"})
            EXPECT_EQ(driver_->dialogPart("cluster_select", t).field("toggle"), "0") << t;
        for (const std::string& t : checked) {
            click(driver_->dialogPart("cluster_select", t));
            // Each toggle is seen to be on before the next click or Ok, so that no choice is lost.
            driver_->waitField("cluster_select_box." + t,
                               "toggle", [](const std::string& v) { return v == "1"; });
        }
        click(driver_->dialogPart("launch", "Ok"));
    }
};

TEST_F(XquorvBuilderClusters, ChosenClustersGoToTheJobAndToTheSubmitWindow)
{
    declineLaunch();
    openBuilder();
    typeInRow("Executable", "/bin/date");
    struct {
        std::vector<std::string> checked;
        // Named clusters are listed with a blank after each one, hence the trailing blank in "c1
        // c2 ". Choosing "any" replaces the whole list, even with c2 checked beside it.
        const char* list;
    } cases[] = {{{"c1", "c2"}, "c1 c2 "}, {{"c2", "any"}, "any"}};
    for (const auto& c : cases) {
        driver_->choose("pane.work_area", "Tools", "Tools_Set_Cluster");
        chooseClusters(c.checked);
        EXPECT_TRUE(driver_->paneHas(std::string("Setting cluster list to ") + c.list + "\n")) << c.list;
    }
    std::string text = save("clusters.cmd");
    // The second choice replaced the first, so the job carries only "any".
    EXPECT_NE(text.find("# @ cluster_list = any\n"), std::string::npos) << text;

    driver_->choose("job_status", "File", "File_Submit_Job");
    click(driver_->dialogPart("submit", "Change_Cluster"));
    // The submit window starts with its toggles off, although the builder's job was just set to
    // "any": its choice is separate.
    chooseClusters({"c2"});
    // The title is compared exactly, including the two blanks after the cluster name.
    driver_->waitField("submit", "title", [](const std::string& t) { return t == "Submit a job to c2  "; });
}

}  // namespace
