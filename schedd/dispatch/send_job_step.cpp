// SendJobStep (88): a starter fetches the full job of its step.
//
// Request: the step id. Answer: 1 and the job (schedd -> starter, code 88) carrying only the
// requested step and neither of the job's credentials, then the starter's int
// acknowledgement; or 0 alone. The job is served only to a peer authenticated as a startd or
// a starter on one of the step's machines; any other requester is answered as for a step
// the schedd does not hold.
#include "inbound_transactions.h"
#include "job_step.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/credential.h"
#include "qvapi/peer_identity.h"
#include "qvapi/thread.h"
#include "schedd_job.h"
#include "schedd_step.h"
#include "serve_starter.h"

#include <cerrno>

namespace {

const PeerIdentity* caller_identity()
{
    Thread* self = Thread::origin_thread != nullptr ? Thread::self() : nullptr;
    return self != nullptr ? self->identity : nullptr;
}

bool starter_of_step(ScheddStep* ss, const PeerIdentity* who)
{
    if (who == nullptr || (who->kind != PEER_KIND_STARTD && who->kind != PEER_KIND_STARTER))
        return false;
    return qm_requester_serves_step(ss, who);
}

}  // namespace

int SendJobStepInboundTransaction::enableRoute(Element* e)
{
    if (e == nullptr || e->type() != QV_CONTEXT)
        return 1;
    if (e->sub_type() == QV_SUBTYPE_CREDENTIAL)
        return 0;
    if (e->sub_type() != 50)
        return 1;
    Step* st = dynamic_cast<Step*>(e);
    if (st == nullptr || st->step_id != stepId)
        return 0;
    dprintfx(D_SCHEDD, "SEND_JOB_STEP: Sending step %s to Starter on %s.\n", stepId.data(), peerMachine.data());
    return 1;
}

void SendJobStepInboundTransaction::do_command()
{
    static const char* const label = "virtual void SendJobStepInboundTransaction::do_command()";
    qm_record_served(this, "SendJobStepInboundTransaction");
    if (stream == nullptr) {
        status = 0;
        return;
    }
    QvStream& s = *stream;
    s.setRouteFlag(0x25000058u);   // the schedd encodes for the starter, code 88
    QmDaemon* d = QmDaemon::theQmDaemon;
    if (d == nullptr) {
        status = 0;
        return;
    }
    s.decode();
    status = s.route(stepId);
    if (!status) {
        dprintfx(D_ALWAYS, "SEND_JOB_STEP: Error receiving step id from Starter. errno = %d.\n", errno);
        return;
    }
    s.skiprecord();
    dprintfx(D_PERF, "@@@ SEND_JOB_STEP to startd stepid %s\n", stepId.data());
    const PeerIdentity* who = caller_identity();
    peerMachine = who != nullptr ? who->machine : string("unknown");
    ScheddStep* ss = d->findStep(stepId, label);
    bool served = ss != nullptr && ss->step != nullptr && ss->job != nullptr && ss->job->job != nullptr &&
                  starter_of_step(ss, who);
    if (!served) {
        if (ss != nullptr) {
            dprintfx(D_FULLDEBUG, "SEND_JOB_STEP: Step %s was requested by %s, which is not a startd or starter on a "
                                  "machine of the step.\n",
                     stepId.data(), who != nullptr ? who->describe().data() : "an unauthenticated peer");
            ss->rel_stepRef(label);
        }
        dprintfx(D_ALWAYS, "SEND_JOB_STEP: Cannot find the data for step %s.\n", stepId.data());
        s.encode();
        int zero = 0;
        status = s.route(zero) && s.endofrecord(TRUE);
        if (!status)
            dprintfx(D_ALWAYS, "SEND_JOB_STEP: Error sending ack to Starter for step %s.\n", stepId.data());
        return;
    }
    s.encode();
    int one = 1;
    if (!s.route(one) || !s.endofrecord(TRUE))
        dprintfx(D_ALWAYS, "SEND_JOB_STEP: Error sending ack to Starter for step %s.\n", stepId.data());
    ScheddJob* sj = ss->job;
    sj->ShareLock(label);
    Element* job = sj->job;
    status = s.route(job);
    if (!status) {
        dprintfx(D_ALWAYS, "SEND_JOB_STEP: Error sending job to Starter for step %s.\n", stepId.data());
    } else if (!(status = s.endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "SEND_JOB_STEP: Error sending job to Starter for step %s.\n", stepId.data());
    } else {
        s.decode();
        s.skiprecord();
        int ack = 0;
        status = s.route(ack);
        if (!status)
            dprintfx(D_ALWAYS, "SEND_JOB_STEP: cannot receive ack from Starter for step %s.\n", stepId.data());
    }
    sj->UnLock(label);
    ss->rel_stepRef(label);
}
