// The command objects of the administration and job control commands, and the security
// calls of their pre-check.
//
// A command object is constructed with the program name; constructing the first one creates
// the client process (ApiProcess::create(1); a configuration file that cannot be read is
// thrown as QvError*). verifyConfig() tells whether the configuration allows the command for
// the invoking user:
//    0  allowed
//   -1  no configuration
//   -2  QUORV_ADMIN is empty
//   -3  the invoking user is not in QUORV_ADMIN (commands for administrators only)
//   -8  ControlCommand only: the master program (MASTER) is not configured or not there
// QvCancelCommand and QvHoldCommand are for every user (their central manager decides per
// step); their verifyConfig answers -1 and -2 only.
//
// sendTransaction(parms, 2, NULL) sends a cancel (39) or hold (40) record to the central
// manager and answers 1 sent, -1 refused by the central manager, 0 not sent. Other daemons
// than 2 are not sent to.
#ifndef QVAPI_COMMANDS_H
#define QVAPI_COMMANDS_H

#include <pwd.h>
#include <sys/types.h>

#include "qv/vector.h"
#include "qvapi/base/string.h"

class ApiProcess;
class CmdParms;
class ReturnData;
class CtlParms;
class QvCancelParms;
class QvHoldParms;
class QvFavorjobParms;
class QvFavoruserParms;
class QvPrioParms;

enum QV_Daemon { QV_DAEMON_SCHEDD = 1, QV_DAEMON_CM = 2, QV_DAEMON_MASTER = 3 };

// The central manager's codes of the client requests.
enum { QV_CANCEL_CODE = 39, QV_HOLD_CODE = 40, QV_PRIO_CODE = 38 };

class QvCommandObject {
public:
    explicit QvCommandObject(const string& name);
    virtual ~QvCommandObject() {}
    ApiProcess* process() const { return process_; }
    const string& name() const { return name_; }
    virtual int verifyConfig();

protected:
    // One record to the central manager with code; its int answer, 0 when not sent.
    int sendToCm(int code, CmdParms* parms);
    // 0, -1 or -2 of verifyConfig.
    int configBasics();

    string name_;
    ApiProcess* process_;
};

class QvCancelCommand : public QvCommandObject {
public:
    explicit QvCancelCommand(const string& name) : QvCommandObject(name) {}
    int sendTransaction(QvCancelParms* parms, int daemon, char* host);
    // qvcancel -f: the crashed machines; 1 sent, -1 not an administrator, 0 not sent.
    int sendTransaction(Vector<string>* hosts);
};

class QvHoldCommand : public QvCommandObject {
public:
    explicit QvHoldCommand(const string& name) : QvCommandObject(name) {}
    int sendTransaction(QvHoldParms* parms, int daemon, char* host);
};

// The administrators' commands: verifyConfig also answers -3 for a user not in QUORV_ADMIN.
class QvAdminCommandObject : public QvCommandObject {
public:
    explicit QvAdminCommandObject(const string& name) : QvCommandObject(name) {}
    int verifyConfig() override;
};

// Favor (207), priority (38): 1 sent, -1 refused by the central manager, 0 not sent
// (platform/client/step_requests.cpp).
class QvFavorjobCommand : public QvAdminCommandObject {
public:
    explicit QvFavorjobCommand(const string& name) : QvAdminCommandObject(name) {}
    int sendTransaction(QvFavorjobParms* parms, int daemon);
};

class QvFavoruserCommand : public QvAdminCommandObject {
public:
    explicit QvFavoruserCommand(const string& name) : QvAdminCommandObject(name) {}
    int sendTransaction(QvFavoruserParms* parms, int daemon);
};

class QvPrioCommand : public QvCommandObject {
public:
    explicit QvPrioCommand(const string& name) : QvCommandObject(name) {}
    int sendTransaction(QvPrioParms* parms, int daemon, char* host);
};

// qvacctmrg's collector: asks a schedd for its job (or reservation) history file with
// GetHistory (49) and appends it to the global history file in outputDir. The global file is
// opened O_WRONLY|O_APPEND|O_CREAT|O_NOFOLLOW (0640) and must be a regular file; a transfer
// is appended, checked to be whole XDR records and fsync'ed before the schedd is told to
// empty its file (acknowledgement 1). Any failure truncates the global file back to its size
// before the transfer and acknowledges 0, so the schedd keeps its file.
class AcctMrgCommand : public QvAdminCommandObject {
public:
    // outputDir starts as the GLOBAL_HISTORY keyword ("" when unset).
    explicit AcctMrgCommand(const string& name, int reservation = 0);

    // "<outputDir>/globalhist.YYYYMMDDHHmm" (local time; "reservation_globalhist." with the
    // reservation flag) into fileName, which it returns.
    const string& buildFileName();
    // One transfer from the schedd (daemon 1) of host into fileName; the status, also kept in
    // status:
    //    1  transferred (byteCount bytes)        0  no connection (or another daemon)
    //   -1  the request or reply failed           -2  no room for the file in the output
    //   -3  the schedd's file has a length of 0   -4  the schedd has no history file
    //   -5  the file could not be received whole  -6  the schedd refused the caller
    int sendTransaction(int daemon, const string& host);

    string outputDir;
    string fileName;
    unsigned long long byteCount = 0;
    int status = 0;
    int reservation = 0;
};

// The machine names of the cluster for the administration commands, in file order, into
// hosts (second and third are left empty: they serve selectors this build does not have).
// selector 0: every machine stanza of the administration file; 1: those whose stanza runs a
// daemon (central_manager true or alt, schedd_host or startd_runs_here true). The number of
// names, or -1 without a configuration or for another selector.
int getClusterMachineNames(Vector<string>& hosts, Vector<string>& second, Vector<string>& third, int selector);

// qvctl's command object. sendTransaction(parms, daemon, host): daemon 1 sends Purge (71) to
// the schedd of host, daemon 3 Control (203) to its master (MASTER_STREAM_PORT at the
// machine's address). Non-zero when the request was delivered and answered; status is then 0
// (done) or -3 (the daemon refused the caller); -1 after any other failure (0 returned).
class ControlCommand : public QvAdminCommandObject {
public:
    explicit ControlCommand(const string& name) : QvAdminCommandObject(name) {}
    ~ControlCommand() override { delete ptp_hostlist; }
    // The rows of the administrators' commands, then -8 when MASTER names no file.
    int verifyConfig() override;
    // The master program of the local machine's configuration (MASTER), "" when unset.
    string masterPath() const;
    // The class words of parms (drain and resume of the startd) against the class stanzas
    // and, in mode 1, against the class list of each machine of hosts (its run policy). Each
    // class that fails prints one line on standard error. 1 all good; 0 a class failed;
    // -1 no configuration; -2 a machine of hosts has no stanza.
    int verifyClasses(CtlParms* parms, int mode, Vector<string>* hosts);
    int sendTransaction(CtlParms* parms, int daemon, const string& host);
    // The host list of the class verification: the one machine of -h.
    void set_ptp_hostlist(const string& host);
    Vector<string>* take_ptp_hostlist();

    int status = 0;

private:
    Vector<string>* ptp_hostlist = nullptr;
};

// Is name a plain host name (letters, digits, '.', '-', '_'; not empty, not starting with '-')?
bool qv_plain_hostname(const char* name);

// The security settings of the cluster, as the configuration has them.
struct QvSecuritySettings {
    int dce_flag = 0;                 // 1 when DCE_ENABLEMENT is true
    string mechanism;                 // SECURITY_MECHANISM
    string dce_admin_group;           // DCE_ADMIN_GROUP
    string dce_services_group;        // DCE_SERVICES_GROUP
    string sec_admin_group;           // SEC_ADMIN_GROUP
    string sec_services_group;        // SEC_SERVICES_GROUP
};
QvSecuritySettings qv_security_settings(ApiProcess* process);

// Non-zero when the invoking user's login name is in QUORV_ADMIN.
int user_is_qv_administrator(ApiProcess* process);
// DCE is not supported by this build: the identity cannot be determined (1) and the
// credentials have no lifetime left (0).
int get_my_dce_identity(ApiProcess* process, string& name, string& uuid);
int remaining_dce_cred_life(ApiProcess* process);
// Runs "dcecp -c group show <group>" (execvp, no shell, output to /dev/null): its exit
// status, 0 when the group exists. A group text outside [A-Za-z0-9._/-], and a dcecp that
// cannot be run, give a non-zero status.
int qv_dcecp_group_show(const char* group);

// Non-zero when cluster names the cluster this command runs in (an empty name counts).
int isThisMyLocalCluster(string& cluster);
// Sends the request to the named cluster through the schedd of this machine (RemoteCmd 135,
// client/remote_command.cpp) and prints the text of every answer: 1 when the final answer's
// rc is 0 or more, -1 when the schedd refused the request, else 0.
int sendRemoteCommand(CmdParms* parms, char* cluster);
// The same; when last is not null and a final answer came, *last is that answer (one
// reference for the caller).
int sendRemoteCommand(CmdParms* parms, char* cluster, ReturnData** last);
// A query (its command code, and the schedd of the target cluster to ask, null or "" for
// the usual peer) sent the same way; no answer's text is printed. The result as above;
// *last the final answer when one came.
int sendRemoteQuery(CmdParms* parms, char* cluster, int queryCmd, const char* schedd, ReturnData** last);

// getpwuid_qv into a heap buffer of size bytes at *buffer (malloc'ed by the caller), grown
// with realloc while the entry does not fit; 0 when found, non-zero otherwise.
int getpwuid_qv(uid_t uid, struct passwd* pw, char** buffer, int size);

#endif
