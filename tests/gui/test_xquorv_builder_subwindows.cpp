// The job builder's sub-windows in the real client under its own Xvfb, driven with real X
// events: the resources button without configured resources, and the rows the node models
// leave available.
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

}  // namespace
