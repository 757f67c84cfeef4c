// The Machines pane's report entries with the real command-line clients behind the
// pass-through recorder (the recorder logs the argv, then runs the program of its name from
// the build's bin directory) against a real central manager, schedd and startd on loopback:
// what the clients print reaches the report windows.
#include <gtest/gtest.h>
#include <libgen.h>

#include <sstream>
#include <string>
#include <vector>

#include "qvapi/base/version.h"
#include "qvtest/support.h"
#include "qvtest/xq_admin_fixture.h"
#include "qvtest/xq_runner.h"
#include "xq_callbacks.h"
#include "xq_host_admin.h"
#include "xquorv.h"

namespace {

using namespace qvtest::xq_admin;

std::vector<std::string> words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

class RealClients : public HostAdmin {
protected:
    void SetUp() override
    {
        HostAdmin::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvctl"));
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvstatus"));
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("Quorv_master"));
        symlink(QV_TEST_SOURCE_DIR "/tests/gui/fakes/qvrecord", (fakes_ + "/qvstatus").c_str());
        std::string bin = qvtest::binPath("qvctl");
        setenv("QV_REAL_BIN", dirname(&bin[0]), 1);
        ASSERT_NO_FATAL_FAILURE(startSchedd());
        ASSERT_TRUE(startStartd(node1_, "node1")) << logs();
    }
    void TearDown() override
    {
        unsetenv("QV_REAL_BIN");
        HostAdmin::TearDown();
    }
    // node1's Schedd column, refreshed until it shows state.
    bool schedd_shows(const char* state)
    {
        return pump([&] {
            std::vector<std::string> w = words(line_of("node1"));
            if (w.size() >= 2 && w[1] == state)
                return true;
            HostRefresh();
            return false;
        });
    }
    std::string details()
    {
        std::vector<std::string> d = qvtest::popupTexts("details");
        return d.empty() ? "" : d.back();
    }
};

// Details: the real qvstatus -l's long listing of the machine the schedd and startd report.
TEST_F(RealClients, DetailsOfTheRealQvstatus)
{
    ASSERT_TRUE(schedd_shows("Avail")) << line_of("node1") << logs();
    select({"node1"});
    HostDetails(nullptr, nullptr, nullptr);
    EXPECT_EQ(taken(), (std::vector<Words>{{"qvstatus", "-l", "node1"}}));
    std::string listing = details();
    for (const char* line : {"Name                = node1\n", "ScheddState         = Avail\n"})
        EXPECT_NE(listing.find(line), std::string::npos) << line << listing;
}

// Version: the master's own version text, through the real qvctl, in the window.
TEST_F(RealClients, VersionOfTheRealMaster)
{
    select({"node1"});
    HostVersion(nullptr, nullptr, nullptr);
    EXPECT_EQ(taken(), (std::vector<Words>{{"Quorv_master", "-V"}, {"qvctl", "-h", "node1", "version"}}));
    std::string text = details();
    std::string want = qv_version_string("Quorv_master").data();
    ASSERT_FALSE(want.empty());
    EXPECT_NE(text.find(want), std::string::npos) << text;
}

}  // namespace
