// The report windows: each report's command line from the selection (the real line through
// the shell to tests/gui/fakes/qvrecord first on PATH), its output in the "details" window,
// and its failure message when the command printed nothing. The client's code runs in this
// process under its own Xvfb.
#include <gtest/gtest.h>
#include <X11/IntrinsicP.h>
#include <Xm/SelectioB.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gui_utils.h"
#include "qvtest/support.h"
#include "qvtest/xq_capture.h"
#include "qvtest/xq_runner.h"
#include "qvtest/xq_test_shell.h"
#include "xq_callbacks.h"
#include "xq_jobs.h"
#include "xq_machines.h"
#include "xq_reports.h"
#include "xq_tk.h"
#include "xquorv.h"

namespace {

using qvtest::Capture;
using Words = std::vector<std::string>;

const char kRecorded[] = "qvrecord: qvq recorded\n";

class Reports : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (qvtest::xqTestShell(&why) == nullptr)
            GTEST_SKIP() << why;
        DebugFlags.low |= XQ_D_ALWAYS;
        savedPath_ = getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin";
        fakes_ = tree_.mkdir("bin");
        for (const char* cmd : {"qvq", "qvstatus", "qvctl", "qvclass"})
            symlink(QV_TEST_SOURCE_DIR "/tests/gui/fakes/qvrecord", (fakes_ + "/" + cmd).c_str());
        setenv("PATH", (fakes_ + ":" + savedPath_).c_str(), 1);
        log_ = tree_.sub("record.log");
        setenv("QV_RECORD_LOG", log_.c_str(), 1);
        X_option.clear();
    }
    void TearDown() override
    {
        setenv("PATH", savedPath_.c_str(), 1);
        for (const char* v : {"QV_RECORD_LOG", "QV_RECORD_STDERR"})
            unsetenv(v);
        for (ProcRecord* p : procs_) {
            freeProc(p);
            free(p);
        }
        for (StatusLine* m : machines_) {
            free(m->name);
            free(m);
        }
        cmd_ProcList = nullptr;
        cmd_Nprocs = 0;
        cmd_StatusList = nullptr;
        cmd_Nmachines = 0;
        cmd_N_SelectedItems = 0;
        X_option.clear();
    }
    void select(int n)
    {
        free(cmd_SelectedItems);
        cmd_SelectedItems = static_cast<int*>(calloc(static_cast<size_t>(n) + 1, sizeof(int)));
        for (int i = 0; i < n; i++)
            cmd_SelectedItems[i] = i;
        cmd_N_SelectedItems = n;
    }
    // Steps node1.10.0, node1.11.0 ... become the Jobs pane's records, all selected.
    void select_jobs(int n)
    {
        for (int i = 0; i < n; i++)
            procs_.push_back(qvtest::xqStep("node1", 10 + i, 0));
        cmd_ProcList = procs_.data();
        cmd_Nprocs = n;
        select(n);
    }
    void select_machines(const std::vector<const char*>& names)
    {
        for (const char* n : names) {
            StatusLine* m = static_cast<StatusLine*>(calloc(1, sizeof(StatusLine)));
            m->name = strdup(n);
            machines_.push_back(m);
        }
        cmd_StatusList = machines_.data();
        cmd_Nmachines = static_cast<int>(machines_.size());
        select(cmd_Nmachines);
    }
    // The runs recorded since the last call, without the QV_CLUSTER_LIST word.
    std::vector<Words> taken()
    {
        std::vector<Words> all = qvtest::recordedRuns(log_);
        std::vector<Words> out(all.begin() + static_cast<long>(seen_), all.end());
        seen_ = all.size();
        for (Words& w : out)
            w.pop_back();
        return out;
    }
    std::string details()
    {
        std::vector<std::string> d = qvtest::popupTexts("details");
        return d.empty() ? "" : d.back();
    }

    qvtest::TempTree tree_{"xq-reports"};
    std::string savedPath_, fakes_, log_;
    size_t seen_ = 0;
    std::vector<ProcRecord*> procs_;
    std::vector<StatusLine*> machines_;
};

// Each job and machine report runs its line and shows the command's output as it is; a
// report's standard error stays out of the window where its line sends it away.
TEST_F(Reports, EachReportRunsItsLineIntoTheDetailsWindow)
{
    struct Case {
        const char* name;
        std::function<void()> entry;
        bool jobs;
        std::string x_option;
        std::vector<Words> argv;
    } cases[] = {
        {"Details", [] { JobDetails(); }, true, "", {{"qvq", "-l", "node1.10.0", "node1.11.0"}}},
        {"Details -X", [] { JobDetails(); }, true, " -X c2 ", {{"qvq", "-l", "node1.10.0", "node1.11.0", "-X", "c2"}}},
        {"Extended Details", [] { JobExDetails(); }, true, "", {{"qvq", "-x", "-l", "node1.10.0", "node1.11.0"}}},
        {"Extended Status", [] { JobExStatus(); }, true, "", {{"qvq", "-x", "node1.10.0", "node1.11.0"}}},
        {"Job Status Report", [] { JobStatusReport(); }, true, "", {{"qvq", "-s", "node1.10.0", "node1.11.0"}}},
        {"Machine Details", [] { HostDetails(); }, false, "",
         {{"qvstatus", "-l", "node1"}, {"qvstatus", "-l", "node2"}}},
        {"Machine Details -X", [] { HostDetails(); }, false, " -X c2 ",
         {{"qvstatus", "-l", "-X", "c2", "-h", "node1"}, {"qvstatus", "-l", "-X", "c2", "-h", "node2"}}},
        {"Adapter Details", [] { HostAdapter(); }, false, "", {{"qvstatus", "-a", "node1", "node2"}}},
        {"Floating Resources", [] { HostFloatingResources(); }, false, "", {{"qvstatus", "-F"}}},
        {"Machine Resources", [] { HostResources(); }, false, "", {{"qvstatus", "-R", "node1", "node2"}}},
        {"Version", [] { HostVersion(); }, false, "",
         {{"qvctl", "-h", "node1", "version"}, {"qvctl", "-h", "node2", "version"}}},
    };
    select_jobs(2);
    std::vector<ProcRecord*> jobs(procs_.begin(), procs_.end());
    select_machines({"node1", "node2"});
    std::vector<StatusLine*> hosts(machines_.begin(), machines_.end());
    setenv("QV_RECORD_STDERR", "on standard error", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.jobs) {
            cmd_ProcList = jobs.data();
            cmd_Nprocs = 2;
        } else {
            cmd_StatusList = hosts.data();
            cmd_Nmachines = 2;
        }
        select(2);
        X_option = c.x_option;
        Capture cap;
        c.entry();
        EXPECT_EQ(taken(), c.argv);
        std::string want;
        for (const Words& w : c.argv)
            want += "qvrecord: " + w[0] + " recorded\n" +
                    (w[0] == "qvctl" ? "on standard error\n" : "");   // Version's line takes 2>&1
        EXPECT_EQ(details(), want);
        EXPECT_EQ(cap.text().find("2539-"), std::string::npos) << cap.text();
    }
}

// Resource use: nothing selected runs "qvq -w" alone; with a host one command per step, all
// into one window; a blank host one command with every id.
TEST_F(Reports, ResourceUsePerHostOrForAllSteps)
{
    JobResUse();
    EXPECT_EQ(taken(), (std::vector<Words>{{"qvq", "-w"}}));
    EXPECT_EQ(details(), kRecorded);

    select_jobs(2);
    // With steps selected the host is asked for first, in the "mach_selection" box.
    JobResUse();
    bool asked = false;
    for (Cardinal i = 0; i < toplevel->core.num_popups; i++) {
        Widget s = toplevel->core.popup_list[i];
        CompositeWidget box = reinterpret_cast<CompositeWidget>(s);
        if (strncmp(XtName(s), "mach_selection", 14) == 0 && !s->core.being_destroyed &&
            box->composite.num_children > 0 && XtIsManaged(box->composite.children[0]))
            asked = true;
    }
    EXPECT_TRUE(asked);
    EXPECT_TRUE(taken().empty());
    for (const char* host : {"node1", "  "}) {
        XmSelectionBoxCallbackStruct cb{};
        cb.value = XmStringCreateLocalized(const_cast<char*>(host));
        jobResUse_cb(nullptr, nullptr, &cb);
        XmStringFree(cb.value);
    }
    EXPECT_EQ(taken(), (std::vector<Words>{{"qvq", "-w", "node1.10.0", "-h", "node1"},
                                           {"qvq", "-w", "node1.11.0", "-h", "node1"},
                                           {"qvq", "-w", "node1.10.0", "node1.11.0"}}));
    EXPECT_EQ(details(), kRecorded);
}

// Nothing selected, and a report whose command prints nothing: the row's message, no window
// text changes.
TEST_F(Reports, NothingSelectedOrNoOutputGivesTheRowsMessage)
{
    Capture cap;
    JobDetails();
    HostDetails();
    HostVersion();
    EXPECT_TRUE(taken().empty());
    EXPECT_NE(cap.text().find("2539-009 No jobs are selected.\n"), std::string::npos) << cap.text();
    EXPECT_NE(cap.text().find("2539-028 No host is selected for details.\n"), std::string::npos) << cap.text();
    EXPECT_NE(cap.text().find("2539-031 No host selected for Version.\n"), std::string::npos) << cap.text();

    char** shown = static_cast<char**>(calloc(2, sizeof(char*)));
    shown[0] = strdup("before\n");
    xq_report_show(shown, 94, "Job Details", 61, 126, "unused\n");
    select_jobs(1);
    setenv("PATH", "/nonexistent", 1);   // qvq cannot be found
    cap.text().clear();
    JobDetails();
    EXPECT_NE(cap.text().find("2539-010 Could not get details for selected jobs.\n"), std::string::npos) << cap.text();
    EXPECT_EQ(details(), "before\n");
}

// The class details for the job builder: the class as one word, the lines returned.
TEST_F(Reports, ClassDetailsReturnTheLines)
{
    char** got = cmdClassDetails("my class");
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got[0], "qvrecord: qvclass recorded\n");
    EXPECT_EQ(got[1], nullptr);
    free_strings(got);
    EXPECT_EQ(taken(), (std::vector<Words>{{"qvclass", "-l", "my class"}}));
}

}  // namespace
