// Scale-across distribution over three clusters: alpha (acm, as1) is the main cluster, beta
// (bcm, bs1) and gamma (gcm, gs1) allow scale-across jobs and class small allows them
// everywhere. A scale-across job qvtest submits on as1 stays there; acm names beta and gamma
// (173), as1 sends the job to bs1 and gs1 (137, distributing), bcm and gcm send their maps
// back (108). The central manager's commands 173 and 108 by hand, the refusals and the
// report of a cluster that cannot be served (183). What the clients, the central managers
// and a restarted as1 see of the step's clusters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvtest/scale_across_fixture.h"

namespace {

class ScaleAcrossDistribution : public qvtest::ScaleAcrossFixture {
protected:
    ScaleAcrossDistribution() : ScaleAcrossFixture("scale-across") {}

    void SetUp() override
    {
        ScaleAcrossFixture::SetUp();
        if (IsSkipped())
            return;
        startAllowing(acmExtra_);
    }

    std::string logs() override
    {
        return "--- as1\n" + qvtest::tailFile(as1(), 40) + "--- acm\n" + qvtest::tailFile(mc_.cmLog("alpha"), 20) +
               "--- bcm\n" + qvtest::tailFile(mc_.cmLog("beta"), 20);
    }

    // The summary as1 gives of its jobs.
    std::string summary()
    {
        std::string out;
        run("as1", "qvq", {"-s", "-h", "as1"}, &out);
        return out;
    }
    // as1 killed (no chance to write anything) and started again.
    void restartAs1(bool kill)
    {
        if (kill)
            mc_.killSchedd("as1");
        else
            mc_.stopSchedd("as1");
        std::string why;
        ASSERT_TRUE(mc_.startSchedd("as1", &why)) << why;
    }

    std::string acmExtra_;
};

// acm never answers a DistributeFail.
class ScaleAcrossUnansweredReports : public ScaleAcrossDistribution {
protected:
    ScaleAcrossUnansweredReports() { acmExtra_ = "NEGOTIATOR_FAIL_CODES = 183\n"; }
};

// The whole road: stored on alpha, sent to beta and gamma with the distributing flag, both
// members' maps taken on as1; then a second job map replaces the first, a map for a cluster
// the step does not list or for an unknown job is refused.
TEST_F(ScaleAcrossDistribution, MembersReceiveTheJobAndSendTheirMapsBack)
{
    std::string job = submit("# @ cluster_list = alpha\n# @ cluster_option = scale_across\n");
    ASSERT_FALSE(job.empty());
    for (const char* c : {"beta", "gamma"}) {
        SCOPED_TRACE(c);
        EXPECT_TRUE(qvtest::waitForLog(mc_.cmLog(c), "received JobArrived (7) from " +
                                                         std::string(c[0] == 'b' ? "bs1" : "gs1") + " job " + job))
            << logs();
        EXPECT_TRUE(qvtest::waitForLog(mc_.cmLog(c), "SendJobMapCmd (108) of job " + job + " to as1 answered 1."))
            << logs();
    }
    EXPECT_TRUE(qvtest::waitForLog(mc_.cmLog("alpha"), "DistributeJob (173) of job " + job + " to as1 for beta gamma answered 0."))
        << logs();
    EXPECT_EQ(qvtest::countInFile(mc_.cmLog("alpha"), "received DistributeFail (183)"), 0) << logs();

    struct Case {
        const char* what;
        std::string cm;
        std::vector<std::string> args;
        int reply;
    } cases[] = {
        {"a new job map without a credential map", "bcm", {"108", job, "--no-cred-map", "--tag", "two"}, 1},
        {"no job map", "gcm", {"108", job, "--no-job-map"}, 1},
        {"unknown job", "bcm", {"108", "as1.999"}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(command(c.cm, c.args), c.reply) << c.what << logs();
    EXPECT_TRUE(qvtest::fileContains(as1(), "Job as1.999 not found to receive data from cluster beta.")) << logs();
    EXPECT_NE(spool().find("job map of beta for " + job + " two"), std::string::npos);
}

// DistributeJob by hand: a cluster that is not configured is reported to acm (183 for the
// first step, hint 0; sent six times in all, then given up) while beta is still served; the
// replies for an unknown job, a job without cluster information; a map for a cluster that
// the step does not list leaves the spool as it was.
TEST_F(ScaleAcrossUnansweredReports, DistributeJobByHand)
{
    std::string plain = submit("");
    std::string job = submit("# @ cluster_list = alpha\n");
    ASSERT_FALSE(plain.empty());
    ASSERT_FALSE(job.empty());
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int reply;
    } cases[] = {
        {"one cluster not configured", {"173", job, "beta", "delta"}, 0},
        {"unknown job", {"173", "as1.999", "beta"}, 1},
        {"no cluster information", {"173", plain, "beta"}, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(command("acm", c.args), c.reply) << c.what << logs();
    EXPECT_TRUE(qvtest::fileContains(as1(), "DistributeJob: The remote cluster \"delta\" is not configured.")) << logs();
    EXPECT_TRUE(qvtest::waitForLog(as1(), "Sched tried to report failue of distribution of job " + job +
                                              ".0 to central manager 6 times. Giving up."))
        << logs();
    EXPECT_EQ(qvtest::countInFile(mc_.cmLog("alpha"), "received DistributeFail (183) from as1 step " + job +
                                                          ".0 hint 0 text delta"),
              6)
        << logs();
    EXPECT_TRUE(qvtest::waitForLog(mc_.cmLog("beta"), "received JobArrived (7) from bs1 job " + job)) << logs();
    std::string before = spool();
    EXPECT_EQ(command("gcm", {"108", job}), 0) << logs();
    EXPECT_TRUE(qvtest::fileContains(as1(), "does not contain a cluster entry for gamma.")) << logs();
    EXPECT_EQ(spool(), before);
    EXPECT_EQ(command("bcm", {"108", job}), 1) << logs();
}

// The clusters that sent their maps reach the clients and the central manager, and come
// back with the spool after as1 is killed; a cluster whose last 108 carried no job map is
// no longer shown and, after the next restart, is no longer the step's.
TEST_F(ScaleAcrossDistribution, ClusterListReachesClientsAndSurvivesARestart)
{
    std::string job = distributed();
    ASSERT_FALSE(job.empty());
    std::string step = "=============== Step " + job + ".0 ===============";
    std::string out = summary();
    EXPECT_NE(out.find(step), std::string::npos) << out;
    EXPECT_NE(out.find("     Clusters: beta(0) gamma(0)\n"), std::string::npos) << out;

    const std::string sent = "NEGOTIATOR: SendAllJobs from as1: step " + job + ".0 clusters ";
    int before = qvtest::countInFile(mc_.cmLog("alpha"), sent);
    ASSERT_NO_FATAL_FAILURE(restartAs1(true));
    EXPECT_TRUE(qvtest::waitForLog(mc_.cmLog("alpha"), sent + "beta gamma machines 0 initiators 0.", 1)) << logs();
    EXPECT_EQ(qvtest::countInFile(mc_.cmLog("alpha"), sent), before + 1) << logs();

    EXPECT_EQ(command("gcm", {"108", job, "--no-job-map"}), 1) << logs();
    out = summary();
    EXPECT_NE(out.find("     Clusters: beta(0)\n"), std::string::npos) << out;
    ASSERT_NO_FATAL_FAILURE(restartAs1(true));
    EXPECT_TRUE(qvtest::waitForLog(mc_.cmLog("alpha"), sent + "beta machines 0 initiators 0.")) << logs();
    // gamma's entry went with the restart: its maps are refused now.
    EXPECT_EQ(command("gcm", {"108", job}), 0) << logs();
    EXPECT_TRUE(qvtest::fileContains(as1(), "does not contain a cluster entry for gamma.")) << logs();
    EXPECT_EQ(command("bcm", {"108", job, "--tag", "again"}), 1) << logs();
}

// After a reset each member's central manager gets the job with its own maps, never the
// other member's.
TEST_F(ScaleAcrossDistribution, RemoteSendAllJobsGivesEachClusterItsOwnPart)
{
    std::string job = distributed();
    ASSERT_FALSE(job.empty());
    struct Case {
        const char* cluster;
        const char* other;
    } cases[] = {{"beta", "gamma"}, {"gamma", "beta"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cluster);
        std::string out;
        run("acm", "Quorv_negotiator", {"--command", "116", c.cluster}, &out);
        EXPECT_NE(out.find("as1 reply 1"), std::string::npos) << out << logs();
        std::string cm = mc_.cmLog(c.cluster);
        EXPECT_TRUE(qvtest::waitForLog(cm, "NEGOTIATOR: RemoteSendAllJobs from as1: 1 jobs.")) << qvtest::tailFile(cm, 20);
        std::string own = std::string(c.cluster) + " for " + job;
        EXPECT_TRUE(qvtest::fileContains(cm, "NEGOTIATOR: RemoteSendAllJobs from as1: job " + job +
                                                 " machines - job map \"job map of " + own +
                                                 "\" credential map \"credential map of " + own + "\"."))
            << qvtest::tailFile(cm, 20);
        EXPECT_FALSE(qvtest::fileContains(cm, std::string("map of ") + c.other)) << qvtest::tailFile(cm, 20);
    }
}

// A step spooled with a cluster that the configuration no longer names is still read back,
// without that cluster.
TEST_F(ScaleAcrossDistribution, SpooledStepWithAClusterNoLongerConfigured)
{
    std::string job = distributed();
    ASSERT_FALSE(job.empty());
    std::string file = "alpha/etc/admin";
    std::string text = qvtest::readFile(mc_.sub(file));
    std::string kept;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find("\n\n", at);
        end = end == std::string::npos ? text.size() : end + 2;
        std::string stanza = text.substr(at, end - at);
        if (stanza.rfind("gamma: type = cluster\n", 0) != 0 && stanza.find("  cluster = gamma\n") == std::string::npos)
            kept += stanza;
        at = end;
    }
    ASSERT_NE(kept, text);
    mc_.tree().writeFile(file, kept);
    ASSERT_NO_FATAL_FAILURE(restartAs1(false));
    EXPECT_TRUE(qvtest::waitForLog(as1(), "SA: Step " + job + ".0 names the cluster gamma, which is not configured; "
                                          "the cluster is dropped from the step."))
        << logs();
    std::string out = summary();
    EXPECT_NE(out.find("=============== Step " + job + ".0 ==============="), std::string::npos) << out << logs();
    EXPECT_NE(out.find("     Clusters: beta(0)\n"), std::string::npos) << out;
}

}  // namespace
