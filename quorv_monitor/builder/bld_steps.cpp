// The builder's step record and list: initial values, new steps, release, and the hooks'
// defaults.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bld_model.h"

// Owns the job's step records and the globals that describe them, and holds the current set of
// hooks. A step is allocated zeroed, given its defaults by Init_Proc, emptied by bld_release_step
// and only then freed or initialised again. First_Proc heads the list, and null there means that
// no job exists, which bld_ensure_job turns into a job of one step. The default hooks let the
// builder run without windows: they print messages, decline questions and start no commands.
BuildStepRecord* First_Proc = nullptr;
// The current step; it points into the First_Proc list, or is null when there is no job.
BuildStepRecord* BuilderProcs = nullptr;
// Position of BuilderProcs counted from 1, and 0 while no job exists.
int Step_Num = 0;
int Total_Num_Steps = 0;
// Set by the job writer when it finds a bad setting; submitting and saving clear it before they
// ask whether to go on.
int found_errors = 0;
int bld_shown_once[BLD_ONCE_COUNT];

namespace {

BuilderHooks g_default_hooks;
// Never null, because bld_set_hooks puts the default object in place of a null argument.
BuilderHooks* g_hooks = &g_default_hooks;

void free_lines(char** lines)
{
    if (lines == nullptr)
        return;
    for (char** l = lines; *l != nullptr; l++)
        free(*l);
    free(lines);
}

// Unlike free_lines this goes by a count, so null slots in the middle are allowed and are simply
// passed to free.
void free_array(char** a, int capacity)
{
    if (a == nullptr)
        return;
    for (int i = 0; i < capacity; i++)
        free(a[i]);
    free(a);
}

// Every owned string of the builder's part, in declaration order.
char** const* builder_strings(BuildStepRecord* s, int* n)
{
    // The list is shared by the calls of one thread, so a result holds only until the next call.
    // It has room for 96 entries and the copy loop does not check that bound. A new owned string
    // of the record must be added to the table, or bld_release_step will not free it.
    static thread_local char** list[96];
    int k = 0;
    char** fields[] = {
        &s->req_arch, &s->req_opsys, &s->req_disk, &s->req_memory, &s->req_large_memory,
        &s->req_total_memory, &s->req_machine, &s->req_feature, &s->req_pool, &s->req_version,
        &s->req_connectivity, &s->req_adapter, &s->req_expression, &s->pref_arch, &s->pref_opsys,
        &s->pref_disk, &s->pref_memory, &s->pref_large_memory, &s->pref_total_memory,
        &s->pref_machine, &s->pref_feature, &s->pref_pool, &s->pref_version, &s->pref_connectivity,
        &s->pref_adapter, &s->pref_expression, &s->start_date, &s->start_clock, &s->hold,
        &s->restart, &s->machine_order, &s->cpu_limit, &s->file_limit, &s->stack_limit,
        &s->rss_limit, &s->data_limit, &s->as_limit, &s->nproc_limit, &s->memlock_limit,
        &s->locks_limit, &s->nofile_limit, &s->core_limit, &s->job_cpu_limit,
        &s->wall_clock_limit, &s->job_type, &s->node_usage, &s->tasks_per_node, &s->total_tasks,
        &s->task_geometry, &s->blocking, &s->mpi_protocol, &s->mpi_network, &s->mpi_usage,
        &s->mpi_mode, &s->mpi_level, &s->mpi_instances, &s->mpi_rcxtblocks, &s->drav_protocol,
        &s->drav_network, &s->drav_usage, &s->drav_mode, &s->drav_level, &s->drav_instances,
        &s->drav_rcxtblocks, &s->step_resources, &s->ckpt_time_limit, &s->image_size,
        &s->bulkxfer, &s->env_copy, &s->cluster_list, &s->mv_req_memory, &s->mv_requirement,
        &s->smt};
    for (char** f : fields)
        list[k++] = f;
    *n = k;
    return list;
}

}  // namespace

void BuilderHooks::message(const char* text)
{
    fputs(text, stdout);
    fflush(stdout);
}

// Answers as if the user declined. The path belongs to the hook, so it passes to the declined
// callback, or is freed here when there is none.
void BuilderHooks::question(const char*, const char*, const char*, void (*)(void*, char*),
                            void (*declined)(char*), char* path)
{
    if (declined != nullptr)
        declined(path);
    else
        free(path);
}

// False means that the command was not started, so the caller keeps the completion record and has
// to free it.
bool BuilderHooks::runCommand(const char*, BldCompletion*)
{
    return false;
}

// The result is a static buffer that the next call overwrites; a user without a password entry
// gives an empty name.
const char* BuilderHooks::userName()
{
    static char name[256];
    struct passwd* pw = getpwuid(getuid());
    snprintf(name, sizeof name, "%s", pw != nullptr ? pw->pw_name : "");
    return name;
}

BuilderHooks* bld_hooks()
{
    return g_hooks;
}

void bld_set_hooks(BuilderHooks* hooks)
{
    g_hooks = hooks != nullptr ? hooks : &g_default_hooks;
}

void bld_reset_shown_once()
{
    for (int& f : bld_shown_once)
        f = 0;
}

// Expects a zeroed or just released record: pointers are overwritten without being freed, and a
// new account block is allocated on each call.
void Init_Proc(BuildStepRecord* s)
{
    s->p.account = static_cast<ProcAccount*>(calloc(1, sizeof(ProcAccount)));
    s->p.version = 10;
    // Here and in the fields below -1 stands for not set, because 0 is a value the writer would
    // write out.
    s->p.user_priority = -1;
    s->min_nodes = -1;
    s->max_nodes = -1;
    s->p.mcm_task_affinity = -1;
    s->p.mcm_mem_affinity = -1;
    s->p.mcm_sni_affinity = -1;
    int n = 0;
    char** const* fields = builder_strings(s, &n);
    for (int i = 0; i < n; i++)
        *fields[i] = nullptr;
    s->checkpoint = 0;
    s->job_type_code = 0;
    s->node_model = 0;
    s->blocking_kind = 0;
    s->script_lines = nullptr;
    s->mpi_drav = 0;
    if (s->cluster_output_files != nullptr)
        for (int i = 0; i < s->cluster_output_count; i++)
            s->cluster_output_files[i] = nullptr;
    if (s->cluster_input_files != nullptr)
        for (int i = 0; i < s->cluster_input_count; i++)
            s->cluster_input_files[i] = nullptr;
    s->cluster_output_count = 0;
    s->cluster_input_count = 0;
    s->mv_request = 0;
}

static char* dup_or_null(const char* s)
{
    return s != nullptr ? strdup(s) : nullptr;
}

// Makes a step that inherits the notification, checkpoint, restart, coschedule and job type
// choices of from, or only the defaults when from is null. The strings are duplicated so that each
// step can free its own. The new step points back to from, but from->next is left for the caller
// to set.
BuildStepRecord* create_next_proc(BuildStepRecord* from)
{
    BuildStepRecord* s = static_cast<BuildStepRecord*>(calloc(1, sizeof(BuildStepRecord)));
    Init_Proc(s);
    if (from != nullptr) {
        s->p.notification = from->p.notification;
        s->checkpoint = from->checkpoint;
        s->p.coschedule = from->p.coschedule;
        s->job_type_code = from->job_type_code;
        s->restart = dup_or_null(from->restart);
        s->p.restart_from_ckpt = dup_or_null(from->p.restart_from_ckpt);
        s->p.restart_on_same_nodes = dup_or_null(from->p.restart_on_same_nodes);
        s->job_type = dup_or_null(from->job_type);
    }
    s->previous = from;
    s->next = nullptr;
    return s;
}

// Frees what the step owns and zeroes it, but not the record itself. A step that stays in use
// needs Init_Proc afterwards, since the account block and the -1 defaults are gone.
void bld_release_step(BuildStepRecord* s)
{
    // The links are saved around the memset so that a step can be emptied without dropping out of
    // the list.
    BuildStepRecord* next = s->next;
    BuildStepRecord* previous = s->previous;
    freeProc(&s->p);
    int n = 0;
    char** const* fields = builder_strings(s, &n);
    for (int i = 0; i < n; i++) {
        free(*fields[i]);
        *fields[i] = nullptr;
    }
    // The counts give the array lengths, so they must be used before the memset clears them.
    free_array(s->cluster_output_files, s->cluster_output_count);
    free_array(s->cluster_input_files, s->cluster_input_count);
    free_lines(s->script_lines);
    memset(s, 0, sizeof *s);
    s->next = next;
    s->previous = previous;
}

void bld_ensure_job()
{
    if (First_Proc != nullptr)
        return;
    First_Proc = create_next_proc(nullptr);
    BuilderProcs = First_Proc;
    Step_Num = Total_Num_Steps = 1;
}

void bld_free_job()
{
    BuildStepRecord* s = First_Proc;
    while (s != nullptr) {
        BuildStepRecord* next = s->next;
        bld_release_step(s);
        free(s);
        s = next;
    }
    First_Proc = BuilderProcs = nullptr;
    Step_Num = Total_Num_Steps = 0;
}

void bld_new_job()
{
    // The type has to be read before bld_free_job; without a job the new one is serial.
    int type = First_Proc != nullptr ? BuilderProcs->job_type_code : BLD_SERIAL;
    bld_free_job();
    bld_ensure_job();
    bld_reset_shown_once();
    found_errors = 0;
    cmdSetJobType(type);
    cmdSetNotification(1);
    cmdSetCheckpoint(0);
    cmdSetRestart(0);
    cmdSetRestartCkpt(-1);
    cmdSetSameNodes(-1);
    cmdSetBlocking(0);
    cmdSetNodeModel(0);
    cmdSetCoschedule(0);
}

// Does the list work of an insertion after the current step without calling any hook, so the
// window's contents are neither stored nor cleared.
void bld_add_step()
{
    bld_ensure_job();
    BuildStepRecord* cur = BuilderProcs;
    BuildStepRecord* s = create_next_proc(cur);
    s->next = cur->next;
    if (cur->next != nullptr)
        cur->next->previous = s;
    cur->next = s;
    BuilderProcs = s;
    Step_Num++;
    Total_Num_Steps++;
}
