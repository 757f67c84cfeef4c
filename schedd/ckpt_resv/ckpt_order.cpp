// CkptOrder (94) on the schedd: the checks of an order, the worker thread that sends it to the
// startd of the step's first machine, and the start failures told to the waiting command.
#include <pwd.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "ckpt_transactions.h"
#include "job_step.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/config_reader.h"
#include "qvapi/peer_identity.h"
#include "qvapi/remote_cmd_parms.h"
#include "qvapi/step_parts.h"
#include "qvapi/thread.h"
#include "run_state.h"
#include "schedd_step.h"
#include "stream.h"

namespace {

// Takes in a checkpoint order for a job step, decides whether the sender, the user and the step's
// state allow it, and passes it to the startd of the step's first machine. The inbound do_command
// checks and records the order under the step lock, then hands its reference on the parameters to
// a worker thread. The worker locks the step again and queues an outbound transaction, which holds
// a reference of its own. When its retries are used up, ckptOrderFailure settles what becomes of
// the step. Between these stages the state lives in the step's ckpt_waiting_port, checkpointing
// and pending_ckpt_type.
const char* const kLabel = "ScheddCkptOrder";
// The state a step must be in to take a new order. An abort is not held to it.
const int kRunning = 3;
// Tested as one bit of checkpoint_flags, so other flags may be set beside it: 0x101 passes, 0x001
// does not.
const int kZobrMethod = 0x100;

// A missing step or a step without a job counts as not interactive.
bool interactive(Step* st)
{
    Job* j = st != nullptr ? st->job() : nullptr;
    return j != nullptr && j->job_type == 1;
}

bool zobr_method(Step* st) { return st != nullptr && (st->stepVars().checkpoint_flags & kZobrMethod) != 0; }

// An order that the central manager sends before a vacate: type 5 of origin 3.
bool cm_vacate(const CkptParms* p) { return p->ckpt_type_ == CkptParms::CKPT_AND_FLUSH && p->origin == 3; }

// Is host a machine the configuration names a schedd host?
bool schedd_host_machine(const string& host)
{
    // An empty name is not looked up, and a name that yields no QvMachine counts as no schedd
    // host.
    Machine* m = host.empty() ? nullptr : Machine::get_machine(host.data());
    QvMachine* q = dynamic_cast<QvMachine*>(m);
    bool ok = q != nullptr && q->schedd_host != 0;
    // The reference goes back through m, also when the cast failed and q is null. The answer is
    // worked out before this, because q is the same object and need not outlive the reference.
    if (m != nullptr)
        m->rel_ref("schedd_host_machine");
    return ok;
}

// Gives an empty string when the uid has no passwd entry or the entry does not fit the buffer.
// check_permission compares the result with a name already found non-empty, so the empty string
// matches nobody there.
string user_of_uid(uid_t uid)
{
    struct passwd pw;
    struct passwd* got = nullptr;
    char buf[2048];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &got) == 0 && got != nullptr)
        return string(pw.pw_name);
    return string();
}

// The list is taken from the configuration at each call, and names must be equal as a whole.
bool is_admin(const string& user)
{
    for (const string& a : ConfigReader::process().getList("QUORV_ADMIN"))
        if (a == user)
            return true;
    return false;
}

// Returns 0 when p now belongs to the worker, which releases the caller's reference at its end,
// and -1 when the caller still has to release it. A result of -99 counts as started, like those
// from 0 up; other negative ones are failures.
int start_worker(ScheddCkptParms* p)
{
    // Static storage keeps the name valid for a thread that outlives this call.
    static char name[] = "ScheddCkptParms::runCkptOrder";
    int rc = Thread::start(ThreadAttrs::defaults(), ScheddCkptParms::runCkptOrder, p, nullptr, 0, name);
    return rc < 0 && rc != -99 ? -1 : 0;
}

}  // namespace

// Joins two conditions: the connection must be an authenticated, non-transient schedd over TCP,
// and its machine must be configured as a schedd host. A null identity gives false, so callers can
// pass on what qm_caller_identity returned without testing it.
bool qm_from_schedd_host(const PeerIdentity* who)
{
    if (who == nullptr || !who->authenticated || who->kind != PEER_KIND_SCHEDD || who->transient ||
        who->transport != PEER_TRANSPORT_TCP)
        return false;
    return schedd_host_machine(who->machine);
}

// ---- the user checks ----

int ScheddCkptOrderInboundTransaction::initialize_for_usercommand(CmdParms* parms)
{
    // Gives 1 only for a user with a passwd entry on this host. An empty name is turned away
    // before user_command is touched.
    if (parms == nullptr || parms->user_name.empty())
        return 0;
    user_command = parms->user_name;
    struct passwd pw;
    struct passwd* got = nullptr;
    char buf[2048];
    return getpwnam_r(user_command.data(), &pw, buf, sizeof buf, &got) == 0 && got != nullptr ? 1 : 0;
}

// Ranks the user of an order: 1 for the job's owner, 2 for an administrator or uid 0, and 0 for no
// right at all. Ownership is tested first, so an administrator who owns the job gets 1 and
// do_command leaves permission_mark at 0.
int ScheddCkptOrderInboundTransaction::check_permission(const string& user, Step* step)
{
    Job* job = step != nullptr ? step->job() : nullptr;
    if (job != nullptr && user == job->owner)
        return 1;
    const PeerIdentity* who = qm_caller_identity();
    // For uid 0 both the connection and the name must fit: a caller with uid 0 that names an
    // ordinary user does not get rank 2 through this half of the test.
    if (is_admin(user) || (who != nullptr && who->uid == 0 && user == user_of_uid(0)))
        return 2;
    return 0;
}

// ---- the order ----

void ScheddCkptOrderInboundTransaction::do_command()
{
    QmDaemon* d = QmDaemon::theQmDaemon;
    const char* prog = dprintf_command();
    string error;
    ScheddCkptParms* parms = new ScheddCkptParms();
    // This reference covers the whole method. The early returns and the refusal path give it back,
    // while a started worker takes it over.
    parms->get_ref(kLabel);
    int rc = receiveData(parms);
    dprintfx(D_PERF, "@@@ CkptOrder\n");
    if (rc != 0 || d == nullptr) {
        dprintfx(D_ALWAYS, "Checkpoint order: cannot receive the order, errno=%d.\n", errno);
        status = 0;
        parms->rel_ref(kLabel);
        return;
    }
    // The rest of the incoming record is skipped before the stream turns to writing. The 1 sent
    // back only says that the order arrived: it goes out before the checks, so a refusal has to
    // travel separately through sendStartError.
    stream->skiprecord();
    stream->encode();
    int one = 1;
    status = stream->route(one) && stream->endofrecord(TRUE);

    // Who sent it decides what of it counts: the origin only from the current central
    // manager or a schedd host's schedd; the requester is always the sending machine.
    const PeerIdentity* who = qm_caller_identity();
    bool trusted = qm_caller_is_current_cm(who) || qm_from_schedd_host(who);
    if (parms->origin != 0 && !trusted) {
        dprintfx(D_ALWAYS, "Checkpoint order for %s: origin %d from %s not accepted; taken as a user's order.\n",
                 parms->step_id.data(), parms->origin, who != nullptr ? who->machine.data() : "an unknown peer");
        // Origin 0 sends the order through the user checks below, which other origins skip. An
        // order that claims origin 3 from an ordinary client is therefore judged by its user and
        // no longer matches cm_vacate.
        parms->origin = 0;
    }
    // The remote part of an order from another cluster comes through a schedd or the
    // central manager of this cluster, and its updates go back to a schedd host.
    if (parms->remote_parms != nullptr && (!trusted || !schedd_host_machine(parms->remote_parms->updatereturnhost))) {
        dprintfx(D_ALWAYS, "Checkpoint order for %s: remote part from %s (update-return host %s) not accepted.\n",
                 parms->step_id.data(), who != nullptr ? who->machine.data() : "an unknown peer",
                 parms->remote_parms->updatereturnhost.data());
        // Without the remote part, sendStartError answers requester_host directly, and the
        // exception for users mapped by another schedd cannot apply.
        parms->setRemoteParms(nullptr);
    }
    // Both fields are set here whatever the order carried. requester_host decides where the
    // answers go, and permission_mark becomes 1 only after check_permission has returned 2.
    parms->requester_host = who != nullptr ? who->machine : string();
    parms->permission_mark = 0;
    int type = parms->ckpt_type_;
    // Points into parms, so it is good only as long as the reference is held; nothing below uses
    // it after the hand-over or the release.
    const char* id = parms->step_id.data();

    ScheddStep* ss = d->findStep(parms->step_id, kLabel);
    if (ss == nullptr || ss->step == nullptr) {
        // An entry can be found without a step object in it; its reference still has to go back.
        if (ss != nullptr)
            ss->rel_stepRef(kLabel);
        ss = nullptr;
        dprintfx(D_ALWAYS, "Checkpoint order (%s): Step %s not found.\n", parms->typeName(), id);
        // An abort for an unknown step is only logged, while other types also tell the waiting
        // command.
        if (type != CkptParms::CKPT_ABORT)
            dprintfToBuf(error, D_ALWAYS | D_NOHEADER | D_NLS, 6, 11,
                         "%s: Request to checkpoint job step %s is ignored, job step not found.\n", prog, id);
        if (!error.empty())
            parms->sendStartError(error);
        parms->rel_ref(kLabel);
        return;
    }
    // Held over the checks, the field updates and the start of the worker. The worker takes the
    // same lock before startCkpt, so it finds the fields complete.
    ss->Lock(kLabel);
    QmStep* st = ss->step;
    int oldPort = st->ckpt_waiting_port;
    string oldHost = st->ckpt_requester_host;
    bool pending = false;     // the fields belong to an earlier order
    bool started = false;
    bool silent = false;      // refused without any answer
    bool abortRefused = false;

    // A block to break out of, not a loop. Each break leaves started false and leads to the
    // refusal branch below; only running through to the end accepts the order.
    do {
        if (type == CkptParms::CKPT_ABORT) {
            if (st->checkpointing != 1) {
                dprintfx(D_ALWAYS, "%s Request to abort checkpoint is ignored, job step is not checkpointing.\n", id);
                silent = true;
                pending = true;
                break;
            }
            // Even an abort refused further down must leave the fields alone, since they describe
            // the checkpoint that is still in progress.
            pending = true;
        } else if (st->ckpt_waiting_port != -1 || st->checkpointing == 1) {
            pending = true;
            // Lets a vacate order past a pending checkpoint only while vacate_after_ckpt is 0.
            // Once the mark is set, a repeated vacate order lands in the else branch and is
            // refused like any other.
            if (cm_vacate(parms) && zobr_method(st) && !st->vacate_after_ckpt) {
                if (interactive(st)) {
                    // The checkpoint in progress keeps its requester and port; only the mark is
                    // added, and no second order goes to the startd.
                    st->vacate_after_ckpt = 1;
                    silent = true;
                    break;
                }
                // A batch step goes on as for a new order.
            } else {
                dprintfx(D_ALWAYS,
                         "%s Checkpoint request is ignored, checkpoint already in progess (port = %d, checkpointing = "
                         "%d).\n",
                         id, st->ckpt_waiting_port, st->checkpointing);
                dprintfToBuf(error, D_ALWAYS | D_NOHEADER | D_NLS, 6, 12,
                             "%s: Request to checkpoint job step %s is ignored, a checkpoint is pending or already in "
                             "progress.\n",
                             prog, id);
                break;
            }
        }
        if (type != CkptParms::CKPT_ABORT) {
            // The step checks.
            bool refused = false;
            // Both step checks run before the break, so a coschedule step with mode 2 that is
            // ordered to checkpoint and hold has both reasons logged.
            if (st->stepVars().ckpt_mode == 2) {
                dprintfx(D_ALWAYS, "%s Checkpoint request is ignored, step is not enabled for checkpointing.\n", id);
                dprintfToBuf(error, D_ALWAYS | D_NOHEADER | D_NLS, 6, 15,
                             "%s: Request to checkpoint job step %s is ignored because checkpointing is not enabled "
                             "for the job step.\n",
                             prog, id);
                refused = true;
            }
            if (type == CkptParms::CKPT_AND_VACATE && (st->flags & QV_STEP_FLAG_COSCHEDULE) != 0) {
                dprintfx(D_ALWAYS,
                         "%s Checkpoint request is ignored, checkpoint and hold is not supportted for a coschedule "
                         "step.\n",
                         id);
                dprintfToBuf(error, D_ALWAYS | D_NOHEADER | D_NLS, 6, 22,
                             "%1$s: Request to checkpoint job step %2$s is ignored because the checkpoint and hold "
                             "option is not allowed for a coschedule step.\n",
                             prog, id);
                refused = true;
            }
            if (refused)
                break;
        }
        // The user checks of a user's order.
        string user = parms->user_name;
        if (parms->origin == 0) {
            // A user of another cluster reaches this schedd through a schedd of this
            // cluster, which mapped the user; any other caller must be the order's user.
            bool mapped = parms->remote_parms != nullptr && qm_from_schedd_host(who);
            if (!mapped && (who == nullptr || !who->userMatches(user))) {
                // The order names another user than the one the connection authenticated.
                dprintfx(D_ALWAYS, "%s User %s is not authorized to request checkpoint operation for this job.\n", id,
                         user.data());
                if (type == CkptParms::CKPT_ABORT) {
                    // The refusal of an abort appears only in the log: error stays empty, so
                    // nothing is sent to the requester.
                    abortRefused = true;
                    break;
                }
                dprintfToBuf(error, D_ALWAYS | D_NOHEADER | D_NLS, 6, 10,
                             "%s: User %s is not authorized to checkpoint the job.\n", prog, user.data());
                break;
            }
            if (!initialize_for_usercommand(parms)) {
                dprintfx(D_ALWAYS, "%s User %s is not valid on this host.\n", id, user.data());
                if (type == CkptParms::CKPT_ABORT) {
                    abortRefused = true;
                    break;
                }
                dprintfToBuf(error, D_ALWAYS | D_NOHEADER | D_NLS, 1, 34, "%s: User %s is not valid on host %s.\n",
                             prog, user.data(), qv_local_hostname());
                break;
            }
            int perm = check_permission(user, st);
            user = userName();
            if (perm == 0) {
                dprintfx(D_ALWAYS, "%s User %s is not authorized to request checkpoint operation for this job.\n", id,
                         user.data());
                if (type == CkptParms::CKPT_ABORT) {
                    abortRefused = true;
                    break;
                }
                dprintfToBuf(error, D_ALWAYS | D_NOHEADER | D_NLS, 6, 10,
                             "%s: User %s is not authorized to checkpoint the job.\n", prog, user.data());
                break;
            }
            if (perm == 2)
                parms->permission_mark = 1;
            dprintfx(D_PERF, "%s Checkpoint order (%s) invoked by user = %s.\n", id, parms->typeName(), user.data());
        }
        // An abort skips this part. It needs no running state and records no requester, because it
        // acts on a checkpoint already found in progress above.
        if (type != CkptParms::CKPT_ABORT) {
            if (st->state != kRunning) {
                if (cm_vacate(parms) && zobr_method(st)) {
                    // A step that is not running has nothing to checkpoint, so the vacate that
                    // would have followed is done at once. The step lock is held during the call,
                    // as it is in ckptOrderFailure.
                    d->vacateStep(ss);
                    silent = true;
                    break;
                }
                dprintfx(D_ALWAYS, "%s Checkpoint request is ignored, current state = %s.\n", id, st->stateName());
                dprintfToBuf(error, D_ALWAYS | D_NOHEADER | D_NLS, 6, 13,
                             "%s: Request to checkpoint job step %s is ignored because the job step is not running, "
                             "current state = %s.\n",
                             prog, id, st->stateName());
                break;
            }
            // Accepted: the step records who waits.
            st->ckpt_requester_host = parms->requester_host;
            // The port may be negative when nobody waits for updates. The checkpointing value of 1
            // set below then keeps a second order out on its own.
            st->ckpt_waiting_port = parms->waiting_port;
            st->pending_ckpt_type = type;
            st->checkpointing = 1;
            qv_set_remote_parms(st->ckpt_remote_parms, parms->remote_parms);
            if (type == CkptParms::CKPT_AND_REMOVE && interactive(st)) {
                // ctime_r needs room for at least 26 characters. When it fails, the note is
                // written with an empty time.
                char when[64];
                time_t now = time(nullptr);
                if (ctime_r(&now, when) == nullptr)
                    when[0] = '\0';
                string note;
                dprintfToBuf(note, D_ALWAYS | D_NOHEADER | D_NLS, 20, 47, "The job step was cancelled by %s at: %s\n",
                             user.data(), when);
                st->messages(note);
            }
            if (cm_vacate(parms) && zobr_method(st))
                st->vacate_after_ckpt = 1;
        }
        started = true;
    } while (false);

    if (started) {
        // After a successful start parms belongs to the worker and must not be used here any more.
        // After a failure no thread will release it, so this method does.
        if (start_worker(parms) != 0) {
            dprintfx(D_ALWAYS, "Cannot start new thread to process checkpoint order.\n");
            parms->rel_ref(kLabel);
        }
    } else {
        if (!error.empty() && !abortRefused)
            parms->sendStartError(error);
        (void)silent;
        if (!pending) {
            // Puts the step back to having no checkpoint. oldPort is -1 whenever this runs, since
            // another value would have set pending for a new order, and an abort sets pending in
            // any case.
            st->checkpointing = 0;
            st->ckpt_waiting_port = oldPort;
            st->ckpt_requester_host = oldHost;
            st->pending_ckpt_type = 0;
        }
        parms->rel_ref(kLabel);
    }
    ss->UnLock(kLabel);
    ss->rel_stepRef(kLabel);
}

// ---- the worker thread ----

void ScheddCkptParms::runCkptOrder(void* arg, void*)
{
    ScheddCkptParms* p = static_cast<ScheddCkptParms*>(arg);
    QmDaemon* d = QmDaemon::theQmDaemon;
    // The step is looked up again by its id, because it can be gone by the time the thread runs.
    // In that case only the references are given back.
    ScheddStep* ss = d != nullptr ? d->findStep(p->step_id, kLabel) : nullptr;
    if (ss != nullptr && ss->step != nullptr) {
        ss->Lock(kLabel);
        p->startCkpt(ss);
        ss->UnLock(kLabel);
    }
    if (ss != nullptr)
        ss->rel_stepRef(kLabel);
    // Ends the reference taken over from do_command. If startCkpt queued a transaction, that one
    // keeps the parameters alive until it is destroyed.
    p->rel_ref(kLabel);
}

void ScheddCkptParms::startCkpt(ScheddStep* ss)
{
    Step* st = ss->step;
    // Only the first machine gets the order, even for a step with several; a count of 0 or a
    // missing array gives null.
    QvMachine* m = ss->machineCount() > 0 && ss->machines != nullptr ? ss->machines[0] : nullptr;
    if (m != nullptr) {
        CkptOrderOutboundTransaction* t = new CkptOrderOutboundTransaction(this);
        // Filled in before the transaction is queued, because its log lines and the failure text
        // for the requester read this name.
        startd_machine = m->getMyName();
        m->queueStartd(t);
        dprintfx(D_SCHEDD, "%s Queuing checkpoint order to Startd on machine %s.\n", step_id.data(),
                 startd_machine.data());
    } else {
        dprintfx(D_ALWAYS,
                 "%s Unable to send checkpoint order transaction to start, step has no machines assigned.\n",
                 step_id.data());
        // Nothing was sent, so the step is released for the next order: -1 and 0 are the values
        // do_command takes as no checkpoint pending.
        st->ckpt_waiting_port = -1;
        st->checkpointing = 0;
        qv_set_remote_parms(st->ckpt_remote_parms, nullptr);
    }
    // After the branch without a machine the values are 0 and -1, so this test fails and nothing
    // is stored.
    if ((st->checkpointing == 1 || st->ckpt_waiting_port >= 0) && QmDaemon::theQmDaemon != nullptr)
        QmDaemon::theQmDaemon->storeCompleteStepStatus(st, st->state);
}

void ScheddCkptParms::ckptOrderFailure()
{
    QmDaemon* d = QmDaemon::theQmDaemon;
    ScheddStep* ss = d != nullptr ? d->findStep(step_id, kLabel) : nullptr;
    if (ss == nullptr || ss->step == nullptr) {
        if (ss != nullptr)
            ss->rel_stepRef(kLabel);
        return;
    }
    ss->Lock(kLabel);
    Step* st = ss->step;
    // The order of the cases matters. A vacate goes ahead although the checkpoint could not be
    // ordered, and an abort for a step marked for removal removes it; a waiting command is told
    // only when neither applies.
    if (cm_vacate(this)) {
        d->vacateStep(ss);
    } else if (ckpt_type_ == CKPT_ABORT && ss->step->remove_after_ckpt) {
        // The abort of a terminated step cannot reach the startd: the step goes now.
        d->removeStep(ss);
    } else if (waiting_port >= 0) {
        string text;
        dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 6, 14,
                     "%s: Request to checkpoint job step %s failed because the checkpoint order cannot be sent to "
                     "the %s on node %s.\n",
                     dprintf_command(), step_id.data(), "Startd", startd_machine.data());
        sendStartError(text);
        st->checkpointing = 0;
        st->ckpt_waiting_port = -1;
        st->pending_ckpt_type = 0;
        qv_set_remote_parms(st->ckpt_remote_parms, nullptr);
        // startCkpt stored the step with its checkpoint in progress, so the cleared fields have to
        // be stored as well.
        d->storeCompleteStepStatus(st, st->state);
    }
    ss->UnLock(kLabel);
    ss->rel_stepRef(kLabel);
}

// Reports to the waiting command that the checkpoint did not start; a negative port means there is
// none. The way through another schedd needs both a remote part and a reply_word of 1, otherwise
// the update goes to requester_host and waiting_port.
void ScheddCkptParms::sendStartError(const string& text)
{
    if (waiting_port < 0)
        return;
    CkptUpdateData* u = new CkptUpdateData();
    u->get_ref("sendStartError");
    u->step_id = step_id;
    u->event = CkptUpdateData::START_FAILED;
    u->error_text = text;
    u->return_code = -1;
    if (remote_parms != nullptr && reply_word == 1) {
        dprintfx(D_TESSEL, "(TESSEL) ScheddCkptParms::sendStartError: for remote ckpt command. sname = %s. remoteparms=%d\n",
                 remote_parms->updatereturnhost.data(), 1);
        // The event is copied in this call, so the release of u below does not take it from the
        // queued transaction.
        qm_ckpt_update_remote(u, remote_parms);
    } else {
        qm_ckpt_update_to_waiting(u, requester_host, waiting_port, "checkpoint startup failure transaction");
    }
    u->rel_ref("sendStartError");
}

// ---- the order to the startd ----

CkptOrderOutboundTransaction::CkptOrderOutboundTransaction(ScheddCkptParms* p)
    : OutboundTransAction(94, 1), parms(p), retries(0), retryLimit(3), result(0)
{
    sender_kind = 2;
    receiver_kind = 4;
    // Keeps the parameters through queueing and retries, up to ckptOrderFailure; the destructor
    // gives the reference back.
    if (parms != nullptr)
        parms->get_ref("CkptOrderOutboundTransaction");
}

CkptOrderOutboundTransaction::~CkptOrderOutboundTransaction()
{
    if (parms != nullptr)
        parms->rel_ref("CkptOrderOutboundTransaction");
}

void CkptOrderOutboundTransaction::do_command()
{
    // Becomes 1 only when the startd answers 1. A failed send, a missing answer and any other
    // reply leave it at 0.
    status = 0;
    if (stream == nullptr || parms == nullptr)
        return;
    QvStream& s = *stream;
    s.encode();
    Element* e = parms;
    if (!s.route(e) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s Cannot send the checkpoint order to the Startd on %s, errno=%d.\n",
                 parms->step_id.data(), parms->startd_machine.data(), errno);
        return;
    }
    s.decode();
    int reply = 0;
    if (!s.route(reply)) {
        dprintfx(D_ALWAYS, "%s Cannot receive the answer to the checkpoint order from %s, errno=%d.\n",
                 parms->step_id.data(), parms->startd_machine.data(), errno);
        return;
    }
    s.skiprecord();
    result = reply;
    if (reply != 1) {
        dprintfx(D_ALWAYS, "%s The Startd on %s did not take the checkpoint order (reply %d).\n",
                 parms->step_id.data(), parms->startd_machine.data(), reply);
        return;
    }
    status = 1;
}

_reinit_rc CkptOrderOutboundTransaction::reInit(int)
{
    if (parms != nullptr)
        dprintfx(D_SCHEDD, "%s Checkpoint order to the Startd on %s failed (attempt %d of %d).\n",
                 parms->step_id.data(), parms->startd_machine.data(), retries + 1, retryLimit + 1);
    // With a retryLimit of 3 there are four attempts: the first three failures raise retries to 1,
    // 2 and 3 and ask for another try. The fourth makes it 4, runs the failure handling and gives
    // up.
    if (++retries <= retryLimit)
        return REINIT_RETRY;
    if (parms != nullptr)
        parms->ckptOrderFailure();
    return REINIT_GIVE_UP;
}

// ---- the abort of JobTerminate ----

void qm_queue_ckpt_abort(ScheddStep* ss)
{
    // Goes straight to the startd queue, without the checks of do_command. ss->step must be set,
    // as it is used below without a test.
    QvMachine* m = ss->machineCount() > 0 && ss->machines != nullptr ? ss->machines[0] : nullptr;
    if (m != nullptr) {
        ScheddCkptParms* p = new ScheddCkptParms();
        p->get_ref("qm_queue_ckpt_abort");
        p->step_id = ss->stepId;
        p->ckpt_type_ = CkptParms::CKPT_ABORT;
        // Origin 3 with the abort type does not match cm_vacate, which also wants CKPT_AND_FLUSH.
        // A failed delivery therefore reaches the removal case of ckptOrderFailure instead of a
        // vacate.
        p->origin = 3;
        p->startd_machine = m->getMyName();
        m->queueStartd(new CkptOrderOutboundTransaction(p));
        dprintfx(D_SCHEDD, "%s Queuing checkpoint abort order to Startd on machine %s.\n", ss->id(),
                 p->startd_machine.data());
        p->rel_ref("qm_queue_ckpt_abort");
    }
    // ckptOrderFailure reads this mark to remove the step when the abort cannot be delivered.
    ss->step->remove_after_ckpt = 1;
}
