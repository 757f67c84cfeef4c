// The records of the cluster and machine queries and of the startd's machine update.
#include "qvapi/machine_status_wire.h"

#include "stream.h"

// Serves both directions: when encoding, n is the size sent; when decoding, route replaces it with
// the count received. Returns 0 on the first failure, and a decoded vector may then be only partly
// filled.
int qv_route_names(NetStream& s, std::vector<string>& v, int max)
{
    int n = static_cast<int>(v.size());
    // The range is tested before the vector is sized, so a bad count cannot cause a huge
    // allocation: with max 3, a received 4 returns 0 here. The limit binds the sender as well.
    if (!s.route(n) || n < 0 || n > max)
        return 0;
    // Decoding throws away the old contents and makes n blank entries, so that the loop below has
    // something to fill. When encoding, the entries are left alone.
    if (s.isDecoding())
        v.assign(static_cast<size_t>(n), string());
    for (string& x : v)
        if (!s.route(x))
            return 0;
    return 1;
}

namespace {

// Same scheme as qv_route_names, with three values per entry and the limit fixed at
// QV_STATUS_MAX_ITEMS.
int qv_route_floating(NetStream& s, std::vector<FloatingResourceWire>& v)
{
    int n = static_cast<int>(v.size());
    if (!s.route(n) || n < 0 || n > QV_STATUS_MAX_ITEMS)
        return 0;
    if (s.isDecoding())
        v.assign(static_cast<size_t>(n), FloatingResourceWire());
    for (FloatingResourceWire& r : v)
        if (!s.route(r.name) || !s.route(r.available) || !s.route(r.total))
            return 0;
    return 1;
}

}  // namespace

// The order of this chain is the record's layout, and nothing on the stream names the fields.
// Sender and receiver must therefore run the same sequence, and a member moved or inserted on one
// side shifts everything after it. The first failure ends the chain.
int qv_route_cluster_status(NetStream& s, ClusterStatusWire& c)
{
    return s.route(c.name) && qv_route_names(s, c.central_managers, QV_WIRE_MAX_COUNT) && s.route(c.active_cm) &&
           s.route(c.negotiator_interval) && qv_route_names(s, c.machine_list, QV_WIRE_MAX_COUNT) &&
           qv_route_names(s, c.submit_only, QV_WIRE_MAX_COUNT) && s.route(c.scheduler_type) &&
           s.route(c.meshvale_configured) && s.route(c.meshvale_active) &&
           qv_route_names(s, c.schedule_by_resources, QV_WIRE_MAX_COUNT) && qv_route_floating(s, c.floating_resources);
}

// Fixed fields come first, then the counted resources, then the adapter names. On a failure part
// way through decoding, the members already read keep their new values.
int qv_route_machine_status(NetStream& s, MachineStatusWire& m)
{
    if (!(s.route(m.name) && s.route(m.architecture) && s.route(m.opsys) && s.route(m.schedd_state) &&
          s.route(m.startd_state) && s.route(m.total_jobs) && s.route(m.pending_jobs) &&
          s.route(m.remove_pending_jobs) && s.route(m.running_jobs) && s.route(m.starting_jobs) &&
          s.route(m.running_tasks) && s.route(m.load_average) && s.route(m.keyboard_idle) &&
          s.route(m.free_virtual_memory) && s.route(m.physical_memory) && s.route(m.free_disk) &&
          s.route(m.max_tasks) && s.route(m.cpus) && s.route(m.custom_metric) && s.route(m.rset_type)))
        return 0;
    int n = static_cast<int>(m.resources.size());
    if (!s.route(n) || n < 0 || n > QV_STATUS_MAX_ITEMS)
        return 0;
    if (s.isDecoding())
        m.resources.assign(static_cast<size_t>(n), ResourceStatusWire());
    for (ResourceStatusWire& r : m.resources)
        if (!s.route(r.name) || !s.route(r.available) || !s.route(r.total) || !s.route(r.from_startd) ||
            !s.route(r.generated))
            return 0;
    return qv_route_names(s, m.adapters, QV_STATUS_MAX_ITEMS);
}

namespace {

// Each class carries its own counted list of steps, so the limit applies to the number of classes
// and again to the steps of each one.
int routeClasses(NetStream& s, std::vector<ClassStatusWire>& v)
{
    int n = static_cast<int>(v.size());
    if (!s.route(n) || n < 0 || n > QV_STATUS_MAX_ITEMS)
        return 0;
    if (s.isDecoding())
        v.assign(static_cast<size_t>(n), ClassStatusWire());
    for (ClassStatusWire& c : v)
        if (!s.route(c.name) || !s.route(c.initiators) || !s.route(c.used) || !s.route(c.drained) ||
            !qv_route_names(s, c.steps, QV_STATUS_MAX_ITEMS))
            return 0;
    return 1;
}

int routeAdapters(NetStream& s, std::vector<AdapterStatusWire>& v)
{
    int n = static_cast<int>(v.size());
    if (!s.route(n) || n < 0 || n > QV_STATUS_MAX_ITEMS)
        return 0;
    if (s.isDecoding())
        v.assign(static_cast<size_t>(n), AdapterStatusWire());
    for (AdapterStatusWire& a : v) {
        // The unsigned id travels as a signed 64-bit value and is cast back below. An id with all
        // bits set goes out as -1 and returns unchanged; when encoding, the write-back stores the
        // value already there.
        long long id = static_cast<long long>(a.network_id);
        if (!s.route(a.name) || !s.route(a.type) || !s.route(a.network_type) || !s.route(a.interface_name) ||
            !s.route(a.interface_address) || !s.route(id) || !s.route(a.connected) || !s.route(a.parent))
            return 0;
        a.network_id = static_cast<unsigned long long>(id);
        // Parent is held to the range of a position in this list, with -1 also allowed: for n = 3,
        // -1 to 2 pass and 3 fails. The test is against n and not the current position, so an
        // adapter may refer to one that comes later.
        if (a.parent < -1 || a.parent >= n)
            return 0;
    }
    return 1;
}

}  // namespace

// The version decides how much is on the stream, so both sides must pass the same one. Below 2 the
// record ends after state, the call succeeds, and the remaining members of r keep the values they
// had.
int qv_route_startd_report(NetStream& s, StartdReportWire& r, int version)
{
    if (!(s.route(r.architecture) && s.route(r.opsys) && s.route(r.free_swap) && s.route(r.custom_metric) &&
          s.route(r.load_average) && s.route(r.cpus) && s.route(r.physical_memory) && s.route(r.free_disk) &&
          s.route(r.state)))
        return 0;
    return version < 2 || (s.route(r.total_memory) && s.route(r.free_real_memory) && s.route(r.tmp_free) &&
           s.route(r.pages_freed) && s.route(r.pages_scanned) && s.route(r.pages_paged_in) &&
           s.route(r.pages_paged_out) && s.route(r.large_page_size) && s.route(r.large_pages) &&
           s.route(r.large_pages_free) && s.route(r.smt) && s.route(r.power_policy) && s.route(r.power_mode) &&
           routeClasses(s, r.classes) && s.route(r.config_time) && s.route(r.state_time));
}

// Shares many members with the second half of the startd report but orders them differently:
// tmp_free leads here, while there it follows total_memory and free_real_memory. The two layouts
// are not interchangeable. No version is passed, so a change of layout has to reach both sides
// together.
int qv_route_machine_long(NetStream& s, MachineLongWire& m)
{
    return s.route(m.tmp_free) && s.route(m.total_memory) && s.route(m.free_real_memory) &&
           s.route(m.large_page_size) && s.route(m.large_pages) && s.route(m.large_pages_free) &&
           s.route(m.pages_freed) && s.route(m.pages_scanned) && s.route(m.pages_paged_in) &&
           s.route(m.pages_paged_out) && s.route(m.smt) && s.route(m.power_policy) && s.route(m.power_mode) &&
           s.route(m.config_time) && s.route(m.state_time) && s.route(m.update_time) && s.route(m.speed) &&
           s.route(m.machine_mode) && s.route(m.max_starters) && s.route(m.max_dstg_starters) &&
           s.route(m.prestarted_starters) && s.route(m.reservation_permitted) && s.route(m.execution) &&
           s.route(m.subnet) && qv_route_names(s, m.pools, QV_STATUS_MAX_ITEMS) &&
           qv_route_names(s, m.features, QV_STATUS_MAX_ITEMS) && routeClasses(s, m.classes) &&
           routeAdapters(s, m.adapters) && s.route(m.sysprio) && s.route(m.machprio) && s.route(m.start) &&
           s.route(m.suspend) && s.route(m.resume) && s.route(m.vacate) && s.route(m.kill);
}
