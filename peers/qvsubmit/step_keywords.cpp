// The job builder's keywords that the job record has a field for (see step_keywords.h).
#include "step_keywords.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "jcf_step.h"
#include "job_step.h"
#include "qvapi/config_reader.h"
#include "qvapi/proc_record.h"
#include "qvapi/step_parts.h"

namespace {

// "hard[,soft]" of a time limit in seconds.
void time_limit(const std::string& text, QvLimit& out)
{
    // Without a comma find gives npos, and substr(0, npos) is the whole text, so the hard part
    // needs no separate case.
    size_t comma = text.find(',');
    long hard = -1;
    long soft = -1;
    jcf_parse_seconds(text.substr(0, comma), hard);
    // The soft limit starts as the hard one: "3600" gives 3600 for both, "3600,3000" gives hard
    // 3600 and soft 3000.
    soft = hard;
    if (comma != std::string::npos)
        jcf_parse_seconds(text.substr(comma + 1), soft);
    out.hard = hard;
    out.soft = soft;
}

// Unlike time_limit, this writes out only when the text parses; otherwise the limit keeps its
// earlier values.
void size_limit(const std::string& text, QvLimit& out)
{
    long long hard = -1;
    long long soft = -1;
    if (jcf_parse_size_limit(text, hard, soft)) {
        out.hard = hard;
        out.soft = soft;
    }
}

}  // namespace

// Goes by the real uid, and compares login names exactly. A uid without a passwd entry is no
// administrator.
bool qvsubmit_caller_is_administrator()
{
    struct passwd* pw = getpwuid(getuid());
    if (pw == nullptr)
        return false;
    for (const string& a : ConfigReader::process().getList("QUORV_ADMIN"))
        if (a == pw->pw_name)
            return true;
    return false;
}

void qvsubmit_apply_step_keywords(Step* s, const JcfStep& js, bool administrator)
{
    StepVars& v = s->stepVars();
    int n = 0;
    if (js.has("user_priority") && jcf_parse_int(js.value("user_priority"), 0, n))
        s->user_priority = n;
    std::string hold = jcf_lowered(js.value("hold"));
    // The hold bits of the step's flags go with its hold type: the queue's listings read them.
    if (hold == "user" || hold == "usersys") {
        s->hold_type |= 1;
        s->flags |= PROC_FLAG_USER_HOLD;
    }
    // "usersys" from an ordinary user keeps just the user hold, hold_type bit 1; from an
    // administrator both bits are set, 1 | 2 = 3. A plain "system" from an ordinary user sets
    // nothing.
    if ((hold == "system" || hold == "usersys") && administrator) {
        s->hold_type |= 2;
        s->flags |= PROC_FLAG_SYSTEM_HOLD;
    }
    long when = 0;
    if (js.has("startdate") && jcf_parse_startdate(js.value("startdate"), when))
        v.start_date = static_cast<int>(when);
    if (js.has("shell"))
        v.shell = js.value("shell").c_str();
    if (js.has("group"))
        v.group = js.value("group").c_str();
    // Pairs each keyword with its StepVars member and the parser to use: time for cpu_limit, size
    // for the others. A further limit needs only a row here.
    struct {
        const char* keyword;
        QvLimit StepVars::*limit;
        bool time;
    } limits[] = {{"cpu_limit", &StepVars::cpu_limit, true},     {"data_limit", &StepVars::data_limit, false},
                  {"core_limit", &StepVars::core_limit, false},  {"file_limit", &StepVars::file_limit, false},
                  {"stack_limit", &StepVars::stack_limit, false}, {"rss_limit", &StepVars::rss_limit, false}};
    for (const auto& l : limits) {
        // An absent keyword leaves the step's limit untouched.
        if (!js.has(l.keyword))
            continue;
        if (l.time)
            time_limit(js.value(l.keyword), v.*(l.limit));
        else
            size_limit(js.value(l.keyword), v.*(l.limit));
    }
    if (js.has("ckpt_time_limit")) {
        // A temporary, because the step keeps this limit as two separate fields rather than as a
        // QvLimit.
        QvLimit c;
        time_limit(js.value("ckpt_time_limit"), c);
        s->ckpt_hard_limit = c.hard;
        s->ckpt_soft_limit = c.soft;
    }
}
