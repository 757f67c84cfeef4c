// qvckpt against the real startd and starter (the checkpoint program runs as the step's
// owner, qvtest), and its refusals of the command line and of the configuration.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "qvtest/capture_printer.h"
#include "qvtest/command_test.h"
#include "qvtest/real_startd.h"
#include "qvtest/text_counts.h"

namespace {

using qvtest::LaunchOptions;

const char kUsage[] = "Usage: qvckpt { -? | -H | -v | [-k|-u] [-r] [-q] [-X cluster_name] <jobstep> }\n";

// Runs qvckpt (as qvtest unless asRoot); its status, its output (both streams) in *out.
int runCkpt(const qvtest::LocalCluster& cluster, const qvtest::TempTree& tree, const std::vector<std::string>& args,
            std::string* out, bool asTestUser, const std::map<std::string, std::string>& env = {})
{
    static int runs = 0;
    std::string name = "ckpt" + std::to_string(++runs) + ".out";
    LaunchOptions o = cluster.launch("qvckpt", name);
    o.asTestUser = asTestUser;
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    for (const auto& kv : env)
        o.env[kv.first] = kv.second;
    std::string err;
    int rc = qvtest::runProgram(o, std::chrono::seconds(120), &err);
    *out = qvtest::readFile(tree.sub(name)) + err;
    return rc;
}

// node1 with a cluster stanza of its own (so -X finds a multicluster) and the enablement
// keyword as each case needs it.
class QvckptRefusals : public qvtest::CommandTest {
protected:
    void writeMachines() override
    {
        CommandTest::writeMachines();
        std::string admin = qvtest::readFile(tree_.sub("etc/admin"));
        admin += "alpha:     type = cluster\n           local = true\n           inbound_hosts = node1\n"
                 "           outbound_hosts = node1\n           inbound_schedd_port = 9605\n"
                 "           multicluster_security = SSL\n";
        tree_.writeFile("etc/admin", admin);
    }
};

TEST_F(QvckptRefusals, CommandLineAndConfiguration)
{
    const std::string on = configWith("fenwarp_on", "FENWARP_ENABLEMENT = true\n");
    const std::string off = configWith("fenwarp_off", "FENWARP_ENABLEMENT = false\n");
    const std::string k = "qvckpt: 2512-038 The -k option and the -u option are not compatible.\n";
    const std::string u = "qvckpt: 2512-038 The -u option and the -k option are not compatible.\n";
    const std::string disabled = "qvckpt: 2512-622 This command is not available since the value of the "
                                 "FENWARP_ENABLEMENT configuration keyword is FALSE.\n";
    const std::string linuxX = "qvckpt: 2539-779 The -X option is unavailable when using checkpoint on Linux.\n";
    struct Case {
        std::vector<std::string> args;
        std::string config;
        int rc;
        std::string output;   // the whole output
    } cases[] = {
        {{"-k", "-u", "node1.1.0"}, on, 255, u + kUsage},
        {{"-u", "-k", "node1.1.0"}, on, 255, k + kUsage},
        {{}, on, 255, kUsage},
        {{"node1.1.0", "node1.2.0"}, on, 255, kUsage},
        {{"-z", "node1.1.0"}, on, 255, kUsage},
        {{"-X", "all", "node1.1.0"}, on, 255,
         std::string("qvckpt: The reserved word \"all\" is not a valid value for -X for this command.\n") + kUsage},
        {{"-r", "-?x"}, on, 0, kUsage},
        {{"node1.1.0"}, off, 255, disabled},
        {{"-X", "beta", "node1.1.0"}, off, 255, disabled},
        {{"-X", "beta", "node1.1.0"}, on, 255, linuxX},
    };
    for (const Case& c : cases) {
        std::string line = "qvckpt";
        for (const std::string& a : c.args)
            line += " " + a;
        SCOPED_TRACE(line + (c.config == on ? " (enabled)" : " (disabled)"));
        std::string out;
        EXPECT_EQ(run("qvckpt", c.args, &out, false, {{"QUORV_CONFIG", c.config}}), c.rc) << out;
        EXPECT_EQ(out, c.output);
    }
}

// node1's real startd with the checkpoint enablement on; qvtest's steps run scripts that
// wait for the file "go".
class Qvckpt : public qvtest::RealStartdTest {
protected:
    void SetUp() override
    {
        RealStartdTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvckptstarter"));
        ASSERT_NO_FATAL_FAILURE(addConfig("FENWARP_ENABLEMENT = true\n"));
    }

    // A job of one step in class cls, of qvtest unless asRoot; its step id.
    std::string job(const std::string& cls, const std::string& extra, bool asTestUser = true)
    {
        std::string exe = tree_.writeFile("jobs/wait.sh", "#!/bin/sh\nwhile [ ! -f go ]; do sleep 0.1; done\n", 0755);
        std::string file = tree_.writeFile("jobs/c" + std::to_string(++jobs_) + ".cmd",
                                           "# @ job_name = c\n# @ class = " + cls + "\n# @ executable = " + exe +
                                               "\n# @ initialdir = " + work_ + "\n# @ output = out.txt\n"
                                               "# @ error = out.txt\n# @ checkpoint = yes\n" + extra + "# @ queue\n",
                                           0644);
        LaunchOptions o = cluster_.launch("qvsubmit", "csubmit.out");
        o.asTestUser = asTestUser;
        o.argv.push_back(file);
        std::string err;
        EXPECT_EQ(qvtest::runProgram(o, std::chrono::seconds(30), &err), 0) << err;
        std::string text = qvtest::readFile(tree_.sub("csubmit.out"));
        size_t a = text.find("The job \"");
        if (a == std::string::npos)
            return "";
        a += 9;
        return text.substr(a, text.find('"', a) - a) + ".0";
    }
    int ckpt(const std::vector<std::string>& args, std::string* out, bool asTestUser = true)
    {
        return runCkpt(cluster_, tree_, args, out, asTestUser);
    }
    // The checkpoint ends of step the schedd has passed on to the central manager.
    int ckptEnds(const std::string& step)
    {
        return qvtest::countText(qvtest::readFile(cmLog()), "for step " + step + " event CKPT_END.");
    }
    int jobs_ = 0;
};

TEST_F(Qvckpt, WaitsForTheOutcomeAndActsOnIt)
{
    // The zobr method's checkpoint files go into these directories of the owner.
    for (const char* d : {"ck", "ckf", "ckh"}) {
        std::string dir = tree_.mkdir(std::string("work/") + d, 0755);
        ASSERT_EQ(chown(dir.c_str(), owner_.uid, owner_.gid), 0);
    }
    startAll();
    if (HasFatalFailure())
        return;
    const std::string a = job("small", "# @ ckpt_file = ck\n");
    const std::string failing = job("small", "# @ ckpt_file = ckf\n# @ environment = QV_TEST_CKPT_FAIL=rc=5\n");
    const std::string held = job("big", "# @ ckpt_file = ckh\n");
    for (const std::string& s : {a, failing, held})
        ASSERT_TRUE(change(s, "PENDING(old)->STARTING(cur)->RUNNING(new)")) << s << all();
    // Both small slots are taken: these two stay idle.
    const std::string idle = job("small", "");
    const std::string rootStep = job("small", "", false);

    std::string out;
    EXPECT_EQ(ckpt({a}, &out), 0) << out << all();
    EXPECT_EQ(out, "qvckpt: The qvckpt command will wait for the results of the checkpoint operation on job step " + a +
                       " before returning.\nqvckpt: Checkpoint of job step " + a + " completed successfully.\n");
    struct stat st;
    EXPECT_EQ(stat((work_ + "/ck/ckpt_0").c_str(), &st), 0) << all();
    EXPECT_EQ(st.st_uid, owner_.uid);

    // A failed checkpoint is reported also when quiet.
    EXPECT_EQ(ckpt({"-q", failing}, &out), 255) << out;
    EXPECT_EQ(out.find("qvckpt: 2512-754 Checkpoint FAILED for job step " + failing + ", with the following error:\n"),
              0u)
        << out;
    // The schedd's refusals: a step that does not run, another user's step.
    EXPECT_EQ(ckpt({idle}, &out), 255) << out;
    EXPECT_NE(out.find("qvckpt: 2512-754 Checkpoint FAILED for job step " + idle +
                       ", with the following error:\nQuorv_schedd: Request to checkpoint job step " + idle +
                       " is ignored because the job step is not running"),
              std::string::npos)
        << out;
    EXPECT_EQ(ckpt({rootStep}, &out), 255) << out;
    EXPECT_NE(out.find("Quorv_schedd: User qvtest is not authorized to checkpoint the job."), std::string::npos) << out;

    // Not waiting: the order is sent, no outcome is printed.
    const int ends = ckptEnds(a);
    EXPECT_EQ(ckpt({"-r", a}, &out), 0) << out;
    EXPECT_EQ(out, "qvckpt: The qvckpt command will not wait for the checkpoint of job step " + a +
                       " to complete before returning.\nqvckpt: Sending request for checkpoint of job step " + a +
                       " to the schedd machine.\n");
    ASSERT_TRUE(qvtest::waitFor([&] { return ckptEnds(a) > ends; })) << all();

    // Checkpoint and hold; checkpoint and terminate.
    EXPECT_EQ(ckpt({"-q", "-u", held}, &out), 0) << out;
    EXPECT_EQ(out, "");
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "remove pending 0, held 1,")) << all();
    EXPECT_EQ(ckpt({"-k", a}, &out), 0) << out;
    EXPECT_NE(out.find("completed successfully."), std::string::npos) << out;
    EXPECT_TRUE(qvtest::waitForLog(log(), "QV: Step " + a + ": state change RUNNING(old)->")) << all();
    EXPECT_TRUE(qvtest::waitFor([&] {
        std::string t = qvtest::readFile(log());
        size_t at = t.find("QV: Step " + a + ": state change ");
        return at != std::string::npos && t.find("REMOVED(new)", at) != std::string::npos;
    })) << all();
    qvtest::writeFile(work_ + "/go", "");
}

}  // namespace
