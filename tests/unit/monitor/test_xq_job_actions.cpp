// The Jobs pane's actions: the question, the value prompt and its value rule, the access
// checks, and the exact argv each entry hands to its command (tests/gui/fakes/qvrecord
// first on PATH under the commands' names). The client's code runs in this process under
// its own Xvfb; the dialogs are answered through their own callbacks.
#include <gtest/gtest.h>
#include <Xm/MessageB.h>
#include <Xm/SelectioB.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qvtest/support.h"
#include "qvtest/xq_capture.h"
#include "qvtest/xq_runner.h"
#include "qvtest/xq_test_shell.h"
#include "xq_callbacks.h"
#include "xq_job_actions.h"
#include "xq_jobs.h"
#include "xq_run.h"
#include "xq_tk.h"
#include "xquorv.h"

namespace {

using qvtest::Capture;
using Words = std::vector<std::string>;

bool settle()
{
    return qvtest::waitFor(
        [] {
            XSync(XtDisplay(toplevel), False);
            // Only what is pending among the sources asked for: a pending timer alone would
            // otherwise leave XtAppProcessEvent waiting for an event that never comes.
            XtInputMask pending;
            while ((pending = XtAppPending(AppContext) & (XtIMXEvent | XtIMAlternateInput | XtIMSignal)) != 0)
                XtAppProcessEvent(AppContext, pending);
            return tkRunningCommands() == 0;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(20));
}

// Yes of a question: its OK callbacks, then it goes away as the button would make it.
void answer_yes(Widget q)
{
    XtCallCallbacks(q, XmNokCallback, nullptr);
    XtUnmanageChild(q);
}

// The newest live dialog under a pop-up shell of toplevel whose name begins with prefix.
Widget dialog(const char* prefix)
{
    for (Cardinal i = toplevel->core.num_popups; i > 0; i--) {
        Widget s = toplevel->core.popup_list[i - 1];
        if (strncmp(XtName(s), prefix, strlen(prefix)) != 0 || s->core.being_destroyed)
            continue;
        CompositeWidget c = reinterpret_cast<CompositeWidget>(s);
        if (c->composite.num_children > 0 && !c->composite.children[0]->core.being_destroyed &&
            XtIsManaged(c->composite.children[0]))
            return c->composite.children[0];
    }
    return nullptr;
}

void answer_prompt(const char* text)
{
    Widget d = dialog("prompt");
    ASSERT_NE(d, nullptr);
    XmSelectionBoxCallbackStruct cb{};
    cb.reason = XmCR_OK;
    cb.value = XmStringCreateLocalized(const_cast<char*>(text));
    XtCallCallbacks(d, XmNokCallback, &cb);
    XmStringFree(cb.value);
}

class JobActions : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (qvtest::xqTestShell(&why) == nullptr)
            GTEST_SKIP() << why;
        DebugFlags.low |= XQ_D_ALWAYS;
        savedPath_ = getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin";
        std::string fakes = tree_.mkdir("bin");
        for (const char* cmd : {"qvcancel", "qvhold", "qvprio", "qvmodify", "qvpreempt", "qvbind", "qvmovejob"})
            symlink(QV_TEST_SOURCE_DIR "/tests/gui/fakes/qvrecord", (fakes + "/" + cmd).c_str());
        setenv("PATH", (fakes + ":" + savedPath_).c_str(), 1);
        log_ = tree_.sub("record.log");
        setenv("QV_RECORD_LOG", log_.c_str(), 1);
        X_option.clear();
        app_data.prompt = True;
        user_ = strdup("qvtest");
        this_user.user_name = user_;
        Is_Gyrfal_Administrator = this_user.administrator = 0;
    }
    void TearDown() override
    {
        setenv("PATH", savedPath_.c_str(), 1);
        unsetenv("QV_RECORD_LOG");
        for (ProcRecord* p : procs_) {
            freeProc(p);
            free(p);
        }
        cmd_ProcList = nullptr;
        cmd_Nprocs = 0;
        cmd_N_SelectedItems = 0;
        this_user.user_name = nullptr;
        free(user_);
        Is_Gyrfal_Administrator = this_user.administrator = 0;
    }
    // Steps node1.10.0, node1.11.0 ... owned as given become the records, all selected.
    void select_jobs(const std::vector<const char*>& owners)
    {
        for (size_t i = 0; i < owners.size(); i++) {
            ProcRecord* p = qvtest::xqStep("node1", static_cast<int>(10 + i), 0);
            free(p->owner);
            p->owner = strdup(owners[i]);
            procs_.push_back(p);
        }
        cmd_ProcList = procs_.data();
        cmd_Nprocs = static_cast<int>(procs_.size());
        free(cmd_SelectedItems);
        cmd_SelectedItems = static_cast<int*>(calloc(procs_.size() + 1, sizeof(int)));
        for (size_t i = 0; i < procs_.size(); i++)
            cmd_SelectedItems[i] = static_cast<int>(i);
        cmd_N_SelectedItems = static_cast<int>(procs_.size());
    }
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

    qvtest::TempTree tree_{"xq-actions"};
    std::string savedPath_, log_;
    size_t seen_ = 0;
    char* user_ = nullptr;
    std::vector<ProcRecord*> procs_;
};

// The road of a cancel: the question, Yes, the refusals for another user's step, one
// qvcancel with the own ids; without the prompt resource no question.
TEST_F(JobActions, CancelAsksThenSendsTheOwnSteps)
{
    select_jobs({"qvtest", "qvtest", "qvtest2"});
    Capture cap;
    JobCancel();
    Widget q = dialog("verify");
    ASSERT_NE(q, nullptr);
    XmString m = nullptr;
    XtVaGetValues(q, XmNmessageString, &m, nullptr);
    char* text = static_cast<char*>(XmStringUnparse(m, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
    EXPECT_STREQ(text, "Cancel selected jobs. Are you sure?");
    XtFree(text);
    XmStringFree(m);
    EXPECT_TRUE(taken().empty());
    answer_yes(q);
    EXPECT_EQ(taken(), (std::vector<Words>{{"qvcancel", "node1.10.0", "node1.11.0"}}));
    EXPECT_NE(cap.text().find("2539-052 You do not own Job 12.0.  Access to this job denied.\n"), std::string::npos)
        << cap.text();
    EXPECT_NE(cap.text().find("2539-081 You do not have the needed admin privileges and you do not own this job.\n"
                              "\tYou cannot access Job node1.12.0.\n"),
              std::string::npos)
        << cap.text();

    app_data.prompt = False;
    JobCancel();
    EXPECT_EQ(dialog("verify"), nullptr);
    EXPECT_EQ(taken(), (std::vector<Words>{{"qvcancel", "node1.10.0", "node1.11.0"}}));
}

// Each entry's argv, answered through its question and prompt; typed values are one word.
TEST_F(JobActions, EachEntryHandsItsArgvToItsCommand)
{
    struct Case {
        const char* name;
        std::function<void()> entry;
        const char* value;   // nullptr: no prompt
        std::vector<Words> argv;
    } cases[] = {
        {"Hold", [] { JobHold(nullptr, reinterpret_cast<XtPointer>(0L)); }, nullptr, {{"qvhold", "node1.10.0"}}},
        {"Release", [] { JobHold(nullptr, reinterpret_cast<XtPointer>(2L)); }, nullptr,
         {{"qvhold", "-r", "node1.10.0"}}},
        {"Syshold", [] { JobHold(nullptr, reinterpret_cast<XtPointer>(1L)); }, nullptr,
         {{"qvhold", "-s", "node1.10.0"}}},
        {"Priority relative", [] { JobPriority(); }, "+10", {{"qvprio", "+10", "node1.10.0"}}},
        {"Priority absolute", [] { JobPriority(); }, "25", {{"qvprio", "-p", "25", "node1.10.0"}}},
        {"Class", [] { JobModClass(); }, "my class", {{"qvmodify", "-C", "my class", "node1.10.0"}}},
        {"Cpus", [] { JobModCpus(); }, "4", {{"qvmodify", "-c", "4", "node1.10.0"}}},
        {"Requirement", [] { JobModMvRequirement(); }, "v", {{"qvmodify", "-k", "mv_requirements=(v)", "node1.10.0"}}},
        {"Suspend", [] { JobModify(nullptr, reinterpret_cast<XtPointer>(10L)); }, nullptr,
         {{"qvpreempt", "-m", "su", "node1.10.0"}}},
        {"Resume", [] { JobModify(nullptr, reinterpret_cast<XtPointer>(2L)); }, nullptr,
         {{"qvpreempt", "-r", "node1.10.0"}}},
        {"Prevent", [] { JobModify(nullptr, reinterpret_cast<XtPointer>(5L)); }, nullptr,
         {{"qvmodify", "-p", "nopreempt", "node1.10.0"}}},
        {"Unbind", [] { JobUnBind(); }, nullptr, {{"qvbind", "-r", "node1.10.0"}}},
        {"Move",
         [] {
             XmSelectionBoxCallbackStruct cb{};
             cb.value = XmStringCreateLocalized(const_cast<char*>("c2"));
             JobMoveCb(nullptr, nullptr, &cb);
             XmStringFree(cb.value);
         },
         nullptr, {{"qvmovejob", "-C", "c2", "-j", "node1.10"}}},
    };
    select_jobs({"qvtest"});
    Is_Gyrfal_Administrator = this_user.administrator = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Capture cap;
        c.entry();
        if (Widget q = dialog("verify"))
            answer_yes(q);
        if (c.value != nullptr)
            ASSERT_NO_FATAL_FAILURE(answer_prompt(c.value));
        EXPECT_EQ(taken(), c.argv) << cap.text();
        settle();
    }
}

// One step at most for Prevent Preempt under the prompt; checkpoints run nothing; nothing
// selected stops every entry.
TEST_F(JobActions, RefusalsRunNothing)
{
    select_jobs({"qvtest", "qvtest"});
    Is_Gyrfal_Administrator = this_user.administrator = 1;
    Capture cap;
    JobModify(nullptr, reinterpret_cast<XtPointer>(5L));
    EXPECT_NE(cap.text().find("2539-199 More than one job is selected.  Select only one and rerun the command.\n"),
              std::string::npos)
        << cap.text();
    JobCkpt();
    EXPECT_NE(cap.text().find("xquorv: 2512-049 Version "), std::string::npos) << cap.text();
    EXPECT_NE(cap.text().find(" of Quorvane for Linux does not support checkpointing jobs.\n"), std::string::npos);
    // No central manager to ask for reservations; a typed id that is not offered.
    cap.text().clear();
    JobBind();
    EXPECT_NE(cap.text().find("2539-124 Error receiving reservation data.\n"), std::string::npos) << cap.text();
    XmSelectionBoxCallbackStruct nomatch{};
    nomatch.reason = XmCR_NO_MATCH;
    JobBindCb(nullptr, nullptr, &nomatch);
    EXPECT_NE(cap.text().find("2539-122 The value entered does not match an existing reservation ID.\n"),
              std::string::npos)
        << cap.text();
    cmd_N_SelectedItems = 0;
    cap.text().clear();
    JobCancel();
    EXPECT_NE(cap.text().find("2539-009 No jobs are selected.\n"), std::string::npos) << cap.text();
    EXPECT_TRUE(taken().empty());
}

// Move asks for the target in the "cluster_select" box, which offers the other clusters.
TEST_F(JobActions, MoveOffersTheOtherClusters)
{
    select_jobs({"qvtest"});
    char local[] = "c1", other[] = "c2";
    auto saved = config_info;
    config_info.local_cluster = local;
    config_info.cluster_count = 2;
    config_info.cluster_names[0] = local;
    config_info.cluster_names[1] = other;
    JobMove();
    Widget box = dialog("cluster_select");
    ASSERT_NE(box, nullptr);
    XmStringTable items = nullptr;
    int n = 0;
    XtVaGetValues(XmSelectionBoxGetChild(box, XmDIALOG_LIST), XmNitems, &items, XmNitemCount, &n, nullptr);
    ASSERT_EQ(n, 1);
    char* text = nullptr;
    XmStringGetLtoR(items[0], const_cast<char*>(XmFONTLIST_DEFAULT_TAG), &text);
    EXPECT_STREQ(text, "c2");
    XtFree(text);
    XtUnmanageChild(box);
    config_info = saved;
    EXPECT_TRUE(taken().empty());
}

}  // namespace
