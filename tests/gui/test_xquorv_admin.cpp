// xquorv of a two-cluster configuration (c1 local, c2) for its own cluster, driven by real X
// events: the launch dialog at start and its Start, then the Machines pane's Admin entries
// through their menus. The commands it runs are the recorder (tests/gui/fakes/qvrecord)
// first on the client's PATH.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "qvtest/cluster.h"
#include "qvtest/skip.h"
#include "qvtest/support.h"
#include "qvtest/x_display.h"
#include "qvtest/x_driver.h"

namespace {

using qvtest::ProbeWidget;
using qvtest::XWidgets;
using Words = std::vector<std::string>;

// The recorded runs (their words, QV_CLUSTER_LIST=... dropped).
std::vector<Words> runs(const std::string& log)
{
    std::vector<Words> out;
    std::string all = qvtest::readFile(log);
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find("\0\n", at, 2);
        if (end == std::string::npos)
            break;
        Words run;
        for (size_t w = at; w < end;) {
            size_t z = all.find('\0', w);
            run.push_back(all.substr(w, z - w));
            w = z + 1;
        }
        run.pop_back();
        out.push_back(run);
        at = end + 2;
    }
    return out;
}

TEST(XquorvAdmin, LaunchDialogThenAdminEntries)
{
    QV_SKIP_IF_REASON(qvtest::needXvfb());
    QV_SKIP_UNLESS_LOCAL_CLUSTER();
    qvtest::XDisplay display;
    std::string why;
    ASSERT_TRUE(display.start(&why)) << why;
    qvtest::LocalCluster cluster("xq-admin");
    qvtest::ClusterOptions o;
    o.streamPort = o.statusPort = o.cmPort = o.startdPort = o.masterPort = 0;
    o.adminUser = "root";
    ASSERT_TRUE(cluster.prepare(o, &why)) << why;
    cluster.tree().writeFile("etc/admin", qvtest::readFile(cluster.sub("etc/admin")) +
                                              "c1: type = cluster\n  local = true\n\nc2: type = cluster\n"
                                              "  local = false\n");
    ASSERT_TRUE(cluster.startNegotiator(&why)) << why;
    std::string fakes = cluster.tree().mkdir("fakes");
    for (const char* cmd : {"qvctl"})
        symlink(QV_TEST_SOURCE_DIR "/tests/gui/fakes/qvrecord", (fakes + "/" + cmd).c_str());
    // The copies are started as "xquorv" from PATH: the recorder under that name.
    symlink(QV_TEST_SOURCE_DIR "/tests/gui/fakes/qvrecord", (fakes + "/xquorv").c_str());
    std::string log = cluster.sub("record.log");
    std::map<std::string, std::string> env = cluster.env();
    env["PATH"] = fakes + ":" + (getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin");
    env["QV_RECORD_LOG"] = log;

    qvtest::XClient client(cluster.tree(), display);
    ASSERT_TRUE(client.start(env, {"-title", "My jobs"}, &why)) << why;
    qvtest::XDriver d(display, client);
    ProbeWidget c2 = d.dialogPart("launch", "c2");
    XWidgets w;
    ASSERT_TRUE(client.dump(&w, &why)) << why;
    for (const ProbeWidget& x : w)
        EXPECT_EQ(x.name.find(".launch_box.c1"), std::string::npos) << x.name;
    d.click(d.dialogPart("launch", "Start"));
    ASSERT_TRUE(d.paneHas("Launching xquorv for cluster c2.\n"));
    ASSERT_TRUE(qvtest::waitFor([&] { return runs(log).size() == 1; }));
    Words copy = runs(log).at(0);
    ASSERT_GE(copy.size(), 7u);
    EXPECT_EQ(Words(copy.begin(), copy.begin() + 3), (Words{"xquorv", "-X", "c2"}));
    std::string words;
    for (const std::string& s : copy)
        words += "[" + s + "]";
    EXPECT_NE(words.find("[-title][My jobs]"), std::string::npos) << words;
    EXPECT_EQ(copy[copy.size() - 2], "-geometry") << words;
    EXPECT_TRUE(std::regex_match(copy.back(), std::regex("[0-9]+x[0-9]+\\+[0-9]+\\+[0-9]+"))) << words;

    // The Admin entries through their menus: no machine selected.
    d.choosePath("machine_status", "Admin", {"Admin_Drain", "Admin_Drain_Schedd"});
    EXPECT_TRUE(d.paneHas("2539-025 No host is selected.\n"));
    d.choose("machine_status", "Admin", "Admin_reConfig");
    ASSERT_TRUE(qvtest::waitFor([&] { return runs(log).size() == 2; }));
    EXPECT_EQ(runs(log).at(1), (Words{"qvctl", "reconfig"}));
    d.choose("machine_status", "Admin", "Admin_MoveSpool");
    EXPECT_TRUE(d.paneHas("A schedd host was not selected in the Machines window when trying to run the Move Spool "
                          "command.\n"));
}

}  // namespace
