// A parallel task whose child cannot enter the initial directory reports why (node2: no
// master task, tasks 2 and 3, qvpeer as the launcher's daemon on the descriptor-passing
// socket): the step ends with the child's text, Rejected when it was the only task started
// on the node, Removed once another had started.
#include <sys/stat.h>

#include "qvtest/parallel_step.h"

namespace {

using namespace qvtest::parallel_step;

TEST_F(ParallelStep, ATaskThatCannotStartEndsTheStep)
{
    struct Case {
        const char* label;
        bool otherStarted;   // task 2 runs before task 3 fails
        int state;
    };
    const Case cases[] = {
        {"the only task started", false, 12},
        {"a second task", true, 13},
    };
    tasksPerNode_ = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(chown(work_.c_str(), owner_.uid, owner_.gid), 0);
        ASSERT_EQ(chmod(work_.c_str(), 0755), 0);
        start({1});
        ASSERT_NO_FATAL_FAILURE(waitReady(1));
        std::string out;
        if (c.otherStarted) {
            ASSERT_EQ(passFd(1, "first", 76, "int 2\nstring exec sleep 60\neor\nexpect-int 0\nskip\n", &out), 0)
                << out;
            ASSERT_NO_FATAL_FAILURE(waitLogged(1, "Parallel task started, task id = 2, "));
        }
        // qvtest may search the initial directory but not read it.
        ASSERT_EQ(chown(work_.c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(work_.c_str(), 0711), 0);
        ASSERT_EQ(passFd(1, "second", 76, "int 3\nstring true\neor\nexpect-int 0\nskip\n", &out), 0) << out;
        ASSERT_NO_FATAL_FAILURE(waitEnd(1));
        EXPECT_EQ(nodes_[1].starter->exitCode(), 0) << log(1);
        EXPECT_TRUE(logged(1, "Receiving startup failure message from child starter.")) << log(1);
        std::vector<int> r = reported(1);
        ASSERT_FALSE(r.empty()) << startdOut(1);
        EXPECT_EQ(r.back(), c.state) << startdOut(1);
        std::string text = "Quorv_starter: Cannot chdir to initial working directory, " + work_ +
                           ", on node2. uid=" + std::to_string(owner_.uid) + " errno=13 [Permission denied]";
        EXPECT_NE(startdOut(1).find(text), std::string::npos) << text << "\n" << startdOut(1);
    }
}

}  // namespace
