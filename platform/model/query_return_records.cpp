// The answers of the remote queries (qvapi/query_return_data.h): the answer's own fields,
// then one attribute whose value is the list in the form a client reads from a local peer.
#include "job_step.h"
#include "qv_machine.h"
#include "qvapi/meshvale_return_data.h"
#include "qvapi/query_return_data.h"
#include "qvapi/records.h"
#include "stream.h"

namespace {

// Encodes and decodes the answers to remote queries, with one class for each kind of list. Each
// encode writes the ReturnData part, then its own code and its data; each decode handles that one
// code and passes others to ReturnData. Machines and clusters are held by value, while
// multicluster records and jobs are counted references that the destructors release. No static
// object registers these types, so qv_register_query_return_data has to be called before the
// factory can create them from its entries.
const int kMachines = 14001;
const int kClusters = 14101;
const int kMClusters = 14201;
const int kJobs = 14401;
const int kClasses = 14501;
const int kMaxMClusters = 4096;
// Works out to 0x2100001F: 2 in the bits from 28 up, 1 at bit 24 and 31 in the low five bits.
// Encoding and decoding of jobs both set it, and the two must agree.
const unsigned int kClientJobForm = (2u << 28) | (1u << 24) | 31u;

template <class T>
Context* make() { return new T(); }

// route needs a variable it can refer to, so the constant is copied first.
int code_of(QvStream& s, int code)
{
    int c = code;
    return s.route(c);
}

// With a max of 4096, counts of 0 and 4096 pass and 4097 fails. After a failure n may hold the
// rejected number, so callers return without using it.
int count_of(QvStream& s, int& n, int max)
{
    return s.route(n) && n >= 0 && n <= max;
}

}  // namespace

void qv_register_query_return_data()
{
    context_factory()->add_context_allocator(QV_SUBTYPE_QMACHINE_RETURN_DATA, make<QmachineReturnData>);
    context_factory()->add_context_allocator(QV_SUBTYPE_QCLUSTER_RETURN_DATA, make<QclusterReturnData>);
    context_factory()->add_context_allocator(QV_SUBTYPE_QMCLUSTER_RETURN_DATA, make<QMclusterReturnData>);
    context_factory()->add_context_allocator(QV_SUBTYPE_QJOB_RETURN_DATA, make<QJobReturnData>);
    context_factory()->add_context_allocator(QV_SUBTYPE_QCLASS_RETURN_DATA, make<QclassReturnData>);
    context_factory()->add_context_allocator(QV_SUBTYPE_QMV_RETURN_DATA, make<QmvReturnData>);
}

// ---- machines ----

int QmachineReturnData::encode(QvStream& s)
{
    if (!ReturnData::encode(s) || !code_of(s, kMachines))
        return 0;
    int n = static_cast<int>(machines.size());
    // filter travels ahead of the machines because the reader needs it to know what follows each
    // one: at 0 a status part and a long part, otherwise the status part alone.
    if (!s.route(filter) || !s.route(n))
        return 0;
    for (MachineStatusWire& m : machines)
        if (!qv_route_machine_status(s, m) || (filter == 0 && !qv_route_machine_long(s, m.more)))
            return 0;
    return 1;
}

int QmachineReturnData::decode(QV_Specification code, QvStream& s)
{
    if (code != kMachines)
        return ReturnData::decode(code, s);
    int n = 0;
    if (!s.route(filter) || !count_of(s, n, QV_WIRE_MAX_COUNT))
        return 0;
    // Clearing makes a repeated decode replace the list instead of extending it. If a machine
    // fails to route, those read before it stay in the list.
    machines.clear();
    for (int i = 0; i < n; i++) {
        MachineStatusWire m;
        if (!qv_route_machine_status(s, m) || (filter == 0 && !qv_route_machine_long(s, m.more)))
            return 0;
        machines.push_back(m);
    }
    return 1;
}

// ---- clusters ----

int QclusterReturnData::encode(QvStream& s)
{
    if (!ReturnData::encode(s) || !code_of(s, kClusters))
        return 0;
    int n = static_cast<int>(clusters.size());
    if (!s.route(n))
        return 0;
    for (ClusterStatusWire& c : clusters)
        if (!qv_route_cluster_status(s, c))
            return 0;
    return 1;
}

int QclusterReturnData::decode(QV_Specification code, QvStream& s)
{
    if (code != kClusters)
        return ReturnData::decode(code, s);
    int n = 0;
    if (!count_of(s, n, QV_STATUS_MAX_ITEMS))
        return 0;
    clusters.clear();
    for (int i = 0; i < n; i++) {
        ClusterStatusWire c;
        if (!qv_route_cluster_status(s, c))
            return 0;
        clusters.push_back(c);
    }
    return 1;
}

// ---- multicluster records ----

QMclusterReturnData::~QMclusterReturnData()
{
    // Each pointer in clusters must come with a reference held for this record, as decode takes,
    // because one is given back here for each entry.
    for (QvMCluster* c : clusters)
        c->rel_ref("QMclusterReturnData");
}

int QMclusterReturnData::encode(QvStream& s)
{
    if (!ReturnData::encode(s) || !code_of(s, kMClusters))
        return 0;
    int n = static_cast<int>(clusters.size());
    if (!s.route(n))
        return 0;
    for (QvMCluster* c : clusters)
        if (!c->routeFastPath(s))
            return 0;
    // version follows the last cluster, and decode reads it in that same place.
    return s.route(version);
}

int QMclusterReturnData::decode(QV_Specification code, QvStream& s)
{
    if (code != kMClusters)
        return ReturnData::decode(code, s);
    int n = 0;
    if (!count_of(s, n, kMaxMClusters))
        return 0;
    for (int i = 0; i < n; i++) {
        QvMCluster* c = new QvMCluster();
        // The reference is taken and the pointer stored before any routing, so a cluster that
        // fails halfway is still released by the destructor.
        c->get_ref("QMclusterReturnData");
        clusters.push_back(c);
        if (!c->routeFastPath(s))
            return 0;
    }
    return s.route(version);
}

// ---- jobs ----

QJobReturnData::~QJobReturnData()
{
    for (Job* j : jobs)
        j->rel_ref("QJobReturnData");
}

int QJobReturnData::encode(QvStream& s)
{
    if (!ReturnData::encode(s) || !code_of(s, kJobs))
        return 0;
    int n = static_cast<int>(jobs.size());
    if (!s.route(n))
        return 0;
    // Each job as a schedd writes it for a querying client, whatever the stream carries.
    unsigned int flag = s.routeFlag();
    s.setRouteFlag(kClientJobForm);
    int ok = 1;
    for (size_t i = 0; ok && i < jobs.size(); i++) {
        Element* e = jobs[i];
        ok = s.route(e);
    }
    // The loop ends through ok instead of returning, so the caller's flag is put back after a
    // failure too.
    s.setRouteFlag(flag);
    return ok;
}

int QJobReturnData::decode(QV_Specification code, QvStream& s)
{
    if (code != kJobs)
        return ReturnData::decode(code, s);
    int n = 0;
    if (!count_of(s, n, QV_WIRE_MAX_COUNT))
        return 0;
    unsigned int flag = s.routeFlag();
    s.setRouteFlag(kClientJobForm);
    int ok = 1;
    for (int i = 0; ok && i < n; i++) {
        Element* e = nullptr;
        ok = Element::route_decode(s, e);
        // Accepts only an element that decoded and really is a Job. After a failed route the cast
        // is skipped, and a null or differently typed element gives a null j; each of these cases
        // discards e and ends with 0.
        Job* j = ok ? dynamic_cast<Job*>(e) : nullptr;
        if (j == nullptr) {
            Element::discard(e);
            ok = 0;
            break;
        }
        // This reference is matched by the rel_ref in the destructor, which also covers jobs kept
        // from a decode that failed later on.
        j->get_ref("QJobReturnData");
        jobs.push_back(j);
    }
    // The break above leads here as well, so the flag is restored on each way out of the loop.
    s.setRouteFlag(flag);
    return ok;
}

// ---- classes ----

namespace {

// Serves both directions: on writing, the resize keeps the same length, and on reading it makes
// room for the incoming values. A vector of three ints is routed as 3 and then the three values.
int route_ints(NetStream& s, std::vector<int>& v)
{
    int n = static_cast<int>(v.size());
    if (!s.route(n) || n < 0 || n > QV_WIRE_MAX_COUNT)
        return 0;
    v.resize(n);
    for (int& x : v)
        if (!s.route(x))
            return 0;
    return 1;
}

}  // namespace

// Used by both encode and decode, so a change of order here changes writer and reader together.
// Each int list is routed with its own count.
int qv_route_class_lists(NetStream& s, std::vector<string>& names, std::vector<int>& maximum,
                         std::vector<int>& free, std::vector<int>& constraints)
{
    return qv_route_names(s, names, QV_WIRE_MAX_COUNT) && route_ints(s, maximum) && route_ints(s, free) &&
           route_ints(s, constraints);
}

int QclassReturnData::encode(QvStream& s)
{
    if (!ReturnData::encode(s) || !code_of(s, kClasses))
        return 0;
    // localClasses lies outside the shared routine and comes last, here and in decode alike.
    return qv_route_class_lists(s, classNames, maximumSlots, freeSlots, classConstraints) &&
           qv_route_names(s, localClasses, QV_WIRE_MAX_COUNT);
}

int QclassReturnData::decode(QV_Specification code, QvStream& s)
{
    if (code != kClasses)
        return ReturnData::decode(code, s);
    return qv_route_class_lists(s, classNames, maximumSlots, freeSlots, classConstraints) &&
           qv_route_names(s, localClasses, QV_WIRE_MAX_COUNT);
}
