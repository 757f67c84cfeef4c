// The Jobs pane's selection and query: the selection codes and patterns, the query through
// the client API, the conversion of every step into a ProcRecord and the filters.
#ifndef XQ_JOB_QUERY_H
#define XQ_JOB_QUERY_H

#include "qvapi/proc_record.h"

// Selection codes (JobSelectionParameters, the Select menu's client data, job_filter).
enum {
    XQ_SEL_USER_RUNNING = 0, XQ_SEL_USER_IDLE = 1, XQ_SEL_USER_ALL = 2,
    XQ_SEL_HOST_RUNNING = 3, XQ_SEL_HOST_IDLE = 4, XQ_SEL_HOST_ALL = 5,
    XQ_SEL_JOBID = 6,
    XQ_SEL_RUNNING = 7, XQ_SEL_IDLE = 8, XQ_SEL_ALL = 9,
    XQ_SEL_GROUP_RUNNING = 10, XQ_SEL_GROUP_IDLE = 11, XQ_SEL_GROUP_ALL = 12
};

extern int JobSelectionParameters;
extern int oldJobSelectionParameters;
// The last accepted pattern of each kind (heap copies, or NULL).
extern char* JobUserSelectionString;
extern char* JobHostSelectionString;
extern char* JobGroupSelectionString;
extern char* JobSelectionString;
// The expression matched against the steps' groups.
extern char* JobGroupCompareString;
// The listed ids as "host.job.step" or "host.job" (NULL-terminated), or NULL.
extern char** QuParms_procstring;

// 1 when the selection of the current code was taken over into QuParms, 0 when it is not
// valid. pattern may be NULL for the codes that need none.
int cmdParseQueryParms(const char* pattern);
// Job ids with step names ("node1.12.mystep") turned into step numbers from the current
// list; every word is followed by one blank (malloc'ed).
char* convert_stepname(const char* text);
// 0 on a match, 1 on none, the regcomp error when the pattern does not compile.
int regmatch(const char* string, const char* pattern);
// 0 when the pattern compiles, else its regcomp error (after 2539-087 or 2539-086).
int regcheck(const char* pattern);
// The user's default group (malloc'ed) or NULL; "Unix_Group" gives the primary Unix group.
char* cmdGetGroupDefault(const char* user);
// Prints the current selection into the Messages pane.
void cmdShowQueryParms();
// The previous selection code again.
void JobResetSelect();

// Runs the query, converts and filters the steps and sorts and formats the lines.
void cmdJobList();
// 0, or the first non-zero API return code of the conversion.
int cmd_get_proc_from_obj(void* job, void* step, ProcRecord* record);
// Frees what the conversion allocated; the pointers become NULL.
void cmd_free_qproc(ProcRecord* record);
// The remaining columns from the library step object.
void xq_get_stepfields(void* step, ProcRecord* record);

// The prompt callbacks of the selections.
void JobUserSelectCb(const char* text, int);
void JobHostSelectCb(const char* text, int);
void JobGroupSelectCb(const char* text, int);
void JobSelectCb(const char* text, int);

// Frees the records, the lines and the selection state (the end of the process, tests).
void xq_release_job_list();
// Forgets the first refresh (tests).
void xq_reset_job_refresh();

#endif
