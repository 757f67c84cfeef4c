// MakeReservationCmd (123): a client's request numbered, forwarded to the central manager
// and answered with its verdict; MakeReservationOutboundTransaction carries it there.
#include <pwd.h>

#include <string>

#include "event.h"
#include "job_step.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/identity.h"
#include "qvapi/job_queue.h"
#include "qvapi/make_reservation_parms.h"
#include "qvapi/peer_identity.h"
#include "qvapi/reservation.h"
#include "reservation_transactions.h"
#include "run_state.h"
#include "schedd_step.h"
#include "stream.h"

namespace {

// Numbers a client's reservation request, passes it to the central manager and returns the verdict
// to the client. The daemon's command fills in the number, host, user and administrator flag,
// queues an outbound transaction and blocks on an Event until that transaction's destructor posts
// the result. For a by-step request that asks for binding, a zero verdict leads to bind_job and a
// nonzero one to not_queue_job. The client then gets the ack, followed by the number and host.
// This string labels the locks and references, so each release must use the same one.
const char* const kMake = "void QmDaemon::makeReservationCommand(QvStream&)";

// The authenticated caller's user name ("" when unknown).
string caller_user()
{
    const PeerIdentity* who = qm_caller_identity();
    // An unauthenticated peer or a uid of -1 names nobody, so no password lookup is tried for it.
    if (who == nullptr || !who->authenticated || who->uid == (uid_t)-1)
        return string();
    struct passwd pw;
    char buf[1024];
    if (getpwuid_qv(who->uid, &pw, buf, sizeof buf) != 0)
        return string();
    return string(pw.pw_name);
}

// The full step id: a "jobid.stepid" without host is this schedd's.
string full_step_id(const string& id, const string& host)
{
    std::string s = id.data();
    int dots = 0;
    for (char c : s)
        dots += c == '.';
    // Two dots or more mean that a host is already in front. "12.0" has one dot and becomes
    // "host.12.0"; "nodea.12.0" has two and is returned unchanged.
    if (dots >= 2)
        return id;
    return string((std::string(host.data()) + "." + s).c_str());
}

// Binds every step of the step's job to rid when the job's first step is flagged as bound;
// the steps are written to the job queue. Only the job's owner or an administrator may have
// the job re-bound.
void bind_job(QmDaemon* d, const string& stepId, const string& rid, const QvMakeReservationParms& p)
{
    // This reference is held while the job's steps are walked and has to be released on each way
    // out. The loop below takes further references, one per step, and releases them separately.
    ScheddStep* ss = d->findStep(stepId, kMake);
    if (ss == nullptr)
        return;
    Job* job = ss->step != nullptr ? ss->step->job_ : nullptr;
    string owner = job != nullptr ? job->owner : string();
    // When the job has a credential, its user name replaces the job's own owner field for the test
    // below.
    if (job != nullptr && job->credential() != nullptr)
        owner = job->credential()->user_name;
    if (job == nullptr || (!p.administrator && !(owner == p.user_name))) {
        dprintfx(D_ALWAYS, "RES: %s: job of step %s is not re-bound: %s is not its owner.\n", kMake, stepId.data(),
                 p.user_name.data());
        ss->rel_stepRef(kMake);
        return;
    }
    UiLink<Step>* cur = nullptr;
    Step* first = job->firstStep(cur);
    if (first != nullptr && first->reservation_binding == 1) {
        for (Step* st = first; st != nullptr; st = job->nextStep(cur)) {
            ScheddStep* each = d->findStep(st->id(), kMake);
            if (each != nullptr)
                each->Lock(kMake);
            // Only reservation_id is written. Each step keeps its own reservation_binding, since
            // just the first step's flag was tested.
            st->reservation_id = rid;
            if (d->jobQueue != nullptr && d->jobQueue->update(*st) < 0)
                dprintfx(D_ALWAYS, "RES: %s: JobQueue update failed for Step %s.\n", kMake, st->id().data());
            dprintfx(D_RESERVATION, "RES: %s: step %s is bound to %s.\n", kMake, st->id().data(), rid.data());
            if (each != nullptr) {
                each->UnLock(kMake);
                each->rel_stepRef(kMake);
            }
        }
    }
    ss->rel_stepRef(kMake);
}

// A reservation refused for the first step of a job that was submitted for it (the steps
// carry the request "MAKERES" and are not bound yet): the job's steps leave the scheduling
// and stay in the queue as NotQueued.
void not_queue_job(QmDaemon* d, const string& stepId, const QvMakeReservationParms& p)
{
    const int kNotQueued = 19;
    ScheddStep* ss = d->findStep(stepId, kMake);
    if (ss == nullptr)
        return;
    Job* job = ss->step != nullptr ? ss->step->job_ : nullptr;
    string owner = job != nullptr ? job->owner : string();
    if (job != nullptr && job->credential() != nullptr)
        owner = job->credential()->user_name;
    UiLink<Step>* cur = nullptr;
    Step* first = job != nullptr ? job->firstStep(cur) : nullptr;
    // A flag of 1 with an empty reservation_id marks a job still waiting for its reservation. A
    // job that already has an id, or whose first step carries another request, is left as it is.
    // The null test on first comes first and also covers a missing job, so the later terms can use
    // the pointer.
    if (first == nullptr || (!p.administrator && !(owner == p.user_name)) || first->reservation_binding != 1 ||
        !first->reservation_id.empty() || !(first->requested_reservation_id == "MAKERES")) {
        ss->rel_stepRef(kMake);
        return;
    }
    for (Step* st = first; st != nullptr; st = job->nextStep(cur)) {
        ScheddStep* each = d->findStep(st->id(), kMake);
        if (each != nullptr)
            each->Lock(kMake);
        // Steps in any other state keep their state and flag and are not written to the queue.
        if (st->state == 0) {
            st->state = kNotQueued;
            // Once the first step's flag is cleared, a later call for the same job returns at the
            // test above.
            st->reservation_binding = 0;
            if (d->jobQueue != nullptr && d->jobQueue->update(*st) < 0)
                dprintfx(D_ALWAYS, "RES: %s: JobQueue update failed for Step %s.\n", kMake, st->id().data());
            dprintfx(D_RESERVATION, "RES: %s: step %s is NotQueued: its reservation was not made.\n", kMake,
                     st->id().data());
        }
        if (each != nullptr) {
            each->UnLock(kMake);
            each->rel_stepRef(kMake);
        }
    }
    ss->rel_stepRef(kMake);
}

}  // namespace

void MakeReservationInboundTransaction::do_command()
{
    dprintfx(D_PERF, "@@@ MakeReservationCmd\n");
    if (stream == nullptr || QmDaemon::theQmDaemon == nullptr)
        return;
    QmDaemon::theQmDaemon->makeReservationCommand(*stream);
}

void QmDaemon::makeReservationCommand(QvStream& s)
{
    // The event lives in this stack frame and the outbound transaction keeps its address. This
    // function must therefore not return between queueing the transaction and the end of the wait.
    Event event;
    int ack = -9;
    // 2.
    s.decode();
    Element* e = nullptr;
    QvMakeReservationParms* p = nullptr;
    if (Element::route_decode(s, e))
        p = dynamic_cast<QvMakeReservationParms*>(e);
    // Also reached when the decoded element is of another type. It is discarded then, and the
    // client gets no ack.
    if (p == nullptr) {
        dprintfx(D_ALWAYS, "RES: QmDaemon::makeReservationCommand: Cannot receive reservation request.\n");
        Element::discard(e);
        return;
    }
    // Held until the last reply is sent, because the parameters are still read after the outbound
    // transaction has finished.
    p->get_ref(kMake);
    s.skiprecord();
    // 3.
    p->reservation_number = createRid();
    // Host, user and administrator flag are set here over whatever the client sent. bind_job and
    // not_queue_job decide from them who may change the job, so they have to come from this side.
    p->schedd_host = host_name;
    p->user_name = caller_user();
    p->administrator = verify_sec_admin(s) ? 1 : 0;
    p->printData();
    // 4. Wait while another thread holds the step (it may be on its way to the central manager).
    string stepId = full_step_id(p->step_id, host_name);
    if (p->node_method == QV_RES_BY_STEP) {
        // The completed id replaces the client's, so the central manager receives "host.12.0" even
        // when the client sent "12.0".
        p->step_id = stepId;
        if (ScheddStep* ss = findStep(stepId, kMake)) {
            ss->Lock(kMake);
            dprintfx(D_RESERVATION, "RES: %s: Wait for the jobstep %s to be queued to the CM.\n", kMake, stepId.data());
            ss->UnLock(kMake);
            ss->rel_stepRef(kMake);
        }
    }
    // Without a positive number nothing is sent to the central manager, and -9 is the answer.
    if (p->reservation_number <= 0) {
        // 5.
        ack = -9;
        dprintfx(D_RESERVATION, "RES: QmDaemon::makeReservationCommand: ack = %d(%s), rid = %d\n", ack,
                 reservation_rc(ack), p->reservation_number);
    } else {
        // 6. The transaction's destructor posts the event in every outcome.
        queueNegotiator(new MakeReservationOutboundTransaction(&event, p));
        // Returns the value the destructor posted: the central manager's verdict, or -8 when no
        // complete reply was read.
        ack = event.wait();
        dprintfx(D_RESERVATION, "RES: QmDaemon::makeReservationCommand: ack = %d(%s)\n", ack, reservation_rc(ack));
        // 7.
        if (ack == 0 && p->node_method == QV_RES_BY_STEP && p->bind_job)
            bind_job(this, stepId, qm_reservation_id(p->schedd_host, p->reservation_number), *p);
    }
    // Covers each failure: a refusal by the central manager, the -8 of an exchange that never
    // completed and the -9 of a missing number.
    if (ack != 0 && p->node_method == QV_RES_BY_STEP && p->bind_job)
        not_queue_job(this, stepId, *p);
    // 9.
    s.encode();
    if (!s.route(ack) || !s.endofrecord(TRUE))
        dprintfx(D_ALWAYS, "RES: QmDaemon::makeReservationCommand: Error sending ack\n");
    // The ack was a record of its own. Number and host follow in a second one whatever the
    // verdict, so the client can read the same sequence after a refusal.
    int number = p->reservation_number;
    string host = p->schedd_host;
    if (s.route(number) && s.route(host))
        s.endofrecord(TRUE);
    // 10.
    p->rel_ref(kMake);
}

// ---- the outbound request ----

MakeReservationOutboundTransaction::MakeReservationOutboundTransaction(Event* e, QvMakeReservationParms* p)
    : OutboundTransAction(123, 1), failures(0), limit(2), result(-8), event(e), parms(p)
{
    sender_kind = 2;
    receiver_kind = 3;
}

MakeReservationOutboundTransaction::~MakeReservationOutboundTransaction()
{
    if (event != nullptr) {
        // The posted flag is tested and the event posted under one hold of its lock, so this
        // destructor does not post an event that is posted already.
        event->lock.p();
        if (!event->posted)
            event->do_post(result);
        event->lock.v();
    }
}

void MakeReservationOutboundTransaction::do_command()
{
    const char* fn = "MakeReservationOutboundTransaction::do_command";
    if (stream == nullptr || parms == nullptr) {
        status = 0;
        return;
    }
    QvStream& s = *stream;
    string rid = qm_reservation_id(parms->schedd_host, parms->reservation_number);
    dprintfx(D_RESERVATION, "RES: %s: send request to make reservation %s to CM\n", fn, rid.data());
    s.encode();
    s.setRouteFlag(routeFlag());
    Element* e = parms;
    // From here status follows each stream call in turn, and the first zero ends the attempt with
    // result untouched.
    status = s.route(e);
    if (!status) {
        dprintfx(D_ALWAYS, "RES: %s: Cannot send reservation_request for %s. Will retry.\n", fn, rid.data());
        return;
    }
    dprintfx(D_RESERVATION, "RES: %s: endofrecord\n", fn);
    status = s.endofrecord(TRUE);
    if (!status) {
        dprintfx(D_ALWAYS, "RES: %s: Cannot send endofrecord. Will retry.\n", fn);
        return;
    }
    dprintfx(D_RESERVATION, "RES: %s: receive acknowledgement from CM\n", fn);
    s.decode();
    int rc = -8;
    status = s.route(rc);
    if (status)
        status = s.skiprecord();
    if (!status) {
        dprintfx(D_ALWAYS, "RES: %s: Cannot receive acknowledgement. Will retry.\n", fn);
        return;
    }
    // Set only after the reply record has been read to its end, so a reply that breaks off halfway
    // is not taken for a verdict.
    result = rc;
    if (rc == 0)
        dprintfx(D_RESERVATION, "RES: %s: CM made reservation %s, rc=%d(%s).\n", fn, rid.data(), rc,
                 reservation_rc(rc));
    else
        dprintfx(D_RESERVATION, "RES: %s: CM failed to make reservation %s, rc=%d(%s).\n", fn, rid.data(), rc,
                 reservation_rc(rc));
}

// The constructor sets failures to 0 and limit to 2: the first and second call make failures 1 and
// 2 and ask for a retry, the third makes it 3 and gives up.
_reinit_rc MakeReservationOutboundTransaction::reInit(int)
{
    failures++;
    if (failures <= limit)
        return REINIT_RETRY;
    dprintfx(D_ALWAYS, "RES: Tried to send request to make reservation %s.%d.r to CM %d times. Giving up.\n",
             parms != nullptr ? parms->schedd_host.data() : "", parms != nullptr ? parms->reservation_number : 0,
             failures);
    return REINIT_GIVE_UP;
}
