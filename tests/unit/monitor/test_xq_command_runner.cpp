// Commands run from the client without blocking: output into the Messages pane, a
// submission's standard error into one "Submit Error" window, window output per command,
// captured output, the senders' quoting, the user-defined commands and the favor orders.
// The client's code runs in this process under its own Xvfb; commands are real shell lines,
// the recorded ones through tests/gui/fakes/qvrecord first on PATH.
#include <gtest/gtest.h>
#include <X11/IntrinsicP.h>
#include <X11/Shell.h>
#include <Xm/Form.h>
#include <Xm/Text.h>
#include <Xm/Xm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gui_utils.h"
#include "qvtest/skip.h"
#include "qvtest/support.h"
#include "qvtest/x_display.h"
#include "qvtest/xq_test_shell.h"
#include "qvtest/xq_capture.h"
#include "qvtest/xq_runner.h"
#include "xq_callbacks.h"
#include "xq_commands.h"
#include "xq_jobs.h"
#include "xq_machines.h"
#include "xq_run.h"
#include "xq_tk.h"
#include "xquorv.h"

namespace {

using qvtest::Capture;

Widget shell(std::string* why)
{
    return qvtest::xqTestShell(why);
}

// Runs the event loop until every command's streams ended (at most 20 s).
bool settle()
{
    return qvtest::waitFor(
        [] {
            XSync(XtDisplay(toplevel), False);
            while (XtAppPending(AppContext) != 0)
                XtAppProcessEvent(AppContext, XtIMAll);
            return tkRunningCommands() == 0;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(20));
}

using qvtest::popupTexts;
using qvtest::recordedRuns;
using qvtest::xqStep;

std::vector<std::string> windows(const char* name)
{
    return popupTexts(name);
}

ProcRecord* step(const char* host, int job, int stepno)
{
    return xqStep(host, job, stepno);
}

std::vector<std::vector<std::string>> runs(const std::string& log)
{
    return recordedRuns(log);
}

class CommandRunner : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (shell(&why) == nullptr)
            GTEST_SKIP() << why;
        DebugFlags.low |= XQ_D_ALWAYS;
        savedPath_ = getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin";
        fakes_ = tree_.mkdir("bin");
        for (const char* cmd : {"qvhold", "qvfavoruser", "qvfavorjob", "qvjobtool"})
            symlink(QV_TEST_SOURCE_DIR "/tests/gui/fakes/qvrecord", (fakes_ + "/" + cmd).c_str());
        setenv("PATH", (fakes_ + ":" + savedPath_).c_str(), 1);
        log_ = tree_.sub("record.log");
        setenv("QV_RECORD_LOG", log_.c_str(), 1);
        ASSERT_EQ(getcwd(cwd_, sizeof cwd_), cwd_);
        ASSERT_EQ(chdir(tree_.path().c_str()), 0);
        set_cluster_option(nullptr);
    }
    void TearDown() override
    {
        if (cwd_[0] != '\0')
            EXPECT_EQ(chdir(cwd_), 0);
        setenv("PATH", savedPath_.c_str(), 1);
        for (const char* v : {"QV_RECORD_LOG", "QV_REAL_BIN", "QV_RECORD_STDERR"})
            unsetenv(v);
        for (ProcRecord* p : procs_) {
            freeProc(p);
            free(p);
        }
        cmd_ProcList = nullptr;
        cmd_Nprocs = 0;
        cmd_N_SelectedItems = 0;
        tkSystemShell = "/bin/sh";
        Is_Gyrfal_Administrator = this_user.administrator = 0;
    }
    // The jobs hosts become the Jobs pane's records, all selected.
    void select_jobs(const std::vector<const char*>& hosts)
    {
        for (size_t i = 0; i < hosts.size(); i++)
            procs_.push_back(step(hosts[i], static_cast<int>(10 + i), 0));
        cmd_ProcList = procs_.data();
        cmd_Nprocs = static_cast<int>(procs_.size());
        free(cmd_SelectedItems);
        cmd_SelectedItems = static_cast<int*>(calloc(procs_.size() + 1, sizeof(int)));
        for (size_t i = 0; i < procs_.size(); i++)
            cmd_SelectedItems[i] = static_cast<int>(i);
        cmd_N_SelectedItems = static_cast<int>(procs_.size());
    }

    qvtest::TempTree tree_{"xq-runner"};
    std::string savedPath_, fakes_, log_;
    char cwd_[4096] = "";
    std::vector<ProcRecord*> procs_;
};

// Output into the pane as it is, without a time header; an unexecutable shell reports 2539-006.
TEST_F(CommandRunner, OutputReachesThePaneUnchanged)
{
    Capture cap;
    tkSystem("echo 100% done", nullptr);
    ASSERT_TRUE(settle());
    EXPECT_EQ(cap.text(), "100% done\n");

    cap.text().clear();
    tkSystem("head -c 8192 /dev/zero | tr '\\0' '%'", nullptr);
    ASSERT_TRUE(settle());
    EXPECT_EQ(std::count(cap.text().begin(), cap.text().end(), '%'), 8192);
    EXPECT_EQ(cap.text().size(), 8192u);

    cap.text().clear();
    tkSystemShell = "/nonexistent/sh";
    tkSystem("echo never", nullptr);
    ASSERT_TRUE(settle());
    EXPECT_EQ(cap.text(), "2539-006 Could not execute command echo never. errno=2\n");

    // The completion record is called once, after standard output ended.
    struct Done : TkCompletion {
        int calls = 0;
    } done;
    done.done = [](TkCompletion* c) { static_cast<Done*>(c)->calls++; };
    tkSystemShell = "/bin/sh";
    tkSystem("echo x", &done);
    ASSERT_TRUE(settle());
    ASSERT_TRUE(qvtest::waitFor(
        [&] {
            while (XtAppPending(AppContext) != 0)
                XtAppProcessEvent(AppContext, XtIMAll);
            return done.calls > 0;
        },
        std::chrono::seconds(5), std::chrono::milliseconds(20)));
    EXPECT_EQ(done.calls, 1);
}

// A submission's standard error: nothing opens no window; three chunks open one window
// holding all three (and show in the pane). Window output: one window per command with its
// own text, none for a command that prints nothing.
TEST_F(CommandRunner, SubmitErrorsAndWindowOutput)
{
    tree_.writeFile("bin/qvsubmit", "#!/bin/sh\n[ -z \"$1\" ] && exit 0\nfor i in 1 2 3; do echo \"chunk $i\" >&2; sleep 0.2; done\n",
                    0755);
    Capture cap;
    tkSystem("qvsubmit", nullptr);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(windows("errdetails").empty());
    tkSystem("qvsubmit job.cmd", nullptr);
    ASSERT_TRUE(settle());
    std::vector<std::string> err = windows("errdetails");
    ASSERT_EQ(err.size(), 1u);
    EXPECT_NE(err[0].find("chunk 1\nchunk 2\nchunk 3\n"), std::string::npos) << err[0];
    EXPECT_NE(cap.text().find("chunk 3"), std::string::npos);

    size_t before = windows("details").size();
    tkPopen("true");
    ASSERT_TRUE(settle());
    EXPECT_EQ(windows("details").size(), before);
    for (const char* w : {"one", "two", "three"})
        tkPopen((std::string("sleep 0.3; echo ") + w).c_str());
    ASSERT_TRUE(settle());
    std::vector<std::string> d = windows("details");
    ASSERT_EQ(d.size(), before + 3);
    std::vector<std::string> last(d.end() - 3, d.end());
    std::sort(last.begin(), last.end());
    EXPECT_EQ(last, (std::vector<std::string>{"one\n", "three\n", "two\n"}));
}

// Captured output comes back in pieces of at most 80 characters; a host with shell
// characters reaches the command as one word and runs nothing.
TEST_F(CommandRunner, CapturedLinesAndQuotedIds)
{
    char** got = cmdSendJobCommand("printf '%0200d\\n' 0", 0, 0, 1, 2);
    ASSERT_NE(got, nullptr);
    std::vector<std::string> lines;
    for (char** p = got; *p != nullptr; p++)
        lines.push_back(*p);
    free_strings(got);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::string(80, '0'));
    EXPECT_EQ(lines[1], std::string(80, '0'));
    EXPECT_EQ(lines[2], std::string(40, '0') + "\n");

    this_user.administrator = 1;
    select_jobs({"node1", "evil;touch x"});
    Capture cap;
    cmdSendJobCommand("qvhold", 1, 1, 0, 1);
    ASSERT_TRUE(settle());
    std::vector<std::vector<std::string>> r = runs(log_);
    ASSERT_EQ(r.size(), 1u) << cap.text();
    EXPECT_EQ(r[0], (std::vector<std::string>{"qvhold", "node1.10.0", "evil;touch x.11.0", "QV_CLUSTER_LIST="}));
    EXPECT_NE(access((tree_.sub("x")).c_str(), F_OK), 0);
}

// The user-defined commands: output suffixes, the selection as words, nothing selected.
TEST_F(CommandRunner, UserDefinedCommands)
{
    Capture cap;
    cmdUserJobCommand("echo 100% done", 0, "");
    ASSERT_TRUE(settle());
    EXPECT_EQ(cap.text(), "100% done\n");

    size_t before = windows("details").size();
    cmdUserJobCommand("echo in a window", 0, "window");
    ASSERT_TRUE(settle());
    ASSERT_EQ(windows("details").size(), before + 1);
    EXPECT_EQ(windows("details").back(), "in a window\n");

    cap.text().clear();
    cmdUserJobCommand("qvjobtool", 1, "> out.txt ");
    ASSERT_TRUE(settle());
    EXPECT_NE(cap.text().find("No job is selected."), std::string::npos) << cap.text();
    EXPECT_NE(access((log_).c_str(), F_OK), 0);

    select_jobs({"node1", "node1"});
    setenv("QV_RECORD_STDERR", "to the pane", 1);
    cap.text().clear();
    cmdUserJobCommand("qvjobtool", 1, "> out.txt ");
    ASSERT_TRUE(settle());
    std::vector<std::vector<std::string>> r = runs(log_);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], (std::vector<std::string>{"qvjobtool", "node1.10.0", "node1.11.0", "QV_CLUSTER_LIST="}));
    EXPECT_EQ(qvtest::readFile(tree_.sub("out.txt")), "qvrecord: qvjobtool recorded\n");
    EXPECT_EQ(cap.text(), "to the pane\n");

    // A machine option: the client's own environment (no cluster chosen), empty output as stdout.
    app_data.userMachine[0].command = const_cast<char*>("env");
    app_data.userMachine[0].parameter = False;
    app_data.userMachine[0].output = const_cast<char*>("");
    cap.text().clear();
    UserMachineDefined(nullptr, reinterpret_cast<XtPointer>(1L), nullptr);
    ASSERT_TRUE(settle());
    EXPECT_NE(cap.text().find("\nQV_CLUSTER_LIST=\n"), std::string::npos) << cap.text();
    cap.text().clear();
    UserMachineDefined(nullptr, reinterpret_cast<XtPointer>(11L), nullptr);
    EXPECT_NE(cap.text().find("2539-021 Unknown pulldown number: 11."), std::string::npos) << cap.text();
}

// Favor orders as an administrator: the argv the real commands get, the pane's lines.
TEST_F(CommandRunner, FavorOrders)
{
    Is_Gyrfal_Administrator = this_user.administrator = 1;
    Capture cap;
    cmdJobOrderUser("qvtest", 0);
    cmdJobOrderUser("qvtest", 1);
    JobOrderUserCb("", 0);
    select_jobs({"node1", "node1"});
    cmdJobOrderProc(0);
    ASSERT_TRUE(settle());
    EXPECT_NE(cap.text().find("Favoring users: qvtest\n"), std::string::npos) << cap.text();
    EXPECT_NE(cap.text().find("Removing favor from users: qvtest\n"), std::string::npos) << cap.text();
    EXPECT_NE(cap.text().find("No user specified.  Order user not performed\n"), std::string::npos) << cap.text();
    EXPECT_NE(cap.text().find("Favoring jobs:\n"), std::string::npos) << cap.text();
    EXPECT_NE(cap.text().find("   Job node1.10.0\n"), std::string::npos) << cap.text();
    EXPECT_NE(cap.text().find("   Job node1.11.0\n"), std::string::npos) << cap.text();
    std::vector<std::vector<std::string>> r = runs(log_);
    std::sort(r.begin(), r.end());
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0], (std::vector<std::string>{"qvfavorjob", "-q", "node1.10.0", "node1.11.0", "QV_CLUSTER_LIST="}));
    EXPECT_EQ(r[1], (std::vector<std::string>{"qvfavoruser", "-q", "-u", "qvtest", "QV_CLUSTER_LIST="}));
    EXPECT_EQ(r[2], (std::vector<std::string>{"qvfavoruser", "-q", "qvtest", "QV_CLUSTER_LIST="}));

    Is_Gyrfal_Administrator = 0;
    cap.text().clear();
    cmdJobOrderUser("qvtest", 0);
    EXPECT_NE(cap.text().find("2539-057 Only the Quorvane administrator may order users."), std::string::npos);
}

}  // namespace
