// The names the logs give step states: the ended and reported states the schedd counts and
// reports by code (8 completed, 9 rejected, 10 removed, 11 vacated, 13 not run) must not be
// confused, and every state the schedd sets has a name of its own.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "job_step.h"

namespace {

TEST(StepStateNames, EachStateTheScheddSetsHasItsOwnName)
{
    struct Row {
        int state;
        const char* name;
    } rows[] = {{0, "IDLE"},           {1, "PENDING"},          {2, "STARTING"},     {3, "RUNNING"},
                {4, "COMPLETE_PENDING"}, {5, "REJECT_PENDING"}, {6, "REMOVE_PENDING"}, {7, "VACATE_PENDING"},
                {8, "COMPLETED"},      {9, "REJECTED"},         {10, "REMOVED"},     {11, "VACATED"},
                {13, "NOTRUN"},        {15, "UNEXPANDED"},      {20, "PREEMPTED"},   {21, "PREEMPT_PENDING"},
                {22, "RESUME_PENDING"}};
    std::set<std::string> seen;
    for (const Row& r : rows) {
        EXPECT_STREQ(Step::stateName(r.state), r.name) << r.state;
        EXPECT_TRUE(seen.insert(Step::stateName(r.state)).second) << r.state;
    }
    for (int bad : {-1, 23, 1000})
        EXPECT_STREQ(Step::stateName(bad), "UNKNOWN") << bad;
    Step* s = Step::allocate();
    s->get_ref("test");
    s->state = 10;
    EXPECT_STREQ(s->stateName(), "REMOVED");
    s->rel_ref("test");
}

}  // namespace
