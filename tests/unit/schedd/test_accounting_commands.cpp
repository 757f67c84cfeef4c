// The accounting commands inside the daemon: the switches change exactly their bit of the
// accounting flags (and only for an administrator) and never make a history file object; a
// startd's usage lands in the step's status for the machine, and the step's totals are
// recalculated once each time the update count reaches the step's threshold.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "accounting_commands.h"
#include "fair_share_hashtable.h"
#include "inbound_transactions.h"
#include "job_step.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qv_machine.h"
#include "qvapi/config_reader.h"
#include "qvapi/dispatch_usage.h"
#include "qvapi/net_file.h"
#include "history_file.h"
#include "qvapi/peer_identity.h"
#include "qvapi/status.h"
#include "qvapi/thread.h"
#include "qvapi/xdr_stream.h"
#include "schedd_step.h"
#include "stream.h"
#include "qvtest/fair_share_release.h"

namespace {

// The admin and startd callers built here share machine and uid and differ only in kind, so a
// refusal in the switch table is decided by the kind alone. Authentication is set for both, which
// keeps it from being the cause.
PeerIdentity identity(int kind, const char* machine, uid_t uid)
{
    PeerIdentity id;
    id.kind = kind;
    id.machine = machine;
    id.uid = uid;
    id.gid = 0;
    id.transport = PEER_TRANSPORT_TCP;
    id.authenticated = true;
    return id;
}

// Every test gets its own directory, configuration and daemon. The job and the machines exist only
// for tests that call insertStep, and for those the fixture holds one "test" reference each, which
// TearDown gives back.
class AccountingUnit : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qvacctXXXXXX";
        // mkdtemp replaces the X characters in place, so the template must be a writable array and
        // may be copied to dir_ only after the call.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        struct passwd* pw = getpwuid(getuid());
        ASSERT_NE(pw, nullptr);
        std::string file = dir_ + "/Quorv_config";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before load() reads it. The administrator is the user running the test, so a
        // client identity with getuid() passes the administrator check.
        std::ofstream(file) << "QUORV_ADMIN = " << pw->pw_name << "\n";
        ASSERT_TRUE(ConfigReader::process().load(file.c_str())) << ConfigReader::process().errorText();
        daemon_ = new QmDaemon(1);
        daemon_->host_name = "node1";
    }
    void TearDown() override
    {
        // A test that ends between set_origin and clear_origin would otherwise leave its caller on
        // this thread for the next test.
        Thread::self()->clear_origin();
        if (job_ != nullptr) {
            // The job leaves the daemon's trees with the tree lock held. The reference taken in
            // insertStep keeps job_ valid through the removal, so it is released last.
            daemon_->globalScheddTreeLock.p();
            daemon_->doDeleteJob(job_);
            daemon_->globalScheddTreeLock.v();
            job_->rel_ref("test");
        }
        for (QvMachine* m : machines_)
            m->rel_ref("test");
        // The table is reached through the daemon, so it has to be released before the daemon is
        // deleted.
        qvtest::releaseFairShareTable(daemon_->fairShareTable);
        delete daemon_;
        std::string cmd = "rm -rf " + dir_;
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << cmd;
    }

    // Job node1.3 with step node1.3.0 running on node2 and node3.
    void insertStep()
    {
        job_ = new QmJob;
        job_->get_ref("test");
        job_->number = 3;
        job_->queue_key = 3;
        job_->schedd_host = "node1";
        job_->id = "node1.3";
        QmStep* st = new QmStep;
        st->number = 0;
        st->state = 3;
        job_->addStep(st);
        // The id is made after the step has its number and belongs to the job, because tests look
        // the step up as node1.3.0, the job's id followed by step number 0.
        st->createId();
        for (const char* name : {"node2", "node3"}) {
            QvMachine* m = new QvMachine;
            m->name = name;
            m->get_ref("test");
            // The order is relied on: machines_[0] is node2 and machines_[1] is node3 when the
            // threshold test asks for their statuses.
            machines_.push_back(m);
            st->addMachine(m, 3);
        }
        ASSERT_EQ(daemon_->insertJob(job_, 0), 0);
    }

    // Runs command T on a socket pair with body (one element, or none) as caller; the reply
    // int, or nothing when none came.
    template <class T>
    bool run(Element* body, const PeerIdentity& caller, int* reply)
    {
        // Client and server share one thread. This works because the whole request is small enough
        // to wait in the socket buffer before the command runs, and the reply waits there in the
        // same way until the client reads it.
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
            return false;
        QvStream server(new FileDesc(sv[0]));
        QvStream client(new FileDesc(sv[1]));
        server.timeout_interval(2);
        client.timeout_interval(2);
        client.encode();
        // Without a body the record is still ended, so the command meets an empty record rather
        // than a closed connection.
        if (body != nullptr)
            client.route(body);
        client.endofrecord(1);
        // The command learns who is calling from the thread's origin, not from the socket, so this
        // must be set before do_command().
        Thread::self()->set_origin(nullptr, nullptr, &caller);
        T t(&server, nullptr);
        t.do_command();
        Thread::self()->clear_origin();
        // With the server's end closed, a client that was sent no reply meets end of file at once
        // instead of waiting out its two seconds. A reply already written can still be read.
        server.close_descriptor();
        client.decode();
        return xdr_int(client.xdr(), reply) != 0;
    }

    std::string dir_;
    QmDaemon* daemon_ = nullptr;
    QmJob* job_ = nullptr;
    std::vector<QvMachine*> machines_;
};

TEST_F(AccountingUnit, SwitchesChangeOnlyTheirBitAndOnlyForAnAdministrator)
{
    const PeerIdentity admin = identity(PEER_KIND_CLIENT, "node1", getuid());
    const PeerIdentity startd = identity(PEER_KIND_STARTD, "node1", getuid());
    // Command 113 owns bit 0x1 and command 145 owns bit 0x8. From 0x9, switching 113 off leaves
    // 0x8 and switching 145 off leaves 0x1. Any nonzero integer switches on, as the 5 and -1 rows
    // show. A string is answered with 1 but changes nothing, a missing element gets no reply, and
    // a caller who is no administrator gets -3.
    struct Case {
        const char* what;
        bool reservation;   // 145, else 113
        Element* body;
        const PeerIdentity* caller;
        int flagsBefore;
        int reply;          // -99: none
        int flagsAfter;
    } cases[] = {
        {"113 off", false, Element::allocate_int(0), &admin, 0x9, 1, 0x8},
        {"113 on", false, Element::allocate_int(5), &admin, 0x8, 1, 0x9},
        {"113 string", false, Element::allocate_string("0"), &admin, 0x9, 1, 0x9},
        {"113 no element", false, nullptr, &admin, 0x9, -99, 0x9},
        {"113 not an administrator", false, Element::allocate_int(0), &startd, 0x9, -3, 0x9},
        {"145 off", true, Element::allocate_int(0), &admin, 0x9, 1, 0x1},
        {"145 on", true, Element::allocate_int(-1), &admin, 0x1, 1, 0x9},
        {"145 string", true, Element::allocate_string("1"), &admin, 0x1, 1, 0x1},
        {"145 not an administrator", true, Element::allocate_int(1), &startd, 0x1, -3, 0x1},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        daemon_->accounting_flags = c.flagsBefore;
        int reply = -99;
        bool got = c.reservation ? run<ControlReservationAccountingCommand>(c.body, *c.caller, &reply)
                                 : run<ControlAccountingCommand>(c.body, *c.caller, &reply);
        // Whether a reply came is checked before its value, so the row expecting none also fails
        // if the command answers anyway.
        EXPECT_EQ(got, c.reply != -99);
        if (got)
            EXPECT_EQ(reply, c.reply);
        EXPECT_EQ(daemon_->accounting_flags, c.flagsAfter);
        EXPECT_EQ(daemon_->jobHistoryFile, nullptr);
        EXPECT_EQ(daemon_->reservationHistoryFile, nullptr);
        // The elements were allocated while the table was built and belong to the test, so each
        // row gives up its own after its last use.
        Element::discard(c.body);
    }
}

// A startd's status with usage, as it travels to the schedd, arrives in the record attached to
// the receiving status.
TEST_F(AccountingUnit, StatusCarriesItsDispatchUsage)
{
    Status sent;
    sent.state = 3;
    sent.dispatchUsage(new DispatchUsage());
    // The two times differ so that exchanging the fields on the way would be noticed.
    sent.dispatchUsage()->step_stime_usec = 1500;
    sent.dispatchUsage()->step_utime_usec = 2500;
    QvMemoryStream out;
    out.encode();
    out.route_flag = 0x42000000u;
    Element* e = &sent;
    ASSERT_TRUE(out.route(e));
    ASSERT_TRUE(out.endofrecord(1));
    QvMemoryStream in(out.data(), out.size());
    in.decode();
    Status got;
    got.get_ref("test");
    // The record is attached before decoding. The pointer comparison below then shows that
    // decoding filled this record in place and did not put a new one in the status.
    DispatchUsage* target = new DispatchUsage();
    got.dispatchUsage(target);
    Element* into = &got;
    ASSERT_TRUE(Element::route_decode(in, into));
    EXPECT_EQ(got.dispatchUsage(), target);
    EXPECT_EQ(target->step_stime_usec, 1500);
    EXPECT_EQ(target->step_utime_usec, 2500);
}

TEST_F(AccountingUnit, ThresholdRecalculatesOnceAndRestartsTheCount)
{
    insertStep();
    // findStep returns the step with a reference held under the given label; rel_stepRef at the
    // end of the test gives it back.
    ScheddStep* ss = daemon_->findStep(string("node1.3.0"), "test");
    ASSERT_NE(ss, nullptr);
    Step* step = ss->step;
    step->recalc_threshold = 3;
    Status* node2 = step->machineStatus(machines_[0]);
    Status* node3 = step->machineStatus(machines_[1]);
    ASSERT_NE(node2, nullptr);
    ASSERT_NE(node3, nullptr);
    DispatchUsage u;
    // The total adds the latest value of each machine, not every update. The third update replaces
    // node2's 100 by 300 and reaches the threshold of 3, so the total becomes 300 + 20 = 320 and
    // the count returns to 0. Node3's 40 and 50 then leave the total at 320 until the sixth
    // update, which gives 1 + 50 = 51.
    struct Update {
        Status* where;
        long long utime;
        int counter;        // after the update
        int recalculations;
        long long total;    // the step's user time total after the update
    } updates[] = {
        {node2, 100, 1, 0, 0}, {node3, 20, 2, 0, 0}, {node2, 300, 0, 1, 320}, {node3, 40, 1, 1, 320},
        {node3, 50, 2, 1, 320}, {node2, 1, 0, 2, 51},
    };
    for (const Update& up : updates) {
        SCOPED_TRACE(up.utime);
        u.step_utime_usec = up.utime;
        // The same record u is passed every time with a new value. The expected totals come out
        // only if each machine's status keeps its own values: node3's 20 must survive u being set
        // to 300.
        qm_store_machine_usage(ss, up.where, &u);
        ASSERT_NE(up.where->dispatchUsage(), nullptr);
        EXPECT_EQ(up.where->dispatchUsage()->step_utime_usec, up.utime);
        EXPECT_EQ(ss->usageUpdates, up.counter);
        EXPECT_EQ(step->usage_recalculations, up.recalculations);
        EXPECT_EQ(step->usage_total_utime_usec, up.total);
    }
    ss->rel_stepRef("test");
}

// A collector that takes the file and never acknowledges it holds the history file's lock
// (and every append) only as long as the acknowledgement's time-out, not the connection's.
TEST_F(AccountingUnit, UnacknowledgedTransferEndsAtTheAcknowledgementTimeOut)
{
    std::string path = dir_ + "/history";
    std::ofstream(path) << std::string(5000, 'r');
    daemon_->accounting_flags = 1;
    string p(path.c_str());
    daemon_->jobHistoryFile = new JobHistoryFile(p);
    const int savedBound = qm_history_ack_seconds;
    // The bound is a global shared with other tests, hence the saved value that is put back at the
    // end. One second keeps the test short and far below the connection's 300.
    qm_history_ack_seconds = 1;
    QvMachine* collector = new QvMachine;
    collector->name = "node1";
    collector->get_ref("test");
    collector->setSenderVersion(194);

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    QvStream server(new FileDesc(sv[0]));
    QvStream client(new FileDesc(sv[1]));
    server.timeout_interval(300);   // the connection's own time-out
    server.set_peer_version(194);
    client.timeout_interval(10);
    client.encode();
    // The request is one integer in a record of its own, written before the command starts so that
    // the command finds it waiting.
    int flag = 0;
    ASSERT_TRUE(xdr_int(client.xdr(), &flag));
    ASSERT_TRUE(client.endofrecord(1));
    int reply = 0;
    long long got = -1;
    // The collector needs its own thread because do_command() blocks this one while it sends the
    // file and waits for the acknowledgement. Both reply and got are written there and may be read
    // only after join().
    std::thread taker([&] {
        client.decode();
        if (xdr_int(client.xdr(), &reply))
            got = NetFile::receive_file(client, (dir_ + "/received").c_str());
        // ... and no acknowledgement.
    });
    const PeerIdentity admin = identity(PEER_KIND_CLIENT, "node1", getuid());
    Thread::self()->set_origin(nullptr, nullptr, &admin);
    auto begin = std::chrono::steady_clock::now();
    {
        GetHistoryInboundTransaction t(&server, collector);
        t.do_command();
    }
    auto waited = std::chrono::steady_clock::now() - begin;
    Thread::self()->clear_origin();
    taker.join();
    EXPECT_EQ(reply, 1);
    EXPECT_EQ(got, 5000);
    // The client's end stays open until the test returns, so no end of file can cut the wait
    // short. The limit of 30 seconds leaves room for a slow machine yet fails if the 300 second
    // time-out were the one in force.
    EXPECT_LT(waited, std::chrono::seconds(30));
    // The lock is free again and the file is as it was.
    EXPECT_EQ(daemon_->jobHistoryFile->init(), 1);
    // This closes what the successful init() began, before the file is read back to compare its
    // size with the original 5000 bytes.
    daemon_->jobHistoryFile->complete(0);
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.size(), 5000u);
    qm_history_ack_seconds = savedBound;
    qm_delete_history_files(daemon_);
    collector->rel_ref("test");
}

}  // namespace
