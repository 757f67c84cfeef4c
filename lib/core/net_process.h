// The daemon framework: NetProcess and QvNetProcess.
//
// A daemon derives from QvNetProcess and overrides the hooks it needs; the framework's
// NetProcess::main drives it. The order of the hooks in main:
//     initialize -> init_printer -> init_userid -> allocateConfig + reading the configuration
//     -> init_log -> config -> set_sigs -> init_queues -> init_cm -> startThreads
//     -> (the main thread waits until the daemon shuts down) -> returns.
// Daemons rely only on initialize coming before config and config before startThreads.
//
// Inbound commands: initialize (after QvNetProcess::initialize) registers, per code, a name
// and CommandDriver<T>::run in command_table. The listeners started by startThreads accept
// connections; the dispatcher reads each transaction header, authenticates the peer on the
// first header, puts the code in the low 24 bits of the stream's route flag and calls the
// entry's run(stream, peer machine, listener).
#ifndef QV_CORE_NET_PROCESS_H
#define QV_CORE_NET_PROCESS_H

#include <sys/types.h>

#include <vector>

#include "listen.h"
#include "machine_queue.h"
#include "qvapi/base/string.h"
#include "qvapi/stand_in_codes.h"

class NetRecordStream;
class InboundProtocol;
class Machine;
class QvMachine;
class QvConfig;
class QvCluster;
class QvMCluster;
class QvSwitchAdapter;
class Step;
class SslSecurity;
class RemoteCmdParms;
class ReturnData;
class Job;

// A Unix-domain listener: the socket file, the owner the framework gives it, and the uids
// whose connections it accepts (always uid 0 and the daemon account, plus owner_uid).
class UnixListenInfo : public ListenInfo {
public:
    UnixListenInfo() : owner_uid((uid_t)-1), owner_gid((gid_t)-1), mode(0600) {}
    ~UnixListenInfo() {}
    const string& identity() override
    {
        if (ident.length() == 0)
            ident = string("path ") + path;
        return ident;
    }
    string path;
    uid_t owner_uid;     // (uid_t)-1: the process's own
    gid_t owner_gid;
    int mode;
    std::vector<uid_t> accepted;   // further uids accepted besides 0, the daemon and owner_uid
};

// One entry of a daemon's command table.
typedef int (*CommandRunFn)(QvStream&, Machine*, void*);
struct CommandTableEntry {
    string name;
    CommandRunFn run;
    CommandTableEntry() : run(nullptr) {}
};

// Library texts: program names and service names.
extern const char* scheddName;
extern const char* scheddName_DCE;
extern const char* starterName;
extern const char* starterName_DCE;
extern const char* apiProcessName;
extern const char* ScheddService;
extern const char* ScheddStatusService;
extern const char* ScheddSslService;
extern const char* NegotiatorService;

// The daemon account (QUORV_USER), filled by init_userid.
extern uid_t GyrfalUid;
extern gid_t GyrfalGid;
extern string GyrfalUidName;
extern string GyrfalGidName;
extern string GyrfalHome;

class NetProcess {
public:
    explicit NetProcess(int type);                                  // platform

    // 1-21
    virtual ~NetProcess();                                          // platform
    virtual int main(int argc, char** argv);                        // platform
    virtual int acceptStreamConnection(InetListenInfo* info);       // platform
    virtual int acceptUnixConnection(UnixListenInfo* info);         // platform
    virtual void startThreads();                                    // platform
    virtual void listen() {}
    virtual void exit(int status);                                  // platform
    virtual void initialize(int argc, char** argv);                 // platform
    virtual void config();                                          // platform
    virtual void set_sigs();                                        // platform
    virtual void usage();                                           // platform
    virtual int validate(QvStream& stream, Socket* sock);           // platform
    virtual int protocol_recovery(NetRecordStream& s, InboundProtocol& p); // platform
    virtual const char* myName();                                   // platform
    virtual const char* myDebugName() { return "qvnetprocess_debug"; }
    virtual const char* netprocessService() { return nullptr; }
    virtual int netprocessStreamPort() { return 0; }
    virtual int netprocessDgramPort() { return 0; }
    virtual const char* netprocessUnixPath() { return nullptr; }
    virtual const char* netprocessUnixDgramPath() { return nullptr; }
    virtual void handleOpenReturn(int) {}

    // ---- listeners (library) ----
    // The stream listener on netprocessStreamPort()/netprocessService(); 0 or negative on
    // failure (logged).
    int startStreamConnectionThread();                              // platform
    // A listener thread for info (its port, socket type and service name as set).
    int startStreamConnectionThread(InetListenInfo* info);          // platform
    // Opens info's socket; port -1 binds an ephemeral port and writes the bound port back.
    int enableStreamConnection(InetListenInfo* info);               // platform
    // The Unix-domain listener on netprocessUnixPath().
    int enableUnixConnection();                                     // platform
    int enableUnixConnection(UnixListenInfo* info);                 // platform
    int openUnixSocket(UnixListenInfo* info);                       // platform

    // ---- process state (library) ----
    static NetProcess* theNetProcess;
    int setEuid(uid_t uid);                                         // platform
    int unsetEuid();                                                // platform
    void setCoreDir();                                              // platform
    // Makes main return with status once the hooks have run (or at once when they have);
    // listeners stop accepting. Safe from any thread.
    void shutdown(int status);                                      // platform
    int isShuttingDown() const;                                     // platform
    // Registers the framework's handler for a signal; the handler runs on the signal thread
    // and calls the matching handleSig* hook.
    int registerSignal(int signo);                                  // platform

    int process_type;        // the constructor's argument
    int process_kind;        // sender kind written in headers (0: derived from myName)
    char* program_path;      // argv[0]
    const char* program_name; // text after the last '/'
    string core_dir;

    struct Impl;
    Impl* lib_;
};

class QvNetProcess : public NetProcess {
public:
    explicit QvNetProcess(int type);                                // platform
    ~QvNetProcess() override;                                       // platform

    void initialize(int argc, char** argv) override;               // platform
    const char* myDebugName() override { return "qvnetprocess_debug"; }

    // 22-77
    virtual void initCommandTable();                                // platform
    virtual void init_printer(int flags);                           // platform
    virtual void form_logfilename(string& name);                    // platform
    virtual string get_debugflags();                                // platform
    virtual int get_max_log_size();                                 // platform
    virtual int get_max_logbuffer_size();                           // platform
    virtual int get_trunc_on_open();                                // platform
    virtual void init_log();                                        // platform
    virtual void init_spool();                                      // platform
    virtual void init_execute();                                    // platform
    virtual int check_path_permissions(const string& path, unsigned mode, unsigned flags); // platform
    virtual void init_userid();                                     // platform
    virtual void reinit_userid();                                   // platform
    virtual void init_accounting();                                 // platform
    virtual void init_cm();                                         // platform
    virtual void init_cm_recovery();                                // platform
    virtual void init_params();                                     // platform
    virtual void do_init_params();                                  // platform
    virtual void do_sec_setup();                                    // platform
    virtual void init_queues();                                     // platform
    virtual void set_daemon_port_numbers();                         // platform
    virtual int minCLMXinstalled();                                 // platform
    virtual int queueNegotiator(OutboundTransAction* t);            // platform
    virtual int queueCollector(OutboundTransAction* t);             // platform
    // The local startd: its Unix path $(COMM)/.startd_sun, or, after
    // disableLocalStartdQueue, its STARTD_STREAM_PORT on the local machine's address. In a
    // single-threaded program the send and its retries finish inside the call.
    int queueLocalStartd(OutboundTransAction* t);                   // platform
    void disableLocalStartdQueue();                                 // platform
    virtual void drainNegotiator()
    {
        if (negotiator_queue != nullptr)
            negotiator_queue->drain();
    }
    virtual int transactionOrigin() { return 0; }
    virtual void cmRecovery(string, int) {}
    virtual void check_orphan();                                    // platform
    virtual int statusUpdateAck(int value, Step*) { return value; }
    virtual string getProcessUidName() { return process_uid_name; }
    virtual const char* myDCEName();                                // platform
    virtual string commDirectory();
    virtual void adapterFailure(QvSwitchAdapter*) {}
    virtual void adapterRecovery(QvSwitchAdapter*) {}
    virtual QvConfig* allocateConfig();                             // platform
    virtual void set_reconfig_adapters() {}
    virtual int get_reconfig_adapters() { return 0; }
    virtual void clear_reconfig_adapters() {}
    virtual void set_dynamic_adapters() {}
    virtual int get_dynamic_adapters() { return 0; }
    virtual void clear_dynamic_adapters() {}
    virtual int switchTableIndex() { return 0; }
    virtual void sendRemoteMail(string&, string&, string&, string&, string*) {}
    virtual void sendLocalMailAdmin(string&, string&, string&, string&, string&) {}
    virtual void startClusterDownThread(QvMCluster*) {}
    virtual void startClusterUpThread(QvMCluster*) {}
    virtual void handleSigquit();                                   // platform
    virtual void handleSigint();                                    // platform
    virtual void handleSigterm();                                   // platform
    virtual void handleSighup();                                    // platform
    virtual void handleSigtstp() {}
    virtual void handleSigusr1() {}
    virtual void handleSigusr2() {}
    virtual void handleSigcont() {}
    virtual void handleSigpipe() {}
    virtual void reset_cm_queues(QvMachine* cm);                    // platform

    // ---- library operations ----
    static QvNetProcess* theQvNetProcess;
    static QvConfig* theConfig;
    // Registers code in the command table (name copied).
    void registerCommand(int code, const char* name, CommandRunFn run);
    // Reads the configuration files again (the reader's file:line error is logged on
    // failure, and the previous configuration stays in force): 0, or -1.
    int rereadConfiguration();                                      // platform
    // A new central manager: the active name and machine change, the queues are reset.
    void cmChange(const string& name);                              // platform
    // The central manager in use, or null.
    QvMachine* centralManager() const { return current_cm; }
    // Is the caller on stream an administrator? 1 when the connection's authenticated user
    // (a client kind, its MUNGE uid) has an account name listed in QUORV_ADMIN, else 0.
    // Under SECURITY_MECHANISM DCE or NMSEC the group checks those need refuse (0).
    int verify_sec_admin(QvStream& stream);                         // platform
    // Answers to a waiting command (return_data.cpp); 0 when queued, -1 when not. Kind 1:
    // the command waits in this cluster: ReturnData (201) on the "API" queue of its host at
    // its port. Kind 0 (and sendReturnData): to the outbound schedd of the command's cluster.
    int sendCmdReturnData(RemoteCmdParms* remote, int returnKind, int dataKind, int cmd, int rc,
                          const string& text);                      // platform
    int sendReturnData(ReturnData* data, const string& origCluster, const string& outboundSchedd);   // platform
    int sendSubmitReturnData(Job* job, int returnType, int dataType, int cmd, int rc, const string& text);   // platform
    int sendMoveSpoolReturnData(Job* job, int returnType, int rc, const string& text, int port, const string& host,
                                int finalFlag);                     // platform

    // Fields, in order.
    CommandTableEntry* command_table;   // QV_COMMAND_TABLE_SIZE entries, made by initialize
    QvMachine* local_machine;           // this host's machine record
    string active_cm_name;              // name of the central manager in use ("" when none)
    string process_uid_name;            // the process's user name
    MachineQueue* negotiator_queue;     // the central-manager queue
    string comm_directory;              // empty until commDirectory() is first asked

    QvMachine* current_cm;              // the central manager in use, or null
    QvCluster* cluster_record;          // the cluster record, null before the configuration
    string host_name;                   // this host's official name
    string spool_dir;
    string execute_dir;
    string history_file;                // job history file path
    string reservation_history_file;
    int accounting_flags;               // bit value 1: job history; 8: reservation history
    int cm_timeout;                     // central-manager time-out threshold (seconds)
    SslSecurity* ssl_security;          // multicluster TLS, null when not in use
    uid_t daemon_uid;                   // QUORV_USER
    gid_t daemon_gid;
};

inline void QvNetProcess::registerCommand(int code, const char* name, CommandRunFn run)
{
    if (command_table == nullptr || code < 0 || code >= QV_COMMAND_TABLE_SIZE)
        return;
    command_table[code].name = name;
    command_table[code].run = run;
}

// The communication directory configured in the local machine record (platform lookup).
string qv_machine_comm_directory(QvMachine* m);                    // platform

inline string QvNetProcess::commDirectory()
{
    if (comm_directory.empty())
        comm_directory = qv_machine_comm_directory(local_machine);
    return comm_directory;
}

#endif
