// The worker thread's part of a checkpoint order: a running step that has no machine gets no
// order, and whoever waits is not told; the step's checkpoint fields are cleared.
#include <gtest/gtest.h>

#include <string>

#include "ckpt_transactions.h"
#include "qm_job.h"
#include "qvapi/base/printer.h"
#include "qvtest/capture_printer.h"
#include "qvtest/text_counts.h"
#include "schedd_step.h"

namespace {

// startCkpt is called directly on the test's thread, so its messages and field changes are
// complete when it returns.
TEST(CkptStart, AStepWithoutMachinesGetsNoOrder)
{
    qvtest::CapturePrinter* sink = new qvtest::CapturePrinter;
    Printer::setDefPrinter(new Printer(sink, D_ALWAYS | D_SCHEDD));
    QmStep* st = new QmStep();
    st->get_ref("test");
    st->step_id = "node1.5.0";
    st->state = 3;
    // The fields start with values other than the cleared ones, so clearing is visible:
    // checkpointing goes from 1 to 0 and the port from 40100 to -1.
    st->checkpointing = 1;
    st->ckpt_waiting_port = 40100;
    st->ckpt_requester_host = "node1";
    st->pending_ckpt_type = 1;
    ScheddStep* ss = new ScheddStep(st);
    ss->get_stepRef("test");
    ScheddCkptParms* p = new ScheddCkptParms();
    p->get_ref("test");
    p->step_id = "node1.5.0";
    p->waiting_port = 40100;
    p->requester_host = "node1";

    p->startCkpt(ss);
    // The text is copied while the capturing printer is still installed; sink is not used after
    // the default printer is reset.
    std::string out = sink->text();
    EXPECT_EQ(qvtest::countText(out, "node1.5.0 Unable to send checkpoint order transaction to start, step has no "
                                     "machines assigned."),
              1)
        << out;
    EXPECT_EQ(out.find("Queuing checkpoint order"), std::string::npos) << out;
    // A port and a host to notify were both given, so the missing message shows that no
    // notification was tried and failed.
    EXPECT_EQ(out.find("Unable to send checkpoint startup failure"), std::string::npos) << out;
    EXPECT_TRUE(p->startd_machine.empty());
    EXPECT_EQ(st->ckpt_waiting_port, -1);
    EXPECT_EQ(st->checkpointing, 0);

    p->rel_ref("test");
    ss->rel_stepRef("test");
    st->rel_ref("test");
    Printer::setDefPrinter(nullptr);
}

}  // namespace
