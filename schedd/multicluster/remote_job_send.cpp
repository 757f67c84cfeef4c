// Routing a job to another cluster and the life of its transfer: construction, retry, the
// move to the next inbound schedd (or to the in-process variant), the give-up and the
// disposal of this schedd's copy (remote_job_transactions.h).
#include <cerrno>

#include "job_arrival.h"
#include "job_move_transactions.h"
#include "job_step.h"
#include "net_process.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/credential.h"
#include "qvapi/mcluster_config.h"
#include "qvapi/mcluster_services.h"
#include "qvapi/net_file.h"
#include "qvapi/peer_identity.h"
#include "qvapi/records.h"
#include "distribute_job.h"
#include "remote_job_transactions.h"
#include "schedd_job.h"
#include "spool.h"
#include "spool_names.h"
#include "stream.h"

namespace {

// Rebuilds the cluster information of a job submitted here, then routes the job to its target
// cluster's inbound schedds and carries the transfer through to its end. sendRemoteJob queues a
// transfer for the first schedd in the list, or an in-process one when that is this machine. When
// attempts fail, reInit retries, then reQueueTx hands over to a new transaction for the next
// candidate. With no candidate left, the waiting command is told and the job is cleaned up or, for
// a distribution, the negotiator is informed. Transactions share the job and machines through
// counted references, so each copy takes its own and its destructor returns them.
const char* kSend = "int QmDaemon::sendRemoteJob(ClusterInfo*, ScheddJob*, string&)";

QmDaemon* daemon_()
{
    return QmDaemon::theQmDaemon;
}

string own_name()
{
    QvNetProcess* p = QvNetProcess::theQvNetProcess;
    return p != nullptr ? p->host_name : string();
}

}  // namespace

// ---- a submission for another cluster ----

bool qm_take_remote_submission(Job* j)
{
    ClusterInfo* info = j != nullptr ? j->cluster_info : nullptr;
    if (info == nullptr)
        return false;
    QvMCluster* local = qv_local_mcluster();
    // The id is taken before the stanza's reference is given back, because local must not be used
    // after rel_ref.
    string here = local != nullptr ? local->id() : string();
    if (local != nullptr)
        local->rel_ref("qm_take_remote_submission");
    Vector<string> requested = info->requested_clusters;
    if (here.empty() || requested.size() == 0) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s.%d carries cluster information without a cluster to go to%s.\n",
                 j->schedd_host.data(), j->number, here.empty() ? " or this cluster has no local cluster stanza" : "");
        return false;
    }
    Credential* cred = j->credential();
    info->scheduling_cluster = string();
    info->submitting_cluster = here;
    info->sending_cluster = here;
    info->submitting_user = cred != nullptr ? cred->user_name : string();
    // With moved at 0, a transfer built later answers under command 34, and cleanupJob disposes of
    // the local copy whether or not the transfer succeeded.
    info->moved = 0;
    // Several clusters: the metric exit chooses the one the job goes to.
    info->metric_request = requested.size() > 1 ? 1 : 0;
    info->outbound_schedd_host = string();
    // A single requested cluster becomes the target at once. With two or more the list stays
    // empty, and sendRemoteJob refuses the job until a target has been filled in.
    info->target_clusters.clear();
    if (requested.size() == 1)
        info->target_clusters.insert(requested[0]);
    // Schedd names that came in with the job are dropped; sendRemoteJob adds this host to
    // outbound_schedds when it routes the job.
    info->outbound_schedds.clear();
    info->inbound_schedds.clear();
    j->submitting_cluster = here;
    return true;
}

// ---- routing ----

int QmDaemon::sendRemoteJob(ClusterInfo* info, ScheddJob* sj, string& label)
{
    Job* j = sj != nullptr ? sj->job : nullptr;
    // Without a job there is nobody to address an answer to, so this case is logged and reported
    // through the return value alone.
    if (info == nullptr || j == nullptr) {
        string text = string::format(
            "%s: Internal error, job does not have a clusterInfo object.  Cannot process it as a remote job.\n",
            label.data());
        dprintfx(D_ALWAYS, "(TESSEL)sendRemoteJob: %s", text.data());
        return 1;
    }
    if (info->target_clusters.size() == 0) {
        string text = string::format("%s: Job %s names no cluster to go to.\n", label.data(), j->id.data());
        dprintfx(D_ALWAYS, "(TESSEL)sendRemoteJob: %s", text.data());
        sendSubmitReturnData(j, 1, 1, -1, -4, text);
        return 1;
    }
    string target = info->target_clusters[0];
    dprintfx(D_TESSEL, "(TESSEL)Received request to send job to cluster %s\n", target.data());
    // This schedd is recorded as the outbound one before the lookup, so the entry stays even when
    // no inbound schedd is found.
    info->outbound_schedds.insert(host_name);
    info->outbound_schedd_host = host_name;
    SimpleVector<QvMachine*> list;
    string why;
    int rc = getRemoteInboundScheddList(target, list, why);
    if (rc != 0) {
        string text = string::format("%s: %s.\n", label.data(), why.data());
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s", kSend, text.data());
        sendSubmitReturnData(j, 1, 1, -1, -4, text);
        return rc;
    }
    if (list.size() == 0) {
        string text;
        dprintfToBuf(text, D_NOHEADER | D_NLS, 1, 139,
                     "%1$s: 2512-259 No inbound_hosts are configured for the remote cluster \"%2$s\".\n", label.data(),
                     target.data());
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s", kSend, text.data());
        sendSubmitReturnData(j, 1, 1, -1, -4, text);
        return 1;
    }
    QvMachine* first = list[0];
    // The in-process transaction gets an empty candidate list and keeps the machine in
    // local_machine. It inherits the reQueueTx that returns 0, so once its retries are used up it
    // gives up instead of moving on.
    if (RemoteJobOutboundTransaction::isLocalMachine(first)) {
        SimpleVector<QvMachine*> none;
        RemoteOnLocalOutboundTransaction* t =
            new RemoteOnLocalOutboundTransaction(137, QV_SOCKET_STREAM, sj, none, label, first);
        qm_queue_local_command(t);
    } else {
        SubmitRemoteJobOutboundTransaction* t = new SubmitRemoteJobOutboundTransaction(137, QV_SOCKET_STREAM, sj, list,
                                                                                       label);
        // Set before queueing, since the flag silences tell() and makes a give-up go to
        // reportDistributeFail instead of cleanupJob.
        if (label == "DistributeJob")
            t->distributing = 1;
        first->queueStreamSchedd(t);
    }
    // The list came with a reference on each machine. They are released only now, after the
    // transaction has taken its own and the first machine has been used for queueing.
    for (int i = 0; i < list.size(); i++)
        list[i]->rel_ref("getRemoteInboundScheddList");
    string text;
    dprintfToBuf(text, D_NOHEADER | D_NLS, 2, 182, "Job %1$s assigned to local outbound Schedd %2$s.\n", j->id.data(),
                 host_name.data());
    // This success means only that the transfer is queued. Its outcome is reported later by the
    // transaction.
    sendSubmitReturnData(j, 1, 0, -1, 0, text);
    return 0;
}

// ---- the transfer ----

RemoteJobOutboundTransaction::RemoteJobOutboundTransaction(int code, SocketType socket, ScheddJob* sj,
                                                           SimpleVector<QvMachine*>& list, string& l)
    : OutboundTransAction(code, socket), schedd_job(sj), job(sj != nullptr ? sj->job : nullptr),
      cluster_info(job != nullptr ? job->cluster_info : nullptr), label(l)
{
    sender_kind = PEER_KIND_SCHEDD;
    receiver_kind = PEER_KIND_SCHEDD;
    // The caller may release its own list after construction; these references keep the machines
    // alive until the destructor or reQueueTx gives them back.
    for (int i = 0; i < list.size(); i++) {
        list[i]->get_ref("RemoteJobOutboundTransaction");
        candidates.insert(list[i]);
    }
    if (schedd_job != nullptr) {
        int n = schedd_job->get_ref("RemoteJobOutboundTransaction");
        job_id = job != nullptr ? job->id : string();
        dprintfx(D_LOCKING, "%s: Job %s, jobRef count incremented to %d.\n",
                 "RemoteJobOutboundTransaction::RemoteJobOutboundTransaction(int, SocketType, ScheddJob*, "
                 "SimpleVector<QvMachine*>&, string&)",
                 job_id.data(), n);
    }
    // Answers go out under the command the user is waiting on: 143 for a job with moved equal to
    // 1, otherwise 34, also when there is no cluster information.
    return_cmd = cluster_info != nullptr && cluster_info->moved == 1 ? 143 : 34;
}

// Retry count, cleaned and locked are not taken over and start at 0, so the next candidate gets
// its full number of attempts. The lock stays with the transaction that took it.
RemoteJobOutboundTransaction::RemoteJobOutboundTransaction(RemoteJobOutboundTransaction& o)
    : OutboundTransAction(o.command_code, o.socket_type), candidate_index(o.candidate_index), schedd_job(o.schedd_job),
      job(o.job), cluster_info(o.cluster_info), label(o.label), job_id(o.job_id), return_cmd(o.return_cmd)
{
    sender_kind = o.sender_kind;
    receiver_kind = o.receiver_kind;
    // The order is kept, so the copied candidate_index points at the same machine in the new list.
    for (int i = 0; i < o.candidates.size(); i++) {
        o.candidates[i]->get_ref("RemoteJobOutboundTransaction");
        candidates.insert(o.candidates[i]);
    }
    if (schedd_job != nullptr) {
        int n = schedd_job->get_ref("RemoteJobOutboundTransaction");
        dprintfx(D_LOCKING, "%s: Job %s, jobRef count incremented to %d.\n",
                 "RemoteJobOutboundTransaction::RemoteJobOutboundTransaction(RemoteJobOutboundTransaction&)",
                 job_id.data(), n);
    }
}

RemoteJobOutboundTransaction::~RemoteJobOutboundTransaction()
{
    for (int i = 0; i < candidates.size(); i++)
        candidates[i]->rel_ref("RemoteJobOutboundTransaction");
    candidates.clear();
    if (schedd_job == nullptr)
        return;
    const char* fn = "virtual RemoteJobOutboundTransaction::~RemoteJobOutboundTransaction()";
    // This may be the last reference, in which case the job is gone afterwards. The traces below
    // therefore use job_id, the transaction's own string, and not the job.
    int n = schedd_job->rel_ref("RemoteJobOutboundTransaction");
    if (n == 0)
        dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", fn, job_id.data(), n);
    else
        dprintfx(D_LOCKING, "%s: Job %s, jobRef count decremented to %d.\n", fn, job_id.data(), n);
}

bool RemoteJobOutboundTransaction::isLocalMachine(QvMachine* m)
{
    // An empty own name, as when there is no net process object, matches no machine, so a machine
    // without a name is not taken for this one.
    return m != nullptr && !own_name().empty() && m->name == own_name();
}

string RemoteJobOutboundTransaction::currentCandidate()
{
    // Also empty for an in-process transfer started by sendRemoteJob, which has no candidates.
    return candidate_index >= 0 && candidate_index < candidates.size() ? candidates[candidate_index]->name : string();
}

void RemoteJobOutboundTransaction::tell(int returnType, int dataType, int cmd, int rc, const string& text)
{
    QvNetProcess* p = QvNetProcess::theQvNetProcess;
    // A distribution stays silent here; its failure goes to the negotiator through
    // reportDistributeFail.
    if (p != nullptr && job != nullptr && distributing == 0)
        p->sendSubmitReturnData(job, returnType, dataType, cmd, rc, text);
}

void RemoteJobOutboundTransaction::lock(const char* fn)
{
    // The flag makes repeated calls harmless but does not count them: after two lock() calls, one
    // unlock() releases the job.
    if (schedd_job == nullptr || locked)
        return;
    schedd_job->Lock(fn);
    locked = 1;
}

void RemoteJobOutboundTransaction::unlock(const char* fn)
{
    if (schedd_job == nullptr) {
        dprintfx(D_LOCKING, "%s: Attempt to release lock on null Job at line %d\n", fn, __LINE__);
        return;
    }
    // Exit paths can call unlock() without knowing whether the lock was taken.
    if (!locked)
        return;
    locked = 0;
    schedd_job->UnLock(fn);
}

_reinit_rc RemoteJobOutboundTransaction::reInit(int)
{
    // A job cleaned up here has left this schedd: it is never sent again.
    if (cleaned)
        return REINIT_GIVE_UP;
    // With retry_limit 5, calls one to five return a retry. The sixth call, after six failed
    // attempts, makes the count 6 and falls through to the next candidate.
    if (++retry_count <= retry_limit)
        return REINIT_RETRY;
    // Logged before reQueueTx, which advances candidate_index; afterwards the name would be that
    // of another machine or empty.
    dprintfx(D_ALWAYS, "(TESSEL) RemoteJobOutboundTransaction: Failed to send remote job %s to Schedd on %s, %d times.\n",
             job_id.data(), currentCandidate().data(), retry_count);
    // A nonzero result means a successor holding its own references is already queued, so nothing
    // may be reported or cleaned up here: the job is still on its way.
    int moved = reQueueTx();
    if (moved != 0)
        return static_cast<_reinit_rc>(moved);
    string text;
    dprintfToBuf(text, D_NOHEADER | D_NLS, 56, 12, "%s2539-837 The job %s failed to connect to the remote Schedd.\n",
                 (label + ": ").data(), job_id.data());
    dprintfx(D_ALWAYS, "(TESSEL) %s: %s", "virtual _reinit_rc RemoteJobOutboundTransaction::reInit(int)", text.data());
    QvNetProcess* p = QvNetProcess::theQvNetProcess;
    // Sent directly and not through tell(), so the message goes out for a distribution too.
    if (p != nullptr && job != nullptr)
        p->sendSubmitReturnData(job, 1, 1, return_cmd, -2, text);
    // A failed distribution leaves this schedd's copy of the job in place; only an ordinary
    // transfer disposes of it.
    if (distributing) {
        dprintfx(D_FULLDEBUG, "SA: distributing scale across job failed\n");
        reportDistributeFail(distribute_fail_text, 0);
    } else {
        cleanupJob(-1);
    }
    return REINIT_GIVE_UP;
}

void RemoteJobOutboundTransaction::cleanupJob(int failed)
{
    if (cleaned || job == nullptr)
        return;
    // Set before the daemon is looked up, so even if there is none, reInit gives up and a second
    // call does nothing.
    cleaned = 1;
    QmDaemon* d = daemon_();
    if (d == nullptr)
        return;
    const char* fn = "void RemoteJobOutboundTransaction::cleanupJob(int)";
    const int moved = cluster_info != nullptr ? cluster_info->moved : 0;
    const string home = job->schedd_host;
    const bool atHome = home == own_name();
    // Only a failed move needs repair, and where depends on the job's home. If schedd_host is
    // another machine, that schedd is told with -1; if it is this one, the steps are restored and
    // the job is held.
    if (failed != 0 && moved == 1) {
        if (!atHome) {
            dprintfx(D_ALWAYS, "(TESSEL) %s: The move of job %s failed: Schedd %s is told.\n", fn, job_id.data(),
                     home.data());
            qm_report_moved_job(job_id, -1, home);
        } else {
            // The job stays here, movable again.
            qm_restore_moved_steps(job);
            d->holdJob(job_id, 3);
        }
    }
    // A submission (moved 0) is disposed of here whatever the result, and so is a moved job whose
    // home is elsewhere. A job with moved 1 and its home here fails both tests and is kept, after
    // success as well as failure.
    if (moved == 0 || !atHome) {
        QmArrivalServices& svc = qm_arrival_services();
        svc.clearSpoolDirectory(d, job, 1);
        svc.terminateJob(d, job, 0);
    }
}

void RemoteJobOutboundTransaction::reportDistributeFail(const string& text, int retryHint)
{
    if (!distributing || job == nullptr)
        return;
    UiLink<Step>* cur = nullptr;
    // The negotiator is given the id of the first step, so a job without steps produces no report.
    Step* first = job->firstStep(cur);
    if (first != nullptr && daemon_() != nullptr)
        daemon_()->queueNegotiator(new DistributeFailOutboundTransaction(first->id(), text, retryHint, 0, 5));
}

// ---- the next candidate ----

int SubmitRemoteJobOutboundTransaction::reQueueTx()
{
    // The index moves past the candidate that just failed. With three candidates and index 2 it
    // becomes 3, and 0 tells reInit that none is left.
    candidate_index++;
    if (candidate_index >= candidates.size())
        return 0;
    QvMachine* next = candidates[candidate_index];
    if (isLocalMachine(next)) {
        // This schedd is the next inbound schedd: the in-process copy takes over and this
        // transaction is dropped unrun.
        next->get_ref("SubmitRemoteJobOutboundTransaction::reQueueTx");
        // The list is emptied before the copy is made, so the in-process transaction has no
        // further candidates and this destructor finds nothing to release twice. The extra
        // reference taken above keeps next alive meanwhile, as the list may have held the last
        // one.
        for (int i = 0; i < candidates.size(); i++)
            candidates[i]->rel_ref("RemoteJobOutboundTransaction");
        candidates.clear();
        candidate_index = 0;
        RemoteOnLocalOutboundTransaction* t = new RemoteOnLocalOutboundTransaction(*this, next);
        // The new transaction now holds its own reference in local_machine, so the temporary one
        // can go.
        next->rel_ref("SubmitRemoteJobOutboundTransaction::reQueueTx");
        qm_queue_local_command(t);
        return REINIT_MOVED;
    }
    // A copy goes on the next candidate's queue: this one stays with the queue that drops it.
    SubmitRemoteJobOutboundTransaction* t = new SubmitRemoteJobOutboundTransaction(*this);
    // The copy constructor leaves these two fields at their defaults. They are set before
    // queueing, so the transaction already has them when it runs.
    t->distributing = distributing;
    t->distribute_fail_text = distribute_fail_text;
    next->queueStreamSchedd(t);
    return REINIT_MOVED;
}

int ForwardRemoteJobOutboundTransaction::reQueueTx()
{
    // The index advances at least once, to leave the failed candidate, then skips this machine,
    // since forwarding a job to itself would lead nowhere. From index 0 with this schedd at 1 and
    // another at 2, it stops at 2. The bound is tested before the element is read.
    do
        candidate_index++;
    while (candidate_index < candidates.size() && isLocalMachine(candidates[candidate_index]));
    if (candidate_index >= candidates.size())
        return 0;
    ForwardRemoteJobOutboundTransaction* t = new ForwardRemoteJobOutboundTransaction(*this);
    candidates[candidate_index]->queueStreamSchedd(t);
    return REINIT_MOVED;
}

// ---- the in-process variant ----

RemoteOnLocalOutboundTransaction::RemoteOnLocalOutboundTransaction(int code, SocketType socket, ScheddJob* sj,
                                                                   SimpleVector<QvMachine*>& list, string& l,
                                                                   QvMachine* local)
    : RemoteJobOutboundTransaction(code, socket, sj, list, l), local_machine(local)
{
    // This reference is separate from those on the candidates, so the machine stays valid even
    // with an empty list.
    if (local_machine != nullptr)
        local_machine->get_ref("RemoteOnLocalOutboundTransaction");
}

RemoteOnLocalOutboundTransaction::RemoteOnLocalOutboundTransaction(RemoteJobOutboundTransaction& o, QvMachine* local)
    : RemoteJobOutboundTransaction(o), local_machine(local)
{
    // The base copy has already taken the job reference and any candidates; the machine needs its
    // own because reQueueTx releases its temporary one right after construction.
    if (local_machine != nullptr)
        local_machine->get_ref("RemoteOnLocalOutboundTransaction");
}

RemoteOnLocalOutboundTransaction::~RemoteOnLocalOutboundTransaction()
{
    // Only the machine is released here; the base destructor runs next and returns the job and
    // candidate references.
    if (local_machine != nullptr)
        local_machine->rel_ref("RemoteOnLocalOutboundTransaction");
}

// ---- the files ----

int qm_send_executables_from_spool(QmJob* job, QvStream& s, const string& spool)
{
    if (job == nullptr)
        return -1;
    // Executables go out in index order, and the index is part of the path lookup. The first
    // failure ends the loop with earlier files already sent, so -1 means an incomplete exchange. A
    // job without executables sends nothing and returns 0.
    for (int i = 0; i < job->executables.size(); i++) {
        string path = qm_executable_path(spool, job->queue_key, i);
        s.encode();
        if (NetFile::send_file(s, path.data()) < 0) {
            dprintfx(D_ALWAYS, "(TESSEL) Cannot send executable %s, errno = %d.\n", path.data(), errno);
            return -1;
        }
    }
    return 0;
}

int qm_send_users_jcf(const string& path, QvStream& s)
{
    // The direction is set here, so the caller may have been reading from the stream just before.
    s.encode();
    if (NetFile::send_file(s, path.data()) < 0) {
        dprintfx(D_ALWAYS, "(TESSEL) Cannot send the job command file %s, errno = %d.\n", path.data(), errno);
        return -1;
    }
    return 0;
}
