// In the process: the complete-job command's refusals and outcomes, the heartbeat's interval
// phases, the TRL event's three tries, and the launcher notifications that find no machine.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "api_notify.h"
#include "heartbeat_timer.h"
#include "job_step.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qvapi/base/printer.h"
#include "qvapi/job_queue.h"
#include "qvtest/schedd_daemon_test.h"
#include "qvtest/support.h"
#include "qvtest/text_counts.h"
#include "schedd_job.h"
#include "schedd_step.h"

namespace {

using qvtest::countText;

class ApiNotify : public qvtest::ScheddSpoolTest {
protected:
    ApiNotify() : ScheddSpoolTest("apinotify") {}
    void SetUp() override { openSpool(D_ALWAYS | D_SCHEDD | D_FULLDEBUG); }
    void TearDown() override { closeSpool(); }

    // Job node1.<key>, submitted at 5000, with steps in the given states, in the trees.
    QmJob* makeJob(int key, const std::vector<int>& states, int type = 0)
    {
        QmJob* j = static_cast<QmJob*>(Job::allocate());
        j->get_ref("test");
        j->id = ("node1." + std::to_string(key)).c_str();
        j->number = j->queue_key = key;
        j->schedd_host = j->submit_host = "node1";
        j->job_name = "j";
        j->submit_time = 5000;
        j->job_type = type;
        for (size_t i = 0; i < states.size(); i++) {
            Step* s = Step::allocate();
            s->step_id = (std::string(j->id.data()) + "." + std::to_string(i)).c_str();
            s->number = static_cast<int>(i);
            s->state = s->recorded_state = states[i];
            s->stepVars().notification = 3;
            j->addStep(s);
        }
        EXPECT_EQ(queue_->store(j, 1), 0);
        EXPECT_EQ(d().insertJob(j, 1), 0);
        jobs_.push_back(j);
        return j;
    }
    int stateOf(const std::string& stepId)
    {
        ScheddStep* ss = d().findStep(string(stepId.c_str()), "test");
        if (ss == nullptr)
            return -1;
        int s = ss->step->state;
        ss->rel_stepRef("test");
        return s;
    }

};

TEST_F(ApiNotify, CompleteJobRefusals)
{
    makeJob(1, {3});
    string none("node1.99");
    EXPECT_EQ(d().completeJobCommand(none, 0), -1);
    EXPECT_NE(out().find("CompleteJobCmd: Cannot find ScheddJob for job node1.99.\n"), std::string::npos) << out();

    string id("node1.1");
    EXPECT_EQ(d().completeJobCommand(id, 4999), -1);
    EXPECT_NE(out().find("CompleteJobCmd: found wrong job with id=node1.1 submission time "), std::string::npos)
        << out();
    EXPECT_EQ(stateOf("node1.1.0"), 3);

    // The matching time completes; a second order is refused while the first goes on.
    EXPECT_EQ(d().completeJobCommand(id, 5000), 0);
    EXPECT_NE(out().find("CompleteJobCmd: Sending step node1.1.0 to 0 machines.\n"), std::string::npos) << out();
    EXPECT_EQ(d().completeJobCommand(id, 0), -1);
    EXPECT_NE(out().find("CompleteJobCmd: Job node1.1 is in the process of being completed.\n"), std::string::npos)
        << out();
}

// A Running step without machines ends Removed at once; a job whose steps are all Removed
// is ended by the command alone.
TEST_F(ApiNotify, CompleteJobOutcomes)
{
    makeJob(2, {3, 0});
    string id("node1.2");
    EXPECT_EQ(d().completeJobCommand(id, 0), 0);
    EXPECT_EQ(stateOf("node1.2.0"), 10);
    EXPECT_EQ(stateOf("node1.2.1"), 10);
    EXPECT_NE(out().find("COMPLETE_PENDING(new)"), std::string::npos) << out();

    makeJob(3, {10, 10});
    string gone("node1.3");
    EXPECT_EQ(d().completeJobCommand(gone, 0), 0);
    EXPECT_TRUE(qvtest::waitFor([&] {
        ScheddJob* sj = d().findJob(gone);
        if (sj != nullptr)
            sj->relRefTraced("test");
        return sj == nullptr;
    }));
}

TEST_F(ApiNotify, HeartbeatIntervalPhases)
{
    QmJob* j = makeJob(4, {3});
    string id = j->id;
    ScheddJob* sj = d().findJob(id);
    ASSERT_NE(sj, nullptr);
    j->submit_host = "nowhere";   // no machine object: no connection attempts
    HeartbeatTimer* t = new HeartbeatTimer(sj);
    EXPECT_EQ(t->machine, nullptr);
    t->update_interval(60000);
    std::vector<int> seen;
    for (int expiry = 1; expiry <= 45; expiry++) {
        t->IntervalAction();
        seen.push_back(t->interval());
    }
    EXPECT_EQ(seen[12], 60000);
    EXPECT_EQ(seen[13], 120000);    // the 14th expiry
    EXPECT_EQ(seen[27], 120000);
    EXPECT_EQ(seen[28], 300000);    // the 29th
    EXPECT_EQ(seen[39], 300000);
    EXPECT_EQ(seen[40], 600000);    // the 41st
    EXPECT_EQ(seen[44], 600000);
    t->update_interval(0);
    t->wait_till_inactive();
    delete t;

    // Without a job record the timer only sets its interval to one hour.
    HeartbeatTimer* idle = new HeartbeatTimer(nullptr);
    EXPECT_NE(out().find("heartbeatAPI: NULL ScheddJob received as input. Heartbeating will not take place.\n"),
              std::string::npos);
    idle->update_interval(60000);
    idle->IntervalAction();
    EXPECT_EQ(idle->interval(), 3600000);
    idle->IntervalAction();
    EXPECT_EQ(idle->interval(), 3600000);
    idle->update_interval(0);
    idle->wait_till_inactive();
    delete idle;
    sj->relRefTraced("test");
}

TEST_F(ApiNotify, TrlEventIsTriedThreeTimes)
{
    QmJob* j = makeJob(5, {3}, 1);
    j->api_port = 4242;
    ScheddStep* ss = d().findStep(string("node1.5.0"), "test");
    ASSERT_NE(ss, nullptr);
    TrlEventOutboundTransaction* t = new TrlEventOutboundTransaction(ss, &d());
    EXPECT_EQ(t->reInit(0), REINIT_RETRY);
    EXPECT_EQ(t->reInit(0), REINIT_RETRY);
    EXPECT_EQ(t->reInit(0), REINIT_GIVE_UP);
    EXPECT_EQ(countText(out(), "API_EVENT: Step node1.5.0 cannot notify API on node1 port 4242. Retrying "
                               "notification.\n"),
              2)
        << out();
    EXPECT_EQ(countText(out(), "API_EVENT: Maximum retries exceeded for step node1.5.0 on node1 to port 4242. "
                               "Cancelling notification.\n"),
              1)
        << out();
    delete t;

    // No machine object for the submitting machine: nothing is queued.
    j->submit_host = "nowhere";
    d().tellAPI(ss);
    EXPECT_NE(out().find("tellAPI: Unable to send state RUNNING to nowhere.\n"), std::string::npos) << out();
    d().tellISS(ss);
    EXPECT_NE(out().find("tellISS: Unable to queue APINotifyOutboundTx to nowhere.\n"), std::string::npos) << out();
    ss->rel_stepRef("test");
}

}  // namespace

namespace {

// verifyJobStatus of a step that is not out on machines reports its state to the central
// manager (Idle as Vacated) and orders nothing.
TEST_F(ApiNotify, VerifyingStepsThatAreNotOut)
{
    makeJob(6, {0, 10});
    struct {
        const char* step;
        const char* reported;
    } rows[] = {{"node1.6.0", "VACATED"}, {"node1.6.1", "REMOVED"}};
    for (auto& r : rows) {
        ScheddStep* ss = d().findStep(string(r.step), "test");
        ASSERT_NE(ss, nullptr);
        sink_->clear();
        d().verifyJobStatus(ss);
        EXPECT_NE(out().find(std::string("verifyJobStatus: Verifying status of step ") + r.step + " with startd.\n"),
                  std::string::npos)
            << out();
        EXPECT_NE(out().find(std::string("reports status (") + r.reported + ")"), std::string::npos) << out();
        EXPECT_EQ(out().find("JobCmd"), std::string::npos) << out();
        ss->rel_stepRef("test");
    }
}

}  // namespace
