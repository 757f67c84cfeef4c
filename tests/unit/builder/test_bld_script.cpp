// The job script without windows: typed text through the buffer file, the script window's
// Ok, a job command file's script, the saved file's tail, and the class names of a long
// class listing.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bld_model.h"
#include "bld_script.h"
#include "qvtest/builder_recorder.h"
#include "qvtest/support.h"
#include "qvtest/temp_tree.h"

namespace {

// Gives each test a directory tree of its own, with the builder's temporary directory inside it,
// and a new job whose script hangs on First_Proc. Tests put text or files in through the builder's
// calls and compare the resulting lines; the recorder collects the messages that would have gone
// to a window.
class BuilderScript : public ::testing::Test {
protected:
    void SetUp() override
    {
        mkdir(tree_.sub("tmp").c_str(), 0700);
        bld_set_temp_dir(tree_.sub("tmp").c_str());
        bld_new_job();
    }
    void TearDown() override
    {
        // The tree is a member and outlives this method, so the job is freed and the builder let
        // go of the directory while it still exists.
        bld_free_job();
        bld_set_temp_dir(nullptr);
    }

    // Copies a null-ended array without taking ownership; a null array gives an empty vector, so a
    // missing script compares as no lines.
    static std::vector<std::string> lines(char** l)
    {
        std::vector<std::string> out;
        for (char** p = l; p != nullptr && *p != nullptr; p++)
            out.push_back(*p);
        return out;
    }

    // Names starting with a dot are left out, which drops the directory's own two entries. The
    // count is also 0 when the directory cannot be opened.
    int filesInTmp()
    {
        int n = 0;
        DIR* d = opendir(tree_.sub("tmp").c_str());
        for (struct dirent* e = d != nullptr ? readdir(d) : nullptr; e != nullptr; e = readdir(d))
            n += e->d_name[0] != '.';
        if (d != nullptr)
            closedir(d);
        return n;
    }

    qvtest::TempTree tree_{"bld-script"};
    qvtest::BuilderRecorder rec_;
};

TEST_F(BuilderScript, TypedTextBecomesTheJobsScriptAndTheFilesTail)
{
    const std::string typed = "date\nhostname";
    bld_save_script_text(typed.c_str(), typed.size());
    EXPECT_EQ(rec_.messages, "Job script has been created.\n");
    // The typed text ends without a newline, yet its last line comes back with one like the
    // others.
    EXPECT_EQ(lines(First_Proc->script_lines), (std::vector<std::string>{"date\n", "hostname\n"}));
    EXPECT_EQ(filesInTmp(), 0) << "the buffer file is removed once read back";

    bld_save_script_text(typed.c_str(), typed.size());
    // The recorder appends, so the first message is still in front; the second wording shows that
    // a script was already there.
    EXPECT_EQ(rec_.messages, "Job script has been created.\nCurrent job script has been changed.\n");
    bld_save_script_text("", 0);
    EXPECT_EQ(lines(First_Proc->script_lines).size(), 2u) << "no text changes nothing";

    cmdSetExecutable("/bin/date");
    std::string path = tree_.sub("j.cmd");
    cmdSaveJob(path.c_str(), 1);
    std::string text = qvtest::readFile(path);
    const std::string tail = "# @ queue\n\n\ndate\nhostname\n";
    // Checked first because the sizes are unsigned: a shorter text would make the subtraction
    // below wrap around and substr throw.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST_F(BuilderScript, FilesGiveTheirLinesOrNothing)
{
    // Only what follows the queue statement counts as script; the shell line, the plain comment
    // and the empty line before it are dropped.
    tree_.writeFile("job.cmd", "#!/bin/ksh\n# @ executable = /bin/date\n# a comment\n\n# @ queue\ndate\nhostname\n");
    ASSERT_EQ(cmdGetScript(tree_.sub("job.cmd").c_str()), 1);
    EXPECT_EQ(lines(First_Proc->script_lines), (std::vector<std::string>{"date\n", "hostname\n"}));
    EXPECT_EQ(cmdGetScript(tree_.sub("missing.cmd").c_str()), 0);

    // The script window's Get reads a file as it is, the last line with its newline added.
    char** got = cmdReadScriptFile(tree_.sub("job.cmd").c_str(), nullptr, 0);
    // Five lines up to and including the queue statement plus the two commands make seven, the
    // empty one included.
    EXPECT_EQ(lines(got).size(), 7u);
    bld_free_lines(got);
    tree_.writeFile("two", "a\nb");
    got = cmdReadScriptFile(tree_.sub("two").c_str(), nullptr, 0);
    EXPECT_EQ(lines(got), (std::vector<std::string>{"a\n", "b\n"}));
    bld_free_lines(got);
    EXPECT_EQ(cmdReadScriptFile(tree_.sub("missing").c_str(), nullptr, 0), nullptr);
}

TEST_F(BuilderScript, ClassNamesOfALongListing)
{
    // The room is the largest number of names wanted back. A name begins after 23 characters, as
    // in 17 blanks plus "Name: ", and the label itself does not matter: 21 x's with a colon and a
    // blank do as well, while a line of 22 blanks is too short. Blanks after a name are cut off,
    // so "big  " gives "big".
    struct Case {
        std::string listing;
        int room;
        std::vector<std::string> names;
    } cases[] = {
        {"=============== Class small ===============\n                 Name: small\n  wall_clock_limit: 600\n"
         "=============== Class big ===============\n                 Name: big  \n",
         5, {"small", "big"}},
        // Room for one only (the short listing had one class line).
        {"==========\n                 Name: small\n==========\n                 Name: big\n", 1, {"small"}},
        // A heading line far longer than any buffer, and a name line too short to hold a name.
        {(std::string("==========") + std::string(300, '=') + "\n" + std::string(22, ' ') + "\n==========\n" +
          std::string(21, 'x') + ": long_name_" + std::string(200, 'q') + "\n"),
         5, {"long_name_" + std::string(200, 'q')}},
        {"no headings here\n", 5, {}},
    };
    for (const Case& c : cases) {
        tree_.writeFile("listing", c.listing);
        FILE* in = fopen(tree_.sub("listing").c_str(), "r");
        ASSERT_NE(in, nullptr);
        EXPECT_EQ(bld_class_names(in, c.room), c.names) << c.listing;
        fclose(in);
    }
}

}  // namespace
