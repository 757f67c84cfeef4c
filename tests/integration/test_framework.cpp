// The daemon framework end to end: a toy daemon with a small command table answers qvpeer
// over real TCP connections authenticated with a private munged; the central-manager filter
// against distinct peers on one host; refused connections; machine queues with back-off,
// reInit and the end-of-transmission command; qvpeer as a fake peer.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <rpc/xdr.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "command_driver.h"
#include "machine_queue.h"
#include "net_process.h"
#include "qv_machine.h"
#include "qvapi/base/printer.h"
#include "qvapi/base/printer_obj.h"
#include "qvapi/munge_auth.h"
#include "qvapi/net_framework.h"
#include "qvapi/peer_identity.h"
#include "qvapi/socket.h"
#include "qvapi/thread.h"
#include "qvtest/capture_printer.h"
#include "qvtest/support.h"
#include "stream.h"

namespace {

// ---- log capture ----

using Capture = qvtest::CapturePrinter;
// Null until SetUpTestSuite creates it, just before the default printer and the daemon's thread
// that log through it. The capture is shared by the whole suite and nothing here empties it, so a
// test that counts a line which another test may also produce has to take the count before it acts
// and compare the difference.
Capture* g_log = nullptr;

std::string logText()
{
    return g_log->text();
}
// Counts by substring, not by line, and moves on one character after each hit, so overlapping
// matches count too: "aa" is found twice in "aaa". Pass enough of a message to tell it from others
// that share its beginning.
int logCount(const std::string& what)
{
    std::string t = logText();
    int n = 0;
    for (size_t p = t.find(what); p != std::string::npos; p = t.find(what, p + 1))
        n++;
    return n;
}

// ---- the toy daemon ----

struct Seen {
    // The handlers write these fields on the daemon's threads while holding this lock. They do so
    // before they send their answer, so once a peer has read its answer the fields already show
    // that transaction.
    std::mutex mu;
    int echo_runs = 0;
    int cm_runs = 0;
    // This and the fields below describe the latest echo alone; the next one overwrites them. An
    // empty peer means the transaction had no machine, and -1 in uid and kind means the thread
    // carried no identity.
    unsigned int flag = 0;
    std::string peer;
    uid_t uid = (uid_t)-1;
    int kind = -1;
};
Seen g_seen;

// Code 30: reads an int V and answers V + 1 in a record of its own.
class EchoTx : public InboundTransAction {
public:
    EchoTx(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    // Reads first and replies second on the same stream, switching its direction in between. If
    // the int cannot be read, status 0 marks the transaction failed, no answer goes out, and
    // echo_runs stays as it was. The stalled-transaction test relies on that last point.
    void do_command() override
    {
        int v = 0;
        stream->decode();
        if (!xdr_int(stream->xdr(), &v)) {
            status = 0;
            return;
        }
        {
            // The run is recorded before the answer is written, so a test that has seen the answer
            // can compare the counters without waiting. The inner scope lets the lock go before
            // the network write, which may block.
            std::lock_guard<std::mutex> lk(g_seen.mu);
            g_seen.echo_runs++;
            g_seen.flag = routeFlag();
            g_seen.peer = peer != nullptr ? static_cast<QvMachine*>(peer)->name.data() : "";
            const PeerIdentity* id = Thread::self()->identity;
            g_seen.uid = id != nullptr ? id->uid : (uid_t)-1;
            g_seen.kind = id != nullptr ? id->kind : -1;
        }
        stream->encode();
        v += 1;
        xdr_int(stream->xdr(), &v);
        status = stream->endofrecord(TRUE) ? 1 : 0;
    }
};

// Code 6: only the central manager may send it; answers 1.
class CmOnlyTx : public InboundCmTransAction {
public:
    CmOnlyTx(QvStream* s, Machine* m) : InboundCmTransAction(s, m) {}
    // Raising cm_runs ahead of the answer makes the counter the evidence of whether the filter let
    // the handler run: a refused sender leaves it unchanged, while an accepted one has raised it
    // by the time it reads the 1.
    void do_command() override
    {
        {
            std::lock_guard<std::mutex> lk(g_seen.mu);
            g_seen.cm_runs++;
        }
        stream->encode();
        int one = 1;
        xdr_int(stream->xdr(), &one);
        stream->endofrecord(TRUE);
    }
};

// Code 33: reads an int N and N bytes (in pieces of 4 KiB), answers N.
class SinkTx : public InboundTransAction {
public:
    SinkTx(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        int n = 0;
        stream->decode();
        // A negative length is refused here, because the loop below would read nothing for it and
        // the negative number would go back as if it were a good answer. A length of 0 is valid
        // and is answered with 0.
        if (!xdr_int(stream->xdr(), &n) || n < 0) {
            status = 0;
            return;
        }
        char buf[4096];
        // left drops by a whole buffer even for the last, shorter piece, so it may end below zero,
        // which also stops the loop: for 5000 bytes the pieces are 4096 and 904, and left goes
        // 5000, 904, -3192. XDR pads opaque data to multiples of 4; since 4096 is one, reading in
        // smaller pieces than the sender wrote does not shift the data.
        for (int left = n; left > 0; left -= static_cast<int>(sizeof buf)) {
            u_int piece = left < static_cast<int>(sizeof buf) ? static_cast<u_int>(left) : sizeof buf;
            if (!xdr_opaque(stream->xdr(), buf, piece)) {
                status = 0;
                return;
            }
        }
        stream->encode();
        xdr_int(stream->xdr(), &n);
        status = stream->endofrecord(TRUE) ? 1 : 0;
    }
};

// Code 31: always fails.
class FailTx : public InboundTransAction {
public:
    FailTx(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    // Sends no answer, so a peer has nothing to wait for and the test has to watch the failure
    // count of the sending machine instead.
    void do_command() override { status = 0; }
};

// Runs inside the test process on a thread of its own, which lets tests look at the machine table,
// the counters and the log directly. The overrides for signals, printer and log are empty, so the
// base class's versions do not run and the capturing printer installed by the fixture stays in
// force.
class ToyDaemon : public QvNetProcess {
public:
    ToyDaemon(int port, const std::string& unixPath)
        : QvNetProcess(1), port_(port), unix_(unixPath)
    {
        process_kind = 2;
    }
    const char* myName() override { return "toyd"; }
    int netprocessStreamPort() override { return port_; }
    const char* netprocessUnixPath() override { return unix_.c_str(); }
    void set_sigs() override {}
    void init_printer(int) override {}
    void init_log() override {}
    // Each code is tied to a handler class through its CommandDriver instantiation. A new test
    // command has to be registered here, and 77 must stay unregistered because the unknown-code
    // test depends on it.
    void initialize(int argc, char** argv) override
    {
        QvNetProcess::initialize(argc, argv);
        registerCommand(30, "Echo", CommandDriver<EchoTx>::run);
        registerCommand(6, "JobRemove", CommandDriver<CmOnlyTx>::run);
        registerCommand(31, "Fail", CommandDriver<FailTx>::run);
        registerCommand(33, "Sink", CommandDriver<SinkTx>::run);
    }
    void startThreads() override
    {
        QvNetProcess::startThreads();
        // Set only after the base class has started its threads; the fixture holds the tests back
        // until it sees this. It is atomic because the daemon's thread sets it and the test's
        // thread polls it.
        ready = true;
    }
    std::atomic<bool> ready{false};

private:
    int port_;
    std::string unix_;
};

// ---- the fixture: munged, configuration, the daemon ----

class Framework : public ::testing::Test {
public:
    // Builds one daemon for all tests of the suite. Without munged it returns early and leaves the
    // pointers null, and SetUp then skips each test. The order matters: the configuration file and
    // environment variables must exist, and the printer must be in place, before the thread enters
    // the daemon's main.
    static void SetUpTestSuite()
    {
        if (!qvtest::needMunged().empty())
            return;
        std::string err;
        // The munged is shared, so TearDownTestSuite leaves it alone while it deletes the tree and
        // the address range.
        munge = qvtest::MungeFixture::shared(&err);
        if (munge == nullptr)
            return;
        tree = new qvtest::TempTree("framework");
        range = new qvtest::LoopbackRange;
        // The first four addresses belong to machines named in the administration file. Tests that
        // need unknown clients take higher numbers, from 20 upwards, so that their refusals and
        // per-address counts do not mix with those of the named machines.
        toydAddr = range->address(1);
        cmAddr = range->address(2);
        sd1Addr = range->address(3);
        sd2Addr = range->address(4);
        struct passwd* pw = getpwuid(geteuid());
        std::string user = pw != nullptr ? pw->pw_name : "root";
        // Just cm1 is marked as central manager, which is what the filter test turns on. Each name
        // is also bound to one address, so a peer that calls itself cm1 while connecting from
        // sd1's address contradicts this file.
        std::string admin = tree->writeFile(
            "admin",
            "toyd: type = machine\n    address = " + toydAddr +
                "\ncm1: type = machine\n    central_manager = true\n    address = " + cmAddr +
                "\nsd1: type = machine\n    address = " + sd1Addr +
                "\nsd2: type = machine\n    address = " + sd2Addr + "\n");
        // The limits are low so that tests reach them quickly, and the tests repeat them as
        // literal numbers: 6 and 12 connections, 3 seconds for a header, 2 seconds for a
        // transaction. Changing one here means changing the loops, waits and expected log lines
        // that use it.
        config = tree->writeFile("Quorv_config", "ADMIN_FILE = " + admin + "\nQUORV_USER = " + user +
                                                     "\nMUNGE_SOCKET = " + munge->socket() + "\n" +
                                                     "MAX_CONNECTIONS_PER_USER = 6\n"
                                                     "MAX_CONNECTIONS_PER_ADDRESS = 12\n"
                                                     "CONNECTION_HEADER_TIMEOUT = 3\n"
                                                     "TRANSACTION_TIMEOUT = 2\n");
        setenv("QUORV_CONFIG", config.c_str(), 1);
        setenv("QUORV_HOSTNAME", "toyd", 1);
        port = qvtest::freePort(toydAddr);

        g_log = new Capture;
        Printer::setDefPrinter(new Printer(g_log, D_ALWAYS | D_DAEMON | D_NLS | D_STREAM | D_QUEUE));
        unixPath = tree->sub("toyd_sun");
        daemon = new ToyDaemon(port, unixPath);
        // The name and argument array live on this thread's own stack, so they stay valid for as
        // long as main runs, even after SetUpTestSuite has returned.
        mainThread = new std::thread([] {
            char prog[] = "toyd";
            char* argv[] = {prog, nullptr};
            daemon->main(1, argv);
        });
        // A daemon that does not become ready in time is not reported here; the assertion in SetUp
        // catches it for each test and prints the log.
        qvtest::waitFor([] { return daemon->ready.load(); });
    }
    // The daemon is stopped and its thread joined before the object is deleted, since main still
    // runs on that object until then. The printer goes after the join, when that thread can no
    // longer log through it. If the suite was skipped, the daemon part is passed over and the
    // deletes act on null pointers, which does nothing.
    static void TearDownTestSuite()
    {
        if (daemon != nullptr) {
            daemon->shutdown(0);
            mainThread->join();
            delete mainThread;
            delete daemon;
            daemon = nullptr;
        }
        Printer::setDefPrinter(nullptr);
        delete range;
        delete tree;
    }
    void SetUp() override
    {
        QV_SKIP_UNLESS_MUNGED();
        ASSERT_NE(munge, nullptr);
        ASSERT_TRUE(daemon != nullptr && daemon->ready.load()) << logText();
    }

    // Runs qvpeer with a script; returns its exit code, stdout in *out.
    int peer(const std::vector<std::string>& args, const std::string& script, std::string* out,
             bool asTestUser = false)
    {
        // Counts across all tests, so every run has its own script and output files (script1 with
        // peer1.out and peer1.err, then script2 and so on) and earlier output remains for
        // inspection.
        static int n = 0;
        std::string s = tree->writeFile("script" + std::to_string(++n), script);
        qvtest::LaunchOptions o;
        o.argv.push_back(qvtest::binPath("qvpeer"));
        for (const std::string& a : args)
            o.argv.push_back(a);
        o.argv.push_back(s);
        o.env = munge->env();
        o.env["QUORV_CONFIG"] = config;
        o.stdoutPath = tree->sub("peer" + std::to_string(n) + ".out");
        o.stderrPath = tree->sub("peer" + std::to_string(n) + ".err");
        o.asTestUser = asTestUser;
        int rc = qvtest::runProgram(o);
        // The caller gets the tail of standard output followed by that of standard error, so it
        // suits failure messages rather than exact comparison.
        if (out != nullptr)
            *out = tailFile(o.stdoutPath) + tailFile(o.stderrPath);
        return rc;
    }
    static std::string tailFile(const std::string& p) { return qvtest::tailFile(p, 50); }
    std::string toyd() { return toydAddr + ":" + std::to_string(port); }
    // Kind and name are what the peer claims to be, while the bound address is what the daemon
    // sees as the source of the connection. Passing them separately lets a test make them
    // disagree, as with "cm1" from sd1's address.
    std::vector<std::string> as(const char* kind, const char* name, const std::string& addr)
    {
        return {"--kind", kind, "--name", name, "--bind", addr, "--to", "toyd", "--connect", toyd()};
    }
    Machine* machine(const char* name) { return qv_net_find_machine(name); }

    static qvtest::MungeFixture* munge;
    static qvtest::TempTree* tree;
    static qvtest::LoopbackRange* range;
    static std::string toydAddr, cmAddr, sd1Addr, sd2Addr, config, unixPath;
    static int port;
    static ToyDaemon* daemon;
    static std::thread* mainThread;
};

qvtest::MungeFixture* Framework::munge = nullptr;
qvtest::TempTree* Framework::tree = nullptr;
qvtest::LoopbackRange* Framework::range = nullptr;
std::string Framework::toydAddr, Framework::cmAddr, Framework::sd1Addr, Framework::sd2Addr,
    Framework::config, Framework::unixPath;
int Framework::port = 0;
ToyDaemon* Framework::daemon = nullptr;
std::thread* Framework::mainThread = nullptr;

TEST_F(Framework, RegisteredCodeAnswersWithTheCodeInTheRouteFlag)
{
    std::string out;
    int before = g_seen.echo_runs;
    // Both echoes travel over one connection, which code 0 then ends: 41 comes back as 42 and 1 as
    // 2. The handler therefore runs twice, and the fields checked below are those of the second
    // run.
    EXPECT_EQ(peer(as("4", "sd1", sd1Addr), "code 30\nint 41\neor\nexpect-int 42\ncode 30\nint 1\neor\nexpect-int 2\ncode 0\neor\n", &out), 0) << out << logText();
    std::lock_guard<std::mutex> lk(g_seen.mu);
    EXPECT_EQ(g_seen.echo_runs, before + 2);
    EXPECT_EQ(g_seen.flag, 30u);
    EXPECT_EQ(g_seen.peer, "sd1");
    EXPECT_EQ(g_seen.kind, 4);
}

TEST_F(Framework, UnknownCodeIsLoggedAndClosesTheConnection)
{
    std::string out;
    int before = logCount("Command 77 is not supported.");
    EXPECT_EQ(peer(as("4", "sd1", sd1Addr), "code 77\nint 5\neor\nexpect-eof\n", &out), 0) << out;
    EXPECT_EQ(logCount("Command 77 is not supported."), before + 1) << logText();
}

TEST_F(Framework, CentralManagerFilterTellsTwoPeersOnOneHostApart)
{
    std::string out;
    int refused = logCount("Filter prevented transaction from executing.");
    int runs = g_seen.cm_runs;
    Machine* sd1 = machine("sd1");
    // Counter 2 rises for a command that arrives, even if the filter stops it, and counter 3 for
    // one whose handler fails. A refusal must therefore move the first and leave the second alone.
    int arrivals = qv_transaction_count(sd1, 2);
    int failures = qv_transaction_count(sd1, 3);
    // sd1 sends the central manager's command: refused, the handler does not run.
    EXPECT_EQ(peer(as("4", "sd1", sd1Addr), "code 6\nint 9\neor\ncode 0\neor\n", &out), 0) << out;
    // The refused command gets no answer, so qvpeer may finish before the daemon has logged the
    // refusal; hence the wait instead of a direct comparison.
    EXPECT_TRUE(qvtest::waitFor([&] { return logCount("Filter prevented transaction from executing.") == refused + 1; })) << logText();
    EXPECT_EQ(g_seen.cm_runs, runs);
    EXPECT_EQ(qv_transaction_count(sd1, 2), arrivals + 1);
    EXPECT_EQ(qv_transaction_count(sd1, 3), failures);

    // The central manager, from its own address, passes.
    EXPECT_EQ(peer(as("3", "cm1", cmAddr), "code 6\nint 9\neor\nexpect-int 1\n", &out), 0) << out << logText();
    EXPECT_EQ(g_seen.cm_runs, runs + 1);

    // sd1's address claiming to be cm1: refused before any command is read.
    int conn = logCount("connection from " + sd1Addr + " refused");
    EXPECT_NE(peer(as("3", "cm1", sd1Addr), "code 6\nint 9\neor\nexpect-int 1\n", &out), 0);
    EXPECT_EQ(logCount("connection from " + sd1Addr + " refused"), conn + 1) << logText();
    EXPECT_EQ(g_seen.cm_runs, runs + 1);
}

TEST_F(Framework, FailedCommandCountsOnThePeer)
{
    Machine* sd2 = machine("sd2");
    int arrivals = qv_transaction_count(sd2, 2);
    int failures = qv_transaction_count(sd2, 3);
    std::string out;
    EXPECT_EQ(peer(as("4", "sd2", sd2Addr), "code 31\neor\ncode 0\neor\n", &out), 0) << out;
    EXPECT_TRUE(qvtest::waitFor([&] { return qv_transaction_count(sd2, 3) == failures + 1; }));
    EXPECT_EQ(qv_transaction_count(sd2, 2), arrivals + 1);
}

// A raw connection that writes a first header of its own making.
int rawFirstHeader(const std::string& from, const std::string& to, int port, int authType,
                   const std::string& authData)
{
    // Three results have to be told apart: -1 when no connection was made, 0 when the daemon
    // closed it without an answer, and 2 when the echo of 1 ran. A test that expects a refusal
    // compares with 0, so a failed connect cannot pass for one.
    FileDesc* fd = InetSocket::connect(to.c_str(), port, 5, from.c_str());
    if (fd == nullptr)
        return -1;
    QvStream s(fd, QV_SOCKET_STREAM);
    s.timeout_interval(20);
    TransHeader h;
    h.code = 30;
    // The low byte repeats the command code: 0x1e is 30. The sink's header below follows the same
    // pattern, with 0x21 for 33.
    h.route_flag = 0x1000001e;
    h.sender_kind = 1;
    h.sender_machine = "client";
    h.auth_type = authType;
    h.auth_data = authData;
    s.encode();
    qv_header_encode(s, h);
    int v = 1;
    xdr_int(s.xdr(), &v);
    s.endofrecord(TRUE);
    s.decode();
    s.skiprecord();
    int got = 0;
    return xdr_int(s.xdr(), &got) ? got : 0;   // 0: closed without an answer
}

// An authenticated client connection from `from` that has run one echo and stays open;
// the echo's answer (2), or 0 when the daemon closed the connection instead.
int heldEcho(std::vector<std::unique_ptr<QvConnection>>& held, const std::string& from,
             const std::string& to, int port)
{
    // The connection stays open only if it reaches the caller's vector. An early return destroys
    // it and so closes it, whereas a connection whose answer could not be read is still handed
    // over, with 0 as the result. Clearing or erasing from the vector is how the tests close
    // connections.
    std::unique_ptr<QvConnection> c(new QvConnection);
    QvSenderIdentity id;
    id.kind = 1;
    id.machine = "client";
    id.source_addr = from.c_str();
    if (!c->connectTcp(to.c_str(), port, QvReceiver{"toyd", PEER_KIND_SCHEDD}, 5, id))
        return -1;
    QvStream& s = *c->stream();
    s.timeout_interval(10);
    int v = 1, got = 0;
    if (!c->writeHeader(30, 0x1000001e) || !xdr_int(s.xdr(), &v) || !s.endofrecord(TRUE))
        return 0;
    s.decode();
    s.skiprecord();
    int r = xdr_int(s.xdr(), &got) ? got : 0;
    held.push_back(std::move(c));
    return r;
}

// Has the daemon closed this connection (end of file within seconds)?
bool closedByPeer(FileDesc* fd, int seconds)
{
    char b;
    // A read of 0 bytes is end of file. Data that arrives instead makes the result false and one
    // byte of it is consumed, so use this on connections from which nothing more is expected.
    return fd->read(&b, 1, seconds) == 0;
}

TEST_F(Framework, ConnectionsPerUserAndPerAddressAreCappedWithOneLineEach)
{
    std::string uid = std::to_string(geteuid());
    std::string userLine = "connections from uid " + uid +
                           " refused: 6 connections already open (MAX_CONNECTIONS_PER_USER 6)";
    std::string userBack = "connections from uid " + uid +
                           ": below the limit again; 3 connections were refused.";
    std::vector<std::unique_ptr<QvConnection>> held;
    // Each connection comes from another address, so the limit per address stays out of play and
    // only the shared uid adds up. Six are served; the three after them are refused and give the 3
    // in the expected "below the limit again" line.
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(heldEcho(held, range->address(30 + i), toydAddr, port), 2) << i << logText();
    std::vector<std::unique_ptr<QvConnection>> refused;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(heldEcho(refused, range->address(36 + i), toydAddr, port), 0) << i;
    EXPECT_TRUE(qvtest::waitFor([&] { return logCount(userLine) == 1; })) << logText();
    // Closing one leaves five open, below the limit of 6. The test waits for the daemon to log
    // this before connecting again, because the daemon notices the closed connection on its own
    // thread and could otherwise still count six.
    held.erase(held.begin());
    EXPECT_TRUE(qvtest::waitFor([&] { return logCount(userBack) == 1; })) << logText();
    EXPECT_EQ(heldEcho(held, range->address(36), toydAddr, port), 2) << logText();
    EXPECT_EQ(logCount(userLine), 1);
    held.clear();

    // Before any header: 12 connections from one address are held, the next ones closed at
    // once with one line; the held ones are closed when their header does not come.
    std::string from = range->address(40);
    std::string addrLine = "connections from " + from +
                           " refused: 12 connections already open (MAX_CONNECTIONS_PER_ADDRESS 12)";
    std::vector<std::unique_ptr<FileDesc>> idle;
    // Connecting succeeds for all 15, including the three beyond the limit, because the daemon can
    // close a connection only after it has been established. The refusal shows up in the reads
    // that follow.
    for (int i = 0; i < 15; i++) {
        idle.emplace_back(InetSocket::connect(toydAddr.c_str(), port, 5, from.c_str()));
        ASSERT_NE(idle.back(), nullptr);
    }
    // The wait of 2 seconds is shorter than the 3 seconds allowed for a header, so a quick close
    // here points to the connection limit. The twelve held ones get up to 15 seconds, enough for
    // the header timeout to close them and log one line each.
    for (int i = 12; i < 15; i++)
        EXPECT_TRUE(closedByPeer(idle[i].get(), 2)) << i;
    EXPECT_EQ(logCount(addrLine), 1) << logText();
    for (int i = 0; i < 12; i++)
        EXPECT_TRUE(closedByPeer(idle[i].get(), 15)) << i;
    EXPECT_TRUE(qvtest::waitFor([&] {
        return logCount("connection from " + from +
                        " refused: no complete transaction header within 3 seconds") == 12;
    })) << logText();
}

// The transaction deadline counts progress: a transaction that keeps moving data runs past
// TRANSACTION_TIMEOUT (2 s here), one that stalls is cut there.
TEST_F(Framework, TransactionsThatStallAreCutThoseThatMoveDataAreNot)
{
    // Moving: 6 pieces of 64 KiB, one each 700 ms.
    {
        QvConnection c;
        QvSenderIdentity id;
        id.kind = 1;
        id.machine = "client";
        id.source_addr = range->address(80).c_str();
        ASSERT_TRUE(c.connectTcp(toydAddr.c_str(), port, QvReceiver{"toyd", PEER_KIND_SCHEDD}, 5, id))
            << c.error().data();
        QvStream& s = *c.stream();
        s.timeout_interval(20);
        // Six pieces 700 ms apart take about 4.2 seconds, well past the 2-second timeout. Any 2
        // seconds still see at least two pieces, 131072 bytes, which is above the 65536 named in
        // the closing message. The sink should answer 6 * 65536 = 393216.
        const int piece = 64 * 1024, pieces = 6;
        int n = piece * pieces;
        ASSERT_TRUE(c.writeHeader(33, 0x10000021) && xdr_int(s.xdr(), &n));
        std::vector<char> data(piece, 'x');
        for (int i = 0; i < pieces; i++) {
            ASSERT_TRUE(xdr_opaque(s.xdr(), data.data(), piece)) << i;
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
        }
        ASSERT_TRUE(s.endofrecord(TRUE));
        s.decode();
        s.skiprecord();
        int got = 0;
        EXPECT_TRUE(xdr_int(s.xdr(), &got)) << logText();
        EXPECT_EQ(got, n);
    }

    // Stalled: the header at once, then the 4 bytes of the echo's int one a second.
    std::string from = range->address(81);
    MungePayload p;
    p.kind = 1;
    p.machine = "client";
    p.level = 194;
    p.receiver = "toyd";
    p.receiverKind = PEER_KIND_SCHEDD;
    p.receiverPort = port;
    string cred = MungeAuth::encode(p);
    ASSERT_FALSE(cred.empty());
    std::string body;
    // Appends a number as XDR does, in four bytes with the highest first: 30 becomes 00 00 00 1e.
    auto word = [&](uint32_t v) {
        for (int k = 3; k >= 0; k--)
            body.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
    };
    // Appends a length word, the bytes, and zeros up to a multiple of 4. "client" has 6 bytes and
    // gets 2 zeros; the outer remainder keeps a length such as 8 from getting 4 needless ones.
    auto bytes = [&](const std::string& b) {
        word(static_cast<uint32_t>(b.size()));
        body += b;
        body.append((4 - b.size() % 4) % 4, '\0');
    };
    // The record is put together by hand so that its last four bytes can be held back and sent one
    // at a time. The order of these words is the wire order of the header, and 194, 1 and "client"
    // agree with what the credential says.
    word(QV_HEADER_MAGIC);
    word(30);
    word(0x1000001e);
    word(194);
    word(1);
    bytes("client");
    word(1);
    bytes(std::string(cred.data(), cred.length()));
    std::string record;
    // In RPC record marking the top bit means last fragment and the rest is its length. The length
    // includes the 4 bytes of the int that are not sent yet, so a body of 100 bytes gives
    // 0x80000068 and the daemon keeps waiting for the remainder.
    uint32_t mark = 0x80000000u | static_cast<uint32_t>(body.size() + 4);
    for (int k = 3; k >= 0; k--)
        record.push_back(static_cast<char>((mark >> (8 * k)) & 0xff));
    record += body;
    std::unique_ptr<FileDesc> fd(InetSocket::connect(toydAddr.c_str(), port, 5, from.c_str()));
    ASSERT_NE(fd, nullptr);
    ASSERT_EQ(fd->write(record.data(), record.size(), 5), static_cast<int>(record.size()));
    const char value[4] = {0, 0, 0, 7};
    int runs = g_seen.echo_runs;
    // The four bytes would need 4 seconds, twice the timeout, so the connection is cut before the
    // int is complete and the echo does not run. The later writes may hit a closed connection,
    // which is why their results are not checked.
    for (int i = 0; i < 4; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        fd->write(&value[i], 1, 5);
    }
    EXPECT_TRUE(closedByPeer(fd.get(), 10)) << logText();
    EXPECT_EQ(g_seen.echo_runs, runs);
    EXPECT_EQ(logCount("connection from " + from + ": transaction moved less than 65536 bytes in 2 "
                       "seconds; closing."),
              1)
        << logText();
}

// Clients from many addresses: the transient machines of closed connections are forgotten
// once the table is at its limit; those of open connections stay.
TEST_F(Framework, TransientMachinesOfClosedConnectionsDoNotAccumulate)
{
    // The loop allows 5 machines, one more than this limit, while 13 addresses connect in all.
    // Without forgetting, the count would pass 5 during the loop. The wait in each round gives the
    // daemon time to notice the closed connection.
    qv_net_set_transient_limit(4);
    std::vector<std::unique_ptr<QvConnection>> open;
    EXPECT_EQ(heldEcho(open, range->address(60), toydAddr, port), 2);
    for (int i = 0; i < 12; i++) {
        std::vector<std::unique_ptr<QvConnection>> one;
        EXPECT_EQ(heldEcho(one, range->address(61 + i), toydAddr, port), 2) << i;
        one.clear();
        // the connection's thread lets its machine go when it sees the end of file
        EXPECT_TRUE(qvtest::waitFor([&] { return qv_net_transient_count() <= 5; })) << i;
    }
    EXPECT_LE(qv_net_transient_count(), 5);
    // The machine of the open connection is still the same one.
    EXPECT_EQ(heldEcho(open, range->address(60), toydAddr, port), 2);
    // The client calls itself "client", yet its machine goes by the address it connected from, so
    // clients from different addresses are different machines.
    EXPECT_EQ(g_seen.peer, range->address(60));
    // The limit applies to the daemon that all tests share, so it is raised again for those that
    // follow.
    qv_net_set_transient_limit(1024);
}

TEST_F(Framework, ConnectionsWithoutAValidCredentialAreRefusedBeforeAnyCommand)
{
    int runs = g_seen.echo_runs;
    std::string addr = range->address(20);
    std::string line = "connection from " + addr + " refused: ";
    int before = logCount(line);

    EXPECT_EQ(rawFirstHeader(addr, toydAddr, port, 0, ""), 0);            // no credential
    EXPECT_EQ(rawFirstHeader(addr, toydAddr, port, 1, "MUNGE:garbage"), 0);  // forged
    MungePayload p;
    p.kind = 1;
    p.machine = "client";
    p.level = 194;
    p.receiver = "toyd";
    p.receiverKind = PEER_KIND_SCHEDD;
    p.receiverPort = port;
    string cred = MungeAuth::encode(p);
    ASSERT_FALSE(cred.empty());
    std::string c(cred.data(), cred.length());
    // The same credential is used twice, and the order is the point: the first use must be
    // accepted, so that the refusal of the second can only come from its having been used. Of the
    // four attempts three are refused and one runs the echo, which the two counts below confirm.
    EXPECT_EQ(rawFirstHeader(addr, toydAddr, port, 1, c), 2);             // accepted once
    EXPECT_EQ(rawFirstHeader(addr, toydAddr, port, 1, c), 0);             // replayed
    EXPECT_TRUE(qvtest::waitFor([&] { return logCount(line) == before + 3; })) << logText();
    EXPECT_EQ(g_seen.echo_runs, runs + 1);
}

TEST_F(Framework, DaemonKindFromAUserUidIsRefusedAndClientUidReachesTheTransaction)
{
    QV_SKIP_UNLESS_TEST_USER();
    qvtest::TestUser user;
    ASSERT_TRUE(qvtest::testUser(user));
    std::string out;
    int runs = g_seen.cm_runs;
    int before = logCount("connection from " + cmAddr + " refused: ");
    // Kind, name and address are those with which the central manager passes in the filter test;
    // what differs is the uid the peer runs under, so the refusal rests on that.
    EXPECT_NE(peer(as("3", "cm1", cmAddr), "code 6\nint 9\neor\nexpect-int 1\n", &out, true), 0);
    EXPECT_EQ(logCount("connection from " + cmAddr + " refused: "), before + 1) << logText();
    EXPECT_EQ(g_seen.cm_runs, runs);

    // A client: its MUNGE uid is the caller's identity inside the transaction.
    EXPECT_EQ(peer({"--kind", "1", "--name", "client", "--bind", range->address(21), "--to", "toyd",
                    "--connect", toyd()},
                   "code 30\nint 1\neor\nexpect-int 2\n", &out, true),
              0)
        << out << logText();
    std::lock_guard<std::mutex> lk(g_seen.mu);
    EXPECT_EQ(g_seen.uid, user.uid);
    EXPECT_EQ(g_seen.kind, 1);
}

TEST_F(Framework, ClientUidOfTheCallerReachesTheTransaction)
{
    std::string out;
    // The same check as for the test user's client, but under the uid of the test process, so it
    // also runs on machines where no test user is available.
    EXPECT_EQ(peer({"--kind", "1", "--name", "client", "--bind", range->address(22), "--to", "toyd",
                    "--connect", toyd()},
                   "code 30\nint 5\neor\nexpect-int 6\n", &out),
              0)
        << out;
    std::lock_guard<std::mutex> lk(g_seen.mu);
    EXPECT_EQ(g_seen.uid, geteuid());
    EXPECT_EQ(g_seen.kind, 1);
}

TEST_F(Framework, UnixSocketPeerIsTheKernelReportedUid)
{
    std::string out;
    EXPECT_EQ(peer({"--kind", "5", "--name", "toyd", "--unix", unixPath},
                   "code 30\nint 7\neor\nexpect-int 8\ncode 0\neor\n", &out),
              0)
        << out << logText();
    {
        std::lock_guard<std::mutex> lk(g_seen.mu);
        EXPECT_EQ(g_seen.uid, geteuid());
        EXPECT_EQ(g_seen.peer, "toyd");
    }
    // A uid that is not one of the listener's owners is refused.
    if (qvtest::needTestUser().empty()) {
        // Connecting to a Unix-domain socket needs write permission on its file. Opening it to
        // everyone lets the other user connect, so that the refusal comes from the daemon's uid
        // check and is logged, instead of from the file system.
        ASSERT_EQ(chmod(unixPath.c_str(), 0777), 0);
        int before = logCount("connection from Unix-domain socket refused: ");
        EXPECT_NE(peer({"--kind", "5", "--name", "toyd", "--unix", unixPath},
                       "code 30\nint 7\neor\nexpect-int 8\n", &out, true),
                  0);
        EXPECT_EQ(logCount("connection from Unix-domain socket refused: "), before + 1) << logText();
    }
}

// ---- machine queues ----

struct QueueRecord {
    // The queue's threads write the record under this lock. It lives on the test's stack, so the
    // test must wait for the queue to become idle before the record goes out of scope. A reply
    // still at -1 means no answer was read.
    std::mutex mu;
    std::vector<int> reinit_args;
    int reply = -1;
};

class SendInt : public OutboundTransAction {
public:
    SendInt(int code, int value, QueueRecord* rec, int give_up_after)
        : OutboundTransAction(code, 1), value_(value), rec_(rec), give_up_after_(give_up_after)
    {
        sender_kind = 2;
        receiver_kind = 3;
    }
    // Sends the value, closes the record and then waits for the answer on the same stream. If
    // either direction fails, status 0 reports it and the reply in the record is left untouched.
    void do_command() override
    {
        int v = value_;
        if (!xdr_int(stream->xdr(), &v) || !stream->endofrecord(TRUE)) {
            status = 0;
            return;
        }
        stream->decode();
        int r = 0;
        if (!xdr_int(stream->xdr(), &r)) {
            status = 0;
            return;
        }
        std::lock_guard<std::mutex> lk(rec_->mu);
        rec_->reply = r;
    }
    // Decides from the number of calls stored in the record, not from the argument, which is
    // merely kept for the tests. With a limit of 3 the first two calls ask for a retry and the
    // third gives up; with 1 the first failure is final. Two transactions sharing a record would
    // therefore use up each other's attempts.
    _reinit_rc reInit(int failures) override
    {
        std::lock_guard<std::mutex> lk(rec_->mu);
        rec_->reinit_args.push_back(failures);
        return static_cast<int>(rec_->reinit_args.size()) < give_up_after_ ? REINIT_RETRY
                                                                            : REINIT_GIVE_UP;
    }

private:
    int value_;
    QueueRecord* rec_;
    int give_up_after_;
};

TEST_F(Framework, QueueToADownPeerBacksOffAsksReInitAndGivesUp)
{
    // A port on which nothing listens, so each attempt fails at the connect.
    int dead = qvtest::freePort(sd2Addr);
    MachineStreamQueue* q = new MachineStreamQueue("sd2", dead, 1);
    q->setBackoff(5, 20);
    QueueRecord rec;
    QvMachine* sd2 = static_cast<QvMachine*>(machine("sd2"));
    // Judged by the checks below, counter 1 counts failed attempts, 4 transactions given up and 5
    // those kept for another try. Three failures split into two retries and one surrender.
    int failed = qv_transaction_count(sd2, 1);
    int givenUp = qv_transaction_count(sd2, 4);
    int retried = qv_transaction_count(sd2, 5);
    ASSERT_EQ(q->enQueue(new SendInt(30, 1, &rec, 3), sd2), 1);
    ASSERT_EQ(q->waitIdle(20000), 1);
    {
        std::lock_guard<std::mutex> lk(rec.mu);
        EXPECT_EQ(rec.reinit_args, (std::vector<int>{1, 2, 3}));
    }
    EXPECT_EQ(qv_transaction_count(sd2, 1), failed + 3);
    // Two failures kept it for another attempt, the third gave it up.
    EXPECT_EQ(qv_transaction_count(sd2, 5), retried + 2);
    EXPECT_EQ(qv_transaction_count(sd2, 4), givenUp + 1);
    EXPECT_EQ(q->queuedCount(), 0);
    // The queue is reference-counted, so the test drops its reference instead of deleting it and
    // must not use the pointer afterwards.
    q->rel_ref("test");
}

// qvpeer as a fake central manager on cm1's address, answering from a script.
class FakePeer {
public:
    FakePeer(Framework* f, const std::string& addr, const std::string& script)
    {
        port = qvtest::freePort(addr);
        std::string path = Framework::tree->writeFile("fake" + std::to_string(port), script);
        qvtest::LaunchOptions o;
        o.argv = {qvtest::binPath("qvpeer"), "--kind", "3", "--name", "cm1", "--listen",
                  addr + ":" + std::to_string(port), path};
        o.env = Framework::munge->env();
        o.env["QUORV_CONFIG"] = Framework::config;
        out = Framework::tree->sub("fake" + std::to_string(port) + ".out");
        o.stdoutPath = out;
        o.stderrPath = Framework::tree->sub("fake" + std::to_string(port) + ".err");
        // Waits until qvpeer says it is listening. The batch test allows its transactions a single
        // attempt, so a queue that connected too early would drop them. The tests check started
        // before they go on.
        started = child.start(o) && qvtest::waitForLog(out, "listening on");
        (void)f;
    }
    int port = 0;
    bool started = false;
    std::string out;
    qvtest::ChildProcess child;
};

TEST_F(Framework, QueueSendsABatchAndEndsItWithEndOfTransmission)
{
    FakePeer cm(this, cmAddr,
                "code 40\nexpect-int 10\nint 11\neor\ncode 40\nexpect-int 20\nint 21\neor\n");
    ASSERT_TRUE(cm.started) << cm.child.describe();
    MachineStreamQueue* q = new MachineStreamQueue("cm1", cm.port, 1);
    q->setReceiverKind(PEER_KIND_CM);
    q->drain();   // both go out in one batch
    QueueRecord r1, r2;
    // The limit of 1 means a failed attempt would lose the transaction, so both replies show that
    // the first attempt worked. Each has its own record to keep the replies apart.
    ASSERT_EQ(q->enQueue(new SendInt(40, 10, &r1, 1), nullptr), 1);
    ASSERT_EQ(q->enQueue(new SendInt(40, 20, &r2, 1), nullptr), 1);
    EXPECT_EQ(q->queuedCount(), 2);
    q->unBlockQueue(nullptr);
    ASSERT_EQ(q->waitIdle(20000), 1);
    EXPECT_EQ(r1.reply, 11);
    EXPECT_EQ(r2.reply, 21);
    EXPECT_TRUE(r1.reinit_args.empty());
    // Waiting for qvpeer to exit makes its output complete before the lines are counted; its exit
    // code also tells whether the values it expected, 10 and then 20, arrived in that order.
    ASSERT_TRUE(cm.child.wait());
    EXPECT_EQ(cm.child.exitCode(), 0) << cm.child.describe();
    // One connection: two commands, then the end of transmission.
    EXPECT_EQ(qvtest::countInFile(cm.out, "command 40 from"), 2) << cm.child.describe();
    EXPECT_EQ(qvtest::countInFile(cm.out, "command 0 from"), 1) << cm.child.describe();
    EXPECT_EQ(qvtest::countInFile(cm.out, "kind 2 machine toyd"), 1) << cm.child.describe();
    q->rel_ref("test");
}

TEST_F(Framework, QueueRetriesUntilThePeerComesUp)
{
    // The peer is down for the first attempts; reInit keeps the transaction.
    int cmPort = qvtest::freePort(cmAddr);
    MachineStreamQueue* q = new MachineStreamQueue("cm1", cmPort, 1);
    q->setReceiverKind(PEER_KIND_CM);
    q->setBackoff(20, 100);
    QueueRecord r;
    ASSERT_EQ(q->enQueue(new SendInt(40, 7, &r, 1000), nullptr), 1);
    // Two failures must be on record before the peer is started; otherwise the first attempt might
    // succeed and nothing would have been retried. The limit of 1000 keeps the transaction from
    // being given up meanwhile.
    ASSERT_TRUE(qvtest::waitFor([&] {
        std::lock_guard<std::mutex> lk(r.mu);
        return r.reinit_args.size() >= 2;
    }));
    std::string path = tree->writeFile("late", "code 40\nexpect-int 7\nint 8\neor\n");
    qvtest::LaunchOptions o;
    o.argv = {qvtest::binPath("qvpeer"), "--kind", "3", "--name", "cm1", "--listen",
              cmAddr + ":" + std::to_string(cmPort), path};
    o.env = munge->env();
    o.env["QUORV_CONFIG"] = config;
    o.stdoutPath = tree->sub("late.out");
    qvtest::ChildProcess cm;
    // There is no wait for the listening line here: if the queue tries again too soon, that is
    // just one more failure and a later attempt gets through.
    ASSERT_TRUE(cm.start(o));
    ASSERT_EQ(q->waitIdle(20000), 1);
    EXPECT_EQ(r.reply, 8);
    ASSERT_TRUE(cm.wait());
    EXPECT_EQ(cm.exitCode(), 0) << cm.describe();
    {
        std::lock_guard<std::mutex> lk(r.mu);
        // The argument is the running number of failures, starting at 1 without gaps: entry 0
        // holds 1, entry 1 holds 2, however many attempts were needed.
        for (size_t i = 0; i < r.reinit_args.size(); i++)
            EXPECT_EQ(r.reinit_args[i], static_cast<int>(i) + 1);
    }
    q->rel_ref("test");
}

TEST_F(Framework, SenderToItselfDoesNotDeadlockOnTheControlToken)
{
    // The sender gives the token up while it waits for the reply, so the receiving
    // transaction in the same process can run.
    MachineStreamQueue* q = new MachineStreamQueue("toyd", port, 1);
    q->setReceiverKind(PEER_KIND_SCHEDD);
    QueueRecord r;
    int runs = g_seen.echo_runs;
    ASSERT_EQ(q->enQueue(new SendInt(30, 3, &r, 1), nullptr), 1);
    // A deadlock would show here, as the queue would not become idle in time. The reply 4 for the
    // value 3 and the one additional echo run show that sender and receiver both finished within
    // this process.
    ASSERT_EQ(q->waitIdle(20000), 1);
    EXPECT_EQ(r.reply, 4);
    EXPECT_EQ(g_seen.echo_runs, runs + 1);
    q->rel_ref("test");
}

}  // namespace
