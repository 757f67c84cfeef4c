// The reservation commands' shared conventions.
#include "reservation.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "cmd_frame.h"
#include "cmd_lists.h"
#include "qvapi/api.h"
#include "qvapi/getopt.h"
#include "qvapi/reservation.h"

namespace {

// One mode for the whole process; it affects only reservation_state_string().
int g_listingMode = RESERVATION_LISTING_TABLE;

bool has_colon(const string& s)
{
    return strchr(s.data(), ':') != nullptr;
}

}  // namespace

void set_reservation_listing_mode(int mode)
{
    g_listingMode = mode;
}

int reservation_listing_mode()
{
    return g_listingMode;
}

const char* reservation_state_long(int state)
{
    switch (state) {
    case RESERVATION_WAITING: return "WAITING";
    case RESERVATION_SETUP: return "SETUP";
    case RESERVATION_ACTIVE: return "ACTIVE";
    case RESERVATION_ACTIVE_SHARED: return "ACTIVE_SHARED";
    case RESERVATION_CANCEL: return "CANCEL";
    case RESERVATION_COMPLETE: return "COMPLETE";
    default: return "UNDEFINED";
    }
}

const char* reservation_state_short(int state)
{
    switch (state) {
    case RESERVATION_WAITING: return "W";
    case RESERVATION_SETUP: return "S";
    case RESERVATION_ACTIVE: return "A";
    case RESERVATION_ACTIVE_SHARED: return "AS";
    case RESERVATION_CANCEL: return "CA";
    case RESERVATION_COMPLETE: return "C";
    default: return "U";
    }
}

// Only the table mode gives the short names; any other mode value, known or not, gives the long
// ones.
const char* reservation_state_string(int state)
{
    return g_listingMode == RESERVATION_LISTING_TABLE ? reservation_state_short(state) : reservation_state_long(state);
}

// Firm is tested first, so it wins when both bits are set.
const char* reservation_binding_string(int mode)
{
    if (mode & RESERVATION_FIRM_BINDING)
        return "firm";
    if (mode & RESERVATION_SOFT_BINDING)
        return "soft";
    return "firm (by default)";
}

// The first word decides between the two forms. On -1 the structure may be partly filled, for
// instance with recurring already true, so read it only after a 0.
int reservation_start_words(char** words, int maxWords, ReservationStart& start)
{
    start = ReservationStart();
    if (words == nullptr || words[0] == nullptr)
        return -1;
    int n = 0;
    while (words[n] != nullptr)
        n++;
    int kind = isRecurringReservation(words[0]);
    if (kind < 0)
        return -1;
    if (kind == 0) {
        // maxWords can lower the limit to one word but not raise it above two, a date and a time:
        // with maxWords 5, three words still fail.
        if (n > maxWords || n > 2)
            return -1;
        // "12/24" and "10:30" become "12/24 10:30", which is tested and stored as one text. The
        // converted time serves only as the test and is dropped.
        std::string t = words[0];
        if (n == 2)
            t += std::string(" ") + words[1];
        // The joined words must be one time text.
        if (cvt_dateTime_to_utc(t.c_str(), cmd_name()) < 0)
            return -1;
        start.first = string(t.c_str());
        return 0;
    }
    // A schedule contains blanks itself, so it has to arrive as a single quoted word; further
    // words mean it was split or something follows it.
    if (n > 1)
        return -1;
    start.recurring = true;
    if (parseCmdTimeInput(start.schedule, start.start, words[0]) != 0 || start.schedule.empty())
        return -1;
    // The first occurrence's start may be left out, but when present it needs a time of day; a
    // date alone is refused.
    if (!start.start.empty() && !has_colon(start.start))
        return -1;
    int rc = 0;
    // The conversion only proves that the schedule is readable. The result is freed and the caller
    // gets the text.
    QV_crontab_time* c = cvt_string_to_crontab(start.schedule, &rc);
    if (c == nullptr || rc != 0)
        return -1;
    free_crontab(c);
    return 0;
}

// Compare the result with 1 or 0 explicitly: used as a condition, the -1 for an unknown word would
// count as yes.
int reservation_yes_no(const char* value)
{
    if (value == nullptr)
        return -1;
    if (strcasecmp(value, "yes") == 0)
        return 1;
    if (strcasecmp(value, "no") == 0)
        return 0;
    return -1;
}

// The 0 for an unknown word has to be caught by the caller, since reservation_binding_string()
// shows a mode without either bit as "firm (by default)".
int reservation_binding_method(const char* value)
{
    if (value == nullptr)
        return 0;
    if (strcasecmp(value, "firm") == 0)
        return RESERVATION_FIRM_BINDING;
    if (strcasecmp(value, "soft") == 0)
        return RESERVATION_SOFT_BINDING;
    return 0;
}

// The error object is printed first, so its details stand above the summary message. A positive
// code such as 3 still calls fail, yet the result is 0; with a null fail a code other than -5
// changes only the result.
int reservation_report(QvError** error, int rc, const char* call, void (*fail)(const char* rcText))
{
    qv_error(error, 1);
    // A timeout leaves the outcome open, so it gets its own message with a hint to query, not the
    // command's failure text.
    if (rc == -5)
        reservation_msg_timeout(call);
    else if (rc != 0 && fail != nullptr)
        fail(reservation_rc(rc));
    return rc < 0 ? 1 : 0;
}

void reservation_msg_bad_start()
{
    dprintfx(CMD_MSG, 43, 30,
             "%1$s: 2512-846 Either the start time was not specified or the time format is not valid.\n"
             "     For a one-time reservation, the start time must be specified using the format:\n"
             "     [mm/dd[/[cc]yy] ]HH:MM.\n\n"
             "     For a recurring reservation, the start time must be specified\n"
             "     using the crontab format of 'minute hour day_of_month month day_of_week'.\n",
             cmd_name());
}

void reservation_msg_bad_time()
{
    dprintfx(CMD_MSG, 43, 31, "%1$s: 2512-891  The time must be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n",
             cmd_name());
}

void reservation_msg_bad_expiration()
{
    dprintfx(CMD_MSG, 51, 5,
             "%1$s: 2512-776 Either the expiration time was not specified or the time format is not valid.\n"
             "     The time should be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n",
             cmd_name());
}

void reservation_msg_missing_argument(const char* option)
{
    dprintfx(CMD_MSG, 43, 27, "%1$s: 2512-872 The argument for the %2$s option is missing or missing a blank.\n",
             cmd_name(), option);
}

void reservation_msg_bad_binding()
{
    dprintfx(CMD_MSG, 43, 4, "%1$s: 2512-895 The binding method must be soft or firm.\n", cmd_name());
}

void reservation_msg_bad_bound_id()
{
    dprintfx(CMD_MSG, 47, 6,
             "%1$s: 2512-885 The ID of an existing reservation to which job steps are bound must be in the format "
             "[host.]rid[r[.oid]].\n",
             cmd_name());
}

void reservation_msg_timeout(const char* call)
{
    dprintfx(CMD_MSG, 45, 29,
             "%1$s: 2512-874 %2$s returns %3$s. Please use %4$s to check whether the request has been granted.\n",
             cmd_name(), call, reservation_rc(-5), "qvqres");
}

void reservation_msg_failed(const char* call, int rc)
{
    dprintfx(CMD_MSG, 45, 30, "%1$s: 2512-867 Unable to complete the request. %2$s returns %3$s.\n", cmd_name(), call,
             reservation_rc(rc));
}

// The usage callback must end the command: if it returned from the first check, the empty option
// list would be processed further.
void reservation_host_list(QvGetOpt& opts, char*** list, int* count, void (*usage)(int), bool usageOnBadHosts)
{
    if (opts.listsize() == 0) {
        dprintfx(CMD_MSG, 14, 328, "%1$s: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n",
                 cmd_name());
        usage(1);
    }
    // The old list is released first, so a repeated option replaces its hosts. The caller
    // therefore has to start with null or a list that FreeStrings can release.
    FreeStrings(*list);
    *list = GetOptionStrings(opts, count);
    // A null list and a count of 0 both count as failure, so after a normal return the caller has
    // at least one name.
    if (*list == nullptr || *count == 0) {
        dprintfx(CMD_MSG, 14, 333,
                 "%1$s: 2512-262 Encountered one or more errors while processing the list of host names.\n",
                 cmd_name());
        if (usageOnBadHosts)
            usage(1);
        cmd_frame_end(1);
    }
}

// This follows the steps of reservation_host_list() and likewise relies on usage(1) not returning,
// but an unreadable list ends the command without the usage text.
void reservation_partition_list(QvGetOpt& opts, char*** list, int* count, void (*usage)(int))
{
    if (opts.listsize() == 0) {
        dprintfx(CMD_MSG, 45, 3,
                 "%1$s: 2512-877 A base_partition_list was not specified. A base_partition_list is required "
                 "with the -B option.\n",
                 cmd_name());
        usage(1);
    }
    FreeStrings(*list);
    *list = GetOptionStrings(opts, count);
    if (*list == nullptr || *count == 0) {
        dprintfx(CMD_MSG, 45, 4,
                 "%1$s: 2512-878 Encountered one or more errors while processing the list of base partition "
                 "names.\n",
                 cmd_name());
        cmd_frame_end(1);
    }
}
