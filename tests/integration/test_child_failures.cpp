// A child of the real Quorv_starter that fails before its program runs reports why over the
// step's child socket: the step ends with that text (qvpeer as startd and schedd), the child
// with 255, and the epilog runs.
#include <sys/stat.h>

#include "qvtest/serial_step.h"

namespace {

using namespace qvtest::serial_step;

class ChildFailures : public SerialStep {};

TEST_F(ChildFailures, StepEndsWithTheChildsReport)
{
    struct Case {
        const char* label;
        std::function<void(Options&)> prepare;
        std::function<std::vector<std::string>()> texts;   // each in the final status message
    };
    const std::string outDir = tree_.mkdir("outdir", 0777);
    const std::string missingShell = tree_.sub("no-such-shell");
    const std::vector<Case> cases = {
        {"initial directory qvtest may search but not read",
         [&](Options& o) {
             ASSERT_EQ(chown(work_.c_str(), 0, 0), 0);
             ASSERT_EQ(chmod(work_.c_str(), 0711), 0);
             o.output = outDir + "/out.txt";
             o.error = outDir + "/out.txt";
         },
         [&] {
             return std::vector<std::string>{"Quorv_starter: Cannot chdir to initial working directory, " + work_ +
                                             ", on node1. uid=" + std::to_string(owner_.uid) +
                                             " errno=13 [Permission denied]"};
         }},
        {"step shell that does not exist",
         [&](Options& o) { o.jobArgs = {"--shell", missingShell}; },
         [&] {
             return std::vector<std::string>{
                 "Quorv_starter: Cannot exec process for program. errno=2 [No such file or directory]",
                 "Failing command: " + missingShell + " -c ",
                 "stat check of command \"" + missingShell + "\" returned errno=2 [No such file or directory]"};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(chown(work_.c_str(), owner_.uid, owner_.gid), 0);
        ASSERT_EQ(chmod(work_.c_str(), 0755), 0);
        qvtest::removeTree(exec_ + "/" + kStep);
        std::string epilog = recorder("epilog", 0);
        ::unlink((rec_ + "/epilog.txt").c_str());
        Options opt;
        c.prepare(opt);
        if (HasFatalFailure())
            return;
        opt.config += "JOB_EPILOG = " + epilog + "\n";
        run(opt, 3);
        std::string text = log();
        EXPECT_EQ(starter_->exitCode(), 0) << text;
        std::vector<int> states = reported();
        ASSERT_FALSE(states.empty()) << startdOut();
        EXPECT_EQ(states.back(), 12) << startdOut();
        for (const std::string& t : c.texts())
            EXPECT_NE(startdOut().find(t), std::string::npos) << t << "\n" << startdOut() << text;
        EXPECT_NE(text.find("Receiving startup failure message from child starter."), std::string::npos) << text;
        ASSERT_TRUE(ran("epilog")) << text;
        EXPECT_NE(record("epilog").find("env: QUORV_JOB_STEP_EXIT_CODE=65280\n"), std::string::npos)
            << record("epilog");
    }
}

}  // namespace

namespace {

using namespace qvtest::serial_step;

// A live child (the user-environment prolog) reports a start-up failure for a pid that is
// none of the starter's children: the report is acknowledged and changes nothing.
TEST_F(ChildFailures, ReportForAPidThatIsNoChildChangesNothing)
{
    std::string report = tree_.writeFile("report.txt", "code 87\nint 4242\nstring no exec\neor\nexpect-int 1\n", 0644);
    std::string out = tree_.mkdir("prolog-out", 0777);
    std::string ueProlog = tree_.writeFile(
        "ueprolog.sh",
        // qvpeer takes the prolog's place, so the sender is the starter's own child.
        "#!/bin/sh\nQUORV_CONFIG=" + tree_.sub("etc/Quorv_config") + " exec " + qvtest::binPath("qvpeer") +
            " --kind 5 --name node1 --unix " + comm_ + "/." + kStep + "_child_sun " + report + " > " + out +
            "/peer.txt 2>&1\n",
        0755);
    Options opt;
    opt.jobArgs = {"--flags", "1"};
    opt.config = "JOB_USER_PROLOG = " + ueProlog + "\n";
    run(opt);
    std::string text = log();
    EXPECT_EQ(starter_->exitCode(), 0) << text;
    EXPECT_NE(text.find("Startup failure message for pid 4242, which is no child of this starter: ignored."),
              std::string::npos)
        << text;
    EXPECT_EQ(reported(), (std::vector<int>{2, 4, 11})) << startdOut();
    EXPECT_EQ(startdOut().find("no exec"), std::string::npos) << startdOut();
}

}  // namespace
