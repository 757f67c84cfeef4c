// The Machines pane's administration with the real programs behind the pass-through recorder
// (it logs the argv, then runs the program of its name from the build's bin directory): a
// master in the foreground on node1 and on node2 (their daemons are the test's: the central
// manager, node1's schedd and the two startds), so the real qvctl reaches them; node1's
// schedd with fair share on. The accounting entries over a job that really ran have their own
// fixture.
#include <gtest/gtest.h>
#include <X11/IntrinsicP.h>
#include <X11/ShellP.h>
#include <X11/Xresource.h>
#include <Xm/TextF.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "qvapi/fair_share.h"
#include "qvapi/job_queue.h"
#include "qvtest/support.h"
#include "qvtest/xq_admin_fixture.h"
#include "qvtest/xq_capture.h"
#include "qvtest/xq_runner.h"
#include "xq_callbacks.h"
#include "xq_host_admin.h"
#include "xquorv.h"

namespace {

using qvtest::Capture;
using namespace qvtest::xq_admin;

class RealAdmin : public RealHostAdmin {
protected:
    std::string local() const override
    {
        return HostAdmin::local() +
               "FAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 24\nSCHEDULER_TYPE = BACKFILL\n";
    }
    void SetUp() override
    {
        RealHostAdmin::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvfs"));
        ASSERT_NO_FATAL_FAILURE(seedFairShare());
        ASSERT_NO_FATAL_FAILURE(startSchedd());
        ASSERT_TRUE(startStartd(node1_, "node1")) << logs();
        ASSERT_TRUE(startStartd(node2_, "node2")) << logs();
        ASSERT_NO_FATAL_FAILURE(writeMasterConfig());
        for (int n = 1; n <= 2; n++)
            ASSERT_NO_FATAL_FAILURE(startMaster(n));
    }
    void TearDown() override
    {
        for (qvtest::ChildProcess& m : masters_)
            m.stop();
        RealHostAdmin::TearDown();
    }

    // What qvtest's run jobs left in the schedd's fair-share data.
    void seedFairShare()
    {
        FairShareQueue q((cluster_.spool() + "/fair_share_queue").c_str(), O_RDWR | O_CREAT, 0660,
                         static_cast<JobQueue::ErrorCallback>(nullptr), nullptr);
        FairShareData d("qvtest", 0, 3000.0, static_cast<long long>(time(nullptr)));
        ASSERT_EQ(q.store("qvtest", d.encode_body()), 0);
    }

    // The masters' configuration: the cluster's, without the daemon programs (the test runs
    // those itself), so a master only passes the orders on.
    void writeMasterConfig()
    {
        std::istringstream in(qvtest::readFile(cluster_.configFile()));
        std::string text;
        for (std::string l; std::getline(in, l);) {
            std::vector<std::string> w = words(l);
            if (!w.empty() && (w[0] == "SCHEDD" || w[0] == "STARTD" || w[0] == "NEGOTIATOR"))
                continue;
            text += l + "\n";
        }
        masterConfig_ = tree_.writeFile("etc/master_config", text);
    }

    void startMaster(int n)
    {
        std::string node = "node" + std::to_string(n);
        std::string log = tree_.sub(node + "/log/MasterLog");
        qvtest::LaunchOptions o = cluster_.launch("Quorv_master", node + "-master.out");
        o.env["QUORV_HOSTNAME"] = node;
        o.env["QUORV_CONFIG"] = masterConfig_;
        o.argv.push_back("-f");
        ASSERT_TRUE(masters_[n - 1].start(o)) << masters_[n - 1].error();
        ASSERT_TRUE(qvtest::waitForLog(log, "MASTER: listening on port"))
            << masters_[n - 1].describe() << qvtest::tailFile(log);
    }

    std::string masterConfig_;
    qvtest::ChildProcess masters_[2];
};

// Drain and resume of node1's schedd through its master, seen at the refresh; reConfig with
// nothing selected reaches the local master and rereads the administration file.
TEST_F(RealAdmin, DrainAndResumeTheScheddThroughItsMaster)
{
    ASSERT_TRUE(schedd_shows("Avail")) << line_of("node1") << logs();
    Capture cap;
    struct Step {
        long code;
        Words words;
        const char* sent;
        const char* state;
    } steps[] = {{16, {"qvctl", "-h", "node1", "drain", "schedd"}, "qvctl: Sent drain command to host node1\n", "Drned"},
                 {18, {"qvctl", "-h", "node1", "resume", "schedd"}, "qvctl: Sent resume command to host node1\n",
                  "Avail"}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.code);
        select({"node1"});
        HostControl(nullptr, reinterpret_cast<XtPointer>(s.code));
        Widget q = dialog("verify");
        ASSERT_NE(q, nullptr);
        cap.text().clear();
        answer_yes(q);
        EXPECT_EQ(taken(), (std::vector<Words>{s.words}));
        EXPECT_NE(cap.text().find(s.sent), std::string::npos) << cap.text();
        EXPECT_TRUE(schedd_shows(s.state)) << line_of("node1") << logs();
    }

    writeAdmin("node3:     type = machine\n           address = " + addr(3) + "\n");
    cmd_N_SelectedItems = 0;
    cap.text().clear();
    HostControl(nullptr, reinterpret_cast<XtPointer>(74L));
    EXPECT_EQ(dialog("verify"), nullptr);
    EXPECT_EQ(taken(), (std::vector<Words>{{"qvctl", "reconfig"}}));
    EXPECT_NE(cap.text().find("qvctl: Sent reconfig command to host node1\n"), std::string::npos) << cap.text();
    EXPECT_TRUE(pump([&] { return !line_of("node3").empty(); }));
    EXPECT_NE(line_of("node3").find("Down"), std::string::npos) << line_of("node3");
}

// OK of the By-Class window with "long": each master passes the class drain to its startd,
// the real qvstatus -l of the Details entry shows long drained on both machines, and the
// resume window offers long and resumes it.
TEST_F(RealAdmin, ClassDrainReachesBothStartds)
{
    ASSERT_TRUE(pump([&] {
        HostRefresh();
        return startd_up("node1") && startd_up("node2");
    }));
    Capture cap;
    select({"node1", "node2"});
    HostControlClass(nullptr, reinterpret_cast<XtPointer>(115L));
    Widget box = dialog("class_drain");
    ASSERT_NE(box, nullptr) << cap.text();
    select_box(box, XmNapplyCallback, "long");
    select_box(box, XmNokCallback, "");
    EXPECT_EQ(taken(), (std::vector<Words>{{"qvctl", "-h", "node1", "drain", "startd", "long"},
                                           {"qvctl", "-h", "node2", "drain", "startd", "long"}}));
    for (const char* n : {"node1", "node2"}) {
        EXPECT_NE(cap.text().find(std::string("qvctl: Sent drain command to host ") + n + "\n"), std::string::npos)
            << cap.text();
        EXPECT_TRUE(qvtest::waitForLog(tree_.sub(std::string(n) + "/log/StartdLog"),
                                       "STARTD: classes drained (classes: long)."))
            << qvtest::tailFile(tree_.sub(std::string(n) + "/log/StartdLog"));
    }
    // The central manager hears of it at the startds' next updates; one listing per machine.
    std::vector<std::string> listings;
    auto drained = [&](const char* n) {
        for (const std::string& l : listings)
            if (l.find(std::string("Name                = ") + n + "\n") != std::string::npos &&
                l.find("DrainedClasses      = long \n") != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(qvtest::waitFor(
        [&] {
            select({"node1", "node2"});
            HostDetails(nullptr, nullptr, nullptr);
            EXPECT_EQ(taken(), (std::vector<Words>{{"qvstatus", "-l", "node1"}, {"qvstatus", "-l", "node2"}}));
            listings = qvtest::popupTexts("details");
            return drained("node1") && drained("node2");
        },
        std::chrono::seconds(30), std::chrono::seconds(1)))
        << (listings.empty() ? "" : listings.back());

    // Resume By Class now lists what the startds report drained, and resumes it.
    HostControlClass(nullptr, reinterpret_cast<XtPointer>(116L));
    box = dialog("class_resume");
    ASSERT_NE(box, nullptr) << cap.text();
    EXPECT_EQ(list_items(box), (std::vector<std::string>{"long"}));
    select_box(box, XmNapplyCallback, "long");
    select_box(box, XmNokCallback, "");
    EXPECT_EQ(taken(), (std::vector<Words>{{"qvctl", "-h", "node1", "resume", "startd", "long"},
                                           {"qvctl", "-h", "node2", "resume", "startd", "long"}}));
    for (const char* n : {"node1", "node2"})
        EXPECT_TRUE(qvtest::waitForLog(tree_.sub(std::string(n) + "/log/StartdLog"),
                                       "STARTD: resumed (drained classes: none)."))
            << qvtest::tailFile(tree_.sub(std::string(n) + "/log/StartdLog"));
}

// All Shares shows the central manager's table through the real qvfs; the "fss" window's
// Users qvtest asks for qvtest alone.
TEST_F(RealAdmin, FairShareTablesOfTheCentralManager)
{
    // The central manager asks the schedd for its jobs; the fair-share data come with them.
    ASSERT_TRUE(qvtest::waitForLog(log(), "Turn on Fair Share Scheduling on this Schedd.")) << logs();
    std::string out;
    ASSERT_EQ(peer("code 25\neor\nexpect-int 29\nexpect-int 0\nskip\ncode 118\neor\nexpect-int 1\n", 3, "node1", 1,
                   &out),
              0)
        << out;
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "table globalScheddFairShareHashtable entries 1")) << logs();

    char row[128];
    snprintf(row, sizeof row, "%-20s %-5s %16d %11d\n", "qvtest", "user", 0, 100);
    HostFairShareShowALL();
    EXPECT_EQ(taken(), (std::vector<Words>{{"qvfs"}}));
    ASSERT_NE(details_window, nullptr);
    std::string all = qvtest::xqTextUnder(details_window);
    for (const char* line : {"FAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 24 hours\n",
                             "Name                 Type  Allocated Shares Used Shares\n", static_cast<const char*>(row)})
        EXPECT_NE(all.find(line), std::string::npos) << line << all;

    tkHostFairShareShowUG();
    Widget fss = popup_named(toplevel, "fss");
    ASSERT_NE(fss, nullptr);
    XmTextFieldSetString(row_part(fss, "Users"), const_cast<char*>("qvtest"));
    XtCallCallbacks(XtNameToWidget(fss, "*action_area.Ok"), XmNactivateCallback, nullptr);
    EXPECT_EQ(taken(), (std::vector<Words>{{"qvfs", "-u", "qvtest"}}));
    EXPECT_EQ(cmdSetFSS_UG(), "");
    all = qvtest::xqTextUnder(details_window);
    EXPECT_NE(all.find(row), std::string::npos) << all;
}

// node1's startd runs steps (the real starter, as the daemon account qvdaemon), with
// accounting on: a job of qvtest runs there and ends before the test begins.
class RealAccounting : public RealHostAdmin {
protected:
    std::string local() const override { return HostAdmin::local() + "ACCT = A_ON\nPOLLING_FEQUENCY = 1\n"; }
    void adjust(qvtest::ClusterOptions& o) override
    {
        HostAdmin::adjust(o);
        o.daemonUser = "qvdaemon";
        o.extraDirs.push_back("acct");
    }
    void SetUp() override
    {
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("Quorv_starter"));
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvacctmrg"));
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvsummary"));
        QV_SKIP_UNLESS_DAEMON_USER();
        QV_SKIP_UNLESS_TEST_USER();
        RealHostAdmin::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        qvtest::TestUser daemon, owner;
        ASSERT_TRUE(qvtest::daemonUser(daemon));
        ASSERT_TRUE(qvtest::testUser(owner));
        // The starter writes its log as the daemon account; the startd makes COMM and
        // EXECUTE itself.
        ASSERT_EQ(chown(cluster_.logDir().c_str(), daemon.uid, daemon.gid), 0);
        ASSERT_EQ(rmdir(cluster_.sub("node1/execute").c_str()), 0);
        ASSERT_EQ(rmdir(cluster_.sub("node1/comm").c_str()), 0);
        std::string work = tree_.mkdir("work", 0755);
        ASSERT_EQ(chown(work.c_str(), owner.uid, owner.gid), 0);
        ASSERT_NO_FATAL_FAILURE(startSchedd());
        qvtest::LaunchOptions o = cluster_.launch("Quorv_startd", "node1.out");
        ASSERT_TRUE(node1_.start(o)) << node1_.error();
        ASSERT_TRUE(qvtest::waitForLog(cmLog(), "received MachineUpdate (202) from node1")) << logs();

        tree_.writeFile("jobs/short.cmd",
                        "# @ job_name = s\n# @ class = short\n# @ executable = /bin/true\n# @ initialdir = " + work +
                            "\n# @ output = out.txt\n# @ error = out.txt\n# @ queue\n",
                        0644);
        qvtest::LaunchOptions sub = cluster_.launch("qvsubmit", "submit.out");
        sub.asTestUser = true;
        sub.argv.push_back(tree_.sub("jobs/short.cmd"));
        std::string err;
        ASSERT_EQ(qvtest::runProgram(sub, std::chrono::seconds(30), &err), 0)
            << err << qvtest::readFile(tree_.sub("submit.out"));
        ASSERT_TRUE(qvtest::waitFor([&] { return !qvtest::readFile(history()).empty(); }, std::chrono::seconds(60)))
            << logs() << qvtest::tailFile(cluster_.sub("node1/log/StartdLog"));
    }
    std::string history() const { return cluster_.spool() + "/history"; }
};

// Collect Account Data for node1 through the real qvacctmrg (the ended job's record), then the
// report window ("reporter", its own geometry and title) running the real qvsummary.
TEST_F(RealAccounting, CollectTheHistoryThenReportIt)
{
    Capture cap;
    select({"node1"});
    HostCollectData();
    std::string dir = tree_.sub("acct");
    answer_prompt(dir.c_str());
    EXPECT_EQ(taken(), (std::vector<Words>{{"qvacctmrg", "-h", "node1", "-d", dir}}));
    std::string global;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (strncmp(e->d_name, "globalhist.", 11) == 0)
                global = dir + "/" + e->d_name;
        closedir(d);
    }
    ASSERT_FALSE(global.empty());
    size_t bytes = qvtest::readFile(global).size();
    ASSERT_GT(bytes, 0u);
    EXPECT_NE(cap.text().find("qvacctmrg: History transferred successfully from node1 (" + std::to_string(bytes) +
                              " bytes)\n"),
              std::string::npos)
        << cap.text();

    // The client's own resources of the window (the test shell has none of its own).
    XrmDatabase db = XtDatabase(XtDisplay(toplevel));
    for (int i = 0; fallback_resources[i] != nullptr; i++)
        if (strstr(fallback_resources[i], "reporter") != nullptr)
            XrmPutLineResource(&db, fallback_resources[i]);
    HostReportData();
    ASSERT_NE(report_data, nullptr);
    ASSERT_TRUE(pump([] { return XtIsRealized(report_data); }));
    Position x = 0, y = 0;
    Dimension w = 0, h = 0;
    char* title = nullptr;
    XtVaGetValues(report_data, XmNx, &x, XmNy, &y, XmNwidth, &w, XmNheight, &h, XmNtitle, &title, nullptr);
    EXPECT_EQ(std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y),
              "745x460+103+150");
    EXPECT_STREQ(title, "Accounting Report");
    EXPECT_TRUE(reinterpret_cast<ShellWidget>(report_data)->shell.popped_up);

    XmTextFieldSetString(row_part(report_data, "User"), const_cast<char*>("qvtest"));
    XmTextFieldSetString(row_part(report_data, "Input"), const_cast<char*>(global.c_str()));
    cap.text().clear();
    XtCallCallbacks(XtNameToWidget(report_data, "*action_area.OK"), XmNactivateCallback, nullptr);
    EXPECT_EQ(taken(), (std::vector<Words>{{"qvsummary", "-u", "qvtest", global}}));
    EXPECT_FALSE(reinterpret_cast<ShellWidget>(report_data)->shell.popped_up);
    for (const char* line : {"           User   Jobs   Steps        Job Cpu     Wall Clock\n",
                             "         qvtest      1       1 ", "          Class   Jobs   Steps "})
        EXPECT_NE(cap.text().find(line), std::string::npos) << line << cap.text();
}

}  // namespace
