// qvrmres: removes reservations through the central manager: by identifier (or "all"), by
// owner, owning group or machine; with a begin and an end time it cancels the occurrences of
// recurring reservations in that window.
//
//   qvrmres { -? | -H | -v | [ -q ] [ -b begin_time ] [ -e end_time ] { [ -u userlist ]
//             [ -g grouplist ] [ -h all | -h hostlist ] [ -B all | -B base_partition_list ] |
//             -R { all | reservationlist } } }
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmd_frame.h"
#include "cmd_lists.h"
#include "qvapi/api.h"
#include "qvapi/getopt.h"
#include "qvapi/reservation.h"
#include "qvapi/reservation_api.h"
#include "qvapi/reservation_change_api.h"
#include "reservation.h"
#include "usage_text.h"

namespace {

// Turns the command line into one removal request and sends it with a single call to
// qv_remove_reservation_xtnd. main reads the options in a loop, and each list option fills its own
// char** array while a saw flag notes that the option was given. After the loop come the checks
// that need several options at once, then the arrays and the two time texts are hung on the
// request record. The arrays stay owned by main, which releases them after the call. Errors in the
// input go through usage(1), which has to end the process, because the code behind those calls
// relies on valid input.
char cmdName[] = "qvrmres";

// Prints the synopsis piece by piece from left to right, so the order of the calls is the order of
// the words on the screen. Pieces bring their own leading blank. The status goes to usage_finish:
// extended_usage passes 2 and needs control back to print its option texts, while the error paths
// pass 1 and must not get control back.
void usage(int status)
{
    const qv_mask_t m = CMD_MSG;
    usage_help_options(cmdName, true);
    usage_optional({1, 70, " -q"});
    usage_optional({1, 86, " -b"}, {1, 104, " begin_time"});
    usage_optional({1, 88, " -e"}, {1, 106, " end_time "});
    dprintfx(m, 1, 49, " {");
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
    dprintfx(m, 1, 52, " |");
    dprintfx(m, 1, 102, " -R");
    dprintfx(m, 1, 49, " {");
    dprintfx(m, 1, 117, " all");
    dprintfx(m, 1, 52, " |");
    dprintfx(m, 42, 5, " reservationlist");
    dprintfx(m, 1, 48, " ]");
    dprintfx(m, 1, 50, " }");
    dprintfx(m, 1, 50, " }");
    usage_finish(status);
}

// Builds the long help on top of the synopsis, so a new option needs an entry in both functions.
// It ends the command itself with status 0, as asking for help is not an error.
void extended_usage()
{
    const qv_mask_t m = CMD_MSG;
    usage(2);
    usage_options_head();
    usage_option_text(1, 71, " -q  Specifies quiet mode: print no messages other than error messages.");
    usage_help_entry({1, 86, " -b"}, {1, 104, " begin_time\n"}, 48, 8,
                     "     Specifies a begin time using the format [mm/dd[/[cc]yy] ]HH:MM.\n"
                     "     For a recurring reservation, occurrences that are active at or after the specified "
                     "begin time will be canceled.");
    usage_help_entry({1, 88, " -e"}, {1, 106, " end_time \n"}, 48, 9,
                     "     Specifies an end time using the format [mm/dd[/[cc]yy] ]HH:MM.\n"
                     "     For a recurring reservation, occurrences that are active at or before the specified "
                     "end time will be canceled.");
    usage_help_entry({1, 99, " -u"}, {1, 111, " userlist\n"}, 48, 2,
                     "     Specifies a blank-delimited list of user IDs.\n"
                     "     Reservations owned by each of these users will be canceled.");
    usage_help_entry({1, 90, " -g"}, {1, 112, " grouplist\n"}, 48, 3,
                     "     Specifies a blank-delimited list of Quorvane groups.\n"
                     "     Reservations owned by each of these groups will be canceled.");
    dprintfx(m, 1, 91, " -h");
    dprintfx(m, 1, 117, " all");
    // The comma is printed directly after " all", so the heading reads " -h all, -h hostlist"
    // before the paragraph that covers both forms. The -B heading below is put together the same
    // way.
    dprintfx(D_ALWAYS | D_NOHEADER, "%s", ",");
    usage_help_entry({1, 91, " -h"}, {1, 110, " hostlist\n"}, 48, 4,
                     "     Specifies a blank-delimited list of machines or all machines.\n"
                     "     Reservations to be canceled use one or more of these machines.");
    dprintfx(m, 42, 13, " -B");
    dprintfx(m, 1, 117, " all");
    dprintfx(D_ALWAYS | D_NOHEADER, "%s", ",");
    usage_help_entry({42, 13, " -B"}, {42, 14, " base_partition_list\n"}, 48, 6,
                     "     Specifies a blank-delimited list of Meshvale BPs or all BPs.\n"
                     "     Reservations to be canceled use one or more of these Meshvale BPs.");
    dprintfx(m, 1, 102, " -R");
    dprintfx(m, 42, 5, " reservationlist");
    dprintfx(m, 1, 52, " |");
    dprintfx(m, 1, 117, " all\n");
    dprintfx(m, 48, 7,
             "     Specifies a blank-delimited list of reservation IDs\n"
             "     to be canceled. A Quorvane administrator can specify the\n"
             "     reserved word \"all\" to cancel all reservations in the system.\n"
             "     Non-administrators can specify the reserved word \"all\" to\n"
             "     cancel all of the reservations that they own. Input for the\n"
             "     reservation IDs must be in the form [host.]rid[.r] where:\n");
    usage_option_text(42, 19,
                      "     host - Is the name of the schedd machine to which the reservation\n"
                      "            was submitted. The default is the local machine.\n"
                      "     rid  - Is the ID assigned to the reservation when it was created.\n"
                      "            A reservation ID is required.\n"
                      "     r    - Indicates that this is a reservation ID. Optional.\n"
                      "     oid - Is the occurrence ID of a recurring reservation. Optional.");
    cmd_frame_end(0);
}

// Shared by takeTime, for a text that cannot be read, and by main, for a window whose ends do not
// fit together. Callers go on as if the time were good, so it must not return.
void badTime()
{
    dprintfx(CMD_MSG, 49, 4, "%1$s: 2512-891  The time must be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n",
             cmdName);
    usage(1);
}

// -b and -e: one or two words joined by a blank, stripped; a time with a ':' that
// cvt_dateTime_to_utc reads.
time_t takeTime(QvGetOpt& opts, std::string& text)
{
    // Counts up to the null pointer that closes the array; a null array counts as no words. One
    // word is a time alone, two are a date and a time, and anything else is refused.
    char** words = opts.list();
    int n = 0;
    while (words != nullptr && words[n] != nullptr)
        n++;
    if (n == 0 || n > 2) {
        // The list is released before badTime because that call does not come back. The next
        // statement reads words[0], which would be wrong with no words.
        opts.freelist(&words);
        badTime();
    }
    std::string t = words[0];
    // The shell delivers a date and a time as two words, so "06/01" and "10:00" become "06/01
    // 10:00" again, the single text the converter is given.
    if (n == 2)
        t += std::string(" ") + words[1];
    opts.freelist(&words);
    size_t a = t.find_first_not_of(" \t");
    // A text of blanks only becomes empty here, and the missing ':' then has it refused below.
    // Without the npos case, substr would be given a start beyond the end and throw.
    t = a == std::string::npos ? std::string() : t.substr(a, t.find_last_not_of(" \t") - a + 1);
    time_t v = cvt_dateTime_to_utc(t.c_str(), cmdName);
    // The colon is tested apart from the conversion, so a date alone such as "06/01" is refused
    // whatever the converter makes of it.
    if (v < 0 || t.find(':') == std::string::npos)
        badTime();
    // The caller gets both forms: the stripped text goes into the request, while the returned
    // number serves only to compare begin with end.
    text = t;
    return v;
}

// The word in what fills two places of the message: with "userlist" and "-u" it reads "No userlist
// was specified. userlist is required with the -u option." Ends through usage(1), so callers may
// go on to read the list.
void noList(const char* what, const char* option)
{
    dprintfx(CMD_MSG, 43, 3, "%1$s: 2512-848 No %2$s was specified. %3$s is required with the %4$s option.\n", cmdName,
             what, what, option);
    usage(1);
}

// Gives the request a null pointer for a time that was not specified, rather than an empty string.
// Otherwise the result is a malloc'd copy that main frees after the call.
char* copyOf(const std::string& s)
{
    if (s.empty())
        return nullptr;
    char* c = strdup(s.c_str());
    if (c == nullptr)
        OutOfMemory();
    return c;
}

// Only prints the message, with the return code turned into text by reservation_rc. Unlike badTime
// and noList it returns, so main still reaches its cleanup.
void failed(int rc)
{
    dprintfx(CMD_MSG, 45, 22, "%1$s: 2512-867 Unable to complete the request. %2$s returns %3$s.\n", cmdName,
             "qv_remove_reservation()", reservation_rc(rc));
}

}  // namespace

int main(int argc, char** argv)
{
    cmd_frame_start(argc, argv, cmdName, usage, extended_usage, CMD_NEEDS_CONFIG);

    bool quiet = false, sawU = false, sawG = false, sawH = false, sawR = false, sawB = false, sawBegin = false,
         sawEnd = false;
    std::string beginText, endText;
    // The -1 is never compared: the window check reads the two times only when both sawBegin and
    // sawEnd are set.
    time_t beginTime = -1, endTime = -1;
    char** users = nullptr;
    char** groups = nullptr;
    char** hosts = nullptr;
    char** partitions = nullptr;
    char** ids = nullptr;
    // One counter serves all the list options. It holds the size of the list read last, so it may
    // be used only within the case that filled it.
    int n = 0;

    // The seven options that take words carry a ^ in this string, while q stands alone. A new
    // option needs its letter here and a case in the switch, or it falls to the default and ends
    // in the usage text.
    QvGetOpt opts(argc, argv, "qb^e^u^g^h^B^R^", ' ');
    opts.check_valid_optlist();
    char c = 0;
    while (opts.next(&c) != -1) {
        switch (c) {
        case 'q':
            quiet = true;
            break;
        case 'b':
            beginTime = takeTime(opts, beginText);
            sawBegin = true;
            break;
        case 'e':
            endTime = takeTime(opts, endText);
            sawEnd = true;
            break;
        case 'u':
            if (opts.listsize() == 0)
                noList("userlist", "-u");
            // A repeated -u replaces the earlier list instead of adding to it, so the old array is
            // released first. On the first -u the pointer is still null.
            FreeStrings(users);
            users = GetOptionStrings(opts, &n);
            if (users == nullptr || n == 0) {
                dprintfx(CMD_MSG, 14, 334,
                         "%1$s: 2512-263 Encountered one or more errors while processing the list of user names.\n",
                         cmdName);
                usage(1);
            }
            sawU = true;
            break;
        case 'g':
            if (opts.listsize() == 0)
                noList("grouplist", "-g");
            // Same rule as for -u: the last -g wins.
            FreeStrings(groups);
            groups = GetOptionStrings(opts, &n);
            if (groups == nullptr || n == 0) {
                dprintfx(CMD_MSG, 43, 4,
                         "%1$s: 2512-849 Encountered one or more errors while processing the list of group names.\n",
                         cmdName);
                usage(1);
            }
            sawG = true;
            break;
        case 'h':
            // -h and -B exclude each other. Each case tests the flag of the other, so the clash is
            // found in whichever order the two are given.
            if (sawB)
                flagIncompatibility('B', "-h");
            reservation_host_list(opts, &hosts, &n, usage, true);
            sawH = true;
            break;
        case 'B':
            if (sawH)
                flagIncompatibility('B', "-h");
            reservation_partition_list(opts, &partitions, &n, usage);
            sawB = true;
            break;
        case 'R': {
            // A second -R is refused, unlike a second -u or -g, so ids is filled at most once and
            // nothing has to be released here.
            if (sawR)
                usage(1);
            sawR = true;
            if (opts.listsize() == 0)
                noList("reservationlist", "-R");
            ids = GetOptionStrings(opts, &n);
            if (ids == nullptr || n == 0)
                noList("reservationlist", "-R");
            // The word "all" must stand alone: "-R all" skips the check of the IDs and is passed
            // on as it is, while "-R all r1" ends in the usage text.
            if (strcmp(ids[0], "all") == 0) {
                if (n > 1)
                    usage(1);
                break;
            }
            for (int i = 0; i < n; i++) {
                int type = parseReservationIdType(ids[i]);
                // An ID that already names one occurrence does not go with a window that selects
                // occurrences, so it is refused once -b or -e has been read. One bad ID rejects
                // the whole command before any request is made.
                if (type == QV_RID_INVALID || (type == QV_RID_OCCURRENCE && (sawBegin || sawEnd))) {
                    reservation_msg_bad_bound_id();
                    usage(1);
                }
            }
            break;
        }
        default:
            usage(1);
        }
    }

    // A begin time needs an end time that is strictly later; equal times are refused. The test of
    // sawEnd comes first, so an unset endTime is not looked at. An end time without a begin time
    // passes.
    if (sawBegin && (!sawEnd || endTime <= beginTime))
        badTime();
    // At least one selecting option or time is required. -q does not count, so "qvrmres -q" alone
    // gets the usage text instead of an unrestricted request.
    if (!sawU && !sawH && !sawG && !sawR && !sawB && !sawBegin && !sawEnd)
        usage(1);

    QV_remove_reservation_param record;
    QV_remove_reservation_param* rec = &record;
    int init = qv_init_remove_reservation_param(340, &rec);
    if (init != 0)
        failed(init);
    // The record borrows these arrays rather than copying them, so they must live until the call
    // below has returned. Options that were not given leave null pointers.
    rec->ID = ids;
    rec->user_list = users;
    rec->group_list = groups;
    rec->host_list = hosts;
    rec->bg_bp_list = partitions;
    rec->begin = copyOf(beginText);
    rec->end = copyOf(endText);

    QvError* error = nullptr;
    int rc = qv_remove_reservation_xtnd(340, &error, &rec);
    if (rc == 0) {
        if (!quiet)
            dprintfx(CMD_MSG, 48, 1, "%1$s: The request to remove reservations has been sent to the central manager.\n",
                     cmdName);
        // -q silences the confirmation and changes the argument here from 1 to 0. The failure
        // branch passes 1 regardless of -q, in keeping with the promise that error messages are
        // still printed.
        qv_error(&error, quiet ? 0 : 1);
    } else {
        qv_error(&error, 1);
        // Code -5 has its own timeout message; other nonzero codes are reported by their text
        // through failed.
        if (rc == -5)
            reservation_msg_timeout("qv_remove_reservation()");
        else
            failed(rc);
    }
    // Both texts came from copyOf, hence free; a time that was not given is null, which free
    // accepts.
    free(rec->begin);
    free(rec->end);
    FreeStrings(ids);
    FreeStrings(users);
    FreeStrings(groups);
    FreeStrings(hosts);
    FreeStrings(partitions);
    cmd_frame_end(rc < 0 ? 1 : 0);
}
