// qvstatus: the long listing (-l), one block of "key = value" lines per machine.
#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cmd_frame.h"
#include "qvapi/base/helpers.h"
#include "qvapi/machine_query.h"
#include "qvstatus.h"

// Flattens each queried machine into one plain record and prints that record as aligned "key =
// value" lines. DisplayMachineBlocks drives the walk: for a machine it prints a separator, lets
// CreateMachStatusLong fill the record, then hands the record to DisplayLongFormat. One record
// serves the whole walk, so filling it overwrites the previous machine's values and releases the
// previous texts. The char* fields are heap strings owned by the record, which is why it has to
// start zeroed from NewMachStatusLong and end in FreeMachStatusLong. Clamping and wording happen
// while the record is filled; units and dates are added at print time.
struct MACH_STATUS_LONG {
    char* name;
    char* machine;
    char* arch;
    char* opsys;
    char* sysprio;
    char* machprio;
    long long virtual_memory;
    long long disk;
    int keyboard_idle;
    long long tmp;
    double load_avg;
    char* configured_classes;
    char* available_classes;
    char* draining_classes;
    char* drained_classes;
    char* pools;
    char* fabric;
    char* adapters;
    char* features;
    int max_starters;
    int max_dstg_starters;
    int prestarted_starters;
    long long total_memory;
    long long memory;
    long long free_real_memory;
    long long large_page_size;
    long long large_page_memory;
    long long free_large_page_memory;
    long long pages_freed;
    long long pages_scanned;
    long long pages_paged_in;
    long long pages_paged_out;
    char* resources;
    time_t config_time;
    int cpus;
    char* rset_type;
    char* mcms;
    double speed;
    char* subnet;
    double master_priority;
    int custom_metric;
    int startd_avail;
    char* state;
    time_t entered_state;
    char* start;
    char* suspend;
    char* resume;
    char* vacate;
    char* kill;
    char* machine_mode;
    int running_tasks;
    int schedd_avail;
    char* schedd_state;
    int schedd_running;
    int pending;
    int starting;
    int idle;
    int unexpanded;
    int held;
    int removed;
    int remove_pending;
    int completed;
    int total_jobs;
    char* running_steps;
    char* reservation_permitted;
    char* reservations;
    char* smt;
    char* power_policy;
    char* power_mode;
    time_t timestamp;
};

namespace {

// Joined texts stop here.
const size_t kResourceLimit = 2048;

// Replaces an owned text with a fresh copy. The argument is a std::string, so its characters are
// held apart from the field and stay valid after the free, even when the value was built from the
// field's old text. The first call on a record relies on the field being null, which free accepts.
void set(char*& field, const std::string& value)
{
    free(field);
    field = strdup(value.c_str());
    if (field == nullptr)
        OutOfMemory();
}

// Takes over a heap buffer without copying it. The caller must not free or reuse the buffer
// afterwards, and it must be one that free can release, because the next adopt, set or
// FreeMachStatusLong does that.
void adopt(char*& field, char* value)
{
    free(field);
    field = value;
}

// Negative amounts are shown as zero, so -1 becomes 0 while 512 passes unchanged.
long long atLeast0(long long v)
{
    return v < 0 ? 0 : v;
}

// A negative limit means no limit: -1 becomes INT_MAX, so a later "smaller of the two" comparison
// never picks it over a real count.
int limitNegative(int v)
{
    return v < 0 ? INT_MAX : v;
}

// Only the unit is appended; the value is not converted, so the caller has to pass kilobytes
// already.
std::string kb(long long v)
{
    return std::to_string(v) + " kb";
}

// Like kb, this does no conversion: 2048 becomes "2048 mb".
std::string mb(long long v)
{
    return std::to_string(v) + " mb";
}

// The time is formatted through a stack buffer and returned as a std::string, so the caller gets
// its own copy and no pointer into the buffer leaves the function.
std::string time_text(time_t t)
{
    char buf[128];
    return NLS_Time_r(buf, static_cast<int>(sizeof buf), t);
}

// The MCM text on one line: newlines, tabs and runs of four blanks become one blank.
std::string oneLine(const std::string& t)
{
    std::string out;
    // The loop header has no increment, because each branch moves i past exactly what it consumed.
    // Blanks are folded in groups of four and leftovers are copied: an indent of 13 blanks becomes
    // three blanks for the three groups plus one copied blank, four in all.
    for (size_t i = 0; i < t.size();) {
        if (t[i] == '\n' || t[i] == '\t') {
            out += ' ';
            i++;
        } else if (t.compare(i, 4, "    ") == 0) {
            // Near the end of the text compare sees fewer than four characters and reports a
            // difference, so a short run of final blanks is copied one by one and nothing is read
            // past the end.
            out += ' ';
            i += 4;
        } else {
            out += t[i++];
        }
    }
    return out;
}

// Joins texts in one of two ways. With trailing set, each text brings its own blank, so the last
// one ends in a blank too, and the join is called with 0. Otherwise the texts go in unchanged and
// the join is called with 1.
std::string joinedWithBlanks(const std::vector<string>& v, bool trailing)
{
    Vector<string> texts;
    for (const string& s : v)
        texts.insert(trailing ? string((std::string(s.data()) + " ").c_str()) : s);
    // The join hands back a heap buffer that belongs to this function; it is copied into out first
    // and freed afterwards.
    char* j = VectorStringToChar3(&texts, trailing ? 0 : 1);
    std::string out = j;
    free(j);
    return out;
}

// Fills the four class lists from one pass over the classes. Example: a limit of 4, class A with 3
// initiators and 2 used, class B with 5 and 1 used. Three starters are in use, so one is free.
// Configured becomes "A(3) B(4) " and available becomes "A(1) B(1) ". The free count is not
// reduced from class to class, so each available number is what that class could get alone, and
// the numbers must not be added up.
void classLists(QvMachineStatus* m, MACH_STATUS_LONG* rec)
{
    const MachineLongWire& d = m->details;
    std::string state(m->startd_state.data());
    int maxStarters = limitNegative(d.max_starters);
    // Without execution the limit is 0, which brings initiator counts above zero down to 0 and
    // keeps those classes out of the configured list.
    int limit = d.execution ? maxStarters : 0;
    int free = 0;
    // In these four states free stays 0, so the available list ends up empty whatever the
    // initiator counts are. The test uses the raw state "Drain", not the "Draining" or "Drained"
    // wording that is shown to the user.
    if (state != "Down" && state != "Suspend" && state != "Drain" && state != "Flush") {
        // The sum is 64 bits wide, so adding up many classes cannot overflow an int. More use than
        // the limit gives a negative difference, which counts as none free: limit 4 with 6 used
        // yields 0.
        long long used = 0;
        for (const ClassStatusWire& c : d.classes)
            used += c.used;
        long long f = static_cast<long long>(maxStarters) - used;
        free = f < 0 ? 0 : static_cast<int>(f);
    }
    Vector<string> configured, available, draining, drained;
    for (const ClassStatusWire& c : d.classes) {
        std::string name(c.name.data());
        int n = c.initiators < limit ? c.initiators : limit;
        // Classes that come out as 0 are left out instead of being listed as "name(0)".
        if (n != 0)
            configured.insert(string((name + "(" + std::to_string(n) + ") ").c_str()));
        // A class that is not drained can offer its unused initiators, first raised to at least 0
        // and then capped by the free starters of the whole machine.
        if (!c.drained) {
            int a = c.initiators - c.used;
            a = a < 0 ? 0 : a;
            a = a < free ? a : free;
            if (a != 0)
                available.insert(string((name + "(" + std::to_string(a) + ") ").c_str()));
        } else if (state != "Down") {
            (c.used > 0 ? draining : drained).insert(string((name + " ").c_str()));
        }
    }
    // The entries already end in a blank, so the joins are called with 0. Each resulting buffer
    // becomes the property of the record.
    adopt(rec->configured_classes, VectorStringToChar3(&configured, 0));
    adopt(rec->available_classes, VectorStringToChar3(&available, 0));
    adopt(rec->draining_classes, VectorStringToChar3(&draining, 0));
    adopt(rec->drained_classes, VectorStringToChar3(&drained, 0));
}

// Each adapter's own text once, joined with blanks.
std::string adapterTexts(QvMachineStatus* m)
{
    Vector<string> texts;
    std::vector<std::string> seen;
    for (const AdapterStatusWire& a : m->details.adapters) {
        // Copied within the same statement, so the text does not depend on how long the object
        // returned by adapterText lives.
        std::string t = QvMachineStatus::adapterText(a).data();
        // A linear search through the texts already taken keeps the first occurrence and its
        // position. Two adapters with identical text therefore show up once.
        bool dup = false;
        for (const std::string& s : seen)
            dup = dup || s == t;
        if (dup)
            continue;
        seen.push_back(t);
        texts.insert(string(t.c_str()));
    }
    char* j = VectorStringToChar3(&texts, 1);
    std::string out = j;
    free(j);
    return out;
}

// Collects the steps of all classes in the order they are first met. A step listed under two
// classes is kept once, since the search covers the steps gathered so far and not just those of
// the current class.
std::string runningSteps(QvMachineStatus* m)
{
    std::vector<string> steps;
    for (const ClassStatusWire& c : m->details.classes)
        for (const string& s : c.steps) {
            bool dup = false;
            for (const string& x : steps)
                dup = dup || x == s;
            if (!dup)
                steps.push_back(s);
        }
    return joinedWithBlanks(steps, false);
}

// Only 0 and 1 have a meaning of their own; other values, negative ones included, read as "Not
// Supported".
const char* smtText(int smt)
{
    return smt == 0 ? "Disabled" : smt == 1 ? "Enabled" : "Not Supported";
}

}  // namespace

// calloc matters here: the text fields must be null before the first fill, because set and adopt
// free whatever the field holds. With plain malloc they would free garbage pointers.
MACH_STATUS_LONG* NewMachStatusLong()
{
    MACH_STATUS_LONG* r = static_cast<MACH_STATUS_LONG*>(calloc(1, sizeof(MACH_STATUS_LONG)));
    if (r == nullptr)
        OutOfMemory();
    return r;
}

// Releases the texts and then the record; null is accepted. A char* field added to the struct also
// needs an entry in this table, otherwise its last text leaks.
void FreeMachStatusLong(MACH_STATUS_LONG* r)
{
    if (r == nullptr)
        return;
    char** texts[] = {&r->name,          &r->machine,           &r->arch,           &r->opsys,
                      &r->sysprio,       &r->machprio,          &r->configured_classes, &r->available_classes,
                      &r->draining_classes, &r->drained_classes, &r->pools,          &r->fabric,
                      &r->adapters,      &r->features,          &r->resources,      &r->rset_type,
                      &r->mcms,          &r->subnet,            &r->state,          &r->start,
                      &r->suspend,       &r->resume,            &r->vacate,         &r->kill,
                      &r->machine_mode,  &r->schedd_state,      &r->running_steps,  &r->reservation_permitted,
                      &r->reservations,  &r->smt,               &r->power_policy,   &r->power_mode};
    for (char** t : texts)
        free(*t);
    free(r);
}

// Overwrites every field, so nothing of the previous machine survives in a reused record. Two
// steps read fields set earlier in this function and must stay behind them: config_time needs
// startd_avail, and mcms needs the rset_type text. A power policy of "off", in upper or lower
// case, makes the power mode "unknown" whatever the machine reported.
void CreateMachStatusLong(QvMachineStatus* m, MACH_STATUS_LONG* rec, string, QV_element*)
{
    const MachineLongWire& d = m->details;
    set(rec->name, m->name.data());
    set(rec->machine, m->name.data());
    set(rec->arch, m->architecture.data());
    set(rec->opsys, m->opsys.data());
    set(rec->sysprio, FormatExpression2(d.sysprio).data());
    set(rec->machprio, FormatExpression2(d.machprio).data());
    rec->virtual_memory = atLeast0(m->free_virtual_memory);
    rec->disk = m->free_disk;
    // Idle time stops at 9999, so 12000 is shown as 9999, the same cap as in the short record.
    rec->keyboard_idle = m->keyboard_idle > 9999 ? 9999 : m->keyboard_idle;
    rec->tmp = d.tmp_free;
    rec->load_avg = m->load_average < 0 ? 0 : m->load_average;
    classLists(m, rec);
    set(rec->pools, joinedWithBlanks(d.pools, true));
    string fabric;
    // The result comes back through the fabric argument, so the call has to precede the copy into
    // the record.
    MachineConnectivityInfo(m, fabric);
    set(rec->fabric, fabric.data());
    set(rec->adapters, adapterTexts(m));
    set(rec->features, joinedWithBlanks(d.features, true));
    // Kept as reported, so a negative value is printed as it is, although classLists treats it as
    // unlimited. The next field does go through limitNegative and would print 2147483647.
    rec->max_starters = d.max_starters;
    rec->max_dstg_starters = limitNegative(d.max_dstg_starters);
    rec->prestarted_starters = d.prestarted_starters;
    rec->total_memory = atLeast0(d.total_memory);
    rec->memory = atLeast0(m->physical_memory);
    rec->free_real_memory = d.free_real_memory;
    rec->large_page_size = d.large_page_size;
    // The page count is raised to at least 0 before the multiplication, so an unknown count of -1
    // gives 0 instead of a negative size; a size of 16 with 10 pages gives 160.
    rec->large_page_memory = d.large_page_size * atLeast0(d.large_pages);
    rec->free_large_page_memory = d.large_page_size * atLeast0(d.large_pages_free);
    rec->pages_freed = d.pages_freed;
    rec->pages_scanned = d.pages_scanned;
    rec->pages_paged_in = d.pages_paged_in;
    rec->pages_paged_out = d.pages_paged_out;
    // Passing 0 asks for the shortened text. The call can also raise the note flags that the
    // resource table reads.
    std::string res = MachineResourceText(m, 0);
    if (res.size() > kResourceLimit)
        res.resize(kResourceLimit);
    set(rec->resources, res);
    rec->startd_avail = m->startd_state == "Down" ? 0 : 1;
    // A machine whose startd is down gets time 0 in place of the reported configuration time.
    rec->config_time = rec->startd_avail ? static_cast<time_t>(d.config_time) : 0;
    rec->cpus = m->cpus;
    set(rec->rset_type, enum_to_string_rset(m->rset_type));
    set(rec->mcms, strcmp(rec->rset_type, "RSET_MCM_AFFINITY") == 0 ? oneLine(MachineMcmText(m)) : std::string());
    rec->speed = d.speed;
    set(rec->subnet, d.subnet.data());
    rec->master_priority = 0.0;   // no machine of this build is a master machine
    rec->custom_metric = m->custom_metric;
    // A plain "Drain" is split by the work left: with 3 running tasks it reads "Draining", with
    // none "Drained". Other states pass through unchanged. The pointer may refer to text inside m,
    // which is fine because set copies it.
    const char* state = m->startd_state.data();
    if (m->startd_state == "Drain")
        state = m->running_tasks != 0 ? "Draining" : "Drained";
    set(rec->state, state);
    rec->entered_state = static_cast<time_t>(d.state_time);
    set(rec->start, FormatExpression2(d.start).data());
    set(rec->suspend, FormatExpression2(d.suspend).data());
    set(rec->resume, FormatExpression2(d.resume).data());
    set(rec->vacate, FormatExpression2(d.vacate).data());
    set(rec->kill, FormatExpression2(d.kill).data());
    set(rec->machine_mode, d.machine_mode.data());
    rec->running_tasks = m->running_tasks;
    // Code 7 is the one ScheddStateText calls "Down", so this number and the state text agree.
    rec->schedd_avail = m->schedd_state == 7 ? 0 : 1;
    set(rec->schedd_state, ScheddStateText(m->schedd_state));
    rec->schedd_running = m->running_jobs;
    rec->pending = m->pending_jobs;
    rec->starting = m->starting_jobs;
    // These counters are fixed at 0 and not taken from the machine; their lines still appear in
    // the listing. The same holds for completed below.
    rec->idle = 0;
    rec->unexpanded = 0;
    rec->held = 0;
    rec->removed = 0;
    rec->remove_pending = m->remove_pending_jobs;
    rec->completed = 0;
    rec->total_jobs = m->total_jobs;
    set(rec->running_steps, runningSteps(m));
    set(rec->reservation_permitted, d.reservation_permitted ? "T" : "F");
    set(rec->reservations, "");
    set(rec->smt, smtText(d.smt));
    set(rec->power_policy, d.power_policy.data());
    set(rec->power_mode, strcasecmp(d.power_policy.data(), "off") == 0 ? "unknown" : d.power_mode.data());
    rec->timestamp = static_cast<time_t>(d.update_time);
}

// Called with null it prints only the separator line, and DisplayMachineBlocks uses that ahead of
// each record. Otherwise it prints the whole block in a fixed order and changes nothing in the
// record.
void DisplayLongFormat(MACH_STATUS_LONG* r)
{
    if (r == nullptr) {
        dprintfx(CMD_MSG, 15, 74, "===============================================================================\n");
        return;
    }
    // Passing null for %s is undefined, so a missing text is printed as an empty one.
    auto s = [](const char* t) { return t != nullptr ? t : ""; };
    const qv_mask_t plain = D_ALWAYS | D_NOHEADER;
    // Keys are padded to 20 characters to line up the equal signs; a key that fills all 20, such
    // as ReservationPermitted, has no blank before its sign.
    dprintfx(CMD_MSG, 15, 8, "Name                = %1$s\n", s(r->name));
    dprintfx(CMD_MSG, 15, 9, "Machine             = %1$s\n", s(r->machine));
    dprintfx(CMD_MSG, 15, 10, "Arch                = %1$s\n", s(r->arch));
    dprintfx(CMD_MSG, 15, 11, "OpSys               = %1$s\n", s(r->opsys));
    dprintfx(CMD_MSG, 15, 12, "SYSPRIO             = %1$s\n", s(r->sysprio));
    dprintfx(CMD_MSG, 15, 13, "MACHPRIO            = %1$s\n", s(r->machprio));
    // The temporary string made by kb lives until the call ends, so its c_str() is valid for the
    // printing. Storing that pointer for later use would leave it dangling.
    dprintfx(CMD_MSG, 15, 116, "VirtualMemory       = %1$s\n", kb(r->virtual_memory).c_str());
    dprintfx(CMD_MSG, 15, 117, "Disk                = %1$s\n", kb(r->disk).c_str());
    dprintfx(CMD_MSG, 15, 16, "KeyboardIdle        = %1$d\n", r->keyboard_idle);
    dprintfx(CMD_MSG, 15, 118, "Tmp                 = %1$s\n", kb(r->tmp).c_str());
    // %f prints six decimals, so a load of 1.5 appears as 1.500000.
    dprintfx(CMD_MSG, 15, 18, "LoadAvg             = %1$f\n", r->load_avg);
    dprintfx(CMD_MSG, 15, 19, "ConfiguredClasses   = %1$s\n", s(r->configured_classes));
    dprintfx(CMD_MSG, 15, 20, "AvailableClasses    = %1$s\n", s(r->available_classes));
    dprintfx(CMD_MSG, 15, 21, "DrainingClasses     = %1$s\n", s(r->draining_classes));
    dprintfx(CMD_MSG, 15, 22, "DrainedClasses      = %1$s\n", s(r->drained_classes));
    dprintfx(CMD_MSG, 15, 23, "Pool                = %1$s\n", s(r->pools));
    dprintfx(CMD_MSG, 15, 92, "FabricConnectivity  = %1$s\n", s(r->fabric));
    dprintfx(CMD_MSG, 15, 24, "Adapter             = %1$s\n", s(r->adapters));
    dprintfx(CMD_MSG, 15, 25, "Feature             = %1$s\n", s(r->features));
    dprintfx(CMD_MSG, 15, 26, "Max_Starters        = %1$d\n", r->max_starters);
    dprintfx(CMD_MSG, 15, 244, "Max_Dstg_Starters   = %1$d\n", r->max_dstg_starters);
    dprintfx(CMD_MSG, 15, 131, "Prestarted_Starters = %1$d\n", r->prestarted_starters);
    dprintfx(CMD_MSG, 15, 130, "Total Memory        = %1$s\n", mb(r->total_memory).c_str());
    dprintfx(CMD_MSG, 15, 119, "Memory              = %1$s\n", mb(r->memory).c_str());
    dprintfx(CMD_MSG, 15, 120, "FreeRealMemory      = %1$s\n", mb(r->free_real_memory).c_str());
    // The large page values get their unit from AbbreviatedByteFormat2, unlike the memory lines
    // above, which have a fixed "mb".
    dprintfx(CMD_MSG, 15, 127, "LargePageSize       = %1$s\n", AbbreviatedByteFormat2(r->large_page_size).data());
    dprintfx(CMD_MSG, 15, 128, "LargePageMemory     = %1$s\n", AbbreviatedByteFormat2(r->large_page_memory).data());
    dprintfx(CMD_MSG, 15, 129, "FreeLargePageMemory = %1$s\n",
             AbbreviatedByteFormat2(r->free_large_page_memory).data());
    // These counters are long long and need %lld; field type and format must be changed together,
    // since variable arguments are not converted to fit.
    dprintfx(CMD_MSG, 15, 121, "PagesFreed          = %1$lld\n", r->pages_freed);
    dprintfx(CMD_MSG, 15, 122, "PagesScanned        = %1$lld\n", r->pages_scanned);
    dprintfx(CMD_MSG, 15, 123, "PagesPagedIn        = %1$lld\n", r->pages_paged_in);
    dprintfx(CMD_MSG, 15, 124, "PagesPagedOut       = %1$lld\n", r->pages_paged_out);
    dprintfx(CMD_MSG, 15, 98, "ConsumableResources = %1$s\n", s(r->resources));
    dprintfx(CMD_MSG, 15, 28, "ConfigTimeStamp     = %1$s\n", time_text(r->config_time).c_str());
    dprintfx(CMD_MSG, 15, 29, "Cpus                = %1$d\n", r->cpus);
    dprintfx(plain, "RSetSupportType     = %s\n", s(r->rset_type));
    // The Mcms line exists only for this rset type, so other machines print one line fewer. It is
    // the same comparison that decides whether the mcms text is filled.
    if (strcmp(s(r->rset_type), "RSET_MCM_AFFINITY") == 0)
        dprintfx(plain, "Mcms                = %s\n", s(r->mcms));
    dprintfx(CMD_MSG, 15, 30, "Speed               = %1$f\n", r->speed);
    dprintfx(CMD_MSG, 15, 31, "Subnet              = %1$s\n", s(r->subnet));
    dprintfx(CMD_MSG, 15, 32, "MasterMachPriority  = %1$f\n", r->master_priority);
    dprintfx(CMD_MSG, 15, 33, "CustomMetric        = %1$d\n", r->custom_metric);
    dprintfx(CMD_MSG, 15, 34, "StartdAvail         = %1$d\n", r->startd_avail);
    dprintfx(CMD_MSG, 15, 35, "State               = %1$s\n", s(r->state));
    dprintfx(CMD_MSG, 15, 36, "EnteredCurrentState = %1$s\n", time_text(r->entered_state).c_str());
    dprintfx(CMD_MSG, 15, 37, "START               = %1$s\n", s(r->start));
    dprintfx(CMD_MSG, 15, 38, "SUSPEND             = %1$s\n", s(r->suspend));
    dprintfx(CMD_MSG, 15, 39, "CONTINUE            = %1$s\n", s(r->resume));
    dprintfx(CMD_MSG, 15, 40, "VACATE              = %1$s\n", s(r->vacate));
    dprintfx(CMD_MSG, 15, 41, "KILL                = %1$s\n", s(r->kill));
    dprintfx(CMD_MSG, 15, 82, "Machine Mode        = %1$s\n", s(r->machine_mode));
    dprintfx(CMD_MSG, 15, 230, "Running Tasks       = %1$d\n", r->running_tasks);
    dprintfx(CMD_MSG, 15, 43, "ScheddAvail         = %1$d\n", r->schedd_avail);
    dprintfx(CMD_MSG, 15, 44, "ScheddState         = %1$s\n", s(r->schedd_state));
    dprintfx(CMD_MSG, 15, 45, "ScheddRunning       = %1$d\n", r->schedd_running);
    dprintfx(CMD_MSG, 15, 46, "Pending             = %1$d\n", r->pending);
    dprintfx(CMD_MSG, 15, 47, "Starting            = %1$d\n", r->starting);
    dprintfx(CMD_MSG, 15, 48, "Idle                = %1$d\n", r->idle);
    dprintfx(CMD_MSG, 15, 49, "Unexpanded          = %1$d\n", r->unexpanded);
    dprintfx(CMD_MSG, 15, 50, "Held                = %1$d\n", r->held);
    dprintfx(CMD_MSG, 15, 51, "Removed             = %1$d\n", r->removed);
    dprintfx(CMD_MSG, 15, 52, "RemovedPending      = %1$d\n", r->remove_pending);
    dprintfx(CMD_MSG, 15, 53, "Completed           = %1$d\n", r->completed);
    dprintfx(CMD_MSG, 15, 54, "TotalJobs           = %1$d\n", r->total_jobs);
    dprintfx(CMD_MSG, 15, 132, "Running Steps       = %1$s\n", s(r->running_steps));
    dprintfx(CMD_MSG, 15, 133, "ReservationPermitted= %1$s\n", s(r->reservation_permitted));
    dprintfx(CMD_MSG, 15, 134, "Reservations        = %1$s\n", s(r->reservations));
    dprintfx(CMD_MSG, 15, 211, "SMT                 = %1$s\n", s(r->smt));
    dprintfx(CMD_MSG, 15, 246, "PowerMgmtPolicy     = %1$s\n", s(r->power_policy));
    dprintfx(CMD_MSG, 15, 247, "Power Mode          = %1$s\n", s(r->power_mode));
    dprintfx(CMD_MSG, 15, 55, "TimeStamp           = %1$s\n", time_text(r->timestamp).c_str());
}

// Prints up to count machines, beginning with first, which the caller has already fetched; the
// rest come from nextObj. A null object ends the walk early. The step expression runs before the
// count is tested, so with count 2 nextObj is called twice and the second result is dropped. A
// caller that goes on using the query must allow for that position.
void DisplayMachineBlocks(QvQueryMachines* machines, QvMachineStatus* first, int count, int adapters,
                          string clusterName, QV_element* cluster)
{
    if (adapters) {
        // The adapter listing follows the same pattern: one zeroed record, refilled for each
        // machine and freed once after the loop.
        ADAPTER_STATUS_LONG* rec = static_cast<ADAPTER_STATUS_LONG*>(calloc(1, sizeof(ADAPTER_STATUS_LONG)));
        if (rec == nullptr)
            OutOfMemory();
        int n = 0;
        for (QvMachineStatus* m = first; m != nullptr && n < count; m = machines->nextObj(), n++) {
            DisplayAdapterLongFormat(nullptr);
            CreateAdapterStatusLong(m, rec);
            DisplayAdapterLongFormat(rec);
        }
        FreeAdapterStatusLong(rec);
        return;
    }
    MACH_STATUS_LONG* rec = NewMachStatusLong();
    int n = 0;
    for (QvMachineStatus* m = first; m != nullptr && n < count; m = machines->nextObj(), n++) {
        // The separator goes before each block, the first one included, and none follows the last.
        DisplayLongFormat(nullptr);
        CreateMachStatusLong(m, rec, clusterName, cluster);
        DisplayLongFormat(rec);
    }
    FreeMachStatusLong(rec);
}
