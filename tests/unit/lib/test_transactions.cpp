// Transactions: route flags, reference counting, the inbound driver, the central-manager
// filter, the end-of-transmission command, the central-manager queue's construction and the
// local queue.
#include <gtest/gtest.h>
#include <rpc/xdr.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>

#include "command_driver.h"
#include "machine_queue.h"
#include "net_process.h"
#include "qv_machine.h"
#include "qvapi/base/printer.h"
#include "qvapi/base/printer_obj.h"
#include "qvapi/net_framework.h"
#include "qvapi/socket.h"
#include "qvapi/thread.h"
#include "qvtest/capture_printer.h"
#include "stream.h"
#include "transaction.h"

namespace {

using Capture = qvtest::CapturePrinter;

// Sends the traces of a test into memory. The sink is handed to the default printer, and TearDown
// takes that printer away again.
class Traced : public ::testing::Test {
protected:
    void SetUp() override
    {
        sink = new Capture;
        Printer::setDefPrinter(new Printer(sink, D_ALWAYS | D_LOCKING | D_DAEMON | D_STREAM));
    }
    void TearDown() override { Printer::setDefPrinter(nullptr); }
    std::string out()
    {
        // Strips the time prefix, so that "05/17 09:30:00 text" becomes "text". The group puts
        // back the line break that the match consumed; without it, lines would run together.
        return std::regex_replace(sink->text(), std::regex("(^|\n)[0-9]{2}/[0-9]{2} [0-9:]{8} "), "$1");
    }
    // The search resumes one character after the last hit, so overlapping matches count
    // separately: "aa" occurs twice in "aaa".
    static int count(const std::string& text, const std::string& what)
    {
        int n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
            n++;
        return n;
    }
    Capture* sink = nullptr;
};

// ---- route flags ----

class Probe : public OutboundTransAction {
public:
    // The kinds are members set after the base constructor has run, so a test can choose
    // combinations that no real command uses.
    Probe(int code, int sender, int receiver) : OutboundTransAction(code, 1)
    {
        sender_kind = sender;
        receiver_kind = receiver;
    }
    void do_command() override {}
};

// The flag holds the sender kind in the top four bits, the receiver kind in the next four and the
// code in the low 24. Code 25 is 0x19, so kinds 2 and 3 give 0x23000019. Sender 18 is 0x12 and
// keeps only the 2; without the masks, an oversized value would spill into its neighbour's bits.
TEST(RouteFlag, OutboundKindsAndCodeAreMaskedIntoTheirBits)
{
    struct Row {
        int code, sender, receiver;
        unsigned int flag;
    } rows[] = {
        {25, 2, 3, 0x23000019u},
        {25, 18, 3, 0x23000019u},          // only the low four bits of the sender survive
        {0x01000019, 2, 3, 0x23000019u},   // the code keeps its low 24 bits
        {88, 5, 4, 0x54000058u},
        {109, 3, 2, 0x3200006du},
        {0, 2, 7, 0x27000000u},
        {19, 2, 0x13, 0x23000013u},        // the receiver kind is masked
    };
    for (const Row& r : rows) {
        Probe p(r.code, r.sender, r.receiver);
        EXPECT_EQ(p.routeFlag(), r.flag) << "code " << r.code << " kinds " << r.sender << "/"
                                         << r.receiver;
    }
}

TEST(RouteFlag, InboundAnswersWhatTheStreamHolds)
{
    QvStream s;
    s.setRouteFlag(0x25000058u);
    struct In : public InboundTransAction {
        In(QvStream* st, Machine* m) : InboundTransAction(st, m) {}
        void do_command() override {}
    } t(&s, nullptr);
    EXPECT_EQ(t.routeFlag(), 0x25000058u);
    EXPECT_EQ(t.arrivalCode(), 0x58);
    // Changed after the transaction was built, to show that the answer is taken from the stream at
    // the time of the call. A flag without kinds, such as 181, is its own code.
    s.setRouteFlag(181);
    EXPECT_EQ(t.arrivalCode(), 181);
}

// ---- reference counting ----

std::atomic<int> g_destroyed{0};

class Counted : public OutboundTransAction {
public:
    Counted() : OutboundTransAction(7, 1) {}
    // The count is global because the object cannot be asked once it is gone.
    ~Counted() override { g_destroyed++; }
    void do_command() override {}
};

// A transaction starts with no references, so the creator has to take one before releasing any.
// get_ref and rel_ref return the new count: 1, 2, then 1 and 0, and the step to 0 deletes the
// object. From then on only the returned value may be used, not the pointer.
TEST(RefCount, ReleaseToZeroDeletesAndBelowZeroAborts)
{
    g_destroyed = 0;
    Counted* t = new Counted;
    EXPECT_EQ(t->display_ref(), 0);
    EXPECT_EQ(t->status, 1);
    EXPECT_EQ(t->get_ref(nullptr), 1);
    EXPECT_EQ(t->get_ref("second holder"), 2);
    EXPECT_EQ(t->rel_ref(nullptr), 1);
    EXPECT_EQ(g_destroyed.load(), 0);
    EXPECT_EQ(t->rel_ref(nullptr), 0);
    EXPECT_EQ(g_destroyed.load(), 1);
}

TEST(RefCountDeathTest, ReleaseBelowZeroAborts)
{
    // Starts the child by running the test program again instead of only forking, which matters
    // once other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Counted* t = new Counted;
            t->rel_ref(nullptr);
        },
        "");
}

// ---- the inbound driver ----

struct Record {
    int runs = 0;
    int attempts = 0;
    unsigned int flag_seen = 0;
    int held_control = 0;
    int origin_was_me = 0;
};
// The driver creates and releases the handler itself, so the test never sees the instance.
// Handlers leave their findings here, and Driver::SetUp resets them for the next test.
Record g_rec;

class Handler : public InboundTransAction {
public:
    Handler(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        g_rec.runs++;
        g_rec.flag_seen = routeFlag();
        // Recorded inside the command, because the driver has given the control token up again by
        // the time run returns.
        g_rec.held_control = Thread::holdsControl();
        g_rec.origin_was_me = Thread::self()->transaction == this;
    }
};

class Failing : public InboundTransAction {
public:
    Failing(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        g_rec.runs++;
        // Status is how a command reports failure: the driver turns 0 into a failure count and a
        // result of 0.
        status = 0;
    }
};

class ThreeAttempts : public InboundTransAction {
public:
    ThreeAttempts(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        // Asks for another attempt after the first and second run; the third makes no request, and
        // that ends the loop with attempts at 3.
        if (++g_rec.attempts < 3)
            attemptAgain();
    }
};

class Dropper : public InboundTransAction {
public:
    Dropper(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    // Leaves status alone, so that the result 0 in the test can only come from the missing
    // descriptor.
    void do_command() override { stream->close_descriptor(); }
};

class CmOnly : public InboundCmTransAction {
public:
    CmOnly(QvStream* s, Machine* m) : InboundCmTransAction(s, m) {}
    void do_command() override { g_rec.runs++; }
};

class TestProcess : public QvNetProcess {
public:
    TestProcess() : QvNetProcess(1) {}
    const char* myName() override { return "test_transactions"; }
};

// Gives the inbound driver one end of a socket pair as its stream and two registered machines as
// possible peers: cm, which carries the name of the active central manager, and startd, which does
// not.
class Driver : public Traced {
protected:
    void SetUp() override
    {
        Traced::SetUp();
        g_rec = Record();
        ASSERT_EQ(Socket::socket_pair(a, b), 0);
        stream = new QvStream(a, QV_SOCKET_UNIX);
        // A plain code without kinds, which Handler must read back as 6.
        stream->setRouteFlag(6);
        cm = QvMachine::allocate(*cmKey());
        startd = QvMachine::allocate(*startdKey());
        process.active_cm_name = "cm1";
    }
    void TearDown() override
    {
        // The end a is not deleted here because the stream has taken it over; b still belongs to
        // the fixture. The printer goes last, after the objects that may still trace.
        delete stream;
        delete b;
        Traced::TearDown();
    }
    Element* cmKey()
    {
        keys[0] = Element::allocate_string("cm1");
        return keys[0];
    }
    Element* startdKey()
    {
        keys[1] = Element::allocate_string("sd1");
        return keys[1];
    }
    // Releases the keys that the machines were looked up with. The null test covers a SetUp that
    // stopped before creating them.
    ~Driver() override
    {
        for (Element* e : keys)
            if (e != nullptr)
                e->deallocate();
    }
    int arrivals(Machine* m) { return qv_transaction_count(m, TRANS_COUNT_RECEIVED); }
    int failures(Machine* m) { return qv_transaction_count(m, TRANS_COUNT_FAILED); }

    TestProcess process;
    FileDesc* a = nullptr;
    FileDesc* b = nullptr;
    QvStream* stream = nullptr;
    QvMachine* cm = nullptr;
    QvMachine* startd = nullptr;
    Element* keys[2] = {nullptr, nullptr};
};

TEST_F(Driver, SuccessfulRunCountsOneArrivalAndTracesOneThenZero)
{
    // The counters belong to the machine and may already be above zero, so the tests compare
    // differences instead of fixed values.
    int before = arrivals(startd);
    int failed = failures(startd);
    EXPECT_EQ(CommandDriver<Handler>::run(*stream, startd, nullptr), 1);
    EXPECT_EQ(g_rec.runs, 1);
    EXPECT_EQ(g_rec.flag_seen, 6u);
    EXPECT_EQ(g_rec.held_control, 1);
    EXPECT_EQ(g_rec.origin_was_me, 1);
    EXPECT_EQ(Thread::holdsControl(), 0) << "the driver gives the control token up";
    EXPECT_EQ(arrivals(startd), before + 1);
    EXPECT_EQ(failures(startd), failed);
    std::string text = out();
    std::smatch m;
    // The captured group is the whole text before the message, and the decrement line must begin
    // with the same text. That ties both traces to the same driver function and handler type.
    ASSERT_TRUE(std::regex_search(text, m, std::regex("(.*CommandDriver<T>::run.*Handler.*): Transaction reference count incremented to 1\n")))
        << text;
    EXPECT_NE(text.find(m[1].str() + ": Transaction reference count decremented to 0\n"),
              std::string::npos)
        << text;
}

TEST_F(Driver, FailedRunCountsArrivalAndFailureAndAnswersZero)
{
    int before = arrivals(startd);
    int failed = failures(startd);
    EXPECT_EQ(CommandDriver<Failing>::run(*stream, startd, nullptr), 0);
    // A failed transaction counts in both columns: it arrived, and it failed.
    EXPECT_EQ(arrivals(startd), before + 1);
    EXPECT_EQ(failures(startd), failed + 1);
}

TEST_F(Driver, AttemptsRepeatUntilTheTransactionIsFinished)
{
    EXPECT_EQ(CommandDriver<ThreeAttempts>::run(*stream, startd, nullptr), 1);
    EXPECT_EQ(g_rec.attempts, 3);
    EXPECT_EQ(Thread::holdsControl(), 0);
}

TEST_F(Driver, LostDescriptorAnswersZeroEvenOnSuccess)
{
    EXPECT_EQ(CommandDriver<Dropper>::run(*stream, startd, nullptr), 0);
}

TEST_F(Driver, CentralManagerFilterRefusesOtherPeersAndLogsOnce)
{
    // The refusal is in every log, whatever its debug flags.
    Printer::defPrinter()->setMask(D_ALWAYS);
    int before = arrivals(startd);
    int failed = failures(startd);
    // A refusal is not a failure. The driver answers 1, the arrival is counted and the failure
    // count stays as it was; only do_command is left out, so runs remains 0.
    EXPECT_EQ(CommandDriver<CmOnly>::run(*stream, startd, nullptr), 1);
    EXPECT_EQ(g_rec.runs, 0);
    EXPECT_EQ(arrivals(startd), before + 1);
    EXPECT_EQ(failures(startd), failed);
    EXPECT_EQ(count(out(), ": Filter prevented transaction from executing.\n"), 1) << out();

    EXPECT_EQ(CommandDriver<CmOnly>::run(*stream, cm, nullptr), 1);
    EXPECT_EQ(g_rec.runs, 1);
    // The captured text keeps growing, so a count that is still 1 means the accepted run added no
    // refusal line.
    EXPECT_EQ(count(out(), "Filter prevented"), 1);
}

TEST_F(Driver, TransientMachineNamedLikeTheCentralManagerIsRefused)
{
    // Has the right name but is not the registered machine, so a filter that compared names alone
    // would let it through.
    Machine* fake = qv_net_transient_machine("cm1");
    EXPECT_EQ(CommandDriver<CmOnly>::run(*stream, fake, nullptr), 1);
    EXPECT_EQ(g_rec.runs, 0);
    process.active_cm_name = "";
    EXPECT_EQ(CommandDriver<CmOnly>::run(*stream, cm, nullptr), 1);
    EXPECT_EQ(g_rec.runs, 0) << "no central manager known: nobody passes";
}

TEST(Validate, ValidateFailureRestoresStatus)
{
    struct In : public InboundTransAction {
        In() : InboundTransAction(nullptr, nullptr) {}
        void do_command() override {}
    } t;
    // Starts from the failed state. validateFailure answers 1 and puts status back to 1, and the
    // default command filter answers 0.
    t.status = 0;
    EXPECT_EQ(t.validateFailure(), 1);
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.commandFilter(), 0);
}

// ---- end of transmission ----

TEST_F(Traced, EndOfTransmissionEndsTheRecordAndKeepsTheConnection)
{
    FileDesc* a = nullptr;
    FileDesc* b = nullptr;
    ASSERT_EQ(Socket::socket_pair(a, b), 0);
    QvStream writer(a, QV_SOCKET_UNIX);
    QvStream reader(b, QV_SOCKET_UNIX);
    EOTCmd* eot = new EOTCmd(1);
    eot->get_ref(nullptr);
    EXPECT_EQ(eot->command_code, 0);
    writer.encode();
    int v = 42;
    // Only placed in the stream's record buffer at this point; it is the end-of-transmission
    // command that closes the record and sends it.
    ASSERT_TRUE(xdr_int(writer.xdr(), &v));
    EXPECT_EQ(eot->executeCommand(&writer), 1);
    EXPECT_NE(writer.descriptor(), nullptr);
    EXPECT_NE(out().find("bool_t NetStream::endofrecord(bool_t), fd = " +
                         std::to_string(a->fd()) + ".\n"),
              std::string::npos)
        << out();
    reader.decode();
    // Moves to the start of the next record, which a record stream needs before its first value
    // can be decoded.
    reader.skiprecord();
    int got = 0;
    ASSERT_TRUE(xdr_int(reader.xdr(), &got));
    EXPECT_EQ(got, 42);
    EXPECT_EQ(Thread::holdsControl(), 0);
    // The writer is a local of this test, so the transaction lets go of it before it is released.
    eot->stream = nullptr;
    eot->rel_ref(nullptr);
}

// ---- the central-manager queue ----

TEST_F(Traced, NewCentralManagerQueue)
{
    // Without a host name the identity is made from the port alone, here "port 0". Unlike a
    // transaction, a queue starts with one reference, its creator's, and it holds one on its
    // end-of-transmission command.
    CMStreamQueue* q = new CMStreamQueue(nullptr, 0);
    EXPECT_EQ(std::string(q->identity().data()), "port 0");
    EXPECT_EQ(q->ref_count, 1);
    EXPECT_EQ(q->queue_kind, MACHINE_QUEUE_PORT);
    EXPECT_EQ(q->socket_type, 1);
    ASSERT_NE(q->eot, nullptr);
    EXPECT_EQ(q->eot->command_code, 0);
    EXPECT_EQ(q->eot->socket_type, 1);
    EXPECT_EQ(q->eot->display_ref(), 1);
    EXPECT_EQ(q->queued.count, 0);
    std::string text = out();
    // The traces name the base class constructor, because that is where both references are taken.
    EXPECT_NE(text.find("MachineQueue::MachineQueue(const char*, int, SocketType): Transaction "
                        "reference count incremented to 1\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("MachineQueue::MachineQueue(const char*, int, SocketType): Machine Queue "
                        "port 0 reference count incremented to 1\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(q->rel_ref("test"), 0);
}

// ---- the local queue ----

std::atomic<int> g_local_runs{0};
// Shared by LocalCmd and MovedCmd, and read by LocalCmd::reInit to decide when to stop, so a test
// has to set it to 0 first.
std::atomic<int> g_local_reinit{0};

class LocalCmd : public OutboundTransAction {
public:
    explicit LocalCmd(int fail_times) : OutboundTransAction(45, 0), fail_times_(fail_times) {}
    void do_command() override
    {
        g_local_runs++;
        // A local command must run without a stream; having one counts as a failure. With
        // fail_times_ at 2, the post-decrement fails the runs that see 2 and 1, and the run that
        // sees 0 succeeds. Nothing here sets status back to 1, so the retry relies on that being
        // done between runs.
        if (stream != nullptr || fail_times_-- > 0)
            status = 0;
    }
    _reinit_rc reInit(int) override
    {
        g_local_reinit++;
        // The counter is raised first, so calls 1 and 2 ask for a retry and call 3 gives up.
        return g_local_reinit < 3 ? REINIT_RETRY : REINIT_GIVE_UP;
    }

private:
    int fail_times_;
};

TEST(LocalQueue, RunsInTheProcessAndRetriesOnFailure)
{
    g_local_runs = 0;
    g_local_reinit = 0;
    LocalMachineQueue* q = new LocalMachineQueue;
    q->setBackoff(1, 4);
    EXPECT_EQ(q->enQueue(new LocalCmd(0), nullptr), 1);
    // An assertion, because the counters mean nothing while the queue is still working.
    ASSERT_EQ(q->waitIdle(10000), 1);
    EXPECT_EQ(g_local_runs.load(), 1);
    EXPECT_EQ(g_local_reinit.load(), 0);

    // Fails twice, retried after each, then runs.
    g_local_runs = 0;
    EXPECT_EQ(q->enQueue(new LocalCmd(2), nullptr), 1);
    ASSERT_EQ(q->waitIdle(10000), 1);
    // Two failures and one success make three runs, with one reInit after each failure and none
    // after the success.
    EXPECT_EQ(g_local_runs.load(), 3);
    EXPECT_EQ(g_local_reinit.load(), 2);

    // Always fails: given up when reInit answers 0.
    g_local_runs = 0;
    // The counter stands at 2 from the case above; without this reset the first failure would
    // already reach 3 and give up after a single run.
    g_local_reinit = 0;
    EXPECT_EQ(q->enQueue(new LocalCmd(100), nullptr), 1);
    ASSERT_EQ(q->waitIdle(10000), 1);
    EXPECT_EQ(g_local_reinit.load(), 3);
    EXPECT_EQ(g_local_runs.load(), 3);
    q->rel_ref("test");
}

// A transaction that reInit moved elsewhere (2) is dropped from the queue without being
// purged, destroyed or run again: its new holder's reference keeps it.
std::atomic<int> g_moved_purges{0};

class MovedCmd : public OutboundTransAction {
public:
    MovedCmd() : OutboundTransAction(45, 0) {}
    void do_command() override
    {
        g_local_runs++;
        status = 0;
    }
    _reinit_rc reInit(int) override
    {
        g_local_reinit++;
        // Taken before the queue drops its own reference; otherwise the count could reach 0 and
        // delete the transaction during the move.
        get_ref("the new holder");
        return REINIT_MOVED;
    }
    void purge() override
    {
        // Counts the call and then does the normal work, so a purge by mistake shows up in the
        // count without changing what the queue does.
        g_moved_purges++;
        OutboundTransAction::purge();
    }
};

TEST(LocalQueue, MovedTransactionIsNeitherDestroyedNorRunAgain)
{
    g_local_runs = 0;
    g_local_reinit = 0;
    g_moved_purges = 0;
    LocalMachineQueue* q = new LocalMachineQueue;
    q->setBackoff(1, 4);
    MovedCmd* t = new MovedCmd;
    // The test's own reference keeps t readable after the queue has finished with it.
    t->get_ref("test");
    EXPECT_EQ(q->enQueue(t, nullptr), 1);
    ASSERT_EQ(q->waitIdle(10000), 1);
    EXPECT_EQ(g_local_runs.load(), 1);
    EXPECT_EQ(g_local_reinit.load(), 1);
    EXPECT_EQ(g_moved_purges.load(), 0);
    EXPECT_EQ(q->queued.count, 0);
    EXPECT_EQ(t->display_ref(), 2);   // the test's and the new holder's
    t->rel_ref("the new holder");
    t->rel_ref("test");
    q->rel_ref("test");
}

}  // namespace
