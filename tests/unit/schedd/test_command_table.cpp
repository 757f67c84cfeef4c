// The schedd's command table: every served code reaches its class under its protocol name,
// nothing else is registered, the classes with two codes tell them apart by the route flag,
// and a class whose work is not built refuses plainly.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "command_driver.h"
#include "copy_output_files.h"
#include "fair_share_hashtable.h"
#include "inbound_transactions.h"
#include "job_move_transactions.h"
#include "qm_daemon.h"
#include "stream.h"
#include "qvtest/schedd_daemon_test.h"

namespace {

// Checks which handler class each command code leads to, and what the handlers leave behind.
// kTable is the expected list: each row holds the address of a CommandDriver instantiation, so
// comparing it with the run pointer in the daemon's table identifies the class. The fixture fills
// that table once for the suite. Its tests either look entries up by code, or put a code on an
// Arrival's stream, run or filter a transaction there, and read the outcome from qm_last_served()
// and the route flag. The last two tests build a daemon of their own and do not use the table.
struct Row {
    int code;
    const char* name;
    CommandRunFn run;
};

// The address of CommandDriver<cls>::run stands for the class. Rows with the same class, such as 3
// and 110, hold equal pointers, and the test of the shared classes relies on that.
#define ROW(code, name, cls) {code, name, &CommandDriver<cls>::run}

// The served codes as the protocol lists them.
const Row kTable[] = {
    ROW(2, "MachineFailure", MachineFailureInboundTransaction),
    ROW(3, "JobStart", JobStartInboundTransaction),
    ROW(4, "JobFlags", JobFlagsInboundTransaction),
    ROW(5, "JobPrio", JobPrioInboundTransaction),
    ROW(6, "JobRemove", JobRemoveInboundTransaction),
    ROW(25, "SendAllJobs", SendAllJobsInboundTransaction),
    ROW(30, "GetJobid", GetJobidInboundTransaction),
    ROW(31, "Query", QueryInboundTransaction),
    ROW(34, "JobArrived", JobArrivedInboundTransaction),
    ROW(35, "JobModify", JobModifyInboundTransaction),
    ROW(45, "DrainSchedd", DrainInboundTransaction),
    ROW(46, "ResumeSchedd", ResumeInboundTransaction),
    ROW(47, "FlushSchedd", FlushInboundTransaction),
    ROW(49, "GetHistory", GetHistoryInboundTransaction),
    ROW(58, "CopyOutputFilesCmd", CopyOutputFilesInboundTx),
    ROW(59, "SendExecutable", SendExecutableInboundTransaction),
    ROW(60, "AcctUpdate", AcctUpdateInboundTransaction),
    ROW(63, "JobStatus", StatusUpdateInboundTransaction),
    ROW(65, "JobNotRun", JobNotrunInboundTransaction),
    ROW(67, "CM_Notify", CMnotifyInboundTransaction),
    ROW(71, "Purge", ControlInboundTransaction),
    ROW(72, "JobCheck", JobCheckInboundTransaction),
    ROW(81, "SendCredentials", SendCredentialsInboundTransaction),
    ROW(82, "DaemonInfo", DaemonInfoInboundTransaction),
    ROW(88, "SendJobStep", SendJobStepInboundTransaction),
    ROW(89, "CompleteJob", CompleteJobInboundTransaction),
    ROW(93, "CkptUpdate", ScheddCkptUpdateInboundTransaction),
    ROW(94, "CkptOrder", ScheddCkptOrderInboundTransaction),
    ROW(95, "JobPreempt", JobPreemptInboundTransaction),
    ROW(96, "JobResume", JobResumeInboundTransaction),
    ROW(102, "HierarchicalFailureCmd", HierarchicalFailureIn),
    ROW(108, "SendJobMapCmd", SendJobMapInboundTransaction),
    ROW(109, "LocalResourcesTx", LocalResourcesInboundTransaction),
    ROW(110, "ScaleAcrossDispatch", JobStartInboundTransaction),
    ROW(113, "ControlAccounting", ControlAccountingCommand),
    ROW(116, "RefetchJobsTx", RefetchJobsInboundTx),
    ROW(118, "EnableNegotiatorQueue", EnableNegotiatorQueueInboundTransaction),
    ROW(123, "MakeReservationCmd", MakeReservationInboundTransaction),
    ROW(124, "ChangeReservationCmd", ChangeReservationInboundTransaction),
    ROW(125, "RemoveReservationCmd", RemoveReservationInboundTransaction),
    ROW(126, "JobBindCmd", JobBindInboundTransaction),
    ROW(131, "SendAllReservationsCmd", SendAllReservationsInboundTransaction),
    ROW(133, "JobTerminate", JobTerminateInboundTransaction),
    ROW(135, "RemoteCmd", RemoteCmdInboundTransaction),
    ROW(136, "RemoteReturnCmd", RemoteReturnInboundTransaction),
    ROW(137, "RemoteJobCmd", RemoteJobInboundTransaction),
    ROW(138, "ForwardRemoteJobCmd", ForwardRemoteJobInboundTransaction),
    ROW(139, "RemoteMailCmd", RemoteMailInboundTransaction),
    ROW(141, "QueryMClusterCmd", QueryMClusterCmdInboundTransaction),
    ROW(142, "ScheddRemoteCmd", ScheddRemoteCmdInboundTransaction),
    ROW(143, "MoveJobCmd", MoveJobInboundTransaction),
    ROW(144, "RemoveMovedJobCmd", RemoveMovedJobInboundTransaction),
    ROW(145, "ControlReservationAccounting", ControlReservationAccountingCommand),
    ROW(146, "RemoteCkptUpdate", ScheddRemoteCkptUpdateInboundTransaction),
    ROW(148, "RemoveDuplicateRemoteJobCmd", RemoveDuplicateRemoteJobInboundTransaction),
    ROW(149, "ForwardMailCmd", ForwardMailInboundTransaction),
    ROW(152, "ClearJobQueueKeyCmd", ClearJobQueueKeyInboundTransaction),
    ROW(155, "FairShareOrderCmd", FairShareOrderInboundTransaction),
    ROW(156, "MoveSpoolJobsCmd", MoveSpoolJobsInboundTransaction),
    ROW(158, "HierarchicalStatusCmd", HierarchicalStatusUpdateInboundTransaction),
    ROW(160, "HierarchicalAcctCmd", HierarchicalAcctUpdateInboundTransaction),
    ROW(164, "MpichReadyCmd", MpichReadyInboundTransaction),
    ROW(166, "MpichTerminateStepCmd", MpichTerminateStepInboundTransaction),
    ROW(173, "DistributeJobCmd", DistributeJobInboundTransaction),
    ROW(181, "RemoteSendAllJobs", SendAllJobsInboundTransaction),
    ROW(182, "RemoteEnableNegotiatorQueue", EnableNegotiatorQueueInboundTransaction),
    ROW(187, "ClusterFailure", ClusterFailureInboundTransaction),
};

class CommandTable : public qvtest::ScheddDaemonTest {
protected:
    // gtest finds this function through the derived class, where it hides the base's version, so
    // the base set-up has to be called explicitly.
    static void SetUpTestSuite()
    {
        ScheddDaemonTest::SetUpTestSuite();
        // Must follow the base set-up because it uses daemon_. All tests of the suite share this
        // daemon, so whatever one test changes in it is still there for the next.
        daemon_->initialize(0, nullptr);
    }
};

// Compares in both directions: each row of kTable must be found under its code with its name and
// driver, and each code without a row must have a null run pointer. A command added on one side
// only fails in one of the two loops.
TEST_F(CommandTable, EveryServedCodeReachesItsClassUnderItsName)
{
    // Adding a served code means adding a row and raising this count; the number of distinct
    // classes in the next test may have to change with it.
    ASSERT_EQ(sizeof kTable / sizeof kTable[0], 67u);
    ASSERT_NE(daemon_->command_table, nullptr);
    std::set<int> served;
    for (const Row& r : kTable) {
        SCOPED_TRACE(r.code);
        // insert().second is false when the code is already in the set, so a row pasted with an
        // old code is caught even if the total is right.
        EXPECT_TRUE(served.insert(r.code).second) << "listed twice";
        // The code is the index itself, so a row's code must be below QV_COMMAND_TABLE_SIZE.
        const CommandTableEntry& e = daemon_->command_table[r.code];
        EXPECT_STREQ(e.name.data(), r.name);
        EXPECT_EQ(e.run, r.run);
    }
    // Everything else stays as the framework left it, among them the codes the schedd only
    // sends (JobArrived to the central manager, ResetCM, ScheddShutdown, SendQvMachine).
    for (int code = 0; code < QV_COMMAND_TABLE_SIZE; code++) {
        if (served.count(code) != 0)
            continue;
        EXPECT_EQ(daemon_->command_table[code].run, nullptr) << code;
    }
    // The loop above skips whatever kTable lists. Naming these codes again makes the test fail
    // even if one of them is given both a row and a handler.
    for (int code : {7, 19, 22, 24, 66})
        EXPECT_EQ(daemon_->command_table[code].run, nullptr) << code;
}

TEST_F(CommandTable, TheThreeSharedClassesServeTwoCodes)
{
    struct Pair {
        int a, b;
    } pairs[] = {{3, 110}, {25, 181}, {118, 182}};
    for (const Pair& p : pairs) {
        EXPECT_EQ(daemon_->command_table[p.a].run, daemon_->command_table[p.b].run) << p.a;
        // The driver is the same for both codes, so the name is what tells the two entries apart
        // in the table.
        EXPECT_STRNE(daemon_->command_table[p.a].name.data(),
                     daemon_->command_table[p.b].name.data());
    }
    // Every other class has one code.
    std::set<CommandRunFn> runs;
    for (const Row& r : kTable)
        runs.insert(r.run);
    // 67 rows less the second code of the three pairs leaves 64 different drivers. A further class
    // with two codes would lower the number and must also be added to the pairs above.
    EXPECT_EQ(runs.size(), 64u);
}

// A command as the dispatcher hands it over: the code in the low 24 bits of the flag.
struct Arrival {
    QvStream stream;
    // The top byte starts at zero, so a value such as 0x32 found there afterwards was put in by
    // the handler.
    explicit Arrival(int code) { stream.setRouteFlag(static_cast<unsigned int>(code)); }
};

TEST_F(CommandTable, JobStartKeepsTheArrivalCodeInItsFlag)
{
    for (int code : {3, 110}) {
        Arrival a(code);
        JobStartInboundTransaction t(&a.stream, nullptr);
        t.do_command();
        // The record describes the latest command served, so it is read before the next turn of
        // the loop serves another.
        ScheddServedRecord r = qm_last_served();
        EXPECT_STREQ(r.class_name, "JobStartInboundTransaction");
        EXPECT_EQ(r.code, code);
        // The top byte becomes 0x32 while the code stays in place: 3 gives 0x32000003 and 110
        // gives 0x3200006e.
        EXPECT_EQ(a.stream.routeFlag(), 0x32000000u + static_cast<unsigned int>(code));
        EXPECT_EQ(t.getStatus(), 0) << "no step id on the stream: no reply, a failure";
    }
}

TEST_F(CommandTable, SharedClassesSeeTheirArrivalCode)
{
    for (int code : {25, 181}) {
        Arrival a(code);
        SendAllJobsInboundTransaction t(&a.stream, nullptr);
        t.do_command();
        EXPECT_EQ(qm_last_served().code, code);
        // Only the low 24 bits are compared, which leaves the handler free to set the top byte.
        EXPECT_EQ(a.stream.routeFlag() & 0x00FFFFFFu, static_cast<unsigned int>(code));
    }
    for (int code : {118, 182}) {
        Arrival a(code);
        EnableNegotiatorQueueInboundTransaction t(&a.stream, nullptr);
        t.do_command();
        EXPECT_STREQ(qm_last_served().class_name, "EnableNegotiatorQueueInboundTransaction");
        EXPECT_EQ(qm_last_served().code, code);
    }
}

TEST_F(CommandTable, FlagsSetByTheHandlers)
{
    {
        Arrival a(88);
        SendJobStepInboundTransaction t(&a.stream, nullptr);
        t.do_command();
        // 0x58 is 88, the arrival code, under a top byte of 0x25.
        EXPECT_EQ(a.stream.routeFlag(), 0x25000058u);
    }
    {
        Arrival a(109);
        LocalResourcesInboundTransaction t(&a.stream, nullptr);
        t.do_command();
        // 0x6d is 109, under the same top byte 0x32 that JobStart sets.
        EXPECT_EQ(a.stream.routeFlag(), 0x3200006du);
    }
}

// Central-manager commands are refused from a peer that is not the central manager;
// RemoteSendAllJobs (181) is refused too, since no remote cluster can be configured.
TEST_F(CommandTable, CentralManagerFilter)
{
    for (int code : {25, 181}) {
        Arrival a(code);
        SendAllJobsInboundTransaction t(&a.stream, nullptr);
        // A nonzero result means refused. The filter is called on its own, without do_command, so
        // no command is served here.
        EXPECT_NE(t.commandFilter(), 0) << code;
    }
    // One arrival is enough for the three transactions below because only their filters run.
    Arrival a(2);
    MachineFailureInboundTransaction mf(&a.stream, nullptr);
    EXPECT_NE(mf.commandFilter(), 0);
    JobStartInboundTransaction js(&a.stream, nullptr);
    EXPECT_NE(js.commandFilter(), 0);
    StatusUpdateInboundTransaction su(&a.stream, nullptr);
    // The counterpart to the refusals: the same stream is accepted by this class, so it is the
    // class's filter that decides.
    EXPECT_EQ(su.commandFilter(), 0);
}

// Running a command that is not built through the table: counted as failed, refused, and
// the driver reports the connection as ended.
TEST_F(CommandTable, UnbuiltCommandFailsThroughTheDriver)
{
    Arrival a(164);
    // Called through the table's function pointer, so the driver constructs the transaction
    // itself, unlike the tests above that build one by hand.
    EXPECT_EQ(daemon_->command_table[164].run(a.stream, nullptr, nullptr), 0);
    EXPECT_STREQ(qm_last_served().class_name, "MpichReadyInboundTransaction");
    EXPECT_EQ(qm_last_served().code, 164);
}

TEST_F(CommandTable, SwitchTableIndexCountsFromZero)
{
    // The checks are relative to this first value because the daemon is shared by the suite: if it
    // is 4, the next two calls must give 5 and 6.
    int first = daemon_->switchTableIndex();
    EXPECT_EQ(daemon_->switchTableIndex(), first + 1);
    EXPECT_EQ(daemon_->switchTableIndex(), first + 2);
}

TEST(ScheddDaemon, ConstructionDefaults)
{
    QmDaemon d(1);
    // The constructor registers the object as the process-wide daemon, without a call to
    // initialize.
    EXPECT_EQ(QmDaemon::theQmDaemon, &d);
    ASSERT_NE(d.fairShareTable, nullptr);
    EXPECT_STREQ(d.fairShareTable->name.data(), "globalScheddFairShareHashtable");
    EXPECT_EQ(d.jobQueueTimer.threshold, 75);
    EXPECT_EQ(d.exitStatus, 0);
    EXPECT_EQ(d.runState, 0);
    EXPECT_EQ(d.jobQueue, nullptr);
    EXPECT_EQ(d.reservationQueue, nullptr);
    EXPECT_EQ(d.fairShareQueue, nullptr);
    EXPECT_NE(d.cmQueue, nullptr);
    EXPECT_EQ(d.statusListener.state, 1);
    EXPECT_EQ(d.statusListener.socket, nullptr);
    EXPECT_STREQ(d.myName(), "Quorv_schedd");
    EXPECT_STREQ(d.myDebugName(), "schedd_debug");
    EXPECT_EQ(d.netprocessDgramPort(), 0);
    // No configuration read in this process: the default ports.
    EXPECT_EQ(d.netprocessStreamPort(), 9605);
    EXPECT_EQ(d.statusPort(), 9606);
    EXPECT_NE(RemoteJobInboundTransaction::InboundRemoteJobList::lock, nullptr);
    // The lock already exists at this point, and init still reports 1.
    EXPECT_EQ(RemoteJobInboundTransaction::InboundRemoteJobList::init(), 1);
    qvtest::releaseFairShareTable(d.fairShareTable);
}

// Without a central manager a job update is not queued: 0 and the 2539-436 message.
TEST(ScheddDaemon, JobUpdateWithoutCentralManager)
{
    QmDaemon d(1);
    // A precondition, hence ASSERT: with a central manager present, the zeros below would not
    // describe this case.
    ASSERT_EQ(d.current_cm, nullptr);
    // A minimal concrete transaction. Its do_command is empty because the update is expected to be
    // turned away before it is sent.
    class Probe : public OutboundTransAction {
    public:
        Probe() : OutboundTransAction(171, 1) {}
        void do_command() override {}
    };
    EXPECT_EQ(d.queueJobUpdateToNegotiator(new Probe()), 0);
    // A null transaction gives the same 0 as a real one.
    EXPECT_EQ(d.queueJobUpdateToNegotiator(nullptr), 0);
    qvtest::releaseFairShareTable(d.fairShareTable);
}

}  // namespace
