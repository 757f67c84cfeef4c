// qvstatus: the state of the machines of a cluster as the central manager reports them.
// Shared by its files: the process-wide switches, the short machine records and their
// tables (machine_records.cpp) and the cluster summary (summary.cpp).
#ifndef QV_COMMANDS_QVSTATUS_H
#define QV_COMMANDS_QVSTATUS_H

#include <string>

#include "qv/vector.h"
#include "qvapi/api.h"
#include "qvapi/base/string.h"

class QvMachineStatus;

extern const char* MyName;
extern int Cmd_Debug;
extern int W_option;
extern int negotiatorIntervalDisabled;
extern int cluster_is_remote;
extern string CentralManager;   // first central manager of the cluster
extern string activeCM;         // the central manager named in messages
extern Vector<string>* schedule_by_resources_list;
// Set while records are filled or tables printed; never cleared.
extern int schedule_by_resources_flag1;
extern int resources_from_startd;
extern int resource_generated;
extern int some_startd_is_down;

struct MACH_STATUS_SHORT {
    char* name;
    int schedd_avail;
    int startd_avail;
    char* schedd_state;
    int jobs_in_queue;
    int active_jobs;
    char* startd_state;
    int running_tasks;
    double load_avg;
    int keyboard_idle;
    char* arch;
    char* opsys;
    long long free_vmem;
    long long memory;
    long long free_disk;
    int max_tasks;
    int cpus;
    int custom_metric;
    char* resources;
    char* cluster_name;
    char* mcm;
};

// ---- records and tables ----
void CreateMachStatusShort(QvMachineStatus* machine, MACH_STATUS_SHORT* rec, string clusterName);
void FreeMachStatusShort(MACH_STATUS_SHORT* rec);
const char* ShortenState(const char* state);
void Set_ShortFormat_Flags(MACH_STATUS_SHORT** recs, int count);
void DisplayShortFormat(int type, MACH_STATUS_SHORT* rec);
void DisplayMachineResourceFormat(int type, MACH_STATUS_SHORT* rec);
void DisplayMCMFormat(MACH_STATUS_SHORT* rec);
int isMachineHasIBswitchAdapters(QvMachineStatus* machine);
// schedule_by_resources_list = the cluster's SCHEDULE_BY_RESOURCES names.
void GetScheduleByResourcesList(QV_element* cluster);
int Name_Comp(const void* a, const void* b);
// The standard (mode 0), consumable-resource (5) and MCM (6) tables of the records.
void DisplayStandardTable(MACH_STATUS_SHORT** recs, int count);
void DisplayResourceTable(MACH_STATUS_SHORT** recs, int count);
void DisplayMCMTable(MACH_STATUS_SHORT** recs, int count);

// ---- the category table (-f) and raw list (-r) ----
enum { QV_CATEGORY_MAX = 32 };   // codes one list holds
// 0 new, -2 already among the first count codes, -1 no such word; *code the code or -1.
int CheckUserFormat(char* word, int* list, int count, int* code);
// Reads the words beginning with '%' at *cursor into list (at most QV_CATEGORY_MAX codes);
// 0, or -1 after reporting every bad word.
int GetUserFormatList(char*** cursor, int* list, int* count);
void Set_F_FORMAT_Flags(MACH_STATUS_SHORT** recs, int count);
void DisplayUser_F_Format(int type, int* list, int count, MACH_STATUS_SHORT* rec);
void DisplayUser_R_Format(int* list, int count, MACH_STATUS_SHORT* rec);
void DisplayCategoryTable(MACH_STATUS_SHORT** recs, int n, int* list, int count);
void DisplayRawList(MACH_STATUS_SHORT** recs, int n, int* list, int count);

// ---- the long listing (-l) and the adapter listing (-a) ----
struct MACH_STATUS_LONG;   // long_listing.cpp
struct ADAPTER_STATUS_LONG {
    char* name;
    char* adapters;
};
struct QVSTATUS_MACH_CONN {
    unsigned long long network_id;
    int connected;
};
enum { QV_JOINED_TEXT_MAX = 8190 };   // VectorStringToChar3

MACH_STATUS_LONG* NewMachStatusLong();
void FreeMachStatusLong(MACH_STATUS_LONG* rec);
void CreateMachStatusLong(QvMachineStatus* machine, MACH_STATUS_LONG* rec, string clusterName, QV_element* cluster);
// NULL: the separator line.
void DisplayLongFormat(MACH_STATUS_LONG* rec);
void CreateAdapterStatusLong(QvMachineStatus* machine, ADAPTER_STATUS_LONG* rec);
void DisplayAdapterLongFormat(ADAPTER_STATUS_LONG* rec);
void FreeAdapterStatusLong(ADAPTER_STATUS_LONG* rec);
class QvQueryMachines;
// The blocks of the long listing, or of the adapter listing, in query order.
void DisplayMachineBlocks(QvQueryMachines* machines, QvMachineStatus* first, int count, int adapters,
                          string clusterName, QV_element* cluster);
// "<network>:<connected>" per switch network of the machine, joined with ",".
void MachineConnectivityInfo(QvMachineStatus* machine, string& out);
int MachineHasAggregateAdapter(QvMachineStatus* machine);
// The texts joined (with a blank between them when flag is 1) into a malloc'ed text of at
// most QV_JOINED_TEXT_MAX characters; texts past the limit are left out.
char* VectorStringToChar3(Vector<string>* texts, int flag);
// The consumable-resource text of the short record, limited to 2,048 characters unless
// whole (machine_records.cpp).
std::string MachineResourceText(QvMachineStatus* machine, int whole);
std::string MachineMcmText(QvMachineStatus* machine);
const char* ScheddStateText(int code);

// ---- the cluster summary ----
struct MACH_STATUS_SUMMARY {
    char* name;
    int schedd_avail;
    int startd_avail;
    int submit_only;
    int jobs_in_queue;
    int running_tasks;
    int reported;
};

struct ARCH_OPSYS_SUMMARY {
    char* key;
    int machines;
    int jobs;
    int running_tasks;
};

extern int cur_len;
extern int max_len;
extern int first_trip;

MACH_STATUS_SUMMARY** CreateMachStatusSummary(QV_element* cluster);
void FreeMachStatusSummary(MACH_STATUS_SUMMARY** table);
void UpdateMachStatusSummary(MACH_STATUS_SHORT* rec, MACH_STATUS_SUMMARY** table, Vector<string>& notListed);
int AppendToArchOpsysSummary(QvMachineStatus* machine, ARCH_OPSYS_SUMMARY*** table);
void FreeArchOpsysSummary(ARCH_OPSYS_SUMMARY*** table);
void DisplaySummary(MACH_STATUS_SUMMARY** table, ARCH_OPSYS_SUMMARY** archTable, Vector<string>& notListed,
                    string& clusterName, QV_element* cluster);
void ProcessClusterSchedulerTypeInfo(QV_element* cluster);

// ---- the cluster's floating resources (-F) and the multicluster information (-C) ----
int Comp_CLUSTER_RES(const void* a, const void* b);
int CmpNoCase(const string& a, const string& b);
void ProcessClusterResourceInfo(QV_element* cluster);
void ProcessClusterInfo(char** hosts);

// ---- the Meshvale listings (-b, -b -l, -B, -P) ----
struct MvMachine;
struct MvWire;
class QvQueryMeshvale;
int wireCompare(MvWire* const* a, MvWire* const* b);
void FormatMvList(Vector<string>& items, string& label);
void DisplayMeshvaleShortFormat(MvMachine* m);
void DisplayMeshvaleLongFormat(MvMachine* m);
void DisplayMeshvaleBasePartitions(MvMachine* m, char** list);
void DisplayMeshvalePartitions(MvMachine* m);
void ProcessMeshvaleResourceInfo(QvQueryMeshvale* query, char** list, int flags, int longListing);

#endif
