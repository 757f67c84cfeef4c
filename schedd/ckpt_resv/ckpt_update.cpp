// CkptUpdate (93) on the schedd: the progress of a checkpoint as the startd reports it, passed
// on to the central manager and to the command that waits for the outcome; and the waiting
// command of a step that ends before its checkpoint did (QmDaemon::tellCkptAPI).
#include <cerrno>
#include <ctime>

#include "ckpt_transactions.h"
#include "job_step.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/peer_identity.h"
#include "qvapi/remote_cmd_parms.h"
#include "qvapi/step_parts.h"
#include "run_state.h"
#include "schedd_step.h"
#include "stream.h"

namespace {

// Takes a checkpoint event from a startd, checks that the sender belongs to the step, and carries
// the event through the step to those who must hear of it. do_command reads the event and calls
// runProcessData, which locks the step and lets processData work on it. The overrides for start,
// end and start failure then queue this same update object for sending, and the transactions hold
// references to it. The waiting port on the step is the shared mark: -1 means nobody waits, and
// end, start failure and tellCkptAPI set it back to -1 after their answer.
const char* const kLabel = "ScheddCkptUpDate";
const int kRestartFromCkpt = 0x2;
const int kZobrMethod = 0x100;
const int kUserHold = 0x10;

bool interactive(Step* st)
{
    Job* j = st != nullptr ? st->job() : nullptr;
    return j != nullptr && j->job_type == 1;
}

bool zobr_method(Step* st) { return st != nullptr && (st->stepVars().checkpoint_flags & kZobrMethod) != 0; }

const char* event_name(int event) { return CkptUpdateData::eventName(event); }

// Is the caller the authenticated startd of one of the step's machines?
bool from_step_startd(ScheddStep* ss, const PeerIdentity* who)
{
    // The kind of peer is settled before any name is compared: a matching machine name does not
    // help a peer that is unauthenticated, transient or something other than a startd.
    if (who == nullptr || !who->authenticated || who->kind != PEER_KIND_STARTD || who->transient)
        return false;
    // A null machine list or a null entry matches nothing, so a step that has no machines yet
    // refuses every sender.
    for (int i = 0; ss->machines != nullptr && i < ss->machineCount(); i++)
        if (ss->machines[i] != nullptr && ss->machines[i]->nameCompare(who->machine) == 0)
            return true;
    return false;
}

// The deferred remove or vacate of an interactive zobr step.
void deferred_action(ScheddStep* ss)
{
    QmDaemon* d = QmDaemon::theQmDaemon;
    QmStep* st = ss->step;
    if (d == nullptr || !interactive(st) || !zobr_method(st))
        return;
    // Removal is tested first, so a step marked for both is removed and not vacated as well.
    if (st->remove_after_ckpt)
        d->removeStep(ss);
    else if (st->vacate_after_ckpt)
        d->vacateStep(ss);
}

}  // namespace

// ---- sending ----

bool qm_ckpt_update_to_waiting(CkptUpdateData* update, const string& host, int port, const char* what)
{
    Machine* m = host.empty() ? nullptr : Machine::get_machine(host.data());
    QvMachine* q = dynamic_cast<QvMachine*>(m);
    if (q == nullptr) {
        if (m != nullptr)
            m->rel_ref("qm_ckpt_update_to_waiting");
        dprintfx(D_ALWAYS, "%s Unable to send %s to host %s, machine object not found.\n", update->step_id.data(),
                 what, host.data());
        return false;
    }
    // The transaction takes its own reference on update in its constructor, so a caller may drop
    // its reference as soon as this returns, even while the send is still queued.
    q->queueTransaction("API", port, new CkptUpdateOutboundTransaction(update, 8), 1, 0);
    q->rel_ref("qm_ckpt_update_to_waiting");
    return true;
}

void qm_ckpt_update_to_cm(CkptUpdateData* update)
{
    if (QmDaemon::theQmDaemon != nullptr)
        QmDaemon::theQmDaemon->queueNegotiator(new CkptUpdateOutboundTransaction(update, 3));
}

CkptUpdateOutboundTransaction::CkptUpdateOutboundTransaction(CkptUpdateData* d, int receiverKind)
    : OutboundTransAction(93, 1), data(d), retries(0), retryLimit(3), result(0)
{
    sender_kind = 2;
    receiver_kind = receiverKind;
    if (data != nullptr)
        data->get_ref("CkptUpdateOutboundTransaction");
}

CkptUpdateOutboundTransaction::~CkptUpdateOutboundTransaction()
{
    if (data != nullptr)
        data->rel_ref("CkptUpdateOutboundTransaction");
}

void CkptUpdateOutboundTransaction::do_command()
{
    // status stays 0 until the answer has been read, so a send that breaks off at any earlier
    // point counts as failed. Any int that arrives makes it 1, a refusal of 0 included; result
    // keeps the value.
    status = 0;
    if (stream == nullptr || data == nullptr)
        return;
    QvStream& s = *stream;
    s.encode();
    Element* e = data;
    if (!s.route(e) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s Cannot send CkptUpdate (%s) to %s, errno=%d.\n", data->step_id.data(),
                 event_name(data->event), getQueueMachineName().data(), errno);
        return;
    }
    s.decode();
    int reply = 0;
    if (!s.route(reply))
        return;
    s.skiprecord();
    result = reply;
    status = 1;
}

_reinit_rc CkptUpdateOutboundTransaction::reInit(int)
{
    // With retryLimit 3, calls one to three raise retries to 1, 2 and 3 and ask for another try;
    // the fourth raises it to 4 and gives up, which is the number logged.
    if (++retries <= retryLimit)
        return REINIT_RETRY;
    dprintfx(D_ALWAYS, "%s CkptUpdate (%s) to %s given up after %d attempts.\n",
             data != nullptr ? data->step_id.data() : "", data != nullptr ? event_name(data->event) : "",
             getQueueMachineName().data(), retries);
    return REINIT_GIVE_UP;
}

// ---- CkptUpdate (93) ----

void ScheddCkptUpdateInboundTransaction::do_command()
{
    dprintfx(D_PERF, "@@@ CkptUpdate\n");
    ScheddCkptUpdateData* u = new ScheddCkptUpdateData();
    u->get_ref(kLabel);
    if (receiveData(u) != 0) {
        dprintfx(D_ALWAYS, "CkptUpdate: cannot receive the checkpoint update, errno=%d.\n", errno);
        // An event that could not be read gets no answer int at all, just a failed status.
        status = 0;
        u->rel_ref(kLabel);
        return;
    }
    stream->skiprecord();
    dprintfx(D_TESSEL, "(TESSEL) ScheddCkptUpdateInbound::do_command: Returned from receive Data, call runProcessData.\n");
    const PeerIdentity* who = qm_caller_identity();
    int reply = 1;
    QmDaemon* d = QmDaemon::theQmDaemon;
    ScheddStep* ss = d != nullptr ? d->findStep(u->step_id, kLabel) : nullptr;
    // Only a step that was found can lead to a refusal. For an unknown step the answer stays 1 and
    // runProcessData, which looks the step up again, returns without doing anything.
    if (ss != nullptr && ss->step != nullptr && !from_step_startd(ss, who)) {
        dprintfx(D_ALWAYS, "CkptUpdate (%s) for step %s from %s refused: not the startd of one of its machines.\n",
                 event_name(u->event), u->step_id.data(), who != nullptr ? who->machine.data() : "an unknown peer");
        reply = 0;
    }
    if (ss != nullptr)
        ss->rel_stepRef(kLabel);
    if (reply == 1)
        u->runProcessData();
    stream->encode();
    status = stream->route(reply) && stream->endofrecord(TRUE);
    u->rel_ref(kLabel);
}

int ScheddCkptUpdateData::runProcessData()
{
    QmDaemon* d = QmDaemon::theQmDaemon;
    ScheddStep* ss = d != nullptr ? d->findStep(step_id, kLabel) : nullptr;
    if (ss == nullptr || ss->step == nullptr) {
        if (ss != nullptr)
            ss->rel_stepRef(kLabel);
        return 0;
    }
    ss->Lock(kLabel);
    // The pointer is valid just while this method holds its reference and the lock, so it is
    // cleared before both are given back. The overrides test it for null before acting on the
    // schedd's step.
    scheddStep = ss;
    dprintfx(D_SCHEDD, "%s Checkpoint update %s (result %d).\n", step_id.data(), event_name(event), return_code);
    processData(ss->step);
    scheddStep = nullptr;
    ss->UnLock(kLabel);
    ss->rel_stepRef(kLabel);
    return 1;
}

int ScheddCkptUpdateData::processCkptStart(Step* step)
{
    int rc = CkptUpdateData::processCkptStart(step);
    qm_ckpt_update_to_cm(this);
    // The central manager hears of every start event, but the step is stored only when a start
    // time is set after the base class has run.
    if (step->ckpt_start_data > 0 && QmDaemon::theQmDaemon != nullptr)
        QmDaemon::theQmDaemon->storeCompleteStepStatus(step, step->state);
    return rc;
}

int ScheddCkptUpdateData::processCkptEnd(Step* step)
{
    int rc = CkptUpdateData::processCkptEnd(step);
    // Saved here because the step's field is reset to 0 further down, while the last decision of
    // this method still needs the type.
    int pending = step->pending_ckpt_type;
    // Any event other than END counts as a failure here: a code of 0 becomes -1, a nonzero code is
    // kept. This is settled before anything is queued, because the transactions point at this
    // object and would send whatever code it holds.
    if (event == END && return_code == 0)
        step->stepVars().checkpoint_flags |= kRestartFromCkpt;
    else
        return_code = return_code == 0 ? -1 : return_code;
    if (!error_text.empty())
        step->messages(error_text);
    if (pending == CkptParms::CKPT_AND_VACATE && return_code == 0) {
        long now = static_cast<long>(time(nullptr));
        if (scheddStep != nullptr && QmDaemon::theQmDaemon != nullptr)
            QmDaemon::theQmDaemon->requeueStepFlags(scheddStep, step->flags | kUserHold, now, now,
                                                    step->last_system_hold_time);
    }
    // A port of 0 or more means a command waits. Remote parameters then decide the way: with them
    // the update goes to the schedd of the command's own cluster, without them straight to the
    // requester's host.
    if (step->ckpt_waiting_port >= 0 && step->ckpt_remote_parms != nullptr) {
        dprintfx(D_TESSEL,
                 "(TESSEL) ScheddCkptUpdateData::processCkptEnd: for remoteckpt command. sname = %s. remoteparms=%d\n",
                 step->ckpt_remote_parms->updatereturnhost.data(), 1);
        qm_ckpt_update_remote(this, step->ckpt_remote_parms);
        qv_set_remote_parms(step->ckpt_remote_parms, nullptr);
    } else if (step->ckpt_waiting_port >= 0) {
        qm_ckpt_update_to_waiting(this, step->ckpt_requester_host, step->ckpt_waiting_port, "CkptUpdate transaction");
    }
    qv_set_remote_parms(step->ckpt_remote_parms, nullptr);
    // Reset after the answer has been queued, since the sends above read the host, port and remote
    // parameters from the step. From here tellCkptAPI finds nobody waiting, so the command is not
    // answered twice.
    step->ckpt_waiting_port = -1;
    step->pending_ckpt_type = 0;
    step->checkpointing = 0;
    qm_ckpt_update_to_cm(this);
    if (QmDaemon::theQmDaemon != nullptr)
        QmDaemon::theQmDaemon->storeCompleteStepStatus(step, step->state);
    // Runs last, after the cleared fields were stored, because it may remove or vacate the step. A
    // successful checkpoint of another type than CKPT_AND_CONTINUE skips it.
    if (scheddStep != nullptr && (return_code != 0 || pending == CkptParms::CKPT_AND_CONTINUE))
        deferred_action(scheddStep);
    return rc;
}

int ScheddCkptUpdateData::processCkptStartFail(Step* step)
{
    // Read before the base class handles the event, so that the test below sees the start time as
    // the event found it.
    int started = step->ckpt_start_time;
    CkptUpdateData::processCkptStartFail(step);
    if (!error_text.empty())
        step->messages(error_text);
    if (step->ckpt_waiting_port >= 0 && step->ckpt_remote_parms != nullptr) {
        dprintfx(D_TESSEL,
                 "(TESSEL) ScheddCkptUpdateData::processCkptStartFail: for remoteckptcommand. sname = %s.  "
                 "remoteparms=%d\n",
                 step->ckpt_remote_parms->updatereturnhost.data(), 1);
        qm_ckpt_update_remote(this, step->ckpt_remote_parms);
        qv_set_remote_parms(step->ckpt_remote_parms, nullptr);
    } else if (step->ckpt_waiting_port >= 0) {
        qm_ckpt_update_to_waiting(this, step->ckpt_requester_host, step->ckpt_waiting_port, "CkptUpdate transaction");
    }
    qv_set_remote_parms(step->ckpt_remote_parms, nullptr);
    step->ckpt_waiting_port = -1;
    step->checkpointing = 0;
    step->pending_ckpt_type = 0;
    // The central manager is told of the failure only when the step had a start time; the time is
    // then zeroed before the step is stored.
    if (started != 0) {
        qm_ckpt_update_to_cm(this);
        step->ckpt_start_time = 0;
    }
    if (QmDaemon::theQmDaemon != nullptr)
        QmDaemon::theQmDaemon->storeCompleteStepStatus(step, step->state);
    if (scheddStep != nullptr)
        deferred_action(scheddStep);
    return 0;
}

// ---- a step that ends while a command waits for its checkpoint ----

void QmDaemon::tellCkptAPI(ScheddStep* ss)
{
    // Port 0 still counts as waiting; only a negative port ends the call here.
    if (ss == nullptr || ss->step == nullptr || ss->step->ckpt_waiting_port < 0)
        return;
    Step* st = ss->step;
    ScheddCkptParms* p = new ScheddCkptParms();
    p->get_ref("QmDaemon::tellCkptAPI");
    p->step_id = ss->stepId;
    p->waiting_port = st->ckpt_waiting_port;
    p->requester_host = st->ckpt_requester_host;
    p->reply_word = 1;
    // The step's remote parameters are handed over before they are dropped below, so that
    // sendStartError can still reach a command in another cluster.
    p->setRemoteParms(st->ckpt_remote_parms);
    string text;
    dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 6, 17,
                 "%s: Step %s terminated before checkpoint status could be determined.\n", dprintf_command(),
                 ss->id());
    p->sendStartError(text);
    p->rel_ref("QmDaemon::tellCkptAPI");
    qv_set_remote_parms(st->ckpt_remote_parms, nullptr);
    // Clears the mark, so a second call for the same step returns at the first test.
    st->ckpt_waiting_port = -1;
}
