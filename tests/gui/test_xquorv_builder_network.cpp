// The builder's network window in the real client under its own Xvfb, driven with real X
// events: a parallel step's MPI and DRAV statements as Save writes them, the rows the mode
// leaves available, a missing adapter at Save, the MPI_DRAV toggle, two protocols under the
// default scheduler and a free Adapter requirement refused while a protocol is on.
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

class XquorvBuilderNetwork : public qvtest::BackfillBuilderTest {
protected:
    ProbeWidget net(const std::string& tail) { return part("network", tail); }
    // Waits until the network window's widget has the sensitivity.
    void waitSensitive(const std::string& tail, bool on)
    {
        waitFor([&](const Widgets& x) {
            const ProbeWidget* p = inWindow(x, "network", tail);
            return p != nullptr && p->sensitive == on;
        }, tail + (on ? " sensitive" : " insensitive"));
    }
    void waitToggle(const std::string& tail, const std::string& state)
    {
        waitFor([&](const Widgets& x) {
            const ProbeWidget* p = inWindow(x, "network", tail);
            return p != nullptr && p->field("toggle") == state;
        }, tail + " " + state);
    }

    // A parallel step with its network window open (no executable: Save offers the
    // directory, a text longer than the prompt's field).
    void openNetwork()
    {
        openBuilder();
        click(builderPart("JobType_Parallel"));
        waitFor([](const Widgets& x) { return qvtest::inBuilder(x, "fr3.Network") != nullptr &&
                                              qvtest::inBuilder(x, "fr3.Network")->sensitive; },
                "Network sensitive");
        click(builderPart("fr3.Network"));
        net("MPI.MPICK.button_0");
    }
    // Switches a protocol on and types its adapter or network type.
    void protocolOn(const std::string& protocol, const std::string& adapter)
    {
        const std::string toggle = protocol + "." + protocol + "CK.button_0";
        click(net(toggle));
        waitToggle(toggle, "1");
        waitSensitive(protocol + "." + protocol + "CB", true);
        if (adapter.empty())
            return;
        const std::string text = protocol + "CB.Text";
        click(net(text));
        ASSERT_TRUE(qvtest::xdotool(display_, {"type", "--delay", "20", adapter}));
        waitFor([&](const Widgets& x) {
            const ProbeWidget* p = inWindow(x, "network", text);
            return p != nullptr && p->field("text") == adapter;
        }, adapter);
    }
    void closeNetwork() { close("network"); }
    // The message of a dialog shell, which OK then dismisses.
    std::string dismiss(const std::string& shell)
    {
        std::string text = BackfillBuilderTest::dismiss(shell);
        waitFor([&](const Widgets& x) {
            for (const ProbeWidget& p : x)
                if (p.name.find("." + shell + ".") != std::string::npos && endsWith(p.name, ".OK") && shown(p))
                    return false;
            return true;
        }, shell + " gone");
        return text;
    }
    // Presses Save and answers the prompt with a file of the client's directory.
    std::string save(const std::string& name)
    {
        click(builderPart("action_area.Save"));
        return promptSave(name);
    }
    std::string promptSave(const std::string& name)
    {
        std::string path = client_->dir() + "/" + name;
        answer("prompt_popup", path);
        EXPECT_TRUE(driver_->paneHas("File " + path + " was written.\n"));
        return qvtest::readFile(path);
    }
};

TEST_F(XquorvBuilderNetwork, MpiStatementAndTheRowsTheModeLeaves)
{
    openNetwork();
    Widgets w = waitFor([](const Widgets& x) { return inWindow(x, "network", "DRAV.DRAVCK.button_0") != nullptr; },
                        "DRAV area");
    EXPECT_EQ(inWindow(w, "network", "MPI.MPICK.button_0")->field("label"), "MPI     ");
    EXPECT_EQ(inWindow(w, "network", "MPICKmpi_drav.button_0")->field("label"), "Share windows between MPI and DRAV");
    EXPECT_EQ(inWindow(w, "network", "DRAV.DRAVCK.button_0")->field("label"), "DRAV");
    // Off, nothing of the area can be used.
    for (const char* tail : {"MPI.MPICB", "MPI.MPICBlabel", "MPI_Shared", "MPI_Instances"})
        EXPECT_FALSE(inWindow(w, "network", tail)->sensitive) << tail;

    protocolOn("MPI", "sn_all");
    EXPECT_TRUE(net("MPI_Shared").sensitive);
    // The level waits for the US mode; IP takes it and the rCxt blocks away again.
    EXPECT_FALSE(net("MPI_High").sensitive);
    click(net("MPI_Shared"));
    click(net("MPI_US"));
    waitSensitive("MPI_High", true);
    EXPECT_TRUE(net("MPI_RcxtBlocks").sensitive);
    click(net("MPI_High"));
    waitToggle("MPI_High", "1");
    click(net("MPI_IP"));
    waitSensitive("MPI_High", false);
    waitSensitive("MPI_RcxtBlocks", false);
    EXPECT_TRUE(net("MPI_Instances").sensitive);
    click(net("MPI_US"));
    waitSensitive("MPI_High", true);

    closeNetwork();
    std::string text = save("mpi.cmd");
    EXPECT_NE(text.find("# @ network.MPI = sn_all,shared,US,high\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("network.DRAV"), std::string::npos) << text;
}

TEST_F(XquorvBuilderNetwork, MissingAdapterAtSaveAsksBeforeSaving)
{
    openNetwork();
    protocolOn("MPI", "");
    closeNetwork();
    click(builderPart("action_area.Save"));
    // The commit raises the network window with its error; the Save prompt is answered first.
    net("MPI.MPICK.button_0");
    EXPECT_EQ(driver_->dialogPart("error", "Message").field("label"),
              "You must select or enter a value for the Adapter/Network Selection Box.");
    answer("prompt_popup", client_->dir() + "/empty.cmd");
    EXPECT_EQ(driver_->dialogPart("verify", "Message").field("label"),
              "Errors occurred during creation of cmd file.  Do you really want to save it?");
}

TEST_F(XquorvBuilderNetwork, MpiDravSharesTheWindowsOfBothProtocols)
{
    openNetwork();
    protocolOn("MPI", "sn_all");
    protocolOn("DRAV", "sn_single");
    click(net("MPICKmpi_drav.button_0"));
    waitFor([](const Widgets& x) {
        const ProbeWidget* p = inWindow(x, "network", "MPI.MPICK.button_0");
        return p != nullptr && p->field("label") == "MPI_DRAV";
    }, "MPI_DRAV label");
    waitSensitive("DRAV.DRAVCK.button_0", false);
    for (const char* tail : {"DRAV.DRAVCB", "DRAV_Shared", "DRAV_Instances"})
        EXPECT_FALSE(net(tail).sensitive) << tail;
    closeNetwork();
    std::string text = save("both.cmd");
    EXPECT_NE(text.find("# @ network.MPI_DRAV = sn_all\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("network.DRAV"), std::string::npos) << text;
    EXPECT_EQ(text.find("network.MPI ="), std::string::npos) << text;

    // Off again: the DRAV area follows its toggle, which is still on.
    click(builderPart("fr3.Network"));
    click(net("MPICKmpi_drav.button_0"));
    waitSensitive("DRAV.DRAVCB", true);
    EXPECT_EQ(net("MPI.MPICK.button_0").field("label"), "MPI");
    closeNetwork();
    text = save("apart.cmd");
    EXPECT_NE(text.find("# @ network.MPI = sn_all\n# @ network.DRAV = sn_single\n"), std::string::npos) << text;
}

TEST_F(XquorvBuilderNetwork, AdapterRequirementRefusedWhileAProtocolIsOn)
{
    openNetwork();
    protocolOn("MPI", "sn_all");
    closeNetwork();
    click(builderPart("fr3.Requirements"));
    part("requirements", "form.Requirement");
    typeInRow("Requirement", "(Adapter == \"sn_all\")");
    ASSERT_TRUE(qvtest::xdotool(display_, {"key", "Return"}));
    EXPECT_EQ(dismiss("error"), "2539-154  Cannot set both Adapter Requirement and Network.");
    close("requirements");
    // Save commits the row again and is refused again; nothing of it is written.
    click(builderPart("action_area.Save"));
    EXPECT_EQ(driver_->dialogPart("error", "Message").field("label"),
              "2539-154  Cannot set both Adapter Requirement and Network.");
    std::string text = promptSave("req.cmd");
    EXPECT_EQ(text.find("requirements"), std::string::npos) << text;
    EXPECT_NE(text.find("# @ network.MPI = sn_all\n"), std::string::npos) << text;
}

// Without a scheduler type: the default scheduler.
class XquorvBuilderNetworkDefault : public XquorvBuilderNetwork {
protected:
    void adjustConfig() override {}
};

TEST_F(XquorvBuilderNetworkDefault, TwoProtocolsAreRefused)
{
    openNetwork();
    protocolOn("MPI", "sn_all");
    protocolOn("DRAV", "sn_single");
    closeNetwork();
    click(builderPart("action_area.Save"));
    EXPECT_TRUE(driver_->paneHas("xquorv: 2544-853 The default scheduler does not support multiple adapter "
                                 "requirements.\n"));
    answer("prompt_popup", client_->dir() + "/two.cmd");
    EXPECT_EQ(driver_->dialogPart("verify", "Message").field("label"),
              "Errors occurred during creation of cmd file.  Do you really want to save it?");
}

}  // namespace
