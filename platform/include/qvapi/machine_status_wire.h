// The cluster query (18) and the machine query (32) between a client and the central
// manager, and the extra fields of a startd's MachineUpdate (202).
//
// 18, client to central manager: int request flags (1), end of record. Answer, one record:
// int result (0, or a negative code: -17 the caller is refused), and with 0 int object count
// (one; at most QV_STATUS_MAX_ITEMS) and each cluster: string name, the central managers (int count, strings: central_manager = true first, then
// the alt ones), string active central manager, int NEGOTIATOR_INTERVAL, the machine list,
// the submit_only machines, string SCHEDULER_TYPE, int Meshvale configured, int Meshvale
// active, the SCHEDULE_BY_RESOURCES names, the floating resources (int count, at most
// QV_STATUS_MAX_ITEMS; each string name, int64 available, int64 total).
//
// 32, client to central manager: int request flags (1 all, 64 by host), int data filter
// (0 all data, 1 status line), the host names (int count, strings), end of record. Answer,
// one record: int result (0 or a negative code), and with 0 int administrator (1 when the
// caller is an administrator of the cluster, else 0), int machine count and the machines
// (qv_route_machine_status).
//
// With data filter 0 each machine is followed by its long data (qv_route_machine_long).
//
// 202, startd to central manager: string machine name, then (from this build on) int 1 or 2
// and the startd's own data (qv_route_startd_report of that version); the central manager
// reads the name alone from older startds.
//
// Every count is bounded at decode: machines and names QV_WIRE_MAX_COUNT, resources and
// adapters of one machine QV_STATUS_MAX_ITEMS.
#ifndef QVAPI_MACHINE_STATUS_WIRE_H
#define QVAPI_MACHINE_STATUS_WIRE_H

#include <vector>

#include "qvapi/base/string.h"

class NetStream;

enum { QV_QUERY_CLUSTER_CODE = 18, QV_QUERY_MACHINES_CODE = 32 };
enum { QV_STATUS_MAX_ITEMS = 4096 };

struct FloatingResourceWire {
    string name;                  // "" stands for a name the central manager could not give
    long long available = 0;
    long long total = 0;
};

struct ClusterStatusWire {
    string name;
    std::vector<string> central_managers;
    string active_cm;
    int negotiator_interval = 60;
    std::vector<string> machine_list;
    std::vector<string> submit_only;
    string scheduler_type;
    int meshvale_configured = 0;
    int meshvale_active = 0;
    std::vector<string> schedule_by_resources;
    std::vector<FloatingResourceWire> floating_resources;
};

struct ResourceStatusWire {
    string name;
    long long available = 0;
    long long total = 0;
    int from_startd = 0;      // the total was reported by the startd
    int generated = 0;        // made automatically, not configured
};

// An adapter of a machine in the long data.
struct AdapterStatusWire {
    string name;                       // adapter name
    int type = 0;                      // adapter type code
    string network_type;
    string interface_name;
    string interface_address;
    unsigned long long network_id = 0;
    int connected = 0;                 // 1 when a port of it reports connected
    int parent = -1;                   // index of the aggregate adapter holding it, or -1
};

// A run class of a machine: initiators, those in use, drained, the steps running in it.
struct ClassStatusWire {
    string name;
    int initiators = 0;
    int used = 0;
    int drained = 0;
    std::vector<string> steps;
};

// Everything else the central manager knows of a machine (data filter 0).
struct MachineLongWire {
    long long tmp_free = 0;            // kilobytes, of the temporary directory
    long long total_memory = 0;        // megabytes
    long long free_real_memory = 0;    // megabytes
    long long large_page_size = 0;     // bytes
    long long large_pages = 0;
    long long large_pages_free = 0;
    long long pages_freed = 0;
    long long pages_scanned = 0;
    long long pages_paged_in = 0;
    long long pages_paged_out = 0;
    int smt = 2;                       // 0 off, 1 on, 2 not supported
    string power_policy;               // the cpufreq governor, or "off"
    string power_mode;
    long long config_time = 0;         // the startd read its configuration
    long long state_time = 0;          // the startd entered its state
    long long update_time = 0;         // the central manager received the last update
    double speed = 1;
    string machine_mode;
    int max_starters = -1;
    int max_dstg_starters = -1;
    int prestarted_starters = 0;
    int reservation_permitted = 0;
    int execution = 0;                 // a startd runs on the machine
    string subnet;
    std::vector<string> pools;
    std::vector<string> features;
    std::vector<ClassStatusWire> classes;
    std::vector<AdapterStatusWire> adapters;
    // The configured expressions.
    string sysprio, machprio, start, suspend, resume, vacate, kill;
};

struct MachineStatusWire {
    string name;
    string architecture;
    string opsys;
    int schedd_state = 7;          // 0 available, 1 drained, 2 draining, 3 flushed, 4 flushing, 7 down
    string startd_state;           // "Down", "Idle", "Running", "Busy", "Drain", ...
    int total_jobs = 0;
    int pending_jobs = 0;
    int remove_pending_jobs = 0;
    int running_jobs = 0;
    int starting_jobs = 0;
    int running_tasks = 0;
    double load_average = 0;
    int keyboard_idle = 0;
    long long free_virtual_memory = 0;   // kilobytes
    long long physical_memory = 0;       // megabytes
    long long free_disk = 0;             // kilobytes
    int max_tasks = -1;
    int cpus = 0;
    int custom_metric = 0;
    int rset_type = 2;                   // 0 MCM affinity, 1 consumable CPUs, 2 none
    std::vector<ResourceStatusWire> resources;
    std::vector<string> adapters;
    MachineLongWire more;                // routed only with data filter 0
};

// The startd's own data in its MachineUpdate.
struct StartdReportWire {
    string architecture;        // uname -m
    string opsys;               // "Linux" and the kernel's major number
    long long free_swap = 0;    // kilobytes
    int custom_metric = 0;
    double load_average = 0;
    int cpus = 0;
    long long physical_memory = 0;   // megabytes
    long long free_disk = 0;         // kilobytes, of the execute directory
    string state;                    // "" unless the startd has one of its own (drained)
    long long total_memory = 0;      // megabytes (/proc/meminfo)
    long long free_real_memory = 0;  // megabytes, available
    long long tmp_free = 0;          // kilobytes, of the temporary directory
    long long pages_freed = 0, pages_scanned = 0, pages_paged_in = 0, pages_paged_out = 0;   // /proc/vmstat
    long long large_page_size = 0, large_pages = 0, large_pages_free = 0;                    // huge pages
    int smt = 2;
    string power_policy;
    string power_mode;
    std::vector<ClassStatusWire> classes;
    long long config_time = 0;
    long long state_time = 0;
};

// Each routes in the stream's direction: 1, or 0 (also for a count outside its bound).
int qv_route_names(NetStream& s, std::vector<string>& v, int max);
int qv_route_cluster_status(NetStream& s, ClusterStatusWire& c);
int qv_route_machine_status(NetStream& s, MachineStatusWire& m);
// version 1: the fields up to state; 2 (this build's startd) all of them.
int qv_route_startd_report(NetStream& s, StartdReportWire& r, int version = 2);
int qv_route_machine_long(NetStream& s, MachineLongWire& m);

#endif
