// Spool moves: this schedd takes over the jobs of another schedd's spool.
//
// MoveSpoolJobsCmd (156) arrives once per job from qv_move_spool (an administrator's
// process, MUNGE user in QUORV_ADMIN or uid 0; anyone else gets -1 on the first record and
// nothing is stored). The job enters the trees, the spool and the job queue under a new job
// queue key; the central manager is told (156: job id, original schedd, this schedd), then
// every startd of a step under way (156: step id, this host and, above level 159, the
// dispatch time), then the launcher of an interactive job (156: job id, this host). Each job
// ends with one result record (ReturnData 201) to the waiting process; after the last job
// of the move the central manager is reset (ResetCM 22) when it did not know one of them.
//
// Answers on the request's stream: 1 after the first record (-1: cannot be read or not an
// administrator); after the job element -1 (not decoded), 2 (drained or draining), 3 (a job
// of that id is here), 4 (lost from the tree) and the end, or 1; for a batch job 1 or -1
// after its executables; at the end 1 or -1.
//
// The outbound transactions hold a job reference (ScheddJob) and their own copies of the
// job id and of where the result goes. A job that left the tree meanwhile gets the 2539-843
// result and is left alone.
#ifndef QV_SCHEDD_MOVE_SPOOL_H
#define QV_SCHEDD_MOVE_SPOOL_H

#include "qvapi/base/string.h"
#include "transaction.h"

class QmDaemon;
class QmJob;
class ScheddJob;

enum { QM_MOVE_SPOOL_CODE = 156, QM_MOVE_SPOOL_RETRIES = 3 };

// Where a job's result records go, and who it is: copied out of the job.
struct QmMoveSpoolTarget {
    string jobId;
    int apiPort = 0;
    string apiHost;
    int lastJob = 0;
};

// The result record of a job (data type 1) to the waiting process; logged as
// "(MOVE_SPOOL_JOBS) <op>: <text>".
void qm_move_spool_result(const QmMoveSpoolTarget& t, int rc, const string& text, int finalFlag);
// The 2539-843 text of a job that is no longer in the tree (prefix before it).
string qm_move_spool_lost_text(const string& prefix, const string& jobId);

// The central manager's part (156: job id, original schedd, this schedd).
class MoveSpoolJobsCMOutboundTransaction : public OutboundTransAction {
public:
    // Takes a job reference on sj.
    MoveSpoolJobsCMOutboundTransaction(ScheddJob* sj, const string& originalHost, int lastJob);
    ~MoveSpoolJobsCMOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int) override;

    ScheddJob* scheddJob;   // counted, null once given back
    QmMoveSpoolTarget move;
    string original_schedd_host;
    int attempts = 0;
    int maxAttempts = QM_MOVE_SPOOL_RETRIES;
    int reply = -1;
};

// One startd of a step under way (156: step id, this host, [dispatch time]).
class MoveSpoolJobsStartdOutboundTransaction : public OutboundTransAction {
public:
    MoveSpoolJobsStartdOutboundTransaction(ScheddJob* sj, const string& stepId, int dispatchTime, int lastJob);
    ~MoveSpoolJobsStartdOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int) override;

    ScheddJob* scheddJob;
    QmMoveSpoolTarget move;
    string step_id;
    int dispatch_time;
    string message;
    int attempts = 0;
    int maxAttempts = QM_MOVE_SPOOL_RETRIES;
};

// The launcher of an interactive job (156: job id, this host), at the job's API port.
class MoveSpoolJobsAPIOutboundTransaction : public OutboundTransAction {
public:
    explicit MoveSpoolJobsAPIOutboundTransaction(ScheddJob* sj);
    ~MoveSpoolJobsAPIOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int) override;

    ScheddJob* scheddJob;
    string jobId;
    int submitTime = 0;
    int attempts = 0;
    int maxAttempts = QM_MOVE_SPOOL_RETRIES;
};

// A new move of that job id: its success record may go out again.
void qm_move_spool_started(const string& jobId);

// Job references of these transactions, traced "<label>: Job <id>, jobRef count ... to <n>."
void qm_move_spool_get_ref(ScheddJob* sj, const char* label);
void qm_move_spool_release(ScheddJob*& sj, const char* label);

#endif
