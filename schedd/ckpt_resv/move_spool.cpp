// MoveSpoolJobsCmd (156): a job of another schedd's spool enters this schedd, and the
// central manager is told that it belongs here now.
#include "move_spool.h"

#include <pwd.h>

#include "inbound_transactions.h"
#include "job_arrival.h"
#include "job_step.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/config_reader.h"
#include "qvapi/identity.h"
#include "qvapi/job_queue.h"
#include "qvapi/move_spool.h"
#include "qvapi/peer_identity.h"
#include "run_state.h"
#include "schedd_job.h"
#include "stream.h"

namespace {

// Takes over a job from another schedd's spool in two stages. The inbound transaction reads a
// header, the job and, for a batch job, its files, answering each part with an int; the job enters
// the trees first and the job queue last. An outbound transaction then reports the new home to the
// central manager, whose reply decides whether the startds are updated or the job is cleaned out
// again. Both stages keep the client's address in a QmMoveSpoolTarget for result messages, and
// each holds its own reference to the ScheddJob, which it must release.
const char* const kInboundOp = "virtual void MoveSpoolJobsInboundTransaction::do_command()";
const char* const kCmOp = "virtual void MoveSpoolJobsCMOutboundTransaction::do_command()";
const char* const kCmReinit = "virtual _reinit_rc MoveSpoolJobsCMOutboundTransaction::reInit(int)";
const char* const kCmd = "qvmovespool";

// The job element travels as its spool record holds it.
const unsigned int kSpoolRouteFlag = 0x26000000u;

// uid 0 or a MUNGE user listed in QUORV_ADMIN.
bool caller_is_admin(InboundTransAction* t, string& who)
{
    const PeerIdentity* id = qm_caller_identity();
    if (id == nullptr || !id->authenticated || id->uid == static_cast<uid_t>(-1)) {
        who = id != nullptr ? id->machine : string("an unknown peer");
        return false;
    }
    // Returns with who untouched; the caller reads it only after a refusal.
    if (id->uid == 0)
        return true;
    struct passwd pw;
    char buf[1024];
    // Without a password entry the name becomes a text such as "uid 1001", and that text is then
    // compared with the administrator list and shown in the refusal.
    who = getpwuid_qv(id->uid, &pw, buf, sizeof buf) == 0 ? string(pw.pw_name) : string::format("uid %d", id->uid);
    for (const string& a : ConfigReader::process().getList("QUORV_ADMIN"))
        if (a == who)
            return true;
    (void)t;
    return false;
}

// The name from the connection's peer is preferred, with the identity's machine as the fallback.
// The result can be empty when neither is there; it becomes the host that result messages are sent
// to.
string peer_host(InboundTransAction* t)
{
    if (t->peer != nullptr)
        return t->peer->getMyName();
    const PeerIdentity* id = qm_caller_identity();
    return id != nullptr ? id->machine : string();
}

// Cleans a moved job out of spool, job queue and trees.
void clean_out(QmDaemon* d, Job* job)
{
    QmArrivalServices& svc = qm_arrival_services();
    // The spool directory goes first, while the job has not yet been terminated and can still be
    // handed over to find it.
    svc.clearSpoolDirectory(d, job, 1);
    svc.terminateJob(d, job, 0);
}

}  // namespace

// The calls here pass a finalFlag of 0, except for the refusal of a duplicate job id, which passes
// 1.
void qm_move_spool_result(const QmMoveSpoolTarget& t, int rc, const string& text, int finalFlag)
{
    qv_send_move_spool_return_data(t.jobId, rc, text, t.apiPort, t.apiHost, finalFlag);
}

string qm_move_spool_lost_text(const string& prefix, const string& jobId)
{
    string text;
    // The prefix brings its own separator: callers pass "qvmovespool: ", so the format puts
    // nothing between it and the message number.
    dprintfToBuf(text, D_ALWAYS | D_NLS, 56, 18,
                 "%1$s2539-843 The Schedd cannot find the recently arrived job %2$s in the job tree. No further "
                 "processing of the job will occur.\n",
                 prefix.data(), jobId.data());
    return text;
}

void qm_move_spool_get_ref(ScheddJob* sj, const char* label)
{
    if (sj != nullptr)
        sj->getRefTraced(label);
}

// The pointer is taken by reference and set to null, so a second release does nothing. The
// outbound destructor depends on this after do_command or reInit has already released the job.
void qm_move_spool_release(ScheddJob*& sj, const char* label)
{
    if (sj != nullptr)
        sj->relRefTraced(label);
    sj = nullptr;
}

// ---- the inbound request ----

void MoveSpoolJobsInboundTransaction::do_command()
{
    qm_record_served(this, "MoveSpoolJobsInboundTransaction");
    QmDaemon* d = QmDaemon::theQmDaemon;
    if (stream == nullptr || d == nullptr)
        return;
    QvStream& s = *stream;
    const string host = d->host_name;
    dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s:  Processing job.\n", kInboundOp);

    // 1-2. The first record.
    int last_job = 0, api_port = 0;
    string original_schedd_host;
    // The int answers in this dialogue are 1 to go on, -1 for an error, 2 for a drained schedd, 3
    // for a job id already in use and 4 for a job lost from the tree.
    s.decode();
    if (!xdr_int(s.xdr(), &last_job)) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS): Error receiving last_job from API.\n");
        qm_reply_int(s, -1);
        return;
    }
    dprintfx(D_PERF, "@@@ MoveSpoolJobsCmd lastjob %d\n", last_job);
    if (last_job == 1)
        dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Received last_job.\n", kInboundOp);
    if (!xdr_int(s.xdr(), &api_port)) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS): Error receiving api_port from API.\n");
        qm_reply_int(s, -1);
        return;
    }
    if (!s.route(original_schedd_host)) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS): Error receiving original_schedd_host of jobs from API.\n");
        qm_reply_int(s, -1);
        return;
    }
    s.skiprecord();
    string who;
    // Checked after the header record is consumed but before job data is read, so a refusal has
    // nothing to undo.
    if (!caller_is_admin(this, who)) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Request from %s refused: only an administrator may move a spool.\n",
                 kInboundOp, who.data());
        qm_reply_int(s, -1);
        return;
    }
    if (!qm_reply_int(s, 1))
        return;

    QmMoveSpoolTarget move;
    move.apiPort = api_port;
    move.apiHost = peer_host(this);
    move.lastJob = last_job;

    // 3. The job.
    s.decode();
    Element* e = nullptr;
    // The stream's own flag is put back straight after the decode, before its outcome is tested,
    // so the failure path finds it restored as well.
    unsigned int flag = s.route_flag;
    s.setRouteFlag(kSpoolRouteFlag);
    int decoded = Element::route_decode(s, e);
    s.setRouteFlag(flag);
    QmJob* job = dynamic_cast<QmJob*>(e);
    // An element of another type leaves job null while e still points to it, which is why e is the
    // one discarded.
    if (!decoded || job == nullptr) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Cannot receive job from qv_move_spool API %s.\n", kInboundOp,
                 move.apiHost.data());
        Element::discard(e);
        qm_reply_int(s, -1);
        s.close_descriptor();
        return;
    }
    s.skiprecord();
    move.jobId = job->id;
    qm_move_spool_started(move.jobId);
    string text;

    // 4. Not while drained or draining.
    if (d->runState == 1 || d->runState == 2) {
        qm_reply_int(s, 2);
        dprintfToBuf(text, D_ALWAYS | D_NLS, 58, 7, "%1$s: 2512-726 The Quorv_schedd on host %2$s is in the drained state.\n",
                     kCmd, host.data());
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s", kInboundOp, text.data());
        qm_move_spool_result(move, -38, text, 0);
        Element::discard(e);
        return;
    }

    // 5. The trees.
    const char* label = kInboundOp;
    // Keeps the element usable whatever insertJob or deleteJob does with it. It is given back on
    // both failure paths, or once the job has been found in the tree.
    job->get_ref(label);
    QmArrivalServices& svc = qm_arrival_services();
    // On a duplicate id the job already managed here stays as it is, and only the newly received
    // element is let go.
    if (svc.insertJob(d, job, 0) != 0) {
        qm_reply_int(s, 3);
        dprintfToBuf(text, D_ALWAYS | D_NLS, 58, 11,
                     "%1$s: 2512-731 The Quorv_schedd on host %2$s is already managing a job that has the same job "
                     "identifier as job %3$s.\n",
                     kCmd, host.data(), move.jobId.data());
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s %s", kInboundOp, text.data());
        qm_move_spool_result(move, -1, text, 1);
        job->rel_ref(label);
        return;
    }

    // 6.
    ScheddJob* sj = svc.findJob(d, move.jobId);
    if (sj == nullptr) {
        qm_reply_int(s, 4);
        text = qm_move_spool_lost_text(string(kCmd) + ": ", move.jobId);
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s", kInboundOp, text.data());
        qm_move_spool_result(move, -33, text, 0);
        // The insertion succeeded although the lookup did not, so it is taken back before the
        // local reference goes.
        svc.deleteJob(d, job);
        job->rel_ref(label);
        return;
    }

    // 7. The tree holds the job now.
    job->rel_ref(label);
    sj->Lock(label);
    // Ends the request at any point after the job is in the tree. The client is told first, then
    // the job is cleaned out while its lock is still held; the unlock must come before the
    // release, which may give up the last reference. An answer of 0 sends no int and is used when
    // the stream has just failed.
    auto fail = [&](int answer, int rc, const string& why) {
        if (answer != 0)
            qm_reply_int(s, answer);
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s", kInboundOp, why.data());
        qm_move_spool_result(move, rc, why, 0);
        clean_out(d, job);
        sj->UnLock(label);
        qm_move_spool_release(sj, label);
    };
    job->queue_key = d->createCluster();
    job->schedd_host = host;
    // The outbound transaction's constructor reads port and host back from the job, so both must
    // be set before it is created.
    job->movespool_api_port = api_port;
    job->movespool_api_host = move.apiHost;
    job->movespool_step_count = 0;
    // A negative key from createCluster means there is no place in the queue. It is tested only
    // here, after the other fields are filled; fail then removes the job.
    if (job->queue_key < 0) {
        dprintfToBuf(text, D_ALWAYS | D_NLS, 2, 185, "%1$s: 2512-373 Failure storing job %2$s in JobQueue.\n", kCmd,
                     move.jobId.data());
        fail(-1, -34, text);
        return;
    }
    if (!qm_reply_int(s, 1)) {
        fail(0, -6, string("(MOVE_SPOOL_JOBS): the connection to qv_move_spool broke off.\n"));
        return;
    }

    // 8. The files of a batch job.
    const bool interactive = job->job_type == 1;
    if (!interactive) {
        s.decode();
        if (!d->receiveSubmitExecutables(s, job)) {
            dprintfToBuf(text, D_ALWAYS | D_NLS, 58, 14,
                         "%1$s: 2512-727 The Quorv_schedd on host %2$s cannot receive the executables for job %3$s "
                         "into the spool directory %4$s.\n",
                         kCmd, host.data(), move.jobId.data(), d->spool_dir.data());
            fail(-1, -6, text);
            return;
        }
        s.skiprecord();
        if (!qm_reply_int(s, 1)) {
            fail(0, -6, string("(MOVE_SPOOL_JOBS): the connection to qv_move_spool broke off.\n"));
            return;
        }
        s.decode();
        // Tells whether a job command file follows. With 0 only the current record is finished
        // below; otherwise this record is ended first and the file is read from what comes next.
        int jcf = 0;
        if (!xdr_int(s.xdr(), &jcf)) {
            dprintfToBuf(text, D_ALWAYS | D_NLS, 58, 9,
                         "%1$s: 2512-728 The Quorv_schedd on host %2$s cannot receive the user's job command file for "
                         "job %3$s.\n",
                         kCmd, host.data(), move.jobId.data());
            fail(-1, -6, text);
            return;
        }
        if (jcf != 0) {
            s.skiprecord();
            if (!d->receiveSubmitUsersJCF(s, job)) {
                dprintfToBuf(text, D_ALWAYS | D_NLS, 58, 9,
                             "%1$s: 2512-728 The Schedd %2$s cannot receive the user's job command file for job "
                             "%3$s.\n",
                             kCmd, host.data(), move.jobId.data());
                fail(-1, -6, text);
                return;
            }
        }
        s.skiprecord();
    }

    // 9. The job queue.
    int stored = d->jobQueue != nullptr ? d->jobQueue->store(job, 1) : -1;
    if (stored < 0) {
        dprintfToBuf(text, D_ALWAYS | D_NLS, 2, 185, "%1$s: 2512-373 Failure storing job %2$s in JobQueue.\n", kCmd,
                     move.jobId.data());
        fail(-1, -34, text);
        return;
    }

    // 10.
    qm_reply_int(s, 1);
    // Unlocked before queueing, because the outbound transaction takes the same lock when it
    // updates the startds.
    sj->UnLock(label);
    // The constructor takes its own reference while this function still holds one, so the entry
    // outlives the release on the next line.
    d->queueNegotiator(new MoveSpoolJobsCMOutboundTransaction(sj, original_schedd_host, last_job));
    qm_move_spool_release(sj, label);
}

// ---- the central manager's part ----

MoveSpoolJobsCMOutboundTransaction::MoveSpoolJobsCMOutboundTransaction(ScheddJob* sj, const string& orig, int last)
    : OutboundTransAction(QM_MOVE_SPOOL_CODE, 1), scheddJob(sj), original_schedd_host(orig)
{
    sender_kind = 2;
    receiver_kind = 3;
    qm_move_spool_get_ref(scheddJob, "MoveSpoolJobsCMOutboundTransaction");
    // Id, port and host are copied now, so messages can still be addressed once the tree no longer
    // holds the job.
    QmJob* job = sj != nullptr ? sj->job : nullptr;
    if (job != nullptr) {
        move.jobId = job->id;
        move.apiPort = job->movespool_api_port;
        move.apiHost = job->movespool_api_host;
    }
    move.lastJob = last;
}

MoveSpoolJobsCMOutboundTransaction::~MoveSpoolJobsCMOutboundTransaction()
{
    qm_move_spool_release(scheddJob, "virtual MoveSpoolJobsCMOutboundTransaction::~MoveSpoolJobsCMOutboundTransaction()");
}

namespace {

// The job of the transaction when the tree still holds it (checked under the tree lock),
// else null after the 2539-843 result.
QmJob* job_in_tree(QmDaemon* d, ScheddJob* sj, const QmMoveSpoolTarget& move, const char* op)
{
    // Found by id but compared by address: another entry under the same id counts as lost too. The
    // lookup's reference can go right after the comparison, since the transaction's own keeps sj
    // valid.
    ScheddJob* found = qm_arrival_services().findJob(d, move.jobId);
    bool same = found != nullptr && found == sj;
    if (found != nullptr)
        found->relRefTraced("QmDaemon::findJob");
    if (same && sj->job != nullptr)
        return sj->job;
    string text = qm_move_spool_lost_text(string(kCmd) + ": ", move.jobId);
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s", op, text.data());
    qm_move_spool_result(move, -33, text, 0);
    return nullptr;
}

void update_startds(QmDaemon* d, ScheddJob* sj, QmJob* job, int lastJob, const char* label)
{
    // One hold of the lock covers both calls, so the completion check sees the job as the updates
    // left it.
    sj->Lock(label);
    d->sendMoveSpoolStartdUpdates(job, lastJob);
    d->checkMoveSpoolStartdCompletion(job, lastJob);
    sj->UnLock(label);
}

}  // namespace

void MoveSpoolJobsCMOutboundTransaction::do_command()
{
    // Stays 0 until the whole reply has been read, so each early return before that leaves the
    // exchange marked as failed.
    status = 0;
    QmDaemon* d = QmDaemon::theQmDaemon;
    if (stream == nullptr || d == nullptr || scheddJob == nullptr)
        return;
    QvStream& s = *stream;
    dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Job: %s original schedd: %s target schedd: %s.\n", kCmOp,
             move.jobId.data(), original_schedd_host.data(), d->host_name.data());
    s.encode();
    string id = move.jobId, orig = original_schedd_host, me = d->host_name;
    if (!s.route(id) || !s.route(orig) || !s.route(me) || !s.endofrecord(TRUE))
        return;
    s.decode();
    int r = -1;
    if (!xdr_int(s.xdr(), &r) || !s.skiprecord())
        return;
    // Set before the job is looked up: the exchange itself succeeded, even if the job has left the
    // tree in the meantime.
    status = 1;
    reply = r;

    // Looked up only after the reply, because the job may have been removed while the request was
    // under way. The client has already been told when this returns null.
    QmJob* job = job_in_tree(d, scheddJob, move, kCmOp);
    if (job == nullptr) {
        qm_move_spool_release(scheddJob, kCmOp);
        return;
    }
    string text;
    switch (r) {
    // An unrecognized job is not given up: a reset is requested and the job then goes on like an
    // accepted one.
    case 2:
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: CM did not recognize the job, setting sendResetCM.\n", kCmOp);
        d->pleaseSendResetCM();
        // fall through
    case 1:
        if (r == 1)
            dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: CM found job and updated successfully.\n", kCmOp);
        update_startds(d, scheddJob, job, move.lastJob, kCmOp);
        break;
    // Replies 4 and 5 refuse the move because of a fence, missing on the original host or present
    // on this one. The job was already stored here, so both must clean it out.
    case 4:
        dprintfToBuf(text, D_ALWAYS | D_NLS, 58, 10, "%1$s: 2512-730 The Quorv_schedd on host %2$s is not fenced.\n",
                     kCmd, original_schedd_host.data());
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s %s", kCmOp, text.data());
        qm_move_spool_result(move, -44, text, 0);
        clean_out(d, job);
        break;
    case 5:
        dprintfToBuf(text, D_ALWAYS | D_NLS, 58, 12, "%1$s: 2512-732 The Quorv_schedd on host %2$s is fenced.\n", kCmd,
                     d->host_name.data());
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s %s", kCmOp, text.data());
        qm_move_spool_result(move, -1, text, 0);
        clean_out(d, job);
        break;
    // Any reply not listed above is treated as a refusal, and the job does not stay.
    default:
        dprintfToBuf(text, D_ALWAYS | D_NLS, 9, 11, "%1$s: 2512-200 Errors encountered, processing halted.\n", kCmd);
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s", kCmOp, text.data());
        qm_move_spool_result(move, 0, text, 0);
        clean_out(d, job);
        break;
    }
    // Leaves scheddJob null, so the destructor has nothing more to release and a later do_command
    // or reInit stops at its null test.
    qm_move_spool_release(scheddJob, kCmOp);
}

// Retries while attempts is at most maxAttempts; with a maximum of 3, the fourth call would give
// up. Giving up does not undo the move: if the tree still holds the job, a reset is requested and
// the startds are updated, just as for reply 2.
_reinit_rc MoveSpoolJobsCMOutboundTransaction::reInit(int)
{
    attempts++;
    if (attempts <= maxAttempts)
        return REINIT_RETRY;
    QmDaemon* d = QmDaemon::theQmDaemon;
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS): Failed to connect to Central Manager during the transfer of job %s.\n",
             move.jobId.data());
    if (d == nullptr || scheddJob == nullptr)
        return REINIT_GIVE_UP;
    // If the job is gone, the client has been sent the lost-job result by this call, and only the
    // reference remains to be dropped.
    QmJob* job = job_in_tree(d, scheddJob, move, kCmReinit);
    if (job != nullptr) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Setting sendResetCM.\n", kCmReinit);
        d->pleaseSendResetCM();
        update_startds(d, scheddJob, job, move.lastJob, kCmReinit);
    }
    qm_move_spool_release(scheddJob, kCmReinit);
    return REINIT_GIVE_UP;
}
