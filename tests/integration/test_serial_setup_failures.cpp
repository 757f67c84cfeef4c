// A serial step whose set-up fails ends Rejected with the failure's text: the real
// Quorv_starter as root, qvpeer as startd and schedd. The administrator prolog and epilog run
// for every failure after the prolog has started, neither for one before it.
#include "qvtest/serial_step.h"

namespace {

using namespace qvtest::serial_step;

// Drives one table of set-up failures through the real starter. Each case's prepare changes the
// options, and may plant files, before the run; afterwards the reports, the log and the prolog and
// epilog records are checked against the case. The cases share one tree, so each turn of the loop
// first clears what the previous one left.
class SerialSetupFailures : public SerialStep {};

TEST_F(SerialSetupFailures, EndRejectedWithTheirText)
{
    struct Case {
        const char* label;
        std::function<void(Options&)> prepare;
        std::function<std::string()> text;   // the final status message begins with it
        bool prologs;                        // prolog and epilog ran
    };
    const std::string runDir = exec_ + "/" + kStep;
    const std::string locked = tree_.mkdir("locked", 0755);   // root's: qvtest cannot write
    const std::vector<Case> cases = {
        {"owner is root",
         [&](Options& o) {
             // The only case that fails before the prolog, so the only one expecting no records.
             o.jobArgs = {"--owner", "root", "--cred-name", "root"};
             o.schedd = false;
         },
         [] { return std::string("Quorv_starter: Cannot run a job for root, uid=0, gid=0."); }, false},
        {"owner unknown here",
         [&](Options& o) {
             o.jobArgs = {"--cred-name", "qvnosuchuser"};
             o.schedd = false;
         },
         [] { return std::string("Quorv_starter: Uid cannot be verified on node1."); }, true},
        {"executable already staged",
         [&](Options& o) {
             // Mode 0700 and the owner's ids make the directory acceptable, so the failure comes
             // from the file inside it.
             ASSERT_EQ(mkdir(runDir.c_str(), 0700), 0);
             ASSERT_EQ(chown(runDir.c_str(), owner_.uid, owner_.gid), 0);
             qvtest::writeFile(runDir + "/task.sh", "old");
             o.schedd = false;
         },
         [&] { return "Quorv_starter: 2512-939 The staged executable " + runDir + "/task.sh already exists"; },
         true},
        {"run directory is a link",
         [&](Options& o) {
             // The link leads to an existing directory, yet the link itself must be refused.
             ASSERT_EQ(symlink(work_.c_str(), runDir.c_str()), 0);
             o.schedd = false;
         },
         [&] { return "Quorv_starter: Cannot create the run directory, " + runDir; }, true},
        {"schedd refuses the executable",
         [&](Options& o) {
             // Answers the request for the executable (59) with int 0.
             o.scheddScript = std::string("code 59\nexpect-string ") + kStep + "\nskip\nint 0\neor\n";
         },
         [] { return std::string("Quorv_starter: Cannot receive executable from Schedd"); }, true},
        {"stdin missing",
         [&](Options& o) { o.jcfExtra = "# @ input = /nonexistent-qv/in.txt\n"; },
         [] {
             return std::string(
                 "Quorv_starter: Cannot open stdin file. /nonexistent-qv/in.txt: No such file or directory (2)");
         },
         true},
        {"stdout not writable",
         [&](Options& o) {
             o.output = locked + "/out.txt";
             // A separate, writable error file leaves stdout as the one stream that can fail.
             o.error = "err.txt";
         },
         [&] { return "Quorv_starter: Cannot open stdout file. " + locked + "/out.txt: Permission denied (13)"; },
         true},
        {"stderr not writable",
         [&](Options& o) { o.error = locked + "/err.txt"; },
         [&] { return "Quorv_starter: Cannot open stderr file. " + locked + "/err.txt: Permission denied (13)"; },
         true},
        {"privilege check cannot take the owner's credentials",
         [&](Options& o) {
             std::string bin = tree_.mkdir("fakebin", 0755);
             qvtest::writeFile(bin + "/qvcheckpriv", "#!/bin/sh\necho no-credentials >&2\nexit 1\n");
             ASSERT_EQ(chmod((bin + "/qvcheckpriv").c_str(), 0755), 0);
             o.config += "STARTER = " + bin + "/Quorv_starter\n";
         },
         [] { return std::string("Quorv_starter: Cannot set user credentials."); }, true},
    };
    for (const Case& c : cases) {
        // unlink removes a link and fails harmlessly on a directory, which removeTree then takes.
        // In this order removeTree is not handed the link to work_.
        SCOPED_TRACE(c.label);
        ::unlink(runDir.c_str());
        qvtest::removeTree(runDir);
        // A record left by an earlier case could pass for one of this run.
        for (const char* f : {"prolog.txt", "epilog.txt"})
            ::unlink((rec_ + "/" + f).c_str());
        std::string prolog = recorder("prolog", 0);
        std::string epilog = recorder("epilog", 0);
        Options opt;
        opt.config = "JOB_PROLOG = " + prolog + "\nJOB_EPILOG = " + epilog + "\n";
        c.prepare(opt);
        // An ASSERT inside prepare returns from the lambda only, so the test has to stop here
        // itself.
        if (HasFatalFailure())
            return;
        run(opt, 1, 1);
        std::string text = log();
        EXPECT_EQ(starter_->exitCode(), 0) << text;
        // A single report: 12 arrives without the 2 and 4 that precede the final state of a step
        // that runs.
        EXPECT_EQ(reported(), (std::vector<int>{12})) << startdOut();
        // Joining the label and the text anchors the match at the start of the message; whatever
        // follows is left open.
        EXPECT_NE(startdOut().find("status message " + c.text()), std::string::npos) << startdOut() << text;
        EXPECT_NE(text.find("node1.7.0 Jop step is being terminated (process count = 0)."), std::string::npos)
            << text;
        EXPECT_EQ(text.find("Using setpenv to start task"), std::string::npos) << text;
        EXPECT_EQ(ran("prolog"), c.prologs) << text;
        EXPECT_EQ(ran("epilog"), c.prologs) << text;
    }
}

}  // namespace
