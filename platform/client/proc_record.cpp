// The client's job step record: allocation and release.
#include "qvapi/proc_record.h"

#include <cstdlib>
#include <cstring>

// Allocates, releases and reads a job step record. newProc zeroes the memory, so freeProc can
// release a partly filled record, and returns null if either block cannot be had. freeProc
// releases what the record points to but not the record's own block, which remains with the
// caller. The pointer from procFirstNode belongs to the node list and ends with it.
ProcRecord* newProc()
{
    ProcRecord* p = static_cast<ProcRecord*>(calloc(1, sizeof(ProcRecord)));
    if (p == nullptr)
        return nullptr;
    p->version = 10;
    p->account = static_cast<ProcAccount*>(calloc(1, sizeof(ProcAccount)));
    if (p->account == nullptr) {
        free(p);
        return nullptr;
    }
    return p;
}

void freeProc(ProcRecord* p)
{
    if (p == nullptr)
        return;
    // These strings are released with free, so they must come from malloc or strdup. A new owned
    // string field needs an entry here.
    char** strings[] = {&p->schedd_host,   &p->owner,          &p->executable,   &p->arguments,
                        &p->environment,   &p->input,          &p->output,       &p->error,
                        &p->initialdir,    &p->requirements,   &p->preferences,  &p->submit_host,
                        &p->notify_user,   &p->job_name,       &p->step_name,    &p->dependency,
                        &p->shell,         &p->group,          &p->step_class,   &p->comment,
                        &p->par_path,      &p->ckpt_dir,       &p->ckpt_file,    &p->restart_from_ckpt,
                        &p->restart_on_same_nodes, &p->job_type_name, &p->reservation_id,
                        &p->requested_cluster, &p->submitting_user, &p->scheduling_cluster,
                        &p->submitting_cluster, &p->sending_cluster, &p->rset, &p->ckpt_execute_dir,
                        &p->mv_partition,  &p->mv_requirements};
    for (char** s : strings)
        free(*s);
    if (p->account != nullptr) {
        free(p->account->account_no);
        free(p->account->unix_group);
        free(p->account);
    }
    free(p->ckpt_limits);
    for (ProcNode* n = p->node_list; n != nullptr;) {
        // The link is read before its node is freed.
        ProcNode* next = n->next;
        free(n->name);
        free(n);
        n = next;
    }
    // With the pointers cleared, a second call on the same record frees nothing twice.
    memset(p, 0, sizeof *p);
}

const char* procFirstNode(const ProcRecord* p)
{
    if (p == nullptr || p->node_list == nullptr)
        return nullptr;
    return p->node_list->name;
}
