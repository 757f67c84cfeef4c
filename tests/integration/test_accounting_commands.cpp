// The accounting commands on a real schedd over real sockets, qvpeer playing the collector,
// the administrator, the startds and the clients: GetHistory (49) sends the history file and
// empties it only once the collector acknowledges it (the old method at level 70 without an
// acknowledgement, no flag from a level-89 peer); ControlAccounting (113) and
// ControlReservationAccounting (145) switch accounting; AcctUpdate (60) and
// HierarchicalAcctCmd (160) store the usage the step's own startds report; DaemonInfo (82)
// answers with the performance counters. Only administrators get or switch anything.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qvtest/cluster.h"
#include "qvtest/support.h"

namespace {

std::string python3()
{
    for (const char* p : {"/usr/bin/python3", "/usr/local/bin/python3", "/bin/python3"})
        if (access(p, X_OK) == 0)
            return p;
    return "";
}

long long fileSize(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

class AccountingCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_UNLESS_LOCAL_CLUSTER();
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvpeer"));
    }

    // node1 runs the schedd; node2-node4 are machines of the cluster.
    void prepare(const std::string& local)
    {
        qvtest::ClusterOptions o;
        o.streamPort = o.statusPort = o.cmPort = 0;
        o.localConfig = "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_FULLDEBUG D_PERF\nSCHEDD_INTERVAL = 60\n" + local;
        o.extraDirs = {"work"};
        std::string why;
        ASSERT_TRUE(cluster_.prepare(o, &why)) << why;
        writeAdmin();
    }
    void writeAdmin()
    {
        std::string admin = "default:   type = machine\n           schedd_host = false\n"
                            "node1:     type = machine\n           central_manager = true\n"
                            "           schedd_host = true\n           address = " + addr(1) + "\n";
        for (int i = 2; i <= 4; i++)
            admin += "node" + std::to_string(i) + ":     type = machine\n           address = " + addr(i) + "\n";
        admin += "default:   type = class\nsmall:     type = class\n"
                 "default:   type = user\n           default_class = small\n";
        tree_.writeFile("etc/admin", admin);
    }
    void start()
    {
        std::string why;
        ASSERT_TRUE(cluster_.startNegotiator(&why)) << why;
        ASSERT_TRUE(cluster_.startSchedd(&why, 1)) << why;
        ASSERT_TRUE(qvtest::waitForLog(log(), "init_wakeup_timers")) << qvtest::tailFile(log(), 40);
    }

    std::string addr(int i) { return cluster_.net().address(i); }

    struct Peer {
        int kind;
        int node;        // node<N> and its address
        int level;       // protocol level of the headers
        bool testUser;   // run as the unprivileged test user
    };
    const Peer admin_ = {1, 1, 194, false};

    // Runs script from peer to the schedd; qvpeer's exit status, its output in *out.
    int send(const Peer& p, const std::string& script, std::string* out = nullptr)
    {
        std::string n = std::to_string(++sent_);
        std::string file = tree_.writeFile("work/peer" + n + ".txt", script, 0644);
        qvtest::LaunchOptions o = cluster_.launch("qvpeer", "work/peer" + n + ".out");
        std::string node = "node" + std::to_string(p.node);
        o.argv.insert(o.argv.end(), {"--kind", std::to_string(p.kind), "--name", node, "--level",
                                     std::to_string(p.level), "--bind", addr(p.node), "--to", "node1", "--connect",
                                     cluster_.address() + ":" + std::to_string(cluster_.streamPort()), file});
        o.asTestUser = p.testUser;
        std::string err;
        int rc = qvtest::runProgram(o, std::chrono::seconds(60), &err);
        if (out != nullptr)
            *out = err + qvtest::readFile(tree_.sub("work/peer" + n + ".out"));
        return rc;
    }

    // qvpeer with a fixture command (mkelem, spool-job); its standard output in a file of the
    // tree, whose path is returned.
    std::string fixture(const std::string& name, std::vector<std::string> args)
    {
        qvtest::LaunchOptions o = cluster_.launch("qvpeer", "work/" + name);
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        std::string err;
        EXPECT_EQ(qvtest::runProgram(o, std::chrono::seconds(20), &err), 0)
            << err << qvtest::readFile(tree_.sub("work/" + name));
        return tree_.sub("work/" + name);
    }
    void storeJob(int key, const std::string& states, std::vector<std::string> extra = {})
    {
        std::vector<std::string> a = {"spool-job", "--spool", cluster_.spool(), "--key", std::to_string(key),
                                      "--owner", qvtest::LocalCluster::currentUser(), "--states", states};
        a.insert(a.end(), extra.begin(), extra.end());
        fixture("spool" + std::to_string(key) + ".out", a);
    }

    // The independent reader's output for a history file.
    std::string readHistory(const std::string& path)
    {
        qvtest::LaunchOptions o;
        o.argv = {python3(), std::string(QV_TEST_SOURCE_DIR) + "/tests/tools/read_history.py", path};
        o.stdoutPath = o.stderrPath = tree_.sub("work/reader.out");
        std::string err;
        int rc = qvtest::runProgram(o, std::chrono::seconds(30), &err);
        std::string out = qvtest::readFile(tree_.sub("work/reader.out"));
        EXPECT_EQ(rc, 0) << err << out;
        return out;
    }

    std::string history() const { return cluster_.spool() + "/history"; }
    std::string log() const { return cluster_.scheddLog(); }
    std::string received(int i) { return tree_.sub("work/received" + std::to_string(i)); }

    // A request for the history file (flag written above level 89), the reply 1 and the file.
    std::string getHistory(int level, int flag, int into)
    {
        std::string s = "code 49\n";
        if (level > 89)
            s += "int " + std::to_string(flag) + "\n";
        return s + "eor\nexpect-int 1\nrecv-file " + received(into) + "\n";
    }

    qvtest::LocalCluster cluster_{"accounting"};
    qvtest::TempTree& tree_ = cluster_.tree();
    int sent_ = 0;
};

// The job history with its two records goes to an administrator's collector byte for byte;
// it is emptied only when the collector acknowledges it; an empty file is not sent; the next
// record after emptying starts the file again.
TEST_F(AccountingCommands, HistoryIsSentAndEmptiedOnlyWhenAcknowledged)
{
    if (python3().empty())
        GTEST_SKIP() << "python3 is not installed";
    prepare("ACCT = A_ON\n");
    storeJob(5, "8,8");
    start();
    ASSERT_TRUE(qvtest::waitForLog(log(), "TERMINATE_JOB: Job node1.5 is terminating.")) << qvtest::tailFile(log(), 40);
    ASSERT_TRUE(qvtest::waitFor([&] { return readHistory(history()).rfind("records 2", 0) == 0; }))
        << readHistory(history());
    const std::string original = qvtest::readFile(history());
    const long long size = static_cast<long long>(original.size());

    std::string out;
    ASSERT_EQ(send(admin_, getHistory(194, 0, 1) + "int 0\neor\n", &out), 0) << out;
    EXPECT_NE(out.find("file " + std::to_string(size) + " bytes"), std::string::npos) << out;
    ASSERT_TRUE(qvtest::waitForLog(log(), "GET_HISTORY: trunc = 0 ack = 0 RemoteVersion = 194"))
        << qvtest::tailFile(log(), 30);
    EXPECT_EQ(qvtest::readFile(received(1)), original);
    EXPECT_EQ(qvtest::readFile(history()), original);

    ASSERT_EQ(send(admin_, getHistory(194, 0, 2) + "int 1\neor\n", &out), 0) << out;
    ASSERT_TRUE(qvtest::waitForLog(log(), "GET_HISTORY: trunc = 1 ack = 1 RemoteVersion = 194"));
    EXPECT_EQ(qvtest::countInFile(log(), "GET_HISTORY: Sent " + std::to_string(size) + " bytes."), 2);
    EXPECT_EQ(qvtest::readFile(received(2)), original);
    std::string decoded = readHistory(received(2));
    EXPECT_EQ(decoded.rfind("records 2", 0), 0u) << decoded;
    EXPECT_NE(decoded.find("steps node1.5.0 "), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("steps node1.5.1 "), std::string::npos) << decoded;
    EXPECT_EQ(fileSize(history()), 0);

    // Empty: -1 and nothing sent.
    ASSERT_EQ(send(admin_, "code 49\nint 0\neor\nexpect-int -1\n", &out), 0) << out;
    EXPECT_TRUE(qvtest::waitForLog(log(), "GET_HISTORY: History file has a length of 0, file not sent."));

    // The next ended step is the file's first record.
    cluster_.stopSchedd();
    storeJob(6, "8");
    std::string why;
    ASSERT_TRUE(cluster_.restartSchedd(&why)) << why;
    ASSERT_TRUE(qvtest::waitForLog(log(), "TERMINATE_JOB: Job node1.6 is terminating.")) << qvtest::tailFile(log(), 40);
    ASSERT_TRUE(qvtest::waitFor([&] { return readHistory(history()).rfind("records 1", 0) == 0; }))
        << readHistory(history());
    EXPECT_NE(readHistory(history()).find("steps node1.6.0 "), std::string::npos);
}

// A level-89 collector sends no flag and gets the job history under the new method; a
// level-70 one gets the old method: emptied without an acknowledgement.
TEST_F(AccountingCommands, OlderCollectorsByProtocolLevel)
{
    prepare("ACCT = A_ON\n");
    storeJob(5, "8,8");
    start();
    ASSERT_TRUE(qvtest::waitForLog(log(), "TERMINATE_JOB: Job node1.5 is terminating.")) << qvtest::tailFile(log(), 40);
    ASSERT_TRUE(qvtest::waitFor([&] { return fileSize(history()) > 0; }));
    sleep(1);
    const std::string original = qvtest::readFile(history());

    std::string out;
    ASSERT_EQ(send({1, 1, 89, false}, getHistory(89, 0, 1) + "int 0\neor\n", &out), 0) << out;
    ASSERT_TRUE(qvtest::waitForLog(log(), "GET_HISTORY: trunc = 0 ack = 0 RemoteVersion = 89"))
        << qvtest::tailFile(log(), 30);
    EXPECT_TRUE(qvtest::fileContains(log(), "GET_HISTORY: get job history file."));
    EXPECT_EQ(qvtest::readFile(received(1)), original);
    EXPECT_EQ(qvtest::readFile(history()), original);

    ASSERT_EQ(send({1, 1, 70, false}, getHistory(70, 0, 2), &out), 0) << out;
    ASSERT_TRUE(qvtest::waitForLog(log(), "GET_HISTORY: trunc = 1 ack = 0 RemoteVersion = 70"))
        << qvtest::tailFile(log(), 30);
    EXPECT_TRUE(qvtest::fileContains(log(), "GET_HISTORY: Old Method "));
    EXPECT_EQ(qvtest::readFile(received(2)), original);
    EXPECT_EQ(fileSize(history()), 0);
}

// A collector that goes away in the middle of the file: the send fails and the file stays.
TEST_F(AccountingCommands, CollectorClosingMidFileLeavesTheFile)
{
    prepare("ACCT = A_ON\n");
    // A file far larger than the socket buffers.
    {
        std::ofstream f(history(), std::ios::binary);
        std::string block(1 << 20, 'h');
        for (int i = 0; i < 48; i++)
            f << block;
    }
    start();
    const long long size = fileSize(history());
    std::string out;
    send(admin_, "code 49\nint 0\neor\nexpect-int 1\nclose\n", &out);
    ASSERT_TRUE(qvtest::waitForLog(log(), "GET_HISTORY: Error sending history file. errno = "))
        << qvtest::tailFile(log(), 30);
    EXPECT_TRUE(qvtest::waitForLog(log(), "GET_HISTORY: trunc = 0 ack = 0 RemoteVersion = -1"));
    EXPECT_EQ(fileSize(history()), size);
}

// No file to send: accounting off (no file object) and reservation history with reservation
// accounting off give -2; callers that are not administrators get -3 and the file stays.
TEST_F(AccountingCommands, MissingFilesAndRefusedCallers)
{
    prepare("ACCT = A_ON\n");
    storeJob(5, "8");
    start();
    ASSERT_TRUE(qvtest::waitFor([&] { return fileSize(history()) > 0; }));
    sleep(1);
    const std::string original = qvtest::readFile(history());
    std::string out;
    ASSERT_EQ(send(admin_, "code 49\nint 1\neor\nexpect-int -2\n", &out), 0) << out;
    EXPECT_TRUE(qvtest::waitForLog(log(), "GET_HISTORY:  No history file available. "));
    EXPECT_TRUE(qvtest::fileContains(log(), "GET_HISTORY(RES): get reservation history file."));

    struct Case {
        const char* label;
        Peer peer;
    } refused[] = {
        {"a startd", {4, 2, 194, false}},
        {"the central manager's machine as a schedd", {2, 1, 194, false}},
        {"a user who is not an administrator", {1, 1, 194, true}},
    };
    int n = 0;
    for (const Case& c : refused) {
        SCOPED_TRACE(c.label);
        if (c.peer.testUser && !(qvtest::runningAsRoot() && qvtest::needTestUser().empty()))
            continue;
        ASSERT_EQ(send(c.peer, "code 49\nint 0\neor\nexpect-int -3\n", &out), 0) << out;
        n++;
        EXPECT_TRUE(qvtest::waitForLog(log(), "GET_HISTORY:  User is not authorized. ", n));
        EXPECT_EQ(qvtest::countInFile(log(), "GET_HISTORY: Username failed to match admin names."), n);
    }
    EXPECT_EQ(qvtest::readFile(history()), original);
    EXPECT_FALSE(qvtest::fileContains(log(), "GET_HISTORY: Sent "));

    cluster_.stopSchedd();
    std::string why;
    ASSERT_TRUE(cluster_.writeConfig(cluster_.streamPort(), cluster_.statusPort(), cluster_.cmPort(),
                                     "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD\nSCHEDD_INTERVAL = 60\n", &why))
        << why;
    writeAdmin();
    ASSERT_TRUE(cluster_.restartSchedd(&why)) << why;
    ASSERT_EQ(send(admin_, "code 49\nint 0\neor\nexpect-int -2\n", &out), 0) << out;
    EXPECT_TRUE(qvtest::waitForLog(log(), "GET_HISTORY:  No history file available. ", 2));
}

// The two switches: an integer 0 turns accounting off, another integer on, another element
// changes nothing; each gets 1. No element: no reply. Not an administrator: -3. No file is
// opened or closed by them.
TEST_F(AccountingCommands, AccountingSwitches)
{
    prepare("ACCT = A_ON A_RES\n");
    start();
    std::string text = fixture("string.elem", {"mkelem", "string", "off"});
    std::string perf = fixture("perf.elem", {"mkelem", "cmdparms", "--flags", "0x80"});
    const int opens = qvtest::countInFile(log(), "Attempting to open");
    struct Case {
        int code;
        const char* body;
        const char* logged;   // nullptr: nothing but the reply
    } cases[] = {
        {113, "elem-int 0", "Request received to disable accounting"},
        {113, "elem-int 7", "Request received to resume accounting"},
        {145, "elem-int 0", "Request received to disable reservation accounting"},
        {145, "elem-int 1", "Request received to resume reservation accounting"},
    };
    std::string out;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + c.body);
        int before = qvtest::countInFile(log(), c.logged);
        ASSERT_EQ(send(admin_, "code " + std::to_string(c.code) + "\n" + c.body + "\neor\nexpect-int 1\n", &out), 0)
            << out;
        EXPECT_TRUE(qvtest::waitForLog(log(), c.logged, before + 1));
    }
    for (int code : {113, 145}) {
        SCOPED_TRACE(code);
        int switched = qvtest::countInFile(log(), "Request received to");
        ASSERT_EQ(send(admin_, "code " + std::to_string(code) + "\nelem-file " + text + "\neor\nexpect-int 1\n", &out),
                  0)
            << out;
        // No element: the error and no reply (the next answer on the connection is the
        // performance record's).
        ASSERT_EQ(send(admin_, "code " + std::to_string(code) + "\neor\ncode 82\nelem-file " + perf +
                                   "\neor\nread-elem\n",
                       &out),
                  0)
            << out;
        EXPECT_NE(out.find("elem 17 90"), std::string::npos) << out;
        std::string cls = code == 113 ? "ControlAccountingCommand" : "ControlReservationAccountingCommand";
        EXPECT_TRUE(qvtest::waitForLog(log(), "virtual void " + cls + "::do_command(): Error routing control value for " +
                                                  cls));
        EXPECT_EQ(qvtest::countInFile(log(), "Request received to"), switched);
    }
    if (qvtest::runningAsRoot() && qvtest::needTestUser().empty()) {
        ASSERT_EQ(send({1, 1, 194, true}, "code 113\nelem-int 0\neor\nexpect-int -3\n", &out), 0) << out;
        EXPECT_TRUE(qvtest::waitForLog(log(), "virtual void ControlAccountingCommand::do_command(): Request from "));
        EXPECT_TRUE(qvtest::fileContains(log(), "refused: only an administrator may switch accounting."));
        EXPECT_EQ(qvtest::countInFile(log(), "Request received to disable accounting"), 1);
    }
    ASSERT_EQ(send({4, 2, 194, false}, "code 145\nelem-int 0\neor\nexpect-int -3\n", &out), 0) << out;
    EXPECT_EQ(qvtest::countInFile(log(), "Request received to disable reservation accounting"), 1);
    EXPECT_EQ(qvtest::countInFile(log(), "Attempting to open"), opens);
}

// Usage of a running step from its startds: node1.3.0 runs on node2 and node3.
TEST_F(AccountingCommands, UsageFromTheStepsStartds)
{
    prepare("");
    storeJob(3, "3", {"--machines", "node2,node3"});
    start();
    std::string status = fixture("status.elem", {"mkelem", "status", "--state", "3", "--usage", "stime=1500,utime=2500"});
    std::string cut = tree_.writeFile("work/cut.elem", qvtest::readFile(status).substr(0, 20), 0644);
    std::string list = fixture("list.elem", {"mkelem", "machine-statuses", "--entry", "node2:stime=10,utime=20", "--entry",
                                             "node3:stime=30,utime=40", "--entry", "node4:stime=50,utime=60"});
    std::string perf = fixture("perf.elem", {"mkelem", "cmdparms", "--flags", "0x80"});
    const Peer node2 = {4, 2, 194, false}, node4 = {4, 4, 194, false}, client2 = {1, 2, 194, false};
    std::string out;

    ASSERT_EQ(send(node2, "code 60\nstring node1.3.0\nelem-file " + status + "\neor\nexpect-int 1\n", &out), 0) << out;
    EXPECT_TRUE(qvtest::waitForLog(log(), "ACCT_UPDATE: Step node1.3.0 received usage from Startd for node2."))
        << qvtest::tailFile(log(), 30);
    EXPECT_TRUE(qvtest::fileContains(log(), "@@@ AcctUpdate stepid node1.3.0"));
    ASSERT_EQ(send(node2, "code 60\nstring node1.3.1\nelem-file " + status + "\neor\nexpect-int 0\n", &out), 0) << out;
    EXPECT_TRUE(qvtest::waitForLog(log(), "ACCT_UPDATE: Cannot find step node1.3.1 in the tree."));
    // A status cut short: no reply (the next answer is the performance record's).
    ASSERT_EQ(send(node2, "code 60\nstring node1.3.0\nelem-file " + cut + "\neor\ncode 82\nelem-file " + perf +
                              "\neor\nread-elem\n",
                   &out),
              0)
        << out;
    EXPECT_NE(out.find("elem 17 90"), std::string::npos) << out;
    EXPECT_EQ(qvtest::countInFile(log(), "received usage from Startd for node2."), 1);

    // Not a startd of the step: a startd elsewhere, a client on a machine of the step.
    for (const Peer& p : {node4, client2}) {
        ASSERT_EQ(send(p, "code 60\nstring node1.3.0\nelem-file " + status + "\neor\nexpect-int 0\n", &out), 0) << out;
        ASSERT_EQ(send(p, "code 160\nstring node1.3.0\nelem-file " + list + "\neor\nexpect-int -1\n", &out), 0) << out;
    }
    // Once under 60 and once, as part of the 160 line, under 160.
    EXPECT_EQ(qvtest::countInFile(log(), "ACCT_UPDATE: Usage for step node1.3.0 from node4 refused: the sender is not a "
                                         "startd of the step."),
              2);
    EXPECT_EQ(qvtest::countInFile(log(), "H_ACCT_UPDATE: Usage for step node1.3.0 from node2 refused: the sender is "
                                         "not a startd of the step."),
              1);
    EXPECT_EQ(qvtest::countInFile(log(), "received usage from Startd for"), 1);

    ASSERT_EQ(send(node2, "code 160\nstring node1.3.0\nelem-file " + list + "\neor\nexpect-int 1\n", &out), 0) << out;
    EXPECT_TRUE(qvtest::waitForLog(log(), "H_ACCT_UPDATE: node1.3.0 Cannot find status object for machine node4."))
        << qvtest::tailFile(log(), 30);
    EXPECT_TRUE(qvtest::fileContains(log(), "H_ACCT_UPDATE: Step node1.3.0 received usage from Startd for node2."));
    EXPECT_TRUE(qvtest::fileContains(log(), "H_ACCT_UPDATE: Step node1.3.0 received usage from Startd for node3."));
    EXPECT_FALSE(qvtest::fileContains(log(), "received usage from Startd for node4."));
    ASSERT_EQ(send(node2, "code 160\nstring node1.3.7\nelem-file " + list + "\neor\nexpect-int -1\n", &out), 0) << out;
    EXPECT_TRUE(qvtest::waitForLog(log(), "H_ACCT_UPDATE: Could not find corresponding ScheddStep for node1.3.7 ."));
}

// DaemonInfo after a two-step submission: one record with the counters in order.
TEST_F(AccountingCommands, DaemonInfoCounters)
{
    QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvsubmit"));
    prepare("");
    start();
    tree_.writeFile("work/exe.sh", "#!/bin/sh\necho one\n", 0755);
    std::string jcf = tree_.writeFile("work/job.cmd",
                                      "# @ executable = " + tree_.sub("work/exe.sh") + "\n# @ queue\n# @ queue\n", 0644);
    qvtest::LaunchOptions o = cluster_.launch("qvsubmit", "work/submit.out");
    o.argv.push_back(jcf);
    std::string err;
    ASSERT_EQ(qvtest::runProgram(o, std::chrono::seconds(60), &err), 0) << err << qvtest::readFile(tree_.sub("work/submit.out"));

    std::string perf = fixture("perf.elem", {"mkelem", "cmdparms", "--flags", "0x80"});
    std::string other = fixture("other.elem", {"mkelem", "cmdparms", "--flags", "0x40"});
    std::string out;
    ASSERT_EQ(send(admin_, "code 82\nelem-file " + perf + "\neor\nread-elem\n", &out), 0) << out;
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
        if (l.rfind("94", 0) == 0 || l.rfind("elem ", 0) == 0)
            lines.push_back(l);
    ASSERT_EQ(lines.size(), 17u) << out;
    EXPECT_EQ(lines[0], "elem 17 90");
    const char* names[] = {"QV_PERF_IDLE_STEPS 2", "QV_PERF_PENDING_STEPS 0", "QV_PERF_STARTING_STEPS 0",
                           "QV_PERF_RUNNING_STEPS 0", "QV_PERF_TREE_STEPS 2", "QV_PERF_ARRIVED_STEPS 2",
                           "QV_PERF_COMPLETED_STEPS 0", "QV_PERF_REMOVED_STEPS 0", "QV_PERF_VACATED_STEPS 0",
                           "QV_PERF_REJECTED_STEPS 0"};
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(lines[i + 1], std::to_string(9401 + i) + " " + names[i]);
    // Counter 15: the requests served so far (the submission's two and this one at least).
    std::istringstream c15(lines[15]);
    std::string code, name;
    int served = -1;
    c15 >> code >> name >> served;
    EXPECT_EQ(name, "QV_PERF_TRANS_RECEIVED");
    EXPECT_GE(served, 3) << out;
    EXPECT_TRUE(qvtest::fileContains(log(), "@@@ DaemonInfo"));

    // Other data and undecodable requests: no reply (the next answer is the record's).
    ASSERT_EQ(send(admin_, "code 82\nelem-file " + other + "\neor\ncode 82\nelem-file " + perf + "\neor\nread-elem\n", &out),
              0)
        << out;
    EXPECT_EQ(out.find("elem 17 90"), out.rfind("elem 17 90")) << out;
    EXPECT_TRUE(qvtest::waitForLog(log(), "DAEMON_INFO: Request for unknown data type."));
    ASSERT_EQ(send(admin_, "code 82\nint 5\neor\ncode 82\nelem-file " + perf + "\neor\nread-elem\n", &out), 0) << out;
    EXPECT_NE(out.find("elem 17 90"), std::string::npos) << out;
    EXPECT_TRUE(qvtest::waitForLog(log(), "DAEMON_INFO: Cannot receive command parameters."));
}

}  // namespace
