// What the reservation commands (qvmkres, qvchres, qvrmres, qvqres) share: the state names,
// the binding text, the -t routine, the yes/no and binding-method values, the reporting of a
// request's return code and the shared message texts. The identifier, time and schedule
// texts and the field codes and mode flags are the library's (qvapi/reservation_api.h).
#ifndef QV_COMMANDS_RESERVATION_H
#define QV_COMMANDS_RESERVATION_H

#include "qvapi/base/string.h"
#include "qvapi/reservation_api.h"

class QvError;
class QvGetOpt;

// Reservation states.
enum {
    RESERVATION_WAITING = 0,
    RESERVATION_SETUP = 1,
    RESERVATION_ACTIVE = 2,
    RESERVATION_ACTIVE_SHARED = 3,
    RESERVATION_CANCEL = 4,
    RESERVATION_COMPLETE = 5
};

// The listing mode qvqres runs in: long (-l) and raw (-r) listings show the long state names.
enum { RESERVATION_LISTING_TABLE = 0, RESERVATION_LISTING_LONG = 1, RESERVATION_LISTING_RAW = 2 };
void set_reservation_listing_mode(int mode);
int reservation_listing_mode();

// "WAITING" / "W" ... "UNDEFINED" / "U" by the listing mode.
const char* reservation_state_string(int state);
const char* reservation_state_long(int state);
const char* reservation_state_short(int state);
// "firm" (bit 4), "soft" (bit 8), else "firm (by default)".
const char* reservation_binding_string(int mode);

// The start time of -t as the commands take it.
struct ReservationStart {
    bool recurring = false;
    string first;      // one-time: the time text (one or two words joined by a blank)
    string schedule;   // recurring: the crontab part
    string start;      // recurring: the first occurrence's start ("" when none)
};
// The -t words (NULL-terminated; NULL when none): 0 and start filled, or -1 when they are
// not a start time (the caller prints 2512-846 and its usage). maxWords: the words a one-time
// start may have (recurring: one).
int reservation_start_words(char** words, int maxWords, ReservationStart& start);

// 1 for "yes", 0 for "no" (any case), -1 otherwise.
int reservation_yes_no(const char* value);
// RESERVATION_FIRM_BINDING for "firm", RESERVATION_SOFT_BINDING for "soft" (any case), else 0.
int reservation_binding_method(const char* value);

// Reports a request's return code: prints and clears the error object; -5 gives 2512-874
// with call ("qv_make_reservation()" ...), any other non-zero code the command's failure
// message through fail(rc text). 0 when rc is 0 or more, 1 otherwise (the exit status).
int reservation_report(QvError** error, int rc, const char* call, void (*fail)(const char* rcText));

// The -h host list and the -B base partition list of qvqres and qvrmres: the option's words
// replace *list. A missing list prints 2512-250 (2512-877) and calls usage(1); a list that
// cannot be read prints 2512-262 (2512-878) and ends the command with 1, through usage(1)
// when usageOnBadHosts.
void reservation_host_list(QvGetOpt& opts, char*** list, int* count, void (*usage)(int), bool usageOnBadHosts);
void reservation_partition_list(QvGetOpt& opts, char*** list, int* count, void (*usage)(int));

// The shared messages (program name: cmd_name()).
void reservation_msg_bad_start();                 // 2512-846
void reservation_msg_bad_time();                  // 2512-891
void reservation_msg_bad_expiration();            // 2512-776
void reservation_msg_missing_argument(const char* option);   // 2512-872
void reservation_msg_bad_binding();               // 2512-895
void reservation_msg_bad_bound_id();              // 2512-885
void reservation_msg_timeout(const char* call);   // 2512-874
void reservation_msg_failed(const char* call, int rc);   // 2512-867

#endif
