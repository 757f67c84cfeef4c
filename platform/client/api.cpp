// The client API: the client process object and the job query calls.
#include "qvapi/api.h"
#include "qvapi/step_machine_status.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "element.h"
#include "fair_share_client.h"
#include "machine_objects.h"
#include "machine_query_client.h"
#include "reservation_query_client.h"
#include "mcluster_client.h"
#include "job_step.h"
#include "qv_config.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/cmd_parms.h"
#include "qvapi/config_reader.h"
#include "qvapi/mcluster_config.h"
#include "qvapi/credential.h"
#include "qvapi/identity.h"
#include "qvapi/net_framework.h"
#include "qvapi/reservation.h"
#include "qvapi/query_return_data.h"
#include "qvapi/records.h"
#include "remote_query_client.h"
#include "stream.h"

namespace {

const int kQueryCode = 31;
// An integer element of this value closes a job reply; runQuery treats another integer as a
// protocol error.
const int kEndingInteger = 9;
const unsigned int kQueryMagic = 0x51565131u;   // "QVQ1"

// Positions of the request's name lists (the schedd reads them in these places).
int listIndexOf(int flag)
{
    // These numbers index QueryParms::lists and go over the wire, so they must not be renumbered;
    // 6 is not used here. A flag without a name list, such as QUERY_ALL, gives -1, which callers
    // must test before indexing.
    switch (flag) {
    case QUERY_USER: return 0;
    case QUERY_GROUP: return 1;
    case QUERY_HOST: return 2;
    case QUERY_CLASS: return 3;
    case QUERY_STEPID: return 4;
    case QUERY_JOBID: return 5;
    case QUERY_RESERVATION_ID: return 7;
    case QUERY_BG_BASE_PARTITION: return 8;
    default: return -1;
    }
}

// qv_set_request refuses a request with a bit outside this mask, so a new flag has to be added
// here as well as in listIndexOf if it takes names.
const int kKnownFlags = QUERY_ALL | QUERY_JOBID | QUERY_STEPID | QUERY_USER | QUERY_GROUP | QUERY_CLASS |
                        QUERY_HOST | QUERY_RESERVATION_ID | QUERY_BG_BASE_PARTITION;

// One text per thread, so a failure in one thread does not replace the message another is about to
// read. Successful calls leave it as it is.
thread_local std::string t_lastError;

// Hands the code back so that a caller can record the text and return the error in one statement.
int failWith(int code, const std::string& text)
{
    t_lastError = text;
    return code;
}

// What a client holds as the query handle: the request (type, filter, parms) and the latest
// answer. Which answer member is filled depends on type. freeJobs empties the answer and keeps the
// request, so one query can be sent repeatedly.
struct QueryObject {
    unsigned int magic = kQueryMagic;
    int type = JOBS;
    int filter = ALL_DATA;
    QueryParms* parms = nullptr;
    std::vector<Job*> jobs;   // one reference each
    FairShareObject* fairShare = nullptr;   // query type FAIRSHARE: the answer's object
    ClusterObject* cluster = nullptr;       // query type CLUSTERS: the answer's object
    std::vector<Reservation*> reservations; // query type RESERVATIONS: one reference each
    std::vector<QvMCluster*> mclusters;     // query type MCLUSTERS: one reference each
    MachineSet* machines = nullptr;         // query type MACHINES: the answer's machines
    std::string version;                    // ... and the answering schedd's version line
    // Index of the object qv_next_obj hands out next. qv_get_objs returns object 0 itself and
    // therefore sets this to 1.
    size_t next = 0;
};

// The handle is an untyped pointer and the cast checks nothing, so the magic word decides whether
// it is a query. Null stays null.
QueryObject* asQuery(QV_element* q)
{
    QueryObject* o = static_cast<QueryObject*>(q);
    return (o != nullptr && o->magic == kQueryMagic) ? o : nullptr;
}

// Cursors of the step and machine walks, by object.
std::mutex g_walkMu;
// Keyed by the object's address. Entries must go before their object does, or a later object at
// the same address would inherit a stale cursor.
std::map<const void*, UiLink<Step>*> g_stepCursor;
std::map<const void*, AttributedList<QvMachine, Status>::cursor_t> g_machineCursor;

// Drops the cursors of a job and of its steps. The job must still be alive, because its steps are
// walked to find their keys; that walk uses a cursor of its own and not the one in the map.
void forgetWalks(Job* job)
{
    std::lock_guard<std::mutex> g(g_walkMu);
    g_stepCursor.erase(job);
    UiLink<Step>* cur = nullptr;
    for (Step* s = job->firstStep(cur); s != nullptr; s = job->nextStep(cur))
        g_machineCursor.erase(s);
}

// Releases the whole answer whatever the query type, and rewinds next. qv_get_objs calls it before
// a new fetch and after some failed ones, so it has to cope with members that are empty or null.
void freeJobs(QueryObject* o)
{
    for (Job* j : o->jobs) {
        // Must come before rel_ref: the job may be gone once this reference is given back, and its
        // steps could no longer be walked.
        forgetWalks(j);
        j->rel_ref("qv_free_objs");
    }
    o->jobs.clear();
    o->next = 0;
    qv_fair_share_free(o->fairShare);
    o->fairShare = nullptr;
    qv_cluster_status_free(o->cluster);
    o->cluster = nullptr;
    qv_reservation_free(o->reservations);
    for (QvMCluster* c : o->mclusters)
        c->rel_ref("qv_free_objs");
    o->mclusters.clear();
    qv_machine_objects_free(o->machines);
    o->machines = nullptr;
    o->version.clear();
}

// The text goes to the client, which releases it with free(), hence malloc and not new. Returns
// null when memory runs out.
char* copyText(const string& s)
{
    char* p = static_cast<char*>(malloc(s.length() + 1));
    if (p != nullptr) {
        memcpy(p, s.data(), s.length());
        p[s.length()] = '\0';
    }
    return p;
}

char** copyList(const Vector<string>& v)
{
    // The extra zeroed slot is the null pointer that ends the list and stops qv_free_list. An
    // empty vector gives a list holding only that end mark.
    char** out = static_cast<char**>(calloc(static_cast<size_t>(v.size()) + 1, sizeof(char*)));
    if (out == nullptr)
        return nullptr;
    for (int i = 0; i < v.size(); i++)
        out[i] = copyText(v[i]);
    return out;
}

// Sends the request on a new connection to (address, port) and collects the jobs of the
// reply into o. 0, or a negative error code.
int runQuery(QueryObject* o, const std::string& address, int port, const string& receiver, unsigned int flag)
{
    QvSenderIdentity id = qv_sender_identity();
    id.kind = 1;
    QvConnection conn;
    // The receiving daemon's kind is the one the route flag names.
    QvReceiver to{receiver, static_cast<int>((flag >> 24) & 0x0Fu)};
    // A central manager query carries the flag 0x1300001F, so the receiver's kind is 3; a schedd
    // query carries 0x1200001F and gives 2.
    if (!conn.connectTcp(address.c_str(), port, to, 5, id))
        return failWith(QV_API_CANNOT_CONNECT, std::string("cannot connect to ") + receiver.data() + ": " +
                                                   conn.error().data());
    QvStream& s = *conn.stream();
    s.timeout_interval(120);
    if (!conn.writeHeader(kQueryCode, flag))
        return failWith(QV_API_CANNOT_CONNECT, std::string("cannot send the query to ") + receiver.data());
    s.setRouteFlag(flag);
    Element* request = o->parms;
    if (!s.route(request) || !s.endofrecord(TRUE))
        return failWith(QV_API_CANNOT_CONNECT, std::string("cannot send the query to ") + receiver.data());

    s.decode();
    int rc = 0;
    // The machines of the steps are the daemon's: this process keeps none of its own.
    QvMachine::ClientDecode clientDecode;
    // Each pass decodes one element: a job is kept, an integer ends the reply, and anything else
    // is an error. Jobs collected before a failure stay in o, so the caller has to drop them;
    // qv_get_objs does so with freeJobs.
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) {
            rc = failWith(QV_API_PROTOCOL, std::string("the reply of ") + receiver.data() + " broke off");
            break;
        }
        if (e->type() == QV_INTEGER) {
            // Starts at a value other than kEndingInteger, so a conversion that leaves v untouched
            // counts as an unexpected integer and not as a proper end.
            int v = -1;
            e->to_int(v);
            Element::discard(e);
            if (v != kEndingInteger)
                rc = failWith(QV_API_PROTOCOL, std::string("unexpected integer in the reply of ") + receiver.data());
            break;
        }
        Job* job = dynamic_cast<Job*>(e);
        if (job == nullptr) {
            Element::discard(e);
            rc = failWith(QV_API_PROTOCOL, std::string("unexpected element in the reply of ") + receiver.data());
            break;
        }
        // This is the reference that freeJobs gives back under the name qv_free_objs.
        job->get_ref("qv_get_objs");
        o->jobs.push_back(job);
    }
    // Only a reply read to its end is followed by the closing header, which has code 0 and just
    // the top byte of the flag, 0x12000000 for a schedd. After an error the stream position is
    // unknown, so the connection is simply closed.
    if (rc == 0) {
        s.skiprecord();
        if (conn.writeHeader(0, flag & 0xFF000000u))
            s.endofrecord(TRUE);
    }
    conn.close();
    return rc;
}

// The objects of a query aimed at another cluster (QV_CLUSTER_LIST): the first, with n
// their count; null with e set on a failure.
QV_element* remoteObjects(QueryObject* o, int daemon, const char* host, const std::string& cluster, int& n, int& e)
{
    // Only CLUSTERS, MCLUSTERS and JOBS reach this function; the last case is therefore JOBS, with
    // the same code as kQueryCode.
    int code = o->type == CLUSTERS ? 18 : o->type == MCLUSTERS ? 141 : 31;
    // host counts only where it names a schedd; for a query aimed at the central manager it is not
    // passed on.
    const char* schedd = (o->type == MCLUSTERS || daemon == QV_SCHEDD) ? host : nullptr;
    ReturnData* reply = nullptr;
    e = qv_remote_query_fetch(o->parms, code, schedd, cluster, &reply);
    if (e != 0)
        return nullptr;
    QV_element* first = nullptr;
    // The class of the reply, not the query type, decides which member of o is filled.
    if (QclusterReturnData* c = dynamic_cast<QclusterReturnData*>(reply)) {
        if (!c->clusters.empty()) {
            o->cluster = qv_cluster_status_from(c->clusters[0], static_cast<int>(c->clusters.size()));
            n = static_cast<int>(c->clusters.size());
            first = o->cluster;
        }
    } else if (QMclusterReturnData* m = dynamic_cast<QMclusterReturnData*>(reply)) {
        // The swap moves the references from the reply into o. freeJobs has emptied o->mclusters
        // beforehand, so the reply is left with an empty list when it is released below.
        o->mclusters.swap(m->clusters);
        o->version = m->version.data();
    } else if (QJobReturnData* j = dynamic_cast<QJobReturnData*>(reply)) {
        // The jobs are copied, not moved, so each needs a reference for o before the reply lets go
        // of its own hold. freeJobs gives these back later.
        for (Job* job : j->jobs)
            job->get_ref("qv_get_objs");
        o->jobs = j->jobs;
    } else {
        e = failWith(QV_API_PROTOCOL, "qv_get_objs: the answer of cluster " + cluster + " was not understood");
    }
    reply->rel_ref("qv_get_objs");
    // A cluster answer without records ends here with null, a count of 0 and no error; the other
    // two types report QV_API_NO_OBJECTS when empty.
    if (e != 0 || o->type == CLUSTERS)
        return first;
    n = static_cast<int>(o->type == MCLUSTERS ? o->mclusters.size() : o->jobs.size());
    if (n == 0) {
        e = failWith(QV_API_NO_OBJECTS, "no objects of cluster " + cluster + " meet the request");
        return nullptr;
    }
    o->next = 1;
    // The handle is untyped and qv_get_data casts it back to Element*, so the pointer must be
    // converted to Element* before it leaves; a raw Job* could be a different address.
    return o->type == MCLUSTERS ? static_cast<Element*>(o->mclusters[0]) : static_cast<Element*>(o->jobs[0]);
}

}  // namespace

// ---- the client process ----

ApiProcess* ApiProcess::theApiProcess = nullptr;

// The form of create() that does not let a QvError escape. The error passes to the caller, who
// frees it with qv_error, if error is given and *error is still null; otherwise it is deleted
// here, so an earlier error is not overwritten.
ApiProcess* ApiProcess::obtain(QvError** error)
{
    if (theApiProcess != nullptr)
        return theApiProcess;
    try {
        return create(1);
    } catch (QvError* x) {
        if (error != nullptr && *error == nullptr)
            *error = x;
        else
            delete x;
        return nullptr;
    }
}

// Returns the existing process or builds one. Without a global configuration file the process is
// still created, but unconfigured. A file that cannot be loaded throws before theApiProcess is
// set, so a later call tries again.
ApiProcess* ApiProcess::create(int)
{
    if (theApiProcess != nullptr)
        return theApiProcess;
    ConfigReader& c = ConfigReader::process();
    string file = ConfigReader::findGlobalFile();
    int configured = 0;
    if (!file.empty()) {
        if (!c.load())
            throw QvError::fromText(D_ALWAYS, 2, nullptr,
                                    (std::string("cannot read the configuration: ") + c.errorText() + "\n").c_str());
        configured = 1;
        // The names have to be registered before contacts are looked up, since scheddContact and
        // cmContact go through qv_names_resolve. The default stanza stands for no single machine
        // and is passed over.
        for (int i = 0; i < c.stanzaCount(); i++) {
            const ConfigStanza* st = c.stanza(i);
            if (st != nullptr && strcmp(st->type(), "machine") == 0 && !st->isDefault())
                qv_names_register(st->name(), st->own("address"), st->own("alias"));
        }
        // The stanza records (this cluster's record and the multicluster view among them).
        QvConfig::load(c);
    }
    theApiProcess = new ApiProcess;
    theApiProcess->configured_ = configured;
    // A configuration object that is already set is kept, and an unconfigured process allocates
    // none.
    if (configured && QvNetProcess::theConfig == nullptr)
        QvNetProcess::theConfig = theApiProcess->allocateConfig();
    return theApiProcess;
}

// Resetting the pointer lets the next obtain() or create() build a new process. Calling it with no
// process is harmless, as deleting null does nothing.
void ApiProcess::destroy()
{
    delete theApiProcess;
    theApiProcess = nullptr;
}

// Gives 1 with the contact filled in, or 0 only when no host was passed and the local name is
// unknown. A host that does not resolve keeps its given name and may have an empty address, in
// which case callers connect by name.
int ApiProcess::scheddContact(const char* host, string& name, string& address, int& port) const
{
    const char* h = (host != nullptr && *host) ? host : qv_local_hostname();
    if (h == nullptr || !*h)
        return 0;
    qv_names_resolve(h, name, address);
    if (name.empty())
        name = h;
    port = configured_ ? ConfigReader::process().getInt("SCHEDD_STREAM_PORT", 9605) : 9605;
    return 1;
}

// Takes the first machine stanza of this cluster whose central_manager is "true" in any letter
// case; a machine marked "alt" does not match. Returns 0 when unconfigured or when no stanza
// matches.
int ApiProcess::cmContact(string& name, string& address, int& port) const
{
    if (!configured_)
        return 0;
    ConfigReader& c = ConfigReader::process();
    for (const string& n : c.stanzaNames("machine")) {
        string v(c.stanzaValue("machine", n.data(), "central_manager", "false"));
        v.toLower();
        if (v == "true" && !qv_is_remote_machine(n)) {
            qv_names_resolve(n.data(), name, address);
            if (name.empty())
                name = n;
            port = c.getInt("CM_PORT", 9614);
            return 1;
        }
    }
    return 0;
}

// ---- queries ----

QV_element* qv_query(int type)
{
    if (type != JOBS && type != MACHINES && type != CLUSTERS && type != RESERVATIONS && type != MCLUSTERS &&
        type != FAIRSHARE) {
        failWith(QV_API_BAD_ARGUMENT, "qv_query: unknown query type");
        return nullptr;
    }
    QueryObject* o = new QueryObject;
    o->type = type;
    o->parms = new QueryParms;
    // Held by the query until qv_deallocate gives it back; freeJobs does not touch parms.
    o->parms->get_ref("qv_query");
    o->parms->uid = static_cast<int>(getuid());
    struct passwd pw;
    char buf[1024];
    // If the user has no password entry, the request goes out with the uid but without a name set
    // here.
    if (getpwuid_qv(getuid(), &pw, buf, sizeof buf) == 0)
        o->parms->user_name = pw.pw_name;
    o->parms->host_name = qv_local_hostname();
    return o;
}

// Calls add up: flags and names join those of earlier calls, while filter replaces the earlier
// one. There is no way to take a flag back short of a new query.
int qv_set_request(QV_element* query, int flags, char** list, int filter)
{
    QueryObject* o = asQuery(query);
    if (o == nullptr)
        return failWith(QV_API_BAD_ARGUMENT, "qv_set_request: not a query object");
    if ((flags & ~kKnownFlags) != 0 || flags == 0)
        return failWith(QV_API_BAD_ARGUMENT, "qv_set_request: unknown request flags");
    o->parms->flags |= flags;
    o->filter = filter;
    // Goes through the flags bit by bit and adds the same names to the list of each one set:
    // QUERY_USER | QUERY_CLASS fills lists 0 and 3. A flag with names above
    // QUERY_BG_BASE_PARTITION would need a higher bound here.
    for (int bit = 1; bit <= QUERY_BG_BASE_PARTITION; bit <<= 1) {
        if (!(flags & bit))
            continue;
        int k = listIndexOf(bit);
        if (k < 0 || list == nullptr)
            continue;
        for (char** p = list; *p != nullptr; p++)
            o->parms->lists[k].insert(string(*p));
    }
    return 0;
}

// Fetches the answer and returns its first object; the rest come from qv_next_obj. count and err
// may be null. The order of the checks matters: the old answer is freed, the request is tested,
// the process is created if needed, a remote cluster is tried, and only then does each type go to
// its own daemon.
QV_element* qv_get_objs(QV_element* query, int daemon, const char* host, int* count, int* err)
{
    int dummyCount = 0, dummyErr = 0;
    int& n = count != nullptr ? *count : dummyCount;
    int& e = err != nullptr ? *err : dummyErr;
    n = 0;
    e = 0;
    QueryObject* o = asQuery(query);
    if (o == nullptr) {
        e = failWith(QV_API_BAD_ARGUMENT, "qv_get_objs: not a query object");
        return nullptr;
    }
    // Objects handed out by an earlier call on this query lose the query's reference here, even if
    // the new request fails.
    freeJobs(o);
    if (o->type != JOBS && o->type != FAIRSHARE && o->type != CLUSTERS && o->type != RESERVATIONS &&
        o->type != MCLUSTERS && o->type != MACHINES) {
        dprintfx(D_ALWAYS, "qv_get_objs: query type %d: not supported by this build\n", o->type);
        e = failWith(QV_API_NOT_SUPPORTED, "qv_get_objs: this query type is not supported by this build");
        return nullptr;
    }
    if (o->parms->flags == 0) {
        e = failWith(QV_API_BAD_ARGUMENT, "qv_get_objs: no request set");
        return nullptr;
    }
    ApiProcess* p = ApiProcess::theApiProcess;
    if (p == nullptr) {
        try {
            p = ApiProcess::create(1);
        } catch (QvError* x) {
            string text;
            // The text is copied before x is deleted, and goes straight into t_lastError because e
            // is set separately.
            t_lastError = x->explain(text).data();
            delete x;
            e = QV_API_NO_CONFIG;
            return nullptr;
        }
    }
    std::string remoteCluster;
    // Fair share, reservation and machine queries are not redirected and stay with the local
    // cluster even when a remote one is selected.
    if ((o->type == JOBS || o->type == CLUSTERS || o->type == MCLUSTERS) && qv_remote_query_cluster(remoteCluster))
        return remoteObjects(o, daemon, host, remoteCluster, n, e);
    if (o->type == FAIRSHARE) {
        if (daemon != QV_CM) {
            e = failWith(QV_API_BAD_ARGUMENT, "qv_get_objs: fair share data comes from the central manager");
            return nullptr;
        }
        e = qv_fair_share_fetch(p, o->parms, host, &o->fairShare);
        if (e != 0)
            failWith(e, "qv_get_objs: the central manager did not answer the fair share query");
        n = o->fairShare != nullptr ? 1 : 0;
        return o->fairShare;
    }
    if (o->type == CLUSTERS) {
        if (daemon != QV_CM) {
            e = failWith(QV_API_BAD_ARGUMENT, "qv_get_objs: the cluster comes from the central manager");
            return nullptr;
        }
        e = qv_cluster_status_fetch(p, host, &o->cluster, &n);
        if (e != 0)
            failWith(e, "qv_get_objs: the central manager did not answer the cluster query");
        return o->cluster;
    }
    if (o->type == RESERVATIONS) {
        if (daemon != QV_CM) {
            e = failWith(QV_API_BAD_ARGUMENT, "qv_get_objs: reservations come from the central manager");
            return nullptr;
        }
        std::string why;
        e = qv_reservation_fetch(p, o->parms, host, o->reservations, why);
        if (e != 0) {
            failWith(e, "qv_get_objs: " + why);
            return nullptr;
        }
        n = static_cast<int>(o->reservations.size());
        // An empty reservation answer is no error: null with err 0, whereas jobs, machines and
        // multiclusters report QV_API_NO_OBJECTS.
        if (n == 0)
            return nullptr;
        o->next = 1;
        return static_cast<Element*>(o->reservations[0]);
    }
    if (o->type == MACHINES) {
        if (daemon != QV_CM) {
            e = failWith(QV_API_BAD_ARGUMENT, "qv_get_objs: machines come from the central manager");
            return nullptr;
        }
        // Names count only if QUERY_HOST was requested; otherwise hosts is passed on empty.
        const Vector<string>& named = o->parms->lists[listIndexOf(QUERY_HOST)];
        std::vector<string> hosts;
        if (o->parms->flags & QUERY_HOST)
            for (int i = 0; i < named.size(); i++)
                hosts.push_back(named[i]);
        e = qv_machine_objects_fetch(host, hosts, o->filter, &o->machines);
        if (e != 0) {
            failWith(e, "qv_get_objs: the central manager did not answer the machine query");
            return nullptr;
        }
        n = static_cast<int>(qv_machine_objects_size(o->machines));
        if (n == 0) {
            e = failWith(QV_API_NO_OBJECTS, "no machine objects meet the request");
            return nullptr;
        }
        o->next = 1;
        return qv_machine_objects_at(o->machines, 0);
    }
    if (o->type == MCLUSTERS) {
        if (daemon != QV_SCHEDD) {
            e = failWith(QV_API_BAD_ARGUMENT, "qv_get_objs: the multicluster configuration comes from a schedd");
            return nullptr;
        }
        e = qv_mcluster_fetch(p, host, o->mclusters, o->version);
        if (e != 0) {
            // Clears whatever part of the answer had arrived; the error text is set afterwards.
            freeJobs(o);
            failWith(e, "qv_get_objs: the schedd did not answer the multicluster query");
            return nullptr;
        }
        n = static_cast<int>(o->mclusters.size());
        if (n == 0) {
            e = failWith(QV_API_NO_OBJECTS, "no multicluster objects meet the request");
            return nullptr;
        }
        o->next = 1;
        return static_cast<Element*>(o->mclusters[0]);
    }
    string name, address;
    int port = 0;
    unsigned int flag = 0;
    if (daemon == QV_SCHEDD) {
        if (!p->scheddContact(host, name, address, port)) {
            e = failWith(QV_API_NO_CONFIG, "qv_get_objs: the schedd's machine is not known");
            return nullptr;
        }
        flag = (1u << 28) | (2u << 24) | kQueryCode;
    } else if (daemon == QV_CM) {
        // A host given by the caller is used as the central manager without asking the
        // configuration, so this works in an unconfigured process too, with port 9614.
        if (host != nullptr && *host) {
            qv_names_resolve(host, name, address);
            if (name.empty())
                name = host;
            port = p->configured() ? ConfigReader::process().getInt("CM_PORT", 9614) : 9614;
        } else if (!p->cmContact(name, address, port)) {
            e = failWith(QV_API_NO_CONFIG, "qv_get_objs: no central manager is configured");
            return nullptr;
        }
        flag = (1u << 28) | (3u << 24) | kQueryCode;
    } else {
        e = failWith(QV_API_BAD_ARGUMENT, "qv_get_objs: unknown daemon");
        return nullptr;
    }
    std::string dest = address.empty() ? std::string(name.data()) : std::string(address.data());
    int rc = runQuery(o, dest, port, name, flag);
    if (rc != 0) {
        // runQuery may have stored jobs before it failed, and a partial answer must not be walked
        // with qv_next_obj.
        freeJobs(o);
        e = rc;
        return nullptr;
    }
    n = static_cast<int>(o->jobs.size());
    if (n == 0) {
        e = failWith(QV_API_NO_OBJECTS, "no job objects meet the request");
        return nullptr;
    }
    o->next = 1;
    return static_cast<Element*>(o->jobs[0]);
}

// Gives -1 for a null handle, for something that is not a query, and for a query of another type.
int qv_query_administrator(QV_element* query)
{
    QueryObject* o = asQuery(query);
    return o != nullptr && o->type == MACHINES ? qv_machine_objects_administrator(o->machines) : -1;
}

// Picks the list by query type and returns null at its end. CLUSTERS and FAIRSHARE have no branch:
// they fall through to the job list, which is empty for them, so only qv_get_objs delivers their
// object.
QV_element* qv_next_obj(QV_element* query)
{
    QueryObject* o = asQuery(query);
    if (o != nullptr && o->type == RESERVATIONS)
        return o->next < o->reservations.size() ? static_cast<Element*>(o->reservations[o->next++]) : nullptr;
    if (o != nullptr && o->type == MACHINES)
        return o->next < qv_machine_objects_size(o->machines) ? qv_machine_objects_at(o->machines, o->next++) : nullptr;
    if (o != nullptr && o->type == MCLUSTERS)
        return o->next < o->mclusters.size() ? static_cast<Element*>(o->mclusters[o->next++]) : nullptr;
    if (o == nullptr || o->next >= o->jobs.size())
        return nullptr;
    return static_cast<Element*>(o->jobs[o->next++]);
}

// The type that out must point to depends on the attribute: int, long long, double, char*, an
// array or an object handle. Fair share, cluster and machine objects go to their own readers
// before the pointer is treated as an Element. Strings and arrays produced here belong to the
// client; objects do not.
int qv_get_data(QV_element* object, int code, void* out)
{
    if (object == nullptr || out == nullptr)
        return failWith(QV_API_BAD_ARGUMENT, "qv_get_data: null object or result");
    if (qv_fair_share_is_object(object))
        return qv_fair_share_get_data(object, code, out);
    if (qv_cluster_status_is_object(object))
        return qv_cluster_status_get_data(object, code, out);
    if (qv_machine_is_object(object))
        return qv_machine_get_data(object, code, out);
    Context* c = dynamic_cast<Context*>(static_cast<Element*>(object));
    if (c == nullptr)
        return failWith(QV_API_BAD_ARGUMENT, "qv_get_data: not an object");
    QV_element** objOut = static_cast<QV_element**>(out);

    if (Job* job = dynamic_cast<Job*>(c)) {
        if (code == QV_JobGetFirstStep || code == QV_JobGetNextStep) {
            std::lock_guard<std::mutex> g(g_walkMu);
            // A reference into the map, so the walk moves the stored cursor in place; the lock
            // must last until the step has been found. The first use creates a null cursor.
            UiLink<Step>*& cur = g_stepCursor[job];
            Step* s = code == QV_JobGetFirstStep ? job->firstStep(cur) : job->nextStep(cur);
            *objOut = s != nullptr ? static_cast<Element*>(s) : nullptr;
            return 0;
        }
        if (code == QV_JobCredential) {
            Credential* cr = job->credential();
            *objOut = cr != nullptr ? static_cast<Element*>(cr) : nullptr;
            return 0;
        }
    }
    if (Step* step = dynamic_cast<Step*>(c)) {
        if (code == QV_StepGetFirstMachine || code == QV_StepGetNextMachine) {
            std::lock_guard<std::mutex> g(g_walkMu);
            AttributedList<QvMachine, Status>::cursor_t& cur = g_machineCursor[step];
            // Null makes next() begin with the first machine. A step not walked before has a null
            // cursor as well, so asking for the next machine first also starts at the beginning.
            if (code == QV_StepGetFirstMachine)
                cur = nullptr;
            auto* a = step->machines.associations.next(cur);
            *objOut = a != nullptr ? static_cast<Element*>(a->object) : nullptr;
            return 0;
        }
        if (code == QV_StepGetMachineStatus) {
            std::lock_guard<std::mutex> g(g_walkMu);
            // Reports the status that goes with the machine the walk last stopped at. find() is
            // used so that asking does not create a cursor; without a walk the result is null and
            // the call still succeeds.
            auto it = g_machineCursor.find(step);
            auto* a = it != g_machineCursor.end() && it->second != nullptr ? it->second->element : nullptr;
            *objOut = a != nullptr && a->attribute != nullptr ? static_cast<Element*>(a->attribute) : nullptr;
            return 0;
        }
    }

    // Except for a QV_CONTEXT, the fetched element is discarded below, so each case must copy its
    // value out first.
    Element* e = c->fetch(code);
    if (e == nullptr)
        return failWith(QV_API_BAD_ARGUMENT, "qv_get_data: the object has no attribute of that code");
    int rc = 0;
    switch (e->type()) {
    case QV_CONTEXT:
        *objOut = e;
        return 0;   // part of the object: not freed here
    case QV_INTEGER:
        // to_int has already stored the seconds in out when the division is made there: 5400
        // becomes 90, and 119 becomes 1, since the remainder is dropped.
        if (!e->to_int(*static_cast<int*>(out)))
            rc = QV_API_BAD_ARGUMENT;
        // A reservation keeps its duration in seconds; clients read it in minutes.
        else if (code == QV_RES_DURATION && strcmp(static_cast<const Context*>(c)->type_name(), "Reservation") == 0)
            *static_cast<int*>(out) /= 60;
        break;
    case QV_INT64:
        if (!e->to_int64(*static_cast<long long*>(out)))
            rc = QV_API_BAD_ARGUMENT;
        break;
    case QV_FLOAT:
        if (!e->to_float(*static_cast<double*>(out)))
            rc = QV_API_BAD_ARGUMENT;
        break;
    case QV_STRING: {
        string t;
        e->to_string(t);
        *static_cast<char**>(out) = copyText(t);
        break;
    }
    case QV_INTEGER_VECTOR: {
        // A malloc'ed array, ended by -1.
        Vector<int> v;
        // Three values take four ints, the fourth for the end mark; an empty vector gives an array
        // with just -1. A failed conversion and a failed malloc both end as QV_API_BAD_ARGUMENT.
        int* a = e->to_vector(v) ? static_cast<int*>(malloc((static_cast<size_t>(v.size()) + 1) * sizeof(int)))
                                 : nullptr;
        if (a == nullptr) {
            rc = QV_API_BAD_ARGUMENT;
            break;
        }
        for (int i = 0; i < v.size(); i++)
            a[i] = v[i];
        a[v.size()] = -1;
        *static_cast<int**>(out) = a;
        break;
    }
    // The client gives this list back with qv_free_list.
    case QV_STRING_VECTOR: {
        Vector<string> v;
        if (e->to_vector(v))
            *static_cast<char***>(out) = copyList(v);
        else
            rc = QV_API_BAD_ARGUMENT;
        break;
    }
    default:
        rc = QV_API_NOT_SUPPORTED;
        break;
    }
    Element::discard(e);
    if (rc != 0)
        return failWith(rc, "qv_get_data: the attribute cannot be returned in this form");
    return 0;
}

// Drops the answer but keeps the request, so qv_get_objs may be called again on the same query.
int qv_free_objs(QV_element* query)
{
    QueryObject* o = asQuery(query);
    if (o == nullptr)
        return QV_API_BAD_ARGUMENT;
    freeJobs(o);
    return 0;
}

// Ends the query for good: first the answer, then the reference to the request that qv_query took,
// then the handle itself.
int qv_deallocate(QV_element* query)
{
    QueryObject* o = asQuery(query);
    if (o == nullptr)
        return QV_API_BAD_ARGUMENT;
    freeJobs(o);
    o->parms->rel_ref("qv_deallocate");
    o->magic = 0;
    delete o;
    return 0;
}

// Frees each text and then the array, stopping at the first null entry, so the list must end with
// one as copyList makes it.
void qv_free_list(char** list)
{
    if (list == nullptr)
        return;
    for (char** p = list; *p != nullptr; p++)
        free(*p);
    free(list);
}

// An error object takes precedence: it is printed on request, deleted in either case, and the
// caller's pointer set to null. Without one, the calling thread's last error text is printed.
void qv_error(QvError** error, int print)
{
    if (error != nullptr && *error != nullptr) {
        if (print) {
            string text;
            (*error)->explain(text);
            fprintf(stderr, "%s", text.data());
        }
        delete *error;
        *error = nullptr;
        return;
    }
    if (print && !t_lastError.empty())
        fprintf(stderr, "%s\n", t_lastError.c_str());
}

void qv_set_last_error(const std::string& text)
{
    t_lastError = text;
}

// Points into the thread's own string, so it holds only until the next failure in this thread;
// copy it to keep it. It is empty if nothing has failed yet.
const char* qv_last_error()
{
    return t_lastError.c_str();
}

// The text belongs to the query and is cleared by freeJobs, so it must be read before the next
// qv_get_objs, qv_free_objs or qv_deallocate.
const char* qv_mcluster_version(QV_element* query)
{
    QueryObject* o = asQuery(query);
    return o != nullptr ? o->version.c_str() : "";
}
