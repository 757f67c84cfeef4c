// The client library's reservation calls: the text forms users type (identifiers, times,
// crontab schedules) and the make request to the local schedd.
//
// Identifier texts:
//   whole reservation   "[host.]rid", "[host.]rid.r", "[host.]ridr"
//   one occurrence      "[host.]rid.r.oid", "[host.]ridr.oid"
// The full form is "host.rid.r" (host: the local machine when the text names none); an
// occurrence adds ".oid".
//
// Time text "[mm/dd[/[cc]yy] ]HH:MM" (24-hour clock, local time). A date without a year is
// in the current year; a two-digit year yy is 19yy from 69 on, else 20yy.
//
// Crontab text "minute hour day_of_month month day_of_week": each field "*", a number, a
// range "a-b", a step "*/n" or "a-b/n", or a comma list of these (at most 64 entries); every
// number in its field's range (0-59, 0-23, 1-31, 1-12, 0-7 with 7 Sunday too).
#ifndef QVAPI_RESERVATION_API_H
#define QVAPI_RESERVATION_API_H

#include <time.h>

#include "qvapi/base/string.h"

class QvError;

// The kinds parseReservationIdType tells apart.
enum {
    QV_RID_NUMBER = 1,        // "[host.]rid"
    QV_RID_WHOLE = 2,         // "[host.]rid.r" or "[host.]ridr"
    QV_RID_OCCURRENCE = 3,    // "[host.]rid.r.oid" or "[host.]ridr.oid"
    QV_RID_INVALID = 4
};
int parseReservationIdType(const char* text);
// The text rewritten into its full form; -1 (id unchanged) when it is not a whole
// reservation's identifier.
int formFullRid(string& id);
// The same for an occurrence's identifier (type 3): id becomes the reservation's full form
// and oid the occurrence number; -1 when the text is not an occurrence's identifier.
int formFullRid(string& id, int& oid);
// Shortens id in place to at most width characters for a table column: the host's domain
// goes first, then the text is cut with a '*' as its last character. Width 0 keeps it.
void trunc_reservation_id(char* id, int width);

// The library's record of a recurring schedule: the text and, for each field, the values
// it names in ascending order, ended by -1.
struct QV_crontab_time {
    char* text;
    int* minutes;
    int* hours;
    int* days_of_month;
    int* months;
    int* days_of_week;   // 0 Sunday .. 6
};
void free_crontab(QV_crontab_time* c);

// Negative: not a start time; 0: a one-time start ("HH:MM", or date and time in one text);
// 1: a crontab schedule (five or more words).
int isRecurringReservation(const char* text);
// Splits a recurring text into its five crontab words (joined by one blank) and the words
// after them (the start of the first occurrence, "" when none; at most two words). 0, or -1
// when the text has fewer than five words or more than seven.
int parseCmdTimeInput(string& schedule, string& start, const char* text);
// The record of a crontab text (*rc 0), or NULL with *rc -1 (not crontab text) or -2 (a
// schedule that never occurs).
QV_crontab_time* cvt_string_to_crontab(const string& schedule, int* rc);
// 0 when the time text start is a time at which the schedule occurs; 1 when it is not; -1
// when start is not a time text.
int compareFirstOccurrence(const char* start, const QV_crontab_time* schedule);
// Seconds since the epoch of a time text (a time without date: today); -1 when it is not
// one. The program name is not used for messages (the callers print their own).
time_t cvt_dateTime_to_utc(const char* text, const char* program);
// The same, but a time without date that has passed today names tomorrow (a start).
time_t cvt_start_to_utc(const char* text);

// Field codes of a reservation: the node-selection types of a make request and the kinds of
// change items.
enum QV_ReservationField {
    RSV_START = 0,
    RSV_START_SHIFT = 1,
    RSV_DURATION = 2,
    RSV_DURATION_SHIFT = 3,
    RSV_NODE_COUNT = 4,
    RSV_NODE_COUNT_SHIFT = 5,
    RSV_HOSTS = 6,
    RSV_HOSTS_ADD = 7,
    RSV_HOSTS_REMOVE = 8,
    RSV_JOBSTEP = 9,
    RSV_JOB_FILE = 10,
    RSV_USERS = 11,
    RSV_USERS_ADD = 12,
    RSV_USERS_REMOVE = 13,
    RSV_GROUPS = 14,
    RSV_GROUPS_ADD = 15,
    RSV_GROUPS_REMOVE = 16,
    RSV_SHARED = 17,
    RSV_REMOVE_ON_IDLE = 18,
    RSV_OWNER = 19,
    RSV_OWNER_GROUP = 20,
    RSV_MV_CNODES = 21,
    RSV_HOST_FILE = 22,
    RSV_BINDING = 23,
    RSV_EXPIRATION = 24,
    RSV_RECURRENCE = 25,
    RSV_ONE_OCCURRENCE = 26
};

// Mode flags of a reservation.
enum {
    RESERVATION_SHARED = 1,
    RESERVATION_REMOVE_ON_IDLE = 2,
    RESERVATION_FIRM_BINDING = 4,
    RESERVATION_SOFT_BINDING = 8
};

// The make request as the command fills it (qv_init_reservation_param sets every field).
struct QV_make_reservation_param {
    char** ID;                     // filled on success: the new reservation's full id, NULL-terminated
    char* start_time;              // one-time: time text; recurring: the first occurrence's or NULL
    int duration;                  // minutes
    int data_type;                 // RSV_NODE_COUNT, RSV_HOSTS, RSV_JOBSTEP, RSV_JOB_FILE, RSV_MV_CNODES, RSV_HOST_FILE
    void* data;                    // int*, char**, char*, char*, int*, char* by data_type
    int mode;                      // the mode flags
    char** users;
    char** groups;
    char* group;                   // owning group
    int reserved;                  // 0
    char* expiration;              // recurring: time text, or NULL
    QV_crontab_time* recurrence;   // recurring: the schedule; one-time: NULL
};

// Sets every field of **parms to its empty value (mode: firm binding). 0.
int qv_init_reservation_param(int version, QvError** error, QV_make_reservation_param** parms);
// Sends the request through the local schedd (MakeReservationCmd, 123): 0 with the new id in
// (*parms)->ID, or a negative reservation return code (reservation_rc explains it; -5 when the
// schedd did not answer within CENTRAL_MANAGER_TIMEOUT seconds, default 300); the error
// object tells more where the library refused the request itself. A host file (RSV_HOST_FILE)
// is read here, as the calling user, up to 1 MiB, and its names are sent. A job command file
// (RSV_JOB_FILE) is submitted here as the calling user (qvsubmit -r); the reservation is then
// asked for its first step and binds every step of the job; when it is refused, the job's
// steps stay in the queue as NotQueued.
int qv_make_reservation(int version, QvError** error, QV_make_reservation_param** parms);
// The id of the job the last qv_make_reservation of this process submitted ("" none).
const char* qv_make_reservation_job();

#endif
