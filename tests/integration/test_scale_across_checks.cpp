// The checks around a scale-across job's distribution over three clusters: alpha (acm, as1)
// is the main cluster, beta (bcm, bs1) and gamma (gcm, gs1) allow scale-across jobs. The
// members keep no copy of a distributed job; a member whose class refuses the job, a drained
// member, a cluster without inbound hosts are reported to acm (183); a member's central
// manager sees its class defaults in the steps; only the named cluster's central manager may
// store maps on as1; a schedd of a cluster without multicluster refuses DistributeJob.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvtest/scale_across_fixture.h"

namespace {

class ScaleAcrossChecks : public qvtest::ScaleAcrossFixture {
protected:
    ScaleAcrossChecks() : ScaleAcrossFixture("scale-across-checks") {}

    // classes: the class stanzas of each cluster's admin file (alpha, beta, gamma);
    // alphaExtra: more stanzas of alpha's file.
    void start(bool schedulingAcm, const std::vector<std::string>& classes, const std::string& alphaExtra = "")
    {
        startClusters(
            clusters(),
            [&](size_t i, std::string* text) {
                size_t at = text->find("small: type = class\n\n");
                ASSERT_NE(at, std::string::npos);
                text->replace(at, 21, classes[i] + (i == 0 ? alphaExtra : std::string()));
            },
            schedulingAcm);
    }

    // The spooled files of schedd's jobs (the executables and command files).
    std::string spoolFiles(const std::string& schedd)
    {
        qvtest::LaunchOptions o;
        o.argv = {"/bin/sh", "-c", "ls " + mc_.sub(mc_.clusterOf(schedd) + "/" + schedd + "/spool") + " | grep '^job0'"};
        o.stdoutPath = mc_.sub("ls.out");
        qvtest::runProgram(o);
        return qvtest::readFile(o.stdoutPath);
    }
    std::string fail(const std::string& job, int hint, const std::string& text)
    {
        return "received DistributeFail (183) from as1 step " + job + ".0 hint " + std::to_string(hint) + " text " +
               text;
    }

    std::string logs() override
    {
        return "--- as1\n" + qvtest::tailFile(as1(), 40) + "--- acm\n" + qvtest::tailFile(acm(), 20) + "--- bcm\n" +
               qvtest::tailFile(mc_.cmLog("beta"), 20) + "--- gs1\n" + qvtest::tailFile(mc_.scheddLog("gs1"), 20);
    }
};

const char* kAllows = "small: type = class\n  allow_scale_across = true\n\n";

// A job naming only its cluster option is alpha's remote job; the scheduling acm names beta
// and gamma; each member takes the job only to hand it to its central manager and keeps no
// copy. bcm sees beta's class defaults where the step names none of its own: none on a
// parallel step's master task, the node defaults beside a node's "RDMA".
TEST_F(ScaleAcrossChecks, MembersKeepNoCopyOfTheJob)
{
    start(true, {kAllows,
                 "small: type = class\n  allow_scale_across = true\n  default_resources = ConsumableCpus(2)\n"
                 "  default_node_resources = ConsumableMemory(64)\n\n",
                 kAllows});
    const std::string sa = "# @ cluster_option = scale_across\n";
    std::string serial = submit(sa);
    std::string parallel = submit(sa + "# @ job_type = parallel\n# @ node = 1\n");
    std::string rdma = submit(sa + "# @ node_resources = RDMA(1)\n");
    std::string own = submit(sa + "# @ node_resources = ConsumableMemory(8)\n# @ resources = ConsumableCpus(1)\n");
    for (const std::string* j : {&serial, &parallel, &rdma, &own})
        ASSERT_FALSE(j->empty());
    for (const std::string& job : {serial, parallel, rdma, own}) {
        SCOPED_TRACE(job);
        EXPECT_TRUE(qvtest::waitForLog(acm(), "DistributeJob (173) of job " + job + " to as1 for beta gamma answered 0."))
            << logs();
        for (const char* c : {"beta", "gamma"}) {
            std::string schedd = c[0] == 'b' ? "bs1" : "gs1";
            EXPECT_TRUE(qvtest::waitForLog(mc_.cmLog(c), "received JobArrived (7) from " + schedd + " job " + job))
                << logs();
            EXPECT_TRUE(qvtest::waitForLog(mc_.cmLog(c), "SendJobMapCmd (108) of job " + job + " to as1 answered 1."))
                << logs();
            EXPECT_TRUE(qvtest::waitForLog(mc_.scheddLog(schedd), "SA: delete the distributing SA job " + job))
                << logs();
        }
    }
    for (const char* s : {"bs1", "gs1"}) {
        SCOPED_TRACE(s);
        std::string q = qvq(s);
        for (const std::string& job : {serial, parallel, rdma, own})
            EXPECT_EQ(q.find(job), std::string::npos) << q;
        EXPECT_EQ(spoolFiles(s), "");
    }
    std::string q = qvq("as1");
    for (const std::string& job : {serial, parallel, rdma, own})
        EXPECT_NE(q.find(job + ".0"), std::string::npos) << q;
    EXPECT_EQ(qvtest::countInFile(acm(), "received DistributeFail (183)"), 0) << logs();

    std::string bcm = qvtest::readFile(mc_.cmLog("beta"));
    for (const std::string& line :
         {"step " + serial + ".0 node 0 resources ConsumableMemory(64).",
          "step " + serial + ".0 node 0 task 0 (master) resources ConsumableCpus(2).",
          "step " + parallel + ".0 node 0 resources ConsumableMemory(64).",
          "step " + parallel + ".0 node 0 task 0 (master) resources none.",
          "step " + parallel + ".0 node 0 task 1 (parallel) resources ConsumableCpus(2).",
          "step " + rdma + ".0 node 0 resources RDMA(1) ConsumableMemory(64).",
          "step " + rdma + ".0 node 0 task 0 (master) resources ConsumableCpus(2).",
          "step " + own + ".0 node 0 resources ConsumableMemory(8).",
          "step " + own + ".0 node 0 task 0 (master) resources ConsumableCpus(1)."})
        EXPECT_NE(bcm.find(line), std::string::npos) << line << "\n" << bcm;
    EXPECT_NE(qvtest::readFile(mc_.cmLog("gamma")).find("step " + serial + ".0 node 0 resources none."),
              std::string::npos);
    // The scheduling acm hears of a cluster that cannot be served as well.
    EXPECT_EQ(command("acm", {"173", serial, "delta"}), 0) << logs();
    EXPECT_TRUE(qvtest::waitForLog(acm(), fail(serial, 0, "delta"))) << logs();
}

// gamma's class does not allow scale-across jobs, beta's limits are below a step's (both
// texts, hard first): acm hears of each (hint 0) while beta takes what fits. By hand: a
// cluster without inbound hosts is reported, and so is a drained gs1 (hint 1: worth trying
// again).
TEST_F(ScaleAcrossChecks, ClustersThatCannotTakeTheJobAreReported)
{
    start(false,
          {kAllows, "small: type = class\n  allow_scale_across = true\n  wall_clock_limit = 100,50\n\n",
           "small: type = class\n  allow_scale_across = false\n\n"},
          "delta: type = cluster\n  local = false\n  allow_scale_across_jobs = false\n\n");
    std::string job = submit("# @ cluster_option = scale_across\n# @ wall_clock_limit = 40\n");
    std::string longer = submit("# @ cluster_option = scale_across\n# @ wall_clock_limit = 200\n");
    ASSERT_FALSE(job.empty());
    ASSERT_FALSE(longer.empty());
    EXPECT_TRUE(qvtest::waitForLog(
        mc_.scheddLog("bs1"),
        "The hard wall clock limit, 00:03:20, for step " + longer + ".0, exceeds the hard wall clock limit, 00:01:40, "
        "for class small. The soft wall clock limit, 00:03:20, for step " + longer + ".0, exceeds the soft wall clock "
        "limit, 00:00:50, for class small. "))
        << logs();
    EXPECT_TRUE(qvtest::waitForLog(acm(), fail(longer, 0, "beta"))) << logs();
    EXPECT_EQ(qvtest::countInFile(mc_.cmLog("beta"), "job " + longer), 0) << logs();
    EXPECT_TRUE(qvtest::waitForLog(mc_.scheddLog("gs1"), "Class small does not allow jobs that require scale-across "
                                                         "scheduling."))
        << logs();
    EXPECT_TRUE(qvtest::waitForLog(mc_.scheddLog("gs1"), "Job " + job + " is not accepted on this cluster.")) << logs();
    EXPECT_TRUE(qvtest::waitForLog(acm(), fail(job, 0, "gamma"))) << logs();
    EXPECT_TRUE(qvtest::waitForLog(mc_.cmLog("beta"), "SendJobMapCmd (108) of job " + job + " to as1 answered 1."))
        << logs();
    EXPECT_EQ(qvtest::countInFile(mc_.cmLog("gamma"), "job " + job), 0) << logs();
    // A refused copy's files go once the refusal is sent.
    for (const char* m : {"bs1", "gs1"})
        EXPECT_TRUE(qvtest::waitFor([&] { return spoolFiles(m).empty(); })) << m << spoolFiles(m);

    EXPECT_EQ(command("acm", {"173", job, "delta"}), 0) << logs();
    EXPECT_TRUE(qvtest::fileContains(
        as1(), "DistributeJob: 2512-259 No inbound_hosts are configured for the remote cluster \"delta\"."))
        << logs();
    EXPECT_TRUE(qvtest::waitForLog(acm(), fail(job, 0, "delta"))) << logs();

    std::string out;
    std::string drain = mc_.tree().writeFile("drain.script", "code 45\neor\n");
    ASSERT_EQ(run("gs1", "qvpeer",
                  {"--kind", "1", "--to", "gs1", "--bind", mc_.address("gs1"), "--connect",
                   mc_.address("gs1") + ":9605", drain},
                  &out),
              0)
        << out;
    ASSERT_TRUE(qvtest::waitForLog(mc_.scheddLog("gs1"), "DRAIN_COMMAND: Schedd is draining.")) << logs();
    EXPECT_EQ(command("acm", {"173", job, "gamma"}), 0) << logs();
    EXPECT_TRUE(qvtest::waitForLog(acm(), fail(job, 1, "gamma"))) << logs();
}

// Only the central manager of the cluster a 108 names may store maps, and what it sends
// replaces the job map always, the credential map only when one came.
TEST_F(ScaleAcrossChecks, MapsAreKeptAsTheirClustersCentralManagerSends)
{
    start(false, {kAllows, kAllows, kAllows});
    std::string job = submit("# @ cluster_option = scale_across\n");
    ASSERT_FALSE(job.empty());
    for (const char* c : {"beta", "gamma"})
        ASSERT_TRUE(qvtest::waitForLog(mc_.cmLog(c), "SendJobMapCmd (108) of job " + job + " to as1 answered 1."))
            << logs();
    // The maps' sizes tell them apart: "job map of <cluster> for <job>[ <tag>]" and
    // "credential map of <cluster> for <job>[ <tag>]".
    auto jobMap = [&](const std::string& c) { return static_cast<int>(("job map of " + c + " for " + job).size()); };
    auto credMap = [&](const std::string& c) {
        return static_cast<int>(("credential map of " + c + " for " + job).size());
    };
    auto kept = [&](const std::string& cluster, int j, int c) {
        return "Step " + job + ".0 keeps for cluster " + cluster + " a job map of " + std::to_string(j) +
               " bytes and a credential map of " + std::to_string(c) + " bytes.";
    };
    EXPECT_TRUE(qvtest::fileContains(as1(), kept("beta", jobMap("beta"), credMap("beta")))) << logs();

    struct Case {
        const char* what;
        std::string machine;
        std::vector<std::string> args;
        int reply;
        std::string log;
    } cases[] = {
        {"a new job map alone", "bcm", {"108", job, "--no-cred-map", "--tag", "two"}, 1,
         kept("beta", jobMap("beta") + 4, credMap("beta"))},
        {"no job map", "gcm", {"108", job, "--no-job-map"}, 1, kept("gamma", 0, credMap("gamma"))},
        {"maps for another cluster", "bcm", {"108", job, "--cluster", "gamma"}, 0,
         "The maps for cluster gamma from "},
        {"not a central manager", "bs1", {"108", job}, 0, "The maps for cluster beta from "},
        {"unknown job", "bcm", {"108", "as1.999"}, 0, "Job as1.999 not found to receive data from cluster beta."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string before = spool();
        EXPECT_EQ(command(c.machine, c.args), c.reply) << logs();
        EXPECT_TRUE(qvtest::waitForLog(as1(), c.log)) << logs();
        if (c.reply == 0)
            EXPECT_EQ(spool(), before);
    }
    // acm over the plain port: no TLS, so no maps either.
    std::string before = spool();
    std::string script = mc_.tree().writeFile(
        "map.script", "code 108\nstring beta\nstring " + job + "\nint 0\nint 0\neor\nskip\nexpect-int 0\n");
    std::string out;
    EXPECT_EQ(run("acm", "qvpeer",
                  {"--kind", "3", "--to", "as1", "--bind", mc_.address("acm"), "--connect", mc_.address("as1") + ":9605", script},
                  &out),
              0)
        << out << logs();
    EXPECT_EQ(qvtest::countInFile(as1(), "The maps for cluster beta from "), 2) << logs();
    EXPECT_EQ(spool(), before);
}

// A schedd whose cluster has no multicluster configuration refuses DistributeJob (3): as1
// keeps a job with cluster information over a restart without its cluster stanzas.
TEST_F(ScaleAcrossChecks, DistributeJobWithoutMulticluster)
{
    start(false, {"small: type = class\n\n", kAllows, kAllows});
    std::string job = submit("# @ cluster_list = alpha\n");
    ASSERT_FALSE(job.empty());
    mc_.stopSchedd("as1");
    // Alpha's own machines stay; the cluster stanzas and the other clusters' machines go.
    std::string text = qvtest::readFile(mc_.sub("alpha/etc/admin"));
    std::string kept;
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find("\n\n", from);
        end = end == std::string::npos ? text.size() : end + 2;
        std::string block = text.substr(from, end - from);
        if (block.find("type = cluster") == std::string::npos && block.find("  cluster = ") == std::string::npos)
            kept += block;
        from = end;
    }
    mc_.tree().writeFile("alpha/etc/admin", kept);
    std::string why;
    ASSERT_TRUE(mc_.startSchedd("as1", &why)) << why;
    ASSERT_NE(qvq("as1").find(job + ".0"), std::string::npos) << logs();
    EXPECT_EQ(command("acm", {"173", job, "beta"}), 3) << logs();
    EXPECT_TRUE(qvtest::fileContains(as1(), "DistributeJob: A mult-cluster environment is not configured for this "
                                            "cluster."))
        << logs();
}

}  // namespace
