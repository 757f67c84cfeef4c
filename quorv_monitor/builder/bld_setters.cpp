// The field setters of the current step: plain strings, codes, and the checked values.
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bld_model.h"
#include "bld_parse.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/real_cwd.h"

// The number of "adapter" words in the last text given to cmdSetRequirement(), updated even when
// that text is refused. It has external linkage, so other units can read it.
int bld_adapter_count = 0;

namespace {

// Setters reach the current step through here. BuilderProcs is read only after bld_ensure_job()
// and is not tested for NULL, so that call has to leave a current step behind.
BuildStepRecord* cur()
{
    bld_ensure_job();
    return BuilderProcs;
}

// Empty text and NULL both clear the field to NULL, so a field set here never holds "". The old
// value is freed before text is copied, so text must not point into the field being set.
void set_string(char** field, const char* text)
{
    free(*field);
    *field = (text == nullptr || *text == '\0') ? nullptr : strdup(text);
}

// A copy, empty text included (the requirement and preference parts).
void set_copy(char** field, const char* text)
{
    // As in set_string(), the old value goes first, so text must not be the field's own string.
    free(*field);
    *field = text != nullptr ? strdup(text) : nullptr;
}

std::string format(const char* fmt, va_list ap)
{
    // Measuring consumes an argument list, so it works on a copy and leaves ap for the second pass
    // that writes.
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    // The string has n characters and vsnprintf() gets n + 1, its final zero landing on the
    // string's own terminator. A formatting error or an empty result gives an empty string.
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        vsnprintf(&out[0], out.size() + 1, fmt, ap);
    return out;
}

// Sends a formatted line to the message hook. No newline is added, so the formats that need one
// carry it themselves.
void say(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string text = format(fmt, ap);
    va_end(ap);
    bld_hooks()->message(text.c_str());
}

// A dialogue shown once until the windows are cleared; win opens first.
void once(int flag, BldWindow win, BldDialog kind, int help, const char* fmt, ...)
{
    // Only the dialogue is held back here. Callers set found_errors themselves, so that a value
    // can count as an error even when its dialogue has been shown before.
    if (bld_shown_once[flag] != 0)
        return;
    bld_shown_once[flag] = 1;
    va_list ap;
    va_start(ap, fmt);
    std::string text = format(fmt, ap);
    va_end(ap);
    if (win != BLD_WIN_NONE)
        bld_hooks()->openWindow(win);
    bld_hooks()->dialog(kind, text.c_str(), help);
}

// Unlike once(), this shows its dialogue on every call.
void dialog(BldWindow win, BldDialog kind, int help, const char* text)
{
    if (win != BLD_WIN_NONE)
        bld_hooks()->openWindow(win);
    bld_hooks()->dialog(kind, text, help);
}

bool empty(const char* t)
{
    return t == nullptr || *t == '\0';
}

// Follows atoi(): "12" gives 12, while "abc" and NULL give 0. The callers that demand a positive
// number therefore refuse text without a number by the same test that refuses zero.
int as_int(const char* t)
{
    return t != nullptr ? atoi(t) : 0;
}

// The cast to unsigned char is needed because tolower() is undefined for negative values other
// than EOF, which plain char can produce for bytes above 127.
void lower_in_place(char* t)
{
    for (; t != nullptr && *t != '\0'; t++)
        *t = static_cast<char>(tolower(static_cast<unsigned char>(*t)));
}

// A lower-cased copy of text checked against the accepted words; empty text is accepted.
bool one_of(const char* text, std::string& lowered, const char* const* words)
{
    // lowered is filled even when the answer is false, because the callers quote it in their
    // messages and store it when it is accepted. The word list must end with nullptr.
    lowered = text != nullptr ? text : "";
    lower_in_place(&lowered[0]);
    if (lowered.empty())
        return true;
    for (; *words != nullptr; words++)
        if (lowered == *words)
            return true;
    return false;
}

// An unset mode does not count as US.
bool is_us(const char* mode)
{
    return mode != nullptr && strcasecmp(mode, "US") == 0;
}

// The checkpoint path check for directory d and file f.
void ckpt_path_check(const char* d, const char* f)
{
    // Without a file name there is no path to measure, so a directory set on its own passes. The
    // path is built only to take its length; nothing is looked up on disk and nothing is stored.
    if (empty(f))
        return;
    BuildStepRecord* s = cur();
    std::string full;
    // An absolute file name stands alone and the directory plays no part.
    if (f[0] == '/') {
        full = f;
    } else {
        std::string part;
        if (!empty(d)) {
            part = d;
            if (part.back() != '/')
                part += '/';
        }
        if (!empty(d) && d[0] == '/') {
            full = part + f;
        } else {
            // A relative directory, or none, is placed under the class's checkpoint directory, or
            // under the step's initial directory when the class gives none. With prefix "/home/a",
            // directory "ck" and file "x" the result is "/home/a/ck/x".
            const char* prefix = bld_hooks()->classCkptDir(s->p.step_class);
            if (empty(prefix))
                prefix = s->p.initialdir;
            std::string pre = prefix != nullptr ? prefix : "";
            if (pre.empty() || pre.back() != '/')
                pre += '/';
            full = pre + part + f;
        }
    }
    // The final length is unknown while a "$(" macro is present, so the notice comes 10 characters
    // early, from 246 on, and as information. Text with a macro that is already over 255 also ends
    // here and not in the error branch. Without macros, exactly 255 characters still pass.
    if (full.find("$(") != std::string::npos && full.size() > 245) {
        once(BLD_ONCE_PATHLEN, BLD_WIN_CKPT, BLD_DLG_INFO, 0xee,
             "The length of the ckpt file full path name may exceed 255 characters after macros are "
             "expanded: %s.",
             full.c_str());
        found_errors = 1;
    } else if (full.size() > 255) {
        once(BLD_ONCE_103, BLD_WIN_CKPT, BLD_DLG_ERROR, 0xef,
             "2539-103 The length of the ckpt file full path name exceeds 255 characters: %s.", full.c_str());
        found_errors = 1;
    }
}

// The number of words "adapter" in text, split at blanks and parentheses, ignoring case.
int adapter_words(const char* text)
{
    // Works on a lower-cased copy, so text is left as it was. "(Adapter == x)" splits into
    // "adapter", "==" and "x" and counts one; "adapters" counts none, since the whole word must
    // match.
    std::string t = text != nullptr ? text : "";
    lower_in_place(&t[0]);
    int count = 0;
    size_t i = 0;
    while (i < t.size()) {
        while (i < t.size() && (isspace(static_cast<unsigned char>(t[i])) || t[i] == '(' || t[i] == ')'))
            i++;
        // After trailing blanks the word from b to i is empty and matches nothing.
        size_t b = i;
        while (i < t.size() && !(isspace(static_cast<unsigned char>(t[i])) || t[i] == '(' || t[i] == ')'))
            i++;
        if (t.compare(b, i - b, "adapter") == 0 && i - b == 7)
            count++;
    }
    return count;
}

// "<...MPI|...DRAV>_<value>": the protocol's field and the value up to a blank.
char** net_target(const char* text, char** mpi, char** drav, std::string& value)
{
    if (text == nullptr)
        return nullptr;
    // The split is at the first underscore, so "MPI_not_shared" gives the tag "MPI" and the value
    // "not_shared".
    const char* us = strchr(text, '_');
    if (us == nullptr)
        return nullptr;
    std::string tag(text, us);
    value = us + 1;
    size_t blank = value.find(' ');
    if (blank != std::string::npos)
        value.erase(blank);
    // Only the end of the tag is compared, so a longer name in front of DRAV or MPI is accepted. A
    // tag with neither ending gives NULL, and the callers then change nothing.
    if (tag.size() >= 4 && tag.compare(tag.size() - 4, 4, "DRAV") == 0)
        return drav;
    if (tag.size() >= 3 && tag.compare(tag.size() - 3, 3, "MPI") == 0)
        return mpi;
    return nullptr;
}

// Empty text clears the field. Otherwise "max" in any case or a positive number is stored as
// typed, and a refused value leaves the earlier one in place.
void set_instances(char** field, const char* text)
{
    if (empty(text)) {
        set_string(field, nullptr);
        return;
    }
    if (strcasecmp(text, "max") != 0 && as_int(text) <= 0) {
        say("2539-108 Instances, %s, is not valid.  It is ignored.\n", text);
        found_errors = 1;
        return;
    }
    set_string(field, text);
}

// The order of the tests matters: empty text clears the field whatever the mode is, and only then
// is US required. As an unset mode is refused too, the communication mode has to be set before the
// blocks. The mode refusal leaves found_errors alone, while a count that is not positive sets it.
void set_rcxt(char** field, const char* mode, const char* text)
{
    if (empty(text)) {
        set_string(field, nullptr);
        return;
    }
    if (!is_us(mode)) {
        say("2539-111 Cannot set rCxt Blocks with a communication mode of IP. It is ignored.\n");
        return;
    }
    if (as_int(text) <= 0) {
        say("2539-110 rCxtBlocks, %s, is not valid.  It is ignored.\n", text);
        found_errors = 1;
        return;
    }
    set_string(field, text);
}

// Tests the code stored by cmdSetJobType(), so the Meshvale setters that ask here do nothing until
// the job type has been set.
bool meshvale()
{
    return cur()->job_type_code == BLD_MESHVALE;
}

}  // namespace

// ---- plain strings ------------------------------------------------------------------------
#define BLD_PLAIN(fn, field)              \
    void fn(const char* text)             \
    {                                     \
        set_string(&cur()->field, text);  \
    }
// These setters store the text unchecked, and empty text clears the field. The field argument is
// pasted after "cur()->", which is why it can be a path such as p.account->account_no; that one
// needs the step's account record to exist already.
BLD_PLAIN(cmdSetExecutable, p.executable)
BLD_PLAIN(cmdSetParameters, p.arguments)
BLD_PLAIN(cmdSetStdin, p.input)
BLD_PLAIN(cmdSetStdout, p.output)
BLD_PLAIN(cmdSetStderr, p.error)
BLD_PLAIN(cmdSetNotifyUser, p.notify_user)
BLD_PLAIN(cmdSetStartDate, start_date)
BLD_PLAIN(cmdSetStartTime, start_clock)
BLD_PLAIN(cmdSetClass, p.step_class)
BLD_PLAIN(cmdSetHold, hold)
BLD_PLAIN(cmdSetAccountNo, p.account->account_no)
BLD_PLAIN(cmdSetEnvironment, p.environment)
BLD_PLAIN(cmdSetShell, p.shell)
BLD_PLAIN(cmdSetGroup, p.group)
BLD_PLAIN(cmdSetStepName, p.step_name)
BLD_PLAIN(cmdSetDependency, p.dependency)
BLD_PLAIN(cmdSetComment, p.comment)
BLD_PLAIN(cmdSetResources, step_resources)
BLD_PLAIN(cmdSetParPath, p.par_path)
BLD_PLAIN(cmdSetCkptExecDir, p.ckpt_execute_dir)
BLD_PLAIN(cmdSetCkptLimit, ckpt_time_limit)
BLD_PLAIN(cmdSetMPINetType, mpi_network)
BLD_PLAIN(cmdSetDRAVNetType, drav_network)
BLD_PLAIN(cmdSetSubmitHost, p.submit_host)
BLD_PLAIN(cmdSetCpuLimit, cpu_limit)
BLD_PLAIN(cmdSetFileLimit, file_limit)
BLD_PLAIN(cmdSetCoreLimit, core_limit)
BLD_PLAIN(cmdSetRssLimit, rss_limit)
BLD_PLAIN(cmdSetDataLimit, data_limit)
BLD_PLAIN(cmdSetAsLimit, as_limit)
BLD_PLAIN(cmdSetNprocLimit, nproc_limit)
BLD_PLAIN(cmdSetMemlockLimit, memlock_limit)
BLD_PLAIN(cmdSetLocksLimit, locks_limit)
BLD_PLAIN(cmdSetNofileLimit, nofile_limit)
BLD_PLAIN(cmdSetStackLimit, stack_limit)
BLD_PLAIN(cmdSetJobCPULimit, job_cpu_limit)
BLD_PLAIN(cmdSetWallClockLimit, wall_clock_limit)
#undef BLD_PLAIN

#define BLD_COPY(fn, field)             \
    void fn(const char* text)           \
    {                                   \
        set_copy(&cur()->field, text);  \
    }
BLD_COPY(cmdSetReqArchitecture, req_arch)
BLD_COPY(cmdSetReqOpSys, req_opsys)
BLD_COPY(cmdSetReqDisk, req_disk)
BLD_COPY(cmdSetReqMemory, req_memory)
BLD_COPY(cmdSetReqLargeMemory, req_large_memory)
BLD_COPY(cmdSetReqTotalMemory, req_total_memory)
BLD_COPY(cmdSetReqMachine, req_machine)
BLD_COPY(cmdSetReqFeature, req_feature)
BLD_COPY(cmdSetReqPool, req_pool)
BLD_COPY(cmdSetReqQV_Version, req_version)
BLD_COPY(cmdSetReqConnectivity, req_connectivity)
BLD_COPY(cmdSetPrfArchitecture, pref_arch)
BLD_COPY(cmdSetPrfOpSys, pref_opsys)
BLD_COPY(cmdSetPrfDisk, pref_disk)
BLD_COPY(cmdSetPrfMemory, pref_memory)
BLD_COPY(cmdSetPrfLargeMemory, pref_large_memory)
BLD_COPY(cmdSetPrfTotalMemory, pref_total_memory)
BLD_COPY(cmdSetPrfMachine, pref_machine)
BLD_COPY(cmdSetPrfFeature, pref_feature)
BLD_COPY(cmdSetPrfPool, pref_pool)
BLD_COPY(cmdSetPrfQV_Version, pref_version)
BLD_COPY(cmdSetPrfConnectivity, pref_connectivity)
#undef BLD_COPY

// ---- checked values -----------------------------------------------------------------------
void cmdSetPriority(const char* text)
{
    // Empty text leaves the priority as it was, unlike the plain setters, where it clears the
    // field.
    if (empty(text))
        return;
    BuildStepRecord* s = cur();
    long n = strtol(text, nullptr, 10);
    if (n >= 1 && n <= 100) {
        s->p.user_priority = static_cast<int32_t>(n);
        return;
    }
    // Larger numbers are cut to 100, so "250" stores 100. A number too big for a long also ends
    // here, because strtol() then returns the largest long.
    if (n > 100) {
        say("2539-069 The maximum value for user priority, 100, is used instead of %s\n", text);
        s->p.user_priority = 100;
        return;
    }
    // strtol() also returns 0 for text that is no number. Only text made wholly of blanks, signs
    // and zeros is taken as a real zero: "+0" stores 0, while "abc" goes on to the refusal below.
    if (n == 0 && strspn(text, " +-0") == strlen(text)) {
        s->p.user_priority = 0;
        return;
    }
    say("2539-067 User priority, %s, is not valid.  It is ignored.\n", text);
    // A negative stored priority means that there is no earlier value to fall back on, and only
    // then does the refusal count as an error. After "50", the text "-5" keeps 50 and found_errors
    // is untouched.
    if (s->p.user_priority >= 0)
        say("2539-068 Previously set user priority value, %ld, is used.\n", static_cast<long>(s->p.user_priority));
    else
        found_errors = 1;
}

void cmdSetImageSize(const char* text)
{
    // Empty text keeps the earlier size instead of clearing it.
    if (!empty(text))
        set_string(&cur()->image_size, text);
}

void cmdSetNumber(const char* text)
{
    // Empty text keeps the earlier number.
    if (!empty(text))
        cur()->p.number = as_int(text);
}

void cmdSetWorkdir(const char* text)
{
    BuildStepRecord* s = cur();
    // The result is heap memory owned here and released below, once set_string() has copied it.
    // When no path comes back, the text is stored as typed.
    char* real = !empty(text) ? get_real_cwd(text, bld_hooks()->userName()) : nullptr;
    set_string(&s->p.initialdir, real != nullptr ? real : text);
    free(real);
    // This moves the whole process, so relative paths used afterwards are resolved from the new
    // directory. A failure is only logged; the directory stays stored in the step.
    if (!empty(text) && chdir(text) != 0)
        dprintfx(D_FULLDEBUG, "Cannot change directories to %s: errno = %d\n", text, errno);
}

// The name belongs to the job and so goes to First_Proc, not to the current step. The message
// depends on whether a name was set before, so it is written ahead of the change.
void cmdSetJobName(const char* text)
{
    bld_ensure_job();
    if (First_Proc->p.job_name == nullptr)
        say("Setting Job Name to %s\n", text != nullptr ? text : "");
    else
        say("Resetting Job Name to %s\n", text != nullptr ? text : "");
    set_string(&First_Proc->p.job_name, text);
}

// Stored on First_Proc for the whole job. The hook receives the text as given, even when it is
// NULL or empty and the stored list has been cleared.
void cmdSetCluster(const char* text)
{
    bld_ensure_job();
    say("Setting cluster list to %s\n", text != nullptr ? text : "");
    set_string(&First_Proc->cluster_list, text);
    bld_hooks()->submitCluster(text);
}

void cmdSetJobType(int code)
{
    static const char* const names[] = {"serial", "parallel", "Meshvale", "MPICH"};
    BuildStepRecord* s = cur();
    // The name changes only for codes 0 to 3, but the code is stored in either case; other values
    // leave the earlier name standing.
    if (code >= 0 && code <= 3)
        set_string(&s->job_type, names[code]);
    s->job_type_code = code;
}

void cmdSetNotification(int code)
{
    // A code outside 0 to 4 is ignored and the earlier setting stays.
    if (code >= 0 && code <= 4)
        cur()->p.notification = code;
}

void cmdSetCheckpoint(int code)
{
    // Stored before the hook runs, so that a hook reading the step finds the new value.
    cur()->checkpoint = code;
    bld_hooks()->manageCkpt();
}

void cmdSetRestart(int flag)
{
    set_string(&cur()->restart, flag != 0 ? "yes" : "no");
}

void cmdSetRestartCkpt(int value)
{
    // Three states: -1 clears the field to NULL, 0 stores "no" and any other value stores "yes".
    set_string(&cur()->p.restart_from_ckpt, value == -1 ? nullptr : value == 0 ? "no" : "yes");
    bld_hooks()->manageCkpt();
}

void cmdSetSameNodes(int value)
{
    // The same three states as in cmdSetRestartCkpt(), without a hook call.
    set_string(&cur()->p.restart_on_same_nodes, value == -1 ? nullptr : value == 0 ? "no" : "yes");
}

void cmdSetLargePage(int code)
{
    cur()->p.large_page = code;
}

void cmdSetMachineorder(int code)
{
    static const char* const names[] = {"Machprio", "cpus", "NULL"};
    // Codes start at 1 while the table starts at 0, so code 2 stores "cpus". Code 3 stores the
    // word "NULL" as text, not a null pointer.
    if (code >= 1 && code <= 3)
        set_string(&cur()->machine_order, names[code - 1]);
}

void cmdSetCoschedule(int flag)
{
    cur()->p.coschedule = flag;
}

void cmdSetNodeModel(int code)
{
    cur()->node_model = code;
}

void cmdSetBlocking(int code)
{
    // Choice 1 is kept as kind 0, while 2 and 3 are kept as they are. Kind 2 is the one for which
    // cmdSetBlockingInteger() demands a value.
    if (code == 1)
        cur()->blocking_kind = 0;
    else if (code == 2 || code == 3)
        cur()->blocking_kind = code;
}

void cmdSetBlockingInteger(const char* text)
{
    BuildStepRecord* s = cur();
    if (!empty(text)) {
        // The total is read from the window's field, not from the step, so the check sees what is
        // shown there. Blocking "8" with a total of "4" gives 2539-181, and with no total
        // 2539-182.
        const char* total = bld_hooks()->fieldText(BLD_FIELD_TOTAL_TASKS);
        if (!empty(total) && as_int(total) < as_int(text)) {
            once(BLD_ONCE_181, BLD_WIN_NODES, BLD_DLG_ERROR, 220,
                 "2539-181 The value for blocking (%d) exceeds the number of tasks (%s).", as_int(text), total);
            found_errors = 1;
        } else if (empty(total)) {
            once(BLD_ONCE_182, BLD_WIN_NODES, BLD_DLG_ERROR, 219,
                 "2539-182 When %s is specified, %s must also be specified.", "Blocking", "Total Tasks");
            found_errors = 1;
        }
    } else if (s->blocking_kind == 2) {
        once(BLD_ONCE_192, BLD_WIN_NODES, BLD_DLG_ERROR, 221, "2539-192 A value is required for Blocking Integer.");
        found_errors = 1;
    }
    // The text is stored even after an error above; found_errors carries the failure.
    set_string(&s->blocking, text);
}

// Shared by both bounds: mine is the one being set and other the opposite one already in the step.
// A bound of -1 means that none is set.
static void set_node_bound(const char* text, bool minimum)
{
    BuildStepRecord* s = cur();
    int32_t* mine = minimum ? &s->min_nodes : &s->max_nodes;
    int32_t other = minimum ? s->max_nodes : s->min_nodes;
    if (empty(text)) {
        *mine = -1;
        return;
    }
    int n = as_int(text);
    if (n <= 0) {
        if (minimum)
            say("2539-091 Minimum number of nodes, %s, is not valid.  It is ignored.\n", text);
        else
            say("2539-092 Maximum number of nodes, %s, is not valid.  It is ignored.\n", text);
        // Text that reads as 0 stores 0 after the message, while a negative number leaves the
        // earlier bound. A stored 0 switches off the crossing test when the opposite bound is set.
        if (n == 0)
            *mine = 0;
        found_errors = 1;
        return;
    }
    // Equal bounds do not cross. A maximum that is unset, at -1, does count as crossed by a new
    // minimum, which is why the window's field is looked at as well before anything is reported.
    bool crossed = minimum ? other < n : other > n;
    if (s->node_model == 1 && other != 0 && crossed) {
        const char* field = bld_hooks()->fieldText(minimum ? BLD_FIELD_MAX_NODES : BLD_FIELD_MIN_NODES);
        // With node model 1, a stored maximum of 4 and "4" in its field, a new minimum of 6 is
        // reported; if the field is empty, nothing is. The new bound is stored either way.
        bool fieldCrossed = !empty(field) && (minimum ? as_int(field) < n : as_int(field) > n);
        if (fieldCrossed && bld_shown_once[BLD_ONCE_089] == 0) {
            once(BLD_ONCE_089, BLD_WIN_NODES, BLD_DLG_ERROR, 0xc7, "2539-089 Min # of Nodes must be less than Max # of Nodes.");
            found_errors = 1;
        }
    }
    *mine = n;
}

void cmdSetMinNode(const char* text)
{
    set_node_bound(text, true);
}

void cmdSetMaxNode(const char* text)
{
    set_node_bound(text, false);
}

void cmdSetTasksPerNode(const char* text)
{
    BuildStepRecord* s = cur();
    if (empty(text)) {
        set_string(&s->tasks_per_node, nullptr);
        return;
    }
    int n = as_int(text);
    if (n >= 1) {
        set_string(&s->tasks_per_node, text);
        return;
    }
    say("2539-093 Tasks Per Node, %s, is not valid.  It is ignored.\n", text);
    // As with the node bounds, text reading as 0 is stored after the message, while a negative
    // number leaves the earlier value.
    if (n == 0)
        set_string(&s->tasks_per_node, text);
    found_errors = 1;
}

void cmdSetTotalTasks(const char* text)
{
    BuildStepRecord* s = cur();
    if (empty(text)) {
        set_string(&s->total_tasks, nullptr);
        // Node model 3 needs a total. This shares its once-only flag with cmdSetBlockingInteger(),
        // so the user sees 2539-182 from just one of the two until the flags are cleared.
        if (s->node_model == 3) {
            once(BLD_ONCE_182, BLD_WIN_NODES, BLD_DLG_ERROR, 0xdb,
                 "2539-182 When %s is specified, %s must also be specified.", "Blocking", "Total Tasks");
            found_errors = 1;
        }
        return;
    }
    int n = as_int(text);
    if (n < 1) {
        say("2539-094 Total Tasks, %s, is not valid.  It is ignored.\n", text);
        if (n == 0)
            set_string(&s->total_tasks, text);
        found_errors = 1;
        return;
    }
    // Stored before the comparisons below, which only report; a total that fails them stays in the
    // step.
    set_string(&s->total_tasks, text);
    if (s->node_model == 3) {
        // The same rule as in cmdSetBlockingInteger(), seen from the other side, so that it is
        // checked whichever of the two values is entered last.
        const char* blocking = bld_hooks()->fieldText(BLD_FIELD_BLOCKING);
        if (!empty(blocking) && as_int(blocking) > n) {
            once(BLD_ONCE_181, BLD_WIN_NODES, BLD_DLG_ERROR, 0xdc,
                 "2539-181 The value for blocking (%d) exceeds the number of tasks (%s).", as_int(blocking), text);
            found_errors = 1;
        }
        return;
    }
    const char* minText = bld_hooks()->fieldText(BLD_FIELD_MIN_NODES);
    const char* maxText = bld_hooks()->fieldText(BLD_FIELD_MAX_NODES);
    int bound = 0;
    if (!empty(maxText)) {
        // The bound is the larger of the two fields, with a missing minimum taken as 1. With
        // minimum "2", maximum "6" and 4 tasks the bound is 6, and 2539-098 is reported. With both
        // fields empty there is nothing to compare.
        int mn = empty(minText) ? 1 : as_int(minText);
        bound = as_int(maxText) > mn ? as_int(maxText) : mn;
    } else if (!empty(minText)) {
        bound = as_int(minText);
    } else {
        return;
    }
    if (n < bound) {
        say("2539-098 The number of nodes (%d) exceeds the number of tasks (%s).\n", bound, text);
        found_errors = 1;
    }
}

// A geometry the check refuses is not stored.
void cmdSetTaskGeometry(const char* text)
{
    // Any result but 0 refuses the text, and the geometry set earlier then stays.
    if (build_check_geometry(cur(), text, 0) != 0)
        return;
    set_string(&cur()->task_geometry, text);
}

void cmdSetNodeUsage(const char* text)
{
    static const char* const ok[] = {"shared", "not_shared", "slice_not_shared", nullptr};
    std::string v;
    if (!one_of(text, v, ok)) {
        say("2539-097 Node Usage, %s, is not valid.  It is ignored.\n", v.c_str());
        found_errors = 1;
        return;
    }
    // Stored in lower case, so "Shared" becomes "shared". Empty text passes one_of() and clears
    // the field here.
    set_string(&cur()->node_usage, v.c_str());
}

void cmdSetBulkXfer(const char* text)
{
    static const char* const ok[] = {"yes", "no", nullptr};
    std::string v;
    // Unlike the node usage check, a refusal here prints the message without setting found_errors;
    // cmdSetCopyEnv() and cmdSetSMT() do the same.
    if (!one_of(text, v, ok)) {
        say("2539-125 %s is not a valid Bulk Transfer option. It is ignored.\n", v.c_str());
        return;
    }
    set_string(&cur()->bulkxfer, v.c_str());
}

void cmdSetCopyEnv(const char* text)
{
    static const char* const ok[] = {"all", "master", nullptr};
    std::string v;
    if (!one_of(text, v, ok)) {
        say("2539-126 %s is not a valid Copy Environment option. It is ignored.\n", v.c_str());
        return;
    }
    set_string(&cur()->env_copy, v.c_str());
}

void cmdSetSMT(const char* text)
{
    static const char* const ok[] = {"yes", "no", "as_is", nullptr};
    std::string v;
    if (!one_of(text, v, ok)) {
        say("2539-125 %s is not a valid SMT option. It is ignored.\n", v.c_str());
        return;
    }
    set_string(&cur()->smt, v.c_str());
}

void cmdSetRset(const char* text)
{
    set_string(&cur()->p.rset, text);
    // Any name is stored as typed, but only "rset_mcm_affinity", in any case, passes true to the
    // hook; every other text and NULL pass false.
    bld_hooks()->sensitizeMcm(text != nullptr && strcasecmp(text, "rset_mcm_affinity") == 0);
}

void cmdSetMcm(int code)
{
    BuildStepRecord* s = cur();
    // One range of codes serves three fields. The code is stored as it comes and not counted from
    // 0 within its group, so choice 4 puts 4 into mcm_sni_affinity. Other codes are ignored.
    if (code >= 0 && code <= 2)
        s->p.mcm_mem_affinity = code;
    else if (code >= 3 && code <= 5)
        s->p.mcm_sni_affinity = code;
    else if (code == 6 || code == 7)
        s->p.mcm_task_affinity = code;
}

void cmdSetCkptFile(const char* text)
{
    BuildStepRecord* s = cur();
    set_string(&s->p.ckpt_file, text);
    // The check uses the stored pair, and cmdSetCkptDir() repeats it, so file and directory may be
    // set in either order. A path that is too long is reported but stays stored.
    if (!empty(text))
        ckpt_path_check(s->p.ckpt_dir, s->p.ckpt_file);
}

void cmdSetCkptDir(const char* text)
{
    BuildStepRecord* s = cur();
    set_string(&s->p.ckpt_dir, text);
    // Does nothing while no file name is set; cmdSetCkptFile() then makes the check later.
    if (!empty(text))
        ckpt_path_check(s->p.ckpt_dir, s->p.ckpt_file);
}

void cmdSetRequirement(const char* text)
{
    BuildStepRecord* s = cur();
    // Cleared first, so a refused text leaves the step without a requirement instead of with the
    // previous one.
    set_string(&s->req_expression, nullptr);
    bld_adapter_count = adapter_words(text);
    if (bld_adapter_count > 1) {
        say("2539-136  Adapter can only occur once in a valid Requirements line.  The Requirements line is "
            "ignored.\n");
        return;
    }
    // An adapter requirement and a network setting exclude each other. Both the step's protocols
    // and the hook's answer are asked, and the test sees just what was set before this call.
    if (bld_adapter_count == 1 && (s->mpi_protocol != nullptr || s->drav_protocol != nullptr || bld_hooks()->netSet())) {
        dialog(BLD_WIN_REQUIREMENTS, BLD_DLG_ERROR, 0xc6, "2539-154  Cannot set both Adapter Requirement and Network.");
        return;
    }
    set_string(&s->req_expression, text);
}

void cmdSetPreference(const char* text)
{
    BuildStepRecord* s = cur();
    // Cleared first, as in cmdSetRequirement(); here a single "adapter" word is enough to refuse
    // the text.
    set_string(&s->pref_expression, nullptr);
    if (adapter_words(text) > 0) {
        dialog(BLD_WIN_PREFERENCES, BLD_DLG_ERROR, 0xc2, "2539-130 Adapter preference is not supported.  It is ignored.");
        return;
    }
    set_string(&s->pref_expression, text);
}

void cmdSetNet(const char* text)
{
    BuildStepRecord* s = cur();
    // Empty text clears both protocols, whereas a name adds its own and leaves the other, so calls
    // with "MPI" and then "DRAV" set both. Names must match exactly; others are ignored.
    if (empty(text)) {
        set_string(&s->mpi_protocol, nullptr);
        set_string(&s->drav_protocol, nullptr);
    } else if (strcmp(text, "MPI") == 0) {
        set_string(&s->mpi_protocol, "MPI");
    } else if (strcmp(text, "DRAV") == 0) {
        set_string(&s->drav_protocol, "DRAV");
    }
}

void cmdClearNet(const char* text)
{
    // Here NULL does nothing, unlike in cmdSetNet(), and only the named protocol is cleared.
    if (text == nullptr)
        return;
    if (strcmp(text, "MPI") == 0)
        set_string(&cur()->mpi_protocol, nullptr);
    else if (strcmp(text, "DRAV") == 0)
        set_string(&cur()->drav_protocol, nullptr);
}

void cmdSetNetMPI_DRAV(int flag)
{
    cur()->mpi_drav = flag;
}

void cmdSetNetUsage1(int code)
{
    BuildStepRecord* s = cur();
    // Codes 0 and 1 belong to MPI, 2 and 3 to DRAV; the lower of each pair means shared.
    if (code == 0 || code == 1)
        set_string(&s->mpi_usage, code == 0 ? "shared" : "not_shared");
    else if (code == 2 || code == 3)
        set_string(&s->drav_usage, code == 2 ? "shared" : "not_shared");
}

void cmdSetNetUsage(const char* text)
{
    BuildStepRecord* s = cur();
    std::string value;
    // "MPI_not_shared" stores "not_shared" as the MPI usage. Text that names neither protocol
    // changes nothing.
    char** field = net_target(text, &s->mpi_usage, &s->drav_usage, value);
    if (field != nullptr)
        set_string(field, value.c_str());
}

void cmdSetNetMode1(int code)
{
    BuildStepRecord* s = cur();
    if (code < 0 || code > 3)
        return;
    // The upper half of the codes is DRAV, and within each half the even one is IP. Code 3
    // therefore sets the DRAV mode to "US" and passes true to the level hook, since IP has no
    // communication level.
    bool drav = code >= 2;
    bool ip = code % 2 == 0;
    set_string(drav ? &s->drav_mode : &s->mpi_mode, ip ? "IP" : "US");
    bld_hooks()->sensitizeNetLevel(drav ? "DRAV" : "MPI", !ip);
}

void cmdSetNetMode(const char* text)
{
    BuildStepRecord* s = cur();
    std::string value;
    char** field = net_target(text, &s->mpi_mode, &s->drav_mode, value);
    if (field == nullptr)
        return;
    set_string(field, value.c_str());
    // Comparing the returned address tells which protocol was named. The level is enabled for any
    // value other than exactly "IP".
    bld_hooks()->sensitizeNetLevel(field == &s->drav_mode ? "DRAV" : "MPI", value != "IP");
}

void cmdSetNetSClass1(int code)
{
    static const char* const levels[] = {"low", "average", "high"};
    BuildStepRecord* s = cur();
    // Codes 0 to 2 are the MPI levels and 3 to 5 the DRAV levels, moved down by 3 to index the
    // table: code 4 sets the DRAV level to "average".
    if (code >= 0 && code <= 2)
        set_string(&s->mpi_level, levels[code]);
    else if (code >= 3 && code <= 5)
        set_string(&s->drav_level, levels[code - 3]);
}

void cmdSetNetSClass(const char* text)
{
    BuildStepRecord* s = cur();
    std::string value;
    char** field = net_target(text, &s->mpi_level, &s->drav_level, value);
    if (field == nullptr)
        return;
    // The mode looked at is that of the protocol named in the text; a mode not yet set raises no
    // message.
    const char* mode = field == &s->drav_level ? s->drav_mode : s->mpi_mode;
    if (mode != nullptr && !is_us(mode))
        say("2539-195  Cannot set communication level with a communication mode of IP. It is ignored.\n");
    set_string(field, value.c_str());
}

void cmdSetMpiInstances(const char* text)
{
    set_instances(&cur()->mpi_instances, text);
}

void cmdSetDravInstances(const char* text)
{
    set_instances(&cur()->drav_instances, text);
}

void cmdSetMpiRcxtBlocks(const char* text)
{
    set_rcxt(&cur()->mpi_rcxtblocks, cur()->mpi_mode, text);
}

void cmdSetDravRcxtBlocks(const char* text)
{
    set_rcxt(&cur()->drav_rcxtblocks, cur()->drav_mode, text);
}

void cmdSetMVRequest(int code)
{
    cur()->mv_request = code;
}

void cmdSetMVConnection(int code)
{
    cur()->p.mv_connection = code;
}

void cmdSetMVNodeMode(int code)
{
    cur()->p.mv_node_mode = code;
}

void cmdSetMVRotate(int code)
{
    cur()->p.mv_rotate = code;
}

void cmdSetMVSize(const char* text)
{
    BuildStepRecord* s = cur();
    // Applies only to a Meshvale step whose request kind is 1, so the job type and
    // cmdSetMVRequest() have to come first. Empty text keeps the earlier size.
    if (!meshvale() || s->mv_request != 1 || empty(text))
        return;
    // Only plain digits are read: "12x" and "-3" become 0. That 0 is stored before being reported
    // as 2539-118.
    int size = strspn(text, "0123456789") == strlen(text) ? atoi(text) : 0;
    s->p.mv_size = size;
    if (size < 1) {
        once(BLD_ONCE_118, BLD_WIN_MESHVALE, BLD_DLG_ERROR, 0x130, "2539-118 The Meshvale Size, %s, is not valid.", text);
        found_errors = 1;
    }
}

void cmdSetMVShape(const char* text)
{
    BuildStepRecord* s = cur();
    // The shape needs request kind 2, as the size needs kind 1.
    if (!meshvale() || s->mv_request != 2)
        return;
    std::string parts[3];
    int k = 0;
    for (const char* c = text != nullptr ? text : ""; *c != '\0'; c++) {
        if (*c == 'x' || *c == 'X') {
            // A third separator stops the loop before k could index past parts[2], so "4x4x2x8" is
            // read as 4, 4 and 2.
            if (++k > 2)
                break;
        } else {
            parts[k] += *c;
        }
    }
    int v[3];
    // A missing part is an empty string and reads as 0, so "4x4" gives 4, 4 and 0, which is stored
    // and then reported as 2539-117.
    for (int i = 0; i < 3; i++)
        v[i] = atoi(parts[i].c_str());
    dprintfx(D_FULLDEBUG, "x=%s y=%s z=%s ; X=%d Y=%d Z=%d.\n", parts[0].c_str(), parts[1].c_str(),
             parts[2].c_str(), v[0], v[1], v[2]);
    s->p.mv_shape_x = v[0];
    s->p.mv_shape_y = v[1];
    s->p.mv_shape_z = v[2];
    if (v[0] < 1 || v[1] < 1 || v[2] < 1) {
        once(BLD_ONCE_117, BLD_WIN_MESHVALE, BLD_DLG_ERROR, 0x131, "2539-117 The Meshvale Shape, %s, is not valid.",
             text != nullptr ? text : "");
        found_errors = 1;
    }
}

void cmdSetMVPartition(const char* text)
{
    // The partition needs request kind 3; under any other kind the text is dropped without a
    // message.
    if (meshvale() && cur()->mv_request == 3)
        set_string(&cur()->p.mv_partition, text);
}

void cmdSetMVReqMemory(const char* text)
{
    // Goes through set_copy(), so empty text is kept as "" and stays distinct from NULL.
    if (meshvale())
        set_copy(&cur()->mv_req_memory, text);
}

void cmdSetMVRequirement(const char* text)
{
    if (meshvale())
        set_copy(&cur()->mv_requirement, text);
}

void bld_set_script(const char* const* lines, int count)
{
    bld_ensure_job();
    // The old script is freed before the new lines are read, so lines must not point into it. The
    // first count entries must not be NULL.
    char** old = First_Proc->script_lines;
    if (old != nullptr) {
        for (char** l = old; *l != nullptr; l++)
            free(*l);
        free(old);
    }
    // One slot more than count, zeroed, ends the array. A count of 0 stores an array holding only
    // that NULL, not a null pointer.
    char** out = static_cast<char**>(calloc(static_cast<size_t>(count) + 1, sizeof(char*)));
    for (int i = 0; i < count; i++) {
        std::string l = lines[i];
        // Each stored line ends with a newline, added only where it is missing; an empty line
        // becomes "\n".
        if (l.empty() || l.back() != '\n')
            l += '\n';
        out[i] = strdup(l.c_str());
    }
    First_Proc->script_lines = out;
}
