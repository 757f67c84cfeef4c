// The Meshvale answer of a remote query (qvapi/meshvale_return_data.h): the answer's own
// fields, then one attribute holding the machine count (0 or 1) and the machine.
#include "qvapi/meshvale_return_data.h"
#include "stream.h"

namespace {

const int kMeshvale = 14301;

}  // namespace

int QmvReturnData::encode(QvStream& s)
{
    int code = kMeshvale;
    int n = static_cast<int>(machines.size());
    if (!ReturnData::encode(s) || !s.route(code) || n > 1 || !s.route(n))
        return 0;
    for (MvMachine& m : machines)
        if (!qv_route_mv_machine(s, m))
            return 0;
    return 1;
}

int QmvReturnData::decode(QV_Specification code, QvStream& s)
{
    if (code != kMeshvale)
        return ReturnData::decode(code, s);
    int n = 0;
    if (!s.route(n) || n < 0 || n > 1)
        return 0;
    machines.assign(n, MvMachine());
    for (MvMachine& m : machines)
        if (!qv_route_mv_machine(s, m))
            return 0;
    return 1;
}
