// The change and remove calls of the client API, both answered by the central manager.
//
// A change is a list of items, each a field code of qvapi/reservation_api.h with its value:
//   int*    RSV_START_SHIFT, RSV_DURATION(_SHIFT), RSV_NODE_COUNT(_SHIFT), RSV_SHARED,
//           RSV_REMOVE_ON_IDLE, RSV_MV_CNODES, RSV_BINDING (4 firm, 8 soft), RSV_ONE_OCCURRENCE
//   char*   RSV_START and RSV_EXPIRATION (time texts), RSV_JOBSTEP, RSV_JOB_FILE, RSV_OWNER,
//           RSV_OWNER_GROUP, RSV_HOST_FILE, RSV_RECURRENCE (crontab text)
//   char**  RSV_HOSTS(_ADD, _REMOVE), RSV_USERS(_ADD, _REMOVE), RSV_GROUPS(_ADD, _REMOVE)
// Shifts are signed (minutes or machines); durations are minutes.
#ifndef QVAPI_RESERVATION_CHANGE_API_H
#define QVAPI_RESERVATION_CHANGE_API_H

class QvError;

struct QV_reservation_change_item {
    int type;     // the field code
    void* data;   // its value, by the table above
};

// Sends the items, in order, for the reservation *id ("[host.]rid[.r]", or an occurrence's
// id) to the central manager (ChangeReservation, 232), which applies them all or none:
// 0; -18 when the library or the central manager finds the items unusable together (the
// error object says why); -5 when the central manager did not answer in time; another
// negative reservation return code (reservation_rc). Times are read here, strictly; a host
// file is read here as the calling user (at most 1 MiB, host names only); a job command file
// is submitted here as the calling user and its first step names what to reserve.
int qv_change_reservation(int version, QvError** error, char** id, QV_reservation_change_item** items);

// What qvrmres selects: lists NULL-terminated (NULL: not given); begin and end time texts
// (NULL: none).
struct QV_remove_reservation_param {
    char** ID;          // reservation ids, or the one word "all"
    char** user_list;   // owners
    char** group_list;  // owning groups
    char** host_list;   // machines ("all": any)
    char** bg_bp_list;  // Meshvale base partitions (not supported by this build)
    char* begin;
    char* end;
};

// Sets every field of **parms to its empty value. 0, or -1 without a record.
int qv_init_remove_reservation_param(int version, QV_remove_reservation_param** parms);
// Sends the selection to the central manager (RemoveReservation, 233). Without a time window
// the selected reservations are removed; with one, the occurrences of recurring ones that
// are active in the window are cancelled (a one-time reservation active in it is removed).
// 0, -5 (no answer in time) or another negative reservation return code.
int qv_remove_reservation_xtnd(int version, QvError** error, QV_remove_reservation_param** parms);

#endif
