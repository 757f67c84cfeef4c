// Step dispatch bookkeeping: the wire form of the step reports by state and central-manager
// level, the steps queued on a machine, and the step's list of queued transactions when a
// purge and a late dequeue meet (LeakSanitizer and AddressSanitizer catch a lost or a
// doubled release).
#include <gtest/gtest.h>

#include <string>

#include "cm_reports.h"
#include "qm_job.h"
#include "qv_machine.h"
#include "qvapi/xdr_stream.h"
#include "schedd_machine.h"
#include "schedd_step.h"
#include "step_transactions.h"

namespace {

// Runs the report against a central manager of that level and decodes what it wrote: the
// step id, the dispatch time and, when present, the third field. Returns the number of
// fields read before the end of the record.
int fieldsSent(JobStatusOutboundTransaction* t, int level)
{
    QvMachine* cm = new QvMachine();
    cm->get_ref(nullptr);
    cm->setLastKnownVersion(level);
    t->target = cm;
    QvMemoryStream out;
    t->stream = &out;
    t->do_command();   // the acknowledgement cannot be read: only the request matters here
    t->stream = nullptr;
    t->target = nullptr;
    cm->rel_ref(nullptr);

    QvMemoryStream in(out.data(), out.size());
    in.decode();
    string id;
    int dispatched = 0;
    if (!in.route(id) || !in.route(dispatched))
        return 0;
    if (id != t->stepId || dispatched != t->dispatchTime)
        return -1;
    int n = 2;
    if (dynamic_cast<CMRejectOutboundTransaction*>(t) != nullptr) {
        string machine;
        n += in.route(machine) ? 1 : 0;
    } else {
        int third = 0;
        n += in.route(third) ? 1 : 0;
    }
    return n;
}

TEST(StepReports, CodeAndFieldsByStateAndCentralManagerLevel)
{
    struct Row {
        int state;
        int code;
        int at191;
        int at192;
    };
    const Row rows[] = {
        {1, 114, 2, 2},   // Pending
        {3, 9, 2, 2},     // Running
        {8, 10, 3, 3},    // Completed: completion code
        {9, 11, 3, 3},    // Rejected: rejecting machine
        {10, 8, 2, 2},    // Removed
        {11, 12, 2, 3},   // Vacated: the vacate-and-hold mark from level 192 on
        {20, 98, 2, 2},   // Preempted
        {0, -1, 2, 2},    // Idle: no code of its own
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("state " + std::to_string(r.state));
        EXPECT_EQ(qm_report_code(r.state), r.code);
        for (int level : {191, 192}) {
            JobStatusOutboundTransaction* t;
            if (r.state == 8)
                t = new CMCompletionOutboundTransaction(r.code, nullptr, 256);
            else if (r.state == 9)
                t = new CMRejectOutboundTransaction(r.code, nullptr, string("m1"));
            else
                t = new JobStatusOutboundTransaction(r.code, string("node1.4.0"));
            t->get_ref(nullptr);
            t->stepId = "node1.4.0";
            t->dispatchTime = 1700000000;
            EXPECT_EQ(fieldsSent(t, level), level == 191 ? r.at191 : r.at192) << "level " << level;
            t->rel_ref(nullptr);
        }
    }
}

class DispatchLists : public ::testing::Test {
protected:
    void SetUp() override
    {
        qs_ = new QmStep();
        qs_->step_id = "node1.7.0";
        ss_ = new ScheddStep(qs_);
        ss_->get_stepRef("test");
    }
    void TearDown() override
    {
        ss_->rel_stepRef("test");
        delete qs_;
    }
    // The step's reference count (a reference taken and given back to read it).
    int stepRefs()
    {
        int n = ss_->get_stepRef("count");
        ss_->rel_stepRef("count");
        return n - 1;
    }
    QmStep* qs_ = nullptr;
    ScheddStep* ss_ = nullptr;
};

TEST_F(DispatchLists, EnqueuedTwiceDequeuedOnce)
{
    ScheddMachine* m = new ScheddMachine();
    m->get_ref(nullptr);
    int before = stepRefs();
    m->enqueueStep(ss_);
    m->enqueueStep(ss_);
    m->dequeueStep(ss_);
    EXPECT_EQ(m->queuedStepCount(), 1);
    EXPECT_TRUE(m->isQueued(ss_));
    EXPECT_EQ(stepRefs(), before + 1);
    m->dequeueStep(ss_);
    m->dequeueStep(ss_);   // not queued any more: nothing changes
    EXPECT_EQ(m->queuedStepCount(), 0);
    EXPECT_EQ(stepRefs(), before);
    m->rel_ref(nullptr);
}

// A transaction about the step that counts its own end.
class Probe : public OutboundStepTransAction {
public:
    Probe(ScheddStep* s, int* gone) : OutboundStepTransAction(64, 1, s, 0), gone_(gone) {}
    ~Probe() override { ++*gone_; }
    void do_command() override {}
    void purge() override { purged++; }
    int purged = 0;

private:
    int* gone_;
};

TEST_F(DispatchLists, PurgeThenLateDequeueReleasesOnce)
{
    int gone = 0;
    Probe* t = new Probe(ss_, &gone);
    t->get_ref("queue");          // the machine queue's reference
    ss_->enqueued(t);             // what OutboundStepTransAction::enqueued does for the step
    EXPECT_EQ(ss_->activeTransactionCount(), 1);
    EXPECT_EQ(t->display_ref(), 2);

    ss_->purgeTransActions();
    EXPECT_EQ(t->purged, 1);
    EXPECT_EQ(ss_->activeTransactionCount(), 0);
    EXPECT_EQ(t->display_ref(), 1);

    ss_->dequeued(t);             // the queue lets it go later: not listed, left alone
    EXPECT_EQ(t->display_ref(), 1);
    EXPECT_EQ(gone, 0);
    t->rel_ref("queue");
    EXPECT_EQ(gone, 1);
}

TEST_F(DispatchLists, PurgeWithoutTransactionsDoesNothing)
{
    ss_->purgeTransActions();
    EXPECT_EQ(ss_->activeTransactionCount(), 0);
}

}  // namespace
