// The Meshvale query of the client API (150 to the central manager, or through the schedd
// of this machine to another cluster's when QV_CLUSTER_LIST names one).
#include "machine_query_client.h"
#include "qvapi/api.h"
#include "qvapi/cmd_parms.h"
#include "qvapi/meshvale.h"
#include "qvapi/meshvale_return_data.h"
#include "qvapi/machine_status_wire.h"
#include "qvapi/net_framework.h"
#include "remote_query_client.h"
#include "stream.h"

namespace {

const int kMeshvaleList = 8;   // the query record's list of base partition or partition names

// The machine of another cluster's central manager into m: 0 with got 0 or 1, or the
// failure's code (its text the library's last error).
int remote_machine(int flags, const std::vector<string>& names, const std::string& cluster, MvMachine& m,
                   int& got)
{
    QueryParms* q = new QueryParms;
    q->get_ref("QvQueryMeshvale::getObjs");
    q->query_flags = flags;
    for (const string& n : names)
        q->lists[kMeshvaleList].insert(n);
    ReturnData* reply = nullptr;
    int rc = qv_remote_query_fetch(q, QV_QUERY_MESHVALE_CODE, nullptr, cluster, &reply);
    q->rel_ref("QvQueryMeshvale::getObjs");
    if (QmvReturnData* d = dynamic_cast<QmvReturnData*>(reply)) {
        got = d->machines.empty() ? 0 : 1;
        if (got)
            m = d->machines[0];
    } else if (rc == 0) {
        qv_set_last_error("The answer of cluster " + cluster + " was not understood.");
        rc = QV_API_PROTOCOL;
    }
    if (reply != nullptr)
        reply->rel_ref("QvQueryMeshvale::getObjs");
    return rc;
}

}  // namespace

QvQueryMeshvale::QvQueryMeshvale()
{
    ApiProcess::create(1);
}

QvQueryMeshvale::~QvQueryMeshvale()
{
    freeObjs();
}

int QvQueryMeshvale::setRequest(int flags, char** names, int, int)
{
    if (flags != MV_QUERY_MACHINE && flags != MV_QUERY_BPS && flags != MV_QUERY_PARTITIONS)
        return QV_API_BAD_ARGUMENT;
    flags_ = flags;
    names_.clear();
    for (char** n = names; n != nullptr && *n != nullptr; n++)
        if (names_.size() < MV_MAX_ITEMS)
            names_.push_back(string(*n));
    return 0;
}

MvMachine* QvQueryMeshvale::getObjs(int daemon, const char* host, int* count, int* err)
{
    int dummyCount = 0, dummyErr = 0;
    int& n = count != nullptr ? *count : dummyCount;
    int& e = err != nullptr ? *err : dummyErr;
    n = 0;
    e = 0;
    freeObjs();
    if (daemon != QV_CM || flags_ == 0) {
        e = QV_API_BAD_ARGUMENT;
        return nullptr;
    }
    MvMachine* m = new MvMachine;
    int got = 0;
    std::string remote;
    int rc;
    if (qv_remote_query_cluster(remote)) {
        rc = remote_machine(flags_, names_, remote, *m, got);
    } else {
        rc = qv_cm_exchange(
            ApiProcess::theApiProcess, host, QV_QUERY_MESHVALE_CODE,
            [&](NetStream& s) { return s.route(flags_) && qv_route_names(s, names_, MV_MAX_ITEMS); },
            [&](NetStream& s) {
                if (!s.route(got) || got < 0 || got > 1)
                    return 0;
                return got == 0 ? 1 : qv_route_mv_machine(s, *m);
            });
    }
    if (rc != 0 || got == 0) {
        delete m;
        e = rc != 0 ? rc : QV_API_NO_OBJECTS;
        return nullptr;
    }
    machine_ = m;
    n = 1;
    return m;
}

void QvQueryMeshvale::freeObjs()
{
    delete machine_;
    machine_ = nullptr;
}
