// The hold request: holdStep, holdJob, sendHoldCmd and the ScheddHold (40) transaction.
#include "schedd_hold.h"

#include <ctime>

#include "net_process.h"
#include "qm_daemon.h"
#include "qvapi/base/dprintf.h"
#include "schedd_step.h"

// Carries a request to hold one step or one job to the central manager. holdStep and holdJob each
// put a single id into a fresh parameter object and pass it to sendHoldCmd, which stamps it,
// encrypts it and queues a transaction for it. The transaction keeps its own reference on the
// parameters, so the caller can drop its own once the request is queued. do_command makes one try
// at the exchange, and reInit bounds how many follow.
ScheddHoldOutboundTransaction::ScheddHoldOutboundTransaction(QvHoldParms* p, int limit)
    : OutboundTransAction(40, 1), parms(p), retries(0), retryLimit(limit)
{
    sender_kind = 2;
    receiver_kind = 3;
    if (parms != nullptr)
        parms->get_ref("ScheddHoldOutboundTransaction::ScheddHoldOutboundTransaction(QvHoldParms*, int)");
}

ScheddHoldOutboundTransaction::~ScheddHoldOutboundTransaction()
{
    if (parms != nullptr)
        parms->rel_ref("virtual ScheddHoldOutboundTransaction::~ScheddHoldOutboundTransaction()");
    parms = nullptr;
}

const char* ScheddHoldOutboundTransaction::firstStep() const
{
    // Used for log text only: a step request is named by its first step, a job request by its
    // first job.
    if (parms != nullptr && parms->steps.size() > 0)
        return parms->steps[0].data();
    if (parms != nullptr && parms->jobs.size() > 0)
        return parms->jobs[0].data();
    return "";
}

void ScheddHoldOutboundTransaction::do_command()
{
    // Set first so that each early return below counts as a failed try.
    status = 0;
    if (stream == nullptr || parms == nullptr)
        return;
    QvStream& s = *stream;
    s.encode();
    Element* e = parms;
    if (!s.route(e)) {
        dprintfx(D_ALWAYS, "SCHEDD_HOLD: Cannot send hold parameters to CM for step %s.\n", firstStep());
        return;
    }
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "SCHEDD_HOLD: Error sending endofrecord for step %s.\n", firstStep());
        return;
    }
    int ack = 0;
    s.decode();
    // Only the arrival of the int matters. Its value is not looked at, so any answer ends the
    // exchange as a success.
    if (!s.route(ack) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "SCHEDD_HOLD: Cannot receive acknowledgement for step %s from central manager. Will retry.\n",
                 firstStep());
        return;
    }
    status = 1;
}

_reinit_rc ScheddHoldOutboundTransaction::reInit(int)
{
    retries++;
    // With the limit of 5 from sendHoldCmd, calls 1 to 5 ask for another try; the sixth gives up
    // and logs 6 times.
    if (retries <= retryLimit)
        return REINIT_RETRY;
    dprintfx(D_ALWAYS, "SCHEDD_HOLD: Step %s tried to send to central manager %d times. Giving up.\n", firstStep(),
             retries);
    return REINIT_GIVE_UP;
}

// ---- the daemon's side ----

int QmDaemon::sendHoldCmd(QvHoldParms* parms, int type)
{
    if (parms == nullptr)
        return 0;
    parms->hold_type = type;
    parms->command = 58;
    parms->uid = static_cast<int>(GyrfalUid);
    parms->user_name = GyrfalUidName;
    parms->time_stamp = static_cast<int>(time(nullptr));
    enCryptData(parms);
    // On the queue of the step reports: a hold goes out before the report that follows it.
    return queueJobUpdateToNegotiator(new ScheddHoldOutboundTransaction(parms, 5));
}

int QmDaemon::holdStep(ScheddStep* step, int type)
{
    if (step == nullptr)
        return 0;
    QvHoldParms* p = new QvHoldParms();
    // Held across sendHoldCmd, so that the transaction's release is not the last one while this
    // method still uses p.
    p->get_ref("int QmDaemon::holdStep(ScheddStep*, QvHoldType)");
    p->steps.insert(step->stepId);
    int rc = sendHoldCmd(p, type);
    p->rel_ref("int QmDaemon::holdStep(ScheddStep*, QvHoldType)");
    return rc;
}

int QmDaemon::holdJob(const string& jobId, int type)
{
    QvHoldParms* p = new QvHoldParms();
    p->get_ref("int QmDaemon::holdJob(const String&, QvHoldType)");
    p->jobs.insert(jobId);
    int rc = sendHoldCmd(p, type);
    p->rel_ref("int QmDaemon::holdJob(const String&, QvHoldType)");
    return rc;
}
