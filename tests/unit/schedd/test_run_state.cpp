// The run state inside the daemon: which steps keep a drain or a flush from completing, what
// each command sets from every state, and the local (spool failure) drain and resume.
#include <gtest/gtest.h>

#include "fair_share_hashtable.h"
#include "qm_daemon.h"
#include "spool.h"
#include "qvtest/fair_share_release.h"

namespace {

class RunStateUnit : public ::testing::Test {
protected:
    void SetUp() override { d_ = new QmDaemon(1); }
    void TearDown() override
    {
        qvtest::releaseFairShareTable(d_->fairShareTable);
        delete d_;
    }
    QmDaemon* d_ = nullptr;
};

// Running, Pending, Starting and RemovePending steps keep the schedd busy; no other state.
TEST_F(RunStateUnit, WhichStepsKeepTheScheddBusy)
{
    struct Case {
        const char* name;
        int QmDaemon::*counter;
        bool busy;
    } cases[] = {
        {"running", &QmDaemon::running_steps, true},
        {"pending", &QmDaemon::pending_steps, true},
        {"starting", &QmDaemon::starting_steps, true},
        {"remove pending", &QmDaemon::remove_pending_steps, true},
        {"idle", &QmDaemon::idle_steps, false},
        {"completed", &QmDaemon::completed_steps, false},
        {"held", &QmDaemon::held_steps, false},
        {"preempted", &QmDaemon::preempted_steps, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        d_->*c.counter = 1;
        EXPECT_EQ(d_->scheddIsIdle(), !c.busy);
        d_->drainCommand(false);
        EXPECT_EQ(d_->runState, c.busy ? 2 : 1);
        d_->flushCommand();
        EXPECT_EQ(d_->runState, c.busy ? 4 : 3);
        d_->*c.counter = 0;
    }
}

// Every command applies from every state; the flag records whose drain it was.
TEST_F(RunStateUnit, CommandsFromEveryState)
{
    for (int from = 0; from <= 4; from++) {
        SCOPED_TRACE(from);
        for (bool spool : {false, true}) {
            d_->runState = from;
            d_->scheddDrainedBeforeSpoolError = spool;
            d_->drainCommand(spool);
            EXPECT_EQ(d_->runState, 1);
            EXPECT_EQ(d_->scheddDrainedBeforeSpoolError, !spool);
        }
        d_->runState = from;
        d_->scheddDrainedBeforeSpoolError = true;
        d_->resumeCommand();
        EXPECT_EQ(d_->runState, 0);
        EXPECT_FALSE(d_->scheddDrainedBeforeSpoolError);
        d_->runState = from;
        d_->flushCommand();
        EXPECT_EQ(d_->runState, 3);
    }
}

// The spool failure's local commands run the daemon's drain (as the spool's) and resume.
TEST_F(RunStateUnit, LocalCommandsDrainAndResume)
{
    d_->scheddDrainedBeforeSpoolError = true;
    d_->running_steps = 1;
    DrainLocalScheddCommand drain;
    drain.do_command();
    EXPECT_EQ(d_->runState, 2);
    EXPECT_FALSE(d_->scheddDrainedBeforeSpoolError);
    ResumeLocalScheddCommand resume;
    resume.do_command();
    EXPECT_EQ(d_->runState, 0);
    d_->running_steps = 0;
}

}  // namespace
