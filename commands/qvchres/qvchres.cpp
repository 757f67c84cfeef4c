// qvchres: changes one reservation (or one occurrence of a recurring one) through the central
// manager: each option becomes one change item, sent in the order given.
//
//   qvchres { -? | -H | -v | [ -q ] [ -t [ + | - ] start_time ] [ -d [ + | - ] duration ]
//             [ -n [ + | - ] number_of_nodes | -h free | -h [ + | - ] hostlist | -j jobstep |
//               -f job_command_file | -c number_of_mv_cnodes | -F host_file ]
//             [ -U [ + | - ] userlist ] [ -G [ + | - ] grouplist ] [ -s { yes | no } ]
//             [ -i { yes | no } ] [ -u user ] [ -g group ] [ -m binding_method ] [ -o ]
//             [ -e expiration ] -R reservation }
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cmd_frame.h"
#include "cmd_lists.h"
#include "qvapi/api.h"
#include "qvapi/base/number_text.h"
#include "qvapi/getopt.h"
#include "qvapi/reservation.h"
#include "qvapi/reservation_api.h"
#include "qvapi/reservation_change_api.h"
#include "reservation.h"
#include "usage_text.h"

namespace {

// Turns the command line into an ordered list of change items and sends it in one
// qv_change_reservation call. The option loop in main fetches multi-word values through values,
// converts them with signedNumber, signedNames or startItems where a sign or a schedule is
// possible, and stores the outcome in Items, which owns the values during the call. Along the way
// it remembers which node-selection option was used, for the conflict check. Bad input has no
// error return in the helpers: they print and call usage(1), and the code after such calls depends
// on it not returning.
char cmdName[] = "qvchres";

// Prints the synopsis from small pieces in the order they appear on the screen. An option with an
// optional + or - gets usage_sign_words between its letter and its value name; this is why -h
// stands there twice, once for the bare word free and once for a signed hostlist. The options from
// -n to -F share one pair of brackets because they exclude each other.
void usage(int status)
{
    const qv_mask_t m = CMD_MSG;
    usage_help_options(cmdName, true);
    usage_optional({1, 70, " -q"});
    dprintfx(m, 1, 47, " [");
    dprintfx(m, 1, 98, " -t");
    usage_sign_words();
    dprintfx(m, 42, 2, " start_time");
    dprintfx(m, 1, 48, " ]");
    dprintfx(m, 1, 47, " [");
    dprintfx(m, 1, 87, " -d");
    usage_sign_words();
    dprintfx(m, 42, 3, " duration");
    dprintfx(m, 1, 48, " ]");
    dprintfx(m, 1, 47, " [");
    dprintfx(m, 1, 95, " -n");
    usage_sign_words();
    dprintfx(m, 42, 4, " number_of_nodes");
    dprintfx(m, 1, 52, " |");
    dprintfx(m, 1, 91, " -h");
    dprintfx(m, 42, 17, " free");
    dprintfx(m, 1, 52, " |");
    dprintfx(m, 1, 91, " -h");
    usage_sign_words();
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
    dprintfx(m, 1, 48, " ]");
    dprintfx(m, 1, 47, " [");
    dprintfx(m, 1, 103, " -U");
    usage_sign_words();
    dprintfx(m, 1, 111, " userlist");
    dprintfx(m, 1, 48, " ]");
    dprintfx(m, 1, 47, " [");
    dprintfx(m, 1, 101, " -G");
    usage_sign_words();
    dprintfx(m, 1, 112, " grouplist");
    dprintfx(m, 1, 48, " ]");
    dprintfx(m, 1, 47, " [");
    dprintfx(m, 1, 56, " -s");
    usage_yes_no_words(false);
    dprintfx(m, 1, 48, " ]");
    dprintfx(m, 1, 47, " [");
    dprintfx(m, 1, 92, " -i");
    usage_yes_no_words(false);
    dprintfx(m, 1, 48, " ]");
    usage_optional({1, 99, " -u"}, {1, 108, " user"});
    usage_optional({1, 90, " -g"}, {1, 113, " group"});
    usage_optional({1, 94, " -m"}, {1, 105, " binding_method"});
    usage_optional({1, 96, " -o"});
    usage_optional({1, 88, " -e"}, {1, 107, " expiration"});
    dprintfx(m, 1, 102, " -R");
    dprintfx(m, 1, 123, " reservation");
    dprintfx(m, 1, 50, " }");
    usage_finish(status);
}

// Prints the synopsis, then the options with their explanations in the same order, and ends with
// status 0. It passes -1 to usage because control has to come back here after the synopsis. The
// value names carry a newline here that the synopsis leaves out, so that the explanation below
// them starts on a line of its own.
void extended_usage()
{
    const qv_mask_t m = CMD_MSG;
    usage(-1);
    usage_options_head();
    usage_option_text(1, 71, " -q  Specifies quiet mode: print no messages other than error messages.");
    dprintfx(m, 1, 98, " -t");
    usage_sign_words();
    dprintfx(m, 42, 2, " start_time\n");
    usage_option_text(50, 14,
                      "     For a one-time reservation, specifies a new start time for the reservation.\n"
                      "     If start_time is preceded by a + or -, the current start time is postponed or moved\n"
                      "     closer, respectively, by the number of minutes specified. Otherwise,\n"
                      "     a new start_time is specified using a 24-hour clock and the format\n"
                      "     [mm/dd[/[cc]yy] ]HH:MM should be used to specify the new start time.\n\n"
                      "     For a recurring reservation, start_time is specified using\n"
                      "     the crontab format of 'minute hour day_of_month month day_of_week'.\n"
                      "     If start_time is preceded by a + or -, the start time of every occurrence is moved\n"
                      "     by the number of minutes specified. This would be equivalent to changing the\n"
                      "     minute and hour field using the crontab format.");
    dprintfx(m, 1, 87, " -d");
    usage_sign_words();
    dprintfx(m, 42, 3, " duration\n");
    usage_option_text(50, 2,
                      "     Specifies a new duration for the reservation in minutes.\n"
                      "     If duration is preceded by a + or -, the current duration\n"
                      "     of the reservation is increased or decreased, respectively,\n"
                      "     by the value specified.");
    dprintfx(m, 1, 95, " -n");
    usage_sign_words();
    dprintfx(m, 42, 4, " number_of_nodes\n");
    usage_option_text(50, 3,
                      "     Specifies a new request for the number of nodes to reserve.\n"
                      "     If number_of_nodes is preceded by a + or -, the current\n"
                      "     number of nodes in the reservation is increased or decreased,\n"
                      "     respectively, by the value specified.");
    dprintfx(m, 1, 91, " -h");
    dprintfx(m, 42, 17, " free");
    dprintfx(m, 1, 52, " |");
    dprintfx(m, 1, 91, " -h");
    usage_sign_words();
    dprintfx(m, 1, 110, " hostlist\n");
    usage_option_text(50, 4,
                      "     Specifies a change to the list of machines to be reserved.\n"
                      "     When a blank-delimited hostlist is specified this indicates a\n"
                      "     new list of hosts which are to be reserved. Specifying a + before\n"
                      "     hostlist will add the listed machines to the reservation; - will remove\n"
                      "     the listed machines. Note that when a hostlist is specified,\n"
                      "     the first character of any hostname can not be + or -. Specifying\n"
                      "     the reserved word free will reserve all machines available for this\n"
                      "     reservation which currently have an active Quorv_startd daemon;\n"
                      "     the reservation change request will succeed if at least one node can\n"
                      "     be included in the reservation.\n"
                      "     ");
    dprintfx(m, 1, 93, " -j");
    dprintfx(m, 1, 114, " jobstep\n");
    dprintfx(m, 50, 5,
             "     Specifies a new request that a set of nodes or MV c-nodes that the\n"
             "     job step can run on be reserved. The job step takes the form\n"
             "     [host.]jobid.stepid where:\n");
    // qvbind prints the same paragraph under the same pair of numbers, 42 and 7, so a change of
    // the wording belongs in both commands.
    dprintfx(m, 42, 7,
             "     host   - The name of the schedd machine to which the job was\n"
             "              submitted. The default is the local machine.\n"
             "     jobid  - The job ID assigned to the job when it was submitted. The\n"
             "              jobid is required.\n"
             "     stepid - The step ID assigned to the job step when it was submitted.\n");
    usage_option_text(42, 8, "              The stepid is required.");
    usage_help_entry({1, 89, " -f"}, {1, 115, " job_command_file\n"}, 50, 6,
                     "     Specifies the full path to a new job_command_file that\n"
                     "     will be submitted and the first job step used to determine what\n"
                     "     resources to reserve. The jobid of the newly created job will be\n"
                     "     displayed. All job steps will be bound to the reservation, or if\n"
                     "     the modification request fails, be placed in the NotQueued state.");
    usage_help_entry({42, 15, " -c"}, {42, 16, " num_mv_cnodes\n"}, 44, 14,
                     "     Specifies the number of compute nodes to reserve in the\n"
                     "     Meshvale system.  No guarantees are made as to the shape\n"
                     "     of the allocated resource for a given size. The only guarantee\n"
                     "     is that the size of the allocated shape will be no smaller\n"
                     "     than the requested size and as close to the requested size\n"
                     "     as possible.");
    usage_help_entry({1, 100, " -F"}, {1, 116, " host_file\n"}, 44, 16,
                     "     Specifies the name of a file containing a list of machines to reserve.\n"
                     "     If the full path is not specified, then the current working directory\n"
                     "     is assumed.  The format of the file is to have one host name per line.\n"
                     "     It can also contain blank lines and comment lines.\n"
                     "     Comment lines start with a '#'.\n"
                     "     The host file is a full replacement of all the machines to be changed.\n"
                     "     The reservation change request will succeed if at least one node\n"
                     "     can be included in the reservation.");
    dprintfx(m, 1, 103, " -U");
    usage_sign_words();
    dprintfx(m, 1, 111, " userlist\n");
    usage_option_text(50, 7,
                      "     Specifies a new blank-delimited list of users who can use\n"
                      "     the reservation. If the list of users is preceded by a + or -,\n"
                      "     add those users to or remove those users from the existing\n"
                      "     list of users that can use the reservation, respectively.");
    dprintfx(m, 1, 101, " -G");
    usage_sign_words();
    dprintfx(m, 1, 112, " grouplist\n");
    usage_option_text(50, 8,
                      "     Specifies a new blank-delimited list of Quorvane groups\n"
                      "     that can use the reservation. If the list of groups is preceded\n"
                      "     by a + or -, those groups will be added to or removed from the\n"
                      "     existing list of groups, respectively.");
    dprintfx(m, 1, 56, " -s");
    usage_yes_no_words(true);
    usage_option_text(50, 12,
                      "     SHARED mode is enabled when the reserved word \"yes\" is specified.\n"
                      "     When the reserved word \"no\" is specified SHARED mode is disabled.");
    dprintfx(m, 1, 92, " -i");
    usage_yes_no_words(true);
    usage_option_text(50, 13,
                      "     REMOVE_ON_IDLE mode is enabled when the reserved word \"yes\" is\n"
                      "     specified. When the reserved word \"no\" is specified REMOVE_ON_IDLE mode\n"
                      "     is disabled.");
    usage_help_entry({1, 99, " -u"}, {1, 108, " user\n"}, 50, 9, "     Specifies a new user ID that will own the reservation.");
    usage_help_entry({1, 90, " -g"}, {1, 113, " group\n"}, 50, 10, "     Specifies a new Quorvane group that will own the reservation.");
    usage_help_entry({1, 94, " -m"}, {1, 105, " binding_method\n"}, 44, 18,
                     "     Specifies the method that  will be used when job steps are bound to a\n"
                     "     reservation. Possible options are:\n"
                     "     firm: Use firm-binding by default, but allow soft-binding\n"
                     "     soft: Use soft-binding by default, but allow firm-binding");
    dprintfx(m, 1, 96, " -o\n");
    usage_option_text(44, 15,
                      "     Modify only a single occurrence of a recurring reservation. If the reservation\n"
                      "     is currently active, then that occurrence is modified; otherwise, the next occurrence\n"
                      "     of the reservation will be modified.");
    usage_help_entry({1, 88, " -e"}, {1, 107, " expiration\n"}, 44, 19,
                     "     Specifies the expiration date for a recurring reservation using the format\n"
                     "     [mm/dd[/[cc]yy]HH:MM. Hours must be specified using a 24-hour clock.");
    dprintfx(m, 1, 102, " -R");
    dprintfx(m, 1, 123, " reservation\n");
    dprintfx(m, 50, 11,
             "     Specifies the reservation ID to be modified. Input\n"
             "     for reservation ID takes the form [host.]rid[.r] where:\n");
    usage_option_text(42, 19,
                      "     host - Is the name of the schedd machine to which the reservation\n"
                      "            was submitted. The default is the local machine.\n"
                      "     rid  - Is the ID assigned to the reservation when it was created.\n"
                      "            A reservation ID is required.\n"
                      "     r    - Indicates that this is a reservation ID. Optional.");
    dprintfx(m, 44, 13,
             "Note that it is possible for a time out to occur while this command is waiting for a response from "
             "the Quorvane central manager. Even if a time out occurs or the command process is killed, the "
             "command may still succeed. To determine if the request has been granted, issue the qvqres command.\n");
    cmd_frame_end(0);
}

// Node-selection methods, in the order the command numbers them.
enum Method { NONE = 0, BY_STEP, BY_COUNT, BY_HOSTS, BY_JOB_FILE, BY_CNODES, BY_HOST_FILE };

// Names the node-selection options other than the one given, for the message about a conflict. The
// default branch stands for 'F', as main asks only for the six letters of that group; a new
// selection option needs a case of its own and a place in the other lists. The result is a literal
// and is not to be freed.
const char* conflictList(char option)
{
    switch (option) {
    case 'n': return "-h, -j, -f, -c, -F";
    case 'h': return "-n, -j, -f, -c, -F";
    case 'j': return "-n, -h, -f, -c, -F";
    case 'f': return "-n, -h, -j, -c, -F";
    case 'c': return "-n, -h, -j, -f, -F";
    default: return "-n, -j, -f, -c, -h";
    }
}

// The change items in option order; each owns its value (a growable list: any number of
// options fits).
class Items {
public:
    // The kind decides how the destructor releases a value: LIST through FreeStrings, INT and TEXT
    // through free. A value must therefore come from the matching allocator.
    enum Kind { INT, TEXT, LIST };
    ~Items()
    {
        for (Held& h : held_) {
            if (h.kind == LIST)
                FreeStrings(static_cast<char**>(h.item.data));
            else
                free(h.item.data);
        }
    }
    // Puts the number in a malloc block of its own, since an item carries its value as a pointer
    // and the caller's variable is gone by the time the request is sent.
    void addInt(int code, int value)
    {
        int* v = static_cast<int*>(malloc(sizeof(int)));
        if (v == nullptr)
            OutOfMemory();
        *v = value;
        add(code, INT, v);
    }
    // Stores a copy, so a temporary string or the option parser's current value can be passed.
    void addText(int code, const std::string& text)
    {
        char* v = strdup(text.c_str());
        if (v == nullptr)
            OutOfMemory();
        add(code, TEXT, v);
    }
    // Takes over the list itself without copying it: after this call the caller must neither free
    // names nor put it in a second item.
    void addList(int code, char** names) { add(code, LIST, names); }
    bool empty() const { return held_.empty(); }
    // The NULL-terminated array for the library (valid while this object lives).
    QV_reservation_change_item** array()
    {
        // Rebuilt on each call, as the pointers lead into held_ and an add that makes the vector
        // grow moves the items. The array has to be fetched after the last add, which main does by
        // calling this once the options are read. Three items give four entries, the last one
        // null.
        ptrs_.clear();
        for (Held& h : held_)
            ptrs_.push_back(&h.item);
        ptrs_.push_back(nullptr);
        return ptrs_.data();
    }

private:
    // Pairs the library's item with its kind, which is needed here for the release and is not
    // sent.
    struct Held {
        QV_reservation_change_item item;
        Kind kind;
    };
    void add(int code, Kind kind, void* data) { held_.push_back(Held{{code, data}, kind}); }
    // The entries hold owning raw pointers, so Items is passed by reference, as startItems does; a
    // copy would release the same values a second time.
    std::vector<Held> held_;
    // Backs the pointer that array() returns, which is why it is a member and not a local
    // variable.
    std::vector<QV_reservation_change_item*> ptrs_;
};

// Reports an option that came without its value and ends through usage(1). aForm chooses the
// sentence with the article: main sets it for -F, which gives "A host_file is required with the -F
// option", and leaves it off for the others. The name is passed twice because the format numbers
// its arguments and uses it in two places.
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

// Copies the words of the current option out of the parser and gives the parser's list back at
// once, so callers hold ordinary strings and have nothing to free. A null list yields an empty
// vector. Callers must test for that before they go on, because signedNumber and signedNames read
// the first word unchecked.
std::vector<std::string> values(QvGetOpt& opts)
{
    std::vector<std::string> out;
    char** raw = opts.list();
    for (char** w = raw; w != nullptr && *w != nullptr; w++)
        out.push_back(*w);
    opts.freelist(&raw);
    return out;
}

// A signed number: "+" or "-" alone takes the next word as the number (negated for "-");
// otherwise the first word is the number, its sign included. Nothing may follow it; not an
// integer: the usage.
int signedNumber(const std::vector<std::string>& words)
{
    // With {"-", "30"} negate is set and at moves to 1, so the number is read from the second word
    // and -30 comes back. With {"-30"} at stays 0 and the sign is converted together with the
    // digits. {"30", "5"} fails because a word is left over after the number, and {"+"} fails
    // because no number follows.
    size_t at = 0;
    bool negate = false;
    if (words[0] == "+" || words[0] == "-") {
        negate = words[0] == "-";
        at = 1;
    }
    if (at >= words.size() || words.size() > at + 1 || !isint(words[at].c_str()))
        usage(1);
    // The text has passed isint, but atoix can still report an error of its own, so its result is
    // used only while err is 0.
    int err = 0;
    int v = atoix(words[at].c_str(), &err);
    if (err != 0)
        usage(1);
    return negate ? -v : v;
}

// Looks at the first character alone, so "+" and "+30" both count as signed; an empty word counts
// as unsigned.
bool beginsWithSign(const std::string& w)
{
    return !w.empty() && (w[0] == '+' || w[0] == '-');
}

// A signed name list: the code for '+', '-' or no sign, and the names (NULL when none is left).
char** signedNames(const std::vector<std::string>& words, int& sign)
{
    // Works on a copy because the sign is overwritten in it. "+alice" becomes " alice", whose
    // blank goes in the split; "+" alone becomes " " and is removed, so the names start with the
    // next word. Only the first word can carry the sign: in {"+alice", "-bob"} the second one is
    // passed on with its dash.
    std::vector<std::string> w = words;
    sign = 0;
    if (beginsWithSign(w[0])) {
        sign = w[0][0];
        w[0][0] = ' ';
        if (w[0] == " ")
            w.erase(w.begin());
    }
    // The names, split at blanks (a quoted "a b" names two); the first one's leading blank
    // goes.
    int count = 0;
    char** out = GetSplitStrings(w, &count);
    // A list without names is freed and turned into null, so callers have a single test for
    // failure. A non-null result belongs to the caller, who hands it to addList.
    if (out != nullptr && count == 0) {
        FreeStrings(out);
        out = nullptr;
    }
    return out;
}

// Picks the item code by the character that signedNames stored; 0, meaning no sign, selects the
// code that replaces the list. "-h + n1 n2" thus gives RSV_HOSTS_ADD with two names.
int signedCode(int sign, int add, int remove, int replace)
{
    return sign == '+' ? add : sign == '-' ? remove : replace;
}

// -t: a shift, a one-time start, or a recurring schedule with an optional first start.
void startItems(const std::vector<std::string>& words, Items& items)
{
    if (words.empty() || words.size() > 2) {
        reservation_msg_bad_start();
        usage(1);
    }
    // A sign on the first word makes the value a shift in minutes: {"+", "15"} becomes
    // RSV_START_SHIFT with 15 and is done before any date handling.
    if (beginsWithSign(words[0])) {
        items.addInt(RSV_START_SHIFT, signedNumber(words));
        return;
    }
    // An optional second word holds a time; one that begins with '-' is not used.
    std::string timePart = words.size() > 1 && words[1][0] != '-' ? words[1] : "";
    if (isRecurringReservation(words[0].c_str()) == 0) {
        // A one-time start is sent as text and not checked here: {"12/24", "10:00"} gives "12/24
        // 10:00", and {"10:00"} alone gives "10:00 " with a blank at the end.
        items.addText(RSV_START, words[0] + " " + timePart);
        return;
    }
    string schedule, start;
    int rc = 0;
    if (parseCmdTimeInput(schedule, start, words[0].c_str()) != 0 || schedule.empty()) {
        reservation_msg_bad_start();
        usage(1);
    }
    // A start found inside the first word wins over the separate second word.
    std::string first = start.empty() ? timePart : std::string(start.data());
    // The schedule is converted only to learn whether it is valid; what gets sent is its text, so
    // the converted form is freed on both paths. A first start must contain a colon, which tells a
    // time from a bare date: "12/24" is refused, while "12/24 10:00" passes this test.
    QV_crontab_time* c = cvt_string_to_crontab(schedule, &rc);
    if (c == nullptr || rc != 0 || (!first.empty() && first.find(':') == std::string::npos)) {
        free_crontab(c);
        reservation_msg_bad_start();
        usage(1);
    }
    free_crontab(c);
    // A recurring start yields up to two items: the schedule, then the first start if one was
    // named.
    items.addText(RSV_RECURRENCE, schedule.data());
    if (!first.empty())
        items.addText(RSV_START, first);
}

// none is true for a -m without a value and false for a word that reservation_binding_method turns
// down. Both cases end through usage(1).
void badBinding(bool none)
{
    if (none)
        dprintfx(CMD_MSG, 43, 4, "%1$s: 2512-895 The binding method must be soft or firm.\n", cmdName);
    else
        dprintfx(CMD_MSG, 43, 4, "%1$s: 2512-895 The binding method must be soft or firm..\n", cmdName);
    usage(1);
}

// Unlike noValue and badBinding this helper returns, so main still sets the exit status
// afterwards.
void failed(int rc)
{
    dprintfx(CMD_MSG, 43, 22, "%1$s: 2512-867 Unable to complete the request. %2$s returns %3$s.\n", cmdName,
             "qv_change_reservation()", reservation_rc(rc));
}

}  // namespace

// Works in three stages: options to items, checks on the command line as a whole, one request.
// Items are added while the options are read, so a -t given twice yields two sets of items,
// whereas a repeated -R keeps the last value.
int main(int argc, char** argv)
{
    cmd_frame_start(argc, argv, cmdName, usage, extended_usage, CMD_NEEDS_CONFIG);

    bool quiet = false;
    // Stays NONE until a node-selection option has been accepted; after the request it also
    // decides on the extra output for -f.
    Method method = NONE;
    std::string id;
    // oneOccurrence records -o; wholeOnly records that -U, -G, -u, -g, -m or -e was given. The two
    // are compared after the loop, so the order of the options does not matter for that test.
    bool haveId = false, oneOccurrence = false, wholeOnly = false;
    Items items;

    // The values are not split at blanks: a crontab start time is one argument.
    QvGetOpt opts(argc, argv, "qt#d#n#h#j:f:c:U#G#s:i:u:g:m:oe^R:F:", '\0');
    opts.check_valid_optlist();
    char c = 0;
    while (opts.next(&c) != -1) {
        // A second node-selection option is caught when it is read: in "-n 4 -h n1" the -n sets
        // BY_COUNT and the -h then lands here. The same option given twice meets the test as well.
        // It has to stand before the switch, since the cases overwrite method.
        if (method != NONE && (c == 'n' || c == 'h' || c == 'j' || c == 'f' || c == 'c' || c == 'F'))
            flagIncompatibility(c, conflictList(c));
        switch (c) {
        case 'q':
            quiet = true;
            break;
        case 't':
            startItems(values(opts), items);
            break;
        case 'd':
        case 'n': {
            std::vector<std::string> w = values(opts);
            if (w.empty()) {
                reservation_msg_missing_argument(c == 'd' ? "-d" : "-n");
                usage(1);
            }
            int v = signedNumber(w);
            // The sign is looked up in the words because the number cannot show it: {"+", "5"} and
            // {"5"} both give 5, yet the first is a shift and the second a new value. With {"-",
            // "5"} the shift code goes out with -5.
            bool sign = beginsWithSign(w[0]);
            if (c == 'd') {
                items.addInt(sign ? RSV_DURATION_SHIFT : RSV_DURATION, v);
            } else {
                items.addInt(sign ? RSV_NODE_COUNT_SHIFT : RSV_NODE_COUNT, v);
                method = BY_COUNT;
            }
            break;
        }
        case 'h':
        case 'U':
        case 'G': {
            std::vector<std::string> w = values(opts);
            if (w.empty()) {
                if (c == 'h') {
                    dprintfx(CMD_MSG, 14, 328,
                             "%1$s: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n",
                             cmdName);
                    usage(1);
                }
                noValue(c == 'U' ? "userlist" : "grouplist", c == 'U' ? "-U" : "-G", false);
            }
            int sign = 0;
            char** names = signedNames(w, sign);
            // This happens, for example, when a sign stands alone with no name after it. The
            // command then ends with status 1 and a message, without the usage text.
            if (names == nullptr) {
                if (c == 'h')
                    dprintfx(CMD_MSG, 14, 333,
                             "%1$s: 2512-262 Encountered one or more errors while processing the list of host names.\n",
                             cmdName);
                else if (c == 'U')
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
            if (c == 'h') {
                // The word free gets no treatment of its own here: it goes out as a list of one
                // name under RSV_HOSTS.
                items.addList(signedCode(sign, RSV_HOSTS_ADD, RSV_HOSTS_REMOVE, RSV_HOSTS), names);
                method = BY_HOSTS;
            } else if (c == 'U') {
                items.addList(signedCode(sign, RSV_USERS_ADD, RSV_USERS_REMOVE, RSV_USERS), names);
                wholeOnly = true;
            } else {
                items.addList(signedCode(sign, RSV_GROUPS_ADD, RSV_GROUPS_REMOVE, RSV_GROUPS), names);
                wholeOnly = true;
            }
            break;
        }
        case 'j':
        case 'f':
        case 'F':
            if (opts.listsize() == 0)
                noValue(c == 'j' ? "jobstep" : c == 'f' ? "job_command_file" : "host_file",
                        c == 'j' ? "-j" : c == 'f' ? "-f" : "-F", c == 'F');
            // The value is passed on as typed; neither the job step nor the file is looked up at
            // this point.
            items.addText(c == 'j' ? RSV_JOBSTEP : c == 'f' ? RSV_JOB_FILE : RSV_HOST_FILE, opts.value());
            method = c == 'j' ? BY_STEP : c == 'f' ? BY_JOB_FILE : BY_HOST_FILE;
            break;
        case 'c': {
            if (opts.listsize() == 0) {
                reservation_msg_missing_argument("-c");
                usage(1);
            }
            int err = 0;
            // A word that isint refuses sets err to 1 itself, so the one test below covers both a
            // malformed number and a failed conversion.
            int v = isint(opts.value()) ? atoix(opts.value(), &err) : (err = 1, 0);
            if (err != 0)
                usage(1);
            items.addInt(RSV_MV_CNODES, v);
            method = BY_CNODES;
            break;
        }
        case 's':
        case 'i': {
            if (opts.listsize() == 0) {
                reservation_msg_missing_argument(c == 's' ? "-s" : "-i");
                usage(1);
            }
            // A negative result marks a word that is not accepted; any other result is stored as
            // the value of the mode.
            int v = reservation_yes_no(opts.value());
            if (v < 0)
                usage(1);
            items.addInt(c == 's' ? RSV_SHARED : RSV_REMOVE_ON_IDLE, v);
            break;
        }
        case 'u':
        case 'g':
            if (opts.listsize() == 0)
                noValue(c == 'u' ? "user" : "group", c == 'u' ? "-u" : "-g", false);
            items.addText(c == 'u' ? RSV_OWNER : RSV_OWNER_GROUP, opts.value());
            wholeOnly = true;
            break;
        case 'm': {
            if (opts.listsize() == 0)
                badBinding(true);
            int v = reservation_binding_method(opts.value());
            if (v == 0)
                badBinding(false);
            items.addInt(RSV_BINDING, v);
            wholeOnly = true;
            break;
        }
        case 'o':
            // -o has no value of its own, so its item carries 1 and takes its place in the option
            // order like the others.
            items.addInt(RSV_ONE_OCCURRENCE, 1);
            oneOccurrence = true;
            break;
        case 'e': {
            std::vector<std::string> w = values(opts);
            if (w.empty()) {
                reservation_msg_bad_expiration();
                usage(1);
            }
            if (w.size() > 2)
                usage(1);
            // Date and time may come as two words and are joined by one blank: {"12/31", "23:00"}
            // becomes "12/31 23:00". A single word stays as it is, with no blank added.
            items.addText(RSV_EXPIRATION, w[0] + (w.size() > 1 ? " " + w[1] : ""));
            wholeOnly = true;
            break;
        }
        case 'R':
            if (opts.listsize() == 0)
                noValue("reservation", "-R", false);
            id = opts.value();
            haveId = true;
            break;
        default:
            usage(1);
        }
    }

    // The ID is tested before the items, so a command line with neither of them is an error with
    // status 1. With an ID but nothing to change, as in "-q -R r1", usage gets status 0.
    if (!haveId) {
        dprintfx(CMD_MSG, 43, 24, "%1$s: 2512-869 2512-869 Reservation ID is required.\n", cmdName);
        usage(1);
    }
    if (items.empty())
        usage(0);
    if (oneOccurrence && wholeOnly)
        dprintfx(CMD_MSG, 43, 23, "%1$s: 2512-868 Incompatible options specified.\n", cmdName);

    QvError* error = nullptr;
    // The call takes the address of a char pointer, so the ID is copied into a writable,
    // terminated buffer. id itself keeps the typed text for the confirmation below.
    std::vector<char> idText(id.begin(), id.end());
    idText.push_back('\0');
    char* identifier = idText.data();
    int rc = qv_change_reservation(340, &error, &identifier, items.array());
    if (rc == 0) {
        if (!quiet) {
            // With -f the error object is handed to qv_error ahead of the confirmation, so that
            // anything it prints comes first. -q skips both.
            if (method == BY_JOB_FILE)
                qv_error(&error, 1);
            dprintfx(CMD_MSG, 50, 16, "%1$s: The request to change reservation %2$s has been sent to Quorvane.\n",
                     cmdName, id.c_str());
        }
        // The error object is processed after a success too, with 0 under -q and 1 otherwise. The
        // failure branch passes 1 in either case, so -q does not hold back errors.
        qv_error(&error, quiet ? 0 : 1);
    } else {
        qv_error(&error, 1);
        // For -18 the synopsis comes before the failure message. usage gets 2 here and not 1,
        // because failed still has to run after it.
        if (rc == -18) {
            usage(2);
            failed(rc);
        } else if (rc == -5) {
            // After a timeout the change may still take effect, as the extended help explains, so
            // this case has a message of its own instead of the one that says the request could
            // not be completed.
            reservation_msg_timeout("qv_change_reservation()");
        } else {
            failed(rc);
        }
    }
    // A timeout also ends with status 1, so a script cannot take that status as proof that the
    // reservation is unchanged.
    cmd_frame_end(rc < 0 ? 1 : 0);
}
