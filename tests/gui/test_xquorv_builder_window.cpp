// File -> Build a Job in the real client under its own Xvfb, against a one-machine cluster:
// the builder's rows, labels, defaults and job-type rules, typed text stored without Return
// and written by Save, the checkpoint rule's one dialogue, the script window, the new-job
// question, and reopening and closing. Everything goes through real X events.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "qvtest/cluster.h"
#include "qvtest/skip.h"
#include "qvtest/support.h"
#include "qvtest/temp_tree.h"
#include "qvtest/x_display.h"
#include "qvtest/x_driver.h"
#include "qvtest/xq_builder_fixture.h"

namespace {

using qvtest::ProbeWidget;
using qvtest::endsWith;
using qvtest::inBuilder;
using qvtest::inputOf;
using qvtest::inShell;
using qvtest::shown;
using Widgets = std::vector<ProbeWidget>;

// Adds nothing to the base fixture. It gives the tests their suite name and a parent for the
// variant further down that changes the client's search path. GoogleTest builds a new fixture
// object for each test, so every test calls openBuilder itself and carries no builder state over
// from another.
class XquorvBuilderWindow : public qvtest::BuilderWindowTest {};

// The opening state is checked against one dump of the widget tree. After each click the tree is
// polled again with waitFor, because the client handles X events in its own time and a single dump
// could show the old state.
TEST_F(XquorvBuilderWindow, OpensWithItsRowsDefaultsAndJobTypeRules)
{
    openBuilder();
    Widgets w;
    std::string why;
    ASSERT_TRUE(client_->dump(&w, &why)) << why;
    const ProbeWidget* shell = qvtest::findWidget(w, "builder");
    ASSERT_NE(shell, nullptr);
    EXPECT_EQ(shell->field("title"), "Build a Job");
    // The four numbers are joined in the X geometry form WIDTHxHEIGHT+X+Y, so a failure prints
    // size and position together.
    EXPECT_EQ(std::to_string(shell->width) + "x" + std::to_string(shell->height) + "+" + std::to_string(shell->x) +
                  "+" + std::to_string(shell->y),
              "620x835+500+24");
    // Pairs of widget name and visible label. The two can differ: the row named Workdir reads
    // "Initialdir". The lookup result is asserted before use because the next check dereferences
    // it.
    struct {
        const char* widget;
        const char* label;
    } labels[] = {{"form.Workdir", "Initialdir"},       {"form.NotifyUser", "Notify User"},
                  {"form.StartDate", "Start Date mm/dd/yyyy"}, {"form.Comment", "Comments"},
                  {"JobType_Serial", "Serial"},         {"JobType_Parallel", "Parallel"},
                  {"JobType_Meshvale", "Meshvale"},     {"JobType_MPICH", "MPICH"}};
    for (const auto& l : labels) {
        const ProbeWidget* p = inBuilder(w, l.widget);
        ASSERT_NE(p, nullptr) << l.widget;
        EXPECT_EQ(p->field("label"), l.label) << l.widget;
    }
    for (const char* row : {"Stdin", "Stdout", "Stderr"})
        EXPECT_EQ(inputOf(w, row)->field("text"), "/dev/null") << row;
    // With a null second argument realpath allocates its result, hence the free below. The row
    // shows the resolved directory, so comparing with the plain dir() would fail where the
    // temporary path runs through a symbolic link.
    char* real = realpath(client_->dir().c_str(), nullptr);
    EXPECT_EQ(inputOf(w, "Workdir")->field("text"), real);
    free(real);
    EXPECT_EQ(inputOf(w, "NotifyUser")->field("text"), "qvtest@node1");
    EXPECT_EQ(inputOf(w, "Class")->field("text"), "small");
    EXPECT_EQ(inBuilder(w, "JobType_Serial")->field("toggle"), "1");
    // Serial is selected here, and it disables Nodes and Network but not Requirements. The enabled
    // Requirements button shows that the rule does not grey out the whole group.
    EXPECT_FALSE(inBuilder(w, "fr3.Nodes")->sensitive);
    EXPECT_FALSE(inBuilder(w, "fr3.Network")->sensitive);
    EXPECT_TRUE(inBuilder(w, "fr3.Requirements")->sensitive);
    EXPECT_TRUE(driver_->paneHas("The QV_DEFAULT scheduler is in use, so the following job cmd file keywords are not "
                                 "supported:\n\ttasks_per_node\n\ttotal_tasks\n\tblocking\n\ttask_geometry.\n"));

    // Parallel makes Nodes and Network available; reopening from File selects Serial again.
    click(builderPart("JobType_Parallel"));
    // The null test stands first so that a dump lacking the widget counts as "not yet" and polling
    // goes on, instead of dereferencing a null pointer.
    waitFor([](const Widgets& x) { return inBuilder(x, "fr3.Nodes") != nullptr && inBuilder(x, "fr3.Nodes")->sensitive; },
            "Nodes sensitive");
    openBuilder();
    // The toggle and the sensitivity are awaited in one condition, so a dump taken between the two
    // changes does not pass. This assignment replaces the widgets that shell was looked up in, so
    // shell is not to be used from here on.
    w = waitFor([](const Widgets& x) { return inBuilder(x, "JobType_Serial") != nullptr &&
                                              inBuilder(x, "JobType_Serial")->field("toggle") == "1" &&
                                              !inBuilder(x, "fr3.Nodes")->sensitive; },
                "Serial again");

    // Close pops the builder down.
    click(builderPart("action_area.Close"));
    // Closing is judged from the display's top-level windows, not from the client's widget dump,
    // which the predicate ignores. One window of class "builder" is enough to keep waiting.
    waitFor([this](const Widgets&) {
        for (const auto& c : qvtest::topLevelClasses(display_))
            if (c.first == "builder")
                return false;
        return true;
    }, "builder closed");
}

TEST_F(XquorvBuilderWindow, TypedTextIsSavedAndCheckpointResetsRestartOnce)
{
    openBuilder();
    // "é" is refused by every row but Comment.
    typeInRow("Executable", "/bin/date\xc3\xa9");
    showRow("Comment");
    typeInRow("Comment", "caf\xc3\xa9");
    // The two typed values are read back before Save. The accented letter is the two UTF-8 bytes
    // c3 a9, which Comment must keep whole while Executable ends at "/bin/date".
    EXPECT_EQ(rowText("Comment"), "caf\xc3\xa9");
    EXPECT_EQ(rowText("Executable"), "/bin/date");
    click(builderPart("action_area.Save"));
    // The proposed name is the executable plus ".cmd". It reads "/bin/date.cmd", so the refused
    // letter did not get into the stored value either. The answer replaces this proposal with a
    // path in the client's own directory.
    EXPECT_EQ(fieldOf("prompt_popup", "Text"), "/bin/date.cmd");
    std::string dir = client_->dir();
    answer("prompt_popup", dir + "/j.cmd");
    EXPECT_TRUE(driver_->paneHas("File " + dir + "/j.cmd was written.\n"));
    // The file is read after the pane has reported it written. Reading straight after the prompt
    // could find it absent or half done.
    std::string text = qvtest::readFile(dir + "/j.cmd");
    EXPECT_NE(text.find("# @ executable = /bin/date\n"), std::string::npos) << text;
    EXPECT_NE(text.find("# @ comment = caf\xc3\xa9\n"), std::string::npos) << text;

    // Checkpoint Yes while Restart is No: one information dialogue, restart yes, Restart_no off.
    click(builderPart("Checkpoint_yes"));
    // The OK button is fetched now but pressed further down. The checks in between therefore run
    // while the dialogue is still up, which shows that the restart change does not wait for OK.
    ProbeWidget info = driver_->dialogPart("Reset_restart", "OK");
    Widgets w = waitFor([](const Widgets& x) { return inBuilder(x, "Restart_no") != nullptr &&
                                                      !inBuilder(x, "Restart_no")->sensitive; },
                        "Restart_no insensitive");
    EXPECT_EQ(inBuilder(w, "Restart_yes")->field("toggle"), "1");
    click(info);
    // A second checkpoint choice with restart already at yes. Nothing has to be reset now, so no
    // dialogue may follow; the count at the end of the test checks that.
    click(builderPart("Checkpoint_interval"));
    click(builderPart("action_area.Save"));
    answer("prompt_popup", dir + "/k.cmd");
    EXPECT_TRUE(driver_->paneHas("File " + dir + "/k.cmd was written.\n"));
    text = qvtest::readFile(dir + "/k.cmd");
    // Both keywords are searched for as one string, so the test also requires that restart comes
    // directly after checkpoint.
    EXPECT_NE(text.find("# @ checkpoint = interval\n# @ restart = yes\n"), std::string::npos) << text;
    int dialogs = 0;
    ASSERT_TRUE(client_->dump(&w, nullptr));
    // Each match adds one to the count, since the condition converts to 0 or 1. A dialogue that
    // was closed may still be in the widget tree, so existence alone proves nothing and shown()
    // decides.
    for (const ProbeWidget& x : w)
        dialogs += x.name.find(".Reset_restart.") != std::string::npos && endsWith(x.name, ".OK") && shown(x);
    EXPECT_EQ(dialogs, 0) << "the dialogue comes once";
}

TEST_F(XquorvBuilderWindow, ScriptWindowAndNewJob)
{
    openBuilder();
    driver_->choose("pane.work_area", "Tools", "Tools_Script");
    // Looks the widget up afresh at each call, so a click or a comparison uses its present place
    // and text. The widget is returned by value because the dump is local to the lambda. If it is
    // missing, an empty ProbeWidget comes back and the later comparison fails without a crash.
    auto script = [this](const std::string& tail) {
        Widgets w = waitFor([&](const Widgets& x) { return inShell(x, "script", tail) != nullptr; }, tail);
        const ProbeWidget* p = inShell(w, "script", tail);
        return p != nullptr ? *p : ProbeWidget();
    };
    // xdotool sends its keys to the window that has the focus when no window is named, so the text
    // area is clicked before anything is typed.
    click(script("text_w"));
    ASSERT_TRUE(qvtest::xdotool(display_, {"type", "--delay", "20", "date"}));
    ASSERT_TRUE(qvtest::xdotool(display_, {"key", "Return"}));
    ASSERT_TRUE(qvtest::xdotool(display_, {"type", "--delay", "20", "hostname"}));
    click(script("action_area.Ok"));
    EXPECT_TRUE(driver_->paneHas("Job script has been created.\n"));
    // Pressing Ok a second time shows that the first press left the window open, and that a step
    // which already has a script gets the "changed" message in place of "created".
    click(script("action_area.Ok"));
    EXPECT_TRUE(driver_->paneHas("Current job script has been changed.\n"));

    // Get with a missing file says so and leaves the text alone.
    click(script("action_area.Get"));
    answer("prompt_popup", client_->dir() + "/missing");
    EXPECT_TRUE(driver_->paneHas("2539-148 No input to append from script file " + client_->dir() + "/missing.\n"));
    // Checked after the message has appeared, so this is the text as the failed Get left it. The
    // Return key typed earlier is the newline between the two words.
    EXPECT_EQ(script("text_w").field("text"), "date\nhostname");

    // Start a New Job asks first and leaves one empty step.
    typeInRow("Executable", "/bin/hostname");
    driver_->choose("pane.work_area", "Tools", "Tools_Start_New");
    EXPECT_EQ(driver_->dialogPart("warning", "Message").field("label"),
              "The current job will not be automatically saved. Continue?");
    driver_->pressOk("warning");
    // Executable was filled just before the menu choice, so finding it empty proves that the old
    // step is gone. The other fields are read from the dump that satisfied this wait.
    Widgets w = waitFor([](const Widgets& x) {
        const ProbeWidget* e = inputOf(x, "Executable");
        return e != nullptr && e->field("text").empty();
    }, "empty step");
    // The step made by Start a New Job is blank, unlike the one the builder opens with, whose
    // Stdin is "/dev/null". The script window is still up and has to lose its text as well.
    EXPECT_EQ(inputOf(w, "Stdin")->field("text"), "");
    EXPECT_EQ(script("text_w").field("text"), "");
}

TEST_F(XquorvBuilderWindow, ExactFileStepsClassChoicesAndSubmit)
{
    openBuilder();
    typeInRow("Executable", "/bin/date");
    click(builderPart("action_area.Save"));
    std::string dir = client_->dir();
    answer("prompt_popup", dir + "/j.cmd");
    EXPECT_TRUE(driver_->paneHas("File " + dir + "/j.cmd was written.\n"));
    char* real = realpath(dir.c_str(), nullptr);
    std::string d = real;
    free(real);
    // The whole file is compared, so an extra, missing or reordered keyword fails. The blank after
    // "coschedule = no" and the two empty lines after the queue statement belong to the expected
    // text.
    EXPECT_EQ(qvtest::readFile(dir + "/j.cmd"),
              "#!/bin/ksh\n# @ job_type = serial\n# @ executable = /bin/date\n# @ input = /dev/null\n"
              "# @ output = /dev/null\n# @ error = /dev/null\n# @ initialdir = " + d +
                  "\n# @ notify_user = qvtest@node1\n# @ class = small\n# @ notification = complete\n"
                  "# @ checkpoint = no\n# @ restart = no\n# @ coschedule = no \n# @ queue\n\n\n");
    // The same name is given again, and j.cmd now exists, so the overwrite question must appear.
    // Cancel ends this save, and the steps below start from an idle builder.
    click(builderPart("action_area.Save"));
    answer("prompt_popup", dir + "/j.cmd");
    EXPECT_EQ(driver_->dialogPart("attention", "Message").field("label"),
              "Attention! File already exists.  Overwrite it?");
    driver_->click(driver_->dialogPart("attention", "Cancel"));

    // Class Choices lists the configured classes; Apply shows one class's listing, OK fills Class.
    click(builderPart("Class_Choice"));
    EXPECT_EQ(driver_->dialogPart("class_select", "ItemsList").field("items"), "small|big");
    typeInDialog("class_select", "big");
    click(driver_->dialogPart("class_select", "Apply"));
    // Apply opens the listing in a details window and leaves the selection dialogue up. Waiting
    // for the text "Name: big" makes sure the listing of the chosen class has arrived, not just an
    // empty window.
    Widgets w = waitFor([](const Widgets& x) {
        for (const ProbeWidget& p : x)
            if (p.name.find(".details") != std::string::npos && p.field("text").find("Name: big") != std::string::npos)
                return true;
        return false;
    }, "class details");
    // Presses the first visible Close button of a details window. The loop stops there because the
    // click changes the screen, and the rest of the dump would then be out of date.
    for (const ProbeWidget& p : w)
        if (p.name.find(".details") != std::string::npos && endsWith(p.name, ".Close") && shown(p)) {
            click(p);
            break;
        }
    driver_->pressOk("class_select");
    waitFor([](const Widgets& x) { return inputOf(x, "Class") != nullptr && inputOf(x, "Class")->field("text") == "big"; },
            "Class big");

    // A second step: its number, the range of Go to Step, the first step's Previous.
    driver_->choose("pane.work_area", "Edit", "Edit_Add");
    // The first step has "/bin/date" in this row, so an empty row means the new step is on
    // display. Without the wait the next typing could land in the first step.
    waitFor([](const Widgets& x) { return inputOf(x, "Executable") != nullptr && inputOf(x, "Executable")->field("text").empty(); },
            "second step");
    typeInRow("Executable", "/bin/hostname");
    driver_->choose("pane.work_area", "Tools", "Tools_What_Num");
    EXPECT_EQ(driver_->dialogPart("info", "Message").field("label"), "Currently displaying Step # 2");
    driver_->pressOk("info");
    driver_->choose("pane.work_area", "Edit", "Edit_Get");
    // Two steps exist, so 3 is the lowest number above the range. The refused request leaves step
    // 2 on display, and Previous below starts from there.
    answer("prompt_popup", "3");
    EXPECT_EQ(driver_->dialogPart("error", "Message").field("label"), "Step Number is out of range.");
    driver_->pressOk("error");
    driver_->choose("pane.work_area", "Edit", "Edit_Previous");
    // The first step has to be on display before Previous is chosen again. Otherwise the second
    // choice could still act on step 2 and the error would not come.
    waitFor([](const Widgets& x) { return inputOf(x, "Executable") != nullptr &&
                                          inputOf(x, "Executable")->field("text") == "/bin/date"; },
            "first step shown");
    driver_->choose("pane.work_area", "Edit", "Edit_Previous");
    EXPECT_EQ(driver_->dialogPart("error", "Message").field("label"), "This is the first step");
    driver_->pressOk("error");

    driver_->choose("pane.work_area", "Edit", "Edit_Delete");
    EXPECT_EQ(driver_->dialogPart("warning", "Message").field("label"), "Do you really want to delete this step?");
    // Cancel must keep the step. The saved file proves it below, where two queue statements are
    // counted.
    driver_->click(driver_->dialogPart("warning", "Cancel"));
    driver_->choose("pane.work_area", "Tools", "Tools_Set_Name");
    answer("prompt_popup", "myjob");
    EXPECT_TRUE(driver_->paneHas("Setting Job Name to myjob\n"));

    click(builderPart("action_area.Save"));
    answer("prompt_popup", dir + "/two.cmd");
    EXPECT_TRUE(driver_->paneHas("File " + dir + "/two.cmd was written.\n"));
    std::string two = qvtest::readFile(dir + "/two.cmd");
    // A queue statement closes each step, so two of them mean two steps. Notification is also
    // counted twice, although the test did not set it in either step, which shows that the added
    // step has this default too.
    EXPECT_EQ(qvtest::countOf(two, "# @ queue\n"), 2) << two;
    EXPECT_EQ(qvtest::countOf(two, "# @ notification = complete\n"), 2) << two;
    EXPECT_NE(two.find("# @ class = big\n"), std::string::npos) << two;
    EXPECT_NE(two.find("# @ executable = /bin/hostname\n"), std::string::npos) << two;
    EXPECT_NE(two.find("# @ job_name = myjob\n"), std::string::npos) << two;

    click(builderPart("action_area.Submit"));
    // Runs when the success message does not come. Each widget outside the message area that holds
    // text is reported as a failure of its own, so the log shows what the builder contained.
    // ADD_FAILURE does not end the test, so all of them are listed.
    if (!driver_->paneHas("has been submitted.")) {
        Widgets e;
        client_->dump(&e, nullptr);
        for (const ProbeWidget& p : e)
            if (!p.field("text").empty() && p.name.find("message_area") == std::string::npos)
                ADD_FAILURE() << p.name << ": " << p.field("text");
    }
}

TEST_F(XquorvBuilderWindow, CheckedValuesInTheSavedFile)
{
    openBuilder();
    typeInRow("Executable", "/bin/date");
    // 150 is above the limit of 100. The save still succeeds: the file gets 100, and the pane
    // names both the limit and the typed value.
    typeInRow("Priority", "150");
    showRow("Group");
    // This group name is written to the file as typed.
    typeInRow("Group", "nosuch");
    std::string dir = client_->dir();
    click(builderPart("action_area.Save"));
    answer("prompt_popup", dir + "/c.cmd");
    EXPECT_TRUE(driver_->paneHas("File " + dir + "/c.cmd was written.\n"));
    EXPECT_TRUE(driver_->paneHas("2539-069 The maximum value for user priority, 100, is used instead of 150"));
    std::string text = qvtest::readFile(dir + "/c.cmd");
    for (const char* line : {"# @ user_priority = 100\n", "# @ group = nosuch\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    Widgets w;
    ASSERT_TRUE(client_->dump(&w, nullptr));
    // Error dialogues that exist but are hidden are accepted. The correction of the priority is
    // told in the message pane alone, so none may be visible.
    for (const ProbeWidget& x : w)
        EXPECT_TRUE(x.name.find(".error") == std::string::npos || !shown(x)) << "no dialogue: " << x.name;
}

// The detail lines of the Jobs pane.
std::vector<std::string> jobLines(const Widgets& w)
{
    std::vector<std::string> out;
    const ProbeWidget* l = qvtest::findWidget(w, "job_status.listSW.list");
    // A missing list is treated like an empty one, so a caller that polls simply sees no lines
    // yet.
    std::string items = l != nullptr ? l->field("items") : "";
    // Cuts the text at each '|'. For "a|b" the first pass takes "a" and sets b to 2, the second
    // takes "b" and sets b to 4, past the size of 3, and the loop ends. Empty text yields no
    // lines, not one empty line.
    for (size_t b = 0; !items.empty() && b <= items.size();) {
        size_t e = items.find('|', b);
        if (e == std::string::npos)
            e = items.size();
        out.push_back(items.substr(b, e - b));
        b = e + 1;
    }
    return out;
}

// The submit-window's temporary command files of the client process.
std::vector<std::string> temporaryFiles(pid_t pid)
{
    std::vector<std::string> out;
    for (const std::string& f : qvtest::listDir("/tmp"))
        if (f.rfind("CON" + std::to_string(pid) + ".", 0) == 0)
            out.push_back(f);
    return out;
}

TEST_F(XquorvBuilderWindow, DropDownChoicesViewEntireJobAndSubmit)
{
    // The full choice lists, handed to chooseItem together with the item to pick. The blank choice
    // is a single space; it is last in Hold and first in LargePage.
    const std::vector<std::string> hold = {"user", "system", "usersys", " "};
    const std::vector<std::string> largePage = {" ", "Yes", "Mandatory", "No"};
    openBuilder();
    typeInRow("Executable", "/bin/date");
    chooseItem("Hold", hold, "user");
    chooseItem("LargePage", largePage, "Mandatory");
    std::string dir = client_->dir();
    click(builderPart("action_area.Save"));
    answer("prompt_popup", dir + "/h.cmd");
    EXPECT_TRUE(driver_->paneHas("File " + dir + "/h.cmd was written.\n"));
    std::string text = qvtest::readFile(dir + "/h.cmd");
    // The written value need not be the label: "Mandatory" becomes M, while "user" is written
    // unchanged.
    for (const char* line : {"# @ hold = user\n", "# @ large_page = M\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;

    // The blank item writes nothing.
    chooseItem("LargePage", largePage, " ");
    click(builderPart("action_area.Save"));
    answer("prompt_popup", dir + "/b.cmd");
    EXPECT_TRUE(driver_->paneHas("File " + dir + "/b.cmd was written.\n"));
    std::string blank = qvtest::readFile(dir + "/b.cmd");
    // The bare keyword is searched for, so large_page with any value would fail. The hold line
    // must survive, since only LargePage was changed between the two saves.
    EXPECT_EQ(blank.find("large_page"), std::string::npos) << blank;
    EXPECT_NE(blank.find("# @ hold = user\n"), std::string::npos) << blank;

    // View Entire Job shows the saved text in the details window.
    driver_->choose("pane.work_area", "Tools", "Tools_View_Job");
    std::string viewed;
    // The predicate also collects the result: it copies the visible details text into viewed and
    // succeeds once that is not empty.
    waitFor([&](const Widgets& x) {
        for (const ProbeWidget& p : x)
            if (p.name.find(".details.") != std::string::npos && endsWith(p.name, ".text") && shown(p))
                viewed = p.field("text");
        return !viewed.empty();
    }, "the details window");
    // Newlines at the end are dropped from both texts, so the comparison is about content alone.
    // The saved file ends in the queue statement and empty lines, which shrink to the statement
    // itself.
    while (!blank.empty() && blank.back() == '\n')
        blank.pop_back();
    while (!viewed.empty() && viewed.back() == '\n')
        viewed.pop_back();
    EXPECT_EQ(viewed, blank);

    // Submit: the job goes in, its temporary file is gone, and the refreshed Jobs pane shows
    // the step held by its user, in the class small.
    pid_t pid = client_->process().pid();
    click(builderPart("action_area.Submit"));
    // The id ends in 1 because this is the first job the cluster gets. The check is fatal, since
    // the pane and the file checks below mean nothing without a submitted job.
    ASSERT_TRUE(driver_->paneHas("qvsubmit: The job \"node1.1\" has been submitted.\n")) << client_->paneText();
    // The test does not choose Refresh here, so a line can appear only if the client updates the
    // pane by itself after submitting.
    Widgets w = waitFor([](const Widgets& x) { return !jobLines(x).empty(); }, "the step in the Jobs pane");
    std::vector<std::string> lines = jobLines(w);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" small"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" H "), std::string::npos) << lines[0];
    // Comparing with an empty vector, instead of testing empty(), makes a failure print the names
    // of the files left behind.
    EXPECT_EQ(temporaryFiles(pid), std::vector<std::string>());
}

// Without qvclass on the path; qvsubmit alone is there.
class XquorvBuilderWithoutClassList : public XquorvBuilderWindow {
protected:
    // Returns a new directory whose one entry is a link to qvsubmit. Class Choices then has no
    // qvclass to run, while Submit still works. EXPECT is used because the fatal ASSERT forms
    // cannot be used in a function that returns a value.
    std::string clientPath() override
    {
        std::string bin = cluster_.tree().mkdir("submit-only");
        EXPECT_EQ(symlink(qvtest::binPath("qvsubmit").c_str(), (bin + "/qvsubmit").c_str()), 0);
        return bin;
    }
};

TEST_F(XquorvBuilderWithoutClassList, ScriptOnlyJobNamesStepsAndNoClassChoices)
{
    openBuilder();
    click(builderPart("Class_Choice"));
    EXPECT_TRUE(driver_->paneHas("2539-146 No Class Choices are available\n"));

    driver_->choose("pane.work_area", "Tools", "Tools_Set_Name");
    answer("prompt_popup", "myjob");
    EXPECT_TRUE(driver_->paneHas("Setting Job Name to myjob\n"));
    // A name is already set, so the message says "Resetting" where the first call said "Setting".
    driver_->choose("pane.work_area", "Tools", "Tools_Set_Name");
    answer("prompt_popup", "other");
    EXPECT_TRUE(driver_->paneHas("Resetting Job Name to other\n"));

    // A step with a script and no executable.
    driver_->choose("pane.work_area", "Tools", "Tools_Script");
    Widgets w = waitFor([](const Widgets& x) { return inShell(x, "script", "text_w") != nullptr; }, "script");
    // This dump also serves the Ok and Close clicks below. The window stays open through Ok, so
    // the places recorded here still hold.
    click(*inShell(w, "script", "text_w"));
    ASSERT_TRUE(qvtest::xdotool(display_, {"type", "--delay", "20", "date"}));
    click(*inShell(w, "script", "action_area.Ok"));
    EXPECT_TRUE(driver_->paneHas("Job script has been created.\n"));
    click(*inShell(w, "script", "action_area.Close"));
    // qvsubmit takes a job whose step is the script alone.
    click(builderPart("action_area.Submit"));
    EXPECT_TRUE(driver_->paneHas("qvsubmit: The job \"node1.1\" has been submitted.\n")) << client_->paneText();

    // The other test waits for an empty Executable after Edit_Add. Here step 1 has no executable
    // either, so an empty row could not tell the two steps apart.
    driver_->choose("pane.work_area", "Edit", "Edit_Add");
    typeInRow("Executable", "/bin/hostname");

    // Go to Step moves between the two steps.
    driver_->choose("pane.work_area", "Edit", "Edit_Get");
    answer("prompt_popup", "1");
    // Step 2 has "/bin/hostname" and step 1 nothing, so the empty row shows that the move took
    // place. The step number asked for below confirms it.
    waitFor([](const Widgets& x) { return inputOf(x, "Executable") != nullptr && inputOf(x, "Executable")->field("text").empty(); },
            "step 1 shown");
    driver_->choose("pane.work_area", "Tools", "Tools_What_Num");
    EXPECT_EQ(driver_->dialogPart("info", "Message").field("label"), "Currently displaying Step # 1");
    driver_->pressOk("info");
    driver_->choose("pane.work_area", "Edit", "Edit_Get");
    answer("prompt_popup", "2");
    waitFor([](const Widgets& x) { return inputOf(x, "Executable") != nullptr &&
                                          inputOf(x, "Executable")->field("text") == "/bin/hostname"; },
            "step 2 shown");

}

}  // namespace
