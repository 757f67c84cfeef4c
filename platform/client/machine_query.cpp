// The cluster query (18) and the machine query (32) of the client API.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "machine_query_client.h"
#include "qvapi/api.h"
#include "qvapi/base/names.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/config_reader.h"
#include "qvapi/machine_query.h"
#include "qvapi/machine_status_wire.h"
#include "qvapi/mcluster_config.h"
#include "qvapi/net_framework.h"
#include "qvapi/cmd_parms.h"
#include "qvapi/query_return_data.h"
#include "remote_query_client.h"
#include "stream.h"

// A floating resource of a cluster object, read with the QV_FloatingResource* codes.
struct FloatingObject {
    FloatingResourceWire w;
};

struct ClusterObject {
    ClusterStatusWire cluster;   // the first of the answer's objects
    int count = 0;               // how many the answer held
    std::vector<FloatingObject*> floating;
    size_t nextFloating = 0;     // the 2800/2801 walk
};

namespace {

std::mutex g_mu;
std::set<const void*> g_objects;
std::set<const void*> g_floating;   // the floating resources of the objects in g_objects
std::string g_addressed;   // the central manager addressed last
std::string g_answered;    // the one that answered last

const unsigned int kToCm = (1u << 28) | (3u << 24);

// The configured central managers: central_manager = true first, then the alt ones, each in
// file order; the one that answered last goes first.
std::vector<std::string> centralManagers()
{
    std::vector<std::string> first, alt;
    ConfigReader& c = ConfigReader::process();
    for (int i = 0; i < c.stanzaCount(); i++) {
        const ConfigStanza* st = c.stanza(i);
        if (st == nullptr || strcmp(st->type(), "machine") != 0 || st->isDefault() ||
            qv_is_remote_machine(string(st->name())))
            continue;
        string v(st->get("central_manager", "false"));
        v.toLower();
        if (v == "true")
            first.push_back(st->name());
        else if (v == "alt")
            alt.push_back(st->name());
    }
    first.insert(first.end(), alt.begin(), alt.end());
    std::lock_guard<std::mutex> g(g_mu);
    for (size_t i = 1; i < first.size(); i++)
        if (first[i] == g_answered) {
            first.erase(first.begin() + static_cast<long>(i));
            first.insert(first.begin(), g_answered);
            break;
        }
    return first;
}

// One exchange with the central manager cm: 0 or its negative result; QV_API_CANNOT_CONNECT
// or QV_API_PROTOCOL when it did not answer.
int exchangeWith(ApiProcess* p, const std::string& cm, int code, const std::function<int(NetStream&)>& send,
                 const std::function<int(NetStream&)>& receive)
{
    string name, address;
    qv_names_resolve(cm.c_str(), name, address);
    if (name.empty())
        name = cm.c_str();
    int port = p->configured() ? ConfigReader::process().getInt("CM_PORT", 9614) : 9614;
    std::string dest = address.empty() ? std::string(name.data()) : std::string(address.data());
    QvSenderIdentity id = qv_sender_identity();
    id.kind = 1;
    QvConnection conn;
    unsigned int flag = kToCm | static_cast<unsigned int>(code);
    if (!conn.connectTcp(dest.c_str(), port, QvReceiver{name, 3}, 5, id))
        return QV_API_CANNOT_CONNECT;
    QvStream& s = *conn.stream();
    s.timeout_interval(120);
    if (!conn.writeHeader(code, flag))
        return QV_API_CANNOT_CONNECT;
    s.setRouteFlag(flag);
    s.encode();
    if (!send(s) || !s.endofrecord(TRUE))
        return QV_API_CANNOT_CONNECT;
    s.decode();
    int result = 0;
    if (!s.route(result))
        return QV_API_PROTOCOL;
    if (result == 0 && !receive(s))
        return QV_API_PROTOCOL;
    s.skiprecord();
    if (conn.writeHeader(0, flag & 0xFF000000u))
        s.endofrecord(TRUE);
    conn.close();
    return result > 0 ? QV_API_PROTOCOL : result;
}

}  // namespace

const char* qv_addressed_cm()
{
    static thread_local std::string copy;
    std::lock_guard<std::mutex> g(g_mu);
    copy = g_addressed;
    return copy.c_str();
}

int qv_cm_exchange(ApiProcess* p, const char* host, int code, const std::function<int(NetStream&)>& send,
                   const std::function<int(NetStream&)>& receive)
{
    if (p == nullptr)
        return QV_API_NO_CONFIG;
    std::vector<std::string> cms;
    if (host != nullptr && *host)
        cms.push_back(host);
    else if (p->configured())
        cms = centralManagers();
    if (cms.empty())
        return QV_API_NO_CONFIG;
    int rc = QV_API_CANNOT_CONNECT;
    for (const std::string& cm : cms) {
        {
            std::lock_guard<std::mutex> g(g_mu);
            g_addressed = cm;
        }
        rc = exchangeWith(p, cm, code, send, receive);
        if (rc != QV_API_CANNOT_CONNECT && rc != QV_API_PROTOCOL) {
            std::lock_guard<std::mutex> g(g_mu);
            g_answered = cm;
            break;
        }
    }
    return rc;
}

// ---- the cluster object ----

int qv_cluster_status_fetch(ApiProcess* p, const char* host, ClusterObject** out, int* count)
{
    *out = nullptr;
    *count = 0;
    ClusterObject* o = new ClusterObject;
    int flags = 1;
    int rc = qv_cm_exchange(
        p, host, QV_QUERY_CLUSTER_CODE, [&](NetStream& s) { return s.route(flags); },
        [&](NetStream& s) {
            if (!s.route(o->count) || o->count < 0 || o->count > QV_STATUS_MAX_ITEMS)
                return 0;
            for (int i = 0; i < o->count; i++) {
                ClusterStatusWire w;
                if (!qv_route_cluster_status(s, i == 0 ? o->cluster : w))
                    return 0;
            }
            return 1;
        });
    if (rc != 0) {
        delete o;
        return rc;
    }
    if (o->count == 0) {
        delete o;
        return 0;
    }
    *count = o->count;
    *out = qv_cluster_status_adopt(o);
    return 0;
}

ClusterObject* qv_cluster_status_from(const ClusterStatusWire& w, int count)
{
    ClusterObject* o = new ClusterObject;
    o->cluster = w;
    o->count = count;
    return qv_cluster_status_adopt(o);
}

ClusterObject* qv_cluster_status_adopt(ClusterObject* o)
{
    for (const FloatingResourceWire& w : o->cluster.floating_resources)
        o->floating.push_back(new FloatingObject{w});
    std::lock_guard<std::mutex> g(g_mu);
    g_objects.insert(o);
    g_floating.insert(o->floating.begin(), o->floating.end());
    return o;
}

bool qv_cluster_status_is_object(const void* object)
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_objects.count(object) != 0 || g_floating.count(object) != 0;
}

namespace {

char** copyNames(const std::vector<string>& v)
{
    char** out = static_cast<char**>(calloc(v.size() + 1, sizeof(char*)));
    if (out == nullptr)
        return nullptr;
    for (size_t i = 0; i < v.size(); i++)
        out[i] = strdup(v[i].data());
    return out;
}

}  // namespace

namespace {

int floatingGetData(const FloatingObject* r, int code, void* out)
{
    switch (code) {
    case QV_FloatingResourceName:
        *static_cast<char**>(out) = r->w.name.empty() ? nullptr : strdup(r->w.name.data());
        return 0;
    case QV_FloatingResourceAvailable:
        *static_cast<unsigned long long*>(out) = static_cast<unsigned long long>(r->w.available < 0 ? 0 : r->w.available);
        return 0;
    case QV_FloatingResourceTotal:
        *static_cast<unsigned long long*>(out) = static_cast<unsigned long long>(r->w.total < 0 ? 0 : r->w.total);
        return 0;
    default: return QV_API_BAD_ARGUMENT;
    }
}

}  // namespace

int qv_cluster_status_get_data(const void* object, int code, void* out)
{
    {
        std::lock_guard<std::mutex> g(g_mu);
        if (g_floating.count(object) != 0)
            return floatingGetData(static_cast<const FloatingObject*>(object), code, out);
    }
    if (code == QV_ClusterGetFirstFloatingResource || code == QV_ClusterGetNextFloatingResource) {
        ClusterObject* o = const_cast<ClusterObject*>(static_cast<const ClusterObject*>(object));
        if (code == QV_ClusterGetFirstFloatingResource)
            o->nextFloating = 0;
        *static_cast<void**>(out) = o->nextFloating < o->floating.size() ? o->floating[o->nextFloating++] : nullptr;
        return 0;
    }
    const ClusterStatusWire& c = static_cast<const ClusterObject*>(object)->cluster;
    char** text = static_cast<char**>(out);
    char*** list = static_cast<char***>(out);
    int* number = static_cast<int*>(out);
    switch (code) {
    case QV_ClusterName: *text = strdup(c.name.data()); return 0;
    case QV_ClusterSchedulerType: *text = strdup(c.scheduler_type.data()); return 0;
    case QV_ClusterActiveCM: *text = strdup(c.active_cm.data()); return 0;
    case QV_ClusterCentralManagers: *list = copyNames(c.central_managers); return 0;
    case QV_ClusterMachineList: *list = copyNames(c.machine_list); return 0;
    case QV_ClusterSubmitOnly: *list = copyNames(c.submit_only); return 0;
    case QV_ClusterScheduleByResources: *list = copyNames(c.schedule_by_resources); return 0;
    case QV_ClusterNegotiatorInterval: *number = c.negotiator_interval; return 0;
    case QV_ClusterMeshvaleConfigured: *number = c.meshvale_configured; return 0;
    case QV_ClusterMeshvaleActive: *number = c.meshvale_active; return 0;
    default: return QV_API_BAD_ARGUMENT;
    }
}

void qv_cluster_status_free(ClusterObject* object)
{
    if (object == nullptr)
        return;
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_objects.erase(object);
        for (FloatingObject* r : object->floating)
            g_floating.erase(r);
    }
    for (FloatingObject* r : object->floating)
        delete r;
    delete object;
}

// ---- the machine objects ----

int QvResource::display(string& text, const Vector<string>& scheduleBy) const
{
    int bits = 0;
    std::string t(name.data());
    bool listed = false;
    for (int i = 0; i < scheduleBy.size(); i++)
        listed = listed || scheduleBy[i] == name;
    if (!listed) {
        t += "*";
        bits |= QV_RESOURCE_NOT_SCHEDULED;
    }
    if (from_startd) {
        t += "+";
        bits |= QV_RESOURCE_FROM_STARTD;
    }
    if (generated) {
        t += "<";
        bits |= QV_RESOURCE_GENERATED;
    }
    t += "(" + std::to_string(available) + "," + std::to_string(total) + ")";
    text = t.c_str();
    return bits;
}

string& QvMcm::to_string(string& out) const
{
    out = "";
    return out;
}

QvMachineStatus::QvMachineStatus(const MachineStatusWire& w)
    : name(w.name), architecture(w.architecture), opsys(w.opsys), schedd_state(w.schedd_state),
      startd_state(w.startd_state), total_jobs(w.total_jobs), pending_jobs(w.pending_jobs),
      remove_pending_jobs(w.remove_pending_jobs), running_jobs(w.running_jobs), starting_jobs(w.starting_jobs),
      running_tasks(w.running_tasks), load_average(w.load_average), keyboard_idle(w.keyboard_idle),
      free_virtual_memory(w.free_virtual_memory), physical_memory(w.physical_memory), free_disk(w.free_disk),
      max_tasks(w.max_tasks), cpus(w.cpus), custom_metric(w.custom_metric), rset_type(w.rset_type),
      adapters(w.adapters), details(w.more)
{
    for (const ResourceStatusWire& r : w.resources) {
        QvResource x;
        x.name = r.name;
        x.available = r.available;
        x.total = r.total;
        x.from_startd = r.from_startd;
        x.generated = r.generated;
        resources.push_back(x);
    }
}

QvQueryMachines::QvQueryMachines()
{
    ApiProcess::create(1);
}

QvQueryMachines::~QvQueryMachines()
{
    freeObjs();
}

int QvQueryMachines::setRequest(int flags, char** hosts, int filter, int)
{
    if (flags != QUERY_ALL && flags != QUERY_HOST)
        return QV_API_BAD_ARGUMENT;
    if (flags == QUERY_HOST && hosts == nullptr)
        return QV_API_BAD_ARGUMENT;
    flags_ = flags;
    filter_ = filter;
    hosts_.clear();
    if (flags == QUERY_HOST)
        for (char** h = hosts; *h != nullptr; h++)
            hosts_.push_back(string(*h));
    return 0;
}

QvMachineStatus* QvQueryMachines::getObjs(int daemon, const char* host, int* count, int* err)
{
    int dummyCount = 0, dummyErr = 0;
    int& n = count != nullptr ? *count : dummyCount;
    int& e = err != nullptr ? *err : dummyErr;
    n = 0;
    e = 0;
    freeObjs();
    administrator_ = -1;
    if (daemon != QV_CM || flags_ == 0) {
        e = QV_API_BAD_ARGUMENT;
        return nullptr;
    }
    std::vector<MachineStatusWire> got;
    std::string remote;
    int rc = 0;
    if (qv_remote_query_cluster(remote)) {
        // The same request, carried out by the central manager of that cluster.
        QueryParms* q = new QueryParms;
        q->get_ref("QvQueryMachines::getObjs");
        q->query_flags = flags_;
        q->data_filter = filter_;
        for (const string& h : hosts_)
            q->lists[2].insert(h);
        ReturnData* reply = nullptr;
        rc = qv_remote_query_fetch(q, QV_QUERY_MACHINES_CODE, nullptr, remote, &reply);
        q->rel_ref("QvQueryMachines::getObjs");
        if (QmachineReturnData* m = dynamic_cast<QmachineReturnData*>(reply)) {
            got = m->machines;
            administrator_ = 0;   // an administrator here is none there
        } else if (rc == 0)
            rc = QV_API_PROTOCOL;
        if (reply != nullptr)
            reply->rel_ref("QvQueryMachines::getObjs");
    } else {
        rc = qv_cm_exchange(
            ApiProcess::theApiProcess, host, QV_QUERY_MACHINES_CODE,
            [&](NetStream& s) {
                return s.route(flags_) && s.route(filter_) && qv_route_names(s, hosts_, QV_WIRE_MAX_COUNT);
            },
            [&](NetStream& s) {
                int k = 0, admin = 0;
                if (!s.route(admin) || !s.route(k) || k < 0 || k > QV_WIRE_MAX_COUNT)
                    return 0;
                got.clear();
                for (int i = 0; i < k; i++) {
                    MachineStatusWire w;
                    if (!qv_route_machine_status(s, w) || (filter_ == 0 && !qv_route_machine_long(s, w.more)))
                        return 0;
                    got.push_back(w);
                }
                administrator_ = admin != 0 ? 1 : 0;
                return 1;
            });
    }
    if (rc != 0) {
        e = rc;
        return nullptr;
    }
    for (const MachineStatusWire& w : got)
        objs_.push_back(new QvMachineStatus(w));
    n = static_cast<int>(objs_.size());
    if (n == 0) {
        e = QV_API_NO_OBJECTS;
        return nullptr;
    }
    next_ = 1;
    return objs_[0];
}

QvMachineStatus* QvQueryMachines::nextObj()
{
    return next_ < objs_.size() ? objs_[next_++] : nullptr;
}

void QvQueryMachines::freeObjs()
{
    for (QvMachineStatus* m : objs_)
        delete m;
    objs_.clear();
    next_ = 0;
}

// ---- texts of the long listing ----

string QvMachineStatus::adapterText(const AdapterStatusWire& a)
{
    std::string t = std::string(a.name.data()) + "(" + a.network_type.data() + "," + a.interface_name.data() + "," +
                    a.interface_address.data() + ")";
    return string(t.c_str());
}

const char* enum_to_string_rset(int type)
{
    switch (type) {
    case 0: return "RSET_MCM_AFFINITY";
    case 1: return "RSET_CONSUMABLE_CPUS";
    default: return "RSET_NONE";
    }
}

string FormatExpression2(const string& expr)
{
    return expr;
}

string AbbreviatedByteFormat2(long long bytes)
{
    if (bytes == 0)
        return string("undefined");
    const char* units[] = {"kb", "mb", "gb"};
    double v = static_cast<double>(bytes);
    if (bytes > -1024 && bytes < 1024)
        return string((std::to_string(bytes) + " b").c_str());
    int u = -1;
    while (u < 2 && (v >= 1024 || v <= -1024)) {
        v /= 1024;
        u++;
    }
    char buf[64];
    snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    return string(buf);
}
