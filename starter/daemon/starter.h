// Starter: the process object of Quorv_starter, one per process, one job step per process.
//
// The startd starts a starter per step:
//     Quorv_starter -p 195 [-s <step id>] [-c <comm dir>] [-C <core dir>] [-r] | -v
// The framework (QvSingleNetProcess, NetProcess::main) calls initialize (options, detaching,
// command table), then the log set-up, config (configuration and start-up checks), set_sigs
// and startThreads (the startd listener, the step, the dispatcher). Exit statuses:
//     0 step finished, orphaned before a job, SIGINT/SIGQUIT/SIGTERM before a job manager
//     1 -v (version line printed)      2 no -p            3 -p not numeric
//     4 -p not 195                      5 usage           6 received step has no id
//     7 no job data from the startd     8 starter available could not be sent
//     9 -c differs from the configured communication directory (administrators mailed)
// 1 to 5 and 9 end the process directly; 6 to 8 (and 0) go through exit(), which closes the
// listeners and writes the exiting banner.
#ifndef QV_STARTER_STARTER_H
#define QV_STARTER_STARTER_H

#include <sys/types.h>

#include "qvapi/single_net_process.h"
#include "qvapi/timer.h"
#include "sync_event.h"

class Job;
class JobMgr;
class Step;
class Starter;
class OutboundTransAction;

// The protocol level a startd must pass with -p.
enum { STARTER_PROTOCOL_LEVEL = 195 };
// The protocol level the starter reports with -v.
enum { STARTER_VERSION_LEVEL = 194 };
// Orphan-check period when POLLING_FEQUENCY is not valid (milliseconds).
enum { STARTER_DEFAULT_POLLING_MS = 5000 };

class OrphanTimerEvent : public SynchronizationEvent {
public:
    explicit OrphanTimerEvent(Starter* s) : starter(s) {}
    void post_ready() override;
    Starter* starter;
};

class Starter : public QvSingleNetProcess {
public:
    explicit Starter(int type);
    ~Starter() override;

    // Framework hooks.
    void startThreads() override;
    void exit(int status) override;
    void initialize(int argc, char** argv) override;
    void config() override;
    void set_sigs() override;
    void usage() override;
    const char* myName() override;
    const char* netprocessUnixPath() override;
    void init_printer(int level) override;
    void form_logfilename(string& name) override;
    string get_debugflags() override;
    int get_max_log_size() override;
    int get_max_logbuffer_size() override;
    int get_trunc_on_open() override;
    void init_userid() override;
    void check_orphan() override;
    const char* myDCEName() override;
    QvConfig* allocateConfig() override;
    void do_sec_setup() override;
    void set_reconfig_adapters() override { theStarter->reconfig_adapters = 1; }
    int get_reconfig_adapters() override { return theStarter->reconfig_adapters; }
    void clear_reconfig_adapters() override { theStarter->reconfig_adapters = 0; }
    void set_dynamic_adapters() override { theStarter->dynamic_adapters = 1; }
    int get_dynamic_adapters() override { return theStarter->dynamic_adapters; }
    void clear_dynamic_adapters() override { theStarter->dynamic_adapters = 0; }
    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;
    void handleSigtstp() override;
    void handleSigusr1() override;
    void handleSigusr2() override;
    void handleSigcont() override;

    // Operations of the step.
    void assignJob(Job* job);
    void processJob();
    void jobLimitExceeded(int type);
    // 0; negative when the effective uid could not be set to root; -1 when the switch to the
    // daemon account failed (an account that cannot be looked up included).
    int setQuorvUid();
    // Sends t to the local startd: its Unix path first; a send that gives up there is sent
    // once more on the startd's TCP port. 1 when the send failed (transmitStatus 1), else 0.
    int enqueueToStartd(OutboundTransAction* t);

    // Sockets (starter_sockets.cpp). The listeners return 0, or 1 with the catalog text in
    // error.
    int childListenSocket(Step* step, string& error);
    int enableBaseUnixSocket(string& error);
    // The bound port of a TCP listener opened for info (port -1: any port), or -1.
    int enableMasterListenSocket(InetListenInfo* info);
    static void baseUnixSocketReady(void* info);
    void startBaseUnixConnection(UnixListenInfo* info);
    void receiveOpenSocket(int connection, int command);
    // The communication directory (COMM) and whether it is fit for the starter's sockets:
    // owned by root or the daemon account and not writable by others.
    string commDir();
    bool commDirIsSafe(string* why);
    void reportCommDirError();
    void enableOrphanTimer();
    void setCoreDumpHandlers();
    // The framework's shutdown (QvNetProcess::shutdown).
    using NetProcess::shutdown;
    void shutdown();

    static Starter* theStarter;
    // Prefix of the starter's log lines: "<Uninitialized Job>" until processJob.
    static const char* step_id;
    static const int core_signals[3];

    // Fields, in order.
    Timer orphan_timer;
    OrphanTimerEvent orphan_event;
    JobMgr* job_manager;           // null until processJob; never deleted here
    Job* job;                      // owned
    string protocol_version;       // -p
    string step_id_text;           // -s, then the received step's id
    string log_file_name;          // formed once by form_logfilename
    int recovery;                  // -r
    UnixListenInfo child_listener;
    UnixListenInfo pos_listener;
    string child_socket_path;
    string startd_socket_path;
    int transmitStatus;
    int reconfig_adapters;
    int dynamic_adapters;

private:
    void initCommandTableEntries();
    // Reads the configuration again when its files changed since they were read.
    void reconfigIfChanged();
};

// The handler installed for SIGSEGV, SIGABRT and SIGILL (system calls only).
extern "C" void coredump_handler(int sig);

#endif
