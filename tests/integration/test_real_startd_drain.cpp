// The real startd with a drained class: the central manager leaves the job Idle, and a start
// order that comes all the same (qvpeer playing the central manager) is refused by the startd
// and the step rejected; the resume lets it start.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "qvtest/real_startd.h"

namespace {

class RealStartdDrain : public qvtest::RealStartdTest {
protected:
    // qvpeer with the script, as a daemon of kind on node1, to port of node1; its status.
    int send(const std::string& script, int kind, int toKind, int port, std::string* out)
    {
        std::string file = tree_.writeFile("send" + std::to_string(++sends_) + ".txt", script, 0644);
        std::string name = "send" + std::to_string(sends_) + ".out";
        qvtest::LaunchOptions o = cluster_.launch("qvpeer", name);
        o.argv.insert(o.argv.end(), {"--kind", std::to_string(kind), "--name", "node1", "--bind", addr(1), "--to",
                                     "node1", "--to-kind", std::to_string(toKind), "--connect",
                                     addr(1) + ":" + std::to_string(port), file});
        std::string err;
        int rc = qvtest::runProgram(o, std::chrono::seconds(40), &err);
        *out = err + qvtest::readFile(tree_.sub(name));
        return rc;
    }

    // StartdDrain (205) or StartdResume (206) of class small from "the master" (root).
    void order(int code)
    {
        std::string out;
        ASSERT_EQ(send("code " + std::to_string(code) + "\nint 0\nint 1\nstring small\neor\n", 9, 4,
                       cluster_.options().startdPort, &out),
                  0)
            << out;
    }

    int sends_ = 0;
};

TEST_F(RealStartdDrain, AStartOrderForADrainedClassIsRefused)
{
    startAll();
    if (HasFatalFailure())
        return;
    ASSERT_NO_FATAL_FAILURE(order(205));
    ASSERT_TRUE(qvtest::waitForLog(startdLog(), "STARTD: classes drained (classes: small).")) << all();
    const std::string update = "received MachineUpdate (202) from node1";
    int updates = qvtest::countInFile(cmLog(), update);
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), update, updates + 2)) << all();

    const std::string step = submitScript("exit 0\n") + ".0";
    updates = qvtest::countInFile(cmLog(), update);
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), update, updates + 2)) << all();
    EXPECT_EQ(qvtest::countInFile(cmLog(), "sent JobStart (3) for step " + step), 0) << all();

    qvtest::LaunchOptions mk = cluster_.launch("qvpeer", "step.elem");
    mk.argv.insert(mk.argv.end(), {"mkelem", "step", "--id", step, "--machine", "node1"});
    std::string err;
    ASSERT_EQ(qvtest::runProgram(mk, std::chrono::seconds(20), &err), 0) << err;
    std::string out;
    ASSERT_EQ(send("code 3\nstring " + step + "\nelem-file " + tree_.sub("step.elem") + "\neor\nread-int\n", 3, 2,
                   cluster_.streamPort(), &out),
              0)
        << out << all();
    EXPECT_TRUE(qvtest::waitForLog(startdLog(), "STARTD: the start order for step " + step +
                                                    " is refused: class small is drained."))
        << all();
    EXPECT_TRUE(qvtest::waitForLog(log(), "REJECT_STEP: Step " + step)) << all();
    EXPECT_FALSE(qvtest::fileContains(log(), "QV: Step " + step + ": state change PENDING(old)->STARTING(cur)"));

    ASSERT_NO_FATAL_FAILURE(order(206));
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "sent JobStart (3) for step " + step + " to node1", 1,
                                   std::chrono::seconds(30)))
        << all();
    EXPECT_TRUE(change(step, "PENDING(old)->STARTING(cur)->RUNNING(new)")) << all();
}

}  // namespace
