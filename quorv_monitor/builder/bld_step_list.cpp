// The builder's step-list operations: adding, deleting, moving between and renumbering the
// steps of the job, clearing a step, and the step-number and job-name prompts. The windows
// are reached only through the hooks (store the fields, clear, show, set the toggles).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bld_model.h"

namespace {

// Keeps the job's steps as a doubly linked list in which BuilderProcs is the step on show,
// Step_Num its position counted from 1 and Total_Num_Steps the length; an operation that changes
// one has to keep the others in step. The list operations call bld_ensure_job first, so they find
// at least one step. Adding a step and moving to a neighbour store the window's fields with
// pressEnter before BuilderProcs changes, since the hooks work on the current step. The job name
// and script are kept on the first step and are handed over when another step takes that place.
char* dup_or_null(const char* s)
{
    return s != nullptr ? strdup(s) : nullptr;
}

// Releases a step with every field it owns, then the record.
void destroy_step(BuildStepRecord* s)
{
    bld_release_step(s);
    free(s);
}

// The job-wide fields of the first step move to another step.
void move_job_fields(BuildStepRecord* from, BuildStepRecord* to)
{
    // Ownership moves with the pointers: the target's old value is freed and the source is set to
    // null, so releasing the source later cannot free the same memory twice.
    free(to->p.job_name);
    to->p.job_name = from->p.job_name;
    from->p.job_name = nullptr;
    bld_free_lines(to->script_lines);
    to->script_lines = from->script_lines;
    from->script_lines = nullptr;
}

void set_job_name_answer(const char* text)
{
    cmdSetJobName(text);
}

}  // namespace

// Cuts the job down to one empty step. The first record is reused rather than freed, and only its
// job type survives.
void fresh_procs()
{
    bld_ensure_job();
    BuildStepRecord* last = BuilderProcs;
    // Deletion runs backwards from the tail, so the walk has to reach the last step first,
    // wherever the current step is.
    while (last->next != nullptr) {
        last = last->next;
        Step_Num++;
    }
    for (BuildStepRecord* s = last; s != First_Proc;) {
        BuildStepRecord* previous = s->previous;
        destroy_step(s);
        s = previous;
    }
    // The type is read before the release, which zeroes the whole record.
    int type = First_Proc->job_type_code;
    bld_release_step(First_Proc);
    First_Proc->next = First_Proc->previous = nullptr;
    Init_Proc(First_Proc);
    Total_Num_Steps = Step_Num = 1;
    BuilderProcs = First_Proc;
    cmdSetJobType(type);
}

void Build_Dialogue_Clear()
{
    bld_ensure_job();
    int type = BuilderProcs->job_type_code;
    bld_hooks()->builderClear();
    // The release keeps the next and previous links, so a step in the middle of the job is emptied
    // in place and its neighbours stay attached.
    bld_release_step(BuilderProcs);
    Init_Proc(BuilderProcs);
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

void new_job()
{
    fresh_procs();
    Build_Dialogue_Clear();
}

void BuildNewJob()
{
    new_job();
}

// Inserts after the current step: with step 2 of 3 on show, the new step becomes 3 of 4 and the
// old step 3 becomes step 4.
void BuildAdd()
{
    bld_ensure_job();
    BuilderHooks* h = bld_hooks();
    h->pressEnter();
    h->builderClear();
    Step_Num++;
    Total_Num_Steps++;
    BuildStepRecord* cur = BuilderProcs;
    // create_next_proc sets only the new step's own links, previous to cur and next to null; the
    // links of both neighbours are made here.
    BuildStepRecord* s = create_next_proc(cur);
    if (cur->next != nullptr) {
        s->next = cur->next;
        cur->next->previous = s;
    }
    cur->next = s;
    BuilderProcs = s;
    h->setToggles();
}

void BuildAddFirst()
{
    bld_ensure_job();
    BuilderHooks* h = bld_hooks();
    h->pressEnter();
    h->builderClear();
    Step_Num = 1;
    Total_Num_Steps++;
    BuildStepRecord* old = First_Proc;
    BuildStepRecord* s = static_cast<BuildStepRecord*>(calloc(1, sizeof(BuildStepRecord)));
    // Init_Proc nulls the string fields without freeing them, so it has to run before the copies
    // below. The strings are duplicated because each step frees its own.
    Init_Proc(s);
    s->job_type_code = old->job_type_code;
    s->p.notification = old->p.notification;
    s->checkpoint = old->checkpoint;
    s->p.coschedule = old->p.coschedule;
    s->job_type = dup_or_null(old->job_type);
    s->restart = dup_or_null(old->restart);
    s->p.restart_from_ckpt = dup_or_null(old->p.restart_from_ckpt);
    s->p.restart_on_same_nodes = dup_or_null(old->p.restart_on_same_nodes);
    s->previous = nullptr;
    s->next = old;
    old->previous = s;
    move_job_fields(old, s);
    First_Proc = BuilderProcs = s;
}

// Removes the current step and shows the one before it, or the following one when the first is
// removed. Deleting step 2 of 3 leaves step 1 on show, and the old step 3 becomes 2 of 2.
void really_delete()
{
    bld_ensure_job();
    BuilderHooks* h = bld_hooks();
    h->builderClear();
    // A job keeps at least one step, so deleting the last remaining one only empties it.
    if (Total_Num_Steps <= 1) {
        fresh_procs();
        return;
    }
    BuildStepRecord* gone = BuilderProcs;
    if (gone->previous != nullptr) {
        BuilderProcs = gone->previous;
        Step_Num--;
    } else {
        BuilderProcs = gone->next;
        Step_Num = 1;
        First_Proc = gone->next;
        // This has to come before destroy_step, which would free the job name and script along
        // with the old first step.
        move_job_fields(gone, First_Proc);
    }
    Total_Num_Steps--;
    if (gone->previous != nullptr)
        gone->previous->next = gone->next;
    if (gone->next != nullptr)
        gone->next->previous = gone->previous;
    destroy_step(gone);
    h->setFields();
}

void BuildDelete()
{
    bld_hooks()->warning("warning", "Do you really want to delete this step?", 0, really_delete);
}

void BuildNext()
{
    bld_ensure_job();
    BuilderHooks* h = bld_hooks();
    // The end of the list is checked before pressEnter, so a refused move stores nothing.
    if (BuilderProcs->next == nullptr) {
        h->dialog(BLD_DLG_ERROR, "This is the last step", 0x8d);
        return;
    }
    h->pressEnter();
    Step_Num++;
    BuilderProcs = BuilderProcs->next;
    h->setFields();
}

void BuildPrevious()
{
    bld_ensure_job();
    BuilderHooks* h = bld_hooks();
    if (BuilderProcs->previous == nullptr) {
        h->dialog(BLD_DLG_ERROR, "This is the first step", 0x8e);
        return;
    }
    h->pressEnter();
    Step_Num--;
    BuilderProcs = BuilderProcs->previous;
    h->setFields();
}

void BuildLast()
{
    bld_ensure_job();
    BuilderHooks* h = bld_hooks();
    if (BuilderProcs->next == nullptr) {
        h->dialog(BLD_DLG_INFO, "This is the last step.", 0x92);
        return;
    }
    while (BuilderProcs->next != nullptr) {
        BuilderProcs = BuilderProcs->next;
        Step_Num++;
    }
    h->setFields();
}

// Accepts a step number from 1 to Total_Num_Steps: " 3 " is taken as 3, while "3x", an empty text
// and null are refused.
void check_step_num(const char* text)
{
    bld_ensure_job();
    BuilderHooks* h = bld_hooks();
    // Whole numbers only, surrounding blanks allowed; anything else is out of range.
    long n = 0;
    bool ok = false;
    if (text != nullptr) {
        char* end = nullptr;
        // strtol reports overflow only through errno, so it is cleared first and tested below.
        errno = 0;
        n = strtol(text, &end, 10);
        while (end != text && (*end == ' ' || *end == '\t'))
            end++;
        ok = end != text && *end == '\0' && errno == 0;
    }
    if (!ok || n < 1 || n > Total_Num_Steps) {
        h->dialog(BLD_DLG_ERROR, "Step Number is out of range.", 0x91);
        return;
    }
    if (n == 1) {
        h->pressEnter();
        BuilderProcs = First_Proc;
        Step_Num = 1;
        h->setFields();
        return;
    }
    // The walk is relative to the current step: from 2 to 5 it follows next three times, and for
    // the step already on show neither loop body runs.
    if (n > Step_Num)
        for (long i = Step_Num; i < n; i++)
            BuilderProcs = BuilderProcs->next;
    else
        for (long i = n; i < Step_Num; i++)
            BuilderProcs = BuilderProcs->previous;
    Step_Num = static_cast<int>(n);
    h->setFields();
}

void BuildGet()
{
    bld_hooks()->askText("Get Step", 143, 144, "", check_step_num);
}

void BuildNum()
{
    char text[64];
    snprintf(text, sizeof text, "Currently displaying Step # %d", Step_Num);
    bld_hooks()->dialog(BLD_DLG_INFO, text, 0x8c);
}

void BuildName()
{
    bld_ensure_job();
    bld_hooks()->askText("Set Job Name", 133, 134, First_Proc->p.job_name != nullptr ? First_Proc->p.job_name : "",
                         set_job_name_answer);
}
