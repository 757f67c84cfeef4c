// The schedd's spool: spool failure and recovery, the administrators' mails, the local
// drain and resume commands, the per-job files and their clean-up, and the compaction of
// the spool databases.
#include "spool.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <vector>

#include "job_step.h"
#include "machine_queue.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/config_reader.h"
#include "qvapi/job_queue.h"
#include "qvapi/mailers.h"
#include "qvapi/thread.h"
#include "schedd_job.h"
#include "schedd_step.h"
#include "step_proxy.h"

namespace {

// ---- the local queue of this schedd ----

std::mutex g_local_mu;
LocalMachineQueue* g_local_queue = nullptr;   // lives until the process ends

// Creates the queue on the first call, under the mutex, so that two threads calling at once get
// the same object. The pointer may be used after the lock is dropped because it is never reset or
// deleted.
LocalMachineQueue* local_queue()
{
    std::lock_guard<std::mutex> lock(g_local_mu);
    if (g_local_queue == nullptr)
        g_local_queue = new LocalMachineQueue();
    return g_local_queue;
}

// The job queue keys the clean-up keeps besides those of spoolJobList.
std::mutex g_kept_mu;
// Replaced as a whole by qm_set_kept_job_keys and copied by the clean-up, both under g_kept_mu.
std::set<int> g_kept_keys;

// The administrators of the cluster configuration, each followed by one blank.
string admin_recipients()
{
    string list = ConfigReader::process().get("QUORV_ADMIN", "");
    string out;
    const char* p = list.data();
    std::string word;
    for (;; p++) {
        char c = *p;
        // The end of the text counts as a separator too, so the last word is stored before the
        // loop ends. Separators in a row add nothing, because word is empty by then: "ann, bob"
        // gives "ann bob ".
        if (c == '\0' || c == ' ' || c == '\t' || c == ',') {
            if (!word.empty()) {
                out += word.c_str();
                out += " ";
                word.clear();
            }
            if (c == '\0')
                break;
        } else {
            word += c;
        }
    }
    return out;
}

// Any failure of stat reads as "not there", including a symbolic link whose target is missing.
bool path_exists(const string& p)
{
    struct stat st;
    return stat(p.data(), &st) == 0;
}

// The job queue key a spool file name stands for: the first "."-separated token with the
// letters 'j', 'o' and 'b' taken off (job000042.ickpt.0 gives 42).
int key_of_file(const char* base)
{
    std::string tok(base);
    size_t dot = tok.find('.');
    if (dot != std::string::npos)
        tok.erase(dot);
    // "job" is a set of letters here, not a prefix: every leading j, o or b is skipped. A token
    // made only of these letters has no number and gives key 0.
    size_t first = tok.find_first_not_of("job");
    if (first == std::string::npos)
        return 0;
    std::string rest = tok.substr(first);
    size_t end = rest.find_first_of("job");
    if (end != std::string::npos)
        rest.erase(end);
    // atoi reads decimal despite the leading zeros, so "000042" is 42. Text that does not start
    // with a number gives 0.
    return atoi(rest.c_str());
}

// A failure opens an episode unless one is open (its last failure or recovery less than
// kSpoolEpisodeQuiet seconds ago). True when this failure opened one: then the
// administrators are mailed. Under spoolErrorLock.
bool failure_opens_episode(QmDaemon* d)
{
    long now = static_cast<long>(time(nullptr));
    // The quiet time runs from the last event, not from the start of the episode. With a failure
    // at 0 s, a recovery at 3000 s and a failure at 6000 s, only 3000 s have passed since the last
    // event, so no new episode opens. A gap of exactly 3600 s does open one.
    bool opens = !d->spoolEpisodeOpen || now - d->spoolEpisodeLastEvent >= kSpoolEpisodeQuiet;
    if (opens) {
        d->spoolEpisodeOpen = true;
        d->spoolRecoveryMailed = false;
    }
    d->spoolEpisodeLastEvent = now;
    return opens;
}

// True on the first recovery of the open episode. Under spoolErrorLock.
bool recovery_mail_due(QmDaemon* d)
{
    // The time is stored before the test, so a recovery that is not mailed also prolongs the
    // episode.
    d->spoolEpisodeLastEvent = static_cast<long>(time(nullptr));
    if (!d->spoolEpisodeOpen || d->spoolRecoveryMailed)
        return false;
    d->spoolRecoveryMailed = true;
    return true;
}

}  // namespace

string qm_host_name()
{
    QmDaemon* d = QmDaemon::theQmDaemon;
    if (d != nullptr && !d->host_name.empty())
        return d->host_name;
    // The zeroed buffer and the length of one less keep the name terminated even when the system
    // cuts a long one.
    char buf[256] = {0};
    if (gethostname(buf, sizeof buf - 1) != 0)
        return string("");
    return string(buf);
}

const char* qm_program_name()
{
    const char* p = dprintf_command();
    return p != nullptr && *p ? p : "Quorv_schedd";
}

// ---- spool failure ----

void qm_set_spool_error(QmDaemon* d, const char* function, const char* path)
{
    if (function == nullptr)
        function = "";
    if (path == nullptr)
        path = "";
    dprintfx(D_ALWAYS,
             "DrainSchedd: spool access function %s failed, the spool filesytem %s is not "
             "available now.\n",
             function, path);
    if (d == nullptr)
        return;
    // In these two states nothing is recorded: spoolFailure stays as it is, no mail goes out and
    // no second drain is queued.
    if (d->runState == 1 || d->runState == 2) {
        dprintfx(D_FULLDEBUG, "DrainSchedd: This Quorv_schedd has been drained already.\n");
        return;
    }
    const char* label = "static void QmDaemon::setSpoolError(QmDaemon*, const char*, const char*)";
    qv_write_lock(d->spoolErrorLock, label, "spoolErrorLock");
    // Read and set under one hold of the lock, so when several queues fail at the same time just
    // one caller sees first as true and goes on to the mail and the drain.
    bool first = !d->spoolFailure;
    bool mail = false;
    if (first) {
        d->spoolFailure = true;
        d->spoolErrorFileSystem = path;
        // Asked only for a first failure. Repeated failures while spoolFailure is set therefore do
        // not move the time of the last event.
        mail = failure_opens_episode(d);
    }
    // Released before the mail and the drain, so that other threads reporting a failure do not
    // wait for the mailer.
    qv_release_lock(d->spoolErrorLock, label, "spoolErrorLock");
    if (!first) {
        dprintfx(D_FULLDEBUG, "DrainSchedd: This Quorv_schedd is being drained now.\n");
        return;
    }
    if (mail)
        qm_send_spool_failure_mail(path, function);
    else
        dprintfx(D_ALWAYS,
                 "DrainSchedd: The spool failed again within %d seconds; the administrators were mailed about "
                 "this failure already.\n",
                 static_cast<int>(kSpoolEpisodeQuiet));
    // Queued even when the mail was held back: the episode limits the mails, not the drain. The
    // local queue takes over the object.
    qm_queue_local_command(new DrainLocalScheddCommand());
    dprintfx(D_ALWAYS, "DrainSchedd: This Quorv_schedd will be drained now.\n");
}

void qm_send_spool_failure_mail(const char* path, const char* function)
{
    if (path == nullptr)
        path = "";
    if (function == nullptr)
        function = "";
    string to = admin_recipients();
    dprintfx(D_ALWAYS, "%s: Send Quorvane Problem email to Quorvane admin.\n",
             "static void QmDaemon::sendSpoolFailureMail(const char*, const char*)");
    string subject = dprintf_catgets(20, 32, "Quorvane Problem\n");
    LocalMailer mailer;
    mailer.initialize(to, string(""), subject);
    string machine = qm_host_name();

    std::string copy(path);
    // Splits at the last slash: "/spool/job_queue" gives the file "job_queue" and the directory
    // "/spool". A path without a slash loses only this detailed line; the mail is still sent with
    // the general one below.
    size_t slash = copy.rfind('/');
    if (slash != std::string::npos) {
        std::string file = copy.substr(slash + 1);
        std::string dir = copy.substr(0, slash);
        string line;
        dprintfToBuf(line, D_ALWAYS | D_NLS, 29, 54,
                     "%1$s: 2539-780 An error occurred in the function %2$s on %3$s while "
                     "attempting to read or update the file %4$s in the spool directory %5$s.\n",
                     qm_program_name(), function, machine.data(), file.c_str(), dir.c_str());
        // The finished text goes in as an argument of "%s", so a percent sign in the path is not
        // taken for a format.
        mailer.append_line("%s", line.data());
        dprintfx(D_ALWAYS, "%s\n", line.data());
    } else {
        dprintfx(D_ALWAYS, "DrainSchedd: JobQueue path %s is invalid, Ignored.\n", path);
    }
    string line;
    dprintfToBuf(line, D_ALWAYS | D_NLS, 20, 50,
                 "Cannot access the Quorvane spool file system, %1$s, on machine %2$s. The "
                 "Quorv_schedd daemon will be drained on the machine.\n\n",
                 path, machine.data());
    mailer.append_line("%s", line.data());
    dprintfx(D_ALWAYS, "%s\n", line.data());
    mailer.send();
}

void qm_send_spool_recovery_mail(const char* path)
{
    if (path == nullptr)
        path = "";
    string to = admin_recipients();
    dprintfx(D_ALWAYS, "%s: Send Quorvane Recovery email to Quorvane admin.\n",
             "static void QmDaemon::sendSpoolRecoveryMail(const char*)");
    string subject = dprintf_catgets(20, 49, "Quorvane Recovery\n");
    LocalMailer mailer;
    mailer.initialize(to, string(""), subject);
    string line;
    dprintfToBuf(line, D_ALWAYS | D_NLS, 20, 51,
                 "The Quorvane spool file system, %1$s, on machine %2$s can be accessed again. "
                 "This Quorv_schedd daemon will be resumed.\n\n",
                 path, qm_host_name().data());
    mailer.append_line("%s", line.data());
    dprintfx(D_ALWAYS, "%s\n", line.data());
    mailer.send();
}

void qm_check_spool(QmDaemon* d)
{
    if (d == nullptr)
        return;
    dprintfx(D_FULLDEBUG, "%s: check spool for QmDaemon %p.\n",
             "static void QmDaemon::checkSpool(QmDaemon*)", static_cast<void*>(d));
    if (!d->spoolFailure) {
        dprintfx(D_FULLDEBUG,
                 "CheckSpool: this schedd doesn't hit spool failure problem, Ignored.\n");
        return;
    }
    dprintfx(D_FULLDEBUG,
             "CheckSpool: The schedd hit spool failure issue, check if spool can be recovered.\n");
    JobQueue* queues[3] = {d->jobQueue, d->reservationQueue, d->fairShareQueue};
    // One queue with a nonzero low byte in its error value is enough to put off the recovery. A
    // queue that was never made is null and does not hold it up.
    for (JobQueue* q : queues) {
        if (q != nullptr && (q->error() & 0xff) != 0)
            return;   // still failing: the next interval tries again
    }
    dprintfx(D_ALWAYS, "ResumeSchedd: the spool file system has been recovered now.\n");
    const char* label = "static void QmDaemon::checkSpool(QmDaemon*)";
    qv_write_lock(d->spoolErrorLock, label, "spoolErrorLock");
    // Copied under the lock because the member is emptied below, while the mail needs the path
    // after the lock is released.
    string path = d->spoolErrorFileSystem;
    bool mail = recovery_mail_due(d);
    qv_release_lock(d->spoolErrorLock, label, "spoolErrorLock");
    if (mail)
        qm_send_spool_recovery_mail(path.data());
    else
        dprintfx(D_ALWAYS, "ResumeSchedd: the administrators were mailed about this recovery already.\n");
    qv_write_lock(d->spoolErrorLock, label, "spoolErrorLock");
    // Path and flag are cleared under one hold of the lock. From here on the next failure counts
    // as a first one again and can queue a new drain.
    d->spoolErrorFileSystem = "";
    d->spoolFailure = false;
    qv_release_lock(d->spoolErrorLock, label, "spoolErrorLock");
    if ((d->runState == 1 || d->runState == 2) && !d->scheddDrainedBeforeSpoolError)
        qm_queue_local_command(new ResumeLocalScheddCommand());
}

int qm_queue_open_failure_status(const string& path)
{
    // The code is taken from the shared JobQueue::err, so call this straight after the failed
    // open, before another queue operation can set it.
    int code = JobQueue::err.code();
    if (code == EUCLEAN)   // the queue's files are there but damaged, or its records are gone
        return 28;
    // These codes are decided before the files are looked at, so a filled queue file that may not
    // be opened gives 1, not 28.
    if (code == EACCES || code == EPERM || code == EROFS || code == ENOENT || code == ENOTDIR)
        return 1;
    // For other codes the files decide: one regular, non-empty .dir or .pag file means that a
    // queue existed and gives 28. If both are missing or empty, the result is 1.
    for (const char* ext : {".dir", ".pag"}) {
        struct stat st;
        std::string f = std::string(path.data()) + ext;
        if (stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
            return 28;
    }
    return 1;
}

// ---- the local queue ----

int qm_queue_local_command(OutboundTransAction* t)
{
    if (t == nullptr)
        return 0;
    QmDaemon* d = QmDaemon::theQmDaemon;
    return local_queue()->enQueue(t, d != nullptr ? d->local_machine : nullptr);
}

int qm_local_queue_wait_idle(int timeout_ms)
{
    return local_queue()->waitIdle(timeout_ms);
}

// ---- per-job files ----

int (*qm_step_recurring_marker)(Step* step) = nullptr;

void qm_clear_spool_directory(QmDaemon* d, Job* job, int force)
{
    if (d == nullptr || job == nullptr)
        return;
    const char* label = "void QmDaemon::clearSpoolDirectory(Job*, int)";
    UiLink<Step>* cur = nullptr;
    // A job without steps gives null here and counts as not recurring, so its job command file is
    // still removed below.
    Step* first = job->firstStep(cur);
    // A job of a recurring reservation keeps its executables for the next occurrence.
    bool recurring = first != nullptr && qm_step_recurring_marker != nullptr &&
                     qm_step_recurring_marker(first) == 1;
    bool full = force != 0 || !recurring;
    int key = job->queue_key;
    int i = 0;
    // Calling firstStep again restarts the walk. i advances in the loop header, so it also counts
    // steps skipped by continue and stays the position used in the file names: if step 1 is not
    // found, step 2 still addresses ".ickpt.2".
    for (Step* s = job->firstStep(cur); s != nullptr; s = job->nextStep(cur), i++) {
        // A step that is found is held under this label until rel_stepRef at the end of the pass;
        // any new early exit from the loop body must release it too.
        ScheddStep* ss = d->findStep(s->step_id, label);
        if (ss == nullptr)
            continue;
        QmStep* qs = ss->step;
        string ckpt = qm_checkpoint_path(d->spool_dir, key, i);
        // The executable is removed only under the step's lock. Without a QmStep there is no lock
        // to take, so just the checkpoint goes, as for a recurring job that is not forced.
        if (full && qs != nullptr) {
            // The step's own lock: a transfer of another job's executable does not hold
            // up this clean-up.
            Semaphore& lock = qs->executable_lock;
            dprintfx(D_LOCKING, "%s: Attempting to get executable lock, value = %d\n", label,
                     lock.value());
            // Waits for whoever holds this step's executable, and stays held over both checks and
            // removals until v() below.
            lock.p();
            dprintfx(D_LOCKING, "%s: Got executable lock, value = %d\n", label, lock.value());
            if (path_exists(ckpt)) {
                dprintfx(D_ALWAYS, "CLEAR_SPOOL: Step %s.%d removing checkpoint file %s.\n",
                         job->id.data(), i, ckpt.data());
                remove(ckpt.data());
            }
            string exe = qm_executable_path(d->spool_dir, key, i);
            if (path_exists(exe)) {
                dprintfx(D_FULLDEBUG, "CLEAR_SPOOL: Step %s.%d removing executable %s.\n",
                         job->id.data(), i, exe.data());
                remove(exe.data());
            }
            dprintfx(D_LOCKING, "%s: Releasing executable lock, value = %d\n", label,
                     lock.value());
            lock.v();
        } else if (path_exists(ckpt)) {
            dprintfx(D_ALWAYS, "CLEAR_SPOOL: Step %s.%d removing checkpoint file %s.\n",
                     job->id.data(), i, ckpt.data());
            remove(ckpt.data());
        }
        ss->rel_stepRef(label);
    }
    if (!full)
        return;
    string jcf = qm_jcf_path(d->spool_dir, key);
    if (path_exists(jcf)) {
        dprintfx(D_FULLDEBUG, "CLEAR_SPOOL: Job %s removing user's JCF %s.\n", job->id.data(),
                 jcf.data());
        remove(jcf.data());
    }
    if (QmJob* qj = dynamic_cast<QmJob*>(job)) {
        string error;
        qj->deleteClusterFiles(error);
    }
}

void qm_set_kept_job_keys(const std::vector<int>& keys)
{
    std::lock_guard<std::mutex> lock(g_kept_mu);
    // The new keys replace the old set. Call this before the clean-up, which works on a copy taken
    // when it runs.
    g_kept_keys.clear();
    g_kept_keys.insert(keys.begin(), keys.end());
}

// Fill spoolJobList and the kept keys before calling this: a job file whose key is in neither is
// deleted.
int qm_remove_job_files_from_spool(QmDaemon* d)
{
    if (d == nullptr)
        return -1;
    const char* label = "int QmDaemon::removeJobFilesFromSpool()";
    std::string pattern = std::string(d->spool_dir.data()) + "/" + "job*";
    glob_t g;
    memset(&g, 0, sizeof g);
    // Unsorted: the order does not matter, and sorting 100,000 names costs more than the walk.
    int rc = glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g);
    // GLOB_NOMATCH just means that there are no job files. The count is then 0, the loop below
    // does nothing and the result is 0.
    if (rc != 0 && rc != GLOB_NOMATCH) {
        dprintfx(D_ALWAYS, "%s: glob system call failed. glob_rc=%d\n", label, rc);
        globfree(&g);
        return -1;
    }
    if (g.gl_pathc == 0)
        dprintfx(D_FULLDEBUG | D_TESSEL, "%s: No job files were found in the %s directory.\n",
                 label, d->spool_dir.data());
    // The keys of the jobs of spoolJobList and those kept after a failed read, collected
    // once and sorted: the files are looked up in them, not by walking the list for each
    // file (two files per job).
    std::vector<int> kept;
    {
        std::lock_guard<std::mutex> lock(g_kept_mu);
        // Copied so that the lock is not held while files are being removed.
        kept.assign(g_kept_keys.begin(), g_kept_keys.end());
    }
    {
        // A negative count is taken as 0, since the cast to size_t would turn it into a huge
        // reservation.
        kept.reserve(kept.size() + static_cast<size_t>(d->spoolJobList.count > 0 ? d->spoolJobList.count : 0));
        UiList<Job>::cursor_t cur = nullptr;
        for (Job* j = d->spoolJobList.next(cur); j != nullptr; j = d->spoolJobList.next(cur))
            kept.push_back(j->queue_key);
    }
    // binary_search below needs sorted keys. A key present in both sources appears twice, which
    // does not matter.
    std::sort(kept.begin(), kept.end());
    for (size_t n = 0; n < g.gl_pathc; n++) {
        const char* full = g.gl_pathv[n];
        const char* slash = strrchr(full, '/');
        const char* base = slash != nullptr ? slash + 1 : full;
        // The job queue's own files: records, directory, journal (and a snapshot of it
        // being written), damaged copies.
        if (strncmp(base, "job_queue.", 10) == 0)
            continue;
        dprintfx(D_FULLDEBUG, "%s: Processing file %s \n", label, base);
        // All files of one job give the same key, including one still being received:
        // job000042.jcf.tmp also gives 42.
        int key = key_of_file(base);
        bool owned = std::binary_search(kept.begin(), kept.end(), key);
        if (!owned) {
            dprintfx(D_FULLDEBUG,
                     "%s: Found job file that isn't owned by a current job, removing file %s.\n",
                     label, full);
            remove(full);
        }
    }
    globfree(&g);
    return 0;
}

// ---- compaction ----

int qm_compaction_threshold(int t)
{
    return t < 10 ? 10 : (t > 90 ? 90 : t);
}

// Clamping to 10..90 keeps both limits of the compaction run meaningful: 100 - T stays within
// 10..90 and T / 2 within 5..45.
JobQueueTimer::JobQueueTimer(int t) : threshold(qm_compaction_threshold(t)), queues(0, 3) {}

int qm_compaction_run(int interval, int threshold, std::vector<QmQueueFigures>& queues)
{
    const char* label = "virtual void JobQueueTimer::IntervalAction()";
    const int I = interval;
    const int T = threshold;
    int N = I;
    size_t calm = 0;
    for (QmQueueFigures& q : queues) {
        int E = q.efficiency;
        int empty = 100 - E;
        long long F = q.fileSize;
        long long D = q.dataSize;
        dprintfx(D_SPOOL,
                 "%s: Considering %s for compression. Data size %lld, File size %lld, "
                 "Efficiency %d, Empty %d, Threshhold %d.\n",
                 label, q.path.c_str(), D, F, E, empty, T);
        // With T = 50, an efficiency of 40 leaves 60 empty and the queue is compressed, provided
        // that its file is larger than 20000 bytes.
        if (empty > T && F > 20000) {
            dprintfx(D_SPOOL, "%s: JobQueue efficiency, %d, is less than %d -- compression being performed\n",
                     label, E, 100 - T);
            long long after = q.compress ? q.compress() : F;
            dprintfx(D_SPOOL, "%s: JobQueue changed from %lld bytes to %lld\n", label, F, after);
            if (E < (100 - T) / 2) {
                long long n = static_cast<long long>(static_cast<double>(I) / 3.0 * 2.0);
                N = static_cast<int>(n < 3600000 ? 3600000 : n);
            }
        } else if (empty < T / 2) {
            calm++;
        }
    }
    // The interval grows by half only if every queue is less than T / 2 empty; an empty list
    // passes as well. A compressed queue is never calm, so this cannot undo a shortening. 4000000
    // becomes 6000000, and above 1431655763 the largest int is used, because the product might not
    // fit.
    if (calm == queues.size())
        N = I > 1431655763 ? 2147483647 : static_cast<int>(static_cast<double>(I) * 1.5);
    if (N != I)
        dprintfx(D_SPOOL, "%s: JobQueue compression interval being changed from %d to %d\n",
                 label, I, N);
    return N;
}

void qm_job_queue_timer_action(JobQueueTimer* timer)
{
    if (timer == nullptr)
        return;
    std::vector<QmQueueFigures> figures;
    for (int i = 0; i < timer->queues.size(); i++) {
        JobQueue* q = timer->queues[i];
        if (q == nullptr)
            continue;
        QmQueueFigures f;
        f.path = q->path.data();
        f.efficiency = q->efficiency();
        f.fileSize = q->fileSize();
        f.dataSize = q->dataSize();
        // Captures the bare pointer, so the queue must outlive figures, which is used only within
        // this call.
        f.compress = [q]() {
            q->compress();
            return q->fileSize();
        };
        figures.push_back(f);
    }
    int I = timer->interval();
    int N = qm_compaction_run(I, timer->threshold, figures);
    if (N != I)
        timer->update_interval(N);
    // The interval is read again after the update, so the line shows the new value, turned from
    // milliseconds into seconds.
    dprintfx(D_SPOOL, "%s: Queues will be re-examined in %d seconds.\n",
             "virtual void JobQueueTimer::IntervalAction()", timer->interval() / 1000);
}
