// The starter's command table and the refusal of the commands this build does not carry.
#include "starter_inbound.h"

#include "command_driver.h"
#include "context.h"
#include "qvapi/base/dprintf.h"
#include "starter.h"

void starter_not_supported(InboundTransAction* t, const char* className)
{
    int code = t->arrivalCode();
    const char* name = transaction_name(code);
    dprintfx(D_ALWAYS, "%s: %s (%d) is not supported by this build.\n", className,
             name != nullptr ? name : "Unknown", code);
    t->status = 0;
    // The body of the command is unread: the stream cannot be brought back to a record
    // boundary, so the connection ends here and the sender sees its failure.
    if (t->stream != nullptr)
        t->stream->close_descriptor();
}

void Starter::initCommandTableEntries()
{
    registerCommand(75, "Ping", CommandDriver<PingInboundTransaction>::run);
    registerCommand(88, "SendJob", CommandDriver<SendJobInboundTransaction>::run);
    registerCommand(78, "JobLimit", CommandDriver<JobLimitInboundTransaction>::run);
    registerCommand(128, "JobStepCmd", CommandDriver<JobStepInboundTransaction>::run);
    registerCommand(87, "StarterFailure", CommandDriver<StartupFailureInboundTransaction>::run);
    registerCommand(64, "InitiateExecutable", CommandDriver<InitiateExecInboundTransaction>::run);
    registerCommand(31, "QueryJob", CommandDriver<QueryJobInboundTransaction>::run);
    registerCommand(89, "CompleteJob", CommandDriver<CompleteJobInboundTransaction>::run);
    registerCommand(94, "CkptOrder", CommandDriver<StarterCkptOrderInboundTransaction>::run);
    registerCommand(93, "CkptUpdate", CommandDriver<StarterCkptUpdateInboundTransaction>::run);
    registerCommand(95, "JobPreempt", CommandDriver<PreemptInboundTransaction>::run);
    registerCommand(96, "JobResume", CommandDriver<UnpreemptInboundTransaction>::run);
    registerCommand(122, "TaskInstancePidsUpdateCmd",
                    CommandDriver<TaskInstancePidsUpdateInboundTransAction>::run);
    registerCommand(151, "MvJobInfoCmd", CommandDriver<MvJobInfoInboundTransaction>::run);
    registerCommand(156, "MoveSpoolJobsCmd", CommandDriver<MoveSpoolJobsInboundTransaction>::run);
    registerCommand(163, "SendMasterPortCmd", CommandDriver<SendMasterPortInboundTransaction>::run);
    registerCommand(168, "SendTaskStatusCmd", CommandDriver<SendTaskStatusInboundTransaction>::run);
    registerCommand(188, "MvJobErrorCmd", CommandDriver<MvJobErrorInboundTransaction>::run);
}
