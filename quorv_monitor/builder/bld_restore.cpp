// The job command file reader: the file's keyword list applied keyword by keyword through the
// step's setters, the first step's values shown in the builder windows.
#include "bld_restore.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "bld_cluster_files.h"
#include "bld_model.h"
#include "bld_parse.h"
#include "bld_script.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/helpers.h"
#include "qvapi/base/line_read.h"
#include "qvapi/base/version.h"
#include "qvapi/cmdfile_read.h"
#include "qvapi/expr_postfix.h"

namespace {

// Room for a toggle name built from a prefix and a value; longer names match no toggle.
constexpr size_t kToggleNameRoom = 1044;

// Measures with ap and writes with the copy, since a va_list can't be walked twice. The copy has
// to be taken before the first vsnprintf. A format error gives an empty string.
std::string format(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        vsnprintf(&out[0], out.size() + 1, fmt, again);
    va_end(again);
    return out;
}

// The formatted string is a temporary that lives until the end of the statement, so the pointer
// given to the hook is good only during the call.
#define SAY(...) bld_hooks()->message(format(__VA_ARGS__).c_str())

// Null becomes an empty string. The cast to unsigned char is needed because tolower is undefined
// for negative char values.
std::string lower(const char* s)
{
    std::string out = s != nullptr ? s : "";
    for (char& c : out)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

// A null on either side is never a match, not even null against null, so callers can pass hook
// results straight in.
bool same(const char* a, const char* b)
{
    return a != nullptr && b != nullptr && strcasecmp(a, b) == 0;
}

// Asks the hook on every call, with QV_DEFAULT standing in when it has no answer. The tests below
// and the messages therefore agree on one name.
const char* scheduler()
{
    const char* t = bld_hooks()->schedulerType();
    return t != nullptr ? t : "QV_DEFAULT";
}
bool qv_default()
{
    return same(scheduler(), "QV_DEFAULT");
}
bool backfill_or_gang()
{
    return same(scheduler(), "BACKFILL") || same(scheduler(), "GANG");
}

// A radio row: the names of its toggles in the order of their values.
struct Radio {
    // The text put before a keyword's value to build the toggle name that radio_index looks for.
    const char* prefix;
    const char* const* names;
    // Must equal the length of the names array, because radio_index reads exactly this many
    // entries.
    int count;
};
// In this and the following arrays the position of a name is the number passed to the setter, so
// reordering entries changes what gets stored.
const char* const kNotify[] = {"Notify_Always", "Notify_Complete", "Notify_Error", "Notify_Never", "Notify_Start"};
const char* const kCheckpoint[] = {"Checkpoint_no", "Checkpoint_yes", "Checkpoint_interval"};
const char* const kRestart[] = {"Restart_no", "Restart_yes"};
const char* const kRestartCkpt[] = {"RestartCkpt_no", "RestartCkpt_yes"};
const char* const kSameNodes[] = {"SameNodes_no", "SameNodes_yes"};
const char* const kCoschedule[] = {"Coschedule_no", "Coschedule_yes"};
// job_type compares positions in this array with BLD_SERIAL and BLD_MESHVALE, so the order has to
// stay in step with those constants.
const char* const kJobType[] = {"JobType_Serial", "JobType_Parallel", "JobType_Meshvale", "JobType_MPICH"};
const Radio kNotifyRow = {"Notify_", kNotify, 5};
const Radio kCheckpointRow = {"Checkpoint_", kCheckpoint, 3};
const Radio kRestartRow = {"Restart_", kRestart, 2};
const Radio kRestartCkptRow = {"RestartCkpt_", kRestartCkpt, 2};
const Radio kSameNodesRow = {"SameNodes_", kSameNodes, 2};
const Radio kCoscheduleRow = {"Coschedule_", kCoschedule, 2};
const Radio kJobTypeRow = {"JobType_", kJobType, 4};
// Indexed by a step's node_model. Model 0 has no toggle, which is why build_restore looks up only
// 1 to 4.
const char* const kNodeModels[] = {nullptr, "NodeModel_TPN", "NodeModel_TT", "NodeModel_Block", "NodeModel_TaskGeom"};

// Joins prefix and value and compares the result without regard to case: "YES" in the restart row
// becomes "Restart_YES", matches "Restart_yes" and returns 1. A null or empty value leaves the
// bare prefix, which matches nothing and gives -1.
int radio_index(const Radio& r, const char* value)
{
    std::string name = std::string(r.prefix) + (value != nullptr ? value : "");
    if (name.size() >= kToggleNameRoom)
        return -1;
    for (int i = 0; i < r.count; i++)
        if (strcasecmp(name.c_str(), r.names[i]) == 0)
            return i;
    return -1;
}

// Codes from here up are refused in apply before keyword_ is reached. The highest code in the text
// row table is 101, just below this limit.
enum { CODE_REFUSED_FROM = 102 };

// Walks the keyword list once and carries the state that makes later keywords depend on earlier
// ones. While display_ is nonzero, values go both to the windows and to the step's setters; the
// first keyword with code 19 ends that, and later steps are filled mostly through the setters
// alone.
class Reader {
public:
    // Keeps the path pointer without copying it, so the string has to outlive the reader. It is
    // used in messages and passed on to build_set_network.
    Reader(const char* path, int skeleton) : path_(path), skeleton_(skeleton) {}

    // Applies the keyword list; the list is left to the caller.
    void apply(char** list)
    {
        // Entries come in pairs, keyword then value, up to a null. If the null stands where a
        // value should be, the keyword is handled with an empty value and the loop returns,
        // because a further step of two would jump over the terminator.
        for (int i = 0; list[i] != nullptr; i += 2) {
            char* keyword = list[i];
            bool last = list[i + 1] == nullptr;
            const char* value = last ? "" : list[i + 1];
            // Lower-cases the keyword inside the caller's list, so messages show it that way too.
            // NQS keywords keep their case and are looked up as written.
            if (!nqs_)
                for (char* c = keyword; *c != '\0'; c++)
                    *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
            // A negative code means no match. The replacement lies beyond the key table and so
            // falls into the refused range below.
            int code = bld_keyword_code(keyword, nqs_);
            if (code < 0)
                code = GYRFAL_KEYTAB_SIZE + 100;
            // Code 19 closes a step. A skeleton read stops at the first one. Otherwise a new step
            // is added only if another keyword follows, so a list ending in this keyword doesn't
            // leave an empty step behind. Testing last first keeps list[i + 2] from being read
            // past the terminator.
            if (code == 19) {
                if (skeleton_ != 0)
                    return;
                display_ = 0;
                if (!last && list[i + 2] != nullptr)
                    bld_add_step();
            } else if (code >= CODE_REFUSED_FROM) {
                refuse(keyword);
            } else {
                keyword_(code, keyword, value);
            }
            if (last)
                return;
        }
    }

    void set_nqs(bool nqs) { nqs_ = nqs; }
    int display() const { return display_; }

private:
    void refuse(const char* keyword)
    {
        SAY("2539-143 The \"%s\" keyword in %s is not supported by the job builder.\n", keyword, path_);
    }

    // The setter runs for every step, the window only while display_ is on. Most keyword values
    // pass through here or through one of its sister helpers.
    void text(const char* row, const char* value, void (*setter)(const char*))
    {
        if (display_ != 0)
            bld_hooks()->showText(row, value);
        setter(value);
    }

    void toggle(const char* name)
    {
        if (display_ != 0 && name != nullptr)
            bld_hooks()->showToggle(name);
    }

    // A radio match; with no match the message and the default toggle.
    void radio(const Radio& r, const char* value, void (*setter)(int), const char* message, int fallback)
    {
        int i = radio_index(r, value);
        if (i < 0) {
            // The message serves as the format string and must hold exactly one %s for the value.
            // The setter still runs afterwards, with the fallback's index.
            SAY(message, value);
            i = fallback;
        }
        toggle(r.names[i]);
        setter(i);
    }

    // Does what text does, but through showItem, for rows that pick from a list instead of taking
    // free text.
    void item(const char* row, const std::string& value, void (*setter)(const char*))
    {
        if (display_ != 0)
            bld_hooks()->showItem(row, value.c_str());
        setter(value.c_str());
    }

    // One of the words (ignoring case), lower-cased into *out.
    static bool one_of(const char* value, std::initializer_list<const char*> words, std::string* out)
    {
        for (const char* w : words)
            if (same(value, w)) {
                *out = lower(w);
                return true;
            }
        return false;
    }

    // True means a message was given and the caller must drop the keyword. With backfillOnly set,
    // only BACKFILL and GANG accept the keyword; without it, every scheduler except QV_DEFAULT
    // does.
    bool refused_by_scheduler(const char* keyword, bool backfillOnly)
    {
        if (backfillOnly ? backfill_or_gang() : !qv_default())
            return false;
        SAY("2539-155  The %s keyword from your input file is not supported by the %s scheduler.  It is ignored.\n",
            keyword, scheduler());
        return true;
    }

    // The model depends on what came before: 0 under QV_DEFAULT, otherwise 2 if total_tasks was
    // already read and 1 if not. The order of keywords in the file therefore matters.
    void min_nodes(const char* value)
    {
        text("min_nodes", value, cmdSetMinNode);
        cmdSetNodeModel(qv_default() ? 0 : total_tasks_seen_ ? 2 : 1);
    }
    void max_nodes(const char* value)
    {
        text("max_nodes", value, cmdSetMaxNode);
        cmdSetNodeModel(qv_default() ? 0 : 1);
    }

    void startdate(const char* value)
    {
        // Splits at the first blank and takes the part with a colon as the time, so "10:30 12/25"
        // and "12/25 10:30" both give clock "10:30" and date "12/25". Without a blank nothing is
        // set and no message appears.
        const char* blank = strchr(value, ' ');
        if (blank == nullptr)
            return;
        std::string before(value, blank), after(blank + 1);
        bool timeFirst = before.find(':') != std::string::npos;
        const std::string& clock = timeFirst ? before : after;
        const std::string& date = timeFirst ? after : before;
        text("StartTime", clock.c_str(), cmdSetStartTime);
        text("StartDate", date.c_str(), cmdSetStartDate);
    }

    void checkpoint(const char* value)
    {
        // Done by hand instead of through radio because two older-style words are also accepted:
        // user_initiated becomes index 1 (yes) and system_initiated index 2 (interval). Anything
        // else is reported and stored as 0 (no).
        int i = radio_index(kCheckpointRow, value);
        if (i < 0) {
            if (same(value, "user_initiated")) {
                SAY("checkpoint = user_initiated is translated to yes.\n");
                i = 1;
            } else if (same(value, "system_initiated")) {
                SAY("checkpoint = system_initiated is translated to interval.\n");
                i = 2;
            } else {
                SAY("2539-133  %s is not a valid checkpoint option. It is ignored.\n", value);
                i = 0;
            }
        }
        toggle(kCheckpoint[i]);
        cmdSetCheckpoint(i);
    }

    void job_type(const char* value)
    {
        std::string v;
        // An invalid type returns before the setter, so the step keeps its job type. The rows
        // handled by radio differ in that they store a fallback.
        if (!one_of(value, {"serial", "parallel", "meshvale", "MPICH"}, &v)) {
            SAY("2539-139  %s is not a valid job type option. It is ignored.\n", value);
            return;
        }
        int i = radio_index(kJobTypeRow, value);
        if (i < 0)
            return;
        toggle(kJobType[i]);
        cmdSetJobType(i);
        if (conv_adapter != 0 && (i == BLD_SERIAL || i == BLD_MESHVALE))
            dprintfx(D_FULLDEBUG, "job_type=serial, network is ignored\n");
    }

    void blocking(const char* value)
    {
        if (refused_by_scheduler("blocking", true))
            return;
        BuildStepRecord* s = BuilderProcs;
        // Only the first character decides that the value is a number. The setter takes just the
        // kind, 2 for a count and 3 for unlimited, so the count itself is written into the step
        // record as an owned copy, after the old one is freed.
        if (isdigit(static_cast<unsigned char>(value[0]))) {
            if (display_ != 0)
                bld_hooks()->showText("childinput", value);
            toggle("Integer");
            cmdSetBlocking(2);
            free(s->blocking);
            s->blocking = strdup(value);
            cmdSetNodeModel(3);
        } else if (same(value, "unlimited")) {
            toggle("Unlimited");
            cmdSetBlocking(3);
            cmdSetNodeModel(3);
        } else {
            SAY("2539-180 Blocking, %s, is not valid.  It is ignored.\n", value);
        }
    }

    void resources(const char* value)
    {
        int count = 0;
        // Called only for the count; the returned names are not used here. With no resources
        // defined the statement is dropped without being parsed.
        bld_hooks()->resourceNames(&count);
        if (count < 1) {
            SAY("2539-188 The consumable resource %s is not defined.  It is ignored.\n", value);
            return;
        }
        // Parsing fills the window fields as it goes, so a failure halfway leaves some of them
        // set. They are cleared here and the step's resources are not touched.
        if (build_restore_resources(value) != 0) {
            bld_hooks()->clearResources();
            SAY("2539-183 The resources statement is not valid.  It is ignored.\n");
            return;
        }
        // Stores the statement as written, including any undefined resource that the parser
        // reported and passed over.
        cmdSetResources(value);
        bld_hooks()->saveResources();
    }

    void cluster_file(int list, const char* value)
    {
        BuildStepRecord* s = BuilderProcs;
        // The first file of a step goes into the text field and its setter. Once the step's count
        // is above zero, further files are appended to the list.
        int count = list == BLD_CLUSTER_IN ? s->cluster_input_count : s->cluster_output_count;
        if (count > 0)
            bld_append_cluster_file(list, value);
        else if (list == BLD_CLUSTER_IN)
            text("ClusterInput", value, cmdSetClusterIn);
        else
            text("ClusterOutput", value, cmdSetClusterOut);
    }

    void rset(const char* value)
    {
        std::string v = value;
        // The MCM controls are switched on for rset_mcm_affinity and off for any other value, so
        // this call is made in both cases. Only the MCM word is lower-cased; other values keep
        // their spelling.
        if (display_ != 0) {
            bool mcm = same(value, "rset_mcm_affinity");
            if (mcm)
                v = lower(value);
            bld_hooks()->sensitizeMcm(mcm);
            bld_hooks()->showItem("Rset", v.c_str());
        }
        cmdSetRset(v.c_str());
    }

    // The options form three groups, memory, sni and task placement, and the first option of a
    // group wins. "mcm_mem_req mcm_mem_pref mcm_distribute" stores code 0, reports mcm_mem_pref as
    // conflicting, then stores code 6. Repeating an option is reported the same way.
    void mcm_options(const char* value)
    {
        struct Option {
            const char* word;
            int group, code;
        } const options[] = {{"mcm_mem_req", 0, 0},  {"mcm_mem_pref", 0, 1},   {"mcm_mem_none", 0, 2},
                             {"mcm_sni_req", 1, 3},  {"mcm_sni_pref", 1, 4},   {"mcm_sni_none", 1, 5},
                             {"mcm_distribute", 2, 6}, {"mcm_accumulate", 2, 7}};
        std::string seen[3];
        std::string copy = value;
        size_t at = 0;
        while (at < copy.size()) {
            size_t b = copy.find_first_not_of(' ', at);
            if (b == std::string::npos)
                break;
            size_t e = copy.find(' ', b);
            std::string token = copy.substr(b, e == std::string::npos ? std::string::npos : e - b);
            at = e == std::string::npos ? copy.size() : e;
            const Option* o = nullptr;
            for (const Option& x : options)
                if (same(token.c_str(), x.word))
                    o = &x;
            // An unknown word is passed over with no message, and it doesn't occupy a group.
            if (o == nullptr)
                continue;
            if (!seen[o->group].empty()) {
                SAY("The mcm affinity option %s is ignored because it cannot be used with the option %s.\n",
                    token.c_str(), seen[o->group].c_str());
                continue;
            }
            if (display_ != 0)
                bld_hooks()->mcmToggles(o->code);
            cmdSetMcm(o->code);
            seen[o->group] = token;
        }
    }

    // Shared by the size, shape and partition keywords, which pass request 1, 2 and 3. The request
    // kind is set before the value.
    void mv_request(const char* row, const char* toggleName, int request, const char* value,
                    void (*setter)(const char*))
    {
        if (display_ != 0) {
            bld_hooks()->showText(row, value);
            bld_hooks()->showToggle(toggleName);
        }
        cmdSetMVRequest(request);
        setter(value);
    }

    // Chooses between two ways of storing the expression by the class that display_requirements
    // returns. Class 0 is split over the separate fields, class 4 is kept whole as text, and any
    // other class is reported as invalid. Once scanned, the expression is freed at the single exit
    // at the end.
    void requirements(const char* value)
    {
        QvPostfix* e = scan_postfix(value);
        if (e == nullptr) {
            SAY("2539-135  \"Requirements\" line in %s is not valid. It is ignored.\n", path_);
            return;
        }
        int cls = display_requirements(e);
        // Tested before the class, so a second Adapter drops the line even where its form could be
        // handled.
        if (found_adapter > 1) {
            SAY("2539-136  Adapter can only occur once in a valid Requirements line.  The \"Requirements\" line is "
                "ignored.\n");
        } else if (cls == 0) {
            // The third argument says which expression is meant: 1 for Requirements here, 0 in
            // preferences and 2 in mv_requirements. requirementField is given the same numbers.
            build_parse_requirements(e, Gyrfal_Keywords, 1, display_);
        } else if (cls == 4) {
            BuilderHooks* h = bld_hooks();
            if (found_adapter == 1 && (h->netProtocolOn("MPI") || h->netProtocolOn("DRAV"))) {
                SAY("XEMSG153  The \"Requirements\" line is ignored because there is already a network keyword in "
                    "the job cmd file.\n");
            } else {
                if (display_ != 0)
                    h->requirementField(1, "Requirement", value);
                cmdSetRequirement(value);
            }
        } else {
            SAY("2539-135  \"Requirements\" line in %s is not valid. It is ignored.\n", path_);
        }
        free_postfix(e);
    }

    void preferences(const char* value)
    {
        QvPostfix* e = scan_postfix(value);
        // An expression that can't be scanned is treated as class 16, so both kinds of invalid
        // input share one message. Classes other than 0 and 16 are kept as whole text.
        int cls = e != nullptr ? display_requirements(e) : 16;
        if (cls == 16) {
            SAY("2539-138  \"Preferences\" line in %s is not valid. It is ignored.\n", path_);
        } else if (found_adapter > 0) {
            // Even one Adapter is too many here, whereas a Requirements line may have one.
            SAY("2539-137  The \"Preference\" line in %s is ignored because Adapter Preferences are not valid.\n",
                path_);
        } else if (cls == 0) {
            build_parse_requirements(e, Gyrfal_Keywords, 0, display_);
        } else {
            if (display_ != 0)
                bld_hooks()->requirementField(0, "Preference", value);
            cmdSetPreference(value);
        }
        free_postfix(e);
    }

    void mv_requirements(const char* value)
    {
        QvPostfix* e = scan_postfix(value);
        if (e == nullptr) {
            SAY("2539-023  \"Meshvale Requirements\" line in %s is not valid. It is ignored.\n", path_);
            return;
        }
        int cls = 0;
        bool memory = false;
        // Sorts the expression by its tokens. Class 0 is a single memory test with ==, 4 is a more
        // complex expression that is kept as text, and 16 is one that names anything but memory.
        // The loop goes on after finding 4, because a foreign name further along must still turn
        // the result into 16.
        for (int i = 0; i < e->count && cls != 16; i++) {
            const QvToken& t = e->tokens[i];
            if (t.kind == QV_TOK_AND || t.kind == QV_TOK_END)
                continue;
            if (t.kind != QV_TOK_NAME) {
                cls = 4;
                continue;
            }
            if (strcasecmp(t.text, "memory") != 0) {
                cls = 16;
                break;
            }
            // In postfix order "memory == 512" is name, number, operator, so the operator is two
            // tokens after the name. The bound is tested before that token is read. A second
            // memory term or another operator gives class 4.
            if (memory || i + 2 >= e->count || e->tokens[i + 2].kind != QV_TOK_EQ)
                cls = 4;
            memory = true;
            // Passes over the operand and the operator; the loop's own increment then moves to the
            // next term.
            i += 2;
        }
        if (cls == 0) {
            build_parse_requirements(e, Gyrfal_Keywords, 2, display_);
        } else if (cls == 4) {
            if (display_ != 0)
                bld_hooks()->requirementField(2, "MVrequirement", value);
            cmdSetMVRequirement(value);
        } else {
            SAY("2539-023  \"Meshvale Requirements\" line in %s is not valid. It is ignored.\n", path_);
        }
        free_postfix(e);
    }

    // Once an Adapter requirement has been converted, that conversion takes precedence and
    // explicit network keywords are dropped. The callers pass index 0 for MPI and 1 for DRAV.
    void network(const char* protocol, int index, const char* value)
    {
        if (conv_adapter != 0) {
            SAY("2539-158  The network statement in your input file is ignored because an Adapter Requirement was "
                "converted to a network statement.\n");
            return;
        }
        build_set_network(protocol, index, value, path_, display_);
    }

    void keyword_(int code, const char* keyword, const char* value);

    const char* path_;
    int skeleton_;
    int display_ = 1;
    bool nqs_ = false;
    bool total_tasks_seen_ = false;
};

// Looks in the text row table first and goes to the switch only if the code isn't there. A case
// for a code listed in the table would never run, so a keyword that needs checking has to be taken
// out of the table.
void Reader::keyword_(int code, const char* keyword, const char* value)
{
    // The rows whose value goes as it is into a text field and its setter.
    struct TextRow {
        int code;
        const char* row;
        void (*setter)(const char*);
    } static const rows[] = {
        {0, "Executable", cmdSetExecutable},    {1, "Arguments", cmdSetParameters},
        {2, "Stdin", cmdSetStdin},              {3, "Stdout", cmdSetStdout},
        {4, "Stderr", cmdSetStderr},            {5, "Workdir", cmdSetWorkdir},
        {7, "NotifyUser", cmdSetNotifyUser},    {10, "Environment", cmdSetEnvironment},
        {12, "Shell", cmdSetShell},             {15, "Priority", cmdSetPriority},
        {16, "Class", cmdSetClass},             {30, "ImageSize", cmdSetImageSize},
        {31, "cpu_limit", cmdSetCpuLimit},      {32, "data_limit", cmdSetDataLimit},
        {33, "core_limit", cmdSetCoreLimit},    {34, "file_limit", cmdSetFileLimit},
        {35, "stack_limit", cmdSetStackLimit},  {36, "rss_limit", cmdSetRssLimit},
        {39, "AccountNo", cmdSetAccountNo},     {40, "Comment", cmdSetComment},
        {44, "StepName", cmdSetStepName},       {45, "Depend", cmdSetDependency},
        {50, "job_cpu_limit", cmdSetJobCPULimit}, {53, "wall_clock_limit", cmdSetWallClockLimit},
        {67, "ckpt_dir", cmdSetCkptDir},        {68, "ckpt_file", cmdSetCkptFile},
        {70, "ckpt_time_limit", cmdSetCkptLimit}, {84, "ckpt_exec_dir", cmdSetCkptExecDir},
        {97, "as_limit", cmdSetAsLimit},        {98, "nproc_limit", cmdSetNprocLimit},
        {99, "memlock_limit", cmdSetMemlockLimit}, {100, "locks_limit", cmdSetLocksLimit},
        {101, "nofile_limit", cmdSetNofileLimit},
    };
    for (const TextRow& r : rows)
        if (r.code == code) {
            text(r.row, value, r.setter);
            return;
        }
    std::string v;
    switch (code) {
    case 8:
        radio(kNotifyRow, value, cmdSetNotification, "2539-132  %s is not a valid notification option. It is ignored.\n",
              1);
        break;
    case 9: checkpoint(value); break;
    // The job name belongs to the whole job, so it is taken only until the first step is closed.
    // Code 79 follows the same rule.
    case 11:
        if (display_ != 0)
            cmdSetJobName(value);
        break;
    case 13: startdate(value); break;
    case 17: requirements(value); break;
    case 18: preferences(value); break;
    // Accepted without effect. Without this case the keyword would reach the default branch and be
    // reported as not supported.
    case 28: break;
    case 29:
        radio(kRestartRow, value, cmdSetRestart, "2539-134  %s is not a valid Restart option. It is ignored.\n", 0);
        break;
    case 37:
        // Lower-cased before the comparison, so "UserSys" passes and is stored as "usersys".
        v = lower(value);
        if (v != "user" && v != "system" && v != "usersys") {
            SAY("2539-099 Hold, %s, is not valid.  It is ignored.\n", value);
            break;
        }
        item("Hold", v, cmdSetHold);
        break;
    case 41: min_nodes(value); break;
    case 42: max_nodes(value); break;
    case 43: job_type(value); break;
    case 46: cmdSetParPath(value); break;
    case 51:
        // A group missing from the list is still stored; the message only asks the user to verify
        // it. The check is made just while values are being displayed.
        if (display_ != 0 && !bld_hooks()->showItem("Group", value))
            SAY("2539-109 %s is not a configured %s name. Verify the %s statement before submitting the job.\n", value,
                keyword, keyword);
        cmdSetGroup(value);
        break;
    case 52: cmdSetNumber(value); break;
    case 54: network("DRAV", 1, value); break;
    case 55: network("MPI", 0, value); break;
    case 56: {
        // Takes "min,max" with either side optional: "2,4" sets both, "2" and "2," set only the
        // minimum, and ",4" sets only the maximum.
        const char* comma = strchr(value, ',');
        std::string minimum = comma != nullptr ? std::string(value, comma) : std::string(value);
        if (!minimum.empty())
            min_nodes(minimum.c_str());
        if (comma != nullptr && comma[1] != '\0')
            max_nodes(comma + 1);
        break;
    }
    case 57:
        if (!one_of(value, {"shared", "not_shared", "slice_not_shared"}, &v)) {
            SAY("2539-097 Node Usage, %s, is not valid.  It is ignored.\n", value);
            break;
        }
        item("NodeUsage", v, cmdSetNodeUsage);
        break;
    case 58:
    case 59:
        if (refused_by_scheduler("tasks_per_node", false))
            break;
        text("tasks_per_node", value, cmdSetTasksPerNode);
        cmdSetNodeModel(1);
        break;
    case 60:
        if (refused_by_scheduler("total_tasks", false))
            break;
        if (display_ != 0) {
            text("total_tasks", value, cmdSetTotalTasks);
        } else {
            // Past the first step the record is written directly, and the old string has to be
            // freed before it is replaced.
            free(BuilderProcs->total_tasks);
            BuilderProcs->total_tasks = strdup(value);
        }
        // A blocking value read earlier has already chosen model 3, and total_tasks must not
        // replace it.
        if (BuilderProcs->blocking_kind < 1)
            cmdSetNodeModel(2);
        total_tasks_seen_ = true;
        break;
    case 61: SAY("%s: 2512-618 Version %s of Quorvane does not support %s.\n", "build_restore",
                 qv_product_version(), "PVM3");
        break;
    case 63: blocking(value); break;
    case 64:
        if (refused_by_scheduler("task_geometry", true))
            break;
        // The geometry is checked against the current step before anything is shown or stored, so
        // a bad one leaves the step's node model alone.
        if (build_check_geometry(BuilderProcs, value, 1) != 0) {
            SAY("2539-179  task_geometry, %s, is not valid.  It is ignored.\n", value);
            break;
        }
        text("task_geometry", value, cmdSetTaskGeometry);
        cmdSetNodeModel(4);
        break;
    case 65: resources(value); break;
    case 66:
        radio(kRestartCkptRow, value, cmdSetRestartCkpt,
              "2539-196  %s is not a valid Start From Ckpt option. It is ignored.\n", 0);
        break;
    case 69:
        radio(kSameNodesRow, value, cmdSetSameNodes, "2539-197  %s is not a valid Same Nodes option. It is ignored.\n",
              0);
        break;
    case 71:
        // One keyword covers both protocols: the combined option is switched on first, then the
        // value is handled as an MPI network statement.
        cmdSetNetMPI_DRAV(1);
        bld_hooks()->netOption("MPICKmpi_drav*button_0", true);
        network("MPI", 0, value);
        break;
    case 72: {
        // The position is the page number given to the setter, so the order must match the chain
        // of tests below. An empty value is valid and selects entry 0, the blank item.
        static const char* const items[] = {" ", "Yes", "Mandatory", "No"};
        int page = -1;
        if (*value == '\0')
            page = 0;
        else if (same(value, "y") || same(value, "yes"))
            page = 1;
        else if (same(value, "m") || same(value, "mandatory"))
            page = 2;
        else if (same(value, "n") || same(value, "no"))
            page = 3;
        if (page < 0) {
            SAY("2539-106 Large Page, %s, is not valid.  It is ignored.\n", value);
            break;
        }
        if (display_ != 0)
            bld_hooks()->showItem("LargePage", items[page]);
        cmdSetLargePage(page);
        break;
    }
    case 76:
        if (!one_of(value, {"yes", "no"}, &v)) {
            SAY("2539-125 %s is not a valid Bulk Transfer option. It is ignored.\n", value);
            break;
        }
        item("BulkXfer", v, cmdSetBulkXfer);
        break;
    case 78:
        if (!one_of(value, {"master", "all"}, &v)) {
            SAY("2539-126 %s is not a valid Copy Environment option. It is ignored.\n", value);
            break;
        }
        item("CopyEnvironment", v, cmdSetCopyEnv);
        break;
    case 79:
        if (display_ != 0)
            cmdSetCluster(value);
        break;
    case 80: cluster_file(BLD_CLUSTER_IN, value); break;
    case 81: cluster_file(BLD_CLUSTER_OUT, value); break;
    case 82: rset(value); break;
    case 83: mcm_options(value); break;
    case 85: mv_request("size", "MV_BySize", 1, value, cmdSetMVSize); break;
    case 86: mv_request("shape", "MV_ByShape", 2, value, cmdSetMVShape); break;
    case 87: {
        static const char* const kinds[] = {"Torus", "Mesh", "Prefer_Torus"};
        int k = 0;
        // Stores the position plus one, so Torus is 1, Mesh 2 and Prefer_Torus 3. Zero is left to
        // mean no match, and it reaches the setter after the message.
        for (int i = 0; i < 3; i++)
            if (same(value, kinds[i]))
                k = i + 1;
        if (k == 0)
            SAY("2539-113 %s is not a valid mv_connection option. It is ignored.\n", value);
        cmdSetMVConnection(k);
        break;
    }
    case 88: {
        int k = same(value, "True") ? 1 : same(value, "False") ? 2 : 0;
        if (k == 0) {
            SAY("2539-114 %s is not a valid mv_rotate option. It is ignored.\n", value);
            toggle("True");
        }
        cmdSetMVRotate(k);
        break;
    }
    case 90: mv_request("partition", "MV_ByPartition", 3, value, cmdSetMVPartition); break;
    case 91:
        radio(kCoscheduleRow, value, cmdSetCoschedule, "2539-197  %s is not a valid coschedule option. It is ignored.\n",
              0);
        break;
    case 92: mv_requirements(value); break;
    case 93:
        if (!one_of(value, {"yes", "no", "as_is"}, &v)) {
            SAY("2539-024 %s is not a valid smt option. It is ignored.\n", value);
            break;
        }
        item("SMT", v, cmdSetSMT);
        break;
    // Catches codes below the refused limit that have neither a table row nor a case.
    default: refuse(keyword); break;
    }
}

}  // namespace

// Returns the sum of the counts from nls_verify_string, leaving comment lines out. It reads to the
// end of the file and then rewinds, so the next reader starts at the top.
int nls_check_file(FILE* file)
{
    int total = 0;
    for (char* line = qv_getline(file); line != nullptr; line = qv_getline(file)) {
        if (ckcommentln(line) != 0)
            continue;
        int n = nls_verify_string("xquorv", line);
        if (n > 0)
            SAY("2539-159 The input file contains non-ASCII characters,\n %s\nThis line will be ignored.\n", line);
        total += n;
    }
    rewind(file);
    return total;
}

// Returns 1 when the file was loaded and 0 when it couldn't be opened, gave no keyword list or had
// a script that couldn't be read. The windows are cleared only after the open succeeds, so a wrong
// path leaves them as they were.
int build_restore(const char* path, int skeleton)
{
    bld_keyword_code("queue", false);  // builds the sorted keyword arrays once
    FILE* file = fopen(path, "r");
    if (file == nullptr) {
        SAY("2539-131 Cannot open file %s errno=%d.  Using built-in defaults.\n", path, errno);
        return 0;
    }
    SAY("Setting Job Builder fields from %s.\n", path);
    fgetc(file);
    rewind(file);
    Build_Dialogue_Clear();
    // These globals are read while the list is applied and again near the end. Values left from an
    // earlier load would make this file's network or Adapter lines be dropped.
    found_adapter = conv_adapter = conv_znt_user = 0;
    for (int& once : bld_shown_once)
        once = 1;

    nls_check_file(file);
    int kind = type_of_input_file(file);
    // Finding the type reads from the file, so the position has to return to the start before the
    // list reader runs.
    rewind(file);
    // The kind decides both which reader builds the list and whether Reader lower-cases the
    // keywords, so set_nqs has to come before apply.
    bool nqs = kind == QV_CMDFILE_NQS;
    char** list = nqs ? read_nqs_file(file, 0) : read_gyrfal_file(file, kind, 0);
    fclose(file);
    if (list == nullptr)
        return 0;

    Reader reader(path, skeleton);
    reader.set_nqs(nqs);
    reader.apply(list);

    int result = 1;
    if (skeleton == 0) {
        // Applying the list can leave BuilderProcs on a later step. Going back to the first one
        // makes the step shown in the windows the current one again, and the node model further
        // down is read from it.
        BuilderProcs = First_Proc;
        Step_Num = 1;
        if (cmdGetScript(path) == 0) {
            SAY("%s: 2512-005 Open failed for file %s, errno = %d.\n", "xquorv", path, errno);
            result = 0;
        }
    }
    // In an NQS file where no step was closed, the file itself becomes the executable. A display()
    // that is still nonzero is the sign of that.
    if (result != 0 && nqs && reader.display() != 0) {
        bld_hooks()->showText("Executable", path);
        cmdSetExecutable(path);
    }
    // Frees keywords and values alike, up to the null, and then the array. This stands ahead of
    // the failure return so that both outcomes release the list.
    for (char** p = list; *p != nullptr; p++)
        free(*p);
    free(list);
    if (result == 0)
        return 0;

    // Applies only when exactly one Adapter was found and it was marked for conversion. An MPI or
    // DRAV network that is already on wins; otherwise the user is asked to confirm.
    if (conv_znt_user != 0 && found_adapter == 1) {
        if (bld_hooks()->netProtocolOn("MPI") || bld_hooks()->netProtocolOn("DRAV"))
            SAY("XEMSG150  The Adapter %s in the \"Requirements\" line is ignored because there is already a network "
                "keyword in the job cmd file.\n",
                "znt_user");
        else
            bld_hooks()->confirmZntUser();
    }
    // Several keywords change the node model and the last one read wins, so its toggle is shown
    // once, after the whole list has been applied.
    int model = BuilderProcs->node_model;
    if (model >= 1 && model <= 4)
        bld_hooks()->showToggle(kNodeModels[model]);
    bld_hooks()->pressEnter();
    return 1;
}

// Starts from fresh steps and records the path only after a successful load, so a failed read
// leaves keep_fileid naming the previous file.
void read_input_file(const char* path)
{
    if (path == nullptr)
        return;
    fresh_procs();
    if (build_restore(path, 0) != 0) {
        // Copied before the old string is freed, because the caller may pass keep_fileid itself as
        // the path.
        char* copy = strdup(path);
        free(keep_fileid);
        keep_fileid = copy;
        return;
    }
    bld_hooks()->dialog(BLD_DLG_ERROR, format("Error reading input file, %s.", path).c_str(), 109);
}
