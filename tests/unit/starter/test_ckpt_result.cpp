// What a finished checkpoint program leaves on the step: the time of the last successful
// checkpoint moves only when the checkpoint succeeded; the pending flag is cleared either
// way. (No startd here: the report to it fails and is ignored.)
#include <gtest/gtest.h>

#include "ckpt_process.h"
#include "job_mgr.h"
#include "job_step.h"
#include "status_mgr.h"

namespace {

TEST(CkptResult, LastSuccessMovesOnlyOnSuccess)
{
    struct Case {
        const char* name;
        int wait;         // the program's wait status
        int returnCode;   // from its header
        bool moves;
    };
    const Case cases[] = {
        {"header rc 7", 0, 7, false},
        {"killed by 9", 9, 0, false},
        {"exit code 1", 1 << 8, 0, false},
        {"success", 0, 0, true},
    };
    for (const Case& c : cases) {
        Step* step = Step::allocate();
        JobMgr mgr;
        StatusMgr sm(step, nullptr, &mgr);
        step->good_ckpt_time = 111;
        step->checkpointing = 1;
        step->ckpt_start_time = 5000;
        CkptStarterProcess p(&mgr);
        p.wait_status = c.wait;
        p.returnCode = c.returnCode;
        sm.ckptStarterCompleted(&p);
        EXPECT_EQ(step->good_ckpt_time, c.moves ? 5000 : 111) << c.name;
        EXPECT_EQ(step->checkpointing, 0) << c.name;
        EXPECT_EQ(step->ckpt_start_time, 0) << c.name;
        Element::discard(step);
    }
}

}  // namespace
