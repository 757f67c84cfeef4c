// Job arrival: GetJobid (30), JobArrived (34), the spooled files of a new job, user hold and
// not-run, and the report to the central manager (7).
#include "job_arrival.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "inbound_transactions.h"
#include "job_step.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/config_reader.h"
#include "qvapi/decryption.h"
#include "qvapi/file_desc.h"
#include "qvapi/job_queue.h"
#include "qvapi/mailers.h"
#include "qvapi/net_file.h"
#include "qvapi/records.h"
#include "remote_job_forward.h"
#include "remote_job_transactions.h"
#include "schedd_job.h"
#include "schedd_step.h"
#include "spool_names.h"
#include "step_proxy.h"
#include "upload_bounds.h"

namespace {

const char* const kArrival = "void QmDaemon::jobArrivedFromSubmit(QvStream&)";

// ---- default tree and spool services: the daemon's own ----

int default_insert_job(QmDaemon* d, Job* job, int flag)
{
    QmJob* qj = dynamic_cast<QmJob*>(job);
    if (d == nullptr || qj == nullptr)
        return 1;
    return d->insertJob(qj, flag);
}

ScheddStep* default_find_step(QmDaemon* d, const string& id, const char* label)
{
    return d != nullptr ? d->findStep(id, label) : nullptr;
}

ScheddJob* default_find_job(QmDaemon* d, const string& id)
{
    if (d == nullptr)
        return nullptr;
    string key = id;
    return d->findJob(key);
}

int default_delete_job(QmDaemon* d, Job* job)
{
    if (d == nullptr || job == nullptr)
        return 0;
    d->globalScheddTreeLock.p();
    d->doDeleteJob(job);
    d->globalScheddTreeLock.v();
    return 0;
}

// Ends a job that never ran: out of the job queue, then out of the trees.
void default_terminate_job(QmDaemon* d, Job* job, int)
{
    if (d == nullptr || job == nullptr)
        return;
    qm_purge_job_proxies(job);
    if (d->jobQueue != nullptr)
        d->jobQueue->terminate(job);
    default_delete_job(d, job);
}

void default_clear_spool(QmDaemon* d, Job* job, int flag)
{
    if (d != nullptr && job != nullptr)
        d->clearSpoolDirectory(job, flag);
}

// The job's first step, or null.
Step* first_step(Job* job)
{
    UiLink<Step>* cur = nullptr;
    return job != nullptr ? job->firstStep(cur) : nullptr;
}

void lock_step(ScheddStep* ss)
{
    ss->Lock(kArrival);
    dprintfx(D_RESERVATION, "AR: %s: step %s is locked.\n", kArrival, ss->id());
}

void unlock_step(ScheddStep*& ss, bool locked)
{
    if (ss == nullptr)
        return;
    if (locked) {
        ss->UnLock(kArrival);
        dprintfx(D_RESERVATION, "AR: %s: step %s is unlocked.\n", kArrival, ss->id());
    }
    ss->rel_stepRef(kArrival);
    ss = nullptr;
}

bool multicluster_configured()
{
    return !ConfigReader::process().stanzaNames("cluster").empty();
}

}  // namespace

QmArrivalServices& qm_arrival_services()
{
    static QmArrivalServices s = {&default_insert_job,  &default_find_step,     &default_find_job,
                                  &default_delete_job,  &default_terminate_job, &default_clear_spool};
    return s;
}

int qm_reply_int(QvStream& s, int value)
{
    s.encode();
    if (!xdr_int(s.xdr(), &value))
        return 0;
    return s.endofrecord(TRUE);
}

void qm_size_trace_before(const char* what)
{
    if (dprintf_flag_is_set(D_SPOOL))
        dprintfx(D_SPOOL, "(%s)Writing to job Q\n", what);
}

void qm_size_trace_after(QmDaemon* d, const char* op, const char* what, long long data0, long long file0)
{
    if (!dprintf_flag_is_set(D_SPOOL) || d->jobQueue == nullptr)
        return;
    long long data = d->jobQueue->dataSize();
    long long file = d->jobQueue->fileSize();
    dprintfx(D_SPOOL,
             "%s: %s updated in Job Queue -- Data size changed by +%lld(%lld), File size changed by +%lld(%lld)\n",
             op, what, data - data0, data, file - file0, file);
}

// ---- GetJobid (30) ----

int QmDaemon::createCluster()
{
    if (jobQueue == nullptr)
        return -1;
    qm_size_trace_before("Generate ClusterID");
    long long data0 = jobQueue->dataSize(), file0 = jobQueue->fileSize();
    // The number is taken under the tree lock; the wait for the disk is not, so that
    // concurrent arrivals share one sync and lookups go on meanwhile.
    unsigned long long ticket = 0;
    globalScheddTreeLock.p();
    int n = jobQueue->takeCluster(ticket);
    globalScheddTreeLock.v();
    if (n >= 0 && jobQueue->waitDurable(ticket) != 0)
        n = -1;
    qm_size_trace_after(this, "int QmDaemon::createCluster()", "Generate ClusterID", data0, file0);
    return n;
}

void qm_get_jobid_command(InboundTransAction* t)
{
    QmDaemon* d = QmDaemon::theQmDaemon;
    if (t == nullptr || t->stream == nullptr || d == nullptr)
        return;
    QvStream& s = *t->stream;
    bool drained = d->runState == 1 || d->runState == 2;
    string host;
    int number = -1;
    if (drained) {
        host = "Drained";
    } else {
        host = d->host_name;
        number = d->createCluster();
        if (number >= 0)
            qm_note_jobid_handed_out(number, qm_caller_uid());
    }
    s.encode();
    if (!s.route(host)) {
        dprintfx(D_ALWAYS, "GET_JOBID: Error routing schedd host %s for jobid %d.\n", host.data(), number);
        return;
    }
    if (!xdr_int(s.xdr(), &number) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "GET_JOBID: Error routing jobid %d.\n", number);
        return;
    }
    if (drained) {
        dprintfx(D_ALWAYS, "GET_JOBID: Schedd is drained. No jobid returned.\n");
        return;
    }
    dprintfx(D_SCHEDD, "GET_JOBID: Returned jobid %d.\n", number);
    dprintfx(D_PERF, "@@@ GetJobid jobid %d\n", number);
}

// ---- JobArrived (34) ----

void qm_job_arrived_command(InboundTransAction* t)
{
    dprintfx(D_PERF, "@@@ JobArrived\n");
    QmDaemon* d = QmDaemon::theQmDaemon;
    if (t == nullptr || t->stream == nullptr || d == nullptr)
        return;
    d->jobArrivedFromSubmit(*t->stream);
}

FileDesc* QmDaemon::initReceiveSubmitExecutable(int key, int index, string& tmpName, string& finalName)
{
    finalName = qm_executable_path(spool_dir, key, index);
    dprintfx(D_FULLDEBUG, "initReceiveSubmitExecutable: fname =%s job_number = %d\n", finalName.data(), key);
    // An unnamed file in the spool directory, given its name by a link once it is complete
    // (qm_publish_received): like a temporary name and a rename, nothing but a whole file ever
    // has the name, but the file is made without the directory's lock and the directory is
    // changed once instead of three times. tmpName stays empty for such a file.
    tmpName.clear();
    FileDesc* fd = FileDesc::open(spool_dir.data(), O_RDWR | O_TMPFILE, 0700);
    if (fd != nullptr || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
    // A file system without unnamed files.
    tmpName = finalName + ".tmp";
    return FileDesc::open(tmpName.data(), O_RDWR | O_CREAT | O_TRUNC, 0700);
}

namespace {

// Gives a received file its name: the unnamed file of fd a link, else tmp its rename. An
// existing file of that name is replaced, as a rename does.
int qm_publish_received(FileDesc* fd, const string& tmp, const string& fin)
{
    if (!tmp.empty())
        return rename(tmp.data(), fin.data());
    string self = string::format("/proc/self/fd/%d", fd->fd());
    for (int attempt = 0; attempt < 2; attempt++) {
        // Linking an open descriptor by itself needs CAP_DAC_READ_SEARCH; its /proc name
        // does not.
        if (linkat(fd->fd(), "", AT_FDCWD, fin.data(), AT_EMPTY_PATH) == 0 ||
            (errno != EEXIST &&
             linkat(AT_FDCWD, self.data(), AT_FDCWD, fin.data(), AT_SYMLINK_FOLLOW) == 0))
            return 0;
        if (errno != EEXIST || attempt > 0 || unlink(fin.data()) != 0)
            break;
    }
    return -1;
}

}  // namespace

bool QmDaemon::receiveSubmitExecutables(QvStream& s, Job* job)
{
    int count = job->executables.size();
    if (count < 1)
        return false;
    const QmUploadLimits limits = qm_upload_limits();
    std::vector<string> received;
    bool ok = true;
    string refusal;
    if (count > limits.maxCount)
        refusal = string::format("JOB_ARRIVED: Job %s sends %d executables; MAX_EXECUTABLES_PER_JOB is %d.\n",
                                 job->id.data(), count, limits.maxCount);
    // A refused upload is read to its end without being written, so that the submitter is
    // still listening when the reason comes.
    for (int i = 0; i < count && !refusal.empty() && s.descriptor() != nullptr; i++) {
        if (i > 0)
            s.skiprecord();
        if (qm_receive_bounded(s, nullptr, limits, spool_dir, nullptr, nullptr) < 0)
            break;
    }
    for (int i = 0; i < count && ok && refusal.empty(); i++) {
        string tmp, fin;
        FileDesc* fd = initReceiveSubmitExecutable(job->queue_key, i, tmp, fin);
        if (fd == nullptr) {
            int e = errno;
            dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Error creating temp file %s. errno = %d [%s]\n",
                     tmp.empty() ? fin.data() : tmp.data(), e, strerror(e));
            ok = false;
            break;
        }
        // The first file starts in the current record.
        if (i > 0)
            s.skiprecord();
        long long announced = -1;
        int werr = 0;
        long long n = qm_receive_bounded(s, fd, limits, spool_dir, &announced, &werr);
        if (n < 0) {
            if (n == UPLOAD_TOO_BIG)
                refusal = string::format(
                    "JOB_ARRIVED: Executable %d of job %s has %lld bytes; MAX_EXECUTABLE_SIZE is %lld.\n", i,
                    job->id.data(), announced, limits.maxSize);
            else if (n == UPLOAD_NO_SPACE)
                refusal = string::format(
                    "JOB_ARRIVED: Executable %d of job %s (%lld bytes) does not fit into the spool: it would leave "
                    "less than SPOOL_FREE_RESERVE free.\n",
                    i, job->id.data(), announced);
            else if (n == UPLOAD_FILE)
                refusal = string::format("JOB_ARRIVED: Executable %d of job %s cannot be written to the spool: %s.\n",
                                         i, job->id.data(), strerror(werr));
            dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Error receiving file %s. errno = %d\n",
                     tmp.empty() ? fin.data() : tmp.data(), n == UPLOAD_FILE ? werr : errno);
            fd->close();
            delete fd;
            if (!tmp.empty())
                unlink(tmp.data());
            ok = false;
            // The files after a refused one are read and thrown away.
            for (int j = i + 1; j < count && s.descriptor() != nullptr && n != UPLOAD_STREAM && !refusal.empty();
                 j++) {
                s.skiprecord();
                if (qm_receive_bounded(s, nullptr, limits, spool_dir, nullptr, nullptr) < 0)
                    break;
            }
            break;
        }
        int renamed, renameErrno;
        {
            // Naming the file waits on the spool directory's lock and the journal: other
            // arrivals go on meanwhile.
            Thread::ControlYield yield;
            renamed = qm_publish_received(fd, tmp, fin);
            renameErrno = errno;
        }
        if (renamed != 0) {
            dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Cannot rename %s to %s. errno = %d.\n",
                     tmp.empty() ? "the received file" : tmp.data(), fin.data(), renameErrno);
            fd->close();
            delete fd;
            if (!tmp.empty())
                unlink(tmp.data());
            ok = false;
            break;
        }
        dprintfx(D_SCHEDD, "RECEIVE_EXECUTABLES: Received file %s, %s bytes read.\n", fin.data(),
                 string::format("%lld", n).data());
        received.push_back(fin);
        fd->close();
        delete fd;
    }
    if (!refusal.empty()) {
        dprintfx(D_ALWAYS, "%s", refusal.data());
        ok = false;
    }
    if (!ok)
        for (const string& f : received)
            unlink(f.data());
    qm_set_upload_refusal(refusal);
    return ok;
}

FileDesc* QmDaemon::initReceiveSubmitUsersJCF(int key, string& name)
{
    name = qm_jcf_path(spool_dir, key);
    dprintfx(D_TESSEL, "(TESSEL) initReceiveSubmitUsersJCF: fname =%s job_number= %d\n", name.data(), key);
    return FileDesc::open(name.data(), O_RDWR | O_CREAT | O_TRUNC, 0700);
}

namespace {

// A job command file no larger than this that may be its job's first executable is compared
// with that executable before a file is made for it.
const long long kSharedJcfMax = 64 * 1024;

// The contents of a regular file of at most max bytes, or false.
bool read_small_file(const string& path, long long max, std::string& out)
{
    int fd = ::open(path.data(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= max;
    if (ok) {
        out.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (ok && got < out.size()) {
            ssize_t n = ::read(fd, &out[got], out.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            ok = n > 0;
            if (ok)
                got += static_cast<size_t>(n);
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace

int QmDaemon::receiveSubmitUsersJCF(QvStream& s, Job* job)
{
    // Most job command files are their job's script, sent again as its first executable
    // just before: such a file is received into memory and, when the executable's spool file
    // holds the same bytes, given that file's contents by a link. One file less to make per
    // job: the making of a file is most of an arrival's spool work.
    string exe = job->executables.size() > 0 ? qm_executable_path(spool_dir, job->queue_key, 0) : string();
    struct stat est;
    const bool mayShare = !exe.empty() && stat(exe.data(), &est) == 0 && S_ISREG(est.st_mode) &&
                          est.st_size <= kSharedJcfMax;
    string name;
    FileDesc* fd = nullptr;
    std::string small;
    long long n = qm_receive_bounded_into(
        s, [&]() { return fd = initReceiveSubmitUsersJCF(job->queue_key, name); }, mayShare ? &small : nullptr,
        mayShare ? static_cast<long long>(est.st_size) : -1, qm_upload_limits(), spool_dir, nullptr, nullptr);
    int rc = n >= 0 ? 1 : 0;
    if (rc == 1 && fd == nullptr) {
        // Kept in memory: linked when it is the executable's contents, else written.
        name = qm_jcf_path(spool_dir, job->queue_key);
        std::string same;
        bool linked = false;
        {
            Thread::ControlYield yield;
            linked = read_small_file(exe, kSharedJcfMax, same) && same == small &&
                     (link(exe.data(), name.data()) == 0 ||
                      (errno == EEXIST && unlink(name.data()) == 0 && link(exe.data(), name.data()) == 0));
        }
        if (!linked) {
            fd = initReceiveSubmitUsersJCF(job->queue_key, name);
            if (fd == nullptr || fd->write(small.data(), static_cast<int>(small.size()), -1) !=
                                     static_cast<int>(small.size()))
                rc = 0;
        }
    }
    if (rc == 0) {
        dprintfx(D_ALWAYS, "%s: Error receiving file %s. errno = %d\n",
                 "int QmDaemon::receiveSubmitUsersJCF(QvStream&, Job*)", name.data(), errno);
        if (!name.empty())
            unlink(name.data());
    }
    if (fd != nullptr) {
        fd->close();
        delete fd;
    }
    return rc;
}

FileDesc* QmDaemon::initReceiveExecutable(Step* step, string& tmpName, string& finalName)
{
    Job* job = step != nullptr ? step->job() : nullptr;
    if (job == nullptr)
        return nullptr;
    string ickpt = qm_executable_path(spool_dir, job->queue_key, step->number);
    struct stat st;
    if (stat(ickpt.data(), &st) == 0) {
        finalName = qm_checkpoint_path(spool_dir, job->queue_key, step->number);
    } else {
        finalName = ickpt;
    }
    tmpName = finalName + ".tmp";
    return FileDesc::open(tmpName.data(), O_RDWR | O_CREAT | O_TRUNC, 0700);
}

void QmDaemon::jobArrivedFromSubmit(QvStream& s)
{
    QmArrivalServices& svc = qm_arrival_services();
    const int code = static_cast<int>(s.route_flag & 0x00FFFFFF);

    // 1. The job.
    dprintfx(D_ALWAYS, "JOB_ARRIVED: Receiving job from request.\n");
    s.decode();
    Job* job = nullptr;
    int decoded = 0;
    {
        // The machine names a submitter writes into its job are not machines of this schedd.
        QvMachine::ClosedRegistry closed;
        decoded = Element::route_decode(s, job);
    }
    if (!decoded) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot receive job from submit process.\n");
        // What follows on the connection cannot be told apart from the rest of the job.
        qm_reply_int(s, 0);
        s.close_descriptor();
        return;
    }
    // 2.
    job->get_ref(kArrival);
    dprintfx(D_PERF, "@@@ JOB_ARRIVED from qvsubmit jobid %d sched %s\n", job->number, job->schedd_host.data());
    const bool remote = job->cluster_info != nullptr;
    const bool interactive = job->job_type == 1;
    const int h = remote ? 0 : 1;
    auto release = [&]() {
        if (job != nullptr)
            job->rel_ref(kArrival);
        job = nullptr;
    };
    auto end_job = [&](int hh) {
        svc.clearSpoolDirectory(this, job, 1);
        svc.terminateJob(this, job, hh);
    };

    // 3. The owner is the caller.
    if (deCryption(job) < 0) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s.%d failed security validation. Owner is %s\n",
                 job->schedd_host.data(), job->number,
                 job->credential() != nullptr ? job->credential()->user_name.data() : "");
        qm_reply_int(s, 0);
        release();
        return;
    }
    // A schedd of this cluster forwards only jobs that are to go to another cluster.
    if (code == 138 && !remote) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Forwarded job %s.%d carries no cluster information.\n",
                 job->schedd_host.data(), job->number);
        qm_reply_int(s, 0);
        release();
        return;
    }
    // A job with cluster information from a command of this cluster, or forwarded by another
    // schedd of it, goes on to its target cluster (remote_job_send.cpp).
    if (remote) {
        bool take = false;
        if (!multicluster_configured())
            dprintfx(D_ALWAYS,
                     "JOB_ARRIVED: Job %s.%d carries cluster information but this schedd has no multicluster "
                     "configuration.\n",
                     job->schedd_host.data(), job->number);
        else if (code == 138)
            take = qm_take_forwarded_job(job);
        else if (code != 34)
            dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s.%d carries cluster information on command %d.\n",
                     job->schedd_host.data(), job->number, code);
        else
            take = qm_take_remote_submission(job);
        if (!take) {
            qm_reply_int(s, 0);
            release();
            return;
        }
    }
    // The job number of a local job names its spool files: it must be one this schedd handed
    // out to the same uid, and no other job may use it. The ids, times, states and machines
    // are the schedd's; the group must be one of the owner's.
    if (!remote || code == 34) {
        ScheddJob* other = svc.findJob(this, host_name + string::format(".%d", job->number));
        if (other != nullptr)
            other->relRefTraced("QmDaemon::findJob");
        QmJobidUse use = other != nullptr ? JOBID_UNKNOWN : qm_take_jobid(job->number, qm_caller_uid());
        string why;
        if (use == JOBID_OTHER_UID) {
            dprintfx(D_ALWAYS,
                     "JOB_ARRIVED: Job %s.%d has a job number that this schedd handed out to another user. No "
                     "further processing will occur.\n",
                     job->schedd_host.data(), job->number);
        } else if (use != JOBID_TAKEN) {
            dprintfx(D_ALWAYS,
                     "JOB_ARRIVED: Job %s.%d does not have a job number that this schedd handed out. No further "
                     "processing will occur.\n",
                     job->schedd_host.data(), job->number);
        } else if (!qm_owner_may_use_group(*job->credential(), &why)) {
            dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s.%d refused: %s. No further processing will occur.\n",
                     job->schedd_host.data(), job->number, why.data());
            use = JOBID_UNKNOWN;
        }
        if (use != JOBID_TAKEN) {
            qm_reply_int(s, 0);
            release();
            return;
        }
        int dropped = qm_reset_schedd_fields(job, host_name, job->number);
        if (dropped > 0)
            dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s: %d machine entries set by the submitter were dropped.\n",
                     job->id.data(), dropped);
    }

    // 4. The trees.
    if (svc.insertJob(this, job, 0) != 0) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: InsertJob failed for Job %s.%d. No further processing will occur.\n",
                 job->schedd_host.data(), job->number);
        qm_reply_int(s, 0);
        release();
        return;
    }

    // 5. The job queue (local), or the key of a remote job.
    if (!remote) {
        qm_size_trace_before(job->id.data());
        long long data0 = jobQueue != nullptr ? jobQueue->dataSize() : 0;
        long long file0 = jobQueue != nullptr ? jobQueue->fileSize() : 0;
        // The submitting credential is in the first store already: the update that follows
        // it below then finds the record as it is and writes nothing, unless the job changed
        // in between.
        if (job->credential() != nullptr)
            job->submittingCredential(*job->credential());
        // From here on the job is in the job queue: changes of its copy flags are rewritten.
        if (QmJob* qj = dynamic_cast<QmJob*>(job))
            qj->cluster_file_flags |= QM_CLUSTER_FLAG_REWRITE;
        int rc = jobQueue != nullptr ? jobQueue->store(job, 1) : -1;
        qm_size_trace_after(this, kArrival, job->id.data(), data0, file0);
        if (rc < 0) {
            dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot store job %s in JobQueue. No further processing will occur.\n",
                     job->id.data());
            qm_reply_int(s, 0);
            svc.deleteJob(this, job);
            release();
            return;
        }
    } else {
        dprintfx(D_SCHEDD | D_TESSEL, "(TESSEL)JOB_ARRIVED: Processing remote job %s.\n", job->id.data());
        if (job->schedd_host != host_name) {
            job->queue_key = createCluster();
            dprintfx(D_TESSEL,
                     "(TESSEL)JOB_ARRIVED: Getting new job queue key %d for job to use for executable file names.\n",
                     job->queue_key);
        }
    }

    // 6. First acknowledgement.
    if (!qm_reply_int(s, 1)) {
        svc.terminateJob(this, job, h);
        release();
        return;
    }

    // 7. The files.
    if (!interactive) {
        s.decode();
        s.skiprecord();
        if (!receiveSubmitExecutables(s, job)) {
            dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot receive executables from request.\n");
            string refusal = qm_take_upload_refusal();
            end_job(h);
            release();
            if (!refusal.empty())
                qm_refuse_upload(s, refusal);
            else
                qm_reply_int(s, 0);
            return;
        }
        if (s.peer_version() >= 100) {
            s.skiprecord();
            int flag = 0;
            if (!xdr_int(s.xdr(), &flag)) {
                dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot receive JCF flag from request.\n");
                end_job(h);
                release();
                qm_reply_int(s, 0);
                return;
            }
            if (flag != 0) {
                dprintfx(D_TESSEL, "(TESSEL)JOB_ARRIVED: Receiving users JCF.\n");
                s.skiprecord();
                if (!receiveSubmitUsersJCF(s, job)) {
                    dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot receive users JCF from request.\n");
                    end_job(h);
                    release();
                    qm_reply_int(s, 0);
                    return;
                }
            }
        }
    } else {
        int now = static_cast<int>(time(nullptr));
        UiLink<Step>* cur = nullptr;
        for (Step* st = job->firstStep(cur); st != nullptr; st = job->nextStep(cur))
            st->start_time = now;
    }

    // 8-10. The first step, the input copies and the second acknowledgement.
    ScheddStep* ss = nullptr;
    bool locked = false;
    if (!remote) {
        Step* first = first_step(job);
        ss = first != nullptr ? svc.findStep(this, first->id(), kArrival) : nullptr;
        if (ss == nullptr) {
            dprintfx(D_ALWAYS, "%s: Unable to find job step %s on Schedd BTree for recently added job %s.\n", kArrival,
                     first != nullptr ? first->id().data() : "", job->id.data());
            end_job(1);
            release();
            qm_reply_int(s, 0);
            return;
        }
        lock_step(ss);
        locked = true;
        string error;
        QmJob* qj = dynamic_cast<QmJob*>(job);
        if (qj != nullptr && qj->copyLocalClusterInputFiles(nullptr, error) != 0) {
            dprintfx(D_ALWAYS, "(TESSEL)%s: %s", kArrival, error.data());
            unlock_step(ss, locked);
            s.encode();
            int two = 2;
            if (xdr_int(s.xdr(), &two)) {
                dprintfx(D_TESSEL, "(TESSEL)%s: Routing error message to request.\n", kArrival);
                int rc = s.route(error);
                if (rc < 1)
                    dprintfx(D_ALWAYS, "(TESSEL)JOB_ARRIVED: Cannot route copyfile error message to request.\n");
                if (rc != 0)
                    s.endofrecord(TRUE);
            }
            end_job(1);
            release();
            return;
        }
    }
    if (!qm_reply_int(s, 1)) {
        unlock_step(ss, locked);
        end_job(h);
        release();
        return;
    }

    // 11. The credentials (not for a job forwarded from another cluster). The step lock is
    // not held across job queue writes: encoding the job takes each step's lock for reading.
    if (code == 34) {
        Credential* cred = job->credential();
        qm_take_over_identities(s, cred);
        int rc = cred != nullptr ? cred->receiveExportedCreds() : 0;
        if (rc > 0 && !remote) {
            if (locked)
                ss->UnLock(kArrival);
            int u = jobQueue != nullptr ? jobQueue->update(job) : -1;
            if (locked)
                ss->Lock(kArrival);
            if (u < 0) {
                unlock_step(ss, locked);
                dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot update job %s in JobQueue. No further processing will occur.\n",
                         job->id.data());
                end_job(1);
                release();
                return;
            }
            dprintfx(D_SPOOL, "(%s)Spooled exported credentials\n", job->id.data());
        } else if (rc < 0) {
            if (interactive) {
                unlock_step(ss, locked);
                string text = string::format(
                    "Error occured obtaining delegated DCE credentials for job %s[%s]. Job is not run.", job->id.data(),
                    job->name().data());
                dontRun(job, text);
                release();
                return;
            }
            if (!remote) {
                if (locked)
                    ss->UnLock(kArrival);
                putJobOnUserHold(job);
                if (locked)
                    ss->Lock(kArrival);
            } else {
                unlock_step(ss, locked);
                string text = string::format("Unable to forward credentials for Job %s.\n", job->id.data());
                dprintfx(D_ALWAYS, "%s", text.data());
                end_job(0);
                release();
                return;
            }
        }
    }

    // 12. The job's credential becomes its submitting credential.
    if (job->credential() != nullptr) {
        job->submittingCredential(*job->credential());
        dprintfx(D_SPOOL, "(%s)Spooling credentials\n", job->id.data());
        if (!remote && jobQueue != nullptr) {
            if (locked)
                ss->UnLock(kArrival);
            jobQueue->update(job);
            if (locked)
                ss->Lock(kArrival);
        }
        dprintfx(D_SPOOL, "(%s)Spooled credentials\n", job->id.data());
    }

    // 13-17. Report the job.
    ScheddJob* sj = svc.findJob(this, job->id);
    if (sj == nullptr) {
        string text = string::format(
            "Unable to find recently arrived job %s[%s] in job tree. No further processing will occur.\n",
            job->id.data(), job->name().data());
        unlock_step(ss, locked);
        dprintfx(D_ALWAYS, "%s", text.data());
        if (interactive) {
            dontRun(job, text);
        } else {
            svc.clearSpoolDirectory(this, job, 1);
            svc.terminateJob(this, job, h);
        }
        release();
        return;
    }
    if (!remote) {
        JobArrivedOutboundTransaction* t = new JobArrivedOutboundTransaction(sj->job, sj, 0, 5);
        Step* first = first_step(job);
        if (first != nullptr && first->requested_reservation_id == "MAKERES")
            queueNegotiator(t);
        else
            queueJobUpdateToNegotiator(t);
        const char* label = "QmDaemon::jobArrivedFromSubmit";
        dprintfx(D_LOCKING, "%s: Attempting to get count_lock, value = %d\n", label, count_lock.value());
        count_lock.p();
        dprintfx(D_LOCKING, "%s: Got count_lock, value = %d\n", label, count_lock.value());
        steps_received += job->stepCount();
        dprintfx(D_LOCKING, "%s: Releasing count_lock, value = %d\n", label, count_lock.value());
        count_lock.v();
    } else {
        string origin("qvsubmit");
        // A job for several clusters waits here for the metric exit's choice.
        string why;
        if (job->cluster_info->metric_request != 0) {
            if (processClusterMetric(sj, why) != 0) {
                sendSubmitReturnData(job, 1, 1, -1, -1, why);
                svc.clearSpoolDirectory(this, job, 1);
                svc.deleteJob(this, job);
            }
        } else if (sendRemoteJob(job->cluster_info, sj, origin) != 0) {
            svc.clearSpoolDirectory(this, job, 1);
            svc.deleteJob(this, job);
        }
    }
    // 18.
    sj->relRefTraced(kArrival);
    unlock_step(ss, locked);
    release();
}

// ---- JobArrived (7) to the central manager ----

JobArrivedOutboundTransaction::JobArrivedOutboundTransaction(Job* j, ScheddJob* sj, int a, int m)
    : OutboundTransAction(7, 1), job(j), scheddJob(sj), attempts(a), maxAttempts(m)
{
    sender_kind = 2;
    receiver_kind = 3;
    if (scheddJob != nullptr) {
        int n = scheddJob->get_ref("JobArrivedOutboundTransaction");
        if (job != nullptr && !job->schedd_host.empty())
            dprintfx(D_LOCKING, "%s: Job %s, jobRef count incremented to %d.\n",
                     "JobArrivedOutboundTransaction::JobArrivedOutboundTransaction(Job*, ScheddJob*, int, int)",
                     job->id.data(), n);
    }
}

JobArrivedOutboundTransaction::~JobArrivedOutboundTransaction()
{
    if (scheddJob == nullptr)
        return;
    const char* fn = "virtual JobArrivedOutboundTransaction::~JobArrivedOutboundTransaction()";
    string id = job != nullptr ? job->id : string();
    int n = scheddJob->rel_ref("JobArrivedOutboundTransaction");
    if (n == 0)
        dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", fn, id.data(), n);
    else
        dprintfx(D_LOCKING, "%s: Job %s, jobRef count decremented to %d.\n", fn, id.data(), n);
    scheddJob = nullptr;
}

void JobArrivedOutboundTransaction::do_command()
{
    if (stream == nullptr || job == nullptr) {
        status = 0;
        return;
    }
    QvStream& s = *stream;
    dprintfx(D_SCHEDD | D_PERF, "JOB_NEW: Job %s queued to CM.\n", job->id.data());
    s.encode();
    s.setRouteFlag(routeFlag());
    Element* e = job;
    status = s.route(e);
    if (!status) {
        dprintfx(D_ALWAYS, "JOB_NEW: Error sending job %s to CM.\n", job->id.data());
        return;
    }
    status = QmDaemon::sendEndingInteger(s);
    if (!status) {
        dprintfx(D_ALWAYS, "JOB_NEW: Error sending ending integer for job %s to CM.\n", job->id.data());
        return;
    }
    int ack = -1;
    s.decode();
    status = xdr_int(s.xdr(), &ack);
    if (status)
        status = s.skiprecord();
    if (!status) {
        dprintfx(D_ALWAYS, "JOB_NEW: Cannot receive acknowledgement for job %s from central manager. Will retry.\n",
                 job->id.data());
        return;
    }
    // A scale-across job being distributed would have its spool cleared here; this build has
    // no scale-across dispatch.
}

_reinit_rc JobArrivedOutboundTransaction::reInit(int)
{
    attempts++;
    if (attempts <= maxAttempts)
        return REINIT_RETRY;
    const char* op = "virtual _reinit_rc JobArrivedOutboundTransaction::reInit(int)";
    dprintfx(D_ALWAYS, "JOB_NEW(%s): Job %s tried to send to central manager %d times. Giving up.\n", op,
             job != nullptr ? job->id.data() : "", attempts);
    dprintfx(D_ALWAYS, "JOB_NEW(%s): Queuing ResetCMOutboundTransaction to central manager.\n", op);
    if (QmDaemon::theQmDaemon != nullptr)
        QmDaemon::theQmDaemon->resetCM();
    return REINIT_GIVE_UP;
}

// ---- the inbound classes ----

void GetJobidInboundTransaction::do_command()
{
    qm_record_served(this, "GetJobidInboundTransaction");
    qm_get_jobid_command(this);
}

void JobArrivedInboundTransaction::do_command()
{
    qm_record_served(this, "JobArrivedInboundTransaction");
    qm_job_arrived_command(this);
}

// ---- mail to a job's owner ----

// QmDaemon::sendRemoteMail is in schedd/multicluster/cluster_mail.cpp.
