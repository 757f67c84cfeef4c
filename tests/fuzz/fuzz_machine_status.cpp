// Fuzz target: arbitrary bytes as the answers of the cluster query (18) and the machine
// query (32), as a startd's MachineUpdate data and as the Meshvale machine of the Meshvale
// query (150), read as the client and the central manager read them (one selector byte, then the record stream). Counts beyond their bounds
// must fail the decode; what decodes is written again and must decode to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "qvapi/machine_status_wire.h"
#include "qvapi/meshvale.h"
#include "qvapi/xdr_stream.h"

namespace {

// Order counts: the lists {a, b} and {b, a} differ. The size test comes first, so that b[i] stays
// in range in the loop.
bool sameNames(const std::vector<string>& a, const std::vector<string>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (!(a[i] == b[i]))
            return false;
    return true;
}

// Decodes a value of T with route from data, re-encodes it and decodes it again; check
// compares the two.
template <typename T, typename Route, typename Check>
void roundTrip(const uint8_t* data, size_t size, Route route, Check check)
{
    // Input that does not decode is an ordinary outcome and returns quietly. Once a value has been
    // accepted, any failure to write it, read it back or match it aborts. The same route does both
    // directions, as the stream decides whether it reads or writes, so checks placed inside a
    // route run up to three times per input.
    QvMemoryStream s(reinterpret_cast<const char*>(data), static_cast<unsigned>(size));
    s.decode();
    // A record stream has to be moved to the start of a record before its first item is read; the
    // second decode below does the same.
    s.skiprecord();
    T first;
    if (!route(s, first))
        return;
    QvMemoryStream out;
    // Ending the record with TRUE pushes out what is still buffered, so that out.data() and
    // out.size() cover the whole record when back is built from them.
    if (!route(out, first) || !out.endofrecord(TRUE))
        abort();
    QvMemoryStream back(out.data(), out.size());
    back.decode();
    back.skiprecord();
    T again;
    if (!route(back, again) || !check(first, again))
        abort();
}

bool sameFloating(const std::vector<FloatingResourceWire>& a, const std::vector<FloatingResourceWire>& b)
{
    // This checks the bound as well as equality: testing a alone is enough, because b has the same
    // size by then.
    if (a.size() != b.size() || a.size() > QV_STATUS_MAX_ITEMS)
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (!(a[i].name == b[i].name) || a[i].available != b[i].available || a[i].total != b[i].total)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // The selector is taken modulo 4, so every byte value picks a reader: 7 gives 3, the Meshvale
    // machine, and 6 gives 2, which the default branch handles.
    switch (data[0] % 4) {
    case 0:
        roundTrip<ClusterStatusWire>(
            data + 1, size - 1, [](NetStream& s, ClusterStatusWire& c) { return qv_route_cluster_status(s, c); },
            [](const ClusterStatusWire& a, const ClusterStatusWire& b) {
                return a.name == b.name && sameNames(a.central_managers, b.central_managers) &&
                       a.negotiator_interval == b.negotiator_interval && sameNames(a.machine_list, b.machine_list) &&
                       sameNames(a.submit_only, b.submit_only) && a.scheduler_type == b.scheduler_type &&
                       sameNames(a.schedule_by_resources, b.schedule_by_resources) &&
                       sameFloating(a.floating_resources, b.floating_resources);
            });
        break;
    case 1:
        roundTrip<MachineStatusWire>(
            data + 1, size - 1,
            [](NetStream& s, MachineStatusWire& m) {
                // A decode must start from an empty value, or old entries could mix with those
                // read. While encoding, filled lists are expected, hence the isDecoding test.
                if (s.isDecoding() && !(m.resources.empty() && m.adapters.empty()))
                    abort();
                // The long part follows the first part in the same record and is touched only when
                // the first part went through.
                int ok = qv_route_machine_status(s, m) && qv_route_machine_long(s, m.more);
                if (ok && (m.resources.size() > QV_STATUS_MAX_ITEMS || m.adapters.size() > QV_STATUS_MAX_ITEMS ||
                           m.more.classes.size() > QV_STATUS_MAX_ITEMS || m.more.adapters.size() > QV_STATUS_MAX_ITEMS))
                    abort();   // the bounds hold
                // A parent is an index into this same list, or -1 for none: with three adapters 2
                // passes and 3 aborts. The cast keeps the comparison signed; against an unsigned
                // size, -1 would turn into a huge number and abort.
                for (const AdapterStatusWire& a : m.more.adapters)
                    if (ok && (a.parent < -1 || a.parent >= static_cast<int>(m.more.adapters.size())))
                        abort();   // an adapter's aggregate is one of the machine's adapters
                return ok;
            },
            [](const MachineStatusWire& a, const MachineStatusWire& b) {
                return a.name == b.name && a.startd_state == b.startd_state && a.total_jobs == b.total_jobs &&
                       a.free_disk == b.free_disk && a.resources.size() == b.resources.size() &&
                       sameNames(a.adapters, b.adapters) && a.more.adapters.size() == b.more.adapters.size() &&
                       a.more.classes.size() == b.more.classes.size() && a.more.start == b.more.start;
            });
        break;
    case 3:
        roundTrip<MvMachine>(
            data + 1, size - 1,
            [](NetStream& s, MvMachine& m) {
                int ok = qv_route_mv_machine(s, m);
                if (ok && (m.bps.size() > MV_MAX_ITEMS || m.wires.size() > MV_MAX_ITEMS ||
                           m.partitions.size() > MV_MAX_ITEMS || m.switches.size() > MV_MAX_ITEMS))
                    abort();   // the bounds hold
                // The verdict is dropped on purpose, since a decoded machine may have either
                // answer; the call only has to survive whatever sizes and coordinates were read.
                if (ok)
                    mv_geometry_ok(m);
                return ok;
            },
            [](const MvMachine& a, const MvMachine& b) {
                // The sizes are compared first and same guards each loop, so b.partitions[i] is
                // not reached when the two lists differ in length.
                bool same = a.name == b.name && a.bps.size() == b.bps.size() && a.wires.size() == b.wires.size() &&
                            a.partitions.size() == b.partitions.size() && a.switches.size() == b.switches.size();
                for (int d = 0; same && d < 3; d++)
                    same = a.size[d] == b.size[d] && a.bp_size[d] == b.bp_size[d];
                for (size_t i = 0; same && i < a.partitions.size(); i++)
                    same = a.partitions[i].id == b.partitions[i].id && sameNames(a.partitions[i].users, b.partitions[i].users);
                return same;
            });
        break;
    default:
        roundTrip<StartdReportWire>(
            data + 1, size - 1, [](NetStream& s, StartdReportWire& r) { return qv_route_startd_report(s, r); },
            [](const StartdReportWire& a, const StartdReportWire& b) {
                return a.architecture == b.architecture && a.opsys == b.opsys && a.free_swap == b.free_swap &&
                       a.state == b.state;
            });
        break;
    }
    return 0;
}
