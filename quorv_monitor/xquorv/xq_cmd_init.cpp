// cmd_init: the client's globals from the application resources, with the width corrections
// of the job and machine columns.
#include <cstring>

#include "xq_print.h"
#include "xquorv.h"

// Holds the client's shared settings and fills the column tables from the application resources.
// cmd_init_columns first settles the widths, raising those below a column's floor, and then takes
// the labels and reports those that do not fit. It also completes NullProc, the empty job record.
// The label pointers are taken without copying, so the resource strings must outlive these tables.
int JobLen[XQ_JOB_COLUMNS];
const char* JobLabel[XQ_JOB_COLUMNS];
int MachLen[XQ_MACH_COLUMNS];
const char* MachLabel[XQ_MACH_COLUMNS];
int Prompt = 1;
int JobSortParametersPrimary = 0, JobSortParametersSecondary = 16;
int MachineSortParametersPrimary = 0, MachineSortParametersSecondary = 16;
const char* BuilderSkelFile = nullptr;
const char* Query_Host = nullptr;
const char* Hold_Host = nullptr;
const char* Remove_Host = nullptr;
const char* Override_Host = nullptr;
JobQueryParms QuParms = {0, nullptr, nullptr, nullptr};
ProcAccount NullProc_owner = {nullptr, nullptr};
ProcRecord NullProc = {};

namespace {

// The least width of a column, or 0 when any width is taken; zeroOk: 0 (hidden) is kept.
struct Floor {
    const char* base;
    int least;
    bool zeroOk;
};
const Floor kJobFloors[] = {{"jobid", 24, false}, {"job_stime", 11, true}, {"job_dh", 11, true},
                            {"job_dd", 11, true}, {"job_ds", 11, true},    {"job_dc", 11, true}};
const Floor kMachFloors[] = {{"mach_name", 8, false}};

// Looks the column up by its base name and takes any width when it has no floor. For "job_dh" a
// width of 5 becomes 11 while 0 stays 0; for "jobid" a 0 becomes 24, as that column may not be
// hidden.
int corrected(const ColumnDesc& c, int given, const Floor* floors, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (strcmp(floors[i].base, c.base) != 0)
            continue;
        if (given >= floors[i].least || (floors[i].zeroOk && given == 0))
            return given;
        xquorv_dprintf(XQ_MSG_NOHDR, 0, catd, 33, 151, "%1$s: 2539-038 value of %2$s is not valid, resetting from %3$ld to %4$ld.\n",
                       MyName, column_len_name(c).c_str(), static_cast<long>(given), static_cast<long>(floors[i].least));
        return floors[i].least;
    }
    return given;
}

// Only reports; the label itself is left whole. A hidden column, width 0, gives no message.
void check_label(const ColumnDesc& c, int width, const char* label)
{
    if (width != 0 && label != nullptr && static_cast<size_t>(width) < strlen(label))
        xquorv_dprintf(XQ_MSG_NOHDR, 0, catd, 33, 98, "%1$s: The length of label %2$s is shortened to %3$ld (%4$s).\n",
                       MyName, label, static_cast<long>(width), column_len_name(c).c_str());
}

}  // namespace

void cmd_init_columns(const AppResources& data)
{
    // Widths come before labels because check_label has to compare with the corrected width.
    for (int i = 0; i < XQ_JOB_COLUMNS; i++)
        JobLen[i] = corrected(JobColumns[i], data.job_len[i], kJobFloors, sizeof kJobFloors / sizeof kJobFloors[0]);
    for (int i = 0; i < XQ_MACH_COLUMNS; i++)
        MachLen[i] = corrected(MachColumns[i], data.mach_len[i], kMachFloors, sizeof kMachFloors / sizeof kMachFloors[0]);
    for (int i = 0; i < XQ_JOB_COLUMNS; i++) {
        // A missing label becomes an empty string, so readers of the table need no null test.
        JobLabel[i] = data.job_label[i] != nullptr ? data.job_label[i] : "";
        check_label(JobColumns[i], JobLen[i], JobLabel[i]);
    }
    for (int i = 0; i < XQ_MACH_COLUMNS; i++) {
        MachLabel[i] = data.mach_label[i] != nullptr ? data.mach_label[i] : "";
        check_label(MachColumns[i], MachLen[i], MachLabel[i]);
    }
    QuParms.flags = 0;
    NullProc.version = 10;
    // Gives the empty record a real account, so its fields can be reached without a null test on
    // the account pointer.
    NullProc.account = &NullProc_owner;
}
