// Choosing a job's cluster: a job submitted for several clusters waits in the trees while
// the installation's CLUSTER_METRIC exit runs on a thread of its own; the first line of the
// exit's output names the cluster the job is sent to (or forwarded towards, through a local
// outbound schedd), and every failure tells the waiting qvsubmit and discards the job.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "child_streams.h"
#include "job_arrival.h"
#include "net_process.h"
#include "copy_output_files.h"
#include "mcluster_transactions.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/helpers.h"
#include "qvapi/config_reader.h"
#include "qvapi/mcluster_config.h"
#include "qvapi/mcluster_services.h"
#include "qvapi/records.h"
#include "qvapi/thread.h"
#include "remote_job_transactions.h"
#include "schedd_job.h"
#include "tessel_process.h"

namespace {

// Runs the configured exit program to pick one cluster for a job, then routes the job there.
// processClusterMetric checks that the exit is configured and accessible, invokeClusterMetric
// takes a job reference and starts a thread, and metricThread passes the job to metricProcess and
// afterwards drops that reference. A 0 from the first two means only that the thread was started;
// later failures are reported to the submitter from the thread. The chosen name replaces the job's
// requested and target cluster lists before the job is sent or forwarded.
const char* kSubmit = "qvsubmit: ";

// The configuration is read on each call, so the thread looks the path up afresh and has to test
// again for an empty one.
string metric_path()
{
    return ConfigReader::process().get("CLUSTER_METRIC");
}

string invoking_error(const string& id)
{
    string text;
    dprintfToBuf(text, D_NOHEADER | D_NLS, 56, 2,
                 "%s2539-827 The job %s requested %s decision, but an error occurred invoking the %s installation "
                 "exit.\n",
                 kSubmit, id.data(), "cluster_metric", "cluster_metric");
    return text;
}

// The exit's answer: the first line of what it wrote ("" when the text begins with a new line).
string first_line(const std::string& out)
{
    // Without a newline find gives npos and the whole text is taken; "east\nwest" gives "east".
    return string(out.substr(0, out.find('\n')).c_str());
}

}  // namespace

// Returns 0 once the thread is running, or 3 with message filled in for the submitter. The job
// itself is not discarded here, unlike failures found later by metricProcess.
int QmDaemon::processClusterMetric(ScheddJob* sj, string& message)
{
    const char* fn = "int QmDaemon::processClusterMetric(ScheddJob*, string&)";
    // A null job gives an empty id here so that the messages can still be built;
    // invokeClusterMetric is what rejects it.
    string id = sj != nullptr && sj->job != nullptr ? sj->job->id : string();
    string path = metric_path();
    dprintfx(D_TESSEL, "(TESSEL) processClusterMetric: CLUSTER_METRIC=%s\n", path.data());
    if (path.empty()) {
        dprintfToBuf(message, D_NOHEADER | D_NLS, 56, 3,
                     "%s2539-828 The job %s requested %s decision, but the cluster is not configured for %s.\n",
                     kSubmit, id.data(), "cluster_metric", "CLUSTER_METRIC");
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s", fn, message.data());
        return 3;
    }
    // The modes are tried one at a time, so the reported errno belongs to the first one that
    // fails.
    const int modes[3] = {0, 4, 1};
    for (int mode : modes) {
        if (qv_accessx(path.data(), mode, 32) == 0)
            continue;
        // errno is saved before anything is logged, because the logging calls may change it.
        int e = errno;
        dprintfx(D_ALWAYS,
                 "(TESSEL) processClusterMetric: Cannot access cluster metric installation exit %s. Job not "
                 "submitted, errno=%d [%s].\n",
                 path.data(), e, strerror(e));
        dprintfToBuf(message, D_NOHEADER | D_NLS, 56, 1,
                     "%s2539-826 The Schedd cannot access the %s installation exit %s. errno=%d [%s].\n", kSubmit,
                     "cluster_metric", path.data(), e, strerror(e));
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s", fn, message.data());
        return 3;
    }
    dprintfx(D_TESSEL, "(TESSEL) processClusterMetric: Invoking cluster metric\n");
    if (invokeClusterMetric(sj) == 0) {
        dprintfx(D_TESSEL, "(TESSEL) processClusterMetric: invokeClusterMetric returned 0.\n");
        return 0;
    }
    message = invoking_error(id);
    dprintfx(D_ALWAYS, "(TESSEL) %s: %s", fn, message.data());
    return 3;
}

int QmDaemon::invokeClusterMetric(ScheddJob* sj)
{
    const char* fn = "int QmDaemon::invokeClusterMetric(ScheddJob*)";
    if (sj == nullptr || sj->job == nullptr) {
        dprintfx(D_ALWAYS, "(TESSEL) invokeClusterMetric: ScheddJob is not valid. Cannot invoke CLUSTER_METRIC.\n");
        return 1;
    }
    string id = sj->job->id;
    // The reference must be taken before the thread starts: the thread may run to its end, and
    // release the job, before start returns.
    int n = sj->get_ref(fn);
    dprintfx(D_LOCKING, "%s: Job %s, jobRef count incremented to %d.\n", fn, id.data(), n);
    char name[] = "metricThread";
    int rc = Thread::start(ThreadAttrs::defaults(), &QmDaemon::metricThread, sj, nullptr, 0, name);
    // A result of 0 or more is the new thread's number; a negative one means no thread exists.
    if (rc >= 0) {
        dprintfx(D_TESSEL, "(TESSEL) invokeClusterMetric: Thread TI-%d successfully started.\n", rc);
        return 0;
    }
    dprintfx(D_ALWAYS, "(TESSEL) invokeClusterMetric: Cannot start new thread to run metric for %s. rc = %d.\n",
             id.data(), rc);
    // No thread will run to drop the reference taken above, so it is given back here.
    sj->relRefTraced(fn);
    return 1;
}

// Owns the reference taken by invokeClusterMetric and releases it even when there is no daemon
// object. The job must not be touched after that release, which may be the last.
void QmDaemon::metricThread(void* arg, void*)
{
    ScheddJob* sj = static_cast<ScheddJob*>(arg);
    dprintfx(D_TESSEL, "(TESSEL) metricThread: Calling metricProcess.\n");
    if (theQmDaemon != nullptr)
        theQmDaemon->metricProcess(sj);
    sj->relRefTraced("static void QmDaemon::metricThread(void*)");
}

// Runs on the metric thread and needs a non-null sj. Success leaves by a return inside the routing
// branches; whatever reaches the bottom is treated as a failure.
void QmDaemon::metricProcess(ScheddJob* sj)
{
    const char* fn = "void QmDaemon::metricProcess(ScheddJob*)";
    Job* job = sj->job;
    ClusterInfo* info = job != nullptr ? job->cluster_info : nullptr;
    if (job == nullptr || info == nullptr)
        return;
    const string id = job->id;
    const string path = metric_path();
    string message;
    string answer;
    bool failed = false;

    Vector<string> names = info->requested_clusters;
    // The exit sees its path, the job id, the number of clusters and then each name. Job j.7 with
    // east and west gives: path, j.7, 2, east, west.
    std::vector<std::string> words = {path.data(), id.data(), std::to_string(names.size())};
    for (int i = 0; i < names.size(); i++)
        words.push_back(names[i].data());
    // These pointers lead into the strings held by words, so words must stay unchanged until the
    // process has been started.
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(&w[0]);
    // An argument vector has to end with a null pointer.
    argv.push_back(nullptr);

    TesselQuorvProcess proc;
    int pipes[3] = {-1, -1, -1};
    if (path.empty() || proc.set_args(path.data(), argv.data(), nullptr) != 0) {
        dprintfToBuf(message, D_NOHEADER,
                     "(TESSEL) metricProcess: Cannot prepare arguments for cluster metric installation exit %s.\n",
                     path.data());
        dprintfx(D_ALWAYS, "%s\n", message.data());
        failed = true;
    } else if (proc.open(nullptr, pipes, path.data(), argv.data()) < 0) {
        // Saved at once, since the logging and message calls below may change errno.
        int e = errno;
        dprintfx(D_ALWAYS, "(TESSEL) %s: Process::open failed to spawn %s, errno=%d [%s].\n", fn, path.data(), e,
                 strerror(e));
        message = invoking_error(id);
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s", fn, message.data());
        failed = true;
    } else {
        string list;
        for (int i = 0; i < names.size(); i++)
            list += names[i] + " ";
        dprintfx(D_TESSEL, "(TESSEL) metricProcess: invoked program %s with jobid %s, size %s, cluster list : %s\n",
                 path.data(), id.data(), words[2].c_str(), list.data());
        // Nothing is sent to the exit; with this end closed, an exit that reads its standard input
        // meets end of file instead of waiting.
        close(pipes[0]);
        std::string out, err;
        bool outFailed = false;
        // Both streams are read together; of the output only its first 8192 bytes count.
        qm_read_child_streams(pipes[1], pipes[2], out, 8192, err, 65536, &outFailed);
        close(pipes[1]);
        close(pipes[2]);
        if (outFailed) {
            failed = true;
        } else if (!out.empty()) {
            answer = first_line(out);
            dprintfx(D_TESSEL, "(TESSEL) metricProcess: metric returned cluster %s.\n", answer.data());
        }
        // Logs the exit's error output line by line. A last line without a newline is still
        // logged, and a final newline adds no empty line: "a\nb" and "a\nb\n" both give two
        // entries.
        size_t at = 0;
        while (at < err.size()) {
            size_t nl = err.find('\n', at);
            std::string line = err.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
            dprintfx(D_ALWAYS, "Cluster Metric: %s\n", line.c_str());
            at = nl == std::string::npos ? err.size() : nl + 1;
        }
        // Waiting for the child can block, so control is given up for that time and taken back
        // only if it was really given up.
        int gave = Thread::loseControl();
        int status = proc.wait_for_child();
        if (gave)
            Thread::gainControl();
        // The low seven bits of a wait status hold the terminating signal and the next byte holds
        // the exit code.
        int termsig = status & 0x7f;
        int rc = (status >> 8) & 0xff;
        // Codes above 128 are folded to negative numbers: 255 becomes -1 and 129 becomes -127,
        // while 128 stays as it is.
        if (rc > 128)
            rc -= 256;
        // A terminating signal is a failure whatever the exit printed before it.
        if (termsig != 0 && rc == 0)
            rc = -termsig;
        dprintfx(rc != 0 ? D_ALWAYS : D_TESSEL, "(TESSEL) metricProcess: metric program exited with %d\n", rc);
        // A nonzero result wins over any cluster name already read, so an exit that prints a name
        // and then fails does not route the job.
        if (rc != 0) {
            message = invoking_error(id);
            dprintfx(D_ALWAYS, "(TESSEL) %s: %s", fn, message.data());
            failed = true;
        }
    }

    // An exit that ends well but writes nothing, or starts with an empty line, has made no choice
    // and is treated as a failure.
    if (!failed && answer.empty()) {
        dprintfToBuf(message, D_NOHEADER, "%s The %s installation exit returned NULL cluster name.\n", kSubmit,
                     "cluster_metric");
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s", fn, message.data());
        failed = true;
    }
    if (!failed) {
        string here = qm_local_cluster_name();
        // The cluster information must be rewritten before the job is sent or forwarded, because
        // both routes below work from this job. If they fail, the changed fields do not matter:
        // the job is discarded.
        info->metric_request = 0;
        info->scheduling_cluster = answer;
        info->submitting_cluster = here;
        info->sending_cluster = here;
        info->requested_clusters.clear();
        info->requested_clusters.insert(answer);
        info->target_clusters.clear();
        info->target_clusters.insert(answer);
        QvNetProcess* np = QvNetProcess::theQvNetProcess;
        QvMachine* me = np != nullptr ? np->local_machine : nullptr;
        // The exit may print any text, so the name has to be this cluster or a configured remote
        // one before it is used for routing.
        const bool known = qm_configured_cluster(answer);
        // An outbound machine sends the job itself; any other schedd must hand it to a local
        // outbound schedd.
        if (known && me != nullptr && me->amIOutboundMachine()) {
            string label("qvsubmit");
            if (sendRemoteJob(info, sj, label) == 0)
                return;
            dprintfToBuf(message, D_NOHEADER | D_NLS, 2, 186, "%1$s: 2512-374 Error occured processing remote job %2$s.\n",
                         "qvsubmit", id.data());
            dprintfx(D_ALWAYS, "(TESSEL) %s: %s", fn, message.data());
            failed = true;
        } else {
            SimpleVector<QvMachine*> list;
            if (known && getLocalOutboundScheddList(answer, list) == 0 && list.size() > 0) {
                string label("qvsubmit");
                ForwardRemoteJobOutboundTransaction* t =
                    new ForwardRemoteJobOutboundTransaction(138, QV_SOCKET_STREAM, sj, list, label);
                // The transaction holds the complete list but is queued to its first machine. The
                // references on the list are released only after queuing, since list[0] is used
                // for it.
                list[0]->queueStreamSchedd(t);
                for (int i = 0; i < list.size(); i++)
                    list[i]->rel_ref("int getLocalOutboundScheddList(string&, SimpleVector<QvMachine*>&)");
                return;
            }
            // Covers the case where the lookup returned machines but the branch above was not
            // taken; for an unknown cluster the list is empty and nothing is released.
            for (int i = 0; i < list.size(); i++)
                list[i]->rel_ref("int getLocalOutboundScheddList(string&, SimpleVector<QvMachine*>&)");
            dprintfToBuf(message, D_NOHEADER | D_NLS, 1, 136,
                         "%1$s: 2512-256 An outbound schedd for cluster \"%2$s\" is not configured.\n", "qvsubmit",
                         answer.data());
            dprintfx(D_ALWAYS, "(TESSEL) %s: %s", fn, message.data());
            failed = true;
        }
    }
    // The failure end: the submitter is told and the job leaves this schedd.
    sendSubmitReturnData(job, 1, 1, -1, -1, message);
    // Termination comes last because the reply to the submitter and the clearing of the spool
    // directory both still use the job.
    QmArrivalServices& svc = qm_arrival_services();
    svc.clearSpoolDirectory(this, job, 1);
    svc.terminateJob(this, job, 0);
}
