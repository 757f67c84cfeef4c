// A job for another cluster: "cluster_list" names the target; the schedds of this cluster
// report the job's way there (and the other cluster's final answer, passed on by this
// cluster's outbound schedd) as ReturnData to a listener of this process.
#include "remote_submit.h"

#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

#include "jcf_parse.h"
#include "job_step.h"
#include "listen.h"
#include "net_process.h"
#include "qv_machine.h"
#include "qvapi/answer_listener.h"
#include "qvapi/api.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/config_reader.h"
#include "qvapi/file_desc.h"
#include "qvapi/mcluster_config.h"
#include "qvapi/net_framework.h"
#include "qvapi/peer_identity.h"
#include "qvapi/records.h"
#include "qvapi/socket.h"
#include "qvapi/submit_return.h"
#include "qvapi/thread.h"
#include "stream.h"

namespace {

const int kRemoteReturn = 136;
const int kReturnData = 201;

// Guards g_job and g_answers. take_answer is a plain function registered by command number and
// ignores its context pointer, so it shares state with the listener through these globals.
std::mutex g_mu;
std::string g_job;                         // the job whose answers are taken
std::vector<SubmitReturnData*> g_answers;  // one reference each

// An answer from a schedd of this cluster (MUNGE) for this process's job: kept, answered 1.
// Anything else is refused.
int take_answer(QvStream& s, Machine*, void*)
{
    // Set by qv_read_answer; the not-from-a-Schedd case is handled first, before the answer
    // pointer is looked at.
    int refusal = 0;
    ReturnData* answer = qv_read_answer(s, false, &refusal);
    if (refusal == QV_ANSWER_NOT_FROM_SCHEDD) {
        fprintf(stderr, "qvsubmit: an answer from a peer that is not a Schedd of this cluster was refused.\n");
        return 0;
    }
    // The cast gives null both for a missing answer and for ReturnData of another type, so the one
    // test below covers both.
    SubmitReturnData* d = dynamic_cast<SubmitReturnData*>(answer);
    bool mine = false;
    if (d != nullptr) {
        std::lock_guard<std::mutex> lock(g_mu);
        // While g_job is empty nothing matches, so every answer arriving before expect() is
        // refused.
        mine = !g_job.empty() && g_job == d->job_id.data();
    }
    if (!mine) {
        fprintf(stderr, "qvsubmit: an answer that is not for job %s was refused.\n", g_job.c_str());
        if (answer != nullptr) {
            Element::discard(answer);
            s.close_descriptor();
        }
        return 0;
    }
    // This reference belongs to the g_answers entry; waitFinal or the destructor releases it under
    // the same name.
    d->get_ref("qvsubmit");
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_answers.push_back(d);
    }
    // The acknowledgement comes after the push, so an answer is already queued for waitFinal when
    // its sender hears that it was taken.
    return qv_ack_answer(s);
}

// Returns an empty string when there is no local multicluster record, and then leaves
// *scaleAcrossMain as the caller set it.
std::string local_cluster(bool* scaleAcrossMain = nullptr)
{
    QvMCluster* local = qv_local_mcluster();
    if (local == nullptr)
        return std::string();
    // The name is copied before the record's reference is released below, so the result does not
    // depend on the record staying alive.
    std::string name = local->id().data();
    if (scaleAcrossMain != nullptr)
        *scaleAcrossMain = local->flagIsSet(QvMCluster::SCALE_ACROSS_MAIN) != 0;
    local->rel_ref("qvsubmit");
    return name;
}

bool wantsScaleAcross(const JcfJob& jcf)
{
    // One step asking for scale_across, in any letter case, is enough for the whole job.
    for (const JcfStep& js : jcf.steps)
        if (strcasecmp(js.value("cluster_option").c_str(), "scale_across") == 0)
            return true;
    return false;
}

}  // namespace

int qvsubmit_cluster_info(Job& job, const JcfJob& jcf, std::string& error)
{
    std::string list;
    // The first step that has the keyword decides for the job; lists in later steps are not looked
    // at.
    for (const JcfStep& js : jcf.steps)
        if (js.has("cluster_list")) {
            list = js.value("cluster_list");
            break;
        }
    // A non-empty cluster_list takes precedence: scale_across is considered only without one.
    const bool scaleAcross = list.empty() && wantsScaleAcross(jcf);
    if (list.empty() && !scaleAcross)
        return 0;
    // The multicluster records come with the process's configuration.
    ApiProcess* p = ApiProcess::create(1);
    bool mainCluster = false;
    std::string here = p != nullptr && p->configured() ? local_cluster(&mainCluster) : std::string();
    if (scaleAcross) {
        // On the main scale-across cluster such a job is this cluster's remote job: it is
        // stored here and distributed from here.
        if (here.empty() || !mainCluster)
            return 0;
        // From here the job passes for one with a single-name list: on cluster A, A becomes both
        // the requested and the target cluster.
        list = here;
    }
    std::vector<string> names = ConfigReader::splitList(list.c_str());
    if (names.size() == 0)
        return 0;
    if (here.empty()) {
        // Without a multicluster configuration every job is this cluster's.
        fprintf(stderr, "qvsubmit: cluster_list = %s is ignored: no multicluster is configured.\n", list.c_str());
        return 0;
    }
    // Allocated only after the last return of 0, so no path that leaves the job local has to free
    // it.
    ClusterInfo* info = new ClusterInfo();
    // Several names leave the choice to the schedd's cluster metric exit.
    for (const string& n : names)
        info->requested_clusters.insert(n);
    // With the one name A, A is requested and is the target. With A and B, both are requested, no
    // target is set and metric_request is 1.
    if (names.size() == 1)
        info->target_clusters.insert(names[0]);
    else
        info->metric_request = 1;
    info->submitting_cluster = here.c_str();
    info->sending_cluster = here.c_str();
    struct passwd* pw = getpwuid(getuid());
    if (pw != nullptr)
        info->submitting_user = pw->pw_name;
    // The reference for the pointer that job.cluster_info holds from the next line on.
    info->get_ref("Job");
    job.cluster_info = info;
    job.submitting_cluster = here.c_str();
    return 1;
}

// Defined here so that the header needs only a forward declaration and none of the socket types.
// process stays null until open() has succeeded.
struct RemoteSubmitListener::State {
    InetSocket sock;
    InetListenInfo info;
    ApiProcess* process = nullptr;
};

RemoteSubmitListener::RemoteSubmitListener() : st_(new State) {}

// Stands here because unique_ptr needs the complete State to delete it. Releases the answers that
// waitFinal never collected.
RemoteSubmitListener::~RemoteSubmitListener()
{
    std::lock_guard<std::mutex> lock(g_mu);
    for (SubmitReturnData* d : g_answers)
        d->rel_ref("qvsubmit");
    g_answers.clear();
}

int RemoteSubmitListener::open(std::string& error)
{
    ApiProcess* p = ApiProcess::create(1);
    if (p == nullptr || !p->configured()) {
        error = "cannot read the configuration for the answers of the remote job.";
        return 0;
    }
    const char* me = qv_local_hostname();
    string official, address;
    qv_names_resolve(me, official, address);
    // Port 0 lets the system choose a free port, which is read back below. If the host name gave
    // no address, the loopback address is used, which only senders on this machine can reach.
    if (st_->sock.listen(0, address.empty() ? "127.0.0.1" : address.data()) != 0) {
        error = "cannot listen for the answers of the remote job.";
        return 0;
    }
    // Made only when the process has no table yet, so commands registered earlier are kept.
    if (p->command_table == nullptr)
        p->command_table = new CommandTableEntry[QV_COMMAND_TABLE_SIZE];
    p->registerCommand(kReturnData, "ReturnData", take_answer);
    p->registerCommand(kRemoteReturn, "RemoteReturnData", take_answer);
    st_->info.port = st_->sock.port();
    // Set last: after a failed first open() it is still null, and waitFinal returns 2 at once
    // instead of waiting on a socket that does not listen.
    st_->process = p;
    return st_->sock.port();
}

// Call this before waitFinal, since answers are matched when they arrive, not when they are
// printed.
void RemoteSubmitListener::expect(const std::string& jobId)
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_job = jobId;
}

// Each turn empties the queue, checks for a final answer, then the deadline, and then serves at
// most one connection, whose answer the next turn picks up.
int RemoteSubmitListener::waitFinal(int seconds)
{
    ApiProcess* p = st_->process;
    if (p == nullptr)
        return 2;
    // The answers' connections are made for a waiting command.
    p->process_kind = PEER_KIND_WAITING_API;
    time_t until = time(nullptr) + seconds;
    for (;;) {
        std::vector<SubmitReturnData*> got;
        {
            std::lock_guard<std::mutex> lock(g_mu);
            // The swap takes the whole batch in one step, so printing and releasing happen without
            // the lock that take_answer needs.
            got.swap(g_answers);
        }
        int result = -1;
        for (SubmitReturnData* d : got) {
            // Once the final answer is found, the rest of the batch is no longer printed, but the
            // loop goes on so that each reference is released.
            if (result < 0) {
                if (!d->messages.empty()) {
                    // Type 1 marks the final answer. Only a final answer with a nonzero rc goes to
                    // stderr; progress messages go to stdout whatever their rc.
                    FILE* out = d->type == 1 && d->rc != 0 ? stderr : stdout;
                    fputs(d->messages.data(), out);
                    fflush(out);
                }
                if (d->type == 1)
                    result = d->rc == 0 ? 0 : 1;
            }
            d->rel_ref("qvsubmit");
        }
        if (result >= 0)
            return result;
        // Checked after the queue, so a final answer taken during the last accept still counts
        // even if the time has run out meanwhile.
        if (time(nullptr) >= until) {
            std::string id;
            {
                std::lock_guard<std::mutex> lock(g_mu);
                id = g_job;
            }
            fprintf(stderr, "qvsubmit: No final answer for job %s within %d seconds.\n", id.c_str(), seconds);
            return 2;
        }
        FileDesc* conn = st_->sock.accept(1);
        if (conn != nullptr)
            qv_serve_connection(p, conn, &st_->info, PEER_TRANSPORT_TCP);
    }
}

int qvsubmit_wait_seconds()
{
    const char* v = getenv("QV_SUBMIT_WAIT");
    if (v != nullptr) {
        char* end = nullptr;
        long n = strtol(v, &end, 10);
        // The whole text must be a number from 1 to 604799. "90" gives 90, while "90s", "0", an
        // empty value and "604800" all fall back to 600.
        if (end != v && *end == '\0' && n > 0 && n < 86400 * 7)
            return static_cast<int>(n);
    }
    return 600;
}
