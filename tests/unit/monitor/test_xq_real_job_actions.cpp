// The Jobs pane's actions with the real command-line clients behind the pass-through
// recorder (tests/gui/fakes/qvrecord first on PATH logs the argv, then runs the client of
// the build as the unprivileged user qvtest), against the scheduling central manager and the
// schedd on loopback holding real steps (no startd: the steps stay idle). The client's code
// runs in this process as qvtest, with a real Jobs list under its own Xvfb; the dialogs are
// answered through their own callbacks.
#include <gtest/gtest.h>
#include <Xm/List.h>
#include <pwd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "qvtest/reservation_cli_test.h"
#include "qvtest/xq_admin_fixture.h"
#include "qvtest/xq_capture.h"
#include "xq_job_actions.h"
#include "xq_job_query.h"
#include "xq_main_window.h"

namespace {

using namespace qvtest::xq_admin;

const char kSetpriv[] = "/usr/bin/setpriv";
const char kOtherUser[] = "qvtest2";

std::vector<std::string> words(const char* line)
{
    std::istringstream in(line != nullptr ? line : "");
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

std::string first_word(const char* line)
{
    std::vector<std::string> w = words(line);
    return w.empty() ? "" : w.front();
}

class RealJobActions : public qvtest::ReservationCliTest {
protected:
    void SetUp() override
    {
        std::string why;
        if (qvtest::xqTestShell(&why) == nullptr)
            GTEST_SKIP() << why;
        QV_SKIP_UNLESS_TEST_USER();
        if (getpwnam(kOtherUser) == nullptr)
            GTEST_SKIP() << "needs the second unprivileged user " << kOtherUser << " (scripts/test.sh creates it)";
        QV_SKIP_UNLESS_PROGRAM(kSetpriv);
        for (const char* cmd : {"qvcancel", "qvhold", "qvprio", "qvbind"})
            QV_SKIP_UNLESS_PROGRAM(qvtest::binPath(cmd));
        qvtest::ReservationCliTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        savedPath_ = getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin";
        std::string fakes = tree_.mkdir("fakes");
        // The recorder runs the program of its name from real/, which runs the build's
        // client as qvtest: the central manager sees the user the pane acts for.
        std::string real = tree_.mkdir("real");
        for (const char* cmd : {"qvcancel", "qvhold", "qvprio", "qvbind"}) {
            symlink(QV_TEST_SOURCE_DIR "/tests/gui/fakes/qvrecord", (fakes + "/" + cmd).c_str());
            tree_.writeFile(std::string("real/") + cmd,
                            std::string("#!/bin/sh\nexec ") + kSetpriv +
                                " --reuid=qvtest --regid=qvtest --init-groups " + qvtest::binPath(cmd) + " \"$@\"\n",
                            0755);
        }
        setenv("PATH", (fakes + ":" + savedPath_).c_str(), 1);
        log_ = tree_.sub("record.log");
        setenv("QV_RECORD_LOG", log_.c_str(), 1);
        setenv("QV_REAL_BIN", real.c_str(), 1);
        for (const auto& kv : cluster_.env())
            setenv(kv.first.c_str(), kv.second.c_str(), 1);

        ASSERT_TRUE(startCm()) << logs();
        ASSERT_NO_FATAL_FAILURE(startSchedd());

        // The client as qvtest, who is no administrator.
        ApiProcess::destroy();
        qv_names_refresh();
        MyUserName = "qvtest";
        ASSERT_EQ(config("xquorv", 0), 0) << ConfigReader::process().errorText();
        ASSERT_EQ(init_params(), 0);
        ASSERT_EQ(Is_Gyrfal_Administrator, 0);
        DebugFlags.low |= XQ_D_ALWAYS;
        app_data.prompt = True;
        app_data.job_filter = XQ_SEL_ALL;
        X_option.clear();
        // The columns the tests read: id, owner, state and priority.
        for (int i = 0; i < XQ_JOB_COLUMNS; i++) {
            bool shown = i == XQ_COL_ID || i == XQ_COL_OWNER || i == XQ_COL_STAT || i == XQ_COL_PRIO;
            JobLen[i] = shown ? JobColumns[i].width : 0;
            JobLabel[i] = JobColumns[i].label;
        }
        Widget work = XtNameToWidget(toplevel, "work");
        Arg args[1];
        XtSetArg(args[0], XmNselectionPolicy, XmMULTIPLE_SELECT);
        job_status = XmCreateScrolledList(work, const_cast<char*>("job_status"), args, 1);
        XtManageChild(job_status);
        xq_reset_job_refresh();
    }
    void TearDown() override
    {
        if (!savedPath_.empty())
            setenv("PATH", savedPath_.c_str(), 1);
        for (const char* v : {"QV_RECORD_LOG", "QV_REAL_BIN", "QUORV_CONFIG"})
            unsetenv(v);
        if (AppContext != nullptr)
            settle();
        if (job_status != nullptr) {
            XtDestroyWidget(XtParent(job_status));
            job_status = nullptr;
        }
        xq_release_job_list();
        free(cmd_SelectedItems);
        cmd_SelectedItems = nullptr;
        cmd_N_SelectedItems = 0;
        ApiProcess::destroy();
        qvtest::ReservationCliTest::TearDown();
    }

    // A one-step job of the other user's; its id.
    std::string submitAsOtherUser()
    {
        std::string file = tree_.writeFile("jobs/o" + std::to_string(++others_) + ".cmd",
                                           "# @ job_name = o\n# @ class = small\n# @ executable = /bin/true\n"
                                           "# @ queue\n",
                                           0644);
        std::string out = "other" + std::to_string(others_) + ".out";
        qvtest::LaunchOptions o = cluster_.launch("qvsubmit", out);
        o.argv.insert(o.argv.begin(), {kSetpriv, std::string("--reuid=") + kOtherUser,
                                       std::string("--regid=") + kOtherUser, "--init-groups"});
        o.argv.push_back(file);
        std::string err;
        EXPECT_EQ(qvtest::runProgram(o, std::chrono::seconds(30), &err), 0) << err << qvtest::readFile(tree_.sub(out));
        std::string text = qvtest::readFile(tree_.sub(out));
        size_t a = text.find("The job \"");
        if (a == std::string::npos)
            return "";
        a += 9;
        return text.substr(a, text.find('"', a) - a);
    }

    // The pane's line of a step ("" when it is not listed).
    std::string line_of(const std::string& step)
    {
        for (int i = 0; cmd_ProcStrings != nullptr && i < cmd_Nprocs; i++)
            if (first_word(cmd_ProcStrings[i]) == step)
                return cmd_ProcStrings[i];
        return "";
    }
    // Word n of the step's line: 1 owner, 2 state, 3 priority.
    std::string column(const std::string& step, size_t n)
    {
        std::vector<std::string> w = words(line_of(step).c_str());
        return w.size() > n ? w[n] : "";
    }
    // The pane refreshed until pred holds.
    bool refreshed_until(const std::function<bool()>& pred)
    {
        int rounds = 0;
        return pump([&] {
            if (tkRunningCommands() == 0 && pred())
                return true;
            if (rounds++ % 10 == 0)
                JobRefresh(nullptr, nullptr, nullptr);
            return false;
        });
    }
    bool listed(const std::vector<std::string>& steps)
    {
        return refreshed_until([&] {
            for (const std::string& s : steps)
                if (line_of(s).empty())
                    return false;
            return true;
        });
    }
    // Selects the listed steps in the Jobs list, as a click on each line would.
    void select(const std::vector<std::string>& steps)
    {
        XmListDeselectAllItems(job_status);
        for (const std::string& s : steps) {
            bool found = false;
            for (int i = 0; i < cmd_Nprocs && !found; i++)
                if (first_word(cmd_ProcStrings[i]) == s) {
                    XmListSelectPos(job_status, i + 1, False);
                    found = true;
                }
            ASSERT_TRUE(found) << s;
        }
    }
    // The recorded runs since the last call, without the QV_CLUSTER_LIST word.
    std::vector<Words> taken()
    {
        EXPECT_TRUE(settle());
        std::vector<Words> all = qvtest::recordedRuns(log_);
        std::vector<Words> out(all.begin() + static_cast<long>(seen_), all.end());
        seen_ = all.size();
        for (Words& w : out)
            w.pop_back();
        return out;
    }
    // Types text into the selection box and presses its OK button (the box checks the
    // text against its list itself).
    static void type_and_ok(Widget box, const char* text)
    {
        XmTextFieldSetString(XmSelectionBoxGetChild(box, XmDIALOG_TEXT), const_cast<char*>(text));
        XmAnyCallbackStruct cb{};
        cb.reason = XmCR_ACTIVATE;
        XtCallCallbacks(XmSelectionBoxGetChild(box, XmDIALOG_OK_BUTTON), XmNactivateCallback, &cb);
    }
    static std::string title_of(Widget dialog)
    {
        char* t = nullptr;
        XtVaGetValues(XtParent(dialog), XtNtitle, &t, nullptr);
        return t != nullptr ? t : "";
    }
    static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

    std::string savedPath_, log_;
    size_t seen_ = 0;
    int others_ = 0;
};

std::string number(const std::string& step)
{
    size_t a = step.find('.') + 1;
    return step.substr(a, step.rfind('.') - a);
}

// The road of a cancel: two own idle steps and one of the other user's are selected; the
// question, Yes, the refusals for the other user's step, one qvcancel with the own ids and its
// answer; the two steps leave the idle state. Without the prompt resource no question.
TEST_F(RealJobActions, CancelOfOwnStepsAndAnotherUsers)
{
    const std::string a = submit("", "/bin/true", true) + ".0";
    const std::string b = submit("", "/bin/true", true) + ".0";
    const std::string c = submit("", "/bin/true", true) + ".0";
    const std::string other = submitAsOtherUser() + ".0";
    ASSERT_TRUE(listed({a, b, c, other})) << logs();
    for (const std::string& s : {a, b, c})
        EXPECT_EQ(column(s, 2), "I") << line_of(s);
    EXPECT_EQ(column(other, 1), kOtherUser) << line_of(other);

    ASSERT_NO_FATAL_FAILURE(select({a, b, other}));
    qvtest::Capture cap;
    JobCancel(nullptr, nullptr, nullptr);
    Widget q = dialog("verify");
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(title_of(q), "Cancel Job");
    EXPECT_EQ(message_of(q), "Cancel selected jobs. Are you sure?");
    EXPECT_TRUE(taken().empty());
    answer_yes(q);
    EXPECT_EQ(taken(), (std::vector<Words>{{"qvcancel", a, b}}));
    EXPECT_TRUE(has(cap.text(), "2539-052 You do not own Job " + number(other) + ".0.  Access to this job denied.\n"))
        << cap.text();
    EXPECT_TRUE(has(cap.text(), "2539-081 You do not have the needed admin privileges and you do not own this job.\n"
                                "\tYou cannot access Job " + other + ".\n"))
        << cap.text();
    EXPECT_TRUE(has(cap.text(), "qvcancel: Cancel command has been sent to the central manager.\n")) << cap.text();
    EXPECT_TRUE(refreshed_until([&] { return column(a, 2) != "I" && column(b, 2) != "I"; }))
        << line_of(a) << "\n" << line_of(b) << "\n" << logs();
    EXPECT_EQ(column(c, 2), "I") << line_of(c);
    EXPECT_EQ(column(other, 2), "I") << line_of(other);

    app_data.prompt = False;
    ASSERT_NO_FATAL_FAILURE(select({c}));
    JobCancel(nullptr, nullptr, nullptr);
    EXPECT_EQ(dialog("verify"), nullptr);
    EXPECT_EQ(taken(), (std::vector<Words>{{"qvcancel", c}}));
    EXPECT_TRUE(refreshed_until([&] { return column(c, 2) != "I"; })) << line_of(c) << logs();
}

// Hold shows "H" and a new priority its value in the pane once the central manager has
// them (the pane refreshed until then).
TEST_F(RealJobActions, HoldAndPriorityShowAfterTheRefresh)
{
    const std::string held = submit("", "/bin/true", true) + ".0";
    const std::string raised = submit("", "/bin/true", true) + ".0";
    ASSERT_TRUE(listed({held, raised})) << logs();
    ASSERT_EQ(column(held, 2), "I") << line_of(held);
    ASSERT_NE(column(raised, 3), "25") << line_of(raised);

    qvtest::Capture cap;
    ASSERT_NO_FATAL_FAILURE(select({held}));
    JobHold(nullptr, reinterpret_cast<XtPointer>(0L), nullptr);
    Widget q = dialog("verify");
    ASSERT_NE(q, nullptr);
    answer_yes(q);
    EXPECT_EQ(taken(), (std::vector<Words>{{"qvhold", held}}));
    EXPECT_TRUE(refreshed_until([&] { return column(held, 2) == "H"; })) << line_of(held) << cap.text() << logs();

    ASSERT_NO_FATAL_FAILURE(select({raised}));
    JobPriority(nullptr, nullptr, nullptr);
    q = dialog("verify");
    ASSERT_NE(q, nullptr);
    answer_yes(q);
    ASSERT_NO_FATAL_FAILURE(answer_prompt("25"));
    EXPECT_EQ(taken(), (std::vector<Words>{{"qvprio", "-p", "25", raised}}));
    EXPECT_TRUE(refreshed_until([&] { return column(raised, 3) == "25"; })) << line_of(raised) << cap.text() << logs();
}

// Bind: no reservation to offer; then the central manager's reservation is offered, a typed
// id that is not offered is refused, and the chosen one goes to qvbind with the step.
TEST_F(RealJobActions, BindToTheCentralManagersReservation)
{
    const std::string step = submit("", "/bin/true", true) + ".0";
    ASSERT_TRUE(listed({step})) << logs();
    ASSERT_NO_FATAL_FAILURE(select({step}));
    qvtest::Capture cap;
    JobBind(nullptr, nullptr, nullptr);
    EXPECT_TRUE(has(cap.text(), "There are no reservations to bind jobs to.\n")) << cap.text();
    EXPECT_EQ(dialog("Res_ID_selection"), nullptr);

    const std::string rid = reserve({"-t", tomorrow(), "14:30", "-d", "60", "-h", "m1", "-U", "qvtest"});
    ASSERT_FALSE(rid.empty());
    cap.text().clear();
    JobBind(nullptr, nullptr, nullptr);
    Widget box = dialog("Res_ID_selection");
    ASSERT_NE(box, nullptr) << cap.text();
    EXPECT_EQ(list_items(box), (std::vector<std::string>{rid}));
    type_and_ok(box, "node1.99.r");
    EXPECT_TRUE(has(cap.text(), "2539-122 The value entered does not match an existing reservation ID.\n"))
        << cap.text();
    EXPECT_TRUE(taken().empty());

    type_and_ok(box, rid.c_str());
    EXPECT_EQ(taken(), (std::vector<Words>{{"qvbind", "-R", rid, step}}));
    EXPECT_TRUE(has(cap.text(), "qvbind: Request to bind job steps to reservation " + rid +
                                    " has been sent to Quorvane.\n"))
        << cap.text();
    EXPECT_TRUE(qvtest::waitForLog(log(), "RES: JobBindCmd: step " + step + ": change reservation_id from () to (" +
                                              rid + ")."))
        << qvtest::tailFile(log());
}

// A query that fails (the central manager is gone) empties the pane and its selection: Cancel
// then finds nothing selected and sends no id of the records the query freed.
TEST_F(RealJobActions, CancelAfterAFailedQuery)
{
    const std::string step = submit("", "/bin/true", true) + ".0";
    ASSERT_TRUE(listed({step})) << logs();
    ASSERT_NO_FATAL_FAILURE(select({step}));
    cm_.stop();
    qvtest::Capture cap;
    JobRefresh(nullptr, nullptr, nullptr);
    EXPECT_EQ(cmd_Nprocs, 0);
    cap.text().clear();
    JobCancel(nullptr, nullptr, nullptr);
    EXPECT_EQ(dialog("verify"), nullptr);
    EXPECT_TRUE(has(cap.text(), "2539-009 No jobs are selected.\n")) << cap.text();
    EXPECT_TRUE(taken().empty());
}

}  // namespace
