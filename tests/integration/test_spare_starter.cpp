// The spare starter of the real startd (STARTD_SPARE_STARTER = true): a starter started ahead
// announces itself, a start order takes it and gets the job pushed, and the next spare is
// started once the step runs; a spare that ends is not reported to anybody and the next order
// starts a starter of its own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "qvtest/real_startd.h"

namespace {

class SpareStarter : public qvtest::RealStartdTest {
protected:
    // The pid of the n-th spare the startd started (1 = the first), 0 when there is none.
    int sparePid(int n)
    {
        const std::string key = "STARTD: started a spare starter: pid ";
        std::string text = qvtest::readFile(startdLog());
        size_t at = 0;
        for (int i = 0; i < n; i++, at++) {
            at = text.find(key, at);
            if (at == std::string::npos)
                return 0;
        }
        return atoi(text.c_str() + at - 1 + key.size());
    }
    // Gone, or a zombie that nobody reaped yet.
    static bool ended(int pid)
    {
        std::string stat = qvtest::readFile("/proc/" + std::to_string(pid) + "/stat");
        size_t paren = stat.rfind(')');
        return stat.empty() || (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z');
    }
    bool waitReady(int pid)
    {
        return qvtest::waitForLog(startdLog(), "STARTD: the spare starter " + std::to_string(pid) + " is ready.");
    }
};

TEST_F(SpareStarter, AnOrderTakesTheReadySpareAndTheNextOneStarts)
{
    addConfig("STARTD_SPARE_STARTER = true\n");
    ASSERT_NO_FATAL_FAILURE(startAll());
    ASSERT_TRUE(qvtest::waitForLog(startdLog(), "STARTD: started a spare starter: pid ")) << all();
    int first = sparePid(1);
    ASSERT_GT(first, 0);
    ASSERT_TRUE(waitReady(first)) << all();
    EXPECT_TRUE(qvtest::fileContains(startdLog(), "STARTD: received AvailableStarter (129) from starter " +
                                                      std::to_string(first) + ": the spare starter."));

    std::string step = submitScript("id -u\n") + ".0";
    ASSERT_TRUE(change(step, "STARTING(old)->RUNNING(cur)->COMPLETED(new)")) << all();
    EXPECT_TRUE(qvtest::fileContains(startdLog(), "STARTD: step " + step + ": taken by the spare starter " +
                                                      std::to_string(first) + "."));
    EXPECT_TRUE(qvtest::fileContains(startdLog(), "STARTD: sent JobStepCmd (128) for job " +
                                                      step.substr(0, step.rfind('.')) + " to starter " +
                                                      std::to_string(first) + ": reply 1."))
        << all();
    EXPECT_FALSE(qvtest::fileContains(startdLog(), "STARTD: started the starter of step " + step));
    EXPECT_EQ(qvtest::readFile(work_ + "/out.txt"), std::to_string(owner_.uid) + "\n");

    // The next spare, ready for the next order, which it takes in turn.
    ASSERT_TRUE(qvtest::waitForLog(startdLog(), "STARTD: started a spare starter: pid ", 2)) << all();
    int second = sparePid(2);
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    ASSERT_TRUE(waitReady(second)) << all();
    std::string next = submitScript("id -u\n") + ".0";
    ASSERT_TRUE(change(next, "STARTING(old)->RUNNING(cur)->COMPLETED(new)")) << all();
    EXPECT_EQ(starterPid(next), second);

    // A stopped startd takes its waiting spare with it, command socket and all.
    ASSERT_TRUE(qvtest::waitForLog(startdLog(), "STARTD: started a spare starter: pid ", 3)) << all();
    int third = sparePid(3);
    ASSERT_TRUE(waitReady(third)) << all();
    ASSERT_TRUE(startd1_.stop());
    EXPECT_TRUE(qvtest::waitFor([&] { return ended(third); })) << third;
    struct stat st;
    EXPECT_NE(lstat((comm() + "/." + std::to_string(third) + "_startd_sun").c_str(), &st), 0);
}

TEST_F(SpareStarter, ASpareThatEndsIsNotReportedAndTheNextOrderStartsItsOwn)
{
    addConfig("STARTD_SPARE_STARTER = true\n");
    ASSERT_NO_FATAL_FAILURE(startAll());
    ASSERT_TRUE(qvtest::waitForLog(startdLog(), "STARTD: started a spare starter: pid ")) << all();
    int spare = sparePid(1);
    ASSERT_TRUE(waitReady(spare)) << all();
    ASSERT_EQ(kill(spare, SIGKILL), 0);
    ASSERT_TRUE(qvtest::waitForLog(startdLog(), "STARTD: the spare starter " + std::to_string(spare) +
                                                    " exited: signal 9."))
        << all();
    EXPECT_FALSE(qvtest::fileContains(startdLog(), "without a final state"));

    std::string step = submitScript("id -u\n") + ".0";
    ASSERT_TRUE(change(step, "STARTING(old)->RUNNING(cur)->COMPLETED(new)")) << all();
    EXPECT_TRUE(qvtest::fileContains(startdLog(), "STARTD: started the starter of step " + step + ": pid "));
    EXPECT_EQ(qvtest::readFile(work_ + "/out.txt"), std::to_string(owner_.uid) + "\n");
    // The order's own starter takes the configured road (-s); only spares go without it.
    EXPECT_TRUE(qvtest::fileContains(startdLog(), " -s " + step));
    // A new spare once the step ran.
    EXPECT_TRUE(qvtest::waitForLog(startdLog(), "STARTD: started a spare starter: pid ", 2)) << all();
}

}  // namespace
