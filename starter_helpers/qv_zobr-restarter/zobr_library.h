// What a program needs to drive the zobr checkpoint/restart library: loading the library and
// its three entry points, its configuration record from the environment and the
// initialisation callback the library calls back. The callback writes the helper's command
// line (the arguments, each followed by a blank, then a newline) to standard output and closes
// it; the starter reads that line as ZOBR_INSERT.
#ifndef QV_ZOBR_LIBRARY_H
#define QV_ZOBR_LIBRARY_H

class Job;
class Printer;

typedef int zobr_mode_t;
typedef int (*zobr_entry_t)(void*);

// The library's configuration record: pointers to environment values, null when unset.
struct _zobr_cfg_t {
    const char* log_file;            // ZOBR_LOG_FILE
    const char* log_priority;        // ZOBR_LOG_PRIORITY
    const char* zobrs_log;           // ZOBR_ZOBRS_LOG
    const char* kel_log;             // ZOBR_KEL_LOG
    const char* kel_log_priority;    // KEL_LOG_PRIORITY
    const char* reserved;            // always null
    const char* fd_restore_stdio0;   // ZOBR_FD_RESTORESTDIO0
};

// The entry points, in resolution order.
struct zobr_func_t {
    zobr_entry_t zobr_execute;
    zobr_entry_t zobr_restart;
    zobr_entry_t zobr_checkpoint;
};

extern void* libzobr_handle;   // null while the library is not loaded
extern zobr_func_t zobr_func;

// The program name in the messages ("qv_zobr-restarter" unless set).
void zobr_set_program_name(const char* name);
// The printer made the default before a severe message of the callback; null: none.
void zobr_set_error_printer(Printer* p);

// Loads the library lazily and resolves its entry points; throws a QvError* on failure
// (2512-027 when the load fails, 2512-713 naming the first missing symbol, the later ones
// not tried; the library then stays loaded until closeZobrLibrary).
void loadZobrLibrary();
// Unloads the library when loaded; the unload result, 0 when nothing was loaded.
int closeZobrLibrary();
void setupZobrConfig(_zobr_cfg_t* cfg);
// The node list of the job's first step for the library: the step's master entry (the step
// id and its launcher master's virtual address), then every machine of every node in list
// order with the first address of its node usage. *names and *addresses are new arrays of
// *count heap strings (new[]), the caller's. Throws a QvError* without a step, or for a
// machine without a usage record or an address (nothing is returned then).
void buildNodeList(Job* job, int* count, char*** names, char*** addresses);
// 0 when the command line was written (descriptor 1 is then closed), else 1.
int zobr_init_callback(zobr_mode_t mode, int zobrs_count, const char** nodes, const char* vip_mask,
                       const char** vips, int zobrs_argc, char** zobrs_argv, void* init_data);

#endif
