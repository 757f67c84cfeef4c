// Task requests on a READY node of a parallel step (node2: no master task, tasks 2 and 3):
// qvpeer plays the launcher's daemon on the starter's descriptor-passing socket; the
// replies, what the started task's standard output is, the refusals of the launcher's
// daemon and of the socket, the preempted and the terminated step.
#include <sys/stat.h>

#include "qvtest/parallel_step.h"

namespace {

using namespace qvtest::parallel_step;

// A task whose standard output is the passed socket: it writes one record holding the int
// 42 there, then stays (it ignores SIGTERM) until it is killed.
const char kTaskCommand[] = "printf '\\200\\000\\000\\004\\000\\000\\000\\052'; trap '' TERM; exec sleep 60";

TEST_F(ParallelStep, PassedSocketRequests)
{
    tasksPerNode_ = 2;
    start({1});
    ASSERT_NO_FATAL_FAILURE(waitReady(1));
    const std::string cmd = kTaskCommand;

    struct Case {
        const char* name;
        int command;
        std::string script;   // what the daemon sends and expects
        std::string logged;   // in the starter's log afterwards
    };
    const std::vector<Case> cases = {
        {"unknown task id", 76, "int 9\nstring true\neor\nexpect-int -1\nskip\nexpect-eof\n",
         "Request to start task 9 failed, task id not found."},
        {"task 2 starts", 76, "int 2\nstring " + cmd + "\neor\nexpect-int 0\nskip\nexpect-int 42\n",
         "Parallel task started, task id = 2, command = " + cmd + " (pid="},
        {"task 2 runs", 76, "int 2\nstring true\neor\nexpect-int -2\nskip\nexpect-eof\n",
         "Request to start task 2 failed, process is already running for this task."},
        {"the whole node", 130, "expect-int 0\nskip\nstring " + cmd + "\neor\nexpect-int 0\nskip\nexpect-int 42\n",
         "All parallel task started, command = " + cmd + " (pid="},
        {"nothing ready", 130, "expect-int 0\nskip\nstring true\neor\nexpect-int -2\nskip\nexpect-eof\n",
         "Request to start all tasks failed, no tasks are in ready state."},
        {"undecodable request", 76, "int 3\nint 100000\neor\nexpect-eof\n",
         "Cannot receive command to start parallel task."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        EXPECT_EQ(passFd(1, "pass", c.command, c.script, &out), 0) << out;
        ASSERT_NO_FATAL_FAILURE(waitLogged(1, c.logged));
    }
    EXPECT_EQ(reported(1).back(), 4) << startdOut(1);   // Running Confirmed: both tasks run

    // The daemon's pid report: one pid per task id, in ascending order; an extra one is
    // dropped.
    EXPECT_EQ(sendCommand(1, "pids", "code 122\nint 3\nint 111\nint 222\nint 333\neor\nexpect-int 1\n"), 0);
    ASSERT_NO_FATAL_FAILURE(waitLogged(1, "3 process ids were reported for 2 tasks; the 1 extra ones are dropped."));
    EXPECT_TRUE(logged(1, "Task 2 has process id 111."));
    EXPECT_TRUE(logged(1, "Task 3 has process id 222."));

    // The launcher run by someone else than the step's owner (root here): its daemon asks
    // the starter nothing.
    std::string hosts = tree_.writeFile("hosts", "node2\n");
    qvtest::LaunchOptions o = launch(nodes_[1], {qvtest::binPath("qvtrl"), "/bin/true"}, "qvtrl.out");
    o.env["QUORV_HOSTFILE"] = hosts;
    o.env["QUORV_STEP_ID"] = kStep;
    o.stderrPath = tree_.sub("qvtrl.err");
    EXPECT_EQ(qvtest::runProgram(o, std::chrono::seconds(30)), 1);
    EXPECT_NE(qvtest::readFile(tree_.sub("qvtrl.err")).find("qvtrl: task 0 on node2 was refused (reply -20)."),
              std::string::npos);
    EXPECT_NE(nodes_[1].tavo->stdoutText().find("refused: uid 0 is not the owner (uid " + std::to_string(owner_.uid) +
                                                ") of step node1.7.0."),
              std::string::npos)
        << nodes_[1].tavo->stdoutText();

    // A descriptor that is not a socket is refused; a user who is not the owner cannot even
    // connect to the socket.
    std::string out;
    EXPECT_EQ(passFd(1, "file", 76, "expect-eof\n", &out, {"--pass-file", hosts}), 0) << out;
    ASSERT_NO_FATAL_FAILURE(waitLogged(1, "receiveOpenSocket: error receiveing fd. The passed descriptor is not a socket."));
    {
        std::string file = tree_.writeFile("other.txt", "int 3\nstring true\neor\nexpect-int -2\n");
        qvtest::LaunchOptions n =
            launch(nodes_[1], {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               qvtest::binPath("qvpeer"), "--pass-fd",
                               nodes_[1].comm + "/." + std::to_string(nodes_[1].starter->pid()) + "_pos_sun", file},
                      "other.out");
        EXPECT_EQ(qvtest::runProgram(n, std::chrono::seconds(30)), 2);
        EXPECT_NE(qvtest::readFile(tree_.sub("other.out")).find("Permission denied"), std::string::npos);
    }

    // Preempted: -13 comes first and nothing is read.
    EXPECT_EQ(sendCommand(1, "preempt", "code 95\neor\n"), 0);
    EXPECT_EQ(passFd(1, "preempted", 76, "expect-int -13\nskip\nexpect-eof\n", &out), 0) << out;
    EXPECT_TRUE(logged(1, "ParallelMgr::runSlaveTask() state is PREEMPTED, returning ready_ack (-13)."));
    EXPECT_EQ(sendCommand(1, "resume", "code 96\neor\n"), 0);

    // Removed: the tasks ignore SIGTERM, so the step is over but not yet ended; a request
    // is read and dropped, then -8 (the daemon is slow to send it: the starter waits).
    ASSERT_EQ(kill(nodes_[1].starter->pid(), SIGINT), 0);
    ASSERT_NO_FATAL_FAILURE(waitLogged(1, "Sending signal 15 to task 3 process"));
    EXPECT_EQ(passFd(1, "removed", 76, "sleep 300\nint 3\nstring true\neor\nexpect-int -8\nskip\nexpect-eof\n", &out), 0)
        << out << log(1);
    ASSERT_NO_FATAL_FAILURE(waitEnd(1));
    EXPECT_EQ(reported(1).back(), 13) << startdOut(1);
    std::string log1 = log(1);
    size_t first = log1.find("Parallel task started");
    EXPECT_EQ(log1.find("Parallel task started", first + 1), std::string::npos) << "one task by id";
}

}  // namespace
