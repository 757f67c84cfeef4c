// Delegated credentials that cannot be taken over, over real sockets: the schedd runs with a
// test-build credential whose receive fails. A batch job is accepted and every step put on
// user hold with a hold time of its own (kept in the job queue); its owner is mailed, and
// the administrators only on the first failure since the schedd started. An interactive job
// is accepted and marked not run: state NOTRUN, completion code 1002, the reason in its
// messages, nothing reported to the central manager.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "job_step.h"
#include "qvapi/job_queue.h"
#include "qvapi/net_framework.h"
#include "qvtest/cluster.h"
#include "qvtest/direct_submit.h"
#include "qvtest/support.h"

namespace {

// The steps of every job read back from a job queue.
struct StoredStep {
    int number;
    int holdType;
    int flags;
    int userHoldTime;
    int stateChangeTime;
    int submitTime;
};
std::vector<StoredStep> g_stored;

int collectSteps(Job* job)
{
    UiLink<Step>* cur = nullptr;
    for (Step* s = job->firstStep(cur); s != nullptr; s = job->nextStep(cur))
        g_stored.push_back({job->number, s->hold_type, s->flags, s->user_hold_time, s->state_change_time,
                            job->submit_time});
    Element::discard(job);
    return 1;
}

void queueError(void*, const char*) {}

class CredentialFailure : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_UNLESS_LOCAL_CLUSTER();
        qvtest::ClusterOptions co;
        co.localConfig = "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD\n";
        co.adminUser = "qvadmin";
        co.extraEnv = {{"QV_TEST_CREDENTIAL_RECEIVE", "fail"}};
        co.extraDirs = {"work"};
        std::string err;
        ASSERT_TRUE(cluster_.prepare(co, &err)) << err;
        jcf_ = cluster_.tree().writeFile("work/job.cmd", "#!/bin/sh\necho held\n", 0755);
        ASSERT_TRUE(cluster_.startNegotiator(&err)) << err;
        ASSERT_TRUE(cluster_.startSchedd(&err, 1)) << err;
        qvtest::useDirectSenderIdentity(cluster_.address());
    }

    // One job of that kind through GetJobid and JobArrived; its number, or -1.
    int submit(int jobType)
    {
        QvConnection conn;
        bool up = qvtest::waitFor([&] {
            return conn.connectTcp(cluster_.address().c_str(), 9605, QvReceiver{"node1", PEER_KIND_SCHEDD}, 5,
                                   qv_sender_identity()) != 0;
        });
        if (!up)
            return -1;
        conn.stream()->timeout_interval(20);
        Job* job = qvtest::buildDirectJob(jcf_, cluster_.tree().sub("work"), "credjob", "test");
        job->job_type = jobType;
        qvtest::DirectReply r;
        qvtest::DirectOutcome o = qvtest::submitDirect(conn, job, jcf_, &r);
        job->rel_ref("test");
        if (o != qvtest::DirectOutcome::Answered || r.ack != 1)
            return -1;
        qvtest::endDirectSession(conn);
        return r.number;
    }

    // The mails in the cluster's mail directory.
    std::vector<std::string> mails()
    {
        std::vector<std::string> out;
        DIR* d = opendir(cluster_.tree().sub("mail").c_str());
        if (d == nullptr)
            return out;
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.compare(0, 5, "mail.") == 0)
                out.push_back(qvtest::readFile(cluster_.tree().sub("mail/" + name)));
        }
        closedir(d);
        return out;
    }

    std::string log() { return qvtest::readFile(cluster_.scheddLog()); }

    qvtest::LocalCluster cluster_{"credfail"};
    std::string jcf_;
};

TEST_F(CredentialFailure, BatchJobsGoOnUserHoldAndOnlyTheFirstMailsTheAdministrators)
{
    int before = static_cast<int>(time(nullptr));
    int first = submit(0);
    ASSERT_GE(first, 0) << qvtest::tailFile(cluster_.scheddLog());
    int second = submit(0);
    ASSERT_GE(second, 0) << qvtest::tailFile(cluster_.scheddLog());

    const std::string hold = "Error occured obtaining delegated DCE credentials for job node1.";
    ASSERT_TRUE(qvtest::waitFor([&] { return mails().size() == 2; })) << mails().size();
    std::string me = qvtest::LocalCluster::currentUser();
    int toAdmins = 0, toOwner = 0;
    for (const std::string& m : mails()) {
        EXPECT_NE(m.find(hold), std::string::npos) << m;
        EXPECT_NE(m.find("Job will be placed on User Hold."), std::string::npos) << m;
        if (m.find("To: qvadmin, " + me + "\n") != std::string::npos)
            toAdmins++;
        else if (m.find("To: " + me + "\n") != std::string::npos)
            toOwner++;
    }
    EXPECT_EQ(toAdmins, 1);
    EXPECT_EQ(toOwner, 1);
    // Accepted all the same: reported to the central manager with the held steps.
    EXPECT_TRUE(qvtest::waitFor([&] {
        return log().find(string::format("JOB_NEW: Job node1.%d queued to CM.", second).data()) != std::string::npos;
    }));

    cluster_.stopSchedd();
    g_stored.clear();
    {
        JobQueue q(cluster_.tree().sub("node1/spool/job_queue").c_str(), O_RDWR, 0600, &queueError, nullptr);
        q.scan(&collectSteps);
    }
    ASSERT_EQ(g_stored.size(), 2u);
    for (const StoredStep& s : g_stored) {
        SCOPED_TRACE(s.number);
        EXPECT_EQ(s.holdType, 1);
        EXPECT_EQ(s.flags & 0x10, 0x10);
        EXPECT_GE(s.userHoldTime, before);
        // The hold has a time of its own: the state-change time stays the one the step was
        // given when the job arrived.
        EXPECT_EQ(s.stateChangeTime, s.submitTime);
    }
}

TEST_F(CredentialFailure, InteractiveJobIsMarkedNotRun)
{
    int number = submit(1);
    ASSERT_GE(number, 0) << qvtest::tailFile(cluster_.scheddLog());
    std::string id = "node1." + std::to_string(number);
    ASSERT_TRUE(qvtest::waitFor([&] {
        return log().find("QV: Step " + id + ".0: state change IDLE(old)->IDLE(cur)->NOTRUN(new)") != std::string::npos;
    })) << qvtest::tailFile(cluster_.scheddLog());
    std::string text = log();
    EXPECT_NE(text.find("Error occured obtaining delegated DCE credentials for job " + id + "[credjob]. Job is not run."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("NOT_RUN: Forwarding NOTRUN to API."), std::string::npos) << text;
    EXPECT_NE(text.find("tellAPI: "), std::string::npos) << text;
    EXPECT_EQ(text.find("JOB_NEW: Job " + id + " queued to CM."), std::string::npos) << text;
    EXPECT_EQ(mails().size(), 0u);

    // Still in the job tree: a query of the schedd lists the step as not run.
    qvtest::LaunchOptions o = cluster_.launch("qvq", "qvq.out");
    o.argv = {qvtest::binPath("qvq"), "-h", "node1", id};
    std::string err;
    ASSERT_EQ(qvtest::runProgram(o, std::chrono::seconds(60), &err), 0)
        << err << qvtest::readFile(cluster_.tree().sub("qvq.out")) << qvtest::tailFile(cluster_.scheddLog());
    std::string listing = qvtest::readFile(cluster_.tree().sub("qvq.out"));
    EXPECT_NE(listing.find(id + ".0"), std::string::npos) << listing;
    EXPECT_NE(listing.find("NOTRUN"), std::string::npos) << listing;
}

}  // namespace
