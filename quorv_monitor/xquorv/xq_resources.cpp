// The client's command-line options, its 200 application resources, the sort and filter
// converters and the built-in defaults.
#include <X11/StringDefs.h>

#include <cctype>
#include <cstddef>
#include <cstring>
#include <deque>

#include "xq_print.h"
#include "xquorv.h"

// These tables and functions describe to the X toolkit how AppResources is filled. xq_options
// turns command-line switches into resource database entries, xq_resources lists each resource
// with its type, default and byte offset, and the two converters turn sort and filter words into
// integer codes. The converters must be registered before the resources are fetched, or a word
// given for a sort or filter cannot be converted. The list is built once, on the first call, and
// the strings in it are kept for the life of the process.
AppResources app_data;

// The order matters: entry i supplies the names and defaults for job_len[i] and job_label[i]. Each
// row holds the base of the resource names, the default of the _len resource and the default of
// the _label resource. Moving a row therefore moves its array slot as well.
const ColumnDesc JobColumns[XQ_JOB_COLUMNS] = {
    {"jobid", 24, "Id | Name"},
    {"job_name", 0, "Job Name"},
    {"job_owner", 10, "Owner"},
    {"job_stime", 11, "Submitted"},
    {"job_dh", 0, "Hold Until"},
    {"job_dd", 0, "Dispatched"},
    {"job_ds", 0, "Started"},
    {"job_stat", 2, "ST"},
    {"job_prio", 3, "PRI"},
    {"job_class", 12, "Class"},
    {"job_group", 0, "Group"},
    {"job_jt", 0, "Type"},
    {"job_host", 11, "Running On"},
    {"job_nh", 0, "#H"},
    {"job_nw", 0, "#W"},
    {"job_dc", 0, "Completed"},
    {"job_cc", 0, "RC"},
    {"job_a", 0, "Acct#"},
    {"job_gu", 0, "UnixGrp"},
    {"job_is", 0, "SZ"},
    {"job_rid", 0, "Reservation ID"},
    {"job_scheduling_cluster", 0, "Scheduling Cluster"},
    {"job_submitting_cluster", 0, "Submitting Cluster"},
    {"job_sending_cluster", 0, "Sending Cluster"},
    {"job_requested_cluster", 0, "Requested Cluster"},
    {"job_submitting_user", 0, "Submitting User"},
    {"job_favored_job", 0, "Favored Job"}};

// Same rule as JobColumns, for mach_len and mach_label. The rows run left to right, three to a
// line, so "mach_act" is index 5.
const ColumnDesc MachColumns[XQ_MACH_COLUMNS] = {
    {"mach_name", 25, "Name"},      {"mach_cpu", 0, "CPUs"},       {"mach_schedstate", 6, "Schedd"},
    {"mach_sca", 0, "ScA"},         {"mach_inq", 4, "InQ"},        {"mach_act", 3, "Act"},
    {"mach_startdstate", 6, "Startd"}, {"mach_sta", 0, "StA"},     {"mach_run", 3, "Run"},
    {"mach_ldavg", 5, "LdAvg"},     {"mach_idle", 4, "Idle"},      {"mach_arch", 9, "Arch"},
    {"mach_opsys", 9, "OpSys"},     {"mach_mt", 0, "Max"},         {"mach_nfw", 0, "#W"},
    {"mach_d", 0, "FreeDisk"},      {"mach_m", 0, "Memory"},       {"mach_v", 0, "Swap"},
    {"mach_cm", 0, "Custom"},       {"mach_local_cluster", 0, "Local Cluster"}};

// "job_class" gives "job_class_len". xq_resources builds its names through this function, so code
// that looks a width up by name should do so too.
std::string column_len_name(const ColumnDesc& c)
{
    return std::string(c.base) + "_len";
}

namespace {

// Pairs a word from a resource or option with the integer stored in AppResources.
struct Word {
    const char* word;
    int code;
};
// One table serves both panes and both sort levels, so a word is accepted even where it belongs to
// the other pane. "state" and "startd" share code 8, so a code cannot always be turned back into
// the word that was given. The codes do not follow the table order: "state" stands near the end.
const Word kSortWords[] = {{"name", 0},     {"time", 1},    {"usage", 2},   {"class", 3},   {"machine", 4},
                           {"priority", 5}, {"running", 6}, {"active", 7},  {"startd", 8},  {"ldavg", 9},
                           {"idle", 10},    {"arch", 11},   {"opsys", 12},  {"runmach", 13}, {"queued", 14},
                           {"schedd", 15},  {"nosort", 16}, {"group", 17},  {"state", 8},   {"dispatch", 18}};
// The codes are not table positions: there is no 6, so "all_running", at index 6, is code 7.
// Search by word instead of indexing.
const Word kFilterWords[] = {{"running_by_user", 0},  {"idle_by_user", 1},  {"all_by_user", 2},
                             {"running_by_host", 3},  {"idle_by_host", 4},  {"all_by_host", 5},
                             {"all_running", 7},      {"all_idle", 8},      {"all_jobs", 9},
                             {"running_by_group", 10}, {"idle_by_group", 11}, {"all_by_group", 12}};

// Names and classes live as long as the process: the toolkit keeps pointers into them.
std::deque<std::string>& names()
{
    static std::deque<std::string> n;
    return n;
}

// The copy is made first and the pointer taken from the stored copy, so a temporary may be passed
// in. The cast is needed because the toolkit's String is not const.
String keep(const std::string& s)
{
    names().push_back(s);
    return const_cast<String>(names().back().c_str());
}

// Follows the X custom of a capitalised class: "job_sort" has class "Job_sort". "XCluster" already
// starts with a capital, so its name and class are equal. The name must not be empty.
String class_of(const std::string& name)
{
    std::string c = name;
    c[0] = static_cast<char>(toupper(static_cast<unsigned char>(c[0])));
    return keep(c);
}

// Fills one XtResource. The name is copied, but type, defType and def are stored as bare pointers
// or values and must stay valid for as long as the list is used.
void add(std::vector<XtResource>& r, const std::string& name, const char* type, Cardinal size, Cardinal offset,
         const char* defType, XtPointer def)
{
    XtResource x;
    x.resource_name = keep(name);
    x.resource_class = class_of(name);
    x.resource_type = const_cast<String>(type);
    x.resource_size = size;
    x.resource_offset = offset;
    x.default_type = const_cast<String>(defType);
    x.default_addr = def;
    r.push_back(x);
}

// Offsets are counted from the start of AppResources, so the toolkit must be given the address of
// such a struct as its base.
#define XQ_OFF(field) static_cast<Cardinal>(offsetof(AppResources, field))

// The field must be declared Boolean, the toolkit's own type, since the toolkit writes
// sizeof(Boolean) bytes at the offset. XtRImmediate means that the pointer argument is itself the
// value, not an address.
void add_bool(std::vector<XtResource>& r, const std::string& name, Cardinal off, bool def)
{
    add(r, name, XtRBoolean, sizeof(Boolean), off, XtRImmediate, reinterpret_cast<XtPointer>(def ? 1L : 0L));
}
void add_int(std::vector<XtResource>& r, const std::string& name, Cardinal off, long def)
{
    add(r, name, XtRInt, sizeof(int), off, XtRImmediate, reinterpret_cast<XtPointer>(def));
}
// The toolkit stores the default pointer in the field without copying the characters, so def must
// outlive the application data. A null default leaves the field null, and its readers have to test
// for that.
void add_string(std::vector<XtResource>& r, const std::string& name, Cardinal off, const char* def)
{
    add(r, name, XtRString, sizeof(String), off, XtRString, const_cast<char*>(def));
}
// type picks the converter for words from the database or command line. The default is already a
// code and is stored directly, so it does not pass through the converter and cannot cause its
// message.
void add_code(std::vector<XtResource>& r, const std::string& name, const char* type, Cardinal off, long def)
{
    add(r, name, type, sizeof(int), off, XtRImmediate, reinterpret_cast<XtPointer>(def));
}

// Shared body of both converters. An unknown or null word is not a failed conversion: it prints
// the message, stores dflt and still returns True. False is returned only when the caller's buffer
// is too small.
Boolean convert(const Word* table, size_t n, int dflt, int number, const char* message, XrmValue* from,
                XrmValue* to)
{
    // Static because its address may be handed out below; the next conversion overwrites it, so
    // the caller must copy the value before then.
    static int value;
    const char* word = static_cast<const char*>(static_cast<void*>(from->addr));
    bool known = false;
    value = dflt;
    for (size_t i = 0; word != nullptr && i < n; i++)
        if (strcmp(word, table[i].word) == 0) {
            value = table[i].code;
            known = true;
            break;
        }
    // The message numbers its arguments, %1$s and %2$s, so a translation can put them in another
    // order.
    if (!known)
        xquorv_dprintf(XQ_MSG_NOHDR, 0, catd, 33, number, message, MyName, word != nullptr ? word : "");
    // The toolkit's converter protocol: if the caller supplies a buffer, the value is written
    // there, and a short buffer gets the needed size and False. Without a buffer, addr is pointed
    // at the static value.
    if (to->addr != nullptr) {
        if (to->size < sizeof(int)) {
            to->size = sizeof(int);
            return False;
        }
        *reinterpret_cast<int*>(static_cast<void*>(to->addr)) = value;
    } else {
        to->addr = reinterpret_cast<XPointer>(&value);
    }
    to->size = sizeof(int);
    return True;
}

// Falls back to code 0, "name", as the message says. The word "time" converts to 1.
Boolean main_cvt_str_to_sort(Display*, XrmValue*, Cardinal*, XrmValue* from, XrmValue* to, XtPointer*)
{
    return convert(kSortWords, sizeof kSortWords / sizeof kSortWords[0], 0, 2,
                   "%1$s: The sort specification %2$s is not valid so the default, name, is used.\n", from, to);
}

// Falls back to code 9, "all_jobs". Table, default and message text must agree here and in
// xq_filter_code.
Boolean main_cvt_str_to_filter(Display*, XrmValue*, Cardinal*, XrmValue* from, XrmValue* to, XtPointer*)
{
    return convert(kFilterWords, sizeof kFilterWords / sizeof kFilterWords[0], 9, 3,
                   "%1$s: The job filter %2$s is not valid so the default, all jobs, is used.\n", from, to);
}

// The quiet counterpart of convert, for callers outside the toolkit: it prints nothing and reports
// through known whether the word was found. That flag is the only way to tell a real "name" from
// the fallback 0. known may be null.
int lookup(const Word* table, size_t n, int dflt, const char* word, bool* known)
{
    for (size_t i = 0; word != nullptr && i < n; i++)
        if (strcmp(word, table[i].word) == 0) {
            if (known != nullptr)
                *known = true;
            return table[i].code;
        }
    if (known != nullptr)
        *known = false;
    return dflt;
}

}  // namespace

int xq_sort_code(const char* word, bool* known)
{
    return lookup(kSortWords, sizeof kSortWords / sizeof kSortWords[0], 0, word, known);
}

int xq_filter_code(const char* word, bool* known)
{
    return lookup(kFilterWords, sizeof kFilterWords / sizeof kFilterWords[0], 9, word, known);
}

// The type names must match the strings given to add_code exactly. XtCacheNone makes the toolkit
// convert afresh each time, so a bad word given for two resources is reported twice.
void xq_register_converters(XtAppContext app)
{
    XtAppSetTypeConverter(app, XtRString, "Sort_type", main_cvt_str_to_sort, nullptr, 0, XtCacheNone, nullptr);
    XtAppSetTypeConverter(app, XtRString, "Filter_type", main_cvt_str_to_filter, nullptr, 0, XtCacheNone, nullptr);
}

// Returns the same array on every call. It is not extended after the first, so the pointer stays
// good; the caller must not free it.
XtResource* xq_resources(Cardinal* count)
{
    static std::vector<XtResource> r;
    if (r.empty()) {
        add_bool(r, "prompt", XQ_OFF(prompt), true);
        add_bool(r, "debug", XQ_OFF(debug), false);
        add_code(r, "job_sort", "Sort_type", XQ_OFF(job_sort), 0);
        // 16 is "nosort", so by default there is no second sort key; the machine pane has the same
        // default.
        add_code(r, "job_sort_2nd", "Sort_type", XQ_OFF(job_sort_2nd), 16);
        add_code(r, "job_filter", "Filter_type", XQ_OFF(job_filter), 9);
        add_int(r, "job_refresh", XQ_OFF(job_refresh), 0);
        add_string(r, "job_select_machine", XQ_OFF(job_select_machine), "yourmachine");
        // The pointer is taken when the list is first built. MyUserName must be set before that
        // and must not change afterwards, or the default would point at stale storage.
        add_string(r, "job_select_name", XQ_OFF(job_select_name), MyUserName.c_str());
        add_string(r, "job_select_group", XQ_OFF(job_select_group), "yourgroup");
        add_code(r, "machine_sort", "Sort_type", XQ_OFF(machine_sort), 0);
        add_code(r, "machine_sort_2nd", "Sort_type", XQ_OFF(machine_sort_2nd), 16);
        add_int(r, "machine_refresh", XQ_OFF(machine_refresh), 0);
        add_bool(r, "logging", XQ_OFF(logging), false);
        add_string(r, "snapfile", XQ_OFF(snapfile), "xquorv.snapshot");
        add_string(r, "logfile", XQ_OFF(logfile), "xquorv.log");
        add_int(r, "messageWindowMax", XQ_OFF(messageWindowMax), 16384);
        add_string(r, "queryhost", XQ_OFF(queryhost), nullptr);
        add_string(r, "removehost", XQ_OFF(removehost), nullptr);
        add_string(r, "holdhost", XQ_OFF(holdhost), nullptr);
        add_string(r, "overridehost", XQ_OFF(overridehost), nullptr);
        add_string(r, "skelfile", XQ_OFF(skelfile), nullptr);
        add_string(r, "editCommand", XQ_OFF(editCommand), nullptr);
        add_string(r, "shellCommand", XQ_OFF(shellCommand), nullptr);
        add_string(r, "XCluster", XQ_OFF(XCluster), nullptr);
        // The job and machine menus have the same layout, so one loop serves both, given each
        // menu's name prefix, its pulldown field and the start of its option array.
        const struct {
            const char* prefix;
            Cardinal pulldown;
            Cardinal first;
        } menus[] = {{"userJob", XQ_OFF(userJobPulldown), XQ_OFF(userJob)},
                     {"userMachine", XQ_OFF(userMachinePulldown), XQ_OFF(userMachine)}};
        for (const auto& m : menus) {
            add_bool(r, std::string(m.prefix) + "Pulldown", m.pulldown, false);
            for (int i = 0; i < XQ_USER_OPTIONS; i++) {
                // Options are stored from 0 but named from 1: i = 2 gives "userJob_Option3" at
                // userJob plus two UserMenuOption sizes. The four fields are then addressed from
                // that base.
                Cardinal base = m.first + static_cast<Cardinal>(i * sizeof(UserMenuOption));
                std::string n = std::string(m.prefix) + "_Option" + std::to_string(i + 1);
                add_bool(r, n, base + static_cast<Cardinal>(offsetof(UserMenuOption, active)), false);
                add_string(r, n + "_command", base + static_cast<Cardinal>(offsetof(UserMenuOption, command)), nullptr);
                add_bool(r, n + "_parameter", base + static_cast<Cardinal>(offsetof(UserMenuOption, parameter)), false);
                add_string(r, n + "_output", base + static_cast<Cardinal>(offsetof(UserMenuOption, output)), nullptr);
            }
        }
        for (int i = 0; i < XQ_JOB_COLUMNS; i++) {
            // For "job_class", index 9, this adds "job_class_len" at job_len plus nine ints with
            // default 12, and "job_class_label" at job_label plus nine pointers with default
            // "Class".
            add_int(r, column_len_name(JobColumns[i]), XQ_OFF(job_len) + static_cast<Cardinal>(i * sizeof(int)),
                    JobColumns[i].width);
            add_string(r, std::string(JobColumns[i].base) + "_label",
                       XQ_OFF(job_label) + static_cast<Cardinal>(i * sizeof(String)), JobColumns[i].label);
        }
        // The same naming over the machine columns: "mach_name" gives "mach_name_len" with default
        // 25.
        for (int i = 0; i < XQ_MACH_COLUMNS; i++) {
            add_int(r, column_len_name(MachColumns[i]), XQ_OFF(mach_len) + static_cast<Cardinal>(i * sizeof(int)),
                    MachColumns[i].width);
            add_string(r, std::string(MachColumns[i].base) + "_label",
                       XQ_OFF(mach_label) + static_cast<Cardinal>(i * sizeof(String)), MachColumns[i].label);
        }
    }
    *count = static_cast<Cardinal>(r.size());
    return r.data();
}

// Each switch is stored as a resource string and then converted like any other: "-job_sort time"
// becomes "*job_sort: time" and so code 1. The leading asterisk matches whatever name the
// application runs under. XrmoptionNoArg switches supply "True" themselves, so they can only turn
// a setting on; XrmoptionSepArg switches take the next argument as their value.
XrmOptionDescRec* xq_options(Cardinal* count)
{
    static XrmOptionDescRec options[] = {
        {const_cast<char*>("-debug"), const_cast<char*>("*debug"), XrmoptionNoArg, const_cast<char*>("True")},
        {const_cast<char*>("-prompt"), const_cast<char*>("*prompt"), XrmoptionNoArg, const_cast<char*>("True")},
        {const_cast<char*>("-queryhost"), const_cast<char*>("*queryhost"), XrmoptionSepArg, nullptr},
        {const_cast<char*>("-holdhost"), const_cast<char*>("*holdhost"), XrmoptionSepArg, nullptr},
        {const_cast<char*>("-removehost"), const_cast<char*>("*removehost"), XrmoptionSepArg, nullptr},
        {const_cast<char*>("-overridehost"), const_cast<char*>("*overridehost"), XrmoptionSepArg, nullptr},
        {const_cast<char*>("-job_sort"), const_cast<char*>("*job_sort"), XrmoptionSepArg, nullptr},
        {const_cast<char*>("-job_sort_2nd"), const_cast<char*>("*job_sort_2nd"), XrmoptionSepArg, nullptr},
        {const_cast<char*>("-job_filter"), const_cast<char*>("*job_filter"), XrmoptionSepArg, nullptr},
        {const_cast<char*>("-job_refresh"), const_cast<char*>("*job_refresh"), XrmoptionSepArg, nullptr},
        {const_cast<char*>("-job_select_machine"), const_cast<char*>("*job_select_machine"), XrmoptionSepArg, nullptr},
        {const_cast<char*>("-job_select_name"), const_cast<char*>("*job_select_name"), XrmoptionSepArg, nullptr},
        {const_cast<char*>("-job_select_group"), const_cast<char*>("*job_select_group"), XrmoptionSepArg, nullptr},
        {const_cast<char*>("-machine_sort"), const_cast<char*>("*machine_sort"), XrmoptionSepArg, nullptr},
        {const_cast<char*>("-machine_sort_2nd"), const_cast<char*>("*machine_sort_2nd"), XrmoptionSepArg, nullptr},
        {const_cast<char*>("-machine_refresh"), const_cast<char*>("*machine_refresh"), XrmoptionSepArg, nullptr},
        {const_cast<char*>("-logging"), const_cast<char*>("*logging"), XrmoptionNoArg, const_cast<char*>("True")},
        {const_cast<char*>("-messageWindowMax"), const_cast<char*>("*messageWindowMax"), XrmoptionSepArg, nullptr},
        {const_cast<char*>("-logfile"), const_cast<char*>("*logfile"), XrmoptionSepArg, nullptr},
        {const_cast<char*>("-snapfile"), const_cast<char*>("*snapfile"), XrmoptionSepArg, nullptr},
        {const_cast<char*>("-skelfile"), const_cast<char*>("*skelfile"), XrmoptionSepArg, nullptr},
        {const_cast<char*>("-editCommand"), const_cast<char*>("*editCommand"), XrmoptionSepArg, nullptr},
        {const_cast<char*>("-shellCommand"), const_cast<char*>("*shellCommand"), XrmoptionSepArg, nullptr},
        {const_cast<char*>("-XCluster"), const_cast<char*>("*XCluster"), XrmoptionSepArg, nullptr}};
    *count = static_cast<Cardinal>(sizeof options / sizeof options[0]);
    return options;
}
