// The schedd's inbound command table: which class serves which command code.
#include "command_driver.h"
#include "copy_output_files.h"
#include "inbound_transactions.h"
#include "job_move_transactions.h"
#include "qm_daemon.h"

// Fills the table that leads from the command code of an incoming request to the transaction class
// that serves it. Each entry pairs a code and a printable name with the run function of
// CommandDriver, instantiated for one class, so a new command needs a class derived from the
// inbound transaction base and one line here. The class argument decides what is run, and some
// classes serve two codes. The codes are shared with the programs and daemons that send them, so
// changing a number here alone cuts those senders off.
void QmDaemon::initialize(int argc, char** argv)
{
    // The base class gets the arguments and sets itself up before the schedd adds its own
    // commands.
    QvNetProcess::initialize(argc, argv);

    // The codes rise down the list and each appears once. Keeping that order makes a number that
    // is already taken easy to see. Codes such as 19, 22, 24 and 66 are absent because the schedd
    // sends those commands itself.
    registerCommand(2, "MachineFailure", CommandDriver<MachineFailureInboundTransaction>::run);
    registerCommand(3, "JobStart", CommandDriver<JobStartInboundTransaction>::run);
    registerCommand(4, "JobFlags", CommandDriver<JobFlagsInboundTransaction>::run);
    registerCommand(5, "JobPrio", CommandDriver<JobPrioInboundTransaction>::run);
    registerCommand(6, "JobRemove", CommandDriver<JobRemoveInboundTransaction>::run);
    registerCommand(25, "SendAllJobs", CommandDriver<SendAllJobsInboundTransaction>::run);
    // Comes before JobArrived in a submission: the number handed out is kept with the caller's
    // uid, and a job may only arrive under a number that was given to that same uid and is not
    // used or expired.
    registerCommand(30, "GetJobid", CommandDriver<GetJobidInboundTransaction>::run);
    registerCommand(31, "Query", CommandDriver<QueryInboundTransaction>::run);
    registerCommand(34, "JobArrived", CommandDriver<JobArrivedInboundTransaction>::run);
    registerCommand(35, "JobModify", CommandDriver<JobModifyInboundTransaction>::run);
    registerCommand(45, "DrainSchedd", CommandDriver<DrainInboundTransaction>::run);
    registerCommand(46, "ResumeSchedd", CommandDriver<ResumeInboundTransaction>::run);
    registerCommand(47, "FlushSchedd", CommandDriver<FlushInboundTransaction>::run);
    registerCommand(49, "GetHistory", CommandDriver<GetHistoryInboundTransaction>::run);
    registerCommand(58, "CopyOutputFilesCmd", CommandDriver<CopyOutputFilesInboundTx>::run);
    registerCommand(59, "SendExecutable", CommandDriver<SendExecutableInboundTransaction>::run);
    registerCommand(60, "AcctUpdate", CommandDriver<AcctUpdateInboundTransaction>::run);
    // The name and the class need not match: JobStatus is served by
    // StatusUpdateInboundTransaction. Search for the class named in the driver, not for the
    // printable name, to find the code behind a command.
    registerCommand(63, "JobStatus", CommandDriver<StatusUpdateInboundTransaction>::run);
    registerCommand(65, "JobNotRun", CommandDriver<JobNotrunInboundTransaction>::run);
    registerCommand(67, "CM_Notify", CommandDriver<CMnotifyInboundTransaction>::run);
    // The class declares no commandFilter() of its own, so the check of the user id against the
    // administrators belongs to do_command(), after the reply has gone out. A reply therefore does
    // not show that anything was purged.
    registerCommand(71, "Purge", CommandDriver<ControlInboundTransaction>::run);
    registerCommand(72, "JobCheck", CommandDriver<JobCheckInboundTransaction>::run);
    registerCommand(81, "SendCredentials", CommandDriver<SendCredentialsInboundTransaction>::run);
    registerCommand(82, "DaemonInfo", CommandDriver<DaemonInfoInboundTransaction>::run);
    registerCommand(88, "SendJobStep", CommandDriver<SendJobStepInboundTransaction>::run);
    registerCommand(89, "CompleteJob", CommandDriver<CompleteJobInboundTransaction>::run);
    registerCommand(93, "CkptUpdate", CommandDriver<ScheddCkptUpdateInboundTransaction>::run);
    registerCommand(94, "CkptOrder", CommandDriver<ScheddCkptOrderInboundTransaction>::run);
    registerCommand(95, "JobPreempt", CommandDriver<JobPreemptInboundTransaction>::run);
    registerCommand(96, "JobResume", CommandDriver<JobResumeInboundTransaction>::run);
    registerCommand(102, "HierarchicalFailureCmd", CommandDriver<HierarchicalFailureIn>::run);
    registerCommand(108, "SendJobMapCmd", CommandDriver<SendJobMapInboundTransaction>::run);
    registerCommand(109, "LocalResourcesTx", CommandDriver<LocalResourcesInboundTransaction>::run);
    // Served by the same class as JobStart (3), so a change to JobStartInboundTransaction affects
    // both commands.
    registerCommand(110, "ScaleAcrossDispatch", CommandDriver<JobStartInboundTransaction>::run);
    registerCommand(113, "ControlAccounting", CommandDriver<ControlAccountingCommand>::run);
    registerCommand(116, "RefetchJobsTx", CommandDriver<RefetchJobsInboundTx>::run);
    // This class overrides commandFilter(), which refuses a sender other than the current central
    // manager before do_command() runs.
    registerCommand(118, "EnableNegotiatorQueue",
                    CommandDriver<EnableNegotiatorQueueInboundTransaction>::run);
    registerCommand(123, "MakeReservationCmd", CommandDriver<MakeReservationInboundTransaction>::run);
    registerCommand(124, "ChangeReservationCmd",
                    CommandDriver<ChangeReservationInboundTransaction>::run);
    registerCommand(125, "RemoveReservationCmd",
                    CommandDriver<RemoveReservationInboundTransaction>::run);
    registerCommand(126, "JobBindCmd", CommandDriver<JobBindInboundTransaction>::run);
    registerCommand(131, "SendAllReservationsCmd",
                    CommandDriver<SendAllReservationsInboundTransaction>::run);
    registerCommand(133, "JobTerminate", CommandDriver<JobTerminateInboundTransaction>::run);
    registerCommand(135, "RemoteCmd", CommandDriver<RemoteCmdInboundTransaction>::run);
    registerCommand(136, "RemoteReturnCmd", CommandDriver<RemoteReturnInboundTransaction>::run);
    registerCommand(137, "RemoteJobCmd", CommandDriver<RemoteJobInboundTransaction>::run);
    registerCommand(138, "ForwardRemoteJobCmd",
                    CommandDriver<ForwardRemoteJobInboundTransaction>::run);
    registerCommand(139, "RemoteMailCmd", CommandDriver<RemoteMailInboundTransaction>::run);
    registerCommand(141, "QueryMClusterCmd", CommandDriver<QueryMClusterCmdInboundTransaction>::run);
    registerCommand(142, "ScheddRemoteCmd", CommandDriver<ScheddRemoteCmdInboundTransaction>::run);
    registerCommand(143, "MoveJobCmd", CommandDriver<MoveJobInboundTransaction>::run);
    registerCommand(144, "RemoveMovedJobCmd", CommandDriver<RemoveMovedJobInboundTransaction>::run);
    registerCommand(145, "ControlReservationAccounting",
                    CommandDriver<ControlReservationAccountingCommand>::run);
    registerCommand(146, "RemoteCkptUpdate",
                    CommandDriver<ScheddRemoteCkptUpdateInboundTransaction>::run);
    registerCommand(148, "RemoveDuplicateRemoteJobCmd",
                    CommandDriver<RemoveDuplicateRemoteJobInboundTransaction>::run);
    registerCommand(149, "ForwardMailCmd", CommandDriver<ForwardMailInboundTransaction>::run);
    registerCommand(152, "ClearJobQueueKeyCmd", CommandDriver<ClearJobQueueKeyInboundTransaction>::run);
    registerCommand(155, "FairShareOrderCmd", CommandDriver<FairShareOrderInboundTransaction>::run);
    registerCommand(156, "MoveSpoolJobsCmd", CommandDriver<MoveSpoolJobsInboundTransaction>::run);
    registerCommand(158, "HierarchicalStatusCmd",
                    CommandDriver<HierarchicalStatusUpdateInboundTransaction>::run);
    registerCommand(160, "HierarchicalAcctCmd",
                    CommandDriver<HierarchicalAcctUpdateInboundTransaction>::run);
    registerCommand(164, "MpichReadyCmd", CommandDriver<MpichReadyInboundTransaction>::run);
    registerCommand(166, "MpichTerminateStepCmd",
                    CommandDriver<MpichTerminateStepInboundTransaction>::run);
    registerCommand(173, "DistributeJobCmd", CommandDriver<DistributeJobInboundTransaction>::run);
    // The same class as SendAllJobs (25); code that must treat the two differently has to look at
    // the command code, since the class does not tell them apart.
    registerCommand(181, "RemoteSendAllJobs", CommandDriver<SendAllJobsInboundTransaction>::run);
    // Shares its class with 118 but has other permitted senders: machines of a configured remote
    // cluster instead of the current central manager. The shared commandFilter() therefore has to
    // keep the two codes apart, and loosening it for one must not open the other.
    registerCommand(182, "RemoteEnableNegotiatorQueue",
                    CommandDriver<EnableNegotiatorQueueInboundTransaction>::run);
    registerCommand(187, "ClusterFailure", CommandDriver<ClusterFailureInboundTransaction>::run);
}
