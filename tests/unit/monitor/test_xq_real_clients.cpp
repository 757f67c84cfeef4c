// The Machines pane's report entries with the real command-line clients behind the
// pass-through recorder (the recorder logs the argv, then runs the program of its name from
// the build's bin directory) against a real central manager, schedd and startd on loopback:
// what the clients print reaches the report windows.
#include <gtest/gtest.h>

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

class RealClients : public RealHostAdmin {
protected:
    void SetUp() override
    {
        RealHostAdmin::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(startSchedd());
        ASSERT_TRUE(startStartd(node1_, "node1")) << logs();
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
