// The exchanges of a job transfer: 137 to an inbound schedd of another cluster, 138 to a
// local outbound schedd, and the in-process variant of 137 (remote_job_transactions.h).
#include <cerrno>

#include "job_step.h"
#include "net_process.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/cluster_access.h"
#include "qvapi/credential.h"
#include "qvapi/mcluster_config.h"
#include "qvapi/records.h"
#include "remote_cmd_transactions.h"
#include "remote_job.h"
#include "remote_job_transactions.h"
#include "schedd_job.h"
#include "spool_names.h"
#include "stream.h"
#include "user_proxy_process.h"

namespace {

string spool()
{
    QvNetProcess* p = QvNetProcess::theQvNetProcess;
    return p != nullptr ? p->spool_dir : string();
}

// One int in a record of its own: false when it cannot be read.
bool read_ack(QvStream& s, int& v)
{
    s.decode();
    // Preset so that a failed read does not leave an older ack in v. The stream stays in decoding
    // mode after this call, so a caller that writes next has to switch it back.
    v = -1;
    if (!s.route(v))
        return false;
    s.skiprecord();
    return true;
}

}  // namespace

// ---- 137 ----

void SubmitRemoteJobOutboundTransaction::do_command()
{
    const char* fn = "virtual void SubmitRemoteJobOutboundTransaction::do_command()";
    remote_schedd = getQueueMachineName();
    if (cleaned) {
        // Handed over or refused already: a transaction that ran its clean-up never sends
        // the job again.
        status = 1;
        return;
    }
    // 0 marks an attempt that is not completed. It stays so until the first ack arrives, and a new
    // run starts again from the job itself.
    status = 0;
    if (stream == nullptr || job == nullptr)
        return;
    QvStream& s = *stream;
    dprintfx(D_SCHEDD | D_TESSEL, "(TESSEL) %s: Sending job %s to remote Schedd %s.\n", fn, job_id.data(),
             remote_schedd.data());
    // Held while the job is routed and its files are sent. Each exit below unlocks before it calls
    // cleanupJob, and a new exit has to keep that order.
    lock(fn);
    // 1-4. [The distributing flag,] the job.
    s.setRouteFlag(routeFlag());
    // Decides two steps that belong together: the flag sent ahead of the job and the third ack at
    // the end. A peer below 180 gets neither, since it would take the flag for the start of the
    // job and send no third ack.
    const bool level180 = remoteVersion() >= 180;
    s.encode();
    if (level180) {
        // Routing takes its argument by reference, so a copy is passed and the member is left
        // alone.
        int flag = distributing;
        if (!s.route(flag)) {
            dprintfx(D_ALWAYS, "SA:  %s: Error sending distributing %d to remote Schedd %s.\n", fn, distributing,
                     remote_schedd.data());
            unlock(fn);
            return;
        }
    }
    Element* e = job;
    if (!s.route(e)) {
        dprintfx(D_ALWAYS, "(TESSEL) %s: Error sending remote job %s to remote Schedd %s.\n", fn, job_id.data(),
                 remote_schedd.data());
        unlock(fn);
        return;
    }
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "(TESSEL) %s: Error sending endofrecord.\n", fn);
        unlock(fn);
        return;
    }
    // 5-6. The first acknowledgement.
    dprintfx(D_TESSEL, "%s: Receiving first ack.\n", fn);
    int ack = 0;
    if (!read_ack(s, ack)) {
        dprintfx(D_ALWAYS, "(TESSEL) %s: Cannot receive acknowledgement for job %s from remote inbound Schedd.\n", fn,
                 job_id.data());
        unlock(fn);
        return;
    }
    // From here the peer has answered, and a refusal is final for this transaction. Only a lost
    // second or third ack sets status back to 0.
    status = 1;
    if (ack != 1) {
        // The inbound schedd has told the waiting command itself.
        switch (ack) {
        case 2:
            dprintfx(D_ALWAYS, "(TESSEL) %s: Remote Schedd %s received an invalid copy of Job %s.\n", fn,
                     remote_schedd.data(), job_id.data());
            break;
        case 3:
            dprintfx(D_ALWAYS, "(TESSEL) %s: Remote Schedd %s was unable to insert Job %s into its Schedd BTrees.\n",
                     fn, remote_schedd.data(), job_id.data());
            break;
        case 4:
            dprintfx(D_ALWAYS,
                     "(TESSEL) %s: Remote Schedd %s was unable to find recently arrived job %s in its job tree.\n", fn,
                     remote_schedd.data(), job_id.data());
            break;
        case 5:
            dprintfx(D_ALWAYS | D_NLS, 1, 138,
                     "%1$s: 2512-258 Remote Schedd %2$s is not configured as an inbound_hosts for this cluster.\n",
                     "qvsubmit", remote_schedd.data());
            break;
        case 6:
            dprintfx(D_ALWAYS, "(TESSEL) %s: Remote Schedd %s is in the drained state.\n", fn, remote_schedd.data());
            break;
        default:
            break;
        }
        unlock(fn);
        // The second argument is 1 for acks 3 and 6, where the remote schedd could not store the
        // job or is drained, and 0 for the others. The clean-up is limited to jobs that are not
        // being distributed.
        reportDistributeFail(distribute_fail_text, ack == 3 || ack == 6 ? 1 : 0);
        if (!distributing)
            cleanupJob(-1);
        return;
    }
    // 7. Accepted: the executables.
    message = string();
    dprintfToBuf(message, D_NOHEADER | D_NLS, 2, 181, "Job %1$s assigned to remote inbound Schedd %2$s.\n",
                 job_id.data(), remote_schedd.data());
    const string prefix = label + ": ";
    if (!distributing) {
        // The calls of tell in this file pair their second and fourth arguments: 0 with 0 for news
        // while things go well, as here, and 1 with -1 for a failure.
        tell(1, 0, 137, 0, message);
        dprintfx(D_TESSEL, "%s: Sending executables.\n", fn);
        // A failure here does not set status back to 0, so the job is not offered again: the user
        // is told and the job is cleaned up.
        if (qm_send_executables_from_spool(job, s, spool()) < 0) {
            message = string();
            dprintfToBuf(message, D_NOHEADER | D_NLS, 56, 13,
                         "%s2539-838 The remote Schedd %s cannot receive the executables from the outbound Schedd for "
                         "job %s.\n",
                         prefix.data(), remote_schedd.data(), job_id.data());
            dprintfx(D_ALWAYS, "(TESSEL) %s: %s", fn, message.data());
            tell(1, 1, return_cmd, -1, message);
            unlock(fn);
            cleanupJob(-1);
            return;
        }
    }
    // 8. The user's job command file.
    dprintfx(D_TESSEL, "%s: Sending the user's JCF.\n", fn);
    // Sent for distributing jobs too, which skip the executables and the input files. The path is
    // built from the spool directory and the job's queue key.
    if (qm_send_users_jcf(qm_jcf_path(spool(), job->queue_key), s) < 0) {
        message = string();
        dprintfToBuf(message, D_NOHEADER | D_NLS, 56, 14,
                     "%s2539-839 The remote Schedd %s cannot receive the user's JCF from the outbound Schedd for job "
                     "%s.\n",
                     prefix.data(), remote_schedd.data(), job_id.data());
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s", fn, message.data());
        unlock(fn);
        // The two kinds of job part here: a distributing job only reports the failure and keeps
        // its job, while for the others the command is told and the job is cleaned up.
        if (distributing) {
            reportDistributeFail(distribute_fail_text, 0);
        } else {
            tell(1, 1, return_cmd, -1, message);
            cleanupJob(-1);
        }
        return;
    }
    // 9. The second acknowledgement.
    if (!read_ack(s, ack)) {
        dprintfx(D_ALWAYS,
                 "(TESSEL) %s: Cannot receive acknowledgement for job %s executables from remote inbound Schedd.\n",
                 fn, job_id.data());
        // Without this ack it is unknown whether the peer took the files. The job is kept, nobody
        // is told, and status 0 marks the attempt as not completed.
        status = 0;
        unlock(fn);
        return;
    }
    // Only 0 is a failure at this step; other values pass. The first ack was stricter and accepted
    // nothing but 1.
    if (ack == 0) {
        dprintfx(D_ALWAYS,
                 "(TESSEL) %s: Received an ack indicating the remote inbound Schedd encountered an error during "
                 "routing of data for remote job %s.\n",
                 fn, job_id.data());
        unlock(fn);
        reportDistributeFail(distribute_fail_text, 0);
        if (!distributing)
            cleanupJob(-1);
        return;
    }
    // 10. The cluster input files.
    if (!distributing) {
        dprintfx(D_TESSEL, "%s: Sending cluster input files.\n", fn);
        message = string();
        int rc = job->sendClusterInputFiles(s, message);
        // A result of -1 is logged but not told to the command. Other nonzero results are also
        // told, and the stream is then closed because the exchange stops in the middle.
        if (rc == -1) {
            dprintfx(D_ALWAYS, "%s: %s", fn, message.data());
            unlock(fn);
            cleanupJob(0);
            return;
        }
        if (rc != 0) {
            dprintfx(D_ALWAYS, "%s: %s", fn, message.data());
            tell(1, 1, return_cmd, -1, message);
            unlock(fn);
            cleanupJob(0);
            s.close_descriptor();
            return;
        }
    }
    // 11. The third acknowledgement.
    if (level180) {
        dprintfx(D_FULLDEBUG, "%s: Receiving third ack.\n", fn);
        // Here 0 is the success value, the reverse of the second ack. A nonzero value is logged
        // and reported, but the job still goes through the final step below.
        if (!read_ack(s, ack)) {
            dprintfx(D_ALWAYS, "SA: %s: Cannot receive acknowledgement for job %s from remote inbound Schedd.\n", fn,
                     job_id.data());
            status = 0;   // the clean-up below ends the transaction all the same
        } else if (ack != 0) {
            dprintfx(D_ALWAYS, "SA: %s: Remote Schedd %s was unable to process Remote Job %s\n", fn,
                     remote_schedd.data(), job_id.data());
            reportDistributeFail(distribute_fail_text, 0);
        }
    }
    // 12. The job lives in the other cluster now.
    unlock(fn);
    // A distributing job is not cleaned up here. For the others the clean-up also follows a
    // missing or bad third ack; if the transaction is run again afterwards, the test at the top
    // ends it with status 1.
    if (!distributing)
        cleanupJob(0);
}

// ---- 138 ----

void ForwardRemoteJobOutboundTransaction::errorExit()
{
    // Shared ending for failures after the first ack. status is already 1 at each call, so the job
    // is not sent again, and the callers return straight afterwards because the clean-up has been
    // done.
    message = string();
    dprintfToBuf(message, D_NOHEADER | D_NLS, 2, 186, "%1$s: 2512-374 Error occured processing remote job %2$s.\n",
                 label.data(), job_id.data());
    dprintfx(D_ALWAYS, "(TESSEL) %s: %s", "virtual void ForwardRemoteJobOutboundTransaction::do_command()",
             message.data());
    tell(1, 1, -1, -1, message);
    cleanupJob(-1);
}

void ForwardRemoteJobOutboundTransaction::do_command()
{
    const char* fn = "virtual void ForwardRemoteJobOutboundTransaction::do_command()";
    remote_schedd = getQueueMachineName();
    if (cleaned) {
        status = 1;
        return;
    }
    status = 0;
    if (stream == nullptr || job == nullptr)
        return;
    QvStream& s = *stream;
    dprintfx(D_SCHEDD | D_TESSEL, "(TESSEL) ForwardRemoteJobOutboundTransaction: Job %s queued to Schedd %s.\n",
             job_id.data(), remote_schedd.data());
    s.setRouteFlag(routeFlag());
    s.encode();
    Element* e = job;
    if (!s.route(e)) {
        dprintfx(D_ALWAYS, "(TESSEL) ForwardRemoteJobOutboundTransaction: Error sending remote job %s to Schedd %s.\n",
                 job_id.data(), remote_schedd.data());
        return;
    }
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "(TESSEL) ForwardRemoteJobOutboundTransaction: Error sending endofrecord.\n");
        return;
    }
    int ack = 0;
    if (!read_ack(s, ack)) {
        dprintfx(D_ALWAYS,
                 "(TESSEL) ForwardRemoteJobOutboundTransaction: Cannot receive acknowledgement for job %s from "
                 "Schedd.\n",
                 job_id.data());
        return;
    }
    status = 1;
    // Ack values other than 1 are not told apart as they are in 137: the number goes to the log
    // and the user gets the general text.
    if (ack != 1) {
        dprintfx(D_ALWAYS, "(TESSEL) ForwardRemoteJobOutboundTransaction: Received ack %d indicating an error from the "
                           "Schedd.\n",
                 ack);
        errorExit();
        return;
    }
    if (qm_send_executables_from_spool(job, s, spool()) < 0) {
        dprintfx(D_ALWAYS, "(TESSEL) ForwardRemoteJobOutboundTransaction: Error routing executables.\n");
        errorExit();
        return;
    }
    // Needed because reading the ack left the stream decoding, and the next thing is a write.
    s.encode();
    // A record of its own with the value 1 goes ahead of the job command file. The 137 exchange
    // calls qm_send_users_jcf without sending such a word first.
    int one = 1;
    if (!s.route(one)) {
        dprintfx(D_ALWAYS,
                 "(TESSEL) ForwardRemoteJobOutboundTransaction: Error sending users JCF status to Schedd %s.\n",
                 remote_schedd.data());
        errorExit();
        return;
    }
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "(TESSEL) ForwardRemoteJobOutboundTransaction: Error sending endofrecord.\n");
        errorExit();
        return;
    }
    string name = qm_jcf_path(spool(), job->queue_key);
    dprintfx(D_TESSEL, "%s: Sending the user's JCF.\n", fn);
    dprintfx(D_FULLDEBUG, "(TESSEL) %s: fname =%s\n", fn, name.data());
    // Does not use errorExit, so that the user reads that the job command file was the problem.
    // The arguments of tell and the clean-up are the same as there.
    if (qm_send_users_jcf(name, s) < 0) {
        message = string();
        dprintfToBuf(message, D_NOHEADER | D_NLS, 56, 14,
                     "%s2539-839 The remote Schedd %s cannot receive the user's JCF from the outbound Schedd for job "
                     "%s.\n",
                     (label + ": ").data(), remote_schedd.data(), job_id.data());
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s", fn, message.data());
        tell(1, 1, -1, -1, message);
        cleanupJob(-1);
        return;
    }
    if (!read_ack(s, ack)) {
        dprintfx(D_ALWAYS,
                 "(TESSEL) ForwardRemoteJobOutboundTransaction: Cannot receive acknowledgement for job %s executables "
                 "from remote inbound Schedd.\n",
                 job_id.data());
        // As in 137, a missing second ack leaves the outcome unknown: status goes back to 0 and
        // the job is kept, with no message to the user and no clean-up.
        status = 0;
        return;
    }
    if (ack == 0) {
        dprintfx(D_ALWAYS, "(TESSEL) ForwardRemoteJobOutboundTransaction: Received an ack indicating an error from the "
                           "remote inbound Schedd.\n");
        errorExit();
        return;
    }
    // The outbound schedd has the job: a forwarded job leaves this schedd; a moved one stays at
    // home until the move's end is reported (144).
    if (cluster_info == nullptr || cluster_info->moved != 1)
        cleanupJob(0);
}

// ---- 137 in the process: what the inbound schedd does, without a peer ----

void RemoteOnLocalOutboundTransaction::do_command()
{
    const char* fn = "virtual void RemoteOnLocalOutboundTransaction::do_command()";
    // Set first and not changed again: there is no peer whose reply could be lost, so each outcome
    // is final and failures are told to the user directly.
    status = 1;
    remote_schedd = local_machine != nullptr ? local_machine->name : string();
    QmDaemon* d = QmDaemon::theQmDaemon;
    if (cleaned || job == nullptr || d == nullptr)
        return;
    // 1-2. The owner, and the mapped name when this cluster maps users.
    Credential* cred = job->credential();
    string user = cred != nullptr ? cred->user_name : string();
    string cluster = cluster_info != nullptr ? cluster_info->submitting_cluster : string();
    // This machine plays both parts, so it is recorded as the outbound schedd here and added to
    // the inbound schedds further down.
    if (cluster_info != nullptr)
        cluster_info->outbound_schedd_host = remote_schedd;
    QvMCluster* local = qv_local_mcluster();
    string mapper = local != nullptr ? local->cluster_user_mapper : string();
    bool allowRoot = local != nullptr && local->allow_remote_root != 0;
    // The mapper path and the root setting were copied out above, so the configuration object is
    // not needed any longer.
    if (local != nullptr)
        local->rel_ref(fn);
    // Starts as the sender's own name, which also serves when no mapper is configured: user ann
    // stays ann with mapResult 0. With a mapper, the program supplies the name or a failure
    // message. It runs before the lock is taken, so the lock is not held while waiting for it.
    string mapped = user, mapMessage;
    int mapResult = 0;
    if (!mapper.empty())
        mapResult = qm_user_mapper_process(mapper, user, cluster, mapped, mapMessage);
    // 3. Nothing goes on without cluster information.
    lock(fn);
    if (cluster_info == nullptr) {
        message = string();
        dprintfToBuf(message, D_NOHEADER | D_NLS, 56, 15, "%s2539-840 A remote job, %s, received by inbound Schedd %s "
                     "is not valid.\n", "", job_id.data(), remote_schedd.data());
        dprintfx(D_ALWAYS, "%s", message.data());
        tell(1, 1, -1, -1, message);
        unlock(fn);
        cleanupJob(0);
        return;
    }
    // 4-5. The run identity and the user lists of this cluster.
    message = qm_map_user_credential(job, mapResult, mapped, mapMessage, allowRoot);
    if (!message.empty()) {
        unlock(fn);
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s", fn, message.data());
        tell(1, 1, return_cmd, -1, message);
        cleanupJob(0);
        return;
    }
    // Comes after the mapping, so the job already carries its identity for this cluster when the
    // lists are applied. Here the return value decides and message only supplies the text.
    if (checkClusterUserExcludeInclude(job, message) != 0) {
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s", fn, message.data());
        tell(1, 1, return_cmd, -1, message);
        unlock(fn);
        cleanupJob(0);
        return;
    }
    // 6.
    cluster_info->inbound_schedds.insert(remote_schedd);
    schedd_job->resolvePathNames();
    // 7. The owner's reparse, its child kept for the copy of the input files.
    unlock(fn);
    dprintfx(D_TESSEL, "(TESSEL) %s: Executing qvuserproxy to reparse user's JCF.\n", fn);
    UserProxyProcess* proxy = nullptr;
    message = string();
    // Each exit from here on has to call this, or the proxy's reference is lost. It works on the
    // proxy variable itself and sets it to null, so it does nothing when no proxy was started and
    // a second call is harmless.
    auto release = [&]() {
        if (proxy != nullptr) {
            int n = proxy->rel_ref(fn);
            dprintfx(D_TESSEL, "%s: User proxy process reference count decremented to %d\n", fn, n);
            proxy = nullptr;
        }
    };
    if (job->startUserProxy(stream, message, proxy, "-rw") != 0) {
        tell(1, 1, return_cmd, -1, message);
        cleanupJob(0);
        release();
        return;
    }
    // A successful reparse can still leave text for the user. It is passed on with result 0 and
    // cleared, so that it is not repeated with the text of the next step.
    if (!message.empty()) {
        tell(1, 0, return_cmd, 0, message);
        message = string();
    }
    // 8. The input files through the same child.
    lock(fn);
    dprintfx(D_TESSEL, "(TESSEL) %s: Setting job's scheddHost to %s.\n", fn, remote_schedd.data());
    // Set before the copy and before processRemoteJob, so both see this machine as the job's
    // schedd.
    job->schedd_host = remote_schedd;
    dprintfx(D_TESSEL, "(TESSEL) %s: Copying local cluster input files.\n", fn);
    // The copy uses the proxy's child only if there is a proxy and its child was kept; otherwise
    // it gets null. The flag is cleared as the child is handed to the copy, so the proxy no longer
    // counts it as kept.
    UserProxyProcess* kept = proxy != nullptr && proxy->child_kept ? proxy : nullptr;
    if (kept != nullptr)
        kept->child_kept = 0;
    if (job->copyLocalClusterInputFiles(kept, message) != 0) {
        dprintfx(D_ALWAYS, "%s: %s", fn, message.data());
        tell(1, 1, return_cmd, -1, message);
        unlock(fn);
        cleanupJob(0);
        release();
        return;
    }
    if (!message.empty()) {
        tell(1, 0, return_cmd, 0, message);
        message = string();
    }
    // 9.
    if (d->processRemoteJob(schedd_job, message) < 0) {
        // Only a negative result is a failure, with its text already in message. The lock is still
        // held here, so the order is unlock, clean up, then release the proxy.
        tell(1, 1, return_cmd, -1, message);
        unlock(fn);
        cleanupJob(0);
        release();
        return;
    }
    // 10. The job is this cluster's now: it stays.
    cleaned = 1;
    message = string();
    dprintfToBuf(message, D_NOHEADER | D_NLS, 2, 181, "Job %1$s assigned to remote inbound Schedd %2$s.\n",
                 job_id.data(), remote_schedd.data());
    dprintfx(D_TESSEL, "%s", message.data());
    tell(1, 0, -1, 0, message);
    unlock(fn);
    release();
}
