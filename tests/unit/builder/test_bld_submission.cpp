// Job command files of the builder through the real qvsubmit and qvq against a one-machine
// cluster on loopback: the golden files are accepted unchanged, the builder's keywords are
// read, and the builder's and the submit window's submissions run through a real command
// runner (a recorder stands in for the windows, the editor and, where timing matters, a
// qvsubmit that waits a second first).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "bld_model.h"
#include "bld_runner.h"
#include "qvtest/builder_recorder.h"
#include "qvtest/cluster.h"
#include "qvtest/support.h"

namespace {

// Starts a small cluster for each test and points the process environment at it, so that both
// programs run by run() and commands started by the builder's runner reach it. Tests submit files
// or builder jobs, take the job's name out of the output with jobOf() and look its steps up in the
// queue with qvqLine(). The recorder passes the builder's commands on to the real runner and keeps
// the messages, questions and refreshes.
class BuilderSubmission : public ::testing::Test {
protected:
    void SetUp() override
    {
        // These come before anything is started, so a machine that lacks a cluster or a program
        // skips the test without leaving daemons behind.
        QV_SKIP_UNLESS_LOCAL_CLUSTER();
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvsubmit"));
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvq"));
        qvtest::ClusterOptions co;
        co.extraDirs = {"work", "bin", "tmp"};
        co.cwd = "work";
        // Error text goes to a file of its own, which run() reads back as the name with ".err"
        // added.
        co.separateStderr = true;
        std::string why;
        ASSERT_TRUE(cluster_.prepare(co, &why)) << why;
        ASSERT_TRUE(cluster_.startNegotiator(&why)) << why;
        ASSERT_TRUE(cluster_.startSchedd(&why, 1)) << why;
        // Commands of the runner find qvsubmit (or the tree's stand-in for it) on PATH and
        // reach this cluster.
        for (const auto& kv : cluster_.env())
            setenv(kv.first.c_str(), kv.second.c_str(), 1);
        // The tree's own bin directory comes first, so a script a test writes there under the name
        // qvsubmit is found before the built program.
        std::string path = cluster_.sub("bin") + ":" + std::string(QV_TEST_BIN_DIR) + ":" + getenv("PATH");
        setenv("PATH", path.c_str(), 1);
        // Without a runner the recorder would have nothing to run the builder's commands with.
        rec_.runner = &runner_;
        bld_set_temp_dir(cluster_.sub("tmp").c_str());
        bld_new_job();
    }
    void TearDown() override
    {
        bld_free_job();
        bld_set_temp_dir(nullptr);
    }

    // Runs a program of the build on node1; its exit code, output and error text in *out.
    int run(const std::string& program, const std::vector<std::string>& args, std::string* out)
    {
        // Shared by the calls of all tests in the process, so no run overwrites the output of an
        // earlier one: "qvsubmit0.out", then "qvq1.out".
        static int n = 0;
        std::string name = program + std::to_string(n++) + ".out";
        qvtest::LaunchOptions o = cluster_.launch(program, name);
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        std::string err;
        int rc = qvtest::runProgram(o, std::chrono::seconds(60), &err);
        *out = qvtest::readFile(cluster_.sub(name)) + qvtest::readFile(cluster_.sub(name + ".err")) + err;
        return rc;
    }

    // Takes the name from the program's success message, for instance "node1.7"; the result is
    // empty when that message is missing, so callers check for that before adding a step number.
    static std::string jobOf(const std::string& out)
    {
        std::smatch m;
        std::regex re("qvsubmit: The job \"(node1\\.[0-9]+)\" has been submitted\\.");
        return std::regex_search(out, m, re) ? std::string(m[1]) : std::string();
    }

    std::string qvqLine(const std::string& stepId)
    {
        std::string out;
        run("qvq", {"-h", "node1"}, &out);
        std::istringstream in(out);
        std::string l;
        // The blank after the step's name is part of the comparison, so looking for "node1.7.1"
        // does not match the line of "node1.7.10".
        while (std::getline(in, l))
            if (l.compare(0, stepId.size() + 1, stepId + " ") == 0)
                return l;
        return std::string();
    }

    void fillSerial()
    {
        cmdSetExecutable("/bin/date");
        cmdSetClass("small");
    }

    // Declared first and therefore destroyed last: the runner and the recorder go while the
    // cluster's tree is still there.
    qvtest::LocalCluster cluster_{"builder-submit"};
    qvtest::BuilderRecorder rec_;
    BldShellRunner runner_;
};

// The files are copied byte for byte into the cluster's work directory and submitted from there,
// so the fixtures themselves are not touched.
TEST_F(BuilderSubmission, GoldenFilesAreSubmittedUnchanged)
{
    struct Case {
        const char* golden;
        int steps;
        // Written as the ending of the step's name: with job "node1.7", ".1" stands for
        // "node1.7.1", the second step.
        const char* heldStep;   // a step that arrives held, or null
    } cases[] = {
        {"serial.cmd", 1, nullptr},
        {"parallel_default.cmd", 1, nullptr},
        {"parallel_backfill.cmd", 1, nullptr},
        {"parallel_mpi_drav.cmd", 1, nullptr},
        {"two_steps.cmd", 2, ".1"},
        {"requirements.cmd", 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.golden);
        std::string file = cluster_.tree().writeFile(
            std::string("work/") + c.golden,
            qvtest::readFile(std::string(QV_TEST_FIXTURE_DIR) + "/builder/" + c.golden));
        std::string out;
        ASSERT_EQ(run("qvsubmit", {file}, &out), 0) << out;
        std::string job = jobOf(out);
        ASSERT_FALSE(job.empty()) << out;
        // Step numbers in the queue start at 0, so a job of two steps has ".0" and ".1".
        for (int i = 0; i < c.steps; i++) {
            std::string id = job + "." + std::to_string(i);
            std::string line = qvqLine(id);
            ASSERT_FALSE(line.empty()) << id;
            EXPECT_NE(line.find(" small"), std::string::npos) << line;
            // The held step must show HOLD and its neighbours IDLE. The blanks around the words in
            // the search keep them from matching inside a longer word.
            bool held = c.heldStep != nullptr && id == job + c.heldStep;
            EXPECT_NE(line.find(held ? " HOLD " : " IDLE "), std::string::npos) << line;
        }
    }
}

TEST_F(BuilderSubmission, QvsubmitReadsTheBuildersKeywordsAndRefusesWhatItCannotDo)
{
    const std::string head = "# @ executable = /bin/date\n";
    // The first case puts the accepted keywords into two steps of one file; each of the others
    // adds a single fault or option to an otherwise good job, so the exit code 1 and its message
    // can have only that cause.
    struct Case {
        const char* what;
        std::string body;
        std::vector<std::string> options;
        int rc;
        const char* text;
    } cases[] = {
        {"every keyword, names in any case, values with trailing blanks",
         head + "# @ Cpu_Limit = 10:00 \n# @ Core_Limit = 1mb,512kb\n# @ Data_Limit = 2gb\n# @ As_Limit = 4gb\n"
                "# @ Nproc_Limit = 100\n# @ Memlock_Limit = 64kb\n# @ Locks_Limit = 10\n# @ Nofile_Limit = 256\n"
                "# @ File_Limit = 1gb\n# @ Stack_Limit = 8mb\n# @ Rss_Limit = 1gb\n# @ job_cpu_limit = 1:00:00\n"
                "# @ WALL_CLOCK_LIMIT = 2:00:00\n# @ user_priority = 40 \n# @ startdate = 01/02/2030 10:00\n"
                "# @ image_size = 2048\n# @ env_copy = master\n# @ shell = /bin/ksh\n# @ number = 3\n"
                "# @ comment = a comment \n# @ preferences = (Memory >= 64)\n# @ node_usage = not_shared\n"
                "# @ resources = ConsumableCpus(1)\n# @ restart_on_same_nodes = yes\n# @ ckpt_execute_dir = /tmp\n"
                "# @ ckpt_time_limit = 5:00\n# @ large_page = M\n# @ bulkxfer = yes\n# @ rset = rset_mcm_affinity\n"
                "# @ mcm_affinity_options = mcm_mem_req mcm_distribute\n# @ smt = as_is\n"
                "# @ restart = no\n# @ coschedule = yes \n# @ queue\n"
                "# @ job_type = parallel\n# @ node = 1\n# @ total_tasks = 2\n# @ blocking = unlimited\n"
                "# @ task_geometry = {(0,1)}\n# @ network.MPI = sn_all,shared,US,high\n"
                "# @ Network.DRAV = sn_single,,IP\n# @ queue\n",
         {}, 0, "has been submitted."},
        {"an unknown keyword", head + "# @ frobnicate = 1\n# @ queue\n", {}, 1, "unknown keyword \"frobnicate\""},
        {"a bad limit", head + "# @ data_limit = lots\n# @ queue\n", {}, 1, "bad value \"lots\" for data_limit"},
        {"a Meshvale job type", head + "# @ job_type = Meshvale\n# @ queue\n", {}, 1,
         "qvsubmit: Meshvale is not supported by this build.\n"},
        {"a Meshvale keyword", head + "# @ mv_size = 32\n# @ queue\n", {}, 1,
         "qvsubmit: Meshvale is not supported by this build.\n"},
        {"-X", head + "# @ queue\n", {"-X", "c2"}, 1, "qvsubmit: -X is not supported by this build.\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own file, from k0.cmd on, so a failed one can be looked at
        // separately.
        std::string file = cluster_.tree().writeFile("work/k" + std::to_string(n++) + ".cmd", c.body);
        // Options go before the file name on the command line.
        std::vector<std::string> args = c.options;
        args.push_back(file);
        std::string out;
        EXPECT_EQ(run("qvsubmit", args, &out), c.rc) << out;
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
    }
}

TEST_F(BuilderSubmission, BuilderSubmissionsUseOwnTemporaryFilesAndRefreshOnceAfterTheLast)
{
    // A qvsubmit that waits a second: both submissions overlap.
    std::string marks = cluster_.sub("marks");
    cluster_.tree().writeFile("bin/qvsubmit",
                              "#!/bin/sh\nls -l \"$1\" >> " + marks + "\nsleep 1\nexec " +
                                  std::string(QV_TEST_BIN_DIR) + "/qvsubmit \"$@\"\n",
                              0755);
    fillSerial();
    // Returns before the submission has finished, so the second call finds the first still
    // running.
    cmdBuildJob();
    cmdBuildJob();
    std::string pid = std::to_string(getpid());
    std::vector<std::string> made = qvtest::listDir(cluster_.sub("tmp"));
    // The process number keeps two builders in one directory apart, and the counter does the same
    // for two submissions of one builder.
    EXPECT_EQ(made, (std::vector<std::string>{"CON" + pid + ".0.cmd", "CON" + pid + ".1.cmd"}));
    struct stat st;
    ASSERT_EQ(stat(cluster_.sub("tmp/CON" + pid + ".0.cmd").c_str(), &st), 0);
    // Only the owner may read or write the file, whatever the user's file mode mask would
    // otherwise allow.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Counts the submissions still under way; the refresh waits until it is back at 0, which is
    // why two submissions give one refresh.
    EXPECT_EQ(cmd_Pending_Submits, 2);
    EXPECT_EQ(runner_.drain(60000), 0);
    EXPECT_EQ(rec_.refreshes, 1);
    EXPECT_EQ(cmd_Pending_Submits, 0);
    // The builder's own files are gone once their submissions have ended.
    EXPECT_TRUE(qvtest::listDir(cluster_.sub("tmp")).empty());
    std::string out = rec_.messages;
    std::string job0 = jobOf(out);
    ASSERT_FALSE(job0.empty()) << out;
    EXPECT_FALSE(qvqLine(job0 + ".0").empty());
    // Confirms the mode from the submitting side as well, as it was when the command opened its
    // work.
    EXPECT_NE(qvtest::readFile(marks).find("-rw------- "), std::string::npos) << qvtest::readFile(marks);

    // Errors ask before submitting; a declined submission removes its file, an accepted one
    // is submitted.
    cmdSetPriority("abc");
    cmdBuildJob();
    ASSERT_EQ(rec_.questions.size(), 1u);
    EXPECT_EQ(rec_.questions[0].text, "Errors occurred during creation of cmd file.  Continue submit with errors?");
    EXPECT_EQ(rec_.questions[0].ok, "Continue Submit");
    // The file is already written when the question appears, so declining has to remove it.
    EXPECT_EQ(qvtest::listDir(cluster_.sub("tmp")).size(), 1u);
    rec_.answer(false);
    EXPECT_TRUE(qvtest::listDir(cluster_.sub("tmp")).empty());
    cmdSetPriority("abc");
    cmdBuildJob();
    rec_.answer(true);
    EXPECT_EQ(runner_.drain(60000), 0);
    // The count runs on from the first part: one refresh there and one here, none for the declined
    // submission.
    EXPECT_EQ(rec_.refreshes, 2);
    EXPECT_TRUE(qvtest::listDir(cluster_.sub("tmp")).empty());
}

TEST_F(BuilderSubmission, TheSubmitWindowsActions)
{
    // The blank in the directory's name would split the path into two words if a command left it
    // unquoted.
    std::string dir = cluster_.tree().mkdir("work/with blank");
    std::string good = cluster_.tree().writeFile("work/with blank/serial.cmd",
                                                 qvtest::readFile(std::string(QV_TEST_FIXTURE_DIR) + "/builder/serial.cmd"));
    std::string bad = cluster_.tree().writeFile("work/with blank/bad.cmd",
                                                "# @ executable = /bin/date\n# @ frobnicate = 1\n# @ queue\n");

    build_submit(good.c_str());
    EXPECT_EQ(runner_.drain(60000), 0);
    // Position 0 means that the message comes first, ahead of the program's own output.
    EXPECT_EQ(rec_.messages.find("Submitting " + good + "\n"), 0u) << rec_.messages;
    std::string job = jobOf(rec_.messages);
    ASSERT_FALSE(job.empty()) << rec_.messages;
    EXPECT_EQ(rec_.refreshes, 1);
    EXPECT_FALSE(qvqLine(job + ".0").empty());
    // Unlike the builder's temporary files, a file named by the user must survive its submission.
    EXPECT_EQ(access(good.c_str(), F_OK), 0) << "a file of the user's stays";

    rec_.messages.clear();
    build_submit(bad.c_str());
    // The runner still drains to 0 when a submission fails; the failure shows in submitErrors, and
    // the windows are refreshed all the same.
    EXPECT_EQ(runner_.drain(60000), 0);
    EXPECT_NE(rec_.messages.find("unknown keyword \"frobnicate\""), std::string::npos) << rec_.messages;
    ASSERT_EQ(runner_.submitErrors.size(), 1u);
    EXPECT_EQ(rec_.refreshes, 2);

    // Edit passes the path as one word; Shell runs the shell command as given.
    // Each call records its words and working directory in a file named after its first word.
    cluster_.tree().writeFile("bin/recorder",
                              "#!/bin/sh\nout=" + cluster_.tree().path() + "/$1.args\nfor a in \"$@\"; do echo \"[$a]\"; done > "
                              "\"$out.tmp\"\npwd >> \"$out.tmp\"\nmv \"$out.tmp\" \"$out\"\n",
                              0755);
    rec_.edit = "recorder -edit";
    build_submit_edit(good.c_str());
    rec_.shell = "recorder shell";
    build_submit_shell(good.c_str());
    EXPECT_EQ(runner_.drain(60000), 0);
    // The two submissions above were commands 0 and 1. The quotes keep the path with its blank
    // together as one word.
    EXPECT_EQ(rec_.commands[2], "recorder -edit '" + good + "' &");
    EXPECT_EQ(rec_.commands[3], "recorder shell &");
    std::string edited = cluster_.sub("-edit.args");
    std::string shelled = cluster_.sub("shell.args");
    // Both commands end in "&", so the shell returns at once and draining the runner does not mean
    // that they have finished.
    EXPECT_TRUE(qvtest::waitFor([&] { return access(edited.c_str(), F_OK) == 0 && access(shelled.c_str(), F_OK) == 0; }));
    // The last line is the working directory: both commands start in the directory of the chosen
    // file, and only Edit is also given its path.
    EXPECT_EQ(qvtest::readFile(edited), "[-edit]\n[" + good + "]\n" + dir + "\n");
    EXPECT_EQ(qvtest::readFile(shelled), "[shell]\n" + dir + "\n");
}

}  // namespace
