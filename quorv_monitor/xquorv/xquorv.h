// The graphical client's records and globals: the application resources, the column globals,
// the configuration, user and builder records, and the start-up entry points.
#ifndef XQUORV_H
#define XQUORV_H

#include <X11/Intrinsic.h>
#include <nl_types.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "qvapi/proc_record.h"

// ---- application resources --------------------------------------------------------------
struct UserMenuOption {
    Boolean active;
    String command;
    Boolean parameter;
    String output;
};

enum { XQ_JOB_COLUMNS = 27, XQ_MACH_COLUMNS = 20, XQ_USER_OPTIONS = 10, XQ_RESOURCE_COUNT = 200 };

struct AppResources {
    Boolean debug;
    Boolean prompt;
    int job_sort;
    int job_sort_2nd;
    int job_filter;
    int job_refresh;
    String job_select_machine;
    String job_select_name;
    String job_select_group;
    int machine_sort;
    int machine_sort_2nd;
    int machine_refresh;
    Boolean logging;
    String logfile;
    String snapfile;
    String skelfile;
    int messageWindowMax;
    String holdhost;
    String queryhost;
    String removehost;
    String overridehost;
    String editCommand;
    String shellCommand;
    String XCluster;
    Boolean userJobPulldown;
    UserMenuOption userJob[XQ_USER_OPTIONS];
    Boolean userMachinePulldown;
    UserMenuOption userMachine[XQ_USER_OPTIONS];
    int job_len[XQ_JOB_COLUMNS];
    int mach_len[XQ_MACH_COLUMNS];
    String job_label[XQ_JOB_COLUMNS];
    String mach_label[XQ_MACH_COLUMNS];
};
extern AppResources app_data;

// Column names ("jobid", "job_name", ... "mach_local_cluster") and default widths and labels.
struct ColumnDesc {
    const char* base;     // resource names are base + "_len" and base + "_label"
    int width;
    const char* label;
};
extern const ColumnDesc JobColumns[XQ_JOB_COLUMNS];
extern const ColumnDesc MachColumns[XQ_MACH_COLUMNS];
// The resource name of a column's width ("jobid_len", "mach_name_len", ...).
std::string column_len_name(const ColumnDesc& c);

// The resource and option tables handed to the toolkit.
XtResource* xq_resources(Cardinal* count);
XrmOptionDescRec* xq_options(Cardinal* count);
// The built-in application defaults (null-terminated).
extern String fallback_resources[];
// The sort and filter words.
int xq_sort_code(const char* word, bool* known);
int xq_filter_code(const char* word, bool* known);
void xq_register_converters(XtAppContext app);

// ---- column globals (cmd_init) -----------------------------------------------------------
extern int JobLen[XQ_JOB_COLUMNS];
extern const char* JobLabel[XQ_JOB_COLUMNS];
extern int MachLen[XQ_MACH_COLUMNS];
extern const char* MachLabel[XQ_MACH_COLUMNS];
extern int Prompt;
extern int JobSortParametersPrimary, JobSortParametersSecondary;
extern int MachineSortParametersPrimary, MachineSortParametersSecondary;
extern const char* BuilderSkelFile;
extern const char* Query_Host;
extern const char* Hold_Host;
extern const char* Remove_Host;
extern const char* Override_Host;
// The job query's parameters: the flags (1 all, 4 listed ids, 8 listed users, 64 listed
// machines) and the lists that go with them (malloc'ed, NULL-terminated; procs ends with job 0).
struct PROC_ID;
struct JobQueryParms {
    int flags;
    char** users;
    char** hosts;
    PROC_ID* procs;
};
extern JobQueryParms QuParms;

// The empty job step record of the lists.
extern ProcRecord NullProc;
extern ProcAccount NullProc_owner;

void cmd_init(AppResources data);
// Steps 17 to 19 of cmd_init: widths with their corrections, labels, QuParms and NullProc.
void cmd_init_columns(const AppResources& data);

// ---- start-up ---------------------------------------------------------------------------
extern const char* MyName;
extern std::string MyUserName;
extern char* Startup_Dir;
extern nl_catd catd;
extern nl_catd catdc;
extern std::string launch_args;
extern std::vector<std::string> launch_argv;   // the argument vector, for the launch dialog
extern std::string X_option;
extern std::string java_loc;
extern Widget toplevel;
extern XtAppContext AppContext;

int startup(int argc, char** argv, const char* appClass);
[[noreturn]] void usage();
[[noreturn]] void reallyquit();
// The -v scan: the first argument starting with "-v" prints the version line and exits 0.
void version_scan(int argc, char** argv);
// Sets X_option and QV_CLUSTER_LIST from XCluster (2539-112 and exit 1 when it names no
// configured cluster).
void set_cluster_option(const char* cluster);
// Looks for the Java runtime (java_loc).
void find_java();

// ---- configuration records --------------------------------------------------------------
struct ConfigInfo {
    char* central_manager;
    int cm_count;
    char** cm_names;
    int cm_port;
    char** machines;
    int machine_count;
    char* cm_record_file;
    int name_service;
    int administrator;
    char* master_program;
    int schedd_count;
    char** schedd_hosts;
    char* scheduler_type;
    int dce_enabled;
    char* dce_admin_group;
    int resource_use_enabled;
    char* security_mechanism;
    int consumable_cpus_mode;
    char* local_cluster;
    int cluster_count;
    char* cluster_names[10];
    int meshvale_enabled;
};
struct UserRecord {
    char* user_name;
    int administrator;
    int class_admin;
    int admin_class_count;
    char** admin_classes;
    int usable_class_count;
    char** usable_classes;
    int group_admin;
    int admin_group_count;
    char** admin_groups;
    int usable_group_count;
    char** usable_groups;
    char* dce_name;
};
struct BuilderConfig {
    char* default_class;
    int feature_count;
    char** features;
    int pool_count;
    char** pools;
    int network_count;
    char** networks;
    int resource_count;
    char** resource_names;
    int* resource_is_machine;
    int group_count;
    char** groups;
};
extern ConfigInfo config_info;
extern UserRecord this_user;
extern BuilderConfig builder_info;
extern char* Admin_File;
extern char* CM_connected;
extern int NameService;
extern int Is_Gyrfal_Administrator;

int init_params();
void set_user_info();
int xq_get_config(const char* user);
int xq_get_builder_config(const char* user);
int xq_set_user_class(const char* user);
int xq_set_user_group(const char* user);
void xq_set_user_dce_name();
int xq_userInList(const char* user, const std::vector<std::string>& first, const std::vector<std::string>& second);
int xq_userInGroup(const char* user, const char* unix_group, const std::vector<std::string>& first,
                   const std::vector<std::string>& second);
int xq_get_dce_cred_life();
char* xq_get_class_ckpt_dir(const char* cls);
void xq_trunc_reservation_id(char* id, int length);
char* xq_get_opsys(const char* machine);
char* xq_get_arch(const char* machine);
char* xq_ScheddStateToChar(int state);
void* xq_malloc(size_t n, size_t size);
// Releases the three records (the end of the process, and tests).
void xq_release_records();

// ---- SIGCHLD -----------------------------------------------------------------------------
void sigChldHandler(int);
// Installs the handler and the self-pipe whose read end the event loop watches.
void xq_install_sigchld();
int xq_sigchld_fd();
// Prints the lines of the children reaped since the last call (event loop side).
void xq_report_children();

#endif
