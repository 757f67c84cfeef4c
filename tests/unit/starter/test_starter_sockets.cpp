// The starter's descriptor-passing listener and its outbound family, in a forked child that
// runs the starter's objects on the single-threaded dispatcher: qvpeer plays the parallel
// launcher's daemon (--pass-fd) and the receiving daemons (--listen-unix); dead paths and a
// dead port show the retry rules. A stand-in job manager records what reaches it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "job_mgr.h"
#include "job_step.h"
#include "machine_queue.h"
#include "net_process.h"
#include "qvapi/base/printer.h"
#include "qvapi/config_reader.h"
#include "qvapi/dispatcher.h"
#include "qvapi/xdr_stream.h"
#include "qvtest/child_process.h"
#include "qvtest/forked_child.h"
#include "qvtest/loopback.h"
#include "qvtest/skip.h"
#include "qvtest/temp_tree.h"
#include "qvtest/wait.h"
#include "starter.h"
#include "starter_outbound.h"
#include "status_mgr.h"

namespace {

// Forked children do the work under test, either listening in the dispatcher or sending through a
// MachineQueue, and the parent judges them from outside. What a child finds out comes back through
// its log file, so child bodies print marker lines (SLAVE, ORDER, MEMBER, STATUS, CHILD, ERROR)
// that the parent searches for. A listening child stays in the dispatcher and is ended with
// SIGKILL; a sending child returns 0 and is reaped before its log is read. Where qvpeer takes
// part, it shares the child's configuration, and its script decides what is sent, expected and
// answered.
const qv_mask_t kMask = D_ALWAYS | D_STARTER | D_FULLDEBUG;

using qvtest::waitChild;

// Answers each passed connection with one record holding the command, and records the call.
class SlaveMgr : public JobMgr {
public:
    // The log line comes before the reply, and the reply is a single integer that the peer's
    // script checks: a descriptor passed with command 76 must read 76 back. This proves that the
    // descriptor that arrived is a working end of the peer's connection, not merely that some
    // number came through.
    void runSlaveTask(int fd, int command) override
    {
        dprintfx(D_ALWAYS | D_NOHEADER, "SLAVE command %d\n", command);
        QvStream s(new FileDesc(fd), QV_SOCKET_UNIX);
        s.encode();
        int v = command;
        s.route(v);
        s.endofrecord(TRUE);
    }
    void removeOrder() override { dprintfx(D_ALWAYS | D_NOHEADER, "ORDER removeOrder\n"); }
    StatusMgr* statusMgr() override { return &status; }
    // Held by value, so it lives as long as the manager. MemberExchanges sets its state by hand to
    // choose what a StarterStatus transaction reports.
    StatusMgr status;
};

class StarterSocketsUnit : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping in SetUp keeps the test body from running at all. Root is needed because one
        // listener's socket file must end up owned by another user, which an ordinary account
        // cannot arrange.
        QV_SKIP_UNLESS_ROOT();
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvpeer"));
        comm_ = tree_.mkdir("comm");
        config_ = tree_.writeFile("etc/Quorv_config", "COMM = " + comm_ + "\n");
    }
    std::string log() const { return tree_.sub("StarterLog"); }

    // Runs qvpeer to its end, at most 30 seconds, and returns its result. The options come first
    // and the script file last on the command line. Pass a null out when the peer's output is of
    // no interest.
    int qvpeer(const std::vector<std::string>& args, const std::string& script, std::string* out)
    {
        std::string s = tree_.writeFile("peer." + std::to_string(++runs_) + ".txt", script);
        qvtest::LaunchOptions o;
        o.argv.push_back(qvtest::binPath("qvpeer"));
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.argv.push_back(s);
        o.env["QUORV_CONFIG"] = config_;
        o.stdoutPath = tree_.sub("peer." + std::to_string(runs_) + ".out");
        int rc = qvtest::runProgram(o, std::chrono::seconds(30));
        if (out != nullptr)
            *out = qvtest::readFile(o.stdoutPath);
        return rc;
    }

    qvtest::TempTree tree_{"starter-sockets-unit"};
    std::string comm_, config_;
    // Raised before it is used, so the first run writes peer.1.txt and peer.1.out. A test that
    // calls qvpeer several times thus keeps each script and output apart.
    int runs_ = 0;
};

// The listener opened as enableBaseUnixSocket opens it, one connection at a time.
TEST_F(StarterSocketsUnit, DescriptorPassing)
{
    pid_t child = qvtest::forkLoggedChild(log(), config_, kMask, [] {
        // Both globals take the process's own effective ids before a Starter is built, so code
        // that reads them finds an account that exists on the test machine.
        GyrfalUid = geteuid();
        GyrfalGid = getegid();
        Starter s(2);
        SlaveMgr mgr;
        // Must be set before the dispatcher starts: accepted connections reach runSlaveTask
        // through this pointer.
        s.job_manager = &mgr;
        string error;
        // On failure the child leaves with 3 and no socket appears, so the parent's wait for the
        // socket name runs out and fails the test.
        if (s.enableBaseUnixSocket(error) != 0) {
            dprintfx(D_ALWAYS, "%s", error.data());
            return 3;
        }
        SingleThread::dispatcher();
        return 0;
    });
    // A failed fork gives -1, and kill(-1, SIGKILL) at the end would hit every process this user
    // may signal, so the test must stop here.
    ASSERT_GT(child, 0);
    std::string path;
    // The child binds its socket at some moment after the fork, so the directory is polled until a
    // matching name turns up; path stays empty until then.
    ASSERT_TRUE(qvtest::waitFor([&] {
        std::vector<std::string> names = qvtest::listDir(comm_);
        for (const std::string& n : names)
            if (n.find("_pos_sun") != std::string::npos)
                path = comm_ + "/" + n;
        return !path.empty();
    }));
    // The name carries the listening process's pid: a child with pid 4321 makes .4321_pos_sun.
    // Starters that share one COMM directory therefore do not collide.
    EXPECT_EQ(path, comm_ + "/." + std::to_string(child) + "_pos_sun");
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask 07777 drops the file type and keeps the permission, set-id and sticky bits, so a
    // stray special bit would fail as well. 0660 lets the group connect and shuts out others.
    EXPECT_EQ(st.st_mode & 07777, 0660u);

    struct Case {
        std::vector<std::string> options;
        const char* script;
        std::string line;   // what the starter logs
        bool slave;         // the connection reaches runSlaveTask
    };
    // The log text ends with a full stop after the path, so the stop is part of the match and a
    // longer path would not pass.
    const std::string at = path + ".";
    // Three accepted commands come first, then one that is read whole but is unknown, then a
    // command cut short, bad check data and a message without a descriptor. For 75 and the bad
    // check the peer must see the connection closed with no record sent.
    const std::vector<Case> cases = {
        {{"--command", "76"}, "skip\nexpect-int 76\n", "<Uninitialized Job> Received PassOpenSocket command.", true},
        {{"--command", "130"}, "skip\nexpect-int 130\n",
         "<Uninitialized Job> Received SpawnParallelTaskManagerCmd command.", true},
        {{"--command", "167"}, "skip\nexpect-int 167\n", "<Uninitialized Job> Received PassOpenSocket command.", true},
        {{"--command", "75"}, "expect-eof\n",
         "<Uninitialized Job> Invalid command (75) read from unix domain socket for path, " + at, false},
        {{"--command", "76", "--short-command"}, "",
         "<Uninitialized Job> Unable to read command from unix domain socket for path, " + at, false},
        {{"--command", "76", "--bad-check"}, "expect-eof\n",
         "<Uninitialized Job> receiveOpenSocket: error receiveing fd. Check data is invalid.", false},
        {{"--command", "76", "--no-fd"}, "",
         "receiveOpenSocket: error receiveing fd. Exactly one descriptor must be passed (0 arrived).", false},
    };
    // The log grows over all cases, so this is a running total: 1, 2 and 3 after the accepted
    // commands, then 3 through the four refusals. A refusal that still reached runSlaveTask would
    // push the count to 4.
    int slaves = 0;
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--pass-fd", path};
        args.insert(args.end(), c.options.begin(), c.options.end());
        std::string out;
        EXPECT_EQ(qvpeer(args, c.script, &out), 0) << c.line << "\n" << out;
        slaves += c.slave ? 1 : 0;
        // The peer may finish before the child has logged, hence the waits. Commands 76 and 167
        // log the same text, so it is the rising SLAVE count that tells the third case from the
        // first.
        EXPECT_TRUE(qvtest::waitForLog(log(), c.line)) << c.line << "\n" << qvtest::tailFile(log());
        EXPECT_TRUE(qvtest::waitFor([&] { return qvtest::countInFile(log(), "SLAVE command") == slaves; }))
            << c.line << "\n" << qvtest::tailFile(log());
    }
    // Only the three accepted connections got as far as a received descriptor; the unknown and the
    // short command were turned down before that step.
    EXPECT_EQ(qvtest::countInFile(log(), "receiveOpenSocket: Received fd"), slaves);
    // The dispatcher has no end of its own, so the child is killed and then reaped, with its
    // status ignored.
    kill(child, SIGKILL);
    waitChild(child);
}

// Every member to a dead path and a dead port: its attempts and what it leaves in
// transmitStatus (0 before each send; 7 for a member that must not touch it).
TEST_F(StarterSocketsUnit, RetryRules)
{
    qvtest::LoopbackRange range;
    ASSERT_NE(range.fixture(), 0);
    std::string addr = range.address(1);
    // The port was free when asked for and nothing in this test listens on it, so a connect is
    // refused at once instead of timing out.
    int port = qvtest::freePort(addr);
    ASSERT_NE(port, 0);
    // Nobody creates this name, so a connect to it fails because the file does not exist, which is
    // a different failure from the refused port.
    std::string dead = comm_ + "/.nobody_sun";
    pid_t child = qvtest::forkLoggedChild(log(), config_, kMask, [&] {
        Starter s(2);
        SlaveMgr mgr;
        Step* step = Step::allocate();
        // The test's own reference, given back after both rounds, keeps the step alive while
        // transactions built on it come and go.
        step->get_ref(nullptr);
        step->step_id = "node1.7.0";
        // A factory rather than an object, because each member is sent twice, to the path and to
        // the port, and each send needs a fresh transaction.
        struct Member {
            const char* name;
            std::function<OutboundTransAction*()> make;
            int before;
        };
        string id("node1.7.0");
        Vector<int> windows;
        windows.insert(3);
        Credential cred;
        // The two 168 entries differ in the wait status alone: 9 is a task killed by signal 9,
        // while 0x100 is an exit with status 1 (0x100 >> 8). The start value 7 is none of the
        // values a failed send leaves here (2 or 1), so finding 7 afterwards shows the field was
        // left alone.
        const std::vector<Member> members = {
            {"81", [&] { return new GetCredentialsOutboundTransaction(&mgr, &cred, id); }, 0},
            {"117", [&] { return new UserTasksTerminatedOutboundTransaction(id); }, 0},
            {"164", [&] { return new MpichReadyOutboundTransaction(4000, &id); }, 0},
            {"92", [&] { return new SwitchTableFailureOutboundTransaction(string("lo"), windows); }, 0},
            {"63", [&] { return new StarterStatusOutboundTransaction(step, &mgr); }, 0},
            {"87", [&] { return new StartupFailureOutboundTransaction(string("no exec"), &mgr); }, 7},
            {"168 signal", [&] { return new SendTaskStatusOutboundTransaction(1, 9, 0, &mgr); }, 7},
            {"168 exit", [&] { return new SendTaskStatusOutboundTransaction(1, 0x100, 0, &mgr); }, 7},
        };
        for (int q = 0; q < 2; q++) {
            MachineQueue* queue = q == 0 ? static_cast<MachineQueue*>(new MachineStreamQueue(dead.c_str(), QV_SOCKET_UNIX))
                                         : static_cast<MachineQueue*>(new MachineStreamQueue(addr.c_str(), port, QV_SOCKET_STREAM));
            for (const Member& m : members) {
                dprintfx(D_ALWAYS | D_NOHEADER, "MEMBER %s %s\n", m.name, q == 0 ? "path" : "port");
                s.transmitStatus = m.before;
                // All attempts must be over when enQueue returns, because STATUS is printed right
                // after it and the parent looks for both within the same section of the log.
                queue->enQueue(m.make(), nullptr);
                dprintfx(D_ALWAYS | D_NOHEADER, "STATUS %d\n", s.transmitStatus);
            }
            queue->rel_ref(nullptr);
        }
        // Closes the last section, so that anything logged while the step is released is not
        // counted for the last member.
        dprintfx(D_ALWAYS | D_NOHEADER, "MEMBER end\n");
        step->rel_ref(nullptr);
        return 0;
    });
    ASSERT_EQ(waitChild(child), 0) << qvtest::tailFile(log());
    std::string text = qvtest::readFile(log());
    struct Expect {
        const char* name;
        int attempts;
        int status_path;
        int status_port;
        const char* retry;   // the retry line's text
    };
    // The attempts include the first one: 4 means one send and three retries. A failed connect
    // leaves 2 on the path and 1 on the port. A null retry text means no retry line is checked,
    // though 87 still makes 3 attempts.
    const Expect expects[] = {
        {"81", 4, 2, 1, "SendCredentials outbound transaction failed, retry_count="},
        {"117", 11, 2, 1, "outbound transaction failed, retry_count="},
        {"164", 5, 2, 1, "MpichReadyCmd outbound transaction failed, retry_count="},
        {"92", 4, 2, 1, "outbound transaction failed, retry_count="},
        {"63", 4, 2, 1, "Status outbound transaction failed, retry_count="},
        {"87", 3, 7, 7, nullptr},
        {"168 signal", 3, 7, 7, "Task Status Outbound transaction failed, retry_count="},
        {"168 exit", 1, 7, 7, "Task Status Outbound transaction failed, retry_count="},
    };
    for (const char* where : {"path", "port"}) {
        for (const Expect& e : expects) {
            std::string head = std::string("MEMBER ") + e.name + " " + where + "\n";
            size_t from = text.find(head);
            ASSERT_NE(from, std::string::npos) << head << text;
            // A section runs from its own MEMBER line to the next one, so the counts below cannot
            // pick up lines of a neighbouring member.
            size_t to = text.find("MEMBER ", from + head.size());
            std::string part = text.substr(from, to - from);
            int attempts = 0;
            // One such line is logged for each attempt, so counting them gives the number of
            // connects that were tried.
            for (size_t p = part.find("Machine Queue "); p != std::string::npos; p = part.find("Machine Queue ", p + 1))
                attempts++;
            EXPECT_EQ(attempts, e.attempts) << head << part;
            int status = std::string(where) == "path" ? e.status_path : e.status_port;
            EXPECT_NE(part.find("STATUS " + std::to_string(status) + "\n"), std::string::npos) << head << part;
            if (e.retry != nullptr) {
                int lines = 0;
                for (size_t p = part.find(e.retry); p != std::string::npos; p = part.find(e.retry, p + 1))
                    lines++;
                // Each failed attempt logs a retry line, the last one included, so 81 shows 4
                // lines for 4 attempts, not 3.
                EXPECT_EQ(lines, e.attempts) << head << part;
            }
            // When the report of a task killed by a signal cannot be delivered, the starter orders
            // the step's removal. The same failure for a task that exited has no such effect.
            bool removed = part.find("ORDER removeOrder") != std::string::npos;
            EXPECT_EQ(removed, std::string(e.name) == "168 signal") << head << part;
            // The give-up line names the queue's peer (not for 87, nor a task that exited).
            bool named = part.find(std::string("to ") + (std::string(where) == "path" ? "path " + dead : "port " + std::to_string(port)) + ".") != std::string::npos;
            EXPECT_EQ(named, std::string(e.name) != "87" && std::string(e.name) != "168 exit") << head << part;
        }
    }
}

// The members' fields in order, as qvpeer reads them on a Unix path; StarterStatus sends
// the same bytes again after a failed attempt; GetExecutable writes the file it receives,
// and reports a file it cannot create with its open flags in octal.
TEST_F(StarterSocketsUnit, MemberExchanges)
{
    std::string path = comm_ + "/.peer_sun";
    std::string exe = tree_.writeFile("exe.src", "#!/bin/sh\nexit 0\n");
    std::string got = tree_.sub("exe.got");
    // The entries follow the order of the enQueue calls below. Wire order is not always
    // constructor order: 164 takes 4000 first but sends the step id first, and 166 sends the id
    // before its text. The first 63 entry closes without an answer, which forces a second attempt
    // that the next entry answers.
    std::string script = std::string() +
        "code 129\nread-int\n"
        "code 117\nexpect-string node1.7.0\nskip\nint 1\neor\n"
        "code 164\nexpect-string node1.7.0\nexpect-int 4000\nskip\n"
        "code 166\nexpect-string node1.7.0\nexpect-string it broke\nskip\n"
        "code 168\nexpect-int 2\nexpect-int 9\nexpect-int 1\nskip\n"
        "code 92\nexpect-string lo\nexpect-int 2\nexpect-int 5\nexpect-int 3\nexpect-int 4\nskip\nint 1\neor\n"
        "code 87\nread-int\nexpect-string no exec\nskip\nint 1\neor\n"
        "code 63\nread-status\nclose\n"
        "code 63\nread-status\nint 1\neor\n"
        "code 59\nexpect-string node1.7.0\nskip\nint 1\neor\nnetfile " + exe + "\n";
    // A file that cannot be created: a local failure, retried by the base rule.
    for (int i = 0; i < 4; i++)
        script += "code 59\nexpect-string node1.7.0\nskip\nint 1\neor\n";
    std::string s = tree_.writeFile("members.txt", script);
    qvtest::LaunchOptions o;
    o.argv = {qvtest::binPath("qvpeer"), "--kind", "2", "--listen-unix", path, s};
    o.env["QUORV_CONFIG"] = config_;
    o.stdoutPath = tree_.sub("members.out");
    qvtest::ChildProcess peer;
    ASSERT_TRUE(peer.start(o));
    // The child must not be forked before the peer listens; an early connect would fail and use up
    // an attempt, and the log would show retries the test does not expect.
    ASSERT_TRUE(qvtest::waitFor([&] { return peer.stdoutText().find("ready") != std::string::npos; }));

    // The parent directories do not exist, so the open fails with errno 2 even for root.
    std::string bad = tree_.sub("no/such/dir/exe");
    pid_t child = qvtest::forkLoggedChild(log(), config_, kMask, [&] {
        Starter s(2);
        s.program_name = "Quorv_starter";
        SlaveMgr mgr;
        mgr.status.state = 3;
        Step* step = Step::allocate();
        step->get_ref(nullptr);
        step->step_id = "node1.7.0";
        string id("node1.7.0");
        Vector<int> windows;
        windows.insert(3);
        windows.insert(4);
        MachineQueue* q = new MachineStreamQueue(path.c_str(), QV_SOCKET_UNIX);
        q->enQueue(new AvailableStarterOutboundTransaction(), nullptr);
        q->enQueue(new UserTasksTerminatedOutboundTransaction(id), nullptr);
        q->enQueue(new MpichReadyOutboundTransaction(4000, &id), nullptr);
        q->enQueue(new MpichTerminateStepOutboundTransaction(string("it broke"), id), nullptr);
        q->enQueue(new SendTaskStatusOutboundTransaction(2, 9, 1, &mgr), nullptr);
        q->enQueue(new SwitchTableFailureOutboundTransaction(string("lo"), windows), nullptr);
        q->enQueue(new StartupFailureOutboundTransaction(string("no exec"), &mgr), nullptr);
        // Built apart from its enQueue so that the state can change in between: it is 3 (Running)
        // now and 13 when the transaction is sent.
        StarterStatusOutboundTransaction* status = new StarterStatusOutboundTransaction(step, &mgr);
        // The snapshot was taken: a later change of the step does not travel.
        mgr.status.state = 13;
        q->enQueue(status, nullptr);
        string error;
        q->enQueue(new GetExecutableOutboundTransaction(&mgr, step, string("kept"), string(got.c_str()), &error), nullptr);
        // The peer answers this request, yet the local file cannot be opened, so the member fails
        // on its own side and is tried four times, matching the four extra script entries.
        q->enQueue(new GetExecutableOutboundTransaction(&mgr, step, string("kept"), string(bad.c_str()), &error), nullptr);
        dprintfx(D_ALWAYS | D_NOHEADER, "ERROR %s", error.data());
        q->rel_ref(nullptr);
        step->rel_ref(nullptr);
        return 0;
    });
    ASSERT_EQ(waitChild(child), 0) << qvtest::tailFile(log());
    ASSERT_TRUE(peer.wait()) << peer.stdoutText();
    std::string out = peer.stdoutText();
    EXPECT_EQ(peer.exitCode(), 0) << out << qvtest::tailFile(log());
    // The first transaction carries the sender's pid, which the peer prints through read-int.
    EXPECT_NE(out.find("int " + std::to_string(child) + "\n"), std::string::npos) << out;
    // Both StarterStatus attempts carried the same bytes, with the state at construction.
    std::vector<std::string> bytes;
    // Cuts from each "status bytes " to the end of its line. Two are expected, one from the
    // attempt the peer dropped and one from the attempt it answered.
    for (size_t p = out.find("status bytes "); p != std::string::npos; p = out.find("status bytes ", p + 1))
        bytes.push_back(out.substr(p, out.find('\n', p) - p));
    ASSERT_EQ(bytes.size(), 2u) << out;
    EXPECT_EQ(bytes[0], bytes[1]);
    std::string text = qvtest::readFile(log());
    EXPECT_NE(text.find("node1.7.0 Preparing step buffer to send Running status to Startd"), std::string::npos) << text;
    EXPECT_NE(text.find("Status outbound transaction failed, retry_count=1."), std::string::npos) << text;
    // 101 is octal for write-only (1) with create (0100). The same flags in decimal would read 65.
    EXPECT_NE(text.find("ERROR Quorv_starter: Cannot open file " + bad + " in mode 101. errno=2"),
              std::string::npos)
        << text;
    EXPECT_EQ(qvtest::readFile(got), qvtest::readFile(exe));
}

// The child listener: 0600 and the job owner's; it serves StarterFailure from live children
// of the starter only, so a process that is not one is refused, whatever it sends.
TEST_F(StarterSocketsUnit, ChildListenerServesOnlyChildren)
{
    QV_SKIP_UNLESS_TEST_USER();
    qvtest::TestUser owner;
    ASSERT_TRUE(qvtest::testUser(owner));
    pid_t child = qvtest::forkLoggedChild(log(), config_, kMask, [&] {
        GyrfalUid = geteuid();
        GyrfalGid = getegid();
        Starter s(2);
        char name[] = "Quorv_starter";
        char* argv[] = {name, nullptr};
        // The argument vector is writable and ends with a null pointer, as one given to main
        // would.
        s.initialize(1, argv);   // the command table
        SlaveMgr mgr;
        s.job_manager = &mgr;
        s.job = new Job();
        s.job->get_ref(nullptr);
        Credential* cred = new Credential();
        // The credential must be in the job before childListenSocket runs, since the socket file
        // is given to the job's owner.
        cred->fromUid(static_cast<int>(owner.uid));
        s.job->credential(*cred);
        Step* step = Step::allocate();
        step->step_id = "node1.7.0";
        s.job->addStep(step);
        string error;
        if (s.childListenSocket(step, error) != 0) {
            dprintfx(D_ALWAYS, "%s", error.data());
            return 3;
        }
        // Printed once the socket is ready, so the parent can wait for this line instead of
        // polling the directory.
        dprintfx(D_ALWAYS | D_NOHEADER, "CHILD %s\n", s.child_socket_path.data());
        SingleThread::dispatcher();
        return 0;
    });
    ASSERT_GT(child, 0);
    const std::string path = comm_ + "/.node1.7.0_child_sun";
    ASSERT_TRUE(qvtest::waitForLog(log(), "CHILD " + path)) << qvtest::tailFile(log());
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, owner.uid);
    EXPECT_EQ(st.st_gid, owner.gid);
    // qvpeer is started by the test process, so it is a sibling of the starter and not its child.
    // Both scripts expect a 1 in answer; a refused peer does not get it and ends with a nonzero
    // code. The first is a complete startup failure, so its content cannot be the ground for
    // refusal.
    for (const char* script : {"code 87\nint 1\nstring no exec\neor\nexpect-int 1\n",
                               "code 75\neor\nexpect-int 1\n"}) {
        std::string out;
        EXPECT_NE(qvpeer({"--kind", "5", "--unix", path}, script, &out), 0) << script << out;
    }
    EXPECT_TRUE(qvtest::waitForLog(log(), "Command 87 from pid")) << qvtest::tailFile(log());
    EXPECT_TRUE(qvtest::waitForLog(log(), "Command 75 from pid"));
    // Checked after both refusals are in the log, so the handler has had its chance to run; a zero
    // count shows that command 87 was stopped before it.
    EXPECT_EQ(qvtest::countInFile(log(), "Receiving startup failure message"), 0);
    kill(child, SIGKILL);
    waitChild(child);
}

}  // namespace
