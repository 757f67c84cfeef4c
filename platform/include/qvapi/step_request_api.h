// The procedural calls of qvmodify and qvpreempt: one request to the central manager, which
// checks the caller by its MUNGE user and relays the change to the step's schedd.
//
// Both take the interface version (340) and the address of an error object that starts NULL;
// on a refusal, a failure or a warning the call leaves the reason there (print it with
// qv_error). Return codes:
//     0  done
//   -29  qv_modify only: sent, but the step is not idle; the change applies at its next start
//          (the warning is in the error object)
//    -1  a bad argument (no record, no step, an unknown operation or value)
//    -2  the central manager refused the request's content (unknown step, a value it cannot use)
//    -3  the caller may not make this request
//    -4  the step's schedd could not be reached
//    -5  not supported by this build (another cluster in QV_CLUSTER_LIST)
//    -6  no connection to the central manager, or its answer broke off
#ifndef QVAPI_STEP_REQUEST_API_H
#define QVAPI_STEP_REQUEST_API_H

class QvError;

enum { QV_MODIFY_NOT_IDLE = -29 };

// One modification: the operation code (1..21, qvapi/modify_parms.h) and its value: an int
// for 1, 3, 6, 7, 8, 10, 12 and 18, a long long for 2, a NUL-terminated text for the others.
struct QvModifyParam {
    int type;
    void* data;
};

// The modifications (a NULL-terminated array) for the steps (a NULL-terminated array of full
// step ids "host.job.step").
int qv_modify(int version, QvError** error, QvModifyParam** modifications, char** steps);

// Preemption methods.
enum QvPreemptMethod { QV_PREEMPT_SU = 0, QV_PREEMPT_VC = 1, QV_PREEMPT_RM = 2, QV_PREEMPT_SH = 3, QV_PREEMPT_UH = 4 };
// The method of a word ("su", "vc", "rm", "sh", "uh", any case); -1 for another word.
int preemptMethodEnum(const char* word);

// One preempt request: type 0 preempt, 1 resume; method -1 (suspend) or a QvPreemptMethod;
// the lists NULL-terminated or NULL. Job words are "[host.]job[.step]" as typed. A user list
// alone selects the users' steps of the local machine; a host list alone the invoking user's
// steps running on those machines.
struct QvPreemptParam {
    int type;
    int method;
    char** user_list;
    char** host_list;
    char** job_list;
};

// The requests of the NULL-terminated array, one after another; the first failure ends it.
int qv_preempt_jobs(int version, QvError** error, QvPreemptParam** requests);

#endif
