// The Meshvale query of the client API (150 to the central manager).
#include "machine_query_client.h"
#include "qvapi/api.h"
#include "qvapi/meshvale.h"
#include "qvapi/machine_status_wire.h"
#include "qvapi/net_framework.h"
#include "stream.h"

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
    int rc = qv_cm_exchange(
        ApiProcess::theApiProcess, host, QV_QUERY_MESHVALE_CODE,
        [&](NetStream& s) { return s.route(flags_) && qv_route_names(s, names_, MV_MAX_ITEMS); },
        [&](NetStream& s) {
            if (!s.route(got) || got < 0 || got > 1)
                return 0;
            return got == 0 ? 1 : qv_route_mv_machine(s, *m);
        });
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
