// The job builder's sub-window tests: the widgets of a sub-window, the dialogs it raises and
// the sensitivity of its rows; and the builder against a backfill cluster.
#ifndef QVTEST_XQ_BUILDER_WINDOWS_H
#define QVTEST_XQ_BUILDER_WINDOWS_H

#include <fstream>
#include <string>

#include "qvtest/xq_builder_fixture.h"

namespace qvtest {

// The shown widget of a sub-window whose name ends in "." + tail.
inline const ProbeWidget* inWindow(const Widgets& w, const std::string& window, const std::string& tail)
{
    for (const ProbeWidget& x : w)
        if (x.name.find("." + window + ".") != std::string::npos && endsWith(x.name, "." + tail) && shown(x))
            return &x;
    return nullptr;
}

class BuilderSubWindowTest : public BuilderWindowTest {
protected:
    // The shown widget of the sub-window whose name ends in "." + tail, once it is there.
    ProbeWidget part(const std::string& window, const std::string& tail)
    {
        Widgets w = waitFor([&](const Widgets& x) { return inWindow(x, window, tail) != nullptr; }, tail);
        const ProbeWidget* p = inWindow(w, window, tail);
        return p != nullptr ? *p : ProbeWidget();
    }
    // The message of the dialog shell, which OK then dismisses; awaitGone: until the message
    // is no longer shown.
    std::string dismiss(const std::string& shell, bool awaitGone = false)
    {
        std::string text = driver_->dialogPart(shell, "Message").field("label");
        driver_->pressOk(shell);
        if (awaitGone)
            waitFor([&](const Widgets& x) { return inWindow(x, shell, "Message") == nullptr; }, shell + " gone");
        return text;
    }
    bool sensitiveRow(const std::string& window, const std::string& row)
    {
        Widgets w;
        EXPECT_TRUE(client_->dump(&w, nullptr));
        const ProbeWidget* p = inWindow(w, window, "form." + row);
        return p != nullptr && p->sensitive;
    }
    // Whether a top-level shell of that name is shown.
    bool mapped(const std::string& shell)
    {
        for (const auto& c : topLevelClasses(display_))
            if (c.first == shell)
                return true;
        return false;
    }
    // Closes a sub-window with its Close button, until it is gone.
    void close(const std::string& window)
    {
        click(part(window, "action_area.Close"));
        waitFor([&](const Widgets&) { return !mapped(window); }, window + " closed");
    }
};

// The node statements of parallel steps are kept under the backfill scheduler.
class BackfillBuilderTest : public BuilderSubWindowTest {
protected:
    void adjustConfig() override
    {
        std::ofstream(cluster_.configFile(), std::ios::app) << "SCHEDULER_TYPE = BACKFILL\n";
    }
};

}  // namespace qvtest

#endif
