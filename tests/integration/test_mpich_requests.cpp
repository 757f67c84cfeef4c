// MPICH task start requests (command 167) on a READY node of an MPICH step (node2: no master
// task, three tasks): qvpeer plays the process manager on the starter's descriptor-passing
// socket. The master flag, the replies, a task with and tasks without the passed socket as
// their standard I/O, the refused command and the terminated step.
#include <signal.h>
#include <unistd.h>

#include "qvtest/parallel_step.h"

namespace {

using namespace qvtest::parallel_step;

// A task whose standard output is the passed socket: one record holding the int 42, then it
// stays (it ignores SIGTERM) until it is killed.
const char kSocketTask[] = "printf '\\200\\000\\000\\004\\000\\000\\000\\052'; trap '' TERM; exec sleep 60";

TEST_F(ParallelStep, MpichTaskRequests)
{
    tasksPerNode_ = 3;
    jobType_ = "mpich";
    // The node's unredirected tasks append to the step's file.
    std::string out = tree_.writeFile("work/out.txt", "earlier\n", 0644);
    ASSERT_EQ(chown(out.c_str(), owner_.uid, owner_.gid), 0);
    start({1});
    ASSERT_NO_FATAL_FAILURE(waitReady(1));
    EXPECT_TRUE(logged(1, "Launching MPICH job manager")) << log(1);

    struct Case {
        const char* name;
        int command;
        std::string script;   // what the manager sends and expects
        std::string logged;   // in the starter's log afterwards
    };
    // Off the master node the flag is 0 and no pid is sent.
    auto request = [](const std::string& cmd, int io) {
        return "expect-int 0\nskip\nstring " + cmd + "\nint " + std::to_string(io) + "\neor\n";
    };
    const std::string started = "Mpich  parallel task started, command = ";
    const std::vector<Case> cases = {
        {"without socket I/O", 167, request("echo first; exec sleep 30", 0) + "expect-int 0\nskip\nexpect-eof\n",
         started + "echo first; exec sleep 30 (pid="},
        {"with socket I/O", 167, request(kSocketTask, 1) + "expect-int 0\nskip\nexpect-int 42\n",
         started + kSocketTask + " (pid="},
        {"without socket I/O again", 167,
         request("echo third; exec sleep 30", 0) + "expect-int 0\nskip\nexpect-eof\n",
         started + "echo third; exec sleep 30 (pid="},
        {"nothing ready", 167, request("true", 0) + "expect-int -7\nskip\nexpect-eof\n",
         "Request to start all tasks failed, no tasks are in ready state."},
        {"another command", 76, "expect-eof\n", "invalid command code is received ."},
        {"undecodable request", 167, "expect-int 0\nskip\nstring true\neor\nexpect-eof\n",
         "Cannot receive IO flag to start parallel task."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        EXPECT_EQ(passFd(1, "pass", c.command, c.script, &text), 0) << text << log(1);
        ASSERT_NO_FATAL_FAILURE(waitLogged(1, c.logged));
    }
    EXPECT_EQ(reported(1).back(), 4) << startdOut(1);   // Running Confirmed: all three run
    std::string l = log(1);
    size_t n = 0;
    for (size_t p = l.find(started); p != std::string::npos; p = l.find(started, p + 1))
        n++;
    EXPECT_EQ(n, 3u) << l;
    EXPECT_EQ(l.find("Mpich  parallel manager process Id"), std::string::npos) << "no pid off the master node";
    // The unredirected tasks appended to the step's file (nothing truncated it).
    EXPECT_TRUE(qvtest::waitFor([&] {
        std::string t = qvtest::readFile(out);
        return t.find("first\n") != std::string::npos && t.find("third\n") != std::string::npos;
    })) << qvtest::readFile(out);
    EXPECT_EQ(qvtest::readFile(out).rfind("earlier\n", 0), 0u) << qvtest::readFile(out);

    // Removed: the socket task ignores SIGTERM, so the step is over but not yet ended. The
    // flag goes out, the request is read and -9 comes back; nothing is started.
    ASSERT_EQ(kill(nodes_[1].starter->pid(), SIGINT), 0);
    ASSERT_NO_FATAL_FAILURE(waitLogged(1, "Sending signal 15 to task"));
    std::string text;
    EXPECT_EQ(passFd(1, "removed", 167, request("true", 0) + "expect-int -9\nskip\nexpect-eof\n", &text), 0)
        << text << log(1);
    ASSERT_NO_FATAL_FAILURE(waitEnd(1));
    l = log(1);
    n = 0;
    for (size_t p = l.find(started); p != std::string::npos; p = l.find(started, p + 1))
        n++;
    EXPECT_EQ(n, 3u) << "no task after the step ended";
    // No master port ever came: the exits are not reported anywhere.
    EXPECT_NE(l.find("NOT sending completion status to master"), std::string::npos) << l;
}

}  // namespace
