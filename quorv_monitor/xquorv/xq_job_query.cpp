// The Jobs pane's query: the steps from the central manager (or a schedd) through the client
// API, each converted into a ProcRecord, filtered by the selection, then sorted and shown.
#include <cstdlib>
#include <cstring>

#include "gui_utils.h"
#include "job_step.h"
#include "qvapi/base/names.h"
#include "qvapi/api.h"
#include "qvapi/step_parts.h"
#include "xq_callbacks.h"
#include "xq_job_query.h"
#include "xq_job_timing.h"
#include "xq_jobs.h"
#include "xq_main_window.h"
#include "xq_print.h"
#include "xq_tk.h"
#include "xquorv.h"

namespace {

// The number of allocated slots in cmd_ProcList, not of records; cmd_Nprocs holds that count.
int list_capacity = 0;
bool refreshed_once = false;

// An empty run counts as no number, which makes split_step_id() refuse texts such as "host..1".
bool all_digits(const char* s, size_t n)
{
    if (n == 0)
        return false;
    for (size_t i = 0; i < n; i++)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

// "host.job.step": the host keeps its dots; a text of another shape leaves the fields zero.
void split_step_id(const char* id, ProcRecord* r)
{
    if (id == nullptr)
        return;
    const char* last = strrchr(id, '.');
    // A dot in first position leaves nothing before it, and last - 1 would point ahead of the
    // text.
    if (last == nullptr || last == id)
        return;
    const char* prev = last - 1;
    while (prev > id && *prev != '.')
        prev--;
    if (*prev != '.' || prev == id)
        return;
    if (!all_digits(last + 1, strlen(last + 1)) || !all_digits(prev + 1, static_cast<size_t>(last - prev - 1)))
        return;
    r->schedd_host = strndup(id, static_cast<size_t>(prev - id));
    r->job_no = atoi(prev + 1);
    r->step_no = atoi(last + 1);
}

// The statuses for which a first machine is asked for; running_on() lists the same ones and has to
// be kept in step.
bool is_placed(int status)
{
    return status == 1 || status == 2 || status == 3 || status == 20 || status == 21 || status == 22;
}

// Whether the selection keeps the record.
bool keeps(const ProcRecord* r)
{
    int code = JobSelectionParameters;
    if (code >= XQ_SEL_USER_RUNNING && code <= XQ_SEL_USER_ALL && JobUserSelectionString != nullptr &&
        JobUserSelectionString[0] == '(' && regmatch(r->owner != nullptr ? r->owner : "", JobUserSelectionString) != 0)
        return false;
    if (code >= XQ_SEL_GROUP_RUNNING && code <= XQ_SEL_GROUP_ALL && JobGroupCompareString != nullptr &&
        regmatch(r->group != nullptr ? r->group : "", JobGroupCompareString) != 0)
        return false;
    bool running = r->status == 3;
    // Codes 0, 3, 7 and 10 keep just status 3; codes 1, 4, 8 and 11 keep everything but status 3.
    // Other codes do not look at the status.
    if ((code == 0 || code == 3 || code == 7 || code == 10) && !running)
        return false;
    if ((code == 1 || code == 4 || code == 8 || code == 11) && running)
        return false;
    return true;
}

// Sweeps the whole capacity, not just cmd_Nprocs, so unused slots must be null. The array itself
// is kept for the next query.
void drop_records()
{
    for (int i = 0; i < list_capacity && cmd_ProcList != nullptr; i++)
        if (cmd_ProcList[i] != nullptr) {
            cmd_free_qproc(cmd_ProcList[i]);
            free(cmd_ProcList[i]);
            cmd_ProcList[i] = nullptr;
        }
    cmd_Nprocs = 0;
}

// The count and the lines from what the query kept; every way out of cmdJobList ends here.
void finish(int kept)
{
    cmd_Nprocs = kept;
    XQ_TIMING_MARK(XQ_PHASE_QUERY);
    cmdResortJobList(JobSortParametersPrimary, JobSortParametersSecondary);
    XQ_TIMING_MARK(XQ_PHASE_SORT_FORMAT);
}

void no_data()
{
    xquorv_dprintf(XQ_MSG, 0, catd, 33, 156, "Error receiving job data.\n");
}

const char* job_type_name(const Step* s)
{
    // The texts are literals, so xq_get_stepfields() duplicates them before storing them in a
    // record that frees its strings.
    switch (s->job_type) {
    case 1:
        if (s->step_vars != nullptr && (s->step_vars->sv_flags & QV_STEPVARS_MPICH) != 0)
            return "MPICH";
        return "Parallel";
    case 2: return "Mesh_Vale";
    case 3: return "MPICH";
    default: return "Serial";
    }
}

// The first selection of the process from the resources.
bool first_refresh()
{
    const char* name = app_data.job_select_name;
    free(JobUserSelectionString);
    JobUserSelectionString =
        strdup(name == nullptr || strcmp(name, "yourname") == 0 ? MyUserName.c_str() : name);
    const char* machine = app_data.job_select_machine;
    free(JobHostSelectionString);
    JobHostSelectionString =
        strdup(machine == nullptr || strcmp(machine, "yourmachine") == 0 ? qv_local_hostname() : machine);
    const char* group = app_data.job_select_group;
    free(JobGroupSelectionString);
    JobGroupSelectionString = group == nullptr || strcmp(group, "yourgroup") == 0
                                  ? cmdGetGroupDefault(MyUserName.c_str())
                                  : strdup(group);

    int code = app_data.job_filter;
    // No job id is read from the resources here, so a job-id filter would have nothing to select
    // by and becomes "all".
    if (code == XQ_SEL_JOBID)
        code = XQ_SEL_ALL;
    JobSelectionParameters = oldJobSelectionParameters = code;
    const char* pattern = nullptr;
    if (code >= XQ_SEL_USER_RUNNING && code <= XQ_SEL_USER_ALL) {
        // An empty resource text gets past the test above, so the default is put in here, but just
        // for the kind of selection that the code uses.
        if (JobUserSelectionString == nullptr || *JobUserSelectionString == '\0') {
            free(JobUserSelectionString);
            JobUserSelectionString = strdup(MyUserName.c_str());
        }
        pattern = JobUserSelectionString;
    } else if (code >= XQ_SEL_HOST_RUNNING && code <= XQ_SEL_HOST_ALL) {
        if (JobHostSelectionString == nullptr || *JobHostSelectionString == '\0') {
            free(JobHostSelectionString);
            JobHostSelectionString = strdup(qv_local_hostname());
        }
        pattern = JobHostSelectionString;
    } else if (code >= XQ_SEL_GROUP_RUNNING && code <= XQ_SEL_GROUP_ALL) {
        if (JobGroupSelectionString == nullptr || *JobGroupSelectionString == '\0') {
            free(JobGroupSelectionString);
            JobGroupSelectionString = cmdGetGroupDefault(MyUserName.c_str());
        }
        pattern = JobGroupSelectionString;
    }
    // The pattern is still null when the code selects neither by user, host nor group. A zero
    // result makes JobRefresh() return without a query.
    return cmdParseQueryParms(pattern) != 0;
}

}  // namespace

void cmd_free_qproc(ProcRecord* record)
{
    freeProc(record);
}

// Fills the fields read directly from the step object instead of through qv_get_data(). Old
// strings are freed first, so it may run again on the same record; an object that is not a Step
// leaves the record untouched.
void xq_get_stepfields(void* object, ProcRecord* r)
{
    Step* s = dynamic_cast<Step*>(static_cast<Element*>(object));
    if (s == nullptr || r == nullptr)
        return;
    Job* j = s->job();
    // This and the constants below make columns plain in format_proc_gui(): a hold date of 0 and a
    // wanted count of -1 print as blanks, an image size of 0 prints as 0.
    r->hold_until = 0;
    r->dispatch_time = s->dispatch_time;
    r->start_time = s->start_time;
    // The step's own group goes first, then the job's, then an empty text.
    const char* group = s->step_vars != nullptr && !s->step_vars->group.empty() ? s->step_vars->group.data()
                        : j != nullptr                                         ? j->group.data()
                                                                               : "";
    free(r->group);
    r->group = strdup(group);
    free(r->job_type_name);
    r->job_type_name = strdup(job_type_name(s));
    r->hosts_used = s->machineCount();
    r->hosts_wanted = -1;
    r->completion_time = s->completion_time;
    r->completion_code = s->completion_code;
    if (r->account == nullptr)
        r->account = static_cast<ProcAccount*>(calloc(1, sizeof(ProcAccount)));
    free(r->account->account_no);
    r->account->account_no = strdup(s->step_vars != nullptr ? s->step_vars->account.data() : "");
    r->image_size_used = 0;
    r->flags = s->flags;
    free(r->submit_host);
    r->submit_host = strdup(j != nullptr ? j->submit_host.data() : "");
    r->sys_priority = s->sys_priority;
}

// Copies one step into r, which must be zeroed because unset fields are later freed or tested.
// Returns 0, or the first failing return code; the record is then half filled and the caller has
// to free it.
int cmd_get_proc_from_obj(void* job, void* step, ProcRecord* r)
{
    // The locals used below are declared up here because a goto in C++ must not jump over their
    // initialisation.
    long rc = 0;
    const char* item = nullptr;
    char* text = nullptr;
    int number = 0;
    QV_element* cred = nullptr;
    QV_element* machine = nullptr;
    long long limit = 0;

// One call: stop at the first non-zero return code, naming the item.
#define XQ_GET(object, code, out, what)              \
    do {                                             \
        rc = qv_get_data(object, code, out);         \
        if (rc != 0) {                               \
            item = what;                             \
            goto failed;                             \
        }                                            \
    } while (0)

    XQ_GET(step, QV_STEP_ID, &text, "step id");
    // Comes first and has no return code: a malformed id shows up as job_no 0, which cmdJobList()
    // tests after this call.
    split_step_id(text, r);
    free(text);
    text = nullptr;
    XQ_GET(job, QV_JOB_NAME, &r->job_name, "job name");
    XQ_GET(step, QV_STEP_NAME, &r->step_name, "step name");
    XQ_GET(job, QV_JOB_CREDENTIAL, &cred, "step credential");
    if (r->account == nullptr)
        r->account = static_cast<ProcAccount*>(calloc(1, sizeof(ProcAccount)));
    if (cred != nullptr) {
        XQ_GET(cred, QV_CRED_USER_NAME, &r->owner, "owner name");
        XQ_GET(cred, QV_CRED_GROUP_NAME, &r->account->unix_group, "group name");
    } else {
        // The credential stays among the daemons; a client gets the owner the job names.
        XQ_GET(job, QV_JOB_OWNER, &r->owner, "owner name");
    }
    XQ_GET(job, QV_JOB_SUBMIT_TIME, &r->submit_time, "q_date");
    XQ_GET(job, QV_JOB_IS_REMOTE, &number, "IsRemote");
    XQ_GET(job, QV_JOB_SUBMITTING_CLUSTER, &r->submitting_cluster, "submitting cluster");
    XQ_GET(job, QV_JOB_SCHEDULING_CLUSTER, &r->scheduling_cluster, "scheduling_cluster");
    XQ_GET(job, QV_JOB_SENDING_CLUSTER, &r->sending_cluster, "sending_cluster");
    XQ_GET(job, QV_JOB_REQUESTED_CLUSTER, &r->requested_cluster, "requested_cluster");
    XQ_GET(job, QV_JOB_SUBMITTING_USER, &r->submitting_user, "submitting_user");
    XQ_GET(step, QV_STEP_STATUS, &r->status, "step status");
    XQ_GET(step, QV_STEP_CHECKPOINTING, &r->number, "checkpointing flag");
    XQ_GET(step, QV_STEP_PRIORITY, &r->user_priority, "step prio");
    XQ_GET(step, QV_STEP_CLASS, &r->step_class, "step class");
    // Steps in other statuses get no node list, so running_on() depends on procFirstNode() coping
    // with that.
    if (is_placed(r->status)) {
        XQ_GET(step, QV_STEP_FIRST_MACHINE, &machine, "step node");
        r->node_list = static_cast<ProcNode*>(calloc(1, sizeof(ProcNode)));
        // The result is not checked, so a machine without a readable name does not cost the whole
        // step.
        if (machine != nullptr)
            qv_get_data(machine, QV_MachineName, &r->node_list->name);
    }
    XQ_GET(step, QV_STEP_CHECKPOINTABLE, &r->checkpointable, "checkpointable");
    XQ_GET(step, QV_STEP_CKPT_FILE, &r->ckpt_file, "ckpt file");
    r->ckpt_limits = static_cast<ProcCkptLimits*>(calloc(1, sizeof(ProcCkptLimits)));
    XQ_GET(step, QV_STEP_CKPT_HARD_LIMIT, &limit, "ckpt time limit hard");
    r->ckpt_limits->hard_limit = static_cast<int32_t>(limit);
    XQ_GET(step, QV_STEP_CKPT_SOFT_LIMIT, &limit, "ckpt time limit soft");
    r->ckpt_limits->soft_limit = static_cast<int32_t>(limit);
    XQ_GET(step, QV_STEP_RESERVATION_ID, &r->reservation_id, "reservation id");
    // Shortens the id in place to the column width, so the record's id is for display and need not
    // be the full one.
    xq_trunc_reservation_id(r->reservation_id, JobLen[XQ_COL_RID]);
#undef XQ_GET
    // Runs last, since it replaces or completes fields of the record, such as the account that was
    // allocated above.
    xq_get_stepfields(step, r);
    return 0;

failed:
    xquorv_dprintf(XQ_D_FULLDEBUG, 0, "cmd_get_proc_from_obj: rc = %ld trying to get %s\n", rc, item);
    return static_cast<int>(rc);
}

// Rebuilds cmd_ProcList from a fresh query. Old records go first, so after a failure the pane is
// empty and does not show outdated steps.
void cmdJobList()
{
    drop_records();
    if (cmd_ProcList == nullptr) {
        list_capacity = 32;
        gui_list_realloc(reinterpret_cast<void**>(&cmd_ProcList), 0, &list_capacity, 32, sizeof(ProcRecord*));
    }

    // A host selection beginning with "(" is parsed again at each refresh, and this has to happen
    // before QuParms is read below.
    if (JobSelectionParameters >= XQ_SEL_HOST_RUNNING && JobSelectionParameters <= XQ_SEL_HOST_ALL &&
        JobHostSelectionString != nullptr && JobHostSelectionString[0] == '(')
        cmdParseQueryParms(JobHostSelectionString);

    int daemon = QV_CM;
    const char* host = nullptr;
    // A query host means asking that schedd directly. Otherwise the central manager is asked, at
    // the override host if one is set, else at the connected one.
    if (Query_Host != nullptr && *Query_Host != '\0') {
        daemon = QV_SCHEDD;
        host = Query_Host;
    } else {
        host = Override_Host != nullptr && *Override_Host != '\0' ? Override_Host : CM_connected;
    }

    QV_element* query = qv_query(JOBS);
    if (query == nullptr) {
        no_data();
        xquorv_dprintf(XQ_D_FULLDEBUG, 0, "qv_query(JOBS) did not return an object.\n");
        finish(0);
        return;
    }
    long rc = 0;
    // The first flag that matches decides: step ids before users, users before hosts. Step ids are
    // sent as both a job and a step request, the second just if the first was accepted.
    if (QuParms.flags & QUERY_STEPID) {
        rc = qv_set_request(query, QUERY_JOBID, QuParms_procstring, Q_LINE);
        if (rc != -1)
            rc = qv_set_request(query, QUERY_STEPID, QuParms_procstring, Q_LINE);
    } else if (QuParms.flags & QUERY_USER) {
        rc = qv_set_request(query, QUERY_USER, QuParms.users, Q_LINE);
    } else if (QuParms.flags & QUERY_HOST) {
        rc = qv_set_request(query, QUERY_HOST, QuParms.hosts, Q_LINE);
    } else {
        rc = qv_set_request(query, QUERY_ALL, nullptr, Q_LINE);
    }
    if (rc == -1) {
        no_data();
        xquorv_dprintf(XQ_D_FULLDEBUG, 0, "qv_set_request error is %ld.\n", rc);
        qv_deallocate(query);
        finish(0);
        return;
    }

    int count = 0, error = 0;
    QV_element* job = qv_get_objs(query, daemon, host, &count, &error);
    // Every error gets the credential check first, as expired credentials may be the cause: 120
    // seconds left gives the warning, 0 or less the expired message, 300 or more nothing.
    if (error != 0) {
        if (config_info.dce_enabled) {
            int life = xq_get_dce_cred_life();
            if (life < 300) {
                if (life > 0)
                    xquorv_dprintf(XQ_MSG, 0, catd, 33, 280, "Your DCE credentials expire in %1$d seconds.\n", life);
                else
                    xquorv_dprintf(XQ_MSG, 0, catd, 33, 279, "Your DCE credentials have expired.\n");
            }
        }
        // An empty answer is normal, so it goes to the debug log and the user sees an empty list.
        if (error == QV_API_NO_OBJECTS) {
            xquorv_dprintf(XQ_D_FULLDEBUG, 0, "No job objects meet request.\n");
        } else {
            no_data();
            xquorv_dprintf(XQ_D_FULLDEBUG, 0, "qv_get_objs error is %ld.\n", static_cast<long>(error));
        }
        qv_deallocate(query);
        finish(0);
        return;
    }

    XQ_TIMING_MARK(XQ_PHASE_QUERY);
    int kept = 0;
    for (; job != nullptr; job = qv_next_obj(query)) {
        QV_element* step = nullptr;
        qv_get_data(job, QV_JobGetFirstStep, &step);
        while (step != nullptr) {
            // The array has to grow before the slot at kept is written; with 32 slots this first
            // happens when kept is 32.
            if (kept >= list_capacity)
                gui_list_realloc(reinterpret_cast<void**>(&cmd_ProcList), kept, &list_capacity, 32,
                                 sizeof(ProcRecord*));
            // Zeroed memory lets a partly filled record be freed and makes job_no 0 mean that no
            // step id was split.
            ProcRecord* r = static_cast<ProcRecord*>(calloc(1, sizeof(ProcRecord)));
            r->version = 10;
            cmd_ProcList[kept] = r;
            if (cmd_get_proc_from_obj(job, step, r) != 0) {
                xquorv_dprintf(XQ_MSG, 0, catd, 33, 156, "2539-046 Error receiving job data.\n");
                cmd_free_qproc(r);
                free(r);
                cmd_ProcList[kept] = nullptr;
                // Leaves just this job; the outer loop goes on with the next one and the slot is
                // used again.
                break;
            }
            // A record without a job number ends its job, while one the selection rejects is
            // dropped and the job's next step follows. Since kept does not advance, the kept
            // records stay without gaps.
            if (r->job_no == 0 || !keeps(r)) {
                bool ends = r->job_no == 0;
                cmd_free_qproc(r);
                free(r);
                cmd_ProcList[kept] = nullptr;
                if (ends)
                    break;
            } else {
                kept++;
            }
            // Reset first, so that a failed call ends the loop instead of handling the same step
            // again.
            step = nullptr;
            qv_get_data(job, QV_JobGetNextStep, &step);
        }
    }
    XQ_TIMING_MARK(XQ_PHASE_CONVERT);
    // The jobs and steps belong to the query's result, so it is released after the last
    // conversion.
    qv_deallocate(query);
    finish(kept);
}

void JobRefresh(Widget, XtPointer, XtPointer)
{
    if (!refreshed_once) {
        // Set before the selection is tried, so a failed first try is not repeated; the next
        // refresh goes straight to the query.
        refreshed_once = true;
        if (!first_refresh())
            return;
    }
    XQ_TIMING_BEGIN();
    // Has to come before the list widget is refreshed, which takes the new lines and count from
    // the globals.
    cmdJobList();
    if (job_status != nullptr)
        tkListRefresh(job_status, cmd_ProcStrings, cmd_Nprocs);
    if (job_header != nullptr)
        tkHeaderReset(job_header);
    XQ_TIMING_MARK(XQ_PHASE_LIST);
    XQ_TIMING_END(cmd_Nprocs);
}

// The next JobRefresh() then takes its selection from the resources again.
void xq_reset_job_refresh()
{
    refreshed_once = false;
}

// Returns the pane's data to its state before the first refresh. The records go first, because
// drop_records() needs both the array and its capacity.
void xq_release_job_list()
{
    drop_records();
    xq_free_job_lines();
    free(cmd_ProcList);
    cmd_ProcList = nullptr;
    // Together with the null array this makes the next cmdJobList() allocate afresh.
    list_capacity = 0;
    free(cmd_ProcStrings);
    cmd_ProcStrings = nullptr;
    JobSelectionParameters = oldJobSelectionParameters = XQ_SEL_ALL;
    cmdParseQueryParms(nullptr);
    // Held by address so that each global is also set to null; first_refresh() frees three of them
    // again later.
    char** strings[] = {&JobUserSelectionString, &JobHostSelectionString, &JobGroupSelectionString,
                        &JobSelectionString, &JobGroupCompareString};
    for (char** s : strings) {
        free(*s);
        *s = nullptr;
    }
    refreshed_once = false;
}
