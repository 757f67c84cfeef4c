// The Jobs pane's lines: one fixed-column line per step, and the heading from the labels.
#include "xq_jobs.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "qvapi/trim_domain.h"
#include "xquorv.h"

namespace {

// Lets null text fields be printed as empty columns, since passing null to %s is undefined.
const char* nz(const char* s)
{
    return s != nullptr ? s : "";
}

void add(std::string& line, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Appends formatted text of any length by measuring first and then writing in place. Arguments
// must not point into line itself, because resize() may move its buffer.
void add(std::string& line, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    // The measuring call uses up its va_list, so it works on a copy and leaves ap for the real
    // write.
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n > 0) {
        size_t at = line.size();
        // One byte more than the text, because vsnprintf() also writes a terminating zero; the
        // last resize removes it again.
        line.resize(at + static_cast<size_t>(n) + 1);
        vsnprintf(&line[at], static_cast<size_t>(n) + 1, fmt, ap);
        line.resize(at + static_cast<size_t>(n));
    }
    va_end(ap);
}

// A blank and the value cut to the width.
void cut(std::string& line, int width, const char* value)
{
    // The width serves as both minimum and maximum, so the column takes exactly width + 1 bytes:
    // at width 4, "abcdef" becomes " abcd" and "ab" becomes " ab  ".
    add(line, " %-*.*s", width, width, nz(value));
}

// Takes the same width + 1 characters as cut(), so later columns stay aligned when a value is
// missing.
void blank(std::string& line, int width)
{
    add(line, " %*s", width, "");
}

// A blank and the date (12 characters with the blank), then the rest of the width.
void date(std::string& line, int width, long when)
{
    time_t t = static_cast<time_t>(when);
    struct tm tm;
    localtime_r(&t, &tm);
    // The month and day, hour and minute take 11 characters after the blank, as in "  3/7  09:05".
    // They are not cut, so a narrower column still takes all 12.
    add(line, " %2d/%-2d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
    if (width > 11)
        add(line, "%*s", width - 11, "");
}

// A time below 1 means not set and gives an empty column instead of the date of the epoch.
void opt_date(std::string& line, int width, long when)
{
    if (when < 1)
        blank(line, width);
    else
        date(line, width, when);
}

// Both flags give "HS", one of them "S" or "H". Without either, idle decides: "I" for status 0 and
// 15, "H" for status 17.
const char* hold_text(int flags, bool idle)
{
    bool sys = (flags & PROC_FLAG_SYSTEM_HOLD) != 0;
    bool user = (flags & PROC_FLAG_USER_HOLD) != 0;
    if (sys && user)
        return "HS";
    if (sys)
        return "S";
    if (user)
        return "H";
    return idle ? "I" : "H";
}

// The short step id: host and job number, a dot and the step name, fitted into W.
std::string job_id(const ProcRecord* p, int W)
{
    std::string host = nz(p->schedd_host);
    std::string N = p->step_name != nullptr ? p->step_name : std::to_string(p->step_no);
    std::string job = std::to_string(p->job_no);
    std::string H = host + "." + job;
    // The largest host part and step part when both are too long. With the dot they fill the
    // width: 18 + 1 + 5 = 24, and for W = 30 d is 3, giving 21 + 1 + 8 = 30.
    int A = 18, B = 5;
    if (W > 24) {
        int d = (W - 24) / 2;
        A = 18 + d;
        B = W - d - 19;
    }
    std::string copy = host;
    // The length test uses the untrimmed host, and its result is the flag handed to trim_domain().
    trim_domain(&copy[0], static_cast<int>(H.size() + N.size()) > W - 1 ? 1 : 0);
    // trim_domain() works on the character buffer, so the string's own length has to be set to the
    // new end.
    copy.resize(strlen(copy.c_str()));
    H = copy + "." + job;
    int lh = static_cast<int>(H.size()), ln = static_cast<int>(N.size());
    // The dot takes one place, hence W - 1. If both parts exceed their share, both are cut;
    // otherwise just the longer one gives way, and a "-" marks each cut.
    if (lh + ln > W - 1) {
        if (lh > A && ln > B) {
            H = H.substr(0, static_cast<size_t>(A - 1)) + "-";
            N = N.substr(0, static_cast<size_t>(B - 1)) + "-";
        } else if (ln > B) {
            // One place for the dot and one for the "-". With W = 24, a host part of 15 and a step
            // name of 10, 7 characters are kept: 15 + 1 + 8 = 24.
            int keep = W - lh - 2;
            N = N.substr(0, static_cast<size_t>(keep > 0 ? keep : 0)) + "-";
        } else {
            int keep = W - ln - 2;
            H = H.substr(0, static_cast<size_t>(keep > 0 ? keep : 0)) + "-";
        }
    }
    std::string id = H + "." + N;
    // Pads a short id so that the next column starts at the same place in every line.
    if (static_cast<int>(id.size()) < W)
        id.resize(static_cast<size_t>(W), ' ');
    return id;
}

// Names the first node for the same statuses for which cmd_get_proc_from_obj() stores one. Status
// 0 or 15 with a node already present shows "(alloc)"; anything else stays empty.
std::string running_on(const ProcRecord* p)
{
    const char* first = procFirstNode(p);
    if (first == nullptr)
        return "";
    switch (p->status) {
    case 1: case 2: case 3: case 20: case 21: case 22: {
        std::string copy = first;
        trim_domain(&copy[0], static_cast<int>(copy.size()) > JobLen[XQ_COL_HOST] ? 1 : 0);
        copy.resize(strlen(copy.c_str()));
        return copy;
    }
    case 0: case 15:
        return "(alloc)";
    default:
        return "";
    }
}

// Columns appear in the order of their numbers, while format_proc_gui() writes them in the order
// of its statements. A column that is added or moved has to keep the two in step.
std::string heading()
{
    std::string h;
    int W = JobLen[XQ_COL_ID];
    add(h, "%-*s", W, nz(JobLabel[XQ_COL_ID]));
    for (int c = 1; c < XQ_JOB_COLUMNS; c++) {
        int w = JobLen[c];
        if (w <= 0)
            continue;
        std::string piece;
        // These number columns are right-aligned in the lines too, so their labels have to be as
        // well.
        bool right = c == XQ_COL_NH || c == XQ_COL_NW || c == XQ_COL_CC || c == XQ_COL_IS;
        if (right)
            add(piece, " %*s", w, nz(JobLabel[c]));
        else if (c == XQ_COL_NAME || c == XQ_COL_OWNER)
            add(piece, " %-*.*s", w, w, nz(JobLabel[c]));
        else
            add(piece, " %-*s", w, nz(JobLabel[c]));
        // Cuts a long label to the column and its leading blank: at width 3, " Class" becomes "
        // Cla".
        if (static_cast<int>(piece.size()) > w + 1)
            piece.resize(static_cast<size_t>(w + 1));
        h += piece;
    }
    return h;
}

}  // namespace

const char* xq_proc_state(const ProcRecord* p)
{
    // Indexed by status 0 to 22. Statuses 0, 15 and 17 return earlier through hold_text(), so
    // their entries here are not reached.
    static const char* const names[] = {"I",  "P", "ST", "R", "CP", "XP", "RP", "VP", "C", "X",  "RM", "V",
                                        "CA", "NR", "X", "I", "SX", "H",  "D",  "NQ", "E", "EP", "MP"};
    int s = p->status;
    if (s < 0 || s > 22)
        return "?";
    if (s == 0 || s == 15)
        return hold_text(p->flags, true);
    if (s == 17)
        return hold_text(p->flags, false);
    // number holds the step's checkpointing flag, filled by cmd_get_proc_from_obj(); a running
    // step with it set shows "CK".
    if (s == 3 && p->number == 1)
        return "CK";
    return names[s];
}

const char* format_proc_gui(const ProcRecord* p)
{
    // The result points into this one buffer and is overwritten by the next call, so a caller that
    // keeps a line has to copy it.
    static std::string line;
    if (p == nullptr) {
        line = heading();
        return line.c_str();
    }
    const int* L = JobLen;
    line = job_id(p, L[XQ_COL_ID]);
    if (L[XQ_COL_NAME] > 0)
        cut(line, L[XQ_COL_NAME], p->job_name);
    if (L[XQ_COL_OWNER] > 0)
        cut(line, L[XQ_COL_OWNER], p->owner);
    if (L[XQ_COL_STIME] > 0)
        date(line, L[XQ_COL_STIME], p->submit_time);
    if (L[XQ_COL_DH] > 0)
        opt_date(line, L[XQ_COL_DH], p->hold_until);
    if (L[XQ_COL_DD] > 0)
        opt_date(line, L[XQ_COL_DD], p->dispatch_time);
    if (L[XQ_COL_DS] > 0)
        opt_date(line, L[XQ_COL_DS], p->start_time);
    if (L[XQ_COL_STAT] > 0)
        add(line, " %-*s", L[XQ_COL_STAT], xq_proc_state(p));
    if (L[XQ_COL_PRIO] > 0)
        add(line, " %-*d", L[XQ_COL_PRIO], p->user_priority);
    if (L[XQ_COL_CLASS] > 0)
        cut(line, L[XQ_COL_CLASS], p->step_class);
    if (L[XQ_COL_GROUP] > 0)
        cut(line, L[XQ_COL_GROUP], p->group);
    if (L[XQ_COL_JT] > 0)
        cut(line, L[XQ_COL_JT], p->job_type_name);
    // The running-on column is in every line, also at width 0.
    cut(line, L[XQ_COL_HOST], running_on(p).c_str());
    if (L[XQ_COL_NH] > 0)
        add(line, " %*d", L[XQ_COL_NH], p->hosts_used);
    if (L[XQ_COL_NW] > 0) {
        // -1 marks an unknown count, which xq_get_stepfields() stores, and is shown as blank.
        if (p->hosts_wanted == -1)
            blank(line, L[XQ_COL_NW]);
        else
            add(line, " %*d", L[XQ_COL_NW], p->hosts_wanted);
    }
    if (L[XQ_COL_DC] > 0)
        opt_date(line, L[XQ_COL_DC], p->completion_time);
    if (L[XQ_COL_CC] > 0) {
        // The completion code means nothing before the step has ended, so it stays blank until a
        // completion time is set; a plain 0 would look like success.
        if (p->completion_time < 1)
            blank(line, L[XQ_COL_CC]);
        else
            add(line, " %*d", L[XQ_COL_CC], p->completion_code);
    }
    if (L[XQ_COL_A] > 0)
        cut(line, L[XQ_COL_A], p->account != nullptr ? p->account->account_no : nullptr);
    if (L[XQ_COL_GU] > 0)
        cut(line, L[XQ_COL_GU], p->account != nullptr ? p->account->unix_group : nullptr);
    if (L[XQ_COL_IS] > 0)
        add(line, " %*lld", L[XQ_COL_IS], static_cast<long long>(p->image_size_used));
    // The remaining text columns share one rule, so a table replaces the repeated tests. Its order
    // is their order in the line.
    const struct {
        int col;
        const char* value;
    } tail[] = {{XQ_COL_RID, p->reservation_id},
                {XQ_COL_SCHEDULING_CLUSTER, p->scheduling_cluster},
                {XQ_COL_SUBMITTING_CLUSTER, p->submitting_cluster},
                {XQ_COL_SENDING_CLUSTER, p->sending_cluster},
                {XQ_COL_REQUESTED_CLUSTER, p->requested_cluster},
                {XQ_COL_SUBMITTING_USER, p->submitting_user},
                {XQ_COL_FAVORED, (p->flags & PROC_FLAG_FAVORED) != 0 ? "Yes" : "No"}};
    for (const auto& t : tail)
        if (L[t.col] > 0)
            cut(line, L[t.col], t.value);
    return line.c_str();
}
