// The keyword table of job command files. Each row holds the second script format's (NQS)
// directive option where it has one ("" where it has none), the own spelling and the type code.
//
// Codes the readers give a meaning without a keyword of their own:
//   28  keywords qvsubmit reads that the job builder has no field for (tracker, tracker_arg,
//       cluster_option): the builder takes them without a message;
//   41, 42, 46  min_processors, max_processors, parallel_path: the PVM window's fields;
//   61  network.pvm: the PVM network statement, which this build does not support;
//   89  mv_node_mode: the Meshvale node mode, which the builder writes but does not read back.
// The machine attribute names (arch, opsys, memory, machine, disk, feature, pool, adapter,
// qv_version, largepagememory, totalmemory, connectivity) are names of requirement expressions;
// as keywords of their own the builder refuses them.
#include "qvapi/keytab.h"

#define KW(name, code) {"", name, code, 0}
#define NQ(nqs, name, code) {nqs, name, code, 0}

const QvKeyword keytab[] = {
    KW("executable", 0),      KW("arguments", 1),        KW("input", 2),
    NQ("o", "output", 3),     NQ("e", "error", 4),       KW("initialdir", 5),
    NQ("mu", "notify_user", 7), KW("notification", 8),   KW("checkpoint", 9),
    KW("environment", 10),    NQ("r", "job_name", 11),   NQ("s", "shell", 12),
    NQ("a", "startdate", 13), NQ("p", "user_priority", 15), NQ("q", "class", 16),
    KW("requirements", 17),   KW("preferences", 18),     KW("queue", 19),
    KW("arch", 20),           KW("opsys", 21),           KW("memory", 22),
    KW("machine", 23),        KW("disk", 26),            KW("feature", 27),
    KW("tracker", 28),        KW("tracker_arg", 28),     KW("cluster_option", 28),
    KW("restart", 29),        KW("image_size", 30),      NQ("lt", "cpu_limit", 31),
    NQ("ld", "data_limit", 32), NQ("lc", "core_limit", 33), NQ("lf", "file_limit", 34),
    NQ("ls", "stack_limit", 35), NQ("lw", "rss_limit", 36), KW("hold", 37),
    KW("account_no", 39),     KW("comment", 40),         KW("min_processors", 41),
    KW("max_processors", 42), KW("job_type", 43),        KW("step_name", 44),
    KW("dependency", 45),     KW("parallel_path", 46),   KW("pool", 47),
    KW("adapter", 49),        NQ("lT", "job_cpu_limit", 50), KW("group", 51),
    KW("number", 52),         KW("wall_clock_limit", 53), KW("network.drav", 54),
    KW("network.mpi", 55),    KW("node", 56),            KW("node_usage", 57),
    KW("tasks_per_node", 58), KW("total_tasks", 60),     KW("network.pvm", 61),
    KW("qv_version", 62),     KW("blocking", 63),        KW("task_geometry", 64),
    KW("resources", 65),      KW("restart_from_ckpt", 66), KW("ckpt_dir", 67),
    KW("ckpt_file", 68),      KW("restart_on_same_nodes", 69), KW("ckpt_time_limit", 70),
    KW("network.mpi_drav", 71), KW("large_page", 72),    KW("largepagememory", 73),
    KW("totalmemory", 74),    KW("connectivity", 75),    KW("bulkxfer", 76),
    KW("env_copy", 78),       KW("cluster_list", 79),    KW("cluster_input_file", 80),
    KW("cluster_output_file", 81), KW("rset", 82),       KW("mcm_affinity_options", 83),
    KW("ckpt_execute_dir", 84), KW("mv_size", 85),       KW("mv_shape", 86),
    KW("mv_connection", 87),  KW("mv_rotate", 88),       KW("mv_node_mode", 89),
    KW("mv_partition", 90),   KW("coschedule", 91),      KW("mv_requirements", 92),
    KW("smt", 93),            KW("as_limit", 97),        KW("nproc_limit", 98),
    KW("memlock_limit", 99),  KW("locks_limit", 100),    KW("nofile_limit", 101),
};

const int GYRFAL_KEYTAB_SIZE = static_cast<int>(sizeof keytab / sizeof keytab[0]);
