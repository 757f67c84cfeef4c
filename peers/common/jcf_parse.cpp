// Job command file parser (see jcf_parse.h).
#include "jcf_parse.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

namespace {

// Turns the text of a job command file into a script and a list of steps. jcf_parse_text() sorts
// the lines into script and directives, joins continuations, and has check_value() test each value
// before it enters the map of keywords in force. Each queue statement copies that map into a new
// step, and fill_typed() then converts the checked texts into typed fields. The first error ends
// the parse. Names in this table must be lower case, because keywords are lowered before the
// lookup.
const char* const kKeywords[] = {
    "job_name", "step_name", "job_type", "executable", "arguments", "input", "output", "error",
    "initialdir", "class", "group", "account_no", "notification", "notify_user", "environment", "tracker",
    "tracker_arg",
    "requirements", "wall_clock_limit", "node", "tasks_per_node", "total_tasks", "dependency",
    "checkpoint", "restart_from_ckpt", "ckpt_file", "ckpt_dir", "cluster_list", "cluster_option",
    "cluster_input_file", "cluster_output_file", "restart", "coschedule", "queue",
    // Written by the graphical client's job builder; what the job record has no field for
    // stays in the spooled file only.
    "restart_on_same_nodes", "user_priority", "startdate", "image_size", "hold", "env_copy", "shell",
    "number", "comment", "preferences", "cpu_limit", "core_limit", "data_limit", "as_limit", "nproc_limit",
    "memlock_limit", "locks_limit", "nofile_limit", "file_limit", "stack_limit", "rss_limit", "job_cpu_limit",
    "node_usage", "resources", "node_resources", "blocking", "task_geometry", "ckpt_execute_dir", "ckpt_time_limit",
    "large_page", "bulkxfer", "rset", "mcm_affinity_options", "smt"};

// jcf_parse_text() compares a reason with this text to decide whether to put the file and line in
// front of it.
const char* const kMeshvale = "Meshvale is not supported by this build.";

std::string lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string& s)
{
    size_t b = 0;
    size_t e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        b++;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        e--;
    return s.substr(b, e - b);
}

// When line is a directive ("#", blanks, "@"), sets rest to what follows the '@'.
bool directive_body(const std::string& line, std::string& rest)
{
    // "#@ x" and "  # @ x" are directives; "#!/bin/sh" and "# text" are not, and rest is left
    // untouched for them.
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        i++;
    if (i >= line.size() || line[i] != '#')
        return false;
    i++;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        i++;
    if (i >= line.size() || line[i] != '@')
        return false;
    rest = line.substr(i + 1);
    return true;
}

std::string where(const std::string& file, int line)
{
    std::ostringstream o;
    o << file << ", line " << line << ": ";
    return o.str();
}

bool has_digits_only(const std::string& s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

bool parse_long(const std::string& s, long& out)
{
    // strtol would also take leading blanks and a sign, so these are refused first; what remains
    // for errno to catch is a number too large for long.
    if (!has_digits_only(s))
        return false;
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0')
        return false;
    out = v;
    return true;
}

// node: "n" or "min,max".
bool parse_node(const std::string& text, int& mn, int& mx)
{
    // "4" gives 4 and 4, "2,8" gives 2 and 8, and "8,2" is refused by the final comparison. In
    // "2,3,4" the part after the first comma is not a plain number, so it fails too.
    size_t comma = text.find(',');
    if (comma == std::string::npos) {
        if (!jcf_parse_int(text, 1, mn))
            return false;
        mx = mn;
        return true;
    }
    if (!jcf_parse_int(text.substr(0, comma), 1, mn) || !jcf_parse_int(text.substr(comma + 1), 1, mx))
        return false;
    return mn <= mx;
}

// Checks the value of a keyword that has a checked form.
bool check_value(const std::string& kw, const std::string& value, std::string& reason)
{
    // These only receive the parsed values so that the parsers can be called; the results are
    // dropped and just the verdict counts.
    int a = 0;
    int b = 0;
    long l = 0;
    JcfJobType t;
    // A keyword without a branch below keeps this and is accepted with any value.
    bool ok = true;
    if (kw == "job_type") {
        if (lower(value) == "meshvale") {
            reason = kMeshvale;
            return false;
        }
        if (!jcf_job_type_from(value, t)) {
            reason = "bad job_type \"" + value + "\"";
            return false;
        }
        return true;
    }
    if (kw == "node")
        ok = parse_node(value, a, b);
    else if (kw == "tasks_per_node" || kw == "total_tasks")
        ok = jcf_parse_int(value, 1, a);
    else if (kw == "wall_clock_limit")
        ok = jcf_parse_seconds(value, l);
    else if (kw == "restart" || kw == "coschedule" || kw == "restart_on_same_nodes" || kw == "bulkxfer")
        ok = lower(value) == "yes" || lower(value) == "no";
    else if (kw == "user_priority")
        ok = jcf_parse_int(value, 0, a) && a <= 100;
    else if (kw == "hold")
        ok = lower(value) == "user" || lower(value) == "system" || lower(value) == "usersys";
    else if (kw == "number" || kw == "image_size")
        ok = jcf_parse_int(value, 0, a);
    else if (kw == "startdate")
        ok = jcf_parse_startdate(value, l);
    else if (kw == "cpu_limit" || kw == "job_cpu_limit" || kw == "ckpt_time_limit")
        ok = jcf_parse_seconds(value, l);
    else if (kw == "data_limit" || kw == "core_limit" || kw == "file_limit" || kw == "stack_limit" ||
             kw == "rss_limit" || kw == "as_limit" || kw == "memlock_limit") {
        long long h = 0;
        long long sf = 0;
        ok = jcf_parse_size_limit(value, h, sf);
    } else if (kw == "node_usage")
        ok = lower(value) == "shared" || lower(value) == "not_shared" || lower(value) == "slice_not_shared";
    else if (kw == "env_copy")
        ok = lower(value) == "all" || lower(value) == "master";
    else if (kw == "smt")
        ok = lower(value) == "yes" || lower(value) == "no" || lower(value) == "as_is";
    else if (kw == "large_page")
        ok = lower(value) == "y" || lower(value) == "m" || lower(value) == "n";
    if (!ok)
        reason = "bad value \"" + value + "\" for " + kw;
    return ok;
}

// The parse results are ignored because check_value() has already passed the same text through the
// same parser with the same minimum. If one of the two changes, the other must follow, or a step
// could keep its initial value unnoticed. Fields whose keyword is not in force stay as JcfStep set
// them.
void fill_typed(JcfStep& s)
{
    if (s.has("job_type"))
        jcf_job_type_from(s.value("job_type"), s.job_type_);
    if (s.has("node"))
        parse_node(s.value("node"), s.node_min_, s.node_max_);
    if (s.has("tasks_per_node"))
        jcf_parse_int(s.value("tasks_per_node"), 1, s.tasks_per_node_);
    if (s.has("total_tasks"))
        jcf_parse_int(s.value("total_tasks"), 1, s.total_tasks_);
    if (s.has("wall_clock_limit"))
        jcf_parse_seconds(s.value("wall_clock_limit"), s.wall_clock_limit_);
}

}  // namespace

bool jcf_is_keyword(const std::string& kw)
{
    for (const char* k : kKeywords)
        if (kw == k)
            return true;
    return false;
}

bool jcf_job_type_from(const std::string& text, JcfJobType& out)
{
    // Trimmed and lowered here, so "Parallel" works for callers that pass raw text; out is
    // unchanged when the name is unknown.
    std::string t = lower(trim(text));
    if (t == "serial")
        out = JcfJobType::Serial;
    else if (t == "parallel")
        out = JcfJobType::Parallel;
    else if (t == "mpich")
        out = JcfJobType::Mpich;
    else
        return false;
    return true;
}

const char* jcf_job_type_name(JcfJobType t)
{
    switch (t) {
    case JcfJobType::Parallel:
        return "parallel";
    case JcfJobType::Mpich:
        return "mpich";
    default:
        return "serial";
    }
}

bool jcf_parse_int(const std::string& text, int minimum, int& out)
{
    long v = 0;
    // The range is tested while the value is still a long, before the cast could cut it; out is
    // written only on success.
    if (!parse_long(trim(text), v) || v > INT_MAX || v < minimum)
        return false;
    out = static_cast<int>(v);
    return true;
}

bool jcf_parse_seconds(const std::string& text, long& seconds)
{
    std::string t = trim(text);
    size_t comma = t.find(',');
    if (comma != std::string::npos)
        t = trim(t.substr(0, comma));   // hard limit only
    if (lower(t) == "unlimited") {
        // -1 means no limit. It cannot be mistaken for a typed value, since parse_long() refuses a
        // minus sign.
        seconds = -1;
        return true;
    }
    std::vector<std::string> parts;
    size_t start = 0;
    // Empty fields are kept as parts, so "", "1:" and "1::2" all fail in parse_long() below
    // instead of being read as zero.
    for (;;) {
        size_t colon = t.find(':', start);
        parts.push_back(t.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    if (parts.size() > 3)
        return false;
    long total = 0;
    for (size_t i = 0; i < parts.size(); i++) {
        long v = 0;
        if (!parse_long(parts[i], v))
            return false;
        // Minutes and seconds below a larger field stay below 60.
        if (i > 0 && v >= 60)
            return false;
        // Solved for total so that the check itself cannot overflow: past this point total * 60 +
        // v fits in a long.
        if (total > (LONG_MAX - v) / 60)
            return false;
        // Each further field shifts the earlier ones up by 60: "1:30:15" goes 1, 90, 5415. The
        // first field has no upper bound of 60, so "90" is 90 seconds and "90:00" is 5400.
        total = total * 60 + v;
    }
    seconds = total;
    return true;
}

bool jcf_parse_size_limit(const std::string& text, long long& hard, long long& soft)
{
    // Units ending in w count words of 4 bytes: "10kw" is 10 * 4096 = 40960 bytes.
    static const struct {
        const char* unit;
        long long factor;
    } kUnits[] = {{"b", 1LL},           {"w", 4LL},           {"kb", 1LL << 10}, {"kw", 4LL << 10},
                  {"mb", 1LL << 20},    {"mw", 4LL << 20},    {"gb", 1LL << 30}, {"gw", 4LL << 30},
                  {"tb", 1LL << 40},    {"tw", 4LL << 40},    {"pb", 1LL << 50}, {"eb", 1LL << 60}};
    // Parses one side of the limit: digits, optional blanks, then a unit. A unit without digits
    // fails in parse_long(), which refuses the empty number.
    auto one = [](const std::string& part, long long& out) {
        std::string t = lower(trim(part));
        if (t == "unlimited" || t == "rlim_infinity") {
            out = -1;
            return true;
        }
        size_t d = 0;
        while (d < t.size() && std::isdigit(static_cast<unsigned char>(t[d])))
            d++;
        long v = 0;
        if (!parse_long(t.substr(0, d), v))
            return false;
        std::string unit = trim(t.substr(d));
        // No unit means bytes; 0 marks a unit that the table has not matched.
        long long factor = unit.empty() ? 1 : 0;
        for (const auto& u : kUnits)
            if (unit == u.unit)
                factor = u.factor;
        // The test for 0 comes first because it also protects the division. With "eb" the quotient
        // is 7, so "7eb" passes and "8eb" is refused as too large for a long long.
        if (factor == 0 || v > LLONG_MAX / factor)
            return false;
        out = v * factor;
        return true;
    };
    std::string t = trim(text);
    size_t comma = t.find(',');
    // Without a comma the position is npos, and substr() then takes the whole text as the hard
    // limit.
    if (!one(t.substr(0, comma), hard))
        return false;
    // A single value sets both limits; the part after a comma replaces the soft one.
    soft = hard;
    return comma == std::string::npos || one(t.substr(comma + 1), soft);
}

bool jcf_parse_startdate(const std::string& text, long& when)
{
    std::istringstream in(trim(text));
    std::string first, second, extra;
    in >> first >> second >> extra;
    if (first.empty() || !extra.empty())
        return false;
    // A slash marks the first word as a date; otherwise it must be the clock, and a second word is
    // then refused. So a date can only come before a clock, never after it.
    std::string date = first.find('/') != std::string::npos ? first : std::string();
    std::string clock = date.empty() ? first : second;
    if (date.empty() && !second.empty())
        return false;
    time_t now = time(nullptr);
    struct tm tm;
    // Starting from the current local time makes a clock without a date mean today, even when that
    // time has already passed.
    localtime_r(&now, &tm);
    tm.tm_sec = 0;
    if (!date.empty()) {
        int m = 0, d = 0, y = 0;
        char tail = 0;
        // The extra %c matches only if something follows the year, which raises the count to 4 and
        // refuses "1/2/2030x".
        if (std::sscanf(date.c_str(), "%d/%d/%d%c", &m, &d, &y, &tail) != 3 || m < 1 || m > 12 || d < 1 || d > 31)
            return false;
        tm.tm_mon = m - 1;
        tm.tm_mday = d;
        // tm_year counts from 1900: "30" becomes 130 for 2030, "85" stays 85 for 1985, and "2030"
        // becomes 130.
        tm.tm_year = y < 100 ? (y < 70 ? y + 100 : y) : y - 1900;
        // A date alone means midnight, not the current time of day that localtime_r() left in tm.
        if (clock.empty())
            tm.tm_hour = tm.tm_min = 0;
    }
    if (!clock.empty()) {
        int h = 0, mi = 0, se = 0;
        char tail = 0;
        // Seconds are optional: "14:30" converts two fields and leaves se at 0.
        int n = std::sscanf(clock.c_str(), "%d:%d:%d%c", &h, &mi, &se, &tail);
        if (n < 2 || n > 3 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 59)
            return false;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = se;
    }
    // mktime() works out daylight saving for the target date. Keeping today's flag could move a
    // start in the other half of the year by an hour.
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1))
        return false;
    when = static_cast<long>(t);
    return true;
}

bool jcf_parse_text(const std::string& text, const std::string& file, JcfJob& job, std::string& error)
{
    // Earlier contents are dropped first. After a false return job may still hold the steps and
    // script lines read before the error.
    job = JcfJob();
    std::map<std::string, std::string> current;   // keywords in force
    std::set<std::string> stepNames;
    int pendingAfterQueue = 0;   // directives since the last queue statement
    int pendingLine = 0;
    std::string pendingJobName;
    bool jobNameGiven = false;

    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        lineNo++;
        // getline() leaves the carriage return of a CRLF file on the line, where it would end up
        // in the script.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::string rest;
        if (!directive_body(line, rest)) {
            job.script += line;
            job.script += '\n';
            continue;
        }
        // Continuation lines move lineNo on, so messages use this copy to name the line where the
        // directive began.
        const int directiveLine = lineNo;

        // Keyword.
        size_t i = 0;
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t'))
            i++;
        size_t kb = i;
        while (i < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[i])) || rest[i] == '_'))
            i++;
        std::string kw = lower(rest.substr(kb, i - kb));
        // "network.<protocol>": the protocol is part of the keyword.
        if (kw == "network" && i < rest.size() && rest[i] == '.') {
            i++;
            while (i < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[i])) || rest[i] == '_'))
                i++;
            kw = lower(rest.substr(kb, i - kb));
        }
        // Tested before the keyword table, so any keyword with this prefix gets the fixed message,
        // not "unknown keyword".
        if (kw.compare(0, 3, "mv_") == 0) {
            error = kMeshvale;
            return false;
        }
        if (kw.empty()) {
            error = where(file, directiveLine) + "syntax error in \"" + line + "\"";
            return false;
        }
        // "network" needs a nonempty protocol: both "network" and "network." are refused as
        // unknown.
        if (!jcf_is_keyword(kw) && !(kw.compare(0, 8, "network.") == 0 && kw.size() > 8)) {
            error = where(file, directiveLine) + "unknown keyword \"" + rest.substr(kb, i - kb) + "\"";
            return false;
        }
        std::string after = trim(rest.substr(i));

        if (kw == "queue") {
            if (!after.empty()) {
                error = where(file, directiveLine) + "the queue statement takes no value";
                return false;
            }
            JcfStep s;
            // The step takes a copy, so keywords stay in force for later steps: a class set once
            // before two queue statements applies to both, and a change between them affects only
            // the second.
            s.keywords = current;
            s.line = directiveLine;
            // Unnamed steps are called by their index, "0" for the first. These names share one
            // set with the given ones, so naming the first step "1" makes an unnamed second step a
            // duplicate.
            s.name = s.value("step_name", std::to_string(job.steps.size()));
            if (!stepNames.insert(s.name).second) {
                error = where(file, directiveLine) + "step name \"" + s.name + "\" used twice";
                return false;
            }
            fill_typed(s);
            job.steps.push_back(s);
            // The job name takes effect only at a queue statement, so one given after the last
            // queue is ignored like the other keywords there.
            if (jobNameGiven)
                job.job_name = pendingJobName;
            // Per-step keywords end with their step.
            current.erase("step_name");
            // Left in place, step_name would make the next step a duplicate and dependency would
            // pass silently to a step that did not ask for it.
            current.erase("dependency");
            pendingAfterQueue = 0;
            continue;
        }

        if (after.empty() || after[0] != '=') {
            error = where(file, directiveLine) + "syntax error in \"" + line + "\" (missing '=')";
            return false;
        }
        std::string value = after.substr(1);
        // Continuation lines.
        while (!value.empty() && trim(value).size() > 0 && trim(value).back() == '\\') {
            // Only blanks after the backslash are removed, then the backslash itself; blanks
            // before it stay and separate the joined parts.
            std::string v = value;
            while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back())))
                v.pop_back();
            v.pop_back();   // the backslash
            std::string next;
            if (!std::getline(in, next))
                break;
            lineNo++;
            if (!next.empty() && next.back() == '\r')
                next.pop_back();
            std::string body;
            // The next line may repeat the directive prefix, begin with a plain '#', or have
            // neither; the prefix is dropped in each case.
            if (directive_body(next, body))
                next = body;
            else {
                std::string t = trim(next);
                if (!t.empty() && t[0] == '#')
                    next = t.substr(1);
            }
            size_t b = 0;
            while (b < next.size() && (next[b] == ' ' || next[b] == '\t'))
                b++;
            // Leading blanks of the next line are gone, so "a \" followed by "#   b" gives "a b",
            // while "a\" gives "ab". The loop then looks at the joined value, which may end in
            // another backslash.
            value = v + next.substr(b);
        }
        value = trim(value);

        if (kw == "job_name") {
            // Kept out of the map because the name belongs to the job; no step lists it among its
            // keywords.
            pendingJobName = value;
            jobNameGiven = true;
        } else if (value.empty()) {
            // An empty value, as in "class =", takes the keyword out of force for the following
            // steps and skips the value check.
            current.erase(kw);
        } else {
            std::string reason;
            if (!check_value(kw, value, reason)) {
                error = reason == kMeshvale ? reason : where(file, directiveLine) + reason;
                return false;
            }
            current[kw] = value;
        }
        // The old count is 0 only for the first directive after a queue, so the warning below
        // points at the first ignored line.
        if (pendingAfterQueue++ == 0)
            pendingLine = directiveLine;
    }

    if (job.steps.empty()) {
        error = file + ": no queue statement";
        return false;
    }
    if (pendingAfterQueue > 0)
        job.warnings.push_back(where(file, pendingLine) +
                               "keywords after the last queue statement are ignored");
    return true;
}

bool jcf_parse_file(const std::string& path, JcfJob& job, std::string& error)
{
    // Binary mode passes the bytes on unchanged; jcf_parse_text() deals with carriage returns
    // itself.
    std::ifstream f(path, std::ios::in | std::ios::binary);
    if (!f) {
        error = path + ": cannot open the job command file: " + std::strerror(errno);
        return false;
    }
    std::ostringstream all;
    all << f.rdbuf();
    // Only a real read error stops here. An empty file goes on as empty text and is reported as
    // having no queue statement.
    if (f.bad()) {
        error = path + ": cannot read the job command file";
        return false;
    }
    return jcf_parse_text(all.str(), path, job, error);
}
