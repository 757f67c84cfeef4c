// xquorv's main window against a one-machine cluster on a private Xvfb: the built-in
// defaults (size, titles, colours, labels), the menus and their gates per configuration,
// Exit, the refresh prompts and timers, the Debug menus, the Messages pane's logging and
// snapshot, Restart and the reservation window. Everything is driven with real X events.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "qvtest/child_process.h"
#include "qvtest/cluster.h"
#include "qvtest/skip.h"
#include "qvtest/temp_tree.h"
#include "qvtest/x_display.h"

namespace {

using qvtest::ProbeWidget;
using Widgets = std::vector<ProbeWidget>;

// Text widget of the Messages pane. A window on it is what start() takes as the sign that the
// client is up, and its text field is what paneHas() polls.
const char kPane[] = "message_area.textSW.text";
// The Java runtime package pattern the client asks the package tool about.
const char XQ_JAVA[] = "Java*.rte";
// The job list's trace of a refresh that finds no steps.
const char kEmptyQueue[] = "No job objects meet request.\n";

// The size test has to come first: with a tail longer than s the subtraction would wrap round and
// compare() would throw. Callers put a dot before the name, so ".title" fits "title" but not a
// widget called "subtitle".
bool endsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The widget named name under the pane (its menus included).
const ProbeWidget* inPane(const Widgets& w, const std::string& pane, const std::string& name)
{
    // The pane may stand anywhere in the dotted path, while the name must be its end and may hold
    // dots itself, as "menubar.File" does. Matching the end keeps Admin_Preempt apart from
    // Admin_Preempt_Suspend. The first match in dump order wins, and the pointer leads into w, so
    // it dies when w is filled again.
    for (const ProbeWidget& x : w)
        if (x.name.find("." + pane + ".") != std::string::npos && endsWith(x.name, "." + name))
            return &x;
    return nullptr;
}

// Searches on from one character past each hit, so overlapping hits count too: "aa" in "aaa" gives
// 2. The text looked for must not be empty.
int count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// Each test gets a fresh display and cluster from this fixture. The clients are locals of the test
// bodies, so they are gone before the fixture takes down the display and the daemons they use.
class XquorvMainWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_IF_REASON(qvtest::needXvfb());
        QV_SKIP_UNLESS_LOCAL_CLUSTER();
        std::string why;
        ASSERT_TRUE(display_.start(&why)) << why;
        qvtest::ClusterOptions o;
        o.streamPort = o.statusPort = o.cmPort = o.startdPort = o.masterPort = 0;
        // Clients run as root find the Admin menus sensitive because of this name; the row run as
        // the test user expects them insensitive.
        o.adminUser = "root";
        ASSERT_TRUE(cluster_.prepare(o, &why)) << why;
        ASSERT_TRUE(cluster_.startNegotiator(&why)) << why;
        ASSERT_TRUE(cluster_.startSchedd(&why, 1)) << why;
        // Only the path is set here. The file gets its content from packages(), which a test must
        // call before it starts the client that is to read it.
        pkg_ = cluster_.sub("pkg-answers");
    }

    // Starts a client and waits for its window; the first dump in *w.
    std::unique_ptr<qvtest::XClient> start(const std::vector<std::string>& args, Widgets* w,
                                           const std::map<std::string, std::string>& extraEnv = {},
                                           bool asTestUser = false, const std::string& program = "xquorv")
    {
        // The client is handed out in a unique_ptr so that a test can end one with reset() before
        // it starts the next on the same screen.
        auto c = std::make_unique<qvtest::XClient>(cluster_.tree(), display_, program);
        std::map<std::string, std::string> env = cluster_.env();
        env["QVTEST_KPOLSPKG"] = pkg_;
        // The extra variables go in last, so a test can replace one that the cluster's environment
        // already sets, such as PATH.
        for (const auto& e : extraEnv)
            env[e.first] = e.second;
        std::string why;
        EXPECT_TRUE(c->start(env, args, &why, asTestUser)) << why;
        // A pane that is merely in the widget tree is not enough: its window field must be filled
        // too, since clicks and pixel checks need a realised window.
        bool up = c->waitForWidgets(
            [](const Widgets& x) {
                const ProbeWidget* p = qvtest::findWidget(x, kPane);
                return p != nullptr && !p->field("window").empty();
            },
            w, &why);
        // EXPECT is used because ASSERT cannot leave a function that returns a value. Callers
        // therefore look at w.empty() themselves before they touch w[0].
        EXPECT_TRUE(up) << why << "\n" << c->stderrText();
        return c;
    }

    // The package tool's answers (pattern, status) for the next clients.
    void packages(const std::string& lines) { cluster_.tree().writeFile("pkg-answers", lines); }

    // Moves the pointer to the middle of the widget and presses button 1 there, so the coordinates
    // must come from a dump taken while the widget was on screen. A failed ASSERT leaves only this
    // function, not the test that called it.
    void click(const ProbeWidget& w)
    {
        ASSERT_TRUE(qvtest::xdotool(display_, {"mousemove", std::to_string(w.cx()), std::to_string(w.cy()), "click", "1"}));
    }

    // Waits until the named widget is shown (realised and managed); its description.
    ProbeWidget shown(qvtest::XClient& c, const std::function<const ProbeWidget*(const Widgets&)>& find)
    {
        Widgets w;
        std::string why;
        // Polls until find() yields a widget that is managed, wider than one pixel and has a
        // window. Motif gadgets have no window of their own, so a class name ending in "Gadget" is
        // accepted instead.
        bool ok = c.waitForWidgets(
            [&](const Widgets& x) {
                const ProbeWidget* p = find(x);
                return p != nullptr && p->managed && p->width > 1 &&
                       (!p->field("window").empty() || endsWith(p->cls, "Gadget"));
            },
            &w, &why);
        EXPECT_TRUE(ok) << why;
        // find() runs once more on the final dump, and the widget is copied out because w ends
        // with this function. After a timeout the caller gets an empty ProbeWidget and the failure
        // is already recorded.
        const ProbeWidget* p = ok ? find(w) : nullptr;
        return p != nullptr ? *p : ProbeWidget();
    }

    // Opens the pane's pulldown and chooses the item ("File", "File_Exit").
    void choose(qvtest::XClient& c, const std::string& pane, const std::string& cascade, const std::string& item)
    {
        // The cascade button is looked up under "menubar." because the bare name is not enough to
        // tell it from other widgets. The item is waited for only after the click on the bar, so
        // that its place is read once the pulldown has been asked for.
        ProbeWidget bar = shown(c, [&](const Widgets& w) { return inPane(w, pane, "menubar." + cascade); });
        click(bar);
        ProbeWidget it = shown(c, [&](const Widgets& w) { return inPane(w, pane, item); });
        click(it);
    }

    // The shown widget of a dialog ("prompt_popup", "Text").
    ProbeWidget dialogPart(qvtest::XClient& c, const std::string& shell, const std::string& name)
    {
        // The managed test sits inside the search, so an unmanaged widget of the same name is
        // passed over and the search goes on to the one on screen. inPane() would stop at the
        // first name that fits.
        return shown(c, [&](const Widgets& w) -> const ProbeWidget* {
            for (const ProbeWidget& x : w)
                if (x.name.find("." + shell + ".") != std::string::npos && endsWith(x.name, "." + name) && x.managed)
                    return &x;
            return nullptr;
        });
    }

    bool paneHas(qvtest::XClient& c, const std::string& text, int times = 1)
    {
        std::string why;
        // The count runs over the whole pane text, and times is a minimum. A message that was
        // already there satisfies the wait at once, so a test that expects a repeat passes 2, or
        // an earlier count plus the number of new ones.
        bool ok = c.waitForWidgets(
            [&](const Widgets& w) {
                const ProbeWidget* p = qvtest::findWidget(w, kPane);
                return p != nullptr && count(p->field("text"), text) >= times;
            },
            nullptr, &why, 20000);
        EXPECT_TRUE(ok) << text << " (" << times << ")\n" << why << "\npane:\n" << c.paneText();
        return ok;
    }

    // Types into a prompt's text field after erasing what is there; the field's text.
    std::string typeInto(qvtest::XClient& c, const std::string& shell, const std::string& text, int erase)
    {
        // The pointer is moved onto the field but no button is pressed; the keys follow from
        // there.
        ProbeWidget field = dialogPart(c, shell, "Text");
        EXPECT_TRUE(qvtest::xdotool(display_, {"mousemove", std::to_string(field.cx()), std::to_string(field.cy())}));
        // End comes first so that the BackSpaces eat the old text from its tail wherever the
        // cursor stood. erase should be at least the length of the text the prompt offers: 2 for
        // "60", 1 for "0".
        std::vector<std::string> keys = {"key", "--delay", "20", "End"};
        for (int i = 0; i < erase; i++)
            keys.push_back("BackSpace");
        EXPECT_TRUE(qvtest::xdotool(display_, keys));
        // With no text and erase 0 nothing is changed, which lets a test simply read what the
        // prompt offers.
        if (!text.empty())
            EXPECT_TRUE(qvtest::xdotool(display_, {"type", "--delay", "20", text}));
        Widgets w;
        std::string why;
        // The result is read back from the widget and not taken from the argument, so characters
        // that the field refuses show up as missing: "3a0" comes back as "30".
        EXPECT_TRUE(c.dump(&w, &why)) << why;
        for (const ProbeWidget& x : w)
            if (x.name.find("." + shell + ".") != std::string::npos && endsWith(x.name, ".Text") && x.managed)
                return x.field("text");
        return std::string();
    }

    // The button is found by its widget name, which stays OK even where the label differs, as in
    // the exit dialog, where it reads "Yes".
    void pressOk(qvtest::XClient& c, const std::string& shell) { click(dialogPart(c, shell, "OK")); }

    // Takes a new picture of the whole display for each call, so x and y are screen coordinates.
    // The answer has the form "red,green,blue", such as "255,0,0".
    std::string pixel(int x, int y)
    {
        std::string png = cluster_.sub("shot-" + std::to_string(++shots_) + ".png");
        std::string why;
        EXPECT_TRUE(qvtest::screenshot(display_, png, &why)) << why;
        return qvtest::pixelAt(png, x, y);
    }

    // Declared before cluster_ and so destroyed after it, since members go in reverse order.
    qvtest::XDisplay display_;
    qvtest::LocalCluster cluster_{"xq-main"};
    std::string pkg_;
    // Raised before use, so the first picture is shot-1.png and no later one overwrites it.
    int shots_ = 0;
};

// Three clients run one after the other: one with the built-in table alone, one with a single
// resource from the command line, and one with a defaults file of its class.
TEST_F(XquorvMainWindowTest, BuiltInDefaultsGiveSizeTitlesColoursAndLabels)
{
    Widgets w;
    auto c = start({}, &w);
    ASSERT_FALSE(w.empty());
    // A reference into w, good only until the next start() fills w again; the checks that use it
    // all come before that.
    const ProbeWidget& shell = w[0];
    EXPECT_EQ(shell.width, 740);
    EXPECT_EQ(shell.height, 800);
    EXPECT_EQ(shell.field("title").compare(0, 8, "Quorvane"), 0) << shell.field("title");
    std::string info;
    // Asks the X server for the size as well, because the probe reports what the toolkit believes.
    // The newline in the expected text makes the number end there, so 7400 would not pass for 740.
    FILE* p = popen(("xwininfo -display " + display_.name() + " -id " + shell.field("window")).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr)
        info += buf;
    pclose(p);
    EXPECT_NE(info.find("Width: 740\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 800\n"), std::string::npos) << info;

    struct Pane {
        const char* name;
        const char* title;
        const char* colour;
    } panes[] = {{"job_status", "Jobs", "70,130,180"},
                 {"machine_status", "Machines", "95,158,160"},
                 {"message_area", "Messages", "30,144,255"}};
    for (const Pane& pane : panes) {
        SCOPED_TRACE(pane.name);
        const ProbeWidget* t = inPane(w, pane.name, "title");
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->field("label"), pane.title);
        // Two pixels in from the title's corner, so that the sample falls on the background and
        // not on a letter of the label.
        EXPECT_EQ(pixel(t->x + 2, t->y + 2), pane.colour);
        // The heading row is checked for the two list panes only. The name is wrapped in a string
        // so that the text is compared and not the pointer.
        if (std::string(pane.name) != "message_area") {
            const ProbeWidget* h = inPane(w, pane.name, "scrheadings");
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(h->height, 28);
        }
    }
    struct Label {
        const char* pane;
        const char* name;
        const char* label;
    } labels[] = {{"job_status", "Actions_Cancel", "Cancel"},
                  {"machine_status", "Admin_MoveSpool", "Move Spool ..."},
                  {"message_area", "Actions_Snapshot", "Snapshot Log..."},
                  {"job_status", "Refresh_Auto", "Set Auto Refresh..."}};
    // None of these menus has been opened. The first dump already lists their items, so labels can
    // be checked without a click.
    for (const Label& l : labels) {
        const ProbeWidget* x = inPane(w, l.pane, l.name);
        ASSERT_NE(x, nullptr) << l.name;
        EXPECT_EQ(x->field("label"), l.label) << l.name;
    }
    // The first client goes before the second starts, so that its window cannot be the one the
    // next screenshot shows.
    c.reset();

    // A user resource overrides the built-in colour.
    auto red = start({"-xrm", "*job_status*background: red"}, &w);
    const ProbeWidget* t = inPane(w, "job_status", "title");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(pixel(t->x + 2, t->y + 2), "255,0,0");
    red.reset();

    // An installed defaults file of the class replaces the whole built-in table: widgets
    // without a label resource there show their names.
    qvtest::XClient probe(cluster_.tree(), display_);
    // This client is built by hand and not through start(), because its directory must be known
    // before the launch: the file has to be in place when the toolkit looks for the defaults of
    // class Xquorv.
    std::string appdefaults = probe.dir() + "/../app-defaults/Xquorv";
    {
        FILE* f = fopen(appdefaults.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("*message_area*Actions_Clear.labelString: Wipe\n", f);
        fclose(f);
    }
    std::string why;
    ASSERT_TRUE(probe.start(cluster_.env(), {}, &why)) << why;
    // Waiting for the widget to exist is enough here, since only labels and the width are read and
    // no pixels.
    ASSERT_TRUE(probe.waitForWidgets([](const Widgets& x) { return qvtest::findWidget(x, kPane) != nullptr; }, &w, &why))
        << why;
    EXPECT_EQ(inPane(w, "job_status", "title")->field("label"), "title");
    EXPECT_EQ(inPane(w, "job_status", "Actions_Cancel")->field("label"), "Actions_Cancel");
    EXPECT_EQ(inPane(w, "message_area", "Actions_Clear")->field("label"), "Wipe");
    // The built-in width has gone with the rest of the table. The new one follows from the
    // contents, so no exact value is expected.
    EXPECT_NE(w[0].width, 740);
}

// One row per configuration: the widgets that must exist (sensitive or not) and must not.
TEST_F(XquorvMainWindowTest, MenusFollowTheGatesOfEachConfiguration)
{
    // Admin file stanzas for a local cluster c1 and a remote one c2. The row that uses them passes
    // -XCluster c2 and expects the title to start with "c1->c2: ".
    const std::string clusters =
        "c1: type = cluster\n  local = true\n\nc2: type = cluster\n  local = false\n";
    // One client run: the configuration, admin stanzas, arguments and package answers it starts
    // with, then what its widget tree must show.
    struct Case {
        const char* what;
        std::string localConfig;
        std::string adminExtra;
        std::vector<std::string> args;
        // Lines of a package pattern and a status. The rows that expect the reservation items to
        // be usable answer with status 0.
        std::string packages;
        bool asTestUser;
        const char* program;
        std::vector<std::string> absent;        // "pane:name"
        std::vector<std::string> sensitive;
        std::vector<std::string> insensitive;
        // Left empty where the row does not check the title.
        std::string titlePrefix;
    } cases[] = {
        {"QV_DEFAULT, no packages, one cluster, root",
         "",
         "",
         {},
         "",
         false,
         "xquorv",
         {"job_status:Admin_Preempt", "job_status:Admin_Unpreempt", "job_status:Admin_NoPreempt",
          "job_status:Admin_AllowPreempt", "job_status:Admin_MoveJob", "machine_status:Actions_Cluster_Status",
          "machine_status:Actions_Cluster_Config", "machine_status:Admin_ConfigTasks", "message_area:Debug1"},
         {"job_status:menubar.Admin", "machine_status:menubar.Admin", "job_status:Actions_Cancel"},
         {"job_status:File_Reservations", "job_status:Actions_Checkpoint", "machine_status:File_Reservations",
          "job_status:menubar.userJob", "machine_status:menubar.userMachine"},
         "Quorvane"},
        {"BACKFILL", "SCHEDULER_TYPE = BACKFILL\n", "", {}, "", false, "xquorv", {},
         {"job_status:Admin_Preempt_Suspend", "job_status:Admin_Preempt_Vacate", "job_status:Admin_Preempt_Remove",
          "job_status:Admin_Preempt_SysHold", "job_status:Admin_Preempt_UserHold", "job_status:Admin_Unpreempt",
          "job_status:Admin_NoPreempt", "job_status:Admin_AllowPreempt"},
         {}, ""},
        {"GANG", "SCHEDULER_TYPE = GANG\n", "", {}, "", false, "xquorv", {"job_status:Admin_Preempt_Suspend"},
         {"job_status:Admin_Preempt", "job_status:Admin_Unpreempt"}, {}, ""},
        {"API", "SCHEDULER_TYPE = API\n", "", {}, "", false, "xquorv", {"job_status:Admin_Preempt_Suspend"},
         {"job_status:Admin_Preempt", "job_status:Admin_NoPreempt"}, {}, ""},
        {"qvtest", "", "", {}, "", true, "xquorv", {}, {}, {"job_status:menubar.Admin", "machine_status:menubar.Admin"},
         ""},
        {"user menu", "", "", {"-xrm", "*userJobPulldown: True", "-xrm", "*userJob_Option3: True"}, "", false,
         "xquorv", {}, {"job_status:menubar.userJob", "job_status:userJob_Option3"},
         {"job_status:userJob_Option1", "job_status:userJob_Option2", "job_status:userJob_Option4",
          "job_status:userJob_Option10"},
         ""},
        {"packages installed", "", "", {"-debug"}, std::string(XQ_JAVA) + " 0\nQuorv.tguides 0\n", false, "xquorv",
         {}, {"job_status:File_Reservations", "job_status:Actions_Checkpoint", "machine_status:Admin_ConfigTasks",
              "message_area:Debug1_Restart", "message_area:Debug2_D_GUI_DEBUG"},
         {}, ""},
        {"multicluster for another cluster", "", clusters, {"-XCluster", "c2"}, std::string(XQ_JAVA) + " 0\n", false,
         "xquorv", {}, {"job_status:Admin_Set_SysHold", "machine_status:Actions_Cluster_Status",
                        "machine_status:Actions_Cluster_Config"},
         {"job_status:Admin_MoveJob", "job_status:File_Reservations", "job_status:Actions_Bind",
          "job_status:Admin_Favor_User", "machine_status:Actions_Find_Central_Manager"},
         "c1->c2: Quorvane"},
        {"second build", "", "", {}, std::string(XQ_JAVA) + " 0\n", false, "xquorv_so",
         {"job_status:File_Reservations", "job_status:menubar.Admin", "job_status:Actions_Priority",
          "job_status:Actions_Modify", "machine_status:menubar.Actions", "machine_status:menubar.Admin",
          "machine_status:Help_Actions", "message_area:File_Reservations"},
         {"job_status:Actions_Cancel", "job_status:Actions_Deselect_All", "job_status:Help_Actions"}, {}, ""},
    };
    // Kept so that each row starts from the same admin file; without it the cluster stanzas of one
    // row would still be there in the next.
    std::string admin = qvtest::readFile(cluster_.sub("etc/admin"));
    std::string why;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Leaves out just this row when there is no test user to run as; the others still count.
        if (k.asTestUser && !qvtest::needTestUser().empty())
            continue;
        // The daemons keep running while the file is rewritten, so their present ports are passed
        // back in. Writing it for each row also drops the SCHEDULER_TYPE of the row before.
        ASSERT_TRUE(cluster_.writeConfig(cluster_.streamPort(), cluster_.statusPort(), cluster_.cmPort(), k.localConfig,
                                         &why))
            << why;
        cluster_.tree().writeFile("etc/admin", admin + k.adminExtra);
        // Written even when the row has no answers, to clear those of the row before.
        packages(k.packages);
        Widgets w;
        auto c = start(k.args, &w, {}, k.asTestUser, k.program);
        // start() has already recorded the failure, and the checks below would read w[0] of an
        // empty list.
        if (w.empty())
            continue;
        // Cuts at the first colon: "job_status:menubar.Admin" becomes the pane "job_status" and
        // the name "menubar.Admin".
        auto split = [](const std::string& s) { return std::make_pair(s.substr(0, s.find(':')), s.substr(s.find(':') + 1)); };
        for (const std::string& a : k.absent) {
            auto pn = split(a);
            EXPECT_EQ(inPane(w, pn.first, pn.second), nullptr) << a;
        }
        for (const std::string& s : k.sensitive) {
            auto pn = split(s);
            const ProbeWidget* x = inPane(w, pn.first, pn.second);
            // A missing widget ends the whole test and not just its row, as x is read on the next
            // line.
            ASSERT_NE(x, nullptr) << s;
            EXPECT_TRUE(x->sensitive) << s;
        }
        for (const std::string& s : k.insensitive) {
            auto pn = split(s);
            const ProbeWidget* x = inPane(w, pn.first, pn.second);
            ASSERT_NE(x, nullptr) << s;
            EXPECT_FALSE(x->sensitive) << s;
        }
        if (!k.titlePrefix.empty())
            EXPECT_EQ(w[0].field("title").compare(0, k.titlePrefix.size(), k.titlePrefix), 0) << w[0].field("title");
        // Turned into a string so that the comparisons below look at the characters and not at
        // addresses.
        std::string what = k.what;
        if (what == "BACKFILL") {
            const ProbeWidget* p = inPane(w, "job_status", "Admin_Preempt");
            ASSERT_NE(p, nullptr);
            // Under BACKFILL the entry opens a submenu with the Admin_Preempt_ items, hence a
            // cascade button. Under GANG and API the submenu is absent and the same name belongs
            // to a plain push button.
            EXPECT_EQ(p->cls, "XmCascadeButton");
            EXPECT_EQ(inPane(w, "job_status", "Admin_Unpreempt")->field("label"), "Resume Preempted Job");
        }
        if (what == "GANG" || what == "API")
            EXPECT_EQ(inPane(w, "job_status", "Admin_Preempt")->cls, "XmPushButton");
        // All ten options exist and show their own names as labels, but only number 3 was switched
        // on by a resource. Names are matched to their end, so userJob_Option1 is not confused
        // with userJob_Option10.
        if (what == "user menu") {
            for (int i = 1; i <= 10; i++) {
                std::string n = "userJob_Option" + std::to_string(i);
                const ProbeWidget* x = inPane(w, "job_status", n);
                ASSERT_NE(x, nullptr) << n;
                EXPECT_EQ(x->field("label"), n);
                EXPECT_EQ(x->sensitive, i == 3) << n;
            }
        }
        // Collects the Actions items of the job pane in dump order, cut down to the part after the
        // last dot, and compares the list as a whole. That way an extra item, a lost one or a
        // changed order fails, and so does a missing separator.
        if (what == "second build") {
            std::vector<std::string> items;
            for (const ProbeWidget& x : w)
                if (x.name.find(".job_status.") != std::string::npos &&
                    x.name.find("._pulldown.Actions_") != std::string::npos)
                    items.push_back(x.name.substr(x.name.rfind('.') + 1));
            EXPECT_EQ(items, (std::vector<std::string>{"Actions_Cancel", "Actions_ExStatus", "Actions_Details",
                                                        "Actions_ExDetails", "Actions_Status", "Actions_ResUse",
                                                        "Actions_MVJob", "Actions_Sep", "Actions_Select_All",
                                                        "Actions_Deselect_All"}));
        }
    }
    cluster_.tree().writeFile("etc/admin", admin);
}

TEST_F(XquorvMainWindowTest, ExitAsksAndTheRefreshPromptsSetTheTimers)
{
    Widgets w;
    // The Debug menus used further down exist only with -debug.
    auto c = start({"-debug"}, &w);
    ASSERT_FALSE(w.empty());

    // Exit: No keeps the client, Yes ends it with 0 (below, after the timers).
    choose(*c, "job_status", "File", "File_Exit");
    ProbeWidget yes = dialogPart(*c, "exit_popup", "OK");
    EXPECT_EQ(yes.field("label"), "Yes");
    EXPECT_EQ(dialogPart(*c, "exit_popup", "Cancel").field("label"), "No");
    EXPECT_EQ(dialogPart(*c, "exit_popup", "Message").field("label"), "Exit xquorv.  Are you sure?");
    // The earlier dump was taken before the dialog came up, so a new one is needed to find its
    // shell.
    ASSERT_TRUE(c->dump(&w));
    const ProbeWidget* shell = qvtest::findWidget(w, "exit_popup");
    ASSERT_NE(shell, nullptr);
    EXPECT_EQ(shell->field("title"), "Exit");
    click(dialogPart(*c, "exit_popup", "Cancel"));
    // Gives a client that wrongly took No for Yes the time to end before running() is asked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(c->process().running());

    // The job prompt keeps digits only and raises short intervals to the minimum.
    choose(*c, "job_status", "Refresh", "Refresh_Auto");
    ASSERT_TRUE(c->dump(&w));
    ASSERT_NE(qvtest::findWidget(w, "prompt_popup"), nullptr);
    // The shell has the same name for both lists' prompts, so the title is what shows that this
    // one belongs to the jobs.
    EXPECT_EQ(qvtest::findWidget(w, "prompt_popup")->field("title"), "Set Auto Refresh: Jobs");
    // One BackSpace removes the "0" on offer. The letter is refused, which leaves 30, and that is
    // below the minimum, so 60 is what takes effect.
    EXPECT_EQ(typeInto(*c, "prompt_popup", "3a0", 1), "30");
    pressOk(*c, "prompt_popup");
    paneHas(*c, "Automatic refresh is set to the minimum timeout value, 60 seconds.\n");
    paneHas(*c, "Setting Job Status timeout to 60 seconds\n");

    // 0 cancels, and the next prompt offers 0.
    choose(*c, "job_status", "Refresh", "Refresh_Auto");
    // The prompt now offers the 60 set above, so two characters have to go.
    EXPECT_EQ(typeInto(*c, "prompt_popup", "0", 2), "0");
    pressOk(*c, "prompt_popup");
    paneHas(*c, "Cancelling Automatic Job Status Refresh\n");
    choose(*c, "job_status", "Refresh", "Refresh_Auto");
    EXPECT_EQ(typeInto(*c, "prompt_popup", "", 0), "0");
    click(dialogPart(*c, "prompt_popup", "Cancel"));

    choose(*c, "machine_status", "Refresh", "Refresh_Auto");
    // The machine list keeps its own interval: one BackSpace is enough because this prompt still
    // offers a single digit although the jobs were set to 60 before. The 5 is then raised to 60.
    EXPECT_EQ(typeInto(*c, "prompt_popup", "5", 1), "5");
    pressOk(*c, "prompt_popup");
    paneHas(*c, "Setting Host Status timeout to 60 seconds\n");

    // With D_GUI_DEBUG short intervals are kept, and the timer refreshes the list again and again.
    choose(*c, "message_area", "Debug2", "Debug2_D_GUI_DEBUG");
    paneHas(*c, "Setting debug flag\n");
    // Each refresh of the empty queue leaves its trace under D_FULLDEBUG.
    choose(*c, "message_area", "Debug2", "Debug2_D_FULLDEBUG");
    // Both flags log the same words, so the second choice shows only as a second occurrence.
    paneHas(*c, "Setting debug flag\n", 2);
    choose(*c, "job_status", "Refresh", "Refresh_Auto");
    // The job timer was cancelled above, so a single character is erased. The same 30 that was
    // raised to 60 before is now kept.
    EXPECT_EQ(typeInto(*c, "prompt_popup", "30", 1), "30");
    pressOk(*c, "prompt_popup");
    paneHas(*c, "Setting Job Status timeout to 30 seconds\n");
    choose(*c, "job_status", "Refresh", "Refresh_Auto");
    EXPECT_EQ(typeInto(*c, "prompt_popup", "1", 2), "1");
    pressOk(*c, "prompt_popup");
    paneHas(*c, "Setting Job Status timeout to 1 seconds\n");
    // Counted after the new timeout is confirmed. With 3 traces in the pane by then, the wait ends
    // at 5; asking for two more shows that the timer fires again after its first run.
    int before = count(c->paneText(), kEmptyQueue);
    paneHas(*c, kEmptyQueue, before + 2);
    // Choosing the item a second time switches the flag off. "Unsetting" has a small s inside, so
    // this message never counts as one more "Setting debug flag".
    choose(*c, "message_area", "Debug2", "Debug2_D_GUI_DEBUG");
    paneHas(*c, "Unsetting debug flag\n");

    // Leaves through the File menu of another pane this time; it brings up the same dialog.
    choose(*c, "message_area", "File", "File_Exit");
    click(dialogPart(*c, "exit_popup", "OK"));
    ASSERT_TRUE(c->process().wait(std::chrono::seconds(20))) << c->process().describe();
    // Checked apart from the exit code, because the code means something only if the process ended
    // by itself and not by a signal.
    EXPECT_TRUE(c->process().exited());
    EXPECT_EQ(c->process().exitCode(), 0);

    // -job_refresh arms the job timer at start.
    auto d = start({"-job_refresh", "120"}, &w);
    // 120 lies above the minimum of 60 and is taken as it is, with no prompt involved.
    paneHas(*d, "Setting Job Status timeout to 120 seconds\n");
}

TEST_F(XquorvMainWindowTest, MessagesPaneLogsSnapshotsAndClears)
{
    Widgets w;
    auto c = start({}, &w);
    ASSERT_FALSE(w.empty());
    // The file name the prompt offers by default; the test accepts it with OK and types nothing.
    std::string log = c->dir() + "/xquorv.log";
    choose(*c, "message_area", "Actions", "Actions_File");
    ASSERT_TRUE(c->dump(&w));
    ASSERT_NE(qvtest::findWidget(w, "prompt_popup"), nullptr);
    EXPECT_EQ(qvtest::findWidget(w, "prompt_popup")->field("title"), "Start Logging to File");
    pressOk(*c, "prompt_popup");
    paneHas(*c, "Logging started to " + log + "\n");
    // While logging is on, the same item brings up no prompt but a refusal.
    choose(*c, "message_area", "Actions", "Actions_File");
    paneHas(*c, "2539-008 Logging has already been started to file " + log + ".\n");
    // The refusal must be in the file as well as in the pane, which shows that the log was still
    // being written after the second attempt.
    EXPECT_NE(qvtest::readFile(log).find("2539-008"), std::string::npos);
    choose(*c, "message_area", "Actions", "Actions_End");
    paneHas(*c, "Message logging to " + log + " has stopped.\n");

    choose(*c, "message_area", "Actions", "Actions_Snapshot");
    pressOk(*c, "prompt_popup");
    std::string snap = c->dir() + "/xquorv.snapshot";
    std::string pane;
    // Up to 100 rounds of 100 ms, so about 10 seconds, for the file to get content.
    for (int i = 0; i < 100 && qvtest::readFile(snap).empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Read after the snapshot was written. The two are equal only if nothing is added to the pane
    // in between, so the snapshot itself must not log a message.
    pane = c->paneText();
    EXPECT_FALSE(pane.empty());
    EXPECT_EQ(qvtest::readFile(snap), pane);

    choose(*c, "message_area", "Actions", "Actions_Clear");
    std::string why;
    // The text has to become exactly empty, so clearing must not leave a message of its own
    // behind.
    EXPECT_TRUE(c->waitForWidgets(
        [](const Widgets& x) {
            const ProbeWidget* p = qvtest::findWidget(x, kPane);
            return p != nullptr && p->field("text").empty();
        },
        nullptr, &why))
        << why;
}

TEST_F(XquorvMainWindowTest, RestartReplacesTheClientWithADebugOne)
{
    Widgets w;
    // Put at the front of the client's PATH below, so that a program it starts by name is taken
    // from the directory of the built binaries first.
    std::string bin = QV_TEST_BIN_DIR;
    auto c = start({"-debug"}, &w, {{"PATH", bin + ":/usr/bin:/bin"}});
    ASSERT_FALSE(w.empty());
    // The successor opens the same widgets, so the process id reported with the shell is what
    // tells the two clients apart.
    std::string firstPid = w[0].field("pid");
    ASSERT_FALSE(firstPid.empty());

    // An empty Query Host entry clears the override and refreshes the job list.
    choose(*c, "message_area", "Debug2", "Debug2_D_FULLDEBUG");
    paneHas(*c, "Setting debug flag\n");
    // The flag set just before makes each refresh of the empty queue leave a trace; one more than
    // this count shows that the empty entry led to a refresh.
    int before = count(c->paneText(), kEmptyQueue);
    choose(*c, "message_area", "Debug1", "Debug1_Query_Host");
    // Forty BackSpaces clear any host name of up to that length; those left over find an empty
    // field.
    typeInto(*c, "prompt_popup", "", 40);
    pressOk(*c, "prompt_popup");
    paneHas(*c, kEmptyQueue, before + 1);

    // Has to be said before the restart, since from then on the dumps come from a process that
    // this object did not start.
    c->allowSuccessor();
    choose(*c, "message_area", "Debug1", "Debug1_Restart");
    ASSERT_TRUE(c->process().wait(std::chrono::seconds(20))) << c->process().describe();
    EXPECT_TRUE(c->process().exited());
    EXPECT_EQ(c->process().exitCode(), 0);
    std::string why;
    // Takes four things: another process id, the pane, a window on it, and the Debug1 menu. The
    // last one shows that the new client runs in debug mode, as the menu is absent otherwise.
    ASSERT_TRUE(c->waitForWidgets(
        [&](const Widgets& x) {
            const ProbeWidget* p = qvtest::findWidget(x, kPane);
            return !x.empty() && x[0].field("pid") != firstPid && p != nullptr && !p->field("window").empty() &&
                   inPane(x, "message_area", "Debug1_Restart") != nullptr;
        },
        &w, &why, 30000))
        << why;
    pid_t successor = static_cast<pid_t>(std::stol(w[0].field("pid")));
    // One top-level window means that the old client's has gone and not just been covered.
    EXPECT_EQ(qvtest::topLevelClasses(display_).size(), 1u);
    // The test holds only the process id of the successor, so it ends it by hand. Signal 0 sends
    // nothing and merely asks whether the process still exists; the loop gives it about 10 seconds
    // before the fixture takes the display away.
    kill(successor, SIGTERM);
    for (int i = 0; i < 100 && kill(successor, 0) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TEST_F(XquorvMainWindowTest, ReservationsStartTheJavaProgramFoundAtStart)
{
    // Without this answer the menu item is insensitive and could not be chosen.
    packages(std::string(XQ_JAVA) + " 0\n");
    // An empty directory as the whole PATH, so that the search for java finds nothing.
    std::string nojava = cluster_.tree().mkdir("nojava", 0755);
    Widgets w;
    {
        auto c = start({}, &w, {{"PATH", nojava}});
        ASSERT_FALSE(w.empty());
        choose(*c, "job_status", "File", "File_Reservations");
        paneHas(*c, "Cannot start Reservations window because java was not found.\n");
    }
    std::string fake = cluster_.tree().mkdir("fakejava", 0755);
    std::string out = cluster_.sub("java.out");
    cluster_.tree().writeFile("fakejava/java", "#!/bin/sh\necho \"$*\" > " + out + ".tmp\necho \"CLASSPATH=$CLASSPATH\" >> " +
                                                   out + ".tmp\n/bin/mv " + out + ".tmp " + out + "\n");
    // The script must be executable before the client starts, as java is looked for at that point
    // and not when the menu item is chosen.
    chmod((fake + "/java").c_str(), 0755);
    // CLASSPATH is given here so that the compared output does not depend on the environment the
    // tests run in.
    auto c = start({}, &w, {{"PATH", fake}, {"CLASSPATH", ""}});
    ASSERT_FALSE(w.empty());
    choose(*c, "job_status", "File", "File_Reservations");
    paneHas(*c, "Starting Reservations Window.\n");
    for (int i = 0; i < 100 && qvtest::readFile(out).empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The whole file is compared, so an extra argument or a further CLASSPATH entry fails too.
    EXPECT_EQ(qvtest::readFile(out),
              std::string("qvres.QVRes 0\nCLASSPATH=") + QV_TEST_TREE "/opt/brennixqv/Quorv/full/lib/qvres.jar\n");
}

}  // namespace
