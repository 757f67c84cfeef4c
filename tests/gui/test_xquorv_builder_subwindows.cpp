// The job builder's sub-windows in the real client under its own Xvfb, driven with real X
// events: the resources button without configured resources, the rows the node models leave
// available, and rows typed into the nodes, limits and requirements windows as Save writes
// them.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "qvtest/xq_builder_fixture.h"

namespace {

using qvtest::endsWith;
using qvtest::ProbeWidget;
using qvtest::shown;
using Widgets = std::vector<ProbeWidget>;

// The shown widget of a sub-window whose name ends in "." + tail.
const ProbeWidget* inWindow(const Widgets& w, const std::string& window, const std::string& tail)
{
    for (const ProbeWidget& x : w)
        if (x.name.find("." + window + ".") != std::string::npos && endsWith(x.name, "." + tail) && shown(x))
            return &x;
    return nullptr;
}

class XquorvBuilderSubWindows : public qvtest::BuilderWindowTest {
protected:
    ProbeWidget part(const std::string& window, const std::string& tail)
    {
        Widgets w = waitFor([&](const Widgets& x) { return inWindow(x, window, tail) != nullptr; }, tail);
        const ProbeWidget* p = inWindow(w, window, tail);
        return p != nullptr ? *p : ProbeWidget();
    }
    // The message of the dialog shell, which OK then dismisses.
    std::string dismiss(const std::string& shell)
    {
        std::string text = driver_->dialogPart(shell, "Message").field("label");
        driver_->pressOk(shell);
        return text;
    }
    bool sensitiveRow(const std::string& window, const std::string& row)
    {
        Widgets w;
        EXPECT_TRUE(client_->dump(&w, nullptr));
        const ProbeWidget* p = inWindow(w, window, "form." + row);
        return p != nullptr && p->sensitive;
    }
};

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
    part("nodes", "NodeModel_TPN");
    for (const char* row : {"min_nodes", "max_nodes", "tasks_per_node", "total_tasks", "task_geometry"})
        EXPECT_FALSE(sensitiveRow("nodes", row)) << row;

    click(part("nodes", "NodeModel_Block"));
    waitFor([this](const Widgets&) { return sensitiveRow("nodes", "total_tasks"); }, "total_tasks on");
    EXPECT_TRUE(sensitiveRow("nodes", "Blocking"));
    EXPECT_FALSE(sensitiveRow("nodes", "min_nodes"));
    click(part("nodes", "NodeModel_TPN"));
    waitFor([this](const Widgets&) { return sensitiveRow("nodes", "min_nodes"); }, "min_nodes on");
    EXPECT_FALSE(sensitiveRow("nodes", "total_tasks"));
    EXPECT_FALSE(sensitiveRow("nodes", "Blocking"));
}

class XquorvBuilderApiNodes : public XquorvBuilderSubWindows {
protected:
    void adjustConfig() override
    {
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
    Widgets w = waitFor([](const Widgets& x) { return inWindow(x, "nodes", "NodeModel_TT") != nullptr; }, "models");
    EXPECT_NE(inWindow(w, "nodes", "NodeModel_TPN"), nullptr);
    EXPECT_EQ(inWindow(w, "nodes", "NodeModel_Block"), nullptr);
    EXPECT_EQ(inWindow(w, "nodes", "NodeModel_TaskGeom"), nullptr);
}

class XquorvBuilderBackfillRows : public XquorvBuilderSubWindows {
protected:
    void adjustConfig() override
    {
        std::ofstream(cluster_.configFile(), std::ios::app) << "SCHEDULER_TYPE = BACKFILL\n";
    }
    // Opens a sub-window with its button (raised when it exists) and waits for one of its rows.
    void open(const std::string& button, const std::string& window, const std::string& row)
    {
        click(builderPart("fr3." + button));
        part(window, "form." + row);
    }
    // Closes a sub-window with its Close button (its rows keep their text): the windows sit
    // where the defaults place them, some over the builder's Save.
    void close(const std::string& window)
    {
        click(part(window, "action_area.Close"));
        waitFor([&](const Widgets&) {
            for (const auto& c : qvtest::topLevelClasses(display_))
                if (c.first == window)
                    return false;
            return true;
        }, window + " closed");
    }
    // Replaces the text of a row: a triple click selects it all, typing replaces it.
    void replaceInRow(const std::string& row, const std::string& text)
    {
        Widgets w = waitFor([&](const Widgets& x) { return qvtest::inputOf(x, row) != nullptr; }, row);
        const ProbeWidget* in = qvtest::inputOf(w, row);
        ASSERT_NE(in, nullptr);
        ASSERT_TRUE(qvtest::xdotool(display_, {"mousemove", std::to_string(in->cx()), std::to_string(in->cy()), "click",
                                               "--repeat", "3", "--delay", "40", "1"}));
        ASSERT_TRUE(qvtest::xdotool(display_, {"type", "--delay", "20", text}));
        waitFor([&](const Widgets&) { return rowText(row) == text; }, row + " = " + text);
    }
    std::string save(const std::string& name)
    {
        click(builderPart("action_area.Save"));
        std::string path = client_->dir() + "/" + name;
        answer("prompt_popup", path);
        EXPECT_TRUE(driver_->paneHas("File " + path + " was written.\n"));
        return qvtest::readFile(path);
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
    std::string text = save("rows.cmd");
    for (const char* line : {"# @ node = 2,4\n# @ tasks_per_node = 2\n", "# @ wall_clock_limit = 300\n",
                             "# @ requirements = (Arch == \"x86_64\") &&  (Memory >= 64) && "
                             "(Machine == {\"n1\" \"n2\"} )\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;

    // A minimum above the maximum: one dialogue for the commit of both rows.
    open("Nodes", "nodes", "min_nodes");
    replaceInRow("min_nodes", "4");
    replaceInRow("max_nodes", "2");
    close("nodes");
    click(builderPart("action_area.Save"));
    EXPECT_EQ(driver_->dialogPart("error", "Message").field("label"),
              "2539-089 Min # of Nodes must be less than Max # of Nodes.");
    Widgets w;
    ASSERT_TRUE(client_->dump(&w, nullptr));
    int dialogs = 0;
    for (const ProbeWidget& x : w)
        dialogs += x.name.find(".error.") != std::string::npos && endsWith(x.name, ".Message") && shown(x);
    EXPECT_EQ(dialogs, 1);
}

}  // namespace
