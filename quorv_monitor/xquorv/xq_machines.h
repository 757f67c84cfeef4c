// The Machines pane's machine list: one StatusLine per reported machine plus the Down lines of
// configured machines nobody reports, the selection, the columns and the two-key sort.
#ifndef XQ_MACHINES_H
#define XQ_MACHINES_H

struct StatusLine {
    char* name;
    int cpus;
    char* schedd_state;
    int schedd_avail;
    int schedd_running;   // Act
    int schedd_queued;    // InQ
    int startd_running;   // Run
    int unused;
    int priority;         // never filled by the query
    char* startd_state;
    int startd_avail;
    double load_average;
    int keyboard_idle;
    char* arch;
    char* opsys;
    int max_value;
    int nfw_value;
    long long free_disk;
    long long memory;
    long long swap;
    int custom;
    char* local_cluster;
};

// Column indexes of MachLen / MachLabel, in the order of the line.
enum {
    XQ_MCOL_NAME, XQ_MCOL_CPUS, XQ_MCOL_SCHEDD, XQ_MCOL_SCA, XQ_MCOL_INQ, XQ_MCOL_ACT, XQ_MCOL_STARTD,
    XQ_MCOL_STA, XQ_MCOL_RUN, XQ_MCOL_LDAVG, XQ_MCOL_IDLE, XQ_MCOL_ARCH, XQ_MCOL_OPSYS, XQ_MCOL_MAX,
    XQ_MCOL_NFW, XQ_MCOL_FREEDISK, XQ_MCOL_MEMORY, XQ_MCOL_SWAP, XQ_MCOL_CUSTOM, XQ_MCOL_LOCAL_CLUSTER
};

// Selection codes (HostSelectionParameters).
enum {
    XQ_MSEL_DOWN = 1, XQ_MSEL_NOT_DOWN = 2, XQ_MSEL_FLUSH = 3, XQ_MSEL_SUSPEND = 4, XQ_MSEL_DRAIN = 5,
    XQ_MSEL_ADMIN = 6, XQ_MSEL_NOT_ADMIN = 7, XQ_MSEL_ALL = 8, XQ_MSEL_OPSYS = 9, XQ_MSEL_ARCH = 10
};

// Sort codes of the machine list.
enum {
    XQ_MSORT_NAME = 0, XQ_MSORT_PRIORITY = 5, XQ_MSORT_RUN = 6, XQ_MSORT_ACTIVE = 7, XQ_MSORT_STATE = 8,
    XQ_MSORT_LDAVG = 9, XQ_MSORT_IDLE = 10, XQ_MSORT_ARCH = 11, XQ_MSORT_OPSYS = 12, XQ_MSORT_QUEUE = 14,
    XQ_MSORT_SCHEDD = 15, XQ_MSORT_NONE = 16
};

extern StatusLine** cmd_WholeStatusList;
extern StatusLine** cmd_StatusList;
extern char** cmd_StatusStrings;
extern int cmd_Nmachines;
extern int cmd_NallMachines;
extern char** cmd_AllMachineNames;   // one name per record of cmd_WholeStatusList
extern int HostSelectionParameters, oldHostSelectionParameters;
extern char* HostOpSysSelectionString;
extern char* HostArchSelectionString;

// The query, the records, the selection, the Down lines, the sort and the lines.
void cmdStatusList();
int cmd_get_statusline_from_obj(void* machine, StatusLine* record);
StatusLine* dummy_status_line(const char* name);
void free_status_line(StatusLine* record);
int status_compare(const void* a, const void* b);
// Does the record pass the selection code?
int xq_machine_selected(const StatusLine* record, int code);
// The line of a record, or the heading for NULL (in the formatter's buffer until the next call).
const char* format_status_gui(const StatusLine* record);
void cmdResortMachineList(int primary, int secondary);
typedef int (*MachineCompare)(const void*, const void*);
MachineCompare xq_machine_comparator(int code);

// The mark that the last machine query reached the central manager, and the pending retry.
extern int xq_machine_query_good;
int xq_host_retry_pending();

// Find Central Manager, Find Public Scheduler and Find Scheduler Type.
void cmdFindCM();
void cmdFindSchedd();
void cmdFindScheduler();

void HostSort(int code);
void HostSort2(int code);
// Cancel of the platform prompts: the previous selection code comes back.
void cmdResetMachineSelection();
void HostOpSysSelectCb(const char* text, int);
void HostArchSelectCb(const char* text, int);

#endif
