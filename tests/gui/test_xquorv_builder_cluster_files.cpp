// The job builder's cluster file windows and Restore from File in the real client under its
// own Xvfb, driven with real X events: the rows a window stores, its refusal of half a row,
// Add_Row past the first ten, the main field's entry and its removal; saved jobs read back
// and saved again to the same file; the skelfile's defaults in a new builder.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "qvtest/xq_builder_fixture.h"

namespace {

using qvtest::ProbeWidget;
using Widgets = std::vector<ProbeWidget>;

// Each test opens a builder, feeds it through window fields or through a command file given to
// restore, saves, and compares the written text with what went in. Access to the file window goes
// through windowPart, which waits for a widget, and windowText, which reads a single dump;
// typeInWindow combines the two so that a click and its typing can be repeated. The later fixtures
// change the set-up through two hooks: adjustConfig adds to the cluster's configuration and
// clientArgs supplies the client's arguments.
int count(const std::string& text, const std::string& what)
{
    int n = 0;
    // The search resumes one character after each hit, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

class XquorvBuilderClusterFiles : public qvtest::BuilderWindowTest {
protected:
    ProbeWidget windowPart(const std::string& tail)
    {
        // The predicate only decides when to stop waiting, so the widget is looked up again in the
        // snapshot that ended the wait. It is returned by value because that snapshot is gone when
        // the method returns; a widget not found there gives an empty ProbeWidget.
        Widgets w = waitFor([&](const Widgets& x) { return qvtest::inShell(x, "cloutfile", tail) != nullptr; }, tail);
        const ProbeWidget* p = qvtest::inShell(w, "cloutfile", tail);
        return p != nullptr ? *p : ProbeWidget();
    }
    std::string windowText(const std::string& tail)
    {
        // One dump without waiting, so a caller can poll with it. An absent widget yields a text
        // such as "<no l2>", which differs from the values the tests expect and therefore keeps a
        // poll or a retry going.
        Widgets w;
        EXPECT_TRUE(client_->dump(&w, nullptr));
        const ProbeWidget* p = qvtest::inShell(w, "cloutfile", tail);
        return p != nullptr ? p->field("text") : "<no " + tail + ">";
    }
    // Types into a field of the window (clicked first; again while the window was still
    // being placed).
    void typeInWindow(const std::string& field, const std::string& text)
    {
        // Stops as soon as the field shows the text, after three attempts at most. Nothing is
        // erased before typing, so the field has to be empty at the start: "/b4" typed into a
        // field holding "/only" would be added to it.
        for (int attempt = 0; attempt < 3 && windowText(field) != text; attempt++) {
            click(windowPart(field));
            ASSERT_TRUE(qvtest::xdotool(display_, {"type", "--delay", "20", text}));
        }
        // The loop ends silently after its third attempt, so this check is what reports a field
        // that never took the text.
        EXPECT_EQ(windowText(field), text);
    }
    // Only clicks; callers wait for a row of the window before they rely on it.
    void openOutputs() { click(builderPart("Cluster_Output")); }
};

TEST_F(XquorvBuilderClusterFiles, WindowRowsBecomeEntries)
{
    openBuilder();
    typeInRow("Executable", "/bin/date");
    openOutputs();
    // Called just for its wait: typing starts once the tenth row exists.
    windowPart("l10");
    // Rows 1 and 3 are filled and row 2 stays empty, so the saved file shows that an empty row
    // makes no entry and that the order is kept.
    typeInWindow("l1", "/l1");
    typeInWindow("r1", "/r1");
    typeInWindow("l3", "/l3");
    typeInWindow("r3", "/r3");
    click(windowPart("action_area.Close"));
    std::string dir = client_->dir();
    std::string text = saveTo(dir + "/a.cmd");
    // Both lines are searched as one string, which proves their order and that nothing stands
    // between them; the count after it rules out a further entry elsewhere.
    EXPECT_NE(text.find("# @ cluster_output_file = /l1,/r1\n# @ cluster_output_file = /l3,/r3\n"), std::string::npos)
        << text;
    EXPECT_EQ(count(text, "cluster_output_file"), 2);
    EXPECT_EQ(rowText("ClusterOutput"), "/l1,/r1");

    // The next opening shows them in rows 1 and 2; a row with only a remote name is refused
    // and the window stays open.
    openOutputs();
    // The rows are polled because the window may be up before it is filled. The predicate ignores
    // the snapshot it is handed, since windowText takes its own dump.
    waitFor([this](const Widgets&) { return windowText("l2") == "/l3"; }, "row 2");
    EXPECT_EQ(windowText("r2"), "/r3");
    EXPECT_EQ(windowText("l3"), "");
    typeInWindow("r4", "/only");
    click(windowPart("action_area.Close"));
    EXPECT_EQ(driver_->dialogPart("error", "Message").field("label"),
              "2539-128 Full path names for both local and remote files must be specified for Cluster input file or "
              "Cluster output file.");
    driver_->pressOk("error");
    // Reading a row after the error is dismissed proves that the window stayed open and kept its
    // contents.
    EXPECT_EQ(windowPart("l1").field("text"), "/l1");

    // Add_Row past the first ten rows: eleven entries.
    click(windowPart("action_area.Add_Row"));
    // Row 11 exists only after Add_Row has taken effect, so it is awaited before the typing below.
    windowPart("l11");
    // Completes the row refused above, which still holds "/only" as its remote name; it becomes
    // the entry "/a4,/only".
    typeInWindow("l4", "/a4");
    for (int r = 5; r <= 11; r++)
        typeInWindow("l" + std::to_string(r), "/a" + std::to_string(r));
    // Row 4 is left out because its remote name is already there. Row 3 is included because the
    // former third row moved up to row 2 on reopening and left it empty.
    for (int r = 3; r <= 11; r++)
        if (r != 4)
            typeInWindow("r" + std::to_string(r), "/b" + std::to_string(r));
    typeInWindow("l3", "/a3");
    click(windowPart("action_area.Close"));
    text = saveTo(dir + "/b.cmd");
    // Rows 1 and 2 come from the first round and rows 3 to 11 from this one, 2 + 9 = 11 entries.
    EXPECT_EQ(count(text, "# @ cluster_output_file = "), 11) << text;
    EXPECT_NE(text.find("# @ cluster_output_file = /a4,/only\n"), std::string::npos) << text;
    EXPECT_NE(text.find("# @ cluster_output_file = /a11,/b11\n"), std::string::npos) << text;
}

TEST_F(XquorvBuilderClusterFiles, MainFieldHoldsTheFirstEntry)
{
    openBuilder();
    typeInRow("Executable", "/bin/date");
    // A text without a comma is kept word for word as a single entry; the main field does not
    // apply the window's demand for two names.
    typeInRow("ClusterOutput", "a b");
    std::string dir = client_->dir();
    std::string text = saveTo(dir + "/a.cmd");
    EXPECT_EQ(count(text, "cluster_output_file"), 1) << text;
    EXPECT_NE(text.find("# @ cluster_output_file = a b\n"), std::string::npos) << text;

    // Emptying the field of three entries leaves two, the former second one first.
    qvtest::writeFile(dir + "/three.cmd", "# @ executable = /bin/date\n# @ cluster_output_file = /l1,/r1\n"
                                          "# @ cluster_output_file = /l2,/r2\n# @ cluster_output_file = /l3,/r3\n"
                                          "# @ queue\n");
    restore(dir + "/three.cmd");
    waitFor([this](const Widgets&) { return rowText("ClusterOutput") == "/l1,/r1"; }, "first entry");
    Widgets w = waitFor([](const Widgets& x) { return qvtest::inputOf(x, "ClusterOutput") != nullptr; }, "field");
    click(*qvtest::inputOf(w, "ClusterOutput"));
    // End moves the cursor behind the text wherever the click landed. "/l1,/r1" has 7 characters,
    // so 10 BackSpaces empty the field with some to spare, and Return finishes the entry.
    std::vector<std::string> keys = {"key", "--delay", "10", "End"};
    for (int i = 0; i < 10; i++)
        keys.push_back("BackSpace");
    keys.push_back("Return");
    ASSERT_TRUE(qvtest::xdotool(display_, keys));
    waitFor([this](const Widgets&) { return rowText("ClusterOutput") == "/l2,/r2"; }, "second entry first");
    text = saveTo(dir + "/b.cmd");
    // The notification line directly after the /l3 entry shows that no third entry is left behind.
    EXPECT_NE(text.find("# @ cluster_output_file = /l2,/r2\n# @ cluster_output_file = /l3,/r3\n# @ notification"),
              std::string::npos)
        << text;
}

TEST_F(XquorvBuilderClusterFiles, RestoredJobsSaveToTheSameFile)
{
    const std::string head = "#!/bin/ksh\n";
    // The round trip compares whole files, so these texts must match the saved form exactly, down
    // to the blank after "coschedule = no".
    const std::string tail = "# @ notification = complete\n# @ checkpoint = no\n# @ restart = no\n# @ coschedule = no \n";
    const std::string end = "# @ queue\n\n\ndate\nhostname\n";
    const std::vector<std::string> jobs = {
        head + "# @ job_type = serial\n# @ executable = /bin/date\n# @ input = /dev/null\n# @ output = /dev/null\n"
               "# @ error = /dev/null\n# @ initialdir = /tmp\n# @ notify_user = me@host\n# @ class = small\n" +
            tail + end,
        head + "# @ job_type = parallel\n# @ executable = /bin/hostname\n" + tail + "# @ node = 2,4\n" + end,
        head + "# @ job_type = serial\n# @ executable = /bin/date\n# @ notification = complete\n"
               "# @ checkpoint = yes\n# @ restart_from_ckpt = yes\n# @ restart = yes\n# @ coschedule = no \n"
               "# @ ckpt_file = /tmp/ck/f\n# @ ckpt_dir = /tmp/ck\n" + end,
        head + "# @ job_type = serial\n# @ executable = /bin/date\n# @ step_name = one\n" + tail +
            "# @ queue\n\n# @ job_type = serial\n# @ executable = /bin/hostname\n# @ step_name = two\n"
            "# @ dependency = (one == 0)\n" + tail + end,
        head + "# @ job_type = serial\n# @ executable = /bin/date\n" + tail +
            "# @ requirements = (Arch == \"x86_64\") &&  (Memory >= 64) && (Machine == {\"n1\" \"n2\"} ) && "
            "(Feature == \"fast\")\n# @ preferences = (Memory >= 128)\n# @ Cpu_Limit = 10:00\n"
            "# @ wall_clock_limit = 1:00:00\n" + end,
        head + "# @ job_type = serial\n# @ executable = /bin/date\n# @ hold = user\n# @ env_copy = all\n" + tail +
            "# @ large_page = Y\n# @ bulkxfer = yes\n# @ rset = rset_mcm_affinity\n"
            "# @ mcm_affinity_options = mcm_mem_req mcm_sni_pref mcm_distribute\n# @ smt = yes\n" + end,
        head + "# @ job_type = serial\n# @ executable = /bin/date\n# @ startdate = 12/31/2026 23:59\n" + tail + end,
        head + "# @ job_type = serial\n# @ executable = /bin/date\n# @ cluster_output_file = /l1,/r1\n"
               "# @ cluster_output_file = /l2,/r2\n# @ cluster_input_file = /li,/ri\n" + tail + end,
    };
    // One builder serves all the jobs in turn, so each restore must also clear what the previous
    // job set: "class = small" of the first job must not turn up in the second.
    openBuilder();
    std::string dir = client_->dir();
    for (size_t i = 0; i < jobs.size(); i++) {
        SCOPED_TRACE(jobs[i]);
        // Input and output have different names, so an unwritten output cannot pass by comparing
        // the input with itself.
        std::string in = dir + "/in" + std::to_string(i) + ".cmd", out = dir + "/out" + std::to_string(i) + ".cmd";
        qvtest::writeFile(in, jobs[i]);
        restore(in);
        // Save is pressed directly here, not through saveTo, so that the prompt can be checked for
        // offering the restored file's path before another one is entered.
        click(builderPart("action_area.Save"));
        EXPECT_EQ(fieldOf("prompt_popup", "Text"), in);
        answer("prompt_popup", out);
        // The pane's message is awaited before the file is read, as reading earlier could find it
        // absent or incomplete.
        ASSERT_TRUE(driver_->paneHas("File " + out + " was written.\n"));
        EXPECT_EQ(qvtest::readFile(out), jobs[i]);
    }
}

TEST_F(XquorvBuilderClusterFiles, ZntUserAdapterAsksHowToConvert)
{
    openBuilder();
    std::string path = client_->dir() + "/znt.cmd";
    qvtest::writeFile(path, "# @ job_type = parallel\n# @ requirements = (Adapter == \"znt_user\")\n# @ queue\n");
    // The restore itself raises the question, with no click in between.
    restore(path);
    EXPECT_EQ(driver_->dialogPart("adapt2net", "ItemsList").field("items"),
              "network.MPI|network.DRAV|Nothing; Ignore it");
    EXPECT_EQ(driver_->dialogPart("adapt2net", "ItemsList").field("selected"), "1");
    EXPECT_EQ(driver_->dialogPart("adapt2net", "Items").field("label"), "Convert Adapter=='znt_user' to:");
    driver_->pressOk("adapt2net");
}

// Under the backfill scheduler the node statements of parallel steps are written and read.
class XquorvBuilderBackfillRestore : public XquorvBuilderClusterFiles {
protected:
    void adjustConfig() override
    {
        // Append mode keeps the configuration already in the file. The stream is a temporary, so
        // the line is flushed and the file closed at the end of this statement.
        std::ofstream(cluster_.configFile(), std::ios::app) << "SCHEDULER_TYPE = BACKFILL\n";
    }
};

TEST_F(XquorvBuilderBackfillRestore, NodeStatementsSaveToTheSameFile)
{
    const std::string tail = "# @ notification = complete\n# @ checkpoint = no\n# @ restart = no\n# @ coschedule = no \n";
    // Each job describes its tasks in a different way: nodes with tasks per node, blocking with a
    // total, and an explicit geometry.
    const std::vector<std::string> jobs = {
        "#!/bin/ksh\n# @ job_type = parallel\n# @ executable = /bin/hostname\n" + tail +
            "# @ node = 2,4\n# @ tasks_per_node = 3\n# @ queue\n\n\ndate\n",
        "#!/bin/ksh\n# @ job_type = parallel\n# @ executable = /bin/hostname\n" + tail +
            "# @ blocking = unlimited\n# @ total_tasks = 8\n# @ queue\n\n\ndate\n",
        "#!/bin/ksh\n# @ job_type = parallel\n# @ executable = /bin/hostname\n" + tail +
            "# @ task_geometry = {(0,1)(2)}\n# @ queue\n\n\ndate\n",
    };
    openBuilder();
    std::string dir = client_->dir();
    for (size_t i = 0; i < jobs.size(); i++) {
        SCOPED_TRACE(jobs[i]);
        std::string in = dir + "/in" + std::to_string(i) + ".cmd", out = dir + "/out" + std::to_string(i) + ".cmd";
        qvtest::writeFile(in, jobs[i]);
        restore(in);
        EXPECT_EQ(saveTo(out), jobs[i]);
    }
}

class XquorvBuilderSkeleton : public qvtest::BuilderWindowTest {
protected:
    std::vector<std::string> clientArgs() override
    {
        skel_ = cluster_.tree().sub("skel.cmd");
        // The second class stands after the queue statement, so the test can tell whether later
        // statements override the first ones; the builder is expected to show "big".
        qvtest::writeFile(skel_, "# @ class = big\n# @ node = ,4\n# @ queue\n# @ class = other\n");
        return {"-skelfile", skel_};
    }
    std::string skel_;
};

TEST_F(XquorvBuilderSkeleton, NewBuilderShowsTheDefaults)
{
    openBuilder();
    EXPECT_TRUE(driver_->paneHas("Setting Job Builder fields from " + skel_ + ".\n"));
    EXPECT_EQ(rowText("Class"), "big");
    // The skeleton has no input statement, and the field stays empty instead of taking the
    // built-in "/dev/null" that the test without a readable skeleton gets.
    EXPECT_EQ(rowText("Stdin"), "");
}

class XquorvBuilderMissingSkeleton : public qvtest::BuilderWindowTest {
protected:
    // No such file is created, and the name is relative so that the message can be checked for
    // repeating it as given.
    std::vector<std::string> clientArgs() override { return {"-skelfile", "skel.cmd"}; }
};

TEST_F(XquorvBuilderMissingSkeleton, SaysSoAndTakesTheBuiltInDefaults)
{
    openBuilder();
    EXPECT_TRUE(driver_->paneHas("2539-144 Cannot read the default file, skel.cmd.\n"));
    EXPECT_EQ(rowText("Stdin"), "/dev/null");
}

}  // namespace
