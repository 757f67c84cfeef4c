// The client API: the client process object and the procedural query calls every command,
// the graphical client and the peers use to ask the daemons about jobs.
//
// A query, always in this order:
//   ApiProcess::create(1);                        // once: reads the configuration
//   QV_element* q = qv_query(JOBS);               // null: failure
//   qv_set_request(q, QUERY_USER, users, ALL_DATA);   // once or more; 0 on success
//   QV_element* job = qv_get_objs(q, QV_SCHEDD, host, &count, &err);
//   while (job) { qv_get_data(job, QV_JobName, &name); ...; job = qv_next_obj(q); }
//   qv_free_objs(q); qv_deallocate(q);
//
// Daemons: 1 (QV_SCHEDD) the schedd on host (null host: this machine), 2 (QV_CM) the central
// manager, which asks every schedd it knows and returns their jobs together. Jobs travel as
// Query (31) with a QueryParms record; the reply is a sequence of job contexts ended by the
// integer element 9. Every connection carries the caller's MUNGE credential, and the daemons
// answer only for the user that credential names.
//
// qv_get_data(object, code, &out) takes the specification codes of the objects' attribute
// tables (the same codes the wire uses): out points to an int for integers, a long long for
// 64-bit values, a double for floats, a char* for texts (a malloc'ed copy the caller frees),
// a char** for text lists (a malloc'ed, null-terminated array of malloc'ed copies), a
// QV_element* for objects (owned by the query, valid until qv_free_objs). Codes:
//   job:   200 first step, 201 next step (null after the last), 202 credential object,
//          any scalar or list attribute of the job table (203 name, 204 id, 207 submit
//          time, 208 submit host, 219 owner, ...)
//   step:  404 first machine, QV_StepGetNextMachine the next one (null after the last),
//          any scalar attribute of the step table (419 id, 424 class, 426 name, 434 state,
//          405 dispatch time, ...)
//   machine, credential: their attribute tables (811 machine name, 2001 user name, ...)
//   reservation (query RESERVATIONS, daemon QV_CM, QueryReservations 211): 3800-3825, 3829
//          and 3830 (qvapi/reservation.h; 3802 in minutes; int lists as malloc'ed arrays
//          ended by -1), 3842 its current occurrence (an object, or null for a one-time
//          reservation). An empty answer gives count 0 and error 0.
#ifndef QVAPI_API_H
#define QVAPI_API_H

#include "listen.h"
#include "net_process.h"
#include "qv/simple_vector.h"
#include "qv_config.h"
#include "qvapi/base/string.h"
#include "qvapi/remote_cmd_parms.h"

class QvError;

typedef void QV_element;

enum QueryType { JOBS = 0, MACHINES = 1, CLUSTERS = 3, RESERVATIONS = 7, MCLUSTERS = 8, FAIRSHARE = 10 };

enum QueryFlags {
    QUERY_ALL = 0x1,
    QUERY_JOBID = 0x2,
    QUERY_STEPID = 0x4,
    QUERY_USER = 0x8,
    QUERY_GROUP = 0x10,
    QUERY_CLASS = 0x20,
    QUERY_HOST = 0x40,
    QUERY_RESERVATION_ID = 0x800,
    QUERY_BG_BASE_PARTITION = 0x4000
};

enum DataFilter { ALL_DATA = 0, STATUS_LINE = 1, Q_LINE = 2 };

enum QueryDaemon { QV_SCHEDD = 1, QV_CM = 2 };

// Error codes of qv_get_objs and qv_set_request.
enum {
    QV_API_BAD_ARGUMENT = -1,       // null query, unknown flags, wrong object
    QV_API_NO_CONFIG = -2,          // the daemon's machine or port is not known
    QV_API_CANNOT_CONNECT = -3,     // no connection (or no MUNGE credential)
    QV_API_PROTOCOL = -4,           // the daemon's reply broke off or was not understood
    QV_API_NOT_SUPPORTED = -5,      // this query type or daemon is not supported by this build
    QV_API_NO_OBJECTS = -6,         // nothing to report
    QV_API_NOT_AUTHORISED = -17     // the daemon refused the caller
};

// Specification codes of the walks (the others are the attribute tables' codes).
enum {
    QV_JobGetFirstStep = 200,
    QV_JobGetNextStep = 201,
    QV_JobCredential = 202,
    QV_JobName = 203,
    QV_JobId = 204,
    QV_JobSubmitTime = 207,
    QV_JobSubmitHost = 208,
    QV_JobOwner = 219,
    QV_StepGetFirstMachine = 404,
    QV_StepGetNextMachine = 90404,  // platform: the next machine of the step last asked
    QV_StepId = 419,
    QV_StepClass = 424,
    QV_StepName = 426,
    QV_StepState = 434,
    QV_MachineName = 811,
    QV_CredentialUserName = 2001
};

// Fair share (query FAIRSHARE, daemon QV_CM): one object from the central manager, read with
// these codes. 4900 is a time_t; 4901-4903 ints; 4904 a text list (char**); 4905-4908
// malloc'ed int arrays of 4903 entries (free with free()). A type of 0 is a user, any other
// value a group. An empty answer gives count 0 and error 0.
enum {
    QV_FairShareCurrentTime = 4900,
    QV_FairShareTotalShares = 4901,
    QV_FairShareInterval = 4902,
    QV_FairShareNumEntries = 4903,
    QV_FairShareEntryNames = 4904,
    QV_FairShareEntryTypes = 4905,
    QV_FairShareAllocShares = 4906,
    QV_FairShareUsedShares = 4907,
    QV_FairShareMvUsedShares = 4908
};

// Answers of the central manager to the fair share query and request.
enum {
    QV_FAIR_SHARE_CANNOT_WRITE = -38,   // the snapshot file could not be written
    QV_FAIR_SHARE_NOT_BACKFILL = -39,   // the scheduler in use is not BACKFILL
    QV_FAIR_SHARE_OFF = -40,            // fair share scheduling is not enabled
    QV_FAIR_SHARE_NOT_ADMIN = -41,      // the caller is not an administrator
    QV_FAIR_SHARE_UNREADABLE = -42,     // the saved file cannot be read
    QV_FAIR_SHARE_BAD_FILE = -43        // the saved file is not a fair share snapshot
};

// The fair share request of qvfs: operation 1 saves a snapshot of the historic CPU data into
// savedir (a directory of the central manager), operation 0 resets fair share scheduling:
// the historic data is cleared, or, with savedfile, restored from that snapshot.
enum { QV_FAIR_SHARE_RESET = 0, QV_FAIR_SHARE_SAVE = 1 };
struct QvFairShareParms {
    int operation;
    char* savedir;     // or NULL
    char* savedfile;   // or NULL
};
// version is the interface version (340). 0 on success, else a negative code (the codes above,
// or QV_API_*). *error (which starts NULL) receives the central manager's report: after a
// save the name of the file written, after a failure its reason; print it with qv_error.
int qv_fair_share(int version, QvError** error, QvFairShareParms* parms, int operation);

// A result a daemon returns to a waiting client (the return-data listener keeps them).
// (ReturnData: qvapi/remote_cmd_parms.h)

// The configuration object of a client process.
class QvConfigApi : public QvConfig {
public:
    QvConfigApi() {}
    ~QvConfigApi() override {}
};

// The client process: one per program, a QvNetProcess that never listens or handles
// signals. create, theApiProcess, destroy and the contacts are the library's
// (platform/client); the hooks every client program carries are in
// quorv_monitor/client_process (linked with the library).
class ApiProcess : public QvNetProcess {
public:
    // Creates the process object once (later calls return it) and reads the configuration
    // named by QUORV_CONFIG (or the default file). A configuration file that exists but
    // cannot be read is thrown as QvError*; without any file the object is made,
    // configured() is 0 and QvNetProcess::theConfig stays null.
    static ApiProcess* create(int flag);
    // The process object, made on first use. Null when the configuration cannot be read: the
    // thrown error then goes to *error when that is empty, and is dropped otherwise.
    static ApiProcess* obtain(QvError** error);
    static ApiProcess* theApiProcess;
    // Drops the process object (tests, and the end of a program).
    static void destroy();

    int configured() const { return configured_; }
    // The host name and TCP port of the schedd on host (null or "": this machine), and of
    // the central manager. 0 when not known.
    int scheddContact(const char* host, string& name, string& address, int& port) const;
    int cmContact(string& name, string& address, int& port) const;

    // ---- the hooks of the client programs (quorv_monitor/client_process) ----
    ~ApiProcess() override;
    void startThreads() override;            // nothing
    void set_sigs() override;                // nothing
    string get_debugflags() override;        // the process's own debug flags
    int get_max_log_size() override;         // 65536
    int get_max_logbuffer_size() override;   // 0
    int get_trunc_on_open() override;        // 0
    const char* myDCEName() override;        // "QvNetProcess_DCE"
    void handleSigquit() override;           // nothing
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;
    QvConfig* allocateConfig() override;     // a new QvConfigApi
    const char* myName() override;           // apiProcessName

    static const char* apiProcessName;

    InetListenInfo* listen_info;             // the return-data listener, or none (owned)
    char* listen_buffer;                     // its buffer (malloc'ed), or none
    QvStream* listen_stream;                 // its stream, or none (owned)
    QvError* pending_error;                  // the one further owned object, or none
    int descriptor;                          // closed at the end when above 0
    SimpleVector<ReturnData*> returned;      // each owned
    string debug_flags;

private:
    ApiProcess();
    ApiProcess(const ApiProcess&) = delete;
    ApiProcess& operator=(const ApiProcess&) = delete;
    int configured_;
};

QV_element* qv_query(int type);
// Adds to the request: flags are OR'ed, the list (null-terminated, may be null) goes to the
// list of each flag's kind. 0, or QV_API_BAD_ARGUMENT.
int qv_set_request(QV_element* query, int flags, char** list, int filter);
// Sends the query and returns the first object; count gets the number of objects, err 0 or
// an error code (QV_API_NO_OBJECTS when the answer is empty).
QV_element* qv_get_objs(QV_element* query, int daemon, const char* host, int* count, int* err);
QV_element* qv_next_obj(QV_element* query);
// The version line of the schedd that answered the last multicluster query ("" when none).
const char* qv_mcluster_version(QV_element* query);
int qv_get_data(QV_element* object, int code, void* out);
// Frees the objects of the last qv_get_objs (the query stays usable).
int qv_free_objs(QV_element* query);
// Frees the query itself (and its objects).
int qv_deallocate(QV_element* query);
// Frees a list that qv_get_data returned.
void qv_free_list(char** list);
// Prints the error object (or, for null, the text of the process's last failed call) on
// standard error when print is nonzero; frees *error and sets it to null.
void qv_error(QvError** error, int print);
// The text of the last failed call of this thread ("" when none).
const char* qv_last_error();

#endif
