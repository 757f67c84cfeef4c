// The client's job step record: one per step of the graphical client's job list (filled from
// the query objects) and the base of the job builder's step. Strings and blocks are heap
// copies owned by the record; freeProc releases them.
#ifndef QVAPI_PROC_RECORD_H
#define QVAPI_PROC_RECORD_H

#include <cstdint>

struct ProcAccount {
    char* account_no;   // account number
    char* unix_group;   // the owner's Unix group
};

// Hard and soft checkpoint time limits.
struct ProcCkptLimits {
    int32_t hard_limit;
    int32_t soft_limit;
};

// The step's first machine.
struct ProcNode {
    char* name;
    ProcNode* next;
};

// Bits of ProcRecord::flags.
enum { PROC_FLAG_FAVORED = 4, PROC_FLAG_SYSTEM_HOLD = 8, PROC_FLAG_USER_HOLD = 16 };

struct ProcRecord {
    int32_t version;
    int32_t job_no;
    int32_t step_no;
    char* schedd_host;
    char* owner;
    int32_t submit_time;
    int32_t dispatch_time;
    int32_t start_time;
    int32_t completion_time;
    int32_t hold_until;
    int32_t status;
    int32_t completion_code;
    int32_t flags;
    int32_t notification;
    int32_t user_priority;
    int32_t sys_priority;
    int64_t image_size_used;
    char* executable;
    char* arguments;
    char* environment;
    char* input;
    char* output;
    char* error;
    char* initialdir;
    char* requirements;
    char* preferences;
    char* submit_host;
    char* notify_user;
    char* job_name;
    char* step_name;
    char* dependency;
    char* shell;
    char* group;
    char* step_class;
    ProcCkptLimits* ckpt_limits;
    char* comment;
    int32_t number;
    ProcAccount* account;
    int32_t hosts_wanted;
    int32_t hosts_used;
    ProcNode* node_list;
    char* par_path;
    int32_t task_geometry_flag;
    char* ckpt_dir;
    char* ckpt_file;
    char* restart_from_ckpt;
    char* restart_on_same_nodes;
    char* job_type_name;
    char* reservation_id;
    int32_t checkpointable;
    int32_t large_page;
    char* requested_cluster;
    char* submitting_user;
    char* scheduling_cluster;
    char* submitting_cluster;
    char* sending_cluster;
    char* rset;
    int32_t mcm_task_affinity;
    int32_t mcm_mem_affinity;
    int32_t mcm_sni_affinity;
    char* ckpt_execute_dir;
    int32_t mv_size;
    int32_t mv_shape_x;
    int32_t mv_shape_y;
    int32_t mv_shape_z;
    int32_t mv_connection;
    int32_t mv_node_mode;
    int32_t mv_rotate;
    char* mv_partition;
    char* mv_requirements;
    int32_t coschedule;
};

// A new zero-filled record of version 10 with its zero-filled account pair (NULL when out of
// memory).
ProcRecord* newProc();
// Releases every string and block of the record, and zero-fills it (the record itself stays).
void freeProc(ProcRecord* p);
// The first machine's name, or NULL.
const char* procFirstNode(const ProcRecord* p);

#endif
