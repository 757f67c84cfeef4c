// The machine list: records from the central manager's machine objects, the Down lines, the
// selection, the line formatter and the sort.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gui_utils.h"
#include "qvapi/api.h"
#include "qvapi/config_reader.h"
#include "qvapi/machine_query.h"
#include "xq_machine_objects.h"
#include "xq_machines.h"
#include "xq_print.h"
#include "xquorv.h"

// Fetches the machine objects, turns them into StatusLine records, adds Down records for
// configured machines that sent none, and keeps the selected records sorted and formatted.
// cmd_WholeStatusList owns the records, cmd_StatusList borrows the selected pointers from it, and
// cmd_StatusStrings holds the line of the record at the same index. cmdStatusList does a full
// refresh and hands over to cmdResortMachineList, which also works alone to reorder and reformat
// what is there. The sort keys and the selection are globals that stay in force between refreshes.
StatusLine** cmd_WholeStatusList = nullptr;
StatusLine** cmd_StatusList = nullptr;
char** cmd_StatusStrings = nullptr;
int cmd_Nmachines = 0;
int cmd_NallMachines = 0;
char** cmd_AllMachineNames = nullptr;
int HostSelectionParameters = XQ_MSEL_ALL;
int oldHostSelectionParameters = XQ_MSEL_ALL;
char* HostOpSysSelectionString = nullptr;
char* HostArchSelectionString = nullptr;

namespace {

// Capacities outlive a refresh: the counts go back to zero but the arrays stay allocated and are
// filled again.
int g_whole_cap = 0, g_shown_cap = 0, g_lines_cap = 0, g_names_cap = 0;
int g_nwhole = 0;

// Adds an item, growing the array first when it is full. Growth may move the array, so the new
// address is written back through list and no copy of the old one may be kept. The void pointer
// copy is there because the helper works for arrays of different types.
template <typename T>
void append(T*** list, int* used, int* cap, T* item)
{
    if (*list == nullptr || *used >= *cap) {
        void* a = *list;
        gui_list_realloc(&a, *used, cap, 32, sizeof(T*));
        *list = static_cast<T**>(a);
    }
    (*list)[(*used)++] = item;
}

void free_lines()
{
    // Walks the whole capacity because cmd_Nmachines may already be the new, smaller count: after
    // 40 lines and a refresh to 10 records, a loop bounded by the count would leak 30 lines.
    // Unused slots must therefore be null.
    for (int i = 0; cmd_StatusStrings != nullptr && i < g_lines_cap; i++) {
        free(cmd_StatusStrings[i]);
        cmd_StatusStrings[i] = nullptr;
    }
}

// ---- comparators ----
const StatusLine* rec(const void* p)
{
    // The sorted arrays hold pointers, so a comparator receives the address of a pointer.
    return *static_cast<const StatusLine* const*>(p);
}
// Works on the wide difference, because narrowing to int could lose it: 4294967296 would become 0
// and look like a tie.
int sign(long long d)
{
    return d < 0 ? -1 : d > 0 ? 1 : 0;
}
// A null text compares as an empty one.
int cmp_text(const char* a, const char* b)
{
    return strcmp(a != nullptr ? a : "", b != nullptr ? b : "");
}

}  // namespace

// Names are equal regardless of case. The search for configured machines in cmdStatusList uses
// this comparator too, so the searched list must be sorted in the same order.
int cmdMachineNameCompare(const void* a, const void* b)
{
    return strcasecmp(rec(a)->name != nullptr ? rec(a)->name : "", rec(b)->name != nullptr ? rec(b)->name : "");
}
int cmdMachinePriorityCompare(const void* a, const void* b) { return sign(rec(a)->priority - rec(b)->priority); }
int cmdMachineRunCompare(const void* a, const void* b) { return sign(rec(a)->startd_running - rec(b)->startd_running); }
int cmdMachineActiveCompare(const void* a, const void* b) { return sign(rec(a)->schedd_running - rec(b)->schedd_running); }
int cmdMachineStateCompare(const void* a, const void* b) { return cmp_text(rec(a)->startd_state, rec(b)->startd_state); }
int cmdMachineLdavgCompare(const void* a, const void* b)
{
    // The sign is taken from the double itself, since a difference of 0.4 converted to int would
    // be 0.
    double d = rec(a)->load_average - rec(b)->load_average;
    return d < 0 ? -1 : d > 0 ? 1 : 0;
}
int cmdMachineKbdIdleCompare(const void* a, const void* b) { return sign(rec(a)->keyboard_idle - rec(b)->keyboard_idle); }
int cmdMachineArchCompare(const void* a, const void* b) { return cmp_text(rec(a)->arch, rec(b)->arch); }
int cmdMachineOpsysCompare(const void* a, const void* b) { return cmp_text(rec(a)->opsys, rec(b)->opsys); }
int cmdMachineQueueCompare(const void* a, const void* b) { return sign(rec(a)->schedd_queued - rec(b)->schedd_queued); }
int cmdMachineScheddCompare(const void* a, const void* b) { return cmp_text(rec(a)->schedd_state, rec(b)->schedd_state); }

// A null result can mean no sort as well as an unknown code, so callers compare the code with
// XQ_MSORT_NONE first.
MachineCompare xq_machine_comparator(int code)
{
    switch (code) {
    case XQ_MSORT_NAME: return cmdMachineNameCompare;
    case XQ_MSORT_PRIORITY: return cmdMachinePriorityCompare;
    case XQ_MSORT_RUN: return cmdMachineRunCompare;
    case XQ_MSORT_ACTIVE: return cmdMachineActiveCompare;
    case XQ_MSORT_STATE: return cmdMachineStateCompare;
    case XQ_MSORT_LDAVG: return cmdMachineLdavgCompare;
    case XQ_MSORT_IDLE: return cmdMachineKbdIdleCompare;
    case XQ_MSORT_ARCH: return cmdMachineArchCompare;
    case XQ_MSORT_OPSYS: return cmdMachineOpsysCompare;
    case XQ_MSORT_QUEUE: return cmdMachineQueueCompare;
    case XQ_MSORT_SCHEDD: return cmdMachineScheddCompare;
    default: return nullptr;
    }
}

// Gives the order of cmdMachineNameCompare plus a trace, which is why a list sorted with it can be
// searched by name afterwards.
int status_compare(const void* a, const void* b)
{
    xquorv_dprintf(XQ_D_FULLDEBUG, 0, "status_compare: %s %s\n", rec(a)->name, rec(b)->name);
    return cmdMachineNameCompare(a, b);
}

// The record owns its strings, so each must come from the heap. Call it for pointers of the whole
// list or for a record not yet in a list, not again through cmd_StatusList.
void free_status_line(StatusLine* r)
{
    if (r == nullptr)
        return;
    free(r->name);
    free(r->schedd_state);
    free(r->startd_state);
    free(r->arch);
    free(r->opsys);
    free(r->local_cluster);
    free(r);
}

StatusLine* dummy_status_line(const char* name)
{
    // Zeroed memory makes the counts 0 and leaves local_cluster null, which both the formatter and
    // free accept.
    StatusLine* r = static_cast<StatusLine*>(calloc(1, sizeof(StatusLine)));
    r->name = strdup(name != nullptr ? name : "");
    r->schedd_state = strdup("Down");
    r->startd_state = strdup("Down");
    char* arch = xq_get_arch(name);
    char* opsys = xq_get_opsys(name);
    // A non-empty result is taken over by the record. Otherwise a copy of "(Unknown)" is used, and
    // the pointer comparison below frees the result that was not taken.
    r->arch = arch != nullptr && *arch ? arch : strdup("(Unknown)");
    r->opsys = opsys != nullptr && *opsys ? opsys : strdup("(Unknown)");
    if (r->arch != arch)
        free(arch);
    if (r->opsys != opsys)
        free(opsys);
    // A negative value makes the formatter leave this column blank.
    r->nfw_value = -1;
    return r;
}

// Fills a zeroed record from a machine object and returns 0, or the first failing code. On failure
// the fields read so far stay in the record, so the caller still has to free it with
// free_status_line.
int cmd_get_statusline_from_obj(void* m, StatusLine* r)
{
    struct Field {
        int code;
        const char* what;
        void* out;
    } fields[] = {
        {QV_MachineName, "name", &r->name},
        {QV_MachineCpus, "cpus", &r->cpus},
        {QV_MachineScheddState, "schedd state", nullptr},
        {QV_MachineScheddTotalJobs, "schedd jobq", &r->schedd_queued},
        {QV_MachineScheddRunningJobs, "schedd running jobs", &r->schedd_running},
        {QV_MachineStartdRunningJobs, "startd running jobs", &r->startd_running},
        {QV_MachineStartdState, "startd state", &r->startd_state},
        {QV_MachineLoadAverage, "load average", &r->load_average},
        {QV_MachineKeyboardIdle, "keyboard idle", &r->keyboard_idle},
        {QV_MachineArchitecture, "architecture", &r->arch},
        {QV_MachineOperatingSystem, "opsys", &r->opsys},
    };
    int schedd = 7;
    // The schedd state arrives as a number and goes to a local first. Index 2 is the position of
    // its row in the table, so moving or inserting rows above it means changing the index.
    fields[2].out = &schedd;
    for (const Field& f : fields) {
        int rc = qv_get_data(m, f.code, f.out);
        if (rc != 0) {
            xquorv_dprintf(XQ_D_FULLDEBUG, 0, "cmd_get_statusline_from_obj: rc = %ld trying to get %s\n",
                           static_cast<long>(rc), f.what);
            return rc;
        }
    }
    r->schedd_state = xq_ScheddStateToChar(schedd);
    r->schedd_avail = strcmp(r->schedd_state, "Down") != 0;
    // The plain "Drain" state is split by running jobs: 3 running gives "Draining", 0 gives
    // "Drained". xq_machine_selected compares against these two words.
    if (r->startd_state != nullptr && strcmp(r->startd_state, "Drain") == 0) {
        free(r->startd_state);
        r->startd_state = strdup(r->startd_running > 0 ? "Draining" : "Drained");
    }
    // A missing startd state counts as available; only "Down" does not.
    r->startd_avail = r->startd_state == nullptr || strcmp(r->startd_state, "Down") != 0;
    if (r->keyboard_idle > 9999)
        r->keyboard_idle = 9999;
    XqMachineFields mf;
    if (const QvMachineStatus* st = qv_machine_status(m)) {
        xq_get_machine(st, &mf);
        r->max_value = mf.max_starters;
        r->nfw_value = mf.nfw;
        r->free_disk = mf.free_disk;
        r->memory = mf.memory;
        r->swap = mf.swap;
        r->custom = mf.custom;
    } else {
        r->max_value = r->nfw_value = -1;
    }
    // The name starts after the first four characters and runs to the next blank or the end. For
    // "1234east b" the blank is at 8, so the length is 8 - 4 = 4 and the result "east". Without a
    // blank the length is far larger than the text, and substr stops at the end.
    if (X_option.size() > 4)
        r->local_cluster = strdup(X_option.substr(4, X_option.find(' ', 4) - 4).c_str());
    else if (config_info.local_cluster != nullptr)
        r->local_cluster = strdup(config_info.local_cluster);
    return 0;
}

int xq_machine_selected(const StatusLine* r, int code)
{
    // A record without a startd state matches no word, so it counts as neither down nor under
    // administration.
    auto is = [r](const char* s) { return r->startd_state != nullptr && strcmp(r->startd_state, s) == 0; };
    bool admin = is("Suspend") || is("Drained") || is("Draining") || is("Flush");
    switch (code) {
    case XQ_MSEL_DOWN: return is("Down");
    case XQ_MSEL_NOT_DOWN: return !is("Down");
    case XQ_MSEL_FLUSH: return is("Flush");
    case XQ_MSEL_SUSPEND: return is("Suspend");
    case XQ_MSEL_DRAIN: return is("Drained") || is("Draining");
    case XQ_MSEL_ADMIN: return admin;
    case XQ_MSEL_NOT_ADMIN: return !admin;
    // Exact match including case; an unset selection string matches records with an empty or
    // missing value.
    case XQ_MSEL_OPSYS: return cmp_text(r->opsys, HostOpSysSelectionString) == 0;
    case XQ_MSEL_ARCH: return cmp_text(r->arch, HostArchSelectionString) == 0;
    default: return 1;
    }
}

// ---- the line ----

const char* format_status_gui(const StatusLine* r)
{
    // The buffer is reused by the next call, so a caller that keeps a line must copy it, as
    // cmdResortMachineList does.
    static std::string line;
    line.clear();
    char buf[512];
    auto piece = [](int i) { return i == 0 ? "" : " "; };
    auto text = [&](int col, const char* v) {
        int w = MachLen[col];
        if (w <= 0)
            return;
        // Width and precision are both w, which pads short texts and cuts long ones: with w = 6,
        // "ab" gets four blanks and "machine01" becomes "machin". A width of 0 or less hides the
        // column together with its separator.
        snprintf(buf, sizeof buf, "%s%-*.*s", piece(col), w, w, v != nullptr ? v : "");
        line += buf;
    };
    auto num = [&](int col, long long v) {
        int w = MachLen[col];
        if (w <= 0)
            return;
        // Numbers are padded but not cut, so one wider than its column pushes the rest of the line
        // to the right.
        snprintf(buf, sizeof buf, "%s%*lld", piece(col), w, v);
        line += buf;
    };
    if (r == nullptr) {
        // One flag per column in column order, so that headings line up with right-aligned
        // numbers. A new or moved column needs its flag changed here as well.
        static const bool right[XQ_MACH_COLUMNS] = {false, true,  false, true, true, false, false,
                                                    true,  true,  false, false, false, false, true,
                                                    true,  true,  true,  true,  true,  false};
        for (int col = 0; col < XQ_MACH_COLUMNS; col++) {
            int w = MachLen[col];
            if (w <= 0)
                continue;
            const char* label = MachLabel[col] != nullptr ? MachLabel[col] : "";
            if (col == 0)
                snprintf(buf, sizeof buf, "%-*.*s", w, w, label);
            else if (right[col])
                snprintf(buf, sizeof buf, " %*s", w, label);
            else
                snprintf(buf, sizeof buf, " %-*s", w, label);
            // The formats pad but do not cut, so a long label is cut here, counting the separator:
            // w = 3 and "Cpus" give " Cpus", of which 4 characters, " Cpu", are kept.
            line.append(buf, strnlen(buf, static_cast<size_t>(col == 0 ? w : w + 1)));
        }
        return line.c_str();
    }
    text(XQ_MCOL_NAME, r->name);
    num(XQ_MCOL_CPUS, r->cpus);
    text(XQ_MCOL_SCHEDD, status_shorten(r->schedd_state));
    num(XQ_MCOL_SCA, r->schedd_avail);
    num(XQ_MCOL_INQ, r->schedd_queued);
    num(XQ_MCOL_ACT, r->schedd_running);
    text(XQ_MCOL_STARTD, status_shorten(r->startd_state));
    num(XQ_MCOL_STA, r->startd_avail);
    num(XQ_MCOL_RUN, r->startd_running);
    if (MachLen[XQ_MCOL_LDAVG] > 0) {
        snprintf(buf, sizeof buf, " %*.2f", MachLen[XQ_MCOL_LDAVG], r->load_average);
        line += buf;
    }
    num(XQ_MCOL_IDLE, r->keyboard_idle > 9999 ? 9999 : r->keyboard_idle);
    text(XQ_MCOL_ARCH, r->arch);
    text(XQ_MCOL_OPSYS, r->opsys);
    num(XQ_MCOL_MAX, r->max_value);
    if (MachLen[XQ_MCOL_NFW] > 0) {
        // The blanks cover the column and its separator, so the columns after it stay aligned.
        if (r->nfw_value < 0)
            line += std::string(static_cast<size_t>(MachLen[XQ_MCOL_NFW]) + 1, ' ');
        else
            num(XQ_MCOL_NFW, r->nfw_value);
    }
    num(XQ_MCOL_FREEDISK, r->free_disk);
    num(XQ_MCOL_MEMORY, r->memory);
    num(XQ_MCOL_SWAP, r->swap);
    num(XQ_MCOL_CUSTOM, r->custom);
    text(XQ_MCOL_LOCAL_CLUSTER, r->local_cluster);
    return line.c_str();
}

// ---- the sort ----

void cmdResortMachineList(int primary, int secondary)
{
    if (primary != -1)
        MachineSortParametersPrimary = primary;
    if (secondary != -1)
        MachineSortParametersSecondary = secondary;
    int p = MachineSortParametersPrimary, s = MachineSortParametersSecondary;
    MachineCompare pc = xq_machine_comparator(p);
    if (p != XQ_MSORT_NONE && pc == nullptr) {
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 182, "2539-074 Unrecognized primary machine sort request: %1$ld.\n",
                       static_cast<long>(p));
    } else if (p != XQ_MSORT_NONE && cmd_Nmachines > 1) {
        // The secondary sort depends on this one, because it works on neighbouring records that
        // tie on the primary key.
        qsort(cmd_StatusList, static_cast<size_t>(cmd_Nmachines), sizeof(StatusLine*), pc);
        MachineCompare sc = xq_machine_comparator(s);
        if (s == -1 || s == XQ_MSORT_NONE) {
        } else if (sc == nullptr) {
            xquorv_dprintf(XQ_MSG, 0, catd, 33, 183, "2539-075 Unrecognized secondary machine sort request: %1$ld.\n",
                           static_cast<long>(s));
        } else if (s == p) {
            xquorv_dprintf(XQ_D_FULLDEBUG, 0, "Primary = Secondary (Ignored)\n");
        } else {
            int start = 0;
            // The loop goes one past the last record to close the final run, and the end test
            // comes first so that this index is not read. With keys 5 5 7, i = 2 closes the run 0
            // to 1 and sorts it; i = 3 closes the single 7, which needs no sort.
            for (int i = 1; i <= cmd_Nmachines; i++) {
                if (i == cmd_Nmachines || pc(&cmd_StatusList[start], &cmd_StatusList[i]) != 0) {
                    if (i - start > 1)
                        qsort(&cmd_StatusList[start], static_cast<size_t>(i - start), sizeof(StatusLine*), sc);
                    start = i;
                }
            }
        }
    }
    // After 2539-074 too: line i is always record i.
    free_lines();
    for (int i = 0; i < cmd_Nmachines; i++) {
        if (cmd_StatusStrings == nullptr || i >= g_lines_cap) {
            void* a = cmd_StatusStrings;
            gui_list_realloc(&a, i, &g_lines_cap, 32, sizeof(char*));
            cmd_StatusStrings = static_cast<char**>(a);
        }
        cmd_StatusStrings[i] = strdup(format_status_gui(cmd_StatusList[i]));
    }
}

// ---- the query ----

int xq_machine_query_good = 1;

void xq_machine_query_failed(const char* host);   // xq_machine_pane.cpp

void cmdStatusList()
{
    // Records are freed through the whole list alone. The shown list holds the same pointers, so
    // its entries are merely cleared; freeing them too would free records twice.
    for (int i = 0; i < g_nwhole; i++) {
        free_status_line(cmd_WholeStatusList[i]);
        cmd_WholeStatusList[i] = nullptr;
    }
    for (int i = 0; i < cmd_Nmachines; i++)
        cmd_StatusList[i] = nullptr;
    g_nwhole = 0;
    cmd_Nmachines = 0;
    const char* host = Override_Host != nullptr && *Override_Host ? Override_Host : CM_connected;
    QV_element* q = qv_query(MACHINES);
    int count = 0, err = 0;
    QV_element* m = nullptr;
    bool reached = q != nullptr;
    if (q == nullptr) {
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 167, "2539-058 Error receiving machine data.\n");
        xquorv_dprintf(XQ_D_FULLDEBUG, 0, "qv_query(MACHINES) did not return an object.\n");
    } else if (int rc = qv_set_request(q, QUERY_ALL, nullptr, STATUS_LINE)) {
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 167, "2539-058 Error receiving machine data.\n");
        xquorv_dprintf(XQ_D_FULLDEBUG, 0, "qv_set_request error is %1$ld.\n", static_cast<long>(rc));
    } else {
        m = qv_get_objs(q, QV_CM, host, &count, &err);
        if (err == QV_API_NO_OBJECTS) {
            // An empty answer is not an error: the loop below gets no object and the Down lines
            // are still added.
            xquorv_dprintf(XQ_D_FULLDEBUG, 0, "No machine objects meet request.\n");
        } else if (err != 0) {
            xquorv_dprintf(XQ_MSG, 0, catd, 33, 167, "2539-058 Error receiving machine data.\n");
            xquorv_dprintf(XQ_D_FULLDEBUG, 0, "qv_get_objs error is %1$ld.\n", static_cast<long>(err));
            // Our qv_query opens no connection: the central manager not answering here is
            // the unreachable-daemon case.
            if (err == QV_API_CANNOT_CONNECT || err == QV_API_NO_CONFIG || err == QV_API_PROTOCOL)
                reached = false;
        }
    }
    if (!reached)
        xq_machine_query_failed(host);
    // The administrator right is asked again with each refresh under this mechanism, and the three
    // copies are set together. The windows are adjusted only when the value changes.
    if (q != nullptr && config_info.security_mechanism != nullptr &&
        strcasecmp(config_info.security_mechanism, "NMSEC") == 0) {
        int admin = xq_get_administrator(q);
        if (admin != Is_Gyrfal_Administrator) {
            Is_Gyrfal_Administrator = config_info.administrator = this_user.administrator = admin;
            extern void xq_sensitize_admin(int on);
            xq_sensitize_admin(admin);
        }
    }
    for (; m != nullptr; m = qv_next_obj(q)) {
        StatusLine* r = static_cast<StatusLine*>(calloc(1, sizeof(StatusLine)));
        // One unreadable or nameless object ends the reading. It is freed here because it has not
        // entered a list yet; the records before it are kept.
        if (cmd_get_statusline_from_obj(m, r) != 0 || r->name == nullptr || *r->name == '\0') {
            xquorv_dprintf(XQ_MSG, 0, catd, 33, 157, "2539-047 Cannot read machine information from central manager.\n");
            free_status_line(r);
            break;
        }
        append(&cmd_WholeStatusList, &g_nwhole, &g_whole_cap, r);
        if (xq_machine_selected(r, HostSelectionParameters))
            append(&cmd_StatusList, &cmd_Nmachines, &g_shown_cap, r);
    }
    if (reached)
        xq_machine_query_good = 1;
    // Down records added below skip xq_machine_selected: they are shown for these two selections
    // and otherwise go into the whole list only.
    bool downShown = HostSelectionParameters == XQ_MSEL_DOWN || HostSelectionParameters == XQ_MSEL_ALL;
    auto addDown = [&](const char* name) {
        StatusLine* d = dummy_status_line(name);
        append(&cmd_WholeStatusList, &g_nwhole, &g_whole_cap, d);
        if (downShown)
            append(&cmd_StatusList, &cmd_Nmachines, &g_shown_cap, d);
    };
    // With no record at all, the central manager itself gets a Down line. The loop over the
    // configured machines then finds it by name and does not add it again.
    if (X_option.empty() && g_nwhole == 0 && config_info.central_manager != nullptr)
        addDown(config_info.central_manager);
    // The binary search below needs the whole list in name order.
    if (g_nwhole > 1)
        qsort(cmd_WholeStatusList, static_cast<size_t>(g_nwhole), sizeof(StatusLine*), status_compare);
    if (cmd_Nmachines > 1)
        qsort(cmd_StatusList, static_cast<size_t>(cmd_Nmachines), sizeof(StatusLine*), status_compare);
    if (X_option.empty()) {
        // The sorted part is fixed before the loop, because addDown appends unsorted records
        // behind it. With 5 records known and 2 added, the search still covers entries 0 to 4.
        int known = g_nwhole;
        for (int i = 0; i < config_info.machine_count; i++) {
            StatusLine key{};
            key.name = config_info.machines[i];
            // The comparator expects the address of a record pointer, so the key is a temporary
            // record passed through one. Its name is borrowed from the configuration and is not
            // freed.
            StatusLine* kp = &key;
            if (known > 0 && xq_bsearch(&kp, cmd_WholeStatusList, static_cast<size_t>(known), sizeof(StatusLine*),
                                        cmdMachineNameCompare) != nullptr)
                continue;
            addDown(config_info.machines[i]);
        }
        // Sorting again brings the added records into place, so the names copied below come out in
        // name order.
        if (g_nwhole > known)
            qsort(cmd_WholeStatusList, static_cast<size_t>(g_nwhole), sizeof(StatusLine*), cmdMachineNameCompare);
    }
    // Passing -1 twice keeps the current keys, sorts the new records and rebuilds their lines.
    cmdResortMachineList(-1, -1);
    if (cmd_AllMachineNames != nullptr)
        for (int i = 0; i < cmd_NallMachines; i++) {
            free(cmd_AllMachineNames[i]);
            cmd_AllMachineNames[i] = nullptr;
        }
    cmd_NallMachines = 0;
    // The names are copies, so this array does not point into records that the next refresh frees.
    for (int i = 0; i < g_nwhole; i++)
        append(&cmd_AllMachineNames, &cmd_NallMachines, &g_names_cap, strdup(cmd_WholeStatusList[i]->name));
    if (q != nullptr) {
        // The query is released at the end, after qv_next_obj has used it for the last time, and
        // its objects go before the query itself.
        qv_free_objs(q);
        qv_deallocate(q);
    }
}
