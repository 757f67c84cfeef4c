// The job builder's sub-windows in the real client under its own Xvfb, driven with real X
// events: the resources button without configured resources, the rows the node models leave
// available, rows typed into the nodes, limits and requirements windows as Save writes them,
// the consumable resources window's checks, Save and Cancel, and the feature and pool choices.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "qvtest/xq_builder_windows.h"

namespace {

using qvtest::endsWith;
using qvtest::inWindow;
using qvtest::ProbeWidget;
using qvtest::shown;
using Widgets = std::vector<ProbeWidget>;

// Adds nothing to the configuration, so no consumable resources are defined here. The fixtures
// below derive from it and override adjustConfig where a test needs more.
class XquorvBuilderSubWindows : public qvtest::BuilderSubWindowTest {};

TEST_F(XquorvBuilderSubWindows, WithoutResourcesTheButtonSaysSo)
{
    openBuilder();
    ProbeWidget button = builderPart("fr3.Resources");
    EXPECT_EQ(button.field("label"), "No Resources");
    click(button);
    EXPECT_EQ(dismiss("No Resources defined"), "There are no consumable machine or floating resources defined.");
}

TEST_F(XquorvBuilderSubWindows, NodeModelsDecideTheRows)
{
    openBuilder();
    click(builderPart("JobType_Parallel"));
    waitFor([](const Widgets& x) { return qvtest::inBuilder(x, "fr3.Nodes") != nullptr &&
                                          qvtest::inBuilder(x, "fr3.Nodes")->sensitive; },
            "Nodes sensitive");
    click(builderPart("fr3.Nodes"));
    // Waits for the window to be there before its rows are looked at.
    part("nodes", "NodeModel_TPN");
    // A parallel step starts without a node model, and until one is chosen none of the rows can be
    // used.
    for (const char* row : {"min_nodes", "max_nodes", "tasks_per_node", "total_tasks", "task_geometry"})
        EXPECT_FALSE(sensitiveRow("nodes", row)) << row;

    click(part("nodes", "NodeModel_Block"));
    // One row of the chosen model is waited for, and the others are then read once. The lambda
    // ignores the widgets it is handed because sensitiveRow looks the row up itself.
    waitFor([this](const Widgets&) { return sensitiveRow("nodes", "total_tasks"); }, "total_tasks on");
    EXPECT_TRUE(sensitiveRow("nodes", "Blocking"));
    EXPECT_FALSE(sensitiveRow("nodes", "min_nodes"));
    // Going back checks the other direction too: rows that the blocking model switched on have to
    // go off again.
    click(part("nodes", "NodeModel_TPN"));
    waitFor([this](const Widgets&) { return sensitiveRow("nodes", "min_nodes"); }, "min_nodes on");
    EXPECT_FALSE(sensitiveRow("nodes", "total_tasks"));
    EXPECT_FALSE(sensitiveRow("nodes", "Blocking"));
}

class XquorvBuilderApiNodes : public XquorvBuilderSubWindows {
protected:
    void adjustConfig() override
    {
        // Opened for appending, so the settings already in the file stay. The temporary stream is
        // closed at the end of the statement, which puts the line on disk before the function
        // returns.
        std::ofstream(cluster_.configFile(), std::ios::app) << "SCHEDULER_TYPE = API\n";
    }
};

TEST_F(XquorvBuilderApiNodes, OnlyTheFirstTwoModels)
{
    openBuilder();
    click(builderPart("JobType_Parallel"));
    waitFor([](const Widgets& x) { return qvtest::inBuilder(x, "fr3.Nodes") != nullptr &&
                                          qvtest::inBuilder(x, "fr3.Nodes")->sensitive; },
            "Nodes sensitive");
    click(builderPart("fr3.Nodes"));
    // The absent models are looked up in the same dump that shows NodeModel_TT. In a dump taken
    // before the window was built, they would be missing for the wrong reason.
    Widgets w = waitFor([](const Widgets& x) { return inWindow(x, "nodes", "NodeModel_TT") != nullptr; }, "models");
    EXPECT_NE(inWindow(w, "nodes", "NodeModel_TPN"), nullptr);
    EXPECT_EQ(inWindow(w, "nodes", "NodeModel_Block"), nullptr);
    EXPECT_EQ(inWindow(w, "nodes", "NodeModel_TaskGeom"), nullptr);
}

class XquorvBuilderRows : public XquorvBuilderSubWindows {
protected:
    // Opens a sub-window with its button (raised when it exists) and waits for one of its rows.
    void open(const std::string& button, const std::string& window, const std::string& row)
    {
        click(builderPart("fr3." + button));
        part(window, "form." + row);
    }
    // A sub-window that close() closes keeps the text of its rows; the windows sit where the
    // defaults place them, some over the builder's Save.

    // Replaces the text of a row: a triple click selects it all, typing replaces it.
    void replaceInRow(const std::string& row, const std::string& text)
    {
        // The pointer found next points into w, so the dump has to be kept in a variable for as
        // long as the input's position is used.
        Widgets w = waitFor([&](const Widgets& x) { return qvtest::inputOf(x, row) != nullptr; }, row);
        const ProbeWidget* in = qvtest::inputOf(w, row);
        ASSERT_NE(in, nullptr);
        // A fatal assertion leaves just this helper, not the test that called it. Such assertions
        // also need a void function, which is why saveAs, returning the text, uses EXPECT_TRUE.
        ASSERT_TRUE(qvtest::xdotool(display_, {"mousemove", std::to_string(in->cx()), std::to_string(in->cy()), "click",
                                               "--repeat", "3", "--delay", "40", "1"}));
        ASSERT_TRUE(qvtest::xdotool(display_, {"type", "--delay", "20", text}));
        // Typed keys reach the client one by one, so the helper returns once the row holds exactly
        // the new text. This also shows that the old text was replaced and not added to.
        waitFor([&](const Widgets&) { return rowText(row) == text; }, row + " = " + text);
    }
    std::string saveAs(const std::string& name)
    {
        // The builder's own Save (the resources window has one too).
        click(builderPart("builder.pane.action_area.Save"));
        std::string path = client_->dir() + "/" + name;
        answer("prompt_popup", path);
        // The file is read after the client reports it as written. Reading it straight after
        // answering the prompt could find it missing or incomplete.
        EXPECT_TRUE(driver_->paneHas("File " + path + " was written.\n"));
        return qvtest::readFile(path);
    }
};

class XquorvBuilderBackfillRows : public XquorvBuilderRows {
protected:
    void adjustConfig() override
    {
        std::ofstream(cluster_.configFile(), std::ios::app) << "SCHEDULER_TYPE = BACKFILL\n";
    }
};

TEST_F(XquorvBuilderBackfillRows, TypedRowsOfTheSubWindowsAreSaved)
{
    openBuilder();
    click(builderPart("JobType_Parallel"));
    waitFor([](const Widgets& x) { return qvtest::inBuilder(x, "fr3.Nodes") != nullptr &&
                                          qvtest::inBuilder(x, "fr3.Nodes")->sensitive; },
            "Nodes sensitive");
    open("Nodes", "nodes", "min_nodes");
    click(part("nodes", "NodeModel_TPN"));
    // The node rows take no text until the model has switched them on, so typing has to wait for
    // this.
    waitFor([this](const Widgets&) { return sensitiveRow("nodes", "min_nodes"); }, "min_nodes on");
    typeInRow("min_nodes", "2");
    typeInRow("max_nodes", "4");
    typeInRow("tasks_per_node", "2");
    close("nodes");
    open("Limits", "limits", "wall_clock_limit");
    typeInRow("wall_clock_limit", "300");
    close("limits");
    open("Requirements", "requirements", "Architecture");
    typeInRow("Architecture", "x86_64");
    typeInRow("Memory", "64");
    typeInRow("Machines", "n1 n2");
    close("requirements");
    std::string text = saveAs("rows.cmd");
    // Several rows can end up in one statement: 2 and 4 become "node = 2,4", and the two machines
    // typed as "n1 n2" become a quoted list. The blanks in the requirements line are part of what
    // is compared.
    for (const char* line : {"# @ node = 2,4\n# @ tasks_per_node = 2\n", "# @ wall_clock_limit = 300\n",
                             "# @ requirements = (Arch == \"x86_64\") &&  (Memory >= 64) && "
                             "(Machine == {\"n1\" \"n2\"} )\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;

    // A minimum above the maximum: one dialogue for the commit of both rows.
    open("Nodes", "nodes", "min_nodes");
    // The rows still hold 2 and 4 from the first save, so they are replaced, not typed into. The
    // result is a minimum of 4 with a maximum of 2.
    replaceInRow("min_nodes", "4");
    replaceInRow("max_nodes", "2");
    close("nodes");
    click(builderPart("builder.pane.action_area.Save"));
    EXPECT_EQ(driver_->dialogPart("error", "Message").field("label"),
              "2539-089 Min # of Nodes must be less than Max # of Nodes.");
    // The error dialogue is already up, so one dump is enough to count the visible messages. If
    // the minimum and the maximum were each refused separately, the sum would be 2.
    Widgets w;
    ASSERT_TRUE(client_->dump(&w, nullptr));
    int dialogs = 0;
    for (const ProbeWidget& x : w)
        dialogs += x.name.find(".error.") != std::string::npos && endsWith(x.name, ".Message") && shown(x);
    EXPECT_EQ(dialogs, 1);
}

// Return in a row sends its text to its setter: the refusals of the requirements, preferences
// and nodes windows, and what Save then leaves out.
TEST_F(XquorvBuilderBackfillRows, RefusedRowsAreNotSaved)
{
    // Return is what hands the row to its setter, so a refusal appears at once instead of at Save.
    auto enter = [this](const std::string& row, const std::string& text) {
        typeInRow(row, text);
        ASSERT_TRUE(qvtest::xdotool(display_, {"key", "Return"}));
    };
    openBuilder();
    click(builderPart("JobType_Parallel"));
    waitFor([](const Widgets& x) { return qvtest::inBuilder(x, "fr3.Nodes") != nullptr &&
                                          qvtest::inBuilder(x, "fr3.Nodes")->sensitive; },
            "Nodes sensitive");
    open("Requirements", "requirements", "Requirement");
    // Two Adapter terms in one expression are refused with a line in the builder's message pane.
    // The refused preference below raises an error dialogue instead, which has to be dismissed
    // before the test can go on.
    enter("Requirement", "(Adapter == \"a\") || (Adapter == \"b\")");
    EXPECT_TRUE(driver_->paneHas("2539-136  Adapter can only occur once in a valid Requirements line.  The "
                                 "Requirements line is ignored.\n"));
    close("requirements");
    open("Preferences", "preferences", "Preference");
    enter("Preference", "(Adapter == \"a\")");
    EXPECT_EQ(dismiss("error"), "2539-130 Adapter preference is not supported.  It is ignored.");
    close("preferences");

    open("Nodes", "nodes", "min_nodes");
    click(part("nodes", "NodeModel_Block"));
    click(part("nodes", "Integer"));
    waitFor([](const Widgets& x) { return inWindow(x, "nodes", "childinput") != nullptr &&
                                          inWindow(x, "nodes", "childinput")->sensitive; },
            "Blocking Integer on");
    // The click gives the empty input the keyboard focus, so that Return reaches it and the
    // missing value is reported.
    click(part("nodes", "childinput"));
    ASSERT_TRUE(qvtest::xdotool(display_, {"key", "Return"}));
    EXPECT_EQ(dismiss("error"), "2539-192 A value is required for Blocking Integer.");
    click(part("nodes", "NodeModel_TaskGeom"));
    waitFor([this](const Widgets&) { return sensitiveRow("nodes", "task_geometry"); }, "task_geometry on");
    // Task 1 stands in both groups, (0,1) and (1,2), which makes it a duplicate.
    enter("task_geometry", "{(0,1)(1,2)}");
    EXPECT_EQ(dismiss("error"), "2539-177 For Task Geometry, duplicate task IDs are specified.");
    close("nodes");

    // Save commits the rows again (refused again) and asks before saving with errors.
    click(builderPart("builder.pane.action_area.Save"));
    std::string path = client_->dir() + "/refused.cmd";
    // The order of the dialogues matters: the file name is asked for first, then the verify
    // dialogue wants an OK, and the file is written after that.
    answer("prompt_popup", path);
    driver_->pressOk("verify");
    EXPECT_TRUE(driver_->paneHas("File " + path + " was written.\n"));
    std::string text = qvtest::readFile(path);
    // The refused text still stood in the rows when Save was pressed, so the keywords must be
    // missing from the entire file, not just have other values.
    for (const char* keyword : {"requirements", "preferences", "task_geometry", "blocking"})
        EXPECT_EQ(text.find(keyword), std::string::npos) << keyword << "\n" << text;
}

// node1 with two consumable machine resources and one floating resource.
class XquorvBuilderResources : public XquorvBuilderRows {
protected:
    void adjustConfig() override
    {
        const std::string admin = cluster_.sub("etc/admin");
        std::string text = qvtest::readFile(admin);
        const std::string anchor = "           adapter_stanzas = node1-lo\n";
        size_t at = text.find(anchor);
        // Without the anchor, at would be npos, and adding the anchor's length would wrap round to
        // a small offset, putting the resources in the wrong place.
        ASSERT_NE(at, std::string::npos) << text;
        // Inserted directly behind the adapter line, so that the resources belong to that
        // machine's stanza. The floating resource goes into the configuration file instead.
        text.insert(at + anchor.size(), "           resources = ConsumableCpus(4) ConsumableMemory(1024 mb)\n");
        ASSERT_TRUE(qvtest::writeFile(admin, text));
        std::ofstream(cluster_.configFile(), std::ios::app) << "FLOATING_RESOURCES = licA(10)\n";
    }
    // The resources window's Save refuses the row: its error, which OK dismisses.
    std::string refused()
    {
        click(part("resources", "action_area.Save"));
        std::string text = dismiss("error");
        // A refused Save must leave the window open, with the row ready to be corrected.
        EXPECT_TRUE(mapped("resources"));
        return text;
    }
};

TEST_F(XquorvBuilderResources, ChecksSaveAndCancel)
{
    openBuilder();
    ProbeWidget button = builderPart("fr3.Resources");
    EXPECT_EQ(button.field("label"), "Resources");
    open("Resources", "resources", "ConsumableMemory");
    // The machine resources are labelled with their plain names, while the floating licA carries
    // an asterisk that belongs to the row's name as well.
    for (const char* row : {"ConsumableCpus", "ConsumableMemory", "licA*"})
        EXPECT_EQ(part("resources", "form." + std::string(row)).field("label"), row);

    // The row starts empty, so it is typed into. A refusal leaves the text standing, which is why
    // the following values replace it: 0 is an integer but not above zero, "mb" has no leading
    // integer, and "512 mb" is accepted.
    typeInRow("ConsumableMemory", "0");
    EXPECT_EQ(refused(), "2539-186 The resource requirement ConsumableMemory must have a value greater than zero.");
    replaceInRow("ConsumableMemory", "mb");
    EXPECT_EQ(refused(), "2539-190 The value mb in the input field for ConsumableMemory does not start with an "
                         "integer.");
    replaceInRow("ConsumableMemory", "512 mb");
    click(part("resources", "action_area.Save"));
    // The window going away is the sign that its Save accepted the rows. The builder's own Save is
    // pressed after that.
    waitFor([this](const Widgets&) { return !mapped("resources"); }, "resources saved");
    std::string text = saveAs("res.cmd");
    // The typed "512 mb" is written without its blank, and the rows left empty, ConsumableCpus and
    // licA*, add nothing to the statement.
    EXPECT_NE(text.find("# @ resources = ConsumableMemory(512mb) \n"), std::string::npos) << text;

    // Cancel puts the step's resources back into the rows.
    open("Resources", "resources", "ConsumableMemory");
    replaceInRow("ConsumableMemory", "7");
    click(part("resources", "action_area.Cancel"));
    waitFor([this](const Widgets&) { return !mapped("resources"); }, "resources cancelled");
    // The row shows "512mb", the form the step holds, and neither the 7 just typed nor the earlier
    // "512 mb". It can be read although the window is no longer mapped.
    EXPECT_EQ(rowText("ConsumableMemory"), "512mb");
}

// Two feature stanzas and only the default pool stanza.
class XquorvBuilderChoices : public XquorvBuilderRows {
protected:
    void adjustConfig() override
    {
        const std::string admin = cluster_.sub("etc/admin");
        // The stanzas are added behind the existing text and the whole file is written back. The
        // leading line break keeps the first stanza from running into the last existing line.
        ASSERT_TRUE(qvtest::writeFile(admin, qvtest::readFile(admin) + "\nfast:      type = feature\n"
                                                                       "gpu:       type = feature\n"
                                                                       "default:   type = pool\n"));
    }
};

TEST_F(XquorvBuilderChoices, FeaturesListedAndNoPoolToChoose)
{
    openBuilder();
    open("Requirements", "requirements", "Features");
    // The button's label already tells whether there is something to choose. The default pool
    // stanza does not count as a choice, so the pool button says "No Choices".
    EXPECT_NE(part("requirements", "Req_Feature_Choice").field("label"), "No Choices");
    EXPECT_EQ(part("requirements", "Req_Pool_Choice").field("label"), "No Choices");
    click(part("requirements", "Req_Feature_Choice"));
    std::string items = driver_->dialogPart("features", "ItemsList").field("items");
    // Either order is accepted, so the test does not depend on how the client sorts the stanzas.
    EXPECT_TRUE(items == "fast|gpu" || items == "gpu|fast") << items;
    answer("features", "gpu");
    // The choice reaches the Features row by way of the client, so the row is waited for before
    // the next button is pressed.
    waitFor([this](const Widgets&) { return rowText("Features") == "gpu"; }, "Features = gpu");
    click(part("requirements", "Req_Pool_Choice"));
    EXPECT_EQ(dismiss("Configured Pools"), "There are no configured Pool choices available.");
}

}  // namespace
