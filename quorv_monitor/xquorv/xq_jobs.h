// The Jobs pane's step list: the records of the shown steps, their lines, the formatter and
// the sorting.
#ifndef XQ_JOBS_H
#define XQ_JOBS_H

#include "qvapi/proc_record.h"

// Column indexes of JobLen / JobLabel, in the order of the line.
enum {
    XQ_COL_ID, XQ_COL_NAME, XQ_COL_OWNER, XQ_COL_STIME, XQ_COL_DH, XQ_COL_DD, XQ_COL_DS,
    XQ_COL_STAT, XQ_COL_PRIO, XQ_COL_CLASS, XQ_COL_GROUP, XQ_COL_JT, XQ_COL_HOST, XQ_COL_NH,
    XQ_COL_NW, XQ_COL_DC, XQ_COL_CC, XQ_COL_A, XQ_COL_GU, XQ_COL_IS, XQ_COL_RID,
    XQ_COL_SCHEDULING_CLUSTER, XQ_COL_SUBMITTING_CLUSTER, XQ_COL_SENDING_CLUSTER,
    XQ_COL_REQUESTED_CLUSTER, XQ_COL_SUBMITTING_USER, XQ_COL_FAVORED
};

// Sort codes of the job list.
enum {
    XQ_JSORT_OWNER = 0, XQ_JSORT_TIME = 1, XQ_JSORT_USAGE = 2, XQ_JSORT_CLASS = 3,
    XQ_JSORT_SUBMIT_HOST = 4, XQ_JSORT_PRIORITY = 5, XQ_JSORT_STATE = 8,
    XQ_JSORT_RUN_MACHINE = 13, XQ_JSORT_NONE = 16, XQ_JSORT_GROUP = 17, XQ_JSORT_DISPATCH = 18
};

extern ProcRecord** cmd_ProcList;
extern char** cmd_ProcStrings;
extern int cmd_Nprocs;

// The line of a record, or the heading for NULL. The text lives in the formatter's buffer
// until the next call.
const char* format_proc_gui(const ProcRecord* record);
// The state abbreviation of a record.
const char* xq_proc_state(const ProcRecord* record);

// Sorts cmd_ProcList by the codes (-1 keeps the current one) and rebuilds cmd_ProcStrings.
void cmdResortJobList(int primary, int secondary);
// The sort window's primary and secondary keys: resort (after a new query for no sort and
// dispatch order) and redisplay. A code equal to the one handled last does nothing.
void JobSort(int code);
void JobSort2(int code);
// Frees the lines (cmd_ProcStrings), leaving the array.
void xq_free_job_lines();

typedef int (*JobCompare)(const void*, const void*);
// The comparator of a sort code, or NULL when the code has none.
JobCompare xq_job_comparator(int code);
int cmdJobNameCompare(const void* a, const void* b);
int cmdJobDateCompare(const void* a, const void* b);
int cmdJobUsageCompare(const void* a, const void* b);
int cmdJobClassCompare(const void* a, const void* b);
int cmdJobMachineCompare(const void* a, const void* b);
int cmdJobPriorityCompare(const void* a, const void* b);
int cmdJobStateCompare(const void* a, const void* b);
int cmdJobRunMachineCompare(const void* a, const void* b);
int cmdJobGroupCompare(const void* a, const void* b);
int cmdJobDispatchCompare(const void* a, const void* b);

#endif
