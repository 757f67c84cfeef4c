// The job builder's test harness: the real client under its own Xvfb against a one-machine
// cluster, and the helpers that find the builder's widgets and drive them with real X events.
#ifndef QVTEST_XQ_BUILDER_FIXTURE_H
#define QVTEST_XQ_BUILDER_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qvtest/cluster.h"
#include "qvtest/skip.h"
#include "qvtest/support.h"
#include "qvtest/temp_tree.h"
#include "qvtest/x_display.h"
#include "qvtest/x_driver.h"

namespace qvtest {


using Widgets = std::vector<ProbeWidget>;

inline bool endsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

inline bool shown(const ProbeWidget& x)
{
    return x.managed && x.width > 1 && (!x.field("window").empty() || endsWith(x.cls, "Gadget"));
}

// The first shown widget of the top-level shell whose name ends in "." + tail.
inline const ProbeWidget* inShell(const Widgets& w, const std::string& shell, const std::string& tail)
{
    for (const ProbeWidget& x : w)
        if (x.name.find("." + shell + ".") != std::string::npos && endsWith(x.name, "." + tail) && shown(x))
            return &x;
    return nullptr;
}
inline const ProbeWidget* inBuilder(const Widgets& w, const std::string& tail)
{
    return inShell(w, "builder", tail);
}

// The input of the row labelled by the widget named row (it follows the label in the dump).
inline const ProbeWidget* inputOf(const Widgets& w, const std::string& row)
{
    bool seen = false;
    for (const ProbeWidget& x : w) {
        if (x.name.find(".builder.") == std::string::npos)
            continue;
        if (!seen && endsWith(x.name, ".form." + row))
            seen = true;
        else if (seen && endsWith(x.name, ".form.input"))
            return &x;
    }
    return nullptr;
}

class BuilderWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_IF_REASON(qvtest::needXvfb());
        QV_SKIP_UNLESS_LOCAL_CLUSTER();
        QV_SKIP_UNLESS_TEST_USER();
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvsubmit"));
        std::string why;
        ASSERT_TRUE(display_.start(&why)) << why;
        qvtest::ClusterOptions o;
        o.streamPort = o.statusPort = o.cmPort = o.startdPort = o.masterPort = 0;
        ASSERT_TRUE(cluster_.prepare(o, &why)) << why;
        adjustConfig();
        ASSERT_TRUE(cluster_.startNegotiator(&why)) << why;
        ASSERT_TRUE(cluster_.startSchedd(&why, 1)) << why;
        client_ = std::make_unique<qvtest::XClient>(cluster_.tree(), display_);
        driver_ = std::make_unique<qvtest::XDriver>(display_, *client_);
        std::map<std::string, std::string> env = cluster_.env();
        env["PATH"] = clientPath() + ":" + getenv("PATH");
        // A UTF-8 locale, so that typed non-ASCII text reaches the inputs.
        env["LC_ALL"] = "C.UTF-8";
        ASSERT_TRUE(client_->start(env, clientArgs(), &why, true)) << why;
    }

    // Changes to the written configuration before the daemons and the client start.
    virtual void adjustConfig() {}
    // The client's command-line arguments.
    virtual std::vector<std::string> clientArgs() { return {}; }
    // Where the client finds the commands it runs.
    virtual std::string clientPath() { return QV_TEST_BIN_DIR; }

    Widgets waitFor(const std::function<bool(const Widgets&)>& pred, const std::string& what)
    {
        Widgets w;
        std::string why;
        EXPECT_TRUE(client_->waitForWidgets(pred, &w, &why)) << what << ": " << why << "\npane:\n"
                                                             << client_->paneText();
        return w;
    }
    ProbeWidget builderPart(const std::string& tail)
    {
        Widgets w = waitFor([&](const Widgets& x) { return inBuilder(x, tail) != nullptr; }, tail);
        const ProbeWidget* p = inBuilder(w, tail);
        return p != nullptr ? *p : ProbeWidget();
    }
    void click(const ProbeWidget& w) { driver_->click(w); }

    void openBuilder()
    {
        driver_->choose("job_status", "File", "File_Build_Job");
        builderPart("Stdin");
    }
    // Clicks into a row's input and types text (no Return).
    void typeInRow(const std::string& row, const std::string& text)
    {
        Widgets w = waitFor([&](const Widgets& x) { return inputOf(x, row) != nullptr; }, row);
        const ProbeWidget* in = inputOf(w, row);
        ASSERT_NE(in, nullptr);
        click(*in);
        ASSERT_TRUE(qvtest::xdotool(display_, {"type", "--delay", "20", text}));
    }
    std::string rowText(const std::string& row)
    {
        Widgets w;
        std::string why;
        EXPECT_TRUE(client_->dump(&w, &why)) << why;
        const ProbeWidget* in = inputOf(w, row);
        return in != nullptr ? in->field("text") : "<no " + row + ">";
    }
    // The text of a dialog's field as the client shows it.
    std::string fieldOf(const std::string& shell, const std::string& name)
    {
        return driver_->dialogPart(shell, name).field("text");
    }
    // Types into the selection field of the dialog shell in place of its text (again while the
    // dialog was still being placed). A triple click selects the whole text, which typing then
    // replaces: End does not reach the end of a Motif text field here, so a click into the
    // middle of a text longer than the field would leave its tail behind BackSpaces.
    void typeInDialog(const std::string& shell, const std::string& text)
    {
        for (int attempt = 0; attempt < 3; attempt++) {
            ProbeWidget field = driver_->dialogPart(shell, "Text");
            ASSERT_TRUE(qvtest::xdotool(display_, {"mousemove", std::to_string(field.cx()), std::to_string(field.cy()),
                                                   "click", "--repeat", "3", "--delay", "40", "1"}));
            ASSERT_TRUE(qvtest::xdotool(display_, {"type", "--delay", "20", text}));
            if (fieldOf(shell, "Text") == text)
                return;
        }
        EXPECT_EQ(fieldOf(shell, "Text"), text);
    }
    // Types into the dialog's selection field and presses its OK.
    void answer(const std::string& shell, const std::string& text)
    {
        typeInDialog(shell, text);
        driver_->pressOk(shell);
    }
    // Saves the job to path with the builder's Save and returns the written file.
    std::string saveTo(const std::string& path)
    {
        click(builderPart("action_area.Save"));
        answer("prompt_popup", path);
        EXPECT_TRUE(driver_->paneHas("File " + path + " was written.\n"));
        return qvtest::readFile(path);
    }
    // Sets the builder's fields from the job command file at path.
    void restore(const std::string& path)
    {
        driver_->choose("pane.work_area", "Tools", "Tools_Restore");
        answer("prompt_popup", path);
        EXPECT_TRUE(driver_->paneHas("Setting Job Builder fields from " + path + ".\n"));
    }
    // Pages the rows' scrolled window down until the row's input lies inside it.
    void showRow(const std::string& row)
    {
        for (int i = 0; i < 10; i++) {
            Widgets w;
            ASSERT_TRUE(client_->dump(&w, nullptr));
            const ProbeWidget* sw = inBuilder(w, "sw1");
            const ProbeWidget* bar = inBuilder(w, "sw1.VertScrollBar");
            const ProbeWidget* in = inputOf(w, row);
            ASSERT_TRUE(sw != nullptr && in != nullptr);
            if (in->y >= sw->y && in->y + in->height <= sw->y + sw->height)
                return;
            ASSERT_NE(bar, nullptr);
            ASSERT_TRUE(qvtest::xdotool(display_, {"mousemove", std::to_string(bar->cx()),
                                                   std::to_string(bar->y + bar->height - 20), "click", "1"}));
        }
        FAIL() << row << " never came into view";
    }

    // Chooses an item of a row's drop-down list with the keyboard: a click gives the list
    // the focus (and posts it), Escape unposts it, and Down or Up move the selection one item
    // at a time, each a real selection of the list.
    void chooseItem(const std::string& row, const std::vector<std::string>& items, const std::string& item)
    {
        showRow(row);
        // Every row's widgets have the same names: the text is the first one after the input.
        auto textOf = [this, &row]() {
            Widgets w;
            EXPECT_TRUE(client_->dump(&w, nullptr));
            const ProbeWidget* in = inputOf(w, row);
            for (const ProbeWidget* x = in; in != nullptr && x < w.data() + w.size(); x++)
                if (x->name == in->name + ".Text")
                    return x->field("text");
            return std::string("<no text>");
        };
        size_t want = std::find(items.begin(), items.end(), item) - items.begin();
        ASSERT_LT(want, items.size()) << item;
        for (int attempt = 0; attempt < 4; attempt++) {
            std::string now = textOf();
            if (now == item)
                return;
            Widgets w = waitFor([&](const Widgets& x) { return inputOf(x, row) != nullptr; }, row);
            click(*inputOf(w, row));
            ASSERT_TRUE(qvtest::xdotool(display_, {"key", "--delay", "100", "Escape"}));
            long at = std::find(items.begin(), items.end(), now) - items.begin();
            if (at >= static_cast<long>(items.size()))
                at = -1;
            long steps = static_cast<long>(want) - at;
            std::vector<std::string> keys = {"key", "--delay", "100"};
            for (long i = 0; i < (steps < 0 ? -steps : steps); i++)
                keys.push_back(steps < 0 ? "Up" : "Down");
            ASSERT_TRUE(qvtest::xdotool(display_, keys));
        }
        EXPECT_EQ(textOf(), item) << row;
    }

    qvtest::XDisplay display_;
    qvtest::LocalCluster cluster_{"xq-builder"};
    std::unique_ptr<qvtest::XClient> client_;
    std::unique_ptr<qvtest::XDriver> driver_;
};
}  // namespace qvtest

#endif
