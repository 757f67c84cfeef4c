// qvstatus: the cluster summary after the standard table (machines, jobs and tasks per
// architecture and operating system, the central manager, the scheduler, and the machines
// of the machine list that are submit-only, absent or not on it).
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "cmd_frame.h"
#include "disp_recs.h"
#include "qvapi/config_reader.h"
#include "qvapi/machine_query.h"
#include "qvapi/mcluster_config.h"
#include "qvstatus.h"

// Builds two tables for the cluster summary and prints them. The machine table starts from the
// cluster's machine list; UpdateMachStatusSummary then marks the entries whose records came in and
// collects the names it cannot match. AppendToArchOpsysSummary totals machines, jobs and tasks per
// architecture and operating system. DisplaySummary reads the results, so it belongs after the
// filling calls and before the two Free functions. The machine table ends at a null entry, while
// the length of the other is kept in cur_len, which allows one such table at a time.
int cur_len = 0;
// Rows the architecture table has room for, apart from one spare slot. FreeArchOpsysSummary leaves
// a grown value in place, which works because the next table is allocated from it.
int max_len = 128;
// While this is 1, the next AppendToArchOpsysSummary allocates a table and overwrites the caller's
// pointer.
int first_trip = 1;

namespace {

const qv_mask_t kMsg = CMD_MSG;

bool inList(char** list, const char* name)
{
    for (char** p = list; p != nullptr && *p != nullptr; p++)
        if (strcmp(*p, name) == 0)
            return true;
    return false;
}

// The machines of the local configuration (another cluster's machines are none of them):
// name -> submit-only flag.
std::map<std::string, int> localMachines()
{
    std::map<std::string, int> out;
    ConfigReader& c = ConfigReader::process();
    for (int i = 0; i < c.stanzaCount(); i++) {
        const ConfigStanza* st = c.stanza(i);
        if (st != nullptr && strcmp(st->type(), "machine") == 0 && !st->isDefault() &&
            !qv_is_remote_machine(string(st->name())))
            out.emplace(st->name(), st->getBool("submit_only", false) ? 1 : 0);
    }
    return out;
}

// The entry owns a copy of the name, so the caller can free its name list afterwards. calloc
// leaves reported at 0: a machine counts as silent until UpdateMachStatusSummary finds its record.
MACH_STATUS_SUMMARY* newEntry(const char* name, int submitOnly)
{
    MACH_STATUS_SUMMARY* e = static_cast<MACH_STATUS_SUMMARY*>(calloc(1, sizeof(MACH_STATUS_SUMMARY)));
    if (e == nullptr || (e->name = strdup(name)) == nullptr)
        OutOfMemory();
    e->submit_only = submitOnly;
    return e;
}

ARCH_OPSYS_SUMMARY* newArch(const char* key)
{
    ARCH_OPSYS_SUMMARY* e = static_cast<ARCH_OPSYS_SUMMARY*>(calloc(1, sizeof(ARCH_OPSYS_SUMMARY)));
    if (e == nullptr || (e->key = strdup(key)) == nullptr)
        OutOfMemory();
    return e;
}

void count(ARCH_OPSYS_SUMMARY* e, QvMachineStatus* m)
{
    e->machines++;
    e->jobs += m->total_jobs;
    e->running_tasks += m->running_tasks;
}

}  // namespace

// The caller releases the table with FreeMachStatusSummary. For a remote cluster each listed name
// gets an entry, flagged from the cluster's submit-only list. For the local cluster the flag comes
// from the configuration, and a name without a machine stanza there gets no entry; if that machine
// reports, UpdateMachStatusSummary puts it in notListed.
MACH_STATUS_SUMMARY** CreateMachStatusSummary(QV_element* cluster)
{
    int capacity = 128, used = 0;
    // The slot beyond capacity stays zero, so the table is terminated even with all 128 entries in
    // use.
    MACH_STATUS_SUMMARY** table =
        static_cast<MACH_STATUS_SUMMARY**>(calloc(static_cast<size_t>(capacity) + 1, sizeof(MACH_STATUS_SUMMARY*)));
    if (table == nullptr)
        OutOfMemory();
    char** names = nullptr;
    char** submitOnly = nullptr;
    qv_get_data(cluster, QV_ClusterMachineList, &names);
    qv_get_data(cluster, QV_ClusterSubmitOnly, &submitOnly);
    std::map<std::string, int> local;
    if (!cluster_is_remote)
        local = localMachines();
    for (char** p = names; p != nullptr && *p != nullptr; p++) {
        MACH_STATUS_SUMMARY* e = nullptr;
        if (cluster_is_remote) {
            e = newEntry(*p, inList(submitOnly, *p) ? 1 : 0);
        } else {
            auto found = local.find(*p);
            if (found != local.end()) {
                e = newEntry(*p, found->second);
            } else if (Cmd_Debug) {
                dprintfx(D_ALWAYS | D_NOHEADER, "Cannot locate machine %s in configuration file.\n", *p);
            }
        }
        if (e == nullptr)
            continue;
        if (used == capacity) {
            MACH_STATUS_SUMMARY** grown = static_cast<MACH_STATUS_SUMMARY**>(
                realloc(table, (static_cast<size_t>(capacity) + 32 + 1) * sizeof(MACH_STATUS_SUMMARY*)));
            if (grown == nullptr)
                OutOfMemory();
            table = grown;
            capacity += 32;
            // realloc leaves the added slots undefined, and the store below overwrites the old
            // terminator. With used at 128 and capacity now 160, this clears slots 128 to 160;
            // capacity has to be raised first for the size to come out right.
            memset(table + used, 0, (static_cast<size_t>(capacity) + 1 - used) * sizeof(MACH_STATUS_SUMMARY*));
        }
        table[used++] = e;
    }
    qv_free_list(names);
    qv_free_list(submitOnly);
    return table;
}

void FreeMachStatusSummary(MACH_STATUS_SUMMARY** table)
{
    for (MACH_STATUS_SUMMARY** p = table; p != nullptr && *p != nullptr; p++) {
        free((*p)->name);
        free(*p);
    }
    free(table);
}

// Looks for exactly the same name and stops at the first match. Setting reported is what keeps the
// machine out of the absent list.
void UpdateMachStatusSummary(MACH_STATUS_SHORT* rec, MACH_STATUS_SUMMARY** table, Vector<string>& notListed)
{
    for (MACH_STATUS_SUMMARY** p = table; p != nullptr && *p != nullptr; p++) {
        if (strcmp((*p)->name, rec->name) == 0) {
            (*p)->reported = 1;
            (*p)->schedd_avail = rec->schedd_avail;
            (*p)->startd_avail = rec->startd_avail;
            (*p)->jobs_in_queue = rec->jobs_in_queue;
            (*p)->running_tasks = rec->running_tasks;
            return;
        }
    }
    notListed.insert(string(rec->name));
}

// The table is passed by address because both the first allocation and a later growth replace the
// pointer. Rows stand in the order in which their pairs first appear, after row 0 for unknown
// machines.
int AppendToArchOpsysSummary(QvMachineStatus* m, ARCH_OPSYS_SUMMARY*** table)
{
    if (first_trip) {
        *table = static_cast<ARCH_OPSYS_SUMMARY**>(calloc(static_cast<size_t>(max_len) + 1, sizeof(ARCH_OPSYS_SUMMARY*)));
        if (*table == nullptr)
            OutOfMemory();
        (*table)[0] = newArch("Unknown Arch");
        cur_len = 1;
        first_trip = 0;
    }
    ARCH_OPSYS_SUMMARY** t = *table;
    // Row 0 takes a machine only when both texts are empty. With just one missing, a key such as
    // "x86_64/" is still built and gets its own row.
    if (m->architecture.empty() && m->opsys.empty()) {
        count(t[0], m);
        return 0;
    }
    std::string key = std::string(m->architecture.data()) + "/" + m->opsys.data();
    for (int i = 0; i < cur_len; i++) {
        if (strcmp(t[i]->key, key.c_str()) == 0) {
            count(t[i], m);
            return 0;
        }
    }
    if (cur_len == max_len) {
        ARCH_OPSYS_SUMMARY** grown = static_cast<ARCH_OPSYS_SUMMARY**>(
            realloc(t, (static_cast<size_t>(max_len) + 32 + 1) * sizeof(ARCH_OPSYS_SUMMARY*)));
        if (grown == nullptr)
            OutOfMemory();
        max_len += 32;
        // max_len is already raised here, so growth from 128 to 160 clears slots 128 to 160, the
        // last being the spare one.
        memset(grown + cur_len, 0, (static_cast<size_t>(max_len) + 1 - cur_len) * sizeof(ARCH_OPSYS_SUMMARY*));
        *table = t = grown;
    }
    t[cur_len] = newArch(key.c_str());
    count(t[cur_len], m);
    cur_len++;
    return 0;
}

// cur_len bounds the loop, so it is reset only after the rows are freed. Resetting first_trip lets
// the next AppendToArchOpsysSummary start a fresh table.
void FreeArchOpsysSummary(ARCH_OPSYS_SUMMARY*** table)
{
    if (*table != nullptr) {
        for (int i = 0; i < cur_len; i++) {
            free((*table)[i]->key);
            free((*table)[i]);
        }
        free(*table);
    }
    *table = nullptr;
    cur_len = 0;
    first_trip = 1;
}

// The fetched type text is owned here and freed at the end; a null one is printed as an empty
// name.
void ProcessClusterSchedulerTypeInfo(QV_element* cluster)
{
    char* type = nullptr;
    int meshvale = 0;
    qv_get_data(cluster, QV_ClusterSchedulerType, &type);
    qv_get_data(cluster, QV_ClusterMeshvaleConfigured, &meshvale);
    if (meshvale)
        dprintfx(kMsg, 15, 182, "The %1$s scheduler with Meshvale support is in use\n\n", type != nullptr ? type : "");
    else
        dprintfx(kMsg, 15, 126, "The %1$s scheduler is in use\n\n", type != nullptr ? type : "");
    free(type);
}

void DisplaySummary(MACH_STATUS_SUMMARY** table, ARCH_OPSYS_SUMMARY** archTable, Vector<string>& notListed,
                    string& clusterName, QV_element* cluster)
{
    int machines = 0, jobs = 0, tasks = 0;
    for (int i = 0; archTable != nullptr && i < cur_len; i++) {
        ARCH_OPSYS_SUMMARY* a = archTable[i];
        // Row 0 is created with the table, so it is left out while it holds no machine.
        if (i == 0 && a->machines == 0 && strcmp(a->key, "Unknown Arch") == 0)
            continue;
        dprintfx(kMsg, 15, 231, "%1$-22.22s  %2$5d machines  %3$5d  jobs  %4$5d  running tasks\n", a->key, a->machines,
                 a->jobs, a->running_tasks);
        machines += a->machines;
        jobs += a->jobs;
        tasks += a->running_tasks;
    }
    dprintfx(kMsg, 15, 232, "Total Machines          %1$5d machines  %2$5d  jobs  %3$5d  running tasks\n", machines,
             jobs, tasks);
    NewLine();
    if (!(activeCM == CentralManager)) {
        dprintfx(kMsg, 33, 104, "The Central Manager is defined on %1$s, but is unusable\n", CentralManager.data());
        dprintfx(kMsg, 33, 105, "Alternate Central Manager is serving from %s\n", activeCM.data());
        NewLine();
    } else {
        dprintfx(kMsg, 15, 77, "The Central Manager is defined on %1$s\n\n", activeCM.data());
        ProcessClusterSchedulerTypeInfo(cluster);
    }
    if (negotiatorIntervalDisabled)
        dprintfx(kMsg, 15, 6, "%1$s\n", "Negotiator interval has been disabled.");
    if (!clusterName.empty()) {
        dprintfx(kMsg, 15, 150, "Cluster name is %1$s\n", clusterName.data());
        NewLine();
    }
    int meshvale = 0, active = 0;
    qv_get_data(cluster, QV_ClusterMeshvaleConfigured, &meshvale);
    qv_get_data(cluster, QV_ClusterMeshvaleActive, &active);
    if (meshvale) {
        if (active)
            dprintfx(kMsg, 15, 180, "Meshvale is present\n");
        else
            dprintfx(kMsg, 15, 181, "Meshvale is absent\n");
    }
    if (table == nullptr || table[0] == nullptr) {
        dprintfx(kMsg, 15, 2, "All machines on the machine_list are present.\n");
    } else {
        int submitOnly = 0, absent = 0;
        for (MACH_STATUS_SUMMARY** p = table; *p != nullptr; p++) {
            // Submit-only is tested first, so such a machine is not counted absent even when
            // silent. Nor is the active central manager. Of five entries with one submit-only,
            // three reported and one silent, absent becomes 1 unless the silent one is activeCM.
            if ((*p)->submit_only)
                submitOnly++;
            else if (!(*p)->reported && !(activeCM == (*p)->name))
                absent++;
        }
        if (submitOnly > 0) {
            if (submitOnly == 1)
                dprintfx(kMsg, 15, 78, "The following machine is marked SUBMIT_ONLY\n");
            else
                dprintfx(kMsg, 15, 79, "The following machines are marked SUBMIT_ONLY\n");
            for (MACH_STATUS_SUMMARY** p = table; *p != nullptr; p++)
                if ((*p)->submit_only)
                    dprintfx(kMsg, 15, 6, "%1$s\n", (*p)->name);
            NewLine();
        }
        if (absent > 0) {
            if (absent == 1)
                dprintfx(kMsg, 15, 80, "The following machine is absent\n");
            else
                dprintfx(kMsg, 15, 81, "The following %1$d machines are marked absent\n", absent);
            // Must apply the same tests as the counting loop, or the number in the heading and the
            // names below it disagree.
            for (MACH_STATUS_SUMMARY** p = table; *p != nullptr; p++)
                if (!(*p)->submit_only && !(*p)->reported && !(activeCM == (*p)->name))
                    dprintfx(kMsg, 15, 6, "%1$s\n", (*p)->name);
            NewLine();
        } else {
            dprintfx(kMsg, 15, 2, "All machines on the machine_list are present.\n");
        }
    }
    if (notListed.size() == 0)
        return;
    NewLine();
    if (notListed.size() == 1)
        dprintfx(kMsg, 15, 83, "The following machine is present, but not on the machine_list.\n");
    else
        dprintfx(kMsg, 15, 84, "The following %1$d machines are present, but not on the machine_list.\n",
                 notListed.size());
    for (int i = 0; i < notListed.size(); i++)
        dprintfx(kMsg, 15, 6, "%1$s\n", notListed[i].data());
}
