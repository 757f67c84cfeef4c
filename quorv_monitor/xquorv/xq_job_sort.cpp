// Sorting the Jobs pane: the comparators, the two-key resort and the Sort menu's entries.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "xq_job_query.h"
#include "xq_jobs.h"
#include "xq_main_window.h"
#include "xq_tk.h"
#include "xq_print.h"
#include "xquorv.h"

// Orders the record pointers in cmd_ProcList by a primary key and, inside runs that tie on it, by
// a secondary key, then formats the records into cmd_ProcStrings. A sort choice enters through
// JobSort or JobSort2, which drop a repeated or unknown code, query again for some codes, call
// cmdResortJobList and refresh the list widget. After a completed resort, line i is the text of
// record i and a null pointer ends the lines, so a changed record list needs a resort before it is
// shown.
ProcRecord** cmd_ProcList = nullptr;
char** cmd_ProcStrings = nullptr;
int cmd_Nprocs = 0;

namespace {

// qsort hands over the address of an array element, and the element is itself a record pointer,
// hence the one dereference.
const ProcRecord* rec(const void* p)
{
    return *static_cast<const ProcRecord* const*>(p);
}

// A missing text compares as an empty one, so it sorts ahead of non-empty texts and strcmp gets no
// null pointer.
const char* nz(const char* s)
{
    return s != nullptr ? s : "";
}

int sign(int v)
{
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

// Compares instead of subtracting, because the difference of two longs can overflow or change sign
// when narrowed to int.
int num(long a, long b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Rank of a status in the state order: running first, then starting, pending, idle ...
int state_rank(int status)
{
    // The status is the index and the entry its rank, lower first. Status 3 has rank 0 and so goes
    // ahead of status 0 with rank 3; statuses of equal rank tie and are left to the secondary key.
    static const int state_order[24] = {3, 2, 1, 0, 8, 8, 8, 8, 8, 8, 8, 8, 8, 5, 8, 9, 9, 7, 6, 4, 0, 0, 0, 99};
    // The table has 24 entries, so a status outside 0 to 23 must not index it; rank 99 puts such a
    // record last.
    if (status < 0 || status > 23)
        return 99;
    return state_order[status];
}

}  // namespace

int cmdJobNameCompare(const void* a, const void* b)
{
    return sign(strcmp(nz(rec(a)->owner), nz(rec(b)->owner)));
}

int cmdJobDateCompare(const void* a, const void* b)
{
    return num(rec(a)->submit_time, rec(b)->submit_time);
}

// The query fills no usage figures, so usage orders like no sort.
int cmdJobUsageCompare(const void*, const void*)
{
    return 0;
}

int cmdJobClassCompare(const void* a, const void* b)
{
    return sign(strcmp(nz(rec(a)->step_class), nz(rec(b)->step_class)));
}

int cmdJobMachineCompare(const void* a, const void* b)
{
    // Host names compare without regard to case, unlike owner, class and group.
    return sign(strcasecmp(nz(rec(a)->schedd_host), nz(rec(b)->schedd_host)));
}

int cmdJobPriorityCompare(const void* a, const void* b)
{
    return num(rec(a)->user_priority, rec(b)->user_priority);
}

int cmdJobStateCompare(const void* a, const void* b)
{
    return num(rec(a)->status, rec(b)->status);
}

int cmdJobRunMachineCompare(const void* a, const void* b)
{
    const char* x = procFirstNode(rec(a));
    const char* y = procFirstNode(rec(b));
    // A record without a first node sorts ahead of those that have one, and two such records tie.
    if (x == nullptr || y == nullptr)
        return x == y ? 0 : (x == nullptr ? -1 : 1);
    return sign(strcasecmp(x, y));
}

int cmdJobGroupCompare(const void* a, const void* b)
{
    return sign(strcmp(nz(rec(a)->group), nz(rec(b)->group)));
}

int cmdJobDispatchCompare(const void* a, const void* b)
{
    const ProcRecord* x = rec(a);
    const ProcRecord* y = rec(b);
    // Favored flag and system priority count only when both records have status 0 or both have
    // status 19. A mixed pair goes by rank, so 0 (rank 3) precedes 19 (rank 4).
    if ((x->status == 0 && y->status == 0) || (x->status == 19 && y->status == 19)) {
        bool fx = (x->flags & PROC_FLAG_FAVORED) != 0, fy = (y->flags & PROC_FLAG_FAVORED) != 0;
        if (fx != fy)
            return fx ? -1 : 1;
        // The arguments are swapped to put the higher priority first: with x at 50 and y at 80,
        // num(80, 50) gives 1 and y goes ahead.
        return num(y->sys_priority, x->sys_priority);
    }
    return num(state_rank(x->status), state_rank(y->status));
}

// XQ_JSORT_NONE also gives a null pointer here, so a caller must test for it before treating null
// as an unknown code.
JobCompare xq_job_comparator(int code)
{
    switch (code) {
    case XQ_JSORT_OWNER: return cmdJobNameCompare;
    case XQ_JSORT_TIME: return cmdJobDateCompare;
    case XQ_JSORT_USAGE: return cmdJobUsageCompare;
    case XQ_JSORT_CLASS: return cmdJobClassCompare;
    case XQ_JSORT_SUBMIT_HOST: return cmdJobMachineCompare;
    case XQ_JSORT_PRIORITY: return cmdJobPriorityCompare;
    case XQ_JSORT_STATE: return cmdJobStateCompare;
    case XQ_JSORT_RUN_MACHINE: return cmdJobRunMachineCompare;
    case XQ_JSORT_GROUP: return cmdJobGroupCompare;
    case XQ_JSORT_DISPATCH: return cmdJobDispatchCompare;
    default: return nullptr;
    }
}

void xq_free_job_lines()
{
    if (cmd_ProcStrings == nullptr)
        return;
    // The walk relies on the null terminator. Cleared entries make a second call stop at once
    // instead of freeing twice.
    for (int i = 0; cmd_ProcStrings[i] != nullptr; i++) {
        free(cmd_ProcStrings[i]);
        cmd_ProcStrings[i] = nullptr;
    }
}

void cmdResortJobList(int primary, int secondary)
{
    if (primary != -1)
        JobSortParametersPrimary = primary;
    if (secondary != -1)
        JobSortParametersSecondary = secondary;
    // The old lines must go before the array is resized, since shrinking it would lose the
    // pointers at its end.
    xq_free_job_lines();
    if (cmd_Nprocs <= 0 || cmd_ProcList == nullptr)
        return;
    size_t n = static_cast<size_t>(cmd_Nprocs);
    int p = JobSortParametersPrimary, s = JobSortParametersSecondary;
    if (p != XQ_JSORT_NONE) {
        JobCompare first = xq_job_comparator(p);
        if (first == nullptr) {
            xquorv_dprintf(XQ_MSG, 0, catd, 33, 180, "2539-072 Unrecognized job primary sort request: %1$ld.\n",
                           static_cast<long>(p));
            return;
        }
        qsort(cmd_ProcList, n, sizeof *cmd_ProcList, first);
        if (s != -1 && s != XQ_JSORT_NONE) {
            JobCompare second = xq_job_comparator(s);
            if (second == nullptr) {
                xquorv_dprintf(XQ_MSG, 0, catd, 33, 181, "2539-073 Unrecognized job secondary sort request: %1$ld.\n",
                               static_cast<long>(s));
            } else if (s == p) {
                xquorv_dprintf(XQ_D_FULLDEBUG, 0, "Primary = Secondary (Ignored)\n");
            } else {
                size_t i = 0;
                while (i < n) {
                    size_t j = i + 1;
                    // Finds the run i to j-1 that ties on the primary key. With keys A A B the
                    // first run is 0 to 1 and gets the second sort; B stands alone and is skipped.
                    while (j < n && first(&cmd_ProcList[i], &cmd_ProcList[j]) == 0)
                        j++;
                    if (j - i > 1)
                        qsort(&cmd_ProcList[i], j - i, sizeof *cmd_ProcList, second);
                    i = j;
                }
            }
        }
    }
    // The lines array holds one more entry than the records: the terminator.
    cmd_ProcStrings = static_cast<char**>(realloc(cmd_ProcStrings, (n + 1) * sizeof(char*)));
    for (size_t i = 0; i < n; i++)
        cmd_ProcStrings[i] = strdup(format_proc_gui(cmd_ProcList[i]));
    cmd_ProcStrings[n] = nullptr;
}

namespace {

// No sort code is -1, so the first choice gets through, and cmdResortJobList takes a -1 from the
// other key as "keep the current setting".
int sort_primary_handled = -1;
int sort_secondary_handled = -1;

// Traces the key; false for a code without one.
bool trace_key(int code)
{
    const char* name;
    switch (code) {
    case XQ_JSORT_OWNER: name = "owner"; break;
    case XQ_JSORT_TIME: name = "time"; break;
    case XQ_JSORT_USAGE: name = "usage"; break;
    case XQ_JSORT_CLASS: name = "class"; break;
    case XQ_JSORT_SUBMIT_HOST: name = "submitting host"; break;
    case XQ_JSORT_PRIORITY: name = "priority"; break;
    case XQ_JSORT_STATE: name = "state"; break;
    case XQ_JSORT_RUN_MACHINE: name = "running machine"; break;
    case XQ_JSORT_NONE: name = "no sort"; break;
    case XQ_JSORT_GROUP: name = "group"; break;
    case XQ_JSORT_DISPATCH: name = "dispatch order"; break;
    default: xquorv_dprintf(XQ_D_FULLDEBUG, 0, "unknown called\n"); return false;
    }
    xquorv_dprintf(XQ_D_FULLDEBUG, 0, "%s called\n", name);
    return true;
}

void redisplay()
{
    if (job_status != nullptr)
        tkListRefresh(job_status, cmd_ProcStrings, cmd_Nprocs);
}

}  // namespace

void JobSort(int code)
{
    if (code == sort_primary_handled)
        return;
    xquorv_dprintf(XQ_D_FULLDEBUG, 0, "JobSort by (%d)\n", code);
    // An unknown code leaves before any setting is stored, so the list and the remembered key stay
    // as they were.
    if (!trace_key(code))
        return;
    sort_primary_handled = code;
    JobSortParametersPrimary = code;
    // No sort shows the query order and dispatch order needs fresh records: ask again.
    if (code == XQ_JSORT_NONE || code == XQ_JSORT_DISPATCH)
        cmdJobList();
    cmdResortJobList(code, sort_secondary_handled);
    redisplay();
}

void JobSort2(int code)
{
    if (code == sort_secondary_handled)
        return;
    xquorv_dprintf(XQ_D_FULLDEBUG, 0, "Secondary JobSort by (%d)\n", code);
    if (!trace_key(code))
        return;
    sort_secondary_handled = code;
    JobSortParametersSecondary = code;
    // No sort as secondary key needs no new query: the primary sort alone decides the order.
    if (code == XQ_JSORT_DISPATCH)
        cmdJobList();
    cmdResortJobList(sort_primary_handled, code);
    redisplay();
}
