// Moving a job between clusters at the schedd (job_move_transactions.h): MoveJob (143),
// RemoveMovedJob (144) both ways, RemoveDuplicateRemoteJob (148), and putting back the flag
// word of steps whose move failed.
#include <strings.h>

#include <cctype>
#include <ctime>
#include <string>
#include <vector>

#include "inbound_transactions.h"
#include "job_move_transactions.h"
#include "job_step.h"
#include "net_process.h"
#include "copy_output_files.h"
#include "mcluster_transactions.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/job_queue.h"
#include "qvapi/mcluster_config.h"
#include "qvapi/mcluster_services.h"
#include "qvapi/move_job.h"
#include "qvapi/peer_identity.h"
#include "qvapi/records.h"
#include "qvapi/remote_cmd_parms.h"
#include "qvapi/step_parts.h"
#include "qvapi/thread.h"
#include "remote_job_transactions.h"
#include "schedd_job.h"
#include "schedd_step.h"
#include "stream.h"

namespace {

// Bit in a step's flags while MoveJob has it under way. The flag word from before is kept in
// moved_flags, and undoing a move puts that word back.
const int kBeingMoved = 0x2;

// Identity of the peer served by the current thread, or null without a thread or an identity; both
// command filters below turn a null down.
const PeerIdentity* caller()
{
    Thread* t = Thread::origin_thread != nullptr ? Thread::origin_thread->current() : nullptr;
    return t != nullptr ? t->identity : nullptr;
}

// Name put in front of the messages that go back to the user, with a fixed one when there is no
// daemon object.
const char* daemon_name()
{
    QmDaemon* d = QmDaemon::theQmDaemon;
    return d != nullptr ? d->myName() : "Quorv_schedd";
}

// True when both the value and the end of record went out. MoveJob stops on false; the two remove
// commands carry on without looking at it.
int answer_int(QvStream& s, int value)
{
    s.encode();
    return s.route(value) && s.endofrecord(TRUE);
}

// A plain account name: letters, digits, '.', '_' and '-', not beginning with '-'.
bool plain_account(const string& name)
{
    // An empty name is refused, which is how mail_and_remove skips the mail when it found no user
    // at all. "user_1" passes; "-f" and "user@host" do not.
    if (name.empty() || name.data()[0] == '-')
        return false;
    // The cast matters: isalnum is undefined for a negative char, which bytes above 127 can be.
    for (const char* p = name.data(); *p != '\0'; p++)
        if (!isalnum(static_cast<unsigned char>(*p)) && *p != '.' && *p != '_' && *p != '-')
            return false;
    return true;
}

// Formats one message with a single string argument and no log header, so the text can be put into
// a mail; fmt must take exactly that one string.
string nls_line(int set, int number, const char* fmt, const char* arg)
{
    string text;
    dprintfToBuf(text, D_NOHEADER | D_NLS, set, number, fmt, arg);
    return text;
}

// The owner's mail about a job that leaves this cluster, then every step removed with
// "quorv" as the canceller (noReport: the steps are not reported to the central manager).
void mail_and_remove(ScheddJob* sj, const string& middle, const string& from, bool duplicate)
{
    // Serves both remove commands: duplicate picks the name used in traces, logs the mail body as
    // well and sets the no-report flag on the steps. The mail goes first, while the job's data is
    // still there to build it from.
    QmDaemon* d = QmDaemon::theQmDaemon;
    QmJob* job = sj->job;
    ClusterInfo* ci = job->cluster_info;
    const char* fn = duplicate ? "RemoveDuplicateRemoteJobInboundTransaction::do_command"
                               : "RemoveMovedJobInboundTransaction::do_command";
    UiLink<Step>* cur = nullptr;
    Step* first = job->firstStep(cur);
    string user, host;
    // A notify_user on the first step wins and leaves host empty. Otherwise the submitting user is
    // mailed at the submit host, and without cluster info both stay empty.
    if (first != nullptr && !first->stepVars().notify_user.empty()) {
        user = first->stepVars().notify_user;
    } else if (ci != nullptr) {
        user = ci->submitting_user;
        host = job->submit_host;
    }
    string body = nls_line(20, 1, "\nQuorvane Job step: %s\n", job->id.data());
    body += middle;
    body += nls_line(54, 4, "The job will be cancelled on cluster %s.\n", from.data());
    dprintfx(D_TESSEL, "(TESSEL) %s: %s", fn, body.data());
    // A name that fails this test costs the owner the mail but does not stop the removal below.
    if (plain_account(user)) {
        string subject = job->name();
        string cluster = ci != nullptr ? ci->submitting_cluster : string();
        d->sendRemoteMail(user, host, subject, body, &cluster);
    } else {
        dprintfx(D_ALWAYS, "%s: no mail for job %s: \"%s\" is no plain account name.\n", fn, job->id.data(),
                 user.data());
    }
    if (duplicate)
        dprintfx(D_ALWAYS, "%s", body.data());
    // The steps are collected first, so the removal loop does not walk the job's step list while
    // doJobRemoveCommand works on its steps.
    std::vector<Step*> steps;
    for (Step* st = job->firstStep(cur); st != nullptr; st = job->nextStep(cur))
        steps.push_back(st);
    for (Step* st : steps) {
        // findStep hands out a reference that rel_stepRef returns at the end of the round; a step
        // it does not find is skipped.
        ScheddStep* ss = d->findStep(static_cast<QmStep*>(st), fn);
        if (ss == nullptr)
            continue;
        ss->Lock(fn);
        if (job->job_type == 1) {
            // ctime_r writes up to 26 bytes, so 64 is ample.
            char when[64] = "";
            time_t now = time(nullptr);
            ctime_r(&now, when);
            string text;
            dprintfToBuf(text, D_NOHEADER | D_NLS, 20, 47, "The job step was cancelled by %s at: %s\n", "quorv", when);
            dprintfx(D_TESSEL, "(TESSEL) %s: %s", fn, text.data());
            st->messages(text);
        } else {
            st->messages(string("quorv"));
        }
        // Has to be set before doJobRemoveCommand, so that the removal already sees it.
        if (duplicate)
            ss->flags |= SS_FLAG_NO_CM_REPORT;
        d->doJobRemoveCommand(ss);
        ss->UnLock(fn);
        ss->rel_stepRef(fn);
    }
}

// Looking at the first step is enough, because MoveJob marks a job's steps in one pass and a
// successful request leaves none of those it found unmarked. A job without steps counts as not
// marked.
bool marked_for_move(QmJob* job)
{
    UiLink<Step>* cur = nullptr;
    Step* first = job->firstStep(cur);
    return first != nullptr && (first->flags & kBeingMoved) != 0;
}

}  // namespace

// ---- the flag word of moved steps ----

int qm_unmark_moved_steps(Job* job)
{
    // Puts the saved flag words back in memory and leaves the job queue alone, unlike
    // qm_restore_moved_steps. Returns how many steps were changed; a second call finds nothing
    // saved and returns 0.
    if (job == nullptr)
        return 0;
    int n = 0;
    UiLink<Step>* cur = nullptr;
    for (Step* st = job->firstStep(cur); st != nullptr; st = job->nextStep(cur)) {
        StepVars& sv = st->stepVars();
        // -1 means that no flag word is saved, so the step was not marked by a move.
        if (sv.moved_flags == -1)
            continue;
        // The whole saved word returns, not just the move bit: a step with flags 0x10 was saved as
        // 0x10, became 0x12 when marked and is 0x10 again here.
        st->flags = sv.moved_flags;
        sv.moved_flags = -1;
        n++;
    }
    return n;
}

// Undoes the marking after a failed move and writes each changed step to the job queue, so that
// the stored job does not stay marked. MoveJob also calls it with a null job when the id was
// unknown, which gives 0.
int qm_restore_moved_steps(Job* job)
{
    QmDaemon* d = QmDaemon::theQmDaemon;
    if (job == nullptr)
        return 0;
    int n = 0;
    UiLink<Step>* cur = nullptr;
    for (Step* st = job->firstStep(cur); st != nullptr; st = job->nextStep(cur)) {
        StepVars& sv = st->stepVars();
        if (sv.moved_flags == -1)
            continue;
        st->flags = sv.moved_flags;
        sv.moved_flags = -1;
        // Written after both fields are reset, so the stored step matches the one in memory.
        if (d != nullptr && d->jobQueue != nullptr)
            d->jobQueue->update(st);
        n++;
    }
    if (n > 0)
        dprintfx(D_ALWAYS, "(TESSEL) The move of job %s failed: %d step(s) may be moved again.\n", job->id.data(), n);
    return n;
}

// ---- MoveJob (143) ----

void MoveJobInboundTransaction::do_command()
{
    // Acknowledges the request, marks every step and points the job's cluster info at the target,
    // stores that, then hands the job to an outbound schedd. If any of this fails, the error is
    // reported and the marks are taken back, unless another move is already running.
    const char* fn = "virtual void MoveJobInboundTransaction::do_command()";
    QmDaemon* d = QmDaemon::theQmDaemon;
    if (stream == nullptr || d == nullptr)
        return;
    qm_record_served(this, "MoveJobInboundTransaction");
    QvStream& s = *stream;
    s.decode();
    Element* e = nullptr;
    // An element of another type gives null here and is handled like a failed read; e still holds
    // it for the discard.
    QvMoveJobParms* p = Element::route_decode(s, e) ? dynamic_cast<QvMoveJobParms*>(e) : nullptr;
    if (p == nullptr || !s.skiprecord()) {
        Element::discard(e);
        dprintfx(D_ALWAYS, "MoveJob: Cannot receive command parameters.\n");
        return;
    }
    // Keeps the parameters alive for the whole command, as r points into them; each return from
    // here on has to release them.
    p->get_ref(fn);
    // This answer just says that the request arrived. The outcome follows separately through
    // sendCmdReturnData, when the request carried remote parameters.
    if (!answer_int(s, -1)) {
        dprintfx(D_ALWAYS, "MoveJob: Error sending ack to central manager.\n");
        p->rel_ref(fn);
        return;
    }
    const char* name = daemon_name();
    RemoteCmdParms* r = p->remote_parms;
    string id = p->job_id;
    string target = p->target_cluster;
    // The cluster named in the request counts as the origin; without one, the local cluster does.
    string origin = r != nullptr && !r->origcluster.empty() ? r->origcluster : qm_local_cluster_name();
    string text;
    // 0 goes on to the hand-over. Set below: -33 job not found, -32 a step not idle or already
    // being moved, -34 job queue not updated, -4 no outbound schedd. The send itself can return a
    // further code.
    int result = 0;
    // Set when a step carries the mark of an earlier request. The failure branch then leaves flag
    // words and hold alone, since restoring them would wipe the marks of the move in progress.
    bool alreadyMoving = false;
    ScheddJob* sj = d->findJob(id);
    QmJob* job = sj != nullptr ? sj->job : nullptr;
    if (job == nullptr) {
        dprintfToBuf(text, D_NOHEADER | D_NLS, 55, 1, "%s: Cannot move job %s because the job was not found.\n", name,
                     id.data());
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s", fn, text.data());
        result = -33;
    } else {
        std::vector<Step*> steps;
        UiLink<Step>* cur = nullptr;
        for (Step* st = job->firstStep(cur); st != nullptr; st = job->nextStep(cur))
            steps.push_back(st);
        for (Step* st : steps) {
            ScheddStep* ss = d->findStep(static_cast<QmStep*>(st), fn);
            if (ss == nullptr)
                continue;
            ss->Lock(fn);
            if (st->state != 0) {
                dprintfToBuf(text, D_NOHEADER | D_NLS, 55, 2,
                             "%s: 2512-383 Cannot move job %s because step %s is not in an idle state. Current state "
                             "is %s\n",
                             name, id.data(), st->step_id.data(), st->stateName());
                dprintfx(D_ALWAYS, "%s", text.data());
                result = -32;
            } else if ((st->flags & kBeingMoved) != 0) {
                dprintfToBuf(text, D_NOHEADER | D_NLS, 55, 7,
                             "%s: 2512-388 Cannot move job %s because the job is already in the process of being "
                             "moved.\n",
                             name, id.data());
                dprintfx(D_ALWAYS, "%s", text.data());
                alreadyMoving = true;
                result = -32;
            } else {
                // The word must be saved before the bit is set; the other way round, a restore
                // would bring the bit back and the job could not be moved again.
                st->stepVars().moved_flags = st->flags;
                st->flags |= kBeingMoved;
                ClusterInfo* ci = job->cluster_info;
                // A job that has no cluster info yet gets one with its owner, origin and schedd
                // filled in. A job that has one keeps those fields, and just the routing below is
                // changed.
                if (ci == nullptr) {
                    ci = new ClusterInfo();
                    ci->get_ref("Job");
                    job->cluster_info = ci;
                    Credential* cred = job->credential();
                    ci->submitting_user = cred != nullptr ? cred->user_name : string();
                    ci->submitting_cluster = origin;
                    ci->outbound_schedd_host = job->schedd_host;
                    ci->inbound_schedds.insert(job->schedd_host);
                }
                // Both lists are emptied first, so that they name the new target alone: after an
                // earlier try for "east", a move to "west" leaves {"west"}.
                ci->requested_clusters.clear();
                ci->requested_clusters.insert(target);
                ci->target_clusters.clear();
                ci->target_clusters.insert(target);
                ci->destination_cluster = target;
                ci->scheduling_cluster = target;
                ci->sending_cluster = origin;
                ci->source_cluster = origin;
                ci->command_host = r != nullptr ? r->origcmdhost : string();
                ci->metric_request = 0;
                // Set together with the routing, before the queue update below stores the step.
                ci->moved = 1;
                job->api_port = r != nullptr ? r->socketport : -1;
                // Each step is stored as soon as it is marked. When that fails, the pass ends with
                // -34 and the restore below takes back the marks set so far.
                if (d->jobQueue == nullptr || d->jobQueue->update(st) < 0) {
                    dprintfToBuf(text, D_NOHEADER | D_NLS, 55, 3,
                                 "%s: Cannot move job %s because update of job queue on %s failed.\n", name,
                                 id.data(), d->host_name.data());
                    dprintfx(D_ALWAYS, "%s", text.data());
                    result = -34;
                }
            }
            ss->UnLock(fn);
            ss->rel_stepRef(fn);
            // Placed after the unlock and the release, so a failing step leaves neither a lock nor
            // a reference behind.
            if (result != 0)
                break;
        }
        // The job itself is stored once all its steps went through, since the cluster info changed
        // above hangs on the job.
        if (result == 0 && d->jobQueue != nullptr)
            d->jobQueue->update(job);
    }

    if (result == 0) {
        QvMachine* me = d->local_machine;
        // Two ways out: if this machine is an outbound one, it sends the job itself; otherwise the
        // job is forwarded to a local outbound schedd with 138.
        if (qm_configured_cluster(target) && me != nullptr && me->amIOutboundMachine()) {
            string label("qvmovejob");
            result = d->sendRemoteJob(job->cluster_info, sj, label);
            // sendRemoteJob gives back just a code, so a failure on this path is reported with an
            // empty text.
            text = string();
        } else {
            SimpleVector<QvMachine*> list;
            // An unconfigured target gets 1 without a lookup and so ends in the same -4 as a
            // target without outbound schedds.
            int rc = qm_configured_cluster(target) ? getLocalOutboundScheddList(target, list) : 1;
            if (rc == 0 && list.size() > 0) {
                // Done before the forward is built, so that the job carries its owner's credential
                // as the submitting one when it goes to the other schedd.
                if (job->credential() != nullptr)
                    job->submittingCredential(*job->credential());
                string label("qvmovejob");
                ForwardRemoteJobOutboundTransaction* t =
                    new ForwardRemoteJobOutboundTransaction(138, QV_SOCKET_STREAM, sj, list, label);
                // Copied before queueing for the message below.
                string first = list[0]->name;
                list[0]->queueStreamSchedd(t);
                dprintfToBuf(text, D_NOHEADER | D_NLS, 2, 182, "Job %1$s assigned to local outbound Schedd %2$s.\n",
                             id.data(), first.data());
                dprintfx(D_ALWAYS, "%s", text.data());
                if (r != nullptr)
                    d->sendCmdReturnData(r, 1, 0, 143, 0, text);
            } else {
                dprintfToBuf(text, D_NOHEADER | D_NLS, 1, 136,
                             "%s: 2512-256 An outbound schedd for cluster %s is not configured.\n", name,
                             target.data());
                result = -4;
            }
            // The list came with a reference on each machine; they are returned on both the
            // forwarded and the -4 path.
            for (int i = 0; i < list.size(); i++)
                list[i]->rel_ref("int getLocalOutboundScheddList(string&, SimpleVector<QvMachine*>&)");
        }
    }
    if (result != 0) {
        if (!text.empty())
            dprintfx(D_ALWAYS, "%s", text.data());
        if (r != nullptr)
            d->sendCmdReturnData(r, 1, 1, 143, result, text);
        if (!alreadyMoving) {
            // The job stays here, movable again.
            qm_restore_moved_steps(job);
            // The same call RemoveMovedJob makes after a failed move, where the log speaks of
            // releasing the job from hold.
            d->holdJob(id, 3);
        } else if (job != nullptr) {
            // Only what this request marked is put back; the move in progress keeps its marks.
            dprintfx(D_ALWAYS, "(TESSEL) %s: job %s is being moved already.\n", fn, id.data());
        }
    }
    p->rel_ref(fn);
    if (sj != nullptr)
        sj->relRefTraced(fn);
}

// ---- RemoveMovedJob (144) ----

RemoveMovedJobOutboundTransaction::RemoveMovedJobOutboundTransaction(const string& jobId, int r, const string& m)
    : OutboundTransAction(144, QV_SOCKET_STREAM), job_id(jobId), result(r), schedd(m)
{
    // The receiving side's commandFilter asks for a schedd as the peer's kind.
    sender_kind = PEER_KIND_SCHEDD;
    receiver_kind = PEER_KIND_SCHEDD;
}

// Sends the job id and the move's result: 0 has the other schedd remove its job, anything else has
// it keep the job and take back the marks.
void RemoveMovedJobOutboundTransaction::do_command()
{
    const char* fn = "virtual void RemoveMovedJobOutboundTransaction::do_command()";
    if (stream == nullptr) {
        status = 0;
        return;
    }
    QvStream& s = *stream;
    s.encode();
    int rc = result;
    if (!s.route(job_id) || !s.route(rc) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Cannot send data to schedd on %s\n", fn, schedd.data());
        status = 0;
        return;
    }
    int ack = 0;
    s.decode();
    if (!s.route(ack) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "%s: Error receiving ack from %s\n", fn, schedd.data());
        status = 0;
        return;
    }
    // 1 means the order was read, since the receiver answers before it looks for the job. It sends
    // -1 when it could not read the order, and that counts as a failure here.
    status = ack == 1 ? 1 : 0;
}

// The counter goes up before the test, so a failure that brings tries to exactly try_limit still
// gets one more attempt.
_reinit_rc RemoveMovedJobOutboundTransaction::reInit(int)
{
    if (++tries <= try_limit)
        return REINIT_RETRY;
    dprintfx(D_ALWAYS, "%s: Could not send cancel order for job %s to schedd on %s.\n",
             "virtual _reinit_rc RemoveMovedJobOutboundTransaction::reInit(int)", job_id.data(), schedd.data());
    return REINIT_GIVE_UP;
}

// True means the order was queued, not that it arrived. A host that is empty, unknown or belongs
// to another cluster gives false, and the machine's reference is returned on each path.
bool qm_report_moved_job(const string& jobId, int result, const string& host)
{
    QvMachine* m = host.empty() ? nullptr : QvMachine::locate(host.data());
    if (m == nullptr || !qv_machine_cluster(m->name).empty()) {
        dprintfx(D_ALWAYS, "(TESSEL) %s: Could not obtain machine object for host %s.\n", "qm_report_moved_job",
                 host.data());
        if (m != nullptr)
            m->rel_ref("qm_report_moved_job");
        return false;
    }
    dprintfx(D_TESSEL, "(TESSEL) Sending RemoveMovedJob for job %s (result %d) to Schedd on %s.\n", jobId.data(),
             result, m->name.data());
    m->queueStreamSchedd(new RemoveMovedJobOutboundTransaction(jobId, result, m->name));
    m->rel_ref("qm_report_moved_job");
    return true;
}

// Gives 0 just for an authenticated, non-transient schedd over TCP that names no cluster and whose
// machine belongs to none, which means a schedd of this cluster. Everything else gets 1.
int RemoveMovedJobInboundTransaction::commandFilter()
{
    const PeerIdentity* who = caller();
    return who != nullptr && who->authenticated && who->transport == PEER_TRANSPORT_TCP &&
                   who->kind == PEER_KIND_SCHEDD && who->cluster.empty() && !who->transient &&
                   qv_machine_cluster(who->machine).empty()
               ? 0
               : 1;
}

// Ends a move on the schedd that still holds the job: a nonzero result makes the job movable here
// again, 0 mails the owner and removes it.
void RemoveMovedJobInboundTransaction::do_command()
{
    const char* fn = "RemoveMovedJobInboundTransaction::do_command";
    QmDaemon* d = QmDaemon::theQmDaemon;
    if (stream == nullptr || d == nullptr)
        return;
    qm_record_served(this, "RemoveMovedJobInboundTransaction");
    QvStream& s = *stream;
    dprintfx(D_TESSEL, "%s: Received RemoveMovedJob command.\n", fn);
    s.decode();
    string id;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "%s: Error receiving job id.\n", fn);
        // The sender takes -1 as a failed attempt.
        answer_int(s, -1);
        return;
    }
    dprintfx(D_PERF, "@@@ RemoveMovedJobCmd jobid %s\n", id.data());
    int result = 0;
    if (!s.route(result) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "%s: Error receiving return code.\n", fn);
        answer_int(s, -1);
        return;
    }
    // Sent before the job is looked up, so an unknown or unmarked job does not make the sender
    // repeat the order.
    answer_int(s, 1);
    ScheddJob* sj = d->findJob(id);
    if (sj == nullptr || sj->job == nullptr) {
        dprintfx(D_ALWAYS, "%s: Job %s not found.\n", fn, id.data());
        if (sj != nullptr)
        sj->relRefTraced(fn);
        return;
    }
    QmJob* job = sj->job;
    // Makes a repeated order harmless: once a failure has restored the flag words the bit is
    // clear, and a second copy of the order ends here.
    if (!marked_for_move(job)) {
        dprintfx(D_ALWAYS, "%s: Job %s is not being moved; the order is ignored.\n", fn, id.data());
    } else if (result != 0) {
        dprintfx(D_TESSEL, "%s: Remove job failed for job %s. The job will be released from hold.\n", fn,
                 id.data());
        // Flag words first, then the hold, in the same order as MoveJob's own failure branch.
        qm_restore_moved_steps(job);
        d->holdJob(id, 3);
    } else {
        // MoveJob filled these fields when it marked the job: destination is the target, source
        // the cluster the job leaves. Both appear in the owner's mail.
        ClusterInfo* ci = job->cluster_info;
        string to = ci != nullptr ? ci->destination_cluster : string();
        string from = ci != nullptr ? ci->source_cluster : string();
        mail_and_remove(sj, nls_line(54, 3, "Your job has been moved to cluster %s.\n", to.data()), from, false);
        dprintfx(D_ALWAYS, "%s: Job %s moved to %s. The job will be cancelled on this cluster.\n", fn, id.data(),
                 to.data());
    }
    if (sj != nullptr)
        sj->relRefTraced(fn);
}

// ---- RemoveDuplicateRemoteJob (148) ----

int RemoveDuplicateRemoteJobInboundTransaction::commandFilter()
{
    // Two kinds of sender get 0: an authenticated schedd of another cluster over TLS, or this
    // cluster's active central manager over TCP. The first test applies to both.
    const PeerIdentity* who = caller();
    if (who == nullptr || !who->authenticated)
        return 1;
    if (who->transport == PEER_TRANSPORT_TLS && who->kind == PEER_KIND_SCHEDD && !who->cluster.empty() &&
        !isThisMyLocalCluster(who->cluster))
        return 0;
    if (peer == nullptr || qv_machine_is_transient(peer) || who->transport != PEER_TRANSPORT_TCP)
        return 1;
    // Without a known central manager nobody matches. Otherwise the comparison's result is the
    // answer, 0 for equal names.
    const string& cm = qv_active_central_manager();
    return cm.empty() ? 1 : qv_machine_name_compare(peer, cm);
}

// Removes a job that the target cluster already has. It follows RemoveMovedJob in reading,
// acknowledging and looking up, but needs no move mark, just cluster info on the job.
void RemoveDuplicateRemoteJobInboundTransaction::do_command()
{
    const char* fn = "RemoveDuplicateRemoteJobInboundTransaction::do_command";
    QmDaemon* d = QmDaemon::theQmDaemon;
    if (stream == nullptr || d == nullptr)
        return;
    qm_record_served(this, "RemoveDuplicateRemoteJobInboundTransaction");
    QvStream& s = *stream;
    dprintfx(D_ALWAYS, "%s: Received RemoveDuplicateRemoteJob command.\n", fn);
    s.decode();
    string id;
    if (!s.route(id) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "%s: Error receiving job id.\n", fn);
        answer_int(s, -1);
        return;
    }
    dprintfx(D_PERF, "@@@ RemoveDuplicateRemoteJobCmd jobid %s\n", id.data());
    // Confirms receipt alone; whether the job was found or removed shows in the log.
    answer_int(s, 1);
    ScheddJob* sj = d->findJob(id);
    if (sj == nullptr || sj->job == nullptr) {
        dprintfx(D_ALWAYS, "%s: Job %s not found.\n", fn, id.data());
        if (sj != nullptr)
        sj->relRefTraced(fn);
        return;
    }
    ClusterInfo* ci = sj->job->cluster_info;
    // A job without cluster info has no other cluster to be a duplicate on, so it is left
    // untouched.
    if (ci == nullptr) {
        dprintfx(D_ALWAYS, "%s: Job %s did not come from another cluster; the order is ignored.\n", fn, id.data());
    } else {
        // The scheduling cluster stands in when no destination is set: destination "" and
        // scheduling "west" give "west". The name is used for both cluster lines of the mail.
        string to = ci->destination_cluster.empty() ? ci->scheduling_cluster : ci->destination_cluster;
        mail_and_remove(sj,
                        nls_line(54, 6,
                                 "This job has been submitted to cluster %s, but there is already a job with the "
                                 "same name on that cluster.\n",
                                 to.data()),
                        to, true);
    }
    if (sj != nullptr)
        sj->relRefTraced(fn);
}
