// A child process with its hooks. The child runs, in order: the identity switch (when one
// was set), initialize(), execIt(), and exec_failure() when the exec failed.
#ifndef QV_THREAD_PROCESS_H
#define QV_THREAD_PROCESS_H

#include <sys/resource.h>
#include <unistd.h>

class Event;
class ArgList;
class FileDesc;
class string;

// The argument record: program path, argument vector, environment (null: the parent's).
struct ProcessArgs {
    char* path;
    char** argv;
    char** envp;
};

class Process {
public:
    Process();            // platform
    virtual ~Process();   // platform

    // Returns only when the exec failed.
    virtual int execIt() {
        if (!args || !args->path) return -1;
        execv(args->path, args->argv);
        return -1;
    }
    virtual void init_failure() {}
    // Runs in the child before the exec; a negative result ends the child (status 255)
    // after init_failure().
    virtual int initialize() { return 0; }
    virtual void exec_failure() {}
    // Runs in the parent when the child's exit has been reaped.
    virtual void terminated() {}

    // The SIGCHLD handler: reaps every ended child of this library and posts its exit.
    static void handle(int sig);   // platform

    // The arguments to start: the list's first word is the program path. 0 or EINVAL.
    int set_args(const ArgList& args);   // platform
    int set_args(const char* path, char* const argv[], char* const envp[]);   // platform
    // Run the child as uid/gid with the user's supplementary groups. A child whose switch
    // fails ends with status 255 before anything of it runs. -1 for either id refuses.
    void set_identity(int uid, int gid);   // platform

    // Start the child with the arguments set before; the child keeps the parent's standard
    // descriptors. pid or -1.
    int spawnv();   // platform
    // Start path with argv and envp (null: the parent's environment). The first nfds
    // descriptors of fds become the child's 0, 1, 2 (-1: /dev/null). The exit event, when
    // given, is posted with the wait status. pid or -1 (errno set).
    int spawnve(Event* exitEvent, int nfds, const int* fds, const char* path,
                char* const argv[], char* const envp[]);   // platform
    // Start with three pipes to the child's standard input, output and error: pipes[0] is
    // the write end to its input, pipes[1] and pipes[2] read ends of its output and error;
    // the caller closes them. pid or -1.
    int open(Event* exitEvent, int pipes[3], const char* path, char* const argv[]);   // platform

    // With on set, a program that cannot be executed makes the start itself fail (-1, errno
    // the exec's; the child is reaped and no exit is posted) instead of a child that ends with
    // 127 after exec_failure(). Off by default.
    void report_exec_failure(int on);   // platform

    int kill(int sig);          // platform: -1 when the child is not running
    // Wait for the child's end (control token given up meanwhile); the wait status, or -1
    // when it was never started.
    int wait_for_child();       // platform
    int pid() const;            // platform: -1 before the start and after a failed one
    int running() const;        // platform
    int wait_status() const;    // platform: valid once the exit was delivered
    // The ended child's resource usage (zero until it was reaped).
    struct rusage usage() const;   // platform

    // In a child started with ProcessMgr::fork: the first count descriptors of fds become
    // 0, 1, 2 (a null entry: /dev/null); the others stay as they are. 0, or -1 with errno.
    static int set_up_fds(int count, FileDesc** fds);   // platform
    // Reads desc (a child's standard error) to its end: every line is appended to text and,
    // when flag is set, logged under D_ALWAYS as "<title>: <line>". The number of bytes
    // read, or -1 when a read failed.
    static int reportStdErr(int desc, const char* title, int flag, string& text);   // platform

    ProcessArgs* args;          // argument record (owned)

    struct Impl;
    Impl* lib_;

private:
    Process(const Process&);
    Process& operator=(const Process&);
};

#endif
