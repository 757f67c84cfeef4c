// qvqres: lists the advance reservations the central manager knows.
//
//   qvqres { -? | -H | -v | -W | [ -l | -r ] [ -s ] [ [ -u userlist ] [ -g grouplist ]
//            [ -h all | -h hostlist ] [ -B all | -B base_partition_list ] [ -b begin_time ]
//            [ -e end_time ] | -R reservationlist ] }
//
// The table (reservation_table.cpp) is the default output; -l and -r give the long and raw
// listings (long_list.cpp).
#include "qvqres.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmd_frame.h"
#include "cmd_lists.h"
#include "disp_recs.h"
#include "qvapi/getopt.h"
#include "qvapi/reservation.h"
#include "qvapi/reservation_api.h"
#include "reservation.h"
#include "usage_text.h"

// Parses the command line into process-wide settings and string lists, builds one reservation
// query from them, fetches the result and hands it to the long/raw listing or the table. The
// listings read the settings and walk the result through queryObj, so both must stay valid until
// end_query frees them. With -R, resolveReservationList fills reservationlist_with_oid before the
// request is set, and the listings later use up its entries through take_selecting_id. The table
// steps have a fixed order: column records first, then collecting for -W or -R, then heading,
// separator and rows.
int query_mode = 0;
int s_option = 0;
int W_option = 0;
int R_option = 0;
int b_option = 0;
int begin_time_int = 0;
int e_option = 0;
int end_time_int = 0;
std::vector<std::string> reservationlist_with_oid;
// Owns the fetched objects. The table code advances through the result with qv_next_obj(queryObj),
// so it cannot be freed between collecting two rows.
QV_element* queryObj = nullptr;
int display_record_number = 0;
// Number of table rows collected so far; main uses it to tell an empty -R result before any
// heading is printed.
int res_rec_size = 0;

namespace {

char cmdName[] = "qvqres";

string begin_time_str;
string end_time_str;
// A list stays nullptr until its option is read, and main tests for nullptr to see which
// selections were made. The lists live until end_query, because the query request is given these
// same arrays.
char** userlist = nullptr;
char** grouplist = nullptr;
char** hostlist = nullptr;
char** basepartitionlist = nullptr;
char** reservationlist = nullptr;
int userlist_len = 0, grouplist_len = 0, hostlist_len = 0, basepartitionlist_len = 0, reservationlist_len = 0;

// The synopsis is one line put together from separate message pieces, so the order of the calls is
// the order on the screen and an opening bracket needs its closing piece further down. Callers
// that pass 1 count on not getting control back: takeTime, for one, would go on to read a list it
// has just freed. extended_usage passes 2 and does continue afterwards.
void usage(int status)
{
    const qv_mask_t m = CMD_MSG;
    usage_help_options(cmdName, true);
    dprintfx(m, 1, 72, " -W");
    dprintfx(m, 1, 52, " |");
    dprintfx(m, 1, 47, " [");
    dprintfx(m, 1, 59, " -l");
    dprintfx(m, 1, 52, " |");
    dprintfx(m, 1, 97, " -r");
    dprintfx(m, 1, 48, " ]");
    usage_optional({1, 56, " -s"});
    dprintfx(m, 1, 47, " [");
    usage_optional({1, 99, " -u"}, {1, 111, " userlist"});
    usage_optional({1, 90, " -g"}, {1, 112, " grouplist"});
    dprintfx(m, 1, 47, " [");
    dprintfx(m, 1, 91, " -h");
    dprintfx(m, 1, 117, " all");
    dprintfx(m, 1, 52, " |");
    dprintfx(m, 1, 91, " -h");
    dprintfx(m, 1, 110, " hostlist");
    dprintfx(m, 1, 48, " ]");
    dprintfx(m, 1, 47, " [");
    dprintfx(m, 42, 13, " -B");
    dprintfx(m, 1, 117, " all");
    dprintfx(m, 1, 52, " |");
    dprintfx(m, 42, 13, " -B");
    dprintfx(m, 42, 14, " base_partition_list");
    dprintfx(m, 1, 48, " ]");
    usage_optional({1, 86, " -b"}, {1, 104, " begin_time"});
    usage_optional({1, 88, " -e"}, {1, 106, " end_time"});
    dprintfx(m, 1, 52, " |");
    dprintfx(m, 1, 102, " -R");
    dprintfx(m, 42, 5, " reservationlist");
    dprintfx(m, 1, 48, " ]");
    dprintfx(m, 1, 50, " }");
    usage_finish(status);
}

// Prints the synopsis first and then one entry per option. The run ends with status 0 here, since
// showing help on request is not an error.
void extended_usage()
{
    const qv_mask_t m = CMD_MSG;
    usage(2);
    usage_options_head();
    usage_option_text(1, 73,
                      " -W  Specifies that the width of columns in tabular output will be\n"
                      "     increased to fit widest entry.");
    dprintfx(m, 1, 59, " -l");
    usage_option_text(52, 1,
                      "  Specifies that a long listing be generated for each\n"
                      "     reservation to be queried.");
    dprintfx(m, 1, 97, " -r");
    usage_option_text(52, 2,
                      "  Specifies raw mode for output. Each reservation will occupy\n"
                      "     one line with the output fields separated by an exclamation point(!).");
    dprintfx(m, 1, 56, " -s");
    usage_option_text(52, 3,
                      "  Specifies that short hostnames will be used in the output\n"
                      "     of machine names.");
    usage_help_entry({1, 99, " -u"}, {1, 111, " userlist\n"}, 52, 4,
                     "     Specifies a blank-delimited list of users. Reservations\n"
                     "     to be queried are owned by one of these users.");
    usage_help_entry({1, 90, " -g"}, {1, 112, " grouplist\n"}, 52, 5,
                     "     Specifies a blank-delimited list of Quorvane groups.\n"
                     "     Reservations to be queried are owned by one of these groups.");
    dprintfx(m, 1, 91, " -h");
    dprintfx(m, 1, 117, " all\n");
    usage_help_entry({1, 91, " -h"}, {1, 110, " hostlist\n"}, 52, 6,
                     "     Specifies a blank-delimited list of machines or all machines. Reservations\n"
                     "     to be queried use one or more of these machines.");
    dprintfx(m, 42, 13, " -B");
    dprintfx(m, 1, 117, " all\n");
    usage_help_entry({42, 13, " -B"}, {42, 14, " base_partition_list\n"}, 52, 30,
                     "     Specifies all or a blank-delimited list of base partitions\n"
                     "     in the Meshvale system. Reservations to be queried use\n"
                     "     one or more of these base partitions.\n");
    usage_help_entry({1, 86, " -b"}, {1, 104, " begin_time\n"}, 52, 7,
                     "     Reservations to be queried are active at or after the\n"
                     "     specified begin time.\n"
                     "     The -b flag can be used in conjunction with the -e flag to query\n"
                     "     reservations expected to be active between the begin and end\n"
                     "     times. The begin_time should be specified using the format\n"
                     "     [mm/dd[/[cc]yy] ]HH:MM. Hours must be specified using a 24-hour\n"
                     "     clock. If begin_time is not specified, reservations which begin\n"
                     "     at any time are considered.");
    usage_help_entry({1, 88, " -e"}, {1, 106, " end_time\n"}, 52, 8,
                     "     Reservations to be queried are active at or before the\n"
                     "     specified end time.\n"
                     "     The -e flag can be used in conjunction with the -b flag to query\n"
                     "     reservations expected to be active between the begin and end\n"
                     "     times. The end_time should be specified using the format\n"
                     "     [mm/dd[/[cc]yy] ]HH:MM. Hours must be specified using a 24-hour\n"
                     "     clock. If end_time is not specified, reservations which end\n"
                     "     at any time are considered.");
    dprintfx(m, 1, 102, " -R");
    dprintfx(m, 42, 5, " reservationlist\n");
    dprintfx(m, 52, 9,
             "     Specifies a blank-delimited list of reservation IDs to be\n"
             "     queried. Input for reservation IDs takes the form [host.]rid[.r]\n"
             "     where:\n");
    usage_option_text(42, 19,
                      "     host - Is the name of the schedd machine to which the reservation\n"
                      "            was submitted. The default is the local machine.\n"
                      "     rid  - Is the ID assigned to the reservation when it was created.\n"
                      "            A reservation ID is required.\n"
                      "     r    - Indicates that this is a reservation ID. Optional.");
    cmd_frame_end(0);
}

// The first argument is the option being read and the second the one seen before it, so the
// message names them in the order that led to the conflict. Ends through usage(1).
void msg_incompatible(const char* a, const char* b)
{
    dprintfx(CMD_MSG, 1, 35, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n", cmdName, a,
             b);
    usage(1);
}

// Prints the message and returns; takeTime follows it with usage(1).
void msg_bad_time()
{
    dprintfx(CMD_MSG, 43, 30, "%1$s: 2512-891  The time must be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n",
             cmdName);
}

// Unlike msg_bad_time this ends the run with status 1, so callers need no exit of their own and
// print no synopsis.
void msg_bad_ids()
{
    dprintfx(CMD_MSG, 14, 642, "%1$s: 2512-252 Encountered one or more errors while processing the list of "
                               "reservation IDs.\n",
             cmdName);
    cmd_frame_end(1);
}

void msg_no_status()
{
    dprintfx(CMD_MSG, 52, 29, "%1$s: There is currently no reservation status to report.\n", cmdName);
}

// -b and -e: the time (one or two words joined by a blank) in seconds since the epoch.
void takeTime(QvGetOpt& opts, string& text, int& when)
{
    char** words = opts.list();
    // The list ends at a nullptr entry, and a null list counts as zero words.
    int n = 0;
    while (words != nullptr && words[n] != nullptr)
        n++;
    if (n == 0) {
        opts.freelist(&words);
        msg_bad_time();
        usage(1);
    }
    // More than two words cannot be a date and a time. This case shows the synopsis without the
    // time message.
    if (n > 2) {
        opts.freelist(&words);
        usage(1);
    }
    // The words are copied into t before freelist releases them. The words "03/15" and "14:30"
    // become "03/15 14:30", while a single "14:30" stays as it is.
    std::string t = words[0];
    if (n == 2)
        t += std::string(" ") + words[1];
    opts.freelist(&words);
    size_t a = t.find_first_not_of(" \t");
    // Blanks at both ends are cut off. Text made up of blanks alone gives npos and becomes an
    // empty string, which keeps substr from being called with a start past the end.
    t = a == std::string::npos ? std::string() : t.substr(a, t.find_last_not_of(" \t") - a + 1);
    text = string(t.c_str());
    time_t v = cvt_dateTime_to_utc(t.c_str(), cmdName);
    // A negative result marks a time that could not be converted. The caller's variable is written
    // after this check, so it never receives the error value.
    if (v < 0) {
        msg_bad_time();
        usage(1);
    }
    when = static_cast<int>(v);
}

// Each -R identifier in full form; the query asks for whole reservations, the requested
// occurrences are kept in reservationlist_with_oid.
void resolveReservationList()
{
    // Each slot is replaced by its full form, with the old string freed and the slot cleared first
    // so that it does not point at freed memory in between. The array keeps its length and order,
    // because the same array is passed to the query afterwards.
    for (int i = 0; i < reservationlist_len; i++) {
        string id(reservationlist[i]);
        free(reservationlist[i]);
        reservationlist[i] = nullptr;
        int rc;
        if (parseReservationIdType(id.data()) == QV_RID_OCCURRENCE) {
            int oid = -1;
            rc = formFullRid(id, oid);
            if (rc >= 0) {
                // The requested occurrence is remembered here, while the query gets the identifier
                // without it. If formFullRid leaves "m1.12.r" in id and 3 in oid, the list
                // receives "m1.12.r.3" and the query asks for "m1.12.r".
                reservationlist_with_oid.push_back(std::string(id.data()) + "." + std::to_string(oid));
                id = cut_occurrence_id(id);
            }
        } else {
            rc = formFullRid(id);
            if (rc >= 0)
                reservationlist_with_oid.push_back(id.data());
        }
        // One identifier that cannot be completed ends the whole run, so a partly resolved list is
        // never queried.
        if (rc < 0) {
            dprintfx(CMD_MSG, 43, 25,
                     "%1$s: 2512-870 Encountered one or more errors while processing the list of reservation IDs.\n",
                     cmdName);
            cmd_frame_end(1);
        }
        reservationlist[i] = strdup(id.data());
        if (reservationlist[i] == nullptr)
            OutOfMemory();
    }
    // unique removes equal neighbours, which is why the sort has to come first. The order is that
    // of strings, so "m1.12.r.10" comes before "m1.12.r.2", and rows for several occurrences of
    // one reservation follow that order. The array for the query is not reduced: two occurrences
    // of one reservation leave its identifier there twice.
    std::sort(reservationlist_with_oid.begin(), reservationlist_with_oid.end());
    reservationlist_with_oid.erase(std::unique(reservationlist_with_oid.begin(), reservationlist_with_oid.end()),
                                   reservationlist_with_oid.end());
}

// Common end of a run once the query exists. The objects are released before the query that holds
// them, so nothing from the result may be used after this call, and the listings must have
// finished printing.
void end_query(int status)
{
    if (queryObj != nullptr) {
        qv_free_objs(queryObj);
        qv_deallocate(queryObj);
        queryObj = nullptr;
    }
    FreeStrings(userlist);
    FreeStrings(grouplist);
    FreeStrings(hostlist);
    FreeStrings(basepartitionlist);
    FreeStrings(reservationlist);
    cmd_frame_end(status);
}

}  // namespace

// The identifier is brought to full form and stripped of its occurrence, and so is each entry, so
// that the comparison is between whole reservations. With the entries "m1.12.r.3" and "m1.12.r.5",
// repeated calls for "m1.12.r" give the first, then the second, then false. On false, selecting
// keeps its old value.
bool take_selecting_id(const char* id, std::string& selecting)
{
    string full(id);
    int oid = -1;
    if (parseReservationIdType(full.data()) == QV_RID_OCCURRENCE)
        formFullRid(full, oid);
    else
        formFullRid(full);
    string whole = cut_occurrence_id(full);
    for (auto it = reservationlist_with_oid.begin(); it != reservationlist_with_oid.end(); ++it) {
        if (cut_occurrence_id(string(it->c_str())) == whole) {
            // The entry is copied before erase destroys it, and the function returns at once
            // because erase invalidates the iterator.
            selecting = *it;
            reservationlist_with_oid.erase(it);
            return true;
        }
    }
    return false;
}

int main(int argc, char** argv)
{
    // -?, -H and -v do not appear in the option string below; the frame receives argv and both
    // usage functions before that parsing starts.
    cmd_frame_start(argc, argv, cmdName, usage, extended_usage, CMD_NEEDS_CONFIG);

    bool sawHosts = false, sawPartitions = false;
    // A letter followed by ^ takes a list of words, which the cases below read through opts; l, r,
    // s and W stand alone.
    QvGetOpt opts(argc, argv, "lrsu^g^h^b^e^R^B^W", ' ');
    opts.check_valid_optlist();
    char c = 0;
    while (opts.next(&c) != -1) {
        switch (c) {
        case 'l':
            // Each of -l and -r tests the other's bit, so the conflict is found in either order
            // and query_mode leaves the loop as 0, 2 or 4. Repeating the same option is harmless,
            // since the bit is simply set again.
            if (query_mode & 4)
                msg_incompatible("-l", "-r");
            query_mode |= 2;
            break;
        case 'r':
            if (query_mode & 2)
                msg_incompatible("-r", "-l");
            query_mode |= 4;
            break;
        case 's':
            s_option = 1;
            break;
        case 'W':
            W_option = 1;
            break;
        case 'u':
            // An option without any words is a syntax error and shows the synopsis. Words that
            // cannot be turned into a list end the run with the message alone.
            if (opts.listsize() == 0) {
                dprintfx(CMD_MSG, 14, 329,
                         "%1$s: 2512-251 No userlist was specified. A userlist is required with the -u option.\n",
                         cmdName);
                usage(1);
            }
            // A repeated option replaces the earlier list instead of adding to it, so the old
            // strings are freed first. The -g and -R cases work the same way.
            FreeStrings(userlist);
            userlist = GetOptionStrings(opts, &userlist_len);
            if (userlist == nullptr || userlist_len == 0) {
                dprintfx(CMD_MSG, 14, 334,
                         "%1$s: 2512-263 Encountered one or more errors while processing the list of user names.\n",
                         cmdName);
                cmd_frame_end(1);
            }
            break;
        case 'g':
            if (opts.listsize() == 0) {
                dprintfx(CMD_MSG, 43, 3, "%1$s: 2512-848 No %2$s was specified. %3$s is required with the %4$s option.\n",
                         cmdName, "grouplist", "grouplist", "-g");
                usage(1);
            }
            FreeStrings(grouplist);
            grouplist = GetOptionStrings(opts, &grouplist_len);
            if (grouplist == nullptr || grouplist_len == 0) {
                dprintfx(CMD_MSG, 43, 4,
                         "%1$s: 2512-849 Encountered one or more errors while processing the list of group names.\n",
                         cmdName);
                cmd_frame_end(1);
            }
            break;
        case 'h':
            // -h and -B exclude each other in either order. The two flags record that the option
            // was seen, so the test does not depend on what the list functions store for "all".
            if (sawPartitions)
                flagIncompatibility('B', "-h");
            reservation_host_list(opts, &hostlist, &hostlist_len, usage, false);
            sawHosts = true;
            break;
        case 'B':
            if (sawHosts)
                flagIncompatibility('B', "-h");
            reservation_partition_list(opts, &basepartitionlist, &basepartitionlist_len, usage);
            sawPartitions = true;
            break;
        case 'R':
            R_option = 1;
            if (opts.listsize() == 0) {
                dprintfx(CMD_MSG, 43, 3,
                         "%1$s: 2512-848 No %2$s was specified. A %3$s is required with the %4$s option.\n", cmdName,
                         "reservationlist", "reservationlist", "-R");
                usage(1);
            }
            FreeStrings(reservationlist);
            reservationlist = GetOptionStrings(opts, &reservationlist_len);
            if (reservationlist == nullptr || reservationlist_len == 0)
                msg_bad_ids();
            break;
        case 'b':
            b_option = 1;
            begin_time_int = 0;
            takeTime(opts, begin_time_str, begin_time_int);
            break;
        case 'e':
            e_option = 1;
            end_time_int = 0;
            takeTime(opts, end_time_str, end_time_int);
            break;
        default:
            usage(1);
        }
    }

    // These checks wait until all options are read, because options may come in any order.
    if (R_option) {
        // With -R, -b needs -e as well, while -e may stand alone.
        if (b_option && !e_option) {
            dprintfx(CMD_MSG, 49, 4,
                     "%1$s: 2512-891  The time must be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n",
                     cmdName);
            usage(1);
        }
        // The interval has to have a length: equal begin and end times are refused too.
        if (b_option && e_option && end_time_int <= begin_time_int) {
            dprintfx(CMD_MSG, 49, 4,
                     "%1$s: 2512-891  The time must be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n",
                     cmdName);
            usage(1);
        }
        // A time range selects among the occurrences of a reservation, so an identifier that
        // already names one occurrence is refused. The test runs on the identifiers as typed,
        // before resolveReservationList takes the occurrence numbers off.
        if (b_option || e_option)
            for (int i = 0; i < reservationlist_len; i++)
                if (parseReservationIdType(reservationlist[i]) == QV_RID_OCCURRENCE)
                    msg_bad_ids();
        if (userlist != nullptr || grouplist != nullptr || hostlist != nullptr || basepartitionlist != nullptr)
            flagIncompatibility('R', "-u, -g, -h, -B, -b, -e");
    }
    set_reservation_listing_mode(query_mode == 2   ? RESERVATION_LISTING_LONG
                                 : query_mode == 4 ? RESERVATION_LISTING_RAW
                                                   : RESERVATION_LISTING_TABLE);

    // 1-2. The query and its request.
    queryObj = qv_query(RESERVATIONS);
    if (queryObj == nullptr)
        InternalErrors();
    if (basepartitionlist != nullptr) {
        qv_set_request(queryObj, 0x4000, basepartitionlist, 0);
    } else if (R_option) {
        // Has to run before the request is set, as it replaces the entries of reservationlist by
        // the full identifiers to be queried.
        resolveReservationList();
        qv_set_request(queryObj, 2048, reservationlist, 0);
    } else if (userlist != nullptr || grouplist != nullptr || hostlist != nullptr) {
        // These lists can be combined: each one given is set as a further request on the same
        // query object.
        if (userlist != nullptr)
            qv_set_request(queryObj, 8, userlist, 0);
        if (grouplist != nullptr)
            qv_set_request(queryObj, 16, grouplist, 0);
        if (hostlist != nullptr)
            qv_set_request(queryObj, 64, hostlist, 0);
    } else {
        // Without any selecting list the request carries no filter.
        qv_set_request(queryObj, 1, nullptr, 0);
    }

    // 4-6.
    int count = 0, error = 0;
    QV_element* first = qv_get_objs(queryObj, QV_CM, nullptr, &count, &error);
    // A failure is tested before the empty result; otherwise a failed receive could be reported as
    // having no reservations and end with status 0.
    if (error < 0) {
        string name, address;
        int port = 0;
        if (ApiProcess::theApiProcess != nullptr)
            ApiProcess::theApiProcess->cmContact(name, address, port);
        dprintfx(CMD_MSG, 15, 112,
                 "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n", cmdName,
                 "Quorv_negotiator", name.data());
        end_query(1);
    }
    // An empty result is a normal answer, hence status 0.
    if (first == nullptr || count == 0) {
        msg_no_status();
        end_query(0);
    }

    // 7.
    res_rec_size = 0;
    // -R with -e goes to DisplayLongList whichever listing option was given: a query_mode of 0 or
    // 4 becomes 2 here.
    if (R_option && e_option)
        query_mode = 2;
    if (query_mode == 2 || query_mode == 4) {
        DisplayLongList(first);
        if (display_record_number == 0)
            msg_no_status();
    } else {
        // Comes before any collecting, because it sets the default column widths that -W then
        // enlarges row by row. Called later, it would undo them.
        init_default_disp_recs_qvqres();
        // Collecting comes ahead of the heading in two cases: -W needs the final widths before the
        // first line is printed, and -R needs to know whether any row is left. In the other cases
        // rows are collected when they are printed.
        if (W_option || R_option)
            DisplayStandardList(8, first);
        // With -R and no rows, the message takes the place of the table. Without -R, rows that -b
        // or -e filter out still leave the heading and separator on the screen.
        if (R_option && res_rec_size == 0) {
            msg_no_status();
        } else {
            DisplayStandardList(1, nullptr);
            DisplayStandardList(2, nullptr);
            DisplayStandardList(4, first);
        }
    }
    // 8. The query's error value is never positive here: it fills no error object.
    end_query(0);
}
