// The job builder's model without windows: golden job command files from the setters and the
// writer, the setters' checks and messages, the composition of requirements, and the Save
// and View paths.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "bld_model.h"
#include "qvtest/builder_recorder.h"
#include "qvtest/temp_tree.h"

namespace {

// Each test starts with a new job and a recorder that stands in for the windows. The builder's
// state is global, so TearDown has to release it, or the next test in the process would inherit
// it.
class BuilderModel : public ::testing::Test {
protected:
    void SetUp() override { bld_new_job(); }
    void TearDown() override
    {
        bld_free_job();
        // bld_free_job() does not cover the remembered file name here. It is freed and set to
        // null, so a later test neither sees the old name nor frees it twice.
        free(keep_fileid);
        keep_fileid = nullptr;
    }

    // Goes through the real writer and reads the file back, so the tests compare what is on disk.
    std::string save(const std::string& name)
    {
        std::string path = tree_.sub(name);
        cmdSaveJob(path.c_str(), 1);
        return qvtest::readFile(path);
    }

    qvtest::TempTree tree_{"builder"};
    qvtest::BuilderRecorder rec_;
};

void serial_date()
{
    cmdSetExecutable("/bin/date");
    cmdSetClass("small");
}

// Used for two golden files that differ only in the scheduler, so a difference between those files
// shows what the scheduler changes.
void parallel_nodes()
{
    cmdSetJobType(BLD_PARALLEL);
    serial_date();
    cmdSetNodeModel(1);
    cmdSetMinNode("2");
    cmdSetMaxNode("4");
    cmdSetTasksPerNode("2");
    cmdSetNet("MPI");
    cmdSetMPINetType("sn_all");
    cmdSetNetUsage1(0);
    cmdSetNetMode1(1);
    cmdSetNetSClass1(2);
}

TEST_F(BuilderModel, GoldenFiles)
{
    struct Case {
        const char* golden;
        const char* scheduler;
        std::function<void()> fill;
    } cases[] = {
        {"serial.cmd", "QV_DEFAULT", serial_date},
        {"parallel_default.cmd", "QV_DEFAULT", parallel_nodes},
        {"parallel_backfill.cmd", "BACKFILL", parallel_nodes},
        {"parallel_mpi_drav.cmd", "BACKFILL",
         [] {
             cmdSetJobType(BLD_PARALLEL);
             serial_date();
             cmdSetNodeModel(1);
             cmdSetMinNode("1");
             cmdSetNet("MPI");
             cmdSetNet("DRAV");
             cmdSetNetMPI_DRAV(1);
             cmdSetMPINetType("sn_all");
             cmdSetDRAVNetType("sn_single");
             cmdSetNetMode1(0);
             cmdSetMpiInstances("2");
         }},
        {"two_steps.cmd", "QV_DEFAULT",
         [] {
             cmdSetJobName("pair");
             cmdSetCluster("c1");
             // One line comes without a newline at its end and one with it, so the golden file
             // covers both forms of script text.
             const char* script[] = {"echo first", "echo second\n"};
             bld_set_script(script, 2);
             serial_date();
             cmdSetCheckpoint(1);
             cmdSetCkptFile("date.ckpt");
             // The setters before this call fill the first step, those after it the second. Job
             // name, cluster and script are set once, ahead of both.
             bld_add_step();
             cmdSetExecutable("/bin/true");
             cmdSetClass("small");
             cmdSetHold("user");
         }},
        {"requirements.cmd", "QV_DEFAULT",
         [] {
             serial_date();
             cmdSetReqArchitecture("x");
             cmdSetReqMemory("64");
             cmdSetReqMachine("n1 n2");
             cmdSetReqFeature("a b");
             cmdSetReqPool("1 2");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.golden);
        bld_new_job();
        // The type is set explicitly, so a serial case does not depend on what an earlier parallel
        // case selected.
        cmdSetJobType(BLD_SERIAL);
        // Set before the fill, so the setters and the writer both meet the same scheduler.
        rec_.scheduler = c.scheduler;
        c.fill();
        std::string expected = qvtest::readFile(std::string(QV_TEST_FIXTURE_DIR) + "/builder/" + c.golden);
        // An empty text would point to a missing fixture. Stopping here reports that, rather than
        // a long difference in the comparison.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(save(c.golden), expected);
        EXPECT_EQ(found_errors, 0) << rec_.messages;
    }
}

TEST_F(BuilderModel, ACheckpointingStepMakesTheSavedFileExecutable)
{
    // With a umask of 022, files created with 0666 and 0777 end up as 0644 and 0755, whatever
    // umask the test was started with. It is restored before the assertions, because a failing one
    // leaves the test at once.
    mode_t old = umask(022);
    serial_date();
    std::string plain = tree_.sub("plain.cmd");
    cmdSaveJob(plain.c_str(), 1);
    cmdSetCheckpoint(1);
    std::string ckpt = tree_.sub("ckpt.cmd");
    cmdSaveJob(ckpt.c_str(), 1);
    umask(old);
    struct stat a, b;
    ASSERT_EQ(stat(plain.c_str(), &a), 0);
    ASSERT_EQ(stat(ckpt.c_str(), &b), 0);
    EXPECT_EQ(a.st_mode & 0777, 0644u);
    EXPECT_EQ(b.st_mode & 0777, 0755u);
}

TEST_F(BuilderModel, Composition)
{
    struct Case {
        const char* text;
        const char* name;
        bool quoted;
        const char* expected;
    } cases[] = {
        {"x", "Arch", true, "(Arch == \"x\")"},
        {"n1 n2", "Machine", true, "(Machine == {\"n1\" \"n2\"} )"},
        {"n1 n2", "machine", true, "(machine == {\"n1\" \"n2\"} )"},
        {"a b", "Feature", true, "(Feature == \"a\") && (Feature == \"b\")"},
        {"1 2", "Pool", false, "(Pool == 1) && (Pool == 2)"},
        {"", "Arch", true, ""},
    };
    for (const Case& c : cases) {
        // The two functions differ in the quotes: the first puts each word in quotes, the second
        // leaves it bare, as the numeric pools need. Both return a heap string that the caller
        // frees.
        char* s = c.quoted ? cmdStringToSet(c.text, c.name) : cmdStringToReqPref(c.text, c.name);
        EXPECT_STREQ(s, c.expected) << c.text;
        free(s);
    }
    cmdSetJobType(BLD_MESHVALE);
    cmdSetMVReqMemory("512");
    cmdSetMVRequirement("Arch == \"x\"");
    // Combines the values of the two setters above, so it has to run after them. The expected text
    // contains two blanks after &&, which belong to the format.
    set_mv_proc();
    EXPECT_STREQ(BuilderProcs->p.mv_requirements, "(Memory >= 512) &&  (Arch == \"x\")");
}

// What a setter given a text leaves: the pane's messages, the dialogues, the error flag.
TEST_F(BuilderModel, SetterTable)
{
    // run calls the setters, stored then reads the model back, and value is what it must give.
    // messages and dialog are the complete expected texts, so an empty string demands silence.
    // errors is the expected found_errors, which some rejected values raise and others leave at 0.
    struct Case {
        const char* what;
        std::function<void(qvtest::BuilderRecorder&)> run;
        std::function<std::string()> stored;
        const char* value;
        const char* messages;
        std::string dialog;
        int errors;
    } cases[] = {
        {"priority abc, none before", [](qvtest::BuilderRecorder&) { cmdSetPriority("abc"); },
         [] { return std::to_string(BuilderProcs->p.user_priority); }, "-1",
         "2539-067 User priority, abc, is not valid.  It is ignored.\n", "", 1},
        {"priority abc after 40",
         [](qvtest::BuilderRecorder& r) {
             // A valid value comes first, so the bad one has something to fall back on: 40 stays,
             // a second message says so and the error flag remains 0. The case above has no
             // earlier value and ends with -1 and the flag set.
             cmdSetPriority("40");
             cmdSetPriority("abc");
             (void)r;
         },
         [] { return std::to_string(BuilderProcs->p.user_priority); }, "40",
         "2539-067 User priority, abc, is not valid.  It is ignored.\n"
         "2539-068 Previously set user priority value, 40, is used.\n",
         "", 0},
        {"priority 150", [](qvtest::BuilderRecorder&) { cmdSetPriority("150"); },
         [] { return std::to_string(BuilderProcs->p.user_priority); }, "100",
         "2539-069 The maximum value for user priority, 100, is used instead of 150\n", "", 0},
        {"priority 0", [](qvtest::BuilderRecorder&) { cmdSetPriority("0"); },
         [] { return std::to_string(BuilderProcs->p.user_priority); }, "0", "", "", 0},
        {"priority +0", [](qvtest::BuilderRecorder&) { cmdSetPriority("+0"); },
         [] { return std::to_string(BuilderProcs->p.user_priority); }, "0", "", "", 0},
        {"node usage SHARED", [](qvtest::BuilderRecorder&) { cmdSetNodeUsage("SHARED"); },
         [] { return std::string(BuilderProcs->node_usage); }, "shared", "", "", 0},
        {"node usage bogus", [](qvtest::BuilderRecorder&) { cmdSetNodeUsage("bogus"); },
         [] { return std::string(BuilderProcs->node_usage == nullptr ? "(null)" : BuilderProcs->node_usage); },
         "(null)", "2539-097 Node Usage, bogus, is not valid.  It is ignored.\n", "", 1},
        {"total tasks 2 with minimum nodes 4",
         [](qvtest::BuilderRecorder& r) {
             // The minimum is placed in the recorder's field rather than in the model, because the
             // setter compares against what the window shows. 4 nodes exceed 2 tasks, which is an
             // error, yet the value 2 is stored.
             r.fields[BLD_FIELD_MIN_NODES] = "4";
             cmdSetTotalTasks("2");
         },
         [] { return std::string(BuilderProcs->total_tasks); }, "2",
         "2539-098 The number of nodes (4) exceeds the number of tasks (2).\n", "", 1},
        {"adapter named twice", [](qvtest::BuilderRecorder&) { cmdSetRequirement("(Adapter == \"a\") || (adapter)"); },
         [] { return std::string(BuilderProcs->req_expression == nullptr ? "(null)" : "set"); }, "(null)",
         "2539-136  Adapter can only occur once in a valid Requirements line.  The Requirements line is ignored.\n",
         "", 0},
        {"instances max", [](qvtest::BuilderRecorder&) { cmdSetMpiInstances("max"); },
         [] { return std::string(BuilderProcs->mpi_instances); }, "max", "", "", 0},
        {"instances 0", [](qvtest::BuilderRecorder&) { cmdSetMpiInstances("0"); },
         [] { return std::string(BuilderProcs->mpi_instances == nullptr ? "(null)" : "set"); }, "(null)",
         "2539-108 Instances, 0, is not valid.  It is ignored.\n", "", 1},
        {"rCxt blocks with mode IP",
         [](qvtest::BuilderRecorder&) {
             // The mode has to be set before the blocks, as the blocks are checked against it when
             // they are given. Mode 0 is the one the message calls IP.
             cmdSetNetMode1(0);
             cmdSetMpiRcxtBlocks("4");
         },
         [] { return std::string(BuilderProcs->mpi_rcxtblocks == nullptr ? "(null)" : "set"); }, "(null)",
         "2539-111 Cannot set rCxt Blocks with a communication mode of IP. It is ignored.\n", "", 0},
        {"Meshvale shape 2x2, given twice",
         [](qvtest::BuilderRecorder&) {
             cmdSetJobType(BLD_MESHVALE);
             cmdSetMVRequest(2);
             // The same bad shape is given twice but the table expects one dialogue, so repeating
             // an unchanged value must not bring it up again.
             cmdSetMVShape("2x2");
             cmdSetMVShape("2x2");
         },
         [] { return std::to_string(BuilderProcs->p.mv_shape_z); }, "0", "",
         "2539-117 The Meshvale Shape, 2x2, is not valid.", 1},
        {"a long checkpoint file, given twice",
         [](qvtest::BuilderRecorder&) {
             // "/tmp/" has 5 characters and the name 251, together 256 and so one above the limit
             // of 255. The name is stored all the same, and giving it again must not open a second
             // dialogue.
             cmdSetWorkdir("/tmp");
             std::string name(251, 'c');
             cmdSetCkptFile(name.c_str());
             cmdSetCkptFile(name.c_str());
         },
         [] { return std::to_string(strlen(BuilderProcs->p.ckpt_file)); }, "251", "",
         "2539-103 The length of the ckpt file full path name exceeds 255 characters: /tmp/" + std::string(251, 'c') +
             ".",
         1},
        {"a checkpoint file within the limit", [](qvtest::BuilderRecorder&) {
             cmdSetWorkdir("/tmp");
             cmdSetCkptFile(std::string(250, 'c').c_str());   // "/tmp/" + 250 = 255
         },
         [] { return std::string("ok"); }, "ok", "", "", 0},
    };
    // Some cases set a working directory. The process's own directory is remembered here and
    // restored after the loop, so later tests start from the same place.
    char* cwd = getcwd(nullptr, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bld_new_job();
        cmdSetJobType(BLD_SERIAL);
        // A recorder for each case starts with no messages, dialogues or fields, so nothing
        // recorded by one case can satisfy the next.
        qvtest::BuilderRecorder r;
        c.run(r);
        EXPECT_EQ(c.stored(), c.value);
        EXPECT_EQ(r.messages, c.messages);
        // Joining the dialogues checks their number as well as their text: a repeated one would
        // double the string.
        std::string dialogs;
        for (const std::string& d : r.dialogs)
            dialogs += d;
        EXPECT_EQ(dialogs, c.dialog);
        EXPECT_EQ(found_errors, c.errors);
    }
    ASSERT_EQ(chdir(cwd), 0);
    free(cwd);
}

TEST_F(BuilderModel, ARelativeCheckpointFileIsMeasuredAgainstTheClassDirectoryOrInitialdir)
{
    // The directory has 201 characters. With a slash, "ckdir/" and a 48-character file the first
    // case comes to 201 + 1 + 6 + 48 = 256, one over the limit. The second has 3 + 6 + 48 = 57,
    // and the third "/abs/" plus 48 = 53.
    std::string longDir = "/" + std::string(200, 'd');
    struct Case {
        const char* cls;
        const char* dir;
        bool tooLong;
    } cases[] = {
        {"small", "ckdir", true},   // initialdir + "ckdir/" + file
        {"big", "ckdir", false},    // the class directory "/c/" + "ckdir/" + file
        {"small", "/abs", false},   // an absolute directory alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cls) + " " + c.dir);
        bld_new_job();
        qvtest::BuilderRecorder r;
        // Only "big" gets a checkpoint directory of its own, so for "small" the builder has to
        // fall back on initialdir.
        r.ckptDirs["big"] = "/c";
        cmdSetClass(c.cls);
        // The field is written directly, so the old string is freed first and the new one comes
        // from strdup, as the job frees it later.
        free(BuilderProcs->p.initialdir);
        BuilderProcs->p.initialdir = strdup(longDir.c_str());
        cmdSetCkptDir(c.dir);
        // Set last, because the length check needs the class, initialdir and checkpoint directory
        // to be in place.
        cmdSetCkptFile(std::string(48, 'f').c_str());
        EXPECT_EQ(r.dialogs.size(), c.tooLong ? 1u : 0u);
        EXPECT_EQ(found_errors, c.tooLong ? 1 : 0);
    }
}

TEST_F(BuilderModel, SavePaths)
{
    serial_date();
    std::string path = tree_.sub("job.cmd");
    // The file does not exist yet, so it is written without a question, and the name is remembered
    // in keep_fileid.
    check_for_file(path.c_str());
    EXPECT_EQ(rec_.messages, "File " + path + " was written.\n");
    EXPECT_STREQ(keep_fileid, path.c_str());

    // An existing name asks first; OK writes.
    cmdSetClass("large");
    check_for_file(path.c_str());
    ASSERT_EQ(rec_.questions.size(), 1u);
    EXPECT_EQ(rec_.questions[0].text, "Attention! File already exists.  Overwrite it?");
    // While the question is open the file still holds the old class, which proves that nothing was
    // written ahead of the answer.
    EXPECT_NE(qvtest::readFile(path).find("class = small"), std::string::npos);
    // Plays the user's press of the first button, which runs the delayed save. The answered
    // question leaves the list, so the later check can expect exactly one again.
    rec_.answer(true);
    EXPECT_NE(qvtest::readFile(path).find("class = large"), std::string::npos);

    // An unwritable path: 2539-101 and the old file left alone.
    std::string before = qvtest::readFile(path);
    // The parent directory does not exist, so the open fails with errno 2, "no such file or
    // directory", and no file can be created by accident.
    std::string bad = tree_.sub("missing/job.cmd");
    cmdSaveJob(bad.c_str(), 0);
    ASSERT_EQ(rec_.dialogs.size(), 1u);
    EXPECT_EQ(rec_.dialogs[0], "2539-101 Open failed for file " + bad + ", errno = 2.");
    EXPECT_EQ(qvtest::readFile(path), before);

    // Errors with prompt ask; without prompt the file is written at once.
    cmdSetPriority("abc");
    // Makes sure that the error flag is up, since the question below depends on it.
    ASSERT_EQ(found_errors, 1);
    std::string other = tree_.sub("errors.cmd");
    cmdSaveJob(other.c_str(), 0);
    ASSERT_EQ(rec_.questions.size(), 1u);
    EXPECT_EQ(rec_.questions[0].text, "Errors occurred during creation of cmd file.  Do you really want to save it?");
    EXPECT_EQ(rec_.questions[0].ok, "Continue Save");
    EXPECT_EQ(access(other.c_str(), F_OK), -1);
    rec_.answer(true);
    EXPECT_EQ(access(other.c_str(), F_OK), 0);
    // The error is raised again, so the save without prompting also starts with one. Removing the
    // file first means that finding it afterwards proves this save wrote it.
    cmdSetPriority("abc");
    rec_.promptOn = false;
    unlink(other.c_str());
    cmdSaveJob(other.c_str(), 0);
    EXPECT_TRUE(rec_.questions.empty());
    EXPECT_EQ(access(other.c_str(), F_OK), 0);
}

TEST_F(BuilderModel, ViewShowsTheJobAndLeavesNoFile)
{
    serial_date();
    // The temporary files go to the test's own empty tree, where a leftover would be noticed. The
    // setting is cleared after the calls, so the builder does not keep a directory that ends with
    // the test.
    bld_set_temp_dir(tree_.path().c_str());
    bld_view();
    // The second view shows that the first one left nothing behind that hinders another, and that
    // the text shown is again the same job.
    bld_view();
    bld_set_temp_dir(nullptr);
    EXPECT_EQ(rec_.shownTitle, "View the Entire Job");
    // The view must match the golden file of a saved serial job, so viewing and saving have to
    // produce the same text.
    EXPECT_EQ(rec_.shown, qvtest::readFile(std::string(QV_TEST_FIXTURE_DIR) + "/builder/serial.cmd"));
    EXPECT_TRUE(qvtest::listDir(tree_.path()).empty());
}

}  // namespace
