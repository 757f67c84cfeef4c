// Shared behaviour of the schedd's inbound classes and the members of the classes that do
// more than refuse.
#include "inbound_transactions.h"

#include <atomic>

#include "context.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/thread.h"

namespace {

// The last command served, field by field: a served command stores three words and takes no
// lock, so concurrent commands never wait on one another here. A reader running beside
// concurrent commands may see fields of different commands.
std::atomic<const char*> g_served_class{nullptr};
std::atomic<int> g_served_code{0};
std::atomic<unsigned int> g_served_flag{0};

// The name under which the command is known in the protocol.
const char* command_name(int code);

}  // namespace

ScheddServedRecord qm_last_served()
{
    ScheddServedRecord r;
    r.class_name = g_served_class.load(std::memory_order_acquire);
    r.code = g_served_code.load(std::memory_order_relaxed);
    r.route_flag = g_served_flag.load(std::memory_order_relaxed);
    return r;
}

void qm_record_served(InboundTransAction* t, const char* className)
{
    g_served_code.store(t->arrivalCode(), std::memory_order_relaxed);
    g_served_flag.store(t->routeFlag(), std::memory_order_relaxed);
    g_served_class.store(className, std::memory_order_release);
}

void qm_not_supported(InboundTransAction* t, const char* className)
{
    int code = t->arrivalCode();
    qm_record_served(t, className);
    dprintfx(D_ALWAYS, "%s: %s (%d) is not supported by this build.\n", className,
             command_name(code), code);
    t->status = 0;
    // The body of the command is unread: the stream cannot be brought back to a record
    // boundary, so the connection ends here and the sender sees its failure.
    if (t->stream != nullptr)
        t->stream->close_descriptor();
}

namespace {

const char* command_name(int code)
{
    const char* n = transaction_name(code);
    return n != nullptr ? n : "Unknown";
}

}  // namespace

// ---- step dispatch ----

int MachineFailureInboundTransaction::commandFilter()
{
    // Scale-across is not part of this build, so the local cluster is never the
    // scale-across main cluster: the central-manager filter decides.
    return InboundCmTransAction::commandFilter();
}

// JobStart (3, 110): dispatch/job_start.cpp.

// SendJobStep (88): dispatch/send_job_step.cpp.

// ---- multicluster ----

Semaphore* RemoteJobInboundTransaction::InboundRemoteJobList::lock = nullptr;

int RemoteJobInboundTransaction::InboundRemoteJobList::init()
{
    if (lock == nullptr)
        lock = new Semaphore(1, 0, 0);
    return lock != nullptr ? 1 : 0;
}

// LocalResourcesTx (109): multicluster/local_resources.cpp.

// ---- the schedd's own commands ----

// SendAllJobs (25, 181): send_all_jobs.cpp.
