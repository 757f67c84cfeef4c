// Scale-across at the central-manager stand-in (see scale_across.h).
#include "scale_across.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cm_helpers.h"
#include "element.h"
#include "job_step.h"
#include "multicluster.h"
#include "qvapi/api.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/mcluster_config.h"
#include "qvapi/net_framework.h"
#include "qvapi/records.h"
#include "qvapi/ssl_security.h"
#include "qvapi/step_parts.h"
#include "qv_machine.h"
#include "qvapi/thread.h"
#include "schedds.h"
#include "stream.h"

namespace {

// The schedd that numbered the job: its id up to the last dot.
string scheddOfId(const string& jobId)
{
    // Cuts at the last dot only, so job id "h1.12" gives "h1" and a host name with dots stays
    // whole. An id without a dot comes back unchanged. A step id needs two passes: "h1.12.0"
    // becomes "h1.12", then "h1".
    std::string id(jobId.data());
    size_t dot = id.rfind('.');
    return string(id.substr(0, dot == std::string::npos ? id.size() : dot).c_str());
}

// One step with the flag is enough to count the whole job. A job without steps gives false.
bool hasScaleAcrossStep(Job* job)
{
    UiLink<Step>* cur = nullptr;
    for (Step* st = job->firstStep(cur); st != nullptr; st = job->nextStep(cur))
        if ((st->stepVars().sv_flags & QV_SV_SCALE_ACROSS) != 0)
            return true;
    return false;
}

// "name(amount) ..." of a requirement list, "none" when it is empty.
std::string resourceText(ResourceReqList& reqs)
{
    std::string out;
    UiLink<QvResourceReq>* rc = nullptr;
    // The null cursor starts the walk at the head of the list. The separator goes before every
    // entry but the first, so two entries read "a(1) b(2)" with no space at either end.
    while (QvResourceReq* q = reqs.list.next(rc))
        out += (out.empty() ? "" : " ") + std::string(q->name.data()) + "(" + std::to_string(q->amount) + ")";
    return out.empty() ? std::string("none") : out;
}

// What a distributed copy asks for once this cluster's class defaults were applied: every
// node's and every task's consumable resources.
void logStepResources(Job* job)
{
    UiLink<Step>* sc = nullptr;
    for (Step* st = job->firstStep(sc); st != nullptr; st = job->nextStep(sc)) {
        // Node numbers in the log are positions counted from 0 and start again for each step,
        // while the task number is the task's own index field.
        int n = 0;
        UiLink<Node>* nc = nullptr;
        while (Node* node = st->nodes.list.next(nc)) {
            dprintfx(D_ALWAYS, "NEGOTIATOR: step %s node %d resources %s.\n", st->id().data(), n,
                     resourceText(node->resource_reqs).c_str());
            UiLink<Task>* tc = nullptr;
            while (Task* t = node->tasks.list.next(tc))
                dprintfx(D_ALWAYS, "NEGOTIATOR: step %s node %d task %d (%s) resources %s.\n", st->id().data(), n,
                         t->index, t->type == 1 ? "master" : "parallel", resourceText(t->resource_reqs).c_str());
            n++;
        }
    }
}

// The other configured clusters that allow scale-across jobs.
std::vector<string> scaleAcrossPartners()
{
    std::vector<string> names;
    QvMCluster* local = qv_local_mcluster();
    if (local == nullptr)
        return names;
    for (int i = 0; i < local->clusters.size(); i++) {
        // The list can hold null entries and this cluster itself. The pointer test drops the local
        // object, and the name test, which ignores case, drops a second entry that carries the
        // local name.
        QvMCluster* c = local->clusters[i];
        if (c != nullptr && c != local && c->allow_scale_across_jobs != 0 &&
            strcasecmp(c->id_.data(), local->id_.data()) != 0)
            names.push_back(c->id_);
    }
    // The reference to the local cluster is given back only after the loop, which reads the
    // cluster list through it. The names returned are copies and don't depend on it.
    local->rel_ref("scaleAcrossPartners");
    return names;
}

// 173 to the local schedd: its reply, -1 when none came.
int sendDistributeJob(const string& schedd, const string& jobId, const std::vector<string>& clusters)
{
    QvConnection conn;
    if (!negotiator_connect_schedd(schedd, conn, 5, 60))
        return -1;
    QvStream& s = *conn.stream();
    Vector<string> names;
    for (const string& c : clusters)
        names.insert(c);
    Element* e = Element::allocate_string_vector(names);
    // The stream's route calls write or read through the same reference, depending on the
    // direction set, so a const id has to be copied into a local first.
    string id = jobId;
    int reply = -1;
    bool sent = conn.writeHeader(173, negotiator_to_schedd(173)) && s.route(id) && s.route(e) && s.endofrecord(TRUE);
    // The element is discarded whether or not the send worked, since nothing after this point uses
    // it.
    Element::discard(e);
    if (sent) {
        s.decode();
        // An answer counts only when the int and the end of its record were both read. A value
        // followed by a broken record is reset to -1, the same as no answer.
        if (!s.route(reply) || !s.skiprecord())
            reply = -1;
    }
    negotiator_close_schedd(conn);
    return reply;
}

// Routes a map: the flag, then the bytes when there is one.
bool routeMap(QvStream& s, bool present, const std::string& text)
{
    // The flag tells the receiver whether bytes follow. An absent map is the int 0 alone, while a
    // map that is present but empty is 1 followed by a datum of size 0.
    int flag = present ? 1 : 0;
    if (!s.route(flag))
        return false;
    if (!present)
        return true;
    datum d;
    // The datum wants a plain char pointer, hence the cast. The stream is in its writing direction
    // here, so the text is only read, and it must outlive the call. The size leaves out the
    // terminating zero.
    d.dptr = const_cast<char*>(text.data());
    d.dsize = static_cast<int>(text.size());
    return s.route(&d) != 0;
}

// What one SendJobMapCmd carries. The defaults suit the automatic answer to an arrived copy, with
// both maps, no tag and this cluster's own name; the command line changes them one by one.
struct MapOrder {
    string schedd;
    string job;
    bool jobMap = true;
    bool credMap = true;
    std::string tag;
    std::string cluster;   // the cluster the maps are sent for ("": this one)
};

// 108 over TLS to the schedd of another cluster: its reply, -1 when none came.
int sendJobMap(const MapOrder& o)
{
    // The target cluster is worked out from the schedd's machine name, so the caller names only
    // the schedd. The names needed later are copied out before the references to both cluster
    // objects are given back.
    QvMCluster* local = qv_local_mcluster();
    QvMCluster* theirs = local != nullptr ? local->getRemoteClusterOfMachine(o.schedd) : nullptr;
    string me = local != nullptr ? local->id_ : string();
    if (local != nullptr)
        local->rel_ref("sendJobMap");
    // Reached both when there is no multicluster configuration and when the schedd belongs to no
    // configured remote cluster; nothing has been connected yet.
    if (theirs == nullptr) {
        dprintfx(D_ALWAYS, "NEGOTIATOR: schedd %s is not of a configured remote cluster.\n", o.schedd.data());
        return -1;
    }
    string cluster = theirs->id_;
    theirs->rel_ref("sendJobMap");
    QvConnection conn;
    if (!negotiator_connect_remote_schedd(o.schedd, cluster, conn))
        return -1;
    QvStream& s = *conn.stream();
    // The override changes only the name written in the order and in the map texts. The connection
    // above was already made with the schedd's real cluster.
    if (!o.cluster.empty())
        me = string(o.cluster.c_str());
    // The tag brings its own leading space, so without one the text has no trailing blank: cluster
    // c1, job h1.12 and tag x give "job map of c1 for h1.12 x".
    std::string suffix = o.tag.empty() ? std::string() : " " + o.tag;
    std::string jm = std::string("job map of ") + me.data() + " for " + o.job.data() + suffix;
    std::string cm = std::string("credential map of ") + me.data() + " for " + o.job.data() + suffix;
    string id = o.job;
    int reply = -1;
    bool sent = conn.writeHeader(108, negotiator_to_schedd(108)) && s.route(me) && s.route(id) &&
                routeMap(s, o.jobMap, jm) && routeMap(s, o.credMap, cm) && s.endofrecord(TRUE);
    if (sent) {
        s.decode();
        if (!s.route(reply) || !s.skiprecord())
            reply = -1;
    }
    negotiator_close_schedd(conn);
    return reply;
}

// The step element of a start order or of a cluster's resources: the step id, the dispatch
// time and one idle status per named machine.
Step* orderStep(const string& id, int dispatchTime, const std::vector<string>& machines)
{
    // The step is returned with one reference held under the label "orderStep", which the caller
    // must release under the same label, as sendOrder does.
    Step* st = new Step();
    st->get_ref("orderStep");
    st->step_id = id;
    st->dispatch_time = dispatchTime;
    st->machine_level = QV_THIS_PROTOCOL_LEVEL;
    for (const string& n : machines) {
        Element* key = Element::allocate_string(n);
        QvMachine* m = QvMachine::allocate(*key);
        Element::discard(key);
        // A name for which no machine object is obtained is skipped, so the step can carry fewer
        // statuses than there were names.
        if (m != nullptr) {
            st->addMachine(m, 0);
            m->rel_ref("orderStep");
        }
    }
    return st;
}

// Writes the order after its header and reads the int answer: -1 when none came.
int sendOrder(QvConnection& conn, int code, const string& id, bool withClusters, const std::vector<string>& clusters,
              const string& cluster, int dispatchTime, const std::vector<string>& machines)
{
    // Both orders begin with the step id and end with the step element. Between them, 110 carries
    // the list of clusters, and 109 carries one cluster name and the dispatch time. The receiver
    // reads by position, so this order must not change.
    QvStream& s = *conn.stream();
    Step* st = orderStep(id, dispatchTime, machines);
    string sid = id;
    bool sent = conn.writeHeader(code, negotiator_to_schedd(code));
    // Set after the header and before the fields. The upper bits are those of negotiator_to_schedd
    // and the code is added below them, so 110 gives 0x3200006E.
    s.setRouteFlag(0x32000000u | static_cast<unsigned int>(code));
    sent = sent && s.route(sid);
    if (sent && withClusters) {
        Vector<string> names;
        for (const string& c : clusters)
            names.insert(c);
        sent = s.route(names) != 0;
    }
    if (sent && !withClusters) {
        string name = cluster;
        int when = dispatchTime;
        sent = s.route(name) && s.route(when);
    }
    Element* e = st;
    sent = sent && s.route(e) && s.endofrecord(TRUE);
    // Released on every path, also when the header could not be written, because the step was
    // built before anything was sent.
    st->rel_ref("orderStep");
    int reply = -1;
    if (sent) {
        s.decode();
        if (!s.route(reply) || !s.skiprecord())
            reply = -1;
    }
    return reply;
}

// ScaleAcrossDispatch (110) to the step's schedd of this cluster.
int sendScaleAcrossDispatch(const string& schedd, const string& id, int dispatchTime,
                            const std::vector<string>& clusters)
{
    QvConnection conn;
    if (!negotiator_connect_schedd(schedd, conn, 5, 60))
        return -1;
    // With the cluster list chosen, the single cluster name is ignored and can be empty. The
    // dispatch time then travels only inside the step element, which gets no machines.
    int reply = sendOrder(conn, 110, id, true, clusters, string(), dispatchTime, {});
    negotiator_close_schedd(conn);
    return reply;
}

// LocalResourcesTx (109) to the step's schedd: over TLS to a schedd of another cluster; to a
// schedd of this cluster over the ordinary connection (which it must refuse).
int sendLocalResources(const string& schedd, const string& id, int dispatchTime, const std::vector<string>& machines,
                       const std::string& claimed)
{
    QvMCluster* local = qv_local_mcluster();
    QvMCluster* theirs = local != nullptr ? local->getRemoteClusterOfMachine(schedd) : nullptr;
    string me = local != nullptr ? local->id_ : string();
    string cluster = theirs != nullptr ? theirs->id_ : string();
    if (theirs != nullptr)
        theirs->rel_ref("sendLocalResources");
    if (local != nullptr)
        local->rel_ref("sendLocalResources");
    // Decided before a claimed name replaces this cluster's own. With this cluster c1, a schedd of
    // c2 and a claimed name of c2, the order still goes out as a remote one; comparing after the
    // replacement would pick the ordinary connection.
    bool remote = !cluster.empty() && strcasecmp(cluster.data(), me.data()) != 0;
    if (!claimed.empty())
        me = string(claimed.c_str());
    QvConnection conn;
    if (remote ? !negotiator_connect_remote_schedd(schedd, cluster, conn)
               : !negotiator_connect_schedd(schedd, conn, 5, 60))
        return -1;
    int reply = sendOrder(conn, 109, id, false, {}, me, dispatchTime, machines);
    negotiator_close_schedd(conn);
    return reply;
}

// Work handed to the thread that sends it. It holds copies of the strings, because the job may be
// released as soon as the arrival has been handled. The cluster list is filled only for 173.
struct ArrivalOrder {
    int code;
    string schedd;
    string job;
    std::vector<string> clusters;
};

// Runs on its own thread and owns the order it is given, so it deletes it at the end. The second
// argument is not used.
void arrivalBody(void* a1, void*)
{
    ArrivalOrder* a = static_cast<ArrivalOrder*>(a1);
    if (a->code == 173) {
        std::string list;
        for (const string& c : a->clusters)
            list += std::string(" ") + c.data();
        int reply = sendDistributeJob(a->schedd, a->job, a->clusters);
        dprintfx(D_ALWAYS, "NEGOTIATOR: DistributeJob (173) of job %s to %s for%s answered %d.\n", a->job.data(),
                 a->schedd.data(), list.c_str(), reply);
    } else {
        MapOrder o;
        o.schedd = a->schedd;
        o.job = a->job;
        int reply = sendJobMap(o);
        dprintfx(D_ALWAYS, "NEGOTIATOR: SendJobMapCmd (108) of job %s to %s answered %d.\n", a->job.data(),
                 a->schedd.data(), reply);
    }
    delete a;
}

int startApi()
{
    dprintf_set_command("Quorv_negotiator");
    try {
        ApiProcess::create(1);
    } catch (QvError* e) {
        qv_error(&e, 1);
        return 2;
    }
    return 0;
}

// The client's TLS environment, from the local cluster's stanza.
bool startSsl()
{
    // The security object is installed for the process only after it was initialized, and is not
    // deleted from then on. On failure its error text is printed before it is deleted, since the
    // text comes from the object.
    QvMCluster* local = qv_local_mcluster();
    if (local == nullptr) {
        fprintf(stderr, "Quorv_negotiator: no multicluster configuration.\n");
        return false;
    }
    SslSecurity* ssl = new SslSecurity();
    int rc = ssl->initializeSsl(local->ssl_certificate_file.data(), local->ssl_key_file.data(),
                                local->ssl_ca_file.data(), local->ssl_cipher_list.data());
    local->rel_ref("scale_across startSsl");
    if (rc != 0) {
        fprintf(stderr, "Quorv_negotiator: %s\n", ssl->error().data());
        delete ssl;
        return false;
    }
    SslSecurity::setProcess(ssl);
    return true;
}

}  // namespace

// Chooses between the two roles and leaves the network work to a thread, so the command that
// reported the job doesn't wait for a schedd or a remote cluster. Jobs without a scale-across step
// end at the first test.
void negotiator_scale_across_arrived(Job* job, const std::string& schedd)
{
    if (job == nullptr || !qv_multicluster_enabled() || !hasScaleAcrossStep(job))
        return;
    QvMCluster* local = qv_local_mcluster();
    if (local == nullptr)
        return;
    bool main = local->main_scale_across != 0 || local->flagIsSet(QvMCluster::SCALE_ACROSS_MAIN);
    // A copy distributed from another cluster keeps the id its own schedd gave it.
    string owner = scheddOfId(job->id);
    QvMCluster* ownerCluster = local->getRemoteClusterOfMachine(owner);
    bool fromElsewhere = ownerCluster != nullptr && ownerCluster != local &&
                         strcasecmp(ownerCluster->id_.data(), local->id_.data()) != 0;
    if (ownerCluster != nullptr)
        ownerCluster->rel_ref("negotiator_scale_across_arrived");
    local->rel_ref("negotiator_scale_across_arrived");
    ArrivalOrder* a = nullptr;
    // Origin is tested before the main role, so a copy from another cluster gets its maps even on
    // the main cluster and is not distributed a second time. The maps go to the schedd named in
    // the job id, while 173 goes to the schedd that reported the job.
    if (fromElsewhere) {
        logStepResources(job);
        a = new ArrivalOrder{108, owner, job->id, {}};
    } else if (main) {
        a = new ArrivalOrder{173, string(schedd.c_str()), job->id, scaleAcrossPartners()};
        if (a->clusters.empty()) {
            delete a;
            return;
        }
    } else {
        return;
    }
    char name[] = "scale-across";
    // A negative result means no thread took the order, so it is freed here; otherwise arrivalBody
    // frees it and it must not be touched again.
    if (Thread::start(ThreadAttrs::defaults(), arrivalBody, a, nullptr, 0, name) < 0)
        delete a;
}

int negotiator_distribute_fail(QvStream& s, std::string& detail)
{
    string step, text;
    int hint = -1;
    s.decode();
    if (!s.route(step) || !s.route(hint) || !s.route(text))
        return 0;
    // Filled before the end of the record is checked, so the log line has the details even when
    // the record ends badly. If one of the three fields can't be read, detail stays as it was.
    detail = std::string(" step ") + step.data() + " hint " + std::to_string(hint) + " text " + text.data();
    return s.skiprecord();
}

// The result is -1 when the code is not one of these four, so that another client can try it.
// Otherwise it is an exit code: 1 for bad usage or a negative reply, 2 when the API or TLS could
// not be set up, 0 for a reply of 0 or more.
int negotiator_scale_across_command(int argc, char** argv, int first)
{
    if (first >= argc)
        return -1;
    int code = atoi(argv[first]);
    if (code != 173 && code != 108 && code != 110 && code != 109)
        return -1;
    // Tested before the general argument check because these two codes need a dispatch time as
    // well and have a usage text of their own.
    if ((code == 110 || code == 109) && first + 2 >= argc) {
        fprintf(stderr, "Usage: Quorv_negotiator --command 110 STEP DISPATCH_TIME [CLUSTER...] | --command 109 STEP "
                        "DISPATCH_TIME [--cluster NAME] [MACHINE...]\n");
        return 1;
    }
    if (first + 1 >= argc) {
        fprintf(stderr, "Usage: Quorv_negotiator --command 173 JOB CLUSTER... | --command 108 JOB [--no-job-map] "
                        "[--no-cred-map] [--tag WORD] [--cluster NAME]\n");
        return 1;
    }
    int rc = startApi();
    if (rc != 0)
        return rc;
    string job(argv[first + 1]);
    int reply = -1;
    if (code == 110 || code == 109) {
        // STEP is job.step: the job's schedd numbered it.
        int when = atoi(argv[first + 2]);
        std::vector<string> names;
        std::string claimed;
        for (int i = first + 3; i < argc; i++) {
            // The option is recognized only for 109 and only with a value after it. Otherwise the
            // word is added to the names like any other argument.
            if (code == 109 && strcmp(argv[i], "--cluster") == 0 && i + 1 < argc)
                claimed = argv[++i];
            else
                names.push_back(string(argv[i]));
        }
        string schedd = scheddOfId(scheddOfId(job));
        if (code == 110) {
            reply = sendScaleAcrossDispatch(schedd, job, when, names);
        } else {
            // TLS is set up before the order is made, since only sendLocalResources finds out
            // whether the schedd is remote. A missing multicluster configuration therefore ends
            // the command here.
            if (!startSsl())
                return 2;
            reply = sendLocalResources(schedd, job, when, names, claimed);
        }
    } else if (code == 173) {
        std::vector<string> clusters;
        for (int i = first + 2; i < argc; i++)
            clusters.push_back(string(argv[i]));
        reply = sendDistributeJob(scheddOfId(job), job, clusters);
    } else {
        MapOrder o;
        o.job = job;
        for (int i = first + 2; i < argc; i++) {
            if (strcmp(argv[i], "--no-job-map") == 0)
                o.jobMap = false;
            else if (strcmp(argv[i], "--no-cred-map") == 0)
                o.credMap = false;
            else if (strcmp(argv[i], "--tag") == 0 && i + 1 < argc)
                o.tag = argv[++i];
            else if (strcmp(argv[i], "--cluster") == 0 && i + 1 < argc)
                o.cluster = argv[++i];
        }
        o.schedd = scheddOfId(job);
        if (!startSsl())
            return 2;
        reply = sendJobMap(o);
    }
    printf("reply %d\n", reply);
    fflush(stdout);
    return reply >= 0 ? 0 : 1;
}
