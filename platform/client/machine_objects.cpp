// Machine objects for qv_get_objs / qv_get_data: one element per machine the central manager
// reports, read by the machine table's codes.
#include "machine_objects.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "qvapi/api.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/machine_query.h"

namespace {

// Turns the central manager's machine answer into objects that outlive the query. The fetch copies
// each status into an element of its own, enters its address in g_objects under g_mu and collects
// the elements in a set. The data function reads single values from an element by code. The set
// owns its elements, so freeing it ends the life of each pointer obtained from it.
struct MachineElement {
    QvMachineStatus status;
};

// The machine objects alive, so qv_get_data can tell them from the other objects.
std::mutex g_mu;
std::set<const void*> g_objects;

// The copy includes the terminator and is released by the caller with free; null means no memory.
char* copyText(const string& s)
{
    char* p = static_cast<char*>(malloc(s.length() + 1));
    if (p != nullptr)
        memcpy(p, s.data(), s.length() + 1);
    return p;
}

// Keeps a negative count from lowering a sum.
int nonNegative(int v)
{
    return v < 0 ? 0 : v;
}

}  // namespace

struct MachineSet {
    std::vector<MachineElement*> machines;
    int administrator = -1;   // the answer's word on the caller
};

// Returns 0 with a set, which may be empty, or an error code with *out null. An empty hosts list
// asks for all machines.
int qv_machine_objects_fetch(const char* host, const std::vector<string>& hosts, int filter, MachineSet** out)
{
    *out = nullptr;
    QvQueryMachines* q = nullptr;
    try {
        q = new QvQueryMachines;
    } catch (QvError* x) {
        // The constructor throws a pointer, so the error object has to be deleted here.
        delete x;
        return QV_API_NO_CONFIG;
    }
    std::vector<char*> names;
    // The pointers lead into the strings of hosts, which must stay unchanged while names is in
    // use; a null pointer ends the array.
    for (const string& h : hosts)
        names.push_back(const_cast<char*>(h.data()));
    names.push_back(nullptr);
    // Any filter other than ALL_DATA is treated as STATUS_LINE.
    int rc = q->setRequest(hosts.empty() ? QUERY_ALL : QUERY_HOST, hosts.empty() ? nullptr : names.data(),
                           filter == ALL_DATA ? ALL_DATA : STATUS_LINE, 0);
    if (rc != 0) {
        delete q;
        return rc;
    }
    int count = 0, err = 0;
    MachineSet* set = new MachineSet;
    for (QvMachineStatus* m = q->getObjs(QV_CM, host, &count, &err); m != nullptr; m = q->nextObj()) {
        MachineElement* e = new MachineElement;
        // A copy is needed because the query is deleted before the set is handed out.
        e->status = *m;
        set->machines.push_back(e);
        std::lock_guard<std::mutex> g(g_mu);
        g_objects.insert(e);
    }
    // Has to be read before the query goes away on the next line.
    set->administrator = q->callerIsAdministrator();
    delete q;
    // Finding no machines is not a failure: the caller gets an empty set. Other errors drop the
    // elements gathered so far.
    if (err != 0 && err != QV_API_NO_OBJECTS) {
        qv_machine_objects_free(set);
        return err;
    }
    *out = set;
    return 0;
}

int qv_machine_objects_administrator(const MachineSet* set)
{
    return set != nullptr ? set->administrator : -1;
}

size_t qv_machine_objects_size(const MachineSet* set)
{
    return set != nullptr ? set->machines.size() : 0;
}

// Returns a borrowed pointer, or null for a missing set or an index past the end.
void* qv_machine_objects_at(MachineSet* set, size_t i)
{
    return set != nullptr && i < set->machines.size() ? set->machines[i] : nullptr;
}

void qv_machine_objects_free(MachineSet* set)
{
    if (set == nullptr)
        return;
    for (MachineElement* e : set->machines) {
        {
            std::lock_guard<std::mutex> g(g_mu);
            // Unregistered before the delete, so that a reused address is not taken for a machine.
            g_objects.erase(e);
        }
        delete e;
    }
    delete set;
}

// Looks at the address only and does not read through it.
bool qv_machine_is_object(const void* object)
{
    std::lock_guard<std::mutex> g(g_mu);
    return object != nullptr && g_objects.count(object) != 0;
}

// The checked way from an object to its status; the pointer is valid until the owning set is
// freed.
const QvMachineStatus* qv_machine_status(const QV_element* object)
{
    return qv_machine_is_object(object) ? &static_cast<const MachineElement*>(object)->status : nullptr;
}

// Expects an object that qv_machine_is_object has accepted, as the cast is unchecked. The code
// determines the type behind out.
int qv_machine_get_data(const void* object, int code, void* out)
{
    const QvMachineStatus& m = static_cast<const MachineElement*>(object)->status;
    // Three views of the same pointer; only the one that fits the code is written through.
    int* i = static_cast<int*>(out);
    long long* ll = static_cast<long long*>(out);
    char** text = static_cast<char**>(out);
    switch (code) {
    case QV_MachineArchitecture: *text = copyText(m.architecture); return *text ? 0 : QV_API_BAD_ARGUMENT;
    case QV_MachineCustomMetric: *i = m.custom_metric; return 0;
    case QV_MachineCpus: *i = m.cpus; return 0;
    case QV_MachineFreeDisk: *ll = m.free_disk; return 0;
    case QV_MachineFreeSwap: *ll = m.free_virtual_memory; return 0;
    // Without execution details the answer is -1 instead of the stored number.
    case QV_MachineMaxStarters: *i = m.details.execution ? m.details.max_starters : -1; return 0;
    case QV_MachineKeyboardIdle: *i = m.keyboard_idle; return 0;
    case QV_MachineLoadAverage: *static_cast<double*>(out) = m.load_average; return 0;
    case QV_MachineMaxTasks: *i = m.max_tasks; return 0;
    case QV_MachineRealMemory: *ll = m.physical_memory; return 0;
    case QV_MachineName: *text = copyText(m.name); return *text ? 0 : QV_API_BAD_ARGUMENT;
    case QV_MachineOperatingSystem: *text = copyText(m.opsys); return *text ? 0 : QV_API_BAD_ARGUMENT;
    case QV_MachinePendingJobs: *i = m.pending_jobs; return 0;
    case QV_MachineStartingJobs: *i = m.starting_jobs; return 0;
    // A sum of four counts in which negative ones are taken as 0: pending 2, remove pending -1,
    // running 3 and starting 0 give 5.
    case QV_MachineScheddRunningJobs:
        *i = nonNegative(m.pending_jobs) + nonNegative(m.remove_pending_jobs) + nonNegative(m.running_jobs) +
             nonNegative(m.starting_jobs);
        return 0;
    case QV_MachineScheddState: *i = m.schedd_state; return 0;
    case QV_MachineScheddTotalJobs: *i = m.total_jobs; return 0;
    case QV_MachineRemovePendingJobs: *i = m.remove_pending_jobs; return 0;
    case QV_MachineStartdState: *text = copyText(m.startd_state); return *text ? 0 : QV_API_BAD_ARGUMENT;
    case QV_MachineStartdRunningJobs: *i = m.running_tasks; return 0;
    // An unknown code leaves the caller's variable untouched.
    default: return QV_API_BAD_ARGUMENT;
    }
}
