// The orders the schedd sends to one startd: what each record carries, the complete-job
// order's give-up after its sixth failed send and its answer 0 (each forces the step's
// removal from that machine), and what an unanswered verification does by the step's state.
#include <gtest/gtest.h>

#include <string>

#include "no_verification.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qv_machine.h"
#include "qvapi/base/printer.h"
#include "qvapi/xdr_stream.h"
#include "qvtest/capture_printer.h"
#include "qvtest/schedd_daemon_test.h"
#include "qvtest/wait.h"
#include "schedd_step.h"
#include "startd_orders.h"

namespace {

// The step is Completed, so that a forced removal's run of the state machine changes
// nothing but leaves its log lines; its machines m1 and m2 are Idle, so that a removal is
// forced at all.
class StartdOrders : public qvtest::ScheddDaemonTest {
protected:
    void SetUp() override
    {
        capture(D_ALWAYS | D_SCHEDD);
        qs_ = new QmStep();
        qs_->step_id = "node1.7.0";
        qs_->state = 8;
        for (const char* name : {"m1", "m2"}) {
            Element* k = Element::allocate_string(string(name));
            QvMachine* m = QvMachine::allocate(*k);
            Element::discard(k);
            qs_->addMachine(m, 0);
        }
        ss_ = new ScheddStep(qs_);
        ss_->get_stepRef("test");
    }
    void TearDown() override
    {
        // A forced removal's thread holds a step reference until it has ended.
        EXPECT_TRUE(qvtest::waitFor([&] { return stepRefs() == 1; }));
        ss_->rel_stepRef("test");
        delete qs_;
        Printer::setDefPrinter(nullptr);
    }

    // Runs t's request on a memory stream; the bytes written.
    static QvMemoryStream* request(OutboundStepTransAction* t)
    {
        QvMemoryStream* out = new QvMemoryStream();
        t->stream = out;
        t->do_command();
        t->stream = nullptr;
        return out;
    }

    int stepRefs()
    {
        int n = ss_->get_stepRef("count");
        ss_->rel_stepRef("count");
        return n - 1;
    }
    // The forced removal's thread ran the state machine for machine name.
    bool removalForcedOn(const std::string& name)
    {
        return qvtest::waitFor([&] {
            return sink_->has(("forceRemoveThread: Step node1.7.0 on " + name + ": ").c_str()) &&
                   sink_->has(("Server (" + name + ") is being updated to new state").c_str());
        });
    }

    QmStep* qs_ = nullptr;
    ScheddStep* ss_ = nullptr;
};


// The wall clock extension carries the step id, the 64-bit increase and the two flags and
// nothing else; preempt and resume carry the step id alone. None waits for an answer.
TEST_F(StartdOrders, EachRecordCarriesExactlyItsFields)
{
    struct Row {
        const char* what;
        OutboundStepTransAction* t;
        int code;
        bool extension;
    };
    const long long big = 5000000000LL;   // more than 32 bits
    Row rows[] = {
        {"extend", new ExtendWallClockLimitsOutboundTransaction(ss_, big, 1, 0, string("m1")), 35, true},
        {"preempt", new StartdPreemptOutboundTransaction(ss_, 0), 95, false},
        {"resume", new StartdResumeOutboundTransaction(ss_, 1), 96, false},
    };
    for (Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.t->getCommandCode(), r.code);
        EXPECT_EQ(r.t->routeFlag(), 0x24000000u | static_cast<unsigned>(r.code));
        QvMemoryStream* out = request(r.t);
        EXPECT_EQ(r.t->status, 1);
        QvMemoryStream in(out->data(), out->size());
        delete out;
        in.decode();
        string id;
        ASSERT_TRUE(in.route(id));
        EXPECT_EQ(std::string(id.data()), "node1.7.0");
        if (r.extension) {
            long long sec = 0;
            int hard = -1, soft = -1;
            ASSERT_TRUE(in.route(sec) && in.route(hard) && in.route(soft));
            EXPECT_EQ(sec, big);
            EXPECT_EQ(hard, 1);
            EXPECT_EQ(soft, 0);
        }
        int more = 0;
        EXPECT_FALSE(in.route(more)) << "the record goes on";
        delete r.t;
    }
    EXPECT_TRUE(sink_->has("EXTEND_WALLCLOCK_LIMIT: inc_sec 5000000000 enqueued to Startd on m1."));
    EXPECT_TRUE(sink_->has("PREEMPT_JOB: Step node1.7.0 enqueued to Startd on "));
    EXPECT_TRUE(sink_->has("RESUME_JOB: Step node1.7.0 enqueued to Startd on "));
}

// A startd that cannot be reached: the order is sent again after each of the first five
// failures and given up at the sixth, naming the machine of its index.
TEST_F(StartdOrders, CompleteJobGivesUpAtTheSixthFailedSend)
{
    CompleteJobOutboundTransaction* t = new CompleteJobOutboundTransaction(daemon_, 1, ss_);
    EXPECT_EQ(t->routeFlag(), 0x24000059u);
    for (int failure = 1; failure <= 5; failure++)
        EXPECT_EQ(t->reInit(0), REINIT_RETRY) << failure;
    EXPECT_FALSE(sink_->has("Giving up"));
    EXPECT_EQ(t->reInit(0), REINIT_GIVE_UP);
    EXPECT_EQ(sink_->count("COMPLETE_JOB: Step node1.7.0 tried to send to Startd on m2 6 times. Giving up."), 1)
        << sink_->text();
    EXPECT_EQ(sink_->count("COMPLETE_JOB: Removing job step."), 1);
    EXPECT_TRUE(removalForcedOn("m2")) << sink_->text();
    EXPECT_FALSE(sink_->has("forceRemoveThread: Step node1.7.0 on m1: "));
    delete t;
}

// The request is the step id alone; a startd that answers 0 does not know the step, and its
// machine is forced to remove it at once. A failed read leaves the order to be sent again.
TEST_F(StartdOrders, CompleteJobRequestAndAnswer)
{
    const char* const unknown = "COMPLETE_JOB: Startd cannot find step node1.7.0 on ";
    struct Row {
        const char* reply;   // "" none
        int answer;
        int status;
        bool forced;
    };
    const Row rows[] = {{"1", 1, 1, false}, {"0", 0, 1, true}, {"", 0, 0, false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string("reply ") + r.reply);
        sink_->clear();
        QvMemoryStream answer;
        answer.encode();
        int a = r.answer;
        if (*r.reply != '\0')
            ASSERT_TRUE(answer.route(a) && answer.endofrecord(TRUE));
        QvMemoryStream both(answer.data(), answer.size());
        CompleteJobOutboundTransaction* t = new CompleteJobOutboundTransaction(daemon_, 0, ss_);
        t->stream = &both;
        t->do_command();
        t->stream = nullptr;
        EXPECT_EQ(t->status, r.status);
        EXPECT_EQ(sink_->has(unknown), r.forced) << sink_->text();
        if (r.forced)
            EXPECT_TRUE(removalForcedOn("m1")) << sink_->text();
        else
            EXPECT_FALSE(sink_->has("forceRemove"));
        EXPECT_EQ(sink_->has("COMPLETE_JOB: Step node1.7.0 cannot receive ack from Startd at "), r.status == 0);
        QvMemoryStream sent(both.data(), both.size());
        sent.decode();
        string id;
        ASSERT_TRUE(sent.route(id));
        EXPECT_EQ(std::string(id.data()), "node1.7.0");
        int more = 0;
        EXPECT_FALSE(sent.route(more));
        delete t;
    }
}

TEST(NoVerification, ActionByStepState)
{
    struct Row {
        int state;
        QmNoVerificationAction action;
    };
    const Row rows[] = {
        {0, QM_NOVERIFY_NOTHING},  {1, QM_NOVERIFY_REJECT},   {2, QM_NOVERIFY_REJECT},   {3, QM_NOVERIFY_IDLE},
        {4, QM_NOVERIFY_IDLE},     {5, QM_NOVERIFY_IDLE},     {6, QM_NOVERIFY_REMOVE},   {7, QM_NOVERIFY_IDLE},
        {8, QM_NOVERIFY_NOTHING},  {9, QM_NOVERIFY_NOTHING},  {10, QM_NOVERIFY_NOTHING}, {11, QM_NOVERIFY_NOTHING},
        {12, QM_NOVERIFY_NOTHING}, {13, QM_NOVERIFY_NOTHING}, {14, QM_NOVERIFY_NOTHING}, {15, QM_NOVERIFY_NOTHING},
        {16, QM_NOVERIFY_NOTHING}, {17, QM_NOVERIFY_NOTHING}, {18, QM_NOVERIFY_NOTHING}, {19, QM_NOVERIFY_NOTHING},
        {20, QM_NOVERIFY_IDLE},    {21, QM_NOVERIFY_IDLE},    {22, QM_NOVERIFY_IDLE},    {-1, QM_NOVERIFY_NOTHING},
    };
    for (const Row& r : rows)
        EXPECT_EQ(qm_no_verification_action(r.state), r.action) << "state " << r.state;
}

}  // namespace
