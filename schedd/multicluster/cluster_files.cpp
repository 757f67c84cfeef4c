// The job's cluster input and output files: which paths move in which qvuserproxy mode, and
// the job's copy flags (0x2 input copies exist, 0x4 output copies exist; with 0x1 the job is
// rewritten in the job queue when either is set, so the flags survive a restart).
//
// Each entry of the job's lists is one cluster_input_file or cluster_output_file value: the
// submitting-side path, blanks, the executing-side path (a single path names both sides).
#include <cstring>

#include "qm_daemon.h"
#include "qm_job.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/job_queue.h"
#include "qvapi/mcluster_services.h"
#include "qvapi/records.h"
#include "user_proxy_process.h"

namespace {

const char* const kRefLabel = "QmJob cluster files";

// The two paths of one entry.
void entry_paths(const string& entry, string& submitting, string& executing)
{
    const char* p = entry.data();
    while (*p == ' ' || *p == '\t') ++p;
    const char* a = p;
    while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
    submitting = string(a, static_cast<int>(p - a));
    while (*p == ' ' || *p == '\t') ++p;
    const char* b = p;
    while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
    executing = p > b ? string(b, static_cast<int>(p - b)) : submitting;
}

// One side of every entry.
Vector<string> side_of(Vector<string>& entries, bool submittingSide)
{
    Vector<string> out;
    for (int i = 0; i < entries.size(); ++i) {
        string s, e;
        entry_paths(entries[i], s, e);
        out.insert(submittingSide ? s : e);
    }
    return out;
}

// The entries whose two paths differ, as source and target lists.
void differing_pairs(Vector<string>& entries, bool fromSubmitting, Vector<string>& sources, Vector<string>& targets)
{
    for (int i = 0; i < entries.size(); ++i) {
        string s, e;
        entry_paths(entries[i], s, e);
        if (s == e)
            continue;
        sources.insert(fromSubmitting ? s : e);
        targets.insert(fromSubmitting ? e : s);
    }
}

int update_job(QmJob* job)
{
    QmDaemon* d = QmDaemon::theQmDaemon;
    return d != nullptr && d->jobQueue != nullptr ? d->jobQueue->update(job) : -1;
}

// 0x2 before input copies are made: when the job is in the job queue the record is updated
// first, and a job that cannot be updated gets no copies.
int set_input_flag(QmJob* job, string& error)
{
    job->cluster_file_flags |= QM_CLUSTER_INPUT_COPIED;
    if ((job->cluster_file_flags & QM_CLUSTER_FLAG_REWRITE) == 0)
        return 0;
    if (update_job(job) < 0) {
        string text;
        dprintfToBuf(text, D_ALWAYS | D_NOHEADER, "Cannot update job %s in JobQueue.\n", job->id.data());
        error += text;
        job->cluster_file_flags &= ~static_cast<unsigned long long>(QM_CLUSTER_INPUT_COPIED);
        return -2;
    }
    return 0;
}

// 0x4 after output copies were made; a failed update is only logged.
void set_output_flag(QmJob* job)
{
    job->cluster_file_flags |= QM_CLUSTER_OUTPUT_COPIED;
    if ((job->cluster_file_flags & QM_CLUSTER_FLAG_REWRITE) != 0 && update_job(job) < 0)
        dprintfx(D_ALWAYS, "Cannot update job %s in JobQueue.\n", job->id.data());
}

UserProxyProcess* new_proxy(string& error, QmJob* job, const char* mode, int route, QvStream* stream)
{
    UserProxyProcess* p = new UserProxyProcess(error, job, string(mode), route, stream);
    p->get_ref(kRefLabel);
    return p;
}

}  // namespace

bool QmJob::onOriginCluster()
{
    return cluster_info == nullptr || isThisMyLocalCluster(cluster_info->submitting_cluster) != 0;
}

int QmJob::copyLocalClusterInputFiles(UserProxyProcess* proxy, string& error)
{
    if (cluster_input_files.size() == 0)
        return 0;
    dprintfx(D_TESSEL, "(TESSEL) %s: copies of input files exist for the local job.\n",
             "int QmJob::copyLocalClusterInputFiles(UserProxyProcess*, string&)");
    int rc = set_input_flag(this, error);
    if (rc != 0)
        return rc;
    Vector<string> sources, targets;
    differing_pairs(cluster_input_files, true, sources, targets);
    if (proxy != nullptr)
        return proxy->copyLocalFiles(sources, targets, 0);
    UserProxyProcess* p = new_proxy(error, this, "-rw", 0, nullptr);
    rc = p->copyLocalFiles(sources, targets, 1);
    p->rel_ref(kRefLabel);
    return rc;
}

int QmJob::copyLocalClusterOutputFiles(string& error)
{
    if (cluster_output_files.size() == 0)
        return 0;
    Vector<string> sources, targets;
    differing_pairs(cluster_output_files, false, sources, targets);
    UserProxyProcess* p = new_proxy(error, this, "-rw", 0, nullptr);
    int rc = p->copyLocalFiles(sources, targets, 1);
    p->rel_ref(kRefLabel);
    if (rc == 0)
        set_output_flag(this);
    return rc;
}

int QmJob::sendClusterInputFiles(QvStream& stream, string& error)
{
    if (cluster_input_files.size() == 0)
        return 0;
    Vector<string> files = side_of(cluster_input_files, onOriginCluster());
    UserProxyProcess* p = new_proxy(error, this, "-r", -1, &stream);
    int rc = p->sendFiles(files);
    p->rel_ref(kRefLabel);
    return rc;
}

int QmJob::receiveClusterInputFiles(UserProxyProcess* proxy, QvStream&, string& error)
{
    if (cluster_input_files.size() == 0 || proxy == nullptr)
        return 0;
    dprintfx(D_TESSEL, "(TESSEL) %s: copies of input files exist for the remote job.\n",
             "int QmJob::receiveClusterInputFiles(UserProxyProcess*, QvStream&, string&)");
    int rc = set_input_flag(this, error);
    if (rc != 0)
        return rc;
    Vector<string> files = side_of(cluster_input_files, false);
    return proxy->receiveFiles(files, 0);
}

int QmJob::sendClusterOutputFiles(QvStream& stream, string& error)
{
    if (cluster_output_files.size() == 0)
        return 0;
    Vector<string> files = side_of(cluster_output_files, false);
    UserProxyProcess* p = new_proxy(error, this, "-r", -1, &stream);
    int rc = p->sendFiles(files);
    p->rel_ref(kRefLabel);
    if (rc == 0)
        set_output_flag(this);
    return rc;
}

int QmJob::receiveClusterOutputFiles(QvStream& stream, string& error)
{
    if (cluster_output_files.size() == 0)
        return 0;
    Vector<string> files = side_of(cluster_output_files, true);
    UserProxyProcess* p = new_proxy(error, this, "-w", -1, &stream);
    int rc = p->receiveFiles(files, 1);
    p->rel_ref(kRefLabel);
    return rc;
}

int QmJob::deleteClusterFiles(string& error)
{
    bool input = (cluster_file_flags & QM_CLUSTER_INPUT_COPIED) != 0 && cluster_input_files.size() > 0;
    bool output = (cluster_file_flags & QM_CLUSTER_OUTPUT_COPIED) != 0 && cluster_output_files.size() > 0;
    if (!input && !output)
        return 0;
    // On the origin cluster an entry with equal paths is the user's own file.
    const bool origin = onOriginCluster();
    Vector<string> files;
    for (Vector<string>* list : {input ? &cluster_input_files : nullptr, output ? &cluster_output_files : nullptr}) {
        if (list == nullptr)
            continue;
        for (int i = 0; i < list->size(); ++i) {
            string s, e;
            entry_paths((*list)[i], s, e);
            if (origin && s == e)
                continue;
            files.insert(e);
        }
    }
    int rc = 0;
    if (files.size() > 0) {
        UserProxyProcess* p = new_proxy(error, this, "-d", 0, nullptr);
        rc = p->deleteFiles(files);
        p->rel_ref(kRefLabel);
    }
    cluster_file_flags &= ~static_cast<unsigned long long>(QM_CLUSTER_INPUT_COPIED | QM_CLUSTER_OUTPUT_COPIED);
    return rc;
}
