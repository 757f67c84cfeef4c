// A job received from another cluster becomes a job of this cluster: its run identity from
// the local password database, the class and group lists of the local cluster stanza, the
// job queue and the central manager (QmDaemon::processRemoteJob).
#include <sys/stat.h>

#include <cstring>

#include "job_arrival.h"
#include "job_step.h"
#include "net_process.h"
#include "job_move_transactions.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/cluster_access.h"
#include "qvapi/credential.h"
#include "qvapi/job_queue.h"
#include "qvapi/mcluster_config.h"
#include "qvapi/records.h"
#include "qvapi/step_parts.h"
#include "remote_job.h"
#include "schedd_job.h"
#include "schedd_step.h"

namespace {

const qv_mask_t kMsg = D_ALWAYS | D_NOHEADER | D_NLS;
// The directory part of an executable is computed in a buffer of this size; a longer one
// does not match any directory.
const size_t kDirBuffer = 10240;

string local_cluster_name(const char* label)
{
    QvMCluster* local = qv_local_mcluster();
    string name = local != nullptr ? local->id() : string();
    if (local != nullptr)
        local->rel_ref(label);
    return name;
}

// The directory part of path into buf; false when it does not fit.
bool dir_part(const string& path, char (&buf)[kDirBuffer])
{
    const char* slash = std::strrchr(path.data(), '/');
    size_t n = slash == nullptr ? 1 : (slash == path.data() ? 1 : static_cast<size_t>(slash - path.data()));
    if (n >= kDirBuffer)
        return false;
    if (slash == nullptr)
        std::strcpy(buf, ".");
    else if (slash == path.data())
        std::strcpy(buf, "/");
    else {
        std::memcpy(buf, path.data(), n);
        buf[n] = '\0';
    }
    return true;
}

}  // namespace

string qm_map_user_credential(Job* job, int mapResult, const string& mapped, const string& mapMessage,
                              bool allowRoot)
{
    const char* fn = "string* QmDaemon::mapUserCredential(ScheddJob*, int, string, string)";
    if (mapResult != 0)
        return mapMessage.empty() ? string("The user mapper failed.\n") : mapMessage;
    dprintfx(D_TESSEL, "(TESSEL) %s: mapped user name is %s, message is %s, rc = %d\n", fn, mapped.data(),
             mapMessage.data(), mapResult);
    Credential* cred = new Credential();
    cred->get_ref(fn);
    int unknown = cred->getCredentials(mapped);
    if (unknown == 0 && cred->uid == 0 && !allowRoot)
        unknown = 1;
    if (unknown != 0) {
        string text;
        dprintfToBuf(text, kMsg, 56, 4, "%s2539-829 The mapped user name %s for job %s is not a valid user on cluster %s.\n",
                     "", mapped.data(), job->id.data(), local_cluster_name(fn).data());
        dprintfx(D_ALWAYS, "%s", text.data());
        cred->rel_ref(fn);
        return text;
    }
    job->credential(*cred);
    cred->rel_ref(fn);
    return string();
}

int QmDaemon::processRemoteJob(ScheddJob* sj, string& message)
{
    const char* fn = "int QmDaemon::processRemoteJob(ScheddJob*, string&)";
    QmJob* job = sj != nullptr ? sj->job : nullptr;
    if (job == nullptr)
        return -1;
    dprintfx(D_TESSEL, "(TESSEL) processRemoteJob: Checking job %s for submission.\n", job->id.data());
    ClusterInfo* ci = job->cluster_info;
    const int moved = ci != nullptr ? ci->moved : 0;
    const int returnCmd = moved != 0 ? 143 : 34;
    const char* label = moved == 1 ? "qvmovejob" : "qvsubmit";
    const string cluster = local_cluster_name(fn);

    // The class and group lists of this cluster.
    if (checkClusterClassExcludeInclude(job, message) != 0 || checkClusterGroupExcludeInclude(job, message) != 0)
        return -1;

    UiLink<Step>* cur = nullptr;
    Step* first = job->firstStep(cur);
    const bool distributed = first != nullptr && (first->stepVars().sv_flags & 0x2000) != 0;
    if (!distributed) {
        for (Step* s = job->firstStep(cur); s != nullptr; s = job->nextStep(cur)) {
            ScheddStep* ss = findStep(s->id(), fn);
            // A step whose checkpoint restarts from a file needs its executable at hand.
            // This build keeps no checkpoint execute directory, so only the file is checked;
            // an executable whose directory does not fit the buffer simply matches none.
            if (s->stepVars().ckpt_mode == 3 || s->stepVars().ckpt_mode == 5) {
                Task* m = qm_master_task(s);
                string exe = m != nullptr ? m->task_vars.executable : string();
                char dir[kDirBuffer];
                (void)dir_part(exe, dir);
                struct stat st;
                if (!exe.empty() && ::stat(exe.data(), &st) != 0) {
                    dprintfToBuf(message, kMsg, 1, 31, "%1$s: 2512-034 File %2$s not found.\n", label, exe.data());
                    if (ss != nullptr)
                        ss->rel_stepRef(fn);
                    return -1;
                }
            }
            if (ss != nullptr)
                ss->rel_stepRef(fn);
        }
        qm_size_trace_before(job->id.data());
        long long data0 = jobQueue != nullptr ? jobQueue->dataSize() : 0;
        long long file0 = jobQueue != nullptr ? jobQueue->fileSize() : 0;
        if (job->credential() != nullptr && job->submittingCredential() == nullptr)
            job->submittingCredential(*job->credential());
        job->cluster_file_flags |= QM_CLUSTER_FLAG_REWRITE;
        // A moved job's steps get the flag word they had before the move marked them.
        qm_unmark_moved_steps(job);
        int rc = jobQueue != nullptr ? jobQueue->store(job, 1) : -1;
        qm_size_trace_after(this, fn, job->id.data(), data0, file0);
        if (rc < 0) {
            dprintfx(D_ALWAYS,
                     "(TESSEL) processRemoteJob: Cannot store job %s in JobQueue. No further processing will occur.\n",
                     job->id.data());
            dprintfToBuf(message, kMsg, 2, 185, "%1$s: 2512-373 Failure storing job %2$s in JobQueue.\n", "qvsubmit",
                         job->id.data());
            return -1;
        }
    }

    string text;
    dprintfToBuf(text, kMsg, 2, 180, "Job %1$s has been submitted to cluster \"%2$s\"\n", job->id.data(),
                 cluster.data());
    if (ci != nullptr) {
        if (distributed)
            dprintfx(D_FULLDEBUG, "SA: Job %s has been submitted to cluster \"%s\"\n", job->id.data(), cluster.data());
        else if (QvNetProcess::theQvNetProcess != nullptr)
            QvNetProcess::theQvNetProcess->sendSubmitReturnData(job, 0, 1, returnCmd, 0, text);
    } else {
        dprintfx(D_ALWAYS,
                 "(TESSEL) processRemoteJob: Could not send remote return data \"%s\" to local outbound schedd.\n",
                 text.data());
    }

    queueJobUpdateToNegotiator(new JobArrivedOutboundTransaction(job, sj, 0, 5));
    dprintfx(D_LOCKING, "%s: Attempting to get count_lock, value = %d\n", fn, count_lock.value());
    count_lock.p();
    steps_received += job->stepCount();
    count_lock.v();
    dprintfx(D_LOCKING, "%s: Releasing count_lock, value = %d\n", fn, count_lock.value());
    contextTimer.wakeup();
    return 0;
}
