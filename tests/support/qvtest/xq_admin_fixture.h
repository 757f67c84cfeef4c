// The fixture of the Machines pane's administration tests (monitor tests only: needs the
// client's globals): node1 (central manager, schedd host, startd with short and long) and
// node2 (startd with long and huge) on loopback; the commands are the recorder
// (tests/gui/fakes/qvrecord, first on PATH under their names), the remote shell the real
// qvrsh; and the helpers that pump the client's events and answer its dialogs through their
// own callbacks; and the fixture that puts the real programs behind the recorder.
#ifndef QVTEST_XQ_ADMIN_FIXTURE_H
#define QVTEST_XQ_ADMIN_FIXTURE_H

#include <gtest/gtest.h>
#include <X11/IntrinsicP.h>
#include <libgen.h>
#include <Xm/MessageB.h>
#include <Xm/SelectioB.h>
#include <Xm/TextF.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "qvapi/api.h"
#include "qvapi/base/names.h"
#include "qvapi/config_reader.h"
#include "qvtest/dispatch_test.h"
#include "qvtest/support.h"
#include "qvtest/xq_runner.h"
#include "qvtest/xq_test_shell.h"
#include "xq_callbacks.h"
#include "xq_jobs.h"
#include "xq_machines.h"
#include "xq_run.h"
#include "xq_tk.h"
#include "xquorv.h"

namespace qvtest {
namespace xq_admin {

using Words = std::vector<std::string>;

// Runs X events, input and due timers until done() holds (20 s at most).
inline bool pump(const std::function<bool()>& done)
{
    return qvtest::waitFor(
        [&] {
            XSync(XtDisplay(toplevel), False);
            XtInputMask pending;
            while ((pending = XtAppPending(AppContext) & (XtIMXEvent | XtIMAlternateInput | XtIMSignal | XtIMTimer)) !=
                   0)
                XtAppProcessEvent(AppContext, pending);
            return done();
        },
        std::chrono::seconds(20), std::chrono::milliseconds(20));
}

inline bool settle()
{
    return pump([] { return tkRunningCommands() == 0; });
}

// The newest live dialog whose pop-up shell's name begins with prefix, anywhere under root
// (toplevel by default: the prompts and questions hang there or under their own windows).
inline Widget find_dialog(Widget root, const char* prefix)
{
    if (root == nullptr || !XtIsWidget(root) || root->core.being_destroyed)
        return nullptr;
    for (Cardinal i = root->core.num_popups; i > 0; i--) {
        Widget s = root->core.popup_list[i - 1];
        if (s->core.being_destroyed)
            continue;
        CompositeWidget c = reinterpret_cast<CompositeWidget>(s);
        if (strncmp(XtName(s), prefix, strlen(prefix)) == 0 && c->composite.num_children > 0 &&
            !c->composite.children[0]->core.being_destroyed && XtIsManaged(c->composite.children[0]))
            return c->composite.children[0];
        if (Widget d = find_dialog(s, prefix))
            return d;
    }
    if (XtIsComposite(root)) {
        CompositeWidget c = reinterpret_cast<CompositeWidget>(root);
        for (Cardinal i = c->composite.num_children; i > 0; i--)
            if (Widget d = find_dialog(c->composite.children[i - 1], prefix))
                return d;
    }
    return nullptr;
}

inline Widget dialog(const char* prefix)
{
    return find_dialog(toplevel, prefix);
}

// The input (or another part) of the labelled row name under root.
inline Widget row_part(Widget root, const char* name, const char* part = "input")
{
    Widget label = root != nullptr ? XtNameToWidget(root, (std::string("*") + name).c_str()) : nullptr;
    return label != nullptr ? XtNameToWidget(XtParent(label), part) : nullptr;
}

// The blank-separated words of line.
inline std::vector<std::string> words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

inline std::string message_of(Widget q)
{
    XmString m = nullptr;
    XtVaGetValues(q, XmNmessageString, &m, nullptr);
    char* t = static_cast<char*>(XmStringUnparse(m, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
    std::string s = t != nullptr ? t : "";
    XtFree(t);
    XmStringFree(m);
    return s;
}

inline void answer_yes(Widget q)
{
    XtCallCallbacks(q, XmNokCallback, nullptr);
    XtUnmanageChild(q);
}

// OK (or Apply) of a selection box with this value.
inline void select_box(Widget d, const char* callback, const char* value)
{
    XmSelectionBoxCallbackStruct cb{};
    cb.reason = XmCR_OK;
    cb.value = XmStringCreateLocalized(const_cast<char*>(value));
    XtCallCallbacks(d, callback, &cb);
    XmStringFree(cb.value);
}

inline void answer_prompt(const char* text)
{
    Widget d = dialog("prompt");
    ASSERT_NE(d, nullptr);
    select_box(d, XmNokCallback, text);
    XtUnmanageChild(d);
}

inline std::string prompt_default()
{
    Widget d = dialog("prompt");
    if (d == nullptr)
        return "<no prompt>";
    char* t = XmTextFieldGetString(XmSelectionBoxGetChild(d, XmDIALOG_TEXT));
    std::string s = t != nullptr ? t : "";
    XtFree(t);
    return s;
}

inline std::vector<std::string> list_items(Widget box)
{
    Widget list = XmSelectionBoxGetChild(box, XmDIALOG_LIST);
    XmStringTable items = nullptr;
    int n = 0;
    XtVaGetValues(list, XmNitems, &items, XmNitemCount, &n, nullptr);
    std::vector<std::string> out;
    for (int i = 0; i < n; i++) {
        char* t = nullptr;
        XmStringGetLtoR(items[i], const_cast<char*>(XmFONTLIST_DEFAULT_TAG), &t);
        out.push_back(t != nullptr ? t : "");
        XtFree(t);
    }
    return out;
}

inline Widget popup_named(Widget parent, const char* name)
{
    for (Cardinal i = parent->core.num_popups; i > 0; i--)
        if (strcmp(XtName(parent->core.popup_list[i - 1]), name) == 0 &&
            !parent->core.popup_list[i - 1]->core.being_destroyed)
            return parent->core.popup_list[i - 1];
    return nullptr;
}

// node1 (central manager, schedd, startd with short and long) and node2 (startd with long
// and huge).
class HostAdmin : public qvtest::DispatchTest {
protected:
    void SetUp() override
    {
        std::string why;
        if (qvtest::xqTestShell(&why) == nullptr)
            GTEST_SKIP() << why;
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvrsh"));
        qvtest::DispatchTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        savedPath_ = getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin";
        fakes_ = tree_.mkdir("fakes");
        for (const char* cmd : {"qvctl", "qvmovespool", "qvacctmrg", "qvsummary", "qvfs", "qvtg", "xquorv",
                                "xquorv_so", "Quorv_master"})
            symlink(QV_TEST_SOURCE_DIR "/tests/gui/fakes/qvrecord", (fakes_ + "/" + cmd).c_str());
        setenv("PATH", (fakes_ + ":" + savedPath_).c_str(), 1);
        log_ = tree_.sub("record.log");
        rshLog_ = tree_.sub("qvrsh.log");
        setenv("QV_RECORD_LOG", log_.c_str(), 1);
        setenv("QVRSH_LOG", rshLog_.c_str(), 1);
        config_ = qvtest::readFile(cluster_.configFile());
        ASSERT_NO_FATAL_FAILURE(configure(true));
        ASSERT_TRUE(startCm()) << logs();
        app_data.prompt = True;
        X_option.clear();
        for (int i = 0; i < XQ_MACH_COLUMNS; i++) {
            MachLen[i] = MachColumns[i].width;
            MachLabel[i] = MachColumns[i].label;
        }
        HostRefresh();
    }
    void TearDown() override
    {
        if (!savedPath_.empty())
            setenv("PATH", savedPath_.c_str(), 1);
        for (const char* v : {"QV_RECORD_LOG", "QVRSH_LOG", "QUORV_CONFIG"})
            unsetenv(v);
        cmd_N_SelectedItems = 0;
        if (AppContext != nullptr)
            settle();
        ApiProcess::destroy();
        qvtest::DispatchTest::TearDown();
    }
    void adjust(qvtest::ClusterOptions& o) override { o.extraDirs.push_back("node2/log"); }
    void writeMachines() override { writeAdmin(""); }
    void writeAdmin(const std::string& more)
    {
        tree_.writeFile("etc/admin",
                        "default:   type = machine\n           schedd_host = false\n"
                        "node1:     type = machine\n           central_manager = true\n"
                        "           schedd_host = true\n           startd_runs_here = true\n"
                        "           class = short(1) long(1)\n           max_starters = 2\n"
                        "           address = " + addr(1) + "\n"
                        "node2:     type = machine\n           startd_runs_here = true\n"
                        "           class = long(1) huge(1)\n           max_starters = 2\n"
                        "           address = " + addr(2) + "\n" + more +
                            "default:   type = class\nshort:     type = class\nlong:      type = class\n"
                            "huge:      type = class\n");
    }
    // The global configuration with or without MASTER, read as xquorv reads it.
    void configure(bool master)
    {
        // The fixture's own MASTER (the real master) is left out: ours is the recorder or none.
        std::istringstream in(config_);
        std::string global;
        for (std::string l; std::getline(in, l);)
            if (l.compare(0, 7, "MASTER ") != 0 && l.compare(0, 7, "MASTER=") != 0)
                global += l + "\n";
        std::string extra = "QV_RSH_COMMAND = " + qvtest::binPath("qvrsh") + "\n";
        if (master)
            extra += "MASTER = " + fakes_ + "/Quorv_master\n";
        tree_.writeFile("etc/Quorv_config", global + extra);
        ApiProcess::destroy();
        for (const auto& kv : cluster_.env())
            setenv(kv.first.c_str(), kv.second.c_str(), 1);
        qv_names_refresh();
        struct passwd* pw = getpwuid(getuid());
        MyUserName = pw != nullptr ? pw->pw_name : "root";
        ASSERT_EQ(config("xquorv", 0), 0) << ConfigReader::process().errorText();
        ASSERT_EQ(init_params(), 0);
        ASSERT_EQ(Is_Gyrfal_Administrator, 1);
    }
    std::string line_of(const std::string& name)
    {
        for (int i = 0; i < cmd_Nmachines; i++)
            if (name == cmd_StatusList[i]->name)
                return cmd_StatusStrings[i];
        return "";
    }
    bool startd_up(const std::string& name)
    {
        for (int i = 0; i < cmd_Nmachines; i++)
            if (name == cmd_StatusList[i]->name)
                return cmd_StatusList[i]->startd_state != nullptr && strcmp(cmd_StatusList[i]->startd_state, "Down") != 0;
        return false;
    }
    // Selects the shown machines of these names, in this order.
    void select(const std::vector<std::string>& names)
    {
        free(cmd_SelectedItems);
        cmd_SelectedItems = static_cast<int*>(calloc(names.size() + 1, sizeof(int)));
        cmd_N_SelectedItems = 0;
        for (const std::string& n : names)
            for (int i = 0; i < cmd_Nmachines; i++)
                if (n == cmd_StatusList[i]->name)
                    cmd_SelectedItems[cmd_N_SelectedItems++] = i;
        ASSERT_EQ(cmd_N_SelectedItems, static_cast<int>(names.size()));
    }
    // The recorded runs since the last call, without the QV_CLUSTER_LIST word, sorted (the
    // commands run at once and record as they come).
    std::vector<Words> taken()
    {
        EXPECT_TRUE(settle());
        std::vector<Words> all = qvtest::recordedRuns(log_);
        std::vector<Words> out(all.begin() + static_cast<long>(seen_), all.end());
        seen_ = all.size();
        for (Words& w : out)
            w.pop_back();
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string savedPath_, fakes_, log_, rshLog_, config_;
    size_t seen_ = 0;
    qvtest::ChildProcess node1_, node2_;
};

// The same machines with the real programs behind the recorder (it logs the argv, then runs
// the program of its name from the build's bin directory); qvstatus is recorded too. The
// tests start the daemons they need.
class RealHostAdmin : public HostAdmin {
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
    // The newest details window's text.
    std::string details()
    {
        std::vector<std::string> d = qvtest::popupTexts("details");
        return d.empty() ? "" : d.back();
    }
};

}  // namespace xq_admin
}  // namespace qvtest

#endif
