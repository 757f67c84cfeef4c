// File -> Submit a Job... in the real client under its own Xvfb: the "submit" window over the
// working directory's job command files, with its Submit, Edit and Shell buttons. (What its
// buttons do runs headless in tests/unit/builder/test_bld_submission.cpp.)
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qvtest/cluster.h"
#include "qvtest/skip.h"
#include "qvtest/support.h"
#include "qvtest/temp_tree.h"
#include "qvtest/x_display.h"

namespace {

using qvtest::ProbeWidget;
using Widgets = std::vector<ProbeWidget>;

// The size test must come first: for an s shorter than tail the subtraction would wrap around and
// compare would throw. With "a.File" and ".File" the comparison starts at 6 - 5 = 1 and matches.
bool endsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The first managed, realised widget whose name contains part and ends in "." + tail.
const ProbeWidget* named(const Widgets& w, const std::string& part, const std::string& tail)
{
    // The dot put before tail makes it match whole name components: "OK" finds "x.submit.OK" but
    // not "x.submit.BOOK". An empty part matches every name. Gadgets are let through without a
    // window because they draw in their parent's. The result points into w, so it lives no longer
    // than that list.
    for (const ProbeWidget& x : w)
        if (x.name.find(part) != std::string::npos && endsWith(x.name, "." + tail) && x.managed && x.width > 1 &&
            (!x.field("window").empty() || endsWith(x.cls, "Gadget")))
            return &x;
    return nullptr;
}

class XquorvSubmitWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_IF_REASON(qvtest::needXvfb());
        QV_SKIP_UNLESS_LOCAL_CLUSTER();
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvsubmit"));
        std::string why;
        ASSERT_TRUE(display_.start(&why)) << why;
        qvtest::ClusterOptions o;
        o.streamPort = o.statusPort = o.cmPort = o.startdPort = o.masterPort = 0;
        ASSERT_TRUE(cluster_.prepare(o, &why)) << why;
        ASSERT_TRUE(cluster_.startNegotiator(&why)) << why;
        ASSERT_TRUE(cluster_.startSchedd(&why, 1)) << why;
    }

    // Returns a copy, since the list it is found in dies with the call. On a timeout the failure
    // is recorded without ending the test, and the widget returned is a default one. client_ must
    // be set first.
    ProbeWidget waitShown(const std::string& part, const std::string& tail)
    {
        Widgets w;
        std::string why;
        bool ok = client_->waitForWidgets([&](const Widgets& x) { return named(x, part, tail) != nullptr; }, &w, &why);
        EXPECT_TRUE(ok) << part << " " << tail << ": " << why;
        return ok ? *named(w, part, tail) : ProbeWidget();
    }

    void click(const ProbeWidget& w)
    {
        ASSERT_TRUE(qvtest::xdotool(display_, {"mousemove", std::to_string(w.cx()), std::to_string(w.cy()), "click", "1"}));
    }

    // Members are destroyed in reverse order, so the client goes before the cluster and the
    // display it was built with.
    qvtest::XDisplay display_;
    qvtest::LocalCluster cluster_{"xq-submit"};
    std::unique_ptr<qvtest::XClient> client_;
};

TEST_F(XquorvSubmitWindow, OpensOverTheWorkingDirectorysJobCommandFiles)
{
    client_ = std::make_unique<qvtest::XClient>(cluster_.tree(), display_);
    std::map<std::string, std::string> env = cluster_.env();
    // The test binaries' directory goes first, so its programs win over others of the same name on
    // the PATH.
    env["PATH"] = std::string(QV_TEST_BIN_DIR) + ":" + getenv("PATH");
    std::string why;
    ASSERT_TRUE(client_->start(env, {}, &why)) << why;
    std::string dir = client_->dir();
    std::string good = dir + "/serial.cmd";
    std::string bad = dir + "/bad.cmd";
    // Both files are written before the menu is used, so they exist when the window opens.
    qvtest::writeFile(good, qvtest::readFile(std::string(QV_TEST_FIXTURE_DIR) + "/builder/serial.cmd"));
    qvtest::writeFile(bad, "# @ executable = /bin/date\n# @ frobnicate = 1\n# @ queue\n");

    click(waitShown(".job_status.", "menubar.File"));
    click(waitShown("", "File_Submit_Job"));
    Widgets w;
    // The checks below all read this one snapshot of the widgets.
    ASSERT_TRUE(client_->waitForWidgets([](const Widgets& x) { return named(x, ".submit", "FilterText") != nullptr; },
                                        &w, &why))
        << why;
    const ProbeWidget* shell = qvtest::findWidget(w, "submit");
    ASSERT_NE(shell, nullptr);
    EXPECT_EQ(shell->field("title"), "Submit a Job");
    // The filter is expected to show the path with symbolic links resolved. realpath allocates the
    // string, hence the free.
    char* real = realpath(dir.c_str(), nullptr);
    EXPECT_EQ(named(w, ".submit", "FilterText")->field("text"), std::string(real) + "/*.cmd");
    free(real);

    const ProbeWidget* list = named(w, ".submit", "ItemsList");
    ASSERT_NE(list, nullptr);
    EXPECT_NE(list->field("items").find("bad.cmd"), std::string::npos) << list->field("items");
    EXPECT_NE(list->field("items").find("serial.cmd"), std::string::npos) << list->field("items");
    // The Submit button's widget is named OK; only its label says Submit.
    for (const char* button : {"Edit", "Shell", "OK"})
        EXPECT_NE(named(w, ".submit", button), nullptr) << button;
    EXPECT_EQ(named(w, ".submit", "OK")->field("label"), "Submit");
}

}  // namespace
