// Spool moves: the jobs of a lost schedd's spool go over to another schedd.
//
// qv_move_spool(340, records, callback, &error) takes a NULL-terminated array that holds one
// QvMoveSpoolRecord. It opens the spool's job queue as a schedd does (refused while a schedd
// holds it: nothing is sent), listens on an ephemeral port and sends each job to the target
// schedd with MoveSpoolJobsCmd (156) on a connection of its own:
//     last_job (1 on the last job), the port, the original schedd host; end of record
//     the job element as its spool record holds it (credential included); end of record
//     for a batch job: its executables and job command file from the spool (NetFile), a
//     job command file flag between them
// and takes result records (ReturnData 201, as MoveSpoolReturnData with the job id) only
// from the target schedd. The callback runs once per job: at its first result record, or
// at once when the first record or the job element was answered -1 or the connection
// failed (no record follows those). status is the record's return code (0 with the final
// flag: transferred, else the code, or -1 when the final flag is missing on a 0); *error
// holds a QvError with the record's text (the callback may take it with qv_error). The
// records and spool files of each transferred job are removed from the old spool. Jobs still
// open after QV_MOVE_SPOOL_WAIT seconds count as not transferred.
//
// Returns 0 when every job was transferred, else a negative QV_MOVE_SPOOL_* code; *error
// (which starts NULL) then holds the reason.
#ifndef QVAPI_MOVE_SPOOL_H
#define QVAPI_MOVE_SPOOL_H

#include "qvapi/base/string.h"
#include "qvapi/remote_cmd_parms.h"

class QvError;

enum { QV_MOVE_SPOOL_VERSION = 340, QV_MOVE_SPOOL_WAIT = 600 };

enum {
    QV_MOVE_SPOOL_NOT_ALL = -1,       // some jobs were not transferred
    QV_MOVE_SPOOL_BAD_ARGUMENT = -2,  // version, record list, host or directory
    QV_MOVE_SPOOL_NO_SPOOL = -3,      // the job queue cannot be opened (or a schedd holds it)
    QV_MOVE_SPOOL_NO_LISTENER = -4,   // no port for the result records
    QV_MOVE_SPOOL_NO_CONFIG = -5      // the configuration cannot be read
};

struct QvMoveSpoolRecord {
    char** hosts;       // NULL-terminated; hosts[0] is the target schedd's host
    char* spool_dir;    // the spool directory whose jobs move
    int flags;          // 0
};

typedef void (*QvMoveSpoolCallback)(char* job, int status, void** error);

int qv_move_spool(int version, void** records, QvMoveSpoolCallback callback, QvError** error);

// The move command's callback: status non-zero prints the error object's text on standard
// error and "The records for job <id> were not transferred."; status 0 prints the text on
// standard output. The error object is freed.
void qv_print_job_status(char* job, int status, void** error);

// The result record of a spool move (ReturnData with the job it belongs to).
enum { QV_SUBTYPE_MOVE_SPOOL_RETURN_DATA = 138 };
class MoveSpoolReturnData : public ReturnData {
public:
    MoveSpoolReturnData() {}
    ~MoveSpoolReturnData() override {}
    int sub_type() const override { return QV_SUBTYPE_MOVE_SPOOL_RETURN_DATA; }
    int encode(QvStream& s) override;
    int insert(QV_Specification code, Element* e) override;
    Element* fetch(QV_Specification code) override;
    using Context::fetch;

    string job_id;
};

// Sends the result record of job jobId to the process waiting on host at port (data type 1;
// finalFlag in flags). 0 queued, -1 when the host is not known.
int qv_send_move_spool_return_data(const string& jobId, int rc, const string& text, int port, const string& host,
                                   int finalFlag);

#endif
