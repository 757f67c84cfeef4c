// The records of the cluster and machine queries and of the startd's machine update.
#include "qvapi/machine_status_wire.h"

#include "stream.h"

int qv_route_names(NetStream& s, std::vector<string>& v, int max)
{
    int n = static_cast<int>(v.size());
    if (!s.route(n) || n < 0 || n > max)
        return 0;
    if (s.isDecoding())
        v.assign(static_cast<size_t>(n), string());
    for (string& x : v)
        if (!s.route(x))
            return 0;
    return 1;
}

namespace {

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

int qv_route_cluster_status(NetStream& s, ClusterStatusWire& c)
{
    return s.route(c.name) && qv_route_names(s, c.central_managers, QV_WIRE_MAX_COUNT) && s.route(c.active_cm) &&
           s.route(c.negotiator_interval) && qv_route_names(s, c.machine_list, QV_WIRE_MAX_COUNT) &&
           qv_route_names(s, c.submit_only, QV_WIRE_MAX_COUNT) && s.route(c.scheduler_type) &&
           s.route(c.meshvale_configured) && s.route(c.meshvale_active) &&
           qv_route_names(s, c.schedule_by_resources, QV_WIRE_MAX_COUNT) && qv_route_floating(s, c.floating_resources);
}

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

int qv_route_startd_report(NetStream& s, StartdReportWire& r)
{
    return s.route(r.architecture) && s.route(r.opsys) && s.route(r.free_swap) && s.route(r.custom_metric) &&
           s.route(r.load_average) && s.route(r.cpus) && s.route(r.physical_memory) && s.route(r.free_disk) &&
           s.route(r.state);
}
