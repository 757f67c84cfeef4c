// qvmkres: makes an advance reservation through the local schedd and the central manager and
// prints its identifier.
//
//   qvmkres { -? | -H | -v | [ -q ] -t start_time -d duration { -n number_of_nodes | -h free |
//             -h hostlist | -j jobstep | -f job_command_file | -c number_of_mv_cnodes |
//             -F host_file } [ -U userlist ] [ -G grouplist ] [ -s { yes | no } ]
//             [ -i { yes | no } ] [ -g group ] [ -m binding_method ] [ -e expiration ] }
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmd_frame.h"
#include "cmd_lists.h"
#include "qvapi/api.h"
#include "qvapi/getopt.h"
#include "qvapi/records.h"
#include "qvapi/reservation_api.h"
#include "reservation.h"
#include "usage_text.h"

namespace {

// Builds one reservation request from the command line, sends it and reports the outcome. main
// first collects the options into local variables, then makes the checks that depend on several
// options, and only then fills the request record, which mostly borrows pointers to those locals.
// They must therefore stay alive and unchanged until qv_make_reservation has returned, and the
// cleanup at the end releases each of them once. The helper functions cover number parsing, word
// lists, copies and the messages for missing values; most wrong input ends in usage(1) or
// cmd_frame_end(1).
char cmdName[] = "qvmkres";

// The synopsis is printed in pieces, so the calls must stay in reading order. The inner braces
// around the node-selection options are both printed here, but the last " }" closes one that
// usage_help_options has to open.
void usage(int status)
{
    const qv_mask_t m = CMD_MSG;
    usage_help_options(cmdName, true);
    usage_optional({1, 70, " -q"});
    dprintfx(m, 1, 98, " -t");
    dprintfx(m, 42, 2, " start_time");
    dprintfx(m, 1, 87, " -d");
    dprintfx(m, 42, 3, " duration");
    dprintfx(m, 1, 49, " {");
    dprintfx(m, 1, 95, " -n");
    dprintfx(m, 42, 4, " number_of_nodes");
    dprintfx(m, 1, 52, " |");
    dprintfx(m, 1, 91, " -h");
    dprintfx(m, 42, 17, " free");
    dprintfx(m, 1, 52, " |");
    // The letter -h is printed twice because the synopsis shows the word free and a host list as
    // separate alternatives, although main handles both in one case.
    dprintfx(m, 1, 91, " -h");
    dprintfx(m, 1, 110, " hostlist");
    dprintfx(m, 1, 52, " |");
    dprintfx(m, 1, 93, " -j");
    dprintfx(m, 1, 114, " jobstep");
    dprintfx(m, 1, 52, " |");
    dprintfx(m, 1, 89, " -f");
    dprintfx(m, 1, 115, " job_command_file");
    dprintfx(m, 1, 52, " |");
    dprintfx(m, 42, 15, " -c");
    dprintfx(m, 42, 16, " number_of_mv_cnodes");
    dprintfx(m, 1, 52, " |");
    dprintfx(m, 1, 100, " -F");
    dprintfx(m, 1, 116, " host_file");
    dprintfx(m, 1, 50, " }");
    usage_optional({1, 103, " -U"}, {1, 111, " userlist"});
    usage_optional({1, 101, " -G"}, {1, 112, " grouplist"});
    dprintfx(m, 1, 47, " [");
    dprintfx(m, 1, 56, " -s");
    usage_yes_no_words(false);
    dprintfx(m, 1, 48, " ]");
    dprintfx(m, 1, 47, " [");
    dprintfx(m, 1, 92, " -i");
    usage_yes_no_words(false);
    dprintfx(m, 1, 48, " ]");
    usage_optional({1, 90, " -g"}, {1, 113, " group"});
    usage_optional({1, 94, " -m"}, {1, 105, " binding_method"});
    usage_optional({1, 88, " -e"}, {1, 107, " expiration"});
    dprintfx(m, 1, 50, " }");
    usage_finish(status);
}

void extended_usage()
{
    const qv_mask_t m = CMD_MSG;
    // With -1 the synopsis call has to come back, as the whole option text still follows;
    // cmd_frame_end(0) then ends the command as a success.
    usage(-1);
    usage_options_head();
    usage_option_text(1, 71, " -q  Specifies quiet mode: print no messages other than error messages.");
    usage_help_entry({1, 98, " -t"}, {42, 2, " start_time\n"}, 44, 17,
                     "     For a one-time reservation, specifies the start time\n"
                     "     of the reservation using the format: [mm/dd[/[cc]yy] ] HH:MM.\n"
                     "     Hours must be specified using a 24-hour clock.\n\n"
                     "     For a recurring reservation, specifies the\n"
                     "     frequency at which the reservation will occur using the\n"
                     "     crontab format of 'minute hour day_of_month month day_of_week'.\n"
                     "     This string can be optionally followed by a start time (as described previously\n"
                     "     for  a one-time reservation) to indicate a start time for the first occurrence.");
    usage_help_entry({1, 87, " -d"}, {42, 3, " duration\n"}, 44, 3, "     Specifies the duration of the reservation in minutes.");
    usage_help_entry({1, 95, " -n"}, {42, 4, " number_of_nodes\n"}, 44, 4,
                     "     Specifies the number of nodes to reserve. For reserving a\n"
                     "     number of Meshvale c-nodes, see the -c option.");
    dprintfx(m, 1, 91, " -h");
    dprintfx(m, 42, 17, " free");
    dprintfx(m, 1, 52, " |");
    usage_help_entry({1, 91, " -h"}, {1, 110, " hostlist\n"}, 44, 5,
                     "     Specifies a blank-delimited list of machines to reserve.\n"
                     "     To reserve every node in the Quorvane cluster,\n"
                     "     the -h hostlist option will need to be used and if\n"
                     "     any one of the nodes can not be reserved, the request will fail.\n"
                     "     Specifying the reserved word free will reserve all machines\n"
                     "     available for this reservation which currently have an active\n"
                     "     Quorv_startd daemon. The reservation request will succeed\n"
                     "     if at least one node can be included in the reservation.");
    dprintfx(m, 1, 93, " -j");
    dprintfx(m, 1, 114, " jobstep\n");
    dprintfx(m, 44, 6,
             "     Specifies the job step whose requirements will be used to\n"
             "     determine what resources to reserve. The job step must be in an\n"
             "     idle-like state and takes the form [host.]jobid.stepid where:\n");
    dprintfx(m, 42, 7,
             "     host   - The name of the schedd machine to which the job was\n"
             "              submitted. The default is the local machine.\n"
             "     jobid  - The job ID assigned to the job when it was submitted. The\n"
             "              jobid is required.\n"
             "     stepid - The step ID assigned to the job step when it was submitted.\n");
    dprintfx(m, 42, 8, "              The stepid is required.\n");
    usage_option_text(42, 18,
                      "     If the job step is of type mesh_vale, then only Meshvale c-nodes\n"
                      "     will be reserved to satisfy the Meshvale resource requirements\n"
                      "     of the job step.");
    usage_help_entry({1, 89, " -f"}, {1, 115, " job_command_file\n"}, 44, 7,
                     "     Specifies the full path to a job_command_file that will be\n"
                     "     submitted and the first job step used to determine what nodes to\n"
                     "     reserve. All job steps will be bound to the reservation, or if the\n"
                     "     reservation request fails, be placed in the NotQueued state.\n"
                     "     The jobid of the newly created job will be displayed.");
    usage_help_entry({42, 15, " -c"}, {42, 16, " num_mv_cnodes\n"}, 44, 14,
                     "     Specifies the number of compute nodes to reserve in the\n"
                     "     Meshvale system.  No guarantees are made as to the shape\n"
                     "     of the allocated resource for a given size. The only guarantee\n"
                     "     is that the size of the allocated shape will be no smaller\n"
                     "     than the requested size and as close to the requested size\n"
                     "     as possible.");
    usage_help_entry({1, 100, " -F"}, {1, 116, " host_file\n"}, 44, 15,
                     "     Specifies the name of a file containing a list of machines to reserve.\n"
                     "     If the full path is not specified, then the current working directory\n"
                     "     is assumed.  The format of the file is to have one host name per line.\n"
                     "     It can also contain blank lines and comment lines.\n"
                     "     Comment lines start with a '#'.\n"
                     "     If any one of the nodes cannot be reserved, the request will fail.");
    usage_help_entry({1, 103, " -U"}, {1, 111, " userlist\n"}, 44, 8,
                     "     Specifies a blank-delimited list of users who can use the\n"
                     "     reservation.");
    usage_help_entry({1, 101, " -G"}, {1, 112, " grouplist\n"}, 44, 9,
                     "     Specifies a blank-delimited list of Quorvane groups\n"
                     "     whose users can use the reservation.");
    dprintfx(m, 1, 56, " -s");
    usage_yes_no_words(true);
    usage_option_text(44, 10,
                      "     Specifies SHARED mode if yes.\n"
                      "     The default is not to share the reservation.");
    dprintfx(m, 1, 92, " -i");
    usage_yes_no_words(true);
    usage_option_text(44, 11,
                      "     Specifies REMOVE_ON_IDLE mode if yes.\n"
                      "     The default is not to remove the reservation automatically.\n"
                      "     When the REMOVE_ON_IDLE option is used with a recurring\n"
                      "     reservation, only the active occurrence will be removed.");
    usage_help_entry({1, 90, " -g"}, {1, 113, " group\n"}, 44, 12, "     Specifies the Quorvane group that will own the reservation.");
    usage_help_entry({1, 94, " -m"}, {1, 105, " binding_method\n"}, 44, 18,
                     "     Specifies the method that  will be used when job steps are bound to a\n"
                     "     reservation. Possible options are:\n"
                     "     firm: Use firm-binding by default, but allow soft-binding\n"
                     "     soft: Use soft-binding by default, but allow firm-binding");
    usage_help_entry({1, 88, " -e"}, {1, 107, " expiration\n"}, 44, 19,
                     "     Specifies the expiration date for a recurring reservation using the format\n"
                     "     [mm/dd[/[cc]yy]HH:MM. Hours must be specified using a 24-hour clock.");
    dprintfx(m, 44, 13,
             "Note that it is possible for a time out to occur while this command is waiting for a response from "
             "the Quorvane central manager. Even if a time out occurs or the command process is killed, the "
             "command may still succeed. To determine if the request has been granted, issue the qvqres command.\n");
    cmd_frame_end(0);
}

// Node-selection methods, in the order the command numbers them.
enum Method { NONE = 0, BY_STEP, BY_COUNT, BY_HOSTS, BY_JOB_FILE, BY_CNODES, BY_HOST_FILE };

// The options each method excludes, as the 2512-039 message lists them.
const char* conflictList(char option)
{
    // Called just for the six node-selection letters, so the default branch stands for -F. A new
    // selection option needs its own case here, a place in the other lists and in the test at the
    // top of the option loop.
    switch (option) {
    case 'n': return "-h, -j, -f -c, -F";
    case 'h': return "-n, -j, -f, -c, -F";
    case 'j': return "-n, -h, -f, -c, -F";
    case 'f': return "-n, -h, -j, -c, -F";
    case 'c': return "-n, -h, -j, -f, -F";
    default: return "-n, -j, -f, -c, -h";
    }
}

// A whole decimal number; false when the text is not one.
bool toInt(const char* text, int& out)
{
    // An empty text has to be refused first: strtol would return 0 with end at the terminator,
    // which looks like a valid zero.
    if (text == nullptr || *text == '\0')
        return false;
    // strtol sets errno on overflow but does not clear it on success, so an old value would make a
    // good number fail.
    errno = 0;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    // The whole text must be used up: "12x" stops at the x and fails. Where long is wider than
    // int, 3000000000 parses but is turned down by the range test. Negative numbers pass, so
    // callers check their own minimum, and out is unchanged on failure.
    if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX)
        return false;
    out = static_cast<int>(v);
    return true;
}

// The words of a list option split at blanks (a quoted "a b" names two).
char** takeWords(QvGetOpt& opts, int* count)
{
    // Returns a new list that the caller releases with FreeStrings, or nullptr if the option had
    // no list. The arguments "a b" and c give a, b and c, with count 3.
    char** raw = opts.list();
    if (raw == nullptr)
        return nullptr;
    std::vector<std::string> words;
    // The words are copied into the vector because the option list is freed before they are split.
    for (char** w = raw; *w != nullptr; w++)
        words.push_back(*w);
    opts.freelist(&raw);
    return GetSplitStrings(words, count);
}

// Gives main a string of its own that it can release with free, whatever the source was; running
// out of memory goes to OutOfMemory instead of returning nullptr to the caller.
char* copyOf(const char* s)
{
    char* c = strdup(s);
    if (c == nullptr)
        OutOfMemory();
    return c;
}

// Handed to reservation_report as a callback, so its signature must stay as that function expects;
// rcText is the text for the result code.
void failMessage(const char* rcText)
{
    dprintfx(CMD_MSG, 45, 2,
             "%1$s: 2512-876 The reservation has not been created. qv_make_reservation() returns %2$s.\n", cmdName,
             rcText);
}

// aForm chooses between "A userlist is required" and "grouplist is required" under the same
// message number. Callers read the option's value right after this call without another test, so
// they count on usage(1) ending the command.
void noValue(const char* what, const char* option, bool aForm)
{
    if (aForm)
        dprintfx(CMD_MSG, 43, 3, "%1$s: 2512-848 No %2$s was specified. A %3$s is required with the %4$s option.\n",
                 cmdName, what, what, option);
    else
        dprintfx(CMD_MSG, 43, 3, "%1$s: 2512-848 No %2$s was specified. %3$s is required with the %4$s option.\n",
                 cmdName, what, what, option);
    usage(1);
}

}  // namespace

int main(int argc, char** argv)
{
    cmd_frame_start(argc, argv, cmdName, usage, extended_usage, CMD_NEEDS_CONFIG);
    ApiProcess* process = ApiProcess::theApiProcess;
    // Tested before the options are read, so on such a cluster the request is refused whatever was
    // asked. Both pointers may be null, and the command then simply goes on.
    if (process != nullptr && process->cluster_record != nullptr && process->cluster_record->isScaleAcrossMain()) {
        dprintfx(CMD_MSG, 1, 169,
                 "%1$s: 2512-722 The request is ignored. The main scale-across cluster does not support this "
                 "command.\n",
                 cmdName);
        cmd_frame_end(1);
    }

    bool quiet = false;
    Method method = NONE;
    ReservationStart start;
    bool haveStart = false;
    int duration = 0;
    bool haveDuration = false;
    int count = 0;
    char** hosts = nullptr;
    char* text = nullptr;   // job step, job command file or host file
    char** users = nullptr;
    char** groups = nullptr;
    char* group = nullptr;
    // The -1 means that the option was not given. Later just the value 1 sets a mode bit, so
    // leaving the option out has the same effect as "no".
    int shared = -1, removeOnIdle = -1;
    // Firm binding applies unless -m says otherwise.
    int binding = RESERVATION_FIRM_BINDING;
    std::vector<std::string> expiration;
    bool haveExpiration = false;

    // The values are not split at blanks: a crontab start time is one argument.
    QvGetOpt opts(argc, argv, "qt^d:n:h^j:f:c:U^G^s:i:g:F:e^m:", '\0');
    opts.check_valid_optlist();
    char c = 0;
    while (opts.next(&c) != -1) {
        // A second selection option is refused even if it repeats the first: after "-n 2", both
        // "-h a" and "-n 3" end up here. This is what lets the cases below assign hosts and text
        // without releasing an earlier value.
        if (method != NONE && (c == 'n' || c == 'h' || c == 'j' || c == 'f' || c == 'c' || c == 'F'))
            flagIncompatibility(c, conflictList(c));
        switch (c) {
        case 'q':
            quiet = true;
            break;
        case 't': {
            char** words = opts.list();
            int rc = reservation_start_words(words, 2, start);
            // The words are freed before rc is tested so that both outcomes release them. start is
            // still read after the loop, so it must not refer to them.
            opts.freelist(&words);
            if (rc != 0) {
                reservation_msg_bad_start();
                usage(1);
            }
            haveStart = true;
            break;
        }
        case 'd':
            if (opts.listsize() == 0) {
                reservation_msg_missing_argument("-d");
                usage(1);
            }
            // Text that is no number gets the synopsis, while a number that is too small gets its
            // own message: "0.5" fails here, "0" fails in the next test.
            if (!toInt(opts.value(), duration))
                usage(1);
            if (duration < 1) {
                dprintfx(CMD_MSG, 43, 2, "%1$s: 2512-847 Duration of at least %2$ld minute(s) must be specified.\n",
                         cmdName, 1L);
                cmd_frame_end(1);
            }
            haveDuration = true;
            break;
        // Both options store into count, which is possible because they exclude each other; method
        // remembers which kind of node is meant.
        case 'n':
        case 'c':
            if (opts.listsize() == 0) {
                reservation_msg_missing_argument(c == 'n' ? "-n" : "-c");
                usage(1);
            }
            if (!toInt(opts.value(), count))
                usage(1);
            if (count < 1) {
                dprintfx(CMD_MSG, 43, 7, "%1$s: 2512-852 The minimum number of nodes that may be reserved is %2$ld.\n",
                         cmdName, 1L);
                cmd_frame_end(1);
            }
            method = c == 'n' ? BY_COUNT : BY_CNODES;
            break;
        case 'h': {
            if (opts.listsize() == 0) {
                dprintfx(CMD_MSG, 14, 328,
                         "%1$s: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n",
                         cmdName);
                usage(1);
            }
            int n = 0;
            // The reserved word free gets no special treatment here and travels as an ordinary
            // entry of the list.
            hosts = takeWords(opts, &n);
            if (hosts == nullptr || n == 0) {
                dprintfx(CMD_MSG, 14, 333,
                         "%1$s: 2512-262 Encountered one or more errors while processing the list of host names.\n",
                         cmdName);
                cmd_frame_end(1);
            }
            method = BY_HOSTS;
            break;
        }
        case 'j':
        case 'f':
        case 'F':
            if (opts.listsize() == 0)
                noValue(c == 'j' ? "jobstep" : c == 'f' ? "job_command_file" : "host_file",
                        c == 'j' ? "-j" : c == 'f' ? "-f" : "-F", true);
            // One variable serves three options, as no two of them can be used together. method
            // tells later whether it holds a job step, a job command file or a host file.
            text = copyOf(opts.value());
            method = c == 'j' ? BY_STEP : c == 'f' ? BY_JOB_FILE : BY_HOST_FILE;
            break;
        case 'U':
        case 'G': {
            // Both lists take the same path and differ in their messages and in the variable that
            // receives the result.
            bool u = c == 'U';
            if (opts.listsize() == 0)
                noValue(u ? "userlist" : "grouplist", u ? "-U" : "-G", u);
            int n = 0;
            char** names = takeWords(opts, &n);
            if (names == nullptr || n == 0) {
                if (u)
                    dprintfx(CMD_MSG, 14, 334,
                             "%1$s: 2512-263 Encountered one or more errors while processing the list of user names.\n",
                             cmdName);
                else
                    dprintfx(CMD_MSG, 43, 4,
                             "%1$s: 2512-849 Encountered one or more errors while processing the list of group "
                             "names.\n",
                             cmdName);
                cmd_frame_end(1);
            }
            // The conditional expression names one of the two variables itself, so the next
            // statement can assign through it. Unlike the host list, these options may be
            // repeated; the last list replaces the earlier one, which is released here.
            FreeStrings(u ? users : groups);
            (u ? users : groups) = names;
            break;
        }
        case 's':
        case 'i': {
            if (opts.listsize() == 0) {
                reservation_msg_missing_argument(c == 's' ? "-s" : "-i");
                usage(1);
            }
            // A negative result means that the word was neither form of yes or no.
            int v = reservation_yes_no(opts.value());
            if (v < 0)
                usage(1);
            (c == 's' ? shared : removeOnIdle) = v;
            break;
        }
        case 'g':
            if (opts.listsize() == 0)
                noValue("group", "-g", false);
            // A repeated -g keeps the last name; on the first one group is still nullptr, which
            // free ignores.
            free(group);
            group = copyOf(opts.value());
            break;
        case 'm':
            // Zero marks both a missing value and an unknown word, so one test covers the two. It
            // can't be mistaken for a valid method here.
            binding = opts.listsize() == 0 ? 0 : reservation_binding_method(opts.value());
            if (binding == 0) {
                reservation_msg_bad_binding();
                usage(1);
            }
            break;
        case 'e': {
            char** words = opts.list();
            int n = 0;
            while (words != nullptr && words[n] != nullptr)
                n++;
            // A date and a time given as two arguments make two words, a quoted pair or a time
            // alone makes one. More than two can't be an expiration time.
            if (n == 0 || n > 2) {
                opts.freelist(&words);
                reservation_msg_bad_expiration();
                usage(1);
            }
            // The words are copied before the list they belong to is freed.
            expiration.assign(words, words + n);
            opts.freelist(&words);
            haveExpiration = true;
            break;
        }
        default:
            usage(1);
        }
    }

    // Start and duration have no defaults. Their absence shows only once all options have been
    // read.
    if (!haveStart) {
        reservation_msg_bad_start();
        usage(1);
    }
    if (!haveDuration) {
        dprintfx(CMD_MSG, 43, 2, "%1$s: 2512-847 Duration of at least %2$ld minute(s) must be specified.\n", cmdName,
                 1L);
        usage(1);
    }
    // This has to wait until after the loop, because -e may come before the -t that decides
    // whether the reservation recurs.
    if (haveExpiration && !start.recurring) {
        dprintfx(CMD_MSG, 51, 6, "%1$s: 2512-777 The expiration time cannot be set for a one-time reservation.\n",
                 cmdName);
        usage(1);
    }

    QvError* error = nullptr;
    QV_make_reservation_param record;
    // The calls take the address of a pointer, so rec points to the record on the stack. The
    // record itself is therefore not freed at the end, just some of its members.
    QV_make_reservation_param* rec = &record;
    // This must come before any member is set. The cleanup also frees members that some paths
    // never assign, such as recurrence for a one-time reservation, and so depends on the values
    // this call leaves in them.
    qv_init_reservation_param(340, &error, &rec);

    if (start.recurring) {
        int rc = 0;
        // Both the returned pointer and rc are tested, since either can show a schedule that could
        // not be read.
        rec->recurrence = cvt_string_to_crontab(start.schedule, &rc);
        if (rec->recurrence == nullptr || rc != 0) {
            reservation_msg_bad_start();
            usage(1);
        }
        // An explicit first start must be one of the times the schedule produces. A schedule for
        // 08:00 with a first start at 09:00, for example, does not fit. Without a first start
        // there is nothing to compare.
        if (!start.start.empty() && compareFirstOccurrence(start.start.data(), rec->recurrence) != 0) {
            dprintfx(CMD_MSG, 51, 7,
                     "%1$s: 2512-778 The start time specified for the first occurrence of a reservation does not "
                     "correspond to a time that the reservation is to occur.\n",
                     cmdName);
            usage(1);
        }
        // For a recurring reservation the start time is optional, and nullptr says that the
        // schedule alone decides.
        rec->start_time = start.start.empty() ? nullptr : copyOf(start.start.data());
    } else {
        rec->start_time = copyOf(start.first.data());
    }
    if (haveExpiration) {
        // Joins date and time with a single blank, whether they came as one argument or two.
        std::string e = expiration[0] + (expiration.size() > 1 ? " " + expiration[1] : "");
        rec->expiration = copyOf(e.c_str());
    }

    rec->duration = duration;
    // data is an untyped pointer whose meaning depends on data_type, so each pair must be set
    // together. For the two counts it is the address of the local count, for the others the list
    // or string itself, still owned by main.
    switch (method) {
    case BY_STEP: rec->data_type = RSV_JOBSTEP; rec->data = text; break;
    case BY_COUNT: rec->data_type = RSV_NODE_COUNT; rec->data = &count; break;
    case BY_HOSTS: rec->data_type = RSV_HOSTS; rec->data = hosts; break;
    case BY_JOB_FILE: rec->data_type = RSV_JOB_FILE; rec->data = text; break;
    case BY_CNODES: rec->data_type = RSV_MV_CNODES; rec->data = &count; break;
    case BY_HOST_FILE: rec->data_type = RSV_HOST_FILE; rec->data = text; break;
    // Reached when no selection option was given. It is found this late because the switch over
    // the methods doubles as the check.
    default:
        dprintfx(CMD_MSG, 45, 1,
                 "%1$s: 2512-875 The method for reserving nodes and the associated data must be specified using one "
                 "of the following options: %2$s.\n",
                 cmdName, "-j, -n, -h, -f, -c, -F");
        usage(1);
    }

    rec->mode = 0;
    if (shared == 1)
        rec->mode |= RESERVATION_SHARED;
    if (removeOnIdle == 1)
        rec->mode |= RESERVATION_REMOVE_ON_IDLE;
    // The binding value shares the mode word with the two flags and is added last, so exactly one
    // binding choice is present in each request.
    rec->mode |= binding;
    rec->users = users;
    rec->groups = groups;
    rec->group = group;

    // The message about a submitted job follows directly and does not look at rc, because the job
    // exists even when the reservation was refused. Testing rc first would hide its identifier
    // from the user.
    int rc = qv_make_reservation(340, &error, &rec);
    int status;
    // The job a job command file became: bound to the reservation, or NotQueued without it.
    if (!quiet && *qv_make_reservation_job() != '\0')
        dprintfx(CMD_MSG, 44, 20, "%1$s: The job \"%2$s\" has been submitted.\n", cmdName, qv_make_reservation_job());
    if (rc == 0) {
        // Quiet mode drops the success message only; failures are reported in the other branch
        // regardless of it.
        if (!quiet) {
            dprintfx(CMD_MSG, 44, 1, "%1$s: The reservation %2$s has been successfully made.\n", cmdName,
                     rec->ID != nullptr && rec->ID[0] != nullptr ? rec->ID[0] : "");
            qv_error(&error, 1);
        } else {
            qv_error(&error, 0);
        }
        status = 0;
    } else {
        // The shared report turns the result code into a message, using failMessage for this
        // command's wording, and returns the exit status.
        status = reservation_report(&error, rc, "qv_make_reservation()", failMessage);
    }

    // Releases the copies made for the record and the identifiers it received. rec->data,
    // rec->users, rec->groups and rec->group are not freed through the record, because they are
    // the same pointers as the locals below and would be freed twice.
    free(rec->start_time);
    free(rec->expiration);
    free_crontab(rec->recurrence);
    FreeStrings(rec->ID);
    FreeStrings(hosts);
    FreeStrings(users);
    FreeStrings(groups);
    free(group);
    free(text);
    cmd_frame_end(status);
}
