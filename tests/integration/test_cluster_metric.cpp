// A job for several clusters (cluster_list = beta gamma) submitted on as1: the schedd runs
// alpha's CLUSTER_METRIC exit with the job id, the count and the names, and sends the job to
// the cluster named by the first line of the exit's output. Every way the choice can fail
// reaches qvsubmit as its final answer and leaves nothing of the job on as1.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "qvtest/child_process.h"
#include "qvtest/multicluster.h"
#include "qvtest/support.h"

namespace {

using qvtest::McCluster;

class ClusterMetric : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_IF_REASON(qvtest::needMultiCluster());
        QV_SKIP_UNLESS_TEST_USER();
    }

    // alpha (acm, as1) and beta (bcm, bs1); as1 (and beta when asked) started, alpha's exit
    // at exitPath() when withMetric.
    // With as2: alpha's second schedd, not one of its outbound schedds, runs the exit.
    void start(bool withBeta, bool withMetric = true, bool withAs2 = false)
    {
        std::vector<std::string> alpha = {"as1"};
        if (withAs2)
            alpha.push_back("as2");
        std::vector<McCluster> cl = {{"alpha", "acm", alpha, {"am1"}}, {"beta", "bcm", {"bs1"}, {"bm1"}}};
        for (McCluster& c : cl)
            c.globalExtra = "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_FULLDEBUG D_TESSEL\nQUEUE_RETRY_BACKOFF = 20 50\n";
        std::string why;
        ASSERT_TRUE(mc_.prepare(cl, &why)) << why;
        record_ = mc_.sub("record");
        ASSERT_EQ(::mkdir(record_.c_str(), 0777), 0);
        ASSERT_EQ(::chmod(record_.c_str(), 0777), 0);
        std::string metric = withMetric ? "CLUSTER_METRIC = " + exitPath() + "\n" : "";
        mc_.tree().writeFile("alpha/etc/as1.local", withAs2 ? "" : metric);
        mc_.tree().writeFile("beta/etc/bs1.local", "");
        if (withAs2) {
            mc_.tree().writeFile("alpha/etc/as2.local", metric);
            for (const char* file : {"alpha/etc/admin", "beta/etc/admin"}) {
                std::string admin = qvtest::readFile(mc_.sub(file));
                size_t at = admin.find("alpha: type = cluster");
                ASSERT_NE(at, std::string::npos);
                at = admin.find("outbound_hosts = as1 as2", at);
                ASSERT_NE(at, std::string::npos);
                admin.replace(at, 24, "outbound_hosts = as1");
                mc_.tree().writeFile(file, admin);
            }
        }
        if (withBeta) {
            ASSERT_TRUE(mc_.startNegotiator("alpha", &why, true)) << why;
            ASSERT_TRUE(mc_.startNegotiator("beta", &why, true)) << why;
            ASSERT_TRUE(mc_.startSchedd("bs1", &why)) << why;
            ASSERT_TRUE(qvtest::waitForLog(mc_.scheddLog("bs1"), "TLS listener on port 9617"));
        }
        ASSERT_TRUE(mc_.startSchedd("as1", &why)) << why;
        ASSERT_TRUE(qvtest::waitForLog(log(), "TLS listener on port 9617")) << qvtest::tailFile(log());
        if (withAs2) {
            ASSERT_TRUE(mc_.startSchedd("as2", &why)) << why;
            ASSERT_TRUE(qvtest::waitForLog(mc_.scheddLog("as2"), "TLS listener on port 9617"));
        }
    }
    std::string exitPath() { return mc_.sub("metric.sh"); }
    // The exit: records its arguments one a line, then runs body.
    void writeExit(const std::string& body, mode_t mode = 0755)
    {
        mc_.tree().writeFile("metric.sh",
                             "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + record_ + "/argv\n" +
                                 body,
                             mode);
        ASSERT_EQ(::chmod(exitPath().c_str(), mode), 0);
    }

    // qvsubmit as qvtest on as1 of a job for the clusters; waits for its end: its exit status.
    int submit(const std::string& clusters = "beta gamma", const std::string& on = "as1")
    {
        std::string jcf = mc_.tree().writeFile("job." + std::to_string(++runs_) + ".cmd",
                                               "#!/bin/sh\n# @ job_name = r\n# @ class = small\n# @ cluster_list = " +
                                                   clusters + "\n# @ queue\necho remote\n",
                                               0755);
        out_ = "submit." + std::to_string(runs_);
        qvtest::LaunchOptions o = mc_.launch(on, "qvsubmit", out_);
        o.argv.push_back(jcf);
        o.stderrPath = mc_.sub(out_ + ".err");
        o.env["QV_SUBMIT_WAIT"] = "120";
        o.asTestUser = true;
        qvtest::ChildProcess p;
        EXPECT_TRUE(p.start(o)) << p.error();
        EXPECT_TRUE(p.wait(std::chrono::seconds(150))) << out() << err() << logs();
        return p.exited() ? p.exitCode() : -1;
    }
    std::string out() const { return qvtest::readFile(mc_.sub(out_)); }
    std::string err() const { return qvtest::readFile(mc_.sub(out_ + ".err")); }
    std::string jobOf() const
    {
        std::string o = out();
        size_t a = o.find("The job \"");
        if (a == std::string::npos)
            return std::string();
        a += 9;
        return o.substr(a, o.find('"', a) - a);
    }
    int spoolFiles(const std::string& machine = "as1")
    {
        int n = 0;
        DIR* d = opendir(mc_.sub("alpha/" + machine + "/spool").c_str());
        for (struct dirent* e = d != nullptr ? readdir(d) : nullptr; e != nullptr; e = readdir(d))
            n += std::string(e->d_name).compare(0, 4, "job0") == 0;
        if (d != nullptr)
            closedir(d);
        return n;
    }
    std::string qvq(const std::string& machine)
    {
        std::string name = "qvq." + std::to_string(++runs_);
        qvtest::LaunchOptions o = mc_.launch(machine, "qvq", name);
        o.argv.insert(o.argv.end(), {"-h", machine});
        o.asTestUser = true;
        qvtest::runProgram(o);
        return qvtest::readFile(mc_.sub(name));
    }
    // Nothing of the job is left on as1.
    void gone(const std::string& job, const std::string& machine = "as1")
    {
        EXPECT_TRUE(qvtest::waitFor([&] { return spoolFiles(machine) == 0; })) << logs();
        EXPECT_TRUE(qvtest::waitFor([&] { return qvq(machine).find(job) == std::string::npos; })) << logs();
    }

    std::string log() { return mc_.scheddLog("as1"); }
    std::string logs() { return "--- as1\n" + qvtest::tailFile(log(), 40); }

    qvtest::MultiCluster mc_{"cluster-metric"};
    std::string record_;
    std::string out_;
    int runs_ = 0;
};

// The exit's first line chooses beta: the job takes the road of a job for beta, and the exit
// got exactly the job id, the count and the names.
TEST_F(ClusterMetric, TheExitChoosesTheCluster)
{
    ASSERT_NO_FATAL_FAILURE(start(true));
    ASSERT_NO_FATAL_FAILURE(writeExit("printf 'beta\\nrest'\nexit 0\n"));
    EXPECT_EQ(submit(), 0) << err() << logs() << qvtest::tailFile(mc_.scheddLog("bs1"), 40);
    std::string job = jobOf();
    ASSERT_FALSE(job.empty()) << out() << err();
    EXPECT_EQ(out(), "qvsubmit: The job \"" + job + "\" has been submitted.\nJob " + job +
                         " assigned to local outbound Schedd as1.\nJob " + job +
                         " assigned to remote inbound Schedd bs1.\nJob " + job +
                         " has been submitted to cluster \"beta\"\n")
        << err();
    EXPECT_EQ(qvtest::readFile(record_ + "/argv"), job + "\n2\nbeta\ngamma\n");
    EXPECT_NE(qvq("bs1").find(job), std::string::npos) << qvtest::tailFile(mc_.scheddLog("bs1"), 40);
    gone(job);
}

// as2 is no outbound schedd: the chosen cluster's job goes by 138 to as1, which sends it on;
// as2 lets it go once as1 has it.
TEST_F(ClusterMetric, ANonOutboundScheddForwardsTheChoice)
{
    ASSERT_NO_FATAL_FAILURE(start(true, true, true));
    ASSERT_NO_FATAL_FAILURE(writeExit("echo beta\n"));
    EXPECT_EQ(submit("beta gamma", "as2"), 0) << err() << logs() << qvtest::tailFile(mc_.scheddLog("as2"), 40);
    std::string job = jobOf();
    ASSERT_FALSE(job.empty()) << out() << err();
    EXPECT_EQ(job.compare(0, 4, "as2."), 0) << job;
    EXPECT_EQ(out(), "qvsubmit: The job \"" + job + "\" has been submitted.\nJob " + job +
                         " assigned to local outbound Schedd as1.\nJob " + job +
                         " assigned to remote inbound Schedd bs1.\nJob " + job +
                         " has been submitted to cluster \"beta\"\n")
        << err() << qvtest::tailFile(mc_.scheddLog("as2"), 40);
    EXPECT_NE(qvq("bs1").find(job), std::string::npos) << qvtest::tailFile(mc_.scheddLog("bs1"), 40);
    gone(job, "as2");
}

// Each failure of the choice ends at qvsubmit with its text; the job is gone from as1.
TEST_F(ClusterMetric, FailedChoicesDiscardTheJob)
{
    // Without CLUSTER_METRIC.
    ASSERT_NO_FATAL_FAILURE(start(false, false));
    EXPECT_EQ(submit(), 1) << out() << err() << logs();
    std::string job = jobOf();
    ASSERT_FALSE(job.empty()) << out() << err();
    EXPECT_EQ(err(), "qvsubmit: 2539-828 The job " + job +
                         " requested cluster_metric decision, but the cluster is not configured for "
                         "CLUSTER_METRIC.\n")
        << logs();
    gone(job);

    mc_.stopSchedd("as1");
    mc_.tree().writeFile("alpha/etc/as1.local", "CLUSTER_METRIC = " + exitPath() + "\n");
    std::string why;
    ASSERT_TRUE(mc_.startSchedd("as1", &why)) << why;
    ASSERT_TRUE(qvtest::waitForLog(log(), "TLS listener on port 9617")) << qvtest::tailFile(log());

    struct Row {
        std::string body;
        mode_t mode;
        std::string text;   // after "qvsubmit: "; %J the job id
    };
    const std::vector<Row> rows = {
        {"echo beta\n", 0644,
         "2539-826 The Schedd cannot access the cluster_metric installation exit " + exitPath() +
             ". errno=13 [Permission denied]."},
        {"echo beta\nexit 1\n", 0755,
         "2539-827 The job %J requested cluster_metric decision, but an error occurred invoking the cluster_metric "
         "installation exit."},
        {"echo beta\nkill -TERM $$\n", 0755,
         "2539-827 The job %J requested cluster_metric decision, but an error occurred invoking the cluster_metric "
         "installation exit."},
        {"echo\n", 0755, " The cluster_metric installation exit returned NULL cluster name."},
        {"echo delta\n", 0755, "2512-256 An outbound schedd for cluster \"delta\" is not configured."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.body);
        ASSERT_NO_FATAL_FAILURE(writeExit(r.body, r.mode));
        EXPECT_EQ(submit(), 1) << out() << err() << logs();
        job = jobOf();
        ASSERT_FALSE(job.empty()) << out() << err();
        std::string want = "qvsubmit: " + r.text + "\n";
        size_t at = want.find("%J");
        if (at != std::string::npos)
            want.replace(at, 2, job);
        EXPECT_EQ(err(), want) << logs();
        gone(job);
    }
}

}  // namespace
