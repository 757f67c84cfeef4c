// What a submitter may set in a job it sends, and what is the schedd's.
//
// A job from a client names its owner (checked by deCryption), its group, its steps and what
// they ask for. Everything else is the schedd's: the job number (one this schedd handed out
// through GetJobid to the same uid), the ids built from it, the submit time, and each step's
// state, times, machines with their statuses, and task instances. The schedd sets these
// itself on arrival, whatever the job carried.
//
// Job numbers handed out and not used yet are kept with the uid that asked for them, at most
// kJobidsPerUid per uid and kJobidsKept in all (the oldest go first), and for kJobidLifetime
// seconds.
#ifndef QV_SCHEDD_ARRIVAL_GUARD_H
#define QV_SCHEDD_ARRIVAL_GUARD_H

#include <sys/types.h>

#include "qvapi/base/string.h"

class Job;
class Credential;

enum { kJobidsPerUid = 256, kJobidsKept = 8192, kJobidLifetime = 3600 };

// The uid of the peer of the current transaction, or (uid_t)-1 without one.
uid_t qm_caller_uid();

// A number handed out to uid (now).
void qm_note_jobid_handed_out(int number, uid_t uid);

enum QmJobidUse { JOBID_TAKEN = 0, JOBID_UNKNOWN = 1, JOBID_OTHER_UID = 2 };
// JOBID_TAKEN (and the number is used up) when number was handed out to uid and is not used
// yet; JOBID_OTHER_UID when it was handed out to another uid (it stays theirs);
// JOBID_UNKNOWN otherwise (never handed out, used, or expired).
QmJobidUse qm_take_jobid(int number, uid_t uid);
// Numbers kept now.
int qm_jobids_kept();

// Is the credential's gid one of its owner's groups (primary or supplementary, from the
// group database)? gid 0 only for the owner root. False with the reason in *why; true with
// the credential's group name set from the group database.
bool qm_owner_may_use_group(Credential& c, string* why);

// Sets what is the schedd's in a job from a client: schedd host, job number and queue key,
// job id "<host>.<number>", submit time now; each step numbered by its place (0, 1, ...),
// its id "<host>.<number>.<i>", state Idle, no machines, no task instances, its times and
// counts cleared, only a user hold kept. Returns how many machine entries were dropped.
int qm_reset_schedd_fields(Job* job, const string& host, int number);

#endif
