// CopyOutputFilesCmd (58), both sides (see copy_output_files.h).
#include "copy_output_files.h"

#include "inbound_transactions.h"
#include "job_arrival.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qv_config.h"
#include "qvapi/credential.h"
#include "qvapi/mcluster_config.h"
#include "qvapi/mcluster_services.h"
#include "qvapi/peer_identity.h"
#include "qvapi/records.h"
#include "qvapi/remote_mailer.h"
#include "run_state.h"
#include "schedd_job.h"
#include "stream.h"

namespace {

// Brings a job's output files back to the cluster it was submitted from. The sender sends the job,
// waits for an acknowledgement, streams the files and waits for a second one; the receiver decodes
// the job, checks it against the caller, and reads and answers in the matching order, so the two
// do_command methods must be changed together. In the sender, status 0 marks an attempt that did
// not settle the job and 1 one that did. reInit counts the attempts, moves to the next schedd when
// they run out, and ends the job when no schedd is left.
const char* const kTxLabel = "CopyOutputFilesOutboundTx";

// The submitting cluster named by the job's cluster information.
string submitting_cluster(const Job* job)
{
    const ClusterInfo* ci = job != nullptr ? job->cluster_info : nullptr;
    if (ci == nullptr)
        return string();
    // The sending cluster stands in when no submitting cluster is recorded; with no cluster
    // information at all the result is "".
    return !ci->submitting_cluster.empty() ? ci->submitting_cluster : ci->sending_cluster;
}

bool read_int(QvStream& s, int& value)
{
    // The stream was last used for sending, so it must be switched before the read. Success also
    // requires the rest of the record to be skipped, which leaves the stream at the next one.
    s.decode();
    return xdr_int(s.xdr(), &value) && s.skiprecord();
}

bool listed(const Vector<string>& hosts, const string& machine)
{
    for (int i = 0; i < hosts.size(); i++)
        if (qv_hostname_compare(hosts[i].data(), machine.data()) == 0)
            return true;
    return false;
}

// 58 is taken only from a schedd of another configured cluster over TLS, named in that
// cluster's stanza, that is the job's own schedd there, for a job submitted on this cluster.
bool acceptable(const PeerIdentity* who, const Job* job)
{
    if (who == nullptr || who->transport != PEER_TRANSPORT_TLS || who->kind != PEER_KIND_SCHEDD ||
        who->cluster.empty() || isThisMyLocalCluster(who->cluster))
        return false;
    // Ties the job to the caller: even a schedd listed for its cluster is refused a job whose
    // schedd_host is another machine.
    if (job == nullptr || job->cluster_info == nullptr || !isThisMyLocalCluster(submitting_cluster(job)) ||
        qv_hostname_compare(job->schedd_host.data(), who->machine.data()) != 0)
        return false;
    QvCluster* cl = QvConfig::this_cluster;
    QvMCluster* c = cl != nullptr ? cl->getRemoteCluster(who->cluster) : nullptr;
    if (c == nullptr)
        return false;
    // Worked out before the release, because both host lists belong to the record being released.
    bool ok = listed(c->inbound_hosts, who->machine) || listed(c->outbound_hosts, who->machine);
    c->rel_ref("CopyOutputFilesInboundTx acceptable");
    return ok;
}

void send_mail(const ClusterInfo* ci, Job* job, const string& subject, const string& text)
{
    QmDaemon* d = QmDaemon::theQmDaemon;
    if (d == nullptr || ci == nullptr)
        return;
    // Local copies are made because sendRemoteMail takes its strings by non-const reference.
    string user = ci->submitting_user, host = job->submit_host, sub = subject, message = text;
    string cluster = !ci->submitting_cluster.empty() ? ci->submitting_cluster : ci->sending_cluster;
    // The cluster decides the route: at the receiver the submitting cluster is the local one, so
    // the mail is delivered here, while the sender's mail normally goes to the remote cluster.
    d->sendRemoteMail(user, host, sub, message, &cluster);
}

}  // namespace

// The name is copied before the reference is dropped. Without a local cluster record the result is
// an empty string, which callers must not take for a real name.
string qm_local_cluster_name()
{
    QvMCluster* local = qv_local_mcluster();
    if (local == nullptr)
        return string();
    string name = local->id_;
    local->rel_ref("qm_local_cluster_name");
    return name;
}

// ---- the sender ----

CopyOutputFilesOutboundTx::CopyOutputFilesOutboundTx(ScheddJob* sj, const Vector<string>& schedds)
    : OutboundTransAction(58, 1), attempt_count(0), attempt_limit(5), schedd_index(0), schedd_list(schedds),
      scheduled_job(sj), job(sj != nullptr ? sj->job : nullptr)
{
    // The id is kept as a copy because the destructor logs it after dropping its reference, when
    // the job may already be gone.
    if (job != nullptr)
        job_id = job->id;
    // This reference keeps the job alive while the transaction waits in a queue; the destructor
    // gives it back.
    if (scheduled_job != nullptr) {
        int n = scheduled_job->get_ref(kTxLabel);
        dprintfx(D_LOCKING, "%s: Job %s, jobRef count incremented to %d.\n",
                 "CopyOutputFilesOutboundTx::CopyOutputFilesOutboundTx(ScheddJob*, SimpleVector<QvMachine*>&)",
                 job_id.data(), n);
    }
}

CopyOutputFilesOutboundTx::~CopyOutputFilesOutboundTx()
{
    if (scheduled_job == nullptr)
        return;
    const char* fn = "virtual CopyOutputFilesOutboundTx::~CopyOutputFilesOutboundTx()";
    // A count of 0 means this was the last reference, so neither scheduled_job nor job may be used
    // from here on.
    int n = scheduled_job->rel_ref(kTxLabel);
    if (n == 0)
        dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", fn, job_id.data(), n);
    else
        dprintfx(D_LOCKING, "%s: Job %s, jobRef count decremented to %d.\n", fn, job_id.data(), n);
    scheduled_job = nullptr;
}

// The job id is the subject, and the addressee comes from the job's cluster information.
void CopyOutputFilesOutboundTx::mailOwner(const string& text)
{
    if (job != nullptr)
        send_mail(job->cluster_info, job, job_id, text);
}

// Ends the job on this schedd: its spool directory is cleared while the job still exists, and then
// the job is terminated. Callers hold the job's lock and release it afterwards, relying on this
// transaction's own reference.
void CopyOutputFilesOutboundTx::cleanupJob()
{
    QmDaemon* d = QmDaemon::theQmDaemon;
    if (d == nullptr || job == nullptr)
        return;
    d->clearSpoolDirectory(job, 1);
    d->terminateJob(job, 0);
}

void CopyOutputFilesOutboundTx::do_command()
{
    const char* fn = "virtual void CopyOutputFilesOutboundTx::do_command()";
    remote_schedd = getQueueMachineName();
    // Set first so that each early return below counts as a failed attempt.
    status = 0;
    if (stream == nullptr || job == nullptr || scheduled_job == nullptr)
        return;
    QvStream& s = *stream;
    s.encode();
    s.setRouteFlag(routeFlag());
    dprintfx(D_SCHEDD | D_TESSEL, "(TESSEL) %s: Sending job %s to remote Schedd %s.\n", fn, job_id.data(),
             remote_schedd.data());
    // The lock is held from here through the transfer and cleanup, so each return below has to
    // unlock.
    scheduled_job->Lock(fn);
    // route needs an Element pointer it can refer to, so the job is passed through a variable of
    // the base type.
    Element* e = job;
    if (!s.route(e)) {
        dprintfx(D_ALWAYS, "(TESSEL) %s: Error sending remote job %s to remote Schedd %s.\n", fn, job_id.data(),
                 remote_schedd.data());
        scheduled_job->UnLock(fn);
        return;
    }
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "(TESSEL) %s: Error sending endofrecord.\n", fn);
        scheduled_job->UnLock(fn);
        return;
    }
    int ack = 0;
    if (!read_int(s, ack)) {
        dprintfx(D_ALWAYS, "(TESSEL) %s: Cannot receive acknowledgement for job %s from remote Schedd %s.\n", fn,
                 job_id.data(), remote_schedd.data());
        scheduled_job->UnLock(fn);
        return;
    }
    // From here on every end but a lost final acknowledgement is the job's end here.
    status = 1;
    error_text.clear();
    int rc = job->sendClusterOutputFiles(s, error_text);
    const string here = qm_local_cluster_name(), there = submitting_cluster(job);
    // With -1 the job is ended with just a log entry: no mail goes to the owner and the descriptor
    // is left open, unlike the other failures below.
    if (rc == -1) {
        dprintfx(D_ALWAYS, "%s: %s", fn, error_text.data());
        cleanupJob();
        scheduled_job->UnLock(fn);
        return;
    }
    if (rc != 0) {
        string text;
        dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 54, 10,
                     "All output files for job %s have not been copied from cluster %s to cluster %s Schedd %s.\n",
                     job_id.data(), here.data(), there.data(), remote_schedd.data());
        // The general notice comes first and the details gathered by the transfer follow, so the
        // owner gets both in one mail.
        text += error_text;
        dprintfx(D_ALWAYS, "%s: %s", fn, text.data());
        mailOwner(text);
        cleanupJob();
        scheduled_job->UnLock(fn);
        // After a failed transfer the connection is closed so that no further exchange uses it;
        // the receiver does the same in its matching branch.
        s.close_descriptor();
        return;
    }
    int last = 0;
    if (!read_int(s, last)) {
        dprintfx(D_ALWAYS, "(TESSEL) %s: Cannot receive acknowledgement for job %s from remote Schedd %s.\n", fn,
                 job_id.data(), remote_schedd.data());
        scheduled_job->UnLock(fn);
        // It is unknown whether the files arrived, so status goes back to 0 and the job is kept,
        // without cleanup, for another attempt.
        status = 0;
        return;
    }
    // Nonzero means the other side has written the files, and only then is the owner told of
    // success. A 0 is just logged, but the job is cleaned up in both cases.
    if (last != 0) {
        error_text.clear();
        dprintfToBuf(error_text, D_ALWAYS | D_NOHEADER | D_NLS, 54, 11,
                     "The output files for job %s have been successfully copied from cluster %s to cluster %s "
                     "Schedd %s.\n",
                     job_id.data(), here.data(), there.data(), remote_schedd.data());
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s", fn, error_text.data());
        mailOwner(error_text);
    } else {
        dprintfx(D_ALWAYS,
                 "(TESSEL) %s: Received an ack indicating the remote Schedd %s is not able to copy files for job "
                 "%s.\n",
                 fn, remote_schedd.data(), job_id.data());
    }
    cleanupJob();
    scheduled_job->UnLock(fn);
}

_reinit_rc CopyOutputFilesOutboundTx::reInit(int)
{
    const char* fn = "virtual _reinit_rc CopyOutputFilesOutboundTx::reInit(int)";
    // With a limit of 5, the first five calls ask for a retry and the sixth goes on to the next
    // schedd.
    if (++attempt_count <= attempt_limit)
        return REINIT_RETRY;
    // The index can be past the end, for instance with an empty list, so the name for the log
    // falls back to "".
    string schedd = schedd_index < schedd_list.size() ? schedd_list[schedd_index] : string();
    dprintfx(D_ALWAYS, "(TESSEL) %s: Failed to send transction for job %s to Schedd on %s, %d times.\n", fn,
             job_id.data(), schedd.data(), attempt_count);
    // The next schedd gets the job with a fresh count; this transaction ends without it.
    while (++schedd_index < schedd_list.size()) {
        // The new transaction takes its own job reference while this one still holds its own, so
        // the job survives the handover.
        CopyOutputFilesOutboundTx* next = new CopyOutputFilesOutboundTx(scheduled_job, schedd_list);
        // Carries the position along. With schedds A, B and C, a transaction that takes over at B
        // later moves on to C and does not start again at A.
        next->schedd_index = schedd_index;
        if (qv_queue_to_schedd(schedd_list[schedd_index], next))
            return REINIT_GIVE_UP;
    }
    // No schedd is left. Without a job there is nothing to report or clean up; otherwise the owner
    // is told and the job ends here, its files not copied.
    if (job == nullptr || scheduled_job == nullptr)
        return REINIT_GIVE_UP;
    scheduled_job->Lock(fn);
    error_text.clear();
    dprintfToBuf(error_text, D_ALWAYS | D_NOHEADER | D_NLS, 54, 9,
                 "The transaction to copy output files for job %s failed to connect to a remote Schedd for cluster "
                 "%s.\n",
                 job_id.data(), submitting_cluster(job).data());
    dprintfx(D_ALWAYS, "%s: %s", fn, error_text.data());
    mailOwner(error_text);
    cleanupJob();
    scheduled_job->UnLock(fn);
    return REINIT_GIVE_UP;
}

// Returns 0 when the transaction was queued to the first schedd of the cluster, and 1 when no
// schedd was found or queuing failed.
int qm_queue_copy_output_files(ScheddJob* sj, const string& cluster)
{
    const char* fn = "qm_queue_copy_output_files";
    SimpleVector<QvMachine*> list;
    string name = cluster;
    if (getRemoteScheddList(name, list, nullptr) != 0)
        return 1;
    // The transaction works with names only, so the machine references can be dropped here and
    // need not last through its retries.
    Vector<string> names;
    for (int i = 0; i < list.size(); i++) {
        names.insert(list[i]->name);
        list[i]->rel_ref(fn);
    }
    if (names.size() == 0)
        return 1;
    CopyOutputFilesOutboundTx* t = new CopyOutputFilesOutboundTx(sj, names);
    if (!qv_queue_to_schedd(names[0], t))
        return 1;
    return 0;
}

// ---- the receiver ----

void CopyOutputFilesInboundTx::do_command()
{
    const char* fn = "virtual void CopyOutputFilesInboundTx::do_command()";
    qm_record_served(this, "CopyOutputFilesInboundTx");
    local_host = qv_local_hostname();
    const PeerIdentity* who = qm_caller_identity();
    QvStream& s = *stream;
    dprintfx(D_SCHEDD | D_TESSEL, "(TESSEL) %s: Receiving remote job from %s.\n", fn,
             who != nullptr ? who->machine.data() : "");
    s.decode();
    Element* e = nullptr;
    int decoded = 0;
    {
        // The machines the job names belong to the cluster it ran on.
        QvMachine::ClosedRegistry closed;
        // The surrounding block limits the closed registry to this one decode, so it is no longer
        // in force for the rest of the method.
        decoded = Element::route_decode(s, e);
    }
    // The stream can hold an element of another type; the cast turns that, like a failed decode,
    // into null.
    QmJob* job = decoded ? dynamic_cast<QmJob*>(e) : nullptr;
    if (job == nullptr) {
        dprintfx(D_ALWAYS, "(TESSEL) %s: Cannot receive job from Schedd %s.\n", fn,
                 who != nullptr ? who->machine.data() : "");
        // No reference has been taken yet, so an element that is partly decoded or of the wrong
        // type is discarded directly.
        if (e != nullptr)
            Element::discard(e);
        return;
    }
    // Held until the method ends; each exit below goes through release, which must run exactly
    // once.
    job->get_ref(fn);
    s.skiprecord();
    job_id = job->id;
    dprintfx(D_PERF, "@@@ CopyOutputFilesCmd jobid %s\n", job_id.data());
    auto release = [&]() { job->rel_ref(fn); };
    // The check comes before any file is received, so a refused job writes nothing here. It also
    // guarantees that the cluster information used below is not null.
    if (!acceptable(who, job)) {
        qm_reply_int(s, 2);
        dprintfx(D_ALWAYS, "An invalid remote job, %s, was received by inbound Schedd %s.\n", job_id.data(),
                 local_host.data());
        release();
        return;
    }
    if (!qm_reply_int(s, ack_value)) {
        dprintfx(D_ALWAYS, "(TESSEL) %s: Error sending ack to outbound Schedd for remote job %s.\n", fn,
                 job_id.data());
        release();
        return;
    }
    // The files are written as the job's owner on this cluster: the user named by the
    // submitting cluster, resolved by name here by the child.
    ClusterInfo* ci = job->cluster_info;
    // The job's own credential is kept only if it names the submitting user; otherwise a new one
    // is made that carries just that name.
    Credential* own = job->submittingCredential();
    if (own == nullptr || !(own->user_name == ci->submitting_user)) {
        own = new Credential();
        own->user_name = ci->submitting_user;
    }
    // Has to be set before the files are received, since they are written under this user.
    job->credential(*own);
    error_text.clear();
    int rc = job->receiveClusterOutputFiles(s, error_text);
    // The results mirror the sender's: -1 is only logged, another nonzero value also mails the
    // user and closes the connection, and 0 sends the final 1 that the sender reads as success.
    if (rc == -1) {
        dprintfx(D_ALWAYS, "%s: %s", fn, error_text.data());
    } else if (rc != 0) {
        dprintfx(D_ALWAYS, "%s: %s", fn, error_text.data());
        send_mail(ci, job, job_id, error_text);
        s.close_descriptor();
    } else if (!qm_reply_int(s, 1)) {
        dprintfx(D_ALWAYS, "(TESSEL) %s: Error sending ack to outbound Schedd for remote job %s.\n", fn,
                 job_id.data());
    }
    release();
}
