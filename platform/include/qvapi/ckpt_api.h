// qv_ckpt: a user's checkpoint of one running job step.
//
// The caller fills a QvCkptRecord (and the QvCkptError it points to, all zero) and hands it
// over. The library sends CkptOrder (94) to the schedd of the step (the host part of the step
// id "host.job.step"; "job.step" means the local machine) with the caller's user and, when
// it waits, the port of a listener of its own on this machine; the schedd answers 1 and later
// sends the outcome there as CkptUpdate (93), which the library takes only from an
// authenticated schedd on the step's schedd machine.
//
// Return codes:
//    0  waiting: the checkpoint finished; result is 0 when it succeeded, else non-zero with
//       the error record filled (the checkpoint could not start, its program failed, the
//       step ended first); not waiting: the schedd took the order
//    1  waiting: no outcome came within QV_CKPT_WAIT seconds (no status information)
//   <0  the request failed (QV_CKPT_*), with the error record filled
#ifndef QVAPI_CKPT_API_H
#define QVAPI_CKPT_API_H

enum { QV_CKPT_VERSION = 340, QV_CKPT_WAIT = 3600 };

enum {
    QV_CKPT_BAD_ARGUMENT = -1,   // version, step id, action, wait word or no error record
    QV_CKPT_NO_CONFIG = -2,      // no configuration, or the step's schedd is not known
    QV_CKPT_NO_SCHEDD = -3,      // the schedd could not be reached or broke off
    QV_CKPT_REFUSED = -4,        // the schedd did not take the order
    QV_CKPT_NO_LISTENER = -5,    // no port for the outcome
    QV_CKPT_NOT_SUPPORTED = -6   // another cluster in QV_CLUSTER_LIST
};

// The error details of a checkpoint (written by the library).
struct QvCkptError {
    char* error_msg;          // malloc'ed; the caller frees it
    int primary_error;
    int secondary_error[2];
    int error_msg_len;        // strlen(error_msg)
};

enum QvCkptAction { QV_CKPT_CONTINUE = 0, QV_CKPT_TERMINATE = 1, QV_CKPT_USER_HOLD = 2 };

struct QvCkptRecord {
    int version;              // QV_CKPT_VERSION
    char* step_id;            // "host.job.step" or "job.step"
    int action;               // a QvCkptAction
    int wait;                 // 1 wait for the outcome, 0 return when the order is taken
    int reserved_mode;        // 2
    QvCkptError* error;       // the caller's, zeroed
    int result;               // written by the library: non-zero, the checkpoint failed
    int reserved[2];          // 0
};

int qv_ckpt(QvCkptRecord* record);

// Non-zero on an operating system whose checkpoints need no enablement; this build runs on
// Linux only, so 0.
int qv_is_KPO();

#endif
