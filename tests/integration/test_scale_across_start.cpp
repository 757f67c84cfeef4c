// The start of a distributed scale-across step over three clusters: alpha (acm, as1) is the
// main cluster, beta (bcm, bs1, bm1) and gamma (gcm, gs1, gm1) take part. Once both members
// sent their maps, bcm and gcm send the machines they assigned (109, over TLS) and acm sends
// the start order naming the clusters (110); as1 starts the step when both have come, waits
// under the resource wait timer when the start order came first, vacates the step when the
// timer runs out or the dispatch times disagree, and refuses resources it cannot take.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qvtest/scale_across_fixture.h"

namespace {

const char* const kT = "1800000000";

// A listener that takes connections into its backlog and never answers: a start order sent
// there keeps its step out of Idle while it waits.
struct SilentListener {
    int fd = -1;
    SilentListener(const std::string& address, int port)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~SilentListener()
    {
        if (fd >= 0)
            close(fd);
    }
};

const char* const kOtherT = "1800000100";

class ScaleAcrossStart : public qvtest::ScaleAcrossFixture {
protected:
    explicit ScaleAcrossStart(const std::string& alphaExtra = "")
        : ScaleAcrossFixture("scale-across-start"), alphaExtra_(alphaExtra)
    {
    }

    void SetUp() override
    {
        ScaleAcrossFixture::SetUp();
        if (IsSkipped())
            return;
        startAllowing(alphaExtra_);
    }

    // The step of a scale-across job on as1 whose maps both members have sent ("" on failure).
    std::string distributedStep()
    {
        std::string job = distributed();
        return job.empty() ? job : job + ".0";
    }
    int resources(const std::string& cm, const std::string& step, const char* when, const std::string& machine)
    {
        return command(cm, {"109", step, when, machine});
    }
    int startOrder(const std::string& step, const char* when, const std::vector<std::string>& clusters)
    {
        std::vector<std::string> a = {"110", step, when};
        a.insert(a.end(), clusters.begin(), clusters.end());
        return command("acm", a);
    }

    int count(const std::string& text) { return qvtest::countInFile(as1(), text); }
    std::string ready(const std::string& step) { return "All clusters are ready to start step " + step + "."; }
    std::string waits(const std::string& step) { return "Step " + step + " waits up to "; }
    std::string logs() override
    {
        return "--- as1\n" + qvtest::tailFile(as1(), 60) + "--- acm\n" + qvtest::tailFile(mc_.cmLog("alpha"), 10) +
               "--- bcm\n" + qvtest::tailFile(mc_.cmLog("beta"), 10) + "--- gcm\n" +
               qvtest::tailFile(mc_.cmLog("gamma"), 10);
    }

    std::string alphaExtra_;
};

class ScaleAcrossShortWait : public ScaleAcrossStart {
protected:
    ScaleAcrossShortWait() : ScaleAcrossStart("MULTICLUSTER_TIMEOUT = 2\n") {}
};

// Every cluster's resources before the start order: nothing starts until the order, which
// then finds every cluster ready and arms no timer.
TEST_F(ScaleAcrossStart, ResourcesFirstThenTheStartOrderStartsAtOnce)
{
    std::string step = distributedStep();
    ASSERT_FALSE(step.empty());
    EXPECT_EQ(resources("bcm", step, kT, "bm1"), 1) << logs();
    EXPECT_EQ(resources("gcm", step, kT, "gm1"), 1) << logs();
    EXPECT_TRUE(qvtest::fileContains(as1(), "Received local resources from CM at gcm on cluster gamma for step " +
                                                step))
        << logs();
    EXPECT_EQ(count(ready(step)), 0) << logs();
    EXPECT_EQ(startOrder(step, kT, {"beta", "gamma"}), 1) << logs();
    EXPECT_EQ(count(ready(step)), 1) << logs();
    EXPECT_TRUE(qvtest::fileContains(as1(), "Dispatching step " + step + " on cluster gamma.")) << logs();
    EXPECT_EQ(count(waits(step)), 0) << logs();
    EXPECT_EQ(count("Removing cluster"), 0) << logs();
    // The local central manager hears that the step is pending.
    EXPECT_TRUE(qvtest::waitForLog(mc_.cmLog("alpha"), "(114) from as1 step " + step + ".")) << logs();
}

// The start order first: the step waits under the timer; the last cluster's resources start
// it and cancel the timer.
TEST_F(ScaleAcrossShortWait, StartOrderFirstWaitsForTheLastResources)
{
    std::string step = distributedStep();
    ASSERT_FALSE(step.empty());
    EXPECT_EQ(startOrder(step, kT, {"beta", "gamma"}), 1) << logs();
    EXPECT_EQ(count(waits(step)), 1) << logs();
    EXPECT_EQ(resources("bcm", step, kT, "bm1"), 1) << logs();
    EXPECT_EQ(count(ready(step)), 0) << logs();
    // Waiting for gamma holds no lock: as1 still answers gamma.
    EXPECT_EQ(resources("gcm", step, kT, "gm1"), 1) << logs();
    EXPECT_EQ(count(ready(step)), 1) << logs();
    EXPECT_TRUE(qvtest::waitForLog(as1(), "Resource wait timer of step " + step + " cancelled.")) << logs();
    EXPECT_EQ(count("Step " + step + " timed out waiting for resources."), 0) << logs();
}

// Gamma never sends: the timer runs out, the step is vacated back to Idle and what beta
// sent is dropped, so beta may send again.
TEST_F(ScaleAcrossShortWait, ATimerThatRunsOutVacatesTheStep)
{
    std::string step = distributedStep();
    ASSERT_FALSE(step.empty());
    EXPECT_EQ(resources("bcm", step, kT, "bm1"), 1) << logs();
    EXPECT_EQ(startOrder(step, kT, {"beta", "gamma"}), 1) << logs();
    ASSERT_TRUE(qvtest::waitForLog(as1(), "Step " + step + " timed out waiting for resources.")) << logs();
    EXPECT_TRUE(qvtest::waitForLog(as1(), "QV: Step " + step + ": state change IDLE(old)->VACATE_PENDING(cur)->IDLE(new)"))
        << logs();
    EXPECT_EQ(count(ready(step)), 0) << logs();
    EXPECT_EQ(resources("bcm", step, kT, "bm1"), 1) << logs();
    EXPECT_EQ(count("unexpectedly sent resources for Step " + step), 0) << logs();
}

// A start order that names only beta removes gamma and tells gcm; one that names none
// removes every cluster and finds the empty list ready.
TEST_F(ScaleAcrossStart, ClustersTheStartOrderDoesNotNameAreRemoved)
{
    std::string one = distributedStep();
    std::string none = distributedStep();
    ASSERT_FALSE(one.empty());
    ASSERT_FALSE(none.empty());
    EXPECT_EQ(resources("bcm", one, kT, "bm1"), 1) << logs();
    EXPECT_EQ(startOrder(one, kT, {"beta"}), 1) << logs();
    EXPECT_TRUE(qvtest::fileContains(as1(), "Removing cluster gamma from step " + one + ".")) << logs();
    EXPECT_TRUE(qvtest::fileContains(as1(), "Sending REMOVED status to cluster gamma for step " + one + "."))
        << logs();
    EXPECT_EQ(count("Removing cluster beta from step " + one + "."), 0) << logs();
    EXPECT_EQ(count(ready(one)), 1) << logs();
    EXPECT_TRUE(qvtest::waitForLog(mc_.cmLog("gamma"), "(176) from as1 (cluster alpha) for step " + one + "."))
        << logs();

    startOrder(none, kT, {});
    for (const char* c : {"beta", "gamma"}) {
        SCOPED_TRACE(c);
        EXPECT_TRUE(qvtest::fileContains(as1(), "Sending REMOVED status to cluster " + std::string(c) +
                                                    " for step " + none + "."))
            << logs();
        EXPECT_TRUE(qvtest::waitForLog(mc_.cmLog(c), "(176) from as1 (cluster alpha) for step " + none + "."))
            << logs();
    }
    EXPECT_EQ(count(ready(none)), 1) << logs();
    EXPECT_EQ(count(waits(none)), 0) << logs();
}

// Gamma reports another dispatch time: the step is vacated instead of started, and the
// answer to the start order is -1.
TEST_F(ScaleAcrossStart, ADispatchTimeMismatchVacatesTheStep)
{
    std::string step = distributedStep();
    ASSERT_FALSE(step.empty());
    EXPECT_EQ(resources("bcm", step, kT, "bm1"), 1) << logs();
    EXPECT_EQ(resources("gcm", step, kOtherT, "gm1"), 1) << logs();
    EXPECT_EQ(startOrder(step, kT, {"beta", "gamma"}), -1) << logs();
    EXPECT_EQ(count(") sent by cluster gamma for step " + step + " is inconsistent with the step dispatch time ("), 1)
        << logs();
    EXPECT_EQ(count("sent by cluster beta for step " + step), 0) << logs();
    EXPECT_EQ(count(ready(step)), 0) << logs();
    EXPECT_TRUE(qvtest::fileContains(as1(), "QV: Step " + step + ": state change IDLE(old)->VACATE_PENDING(cur)->IDLE(new)"))
        << logs();
}

// Resources as1 cannot take are answered -1, and the sending cluster is told where it can be.
TEST_F(ScaleAcrossStart, RefusedResources)
{
    std::string step = distributedStep();
    std::string onlyBeta = distributedStep();
    ASSERT_FALSE(step.empty());
    ASSERT_FALSE(onlyBeta.empty());
    EXPECT_EQ(resources("bcm", step, kT, "bm1"), 1) << logs();
    // onlyBeta waits for beta after gamma was removed.
    EXPECT_EQ(startOrder(onlyBeta, kT, {"beta"}), 1) << logs();
    struct Case {
        const char* what;
        std::string cm;
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {"a second time from beta", "bcm", {"109", step, kT, "bm1"},
         "1 machines have already been received from cluster beta."},
        {"an unknown step", "bcm", {"109", "as1.999.0", kT, "bm1"},
         "Step as1.999.0 cannot be found for resources sent by CM at bcm on cluster beta."},
        {"a cluster the step no longer lists", "gcm", {"109", onlyBeta, kT, "gm1"},
         "Step cluster, gamma, not found for step " + onlyBeta + "."},
        {"a cluster not configured", "bcm", {"109", step, kT, "--cluster", "delta", "bm1"},
         "Transaction received from cluster delta, which is not a configured cluster."},
        {"another cluster's name", "bcm", {"109", step, kT, "--cluster", "gamma", "gm1"},
         "Resources for step " + step + " on cluster gamma from kind "},
        {"this cluster's own central manager", "acm", {"109", step, kT, "--cluster", "beta", "bm1"},
         "Resources for step " + step + " on cluster beta from kind "},
        {"a machine of another cluster", "gcm", {"109", step, kT, "bm1"},
         "Machine bm1 sent by cluster gamma for step " + step + " is not a machine of that cluster."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(command(c.cm, c.args), -1) << logs();
        EXPECT_TRUE(qvtest::fileContains(as1(), c.line)) << logs();
    }
    EXPECT_TRUE(qvtest::waitForLog(mc_.cmLog("beta"), "(176) from as1 (cluster alpha) for step as1.999.0.")) << logs();
    // The removal and the refusal: two removed reports for onlyBeta at gcm.
    EXPECT_TRUE(qvtest::waitForLog(mc_.cmLog("gamma"), "(176) from as1 (cluster alpha) for step " + onlyBeta + ".", 2))
        << logs();
    EXPECT_EQ(qvtest::countInFile(mc_.cmLog("beta"), "(176) from as1 (cluster alpha) for step " + step + "."), 0);
    // Nothing was stored from the refused ones: gamma may still send its own machine.
    EXPECT_EQ(resources("gcm", step, kT, "gm1"), 1) << logs();

    // A step that is no longer idle: beta's resources start onlyBeta (its start order to bm1
    // waits on startd ports that never answer), a second 109 resets bcm.
    SilentListener bm1(mc_.address("bm1"), 9611), bm1Tls(mc_.address("bm1"), 9619);
    ASSERT_GE(bm1.fd, 0);
    ASSERT_GE(bm1Tls.fd, 0);
    EXPECT_EQ(resources("bcm", onlyBeta, kT, "bm1"), 1) << logs();
    EXPECT_EQ(count(ready(onlyBeta)), 1) << logs();
    int resets = qvtest::countInFile(mc_.cmLog("beta"), "received ResetCM (180) from as1 (cluster alpha)");
    EXPECT_EQ(command("bcm", {"109", onlyBeta, kT, "bm1"}), -1) << logs();
    EXPECT_TRUE(qvtest::fileContains(as1(), "Step " + onlyBeta + " is not ready to receive resources.")) << logs();
    EXPECT_TRUE(qvtest::waitForLog(mc_.cmLog("beta"), "received ResetCM (180) from as1 (cluster alpha)", resets + 1))
        << logs();
}

}  // namespace
