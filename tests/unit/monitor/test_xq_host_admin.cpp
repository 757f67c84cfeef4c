// The Machines pane's Admin entries, the sort windows and the launch dialog, against a real
// central manager (and startds where the classes matter) on loopback (the fixture in
// qvtest/xq_admin_fixture.h). The client code runs in this process under its own Xvfb.
#include <gtest/gtest.h>
#include <X11/IntrinsicP.h>
#include <Xm/MessageB.h>
#include <Xm/SelectioB.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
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
#include "qvtest/xq_capture.h"
#include "qvtest/xq_admin_fixture.h"
#include "qvtest/xq_runner.h"
#include "qvtest/xq_test_shell.h"
#include "xq_callbacks.h"
#include "xq_host_admin.h"
#include "xq_jobs.h"
#include "xq_machines.h"
#include "xq_menus.h"
#include "xq_run.h"
#include "xq_tk.h"
#include "xquorv.h"

namespace {

using qvtest::Capture;
using namespace qvtest::xq_admin;

// Each control code's question and the argv of its qvctl per selected machine; no selection;
// reConfig without a selection rereads the configuration (a machine added since shows up at
// the refresh); a non-administrator is refused once; the capture text is one word.
TEST_F(HostAdmin, ControlCodesAskThenRunQvctlPerMachine)
{
    // One row per control code. The same rows serve a run with one machine and a run with two, so
    // a new code needs a single row here.
    struct Case {
        // Handed to HostControl as the callback's client data, cast through long so that the
        // integer has pointer width.
        int code;
        // Compared for equality with the dialog's message, so the trailing space is part of the
        // expected text.
        const char* question;
        // The tail of the argv, after "qvctl -h <machine>". Code 16 on node1 therefore expects
        // qvctl -h node1 drain schedd, while code 70 names no daemon and expects qvctl -h node1
        // drain.
        Words words;
    } cases[] = {
        {16, "DRAIN Quorvane Schedd on the selected machines. Are you sure? ", {"drain", "schedd"}},
        {18, "RESUME Schedd on the selected machines. Are you sure? ", {"resume", "schedd"}},
        {17, "DRAIN Quorvane Startd on the selected machines. Are you sure? ", {"drain", "startd"}},
        {19, "RESUME Startd on the selected machines. Are you sure? ", {"resume", "startd"}},
        {70, "DRAIN Quorvane on the selected machines. Are you sure? ", {"drain"}},
        {82, "RESUME Execution on the selected machines. Are you sure? ", {"resume"}},
        {76, "STOP Quorvane on the selected machines. Are you sure? ", {"stop"}},
        {119, "START Quorvane DRAINED on the selected machines. Are you sure? ", {"start", "drained"}},
        {75, "RECYCLE Quorvane on the selected machines. Are you sure? ", {"recycle"}},
        {72, "FLUSH Quorvane on the selected machines. Are you sure? ", {"flush"}},
        {85, "SUSPEND All Jobs on the selected machines. Are you sure? ", {"suspend"}},
        {74, "RECONFIG Quorvane on the selected machines. Are you sure? ", {"reconfig"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // The second selection lists node2 before node1, so the expected runs are not in sorted
        // order as they are built.
        for (const std::vector<std::string>& machines : {std::vector<std::string>{"node1"}, {"node2", "node1"}}) {
            select(machines);
            HostControl(nullptr, reinterpret_cast<XtPointer>(static_cast<long>(c.code)));
            Widget q = dialog("verify");
            ASSERT_NE(q, nullptr);
            EXPECT_EQ(message_of(q), c.question);
            // Nothing may be running while the question is still open. The commands must start
            // from the Yes answer and not from HostControl itself.
            EXPECT_EQ(tkRunningCommands(), 0);
            answer_yes(q);
            std::vector<Words> want;
            for (const std::string& m : machines) {
                Words w = {"qvctl", "-h", m};
                w.insert(w.end(), c.words.begin(), c.words.end());
                want.push_back(w);
            }
            // The list from taken() is compared element by element, so the expectation is put in
            // sorted order first: a selection of node2, node1 becomes the node1 run followed by
            // the node2 run.
            std::sort(want.begin(), want.end());
            EXPECT_EQ(taken(), want);
        }
    }

    Capture cap;
    // A count of zero is what stands for an empty selection. The index array left by the last
    // select() does not need clearing.
    cmd_N_SelectedItems = 0;
    HostControl(nullptr, reinterpret_cast<XtPointer>(16L));
    EXPECT_NE(cap.text().find("2539-025 No host is selected.\n"), std::string::npos) << cap.text();
    EXPECT_TRUE(taken().empty());

    // reConfig without a selection: no question, one local qvctl, the file read again.
    writeAdmin("node3:     type = machine\n           address = " + addr(3) + "\n");
    // The admin file already names node3 but the client has not read it again. This check makes
    // sure that the line found further down is a result of the reConfig.
    EXPECT_EQ(line_of("node3"), "");
    // Code 74 with a selection asks first and runs qvctl -h <machine> reconfig, as the table above
    // has it. With no selection it must skip the question and leave out -h.
    HostControl(nullptr, reinterpret_cast<XtPointer>(74L));
    EXPECT_EQ(dialog("verify"), nullptr);
    EXPECT_EQ(taken(), (std::vector<Words>{{"qvctl", "reconfig"}}));
    // The new line appears with a refresh and not on return from HostControl, so the condition is
    // polled.
    EXPECT_TRUE(pump([&] { return !line_of("node3").empty(); }));
    // This test starts no startd for node3, so the machine can be listed but not up.
    EXPECT_NE(line_of("node3").find("Down"), std::string::npos) << line_of("node3");

    // Capture: the prompt's text is one word after "capture".
    select({"node1", "node2"});
    // One prompt serves both machines. The answer holds spaces and single quotes, which a shell
    // would split or strip if the client did not quote the text; it must arrive as the fifth word
    // of each argv.
    HostCapture();
    answer_prompt("end of 'week' 52");
    EXPECT_EQ(taken(), (std::vector<Words>{{"qvctl", "-h", "node1", "capture", "end of 'week' 52"},
                                           {"qvctl", "-h", "node2", "capture", "end of 'week' 52"}}));
    cmd_N_SelectedItems = 0;
    HostCapture();
    EXPECT_NE(cap.text().find("2539-036 No host selected for Capture\n"), std::string::npos) << cap.text();

    // Without the prompt resource no question; a non-administrator is refused once.
    app_data.prompt = False;
    // Two machines are selected on purpose: a refusal printed once per machine would then show up
    // twice and fail the search for a second copy below.
    select({"node1", "node2"});
    Is_Gyrfal_Administrator = 0;
    cap.text().clear();
    HostControl(nullptr, reinterpret_cast<XtPointer>(16L));
    EXPECT_EQ(dialog("verify"), nullptr);
    EXPECT_TRUE(taken().empty());
    std::string refused = "2539-059 Only the Quorvane administrator may issue Quorvane control commands\n";
    size_t at = cap.text().find(refused);
    EXPECT_NE(at, std::string::npos) << cap.text();
    // Searching again from one character past the first match finds any repeat of the message;
    // npos means that it was printed exactly once.
    EXPECT_EQ(cap.text().find(refused, at + 1), std::string::npos) << cap.text();
    Is_Gyrfal_Administrator = 1;
}

// Start runs the master program on the local machine, through QV_RSH_COMMAND elsewhere;
// without MASTER 2539-060; Start All and Stop All always ask.
TEST_F(HostAdmin, StartStopAndAll)
{
    // node1 is this process's machine (QUORV_HOSTNAME), node2 another one.
    ASSERT_STREQ(qv_local_hostname(), "node1");
    // The remote shell's log is compared with this path below, so the configuration must name the
    // fake master before anything is started.
    ASSERT_EQ(config_info.master_program, fakes_ + "/Quorv_master");
    Capture cap;
    // Turns off the question for the single-machine starts, so HostControl runs the command
    // directly. It stays off for the rest of the test, which is what gives the Start All and Stop
    // All checks their meaning.
    app_data.prompt = False;
    select({"node2"});
    HostControl(nullptr, reinterpret_cast<XtPointer>(69L));
    EXPECT_EQ(taken(), (std::vector<Words>{{"Quorv_master"}}));   // run by qvrsh for node2
    // The log holds the remote shell's own arguments: the host, -n, then the full path of the
    // master program.
    EXPECT_EQ(qvtest::readFile(rshLog_), "node2 -n " + fakes_ + "/Quorv_master\n");
    EXPECT_NE(cap.text().find("Restarting Quorvane on node2\n"), std::string::npos) << cap.text();

    select({"node1"});
    HostControl(nullptr, reinterpret_cast<XtPointer>(69L));
    EXPECT_EQ(taken(), (std::vector<Words>{{"Quorv_master"}}));
    // This log is not emptied between the two starts. Finding the same single line as before shows
    // that the start on node1 added nothing to it.
    EXPECT_EQ(qvtest::readFile(rshLog_), "node2 -n " + fakes_ + "/Quorv_master\n");   // not through qvrsh
    EXPECT_NE(cap.text().find("Restarting Quorvane on node1\n"), std::string::npos) << cap.text();

    // Loads a configuration without the master program's entry. The macro is needed because a
    // fatal assertion inside a helper returns from the helper only, and the test would otherwise
    // carry on with the old settings.
    ASSERT_NO_FATAL_FAILURE(configure(false));
    select({"node1"});
    HostControl(nullptr, reinterpret_cast<XtPointer>(69L));
    EXPECT_TRUE(taken().empty());
    EXPECT_NE(cap.text().find("2539-060 Can not find name of executable for Quorv_master in config file.\n"),
              std::string::npos)
        << cap.text();
    // Start All and Stop All have to work with nothing selected.
    cmd_N_SelectedItems = 0;

    // Both entries share the Xt callback signature, so one loop can drive them. The expected
    // command is qvctl -g with one word, not the master program, which is why the missing master
    // entry does not get in the way.
    struct All {
        void (*entry)(Widget, XtPointer, XtPointer);
        const char* question;
        const char* word;
        const char* said;
    } all[] = {{HostStartAll, "Start ALL machines. Are you sure?", "start", "Restarting Quorvane on all Machines.\n"},
               {HostStopAll, "Stop ALL machines. Are you sure?", "stop", "Stopping Quorvane on all Machines.\n"}};
    for (const All& a : all) {
        a.entry(nullptr, nullptr, nullptr);
        // The prompt resource is still False here, so a dialog at this point proves that these two
        // entries ask regardless of it.
        Widget q = dialog("verify");
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(message_of(q), a.question);
        EXPECT_TRUE(taken().empty());
        answer_yes(q);
        EXPECT_EQ(taken(), (std::vector<Words>{{"qvctl", "-g", a.word}}));
        EXPECT_NE(cap.text().find(a.said), std::string::npos) << cap.text();
    }
}

// Drain and Resume by class over the classes the two startds report.
TEST_F(HostAdmin, DrainAndResumeByClass)
{
    ASSERT_TRUE(startStartd(node1_, "node1")) << logs();
    ASSERT_TRUE(startStartd(node2_, "node2")) << logs();
    // The classes offered below come from what the startds report, and those reports arrive some
    // time after the daemons start. Each poll asks for a fresh machine list until both are up;
    // opening the class box earlier could find no classes.
    ASSERT_TRUE(pump([&] {
        HostRefresh();
        return startd_up("node1") && startd_up("node2");
    }));
    Capture cap;
    select({"node1", "node2"});
    // Code 115 opens the drain box and code 116, used further down, is the resume side.
    HostControlClass(nullptr, reinterpret_cast<XtPointer>(115L));
    Widget box = dialog("class_drain");
    ASSERT_NE(box, nullptr) << cap.text();
    // The list joins the classes of both machines. node2 on its own gives long and huge, as the
    // end of this test shows, so short comes from node1.
    EXPECT_EQ(list_items(box), (std::vector<std::string>{"short", "long", "huge"}));
    Widget text = XtNameToWidget(box, "Text_Append");
    ASSERT_NE(text, nullptr);
    select_box(box, XmNapplyCallback, "long");
    // Applying the same class again must leave the collected text as it was. The argv checked
    // below contains long once.
    select_box(box, XmNapplyCallback, "long");
    EXPECT_NE(cap.text().find("The selected class long is already in the list.  The selection is ignored.\n"),
              std::string::npos)
        << cap.text();
    // This entry is not in the list and contains a space. It is accepted as typed and reaches
    // qvctl as the two words my and class, because the collected text is a list separated by
    // blanks.
    select_box(box, XmNapplyCallback, "my class");
    // OK with an empty selection adds nothing and sends what Apply has collected: long, then my
    // class.
    select_box(box, XmNokCallback, "");
    EXPECT_EQ(taken(), (std::vector<Words>{{"qvctl", "-h", "node1", "drain", "startd", "long", "my", "class"},
                                           {"qvctl", "-h", "node2", "drain", "startd", "long", "my", "class"}}));
    // This button ignores the collected names and sends the single word allclasses to each
    // selected machine.
    XtCallCallbacks(XtNameToWidget(box, "all_classes"), XmNactivateCallback, nullptr);
    EXPECT_EQ(taken(), (std::vector<Words>{{"qvctl", "-h", "node1", "drain", "startd", "allclasses"},
                                           {"qvctl", "-h", "node2", "drain", "startd", "allclasses"}}));

    // The drains above were recorded and not carried out, so no class is drained and the resume
    // side has nothing to offer. It shows a message instead of a list box.
    HostControlClass(nullptr, reinterpret_cast<XtPointer>(116L));
    Widget info = dialog("class_select");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(message_of(info), "There are no drained or draining classes for the selected machines.");
    XtUnmanageChild(info);

    // A machine the central manager does not know: its failure, the other still asked.
    writeAdmin("node3:     type = machine\n           address = " + addr(3) + "\n");
    ASSERT_NO_FATAL_FAILURE(configure(true));
    HostRefresh();
    // The unknown machine comes first, so a loop that gave up at the first failure would never
    // reach node2 and the box below would not open.
    select({"node3", "node2"});
    HostControlClass(nullptr, reinterpret_cast<XtPointer>(115L));
    EXPECT_NE(cap.text().find("2539-063 Could not get class information for node3.\n"), std::string::npos)
        << cap.text();
    box = dialog("class_drain");
    ASSERT_NE(box, nullptr);
    // Only node2's classes remain. The failed machine adds nothing, and short is gone because
    // node1 is not selected.
    EXPECT_EQ(list_items(box), (std::vector<std::string>{"long", "huge"}));
}

// Move Spool needs exactly one machine; the directory prompt, the question, one word each.
TEST_F(HostAdmin, MoveSpoolAsksForTheDirectoryOfOneScheddHost)
{
    Capture cap;
    select({"node1", "node2"});
    HostMoveSpool();
    EXPECT_NE(cap.text().find("Multiple schedd hosts cannot be selected in the Machines window when trying to run "
                              "the Move Spool command.\n"),
              std::string::npos)
        << cap.text();
    // The refusal has to come before the prompt, so that no directory is asked for when the
    // command cannot run.
    EXPECT_EQ(dialog("prompt"), nullptr);
    cmd_N_SelectedItems = 0;
    HostMoveSpool();
    EXPECT_NE(cap.text().find("A schedd host was not selected in the Machines window when trying to run the Move "
                              "Spool command.\n"),
              std::string::npos)
        << cap.text();

    select({"node1"});
    HostMoveSpool();
    // With a null buffer getcwd allocates the result, which is why it is freed after the
    // comparison. The working directory is the default as long as no directory has been entered
    // yet.
    char* cwd = getcwd(nullptr, 0);
    EXPECT_EQ(prompt_default(), cwd);
    free(cwd);
    // The blank in the path checks the quoting: the directory must stay one word after -d.
    answer_prompt("/spool dir");
    Widget q = dialog("verify");
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(message_of(q), "Moving the job spool records to node1. Are you sure?");
    // Entering the directory leads to the question and not to the command, which waits for Yes.
    EXPECT_TRUE(taken().empty());
    answer_yes(q);
    EXPECT_EQ(taken(), (std::vector<Words>{{"qvmovespool", "-h", "node1", "-d", "/spool dir"}}));
    HostMoveSpool();
    // The second prompt offers the last answer in place of the working directory.
    EXPECT_EQ(prompt_default(), "/spool dir");
    // Closes the prompt without answering it, so no second move is started.
    XtUnmanageChild(dialog("prompt"));
}

// Collect and the summary report window: the argv, the fields of this report only, the type
// list's refusal, the output file.
TEST_F(HostAdmin, AccountingCollectAndReport)
{
    Capture cap;
    cmd_N_SelectedItems = 0;
    HostCollectData();
    EXPECT_NE(cap.text().find("2539-033 No host selected for Collecting data.\n"), std::string::npos) << cap.text();
    select({"node1", "node2"});
    HostCollectData();
    answer_prompt("/acct dir");
    // Unlike the qvctl entries, collecting runs one command for the whole selection: both machines
    // follow a single -h.
    EXPECT_EQ(taken(), (std::vector<Words>{{"qvacctmrg", "-h", "node1", "node2", "-d", "/acct dir"}}));
    HostCollectResData();
    // An empty answer is valid here and drops -d altogether, instead of passing an empty word. The
    // Save entry for fair share treats the same answer as an error.
    answer_prompt("");
    EXPECT_EQ(taken(), (std::vector<Words>{{"qvacctmrg", "-R", "-h", "node1", "node2"}}));

    HostReportData();
    ASSERT_NE(report_data, nullptr);
    // Looks a field up by its row name at each use. The row's Choices button is reached through
    // the same helper with a second name.
    auto field = [](const char* name) { return row_part(report_data, name); };
    ASSERT_NE(field("User"), nullptr);
    ASSERT_NE(field("Input"), nullptr);
    std::string global = tree_.writeFile("global.hist", "");
    XmTextFieldSetString(field("User"), const_cast<char*>("qvtest"));
    XmTextFieldSetString(field("Input"), const_cast<char*>(global.c_str()));
    Widget ok = XtNameToWidget(report_data, "*action_area.OK");
    ASSERT_NE(ok, nullptr);
    // Calls the button's callbacks directly, so no pointer events or keyboard focus are needed.
    XtCallCallbacks(ok, XmNactivateCallback, nullptr);
    EXPECT_EQ(taken(), (std::vector<Words>{{"qvsummary", "-u", "qvtest", global}}));
    // With the Output field empty, the command's standard output goes to the Messages pane.
    EXPECT_NE(cap.text().find("qvrecord: qvsummary recorded"), std::string::npos) << cap.text();

    // The next report: only what the window holds now, in the long format.
    XmTextFieldSetString(field("User"), const_cast<char*>(""));
    XmTextFieldSetString(field("Class"), const_cast<char*>("long"));
    // The last argument asks for the value-changed callbacks to be called, as they would be on a
    // click.
    XmToggleButtonSetState(XtNameToWidget(report_data, "*Format.Long"), True, True);
    XtCallCallbacks(ok, XmNactivateCallback, nullptr);
    // The -u of the first report must be gone now that User is blank, while Input was not touched
    // and still ends the argv. Options are built from the current fields each time.
    EXPECT_EQ(taken(), (std::vector<Words>{{"qvsummary", "-l", "-c", "long", global}}));

    // The Type list: an unknown word is refused and the field stays.
    XmTextFieldSetString(field("Type"), const_cast<char*>("throughput"));
    XtCallCallbacks(row_part(report_data, "Type", "Choices"), XmNactivateCallback, nullptr);
    Widget types = find_dialog(report_data, "report_type");
    ASSERT_NE(types, nullptr);
    EXPECT_EQ(list_items(types).size(), 6u);
    // Motif calls this callback when the typed text matches no item in the list, so it stands in
    // for a user entering an unknown word.
    select_box(types, XmNnoMatchCallback, "bogus");
    Widget err = find_dialog(report_data, "error");
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(message_of(err), "2539-007 Not a valid selection.  Field is not set.");
    // XmTextFieldGetString returns a copy that the caller owns, so each one is released with
    // XtFree.
    char* type = XmTextFieldGetString(field("Type"));
    EXPECT_STREQ(type, "throughput");
    XtFree(type);
    select_box(types, XmNokCallback, "numeric");
    type = XmTextFieldGetString(field("Type"));
    EXPECT_STREQ(type, "numeric");
    XtFree(type);

    // Output: the tables go into the file.
    std::string out = tree_.sub("out file.txt");
    XmTextFieldSetString(field("Output"), const_cast<char*>(out.c_str()));
    XtCallCallbacks(ok, XmNactivateCallback, nullptr);
    // The output path does not appear among the command's words, and the earlier long format and
    // class are still in force. The new -r numeric comes from the Type field set above.
    EXPECT_EQ(taken(), (std::vector<Words>{{"qvsummary", "-l", "-c", "long", "-r", "numeric", global}}));
    // The blank in the file name must survive as part of one path; otherwise the output would end
    // up under another name.
    EXPECT_EQ(qvtest::readFile(out), "qvrecord: qvsummary recorded\n");
}

// Fair share: show all and for users, save with its default, restore, reset, and the
// failure message when qvfs prints nothing.
TEST_F(HostAdmin, FairShareEntries)
{
    Capture cap;
    HostFairShareShowALL();
    EXPECT_EQ(taken(), (std::vector<Words>{{"qvfs"}}));
    ASSERT_NE(details_window, nullptr);
    // Show output goes to a details window of its own, so the text is looked for there and not in
    // the captured pane.
    EXPECT_NE(qvtest::xqTextUnder(details_window).find("qvrecord: qvfs recorded"), std::string::npos);

    tkHostFairShareShowUG();
    Widget fss = popup_named(toplevel, "fss");
    ASSERT_NE(fss, nullptr);
    Widget users = row_part(fss, "Users");
    ASSERT_NE(users, nullptr);
    // The two blanks between the names are deliberate: the field is split into words, and an empty
    // word between them would show up in the argv.
    XmTextFieldSetString(users, const_cast<char*>("qvtest  root"));
    XtCallCallbacks(XtNameToWidget(fss, "*action_area.Ok"), XmNactivateCallback, nullptr);
    EXPECT_EQ(taken(), (std::vector<Words>{{"qvfs", "-u", "qvtest", "root"}}));
    EXPECT_EQ(cmdSetFSS_UG(), "");   // both lists empty afterwards

    HostFairShareSave();
    char* cwd = getcwd(nullptr, 0);
    EXPECT_EQ(prompt_default(), cwd);
    answer_prompt(cwd);
    EXPECT_EQ(taken(), (std::vector<Words>{{"qvfs", "-s", cwd}}));
    free(cwd);
    HostFairShareSave();
    // Saving needs a directory, so an empty answer gives the message and starts no command.
    answer_prompt("");
    EXPECT_NE(cap.text().find("2539-129 No directory path was specified when using the Save option for the Fair "
                              "Share Command.\n"),
              std::string::npos)
        << cap.text();
    EXPECT_TRUE(taken().empty());

    // The callback is called with its path directly, without opening a dialog. The path must stay
    // one word after -r.
    FairShareRestoreCb("/saved fs", 0);
    EXPECT_NE(cap.text().find("Restoring Fair Share information from /saved fs.\n"), std::string::npos);
    EXPECT_EQ(taken(), (std::vector<Words>{{"qvfs", "-r", "/saved fs"}}));

    HostFairShareReset();
    Widget q = dialog("verify");
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(message_of(q), "Resetting Fair Share Historic Data. Are you sure?");
    EXPECT_TRUE(taken().empty());
    answer_yes(q);
    // Reset is qvfs -r with nothing after it, while restore is the same option followed by a path.
    // Losing the path on the restore side would therefore turn a restore into a reset.
    EXPECT_EQ(taken(), (std::vector<Words>{{"qvfs", "-r"}}));
    EXPECT_NE(cap.text().find("Resetting Fair Share Historic Data.\n"), std::string::npos);

    // The entry is removed first so that a new file is created. If it is a symbolic link, writing
    // to it in place would change the link's target.
    unlink((fakes_ + "/qvfs").c_str());
    // This replacement exits with 0 and prints nothing, so the message checked below depends on
    // the empty output and not on the exit status.
    tree_.writeFile("fakes/qvfs", "#!/bin/sh\nexit 0\n", 0755);
    HostFairShareShowALL();
    EXPECT_NE(cap.text().find("2539-119 Cannot get the Fair Share information.\n"), std::string::npos) << cap.text();
}

// The launch dialog of cluster C1: C2 checked; Start runs one copy with the original words
// and the main window's size one step down and right; unchecked nothing starts; the second
// build's texts and command.
TEST_F(HostAdmin, LaunchDialogStartsCopiesForTheOtherClusters)
{
    // Writable arrays on this test's stack, which config_info points to while the dialog is in
    // use. Those pointers have to be taken out again before the test returns.
    char c1[] = "C1", c2[] = "C2";
    char* saved_local = config_info.local_cluster;
    int saved_count = config_info.cluster_count;
    config_info.local_cluster = c1;
    config_info.cluster_names[0] = c1;
    config_info.cluster_names[1] = c2;
    config_info.cluster_count = 2;
    // The words the client was started with. The second one has a blank, so it also checks that
    // each word is passed on whole.
    launch_argv = {"-title", "My jobs"};
    XtVaSetValues(toplevel, XmNx, 10, XmNy, 20, XmNwidth, 300, XmNheight, 200, nullptr);
    Dimension w = 0, h = 0;
    Position x = 0, y = 0;
    // The values are read back instead of reusing the numbers just set, because the toolkit or a
    // window manager may have adjusted them.
    XtVaGetValues(toplevel, XmNx, &x, XmNy, &y, XmNwidth, &w, XmNheight, &h, nullptr);
    // The offset is 100 to the right and 1 down. If the window kept 300x200 at 10,20 the copy
    // would get 300x200+110+21.
    std::string geometry = std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x + 100) + "+" +
                           std::to_string(y + 1);
    Capture cap;
    for (bool second : {false, true}) {
        xq_second_build = second;
        // The program name shows up in the window title, the command and the pane's line, so all
        // three have to follow the build flag.
        const char* prog = second ? "xquorv_so" : "xquorv";
        tkLaunchDialog(toplevel);
        Widget shell = popup_named(toplevel, "launch");
        ASSERT_NE(shell, nullptr);
        char* title = nullptr;
        XtVaGetValues(shell, XmNtitle, &title, nullptr);
        EXPECT_EQ(std::string(title), std::string("Start ") + prog + " for remote clusters");
        Widget c2toggle = XtNameToWidget(shell, "*launch_box.C2");
        ASSERT_NE(c2toggle, nullptr);
        EXPECT_TRUE(XmToggleButtonGetState(c2toggle));
        // The client's own cluster gets no toggle, since it is the one already being shown.
        EXPECT_EQ(XtNameToWidget(shell, "*launch_box.C1"), nullptr);
        XtCallCallbacks(XtNameToWidget(shell, "*action_area.Start"), XmNactivateCallback, nullptr);
        // The new cluster comes right after the program name, then the original words, and the
        // geometry last.
        EXPECT_EQ(taken(), (std::vector<Words>{{prog, "-X", "C2", "-title", "My jobs", "-geometry", geometry}}));
        EXPECT_NE(cap.text().find(std::string("Launching ") + prog + " for cluster C2.\n"), std::string::npos)
            << cap.text();
    }
    xq_second_build = false;
    tkLaunchDialog(toplevel);
    Widget shell = popup_named(toplevel, "launch");
    ASSERT_NE(shell, nullptr);
    // Notification is on, so any callback tied to the toggle runs just as it would for a click.
    XmToggleButtonSetState(XtNameToWidget(shell, "*launch_box.C2"), False, True);
    XtCallCallbacks(XtNameToWidget(shell, "*action_area.Start"), XmNactivateCallback, nullptr);
    EXPECT_TRUE(taken().empty());
    // Start closes the dialog even when no cluster is checked.
    EXPECT_EQ(popup_named(toplevel, "launch"), nullptr);
    launch_argv.clear();
    // Puts the saved values back and clears the two name slots, because c1 and c2 go out of scope
    // here and config_info must not keep pointing to them.
    config_info.local_cluster = saved_local;
    config_info.cluster_count = saved_count;
    config_info.cluster_names[0] = config_info.cluster_names[1] = nullptr;
}

// The job sort window: its rows and toggles, none set for a sort code no toggle carries
// (-job_sort usage), and choosing a toggle sorts by that key.
TEST_F(HostAdmin, JobSortWindowSetsTheSort)
{
    // Both codes are set before the window is opened, because its toggles take their first state
    // from them.
    app_data.job_sort = 2;   // usage
    app_data.job_sort_2nd = 16;
    JobSetSort();
    Widget shell = popup_named(toplevel, "jobsort");
    ASSERT_NE(shell, nullptr);
    for (const char* t : {"by_Machine", "by_Name", "by_Submission_Time", "by_State", "by_Priority", "by_Class",
                          "by_Group", "by_Run_Mach", "by_Dispatch", "NoSort"}) {
        Widget p = XtNameToWidget(shell, (std::string("*JobSortPrimary.") + t).c_str());
        ASSERT_NE(p, nullptr) << t;
        // NoSort is in this list too: an unmatched primary code must not be shown as no sorting.
        EXPECT_FALSE(XmToggleButtonGetState(p)) << t;
    }
    // The secondary code 16 does have a toggle, NoSort, so this column starts with one set.
    EXPECT_TRUE(XmToggleButtonGetState(XtNameToWidget(shell, "*JobSortSecondary.NoSort")));
    // Setting the toggle with notification runs its callback, which is what changes the sort
    // parameter. State gives 8 for the primary key, and Class gives 3 for the secondary key, held
    // in a separate variable.
    XmToggleButtonSetState(XtNameToWidget(shell, "*JobSortPrimary.by_State"), True, True);
    EXPECT_EQ(JobSortParametersPrimary, 8);
    XmToggleButtonSetState(XtNameToWidget(shell, "*JobSortSecondary.by_Class"), True, True);
    EXPECT_EQ(JobSortParametersSecondary, 3);
}

}  // namespace
