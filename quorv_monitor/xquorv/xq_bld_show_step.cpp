// The builder's sub-windows showing the current step: which value of the step each text row
// of the requirements, preferences, limits, checkpoint, nodes and Meshvale windows shows, and
// their emptying. The windows are built on their buttons' first press, so a window shows the
// step when it is built as well as whenever the builder shows a step.
#include <Xm/TextF.h>
#include <Xm/Xm.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bld_model.h"
#include "xq_bld_subwindows.h"
#include "xq_builder_window.h"

namespace {

typedef const char* (*StepText)(const BuildStepRecord*);

struct ShownRow {
    BuildFieldDesc* table;
    const char* row;
    StepText text;
};

#define STEP(expr) [](const BuildStepRecord* s) -> const char* { return expr; }

// A node bound (not negative) as text.
const char* bound(int32_t n)
{
    static char text[2][16];
    static int next = 0;
    if (n < 0)
        return nullptr;
    char* out = text[next++ % 2];
    snprintf(out, sizeof text[0], "%d", n);
    return out;
}

// In the order the builder shows a step. The Meshvale window's size, shape and partition are
// not taken from the step when a step is shown (only when the window is built).
const ShownRow kShown[] = {
    {Requirements, "Requirement", STEP(s->req_expression)},
    {Requirements, "Architecture", STEP(s->req_arch)},
    {Requirements, "OpSys", STEP(s->req_opsys)},
    {Requirements, "Disk", STEP(s->req_disk)},
    {Requirements, "Memory", STEP(s->req_memory)},
    {Requirements, "LargePageMemory", STEP(s->req_large_memory)},
    {Requirements, "TotalMemory", STEP(s->req_total_memory)},
    {Requirements, "Machines", STEP(s->req_machine)},
    {Requirements, "Features", STEP(s->req_feature)},
    {Requirements, "Pool", STEP(s->req_pool)},
    {Requirements, "QV_Version", STEP(s->req_version)},
    {Requirements, "Connectivity", STEP(s->req_connectivity)},
    {Preferences, "Preference", STEP(s->pref_expression)},
    {Preferences, "Architecture", STEP(s->pref_arch)},
    {Preferences, "OpSys", STEP(s->pref_opsys)},
    {Preferences, "Disk", STEP(s->pref_disk)},
    {Preferences, "Memory", STEP(s->pref_memory)},
    {Preferences, "LargePageMemory", STEP(s->pref_large_memory)},
    {Preferences, "TotalMemory", STEP(s->pref_total_memory)},
    {Preferences, "Machines", STEP(s->pref_machine)},
    {Preferences, "Features", STEP(s->pref_feature)},
    {Preferences, "Pool", STEP(s->pref_pool)},
    {Preferences, "QV_Version", STEP(s->pref_version)},
    {Preferences, "Connectivity", STEP(s->pref_connectivity)},
    {Limits, "cpu_limit", STEP(s->cpu_limit)},
    {Limits, "data_limit", STEP(s->data_limit)},
    {Limits, "as_limit", STEP(s->as_limit)},
    {Limits, "nproc_limit", STEP(s->nproc_limit)},
    {Limits, "memlock_limit", STEP(s->memlock_limit)},
    {Limits, "locks_limit", STEP(s->locks_limit)},
    {Limits, "nofile_limit", STEP(s->nofile_limit)},
    {Limits, "core_limit", STEP(s->core_limit)},
    {Limits, "rss_limit", STEP(s->rss_limit)},
    {Limits, "file_limit", STEP(s->file_limit)},
    {Limits, "stack_limit", STEP(s->stack_limit)},
    {Limits, "job_cpu_limit", STEP(s->job_cpu_limit)},
    {Limits, "wall_clock_limit", STEP(s->wall_clock_limit)},
    {Nodes, "min_nodes", STEP(bound(s->min_nodes))},
    {Nodes, "max_nodes", STEP(bound(s->max_nodes))},
    {Nodes, "total_tasks", STEP(s->total_tasks)},
    {Nodes, "task_geometry", STEP(s->task_geometry)},
    {Nodes, "childinput", STEP(s->blocking)},
    {Nodes, "tasks_per_node", STEP(s->tasks_per_node)},
    {Ckpt, "ckpt_file", STEP(s->p.ckpt_file)},
    {Ckpt, "ckpt_dir", STEP(s->p.ckpt_dir)},
    {Ckpt, "ckpt_exec_dir", STEP(s->p.ckpt_execute_dir)},
    {Ckpt, "ckpt_time_limit", STEP(s->ckpt_time_limit)},
    {Meshvale, "MVmemory", STEP(s->mv_req_memory)},
    {Meshvale, "MVrequirement", STEP(s->mv_requirement)},
};

BuildFieldDesc* row_of(BuildFieldDesc* table, const char* name)
{
    if (table == Nodes && strcmp(name, "childinput") == 0)
        return BuildBlockingEdit;
    for (BuildFieldDesc* row = table; row->name != nullptr; row++)
        if (strcmp(row->name, name) == 0)
            return row;
    return nullptr;
}

bool text_row(const BuildFieldDesc* row)
{
    return row != nullptr && row->widget != nullptr && row->widget_class == &xmTextFieldWidgetClass;
}

}  // namespace

void bld_show_table(BuildFieldDesc* table)
{
    const BuildStepRecord* s = BuilderProcs;
    if (s == nullptr)
        return;
    for (const ShownRow& shown : kShown) {
        if (shown.table != table)
            continue;
        BuildFieldDesc* row = row_of(table, shown.row);
        const char* text = shown.text(s);
        if (text_row(row) && text != nullptr)
            bld_set_text(row, text);
    }
    if (table == Nodes)
        bld_nodes_toggles(s->node_model, s->blocking_kind);
}

void bld_subwindows_clear()
{
    for (BuildFieldDesc* table : {Requirements, Preferences, Limits, Nodes, Ckpt})
        for (BuildFieldDesc* row = table; row->name != nullptr; row++)
            if (text_row(row))
                bld_set_text(row, nullptr);
    for (const char* name : {"MVmemory", "MVrequirement"}) {
        BuildFieldDesc* row = row_of(Meshvale, name);
        if (text_row(row))
            bld_set_text(row, nullptr);
    }
    if (text_row(BuildBlockingEdit))
        bld_set_text(BuildBlockingEdit, nullptr);
    bld_nodes_toggles(0, 0);
    clear_Resources_array();
}
