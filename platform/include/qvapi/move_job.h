// Moving an idle job to another cluster of the multicluster.
//
// qv_move_job(340, &error, records) takes a NULL-terminated array that holds one
// QvMoveJobRecord. It listens on a port of this machine for the answers (ReturnData 201 from
// this cluster's schedds, 136 passed on by the outbound schedd), sends the move record
// (QvMoveJobParms: the job id, the target cluster and the remote part with this cluster, this
// host and the port) to the central manager as MoveJob (143), then takes the answers for the
// move until the final one. Every answer's text is kept for *error (qv_error prints them).
//
// Returns 0 when the final answer's rc is 0; else that rc, or a negative QV_MOVE_JOB_* code.
#ifndef QVAPI_MOVE_JOB_H
#define QVAPI_MOVE_JOB_H

#include "qvapi/cmd_parms.h"

class QvError;

enum { QV_MOVE_JOB_VERSION = 340, QV_MOVE_JOB_CODE = 143, QV_MOVE_JOB_WAIT = 600 };
enum { QV_SUBTYPE_MOVE_JOB_PARMS = 146 };

enum {
    QV_MOVE_JOB_BAD_ARGUMENT = -100,  // version, record list, job id or cluster name
    QV_MOVE_JOB_NO_CONFIG = -101,     // no configuration, or no multicluster configured
    QV_MOVE_JOB_NO_LISTENER = -102,   // no port for the answers
    QV_MOVE_JOB_NOT_SENT = -103,      // the central manager could not be reached
    QV_MOVE_JOB_REFUSED = -104,       // the central manager refused the request
    QV_MOVE_JOB_NO_ANSWER = -105      // no final answer within QV_MOVE_JOB_WAIT seconds
};

struct QvMoveJobRecord {
    char* cluster_name;   // the cluster the job moves to
    char* job_id;         // the job ("host.number")
};

int qv_move_job(int version, QvError** error, void** records);

// The move record: the job and the cluster it goes to, with the remote part of the command
// (origin cluster, target cluster, the host and port where the command waits).
class QvMoveJobParms : public CmdParms {
public:
    QvMoveJobParms() {}
    int sub_type() const override { return QV_SUBTYPE_MOVE_JOB_PARMS; }
    int encode(QvStream& s) override;                           // platform
    int insert(QV_Specification code, Element* e) override;     // platform
    Element* fetch(QV_Specification code) override;             // platform
    using Context::fetch;

    string job_id;           // 14601
    string target_cluster;   // 14602
};

#endif
