// The keyword table of job command files. No NQS reader is built: the NQS column holds the
// own spelling, so that a lookup by either column finds the same row.
#include "qvapi/keytab.h"

#define KW(name, code) {name, name, code, 0}

const QvKeyword keytab[] = {
    KW("executable", 0),      KW("arguments", 1),        KW("input", 2),
    KW("output", 3),          KW("error", 4),            KW("initialdir", 5),
    KW("notify_user", 7),     KW("notification", 8),     KW("checkpoint", 9),
    KW("environment", 10),    KW("job_name", 11),        KW("shell", 12),
    KW("startdate", 13),      KW("user_priority", 15),   KW("class", 16),
    KW("requirements", 17),   KW("preferences", 18),     KW("queue", 19),
    KW("arch", 20),           KW("opsys", 21),           KW("memory", 22),
    KW("machine", 23),        KW("disk", 26),            KW("feature", 27),
    KW("restart", 29),        KW("image_size", 30),      KW("cpu_limit", 31),
    KW("data_limit", 32),     KW("core_limit", 33),      KW("file_limit", 34),
    KW("stack_limit", 35),    KW("rss_limit", 36),       KW("hold", 37),
    KW("account_no", 39),     KW("comment", 40),         KW("min_nodes", 41),
    KW("max_nodes", 42),      KW("job_type", 43),        KW("step_name", 44),
    KW("dependency", 45),     KW("parallel_path", 46),   KW("pool", 47),
    KW("adapter", 49),        KW("job_cpu_limit", 50),   KW("group", 51),
    KW("number", 52),         KW("wall_clock_limit", 53), KW("network.drav", 54),
    KW("network.mpi", 55),    KW("node", 56),            KW("node_usage", 57),
    KW("tasks_per_node", 58), KW("total_tasks", 60),     KW("qv_version", 62),
    KW("blocking", 63),       KW("task_geometry", 64),   KW("resources", 65),
    KW("restart_from_ckpt", 66), KW("ckpt_dir", 67),     KW("ckpt_file", 68),
    KW("restart_on_same_nodes", 69), KW("ckpt_time_limit", 70), KW("network.mpi_drav", 71),
    KW("large_page", 72),     KW("largepagememory", 73), KW("totalmemory", 74),
    KW("connectivity", 75),   KW("bulkxfer", 76),        KW("env_copy", 78),
    KW("cluster_list", 79),   KW("cluster_input_file", 80), KW("cluster_output_file", 81),
};

const int GYRFAL_KEYTAB_SIZE = static_cast<int>(sizeof keytab / sizeof keytab[0]);
