// The job builder's model: the step record and list, the field setters, the composition of
// requirements and the job command file writer, and the submission of a built job. Nothing
// here knows the toolkit: whatever would open a window, show a dialogue, read another input
// field or print in the message pane goes through the window hooks (BuilderHooks), which the
// graphical client fills and headless tests replace with a recorder.
#ifndef QV_BLD_MODEL_H
#define QV_BLD_MODEL_H

#include <cstdint>
#include <string>

#include "qvapi/proc_record.h"

// A builder step: the client's step record followed by the builder's own fields.
struct BuildStepRecord {
    ProcRecord p;
    char* req_arch;
    char* req_opsys;
    char* req_disk;
    char* req_memory;
    char* req_large_memory;
    char* req_total_memory;
    char* req_machine;
    char* req_feature;
    char* req_pool;
    char* req_version;
    char* req_connectivity;
    char* req_adapter;
    char* req_expression;
    char* pref_arch;
    char* pref_opsys;
    char* pref_disk;
    char* pref_memory;
    char* pref_large_memory;
    char* pref_total_memory;
    char* pref_machine;
    char* pref_feature;
    char* pref_pool;
    char* pref_version;
    char* pref_connectivity;
    char* pref_adapter;
    char* pref_expression;
    char* start_date;
    char* start_clock;
    char* hold;
    char* restart;
    char* machine_order;
    int32_t checkpoint;
    char* cpu_limit;
    char* file_limit;
    char* stack_limit;
    char* rss_limit;
    char* data_limit;
    char* as_limit;
    char* nproc_limit;
    char* memlock_limit;
    char* locks_limit;
    char* nofile_limit;
    char* core_limit;
    char* job_cpu_limit;
    char* wall_clock_limit;
    char* job_type;
    int32_t job_type_code;
    char* node_usage;
    int32_t min_nodes;
    int32_t max_nodes;
    char* tasks_per_node;
    char* total_tasks;
    char* task_geometry;
    int32_t blocking_kind;
    char* blocking;
    int32_t node_model;
    int32_t mv_request;
    char* mpi_protocol;
    char* mpi_network;
    char* mpi_usage;
    char* mpi_mode;
    char* mpi_level;
    char* mpi_instances;
    char* mpi_rcxtblocks;
    char* drav_protocol;
    char* drav_network;
    char* drav_usage;
    char* drav_mode;
    char* drav_level;
    char* drav_instances;
    char* drav_rcxtblocks;
    int32_t mpi_drav;
    char* step_resources;
    char* ckpt_time_limit;
    char* image_size;
    char* bulkxfer;
    char* env_copy;
    char* cluster_list;
    int32_t cluster_output_count;
    char** cluster_output_files;
    int32_t cluster_input_count;
    char** cluster_input_files;
    char** script_lines;
    char* mv_req_memory;
    char* mv_requirement;
    char* smt;
    BuildStepRecord* next;
    BuildStepRecord* previous;
};

// Job types (job_type_code).
enum { BLD_SERIAL = 0, BLD_PARALLEL = 1, BLD_MESHVALE = 2, BLD_MPICH = 3 };

// The windows a setter may open before its dialogue.
enum BldWindow { BLD_WIN_NONE, BLD_WIN_NODES, BLD_WIN_CKPT, BLD_WIN_MESHVALE, BLD_WIN_REQUIREMENTS,
                 BLD_WIN_PREFERENCES, BLD_WIN_BUILDER };
// The input fields a setter reads besides its own.
enum BldField { BLD_FIELD_MIN_NODES, BLD_FIELD_MAX_NODES, BLD_FIELD_TOTAL_TASKS, BLD_FIELD_BLOCKING };
// Dialogue kinds.
enum BldDialog { BLD_DLG_ERROR, BLD_DLG_INFO, BLD_DLG_WARNING };

// What the model asks of the windows. The defaults do nothing (no windows: message lines go
// to standard output, fields read empty, questions are not answered).
class BuilderHooks {
public:
    virtual ~BuilderHooks() = default;
    // A line for the message pane (user messages).
    virtual void message(const char* text);
    // Opens (raises) a builder window.
    virtual void openWindow(BldWindow) {}
    // An error, information or warning dialogue with its help number.
    virtual void dialog(BldDialog, const char* /*text*/, int /*help*/) {}
    // The text of another input field of the builder windows ("" when empty).
    virtual const char* fieldText(BldField) { return ""; }
    // The checkpoint window's controls, the MCM options button, a protocol's level and rCxt
    // fields ("MPI" or "DRAV") made (in)sensitive.
    virtual void manageCkpt() {}
    virtual void sensitizeMcm(bool) {}
    virtual void sensitizeNetLevel(const char* /*protocol*/, bool) {}
    // The builder's Submit button relabelled for a cluster.
    virtual void submitCluster(const char* /*name*/) {}
    // A question over the builder window: when the user presses OK, ok(data, path) runs (and
    // owns path); when the question is declined, declined(path) runs (and owns it). Either
    // may be null.
    virtual void question(const char* /*text*/, const char* /*okLabel*/, const char* /*name*/,
                          void (*ok)(void*, char*), void (*declined)(char*), char* path);
    // The checkpoint directory of a class, or NULL.
    virtual const char* classCkptDir(const char* /*className*/) { return nullptr; }
    // The configured scheduler type ("QV_DEFAULT" when unknown).
    virtual const char* schedulerType() { return "QV_DEFAULT"; }
    // The prompt resource: ask before saving a job with errors.
    virtual bool prompt() { return true; }
    // The lines of a job shown in the details window (View).
    virtual void showLines(const char* /*title*/, char** /*lines*/, int /*help*/) {}
    // The user's name (get_real_cwd's user).
    virtual const char* userName();
    // Stores every field of the builder windows into the current step.
    virtual void pressEnter() {}
    // Empties the builder windows; shows the current step in them; sets their toggles from it.
    virtual void builderClear() {}
    virtual void setFields() {}
    virtual void setToggles() {}
    // A warning dialogue (title "Attention") whose OK runs ok(); not answered by default.
    virtual void warning(const char* /*name*/, const char* /*text*/, int /*help*/, void (*/*ok*/)()) {}
    // A prompt with its title, prompt text number, help number and default text; OK passes the
    // entered text to answer. Not answered by default.
    virtual void askText(const char* /*title*/, int /*promptNumber*/, int /*help*/,
                         const char* /*defaultText*/, void (*/*answer*/)(const char*)) {}
    // Starts a shell command through the client's command runner; when record is not null
    // the runner calls record->done(record) once the command has ended. False when the
    // command could not be started (the record is then left to the caller).
    virtual bool runCommand(const char* command, struct BldCompletion* record);
    // Queries the job list and shows it again.
    virtual void refreshJobs() {}
    // The editCommand and shellCommand resources (NULL when not set).
    virtual const char* editCommand() { return nullptr; }
    virtual const char* shellCommand() { return nullptr; }
    // The configured consumable resource names (none by default), CONSUMABLE_CPUS_MODE, and
    // one field of the resources window filled.
    virtual char** resourceNames(int* count)
    {
        *count = 0;
        return nullptr;
    }
    virtual int consumableCpusMode() { return 0; }
    virtual void resourceField(const char* /*name*/, const char* /*value*/) {}
    // A field of the Requirements (kind 1), Preferences (0) or Meshvale (2) window shown.
    virtual void requirementField(int /*kind*/, const char* /*field*/, const char* /*text*/) {}
    // The network window's protocol area ("MPI", "DRAV"): its toggle on, an adapter or
    // network its list holds, and the area switched on with that name and mode IP.
    virtual bool netProtocolOn(const char* /*protocol*/) { return false; }
    virtual bool netListed(const char* /*protocol*/, const char* /*name*/) { return false; }
    virtual void netShowAdapter(const char* /*protocol*/, const char* /*name*/) {}
    // A network statement shown in a protocol area: false when the window has no such area;
    // the type selected in its list (listed) or typed into its text, the protocol toggle on;
    // one option toggle ("*MPI_Shared") set; the "rcxtblocks" or "instances" field filled.
    virtual bool netArea(const char* /*protocol*/) { return false; }
    virtual void netShowType(const char* /*protocol*/, const char* /*type*/, bool /*listed*/) {}
    virtual void netOption(const char* /*toggle*/, bool /*on*/) {}
    virtual void netValue(const char* /*protocol*/, const char* /*field*/, const char* /*text*/) {}
    // A protocol of the network window is switched on (networks configured, a parallel
    // step); the question how an Adapter "znt_user" requirement is converted.
    virtual bool netSet() { return false; }
    // What the job command file reader shows of the first step: a text row of the builder
    // windows by its name ("Executable", "min_nodes", "ckpt_file"); an item of a drop-down
    // row (false when its list does not hold it: an editable row then shows it as typed);
    // the named toggle switched on (the others of its row off), firing its row's callbacks.
    virtual void showText(const char* /*row*/, const char* /*text*/) {}
    virtual bool showItem(const char* /*row*/, const char* /*item*/) { return false; }
    virtual void showToggle(const char* /*toggle*/) {}
    // The MCM options window's toggles of one option (code 0 to 7), when that window exists.
    virtual void mcmToggles(int /*code*/) {}
    // The resources window emptied; its Save action (the step's resources from its fields).
    virtual void clearResources() {}
    virtual void saveResources() {}
    virtual void confirmZntUser() {}
};

// What a submission leaves with the command runner.
struct BldCompletion {
    void (*done)(BldCompletion*);
    char* path;
};
// The hooks in use (never null; the defaults until the client sets its own).
BuilderHooks* bld_hooks();
void bld_set_hooks(BuilderHooks* hooks);

// ---- the step list ----------------------------------------------------------------------
extern BuildStepRecord* First_Proc;
extern BuildStepRecord* BuilderProcs;
extern int Step_Num;
extern int Total_Num_Steps;
extern int found_errors;

// Shown-once flags of the dialogues.
enum { BLD_ONCE_089, BLD_ONCE_181, BLD_ONCE_182, BLD_ONCE_192, BLD_ONCE_103, BLD_ONCE_117, BLD_ONCE_118,
       BLD_ONCE_PATHLEN, BLD_ONCE_COUNT };
extern int bld_shown_once[BLD_ONCE_COUNT];
void bld_reset_shown_once();

void Init_Proc(BuildStepRecord* s);
BuildStepRecord* create_next_proc(BuildStepRecord* from);
// Releases every string and array of the step (the record itself stays, zero-filled).
void bld_release_step(BuildStepRecord* s);
// The first step, made when there is none yet.
void bld_ensure_job();
// Reduces the job to one cleared step of its job type (notification complete, checkpoint
// and restart no, no node model, no coschedule).
void bld_new_job();
// A new step after the current one, made current (inheriting as create_next_proc does).
void bld_add_step();
// Releases the whole job (the list is empty afterwards).
void bld_free_job();

// The builder's Tools and Edit menus over the step list.
void fresh_procs();
void Build_Dialogue_Clear();
void new_job();
void BuildAdd();
void BuildAddFirst();
void BuildDelete();
void really_delete();
void BuildNext();
void BuildPrevious();
void BuildLast();
void BuildGet();
// Moves to step n of the text; anything but a whole number from 1 to Total_Num_Steps is
// refused with "Step Number is out of range.".
void check_step_num(const char* text);
void BuildNum();
void BuildNewJob();
void BuildName();

// ---- setters ----------------------------------------------------------------------------
void cmdSetExecutable(const char*);
void cmdSetParameters(const char*);
void cmdSetStdin(const char*);
void cmdSetStdout(const char*);
void cmdSetStderr(const char*);
void cmdSetNotifyUser(const char*);
void cmdSetStartDate(const char*);
void cmdSetStartTime(const char*);
void cmdSetClass(const char*);
void cmdSetHold(const char*);
void cmdSetAccountNo(const char*);
void cmdSetEnvironment(const char*);
void cmdSetShell(const char*);
void cmdSetGroup(const char*);
void cmdSetStepName(const char*);
void cmdSetDependency(const char*);
void cmdSetComment(const char*);
void cmdSetResources(const char*);
void cmdSetParPath(const char*);
void cmdSetCkptExecDir(const char*);
void cmdSetCkptLimit(const char*);
void cmdSetMPINetType(const char*);
void cmdSetDRAVNetType(const char*);
void cmdSetSubmitHost(const char*);
void cmdSetCpuLimit(const char*);
void cmdSetFileLimit(const char*);
void cmdSetCoreLimit(const char*);
void cmdSetRssLimit(const char*);
void cmdSetDataLimit(const char*);
void cmdSetAsLimit(const char*);
void cmdSetNprocLimit(const char*);
void cmdSetMemlockLimit(const char*);
void cmdSetLocksLimit(const char*);
void cmdSetNofileLimit(const char*);
void cmdSetStackLimit(const char*);
void cmdSetJobCPULimit(const char*);
void cmdSetWallClockLimit(const char*);

void cmdSetReqArchitecture(const char*);
void cmdSetReqOpSys(const char*);
void cmdSetReqDisk(const char*);
void cmdSetReqMemory(const char*);
void cmdSetReqLargeMemory(const char*);
void cmdSetReqTotalMemory(const char*);
void cmdSetReqMachine(const char*);
void cmdSetReqFeature(const char*);
void cmdSetReqPool(const char*);
void cmdSetReqQV_Version(const char*);
void cmdSetReqConnectivity(const char*);
void cmdSetPrfArchitecture(const char*);
void cmdSetPrfOpSys(const char*);
void cmdSetPrfDisk(const char*);
void cmdSetPrfMemory(const char*);
void cmdSetPrfLargeMemory(const char*);
void cmdSetPrfTotalMemory(const char*);
void cmdSetPrfMachine(const char*);
void cmdSetPrfFeature(const char*);
void cmdSetPrfPool(const char*);
void cmdSetPrfQV_Version(const char*);
void cmdSetPrfConnectivity(const char*);

void cmdSetPriority(const char*);
void cmdSetImageSize(const char*);
void cmdSetNumber(const char*);
void cmdSetWorkdir(const char*);
void cmdSetJobName(const char*);
void cmdSetCluster(const char*);
void cmdSetJobType(int code);
void cmdSetNotification(int code);
void cmdSetCheckpoint(int code);
void cmdSetRestart(int flag);
void cmdSetRestartCkpt(int value);
void cmdSetSameNodes(int value);
void cmdSetLargePage(int code);
void cmdSetMachineorder(int code);
void cmdSetCoschedule(int flag);
void cmdSetNodeModel(int code);
void cmdSetBlocking(int code);
void cmdSetBlockingInteger(const char*);
void cmdSetMinNode(const char*);
void cmdSetMaxNode(const char*);
void cmdSetTasksPerNode(const char*);
void cmdSetTotalTasks(const char*);
void cmdSetTaskGeometry(const char*);
void cmdSetNodeUsage(const char*);
void cmdSetBulkXfer(const char*);
void cmdSetCopyEnv(const char*);
void cmdSetSMT(const char*);
void cmdSetRset(const char*);
void cmdSetMcm(int code);
void cmdSetCkptFile(const char*);
void cmdSetCkptDir(const char*);
void cmdSetRequirement(const char*);
void cmdSetPreference(const char*);
void cmdSetNet(const char*);
void cmdClearNet(const char*);
void cmdSetNetMPI_DRAV(int flag);
void cmdSetNetUsage1(int code);
void cmdSetNetUsage(const char*);
void cmdSetNetMode1(int code);
void cmdSetNetMode(const char*);
void cmdSetNetSClass1(int code);
void cmdSetNetSClass(const char*);
void cmdSetMpiInstances(const char*);
void cmdSetDravInstances(const char*);
void cmdSetMpiRcxtBlocks(const char*);
void cmdSetDravRcxtBlocks(const char*);
void cmdSetMVRequest(int code);
void cmdSetMVConnection(int code);
void cmdSetMVNodeMode(int code);
void cmdSetMVRotate(int code);
void cmdSetMVSize(const char*);
void cmdSetMVShape(const char*);
void cmdSetMVPartition(const char*);
void cmdSetMVReqMemory(const char*);
void cmdSetMVRequirement(const char*);
// The script lines of the job (first step), each a copy with its newline added when missing.
void bld_set_script(const char* const* lines, int count);
// The number of "adapter" words the last requirement held.
extern int bld_adapter_count;

// ---- composition ------------------------------------------------------------------------
char* cmdStringToSet(const char* text, const char* name);
char* cmdStringToReqPref(const char* text, const char* name);
void set_mv_proc();

// ---- writer and submission --------------------------------------------------------------
void cmdSaveJob(const char* path, int quiet);
void really_save(const void*, const char* path);
// Writes the whole job through an open descriptor (the caller closes it); false when the
// first line could not be written (2539-102 shown).
bool bld_write_job_fd(int fd, const char* path);

extern char* keep_fileid;
extern char* submit_cluster;
extern int cmd_Pending_Submits;
extern const char* const Default_File_Mask;

void cmdBuildJob();
void bldReallySubmit(void* data, char* path);
void cmdSubmit(const char* path, int quiet, int temporary);
void cmdSubmit_Refresh(BldCompletion* record);
void cmdSubmit_Cleanup(BldCompletion* record);
// The lines of a file, each with its newline, NULL-terminated; NULL when it cannot be opened.
char** cmdViewJob(const char* path);
void bld_free_lines(char** lines);
// The builder's View: the job written to a fresh temporary file, read back, shown, removed.
void bld_view();
// Save: the file exists -> the overwrite question, else written at once; keep_fileid set.
void check_for_file(const char* path);
// The default name of the Save prompt (a heap copy).
char* bld_save_default(const char* executableField);
// The submit window's actions.
void build_submit(const char* name);
void build_submit_edit(const char* file);
void build_submit_shell(const char* file);
void build_chdir(const char* path);
// The submit window's title for a chosen cluster (sets submit_cluster; NULL changes nothing
// but the old value is released).
const char* bldSubmitCluster(const char* name);
// The temporary job command file's directory ("/tmp"; tests point it elsewhere).
void bld_set_temp_dir(const char* dir);
const char* bld_temp_dir();

#endif
