// The checkpoint file list of the schedd's spool and its clean-up program: steps that end
// record their checkpoint paths, each pass hands a copy of the list to the program as the
// daemon account and puts back what the program kept.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "qvtest/step_road_test.h"

namespace {

class CkptCleanup : public qvtest::StepRoadTest {
protected:
    void SetUp() override
    {
        QV_SKIP_UNLESS_ROOT();
        QV_SKIP_UNLESS_DAEMON_USER();
        StepRoadTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(qvtest::daemonUser(daemon_));
        // The list and its copies are made as the daemon account.
        ASSERT_EQ(chown(cluster_.spool().c_str(), daemon_.uid, daemon_.gid), 0);
        clean_ = tree_.mkdir("clean", 0755);
        ASSERT_EQ(chown(clean_.c_str(), daemon_.uid, daemon_.gid), 0);
    }
    void adjust(qvtest::ClusterOptions& o) override { o.daemonUser = "qvdaemon"; }
    std::string local() const override
    {
        return "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_CKPT\nSTARTD_UPDATE_INTERVAL = 1\nQUEUE_RETRY_BACKOFF = 100 400\n"
               "CKPT_CLEANUP_INTERVAL = " + interval_ + "\nCKPT_CLEANUP_PROGRAM = " + tree_.sub("clean/prog") + "\n";
    }
    void startAll()
    {
        ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
        startSchedd();
        ASSERT_NO_FATAL_FAILURE(startSim(startd1_, "m1", "* : setup 0.1; running 0; confirmed 0; complete 0.1 0\n"));
    }
    // The spool's leftover copies of the list.
    int copies()
    {
        int n = 0;
        DIR* d = opendir(cluster_.spool().c_str());
        while (dirent* e = d != nullptr ? readdir(d) : nullptr)
            n += std::string(e->d_name).compare(0, 15, "ckpt_file_list_") == 0;
        if (d != nullptr)
            closedir(d);
        return n;
    }
    // The record line of step and path, which carries the entry's newline (the log line
    // goes on with ", to file <list>.").
    bool wrote(const std::string& step, const std::string& path)
    {
        return qvtest::waitForLog(log(), step + ": Wrote checkpoint basename, " + path) &&
               qvtest::readFile(log()).find(step + ": Wrote checkpoint basename, " + path + "\n, to file " +
                                            cluster_.spool() + "/ckpt_file_list.\n") != std::string::npos;
    }

    qvtest::TestUser daemon_;
    std::string clean_;
    std::string interval_ = "2";
};

// The program: logs its arguments, its uid and the copy it was given, writes two lines on
// standard error and keeps the copy's first line. Its first run waits for the test's "go";
// the second keeps the first line and dies by SIGKILL; later runs empty the copy.
const char* const kProgram =
    "#!/bin/sh\n"
    "L=$(dirname \"$0\")/log\n"
    "echo \"ARGS $1 $2 $(id -u)\" >> $L\n"
    "cat \"$1\" >> $L\n"
    "echo END >> $L\n"
    "echo \"cleaning $(wc -l < \"$1\") files\" >&2\n"
    "echo done >&2\n"
    "n=$(grep -c '^ARGS' $L)\n"
    "if [ \"$n\" = 1 ]; then i=0; while [ ! -e $(dirname \"$0\")/go ] && [ $i -lt 600 ]; do sleep 0.1; "
    "i=$((i+1)); done; fi\n"
    "if [ \"$n\" -ge 3 ]; then : > \"$1\"; exit 0; fi\n"
    "head -n 1 \"$1\" > \"$1.k\"; cat \"$1.k\" > \"$1\"; rm -f \"$1.k\"\n"
    "if [ \"$n\" = 2 ]; then kill -9 $$; fi\n";

// No list yet: the rename fails and leaves no copy. While the program is missing every entry
// comes back; installed, it runs as the daemon account with the copy and the interval, its
// standard error is logged, and the line it keeps comes back after one recorded meanwhile; a
// program killed by a signal leaves what it had kept; a step without checkpointing records
// nothing, and once the program empties the list no copy is left.
TEST_F(CkptCleanup, ProgramKeepsWhatItWantsListed)
{
    ASSERT_NO_FATAL_FAILURE(startAll());
    const std::string spool = cluster_.spool();
    EXPECT_TRUE(qvtest::fileContains(log(), "init_wakeup_timers: Set CKPT_CLEANUP_INTERVAL to 2.")) << all();
    ASSERT_TRUE(qvtest::waitForLog(log(), "CkptFileCleanup: cannot rename " + spool + "/ckpt_file_list to " + spool +
                                              "/ckpt_file_list_"))
        << all();
    EXPECT_EQ(copies(), 0);

    std::string job = submit("# @ checkpoint = yes\n# @ ckpt_dir = /home/qvtest/ck\n# @ ckpt_file = a\n# @ queue\n"
                             "# @ ckpt_file = /home/qvtest/abs/b\n");
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(wrote(job + ".0", "/home/qvtest/ck/a")) << all();
    ASSERT_TRUE(wrote(job + ".1", "/home/qvtest/abs/b")) << all();
    ASSERT_TRUE(qvtest::waitForLog(log(), "CkptFileCleanup: Error starting checkpoint cleanup program " +
                                              tree_.sub("clean/prog") + ", errno=2"))
        << all();

    std::string staged = tree_.writeFile("clean/prog.new", kProgram, 0755);
    ASSERT_EQ(rename(staged.c_str(), tree_.sub("clean/prog").c_str()), 0);
    const std::string plog = tree_.sub("clean/log");
    ASSERT_TRUE(qvtest::waitForLog(log(), "CkptFileCleanup: Invoked checkpoint cleanup program")) << all();
    ASSERT_TRUE(qvtest::waitFor([&] { return qvtest::fileContains(plog, "END"); }));
    std::string first = qvtest::readFile(plog);
    EXPECT_NE(first.find("ARGS " + spool + "/ckpt_file_list_"), std::string::npos) << first;
    // A pass between the two records may have put the first one back after the second.
    const std::string uid = " 2 " + std::to_string(daemon_.uid) + "\n";
    std::string kept;
    if (first.find(uid + "/home/qvtest/ck/a\n/home/qvtest/abs/b\nEND\n") != std::string::npos)
        kept = "/home/qvtest/ck/a";
    else if (first.find(uid + "/home/qvtest/abs/b\n/home/qvtest/ck/a\nEND\n") != std::string::npos)
        kept = "/home/qvtest/abs/b";
    ASSERT_FALSE(kept.empty()) << first;

    // Recorded while the program runs: c; d has checkpointing off.
    std::string later = submit("# @ checkpoint = yes\n# @ ckpt_dir = /home/qvtest/ck\n# @ ckpt_file = c\n# @ queue\n"
                               "# @ checkpoint = no\n# @ ckpt_file = d\n");
    ASSERT_TRUE(wrote(later + ".0", "/home/qvtest/ck/c")) << all();
    ASSERT_TRUE(change(later + ".1", "STARTING(old)->RUNNING(cur)->COMPLETED(new)")) << all();
    qvtest::writeFile(tree_.sub("clean/go"), "");

    const std::string done = "CkptFileCleanup: Checkpoint cleanup program " + tree_.sub("clean/prog") + " completed, ";
    ASSERT_TRUE(qvtest::waitForLog(log(), done + "termsig = 0, coredump = 0, retcode = 0")) << all();
    std::string text = qvtest::readFile(log());
    size_t out = text.find("Output from checkpoint cleanup program:\n");
    ASSERT_NE(out, std::string::npos) << all();
    EXPECT_NE(text.find("\tcleaning 2 files\n\tdone\n", out), std::string::npos) << text.substr(out, 400);

    ASSERT_TRUE(qvtest::waitForLog(log(), done + "termsig = 9, coredump = 0, retcode = 0")) << all();
    ASSERT_TRUE(qvtest::waitForLog(log(), done + "termsig = 0, coredump = 0, retcode = 0", 2)) << all();
    std::string runs = qvtest::readFile(plog);
    size_t second = runs.find("ARGS", runs.find("END"));
    ASSERT_NE(second, std::string::npos) << runs;
    EXPECT_NE(runs.find(uid + "/home/qvtest/ck/c\n" + kept + "\nEND\n", second),
              std::string::npos)
        << runs;
    size_t third = runs.find("ARGS", runs.find("END", second));
    ASSERT_NE(third, std::string::npos) << runs;
    EXPECT_NE(runs.find("\n/home/qvtest/ck/c\nEND\n", third), std::string::npos) << runs;
    EXPECT_EQ(runs.find("/home/qvtest/ck/d"), std::string::npos) << runs;
    EXPECT_FALSE(qvtest::fileContains(log(), "Wrote checkpoint basename, /home/qvtest/ck/d"));

    // Emptied: the next pass finds no list.
    int renames = qvtest::countInFile(log(), "CkptFileCleanup: cannot rename");
    ASSERT_TRUE(qvtest::waitForLog(log(), "CkptFileCleanup: cannot rename", renames + 1)) << all();
    EXPECT_EQ(copies(), 0);
}

class CkptCleanupOff : public CkptCleanup {
protected:
    void SetUp() override
    {
        interval_ = "0";
        CkptCleanup::SetUp();
    }
};

// Interval 0: a checkpointed step that ends records nothing and no pass runs.
TEST_F(CkptCleanupOff, NothingIsRecordedAndNoPassRuns)
{
    qvtest::writeFile(tree_.sub("clean/prog"), kProgram, 0755);
    ASSERT_NO_FATAL_FAILURE(startAll());
    std::string job = submit("# @ checkpoint = yes\n# @ ckpt_file = /home/qvtest/abs/a\n");
    ASSERT_TRUE(change(job + ".0", "STARTING(old)->RUNNING(cur)->COMPLETED(new)")) << all();
    EXPECT_FALSE(qvtest::fileContains(log(), "CKPT_CLEANUP_INTERVAL"));
    EXPECT_FALSE(qvtest::fileContains(log(), "CkptFileCleanup"));
    EXPECT_FALSE(qvtest::fileContains(log(), "Wrote checkpoint basename"));
    EXPECT_NE(access((cluster_.spool() + "/ckpt_file_list").c_str(), F_OK), 0);
}

}  // namespace
