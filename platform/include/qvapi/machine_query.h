// The machine and cluster queries of the client API (qvstatus).
//
//   QvQueryMachines q;                            // creates the client process (QvError*)
//   q.setRequest(QUERY_ALL, NULL, STATUS_LINE, 0);   // or QUERY_HOST with a host list
//   QvMachineStatus* m = q.getObjs(QV_CM, NULL, &count, &err);
//   while (m) { ...; m = q.nextObj(); }
//   q.freeObjs();
//
// The cluster object comes from qv_query(CLUSTERS), qv_set_request(q, QUERY_ALL, NULL, 0)
// and qv_get_objs(q, QV_CM, NULL, &count, &err); read it with qv_get_data and the
// QV_Cluster* codes below.
//
// With daemon QV_CM and no host both queries try the configured central managers in order
// (central_manager = true, then the alt ones in file order), beginning with the one that
// answered last; qv_addressed_cm() names the one addressed last (the one that answered, or
// the last one tried). A central manager that refuses the caller gives the error -17.
#ifndef QVAPI_MACHINE_QUERY_H
#define QVAPI_MACHINE_QUERY_H

#include <vector>

#include "qv/vector.h"
#include "qvapi/base/string.h"
#include "qvapi/machine_status_wire.h"
#include "qvapi/meshvale.h"

// qv_get_data codes of the cluster object.
enum {
    QV_ClusterName = 2802,                 // char*
    QV_ClusterSchedulerType = 2809,        // char*
    QV_ClusterCentralManagers = 2810,      // char**
    QV_ClusterActiveCM = 2811,             // char*
    QV_ClusterNegotiatorInterval = 2812,   // int
    QV_ClusterMachineList = 2813,          // char**
    QV_ClusterSubmitOnly = 2814,           // char**
    QV_ClusterMeshvaleConfigured = 2815,   // int
    QV_ClusterMeshvaleActive = 2816,       // int
    QV_ClusterScheduleByResources = 2817,  // char**
    QV_ClusterGetFirstFloatingResource = 2800,   // QV_element*, NULL when there is none
    QV_ClusterGetNextFloatingResource = 2801     // QV_element*, NULL after the last
};

// qv_get_data codes of a machine object (query type MACHINES, daemon QV_CM): int unless noted;
// texts are malloc'ed copies. 806 is -1 without run policy; 815 counts the pending, removing,
// running and starting steps of the machine's schedd, 817 all its steps, 820 the running tasks.
enum {
    QV_MachineArchitecture = 801,        // char*
    QV_MachineCustomMetric = 802,
    QV_MachineCpus = 803,
    QV_MachineFreeDisk = 804,            // long long (kilobytes)
    QV_MachineFreeSwap = 805,            // long long (kilobytes)
    QV_MachineMaxStarters = 806,
    QV_MachineKeyboardIdle = 807,        // seconds
    QV_MachineLoadAverage = 808,         // double
    QV_MachineMaxTasks = 809,
    QV_MachineRealMemory = 810,          // long long (megabytes)
    /* 811 QV_MachineName (qvapi/api.h), char* */
    QV_MachineOperatingSystem = 812,     // char*
    QV_MachinePendingJobs = 813,
    QV_MachineStartingJobs = 814,
    QV_MachineScheddRunningJobs = 815,
    QV_MachineScheddState = 816,         // 0 available, 1 drained, 2 draining, 3 flushed, 4 flushing, 7 down
    QV_MachineScheddTotalJobs = 817,
    QV_MachineRemovePendingJobs = 818,
    QV_MachineStartdState = 819,         // char*
    QV_MachineStartdRunningJobs = 820
};
// The machine behind a machine object of qv_get_objs (null for any other object).
class QvMachineStatus;
const QvMachineStatus* qv_machine_status(const void* object);
// After qv_get_objs on a MACHINES query: 1 when the central manager answered that the caller
// is an administrator, 0 when it answered not, -1 without an answer (or another query).
int qv_query_administrator(void* query);

// qv_get_data codes of a floating resource of the cluster object.
enum {
    QV_FloatingResourceName = 2900,        // char* (NULL when the central manager gave none)
    QV_FloatingResourceAvailable = 2903,   // unsigned long long: the total less what running steps hold
    QV_FloatingResourceTotal = 2904        // unsigned long long
};

// Result bits of QvResource::display.
enum { QV_RESOURCE_NOT_SCHEDULED = 1, QV_RESOURCE_FROM_STARTD = 2, QV_RESOURCE_GENERATED = 4 };

// A consumable resource of a machine.
class QvResource {
public:
    string name;
    long long available = 0;
    long long total = 0;
    int from_startd = 0;
    int generated = 0;

    // text = "name(available,total)", the name marked "*" when it is not in scheduleBy,
    // "+" when the total came from the startd, "<" when it was made automatically; returns
    // the bits of the marks given.
    int display(string& text, const Vector<string>& scheduleBy) const;
};

// An MCM of a machine (none in this build: resource sets are off).
class QvMcm {
public:
    // The MCM as text; empty in this build.
    string& to_string(string& out) const;
};

// One machine as the central manager reports it.
class QvMachineStatus {
public:
    QvMachineStatus() {}
    explicit QvMachineStatus(const MachineStatusWire& w);

    string name;
    string architecture;
    string opsys;
    int schedd_state = 7;   // 0 available, 1 drained, 2 draining, 3 flushed, 4 flushing, 7 down
    string startd_state;
    int total_jobs = 0;
    int pending_jobs = 0;
    int remove_pending_jobs = 0;
    int running_jobs = 0;
    int starting_jobs = 0;
    int running_tasks = 0;
    double load_average = 0;
    int keyboard_idle = 0;
    long long free_virtual_memory = 0;
    long long physical_memory = 0;
    long long free_disk = 0;
    int max_tasks = -1;
    int cpus = 0;
    int custom_metric = 0;
    int rset_type = 2;      // 0 "RSET_MCM_AFFINITY", 1 consumable CPUs, 2 none
    std::vector<QvResource> resources;
    std::vector<string> adapters;
    std::vector<QvMcm> mcms;
    MachineLongWire details;   // with data filter 0 only

    // An adapter's own status text: its name, network type, interface name and address.
    static string adapterText(const AdapterStatusWire& a);

    // The machine's CPU list as text (empty in this build).
    string cpuListText() const { return string(); }
};

class QvQueryMachines {
public:
    // Creates the client process; a configuration that cannot be read is thrown (QvError*).
    QvQueryMachines();
    ~QvQueryMachines();
    QvQueryMachines(const QvQueryMachines&) = delete;
    QvQueryMachines& operator=(const QvQueryMachines&) = delete;

    // flags QUERY_ALL or QUERY_HOST (hosts: a NULL-terminated list); filter ALL_DATA or
    // STATUS_LINE. 0, or a negative code.
    int setRequest(int flags, char** hosts, int filter, int);
    // The first machine, or NULL with *err: QV_API_NO_OBJECTS, -17 refused, another negative
    // code the central manager could not be asked.
    QvMachineStatus* getObjs(int daemon, const char* host, int* count, int* err);
    QvMachineStatus* nextObj();
    void freeObjs();
    // What the last answer said of the caller: 1 an administrator, 0 not, -1 no answer yet.
    int callerIsAdministrator() const { return administrator_; }

private:
    int administrator_ = -1;
    int flags_ = 0;
    int filter_ = 1;
    std::vector<string> hosts_;
    std::vector<QvMachineStatus*> objs_;
    size_t next_ = 0;
};

// The query of the Meshvale system: qvapi/meshvale.h.

const char* qv_addressed_cm();

// Adapter type codes.
enum { QV_ADAPTER_SWITCH = 67, QV_ADAPTER_SWITCH_PORTLESS = 70, QV_ADAPTER_AGGREGATE = 95,
       QV_ADAPTER_IB_SWITCH = 144, QV_ADAPTER_IB_SWITCH2 = 145, QV_ADAPTER_ETHERNET = 20 };

// The resource-set support type as text: "RSET_MCM_AFFINITY", "RSET_CONSUMABLE_CPUS",
// "RSET_NONE" (any other value too).
const char* enum_to_string_rset(int type);
// A configured expression as printed: the text itself, "" for none.
string FormatExpression2(const string& expr);
// bytes as "N.N kb", "N.N mb" or "N.N gb" (below 1 kb: "N b"); "undefined" for 0.
string AbbreviatedByteFormat2(long long bytes);

#endif
