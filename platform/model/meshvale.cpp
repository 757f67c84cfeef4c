// The Meshvale machine records: the names of their enumerated values and their routing.
#include <cstring>

#include "qvapi/machine_status_wire.h"
#include "qvapi/meshvale.h"
#include "stream.h"

namespace {

// Turns the enumerated values of machine records into text and moves a whole machine over a stream
// in either direction. qv_route_mv_machine routes the plain fields first and then the nested lists
// through routeEach, which routes a count and runs a lambda on each element. The same calls serve
// for reading and writing, so their order is the wire format. The name tables are indexed by the
// enumerated value, with UNKNOWN for a value outside the table.
const char* pick(const char* const* names, int count, int v)
{
    return v >= 0 && v < count ? names[v] : "UNKNOWN";
}

// A name's position is the value it stands for, so inserting or reordering entries changes the
// text of existing values. The tables are independent: ERROR is 3 here but 5 in kPartitionStates.
const char* const kStates[] = {"UP", "DOWN", "MISSING", "ERROR", "NAV"};
const char* const kPartitionStates[] = {"FREE", "CONFIG", "READY", "BUSY", "DEALLOC", "ERROR", "NAV"};
const char* const kDimensions[] = {"X", "Y", "Z"};
const char* const kPorts[] = {"PLUS_X", "MINUS_X", "PLUS_Y", "MINUS_Y", "PLUS_Z", "MINUS_Z",
                              "PORT_S0", "PORT_S1", "PORT_S2", "PORT_S3", "PORT_S4", "PORT_S5"};
const char* const kQuarters[] = {"Q1", "Q2", "Q3", "Q4"};
const char* const kModes[] = {"COPROCESSOR", "VIRTUAL_NODE"};
const char* const kConnections[] = {"MESH", "TORUS", "PREFER_TORUS"};
const char* const kTypes[] = {"HPC", "HTC_SMP", "HTC_DUAL", "HTC_VN", "HTC_LINUX_SMP"};

// The length is deduced from the array itself, so the bound given to pick follows the table when a
// name is added; kStates gives 5.
template <size_t N>
int countOf(const char* const (&)[N])
{
    return static_cast<int>(N);
}

int routeList(NetStream& s, std::vector<string>& v)
{
    return qv_route_names(s, v, MV_MAX_ITEMS);
}

// v's count and then each element with one.
template <class T, class F>
int routeEach(NetStream& s, std::vector<T>& v, F one)
{
    // On writing, n carries the vector's size. On reading, route overwrites it, and the range
    // check rejects a bad count before any memory is reserved for it.
    int n = static_cast<int>(v.size());
    if (!s.route(n) || n < 0 || n > MV_MAX_ITEMS)
        return 0;
    // Reading replaces the old contents with n default elements for the loop to fill; writing
    // leaves the vector as it is.
    if (s.isDecoding())
        v.assign(static_cast<size_t>(n), T());
    for (T& x : v)
        if (!one(x))
            return 0;
    return 1;
}

}  // namespace

const char* enum_to_string(MvState v) { return pick(kStates, countOf(kStates), v); }
const char* enum_to_string(MvPartitionState v) { return pick(kPartitionStates, countOf(kPartitionStates), v); }
const char* enum_to_string(MvDimension v) { return pick(kDimensions, countOf(kDimensions), v); }
const char* enum_to_string(MvPort v) { return pick(kPorts, countOf(kPorts), v); }
const char* enum_to_string(MvQuarter v) { return pick(kQuarters, countOf(kQuarters), v); }
const char* enum_to_string(MvMode v) { return pick(kModes, countOf(kModes), v); }
const char* enum_to_string(MvConnection v) { return pick(kConnections, countOf(kConnections), v); }
const char* enum_to_string(MvPartitionType v) { return pick(kTypes, countOf(kTypes), v); }

// Tries the values from 0 to count - 1 through name, so the lowest match wins. The comparison is
// case-sensitive, and -1 means no match. text goes straight to strcmp and must not be null.
int mv_enum_from_string(const char* (*name)(int), int count, const char* text)
{
    for (int i = 0; i < count; i++)
        if (strcmp(name(i), text) == 0)
            return i;
    return -1;
}

bool mv_geometry_ok(const MvMachine& m)
{
    long long cells = 1;
    for (int d = 0; d < 3; d++) {
        // A size below 1 is refused, but a bp_size of 0 is accepted. Each size is bounded before
        // it enters the product, which is kept in a long long; sizes 8, 8 and 4 give 256 cells to
        // compare with the limit.
        if (m.size[d] < 1 || m.size[d] > MV_MAX_DIMENSION || m.bp_size[d] < 0 || m.bp_size[d] > MV_MAX_DIMENSION)
            return false;
        cells *= m.size[d];
    }
    return cells <= MV_MAX_CELLS;
}

// Returns 0 at the first route that fails. On reading, the members routed before that point keep
// their new values.
int qv_route_mv_machine(NetStream& s, MvMachine& m)
{
    if (!(s.route(m.name) && s.route(m.size[0]) && s.route(m.size[1]) && s.route(m.size[2]) &&
          s.route(m.bp_size[0]) && s.route(m.bp_size[1]) && s.route(m.bp_size[2]) && s.route(m.jobs_in_queue) &&
          s.route(m.running_jobs)))
        return 0;
    // The lambdas are defined from the inside out because each captures the one it needs: bp
    // routes its node cards through card, and card routes its ionodes through ionode.
    auto ionode = [&](MvIONode& x) {
        return s.route(x.id) && s.route(x.ip_address) && s.route(x.partition) && s.route(x.partition_state);
    };
    auto card = [&](MvNodeCard& x) {
        return s.route(x.id) && s.route(x.state) && s.route(x.quarter) && s.route(x.sub_divided_busy) &&
               s.route(x.partition) && s.route(x.partition_state) && routeEach(s, x.ionodes, ionode);
    };
    auto bp = [&](MvBP& x) {
        return s.route(x.id) && s.route(x.state) && s.route(x.location[0]) && s.route(x.location[1]) &&
               s.route(x.location[2]) && s.route(x.memory) && s.route(x.ionode_count) && s.route(x.sub_divided_busy) &&
               s.route(x.drained) && s.route(x.partition) && s.route(x.partition_state) &&
               routeEach(s, x.node_cards, card);
    };
    auto conn = [&](MvPortConnection& x) {
        return s.route(x.from_port) && s.route(x.to_port) && s.route(x.partition) && s.route(x.partition_state);
    };
    auto sw = [&](MvSwitch& x) {
        return s.route(x.id) && s.route(x.state) && s.route(x.bp) && s.route(x.dimension) &&
               routeEach(s, x.connections, conn);
    };
    auto wire = [&](MvWire& x) {
        return s.route(x.id) && s.route(x.state) && s.route(x.from_component) && s.route(x.from_port) &&
               s.route(x.to_component) && s.route(x.to_port) && s.route(x.partition) && s.route(x.partition_state);
    };
    // A partition carries its bps, node cards, switches and wires as lists of strings, not as
    // nested records.
    auto part = [&](MvPartition& x) {
        return s.route(x.id) && s.route(x.type) && s.route(x.state) && s.route(x.description) && s.route(x.owner) &&
               routeList(s, x.users) && s.route(x.connection) && s.route(x.size) && s.route(x.shape[0]) &&
               s.route(x.shape[1]) && s.route(x.shape[2]) && s.route(x.ionode_count) && routeList(s, x.ionodes) &&
               s.route(x.mode) && s.route(x.mloader_image) && s.route(x.cn_load_image) && s.route(x.io_load_image) &&
               s.route(x.mvrts_image) && s.route(x.linux_image) && s.route(x.ramdisk_image) && s.route(x.small) &&
               routeList(s, x.bps) && routeList(s, x.node_cards) && routeList(s, x.switches) && routeList(s, x.wires);
    };
    // The && chain fixes the order of the four lists and stops at the first failure, leaving the
    // later lists untouched.
    return routeEach(s, m.bps, bp) && routeEach(s, m.switches, sw) && routeEach(s, m.wires, wire) &&
           routeEach(s, m.partitions, part);
}
