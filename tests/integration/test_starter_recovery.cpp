// A starter started with -r takes over the step of a starter that was killed (the real
// Quorv_starter, qvpeer as startd): it ends the step rejected or vacated from the recorded
// state, runs the epilog the first starter owed and sends the final status.
#include <signal.h>

#include <cstdio>

#include "qvtest/serial_step.h"

namespace {

using namespace qvtest::serial_step;

class StarterRecovery : public SerialStep {
protected:
    // The first starter runs the step with the administrator prolog and epilog and is
    // killed once the task runs; the task is then let go.
    void killStarterOfRunningStep(const std::vector<std::string>& jobArgs = {}, const std::string& more = "")
    {
        prolog_ = recorder("prolog", 0);
        epilog_ = recorder("epilog", 0);
        Options opt;
        opt.arguments = "wait";
        opt.jobArgs = jobArgs;
        opt.config = "JOB_PROLOG = " + prolog_ + "\nJOB_EPILOG = " + epilog_ + "\n" + more;
        whileRunning_ = [this] {
            ASSERT_TRUE(qvtest::waitFor([&] {
                return log().find("Main task program started") != std::string::npos && reported().size() == 2;
            })) << log();
            ASSERT_EQ(kill(starter_->pid(), SIGKILL), 0);
        };
        run(opt, 2, 1, false);
        whileRunning_ = nullptr;
        qvtest::writeFile(work_ + "/go", "");
        ASSERT_TRUE(ran("prolog"));
        ASSERT_FALSE(ran("epilog"));
    }

    // The second starter, with -r, given the step as the startd holds it (machine state
    // recorded); the startd's output.
    // scheddScript: what qvpeer answers as the schedd ("" = nothing listens).
    // prefix: words the starter's command line starts with (ip netns exec NAME).
    void recover(const std::string& recorded, const std::vector<std::string>& jobArgs = {},
                 const std::string& scheddScript = "", const std::vector<std::string>& prefix = {})
    {
        Options opt;
        opt.jobArgs = jobArgs;
        opt.jobArgs.insert(opt.jobArgs.end(), {"--machines", "node1:" + recorded});
        std::string job = mkjob(opt);
        startd_.reset(new qvtest::ChildProcess());
        std::string script = tree_.writeFile("startd-r.txt", fullStartd(job, 1));
        ASSERT_TRUE(startd_->start(launch({qvtest::binPath("qvpeer"), "--kind", "4", "--name", "node1",
                                          "--listen-unix", comm_ + "/.startd_sun", script},
                                         "startd.out")));
        ASSERT_TRUE(qvtest::waitFor([&] { return startd_->stdoutText().find("ready") != std::string::npos; }));
        if (!scheddScript.empty()) {
            schedd_.reset(new qvtest::ChildProcess());
            std::string s = tree_.writeFile("schedd-r.txt", scheddScript);
            ASSERT_TRUE(schedd_->start(launch({qvtest::binPath("qvpeer"), "--kind", "2", "--name", "node1",
                                              "--listen", addr_ + ":" + std::to_string(scheddPort_), s},
                                             "schedd-r.out")));
            ASSERT_TRUE(qvtest::waitFor(
                [&] { return schedd_->stdoutText().find("listening on") != std::string::npos; }));
        }
        starter_.reset(new qvtest::ChildProcess());
        std::vector<std::string> argv = prefix;
        argv.insert(argv.end(), {qvtest::binPath("Quorv_starter"), "-p", "195", "-c", comm_, "-s", kStep, "-C",
                                 tree_.path(), "-r"});
        ASSERT_TRUE(starter_->start(launch(argv, "starter-r.out")));
        ASSERT_TRUE(starter_->wait(std::chrono::seconds(90))) << log();
        ASSERT_TRUE(startd_->wait(std::chrono::seconds(30))) << startdOut();
    }

    // Appends raw XDR records to the step's status file.
    void appendRecords(const std::string& bytes)
    {
        FILE* f = fopen((exec_ + "/.status/" + kStep).c_str(), "ab");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        ASSERT_EQ(fclose(f), 0);
    }
    static std::string xdrInt(int v)
    {
        return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    }

    std::string prolog_, epilog_;
};

TEST_F(StarterRecovery, EndsTheStepFromTheRecordedState)
{
    struct Case {
        const char* recorded;
        int state;
        const char* text;   // "" = no new text
    };
    const Case cases[] = {
        {"1", 12, "Quorv_starter: The Quorv_starter process terminated before the job step completed. The job step is "
                  "rejected."},
        {"4", 15, "Quorv_starter: The Quorv_starter process terminated before the job step completed. The job step is "
                  "vacated."},
        {"12", 12, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recorded);
        qvtest::removeTree(exec_ + "/" + kStep);
        for (const char* f : {"prolog.txt", "epilog.txt"})
            ::unlink((rec_ + "/" + f).c_str());
        ::unlink((work_ + "/go").c_str());
        killStarterOfRunningStep();
        if (HasFatalFailure())
            return;
        recover(c.recorded);
        if (HasFatalFailure())
            return;
        std::string text = log();
        EXPECT_EQ(starter_->exitCode(), 0) << text;
        EXPECT_NE(text.find("Starter is running in recovery mode."), std::string::npos) << text;
        EXPECT_NE(text.find("Launching MPICH job manager during recovery."), std::string::npos) << text;
        EXPECT_EQ(reported(), (std::vector<int>{c.state})) << startdOut();
        if (*c.text != '\0')
            EXPECT_NE(startdOut().find("status message " + std::string(c.text)), std::string::npos) << startdOut();
        else
            EXPECT_EQ(startdOut().find("terminated before the job step completed"), std::string::npos) << startdOut();
        EXPECT_EQ(text.find("Using setpenv to start task"), std::string::npos) << text;
        ASSERT_TRUE(ran("epilog")) << text;
        EXPECT_NE(record("epilog").find("env: QUORV_PROLOG_EXIT_CODE=0\n"), std::string::npos) << record("epilog");
    }
}

// An epilog no longer configured is marked done, not looked for; a user-environment epilog
// whose credentials the schedd does not send is dropped while the epilog still runs.
TEST_F(StarterRecovery, EpilogsThatCannotRun)
{
    killStarterOfRunningStep();
    ASSERT_FALSE(HasFatalFailure());
    writeConfig("JOB_PROLOG = " + prolog_ + "\n");
    recover("4");
    ASSERT_FALSE(HasFatalFailure());
    std::string text = log();
    EXPECT_EQ(starter_->exitCode(), 0) << text;
    EXPECT_EQ(reported(), (std::vector<int>{15})) << startdOut();
    EXPECT_EQ(text.find("Epilog not run, no program was specified."), std::string::npos) << text;
    EXPECT_FALSE(ran("epilog"));

    qvtest::removeTree(exec_ + "/" + kStep);
    for (const char* f : {"prolog.txt", "epilog.txt", "ueprolog.txt", "ueepilog.txt"})
        ::unlink((rec_ + "/" + f).c_str());
    ::unlink((work_ + "/go").c_str());
    std::string ue = "JOB_USER_PROLOG = " + recorder("ueprolog", 0) + "\nJOB_USER_EPILOG = " +
                     recorder("ueepilog", 0) + "\n";
    killStarterOfRunningStep({"--flags", "1"}, ue);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(ran("ueprolog"));
    recover("4", {"--flags", "1"});   // nothing listens on the schedd's port now
    ASSERT_FALSE(HasFatalFailure());
    text = log();
    EXPECT_EQ(starter_->exitCode(), 0) << text;
    EXPECT_NE(text.find("No credentials from the schedd: the user environment epilog is not run."),
              std::string::npos)
        << text;
    EXPECT_EQ(reported(), (std::vector<int>{15})) << startdOut();
    EXPECT_FALSE(ran("ueepilog")) << text;
    EXPECT_TRUE(ran("epilog")) << text;
}

// The user-environment epilog owed runs as the owner once the schedd sends the owner's
// credentials (GetCredentials, 81).
TEST_F(StarterRecovery, UserEnvironmentEpilogRunsWithTheOwnersCredentials)
{
    std::string ue = "JOB_USER_PROLOG = " + recorder("ueprolog", 0) + "\nJOB_USER_EPILOG = " +
                     recorder("ueepilog", 0) + "\n";
    killStarterOfRunningStep({"--flags", "1"}, ue);
    ASSERT_FALSE(HasFatalFailure());
    qvtest::LaunchOptions m = launch({qvtest::binPath("qvpeer"), "mkelem", "credential", "qvtest"}, "cred.elem");
    ASSERT_EQ(qvtest::runProgram(m, std::chrono::seconds(20)), 0);
    recover("4", {"--flags", "1"},
            std::string("code 81\nexpect-string ") + kStep + "\nskip\nelem-file " + tree_.sub("cred.elem") +
                "\neor\n");
    ASSERT_FALSE(HasFatalFailure());
    std::string text = log();
    EXPECT_EQ(starter_->exitCode(), 0) << text;
    EXPECT_NE(text.find("Received credentials."), std::string::npos) << text;
    EXPECT_EQ(reported(), (std::vector<int>{15})) << startdOut();
    ASSERT_TRUE(ran("ueepilog")) << text;
    EXPECT_NE(record("ueepilog").find("uid=" + std::to_string(owner_.uid) + "\n"), std::string::npos)
        << record("ueepilog");
    EXPECT_TRUE(ran("epilog")) << text;
}

// A damaged environment record in the status file: the epilogs still run.
TEST_F(StarterRecovery, DamagedEnvironmentRecord)
{
    killStarterOfRunningStep();
    ASSERT_FALSE(HasFatalFailure());
    // One more user-environment record (102) that holds a number, not a variable.
    appendRecords(xdrInt(102) + xdrInt(1) + xdrInt(7));
    ASSERT_FALSE(HasFatalFailure());
    recover("4");
    ASSERT_FALSE(HasFatalFailure());
    std::string text = log();
    EXPECT_EQ(starter_->exitCode(), 0) << text;
    EXPECT_NE(text.find("Environement restore failed, attempting epilogs anyway\n."), std::string::npos) << text;
    EXPECT_EQ(reported(), (std::vector<int>{15})) << startdOut();
    EXPECT_TRUE(ran("epilog")) << text;
}

// The interfaces the first starter recorded as mounted (records 29 and 110) are taken down
// by the recovering starter, which runs in a network namespace of the test's own.
TEST_F(StarterRecovery, TakesDownTheInterfacesTheStepMounted)
{
    killStarterOfRunningStep({}, "STARTER_DEBUG = D_STARTER D_FULLDEBUG D_CKPT\n");
    ASSERT_FALSE(HasFatalFailure());
    const std::string ns = "qvt-" + std::to_string(getpid());
    auto inNs = [&](const std::string& cmd) {
        return qvtest::runProgram({{"/bin/sh", "-c", "ip netns exec " + ns + " " + cmd}}, std::chrono::seconds(20));
    };
    ASSERT_EQ(qvtest::runProgram({{"/bin/sh", "-c", "ip netns add " + ns}}, std::chrono::seconds(20)), 0);
    struct Cleanup {
        std::string ns;
        ~Cleanup() { qvtest::runProgram({{"/bin/sh", "-c", "ip netns del " + ns}}, std::chrono::seconds(20)); }
    } cleanup{ns};
    ASSERT_EQ(inNs("ip link add qvvip0 type veth peer name qvvip0p"), 0);
    ASSERT_EQ(inNs("ip link set dev qvvip0 up"), 0);
    appendRecords(xdrInt(29) + xdrInt(1) + xdrInt(1) + xdrInt(110) + xdrInt(2) + xdrInt(6) + "qvvip0" +
                  std::string(2, '\0'));
    ASSERT_FALSE(HasFatalFailure());
    recover("4", {}, "", {"ip", "netns", "exec", ns});
    ASSERT_FALSE(HasFatalFailure());
    std::string text = log();
    EXPECT_EQ(starter_->exitCode(), 0) << text;
    EXPECT_NE(text.find("CKPT: This is a fenwarp job.  Unmount virtual interfaces."), std::string::npos) << text;
    EXPECT_NE(text.find("CKPT: removeVirtualInterface successfully unmounted qvvip0."), std::string::npos) << text;
    qvtest::LaunchOptions show;
    show.argv = {"ip", "netns", "exec", ns, "ip", "-o", "link", "show", "dev", "qvvip0"};
    show.stdoutPath = tree_.sub("link.txt");
    ASSERT_EQ(qvtest::runProgram(show, std::chrono::seconds(20)), 0);
    std::string link = qvtest::readFile(show.stdoutPath);
    EXPECT_NE(link.find("state DOWN"), std::string::npos) << link;
    EXPECT_EQ(reported(), (std::vector<int>{15})) << startdOut();
}

}  // namespace
