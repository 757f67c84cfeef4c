// The launcher of an interactive job hears of its steps: TrlEvent (29) for every state change
// that matters to it (tellAPI) and, for a no-allocate step, the same record as an API
// notification (tellISS) whose end forces the step off the launcher's machine. Both go on
// the "API" queue of the submitting machine, to the job's API port, and are tried three
// times. The record carries the job id, the step id and the step; never a credential.
#include "api_notify.h"

#include "heartbeat_timer.h"
#include "job_start.h"
#include "job_step.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "schedd_job.h"
#include "schedd_step.h"
#include "stream.h"

namespace {

const char* const kTrlLabel = "TrlEventOutboundTransaction";

// Null when any link from schedd step to job is absent, so callers need a single test.
Job* job_of(ScheddStep* ss) { return ss != nullptr && ss->step != nullptr ? ss->step->job() : nullptr; }

// The submitting machine's object with a reference for the caller, or null.
QvMachine* submitting_machine(Job* job)
{
    if (job == nullptr)
        return nullptr;
    // The lookup hands over a reference. It passes to the caller when the machine is a QvMachine;
    // otherwise it is released here, as the null result would give the caller nothing to release.
    Machine* m = Machine::get_machine(job->submit_host.data());
    QvMachine* q = dynamic_cast<QvMachine*>(m);
    if (q == nullptr && m != nullptr)
        m->rel_ref("QmDaemon::tellAPI");
    return q;
}

}  // namespace

TrlEventOutboundTransaction::TrlEventOutboundTransaction(ScheddStep* s, QmDaemon* d)
    : OutboundStepTransAction(29, 1, s, 0), daemon(d), scheddJob(s != nullptr ? s->job : nullptr)
{
    // Counts retries, not tries: reInit adds one before comparing, so failures 1 and 2 are retried
    // and failure 3 gives 3 > 2 and ends it, three tries in all.
    attemptLimit = 2;
    if (scheddJob != nullptr)
        scheddJob->getRefTraced("TrlEventOutboundTransaction::TrlEventOutboundTransaction(ScheddStep*, QmDaemon*)");
    // Id, host and port are copied, so sending and logging need not go back to the job. Without a
    // job the port stays -1.
    Job* job = job_of(s);
    if (job != nullptr) {
        jobId = job->id;
        machineName = job->submit_host;
        apiPort = job->api_port;
    }
}

TrlEventOutboundTransaction::~TrlEventOutboundTransaction()
{
    if (scheddJob != nullptr)
        scheddJob->relRefTraced("virtual TrlEventOutboundTransaction::~TrlEventOutboundTransaction()");
    scheddJob = nullptr;
}

void TrlEventOutboundTransaction::do_command()
{
    // Failure is assumed from the start, so each early return below leaves the transaction marked
    // as failed.
    status = 0;
    if (stream == nullptr || step == nullptr || step->step == nullptr)
        return;
    QvStream& s = *stream;
    s.encode();
    string job = jobId;
    if (!s.route(job)) {
        dprintfx(D_ALWAYS, "API_EVENT: Cannot send job id %s to API on %s.\n", jobId.data(), machineName.data());
        return;
    }
    string sid = step->stepId;
    if (!s.route(sid)) {
        dprintfx(D_ALWAYS, "API_EVENT: Cannot send step id %s to API on %s.\n", step->id(), machineName.data());
        return;
    }
    s.setRouteFlag(routeFlag());
    // The shared lock keeps the step from being changed while it is encoded. It is released before
    // the result is looked at, so the failure path cannot leave it held. The step is read now and
    // not when the event was queued, so the launcher may see a later state than the one tellAPI
    // logged.
    step->ShareLock(kTrlLabel);
    Element* e = step->step;
    int sent = s.route(e);
    step->UnLock(kTrlLabel);
    if (!sent) {
        dprintfx(D_ALWAYS, "API_EVENT: Cannot send step %s to API on %s.\n", step->id(), machineName.data());
        return;
    }
    status = s.endofrecord(1);
    if (!status)
        return;
    dprintfx(D_SCHEDD, "API_EVENT: Sent step %s to API on %s successfully.\n", step->id(), machineName.data());
    s.decode();
    int reply = 0;
    // Success means that some integer came back, whatever its value.
    status = s.route(reply);
    s.skiprecord();
}

_reinit_rc TrlEventOutboundTransaction::reInit(int)
{
    attempts++;
    const char* id = step != nullptr ? step->id() : "";
    // Without a job the log shows "unknown" and -1 in place of the empty host name.
    bool known = job_of(step) != nullptr;
    const char* host = known ? machineName.data() : "unknown";
    int port = known ? apiPort : -1;
    if (attempts > attemptLimit) {
        dprintfx(D_ALWAYS,
                 "API_EVENT: Maximum retries exceeded for step %s on %s to port %d. Cancelling notification.\n", id,
                 host, port);
        return REINIT_GIVE_UP;
    }
    dprintfx(D_ALWAYS, "API_EVENT: Step %s cannot notify API on %s port %d. Retrying notification.\n", id, host, port);
    return REINIT_RETRY;
}

APINotifyOutboundTransaction::APINotifyOutboundTransaction(ScheddStep* s, QmDaemon* d)
    : TrlEventOutboundTransaction(s, d)
{
}

APINotifyOutboundTransaction::~APINotifyOutboundTransaction()
{
    // The work sits in the destructor because that runs however the transaction ends, delivered or
    // given up. The base destructor runs afterwards, so the reference to the schedd job is still
    // held here.
    if (step == nullptr)
        return;
    for (int i = 0; i < step->machineCount(); i++) {
        QvMachine* m = step->machines != nullptr ? step->machines[i] : nullptr;
        // Only the first machine matching the submitting host is handled. If the launcher's
        // machine is not among the step's machines, neither the heartbeat nor the step is touched.
        if (m == nullptr || m->nameCompare(machineName) != 0)
            continue;
        if (scheddJob != nullptr) {
            // The heartbeat is ended first: the flag is set, the interval goes to 0, and the timer
            // is waited for before the step is forced off the machine.
            scheddJob->completeJobReceived = 1;
            if (scheddJob->heartbeatTimer != nullptr) {
                scheddJob->heartbeatTimer->update_interval(0);
                scheddJob->heartbeatTimer->wait_till_inactive();
            }
        }
        qm_api_force_remove(step, i);
        break;
    }
}

// The launcher's machine lets the step go (a hook so that unit tests can watch it).
void (*qm_api_force_remove)(ScheddStep* step, int index) = [](ScheddStep* step, int index) {
    if (QmDaemon::theQmDaemon != nullptr)
        QmDaemon::theQmDaemon->forceRemove(step, index);
};

void QmDaemon::tellAPI(ScheddStep* ss)
{
    if (ss == nullptr || ss->step == nullptr)
        return;
    Job* job = job_of(ss);
    const char* state = ss->step->stateName();
    const char* host = job != nullptr ? job->submit_host.data() : "";
    // A job without a positive API port has no launcher to tell; the machine is then not even
    // looked up, and the call ends with the log line below.
    QvMachine* m = job != nullptr && job->api_port > 0 ? submitting_machine(job) : nullptr;
    if (m == nullptr) {
        dprintfx(D_ALWAYS, "tellAPI: Unable to send state %s to %s.\n", state, host);
        return;
    }
    TrlEventOutboundTransaction* t = new TrlEventOutboundTransaction(ss, this);
    t->sender_kind = 2;
    t->receiver_kind = 8;
    m->queueTransaction("API", job->api_port, t, 1, 0);
    // Says that the event was queued; whether it arrived is told by the API_EVENT lines of the
    // transaction.
    dprintfx(D_SCHEDD, "tellAPI: Sent state %s to %s.\n", state, host);
    // Releases the reference from submitting_machine, which was needed until the transaction was
    // on the queue.
    m->rel_ref("void QmDaemon::tellAPI(ScheddStep*)");
}

void QmDaemon::tellISS(ScheddStep* ss)
{
    if (ss == nullptr || ss->step == nullptr)
        return;
    Job* job = job_of(ss);
    const char* host = job != nullptr ? job->submit_host.data() : "";
    QvMachine* m = job != nullptr && job->api_port > 0 ? submitting_machine(job) : nullptr;
    if (m == nullptr) {
        dprintfx(D_ALWAYS, "tellISS: Unable to queue APINotifyOutboundTx to %s.\n", host);
        return;
    }
    // Queued like the TrlEvent, with the same record, but destroying this transaction also forces
    // the step off the launcher's machine. Queuing one therefore commits the step to that removal,
    // even if the launcher never answers.
    m->queueTransaction("API", job->api_port, new APINotifyOutboundTransaction(ss, this), 1, 0);
    dprintfx(D_SCHEDD, "tellISS: Sending APINotifyOutboundTx to %s.\n", host);
    m->rel_ref("void QmDaemon::tellISS(ScheddStep*)");
}
