// RecurringJobArrived (171): a restarted recurring job to the central manager.
#include "recurring_job.h"

#include <string>

#include "job_step.h"
#include "qm_daemon.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/job_queue.h"
#include "schedd_job.h"

// The search runs from the right, so an 'r' earlier in the id, as in a host name, is passed over:
// "server.7.r.2" with occurrence 5 gives "server.7.r.5" and loc 9. Whatever follows the last 'r'
// is replaced and not added to, so an id that already names an occurrence can go through again. An
// id without an 'r' is kept whole and gets "r.5" added.
string qm_occurrence_reservation_id(const string& id, int occurrence, int& loc)
{
    std::string s = id.data();
    size_t r = s.rfind('r');
    loc = r == std::string::npos ? -1 : static_cast<int>(r);
    std::string head = r == std::string::npos ? s : s.substr(0, r);
    return string((head + "r." + std::to_string(occurrence)).c_str());
}

RecurringJobArrivedOutboundTransaction::RecurringJobArrivedOutboundTransaction(Job* j, ScheddJob* sj, int a, int m)
    : OutboundTransAction(171, 1), job(j), scheddJob(sj), attempts(a), maxAttempts(m)
{
    sender_kind = 2;
    receiver_kind = 3;
    // A null scheddJob is allowed and takes no reference; the destructor makes the same test, so
    // the count stays balanced.
    if (scheddJob != nullptr) {
        int n = scheddJob->get_ref("RecurringJobArrivedOutboundTransaction");
        if (job != nullptr && !job->schedd_host.empty())
            dprintfx(D_LOCKING, "%s: Job %s, jobRef count incremented to %d.\n",
                     "RecurringJobArrivedOutboundTransaction::RecurringJobArrivedOutboundTransaction(Job*, "
                     "ScheddJob*, int, int)",
                     job->id.data(), n);
    }
}

RecurringJobArrivedOutboundTransaction::~RecurringJobArrivedOutboundTransaction()
{
    if (scheddJob == nullptr)
        return;
    const char* fn = "virtual RecurringJobArrivedOutboundTransaction::~RecurringJobArrivedOutboundTransaction()";
    // The id is copied before the release, because job lives inside the ScheddJob and may be gone
    // once the count reaches 0; the trace lines below use only the copy.
    string id = job != nullptr ? job->id : string();
    int n = scheddJob->rel_ref("RecurringJobArrivedOutboundTransaction");
    if (n == 0)
        dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", fn, id.data(), n);
    else
        dprintfx(D_LOCKING, "%s: Job %s, jobRef count decremented to %d.\n", fn, id.data(), n);
    scheddJob = nullptr;
}

// Runs the whole exchange on one stream and leaves the outcome in status: zero after any failed
// send or receive, with the steps after it not carried out.
void RecurringJobArrivedOutboundTransaction::do_command()
{
    if (stream == nullptr || job == nullptr) {
        status = 0;
        return;
    }
    QvStream& s = *stream;
    const char* id = job->id.data();
    UiLink<Step>* cur = nullptr;
    Step* first = job->firstStep(cur);
    dprintfx(D_SCHEDD, "stepsHaveTerminated: Job %s requeued to CM.\n", id);
    s.encode();
    s.setRouteFlag(routeFlag());
    dprintfx(D_RESERVATION, "RecurringJobArrivedOutboundTransaction::do_command(), step->reservation_id = %s.\n",
             first != nullptr ? first->reservation_id.data() : "");
    Element* e = job;
    status = s.route(e);
    if (!status) {
        dprintfx(D_ALWAYS, "stepsHaveTerminated: Error requeue job %s to CM.\n", id);
        return;
    }
    status = QmDaemon::sendEndingInteger(s);
    if (!status) {
        dprintfx(D_ALWAYS, "stepsHaveTerminated: Error sending ending integer for job %s to CM.\n", id);
        return;
    }
    // The stream turns from sending to receiving here; both answers, the occurrence number and the
    // acknowledgement, are read in this direction.
    s.decode();
    int oid = -1;
    status = xdr_int(s.xdr(), &oid);
    dprintfx(D_RESERVATION, "stepsHaveTerminated: binding_oid = %d, errorCode = %d\n", oid, status);
    if (!status) {
        dprintfx(D_ALWAYS, "stepsHaveTerminated: Cannot receive binding oid for job %s from CM Will retry.\n", id);
        return;
    }
    // A job without steps has no id to rewrite, but its acknowledgement is still read below.
    if (first != nullptr) {
        int loc = -1;
        string rid = qm_occurrence_reservation_id(first->reservation_id, oid, loc);
        dprintfx(D_RESERVATION, "stepsHaveTerminated: loc = %d.\n", loc);
        dprintfx(D_RESERVATION, "stepsHaveTerminated: new_reservation_id = %s.\n", rid.data());
        QmDaemon* d = QmDaemon::theQmDaemon;
        // The id built from the first step is given to every step, in memory and in the job queue.
        // A failed queue update is logged and the loop goes on, so status does not show it. If the
        // acknowledgement then fails, the new ids stay, and a repeated report replaces the number
        // again.
        for (Step* st = job->firstStep(cur); st != nullptr; st = job->nextStep(cur)) {
            st->reservation_id = rid;
            if (d != nullptr && d->jobQueue != nullptr && d->jobQueue->update(*st) < 0)
                dprintfx(D_ALWAYS, "RES: RecurringJobArrivedOutboundTransaction: JobQueue update failed for Step %s.\n",
                         st->id().data());
        }
    }
    // Success needs both the integer to arrive and the rest of its record to be skipped.
    int ack = -1;
    status = xdr_int(s.xdr(), &ack);
    if (status)
        status = s.skiprecord();
    if (!status)
        dprintfx(D_ALWAYS, "stepsHaveTerminated: Cannot receive acknowledgement for job %s from CM Will retry.\n", id);
}

_reinit_rc RecurringJobArrivedOutboundTransaction::reInit(int)
{
    // With the default limit of 5, calls one to five leave attempts at 1 to 5 and ask for a retry;
    // the sixth makes it 6, queues the reset and gives up.
    attempts++;
    if (attempts <= maxAttempts)
        return REINIT_RETRY;
    const char* op = "virtual _reinit_rc RecurringJobArrivedOutboundTransaction::reInit(int)";
    dprintfx(D_ALWAYS, "stepsHaveTerminated(%s): Job %s tried to send to central manager %d times. Giving up.\n", op,
             job != nullptr ? job->id.data() : "", attempts);
    dprintfx(D_ALWAYS, "stepsHaveTerminated(%s): Queuing ResetCMOutboundTransaction to central manager.\n", op);
    if (QmDaemon::theQmDaemon != nullptr)
        QmDaemon::theQmDaemon->resetCM();
    return REINIT_GIVE_UP;
}
